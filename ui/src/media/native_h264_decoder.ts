// Decodes the capture session's H.264 packets with the engine's VideoDecoder for the
// host's local preview track, and asks the native encoder for a keyframe whenever
// the stream cannot be continued (start, gap, size change, overflow, time-out).
import { invokeCommand } from '../core/bridge';
import { DEFAULT_AVC_CODEC, avcCodecFromAnnexB, parseVideoFramePacket, type VideoFramePacket } from './video_frame_packet';

export const MAX_PENDING_CHUNKS = 8;
export const MAX_QUEUED_PACKETS = 8;
export const DECODE_TIMEOUT_MS = 3000;
export const KEY_REQUEST_INTERVAL_MS = 250;
const MAX_RESETS_IN_A_ROW = 2;

export const STALLED_TEXT = 'Native H264 decoder stalled before first output';
export const TIMED_OUT_TEXT = 'Native H264 decoding timed out';
export const STOPPED_TEXT = 'Native encoded decoder stopped';
export const UNAVAILABLE_TEXT = 'WebCodecs decoder unavailable';

export interface H264DecoderSnapshot {
  pending: number;
  queued: number;
  waiting_for_key: boolean;
  decode_queue_size: number;
  has_first_output: boolean;
}

interface Waiter {
  resolve: (frame: VideoFrame | null) => void;
  reject: (error: unknown) => void;
}

interface PendingChunk extends Waiter {
  timestamp: number;
  timer: ReturnType<typeof setTimeout>;
}

interface QueuedPacket extends Waiter {
  packet: VideoFramePacket;
}

function engineDecoder(): typeof VideoDecoder | undefined {
  const engine = (globalThis as { VideoDecoder?: typeof VideoDecoder }).VideoDecoder;
  return typeof engine === 'function' ? engine : undefined;
}

export class NativeH264Decoder {
  private decoder: VideoDecoder | null = null;
  private pending: PendingChunk[] = [];
  private queued: QueuedPacket[] = [];
  private sequence: number | null = null;
  private geometry: { width: number; height: number } | null = null;
  private configuredCodec: string | null = null;
  private waitingForKey = true;
  private closed = false;
  private requestingKey = false;
  private hasFirstOutput = false;
  private lastKeyRequest = Number.NEGATIVE_INFINITY;
  private consecutiveTimeouts = 0;

  constructor(
    private readonly sessionId: string,
    private readonly feedbackToken: string,
  ) {}

  // A frame of this packet (the caller closes it), or null for a packet that yields
  // none of its own. Rejects on a malformed packet or a broken decoder.
  decode(bytes: ArrayBuffer | ArrayBufferView): Promise<VideoFrame | null> {
    if (this.closed) return Promise.resolve(null);
    let packet: VideoFramePacket;
    try {
      packet = parseVideoFramePacket(bytes);
    } catch (error) {
      return Promise.reject(error);
    }
    const last = this.queued.length > 0 ? this.queued[this.queued.length - 1]?.packet.sequence : this.sequence;
    if (packet.sequence === last) return Promise.resolve(null);
    return new Promise<VideoFrame | null>((resolve, reject) => {
      const waiter = { resolve, reject };
      if (this.pending.length >= MAX_PENDING_CHUNKS || this.queued.length > 0) {
        if (this.queued.length >= MAX_QUEUED_PACKETS) {
          this.overflow();
          resolve(null);
          return;
        }
        this.queued.push({ packet, ...waiter });
        return;
      }
      this.submit(packet, waiter);
    });
  }

  requestKey(): void {
    const now = performance.now();
    if (this.closed || this.requestingKey || now - this.lastKeyRequest < KEY_REQUEST_INTERVAL_MS) return;
    this.requestingKey = true;
    this.lastKeyRequest = now;
    invokeCommand('control_capture_encoder', { sessionId: this.sessionId, feedbackToken: this.feedbackToken, disable: false })
      .catch(() => undefined)
      .finally(() => {
        this.requestingKey = false;
      });
  }

  diagnosticSnapshot(): H264DecoderSnapshot {
    return {
      pending: this.pending.length,
      queued: this.queued.length,
      waiting_for_key: this.waitingForKey,
      decode_queue_size: this.decoder?.decodeQueueSize ?? 0,
      has_first_output: this.hasFirstOutput,
    };
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.failAll(new Error(STOPPED_TEXT));
    this.dropDecoder();
  }

  // Too many chunks in flight: before the first frame the preview is broken; after
  // it the stream restarts at the next keyframe.
  private overflow(): void {
    if (!this.hasFirstOutput) {
      this.failAll(new Error(STALLED_TEXT));
      return;
    }
    this.resolveAll();
    this.waitingForKey = true;
    this.requestKey();
  }

  private submit(packet: VideoFramePacket, waiter: Waiter): void {
    if (this.closed || packet.sequence === this.sequence) {
      waiter.resolve(null);
      return;
    }
    if (this.sequence !== null && packet.sequence !== ((this.sequence + 1) >>> 0)) this.waitingForKey = true;
    this.sequence = packet.sequence;
    if (this.geometry === null || this.geometry.width !== packet.width || this.geometry.height !== packet.height) {
      if (this.geometry !== null) this.waitingForKey = true;
      this.geometry = { width: packet.width, height: packet.height };
    }
    if (this.waitingForKey && !packet.key) {
      waiter.resolve(null);
      this.requestKey();
      return;
    }
    if (this.pending.length >= MAX_PENDING_CHUNKS) {
      this.overflow();
      waiter.resolve(null);
      return;
    }
    // The codec string matters only where the decoder may be made again: a keyframe, or
    // no decoder yet. A delta unit is not scanned (its whole length, for nothing).
    if (this.decoder === null || packet.key) {
      const codec = avcCodecFromAnnexB(packet.data) ?? this.configuredCodec ?? DEFAULT_AVC_CODEC;
      if (this.decoder === null || this.waitingForKey || codec !== this.configuredCodec) {
        if (!this.configure(codec, waiter)) return;
      }
    }
    const decoder = this.decoder;
    if (decoder === null) return;
    this.waitingForKey = false;
    const entry: PendingChunk = {
      timestamp: packet.timestamp,
      ...waiter,
      timer: setTimeout(() => this.timedOut(entry), DECODE_TIMEOUT_MS),
    };
    this.pending.push(entry);
    try {
      decoder.decode(new EncodedVideoChunk({ type: packet.key ? 'key' : 'delta', timestamp: packet.timestamp, data: packet.data }));
    } catch (error) {
      this.failAll(error);
    }
  }

  // A fresh engine decoder for this codec; false (the waiter answered) when none can be made.
  private configure(codec: string, waiter: Waiter): boolean {
    const Engine = engineDecoder();
    if (Engine === undefined) {
      waiter.reject(new Error(UNAVAILABLE_TEXT));
      return false;
    }
    this.resolvePending();
    this.dropDecoder();
    try {
      const decoder: VideoDecoder = new Engine({
        output: (frame) => this.output(decoder, frame),
        error: (error) => {
          if (decoder === this.decoder) this.failAll(error);
        },
      });
      this.decoder = decoder;
      decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-software' });
      this.configuredCodec = codec;
      return true;
    } catch (error) {
      this.dropDecoder();
      waiter.reject(error);
      this.failAll(error);
      return false;
    }
  }

  private output(decoder: VideoDecoder, frame: VideoFrame): void {
    if (this.closed || decoder !== this.decoder) {
      frame.close();
      return;
    }
    this.hasFirstOutput = true;
    this.consecutiveTimeouts = 0;
    let index = this.pending.findIndex((entry) => entry.timestamp === frame.timestamp);
    if (index < 0 && this.pending.length > 0) index = 0;
    const entry = index < 0 ? undefined : this.pending.splice(index, 1)[0];
    if (entry === undefined) frame.close();
    else {
      clearTimeout(entry.timer);
      entry.resolve(frame);
    }
    this.drain();
  }

  private drain(): void {
    while (!this.closed && this.queued.length > 0 && this.pending.length < MAX_PENDING_CHUNKS) {
      const next = this.queued.shift();
      if (next !== undefined) this.submit(next.packet, next);
    }
  }

  private timedOut(entry: PendingChunk): void {
    if (this.closed || !this.pending.includes(entry)) return;
    if (this.hasFirstOutput && this.consecutiveTimeouts < MAX_RESETS_IN_A_ROW) {
      this.consecutiveTimeouts += 1;
      this.resolveAll();
      this.waitingForKey = true;
      this.dropDecoder();
      this.requestKey();
      return;
    }
    this.failAll(new Error(TIMED_OUT_TEXT));
  }

  private dropDecoder(): void {
    const decoder = this.decoder;
    this.decoder = null;
    if (decoder !== null && decoder.state !== 'closed') {
      try {
        decoder.close();
      } catch {
        // already closed by the engine
      }
    }
  }

  private takeAll(): Waiter[] {
    const waiters: Waiter[] = [...this.pending, ...this.queued];
    for (const entry of this.pending) clearTimeout(entry.timer);
    this.pending = [];
    this.queued = [];
    return waiters;
  }

  private resolvePending(): void {
    for (const entry of this.pending) clearTimeout(entry.timer);
    const pending = this.pending;
    this.pending = [];
    for (const entry of pending) entry.resolve(null);
  }

  private resolveAll(): void {
    for (const waiter of this.takeAll()) waiter.resolve(null);
  }

  private failAll(error: unknown): void {
    for (const waiter of this.takeAll()) waiter.reject(error);
  }
}
