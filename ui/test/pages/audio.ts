// Test page: the native audio bridge, and native-style blocks for the fake shell to
// emit on "pexolan://audio-stream".
import { AUDIO_STREAM_EVENT, AudioBridge } from '../../src/session/audio_bridge';

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// A block of interleaved f32 samples as the native side sends it; `byteCount` cuts
// or pads the encoded bytes.
function block({ frames = 480, channels = 2, sampleRate = 48000, value = 0.25, byteCount }: {
  frames?: number;
  channels?: number;
  sampleRate?: number;
  value?: number;
  byteCount?: number;
} = {}) {
  const samples = new Float32Array(frames * channels).fill(value);
  const bytes = new Uint8Array(byteCount ?? samples.byteLength);
  bytes.set(new Uint8Array(samples.buffer).subarray(0, bytes.length));
  return { pcm_base64: base64(bytes), sample_rate: sampleRate, channels, rms_level: value, timestamp_us: 0 };
}

function emit(payload: unknown) {
  (window as unknown as { __shellEmit: (event: string, payload: unknown) => void }).__shellEmit(AUDIO_STREAM_EVENT, payload);
}

// Renders `seconds` of seeded uniform noise (amplitude 0.1) through the worklet
// processor `name` of the module at `url` in an OfflineAudioContext; answers the wall
// time of the rendering, the output's peak and the first `expectMessages` messages the
// processor posted (waiting for them to arrive).
async function renderThroughWorklet(url: string, name: string, seconds: number, expectMessages = 0) {
  const rate = 48000;
  const context = new OfflineAudioContext({ numberOfChannels: 1, length: seconds * rate, sampleRate: rate });
  await context.audioWorklet.addModule(url);
  const noise = context.createBuffer(1, seconds * rate, rate);
  const samples = noise.getChannelData(0);
  let state = 12345;
  for (let i = 0; i < samples.length; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    samples[i] = (state / 4294967296 - 0.5) * 0.2;
  }
  const source = context.createBufferSource();
  source.buffer = noise;
  const node = new AudioWorkletNode(context, name);
  const messages: unknown[] = [];
  let arrived = () => {};
  const allArrived = new Promise<void>((resolve) => (arrived = resolve));
  node.port.onmessage = (event) => {
    messages.push(event.data);
    if (messages.length >= expectMessages) arrived();
  };
  if (expectMessages === 0) arrived();
  source.connect(node).connect(context.destination);
  source.start();
  const started = performance.now();
  const rendered = await context.startRendering();
  const wallMs = performance.now() - started;
  let peak = 0;
  const out = rendered.getChannelData(0);
  for (let i = 0; i < out.length; i++) peak = Math.max(peak, Math.abs(out[i] as number));
  await allArrived;
  return { wallMs, peak, messages: messages.slice(0, expectMessages) };
}

Object.assign(window, { audioUnderTest: { AudioBridge, block, emit, base64, renderThroughWorklet } });
document.title = 'ready';
