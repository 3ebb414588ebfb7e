// The zoom of a watched picture as a hook over the viewport element (wheel, pinch,
// one-finger pan, double tap and mouse pan), and the zoom bar.
import { memo, useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type SyntheticEvent } from 'react';
import { translate } from '../shell/i18n';
import { useLanguage } from './store_hooks';
import { Minus, Plus, Search } from './session_icons';
import {
  clampPan,
  DOUBLE_TAP_MS,
  MOUSE_PAN_SLOP_PX,
  NO_PAN_TARGETS,
  pinchZoom,
  setZoom,
  stepZoom,
  TOUCH_PAN_SLOP_PX,
  UNZOOMED,
  WHEEL_IGNORED_TARGETS,
  wheelZoom,
  zoomAbout,
  zoomBadge,
  type Pan,
  type Size,
  type ZoomState,
} from './stream_zoom';

export interface StreamZoomControls {
  zoom: number;
  pan: Pan;
  setZoomDirect: (level: number) => void;
  stepZoomLevel: (direction: 1 | -1) => void;
  resetZoom: () => void;
  handleMouseDown: (event: ReactMouseEvent) => void;
}

function sizeOf(element: HTMLElement): Size {
  return { width: element.clientWidth, height: element.clientHeight };
}

function pointIn(element: HTMLElement, clientX: number, clientY: number): { x: number; y: number } {
  const rect = element.getBoundingClientRect();
  return { x: clientX - rect.left, y: clientY - rect.top };
}

function onNoPanTarget(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(NO_PAN_TARGETS) !== null;
}

interface TouchGesture {
  pinch: { distance: number; zoom: number; mid: { x: number; y: number } } | null;
  pan: { startX: number; startY: number; pan: Pan; moved: boolean } | null;
  lastTap: number;
}

const touchDistance = (a: Touch, b: Touch) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);

export function useStreamZoom(viewport: HTMLElement | null, resetKey: unknown, enabled: boolean): StreamZoomControls {
  const [state, setState] = useState<ZoomState>(UNZOOMED);
  const current = useRef(state);
  current.current = state;

  const apply = useCallback((next: ZoomState) => {
    current.current = next;
    setState(next);
  }, []);

  useEffect(() => apply(UNZOOMED), [resetKey, apply]);

  // Wheel and touch listeners go on the element directly: the wheel and the touch
  // move must be able to cancel scrolling, which React's listeners cannot.
  useEffect(() => {
    if (viewport === null || !enabled) return undefined;
    const onWheel = (event: WheelEvent) => {
      if (event.target instanceof Element && event.target.closest(WHEEL_IGNORED_TARGETS) !== null) return;
      event.preventDefault();
      event.stopPropagation();
      const point = pointIn(viewport, event.clientX, event.clientY);
      apply(wheelZoom(current.current, event.deltaY, point.x, point.y, sizeOf(viewport)));
    };
    const gesture: TouchGesture = { pinch: null, pan: null, lastTap: 0 };
    const onTouchStart = (event: TouchEvent) => {
      if (onNoPanTarget(event.target)) return;
      const [a, b] = [event.touches[0], event.touches[1]];
      if (a !== undefined && b !== undefined) {
        const mid = pointIn(viewport, (a.clientX + b.clientX) / 2, (a.clientY + b.clientY) / 2);
        gesture.pinch = { distance: touchDistance(a, b), zoom: current.current.zoom, mid };
        gesture.pan = null;
        return;
      }
      if (a === undefined || event.touches.length !== 1) return;
      const now = event.timeStamp;
      const zoomed = current.current.zoom > 1;
      if (zoomed && now - gesture.lastTap < DOUBLE_TAP_MS) {
        gesture.lastTap = 0;
        gesture.pan = null;
        apply(UNZOOMED);
        return;
      }
      gesture.lastTap = now;
      if (zoomed) gesture.pan = { startX: a.clientX, startY: a.clientY, pan: current.current.pan, moved: false };
    };
    const onTouchMove = (event: TouchEvent) => {
      const { pinch, pan } = gesture;
      const [a, b] = [event.touches[0], event.touches[1]];
      if (pinch !== null && a !== undefined && b !== undefined) {
        event.preventDefault();
        const level = pinchZoom(pinch.zoom, pinch.distance, touchDistance(a, b));
        apply(zoomAbout(current.current, level, pinch.mid.x, pinch.mid.y, sizeOf(viewport)));
        return;
      }
      if (pan === null || a === undefined) return;
      const dx = a.clientX - pan.startX;
      const dy = a.clientY - pan.startY;
      if (!pan.moved && Math.hypot(dx, dy) <= TOUCH_PAN_SLOP_PX) return;
      pan.moved = true;
      event.preventDefault();
      const zoom = current.current.zoom;
      apply({ zoom, pan: clampPan({ x: pan.pan.x + dx, y: pan.pan.y + dy }, zoom, sizeOf(viewport)) });
    };
    const onTouchEnd = () => {
      gesture.pinch = null;
      gesture.pan = null;
    };
    viewport.addEventListener('wheel', onWheel, { passive: false });
    viewport.addEventListener('touchstart', onTouchStart, { passive: true });
    viewport.addEventListener('touchmove', onTouchMove, { passive: false });
    viewport.addEventListener('touchend', onTouchEnd);
    viewport.addEventListener('touchcancel', onTouchEnd);
    return () => {
      viewport.removeEventListener('wheel', onWheel);
      viewport.removeEventListener('touchstart', onTouchStart);
      viewport.removeEventListener('touchmove', onTouchMove);
      viewport.removeEventListener('touchend', onTouchEnd);
      viewport.removeEventListener('touchcancel', onTouchEnd);
    };
  }, [viewport, enabled, apply]);

  // A running mouse pan ends with the view too.
  const stopMousePan = useRef<(() => void) | null>(null);
  useEffect(() => () => stopMousePan.current?.(), []);

  const handleMouseDown = useCallback(
    (event: ReactMouseEvent) => {
      if (!enabled || viewport === null || current.current.zoom <= 1 || event.button !== 0 || onNoPanTarget(event.target)) return;
      stopMousePan.current?.();
      const start = { x: event.clientX, y: event.clientY, pan: current.current.pan };
      let moved = false;
      const onMove = (move: MouseEvent) => {
        const dx = move.clientX - start.x;
        const dy = move.clientY - start.y;
        if (!moved && Math.hypot(dx, dy) <= MOUSE_PAN_SLOP_PX) return;
        moved = true;
        const zoom = current.current.zoom;
        apply({ zoom, pan: clampPan({ x: start.pan.x + dx, y: start.pan.y + dy }, zoom, sizeOf(viewport)) });
      };
      const stop = () => {
        window.removeEventListener('mousemove', onMove);
        window.removeEventListener('mouseup', stop);
        stopMousePan.current = null;
      };
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseup', stop);
      stopMousePan.current = stop;
    },
    [enabled, viewport, apply],
  );

  const size = useCallback((): Size => (viewport === null ? { width: 0, height: 0 } : sizeOf(viewport)), [viewport]);
  const setZoomDirect = useCallback((level: number) => apply(setZoom(current.current, level, size())), [apply, size]);
  const stepZoomLevel = useCallback((direction: 1 | -1) => apply(stepZoom(current.current, direction, size())), [apply, size]);
  const resetZoom = useCallback(() => apply(UNZOOMED), [apply]);

  return { zoom: state.zoom, pan: state.pan, setZoomDirect, stepZoomLevel, resetZoom, handleMouseDown };
}

export interface ZoomBarProps {
  zoom: number;
  onZoomChange: (level: number) => void;
  onStepZoom: (direction: 1 | -1) => void;
  onResetZoom: () => void;
}

const stop = (event: SyntheticEvent) => event.stopPropagation();

export const ZoomBar = memo(function ZoomBar({ zoom, onZoomChange, onStepZoom, onResetZoom }: ZoomBarProps) {
  useLanguage();
  if (zoom <= 1) return null;
  return (
    <div className="stream-zoom-bar" onClick={stop} onMouseDown={stop} onPointerDown={stop} onTouchStart={stop}>
      <span className="stream-zoom-icon" aria-hidden="true">
        <Search size={14} />
      </span>
      <button type="button" className="btn-zoom-step btn-zoom-out" aria-label={translate('message.9eee5c2ade4f')} disabled={zoom <= 1} onClick={() => onStepZoom(-1)}>
        <Minus size={14} />
      </button>
      <input
        type="range"
        className="stream-zoom-range"
        aria-label={translate('message.000b55422207')}
        min={100}
        max={500}
        step={5}
        value={Math.round(zoom * 100)}
        onChange={(event) => onZoomChange(Number(event.currentTarget.value) / 100)}
      />
      <button type="button" className="btn-zoom-step btn-zoom-in" aria-label={translate('message.a06a53fcef5d')} disabled={zoom >= 5} onClick={() => onStepZoom(1)}>
        <Plus size={14} />
      </button>
      <span className="stream-zoom-badge">{zoomBadge(zoom)}</span>
      <button type="button" className="btn-zoom-reset" aria-label={translate('message.94e1172eb769')} onClick={onResetZoom}>
        {translate('common.reset')}
      </button>
    </div>
  );
});
