// Built-in relay addresses of the room transports: configuration data, kept in this
// one module. Only kinds, counts, ports and paths matter to the code that uses them.
import { defaultRelayUrls as roomLayerNostrUrls } from '@trystero-p2p/nostr';
import { defaultRelayUrls as roomLayerTrackerUrls } from '@trystero-p2p/torrent';
import { PUBLIC_MQTT_URL, PUBLIC_WEBSITE_ORIGIN } from '../core/build_settings';
import { websiteOrigin } from '../core/service_endpoints';

// The product's public web site and its own MQTT relay are build settings.
export { PUBLIC_MQTT_URL, PUBLIC_WEBSITE_ORIGIN };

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
    const site = new URL(websiteOrigin());
    const scheme = site.protocol === 'http:' ? 'ws:' : 'wss:';
    current = `${scheme}//${site.host}/mqtt`;
  } catch {
    // the fixed endpoint alone
  }
  return current === fixedEndpoint ? [fixedEndpoint] : [fixedEndpoint, current];
}
