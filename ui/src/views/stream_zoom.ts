// The zoom and pan of a watched remote picture: levels from 1 to 5, the pan
// offset in CSS pixels of the viewport limited so the magnified picture always covers
// the viewport, and zooming about a point that stays under the pointer.

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 5;
export const ZOOM_STEP = 0.25;
// Levels below this snap to exactly 1.
export const ZOOM_SNAP = 1.05;
export const WHEEL_IN = 1.15;
export const WHEEL_OUT = 0.87;
export const DOUBLE_TAP_MS = 300;
export const TOUCH_PAN_SLOP_PX = 5;
export const MOUSE_PAN_SLOP_PX = 3;

export interface Pan {
  x: number;
  y: number;
}

export interface ZoomState {
  zoom: number;
  pan: Pan;
}

export interface Size {
  width: number;
  height: number;
}

export const NO_PAN: Pan = Object.freeze({ x: 0, y: 0 });
export const UNZOOMED: ZoomState = Object.freeze({ zoom: 1, pan: NO_PAN });

export function clampZoom(level: number): number {
  if (!Number.isFinite(level) || level < ZOOM_MIN) return ZOOM_MIN;
  if (level > ZOOM_MAX) return ZOOM_MAX;
  return Math.round(level * 100) / 100;
}

// A level from a factor or a pinch: snapped to 1 below the snap level, else clamped.
export function snapZoom(level: number): number {
  return level < ZOOM_SNAP ? ZOOM_MIN : clampZoom(level);
}

export function panLimits(zoom: number, size: Size): Pan {
  if (zoom <= 1 || !(size.width > 0) || !(size.height > 0)) return NO_PAN;
  return { x: ((zoom - 1) * size.width) / 2, y: ((zoom - 1) * size.height) / 2 };
}

function clampAxis(value: number, limit: number): number {
  if (limit <= 0) return 0;
  return Math.min(limit, Math.max(-limit, value));
}

export function clampPan(pan: Pan, zoom: number, size: Size): Pan {
  const limit = panLimits(zoom, size);
  return { x: clampAxis(pan.x, limit.x), y: clampAxis(pan.y, limit.y) };
}

// Zooms from `state` to `level` (already clamped) about the point (cx, cy) of the
// viewport.
export function zoomAbout(state: ZoomState, level: number, cx: number, cy: number, size: Size): ZoomState {
  if (level <= 1) return UNZOOMED;
  if (!(size.width > 0) || !(size.height > 0)) return { zoom: level, pan: NO_PAN };
  const dx = cx - size.width / 2;
  const dy = cy - size.height / 2;
  const ratio = state.zoom > 0 ? level / state.zoom : 1;
  const pan = { x: dx - (dx - state.pan.x) * ratio, y: dy - (dy - state.pan.y) * ratio };
  return { zoom: level, pan: clampPan(pan, level, size) };
}

export function wheelZoom(state: ZoomState, deltaY: number, cx: number, cy: number, size: Size): ZoomState {
  const factor = deltaY < 0 ? WHEEL_IN : WHEEL_OUT;
  return zoomAbout(state, snapZoom(state.zoom * factor), cx, cy, size);
}

export function stepZoom(state: ZoomState, direction: 1 | -1, size: Size): ZoomState {
  const next = state.zoom + direction * ZOOM_STEP;
  if (next <= ZOOM_SNAP) return UNZOOMED;
  const zoom = clampZoom(next);
  return { zoom, pan: clampPan(state.pan, zoom, size) };
}

export function setZoom(state: ZoomState, level: number, size: Size): ZoomState {
  const zoom = clampZoom(level);
  if (zoom <= 1) return UNZOOMED;
  return { zoom, pan: clampPan(state.pan, zoom, size) };
}

export function pinchZoom(startZoom: number, startDistance: number, distance: number): number {
  if (!(startDistance > 0)) return clampZoom(startZoom);
  return snapZoom((startZoom * distance) / startDistance);
}

// The picture's transform: translated by the pan, then scaled about its centre.
export function zoomTransform(state: ZoomState): string | undefined {
  if (state.zoom <= 1) return undefined;
  return `translate(${state.pan.x}px, ${state.pan.y}px) scale(${state.zoom})`;
}

export function zoomBadge(zoom: number): string {
  return `${Math.round(zoom * 100)}%`;
}

// Targets on which a press or touch never pans: controls and the overlays above the
// picture.
export const NO_PAN_TARGETS = 'button, input, textarea, a, select, [role="button"], .stream-zoom-bar, .stream-controls, .qvx-stats-overlay, .volume-control, .stop-watching';
export const WHEEL_IGNORED_TARGETS = '.custom-tooltip, .watchers-tooltip';
