import { describe, expect, it } from 'vitest';
import {
  applyOverlayEvent,
  EMPTY_OVERLAY,
  overlayDrawOps,
  overlayFromList,
  PING_RADIUS,
  readOverlayEvent,
  readVisualList,
  type OverlayEvent,
  type OverlayState,
  type PointerVisual,
  type StreamDrawing,
} from './pointer_overlay';

const brush: StreamDrawing = { tool: 'brush', color: '#00ff00', size: 2, points: [{ x: 0.1, y: 0.2 }, { x: 0.3, y: 0.4 }], text: null };
const visual = (id: string, drawing: StreamDrawing | null = null, ping = false): PointerVisual => ({
  id,
  name: `name ${id}`,
  color: '#ff8800',
  x: 0.5,
  y: 0.25,
  expires: 1_700_000_001_000,
  ping,
  drawing,
});
const update = (visuals: PointerVisual[], drawingsIncluded = true): OverlayEvent => ({ kind: 'update', visuals, drawingsIncluded });

describe('overlay events from the native side', () => {
  it.each<[string, unknown, OverlayEvent | null]>([
    ['[] clears', [], { kind: 'clear' }],
    ['an update', { visuals: [visual('a', brush)], drawingsIncluded: true }, update([visual('a', brush)])],
    ['an update without drawings', { visuals: [visual('a')], drawingsIncluded: false }, update([visual('a')], false)],
    ['a non-empty array', [visual('a')], null],
    ['drawingsIncluded missing', { visuals: [] }, null],
    ['a visual with a wrong type', { visuals: [{ ...visual('a'), ping: 1 }], drawingsIncluded: true }, null],
    ['a drawing with an unknown tool', { visuals: [visual('a', { ...brush, tool: 'spray' as never })], drawingsIncluded: true }, null],
    ['a point that is not a number', { visuals: [visual('a', { ...brush, points: [{ x: 'a', y: 1 }] as never })], drawingsIncluded: true }, null],
    ['null', null, null],
  ])('%s', (_name, payload, expected) => {
    expect(readOverlayEvent(payload)).toEqual(expected);
  });

  it('reads the stored list as the native side writes it, text null and drawing null included', () => {
    const written = [visual('a'), visual('b', { ...brush, tool: 'text', text: 'oi' })];
    expect(readVisualList(JSON.parse(JSON.stringify(written)))).toEqual(written);
    expect(readVisualList({})).toBeNull();
  });
});

describe('what the overlay keeps', () => {
  const shown: OverlayState = overlayFromList([visual('a', brush), visual('b')]);
  it.each<[string, OverlayEvent, OverlayState]>([
    ['[] clears pointers and drawings', { kind: 'clear' }, EMPTY_OVERLAY],
    ['an update with drawings replaces both', update([visual('c')]), { pointers: [visual('c')], drawings: [] }],
    ['an update without drawings keeps the drawings shown', update([visual('c')], false), { pointers: [visual('c')], drawings: [{ id: 'a', drawing: brush }] }],
  ])('%s', (_name, event, expected) => {
    expect(applyOverlayEvent(shown, event)).toEqual(expected);
  });
});

describe('drawing operations', () => {
  it('puts drawings under pings under pointers, scaled to the canvas', () => {
    const ops = overlayDrawOps(overlayFromList([visual('a', brush, true)]), 200, 100);
    expect(ops).toEqual([
      { op: 'stroke', points: [{ x: 20, y: 20 }, { x: 60, y: 40 }], color: '#00ff00', width: 4 },
      { op: 'ping', x: 100, y: 25, radius: PING_RADIUS, color: '#ff8800' },
      { op: 'pointer', x: 100, y: 25, color: '#ff8800', label: 'name a' },
    ]);
  });

  it.each<[string, StreamDrawing, unknown]>([
    ['ellipse from its two corners', { ...brush, tool: 'ellipse', points: [{ x: 0.5, y: 0.5 }, { x: 0.1, y: 0.1 }] }, { op: 'ellipse', cx: 30, cy: 30, rx: 20, ry: 20, color: '#00ff00', width: 4 }],
    ['rectangle from its two corners', { ...brush, tool: 'rectangle', points: [{ x: 0.5, y: 0.1 }, { x: 0.1, y: 0.5 }] }, { op: 'rectangle', x: 10, y: 10, width: 40, height: 40, color: '#00ff00', lineWidth: 4 }],
    ['text at its point', { ...brush, tool: 'text', text: 'oi', size: 0, points: [{ x: 0.2, y: 0.3 }] }, { op: 'text', x: 20, y: 30, text: 'oi', color: '#00ff00', fontSize: 12 }],
  ])('%s', (_name, drawing, expected) => {
    expect(overlayDrawOps({ pointers: [], drawings: [{ id: 'd', drawing }] }, 100, 100)).toEqual([expected]);
  });

  it('draws nothing for a blank text or a drawing without points', () => {
    const blank: StreamDrawing = { ...brush, tool: 'text', text: '  ' };
    const empty: StreamDrawing = { ...brush, points: [] };
    expect(overlayDrawOps({ pointers: [], drawings: [{ id: 'a', drawing: blank }, { id: 'b', drawing: empty }] }, 10, 10)).toEqual([]);
  });
});
