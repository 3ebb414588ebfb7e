// Test page: the capture decoders and the host capture bridge, with a frame counter
// over a track (the engine's track processor) for the test driver.
import { JpegCaptureDecoder } from '../../src/media/jpeg_capture_decoder';
import { NativeH264Decoder } from '../../src/media/native_h264_decoder';
import { nativeSourceOf } from '../../src/media/native_source_tag';
import { NativeVideoBridge } from '../../src/media/native_video_bridge';

interface TrackProcessor {
  readable: ReadableStream<VideoFrame>;
}
type TrackProcessorClass = new (init: { track: MediaStreamTrack; maxBufferSize?: number }) => TrackProcessor;

// A processor keeps one frame by default and drops the older one when a second comes
// before the reader asks again: two writes in quick succession on a loaded machine then
// reach the counter as one. The counter is to see every frame written to the track, so
// it keeps far more than any case writes between two of its reads.
const COUNTED_FRAMES_KEPT = 64;

export interface FrameCount {
  frames: number;
  timestamps: number[];
  sizes: string[];
  ended: boolean;
}

// Counts every frame written to a track, closing each one.
function countFrames(track: MediaStreamTrack): FrameCount {
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: TrackProcessorClass }).MediaStreamTrackProcessor;
  const count: FrameCount = { frames: 0, timestamps: [], sizes: [], ended: false };
  const reader = new Processor({ track, maxBufferSize: COUNTED_FRAMES_KEPT }).readable.getReader();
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

// Benchmark rounds (ui/test/bench/capture_bridge.bench.mjs). The stand-ins keep a
// window of payloads on their way (tests/node/video_bridge_server.mjs startPacedServer):
// the page sends "go", then the number of each payload it has taken, and gets the next
// ones without asking for them. Times are epoch milliseconds, comparable with the
// benchmark's own, which turns them into packet-to-written latencies.
const epoch = (): number => performance.timeOrigin + performance.now();

// A payload's number: an H.264 packet's sequence; a JPEG image's four bytes after its end.
function payloadNumber(bytes: ArrayBuffer | ArrayBufferView): { payload: number; packet: boolean } {
  const view = ArrayBuffer.isView(bytes) ? new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new DataView(bytes);
  const packet = view.byteLength >= 20 && view.getUint32(0, false) === 0x4b424e56; // "KBNV"
  return { payload: packet ? view.getUint32(16, true) : view.getUint32(view.byteLength - 4, true), packet };
}

interface Decoding {
  decode: (bytes: ArrayBuffer | ArrayBufferView) => Promise<unknown>;
}

export interface DecodeRecord {
  payload: number;
  called: number;
  answered: number | null;
  // An H.264 packet's decoded frame's timestamp (the packet's own).
  frameTimestamp: number | null;
}

// Records which payload the bridge hands its decoder, when, and when the decoder
// answers, until the returned function puts the decoder back.
function watchDecoding(prototype: Decoding, records: DecodeRecord[]): () => void {
  const original = prototype.decode;
  prototype.decode = function (this: unknown, bytes: ArrayBuffer | ArrayBufferView) {
    const { payload, packet } = payloadNumber(bytes);
    const record: DecodeRecord = { payload, called: epoch(), answered: null, frameTimestamp: null };
    records.push(record);
    const answer = original.call(this, bytes);
    void answer.then(
      (frame) => {
        record.answered = epoch();
        if (packet && frame instanceof VideoFrame) record.frameTimestamp = frame.timestamp;
      },
      () => (record.answered = epoch()),
    );
    return answer;
  };
  return () => {
    prototype.decode = original;
  };
}

// The payload a frame at the track's reader came from: the H.264 packet whose decoded
// frame has its timestamp, or else the newest image decoded before the bridge's clock
// stamped it (`shown`; the bridge picks the newest decoded image in the same task).
function shownPayload(records: DecodeRecord[], timestamp: number, shown: number): DecodeRecord | undefined {
  for (let i = records.length - 1; i >= 0; i -= 1) {
    if (records[i]?.frameTimestamp === timestamp) return records[i];
  }
  let found: DecodeRecord | undefined;
  for (const record of records) {
    if (record.answered !== null && record.answered <= shown && (found === undefined || record.answered > (found.answered ?? 0)))
      found = record;
  }
  return found;
}

export interface WrittenFrame {
  at: number; // at the track's reader
  payload: number;
  called: number; // the payload into the decoder
  answered: number; // and out of it
}

// The bridge from its socket to the track: for each frame at the track's reader, when
// it came, and which payload it showed with that payload's decoder times.
async function bridgeRound(controlPort: number, frames: number, request: Record<string, unknown>) {
  const records: DecodeRecord[] = [];
  const unwatch = [NativeH264Decoder, JpegCaptureDecoder].map((c) => watchDecoding(c.prototype as unknown as Decoding, records));
  const bridge = new NativeVideoBridge('host-screen-0-0b0b0b0b');
  try {
    const stream = await bridge.startCapture(request);
    const track = stream.getVideoTracks()[0];
    if (track === undefined) throw new Error('no track');
    const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: TrackProcessorClass }).MediaStreamTrackProcessor;
    const reader = new Processor({ track }).readable.getReader();
    const control = await openSocket(controlPort);
    const written: WrittenFrame[] = [];
    const begun = epoch();
    control.send('go');
    while (written.length < frames) {
      const { value } = await reader.read();
      const at = epoch();
      if (value === undefined) throw new Error('the track ended');
      // A timestamp of the bridge's clock is performance.now() in microseconds.
      const record = shownPayload(records, value.timestamp, performance.timeOrigin + value.timestamp / 1000);
      value.close();
      if (record === undefined || record.payload === 0) continue; // the starting frame
      written.push({ at, payload: record.payload, called: record.called, answered: record.answered ?? at });
      control.send(String(record.payload));
    }
    const seconds = ((written[written.length - 1]?.at ?? begun) - begun) / 1000;
    control.close();
    reader.releaseLock();
    return { fps: frames / seconds, written };
  } finally {
    await bridge.stopCapture();
    for (const restore of unwatch) restore();
  }
}

// The engine's decoder fed from memory with the same window of chunks in flight: the
// next chunk goes in as soon as a frame comes out. Latency: decode call to frame.
async function bareH264Round(units: string[], keys: boolean[], frames: number, codec: string, window: number) {
  const chunks = units.map(fromBase64);
  const latencies: number[] = [];
  const submitted: number[] = [];
  let next = 0;
  let done = 0;
  let finish: () => void = () => undefined;
  let fail: (error: unknown) => void = () => undefined;
  const finished = new Promise<void>((resolve, reject) => {
    finish = resolve;
    fail = reject;
  });
  const submit = (): void => {
    if (next >= frames) return;
    const index = next % chunks.length;
    submitted[next] = performance.now();
    decoder.decode(
      new EncodedVideoChunk({ type: keys[index] ? 'key' : 'delta', timestamp: next * 16667, data: chunks[index] as Uint8Array }),
    );
    next += 1;
  };
  const decoder = new VideoDecoder({
    output: (frame) => {
      frame.close();
      latencies.push(performance.now() - (submitted[done] ?? 0));
      done += 1;
      if (done === frames) finish();
      else submit();
    },
    error: (error) => fail(error),
  });
  decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-software' });
  const started = performance.now();
  for (let i = 0; i < window; i += 1) submit();
  await finished;
  const seconds = (performance.now() - started) / 1000;
  decoder.close();
  return { fps: frames / seconds, latencies };
}

// A bare ImageDecoder loop, one image at a time: the bridge decodes JPEG one image at a
// time too, the newest waiting one next, which is what a window of two gives it.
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

// The delivery alone, with the same payloads and window: when each payload arrived.
async function deliveryRound(port: number, frames: number) {
  const socket = await openSocket(port);
  const written: { at: number; payload: number }[] = [];
  const begun = epoch();
  await new Promise<void>((resolve) => {
    socket.onmessage = (event: MessageEvent<ArrayBuffer>) => {
      const { payload } = payloadNumber(event.data);
      written.push({ at: epoch(), payload });
      socket.send(String(payload));
      if (written.length === frames) resolve();
    };
    socket.send('go');
  });
  socket.close();
  return { fps: frames / (((written[written.length - 1]?.at ?? begun) - begun) / 1000), written };
}

Object.assign(window, { captureBench: { bridgeRound, bareH264Round, bareJpegRound, deliveryRound } });
