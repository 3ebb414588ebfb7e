// The session view's input capture on the page: the surroundings an `InputCapture`
// works in, and the binding of the page's pointer, wheel, key, focus and
// pointer-lock events (and in the shell the native raw mouse, lock and keyboard-hook
// events) to it, with the gamepads polled on animation frames while the capture is
// active. The view's hook (views/remote_input_hook.ts) makes one capture per
// session on the viewport and its video.

import { invokeCommand, listen, type Unlisten } from '../core/bridge';
import { writeFrontendLog } from '../core/frontend_log';
import type { ImmersiveKeyEvent } from './immersive_keys';
import { InputCapture, isTextField, type CaptureEnv } from './input_capture';
import type { InputBindings } from './input_bindings';
import type { PolledPad } from './gamepad_forwarder';

export const ACTIVE_CLASS = 'is-remote-control-active';

export type ElementSource<T> = T | null | { readonly current: T | null };

export function elementOf<T>(source: ElementSource<T>): T | null {
  if (source !== null && typeof source === 'object' && 'current' in source) return source.current;
  return source as T | null;
}

export function pageEnv(container: HTMLElement, video: HTMLVideoElement | null, inShell: boolean, bindings: () => InputBindings, changed: () => void): CaptureEnv {
  return {
    inShell,
    now: () => performance.now(),
    bindings,
    videoBox: () => {
      if (video === null) return null;
      const r = video.getBoundingClientRect();
      return { box: { left: r.left, top: r.top, width: r.width, height: r.height }, naturalWidth: video.videoWidth, naturalHeight: video.videoHeight };
    },
    inContainer: (target) => target instanceof Node && container.contains(target),
    pageVisible: () => document.visibilityState !== 'hidden',
    focusContainer: () => container.focus({ preventScroll: true }),
    holdsPointerLock: () => document.pointerLockElement === container,
    requestPointerLock: async (options) => {
      // Engines differ: some return a promise, older ones nothing.
      await (options === undefined ? container.requestPointerLock() : container.requestPointerLock(options as PointerLockOptions));
      if (document.pointerLockElement !== container) {
        await new Promise<void>((resolve, reject) => {
          const done = () => {
            document.removeEventListener('pointerlockchange', done);
            document.removeEventListener('pointerlockerror', failed);
            resolve();
          };
          const failed = () => {
            document.removeEventListener('pointerlockchange', done);
            document.removeEventListener('pointerlockerror', failed);
            reject(new Error('pointer lock refused'));
          };
          document.addEventListener('pointerlockchange', done);
          document.addEventListener('pointerlockerror', failed);
        });
      }
    },
    exitPointerLock: () => document.exitPointerLock(),
    setPointerCapture: (id) => container.setPointerCapture(id),
    releasePointerCapture: (id) => container.releasePointerCapture(id),
    invoke: (command, args) => invokeCommand(command, args),
    fullscreen: () => document.fullscreenElement != null,
    lockEscapeKey: (lock) => {
      const keyboard = (navigator as Navigator & { keyboard?: { lock(keys: string[]): Promise<void>; unlock(): void } }).keyboard;
      if (keyboard === undefined) return;
      if (lock) void keyboard.lock(['Escape']).catch(() => undefined);
      else keyboard.unlock();
    },
    logInfo: (target, message, detail) => writeFrontendLog('INFO', target, message, detail),
    changed,
  };
}

function polledPads(): (PolledPad | null)[] {
  const pads = typeof navigator.getGamepads === 'function' ? navigator.getGamepads() : [];
  return [...pads].map((pad) =>
    pad === null ? null : { index: pad.index, id: pad.id, connected: pad.connected, axes: [...pad.axes], buttons: pad.buttons.map((b) => ({ pressed: b.pressed, value: b.value })) },
  );
}

// Binds the page's events to the capture; returns what undoes it.
export function bindPage(capture: InputCapture, container: HTMLElement, inShell: boolean): () => void {
  const undo: (() => void)[] = [];
  const on = <E extends Event>(target: EventTarget, name: string, handler: (event: E) => void, options?: AddEventListenerOptions) => {
    target.addEventListener(name, handler as EventListener, options);
    undo.push(() => target.removeEventListener(name, handler as EventListener, options));
  };
  on(container, 'pointermove', (e: PointerEvent) => capture.onPointerMove(e));
  on(container, 'pointerrawupdate', (e: PointerEvent) => capture.onPointerMove(e));
  on(container, 'pointerleave', () => capture.onPointerLeave());
  on(container, 'pointerdown', (e: PointerEvent) => capture.onPointerDown(e));
  on(container, 'mousedown', (e: MouseEvent) => capture.onMouseDown(e), { capture: true });
  on(window, 'mouseup', (e: MouseEvent) => capture.onMouseUp(e), { capture: true });
  on(container, 'contextmenu', (e: MouseEvent) => capture.onContextMenu(e), { capture: true });
  on(container, 'wheel', (e: WheelEvent) => capture.onWheel(e), { capture: true, passive: false });
  on(window, 'keydown', (e: KeyboardEvent) => capture.onKey(e, true), { capture: true });
  on(window, 'keyup', (e: KeyboardEvent) => capture.onKey(e, false), { capture: true });
  on(window, 'blur', () => capture.onBlur());
  on(window, 'focus', () => capture.onFocus());
  on(document, 'visibilitychange', () => capture.onVisibilityChange(document.hasFocus()));
  on(document, 'pointerlockchange', () => capture.onPointerLockChange());
  on(document, 'pointerlockerror', () => capture.onPointerLockChange());
  on(document, 'fullscreenchange', () => capture.onFullscreenChange());
  on(document, 'focusin', (e: FocusEvent) => capture.setTextFocused(isTextField(e.target)));
  on(document, 'focusout', () => capture.setTextFocused(false));
  on(window, 'gamepaddisconnected', (e: GamepadEvent) => capture.onGamepadDisconnected(e.gamepad.index));
  const resize = () => capture.onResize();
  on(window, 'resize', resize);
  if (typeof ResizeObserver !== 'undefined') {
    const observer = new ResizeObserver(resize);
    observer.observe(container);
    undo.push(() => observer.disconnect());
  }
  let frame = 0;
  const poll = () => {
    if (capture.active) capture.pollGamepads(polledPads());
    frame = requestAnimationFrame(poll);
  };
  frame = requestAnimationFrame(poll);
  undo.push(() => cancelAnimationFrame(frame));
  if (inShell) {
    const unlisten: Promise<Unlisten | null>[] = [
      listen<{ dx?: unknown; dy?: unknown }>('remote-control-raw-delta', (e) => capture.onRawDelta(e.payload ?? {})).catch(() => null),
      listen('remote-control-raw-lock-lost', () => capture.onRawLockLost()).catch(() => null),
      listen<ImmersiveKeyEvent>('remote-control-immersive-key', (e) => capture.onImmersiveKey(e.payload)).catch(() => null),
    ];
    undo.push(() => unlisten.forEach((p) => void p.then((u) => u?.())));
  }
  return () => undo.splice(0).forEach((u) => u());
}
