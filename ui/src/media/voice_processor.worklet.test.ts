// The worklet as the audio engine runs it: the module registers its processor class
// with the scope's registerProcessor, whose instances read the scope's sampleRate and
// talk over their port. The scope's three globals are stubs here.
import fc from 'fast-check';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { VoiceMeterMessage } from './voice_processor';
import { seededNoise, tone } from '../../test/support/voice_signals';

class StubPort {
  readonly posted: unknown[] = [];
  onmessage: ((event: { data: unknown }) => void) | null = null;
  postMessage(message: unknown) {
    this.posted.push(message);
  }
}

interface Processor {
  readonly port: StubPort;
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

const registered: Array<{ name: string; processor: new () => Processor }> = [];

beforeAll(async () => {
  vi.stubGlobal(
    'AudioWorkletProcessor',
    class {
      readonly port = new StubPort();
    },
  );
  vi.stubGlobal('registerProcessor', (name: string, processor: new () => Processor) => registered.push({ name, processor }));
  await import('./voice_processor.worklet');
});
afterAll(() => {
  vi.unstubAllGlobals();
});

function makeProcessor(rate: number | undefined = 48000, settings?: Record<string, unknown>): Processor {
  vi.stubGlobal('sampleRate', rate);
  const Registered = registered[0]!.processor;
  const processor = new Registered();
  if (settings) send(processor, settings);
  return processor;
}

function send(processor: Processor, message: unknown) {
  processor.port.onmessage?.({ data: message });
}

function meters(processor: Processor): VoiceMeterMessage[] {
  return processor.port.posted as VoiceMeterMessage[];
}

// Runs `signal` through in blocks of `block` samples (one input and one output
// channel unless told); returns the first output channel's samples.
function render(processor: Processor, signal: Float32Array, block = 128, outputChannels = 1): Float32Array {
  const out = new Float32Array(signal.length);
  const outputs = Array.from({ length: outputChannels }, () => new Float32Array(block));
  for (let at = 0; at + block <= signal.length; at += block) {
    expect(processor.process([[signal.slice(at, at + block)]], [outputs])).toBe(true);
    out.set(outputs[0]!, at);
  }
  return out;
}

function blockPeaks(samples: Float32Array, block: number): number[] {
  const peaks: number[] = [];
  for (let at = 0; at < samples.length; at += block) {
    let peak = 0;
    for (let i = at; i < at + block && i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i] as number));
    peaks.push(peak);
  }
  return peaks;
}

const constant = (length: number, value: number) => new Float32Array(length).fill(value);
const concat = (...parts: Float32Array[]) => {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
};
// 128-sample blocks per meter message at 48 kHz (2400 samples).
const METER_BLOCKS = 19;
const lastLevel = (processor: Processor) => meters(processor).at(-1)!.levelDb;

describe('voice worklet registration and routing', () => {
  it('registers VoiceNoiseGateProcessor as "kimbrask-voice-processor", once', () => {
    expect(registered.map((r) => [r.name, r.processor.name])).toEqual([['kimbrask-voice-processor', 'VoiceNoiseGateProcessor']]);
  });

  it.each<[string, Float32Array[][], number]>([
    ['no input', [], 2],
    ['an input without channels', [[]], 2],
    ['an empty first channel', [[new Float32Array(0)]], 3],
  ])('writes silence to every output channel with %s, and stays alive', (_name, inputs, channels) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'off' });
    const outputs = [Array.from({ length: channels }, () => new Float32Array(128).fill(0.5))];
    expect(processor.process(inputs, outputs)).toBe(true);
    for (const channel of outputs[0]!) expect(Array.from(channel).every((x) => x === 0)).toBe(true);
  });

  it('does nothing without output channels, and stays alive', () => {
    const processor = makeProcessor();
    const input = new Float32Array(128).fill(0.25);
    expect(processor.process([[input]], [])).toBe(true);
    expect(processor.process([[input]], [[]])).toBe(true);
    expect(Array.from(input).every((x) => x === 0.25)).toBe(true);
    expect(processor.port.posted).toEqual([]);
  });

  it('mixes the input channels to their mean and copies the result to every output channel', () => {
    const signal = tone(128 * 40, 1000, 0.2, 48000);
    const mono = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -60 });
    const stereo = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -60 });
    const cancelled = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -60 });
    const monoOut = render(mono, signal);
    for (let at = 0; at < signal.length; at += 128) {
      const left = signal.slice(at, at + 128);
      const outputs = [new Float32Array(128), new Float32Array(128), new Float32Array(128)];
      stereo.process([[left, left.slice()]], [outputs]);
      for (let i = 0; i < 128; i++) {
        expect(outputs[0]![i]).toBe(monoOut[at + i]);
        expect(outputs[1]![i]).toBe(outputs[0]![i]);
        expect(outputs[2]![i]).toBe(outputs[0]![i]);
      }
      const silent = [new Float32Array(128)];
      cancelled.process([[left, left.map((x) => -x)]], [silent]);
      expect(Array.from(silent[0]!).every((x) => x === 0)).toBe(true);
    }
    expect(Math.max(...blockPeaks(monoOut, monoOut.length))).toBeGreaterThan(0.1);
  });
});

describe('voice worklet meter', () => {
  it.each<[string, number | undefined, number]>([
    ['the engine gives no rate (48000)', undefined, 2400],
    ['48000 Hz', 48000, 2400],
    ['8000 Hz', 8000, 400],
    ['1000 Hz (never below one block)', 1000, 128],
  ])('posts every max(128, 0.05 × rate) samples when %s', (_name, rate, interval) => {
    const processor = makeProcessor(rate);
    render(processor, seededNoise(128 * 300, 0.1, 1));
    expect(meters(processor).length).toBe(Math.floor((128 * 300) / (Math.ceil(interval / 128) * 128)));
  });

  it.each<[string, number, number]>([
    ['silence', 0, -100],
    ['a level of 1e-6', 1e-6, -100],
    ['a DC of 0.1', 0.1, -20],
    ['full scale', 1, 0],
    ['above full scale', 2, 0],
  ])('reads %s as $2 dB before gating and gains', (_name, value, expected) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'off' });
    render(processor, constant(128 * 60, value));
    for (const meter of meters(processor)) expect(meter.levelDb).toBeCloseTo(expected, 5);
  });

  it('reports the threshold in use and an open gate only when not muted', () => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -37 });
    render(processor, constant(METER_BLOCKS * 128 * 4, 0.1));
    expect(meters(processor).map((m) => [m.thresholdDb, m.gateOpen])).toEqual(Array(4).fill([-37, true]));
    send(processor, { muted: true });
    render(processor, constant(METER_BLOCKS * 128 * 2, 0.1));
    expect(meters(processor).slice(4).map((m) => m.gateOpen)).toEqual([false, false]);
  });
});

describe('voice worklet stages', () => {
  // A DC offset is what the high-pass removes; a 1 kHz tone passes it but, held
  // steady, is what the spectral stage learns as noise.
  it.each<[string, string, number, Float32Array, [number, number]]>([
    ['off, 128', 'off', 128, constant(48000 * 2, 0.1), [-20.01, -19.99]],
    ['off, 100', 'off', 100, constant(48000 * 2, 0.1), [-20.01, -19.99]],
    ['standard, 100: DC removed', 'standard', 100, constant(48000 * 2, 0.1), [-100, -60]],
    ['standard, 100: tone kept', 'standard', 100, tone(48000 * 2, 1000, 0.1 * Math.SQRT2, 48000), [-20.2, -19.8]],
    ['standard, 128: steady tone suppressed', 'standard', 128, tone(48000 * 2, 1000, 0.1 * Math.SQRT2, 48000), [-100, -35]],
    ['high, 128: steady tone suppressed', 'high', 128, tone(48000 * 2, 1000, 0.1 * Math.SQRT2, 48000), [-100, -40]],
  ])('mode %s: the level after the stages', (_name, mode, block, signal, [low, high]) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: mode });
    render(processor, signal, block);
    expect(lastLevel(processor)).toBeGreaterThanOrEqual(low);
    expect(lastLevel(processor)).toBeLessThanOrEqual(high);
  });

  // |H(f)| of the two-pole Butterworth high-pass is 1 / sqrt(1 + (fc / f)^4).
  it.each<[string, number]>([
    ['standard', 95],
    ['high', 135],
  ])('mode %s high-passes at %i Hz', (mode, cutoff) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: mode });
    render(processor, tone(48000 * 2, 110, Math.SQRT2 * 0.1, 48000), 100);
    const expected = -20 + 20 * Math.log10(1 / Math.sqrt(1 + (cutoff / 110) ** 4));
    expect(Math.abs(lastLevel(processor) - expected)).toBeLessThan(0.3);
  });

  // The first 15 frames learn the noise; the first meter message (50 ms) shows it
  // taken out, harder in "high".
  it('suppresses noise learnt at the start, harder in "high", and not at all when "off"', () => {
    const levels = ['off', 'standard', 'high'].map((mode) => {
      const processor = makeProcessor(48000, { noiseSuppressionMode: mode });
      render(processor, seededNoise(METER_BLOCKS * 128, 0.05, 11));
      return lastLevel(processor);
    });
    const input = 20 * Math.log10(0.05 / Math.sqrt(3));
    expect(Math.abs(levels[0]! - input)).toBeLessThan(0.5);
    expect(levels[1]!).toBeLessThan(input - 10);
    expect(levels[2]!).toBeLessThan(levels[1]! - 3);
  });
});

describe('voice worklet gate', () => {
  const fixed = { autoSensitivity: false, sensitivityDb: -60 };
  const firstSoundingBlock = (out: Float32Array, block: number) => blockPeaks(out, block).findIndex((p) => p > 0);

  // The spectral stage runs only on 128-sample blocks; blocks of 100 keep the last
  // (speech-like) statistics, so the onset count alone decides.
  it.each<[string, number, number]>([
    ['off', 128, 0],
    ['standard', 100, 1],
    ['high', 100, 3],
  ])('mode %s opens after the onset blocks it needs', (mode, block, opensAt) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: mode, ...fixed });
    const out = render(processor, tone(block * 10, 1000, 0.1, 48000), block);
    expect(firstSoundingBlock(out, block)).toBe(opensAt);
  });

  it('treats every block as speech-like only when "off"', () => {
    // A 10 kHz tone is all outside the speech band: "standard" never opens on it.
    const signal = tone(128 * 400, 10000, 0.1, 48000);
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'standard', ...fixed });
    expect(firstSoundingBlock(render(processor, signal), 128)).toBe(-1);
    send(processor, { noiseSuppressionMode: 'off' });
    expect(firstSoundingBlock(render(processor, signal.slice(0, 128 * 4)), 128)).toBe(0);
  });

  it('closes at once on muting and fades out with the 180 ms release', () => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'off', ...fixed });
    const open = render(processor, constant(48000, 0.05));
    const before = open.at(-1)!;
    expect(before).toBeGreaterThan(0.05);
    send(processor, { muted: true });
    const faded = render(processor, constant(48000, 0.05));
    const release = 1 - Math.exp(-1 / (0.18 * 48000));
    for (const samples of [1, 128, 4800, 8640, 20000]) {
      expect(faded[samples - 1]! / before).toBeCloseTo((1 - release) ** samples, 4);
    }
    expect(faded[8640 - 1]! / before).toBeCloseTo(Math.exp(-1), 3);
    expect(meters(processor).at(-1)!.gateOpen).toBe(false);
  });

  // Loud speech (-20 dB) then a quiet stretch (-50 dB, below threshold - 4): the gate
  // holds for 280 ms and closes once no more than a block of it remains (after the
  // 104th quiet block), which starts the fade.
  it.each<[string, number, number | null]>([
    ['a 250 ms pause', 94, null],
    ['a 275 ms pause', 103, null],
    ['a long pause', 200, 103],
  ])('after %s the gate closes at block $2', (_name, pauseBlocks, closesAt) => {
    const processor = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -40 });
    render(processor, constant(48000 * 0.5, 0.1));
    const quiet = 0.003;
    const out = render(processor, concat(constant(128 * pauseBlocks, quiet), constant(128 * 10, 0.1)));
    const ratios = Array.from({ length: pauseBlocks }, (_, b) => out[b * 128 + 127]! / quiet);
    const steady = ratios[0]!;
    const fadeStart = ratios.findIndex((r) => r < steady * 0.999);
    expect(fadeStart === -1 ? null : fadeStart).toBe(closesAt);
  });
});

describe('voice worklet settings', () => {
  it.each<[string, Record<string, unknown>, number]>([
    ['sensitivityDb 10 clamped to 0', { sensitivityDb: 10 }, 0],
    ['sensitivityDb -150 clamped to -100', { sensitivityDb: -150 }, -100],
    ['sensitivityDb -30', { sensitivityDb: -30 }, -30],
  ])('%s', (_name, message, threshold) => {
    const processor = makeProcessor(48000, { autoSensitivity: false });
    send(processor, message);
    render(processor, constant(METER_BLOCKS * 128, 0.01));
    expect(meters(processor).map((m) => m.thresholdDb)).toEqual([threshold]);
  });

  // Two processors fed alike: one given `message`, the other `same`.
  it.each<[string, unknown[], unknown[]]>([
    ['inputGain 3 is clamped to 2', [{ inputGain: 3 }], [{ inputGain: 2 }]],
    ['inputGain -1 is clamped to 0', [{ inputGain: -1 }], [{ inputGain: 0 }]],
    ['a non-finite inputGain is ignored', [{ inputGain: 0.5 }, { inputGain: Number.NaN }, { inputGain: Infinity }], [{ inputGain: 0.5 }]],
    ['a text inputGain is ignored', [{ inputGain: '2' }], [{}]],
    ['a mode outside the three is ignored', [{ noiseSuppressionMode: 'off' }, { noiseSuppressionMode: 'loud' }], [{ noiseSuppressionMode: 'off' }]],
    ['muted must be a boolean', [{ muted: 1 }, { muted: 'true' }], [{}]],
    ['non-objects are ignored', [null, 5, 'muted', [true], { muted: true }, false], [{ muted: true }]],
    ['inherited keys are not settings', [Object.create({ muted: true })], [{}]],
  ])('%s', (_name, messages, same) => {
    const signal = seededNoise(48000, 0.2, 5);
    const given = makeProcessor(48000, { autoSensitivity: false, sensitivityDb: -60 });
    const reference = makeProcessor(48000, { autoSensitivity: false, sensitivityDb: -60 });
    for (const message of messages) send(given, message);
    for (const message of same) send(reference, message);
    expect(render(given, signal)).toEqual(render(reference, signal));
  });

  it('the input gain setting scales the output', () => {
    const signal = seededNoise(48000, 0.05, 5);
    const outputs = [1, 2].map((inputGain) => {
      const processor = makeProcessor(48000, { noiseSuppressionMode: 'off', autoSensitivity: false, sensitivityDb: -60, inputGain });
      return render(processor, signal).at(-1)!;
    });
    expect(outputs[1]! / outputs[0]!).toBeCloseTo(2, 3);
  });

  it.each<[string, number]>([
    ['loud noise', 0.9],
    ['silence', 0],
  ])('the automatic threshold stays within -72..-24 dB on %s', (_name, amplitude) => {
    const processor = makeProcessor(48000);
    render(processor, seededNoise(48000 * 4, amplitude, 2));
    const thresholds = meters(processor).map((m) => m.thresholdDb);
    expect(Math.min(...thresholds)).toBeGreaterThanOrEqual(-72);
    expect(Math.max(...thresholds)).toBeLessThanOrEqual(-24);
    expect(thresholds.at(-1)).toBe(amplitude > 0 ? -24 : -72);
  });

  it('never throws on any message, and keeps the output finite and within ±0.96 (bounded)', () => {
    fc.assert(
      fc.property(
        fc.array(fc.oneof(fc.anything(), fc.record({
          noiseSuppressionMode: fc.oneof(fc.constantFrom('off', 'standard', 'high'), fc.anything()),
          autoSensitivity: fc.oneof(fc.boolean(), fc.anything()),
          sensitivityDb: fc.oneof(fc.double(), fc.anything()),
          muted: fc.oneof(fc.boolean(), fc.anything()),
          inputGain: fc.oneof(fc.double(), fc.anything()),
        }, { requiredKeys: [] })), { maxLength: 6 }),
        fc.double({ min: 0, max: 4, noNaN: true }),
        fc.constantFrom(128, 100),
        (messages, amplitude, block) => {
          const processor = makeProcessor(48000);
          const signal = seededNoise(block * 40, amplitude, 9);
          for (const [index, message] of messages.entries()) {
            send(processor, message);
            const out = render(processor, signal.subarray(index * block * 6, (index + 1) * block * 6), block);
            for (const x of out) if (!(Math.abs(x) <= 0.96)) throw new Error(`sample ${x}`);
          }
          for (const meter of meters(processor)) {
            if (!(meter.levelDb >= -100 && meter.levelDb <= 0)) throw new Error(`level ${meter.levelDb}`);
            if (!(Number.isFinite(meter.thresholdDb) && meter.thresholdDb >= -100 && meter.thresholdDb <= 0)) {
              throw new Error(`threshold ${meter.thresholdDb}`);
            }
          }
        },
      ),
      { numRuns: 60 },
    );
  });
});
