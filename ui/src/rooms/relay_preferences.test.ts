import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  OUTDATED_MQTT_FOLLOWER_SETS,
  OUTDATED_MQTT_SET,
  OUTDATED_NOSTR_SETS,
  OUTDATED_TRACKER_SETS,
  outdatedProductEndpoints,
  PUBLIC_MQTT_URL,
  PUBLIC_WEBSITE_ORIGIN,
  ROOM_LAYER_NOSTR_URLS,
} from './relay_defaults';
import {
  defaultRendezvousServers,
  enabledRelayUrls,
  isRefusedRelay,
  loadRendezvousServers,
  normalizeRelayUrl,
  RELAY_KINDS,
  saveRendezvousServers,
  validateRendezvousServers,
  type RelayEntry,
  type RendezvousServers,
} from './relay_preferences';

const KEY = 'kimbrask_rendezvous_servers_v1';

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

function on(...urls: string[]): RelayEntry[] {
  return urls.map((url) => ({ url, enabled: true }));
}

function servers(mqtt: RelayEntry[], nostr: RelayEntry[] = [], torrent: RelayEntry[] = []): RendezvousServers {
  return { mqtt, nostr, torrent };
}

function loadFrom(stored: unknown, publicWebMode = false): RendezvousServers {
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem(KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
  return loadRendezvousServers({ storage, publicWebMode });
}

describe('relay URL rules', () => {
  it.each([
    ['wss://relay.example.org', 'wss://relay.example.org'],
    ['  wss://relay.example.org/mqtt  ', 'wss://relay.example.org/mqtt'],
    ['wss://relay.example.org/', 'wss://relay.example.org'],
    ['wss://relay.example.org/mqtt/', 'wss://relay.example.org/mqtt/'],
    ['wss://relay.example.org:8884/mqtt?x=1', 'wss://relay.example.org:8884/mqtt?x=1'],
    ['WSS://Relay.Example.ORG', 'wss://relay.example.org'],
    ['ws://localhost:9001/any/path', 'ws://localhost:9001/any/path'],
    ['ws://127.0.0.1:18083/mqtt', 'ws://127.0.0.1:18083/mqtt'],
    ['ws://[::1]:7000', 'ws://[::1]:7000'],
    // the parser drops the dot; the root left is stripped like any other
    ['wss://a.aa//.', 'wss://a.aa'],
  ])('accepts %j as %j', (input, normalized) => {
    expect(normalizeRelayUrl(input)).toBe(normalized);
  });

  it.each([
    ['ws://relay.example.org', 'plain WebSocket to another host'],
    ['ws://10.0.0.2:1883', 'plain WebSocket to a LAN address'],
    ['https://relay.example.org', 'web scheme'],
    ['wss://user@relay.example.org', 'user name'],
    ['wss://user:secret@relay.example.org', 'password'],
    ['wss://relay.example.org/#room', 'fragment'],
    ['wss://relay.example.org#', 'empty fragment'],
    ['relay.example.org', 'no scheme'],
    ['', 'empty'],
    ['wss://', 'no host'],
  ])('refuses %j (%s)', (input) => {
    expect(normalizeRelayUrl(input)).toBeNull();
  });

  it.each([
    ['wss://test.mosquitto.org:8081/mqtt', true],
    ['wss://PUBLIC.cloud.shiftr.io', true],
    ['wss://relay.snort.social', true],
    ['not a url', true],
    ['wss://broker.hivemq.com:8884/mqtt', false],
  ])('isRefusedRelay(%j) is %s', (input, refused) => {
    expect(isRefusedRelay(input)).toBe(refused);
  });
});

describe('validation', () => {
  it.each<[string, RendezvousServers, string | null]>([
    ['defaults', defaultRendezvousServers({ publicWebMode: false }), null],
    ['bad MQTT URL', servers(on('ws://relay.example.org')), 'URL inválida em MQTT. Use wss://.'],
    ['refused Nostr host', servers(on('wss://a.example'), on('wss://relay.snort.social')), 'URL inválida em NOSTR. Use wss://.'],
    ['bad tracker URL', servers(on('wss://a.example'), [], on('http://t.example')), 'URL inválida em TORRENT. Use wss://.'],
    ['duplicate with trailing slash', servers(on('wss://a.example', 'wss://a.example/')), 'Servidor duplicado em MQTT.'],
    ['same URL under two kinds', servers(on('wss://a.example'), on('wss://a.example')), null],
    ['nothing enabled', servers([{ url: 'wss://a.example', enabled: false }]), 'Habilite ao menos um servidor de encontro.'],
    ['empty everywhere', servers([]), 'Habilite ao menos um servidor de encontro.'],
    [
      'kinds are checked in order: MQTT first',
      servers(on('wss://a.example', 'wss://a.example'), on('bad')),
      'Servidor duplicado em MQTT.',
    ],
    [
      'entries in stored order: the invalid one before the duplicate',
      servers(on('wss://a.example', 'bad', 'wss://a.example')),
      'URL inválida em MQTT. Use wss://.',
    ],
  ])('%s', (_, input, error) => {
    expect(validateRendezvousServers(input)).toBe(error);
  });
});

describe('defaults', () => {
  it('desktop: product endpoint and two public brokers, four Nostr relays, four trackers, all enabled', () => {
    const defaults = defaultRendezvousServers({ publicWebMode: false });
    expect(defaults.mqtt.map((e) => e.url)).toEqual([PUBLIC_MQTT_URL, expect.stringMatching(/:8884\/mqtt$/), expect.stringMatching(/:8084\/mqtt$/)]);
    expect(defaults.nostr).toHaveLength(4);
    expect(defaults.torrent).toHaveLength(4);
    expect(defaults.torrent.filter((e) => e.url.endsWith(':7073/announce'))).toHaveLength(1);
    for (const kind of RELAY_KINDS) for (const entry of defaults[kind]) expect(entry.enabled).toBe(true);
  });

  it('public web mode: only the product endpoint', () => {
    expect(defaultRendezvousServers({ publicWebMode: true })).toEqual(servers(on(PUBLIC_MQTT_URL)));
  });

  it('each call makes a fresh object', () => {
    const first = defaultRendezvousServers({ publicWebMode: false });
    first.mqtt.length = 0;
    expect(defaultRendezvousServers({ publicWebMode: false }).mqtt).toHaveLength(3);
  });
});

describe('loading and migration', () => {
  const defaults = defaultRendezvousServers({ publicWebMode: false });
  const custom = servers(on('wss://mine.example/mqtt'), on('wss://nostr.example'), on('wss://tracker.example'));
  const [productEndpoint] = outdatedProductEndpoints();

  it.each<[string, unknown, RendezvousServers]>([
    ['nothing stored', undefined, defaults],
    ['not JSON', '{mqtt:', defaults],
    ['JSON but not an object', '[1,2]', defaults],
    ['a kind that is not an array', { mqtt: 'wss://a.example', nostr: [], torrent: [] }, defaults],
    ['a kind missing', { mqtt: on('wss://a.example'), nostr: [] }, defaults],
    ['a custom list stays', custom, custom],
    ['every entry disabled', servers([{ url: 'wss://a.example', enabled: false }]), defaults],
    [
      'malformed entries are dropped',
      { mqtt: [...on('wss://a.example'), { url: 5, enabled: true }, { url: 'wss://b.example' }, null], nostr: [], torrent: [] },
      servers(on('wss://a.example')),
    ],
    [
      'refused and invalid entries are removed',
      servers(on('wss://a.example', 'wss://test.mosquitto.org:8081/mqtt', 'ws://far.example')),
      servers(on('wss://a.example')),
    ],
    ['the outdated set of four brokers', servers(on(...OUTDATED_MQTT_SET), custom.nostr, custom.torrent), { ...custom, mqtt: defaults.mqtt }],
    [
      'an outdated product endpoint with the two public defaults',
      servers(on(productEndpoint ?? '', ...(OUTDATED_MQTT_FOLLOWER_SETS[0] ?? [])), custom.nostr, custom.torrent),
      { ...custom, mqtt: defaults.mqtt },
    ],
    [
      'an outdated product endpoint with one broker',
      servers(on(...(OUTDATED_MQTT_FOLLOWER_SETS[1] ?? []), productEndpoint ?? ''), custom.nostr, custom.torrent),
      { ...custom, mqtt: defaults.mqtt },
    ],
    [
      'an outdated set with one entry disabled stays the user\u2019s',
      servers([...on(...OUTDATED_MQTT_SET.slice(1)), { url: OUTDATED_MQTT_SET[0] ?? '', enabled: false }]),
      servers([...on(...OUTDATED_MQTT_SET.slice(1).filter((url) => !isRefusedRelay(url)))]),
    ],
    ['the room layer\u2019s Nostr list', servers(custom.mqtt, on(...(OUTDATED_NOSTR_SETS[0] ?? []))), { ...servers(custom.mqtt), nostr: defaults.nostr }],
    ['the older pair of Nostr relays', servers(custom.mqtt, on(...(OUTDATED_NOSTR_SETS[1] ?? []))), { ...servers(custom.mqtt), nostr: defaults.nostr }],
    [
      'more than four relays all from the room layer\u2019s Nostr list',
      servers(custom.mqtt, on(...ROOM_LAYER_NOSTR_URLS.slice(0, 5))),
      { ...servers(custom.mqtt), nostr: defaults.nostr },
    ],
    [
      'four relays from the room layer\u2019s Nostr list stay',
      servers(custom.mqtt, on(...ROOM_LAYER_NOSTR_URLS.slice(0, 4))),
      servers(custom.mqtt, on(...ROOM_LAYER_NOSTR_URLS.slice(0, 4))),
    ],
    ['the room layer\u2019s tracker list', servers(custom.mqtt, [], on(...(OUTDATED_TRACKER_SETS[0] ?? []))), { ...servers(custom.mqtt), torrent: defaults.torrent }],
    ['the older pair of trackers', servers(custom.mqtt, [], on(...(OUTDATED_TRACKER_SETS[1] ?? []))), { ...servers(custom.mqtt), torrent: defaults.torrent }],
  ])('%s', (_, stored, expected) => {
    expect(loadFrom(stored)).toEqual(expected);
  });

  it('public web mode: one outdated product endpoint alone loads as the defaults', () => {
    expect(loadFrom(servers(on(productEndpoint ?? '')), true)).toEqual(defaultRendezvousServers({ publicWebMode: true }));
  });

  it('a storage that throws yields the defaults', () => {
    const storage = { getItem: () => { throw new Error('denied'); }, setItem: () => undefined, removeItem: () => undefined };
    expect(loadRendezvousServers({ storage, publicWebMode: false })).toEqual(defaults);
  });
});

describe('saving', () => {
  it('stores the JSON text of the three kinds with the URLs as typed', () => {
    const storage = new MemoryStorage();
    const typed = servers(on(' wss://a.example/ '), [{ url: 'wss://n.example', enabled: false }], []);
    saveRendezvousServers(typed, { storage, publicWebMode: false });
    expect(storage.getItem(KEY)).toBe(JSON.stringify(typed));
    expect(loadRendezvousServers({ storage, publicWebMode: false })).toEqual(typed);
  });

  it('refuses invalid preferences with the validation text and stores nothing', () => {
    const storage = new MemoryStorage();
    expect(() => saveRendezvousServers(servers(on('ws://far.example')), { storage })).toThrow('URL inválida em MQTT. Use wss://.');
    expect(storage.items.size).toBe(0);
  });

  it('enabledRelayUrls keeps stored order, skips disabled entries, and is empty for lan', () => {
    const prefs = servers([...on('wss://b.example'), { url: 'wss://x.example', enabled: false }, ...on('wss://a.example')]);
    expect(enabledRelayUrls(prefs, 'mqtt')).toEqual(['wss://b.example', 'wss://a.example']);
    expect(enabledRelayUrls(prefs, 'lan')).toEqual([]);
  });
});

describe('outside input (property runs)', () => {
  const entry = fc.record({ url: fc.oneof(fc.webUrl(), fc.string(), fc.constantFrom('wss://a.example', 'ws://localhost')), enabled: fc.boolean() });
  const anyValue = fc.oneof(fc.jsonValue(), fc.array(fc.oneof(entry, fc.jsonValue())));

  it('normalizeRelayUrl never throws and accepts only WebSocket URLs without credentials or fragment', () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.webUrl({ withFragments: true, withQueryParameters: true }), fc.webUrl().map((u) => u.replace(/^https?/, 'wss'))), (text) => {
        const normalized = normalizeRelayUrl(text);
        if (normalized === null) return;
        const url = new URL(normalized);
        expect(['ws:', 'wss:']).toContain(url.protocol);
        expect(url.username + url.password + url.hash).toBe('');
        expect(normalizeRelayUrl(normalized)).toBe(normalized);
      }),
      { numRuns: 500 },
    );
  });

  it('loading any stored text never throws and always yields valid preferences', () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.record({ mqtt: anyValue, nostr: anyValue, torrent: anyValue }).map((v) => JSON.stringify(v))), fc.boolean(), (text, publicWebMode) => {
        const loaded = loadFrom(text, publicWebMode);
        expect(validateRendezvousServers(loaded)).toBeNull();
        for (const kind of RELAY_KINDS) for (const e of loaded[kind]) expect(Object.keys(e)).toEqual(['url', 'enabled']);
      }),
      { numRuns: 300 },
    );
  });
});

describe('outdated product endpoints', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('outside public web mode there is one: the fixed web site over "wss:" with "/mqtt"', () => {
    expect(outdatedProductEndpoints()).toEqual([`wss://${new URL(PUBLIC_WEBSITE_ORIGIN).host}/mqtt`]);
  });

  it.each([
    ['http://site.example:8080', 'ws://site.example:8080/mqtt'],
    ['https://site.example', 'wss://site.example/mqtt'],
  ])('served from %s, the page\u2019s own site gives %s as well', (origin, endpoint) => {
    const location = { origin };
    vi.stubGlobal('window', { location });
    vi.stubGlobal('location', location);
    expect(outdatedProductEndpoints()).toEqual([`wss://${new URL(PUBLIC_WEBSITE_ORIGIN).host}/mqtt`, endpoint]);
  });
});
