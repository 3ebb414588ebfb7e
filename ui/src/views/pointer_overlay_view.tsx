// The pointer overlay window: a transparent canvas over the shared source. It asks
// for the stored visuals once, follows "stream-pointer-visuals", and starts nothing else.
import { useEffect, useRef, useState } from 'react';
import { invokeCommand, listen } from '../core/bridge';
import {
  applyOverlayEvent,
  EMPTY_OVERLAY,
  overlayDrawOps,
  overlayFromList,
  paintOverlay,
  readOverlayEvent,
  readVisualList,
  type OverlayState,
} from './pointer_overlay';

export const OVERLAY_EVENT = 'stream-pointer-visuals';

export function PointerOverlayView() {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [state, setState] = useState<OverlayState>(EMPTY_OVERLAY);
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    // Events that arrive before the stored list are applied after it.
    const early: unknown[] = [];
    let loaded = false;
    const onEvent = (payload: unknown) => {
      const event = readOverlayEvent(payload);
      if (event !== null) setState((current) => applyOverlayEvent(current, event));
    };
    listen(OVERLAY_EVENT, (event) => {
      if (!active) return;
      if (loaded) onEvent(event.payload);
      else early.push(event.payload);
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      () => undefined,
    );
    invokeCommand('get_stream_pointer_visuals').then(
      (value) => {
        if (!active) return;
        const list = readVisualList(value);
        if (list !== null) setState(overlayFromList(list));
        loaded = true;
        for (const payload of early.splice(0)) onEvent(payload);
      },
      () => {
        loaded = true;
      },
    );
    const onResize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => {
      active = false;
      window.removeEventListener('resize', onResize);
      if (unlisten) unlisten();
    };
  }, []);

  useEffect(() => {
    const context = canvas.current?.getContext('2d');
    if (!context) return;
    paintOverlay(context, overlayDrawOps(state, size.width, size.height), size.width, size.height);
  }, [state, size]);

  return (
    <canvas
      ref={canvas}
      className="qvx-pointer-overlay"
      data-surface="pointer-overlay"
      data-pointers={state.pointers.length}
      width={size.width}
      height={size.height}
      style={{ position: 'fixed', inset: 0, background: 'transparent', pointerEvents: 'none' }}
    />
  );
}
