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

Object.assign(window, { audioUnderTest: { AudioBridge, block, emit, base64 } });
document.title = 'ready';
