// ICE servers and RTC configurations for every peer connection of the page: the
// user's own TURN server, the default STUN servers, and short-lived TURN credentials
// fetched from the product's API when the user allows the automatic fallback.
import { DEFAULT_STUN_SERVERS } from './build_settings';
import { writeFrontendLog, type FrontendLogLevel } from './frontend_log';
import { publicApiUrl } from './service_endpoints';

// The TURN settings as the settings store keeps them.
export interface TurnSettings {
  enabled: boolean;
  url?: string;
  username?: string;
  credential?: string;
  forceRelay: boolean;
  fallbackEnabled: boolean;
  automatic?: boolean;
}

export interface IceServerEntry {
  urls: string[];
  username?: string;
  credential?: string;
}

export interface RtcConfiguration {
  iceServers: IceServerEntry[];
  iceTransportPolicy: 'relay' | 'all';
  iceCandidatePoolSize: number;
}

// The ICE server form the native video commands take.
export interface NativeIceServer {
  urls: string[];
  username: string;
  credential: string;
}

const TURN_SCHEME = /^turns?:/i;
const VALID_TURN_URL = /^turns?:(?:\[[0-9a-f:.]+\]|[a-z0-9.-]+)(?::\d{1,5})?(?:\?transport=(?:udp|tcp))?$/i;
const IPV6_LITERAL_URL = /^(?:turns?|stuns?):\[/i;
const TCP_TRANSPORT = /\?transport=tcp$/i;

export function normalizeTurnUrl(text: string): string {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '' || trimmed.startsWith('turn:') || trimmed.startsWith('turns:')) return trimmed;
  return `turn:${trimmed}`;
}

export function parseTurnUrls(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of String(text ?? '').split(/[\r\n,]+/)) {
    const url = normalizeTurnUrl(piece);
    if (url !== '') seen.add(url);
  }
  return [...seen];
}

export function isValidTurnUrl(text: string): boolean {
  return typeof text === 'string' && VALID_TURN_URL.test(text);
}

function validTurnUrls(text: string | undefined): string[] {
  return text === undefined ? [] : parseTurnUrls(text).filter(isValidTurnUrl);
}

export function buildIceServers(settings: TurnSettings): IceServerEntry[] {
  const servers: IceServerEntry[] = [{ urls: [...DEFAULT_STUN_SERVERS] }];
  if (!settings.enabled || !settings.url) return servers;
  const urls = validTurnUrls(settings.url);
  if (urls.length === 0) return servers;
  const entry: IceServerEntry = { urls };
  if (settings.username) entry.username = settings.username;
  if (settings.credential) entry.credential = settings.credential;
  servers.push(entry);
  return servers;
}

const hasTurnUrl = (entry: IceServerEntry) => entry.urls.some((url) => TURN_SCHEME.test(url));

export function buildRtcConfiguration(settings: TurnSettings): RtcConfiguration {
  const servers = buildIceServers(settings);
  const relayOnly = settings.forceRelay === true && settings.automatic !== true && servers.some(hasTurnUrl);
  return {
    iceServers: relayOnly ? servers.filter(hasTurnUrl) : servers,
    iceTransportPolicy: relayOnly ? 'relay' : 'all',
    iceCandidatePoolSize: 0,
  };
}

// Entries as the native side takes them: text URLs only, none over TCP, none with an
// IPv6 literal host, no entry left without URLs.
export function toNativeIceServers(servers: readonly unknown[]): NativeIceServer[] {
  const native: NativeIceServer[] = [];
  for (const server of Array.isArray(servers) ? servers : []) {
    if (server === null || typeof server !== 'object') continue;
    const entry = server as { urls?: unknown; username?: unknown; credential?: unknown };
    const listed: unknown[] = Array.isArray(entry.urls) ? entry.urls : [entry.urls];
    const urls = listed.filter(
      (url): url is string => typeof url === 'string' && !TCP_TRANSPORT.test(url) && !IPV6_LITERAL_URL.test(url),
    );
    if (urls.length === 0) continue;
    native.push({
      urls,
      username: typeof entry.username === 'string' ? entry.username : '',
      credential: typeof entry.credential === 'string' ? entry.credential : '',
    });
  }
  return native;
}

// ---- automatic TURN credentials ----

export const TURN_REQUEST_TIMEOUT_MS = 2500;
export const TURN_FAILURE_CACHE_MS = 30_000;
const DEFAULT_TURN_LIFETIME_S = 21_600;
const TURN_LIFETIME_MARGIN_S = 300;
const MIN_TURN_LIFETIME_S = 60;
const MAX_AUTOMATIC_SERVERS = 2;
const TURN_LOG_TARGET = 'p2p.turn';

type FetchFunction = (input: string, init: RequestInit) => Promise<Response>;

export interface TurnResolverOptions {
  fetch?: () => FetchFunction | undefined;
  now?: () => number;
  log?: (level: FrontendLogLevel, message: string, detail: Record<string, unknown>) => void;
  endpoint?: () => string;
}

interface Outcome {
  settings: TurnSettings;
  cacheMs: number;
}

const withoutAutomaticTurn = (): TurnSettings => ({ enabled: false, forceRelay: false, fallbackEnabled: true });

function errorDetail(error: unknown): { errorName: string; errorMessage: string } {
  if (error !== null && typeof error === 'object') {
    const named = error as { name?: unknown; message?: unknown };
    return {
      errorName: typeof named.name === 'string' ? named.name : typeof error,
      errorMessage: typeof named.message === 'string' ? named.message : String(error),
    };
  }
  return { errorName: typeof error, errorMessage: String(error) };
}

// The servers of a credential body: texts, normalised, valid, without repeats;
// host names before IPv6 literals (those only when nothing else is left); two at most.
export function automaticTurnUrls(urls: readonly unknown[]): string[] {
  const valid = [
    ...new Set(
      urls
        .filter((url): url is string => typeof url === 'string')
        .map(normalizeTurnUrl)
        .filter(isValidTurnUrl),
    ),
  ];
  const named = valid.filter((url) => !IPV6_LITERAL_URL.test(url));
  return (named.length > 0 ? named : valid).slice(0, MAX_AUTOMATIC_SERVERS);
}

// The lifetime of automatic credentials in seconds.
export function turnLifetimeSeconds(ttl: unknown): number {
  return typeof ttl === 'number' && Number.isFinite(ttl) && ttl > MIN_TURN_LIFETIME_S ? ttl : DEFAULT_TURN_LIFETIME_S;
}

// The settings a credential body gives, or null when it offers no usable server.
export function readTurnBody(body: unknown): { settings: TurnSettings; lifetimeSeconds: number } | null {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return null;
  const record = body as Record<string, unknown>;
  const { username, credential } = record;
  if (record.enabled !== true || !Array.isArray(record.urls)) return null;
  if (typeof username !== 'string' || username === '' || typeof credential !== 'string' || credential === '')
    return null;
  const urls = automaticTurnUrls(record.urls);
  if (urls.length === 0) return null;
  return {
    settings: {
      enabled: true,
      url: urls.join('\n'),
      username,
      credential,
      forceRelay: false,
      fallbackEnabled: true,
      automatic: true,
    },
    lifetimeSeconds: turnLifetimeSeconds(record.ttl),
  };
}

// One cache and at most one request in flight; never rejects.
export class TurnResolver {
  private cached: { settings: TurnSettings; expiresAt: number } | null = null;
  private inFlight: Promise<TurnSettings> | null = null;
  private readonly fetchFunction: () => FetchFunction | undefined;
  private readonly now: () => number;
  private readonly log: NonNullable<TurnResolverOptions['log']>;
  private readonly endpoint: () => string;

  constructor(options: TurnResolverOptions = {}) {
    this.fetchFunction =
      options.fetch ??
      (() => {
        const found = (globalThis as { fetch?: unknown }).fetch;
        return typeof found === 'function' ? (found.bind(globalThis) as FetchFunction) : undefined;
      });
    this.now = options.now ?? (() => Date.now());
    this.log = options.log ?? ((level, message, detail) => writeFrontendLog(level, TURN_LOG_TARGET, message, detail));
    this.endpoint = options.endpoint ?? (() => publicApiUrl('/api/turn'));
  }

  async resolve(settings: TurnSettings): Promise<TurnSettings> {
    if (settings.enabled && settings.url && validTurnUrls(settings.url).length > 0) return settings;
    if (settings.fallbackEnabled === false) {
      this.log('INFO', 'Automatic TURN fallback disabled by user preference', {});
      return { enabled: false, forceRelay: false, fallbackEnabled: false };
    }
    if (this.cached !== null && this.now() < this.cached.expiresAt) return { ...this.cached.settings };
    const fetchFunction = this.fetchFunction();
    if (fetchFunction === undefined) return withoutAutomaticTurn();
    if (this.inFlight === null) {
      this.inFlight = this.request(fetchFunction).finally(() => {
        this.inFlight = null;
      });
    }
    return { ...(await this.inFlight) };
  }

  private async request(fetchFunction: FetchFunction): Promise<TurnSettings> {
    const started = this.now();
    const elapsedMs = () => Math.round(this.now() - started);
    const outcome = await this.fetchOutcome(fetchFunction, elapsedMs);
    this.cached = { settings: outcome.settings, expiresAt: this.now() + outcome.cacheMs };
    return outcome.settings;
  }

  private async fetchOutcome(fetchFunction: FetchFunction, elapsedMs: () => number): Promise<Outcome> {
    const failed: Outcome = { settings: withoutAutomaticTurn(), cacheMs: TURN_FAILURE_CACHE_MS };
    const abort = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = setTimeout(() => abort?.abort(), TURN_REQUEST_TIMEOUT_MS);
    try {
      const request: RequestInit = { method: 'GET', headers: { 'X-Kimbrask-Client': '1' } };
      if (abort !== null) request.signal = abort.signal;
      const response = await fetchFunction(this.endpoint(), request);
      if (!response.ok) {
        this.log('WARN', 'Automatic TURN endpoint returned non-OK status', {
          status: response.status,
          elapsedMs: elapsedMs(),
        });
        return failed;
      }
      const body: unknown = await response.json();
      const read = readTurnBody(body);
      if (read === null) {
        const record = body !== null && typeof body === 'object' ? (body as Record<string, unknown>) : {};
        this.log('WARN', 'Automatic TURN endpoint returned no usable servers', {
          enabled: record.enabled === true,
          hasUrls: Array.isArray(record.urls) ? record.urls.length : 0,
          elapsedMs: elapsedMs(),
        });
        return failed;
      }
      const serverCount = read.settings.url?.split('\n').length ?? 0;
      this.log('INFO', 'Automatic TURN fallback credentials resolved', {
        serverCount,
        ttlSeconds: read.lifetimeSeconds,
        elapsedMs: elapsedMs(),
      });
      const cacheSeconds = Math.max(TURN_FAILURE_CACHE_MS / 1000, read.lifetimeSeconds - TURN_LIFETIME_MARGIN_S);
      return { settings: read.settings, cacheMs: cacheSeconds * 1000 };
    } catch (error) {
      this.log('WARN', 'Automatic TURN fetch failed', { ...errorDetail(error), elapsedMs: elapsedMs() });
      return failed;
    } finally {
      clearTimeout(timer);
    }
  }
}

const pageTurnResolver = new TurnResolver();

// The settings to use for a connection: the user's own valid server, else automatic
// credentials when allowed. Never rejects.
export function resolveTurnSettings(settings: TurnSettings): Promise<TurnSettings> {
  return pageTurnResolver.resolve(settings);
}
