import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { HOP_SIZE, HighPass, ShortTimeSpectrum } from './voice_dsp';
import { seededNoise } from '../../test/support/voice_signals';

const work = mkdtempSync(join(tmpdir(), 'pexolan-voice-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

// Debian's sox filters the same samples: its "highpass -2" is the cookbook's
// two-pole Butterworth at Q 0.707.
function soxHighPass(samples: Float32Array, rate: number, cutoff: number): Float32Array {
  const input = join(work, `in-${cutoff}.raw`);
  const output = join(work, `out-${cutoff}.raw`);
  writeFileSync(input, new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength));
  const raw = ['-t', 'raw', '-e', 'floating-point', '-b', '32', '-c', '1'];
  const run = spawnSync('sox', ['-D', ...raw, '-r', String(rate), input, ...raw, output, 'highpass', '-2', String(cutoff)], {
    encoding: 'utf8',
  });
  expect(run.error).toBeUndefined();
  expect(run.status, run.stderr).toBe(0);
  const bytes = readFileSync(output);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

describe('high-pass', () => {
  it.each([
    [95, 48000, 128],
    [135, 48000, 128],
    [95, 44100, 100],
  ])('matches sox highpass -2 %i at %i Hz on noise, in blocks of %i', (cutoff, rate, block) => {
    // Below 0.5 in magnitude, where one step of a 32-bit float is 3e-8.
    const noise = seededNoise(rate, 0.25, 7);
    const expected = soxHighPass(noise, rate, cutoff);
    expect(expected.length).toBe(noise.length);
    const filtered = noise.slice();
    const filter = new HighPass(cutoff, rate);
    for (let at = 0; at < filtered.length; at += block) {
      const view = filtered.subarray(at, at + block);
      filter.run(view, view.length);
    }
    let worst = 0;
    for (let i = 0; i < filtered.length; i++) worst = Math.max(worst, Math.abs((filtered[i] as number) - (expected[i] as number)));
    expect(worst).toBeLessThan(4.5e-8);
    let changed = 0;
    for (let i = 0; i < filtered.length; i++) changed = Math.max(changed, Math.abs((filtered[i] as number) - (noise[i] as number)));
    expect(changed).toBeGreaterThan(1e-3);
  });

  it('filters only the samples it is given', () => {
    const block = new Float32Array([1, 1, 1, 1, 5, 5]);
    new HighPass(95, 48000).run(block, 4);
    expect([block[4], block[5]]).toEqual([5, 5]);
  });
});

describe('short-time spectrum', () => {
  it('gives the input back one hop later at unity gain', () => {
    const noise = seededNoise(HOP_SIZE * 40, 0.8, 3);
    const stage = new ShortTimeSpectrum();
    const out = new Float32Array(noise.length);
    const hop = new Float32Array(HOP_SIZE);
    for (let at = 0; at < noise.length; at += HOP_SIZE) {
      hop.set(noise.subarray(at, at + HOP_SIZE));
      stage.analyse(hop);
      stage.synthesise(hop);
      out.set(hop, at);
    }
    // The first hop is the windowed tail of silence.
    for (let i = 0; i < HOP_SIZE; i++) expect(Math.abs(out[i] as number)).toBeLessThan(1e-7);
    let worst = 0;
    for (let i = HOP_SIZE; i < noise.length; i++) {
      worst = Math.max(worst, Math.abs((out[i] as number) - (noise[i - HOP_SIZE] as number)));
    }
    expect(worst).toBeLessThan(1e-6);
  });

  it('transforms a cosine on bin 8 to that bin and its mirror', () => {
    const stage = new ShortTimeSpectrum();
    const hop = new Float32Array(HOP_SIZE);
    for (let frame = 0; frame < 2; frame++) {
      for (let i = 0; i < HOP_SIZE; i++) hop[i] = Math.cos((2 * Math.PI * 8 * (frame * HOP_SIZE + i)) / 256);
      stage.analyse(hop);
    }
    // Hann-windowed cosine: 64 at bins 8 and 248, -32 at their neighbours.
    const magnitudes = Array.from({ length: 256 }, (_, k) => Math.hypot(stage.re[k] as number, stage.im[k] as number));
    const peaks = magnitudes.flatMap((m, k) => (m > 1e-6 ? [[k, Math.round(m * 1e4) / 1e4]] : []));
    expect(peaks).toEqual([
      [7, 32],
      [8, 64],
      [9, 32],
      [247, 32],
      [248, 64],
      [249, 32],
    ]);
  });
});
