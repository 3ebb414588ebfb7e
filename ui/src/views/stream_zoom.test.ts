import { describe, expect, it } from 'vitest';
import { clampPan, clampZoom, panLimits, pinchZoom, setZoom, stepZoom, wheelZoom, zoomAbout, zoomBadge, zoomTransform, type ZoomState } from './stream_zoom';

const VIEWPORT = { width: 1000, height: 600 };
const at = (zoom: number, x = 0, y = 0): ZoomState => ({ zoom, pan: { x, y } });

describe('stream zoom', () => {
  it.each([
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
    [0.5, 1],
    [1.234, 1.23],
    [4.999, 5],
    [7, 5],
  ])('clamps level %s to %s', (level, expected) => {
    expect(clampZoom(level)).toBe(expected);
  });

  it.each([
    ['forward at level 1', at(1), -100, 1.15],
    ['backward from 1.15 (1.0005 snaps)', at(1.15, 40, -20), 100, 1],
    ['forward at the maximum', at(5), -1, 5],
  ])('the wheel %s', (_name, state, deltaY, level) => {
    const next = wheelZoom(state, deltaY, 700, 100, VIEWPORT);
    expect(next.zoom).toBe(level);
    if (level === 1) expect(next.pan).toEqual({ x: 0, y: 0 });
  });

  it('zooming about the viewport centre leaves the pan unchanged', () => {
    expect(zoomAbout(at(1), 2, 500, 300, VIEWPORT)).toEqual(at(2));
    expect(zoomAbout(at(2), 3.5, 500, 300, VIEWPORT)).toEqual(at(3.5));
  });

  it('keeps the point under the pointer in place', () => {
    // A viewport point p shows the picture point (p - c - pan) / zoom.
    const picturePoint = (s: ZoomState, px: number) => (px - 500 - s.pan.x) / s.zoom;
    const before = at(1.5, 50, 0);
    const after = zoomAbout(before, 2.5, 800, 300, VIEWPORT);
    expect(picturePoint(after, 800)).toBeCloseTo(picturePoint(before, 800), 9);
  });

  it.each([
    [2, { x: 5000, y: -5000 }, { x: 500, y: -300 }],
    [2, { x: -501, y: 299 }, { x: -500, y: 299 }],
    [1, { x: 30, y: 30 }, { x: 0, y: 0 }],
  ])('at level %s a pan of %o is limited to %o in 1000 x 600', (zoom, pan, expected) => {
    expect(clampPan(pan, zoom, VIEWPORT)).toEqual(expected);
  });

  it.each([
    [1, VIEWPORT, { x: 0, y: 0 }],
    [3, { width: 0, height: 600 }, { x: 0, y: 0 }],
    [3, VIEWPORT, { x: 1000, y: 600 }],
  ])('pan limits at level %s in %o', (zoom, size, expected) => {
    expect(panLimits(zoom, size)).toEqual(expected);
  });

  it.each([
    ['in from 1', at(1), 1, 1.25],
    ['out from 1.25 back to 1', at(1.25, 10, 10), -1, 1],
    ['out from 1.3 (1.05 snaps)', at(1.3), -1, 1],
    ['in at 5', at(5), 1, 5],
  ])('a step %s', (_name, state, direction, level) => {
    expect(stepZoom(state, direction as 1 | -1, VIEWPORT).zoom).toBe(level);
  });

  it('setting the slider to 100 resets; another value keeps the pan within the new limits', () => {
    expect(setZoom(at(3, 400, 200), 1, VIEWPORT)).toEqual(at(1));
    expect(setZoom(at(3, 900, 500), 2, VIEWPORT)).toEqual(at(2, 500, 300));
  });

  it.each([
    [1, 100, 300, 3],
    [2, 200, 100, 1],
    [2, 0, 300, 2],
  ])('a pinch from level %s over %s px to %s px gives %s', (start, from, to, level) => {
    expect(pinchZoom(start, from, to)).toBe(level);
  });

  it('transforms only a zoomed picture and writes the badge', () => {
    expect(zoomTransform(at(1))).toBeUndefined();
    expect(zoomTransform(at(2, 10, -5))).toBe('translate(10px, -5px) scale(2)');
    expect(zoomBadge(1.15)).toBe('115%');
  });
});
