// Test page: the capture decoders and the host capture bridge, with a frame counter
// over a track (the engine's track processor) for the test driver.
import { writeFrontendLog } from '../../src/core/frontend_log';
import { JpegCaptureDecoder } from '../../src/media/jpeg_capture_decoder';
import { NativeH264Decoder } from '../../src/media/native_h264_decoder';
import { nativeSourceOf } from '../../src/media/native_source_tag';
import { NativeVideoBridge } from '../../src/media/native_video_bridge';
import { defaultPermissions, type HostController, type HostView } from '../../src/session/host_records';
import { HostScreen, type HostStream } from '../../src/session/host_screen';
import { sanitizeMediaId } from '../../src/session/session_values';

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

// The host's screen side on the page's own capture bridge, with controllers the test
// admits and lets go. Each controller's native route is open or declined as the test
// says (the route's own negotiation is not in this page); what reaches a controller
// on the browser route is the capture's stream, whose track the test counts.
function hostScreenOnCapture(monitorId: string) {
  let view: HostView = {
    vault: null,
    keyPair: null,
    startupState: { isElevated: false },
    localMonitors: [{ id: monitorId, width: 640, height: 360 }],
    incomingRequests: [],
    hostControllers: [],
    hostPrivacyCurtainActive: false,
    localAppVersion: '0.0.0',
    localIsPortable: false,
    localNetworkIdentity: { macAddress: '', broadcastIp: '' },
  };
  const nativeRoute = new Map<string, boolean>();
  const browserRoute: string[] = [];
  let bridge: NativeVideoBridge | null = null;
  let stream: MediaStream | null = null;
  const screen = new HostScreen({
    context: {
      getSnapshot: () => view,
      patchHostState: (patch) => {
        view = { ...view, ...(patch.hostControllers === undefined ? {} : { hostControllers: patch.hostControllers }) };
      },
      notify: () => undefined,
      noteClipboardWritten: () => undefined,
      saveTrustedController: async () => undefined,
      touchTrustedController: async () => undefined,
      rcHostManager: null,
      privacyCurtain: { request: async () => undefined } as never,
    },
    native: { invoke: () => Promise.reject(new Error('not in the shell')), listen: () => Promise.reject(new Error('not in the shell')) },
    inShell: () => false,
    links: {
      sendControl: () => undefined,
      sendRc: () => undefined,
      payloadOf: () => null,
      offerNativeVideo: (peerId) => nativeRoute.get(peerId) === true,
      stopNativeVideo: () => undefined,
      forgetNativeVideo: () => undefined,
      setNativeBitrate: () => undefined,
      addStream: (peerId) => void browserRoute.push(peerId),
      removeStream: () => undefined,
      removeTrack: () => undefined,
    },
    capture: {
      startVideo: async (sessionId, request) => {
        bridge = new NativeVideoBridge(sessionId);
        stream = await bridge.startCapture(request);
        return { bridge, stream: stream as unknown as HostStream };
      },
      startAudio: async () => null,
    },
    randomHex: (bytes) => '0a'.repeat(bytes),
    showToast: () => undefined,
    log: () => undefined,
    alive: () => true,
  });
  const controller = (peerId: string): HostController => ({
    peerId,
    controllerDeviceId: `device-${peerId}`,
    controllerAlias: peerId,
    controllerPublicKey: '',
    mode: 'desktop',
    permissions: { ...defaultPermissions(), audio: false },
    trusted: false,
    activeMonitorId: monitorId,
    elevationEnabled: false,
    privacyCurtainActive: false,
    clipboardSync: false,
    connectedAt: 0,
  });
  const current = (peerId: string) => () => view.hostControllers.find((c) => c.peerId === peerId);
  return {
    admit: async (peerId: string, native: boolean) => {
      nativeRoute.set(peerId, native);
      view = { ...view, hostControllers: [...view.hostControllers, controller(peerId)] };
      await screen.prepareController(current(peerId));
    },
    // The controller's native route broke after it was opened.
    routeFails: (peerId: string) => screen.fallBackToBrowserVideo(peerId, sanitizeMediaId(monitorId)),
    leave: async (peerId: string) => {
      const gone = current(peerId)();
      view = { ...view, hostControllers: view.hostControllers.filter((c) => c.peerId !== peerId) };
      if (gone !== undefined) await screen.withdrawController(gone);
      await screen.stopShared();
    },
    // A call behind every command the steps before it sent, in the shell's order.
    mark: (text: string) => writeFrontendLog('INFO', 'test', `mark ${text}`),
    track: () => stream?.getVideoTracks()[0] ?? null,
    browserRoute,
  };
}

Object.assign(window, {
  capture: { NativeVideoBridge, NativeH264Decoder, JpegCaptureDecoder, nativeSourceOf, countFrames, fromBase64, hostScreenOnCapture },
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

// Benchmark rounds (ui/test/bench/capture_bridge.bench.mjs). The stand-ins send on a
// clock with at most a window of payloads on their way (tests/node/video_bridge_server.mjs
// startPacedServer): the page sends "go", then the number of each payload it has taken.
// Times are epoch milliseconds, comparable with the benchmark's own, which turns them
// into packet-to-written latencies.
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

// The stand-in's send clock, in the page, for the bare decoders: item n is due
// `intervalMs` after item n - 1 and goes to `send` when due unless `window` items
// are still being worked on; `took(n)` says item n is done.
function sendClock(window: number, intervalMs: number, count: number, send: (n: number) => void) {
  const begun = performance.now();
  let next = 0;
  let taken = -1;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const pump = (): void => {
    clearTimeout(timer);
    for (; next < count && next - taken <= window; next += 1) {
      const wait = begun + next * intervalMs - performance.now();
      if (wait > 0) {
        timer = setTimeout(pump, wait);
        return;
      }
      send(next);
    }
  };
  return {
    start: pump,
    took: (n: number) => {
      taken = Math.max(taken, n);
      pump();
    },
    stop: () => clearTimeout(timer),
  };
}

// The engine's decoder fed from memory on the same send clock with the same window.
// Latency: decode call to frame.
async function bareH264Round(units: string[], keys: boolean[], frames: number, codec: string, window: number, intervalMs: number) {
  const chunks = units.map(fromBase64);
  const latencies: number[] = [];
  const submitted: number[] = [];
  let done = 0;
  let finish: () => void = () => undefined;
  let fail: (error: unknown) => void = () => undefined;
  const finished = new Promise<void>((resolve, reject) => {
    finish = resolve;
    fail = reject;
  });
  const decoder = new VideoDecoder({
    output: (frame) => {
      frame.close();
      latencies.push(performance.now() - (submitted[done] ?? 0));
      clock.took(done);
      done += 1;
      if (done === frames) finish();
    },
    error: (error) => fail(error),
  });
  decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-software' });
  const started = performance.now();
  const clock = sendClock(window, intervalMs, frames, (n) => {
    const index = n % chunks.length;
    submitted[n] = performance.now();
    decoder.decode(new EncodedVideoChunk({ type: keys[index] ? 'key' : 'delta', timestamp: n * 16667, data: chunks[index] as Uint8Array }));
  });
  clock.start();
  try {
    await finished;
  } finally {
    clock.stop();
  }
  const seconds = (performance.now() - started) / 1000;
  decoder.close();
  return { fps: frames / seconds, latencies };
}

// A bare ImageDecoder loop on the same send clock and window, one image at a time in
// arrival order (the bridge decodes one image at a time too). Latency: due and sent
// to decoded.
async function bareJpegRound(images: string[], frames: number, window: number, intervalMs: number) {
  const data = images.map(fromBase64);
  const latencies: number[] = [];
  const waiting: { n: number; at: number }[] = [];
  let wake: (() => void) | null = null;
  const clock = sendClock(window, intervalMs, frames, (n) => {
    waiting.push({ n, at: performance.now() });
    wake?.();
  });
  const started = performance.now();
  clock.start();
  try {
    for (let done = 0; done < frames; done += 1) {
      while (waiting.length === 0) await new Promise<void>((resolve) => (wake = resolve));
      wake = null;
      const item = waiting.shift() as { n: number; at: number };
      const decoder = new ImageDecoder({ data: data[item.n % data.length] as Uint8Array, type: 'image/jpeg', colorSpaceConversion: 'none' });
      const { image } = await decoder.decode({ frameIndex: 0 });
      image.close();
      decoder.close();
      latencies.push(performance.now() - item.at);
      clock.took(item.n);
    }
  } finally {
    clock.stop();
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
