import { describe, expect, it } from 'vitest';
import { cursorPlacement, nextBox, pictureBox, shapeHotSpot } from './remote_cursor';

const viewport = { left: 100, top: 50, width: 1000, height: 600 };

describe('remote cursor placement', () => {
  it.each([
    ['a wide picture in a tall element', { left: 100, top: 50, width: 1000, height: 600 }, 1920, 540, { left: 0, top: 159.375, width: 1000, height: 281.25 }],
    ['a tall picture in a wide element', { left: 100, top: 50, width: 1000, height: 600 }, 600, 1200, { left: 350, top: 0, width: 300, height: 600 }],
    ['no intrinsic size yet', { left: 110, top: 60, width: 400, height: 300 }, 0, 0, { left: 10, top: 10, width: 400, height: 300 }],
    ['a collapsed element', { left: 0, top: 0, width: 0, height: 300 }, 800, 600, null],
    ['a picture under 2 px', { left: 100, top: 50, width: 1000, height: 600 }, 10000, 1, null],
  ])('measures the picture box of %s', (_name, element, w, h, expected) => {
    expect(pictureBox(element, w, h, viewport)).toEqual(expected);
  });

  it('puts (1, 1) of a letterboxed picture at the picture corner, not the element corner', () => {
    const box = pictureBox({ left: 100, top: 50, width: 1000, height: 600 }, 1920, 540, viewport);
    expect(box).not.toBeNull();
    const placed = cursorPlacement({ active: true, x: 1, y: 1, cursorShape: 'text', imageId: '' }, box!, null);
    expect([placed.x + 12, placed.y + 12]).toEqual([1000, 159.375 + 281.25]);
  });

  it.each([
    ['default', { x: 4, y: 3 }],
    ['pointer', { x: 7, y: 2 }],
    ['move', { x: 12, y: 12 }],
    ['wait', { x: 12, y: 12 }],
  ] as const)('the %s shape has the hot spot %o', (shape, spot) => {
    expect(shapeHotSpot(shape)).toEqual(spot);
  });

  it('a known image brings its own hot spot', () => {
    const image = { imageId: 'i1', width: 32, height: 32, hotX: 9, hotY: 1, dataUrl: 'data:image/png;base64,AA' };
    const placed = cursorPlacement({ active: true, x: 0.5, y: 0.5, cursorShape: 'default', imageId: 'i1' }, { left: 0, top: 0, width: 200, height: 100 }, image);
    expect([placed.x, placed.y, placed.image]).toEqual([91, 49, image]);
  });

  it.each([
    ['nothing stored', null, { left: 1, top: 1, width: 9, height: 9 }, 'measured'],
    ['moved by 0.4 px', { left: 1, top: 1, width: 9, height: 9 }, { left: 1.4, top: 1, width: 9, height: 9 }, 'stored'],
    ['moved by 0.5 px', { left: 1, top: 1, width: 9, height: 9 }, { left: 1, top: 1, width: 9.5, height: 9 }, 'measured'],
    ['gone', { left: 1, top: 1, width: 9, height: 9 }, null, 'measured'],
  ])('after a measurement with %s the box is the %s one', (_name, stored, measured, which) => {
    expect(nextBox(stored, measured)).toBe(which === 'stored' ? stored : measured);
  });
});
