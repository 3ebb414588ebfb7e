// The toast list at the bottom right: renders the store's toasts, keeps a closed one
// on screen for its exit time, and slides the others into their new places.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { nextRenderedList, toastStore, type RenderedToast, type Toast, type ToastStore, type ToastType } from '../core/toasts';
import { useLanguage, useReducedMotion } from './store_hooks';
import { translate, translateShownText } from '../shell/i18n';
import { Check, CircleX, Info, TriangleExclamationPoint, type Icon } from '../shell/icons';
import { IconButton } from './icon_button';

export const TOAST_EXIT_MS = 150;
export const TOAST_MOVE_MS = 220;
export const TOAST_MOVE_EASING = 'cubic-bezier(0.16, 1, 0.3, 1)';

const TYPE_ICONS: Record<ToastType, Icon> = {
  success: Check,
  error: CircleX,
  warning: TriangleExclamationPoint,
  info: Info,
};

const TYPE_COLOURS: Record<ToastType, string> = {
  success: 'var(--success-color)',
  error: 'var(--danger-color)',
  warning: 'var(--warning-color)',
  info: 'var(--text-secondary)',
};

// A running move: its animation and the offset it started from (it ends at 0).
interface Move {
  animation: Animation;
  from: number;
}

// The vertical offset a move gives its element now (linear keyframes, so the eased
// progress of the effect tells it without asking the style engine).
function moveOffset(move: Move | undefined): number {
  if (!move) return 0;
  const progress = move.animation.effect?.getComputedTiming().progress;
  return progress === null || progress === undefined ? 0 : move.from * (1 - progress);
}

interface ToastItemProps {
  toast: RenderedToast;
  store: ToastStore;
  language: string;
  register: (id: string, element: HTMLDivElement | null) => void;
}

// Re-rendered only when its own toast, the store or the language changes: the list
// changes with every toast shown, and the reverse lookup of a shown text is not free.
const ToastItem = memo(function ToastItem({ toast, store, language, register }: ToastItemProps) {
  const element = useRef<HTMLDivElement | null>(null);
  const pointerOver = useRef(false);
  const TypeIcon = TYPE_ICONS[toast.type];
  const setElement = useCallback(
    (node: HTMLDivElement | null) => {
      element.current = node;
      register(toast.id, node);
    },
    [register, toast.id],
  );
  const action = toast.action;
  const message = useMemo(() => translateShownText(toast.message), [toast.message, language]);
  const closeHint = useMemo(() => translate('message.0f2bd88ef0ac'), [language]);
  return (
    <div
      className="toast-stack-item"
      inert={toast.exiting}
      aria-hidden={toast.exiting ? true : undefined}
      ref={setElement}
      data-toast-id={toast.id}
    >
      <div
        className={`toast toast-${toast.type}${toast.exiting ? ' is-exiting' : ''}`}
        role={toast.exiting ? undefined : toast.type === 'error' ? 'alert' : 'status'}
        style={toast.exiting ? { opacity: 0, transform: 'translateX(12px)' } : undefined}
        onPointerEnter={() => {
          pointerOver.current = true;
          store.pause(toast.id);
        }}
        onPointerLeave={() => {
          pointerOver.current = false;
          const focused = document.activeElement;
          if (!(focused && element.current?.contains(focused))) store.resume(toast.id);
        }}
        onFocus={() => store.pause(toast.id)}
        onBlur={(event) => {
          const next = event.relatedTarget;
          if (next instanceof Node && element.current?.contains(next)) return;
          if (pointerOver.current) return;
          store.resume(toast.id);
        }}
      >
        <span className="toast-icon" style={{ display: 'inline-flex', flex: '0 0 auto', marginTop: 1, color: TYPE_COLOURS[toast.type] }}>
          <TypeIcon size={16} aria-hidden="true" />
        </span>
        <div className="toast-body">
          <span className="toast-message">{message}</span>
          {action ? (
            <div className="toast-actions">
              <button
                type="button"
                className="btn btn-primary btn-sm toast-action-btn"
                disabled={toast.exiting}
                onClick={() => {
                  // Gone before the action runs, so a failing action cannot keep it.
                  store.remove(toast.id);
                  action.onAction();
                }}
              >
                {action.label}
              </button>
            </div>
          ) : null}
        </div>
        <IconButton
          tooltip={closeHint}
          className="btn-close toast-close"
          style={{ width: 22, height: 22, flexBasis: 22, fontSize: 16, marginTop: -2, marginRight: -4 }}
          disabled={toast.exiting}
          onClick={() => store.remove(toast.id)}
        >
          ×
        </IconButton>
        <div
          key={toast.revision}
          className="toast-progress"
          style={{
            position: 'absolute',
            left: 0,
            bottom: 0,
            height: 2,
            width: '100%',
            transformOrigin: 'left',
            background: TYPE_COLOURS[toast.type],
            opacity: 0.6,
            animation: `qvxToastProgress ${toast.durationMs}ms linear forwards`,
            animationPlayState: toast.paused ? 'paused' : 'running',
          }}
        />
      </div>
    </div>
  );
});

export function ToastView({ store = toastStore }: { store?: ToastStore }) {
  const language = useLanguage();
  const reducedMotion = useReducedMotion();
  const [rendered, setRendered] = useState<RenderedToast[]>([]);
  const motion = useRef(reducedMotion);
  motion.current = reducedMotion;

  useEffect(
    () => store.subscribe((list: Toast[]) => setRendered((previous) => nextRenderedList(previous, list, motion.current))),
    [store],
  );

  // One exit timer per exiting toast; a toast that came back keeps its place.
  const exitTimers = useRef(new Map<string, number>());
  useEffect(() => {
    const timers = exitTimers.current;
    const exiting = new Set(rendered.filter((t) => t.exiting).map((t) => t.id));
    for (const [id, timer] of timers) {
      if (!exiting.has(id)) {
        window.clearTimeout(timer);
        timers.delete(id);
      }
    }
    for (const id of exiting) {
      if (timers.has(id)) continue;
      timers.set(
        id,
        window.setTimeout(() => {
          timers.delete(id);
          setRendered((previous) => previous.filter((t) => !(t.id === id && t.exiting)));
        }, TOAST_EXIT_MS),
      );
    }
  }, [rendered]);

  // The move animation: every element's resting top is compared with the last pass.
  const elements = useRef(new Map<string, HTMLDivElement>());
  const restingTops = useRef(new Map<string, number>());
  const moves = useRef(new Map<string, Move>());
  const measure = useCallback(() => {
    // Every read first, then every write, so one pass lays the page out once.
    const seen = [...elements.current].map(([id, element]) => {
      const offset = moveOffset(moves.current.get(id));
      return { id, element, offset, resting: element.getBoundingClientRect().top - offset };
    });
    const previous = restingTops.current;
    restingTops.current = new Map(seen.map(({ id, resting }) => [id, resting]));
    for (const { id, element, offset, resting } of seen) {
      const running = moves.current.get(id);
      if (motion.current) {
        running?.animation.cancel();
        moves.current.delete(id);
        continue;
      }
      const before = previous.get(id);
      if (before === undefined || Math.abs(before - resting) <= 0.5 || typeof element.animate !== 'function') continue;
      running?.animation.cancel();
      const from = before + offset - resting;
      const animation = element.animate([{ transform: `translateY(${from}px)` }, { transform: 'translateY(0)' }], {
        duration: TOAST_MOVE_MS,
        easing: TOAST_MOVE_EASING,
      });
      const move = { animation, from };
      moves.current.set(id, move);
      animation.onfinish = () => {
        if (moves.current.get(id) === move) moves.current.delete(id);
      };
    }
  }, []);

  const observer = useRef<ResizeObserver | null>(null);
  const register = useCallback((id: string, element: HTMLDivElement | null) => {
    const previous = elements.current.get(id);
    if (previous && previous !== element) observer.current?.unobserve(previous);
    if (element) {
      elements.current.set(id, element);
      observer.current?.observe(element);
    } else {
      elements.current.delete(id);
      moves.current.get(id)?.animation.cancel();
      moves.current.delete(id);
    }
  }, []);

  useLayoutEffect(() => {
    measure();
  }, [rendered, measure]);

  useEffect(() => {
    // A new element's first report is its first size, not a change: the pass after
    // the render that added it has seen it already.
    const sizes = new WeakMap<Element, number>();
    const resizes =
      typeof ResizeObserver === 'function'
        ? new ResizeObserver((entries) => {
            let changed = false;
            for (const entry of entries) {
              const height = entry.borderBoxSize[0]?.blockSize ?? entry.contentRect.height;
              const known = sizes.get(entry.target);
              sizes.set(entry.target, height);
              if (known !== undefined && known !== height) changed = true;
            }
            if (changed) measure();
          })
        : null;
    observer.current = resizes;
    for (const element of elements.current.values()) resizes?.observe(element);
    window.addEventListener('resize', measure);
    const timers = exitTimers.current;
    const running = moves.current;
    return () => {
      window.removeEventListener('resize', measure);
      resizes?.disconnect();
      observer.current = null;
      for (const timer of timers.values()) window.clearTimeout(timer);
      timers.clear();
      for (const move of running.values()) move.animation.cancel();
      running.clear();
    };
  }, [measure]);

  if (rendered.length === 0) return null;
  return (
    <div className="toast-container" id="toast-container">
      {rendered.map((toast) => (
        <ToastItem key={toast.id} toast={toast} store={store} language={language} register={register} />
      ))}
    </div>
  );
}
