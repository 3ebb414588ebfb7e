// Address-free connection diagnostics: address classes, keyed pseudonymous tokens
// for addresses, hashed statistics ids, summaries of descriptions and ICE routes.
import { pageStorage, STORAGE_KEYS, type KeyValueStorage } from './state_store';

// ---- address classes ----

export type AddressFamily = 'ipv4' | 'ipv6' | 'unknown' | null;

export interface AddressClass {
  family: AddressFamily;
  scope: string;
  canonical: string | null;
  prefix: string | null;
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
const IPV6_TEXT = /^[0-9a-f:.]*:[0-9a-f:.]*$/;

function ipv4Scope(a: number, b: number): string {
  if (a === 0) return 'unspecified';
  if (a === 127) return 'loopback';
  if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return 'ipv4-private';
  if (a === 100 && b >= 64 && b <= 127) return 'ipv4-shared';
  if (a === 169 && b === 254) return 'ipv4-link-local';
  if (a >= 224) return 'ipv4-special';
  return 'ipv4-public';
}

function ipv6Scope(g: number[]): string {
  const zero = (from: number, to: number) => g.slice(from, to + 1).every((group) => group === 0);
  const [g0 = 0, g1 = 0] = g;
  if (zero(0, 7)) return 'unspecified';
  if (zero(0, 6) && g[7] === 1) return 'loopback';
  if (zero(0, 4) && g[5] === 0xffff) return 'ipv4-mapped';
  if ((g0 & 0xffc0) === 0xfe80) return 'ipv6-link-local';
  if ((g0 & 0xfe00) === 0xfc00) return 'ipv6-ula';
  if ((g0 & 0xff00) === 0xff00) return 'multicast';
  if (g0 === 0x2001 && g1 === 0) return 'ipv6-teredo';
  if (g0 === 0x2002) return 'ipv6-6to4';
  if ((g0 & 0xe000) === 0x2000) return 'ipv6-global';
  return 'ipv6-other';
}

// The eight groups of an IPv6 text as the URL parser normalises it, or null.
function ipv6Groups(text: string): number[] | null {
  let host: string;
  try {
    host = new URL(`http://[${text}]/`).hostname;
  } catch {
    return null;
  }
  const inner = host.replace(/^\[|\]$/g, '');
  const halves = inner.split('::');
  if (halves.length > 2) return null;
  const read = (part: string | undefined) => (part === undefined || part === '' ? [] : part.split(':'));
  const head = read(halves[0]);
  const tail = read(halves[1]);
  const missing = 8 - head.length - tail.length;
  if (missing < 0 || (halves.length === 1 && missing !== 0)) return null;
  const groups = [...head, ...Array<string>(halves.length === 2 ? missing : 0).fill('0'), ...tail].map((group) =>
    Number.parseInt(group, 16),
  );
  return groups.length === 8 && groups.every((group) => Number.isInteger(group) && group >= 0 && group <= 0xffff)
    ? groups
    : null;
}

const hex4 = (group: number) => group.toString(16).padStart(4, '0');

export function classifyAddress(text: unknown): AddressClass {
  if (typeof text !== 'string' || text === '') return { family: null, scope: 'unavailable', canonical: null, prefix: null };
  const lower = text.toLowerCase();
  if (lower.endsWith('.local')) return { family: 'unknown', scope: 'mdns', canonical: null, prefix: null };
  const v4 = IPV4.exec(lower);
  if (v4 !== null) {
    const parts = v4.slice(1, 5).map(Number);
    if (parts.every((part) => part <= 255)) {
      const [a = 0, b = 0] = parts;
      return { family: 'ipv4', scope: ipv4Scope(a, b), canonical: parts.join('.'), prefix: null };
    }
  }
  if (IPV6_TEXT.test(lower)) {
    const groups = ipv6Groups(lower);
    if (groups !== null) {
      return {
        family: 'ipv6',
        scope: ipv6Scope(groups),
        canonical: groups.map(hex4).join(':'),
        prefix: groups.slice(0, 4).map(hex4).join(':'),
      };
    }
  }
  return { family: 'unknown', scope: 'unknown', canonical: null, prefix: null };
}

// ---- hashed ids ----

// FNV-1a, 32 bits, over the UTF-8 bytes of the text.
export function diagnosticIdHash(text: string): number {
  let hash = 2166136261;
  for (const byte of new TextEncoder().encode(String(text))) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

// ---- the diagnostic key and candidate descriptions ----

export type IdentityScope = 'profile' | 'process' | 'unavailable';

export interface CandidateDescription {
  family: AddressFamily;
  scope: string;
  identityScope: IdentityScope;
  identityKey: string | null;
  addressToken: string | null;
  prefixToken: string | null;
  endpointToken: string | null;
}

const KEY_TEXT = /^[0-9a-f]{64}$/;
const KEY_ID_TEXT = 'diagnostic-key-id-v1';

const toHex = (bytes: Uint8Array) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');

function fromHex(text: string): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = Number.parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

interface PreparedKey {
  key: CryptoKey | null;
  scope: IdentityScope;
  id: string | null;
}

// The per-profile HMAC key that address tokens are made with, prepared once on first use.
export class DiagnosticIdentity {
  private prepared: Promise<PreparedKey> | null = null;

  constructor(
    private readonly storage: () => KeyValueStorage | null = pageStorage,
    private readonly crypto: () => Crypto | undefined = () => globalThis.crypto,
  ) {}

  private keyBytes(crypto: Crypto): { bytes: Uint8Array<ArrayBuffer>; scope: IdentityScope } {
    const storage = this.storage();
    let stored: string | null = null;
    try {
      stored = storage?.getItem(STORAGE_KEYS.iceDiagnosticKey) ?? null;
    } catch {
      stored = null;
    }
    if (stored !== null && KEY_TEXT.test(stored)) return { bytes: fromHex(stored), scope: 'profile' };
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    if (storage === null) return { bytes, scope: 'process' };
    try {
      storage.setItem(STORAGE_KEYS.iceDiagnosticKey, toHex(bytes));
      return { bytes, scope: 'profile' };
    } catch {
      return { bytes, scope: 'process' };
    }
  }

  private async prepare(): Promise<PreparedKey> {
    try {
      const crypto = this.crypto();
      if (crypto?.subtle === undefined) throw new Error('no Web Cryptography');
      const { bytes, scope } = this.keyBytes(crypto);
      const key = await crypto.subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
      const id = await this.sign(crypto, key, KEY_ID_TEXT);
      return { key, scope, id };
    } catch {
      return { key: null, scope: 'unavailable', id: null };
    }
  }

  private async sign(crypto: Crypto, key: CryptoKey, text: string): Promise<string> {
    const mac = await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(text));
    return toHex(new Uint8Array(mac).subarray(0, 16));
  }

  private ready(): Promise<PreparedKey> {
    this.prepared ??= this.prepare();
    return this.prepared;
  }

  // The first 16 bytes of the HMAC of the text, in hexadecimal, or null without a key.
  async token(text: string): Promise<string | null> {
    const { key } = await this.ready();
    const crypto = this.crypto();
    if (key === null || crypto === undefined) return null;
    try {
      return await this.sign(crypto, key, text);
    } catch {
      return null;
    }
  }

  async describeCandidate(address: unknown, port: unknown, protocol: unknown): Promise<CandidateDescription> {
    const { scope: identityScope, id } = await this.ready();
    const address_ = classifyAddress(address);
    const { canonical, prefix } = address_;
    const endpointOk =
      canonical !== null &&
      typeof port === 'number' &&
      Number.isInteger(port) &&
      port >= 0 &&
      port <= 65535 &&
      (protocol === 'udp' || protocol === 'tcp');
    const [addressToken, prefixToken, endpointToken] = await Promise.all([
      canonical === null ? null : this.token(JSON.stringify(['address', canonical])),
      prefix === null ? null : this.token(JSON.stringify(['prefix64', prefix])),
      endpointOk ? this.token(JSON.stringify(['endpoint', canonical, port, protocol])) : null,
    ]);
    return {
      family: address_.family,
      scope: address_.scope,
      identityScope,
      identityKey: id,
      addressToken,
      prefixToken,
      endpointToken,
    };
  }
}

const pageIdentity = new DiagnosticIdentity();

export function describeCandidate(address: unknown, port: unknown, protocol: unknown): Promise<CandidateDescription> {
  return pageIdentity.describeCandidate(address, port, protocol);
}

// ---- description summaries ----

export interface MediaSummary {
  kind: 'audio' | 'video' | 'application' | 'other';
  zeroPort: boolean;
  bundleOnly: boolean;
}

export interface DescriptionSummary {
  type: string | null;
  media: MediaSummary[];
  candidateLines: number;
  mdnsCandidateLines: number;
  hasIceUfrag: boolean;
  hasIcePwd: boolean;
  hasFingerprint: boolean;
}

const MDNS_CANDIDATE = / [^ ]*\.local /i;

export function sdpSummary(description: { type?: unknown; sdp?: unknown } | null | undefined): DescriptionSummary | null {
  if (description === null || description === undefined || typeof description !== 'object') return null;
  const summary: DescriptionSummary = {
    type: typeof description.type === 'string' ? description.type : null,
    media: [],
    candidateLines: 0,
    mdnsCandidateLines: 0,
    hasIceUfrag: false,
    hasIcePwd: false,
    hasFingerprint: false,
  };
  const sdp = typeof description.sdp === 'string' ? description.sdp : '';
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      const [kindWord = '', port = ''] = line.slice(2).split(' ');
      const kind = kindWord === 'audio' || kindWord === 'video' || kindWord === 'application' ? kindWord : 'other';
      summary.media.push({ kind, zeroPort: port === '0', bundleOnly: false });
    } else if (line === 'a=bundle-only') {
      const last = summary.media[summary.media.length - 1];
      if (last !== undefined) last.bundleOnly = true;
    } else if (line.startsWith('a=candidate:')) {
      summary.candidateLines += 1;
      if (MDNS_CANDIDATE.test(line)) summary.mdnsCandidateLines += 1;
    } else if (line.startsWith('a=ice-ufrag:')) summary.hasIceUfrag = true;
    else if (line.startsWith('a=ice-pwd:')) summary.hasIcePwd = true;
    else if (line.startsWith('a=fingerprint:')) summary.hasFingerprint = true;
  }
  return summary;
}

// ---- ICE route summaries ----

export type StatsRecord = Record<string, unknown> & { id?: unknown; type?: unknown };

export interface SelectedPair {
  pair: StatsRecord;
  local: StatsRecord | undefined;
  remote: StatsRecord | undefined;
}

export function statsRecords(stats: unknown): StatsRecord[] {
  if (stats === null || stats === undefined) return [];
  const source = stats as { values?: unknown };
  const iterable: unknown =
    typeof source.values === 'function' && !Array.isArray(stats) ? (source.values as () => unknown).call(stats) : stats;
  if (iterable === null || typeof iterable !== 'object' || !(Symbol.iterator in iterable)) return [];
  return [...(iterable as Iterable<unknown>)].filter(
    (record): record is StatsRecord => record !== null && typeof record === 'object',
  );
}

function byId(records: StatsRecord[]): Map<unknown, StatsRecord> {
  const map = new Map<unknown, StatsRecord>();
  for (const record of records) map.set(record.id, record);
  return map;
}

function lastOf<T>(items: T[], test: (item: T) => boolean): T | undefined {
  for (let i = items.length - 1; i >= 0; i -= 1) {
    const item = items[i] as T;
    if (test(item)) return item;
  }
  return undefined;
}

export function selectedCandidatePair(stats: unknown): SelectedPair | null {
  const records = statsRecords(stats);
  const ids = byId(records);
  const pairs = records.filter((record) => record.type === 'candidate-pair');
  const transport = lastOf(records, (r) => r.type === 'transport' && typeof r.selectedCandidatePairId === 'string');
  const named = transport === undefined ? undefined : ids.get(transport.selectedCandidatePairId);
  const pair =
    (named?.type === 'candidate-pair' ? named : undefined) ??
    lastOf(pairs, (p) => p.selected === true) ??
    lastOf(pairs, (p) => p.nominated === true && p.state === 'succeeded');
  if (pair === undefined) return null;
  return { pair, local: ids.get(pair.localCandidateId), remote: ids.get(pair.remoteCandidateId) };
}

const CANDIDATE_TYPES = ['host', 'srflx', 'prflx', 'relay'] as const;
const COUNTERS = [
  'requestsSent',
  'requestsReceived',
  'responsesSent',
  'responsesReceived',
  'consentRequestsSent',
  'bytesSent',
  'bytesReceived',
  'currentRoundTripTime',
] as const;
const PAIR_STATES = ['frozen', 'waiting', 'in-progress', 'failed', 'succeeded'];
const DTLS_STATES = ['new', 'connecting', 'connected', 'closed', 'failed'];
const ICE_ROLES = ['controlling', 'controlled', 'unknown'];
export const MAX_INVENTORY_CANDIDATES = 64;
const MAX_PAIRS = 24;
const MAX_TRANSPORTS = 4;

const oneOf = (value: unknown, allowed: readonly string[]) =>
  typeof value === 'string' && allowed.includes(value) ? value : null;
const usable = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value >= 0;
const isCandidate = (record: StatsRecord) => record.type === 'local-candidate' || record.type === 'remote-candidate';

export interface CandidateReference {
  id: number;
  type: string | null;
  protocol: string | null;
  family: AddressFamily;
  scope: string;
  tcpType: string | null;
}

export function candidateAddress(record: StatsRecord): unknown {
  return record.address ?? record.ip;
}

function describeReference(record: StatsRecord | undefined): CandidateReference | null {
  if (record === undefined) return null;
  const address = classifyAddress(candidateAddress(record));
  return {
    id: diagnosticIdHash(String(record.id)),
    type: oneOf(record.candidateType, CANDIDATE_TYPES),
    protocol: oneOf(record.protocol, ['udp', 'tcp']),
    family: address.family,
    scope: address.scope,
    tcpType: oneOf(record.tcpType, ['active', 'passive', 'so']),
  };
}

type Totals = Partial<Record<(typeof COUNTERS)[number], number>>;

function totalsOf(pairs: StatsRecord[]): Totals {
  const totals: Totals = {};
  for (const counter of COUNTERS) {
    if (counter === 'currentRoundTripTime') continue;
    for (const pair of pairs) {
      const value = pair[counter];
      if (usable(value)) totals[counter] = (totals[counter] ?? 0) + value;
    }
  }
  return totals;
}

const countOf = (value: unknown) => (usable(value) ? value : 0);

export interface RouteSummary {
  schema: 2;
  candidates: Record<'local' | 'remote', Record<(typeof CANDIDATE_TYPES)[number], number>>;
  pairCount: number;
  omittedPairs: number;
  totals: Totals;
  routeGroups: Array<{ route: string; pairCount: number; totals: Totals }>;
  candidateInventory: Array<Record<string, unknown>>;
  omittedCandidates: number;
  pairs: Array<Record<string, unknown>>;
  transports: Array<{ dtls: string | null; iceRole: string | null }>;
}

export function summarizeIceRoutes(stats: unknown, descriptions?: Map<unknown, CandidateDescription>): RouteSummary {
  const records = statsRecords(stats);
  const ids = byId(records);
  const emptyCounts = () => ({ host: 0, srflx: 0, prflx: 0, relay: 0 });
  const candidates = { local: emptyCounts(), remote: emptyCounts() };
  for (const record of records) {
    if (!isCandidate(record)) continue;
    const side = record.type === 'local-candidate' ? candidates.local : candidates.remote;
    const type = oneOf(record.candidateType, CANDIDATE_TYPES) as keyof typeof side | null;
    if (type !== null) side[type] += 1;
  }

  const selected = selectedCandidatePair(records)?.pair;
  const pairs = records
    .filter((record) => record.type === 'candidate-pair')
    .map((pair, index) => ({ pair, index }))
    .sort(
      (a, b) =>
        Number(b.pair === selected) - Number(a.pair === selected) ||
        countOf(b.pair.responsesReceived) - countOf(a.pair.responsesReceived) ||
        countOf(b.pair.requestsSent) - countOf(a.pair.requestsSent) ||
        a.index - b.index,
    )
    .map(({ pair }) => pair);

  const scopeOf = (id: unknown) => {
    const record = ids.get(id);
    return record === undefined ? 'unavailable' : classifyAddress(candidateAddress(record)).scope;
  };
  const groups = new Map<string, StatsRecord[]>();
  for (const pair of pairs) {
    const route = `${scopeOf(pair.localCandidateId)}->${scopeOf(pair.remoteCandidateId)}`;
    groups.set(route, [...(groups.get(route) ?? []), pair]);
  }

  const allCandidates = records.filter(isCandidate);
  const candidateInventory = allCandidates.slice(0, MAX_INVENTORY_CANDIDATES).map((record) => {
    const entry: Record<string, unknown> = {
      side: record.type === 'local-candidate' ? 'local' : 'remote',
      ...describeReference(record),
    };
    const description = descriptions?.get(record.id);
    if (description !== undefined) entry.candidate = description;
    return entry;
  });

  return {
    schema: 2,
    candidates,
    pairCount: pairs.length,
    omittedPairs: Math.max(0, pairs.length - MAX_PAIRS),
    totals: totalsOf(pairs),
    routeGroups: [...groups].map(([route, members]) => ({
      route,
      pairCount: members.length,
      totals: totalsOf(members),
    })),
    candidateInventory,
    omittedCandidates: allCandidates.length - candidateInventory.length,
    pairs: pairs.slice(0, MAX_PAIRS).map((pair) => {
      const entry: Record<string, unknown> = {
        id: diagnosticIdHash(String(pair.id)),
        state: oneOf(pair.state, PAIR_STATES),
        selected: pair === selected || pair.selected === true,
        nominated: pair.nominated === true,
        local: describeReference(ids.get(pair.localCandidateId)),
        remote: describeReference(ids.get(pair.remoteCandidateId)),
      };
      for (const counter of COUNTERS) if (usable(pair[counter])) entry[counter] = pair[counter];
      return entry;
    }),
    transports: records
      .filter((record) => record.type === 'transport')
      .slice(0, MAX_TRANSPORTS)
      .map((transport) => ({
        dtls: oneOf(transport.dtlsState, DTLS_STATES),
        iceRole: oneOf(transport.iceRole, ICE_ROLES),
      })),
  };
}

export type CollectedRoutes = ({ status: 'available' } & RouteSummary) | { status: 'timeout' } | { status: 'unavailable' };

export const ROUTE_COLLECTION_TIMEOUT_MS = 1000;

interface StatsSource {
  getStats: () => Promise<unknown>;
}

export async function collectIceRoutes(
  connection: StatsSource,
  identity: Pick<DiagnosticIdentity, 'describeCandidate'> = pageIdentity,
): Promise<CollectedRoutes> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<CollectedRoutes>((resolve) => {
    timer = setTimeout(() => resolve({ status: 'timeout' }), ROUTE_COLLECTION_TIMEOUT_MS);
  });
  const collect = (async (): Promise<CollectedRoutes> => {
    try {
      const records = statsRecords(await connection.getStats());
      const descriptions = new Map<unknown, CandidateDescription>();
      const described = records.filter(isCandidate).slice(0, MAX_INVENTORY_CANDIDATES);
      await Promise.all(
        described.map(async (record) =>
          descriptions.set(record.id, await identity.describeCandidate(candidateAddress(record), record.port, record.protocol)),
        ),
      );
      return { status: 'available', ...summarizeIceRoutes(records, descriptions) };
    } catch {
      return { status: 'unavailable' };
    }
  })();
  try {
    return await Promise.race([collect, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
