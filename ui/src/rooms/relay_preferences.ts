// The user's rendezvous relay lists per kind: defaults, URL rules, validation,
// storage under "kimbrask_rendezvous_servers_v1" and the silent migration of lists
// that earlier versions stored.
import { isPublicWebMode } from '../core/bridge';
import { pageStorage, STORAGE_KEYS, type KeyValueStorage } from '../core/state_store';
import {
  OUTDATED_MQTT_FOLLOWER_SETS,
  OUTDATED_MQTT_SET,
  OUTDATED_NOSTR_SETS,
  OUTDATED_TRACKER_SETS,
  outdatedProductEndpoints,
  PUBLIC_MQTT_DEFAULTS,
  PUBLIC_MQTT_URL,
  PUBLIC_NOSTR_DEFAULTS,
  PUBLIC_TRACKER_DEFAULTS,
  REFUSED_RELAY_HOSTS,
  ROOM_LAYER_NOSTR_URLS,
} from './relay_defaults';

export type RelayKind = 'mqtt' | 'nostr' | 'torrent';
export type TransportName = RelayKind | 'lan';

export const RELAY_KINDS: readonly RelayKind[] = ['mqtt', 'nostr', 'torrent'];

export interface RelayEntry {
  url: string;
  enabled: boolean;
}

export type RendezvousServers = Record<RelayKind, RelayEntry[]>;

// Where the preferences live and which mode the page is in; the defaults are the
// page's own storage and mode.
export interface RelayPreferenceContext {
  storage?: KeyValueStorage | null;
  publicWebMode?: boolean;
}

function storageOf(context: RelayPreferenceContext): KeyValueStorage | null {
  return context.storage === undefined ? pageStorage() : context.storage;
}

function publicWebModeOf(context: RelayPreferenceContext): boolean {
  return context.publicWebMode ?? isPublicWebMode();
}

function enabledEntries(urls: readonly string[]): RelayEntry[] {
  return urls.map((url) => ({ url, enabled: true }));
}

export function defaultRendezvousServers(context: RelayPreferenceContext = {}): RendezvousServers {
  const publicWeb = publicWebModeOf(context);
  return {
    mqtt: enabledEntries(publicWeb ? [PUBLIC_MQTT_URL] : [PUBLIC_MQTT_URL, ...PUBLIC_MQTT_DEFAULTS]),
    nostr: enabledEntries(publicWeb ? [] : PUBLIC_NOSTR_DEFAULTS),
    torrent: enabledEntries(publicWeb ? [] : PUBLIC_TRACKER_DEFAULTS),
  };
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// The form relay URLs are compared in, or null for a URL that is not accepted:
// "wss:" to any host, "ws:" only to this machine; no fragment and no credentials.
// A path of only "/" compares as no path, so "wss://h" and "wss://h/" are one relay.
export function normalizeRelayUrl(text: string): string | null {
  // Twice, so that the result is its own normal form: a path the parser shortens
  // ("wss://host//." is "wss://host//") can leave, once stripped, a bare root whose
  // "/" goes on a second pass.
  const once = normalizeRelayUrlOnce(text);
  return once === null ? null : normalizeRelayUrlOnce(once);
}

function normalizeRelayUrlOnce(text: string): string | null {
  if (typeof text !== 'string') return null;
  const trimmed = text.trim();
  const url = parseUrl(trimmed);
  if (url === null || url.hostname === '') return null;
  if (url.protocol === 'ws:') {
    if (!LOOPBACK_HOSTS.has(url.hostname)) return null;
  } else if (url.protocol !== 'wss:') {
    return null;
  }
  if (url.hash !== '' || trimmed.includes('#') || url.username !== '' || url.password !== '') return null;
  const full = url.href;
  const onlyRoot = url.pathname === '/' && url.search === '';
  if (full.endsWith('/') && (onlyRoot || !trimmed.endsWith('/'))) return full.slice(0, -1);
  return full;
}

export function isRefusedRelay(text: string): boolean {
  const url = typeof text === 'string' ? parseUrl(text.trim()) : null;
  if (url === null) return true;
  return REFUSED_RELAY_HOSTS.includes(url.hostname.toLowerCase());
}

function kindLabel(kind: RelayKind): string {
  return kind.toUpperCase();
}

// The first error of the preferences, or null when they can be saved.
export function validateRendezvousServers(servers: RendezvousServers): string | null {
  let anyEnabled = false;
  for (const kind of RELAY_KINDS) {
    const seen = new Set<string>();
    for (const entry of servers[kind]) {
      const normalized = normalizeRelayUrl(entry.url);
      if (normalized === null || isRefusedRelay(entry.url)) return `URL inválida em ${kindLabel(kind)}. Use wss://.`;
      if (seen.has(normalized)) return `Servidor duplicado em ${kindLabel(kind)}.`;
      seen.add(normalized);
      if (entry.enabled) anyEnabled = true;
    }
  }
  return anyEnabled ? null : 'Habilite ao menos um servidor de encontro.';
}

function comparable(url: string): string {
  return normalizeRelayUrl(url) ?? url.trim();
}

// A stored list equals a set when it has the set's length, every entry is enabled
// and every URL is in the set.
function equalsSet(entries: readonly RelayEntry[], set: readonly string[]): boolean {
  if (entries.length !== set.length) return false;
  const members = new Set(set.map(comparable));
  return entries.every((entry) => entry.enabled && members.has(comparable(entry.url)));
}

function isOutdatedNostr(entries: readonly RelayEntry[]): boolean {
  if (OUTDATED_NOSTR_SETS.some((set) => equalsSet(entries, set))) return true;
  const roomLayer = new Set(ROOM_LAYER_NOSTR_URLS.map(comparable));
  return entries.length > 4 && entries.every((entry) => roomLayer.has(comparable(entry.url)));
}

function isOutdatedMqtt(entries: readonly RelayEntry[]): boolean {
  if (equalsSet(entries, OUTDATED_MQTT_SET)) return true;
  return outdatedProductEndpoints().some((endpoint) =>
    OUTDATED_MQTT_FOLLOWER_SETS.some((set) => equalsSet(entries, [endpoint, ...set])),
  );
}

function readEntries(value: unknown): RelayEntry[] | null {
  if (!Array.isArray(value)) return null;
  const entries: RelayEntry[] = [];
  for (const item of value) {
    if (item === null || typeof item !== 'object') continue;
    const { url, enabled } = item as { url?: unknown; enabled?: unknown };
    if (typeof url === 'string' && typeof enabled === 'boolean') entries.push({ url, enabled });
  }
  return entries;
}

function migrate(stored: unknown, context: RelayPreferenceContext): RendezvousServers {
  const defaults = defaultRendezvousServers(context);
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return defaults;
  const record = stored as Record<string, unknown>;
  const servers = {} as RendezvousServers;
  for (const kind of RELAY_KINDS) {
    const entries = readEntries(record[kind]);
    if (entries === null) return defaults;
    servers[kind] = entries;
  }
  if (isOutdatedNostr(servers.nostr)) servers.nostr = defaults.nostr;
  if (OUTDATED_TRACKER_SETS.some((set) => equalsSet(servers.torrent, set))) servers.torrent = defaults.torrent;
  if (isOutdatedMqtt(servers.mqtt)) servers.mqtt = defaults.mqtt;
  if (
    publicWebModeOf(context) &&
    servers.nostr.length === 0 &&
    servers.torrent.length === 0 &&
    outdatedProductEndpoints().some((endpoint) => equalsSet(servers.mqtt, [endpoint]))
  ) {
    return defaults;
  }
  for (const kind of RELAY_KINDS) {
    servers[kind] = servers[kind].filter((entry) => normalizeRelayUrl(entry.url) !== null && !isRefusedRelay(entry.url));
  }
  return validateRendezvousServers(servers) === null ? servers : defaults;
}

export function loadRendezvousServers(context: RelayPreferenceContext = {}): RendezvousServers {
  try {
    const storage = storageOf(context);
    const text = storage === null ? null : storage.getItem(STORAGE_KEYS.rendezvousServers);
    if (text === null) return defaultRendezvousServers(context);
    let stored: unknown;
    try {
      stored = JSON.parse(text);
    } catch {
      return defaultRendezvousServers(context);
    }
    return migrate(stored, context);
  } catch {
    return defaultRendezvousServers(context);
  }
}

// Stores the preferences; throws the validation text and stores nothing when they
// are refused.
export function saveRendezvousServers(servers: RendezvousServers, context: RelayPreferenceContext = {}): void {
  const error = validateRendezvousServers(servers);
  if (error !== null) throw new Error(error);
  const plain: RendezvousServers = {
    mqtt: servers.mqtt.map(({ url, enabled }) => ({ url, enabled })),
    nostr: servers.nostr.map(({ url, enabled }) => ({ url, enabled })),
    torrent: servers.torrent.map(({ url, enabled }) => ({ url, enabled })),
  };
  storageOf(context)?.setItem(STORAGE_KEYS.rendezvousServers, JSON.stringify(plain));
}

export function enabledRelayUrls(servers: RendezvousServers, kind: TransportName): string[] {
  if (kind === 'lan') return [];
  return servers[kind].filter((entry) => entry.enabled).map((entry) => entry.url);
}
