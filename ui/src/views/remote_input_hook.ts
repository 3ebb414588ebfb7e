// The session view's input capture as a React hook: it makes one `InputCapture`
// per session on the viewport and its video, binds the page's events to it
// (session/remote_input_capture.ts) and gives the view the cursor to show over the
// viewport.

import { useEffect, useReducer, useRef, useState } from 'react';
import { isDesktopShell } from '../core/bridge';
import { InputCapture, type CaptureInputs, type RemoteControlInterface } from '../session/input_capture';
import { loadInputBindings, subscribeInputBindings } from '../session/input_bindings';
import type { CursorImage } from '../session/remote_control_messages';
import { ACTIVE_CLASS, bindPage, elementOf, pageEnv, type ElementSource } from '../session/remote_input_capture';
import type { CursorSyncState, ViewerControlState } from '../session/viewer_sessions';

export function useRemoteInputCapture(
  viewport: ElementSource<HTMLElement>,
  video: ElementSource<HTMLVideoElement>,
  sessionId: string,
  controlling: boolean,
  viewerControl: ViewerControlState,
  cursorSync: CursorSyncState | null,
  cursorImages: Record<string, CursorImage>,
  controller: RemoteControlInterface,
): string {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const capture = useRef<InputCapture | null>(null);
  const inputs: CaptureInputs = { sessionId, controlling, viewerControl, cursorSync, cursorImages };
  const latest = useRef(inputs);
  latest.current = inputs;
  // Refs are filled after the render: the elements are read once they are there.
  const [elements, setElements] = useState<{ container: HTMLElement | null; video: HTMLVideoElement | null }>({ container: null, video: null });
  useEffect(() => {
    const next = { container: elementOf(viewport), video: elementOf(video) };
    if (next.container !== elements.container || next.video !== elements.video) setElements(next);
  });
  const { container, video: videoElement } = elements;

  useEffect(() => {
    if (container === null) return undefined;
    let bindings = loadInputBindings();
    const unsubscribe = subscribeInputBindings((next) => void (bindings = next));
    const inShell = isDesktopShell();
    const made = new InputCapture(pageEnv(container, videoElement, inShell, () => bindings, rerender), controller, latest.current);
    capture.current = made;
    const unbind = bindPage(made, container, inShell);
    rerender();
    return () => {
      unbind();
      unsubscribe();
      made.dispose();
      if (capture.current === made) capture.current = null;
    };
  }, [container, videoElement, sessionId, controller]);

  useEffect(() => {
    const current = capture.current;
    if (current === null) return;
    current.update(inputs);
  });

  const active = capture.current?.active === true;
  useEffect(() => {
    if (container === null || !active) return undefined;
    const hadTabIndex = container.hasAttribute('tabindex');
    if (!hadTabIndex) container.tabIndex = -1;
    container.classList.add(ACTIVE_CLASS);
    videoElement?.classList.add(ACTIVE_CLASS);
    return () => {
      container.classList.remove(ACTIVE_CLASS);
      videoElement?.classList.remove(ACTIVE_CLASS);
      if (!hadTabIndex) container.removeAttribute('tabindex');
    };
  }, [container, videoElement, active]);

  return capture.current?.cursorCss ?? '';
}
