// The product's public service addresses and default STUN servers, fixed when the
// page is built. Each can be replaced for a build through an environment variable
// of the build (Vite's VITE_ prefix); the values below are the release defaults.
//
//   VITE_PEXOLAN_PUBLIC_WEBSITE_ORIGIN  the public web site (https or http origin)
//   VITE_PEXOLAN_PUBLIC_API_ORIGIN      the public API (TURN credentials)
//   VITE_PEXOLAN_PUBLIC_MQTT_URL        the product's own MQTT relay (wss:, path "/mqtt")
//   VITE_PEXOLAN_STUN_SERVERS           the default STUN URLs, comma separated
//   VITE_PEXOLAN_RELEASE_MANIFEST_URL   the maker's release manifest (the updater's default)

interface BuildEnvironment {
  VITE_PEXOLAN_PUBLIC_WEBSITE_ORIGIN?: string;
  VITE_PEXOLAN_PUBLIC_API_ORIGIN?: string;
  VITE_PEXOLAN_PUBLIC_MQTT_URL?: string;
  VITE_PEXOLAN_STUN_SERVERS?: string;
  VITE_PEXOLAN_RELEASE_MANIFEST_URL?: string;
}

const environment: BuildEnvironment = (import.meta as { env?: BuildEnvironment }).env ?? {};

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed === undefined || trimmed === '' ? fallback : trimmed;
}

export const PUBLIC_WEBSITE_ORIGIN = setting(environment.VITE_PEXOLAN_PUBLIC_WEBSITE_ORIGIN, 'https://pexolan.app');
export const PUBLIC_API_ORIGIN = setting(environment.VITE_PEXOLAN_PUBLIC_API_ORIGIN, 'https://api.pexolan.app');
export const PUBLIC_MQTT_URL = setting(environment.VITE_PEXOLAN_PUBLIC_MQTT_URL, 'wss://relay.pexolan.app/mqtt');

// The native updater's default manifest address (its release host is a build setting too).
export const RELEASE_MANIFEST_URL = setting(
  environment.VITE_PEXOLAN_RELEASE_MANIFEST_URL,
  'https://releases.pexolan.invalid/pexolan-releases/version.json',
);

const RELEASE_STUN_SERVERS = [
  'stun:stun.cloudflare.com:3478',
  'stun:stun.l.google.com:19302',
  'stun:stun1.l.google.com:19302',
  'stun:stun2.l.google.com:19302',
  'stun:stun3.l.google.com:19302',
  'stun:stun4.l.google.com:19302',
];

export const DEFAULT_STUN_SERVERS: readonly string[] = Object.freeze(
  environment.VITE_PEXOLAN_STUN_SERVERS === undefined || environment.VITE_PEXOLAN_STUN_SERVERS.trim() === ''
    ? RELEASE_STUN_SERVERS
    : environment.VITE_PEXOLAN_STUN_SERVERS.split(',')
        .map((url) => url.trim())
        .filter((url) => url !== ''),
);
