// Timing of the frames written to the local capture track, and the meter that tells
// the native side whether the page keeps up with the capture.

export const MIN_CAPTURE_FPS = 15;
export const MAX_CAPTURE_FPS = 120;
export const LOAD_WINDOW_MS = 2000;
export const LOAD_WINDOW_MIN_PAYLOADS = 15;
export const MAX_PRESSURE_PERCENT = 200;

export function isCaptureFps(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= MIN_CAPTURE_FPS && value <= MAX_CAPTURE_FPS;
}

export function clampCaptureFps(value: number): number {
  if (!Number.isFinite(value)) return MIN_CAPTURE_FPS;
  return Math.min(MAX_CAPTURE_FPS, Math.max(MIN_CAPTURE_FPS, value));
}

export interface FrameTiming {
  timestamp: number;
  duration: number;
}

// Strictly increasing microsecond timestamps for the capture's track. An H.264 frame
// keeps the native session's own time (its decoded frame is wrapped with it, never
// copied); JPEG images and repeated pictures are stamped from the page clock, moved on
// so that it never falls behind a native time already given. The two clocks need not
// agree: the switch to JPEG (which lasts for the rest of the capture) jumps the track
// time forward once, to the page clock or just past the last native frame.
export class FrameClock {
  private lastTimestampUs = 0;
  private pageOffsetUs = 0;

  reset(): void {
    this.lastTimestampUs = 0;
    this.pageOffsetUs = 0;
  }

  next(nowMs: number, frameRate: number): FrameTiming {
    const duration = Math.round(1000000 / frameRate);
    const pageUs = Math.round(nowMs * 1000);
    const timestamp = Math.max(pageUs + this.pageOffsetUs, this.lastTimestampUs + 1);
    this.lastTimestampUs = timestamp;
    return { timestamp, duration };
  }

  // The native session's time of an H.264 frame (microseconds), kept unless it would
  // not be later than the last one given.
  follow(nativeUs: number, nowMs: number, frameRate: number): FrameTiming {
    const duration = Math.round(1000000 / frameRate);
    const timestamp = Math.max(Math.round(nativeUs), this.lastTimestampUs + 1);
    this.lastTimestampUs = timestamp;
    // The page clock then goes on from one frame later at the earliest.
    this.pageOffsetUs = Math.max(this.pageOffsetUs, timestamp + duration - Math.round(nowMs * 1000));
    return { timestamp, duration };
  }
}

export class CaptureLoadMeter {
  private windowStart: number;
  private received = 0;
  private replaced = 0;
  private completed = 0;
  private processingMs = 0;
  private fps: number;

  constructor(frameRate: number, nowMs: number) {
    this.fps = frameRate;
    this.windowStart = nowMs;
  }

  get effectiveFps(): number {
    return this.fps;
  }

  setEffectiveFps(frameRate: unknown): void {
    if (isCaptureFps(frameRate)) this.fps = frameRate;
  }

  complete(milliseconds: number): void {
    if (!Number.isFinite(milliseconds) || milliseconds < 0) return;
    this.completed += 1;
    this.processingMs += milliseconds;
  }

  // Counts one message; at the first payload of a new window, the pressure of the
  // window that closed (or undefined when it had too few payloads).
  receive(payload: boolean, replaced: boolean, nowMs: number): number | undefined {
    if (!payload) return undefined;
    this.received += 1;
    if (replaced) this.replaced += 1;
    if (nowMs - this.windowStart < LOAD_WINDOW_MS) return undefined;
    let pressure: number | undefined;
    if (this.received >= LOAD_WINDOW_MIN_PAYLOADS) {
      let value = (this.replaced / this.received) * 400;
      if (this.completed > 0) value = Math.max(value, ((this.processingMs / this.completed) * this.fps) / 10);
      pressure = Math.min(MAX_PRESSURE_PERCENT, Math.round(value));
    }
    this.windowStart = nowMs;
    this.received = 0;
    this.replaced = 0;
    this.completed = 0;
    this.processingMs = 0;
    return pressure;
  }
}
