import { describe, expect, it } from 'vitest';
import { tooltipExitTime } from './tooltip';

describe('tooltip exit time', () => {
  it.each<[string, boolean, number, number | undefined, number]>([
    ['reduced motion drops the fade, whatever was asked', true, 100, 300, 0],
    ['a given exit duration holds', false, 100, 300, 300],
    ['a given exit duration holds with a short hide delay', false, 5, 60, 60],
    ['a hide delay below 20 ms means no fade', false, 19, undefined, 0],
    ['a hide delay of 20 ms or more fades for 140 ms', false, 20, undefined, 140],
  ])('%s', (_name, reduced, hideDelay, exitDuration, expected) => {
    expect(tooltipExitTime(reduced, hideDelay, exitDuration)).toBe(expected);
  });
});
