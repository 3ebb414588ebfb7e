// The page's handle on one native capture session: starts it, reads its frames from
// the loopback video socket, feeds a local video track (the browser WebRTC
// fall-back), tags that track for the native route, reports the page's load and
// steers the encoder. Every asynchronous step re-checks the capture generation, so a
// late answer of an old capture touches nothing.
import { invokeCommand } from '../core/bridge';
import { writeFrontendLog } from '../core/frontend_log';
import { diagnosticIdHash } from '../core/ice_diagnostics';
import { readEncoderPreference, type EncoderPreference } from '../core/state_store';
import { translate, translateError } from '../shell/i18n';
import { CaptureLoadMeter, FrameClock, clampCaptureFps, isCaptureFps } from './capture_load';
import { JpegCaptureDecoder, type DecodedImage } from './jpeg_capture_decoder';
import { isMediaDiagnosticsEnabled, registerBridgeDiagnostics } from './media_diagnostics';
import { NativeH264Decoder } from './native_h264_decoder';
import { tagNativeSource } from './native_source_tag';
import { isVideoFramePacket } from './video_frame_packet';

export const DEFAULT_VIDEO_WS_PORT = 49153;
export const AUTH_TIMEOUT_MS = 3000;
// The engine delays every new WebSocket of a page by up to a few seconds once many of
// its earlier ones failed (the relays a host without internet keeps trying), so the
// socket's opening gets a guard of its own and the credential's deadline starts once
// it is open: only a bridge that does not answer is a failed bridge.
export const OPEN_TIMEOUT_MS = 20000;
export const FIRST_FRAME_POLL_MS = 50;
export const FIRST_FRAME_KEY_REQUEST_MS = 1200;
export const PREVIEW_GIVE_UP_MS = 3000;
export const FIRST_FRAME_TIMEOUT_MS = 6000;
// A still screen gives no new pictures, so a browser sender attached (or a receiver
// recovered) after the last one would show nothing until something moves: while a
// browser consumer is on, the last picture goes out again after this long without
// a new one.
export const STILL_REPEAT_MS = 1000;

const H264_KIND = 'native/H264';
const JPEG_KIND = 'libjpeg-turbo/JPEG';

export interface CaptureRequest {
  mode?: 'native_monitor';
  sourceId?: string;
  frameRate?: number;
  resolution?: { width: number; height: number };
  cursor?: boolean;
  quality?: number;
}

// The engine's frame-to-track generator (not in the DOM typings).
interface TrackGenerator extends MediaStreamTrack {
  readonly writable: WritableStream<VideoFrame>;
}
type TrackGeneratorClass = new (init: { kind: 'video' }) => TrackGenerator;

interface CanvasOutput {
  canvas: HTMLCanvasElement;
  context: CanvasRenderingContext2D;
  track: (MediaStreamTrack & { requestFrame?: () => void }) | null;
}

// The marker queued as pending payload when a decoded H.264 frame waits to be shown.
const H264_MARKER = new Uint8Array([1, 0, 0, 0]);

export function isRequiredBrowserConsumer(id: string): boolean {
  return id === 'webrtc-peer' || (id.startsWith('webrtc-') && !id.startsWith('webrtc-probing-'));
}

function now(): number {
  return performance.now();
}

function closeImage(image: DecodedImage | VideoFrame | null): void {
  try {
    image?.close();
  } catch {
    // already closed
  }
}

function trackGeneratorClass(): TrackGeneratorClass | undefined {
  const engine = (globalThis as { MediaStreamTrackGenerator?: TrackGeneratorClass }).MediaStreamTrackGenerator;
  return typeof engine === 'function' ? engine : undefined;
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function signalReason(text: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (parsed !== null && typeof parsed === 'object') {
    const record = parsed as { reason?: unknown; type?: unknown };
    if (typeof record.reason === 'string' && record.reason !== '') return record.reason;
    if (typeof record.type === 'string' && record.type !== '') return record.type;
  }
  return 'capture_error';
}

function shownFailure(key: string): Error {
  return new Error(translate(key));
}

export class NativeVideoBridge {
  private activeStream: MediaStream | null = null;
  private generator: TrackGenerator | null = null;
  private writer: WritableStreamDefaultWriter<VideoFrame> | null = null;
  private canvasOutput: CanvasOutput | null = null;
  private socket: WebSocket | null = null;
  private capturing = false;
  private latestH264: VideoFrame | null = null;
  private latestJpeg: DecodedImage | null = null;
  private h264: NativeH264Decoder | null = null;
  private jpeg: JpegCaptureDecoder | null = null;
  private readonly clock = new FrameClock();
  private effectiveFps = 60;
  private meter: CaptureLoadMeter | null = null;
  private pendingPayload: Uint8Array | null = null;
  private busy = false;
  private generation = 0;
  private encoderFeedbackToken: string | null = null;
  private captureFailureReason: string | null = null;
  private readonly consumers = new Set<string>();
  private consumersManaged = false;
  // Some controller reads this capture's H.264 on a native route: the switch to
  // JPEG (for the rest of the capture) would leave it without video, so a browser
  // consumer that can only be fed from JPEG waits for the last such route to go.
  private nativeRoutes = false;
  private hasFirstFrame = false;
  private firstWaitReleased = false;
  private previewEncoderFailed = false;
  private h264Seen = false;
  private payloadKind: string | null = null;
  private jpegDecoderLogged = false;
  private loadReportInFlight = false;
  private packets = 0;
  private lastPacketAt: number | null = null;
  private lastPressure: number | null = null;
  private disposeDiagnostics: (() => void) | null = null;
  private startedAt = 0;
  private frameSize: { width: number; height: number } | null = null;
  // What the generator was last given (a clone it does not own) and when.
  private lastShown: VideoFrame | null = null;
  private lastShownAt = 0;
  private stillTimer: ReturnType<typeof setInterval> | null = null;

  constructor(readonly sessionId: string = 'default') {}

  get captureFailure(): string | null {
    return this.captureFailureReason;
  }

  get isCapturing(): boolean {
    return this.capturing;
  }

  async startCapture(request: CaptureRequest = {}): Promise<MediaStream> {
    await this.stopCapture();
    const sourceId = request.sourceId ?? 'screen:0';
    const frameRate = request.frameRate ?? 60;
    const resolution = request.resolution ?? { width: 1920, height: 1080 };
    const captureMouse = request.cursor !== false;
    const quality = request.quality ?? 90;
    this.captureFailureReason = null;
    this.clock.reset();
    this.effectiveFps = clampCaptureFps(frameRate);
    const generation = this.generation;
    const feedbackToken = crypto.randomUUID();
    this.encoderFeedbackToken = feedbackToken;
    this.startedAt = now();

    this.h264 = new NativeH264Decoder(this.sessionId, feedbackToken);
    this.packets = 0;
    this.lastPacketAt = null;
    this.lastPressure = null;
    this.disposeDiagnostics = registerBridgeDiagnostics(() => this.diagnostics());
    this.meter = new CaptureLoadMeter(frameRate, now());
    const sessionId = this.sessionId;
    this.jpeg = new JpegCaptureDecoder((error) =>
      writeFrontendLog('WARN', 'capture.decoder', 'Direct JPEG video decoding unavailable; retaining bitmap decoding', {
        sessionId,
        error,
      }),
    );
    const output = this.openOutput(resolution);

    this.capturing = true;
    this.hasFirstFrame = false;
    this.firstWaitReleased = false;
    this.previewEncoderFailed = false;
    this.h264Seen = false;
    this.payloadKind = null;
    this.frameSize = null;
    this.jpegDecoderLogged = false;
    this.consumers.clear();
    this.consumersManaged = false;
    this.nativeRoutes = false;

    let preference: EncoderPreference = readEncoderPreference();
    writeFrontendLog('INFO', 'capture.bridge', 'Native capture requested', {
      sessionId,
      sourceId,
      resolution,
      fps: frameRate,
      captureMouse,
      quality,
      encoderPreference: preference,
      output,
    });
    if (preference === 'nvenc') {
      preference = await this.validateNvenc(generation);
      if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');
    }

    try {
      await invokeCommand('start_capture_session', {
        sessionId,
        sourceId,
        targetFps: frameRate,
        targetWidth: resolution.width,
        targetHeight: resolution.height,
        captureMouse,
        quality,
        feedbackToken,
        encoderPreference: preference,
      });
    } catch (error) {
      if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');
      console.error('[NativeVideoBridge] Native capture failed to start:', error);
      await this.stopCapture();
      throw new Error(translate('message.879ac52b7cbf', { v0: translateError(error) }));
    }
    if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');
    writeFrontendLog('INFO', 'capture.bridge', 'Native capture command completed; awaiting video', {
      sessionId,
      elapsedMs: Math.round(now() - this.startedAt),
      encoderPreference: preference,
    });

    let port = DEFAULT_VIDEO_WS_PORT;
    try {
      const answer = await invokeCommand<unknown>('get_video_ws_port');
      if (typeof answer === 'number' && Number.isInteger(answer) && answer > 0 && answer <= 65535) port = answer;
    } catch {
      // the default port
    }
    if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');
    let token: unknown;
    try {
      token = await invokeCommand<unknown>('get_video_ws_token');
      if (typeof token !== 'string' || token === '') throw new Error('no video token');
    } catch {
      if (generation === this.generation) await this.stopCapture();
      throw shownFailure('message.c5919d3eedd0');
    }
    if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');

    try {
      await this.connect(generation, port, token, sourceId);
    } catch {
      if (generation === this.generation) await this.stopCapture();
      throw shownFailure('message.35654175ba2a');
    }
    if (generation !== this.generation) throw shownFailure('message.08b5364da3c6');
    this.stillTimer = setInterval(() => void this.repeatStill(generation), STILL_REPEAT_MS / 2);
    const stream = this.activeStream ?? new MediaStream();
    this.activeStream = stream;
    if (preference === 'nvenc') this.tagOutput();
    if (sourceId.startsWith('window:')) return stream;
    await this.waitForFirstFrame(generation, sourceId);
    return stream;
  }

  setConsumerActive(id: string, active: boolean): void {
    this.consumersManaged = true;
    if (active) {
      const wasEmpty = this.consumers.size === 0;
      this.consumers.add(id);
      if (isRequiredBrowserConsumer(id) && this.previewEncoderFailed) this.switchToJpegIfUnshared();
      else if (wasEmpty && !this.previewEncoderFailed) this.encoderCommand(false);
      return;
    }
    if (!this.consumers.delete(id) || this.consumers.size > 0) return;
    closeImage(this.latestH264);
    closeImage(this.latestJpeg);
    this.latestH264 = null;
    this.latestJpeg = null;
    this.pendingPayload = null;
  }

  setNativeRoutesActive(active: boolean): void {
    this.nativeRoutes = active;
    if (!active && this.previewEncoderFailed && this.requiredConsumerActive()) this.switchToJpegIfUnshared();
  }

  // The browser track can only be fed from JPEG once the local H.264 preview failed.
  private switchToJpegIfUnshared(): void {
    if (!this.nativeRoutes) this.encoderCommand(true);
  }

  // A receiver starts, comes back or saw nothing for a while: a fresh picture from
  // the capture (a key frame), and the last one again at once for a screen that
  // stays still.
  repaint(): void {
    this.encoderCommand(false);
    this.lastShownAt = Number.NEGATIVE_INFINITY;
    void this.repeatStill(this.generation);
  }

  private async repeatStill(generation: number): Promise<void> {
    if (!this.current(generation) || this.busy || !this.requiredConsumerActive()) return;
    if (now() - this.lastShownAt < STILL_REPEAT_MS) return;
    const writer = this.writer;
    const kept = this.lastShown;
    if (writer !== null) {
      if (kept === null || (writer.desiredSize !== null && writer.desiredSize <= 0)) return;
      this.lastShownAt = now();
      let frame: VideoFrame;
      try {
        frame = new VideoFrame(kept, this.clock.next(now(), this.effectiveFps));
      } catch {
        return;
      }
      try {
        await writer.write(frame);
      } catch {
        // the track is gone; the next capture frame or the stop tells
      } finally {
        closeImage(frame);
      }
      return;
    }
    if (this.canvasOutput === null) return;
    this.lastShownAt = now();
    this.canvasOutput.track?.requestFrame?.();
  }

  async disableNativeEncoding(): Promise<void> {
    if (!this.capturing || this.encoderFeedbackToken === null) return;
    await invokeCommand('control_capture_encoder', {
      sessionId: this.sessionId,
      feedbackToken: this.encoderFeedbackToken,
      disable: true,
    });
  }

  async updateProfile(frameRate: number, width: number, height: number): Promise<void> {
    if (!this.capturing || this.encoderFeedbackToken === null) return;
    const generation = this.generation;
    await invokeCommand('update_capture_profile', {
      sessionId: this.sessionId,
      feedbackToken: this.encoderFeedbackToken,
      targetFps: frameRate,
      targetWidth: width,
      targetHeight: height,
    });
    if (generation !== this.generation) return;
    this.effectiveFps = clampCaptureFps(frameRate);
    this.meter?.setEffectiveFps(frameRate);
  }

  stop(): Promise<void> {
    return this.stopCapture();
  }

  async stopCapture(): Promise<void> {
    const dispose = this.disposeDiagnostics;
    this.disposeDiagnostics = null;
    try {
      dispose?.();
    } catch {
      // the registry is gone
    }
    this.generation += 1;
    if (this.stillTimer !== null) clearInterval(this.stillTimer);
    this.stillTimer = null;
    closeImage(this.lastShown);
    this.lastShown = null;
    this.encoderFeedbackToken = null;
    this.meter = null;
    this.capturing = false;
    this.hasFirstFrame = false;
    this.firstWaitReleased = false;
    this.previewEncoderFailed = false;
    this.h264Seen = false;
    this.consumers.clear();
    this.consumersManaged = false;
    this.nativeRoutes = false;
    this.pendingPayload = null;
    this.busy = false;
    this.loadReportInFlight = false;
    this.h264?.close();
    this.jpeg?.close();
    this.h264 = null;
    this.jpeg = null;
    closeImage(this.latestH264);
    closeImage(this.latestJpeg);
    this.latestH264 = null;
    this.latestJpeg = null;
    const socket = this.socket;
    this.socket = null;
    if (socket !== null) {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onerror = null;
      socket.onclose = null;
      try {
        socket.close(1000);
      } catch {
        // already closing
      }
    }
    for (const track of this.activeStream?.getTracks() ?? []) track.stop();
    this.activeStream = null;
    const writer = this.writer;
    this.writer = null;
    writer?.abort().catch(() => undefined);
    this.generator?.stop();
    this.generator = null;
    this.canvasOutput?.track?.stop();
    this.canvasOutput?.canvas.remove();
    this.canvasOutput = null;
    await Promise.allSettled([
      invokeCommand('stop_capture_session', { sessionId: this.sessionId }),
      invokeCommand('update_stream_pointer_overlay', { sessionId: this.sessionId, visuals: [] }),
    ]);
  }

  private diagnostics(): Record<string, unknown> {
    return {
      session: diagnosticIdHash(this.sessionId),
      packets: this.packets,
      last_packet_age_ms: this.lastPacketAt === null ? null : Math.round(now() - this.lastPacketAt),
      pending: this.pendingPayload !== null,
      effective_fps: this.effectiveFps,
      pressure_percent: this.lastPressure,
      ...(this.h264?.diagnosticSnapshot() ?? {}),
    };
  }

  // The generator when the engine has one, else the hidden canvas; returns the
  // output's name for the log.
  private openOutput(resolution: { width: number; height: number }): string {
    const Generator = trackGeneratorClass();
    if (Generator !== undefined) {
      try {
        const generator = new Generator({ kind: 'video' });
        this.writer = generator.writable.getWriter();
        generator.contentHint = 'detail';
        this.generator = generator;
        this.activeStream = new MediaStream([generator]);
        return 'MediaStreamTrackGenerator';
      } catch (error) {
        console.warn('[NativeVideoBridge] MediaStreamTrackGenerator failed, using canvas fallback:', error);
        this.writer = null;
        this.generator = null;
      }
    }
    if (typeof document === 'undefined') return 'canvas';
    const canvas = document.createElement('canvas');
    canvas.width = resolution.width;
    canvas.height = resolution.height;
    Object.assign(canvas.style, {
      position: 'fixed',
      left: '-99999px',
      top: '-99999px',
      width: '1px',
      height: '1px',
      opacity: '0',
      pointerEvents: 'none',
    });
    canvas.setAttribute('aria-hidden', 'true');
    document.body.appendChild(canvas);
    const context = canvas.getContext('2d', { alpha: false, desynchronized: true });
    if (context === null) {
      canvas.remove();
      return 'canvas';
    }
    context.imageSmoothingEnabled = false;
    context.fillStyle = '#000';
    context.fillRect(0, 0, canvas.width, canvas.height);
    let track: CanvasOutput['track'] = null;
    try {
      const stream = canvas.captureStream(0);
      track = stream.getVideoTracks()[0] ?? null;
      if (track !== null) track.contentHint = 'detail';
      this.activeStream = stream;
    } catch {
      this.activeStream = null;
    }
    this.canvasOutput = { canvas, context, track };
    return 'canvas';
  }

  private async validateNvenc(generation: number): Promise<EncoderPreference> {
    const started = now();
    let available = false;
    let reason = 'capability probe unavailable';
    try {
      const support = await invokeCommand<unknown>('get_native_encoder_support');
      if (support !== null && typeof support === 'object') {
        const record = support as { driver_api_available?: unknown; reason?: unknown };
        available = record.driver_api_available === true;
        if (typeof record.reason === 'string' && record.reason !== '') reason = record.reason;
      }
    } catch (error) {
      writeFrontendLog('WARN', 'capture.encoder', 'Native encoder capability probe failed', { sessionId: this.sessionId, error });
    }
    const effective = readEncoderPreference(available);
    if (generation === this.generation)
      writeFrontendLog(available ? 'INFO' : 'WARN', 'capture.encoder', 'NVENC preference validated', {
        sessionId: this.sessionId,
        requestedEncoder: 'nvenc',
        effectivePreference: effective,
        available,
        reason,
        elapsedMs: Math.round(now() - started),
      });
    return effective;
  }

  private connect(generation: number, port: number, token: string, sourceId: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const started = now();
      let openedMs: number | null = null;
      let authenticated = false;
      let settled = false;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const failed = (reason: string, details?: { code: number; reason: string; wasClean: boolean }) => {
        if (generation !== this.generation) return;
        writeFrontendLog('ERROR', 'capture.websocket', 'Native video bridge failed', {
          sessionId: this.sessionId,
          sourceId,
          reason,
          ...(details === undefined ? {} : { details }),
          authenticated,
          openedMs,
          elapsedMs: Math.round(now() - started),
        });
        if (authenticated || settled) return;
        settled = true;
        clearTimeout(timer);
        reject(new Error(reason));
      };
      let socket: WebSocket;
      try {
        socket = new WebSocket(`ws://127.0.0.1:${port}`);
      } catch {
        failed('websocket_error');
        return;
      }
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      timer = setTimeout(() => failed('open_timeout'), OPEN_TIMEOUT_MS);
      socket.onopen = () => {
        openedMs = Math.round(now() - started);
        clearTimeout(timer);
        timer = setTimeout(() => failed('authentication_timeout'), AUTH_TIMEOUT_MS);
        try {
          socket.send(`${token}:${this.sessionId}`);
        } catch {
          failed('authentication_send_failed');
        }
      };
      socket.onerror = () => failed('websocket_error');
      socket.onclose = (event) =>
        failed('websocket_closed', { code: event.code, reason: event.reason, wasClean: event.wasClean });
      socket.onmessage = (event: MessageEvent<unknown>) => {
        if (generation !== this.generation) return;
        if (!authenticated) {
          if (event.data !== 'auth-ok' || settled) return;
          authenticated = true;
          settled = true;
          clearTimeout(timer);
          writeFrontendLog('INFO', 'capture.websocket', 'Native video bridge authenticated', {
            sessionId: this.sessionId,
            openedMs,
            elapsedMs: Math.round(now() - started),
          });
          resolve();
          return;
        }
        if (!this.capturing) return;
        if (typeof event.data === 'string') this.captureSignal(event.data);
        else if (event.data instanceof ArrayBuffer) this.binaryMessage(new Uint8Array(event.data), generation);
      };
    });
  }

  private captureSignal(text: string): void {
    const reason = signalReason(text);
    console.warn('[NativeVideoBridge] Received capture signal from native backend:', reason);
    if (reason === 'window_minimized') return;
    this.captureFailureReason = reason;
    for (const track of this.activeStream?.getTracks() ?? []) track.stop();
    void this.stopCapture();
  }

  private binaryMessage(bytes: Uint8Array, generation: number): void {
    if (this.hasFirstFrame && this.consumersManaged && this.consumers.size === 0) return;
    const payload = bytes.length > 4;
    const packet = payload && isVideoFramePacket(bytes);
    if (payload) {
      const kind = packet ? H264_KIND : JPEG_KIND;
      if (kind !== this.payloadKind) {
        writeFrontendLog('INFO', 'capture.encoder', 'Observed native video payload', {
          sessionId: this.sessionId,
          encoder: kind,
          previousEncoder: this.payloadKind,
          elapsedMs: Math.round(now() - this.startedAt),
          packetBytes: bytes.length,
        });
        this.payloadKind = kind;
      }
    }
    if (isMediaDiagnosticsEnabled()) {
      this.packets += 1;
      this.lastPacketAt = now();
    }
    const replaced = payload && !packet && this.pendingIsJpeg();
    const pressure = this.meter?.receive(payload, replaced, now());
    if (pressure !== undefined) this.reportLoad(packet && !this.requiredConsumerActive() ? 0 : pressure, generation);
    if (packet) this.h264Packet(bytes, generation);
    else this.otherPayload(bytes, generation);
  }

  private h264Packet(bytes: Uint8Array, generation: number): void {
    if (!this.h264Seen) {
      this.h264Seen = true;
      this.tagOutput();
    }
    const decoder = this.h264;
    if (this.previewEncoderFailed || decoder === null) return;
    decoder.decode(bytes).then(
      (frame) => {
        if (frame === null) return;
        if (generation !== this.generation || !this.capturing) {
          frame.close();
          return;
        }
        this.tagOutput();
        this.hasFirstFrame = true;
        this.frameSize = { width: frame.displayWidth, height: frame.displayHeight };
        closeImage(this.latestH264);
        this.latestH264 = frame;
        this.pendingPayload = H264_MARKER;
        void this.pump(generation);
      },
      (error: unknown) => {
        if (generation !== this.generation || this.previewEncoderFailed) return;
        this.givePreviewUp();
        console.warn(
          '[NativeVideoBridge] Local H264 preview decoder failed; keeping native H264 encoder for direct P2P unless browser consumer activates:',
          error,
        );
        if (this.requiredConsumerActive()) this.switchToJpegIfUnshared();
        else this.firstWaitReleased = true;
      },
    );
  }

  private otherPayload(bytes: Uint8Array, generation: number): void {
    const jpeg = bytes.length > 4;
    if (jpeg && this.h264Seen && !this.previewEncoderFailed) this.givePreviewUp();
    if (!jpeg && this.pendingIsJpeg()) return;
    if (jpeg) this.hasFirstFrame = true;
    this.pendingPayload = bytes;
    void this.pump(generation);
  }

  private givePreviewUp(): void {
    this.previewEncoderFailed = true;
    this.h264?.close();
  }

  private pendingIsJpeg(): boolean {
    return this.pendingPayload !== null && this.pendingPayload !== H264_MARKER && this.pendingPayload.length > 4;
  }

  private requiredConsumerActive(): boolean {
    for (const id of this.consumers) if (isRequiredBrowserConsumer(id)) return true;
    return false;
  }

  private outputTrack(): MediaStreamTrack | null {
    return this.generator ?? this.canvasOutput?.track ?? this.activeStream?.getVideoTracks()[0] ?? null;
  }

  private tagOutput(): void {
    const track = this.outputTrack();
    if (track !== null && this.encoderFeedbackToken !== null)
      tagNativeSource(track, { sessionId: this.sessionId, feedbackToken: this.encoderFeedbackToken });
  }

  private encoderCommand(disable: boolean): void {
    if (!this.capturing || this.encoderFeedbackToken === null) return;
    invokeCommand('control_capture_encoder', {
      sessionId: this.sessionId,
      feedbackToken: this.encoderFeedbackToken,
      disable,
    }).catch(() => undefined);
  }

  private reportLoad(pressure: number, generation: number): void {
    this.lastPressure = pressure;
    if (this.loadReportInFlight || this.encoderFeedbackToken === null) return;
    this.loadReportInFlight = true;
    invokeCommand<unknown>('report_capture_load', {
      sessionId: this.sessionId,
      feedbackToken: this.encoderFeedbackToken,
      pressurePercent: pressure,
    })
      .then((answer) => {
        if (generation !== this.generation || !isCaptureFps(answer)) return;
        this.effectiveFps = answer;
        this.meter?.setEffectiveFps(answer);
      })
      .catch(() => undefined)
      .finally(() => {
        if (generation === this.generation) this.loadReportInFlight = false;
      });
  }

  private current(generation: number): boolean {
    return generation === this.generation && this.capturing;
  }

  private async pump(generation: number): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.current(generation) && this.pendingPayload !== null) {
        const payload = this.pendingPayload;
        this.pendingPayload = null;
        const started = now();
        const jpeg = payload !== H264_MARKER && payload.length > 4;
        if (jpeg && !(await this.takeJpeg(payload, generation))) continue;
        if (!this.current(generation)) return;
        const frame = this.latestH264 ?? this.latestJpeg;
        if (frame === null) continue;
        await this.show(frame, generation);
        if (!this.current(generation)) return;
        if (frame === this.latestH264) {
          closeImage(frame);
          this.latestH264 = null;
        }
        if (jpeg || payload === H264_MARKER) this.meter?.complete(now() - started);
      }
    } finally {
      if (generation === this.generation) this.busy = false;
    }
  }

  private async takeJpeg(bytes: Uint8Array, generation: number): Promise<boolean> {
    const decoder = this.jpeg;
    if (decoder === null) return false;
    closeImage(this.latestH264);
    this.latestH264 = null;
    let image: DecodedImage;
    try {
      image = await decoder.decode(bytes);
    } catch (error) {
      if (this.current(generation)) console.warn('[NativeVideoBridge] JPEG decode failed:', error);
      return false;
    }
    if (!this.current(generation)) {
      closeImage(image);
      return false;
    }
    closeImage(this.latestJpeg);
    this.latestJpeg = image;
    this.frameSize = image instanceof ImageBitmap ? { width: image.width, height: image.height } : { width: image.displayWidth, height: image.displayHeight };
    if (!this.jpegDecoderLogged) {
      this.jpegDecoderLogged = true;
      writeFrontendLog('INFO', 'capture.decoder', 'Observed JPEG preview decoder', {
        sessionId: this.sessionId,
        decoder: image instanceof ImageBitmap ? 'createImageBitmap' : 'ImageDecoder/VideoFrame',
        format: image instanceof ImageBitmap ? 'RGB bitmap' : (image.format ?? 'RGB bitmap'),
      });
    }
    return true;
  }

  private async show(frame: DecodedImage, generation: number): Promise<void> {
    const writer = this.writer;
    if (writer !== null) {
      if (writer.desiredSize !== null && writer.desiredSize <= 0) return;
      const timing =
        frame === this.latestH264 ? this.clock.follow(frame.timestamp, now(), this.effectiveFps) : this.clock.next(now(), this.effectiveFps);
      let trackFrame: VideoFrame;
      try {
        trackFrame =
          frame === this.latestJpeg && !(frame instanceof ImageBitmap) && this.jpeg !== null
            ? await this.jpeg.createTrackFrame(frame, timing)
            : new VideoFrame(frame, timing);
      } catch (error) {
        if (this.current(generation)) console.warn('[NativeVideoBridge] VideoFrame write failed:', error);
        return;
      }
      try {
        await writer.ready;
        if (this.current(generation)) {
          closeImage(this.lastShown);
          this.lastShown = trackFrame.clone();
          this.lastShownAt = now();
          await writer.write(trackFrame);
        }
      } catch (error) {
        if (this.current(generation)) console.warn('[NativeVideoBridge] VideoFrame write failed:', error);
      } finally {
        trackFrame.close();
      }
      return;
    }
    const output = this.canvasOutput;
    if (output === null) return;
    const width = frame instanceof ImageBitmap ? frame.width : frame.displayWidth;
    const height = frame instanceof ImageBitmap ? frame.height : frame.displayHeight;
    if (output.canvas.width !== width || output.canvas.height !== height) {
      output.canvas.width = width;
      output.canvas.height = height;
      output.context.imageSmoothingEnabled = false;
    }
    output.context.drawImage(frame, 0, 0, width, height);
    output.track?.requestFrame?.();
    this.lastShownAt = now();
  }

  private async waitForFirstFrame(generation: number, sourceId: string): Promise<void> {
    const started = now();
    let keyAsked = false;
    for (;;) {
      const elapsed = now() - started;
      if (this.current(generation) && (this.hasFirstFrame || this.firstWaitReleased)) {
        if (this.hasFirstFrame)
          writeFrontendLog('INFO', 'capture.preview', 'First native preview frame decoded', {
            sessionId: this.sessionId,
            sourceId,
            encoder: this.payloadKind,
            nativeRtpEligible: this.h264Seen,
            width: this.frameSize?.width ?? null,
            height: this.frameSize?.height ?? null,
            elapsedMs: Math.round(elapsed),
          });
        if (this.h264Seen) this.tagOutput();
        return;
      }
      if (this.current(generation) && this.h264Seen && !this.previewEncoderFailed) {
        if (elapsed >= PREVIEW_GIVE_UP_MS) {
          this.givePreviewUp();
          writeFrontendLog('WARN', 'capture.preview', 'Local H264 preview delayed beyond 3000ms; preserving hardware encoder for NativeVideoTransport', {
            sessionId: this.sessionId,
            sourceId,
            elapsedMs: Math.round(elapsed),
          });
          this.tagOutput();
          return;
        }
        if (elapsed >= FIRST_FRAME_KEY_REQUEST_MS && !keyAsked) {
          keyAsked = true;
          this.encoderCommand(false);
        }
      }
      if (!this.current(generation) || elapsed >= FIRST_FRAME_TIMEOUT_MS) {
        writeFrontendLog('ERROR', 'capture.preview', 'Native preview did not decode its first frame', {
          sessionId: this.sessionId,
          sourceId,
          encoder: this.payloadKind ?? 'no image payload received',
          elapsedMs: Math.round(now() - this.startedAt),
          waitMs: Math.round(elapsed),
          capturing: this.capturing,
          nativeEncodingFailed: this.previewEncoderFailed,
        });
        if (generation === this.generation) await this.stopCapture();
        throw shownFailure('message.08b5364da3c6');
      }
      await delay(FIRST_FRAME_POLL_MS);
    }
  }
}
