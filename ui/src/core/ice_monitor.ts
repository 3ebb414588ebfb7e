// The ICE monitor of page-side peer connections: counts gathered candidates, writes
// an address-free snapshot when a connection connects, is slow to connect or fails,
// and throttles candidate server errors page-wide.
import {
  collectIceRoutes,
  describeCandidate,
  sdpSummary,
  type CollectedRoutes,
  type DescriptionSummary,
  type DiagnosticIdentity,
} from './ice_diagnostics';

export type PeerMode = 'internet' | 'lan';

export interface PeerSnapshot {
  id: number;
  mode: PeerMode;
  elapsedMs: number;
  negotiatedElapsedMs: number | null;
  gathering: string | null;
  ice: string | null;
  connection: string | null;
  signaling: string | null;
  localDescription: DescriptionSummary | null;
  remoteDescription: DescriptionSummary | null;
  generated: { host: number; srflx: number; relay: number; mdns: number };
  routes: CollectedRoutes;
}

// The part of RTCPeerConnection the monitor reads.
export interface MonitoredConnection {
  readonly iceGatheringState?: string;
  readonly iceConnectionState?: string;
  readonly connectionState?: string;
  readonly signalingState?: string;
  readonly localDescription?: { type?: unknown; sdp?: unknown } | null;
  readonly remoteDescription?: { type?: unknown; sdp?: unknown } | null;
  getStats: () => Promise<unknown>;
  addEventListener: (type: string, listener: (event: Event) => void) => void;
}

interface Logger {
  info: (...args: unknown[]) => void;
  warn: (...args: unknown[]) => void;
}

export const PENDING_CANDIDATE_SUMMARY_MS = 5000;
export const PENDING_ROUTE_SUMMARY_MS = 12000;
export const CANDIDATE_ERROR_INTERVAL_MS = 60_000;
const MAX_ERROR_KEYS = 256;

const CANDIDATE_TYPE = / typ (host|srflx|relay)(?: |$)/;
const MDNS_NAME = /[^ ]\.local(?: |$)/i;

// Everything between the scheme's colon and the (last) at sign becomes "***".
export function hideServerUser(url: string): string {
  return url.replace(/^([a-z][a-z0-9+.-]*:).*@/i, '$1***@');
}

// The page-wide state of the monitor: the connection counter, the relay-gathered
// flag and the times of the last candidate error warnings.
export class IceMonitorHub {
  private counter = 0;
  private relayGathered = false;
  private readonly errorTimes = new Map<string, number>();

  constructor(
    private readonly logger: Logger = console,
    private readonly now: () => number = () => Date.now(),
    private readonly identity: Pick<DiagnosticIdentity, 'describeCandidate'> = { describeCandidate },
  ) {}

  // Keys whose last warning is older than the interval no longer hold anything back.
  private forgetErrorsBefore(time: number): void {
    for (const [key, at] of this.errorTimes) if (at <= time) this.errorTimes.delete(key);
    if (this.errorTimes.size >= MAX_ERROR_KEYS) this.errorTimes.clear();
  }

  monitor(connection: MonitoredConnection, mode: PeerMode = 'internet'): void {
    this.counter += 1;
    const id = this.counter;
    const created = this.now();
    const generated = { host: 0, srflx: 0, relay: 0, mdns: 0 };
    let negotiatedAt: number | null = null;
    let candidateSummaryLogged = false;
    let connectedLogged = false;
    let candidateTimer: ReturnType<typeof setTimeout> | null = null;
    let routeTimer: ReturnType<typeof setTimeout> | null = null;

    const state = (value: unknown) => (typeof value === 'string' ? value : null);
    const settled = () => connection.connectionState === 'connected' || connection.connectionState === 'closed';
    const snapshot = async (): Promise<PeerSnapshot> => ({
      id,
      mode,
      elapsedMs: Math.round(this.now() - created),
      negotiatedElapsedMs: negotiatedAt === null ? null : Math.round(negotiatedAt - created),
      gathering: state(connection.iceGatheringState),
      ice: state(connection.iceConnectionState),
      connection: state(connection.connectionState),
      signaling: state(connection.signalingState),
      localDescription: sdpSummary(connection.localDescription),
      remoteDescription: sdpSummary(connection.remoteDescription),
      generated: { ...generated },
      routes: await collectIceRoutes(connection, this.identity),
    });
    const cancelTimers = () => {
      if (candidateTimer !== null) clearTimeout(candidateTimer);
      if (routeTimer !== null) clearTimeout(routeTimer);
      candidateTimer = routeTimer = null;
    };
    const warnPending = async (text: string) => {
      const taken = await snapshot();
      if (!settled()) this.logger.warn(text, taken);
    };

    connection.addEventListener('icecandidate', (event) => {
      const line = (event as RTCPeerConnectionIceEvent).candidate?.candidate;
      if (typeof line !== 'string' || line === '') return;
      const type = CANDIDATE_TYPE.exec(line)?.[1] as 'host' | 'srflx' | 'relay' | undefined;
      if (type !== undefined) generated[type] += 1;
      if (MDNS_NAME.test(line)) generated.mdns += 1;
      if (type === 'relay' && !this.relayGathered) {
        this.relayGathered = true;
        this.logger.warn('[P2P/ICE] Relay candidate gathered');
      }
    });

    connection.addEventListener('signalingstatechange', () => {
      if (connection.signalingState !== 'stable' || !connection.remoteDescription) return;
      if (candidateSummaryLogged || candidateTimer !== null) return;
      negotiatedAt ??= this.now();
      cancelTimers();
      candidateTimer = setTimeout(() => {
        candidateTimer = null;
        if (settled()) return;
        candidateSummaryLogged = true;
        void warnPending('[P2P/ICE] Pending connection candidate summary');
      }, PENDING_CANDIDATE_SUMMARY_MS);
      routeTimer = setTimeout(() => {
        routeTimer = null;
        if (settled()) return;
        void warnPending('[P2P/ICE] Pending connection route summary');
      }, PENDING_ROUTE_SUMMARY_MS);
    });

    connection.addEventListener('connectionstatechange', () => {
      const current = connection.connectionState;
      if (current !== 'connected' && current !== 'closed') return;
      cancelTimers();
      if (current === 'connected' && !connectedLogged) {
        connectedLogged = true;
        void snapshot().then((taken) => this.logger.info('[P2P] Direct WebRTC peer ICE summary', taken));
      }
    });

    connection.addEventListener('icecandidateerror', (event) => {
      const error = event as RTCPeerConnectionIceErrorEvent;
      const server = hideServerUser(typeof error.url === 'string' ? error.url : '');
      const key = `${server}:${String(error.errorCode)}`;
      const now = this.now();
      const last = this.errorTimes.get(key);
      if (last !== undefined && now - last < CANDIDATE_ERROR_INTERVAL_MS) return;
      if (this.errorTimes.size >= MAX_ERROR_KEYS) this.forgetErrorsBefore(now - CANDIDATE_ERROR_INTERVAL_MS);
      this.errorTimes.set(key, now);
      this.logger.warn('[P2P/ICE] Candidate server error', {
        server,
        code: error.errorCode,
        message: error.errorText,
      });
    });

    connection.addEventListener('iceconnectionstatechange', () => {
      if (connection.iceConnectionState !== 'failed') return;
      void snapshot().then((taken) => this.logger.warn('[P2P/ICE] Connection failed route summary', taken));
    });
  }
}

const pageMonitor = new IceMonitorHub();

// Attaches the ICE monitor to a page-side peer connection; once per connection.
export function monitorPeerIce(connection: MonitoredConnection, mode: PeerMode = 'internet'): void {
  pageMonitor.monitor(connection, mode);
}
