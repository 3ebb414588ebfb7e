import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_STUN_SERVERS } from './build_settings';
import {
  buildIceServers,
  buildRtcConfiguration,
  isValidTurnUrl,
  normalizeTurnUrl,
  parseTurnUrls,
  readTurnBody,
  toNativeIceServers,
  TurnResolver,
  type TurnSettings,
} from './ice';
import { publicApiUrl, publicWebsiteUrl } from './service_endpoints';

const off: TurnSettings = { enabled: false, forceRelay: false, fallbackEnabled: true };

describe('TURN URL rules', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    [' turn:a.example ', 'turn:a.example'],
    ['turns:a.example:5349', 'turns:a.example:5349'],
    ['a.example:3478', 'turn:a.example:3478'],
    ['TURN:a.example', 'turn:TURN:a.example'],
    ['stun:a.example', 'turn:stun:a.example'],
  ])('normalises %j to %j', (text, normal) => expect(normalizeTurnUrl(text)).toBe(normal));

  it('splits at runs of line breaks and commas and drops empties and repeats', () => {
    expect(parseTurnUrls('a.example,\r\n\n turn:a.example ,,b.example:1\nturns:c\n')).toEqual([
      'turn:a.example',
      'turn:b.example:1',
      'turns:c',
    ]);
    expect(parseTurnUrls('')).toEqual([]);
  });

  it.each([
    ['turn:a.example', true],
    ['TURNS:A-B.example:5349', true],
    ['turn:10.0.0.1:3478?transport=udp', true],
    ['turn:[2001:db8::1]:3478?transport=TCP', true],
    ['turn:[::ffff:10.0.0.1]', true],
    ['turn:a.example:123456', false],
    ['turn:a.example:', false],
    ['turn:a.example?transport=tls', false],
    ['turn:user@a.example', false],
    ['turn:a_b.example', false],
    ['turn:[2001:db8::g]', false],
    ['turn:', false],
    ['stun:a.example', false],
    ['turn:a.example/path', false],
    ['turn:a.example?transport=udp&x=1', false],
  ])('%j is valid: %s', (url, valid) => expect(isValidTurnUrl(url)).toBe(valid));
});

describe('ICE server lists and RTC configurations', () => {
  const stun = { urls: [...DEFAULT_STUN_SERVERS] };

  it('has six default STUN servers, one on 3478 and five on 19302', () => {
    expect(DEFAULT_STUN_SERVERS).toHaveLength(6);
    expect(DEFAULT_STUN_SERVERS.every((url) => url.startsWith('stun:'))).toBe(true);
    expect(DEFAULT_STUN_SERVERS.filter((url) => url.endsWith(':3478'))).toHaveLength(1);
    expect(DEFAULT_STUN_SERVERS.filter((url) => url.endsWith(':19302'))).toHaveLength(5);
  });

  it.each<[string, TurnSettings, unknown]>([
    ['disabled', off, { iceServers: [stun], iceTransportPolicy: 'all' }],
    [
      'own server with user',
      { ...off, enabled: true, url: 'a.example\nbad url\nturn:b.example', username: 'u', credential: 'c' },
      {
        iceServers: [stun, { urls: ['turn:a.example', 'turn:b.example'], username: 'u', credential: 'c' }],
        iceTransportPolicy: 'all',
      },
    ],
    [
      'own server without user, forced relay',
      { ...off, enabled: true, url: 'turns:a.example', username: '', credential: '', forceRelay: true },
      { iceServers: [{ urls: ['turns:a.example'] }], iceTransportPolicy: 'relay' },
    ],
    [
      'forced relay with only invalid URLs',
      { ...off, enabled: true, url: 'a b', forceRelay: true },
      { iceServers: [stun], iceTransportPolicy: 'all' },
    ],
    [
      'forced relay with no TURN server at all',
      { ...off, forceRelay: true },
      { iceServers: [stun], iceTransportPolicy: 'all' },
    ],
    [
      'automatic credentials never force relay',
      { ...off, enabled: true, url: 'turn:a.example', username: 'u', credential: 'c', automatic: true, forceRelay: true },
      {
        iceServers: [stun, { urls: ['turn:a.example'], username: 'u', credential: 'c' }],
        iceTransportPolicy: 'all',
      },
    ],
  ])('%s', (_name, settings, expected) => {
    expect(buildRtcConfiguration(settings)).toEqual({ ...(expected as object), iceCandidatePoolSize: 0 });
  });

  it('builds the same server list the configuration starts from', () => {
    const settings = { ...off, enabled: true, url: 'turn:a.example' };
    expect(buildIceServers(settings)).toEqual(buildRtcConfiguration(settings).iceServers);
  });

  it('reduces entries to the native form', () => {
    expect(
      toNativeIceServers([
        { urls: 'stun:s.example:3478' },
        { urls: ['turn:a.example?transport=TCP', 'turn:[2001:db8::1]', 'turn:a.example'], username: 'u', credential: 7 },
        { urls: ['stun:[::1]:3478', 'turns:b.example?transport=tcp'] },
        { urls: [3, null] },
        null,
        'turn:x',
        { urls: ['turn:c.example?transport=udp'], credential: 'c' },
      ]),
    ).toEqual([
      { urls: ['stun:s.example:3478'], username: '', credential: '' },
      { urls: ['turn:a.example'], username: 'u', credential: '' },
      { urls: ['turn:c.example?transport=udp'], username: '', credential: 'c' },
    ]);
  });
});

describe('service endpoints', () => {
  it.each([
    ['https://api.example', '/api/turn', 'https://api.example/api/turn'],
    ['http://127.0.0.1:8080/base/', '/api/turn', 'http://127.0.0.1:8080/api/turn'],
  ])('resolves against %s', (origin, path, url) => expect(publicApiUrl(path, origin)).toBe(url));

  it('uses the page origin for the web site in public web mode only', () => {
    vi.stubGlobal('window', { location: { origin: 'https://mirror.example' } });
    vi.stubGlobal('location', { origin: 'https://mirror.example' });
    try {
      expect(publicWebsiteUrl('/mqtt')).toBe('https://mirror.example/mqtt');
      expect(publicApiUrl('/api/turn')).not.toContain('mirror.example');
      vi.stubGlobal('window', { location: { origin: 'https://mirror.example' }, __SHELL__: {} });
      expect(publicWebsiteUrl('/mqtt')).not.toContain('mirror.example');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each(['ftp://api.example', 'https://user:pw@api.example', 'https://user@api.example', 'not a url'])(
    'refuses the origin %s',
    (origin) => {
      expect(() => publicApiUrl('/api/turn', origin)).toThrow('Invalid public API URL');
      expect(() => publicWebsiteUrl('/mqtt', origin)).toThrow('Invalid public website URL');
    },
  );
});

interface Harness {
  resolver: TurnResolver;
  fetch: ReturnType<typeof vi.fn>;
  logs: Array<[string, string, Record<string, unknown>]>;
}

function harness(answer: (init: RequestInit) => Promise<Response>): Harness {
  const logs: Harness['logs'] = [];
  const fetch = vi.fn((_url: string, init: RequestInit) => answer(init));
  const resolver = new TurnResolver({
    fetch: () => fetch,
    log: (level, message, detail) => logs.push([level, message, detail]),
    endpoint: () => 'https://api.example/api/turn',
  });
  return { resolver, fetch, logs };
}

const json = (body: unknown, status = 200) =>
  Promise.resolve(new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } }));

const goodBody = { enabled: true, urls: ['turn:t.example:3478'], username: 'u', credential: 'secret', ttl: 3600 };

describe('resolveTurnSettings', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps the user own valid server without asking', async () => {
    const h = harness(() => json(goodBody));
    const own = { ...off, enabled: true, url: 'turn:mine.example', username: 'me' };
    expect(await h.resolver.resolve(own)).toBe(own);
    expect(h.fetch).not.toHaveBeenCalled();
  });

  it('runs the fallback for an own server with only invalid URLs', async () => {
    const h = harness(() => json(goodBody));
    const result = await h.resolver.resolve({ ...off, enabled: true, url: 'bad url, also bad' });
    expect(result.automatic).toBe(true);
    expect(h.fetch).toHaveBeenCalledTimes(1);
  });

  it('logs and answers without TURN when the user turned the fallback off', async () => {
    const h = harness(() => json(goodBody));
    expect(await h.resolver.resolve({ ...off, fallbackEnabled: false, url: 'bad url', enabled: true })).toEqual({
      enabled: false,
      forceRelay: false,
      fallbackEnabled: false,
    });
    expect(h.logs).toEqual([['INFO', 'Automatic TURN fallback disabled by user preference', {}]]);
    expect(h.fetch).not.toHaveBeenCalled();
  });

  it('answers without TURN and without caching when the page cannot fetch', async () => {
    let calls = 0;
    const resolver = new TurnResolver({
      fetch: () => {
        calls += 1;
        return undefined;
      },
      log: () => undefined,
    });
    expect(await resolver.resolve(off)).toEqual({ enabled: false, forceRelay: false, fallbackEnabled: true });
    await resolver.resolve(off);
    expect(calls).toBe(2);
  });

  it('sends one GET with the client header; callers meanwhile share it and get copies', async () => {
    let release!: () => void;
    const h = harness(() => new Promise<Response>((resolve) => (release = () => resolve(new Response(JSON.stringify(goodBody))))));
    const first = h.resolver.resolve(off);
    const second = h.resolver.resolve(off);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.fetch).toHaveBeenCalledTimes(1);
    const init = h.fetch.mock.calls[0]?.[1] as RequestInit;
    expect(init.method).toBe('GET');
    expect(init.headers).toEqual({ 'X-Kimbrask-Client': '1' });
    release();
    const [a, b] = await Promise.all([first, second]);
    expect(a).toEqual(b);
    expect(a).not.toBe(b);
    a.url = 'changed';
    expect((await h.resolver.resolve(off)).url).toBe('turn:t.example:3478');
  });

  it('aborts the request after 2500 ms, logs the abort and caches the failure for 30 s', async () => {
    const h = harness(
      (init) =>
        new Promise<Response>((_resolve, reject) =>
          init.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError'))),
        ),
    );
    const pending = h.resolver.resolve(off);
    await vi.advanceTimersByTimeAsync(2499);
    expect(h.logs).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ enabled: false, forceRelay: false, fallbackEnabled: true });
    expect(h.logs).toEqual([
      [
        'WARN',
        'Automatic TURN fetch failed',
        { errorName: 'AbortError', errorMessage: 'The operation was aborted.', elapsedMs: 2500 },
      ],
    ]);
    await vi.advanceTimersByTimeAsync(29_999);
    await h.resolver.resolve(off);
    expect(h.fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    void h.resolver.resolve(off);
    expect(h.fetch).toHaveBeenCalledTimes(2);
  });

  // Each body: what the result carries, the one log record, and how long it is cached.
  it.each<[string, () => Promise<Response>, Partial<TurnSettings>, [string, string, Record<string, unknown>], number]>([
    [
      'a good body',
      () => json(goodBody),
      { enabled: true, url: 'turn:t.example:3478', username: 'u', credential: 'secret', automatic: true },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 1, ttlSeconds: 3600, elapsedMs: 0 }],
      3300_000,
    ],
    [
      'an IPv6 literal and three host names',
      () =>
        json({ ...goodBody, urls: ['turn:[2001:db8::1]', 'a.example', 7, 'turn:a.example', 'turn:b.example', 'turn:c.example'] }),
      { enabled: true, url: 'turn:a.example\nturn:b.example' },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 2, ttlSeconds: 3600, elapsedMs: 0 }],
      3300_000,
    ],
    [
      'only IPv6 literals',
      () => json({ ...goodBody, urls: ['turn:[2001:db8::1]', 'turn:[2001:db8::2]', 'turn:[2001:db8::3]'] }),
      { enabled: true, url: 'turn:[2001:db8::1]\nturn:[2001:db8::2]' },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 2, ttlSeconds: 3600, elapsedMs: 0 }],
      3300_000,
    ],
    [
      'a time to live of 60',
      () => json({ ...goodBody, ttl: 60 }),
      { enabled: true },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 1, ttlSeconds: 21600, elapsedMs: 0 }],
      21300_000,
    ],
    [
      'a time to live of 120',
      () => json({ ...goodBody, ttl: 120 }),
      { enabled: true },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 1, ttlSeconds: 120, elapsedMs: 0 }],
      30_000,
    ],
    [
      'a time to live that is a text',
      () => json({ ...goodBody, ttl: '9000' }),
      { enabled: true },
      ['INFO', 'Automatic TURN fallback credentials resolved', { serverCount: 1, ttlSeconds: 21600, elapsedMs: 0 }],
      21300_000,
    ],
    [
      'a non-OK status',
      () => json(goodBody, 503),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned non-OK status', { status: 503, elapsedMs: 0 }],
      30_000,
    ],
    [
      'enabled false',
      () => json({ ...goodBody, enabled: false }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: false, hasUrls: 1, elapsedMs: 0 }],
      30_000,
    ],
    [
      'enabled as a text',
      () => json({ ...goodBody, enabled: 'true' }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: false, hasUrls: 1, elapsedMs: 0 }],
      30_000,
    ],
    [
      'no valid URL',
      () => json({ ...goodBody, urls: ['bad url', 5, 'stun x'] }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: true, hasUrls: 3, elapsedMs: 0 }],
      30_000,
    ],
    [
      'urls not a list',
      () => json({ ...goodBody, urls: 'turn:a.example' }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: true, hasUrls: 0, elapsedMs: 0 }],
      30_000,
    ],
    [
      'an empty user name',
      () => json({ ...goodBody, username: '' }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: true, hasUrls: 1, elapsedMs: 0 }],
      30_000,
    ],
    [
      'a credential that is a number',
      () => json({ ...goodBody, credential: 5 }),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: true, hasUrls: 1, elapsedMs: 0 }],
      30_000,
    ],
    [
      'JSON null',
      () => json(null),
      { enabled: false },
      ['WARN', 'Automatic TURN endpoint returned no usable servers', { enabled: false, hasUrls: 0, elapsedMs: 0 }],
      30_000,
    ],
    [
      'a body that is not JSON',
      () => Promise.resolve(new Response('<html>')),
      { enabled: false },
      ['WARN', 'Automatic TURN fetch failed', { errorName: 'SyntaxError', errorMessage: expect.any(String), elapsedMs: 0 }],
      30_000,
    ],
    [
      'a thrown text',
      () => Promise.reject('offline'),
      { enabled: false },
      ['WARN', 'Automatic TURN fetch failed', { errorName: 'string', errorMessage: 'offline', elapsedMs: 0 }],
      30_000,
    ],
  ])('%s', async (_name, answer, expected, log, cacheMs) => {
    const h = harness(answer);
    const result = await h.resolver.resolve(off);
    expect(result).toMatchObject({ forceRelay: false, fallbackEnabled: true, ...expected });
    expect(h.logs).toEqual([log]);
    expect(JSON.stringify(h.logs)).not.toContain('secret');
    await vi.advanceTimersByTimeAsync(cacheMs - 1);
    await h.resolver.resolve(off);
    expect(h.fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await h.resolver.resolve(off);
    expect(h.fetch).toHaveBeenCalledTimes(2);
  });

  it('reports the elapsed time of a slow answer', async () => {
    const h = harness(() => new Promise((resolve) => setTimeout(() => resolve(new Response('{}', { status: 500 })), 1234)));
    const pending = h.resolver.resolve(off);
    await vi.advanceTimersByTimeAsync(1234);
    await pending;
    expect(h.logs[0]?.[2]).toEqual({ status: 500, elapsedMs: 1234 });
  });
});

describe('credential bodies from anywhere', () => {
  it('never throws and keeps within its limits', () => {
    const urlish = fc.oneof(
      fc.string(),
      fc.constantFrom('turn:a.example', 'b.example:3478', 'turn:[2001:db8::1]', 'turns:c.example?transport=tcp'),
    );
    fc.assert(
      fc.property(
        fc.record(
          {
            enabled: fc.oneof(fc.constant(true), fc.anything()),
            urls: fc.oneof(fc.array(fc.oneof(urlish, fc.anything()), { maxLength: 8 }), fc.anything()),
            username: fc.oneof(fc.string(), fc.anything()),
            credential: fc.oneof(fc.string(), fc.anything()),
            ttl: fc.oneof(fc.double(), fc.anything()),
          },
          { requiredKeys: [] },
        ),
        (body) => {
          const read = readTurnBody(body);
          if (read === null) return;
          const urls = read.settings.url?.split('\n') ?? [];
          expect(urls.length).toBeGreaterThan(0);
          expect(urls.length).toBeLessThanOrEqual(2);
          expect(urls.every(isValidTurnUrl)).toBe(true);
          expect(new Set(urls).size).toBe(urls.length);
          expect(read.lifetimeSeconds).toBeGreaterThan(60);
        },
      ),
      { numRuns: 300 },
    );
    fc.assert(fc.property(fc.anything({ maxDepth: 2 }), (body) => void readTurnBody(body)), { numRuns: 200 });
  });
});
