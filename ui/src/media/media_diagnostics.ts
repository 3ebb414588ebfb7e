// The optional sampler of the page's media state (peer connections, video elements,
// capture bridges) that sends compact numeric records to the native side. Whether it
// runs is asked once; while the answer is false nothing is registered or sampled.
import { invoke, isDesktopShell } from '../core/bridge';
import { diagnosticIdHash, statsRecords, type StatsRecord } from '../core/ice_diagnostics';

export const SAMPLE_INTERVAL_MS = 2000;
export const STATS_TIMEOUT_MS = 1000;
export const MAX_PEERS = 32;
export const MAX_BRIDGES = 32;
export const MAX_VIDEOS = 32;
export const MAX_STATS_ENTRIES = 96;
export const MAX_RECORD_CHARS = 60000;

const CONNECTION_STATES = ['new', 'connecting', 'connected', 'disconnected', 'failed', 'closed'];
const ICE_STATES = ['new', 'checking', 'connected', 'completed', 'disconnected', 'failed', 'closed'];
const SIGNALING_STATES = [
  'stable',
  'have-local-offer',
  'have-remote-offer',
  'have-local-pranswer',
  'have-remote-pranswer',
  'closed',
];
const STATS_TYPES = ['inbound-rtp', 'outbound-rtp', 'remote-inbound-rtp', 'remote-outbound-rtp', 'candidate-pair'];
const QUALITY_REASONS = ['none', 'cpu', 'bandwidth', 'other'];
const NUMERIC_FIELDS = [
  'timestamp',
  'ssrc',
  'bytesSent',
  'bytesReceived',
  'packetsSent',
  'packetsReceived',
  'packetsLost',
  'framesEncoded',
  'framesDecoded',
  'framesReceived',
  'framesSent',
  'framesDropped',
  'framesPerSecond',
  'frameWidth',
  'frameHeight',
  'keyFramesEncoded',
  'keyFramesDecoded',
  'totalEncodeTime',
  'totalDecodeTime',
  'totalPacketSendDelay',
  'jitter',
  'jitterBufferDelay',
  'jitterBufferEmittedCount',
  'jitterBufferTargetDelay',
  'freezeCount',
  'totalFreezesDuration',
  'pauseCount',
  'totalPausesDuration',
  'pliCount',
  'firCount',
  'nackCount',
  'retransmittedPacketsSent',
  'retransmittedBytesSent',
  'roundTripTime',
  'totalRoundTripTime',
  'roundTripTimeMeasurements',
  'fractionLost',
  'currentRoundTripTime',
  'availableOutgoingBitrate',
  'availableIncomingBitrate',
  'concealedSamples',
  'silentConcealedSamples',
  'totalSamplesReceived',
  'totalSamplesDuration',
  'concealmentEvents',
  'audioLevel',
  'totalAudioEnergy',
  'qualityLimitationResolutionChanges',
] as const;
const BOOLEAN_FIELDS = ['powerEfficientEncoder', 'powerEfficientDecoder'] as const;

const code = (list: readonly string[], value: unknown) => (typeof value === 'string' ? list.indexOf(value) : -1);

// The part of a peer connection the sampler reads.
export interface SampledConnection {
  readonly connectionState?: string;
  readonly iceConnectionState?: string;
  readonly signalingState?: string;
  getStats: () => Promise<unknown>;
  addEventListener: (type: string, listener: () => void) => void;
}

export type BridgeProvider = () => unknown;

export type StatsEntry = Record<string, number | boolean>;

export function statsEntry(record: StatsRecord): StatsEntry {
  const entry: StatsEntry = {
    id: diagnosticIdHash(String(record.id)),
    type: code(STATS_TYPES, record.type),
    kind: record.kind === 'audio' ? 1 : 0,
  };
  for (const field of NUMERIC_FIELDS) {
    const value = record[field];
    if (typeof value === 'number' && Number.isFinite(value)) entry[field] = value;
  }
  for (const field of BOOLEAN_FIELDS) if (typeof record[field] === 'boolean') entry[field] = record[field];
  if (typeof record.trackIdentifier === 'string') entry.track = diagnosticIdHash(record.trackIdentifier);
  if (typeof record.qualityLimitationReason === 'string')
    entry.qualityLimitationReason = code(QUALITY_REASONS, record.qualityLimitationReason);
  return entry;
}

// The entries a peer snapshot carries, in statistics order.
export function statsEntries(stats: unknown): StatsEntry[] {
  const entries: StatsEntry[] = [];
  for (const record of statsRecords(stats)) {
    if (entries.length >= MAX_STATS_ENTRIES) break;
    if (!STATS_TYPES.includes(String(record.type))) continue;
    if (record.type === 'candidate-pair' && record.nominated !== true) continue;
    entries.push(statsEntry(record));
  }
  return entries;
}

interface VideoLike {
  readyState?: number;
  paused?: boolean;
  muted?: boolean;
  videoWidth?: number;
  videoHeight?: number;
  currentTime?: number;
  srcObject?: unknown;
  getVideoPlaybackQuality?: () => { totalVideoFrames?: number; droppedVideoFrames?: number };
}

export interface DiagnosticsEnvironment {
  isDesktopShell: () => boolean;
  invoke: (command: string, args?: unknown) => Promise<unknown>;
  hasWindow: () => boolean;
  search: () => string;
  visible: () => boolean;
  videos: () => VideoLike[];
  random: () => number;
  now: () => number;
}

function pageEnvironment(): DiagnosticsEnvironment {
  const page = () => (globalThis as { window?: Window }).window;
  return {
    isDesktopShell,
    invoke: (command, args) => invoke(command, args ?? {}),
    hasWindow: () => page() !== undefined,
    search: () => page()?.location?.search ?? '',
    visible: () => page()?.document?.visibilityState === 'visible',
    videos: () => Array.from(page()?.document?.querySelectorAll('video') ?? []) as VideoLike[],
    random: () => Math.random(),
    now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  };
}

export class MediaDiagnostics {
  private answer: Promise<boolean> | null = null;
  private enabled = false;
  private renderer = 0;
  private readonly peers = new Map<SampledConnection, number>();
  private readonly seen = new WeakSet<object>();
  private readonly bridges = new Set<BridgeProvider>();
  private readonly videoIds = new WeakMap<object, number>();
  private nextId = 1;
  private building = false;
  private previousTick = 0;
  private interval: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly environment: DiagnosticsEnvironment = pageEnvironment()) {}

  ensure(): Promise<boolean> {
    this.answer ??= this.ask();
    return this.answer;
  }

  isEnabled(): boolean {
    return this.enabled;
  }

  // Stops the sampler (the page never does; owners of a private instance do).
  stop(): void {
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
  }

  private async ask(): Promise<boolean> {
    const env = this.environment;
    if (!env.isDesktopShell() || !env.hasWindow() || new URLSearchParams(env.search()).has('pointerOverlay'))
      return false;
    let answer: unknown = false;
    try {
      answer = await env.invoke('media_diagnostics_enabled');
    } catch {
      answer = false;
    }
    if (answer !== true) return false;
    this.enabled = true;
    this.renderer = Math.floor(env.random() * 0x1_0000_0000) >>> 0;
    this.previousTick = env.now();
    this.interval = setInterval(() => void this.tick(), SAMPLE_INTERVAL_MS);
    return true;
  }

  private surface(): number {
    return new URLSearchParams(this.environment.search()).has('pip') ? 1 : 0;
  }

  private write(record: unknown): void {
    this.environment.invoke('write_media_diagnostics', { record }).catch(() => undefined);
  }

  async registerPeer(connection: SampledConnection): Promise<void> {
    if (this.seen.has(connection)) return;
    this.seen.add(connection);
    if (!(await this.ensure())) return;
    if (connection.connectionState === 'closed' || this.peers.size >= MAX_PEERS) return;
    const id = this.nextId++;
    this.peers.set(connection, id);
    connection.addEventListener('connectionstatechange', () => {
      try {
        this.write({
          renderer: this.renderer,
          surface: this.surface(),
          peers: [{ id, state: code(CONNECTION_STATES, connection.connectionState) }],
        });
      } catch {
        // diagnostics never disturb a session
      }
      if (connection.connectionState === 'closed') this.peers.delete(connection);
    });
  }

  registerBridge(provider: BridgeProvider): () => void {
    let disposed = false;
    void this.ensure().then((enabled) => {
      if (enabled && !disposed && this.bridges.size < MAX_BRIDGES) this.bridges.add(provider);
    });
    return () => {
      disposed = true;
      this.bridges.delete(provider);
    };
  }

  private async peerSnapshot(connection: SampledConnection, id: number): Promise<Record<string, unknown>> {
    const head = {
      id,
      state: code(CONNECTION_STATES, connection.connectionState),
      ice: code(ICE_STATES, connection.iceConnectionState),
      signaling: code(SIGNALING_STATES, connection.signalingState),
    };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<Record<string, unknown>>((resolve) => {
      timer = setTimeout(() => resolve({ ...head, timed_out: true }), STATS_TIMEOUT_MS);
    });
    const sampled = (async () => {
      try {
        return { ...head, peers: statsEntries(await connection.getStats()) };
      } catch {
        return { ...head, failed: true };
      }
    })();
    try {
      return await Promise.race([sampled, timedOut]);
    } finally {
      clearTimeout(timer);
    }
  }

  private videoSnapshot(video: VideoLike): Record<string, unknown> {
    let id = this.videoIds.get(video);
    if (id === undefined) {
      id = this.nextId++;
      this.videoIds.set(video, id);
    }
    const stream = video.srcObject as { getVideoTracks?: () => Array<{ id?: unknown; readyState?: unknown; enabled?: unknown }> };
    const track = typeof stream?.getVideoTracks === 'function' ? stream.getVideoTracks()[0] : undefined;
    const quality = video.getVideoPlaybackQuality?.();
    return {
      id,
      track: typeof track?.id === 'string' ? diagnosticIdHash(track.id) : 0,
      readyState: video.readyState,
      paused: video.paused,
      muted: video.muted,
      width: video.videoWidth,
      height: video.videoHeight,
      currentTime: video.currentTime,
      totalVideoFrames: quality?.totalVideoFrames,
      droppedVideoFrames: quality?.droppedVideoFrames,
      ended: track?.readyState === 'ended',
      enabled: track?.enabled === true,
    };
  }

  // One full record of the current state, cut to its size limit.
  async buildRecord(intervalMs: number): Promise<Record<string, unknown>> {
    const env = this.environment;
    const peers = await Promise.all([...this.peers].map(([connection, id]) => this.peerSnapshot(connection, id)));
    const videos: unknown[] = [];
    try {
      for (const video of env.videos().slice(0, MAX_VIDEOS)) videos.push(this.videoSnapshot(video));
    } catch {
      // a document that cannot be read has no videos to report
    }
    const bridges: unknown[] = [];
    for (const provider of this.bridges) {
      try {
        bridges.push(provider());
      } catch {
        // a failing provider is left out
      }
    }
    const record = {
      renderer: this.renderer,
      surface: this.surface(),
      visibility: env.visible(),
      interval_ms: intervalMs,
      peers,
      videos,
      bridges,
      failed: false,
    };
    while (peers.length > 0 && JSON.stringify(record).length > MAX_RECORD_CHARS) {
      peers.pop();
      record.failed = true;
    }
    return record;
  }

  private async tick(): Promise<void> {
    if (this.building) return;
    this.building = true;
    try {
      const now = this.environment.now();
      const intervalMs = Math.round(now - this.previousTick);
      this.previousTick = now;
      this.write(await this.buildRecord(intervalMs));
    } catch {
      // the next tick tries again
    } finally {
      this.building = false;
    }
  }
}

const pageDiagnostics = new MediaDiagnostics();

export function ensureMediaDiagnostics(): Promise<boolean> {
  return pageDiagnostics.ensure();
}

export function isMediaDiagnosticsEnabled(): boolean {
  return pageDiagnostics.isEnabled();
}

export function registerPeerDiagnostics(connection: SampledConnection): void {
  void pageDiagnostics.registerPeer(connection);
}

export function registerBridgeDiagnostics(provider: BridgeProvider): () => void {
  return pageDiagnostics.registerBridge(provider);
}
