import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { CaptureLoadMeter, FrameClock, clampCaptureFps } from './capture_load';

describe('frame clock', () => {
  it.each<[string, Array<[number, number]>, Array<[number, number]>]>([
    ['follows the page clock in microseconds', [[1000, 60], [1016.6667, 60]], [[1000000, 16667], [1016667, 16667]]],
    ['never repeats a timestamp when the clock stands still', [[5, 30], [5, 30], [5, 30]], [[5000, 33333], [5001, 33333], [5002, 33333]]],
    ['never goes back when the clock does', [[10, 120], [9, 120]], [[10000, 8333], [10001, 8333]]],
    ['rounds the time and the duration', [[0.0004, 15], [0.0016, 15]], [[1, 66667], [2, 66667]]],
  ])('%s', (_name, calls, expected) => {
    const clock = new FrameClock();
    expect(calls.map(([now, fps]) => clock.next(now, fps))).toEqual(expected.map(([timestamp, duration]) => ({ timestamp, duration })));
  });

  // An H.264 frame keeps the native time; the page clock never stamps behind it.
  it.each<[string, Array<['native' | 'page', number, number]>, number[]]>([
    ['native times kept as they are', [['native', 5000, 0], ['native', 21667, 1]], [5000, 21667]],
    ['a native time that does not rise is moved past the last one', [['native', 9000, 0], ['native', 9000, 1]], [9000, 9001]],
    ['the page clock behind the native one goes on a frame after it', [['native', 900000, 2], ['page', 0, 3], ['page', 0, 20]], [900000, 917667, 934667]],
    ['the page clock ahead of the native one jumps forward once', [['native', 1000, 500], ['page', 0, 600], ['page', 0, 617]], [1000, 600000, 617000]],
  ])('%s', (_name, calls, expected) => {
    const clock = new FrameClock();
    const stamps = calls.map(([kind, time, nowMs]) => (kind === 'native' ? clock.follow(time, nowMs, 60) : clock.next(nowMs, 60)).timestamp);
    expect(stamps).toEqual(expected);
  });

  it('starts over at reset', () => {
    const clock = new FrameClock();
    clock.next(9000, 60);
    clock.reset();
    expect(clock.next(0, 60).timestamp).toBe(1);
  });

  it('is strictly increasing whatever the clock reads', () => {
    fc.assert(
      fc.property(fc.array(fc.double({ min: 0, max: 1e9, noNaN: true }), { maxLength: 50 }), (times) => {
        const clock = new FrameClock();
        let last = 0;
        for (const now of times) {
          const { timestamp } = clock.next(now, 60);
          expect(timestamp).toBeGreaterThan(last);
          last = timestamp;
        }
      }),
      { numRuns: 200 },
    );
  });
});

interface Window {
  payloads: number;
  replaced?: number;
  ticks?: number;
  processingMs?: number[];
}

// Feeds one window (payloads spread over its 2 s, after the processing times) and
// returns what the payload that closes it reports.
function closeWindow(meter: CaptureLoadMeter, start: number, window: Window): number | undefined {
  for (const ms of window.processingMs ?? []) meter.complete(ms);
  for (let i = 0; i < (window.ticks ?? 0); i += 1) expect(meter.receive(false, false, start + 2500)).toBeUndefined();
  for (let i = 0; i < window.payloads - 1; i += 1)
    expect(meter.receive(true, i < (window.replaced ?? 0), start + (i * 1900) / window.payloads)).toBeUndefined();
  return meter.receive(true, window.payloads - 1 < (window.replaced ?? 0), start + 2000);
}

describe('capture load meter', () => {
  it.each<[string, number, Window, number | undefined]>([
    ['14 payloads yield nothing', 60, { payloads: 14, replaced: 14 }, undefined],
    ['15 payloads yield a pressure', 60, { payloads: 15 }, 0],
    ['20 payloads with 5 replaced, each shown quickly', 60, { payloads: 20, replaced: 5, processingMs: Array(15).fill(1) }, 100],
    ['ticks are not payloads', 60, { payloads: 14, ticks: 30 }, undefined],
    ['a frame period per frame', 50, { payloads: 20, processingMs: [20, 20] }, 100],
    ['the larger term wins', 30, { payloads: 20, replaced: 2, processingMs: [50] }, 150],
    ['at most 200', 120, { payloads: 20, replaced: 20 }, 200],
    ['slow frames capped at 200', 120, { payloads: 20, processingMs: [1000] }, 200],
    ['rounded', 60, { payloads: 30, replaced: 1 }, 13],
    ['times that are not finite or negative are not counted', 60, { payloads: 20, processingMs: [Number.NaN, -1, Infinity, 1] }, 6],
  ])('%s', (_name, fps, window, expected) => {
    const meter = new CaptureLoadMeter(fps, 0);
    expect(closeWindow(meter, 0, window)).toBe(expected);
  });

  it('starts each window afresh, whether the last one reported or not', () => {
    const meter = new CaptureLoadMeter(60, 0);
    expect(closeWindow(meter, 0, { payloads: 20, replaced: 20 })).toBe(200);
    expect(closeWindow(meter, 2000, { payloads: 20 })).toBe(0);
    expect(closeWindow(meter, 4000, { payloads: 5, replaced: 5 })).toBeUndefined();
    expect(closeWindow(meter, 6000, { payloads: 16, replaced: 4 })).toBe(100);
  });

  it.each<[unknown, number]>([
    [10, 60],
    [14.99, 60],
    [15, 15],
    [120, 120],
    [121, 60],
    [Number.NaN, 60],
    [Infinity, 60],
    ['30', 60],
  ])('takes %s as the effective frame rate: %s', (value, expected) => {
    const meter = new CaptureLoadMeter(60, 0);
    meter.setEffectiveFps(value);
    expect(meter.effectiveFps).toBe(expected);
  });

  it('weighs processing time by the effective frame rate', () => {
    const meter = new CaptureLoadMeter(60, 0);
    meter.setEffectiveFps(30);
    expect(closeWindow(meter, 0, { payloads: 20, processingMs: [10] })).toBe(30);
  });

  it('reports whole percentages from 0 to 200, or nothing', () => {
    fc.assert(
      fc.property(
        fc.array(fc.oneof(
          fc.record({ kind: fc.constant('receive' as const), payload: fc.boolean(), replaced: fc.boolean(), step: fc.double({ min: 0, max: 500, noNaN: true }) }),
          fc.record({ kind: fc.constant('complete' as const), ms: fc.double() }),
        ), { maxLength: 200 }),
        (actions) => {
          const meter = new CaptureLoadMeter(60, 0);
          let now = 0;
          for (const action of actions) {
            if (action.kind === 'complete') {
              meter.complete(action.ms);
              continue;
            }
            now += action.step;
            const pressure = meter.receive(action.payload, action.replaced, now);
            if (pressure !== undefined) {
              expect(Number.isInteger(pressure)).toBe(true);
              expect(pressure).toBeGreaterThanOrEqual(0);
              expect(pressure).toBeLessThanOrEqual(200);
            }
          }
        },
      ),
      { numRuns: 300 },
    );
  });
});

describe('capture frame rate bounds', () => {
  it.each<[number, number]>([[10, 15], [60, 60], [500, 120], [Number.NaN, 15]])('%s becomes %s', (value, expected) => {
    expect(clampCaptureFps(value)).toBe(expected);
  });
});
