// Deterministic test signals for the voice processor's tests and benchmark.

// Uniform noise in -amplitude..amplitude from a small seeded generator (mulberry32).
export function seededNoise(length: number, amplitude: number, seed: number): Float32Array {
  const out = new Float32Array(length);
  let state = seed >>> 0;
  for (let i = 0; i < length; i++) {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    const unit = ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    out[i] = (unit * 2 - 1) * amplitude;
  }
  return out;
}

export function tone(length: number, frequency: number, amplitude: number, rate: number, offset = 0): Float32Array {
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) out[i] = amplitude * Math.sin((2 * Math.PI * frequency * (offset + i)) / rate);
  return out;
}
