// The host's sound as a live audio track: the native side's 10 ms blocks of float PCM
// ("pexolan://audio-stream") are scheduled on a 48 kHz audio context that renders into
// a media-stream destination, a small adaptive lead ahead of the context's clock.
import { invokeCommand, listen, type Unlisten } from '../core/bridge';
import { writeFrontendLog } from '../core/frontend_log';

export const AUDIO_STREAM_EVENT = 'pexolan://audio-stream';
const CONTEXT_RATE = 48000;
const INITIAL_LEAD = 0.05;
const LEAD_STEP_UP = 0.01;
const LEAD_STEP_DOWN = 0.005;
const MAX_LEAD = 0.12;
const UNDERRUN_MARGIN = 0.005;
const MAX_QUEUED = 0.2;
const STABLE_BLOCKS_TO_SHRINK = 500;
const INITIAL_BYTES = 16384;

export interface AudioBlockFormat {
  channels: number;
  sampleRate: number;
}

// The channel count and rate of a block of `byteCount` decoded bytes, or null when
// the block is to be dropped: 1..8 channels, at least 8000 Hz and whole samples of
// every channel. Absent (or null) fields take 2 and 48000.
export function audioBlockFormat(payload: unknown, byteCount: number): AudioBlockFormat | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const fields = payload as { channels?: unknown; sample_rate?: unknown };
  const channels = fields.channels ?? 2;
  const sampleRate = fields.sample_rate ?? CONTEXT_RATE;
  if (typeof channels !== 'number' || !Number.isInteger(channels) || channels < 1 || channels > 8) return null;
  if (typeof sampleRate !== 'number' || !Number.isFinite(sampleRate) || sampleRate < 8000) return null;
  if (!Number.isInteger(byteCount) || byteCount <= 0 || byteCount % (4 * channels) !== 0) return null;
  return { channels, sampleRate };
}

type AudioContextConstructor = new (options?: AudioContextOptions) => AudioContext;

function audioContextConstructor(): AudioContextConstructor | undefined {
  const scope = globalThis as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

const USER_EVENTS = ['pointerdown', 'keydown', 'touchstart', 'focus', 'pageshow'] as const;

// Keeps an audio context running: the web view suspends or refuses contexts until the
// user interacts with the page, so user events and the page becoming visible force a
// resume, and a state change tries one.
export class AudioContextKeeper {
  private lastState: string | null = null;
  private pending: Promise<void> | null = null;
  private disposed = false;
  private readonly onUserEvent = () => this.resume(true);
  private readonly onVisibility = () => {
    if (!document.hidden) this.resume(true);
  };
  private readonly onStateChange = () => {
    this.report();
    this.resume(false);
  };

  constructor(
    private readonly context: AudioContext,
    private readonly direction: string,
  ) {
    for (const name of USER_EVENTS) window.addEventListener(name, this.onUserEvent, true);
    document.addEventListener('visibilitychange', this.onVisibility);
    context.addEventListener('statechange', this.onStateChange);
    this.resume(false);
  }

  resume(force = false): void {
    if (this.disposed || this.context.state === 'closed') return;
    if (this.context.state === 'running') {
      this.pending = null;
      this.report();
      return;
    }
    if (this.pending !== null && !force) return;
    let operation: Promise<void>;
    try {
      operation = this.context.resume();
    } catch {
      this.pending = null;
      return;
    }
    this.pending = operation;
    operation
      .catch(() => undefined)
      .then(() => {
        if (this.pending === operation) this.pending = null;
        this.report();
      });
  }

  dispose(): void {
    this.disposed = true;
    this.pending = null;
    for (const name of USER_EVENTS) window.removeEventListener(name, this.onUserEvent, true);
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.context.removeEventListener('statechange', this.onStateChange);
  }

  private report(): void {
    const state = this.context.state;
    if (state === this.lastState) return;
    this.lastState = state;
    writeFrontendLog('INFO', 'audio.context', 'Audio context state changed', { direction: this.direction, state });
  }
}

export interface AudioSchedulingState {
  isCapturing: boolean;
  nextPlayTime: number;
  targetLead: number;
  stableChunks: number;
}

interface AudioChunk {
  pcm_base64?: unknown;
  channels?: unknown;
  sample_rate?: unknown;
}

export class AudioBridge {
  private context: AudioContext | null = null;
  private keeper: AudioContextKeeper | null = null;
  private destination: MediaStreamAudioDestinationNode | null = null;
  private unlisten: Unlisten | null = null;
  private isCapturing = false;
  private generation = 0;
  private nextPlayTime = 0;
  private targetLead = INITIAL_LEAD;
  private stableChunks = 0;
  private receivedFirst = false;
  private bytes = new Uint8Array(INITIAL_BYTES);
  private samples = new Float32Array(this.bytes.buffer);

  // The context the blocks are scheduled on (null while idle).
  get audioContext(): AudioContext | null {
    return this.context;
  }

  schedulingState(): AudioSchedulingState {
    const { isCapturing, nextPlayTime, targetLead, stableChunks } = this;
    return { isCapturing, nextPlayTime, targetLead, stableChunks };
  }

  async startCapture(
    mode = 'exclude',
    targetPids: readonly number[] = [],
    targetNames: readonly string[] = [],
    targetSubKeys: readonly string[] = [],
  ): Promise<MediaStreamTrack | null> {
    this.closeGraph();
    this.receivedFirst = false;
    try {
      const Context = audioContextConstructor();
      if (Context === undefined) throw new Error('Web Audio is not available');
      const context = new Context({ sampleRate: CONTEXT_RATE });
      this.context = context;
      this.keeper = new AudioContextKeeper(context, 'capture');
      this.destination = context.createMediaStreamDestination();
    } catch (error) {
      console.warn('[AudioBridge] Could not create the audio graph:', error);
      this.closeGraph();
      return null;
    }

    await this.listenForBlocks();

    try {
      await invokeCommand('start_audio_capture', {
        config: {
          mode,
          target_pids: [...targetPids],
          target_names: [...targetNames],
          target_sub_keys: [...targetSubKeys],
          sample_rate: CONTEXT_RATE,
        },
      });
    } catch (error) {
      console.warn('[AudioBridge] start_audio_capture failed:', error);
    }
    return this.destination?.stream.getAudioTracks()[0] ?? null;
  }

  // Ends listening and closes the audio context; the native capture keeps running
  // until its owner stops it.
  stop(): void {
    this.isCapturing = false;
    this.generation += 1;
    this.receivedFirst = false;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten !== null) {
      try {
        unlisten();
      } catch {
        // the subscription is gone either way
      }
    }
    this.closeGraph();
  }

  private async listenForBlocks(): Promise<void> {
    if (this.isCapturing) return;
    this.isCapturing = true;
    this.generation += 1;
    const generation = this.generation;
    const current = () => this.isCapturing && generation === this.generation;
    let unlisten: Unlisten;
    try {
      unlisten = await listen<AudioChunk>(AUDIO_STREAM_EVENT, (event) => {
        if (!current()) return;
        const payload = event.payload;
        if (typeof payload !== 'object' || payload === null || typeof payload.pcm_base64 !== 'string') return;
        if (this.context === null || this.destination === null) return;
        this.scheduleBlock(payload, payload.pcm_base64, this.context, this.destination);
      });
    } catch (error) {
      if (generation === this.generation) this.isCapturing = false;
      console.warn('[AudioBridge] Could not listen to the native audio:', error);
      this.stop();
      throw error;
    }
    if (current()) this.unlisten = unlisten;
    else unlisten();
  }

  private scheduleBlock(payload: AudioChunk, text: string, context: AudioContext, destination: AudioNode): void {
    try {
      this.keeper?.resume(false);
      const binary = atob(text);
      if (binary.length === 0) return;
      const format = audioBlockFormat(payload, binary.length);
      if (format === null) return;
      const { channels, sampleRate } = format;
      if (!this.receivedFirst) {
        this.receivedFirst = true;
        writeFrontendLog('INFO', 'audio.capture', 'First native PCM received', {
          channels,
          sampleRate,
          contextState: context.state,
        });
      }
      const now = context.currentTime;
      if (this.nextPlayTime - now > MAX_QUEUED) return;

      this.reserve(binary.length);
      const bytes = this.bytes;
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      const frames = Math.floor(binary.length / 4 / channels);
      if (frames === 0) return;

      const buffer = context.createBuffer(channels, frames, sampleRate);
      const samples = this.samples;
      if (channels === 2) {
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        for (let f = 0; f < frames; f++) {
          left[f] = samples[2 * f] as number;
          right[f] = samples[2 * f + 1] as number;
        }
      } else {
        for (let c = 0; c < channels; c++) {
          const channel = buffer.getChannelData(c);
          for (let f = 0; f < frames; f++) channel[f] = samples[f * channels + c] as number;
        }
      }

      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(destination);
      source.onended = () => {
        source.disconnect();
        try {
          source.buffer = null;
        } catch {
          // an engine that refuses to drop the buffer lets it go with the node
        }
      };

      if (this.nextPlayTime < now + UNDERRUN_MARGIN) {
        if (this.nextPlayTime !== 0) this.targetLead = Math.min(MAX_LEAD, this.targetLead + LEAD_STEP_UP);
        this.stableChunks = 0;
        this.nextPlayTime = now + this.targetLead;
      } else {
        this.stableChunks += 1;
        if (this.stableChunks >= STABLE_BLOCKS_TO_SHRINK) {
          this.targetLead = Math.max(INITIAL_LEAD, this.targetLead - LEAD_STEP_DOWN);
          this.stableChunks = 0;
        }
      }
      source.start(this.nextPlayTime);
      this.nextPlayTime += buffer.duration;
    } catch (error) {
      console.error('Error playing PCM chunk in AudioBridge:', error);
    }
  }

  // The byte buffer only grows, to the larger of the need and twice its size; the
  // float view covers the same memory.
  private reserve(byteCount: number): void {
    if (byteCount <= this.bytes.length) return;
    this.bytes = new Uint8Array(Math.max(byteCount, this.bytes.length * 2));
    this.samples = new Float32Array(this.bytes.buffer, 0, this.bytes.length >> 2);
  }

  private closeGraph(): void {
    this.keeper?.dispose();
    this.keeper = null;
    const context = this.context;
    this.context = null;
    this.destination = null;
    this.nextPlayTime = 0;
    this.targetLead = INITIAL_LEAD;
    this.stableChunks = 0;
    if (context === null) return;
    try {
      context.close().catch(() => undefined);
    } catch {
      // a context that cannot be closed is forgotten all the same
    }
  }
}
