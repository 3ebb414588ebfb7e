// Addresses of the product's public service: the web site, its API and its MQTT
// relay. In public web mode the web site is the page's own origin.
import { isPublicWebMode } from './bridge';
import { PUBLIC_API_ORIGIN, PUBLIC_MQTT_URL, PUBLIC_WEBSITE_ORIGIN } from './build_settings';

function pageOrigin(): string | null {
  try {
    const origin = (globalThis as { location?: { origin?: unknown } }).location?.origin;
    return typeof origin === 'string' && origin !== '' && origin !== 'null' ? origin : null;
  } catch {
    return null;
  }
}

function resolveAgainst(origin: string, path: string, error: string): string {
  let base: URL;
  try {
    base = new URL(origin);
  } catch {
    throw new Error(error);
  }
  if ((base.protocol !== 'https:' && base.protocol !== 'http:') || base.username !== '' || base.password !== '')
    throw new Error(error);
  return new URL(path, base).toString();
}

export function websiteOrigin(): string {
  return (isPublicWebMode() ? pageOrigin() : null) ?? PUBLIC_WEBSITE_ORIGIN;
}

// `path` resolved against the public web site.
export function publicWebsiteUrl(path: string, origin: string = websiteOrigin()): string {
  return resolveAgainst(origin, path, 'Invalid public website URL');
}

// `path` resolved against the public API.
export function publicApiUrl(path: string, origin: string = PUBLIC_API_ORIGIN): string {
  return resolveAgainst(origin, path, 'Invalid public API URL');
}

// The product's own MQTT relay.
export const publicMqttUrl: string = PUBLIC_MQTT_URL;
