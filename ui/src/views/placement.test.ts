import { describe, expect, it } from 'vitest';
import { placeHint, type HintPlacement, type HintPosition, type Rect } from './placement';

const viewport = { width: 800, height: 600 };
const hint = { width: 100, height: 30 };
const at = (top: number, left = 350, height = 20, width = 100): Rect => ({ top, left, width, height });

describe('hint placement', () => {
  it.each<[string, Rect, HintPlacement, HintPosition]>([
    ['auto: below when it fits below', at(100), 'auto', { top: 126, left: 350, placement: 'bottom' }],
    ['auto: above near the bottom edge when there is room there', at(560), 'auto', { top: 524, left: 350, placement: 'top' }],
    ['auto: exactly enough room below still goes below', at(536), 'auto', { top: 562, left: 350, placement: 'bottom' }],
    ['top: above when it fits above', at(100), 'top', { top: 64, left: 350, placement: 'top' }],
    ['top: below when above does not fit and below has more room', at(20), 'top', { top: 46, left: 350, placement: 'bottom' }],
    ['bottom: above when below does not fit and above has more room', at(560, 350, 10), 'bottom', { top: 524, left: 350, placement: 'top' }],
    ['bottom: below when it fits', at(100), 'bottom', { top: 126, left: 350, placement: 'bottom' }],
    ['left edge: clamped to 8 px', at(100, 0, 20, 20), 'auto', { top: 126, left: 8, placement: 'bottom' }],
    ['right edge: clamped to 8 px from the window edge', at(100, 790, 20, 20), 'auto', { top: 126, left: 692, placement: 'bottom' }],
  ])('%s', (_name, trigger, placement, expected) => {
    expect(placeHint(trigger, hint, viewport, placement)).toEqual(expected);
  });

  it('with no room on either side opens on the side with more room, clamped to 8 px', () => {
    const small = { width: 300, height: 60 };
    const tall = { width: 100, height: 50 };
    // The hint needs 64 px on a side; the window has 60 in all.
    expect(placeHint({ top: 15, left: 100, width: 100, height: 20 }, tall, small, 'auto')).toEqual({ top: 8, left: 100, placement: 'bottom' });
    expect(placeHint({ top: 30, left: 100, width: 100, height: 20 }, tall, small, 'auto')).toEqual({ top: 8, left: 100, placement: 'top' });
  });

  it('a hint wider or taller than the window sits at the margin', () => {
    expect(placeHint(at(100), { width: 900, height: 700 }, viewport, 'auto')).toMatchObject({ top: 8, left: 8 });
  });
});
