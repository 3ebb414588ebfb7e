// Test page: the capture decoders and the host capture bridge, with a frame counter
// over a track (the engine's track processor) for the test driver.
import { JpegCaptureDecoder } from '../../src/media/jpeg_capture_decoder';
import { NativeH264Decoder } from '../../src/media/native_h264_decoder';
import { nativeSourceOf } from '../../src/media/native_source_tag';
import { NativeVideoBridge } from '../../src/media/native_video_bridge';

interface TrackProcessor {
  readable: ReadableStream<VideoFrame>;
}
type TrackProcessorClass = new (init: { track: MediaStreamTrack }) => TrackProcessor;

export interface FrameCount {
  frames: number;
  timestamps: number[];
  sizes: string[];
  ended: boolean;
}

// Counts the frames a track delivers, closing each one.
function countFrames(track: MediaStreamTrack): FrameCount {
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: TrackProcessorClass }).MediaStreamTrackProcessor;
  const count: FrameCount = { frames: 0, timestamps: [], sizes: [], ended: false };
  const reader = new Processor({ track }).readable.getReader();
  const pull = async (): Promise<void> => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done || value === undefined) {
        count.ended = true;
        return;
      }
      count.frames += 1;
      count.timestamps.push(value.timestamp);
      count.sizes.push(`${value.displayWidth}x${value.displayHeight}`);
      value.close();
    }
  };
  void pull().catch(() => {
    count.ended = true;
  });
  return count;
}

function fromBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

Object.assign(window, {
  capture: { NativeVideoBridge, NativeH264Decoder, JpegCaptureDecoder, nativeSourceOf, countFrames, fromBase64 },
});
document.title = 'ready';

// A loopback socket of the benchmark's stand-ins, once open.
async function openSocket(port: number): Promise<WebSocket> {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  socket.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = reject;
  });
  return socket;
}

// Benchmark rounds (ui/test/bench/capture_bridge.bench.mjs): frames per second and the
// time from asking the socket stand-in for the next packet to the frame on the track,
// against the engine's decoder fed the same way from memory.
async function bridgeRound(controlPort: number, frames: number, request: Record<string, unknown>) {
  const bridge = new NativeVideoBridge('host-screen-0-0b0b0b0b');
  const stream = await bridge.startCapture(request);
  const track = stream.getVideoTracks()[0];
  if (track === undefined) throw new Error('no track');
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: TrackProcessorClass }).MediaStreamTrackProcessor;
  const reader = new Processor({ track }).readable.getReader();
  const control = await openSocket(controlPort);
  const latencies: number[] = [];
  const started = performance.now();
  for (let i = 0; i < frames; i += 1) {
    const asked = performance.now();
    control.send('next');
    const { value } = await reader.read();
    latencies.push(performance.now() - asked);
    value?.close();
  }
  const seconds = (performance.now() - started) / 1000;
  control.close();
  reader.releaseLock();
  await bridge.stopCapture();
  return { fps: frames / seconds, latencies };
}

async function bareH264Round(units: string[], keys: boolean[], frames: number, codec: string) {
  const chunks = units.map(fromBase64);
  let wake: (() => void) | null = null;
  const decoder = new VideoDecoder({
    output: (frame) => {
      frame.close();
      wake?.();
    },
    error: () => wake?.(),
  });
  decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-software' });
  const latencies: number[] = [];
  const started = performance.now();
  for (let i = 0; i < frames; i += 1) {
    const index = i % chunks.length;
    const asked = performance.now();
    const done = new Promise<void>((resolve) => (wake = resolve));
    decoder.decode(new EncodedVideoChunk({ type: keys[index] ? 'key' : 'delta', timestamp: i * 16667, data: chunks[index] as Uint8Array }));
    await done;
    latencies.push(performance.now() - asked);
  }
  const seconds = (performance.now() - started) / 1000;
  decoder.close();
  return { fps: frames / seconds, latencies };
}

async function bareJpegRound(images: string[], frames: number) {
  const data = images.map(fromBase64);
  const latencies: number[] = [];
  const started = performance.now();
  for (let i = 0; i < frames; i += 1) {
    const asked = performance.now();
    const decoder = new ImageDecoder({ data: data[i % data.length] as Uint8Array, type: 'image/jpeg', colorSpaceConversion: 'none' });
    const { image } = await decoder.decode({ frameIndex: 0 });
    image.close();
    decoder.close();
    latencies.push(performance.now() - asked);
  }
  return { fps: frames / ((performance.now() - started) / 1000), latencies };
}

// The benchmark's ask-and-deliver hop alone: ask on a socket, wait for the payload.
async function hopRound(port: number, frames: number) {
  const socket = await openSocket(port);
  const latencies: number[] = [];
  const started = performance.now();
  for (let i = 0; i < frames; i += 1) {
    const asked = performance.now();
    const arrived = new Promise((resolve) => (socket.onmessage = resolve));
    socket.send('next');
    await arrived;
    latencies.push(performance.now() - asked);
  }
  const seconds = (performance.now() - started) / 1000;
  socket.close();
  return { fps: frames / seconds, latencies };
}

Object.assign(window, { captureBench: { bridgeRound, bareH264Round, bareJpegRound, hopRound } });
