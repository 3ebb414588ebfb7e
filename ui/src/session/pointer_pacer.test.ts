import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PointerPacer } from './pointer_pacer';

// Steps: ["m", x] a move to (x, 0), ["d", dx] a relative move, ["t", ms] time passes.
type Step = ['m' | 'd' | 't', number];

function run(steps: Step[]): string[] {
  const sent: string[] = [];
  const pacer = new PointerPacer({
    now: () => Date.now(),
    sendMove: (p) => void sent.push(`@${Date.now()} move ${p.x}`),
    sendDelta: (dx, dy) => void sent.push(`@${Date.now()} delta ${dx},${dy}`),
  });
  for (const [kind, value] of steps) {
    if (kind === 'm') pacer.move({ x: value, y: 0 });
    else if (kind === 'd') pacer.delta(value, 0);
    else vi.advanceTimersByTime(value);
  }
  return sent;
}

beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: 1000 }));
afterEach(() => void vi.useRealTimers());

describe('pointer pacing', () => {
  it.each<[string, Step[], string[]]>([
    ['two moves 1 ms apart: the second when the timer fires', [['m', 1], ['t', 1], ['m', 2], ['t', 4]], ['@1000 move 1', '@1005 move 2']],
    ['a third move before the timer replaces the second', [['m', 1], ['t', 1], ['m', 2], ['t', 1], ['m', 3], ['t', 4]], ['@1000 move 1', '@1005 move 3']],
    ['a move equal to the last one sent is dropped', [['m', 1], ['t', 5], ['m', 1]], ['@1000 move 1']],
    ['moves 4 ms apart all go at once', [['m', 1], ['t', 4], ['m', 2], ['t', 4], ['m', 3]], ['@1000 move 1', '@1004 move 2', '@1008 move 3']],
    ['half pixels send 1 on every second move', [['d', 0.5], ['t', 5], ['d', 0.5], ['t', 5], ['d', 0.5], ['t', 5], ['d', 0.5]], ['@1005 delta 1,0', '@1015 delta 1,0']],
    ['a flush with nothing whole sends nothing', [['d', 0.5], ['t', 10]], []],
    ['relative moves between sends are summed', [['d', 3], ['t', 1], ['d', 2.5], ['t', 1], ['d', 2.5], ['t', 4]], ['@1000 delta 3,0', '@1005 delta 5,0']],
    ['a non-finite delta counts as nothing', [['d', Number.NaN], ['d', Infinity], ['t', 5]], []],
  ])('%s', (_name, steps, sent) => {
    expect(run(steps)).toEqual(sent);
  });
});
