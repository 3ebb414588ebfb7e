import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { audioBlockFormat } from './audio_bridge';

// The scheduling itself runs in Chromium (test/browser/audio.browser.test.mjs).
describe('native audio block checks', () => {
  it.each<[string, unknown, number, ReturnType<typeof audioBlockFormat>]>([
    ['a native stereo block', { channels: 2, sample_rate: 48000 }, 3840, { channels: 2, sampleRate: 48000 }],
    ['absent fields take 2 and 48000', {}, 3840, { channels: 2, sampleRate: 48000 }],
    ['null fields take 2 and 48000', { channels: null, sample_rate: null }, 3840, { channels: 2, sampleRate: 48000 }],
    ['mono', { channels: 1, sample_rate: 8000 }, 4, { channels: 1, sampleRate: 8000 }],
    ['eight channels', { channels: 8, sample_rate: 96000 }, 64, { channels: 8, sampleRate: 96000 }],
    ['stereo bytes not a multiple of 8', { channels: 2 }, 3844, null],
    ['mono bytes not a multiple of 4', { channels: 1 }, 6, null],
    ['channels 0', { channels: 0 }, 3840, null],
    ['channels 9', { channels: 9 }, 3888, null],
    ['channels 2.5', { channels: 2.5 }, 3840, null],
    ['channels as text', { channels: '2' }, 3840, null],
    ['a rate of 4000', { sample_rate: 4000 }, 3840, null],
    ['a rate of 7999', { sample_rate: 7999 }, 3840, null],
    ['a rate that is not a number', { sample_rate: Number.NaN }, 3840, null],
    ['an infinite rate', { sample_rate: Infinity }, 3840, null],
    ['no bytes', {}, 0, null],
    ['not an object', 'block', 3840, null],
    ['null', null, 3840, null],
  ])('%s', (_name, payload, bytes, expected) => {
    expect(audioBlockFormat(payload, bytes)).toEqual(expected);
  });

  it('never throws, and what it accepts has whole frames of 1..8 channels at 8000 Hz or more (bounded)', () => {
    const field = fc.oneof(fc.anything(), fc.integer({ min: -2, max: 12 }), fc.double(), fc.constant(undefined));
    fc.assert(
      fc.property(
        fc.oneof(fc.anything(), fc.record({ channels: field, sample_rate: field, pcm_base64: fc.string() }, { requiredKeys: [] })),
        fc.oneof(fc.nat(20000), fc.double()),
        (payload, bytes) => {
          const format = audioBlockFormat(payload, bytes);
          if (format === null) return;
          expect(Number.isInteger(format.channels) && format.channels >= 1 && format.channels <= 8).toBe(true);
          expect(format.sampleRate >= 8000 && Number.isFinite(format.sampleRate)).toBe(true);
          expect(bytes > 0 && bytes % (4 * format.channels)).toBe(0);
        },
      ),
      { numRuns: 1000 },
    );
  });
});
