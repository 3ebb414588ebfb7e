import { createHmac } from 'node:crypto';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import sdpFixtures from '../../test/fixtures/webrtc/chromium-sdp.json';
import hiddenStats from '../../test/fixtures/webrtc/chromium-stats.json';
import opensslTokens from '../../test/fixtures/ice-tokens.json';
import addressStats from '../../test/fixtures/webrtc/chromium-stats-addresses.json';
import {
  classifyAddress,
  collectIceRoutes,
  DiagnosticIdentity,
  diagnosticIdHash,
  sdpSummary,
  selectedCandidatePair,
  summarizeIceRoutes,
} from './ice_diagnostics';
import { STORAGE_KEYS, type KeyValueStorage } from './state_store';

describe('classifyAddress', () => {
  it.each<[unknown, string | null, string, string | null, string | null]>([
    [undefined, null, 'unavailable', null, null],
    ['', null, 'unavailable', null, null],
    [42, null, 'unavailable', null, null],
    ['0797ac0a-e628-4bb0-9b8e-32f296768696.LOCAL', 'unknown', 'mdns', null, null],
    ['0.1.2.3', 'ipv4', 'unspecified', '0.1.2.3', null],
    ['127.000.0.01', 'ipv4', 'loopback', '127.0.0.1', null],
    ['10.0.0.1', 'ipv4', 'ipv4-private', '10.0.0.1', null],
    ['172.16.0.1', 'ipv4', 'ipv4-private', '172.16.0.1', null],
    ['172.31.255.255', 'ipv4', 'ipv4-private', '172.31.255.255', null],
    ['172.32.0.1', 'ipv4', 'ipv4-public', '172.32.0.1', null],
    ['192.168.1.1', 'ipv4', 'ipv4-private', '192.168.1.1', null],
    ['100.64.0.1', 'ipv4', 'ipv4-shared', '100.64.0.1', null],
    ['100.128.0.1', 'ipv4', 'ipv4-public', '100.128.0.1', null],
    ['169.254.3.4', 'ipv4', 'ipv4-link-local', '169.254.3.4', null],
    ['224.0.0.1', 'ipv4', 'ipv4-special', '224.0.0.1', null],
    ['255.255.255.255', 'ipv4', 'ipv4-special', '255.255.255.255', null],
    ['192.0.2.2', 'ipv4', 'ipv4-public', '192.0.2.2', null],
    ['256.1.1.1', 'unknown', 'unknown', null, null],
    ['1.2.3', 'unknown', 'unknown', null, null],
    ['::', 'ipv6', 'unspecified', '0000:0000:0000:0000:0000:0000:0000:0000', '0000:0000:0000:0000'],
    ['::1', 'ipv6', 'loopback', '0000:0000:0000:0000:0000:0000:0000:0001', '0000:0000:0000:0000'],
    ['::ffff:10.0.0.1', 'ipv6', 'ipv4-mapped', '0000:0000:0000:0000:0000:ffff:0a00:0001', '0000:0000:0000:0000'],
    ['fe80::1', 'ipv6', 'ipv6-link-local', 'fe80:0000:0000:0000:0000:0000:0000:0001', 'fe80:0000:0000:0000'],
    ['FEBF::1', 'ipv6', 'ipv6-link-local', 'febf:0000:0000:0000:0000:0000:0000:0001', 'febf:0000:0000:0000'],
    ['fd00::2', 'ipv6', 'ipv6-ula', 'fd00:0000:0000:0000:0000:0000:0000:0002', 'fd00:0000:0000:0000'],
    ['ff02::1', 'ipv6', 'multicast', 'ff02:0000:0000:0000:0000:0000:0000:0001', 'ff02:0000:0000:0000'],
    ['2001:0:1::1', 'ipv6', 'ipv6-teredo', '2001:0000:0001:0000:0000:0000:0000:0001', '2001:0000:0001:0000'],
    ['2002:c000:204::1', 'ipv6', 'ipv6-6to4', '2002:c000:0204:0000:0000:0000:0000:0001', '2002:c000:0204:0000'],
    ['2001:db8:0:1:2:3:4:5', 'ipv6', 'ipv6-global', '2001:0db8:0000:0001:0002:0003:0004:0005', '2001:0db8:0000:0001'],
    ['4000::1', 'ipv6', 'ipv6-other', '4000:0000:0000:0000:0000:0000:0000:0001', '4000:0000:0000:0000'],
    ['1:2:3:4:5:6:7:8:9', 'unknown', 'unknown', null, null],
    ['fe80::1%eth0', 'unknown', 'unknown', null, null],
    [':::', 'unknown', 'unknown', null, null],
    ['host.example', 'unknown', 'unknown', null, null],
  ])('%j', (text, family, scope, canonical, prefix) => {
    expect(classifyAddress(text)).toEqual({ family, scope, canonical, prefix });
  });
});

describe('classifyAddress on any text', () => {
  it('never throws and gives canonical forms of fixed shape', () => {
    const addressish = fc.oneof(
      fc.string({ maxLength: 50 }),
      fc.ipV4(),
      fc.ipV6(),
      fc.ipV4Extended(),
      fc.array(fc.constantFrom('0', '1', 'f', ':', '.', 'ffff'), { maxLength: 20 }).map((parts) => parts.join('')),
    );
    fc.assert(
      fc.property(addressish, (text) => {
        const found = classifyAddress(text);
        if (found.family === 'ipv4') expect(found.canonical).toMatch(/^\d{1,3}(\.\d{1,3}){3}$/);
        if (found.family === 'ipv6') {
          expect(found.canonical).toMatch(/^[0-9a-f]{4}(:[0-9a-f]{4}){7}$/);
          expect(found.canonical?.startsWith(found.prefix ?? 'none')).toBe(true);
        }
        if (found.family !== 'ipv4' && found.family !== 'ipv6') expect(found.canonical).toBeNull();
      }),
      { numRuns: 300 },
    );
  });
});

describe('diagnosticIdHash', () => {
  // FNV-1a (32 bits) over UTF-8 bytes, values from an independent implementation.
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['foobar', 3214735720],
    ['é', 513665217],
    ['日本', 2670128721],
    ['RTCIceCandidatePair_abc/def', 2638903695],
  ])('%j', (text, hash) => expect(diagnosticIdHash(text)).toBe(hash));
});

class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  refuseWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.refuseWrites) throw new DOMException('full', 'QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

// Node's own HMAC, for keys made during a test.
const hmacToken = (hexKey: string, text: string) =>
  createHmac('sha256', Buffer.from(hexKey, 'hex')).update(text, 'utf8').digest('hex').slice(0, 32);

describe('candidate descriptions', () => {
  // Tokens made by openssl (scripts/make-ice-token-table.sh) under the table's key.
  const { key, tokens } = opensslTokens as { key: string; tokens: Record<string, string> };
  const openssl = (text: string) => {
    const token = tokens[text];
    if (token === undefined) throw new Error(`no openssl token for ${text}`);
    return token;
  };

  it.each<[unknown, unknown, unknown, string, string | null, string]>([
    ['10.0.0.1', 5000, 'udp', '["address","10.0.0.1"]', null, '["endpoint","10.0.0.1",5000,"udp"]'],
    ['010.000.000.001', 5000, 'udp', '["address","10.0.0.1"]', null, '["endpoint","10.0.0.1",5000,"udp"]'],
    [
      'fe80::1',
      0,
      'tcp',
      '["address","fe80:0000:0000:0000:0000:0000:0000:0001"]',
      '["prefix64","fe80:0000:0000:0000"]',
      '["endpoint","fe80:0000:0000:0000:0000:0000:0000:0001",0,"tcp"]',
    ],
    [
      '::ffff:10.0.0.1',
      65535,
      'udp',
      '["address","0000:0000:0000:0000:0000:ffff:0a00:0001"]',
      '["prefix64","0000:0000:0000:0000"]',
      '["endpoint","0000:0000:0000:0000:0000:ffff:0a00:0001",65535,"udp"]',
    ],
  ])('gives %s the tokens openssl makes over the compact JSON', async (address, port, protocol, addressText, prefixText, endpointText) => {
    const storage = new MemoryStorage();
    storage.setItem(STORAGE_KEYS.iceDiagnosticKey, key);
    const found = await new DiagnosticIdentity(() => storage).describeCandidate(address, port, protocol);
    expect(found).toMatchObject({
      identityScope: 'profile',
      identityKey: openssl('diagnostic-key-id-v1'),
      addressToken: openssl(addressText),
      prefixToken: prefixText === null ? null : openssl(prefixText),
      endpointToken: openssl(endpointText),
    });
  });

  it.each<[string, unknown, unknown, unknown, Partial<Record<string, unknown>>]>([
    ['an mDNS name', 'x.local', 1, 'udp', { scope: 'mdns', addressToken: null, prefixToken: null, endpointToken: null }],
    ['a port out of range', '10.0.0.1', 65536, 'udp', { endpointToken: null }],
    ['a port that is a text', '10.0.0.1', '80', 'udp', { endpointToken: null }],
    ['a fractional port', '10.0.0.1', 1.5, 'udp', { endpointToken: null }],
    ['another protocol', '10.0.0.1', 80, 'tls', { endpointToken: null }],
  ])('leaves tokens out for %s', async (_name, address, port, protocol, expected) => {
    const found = await new DiagnosticIdentity(() => new MemoryStorage()).describeCandidate(address, port, protocol);
    expect(found).toMatchObject(expected);
  });

  it('keeps the token across runs of one profile and changes it after the key is deleted', async () => {
    const storage = new MemoryStorage();
    const first = await new DiagnosticIdentity(() => storage).describeCandidate('192.168.1.20', 1, 'udp');
    const stored = storage.getItem(STORAGE_KEYS.iceDiagnosticKey);
    expect(stored).toMatch(/^[0-9a-f]{64}$/);
    expect(first.addressToken).toBe(hmacToken(stored ?? '', '["address","192.168.1.20"]'));
    const second = await new DiagnosticIdentity(() => storage).describeCandidate('192.168.1.20', 2, 'tcp');
    expect(second.addressToken).toBe(first.addressToken);
    expect(second.identityKey).toBe(first.identityKey);
    storage.removeItem(STORAGE_KEYS.iceDiagnosticKey);
    const third = await new DiagnosticIdentity(() => storage).describeCandidate('192.168.1.20', 1, 'udp');
    expect(third.addressToken).not.toBe(first.addressToken);
    expect(third.identityKey).not.toBe(first.identityKey);
  });

  it.each(['not hex', 'A'.repeat(64), '0'.repeat(63)])('replaces a stored key %j', async (bad) => {
    const storage = new MemoryStorage();
    storage.setItem(STORAGE_KEYS.iceDiagnosticKey, bad);
    await new DiagnosticIdentity(() => storage).describeCandidate('10.0.0.1', 1, 'udp');
    expect(storage.getItem(STORAGE_KEYS.iceDiagnosticKey)).toMatch(/^[0-9a-f]{64}$/);
  });

  it('lives for the page only when it cannot be stored, and is unavailable without cryptography', async () => {
    const full = new MemoryStorage();
    full.refuseWrites = true;
    expect((await new DiagnosticIdentity(() => full).describeCandidate('10.0.0.1', 1, 'udp')).identityScope).toBe('process');
    const none = await new DiagnosticIdentity(() => null).describeCandidate('10.0.0.1', 1, 'udp');
    expect(none.identityScope).toBe('process');
    expect(none.addressToken).toMatch(/^[0-9a-f]{32}$/);
    const noCrypto = await new DiagnosticIdentity(() => new MemoryStorage(), () => undefined).describeCandidate('10.0.0.1', 1, 'udp');
    expect(noCrypto).toEqual({
      family: 'ipv4',
      scope: 'ipv4-private',
      identityScope: 'unavailable',
      identityKey: null,
      addressToken: null,
      prefixToken: null,
      endpointToken: null,
    });
  });
});

describe('sdpSummary', () => {
  it('summarises Chromium descriptions', () => {
    expect(sdpSummary({ type: 'offer', sdp: sdpFixtures.gatheredOffer })).toEqual({
      type: 'offer',
      media: [
        { kind: 'audio', zeroPort: false, bundleOnly: false },
        { kind: 'video', zeroPort: false, bundleOnly: false },
        { kind: 'application', zeroPort: false, bundleOnly: false },
      ],
      candidateLines: 6,
      mdnsCandidateLines: 6,
      hasIceUfrag: true,
      hasIcePwd: true,
      hasFingerprint: true,
    });
    expect(sdpSummary({ type: 'answer', sdp: sdpFixtures.dataOnlyAnswer })).toMatchObject({
      media: [{ kind: 'application', zeroPort: false, bundleOnly: false }],
      candidateLines: 0,
    });
  });

  it('reads zero ports, bundle-only and other kinds, with either line end', () => {
    const sdp = [
      'v=0',
      'a=bundle-only',
      'm=audio 0 RTP/AVP 0',
      'm=text 9 RTP/AVP 98',
      'a=bundle-only',
      'a=candidate:1 1 udp 1 10.0.0.1 5000 typ host',
      'a=candidate:2 1 udp 1 abc.local 5000 typ host',
      'a=candidate:3 1 udp 1 abc.localx 5000 typ host',
      '',
    ].join('\n');
    expect(sdpSummary({ sdp })).toEqual({
      type: null,
      media: [
        { kind: 'audio', zeroPort: true, bundleOnly: false },
        { kind: 'other', zeroPort: false, bundleOnly: true },
      ],
      candidateLines: 3,
      mdnsCandidateLines: 1,
      hasIceUfrag: false,
      hasIcePwd: false,
      hasFingerprint: false,
    });
    expect(sdpSummary(null)).toBeNull();
  });

  it('never throws on any text', () => {
    fc.assert(
      fc.property(fc.string({ maxLength: 400 }), fc.constantFrom('offer', 'answer', 7, null, undefined), (sdp, type) => {
        const summary = sdpSummary({ sdp, type });
        expect(summary?.media.length ?? 0).toBeLessThanOrEqual(sdp.length);
      }),
      { numRuns: 300 },
    );
  });
});

describe('ICE route summaries of Chromium statistics', () => {
  it('puts the selected pair first and groups routes by scope', () => {
    const stats = addressStats.offerer;
    const summary = summarizeIceRoutes(stats);
    expect(summary.candidates).toEqual({
      local: { host: 4, srflx: 0, prflx: 0, relay: 0 },
      remote: { host: 2, srflx: 0, prflx: 0, relay: 0 },
    });
    expect(summary.pairCount).toBe(2);
    expect(summary.omittedPairs).toBe(0);
    expect(summary.pairs.map((p) => p.id)).toEqual([
      diagnosticIdHash('CPnj07S1Yk_OX/BMRt2'),
      diagnosticIdHash('CPZMv9E11S_nC7JN/te'),
    ]);
    expect(summary.pairs[0]).toMatchObject({
      state: 'succeeded',
      selected: true,
      nominated: true,
      local: { type: 'host', protocol: 'udp', family: 'ipv6', scope: 'ipv6-ula', tcpType: null },
      remote: { type: 'host', protocol: 'udp', family: 'ipv6', scope: 'ipv6-ula', tcpType: null },
      requestsSent: 4,
      responsesReceived: 4,
      currentRoundTripTime: 0.001,
    });
    expect(summary.pairs[1]).toMatchObject({ selected: false, local: { scope: 'ipv4-public' } });
    expect(summary.routeGroups).toEqual([
      {
        route: 'ipv6-ula->ipv6-ula',
        pairCount: 1,
        totals: {
          requestsSent: 4,
          requestsReceived: 4,
          responsesSent: 4,
          responsesReceived: 4,
          consentRequestsSent: 3,
          bytesSent: 15610,
          bytesReceived: 1140,
        },
      },
      {
        route: 'ipv4-public->ipv4-public',
        pairCount: 1,
        totals: {
          requestsSent: 3,
          requestsReceived: 3,
          responsesSent: 3,
          responsesReceived: 3,
          consentRequestsSent: 2,
          bytesSent: 8441,
          bytesReceived: 2432,
        },
      },
    ]);
    expect(summary.totals).toEqual({
      requestsSent: 7,
      requestsReceived: 7,
      responsesSent: 7,
      responsesReceived: 7,
      consentRequestsSent: 5,
      bytesSent: 24051,
      bytesReceived: 3572,
    });
    expect(summary.candidateInventory).toHaveLength(6);
    expect(summary.candidateInventory.map((c) => `${c.side} ${c.scope}`)).toEqual([
      'local unspecified',
      'remote ipv6-ula',
      'local ipv4-public',
      'local unspecified',
      'remote ipv4-public',
      'local ipv6-ula',
    ]);
    expect(summary.transports).toEqual([{ dtls: 'connected', iceRole: 'controlling' }]);
    const text = JSON.stringify(summary);
    for (const address of ['192.0.2.2', 'fd00::2', 'IZMv9E11S', 'CPnj07S1Yk']) expect(text).not.toContain(address);
  });

  it('selects by the transport, then by the selected flag, then by a nominated success', () => {
    const pair = (id: string, extra: object) => ({ id, type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', ...extra });
    const candidates = [
      { id: 'L', type: 'local-candidate' },
      { id: 'R', type: 'remote-candidate' },
    ];
    const records = [pair('a', { selected: true }), pair('b', { nominated: true, state: 'succeeded' }), ...candidates];
    expect(selectedCandidatePair(records)?.pair.id).toBe('a');
    expect(selectedCandidatePair([...records, { id: 't', type: 'transport', selectedCandidatePairId: 'b' }])?.pair.id).toBe('b');
    expect(selectedCandidatePair(records.slice(1))).toMatchObject({ pair: { id: 'b' }, local: { id: 'L' }, remote: { id: 'R' } });
    expect(selectedCandidatePair([pair('c', { nominated: true, state: 'in-progress' })])).toBeNull();
    expect(selectedCandidatePair(new Map(records.map((r) => [r.id, r])))?.pair.id).toBe('a');
  });

  it('gives hidden addresses the scope unavailable', () => {
    const summary = summarizeIceRoutes(hiddenStats.answerer);
    expect(summary.routeGroups.map((g) => g.route)).toEqual(['unavailable->unavailable']);
  });

  it('keeps 24 pairs and 64 candidates and counts the rest', () => {
    const records: object[] = [];
    for (let i = 0; i < 40; i += 1) records.push({ id: `L${i}`, type: 'local-candidate', candidateType: 'host', address: '10.0.0.1' });
    for (let i = 0; i < 40; i += 1) records.push({ id: `R${i}`, type: 'remote-candidate', candidateType: 'srflx' });
    for (let i = 0; i < 30; i += 1)
      records.push({ id: `P${i}`, type: 'candidate-pair', localCandidateId: `L${i}`, remoteCandidateId: 'gone', requestsSent: i, bytesSent: -1 });
    for (let i = 0; i < 6; i += 1) records.push({ id: `T${i}`, type: 'transport', dtlsState: 'weird', iceRole: 'controlled' });
    const summary = summarizeIceRoutes(records);
    expect(summary.pairs).toHaveLength(24);
    expect(summary.pairs[0]).toMatchObject({ requestsSent: 29, remote: null, state: null });
    expect(summary.pairs[0]).not.toHaveProperty('bytesSent');
    expect(summary.omittedPairs).toBe(6);
    expect(summary.candidateInventory).toHaveLength(64);
    expect(summary.omittedCandidates).toBe(16);
    expect(summary.routeGroups).toEqual([
      { route: 'ipv4-private->unavailable', pairCount: 30, totals: { requestsSent: 435 } },
    ]);
    expect(summary.transports).toEqual(Array(4).fill({ dtls: null, iceRole: 'controlled' }));
  });

  it('collects routes with candidate descriptions, or says timeout or unavailable', async () => {
    const identity = new DiagnosticIdentity(() => new MemoryStorage());
    const collected = await collectIceRoutes({ getStats: async () => addressStats.answerer }, identity);
    expect(collected.status).toBe('available');
    if (collected.status !== 'available') return;
    const described = collected.candidateInventory.filter((c) => c.candidate !== undefined);
    expect(described).toHaveLength(4);
    expect(described[0]?.candidate).toMatchObject({ identityScope: 'profile', endpointToken: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(JSON.stringify(collected)).not.toContain('192.0.2.2');
    expect(await collectIceRoutes({ getStats: () => Promise.reject(new Error('closed')) }, identity)).toEqual({
      status: 'unavailable',
    });
  });
});
