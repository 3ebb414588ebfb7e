// Built-in relay addresses of the room transports: configuration data, kept in this
// one module. Only kinds, counts, ports and paths matter to the code that uses them.
import { defaultRelayUrls as roomLayerNostrUrls } from '@trystero-p2p/nostr';
import { defaultRelayUrls as roomLayerTrackerUrls } from '@trystero-p2p/torrent';
import { isPublicWebMode } from '../core/bridge';

interface BuildEnvironment {
  VITE_PEXOLAN_PUBLIC_WEBSITE_ORIGIN?: string;
  VITE_PEXOLAN_PUBLIC_MQTT_URL?: string;
}

const environment: BuildEnvironment = (import.meta as { env?: BuildEnvironment }).env ?? {};

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed === undefined || trimmed === '' ? fallback : trimmed;
}

// The product's public web site and its own MQTT relay (build settings).
export const PUBLIC_WEBSITE_ORIGIN = setting(environment.VITE_PEXOLAN_PUBLIC_WEBSITE_ORIGIN, 'https://pexolan.app');
export const PUBLIC_MQTT_URL = setting(environment.VITE_PEXOLAN_PUBLIC_MQTT_URL, 'wss://relay.pexolan.app/mqtt');

// The web site the page talks to: its own origin when served from the public web
// site, else the built-in address.
export function publicWebsiteUrl(): string {
  if (isPublicWebMode()) {
    try {
      const origin = (globalThis as { location?: { origin?: unknown } }).location?.origin;
      if (typeof origin === 'string' && origin !== '' && origin !== 'null') return origin;
    } catch {
      // fall through to the built-in address
    }
  }
  return PUBLIC_WEBSITE_ORIGIN;
}

export const PUBLIC_MQTT_DEFAULTS: readonly string[] = [
  'wss://broker.hivemq.com:8884/mqtt',
  'wss://broker.emqx.io:8084/mqtt',
];

export const PUBLIC_NOSTR_DEFAULTS: readonly string[] = [
  'wss://nos.lol',
  'wss://relay.mostr.pub',
  'wss://purplerelay.com',
  'wss://relay.sigit.io',
];

export const PUBLIC_TRACKER_DEFAULTS: readonly string[] = [
  'wss://tracker.webtorrent.dev',
  'wss://tracker.openwebtorrent.com',
  'wss://open.ftorrent.com',
  'wss://tracker.files.fm:7073/announce',
];

// Relay hosts never accepted.
export const REFUSED_RELAY_HOSTS: readonly string[] = ['test.mosquitto.org', 'public.cloud.shiftr.io', 'relay.snort.social'];

// The room layer's own lists, which earlier versions stored as the user's lists.
export const ROOM_LAYER_NOSTR_URLS: readonly string[] = roomLayerNostrUrls;
export const ROOM_LAYER_TRACKER_URLS: readonly string[] = roomLayerTrackerUrls;

export const OUTDATED_NOSTR_SETS: readonly (readonly string[])[] = [
  ROOM_LAYER_NOSTR_URLS,
  ['wss://relay.damus.io', 'wss://nostr.wine'],
];

export const OUTDATED_TRACKER_SETS: readonly (readonly string[])[] = [
  ROOM_LAYER_TRACKER_URLS,
  ['wss://tracker.btorrent.xyz', 'wss://tracker.webtorrent.dev'],
];

// Stored on its own, a set of four public brokers is outdated.
export const OUTDATED_MQTT_SET: readonly string[] = [
  'wss://test.mosquitto.org:8081/mqtt',
  'wss://broker.emqx.io:8084/mqtt',
  'wss://broker-cn.emqx.io:8084/mqtt',
  'wss://broker.hivemq.com:8884/mqtt',
];

// Broker sets that are outdated when they follow an outdated product endpoint.
export const OUTDATED_MQTT_FOLLOWER_SETS: readonly (readonly string[])[] = [
  PUBLIC_MQTT_DEFAULTS,
  ['wss://broker.hivemq.com:8884/mqtt'],
  ['wss://broker.hivemq.com:8884/mqtt', 'wss://broker.emqx.io:8084/mqtt', 'wss://broker-cn.emqx.io:8084/mqtt'],
  ['wss://broker.emqx.io:8084/mqtt', 'wss://broker-cn.emqx.io:8084/mqtt', 'wss://test.mosquitto.org:8081/mqtt'],
];

// The product endpoints earlier versions used: the fixed web site with "/mqtt" over
// "wss:", and the current web site's "/mqtt" with its web scheme made a WebSocket one.
export function outdatedProductEndpoints(): string[] {
  const fixed = new URL(PUBLIC_WEBSITE_ORIGIN);
  const fixedEndpoint = `wss://${fixed.host}/mqtt`;
  let current = fixedEndpoint;
  try {
    const site = new URL(publicWebsiteUrl());
    const scheme = site.protocol === 'http:' ? 'ws:' : 'wss:';
    current = `${scheme}//${site.host}/mqtt`;
  } catch {
    // the fixed endpoint alone
  }
  return current === fixedEndpoint ? [fixedEndpoint] : [fixedEndpoint, current];
}
