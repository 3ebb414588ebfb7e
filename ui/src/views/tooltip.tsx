// A floating hint around one trigger element: opens after a short delay on pointer
// or keyboard focus, stays inside the window, closes on anything that moves the
// user's attention away, and fades out unless animations are off.
import {
  Children,
  cloneElement,
  isValidElement,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
  type Ref,
} from 'react';
import { createPortal } from 'react-dom';
import { useReducedMotion } from './store_hooks';
import { useOverlayRoot } from './overlay_root';
import { placeHint, type HintPlacement, type HintPosition } from './placement';

export interface TooltipProps {
  content?: ReactNode;
  children: ReactElement;
  placement?: HintPlacement;
  tooltipClassName?: string;
  compact?: boolean;
  interactive?: boolean;
  showDelay?: number;
  hideDelay?: number;
  exitDuration?: number;
  disabled?: boolean;
  onOpenChange?: (open: boolean) => void;
}

interface TriggerProps {
  ref?: Ref<HTMLElement>;
  onPointerEnter?: (event: PointerEvent<HTMLElement>) => void;
  onPointerLeave?: (event: PointerEvent<HTMLElement>) => void;
  onPointerDown?: (event: PointerEvent<HTMLElement>) => void;
  onFocus?: (event: FocusEvent<HTMLElement>) => void;
  onBlur?: (event: FocusEvent<HTMLElement>) => void;
  onKeyDown?: (event: KeyboardEvent<HTMLElement>) => void;
  'aria-describedby'?: string;
}

interface HintState {
  open: boolean;
  mounted: boolean;
  exiting: boolean;
  armed: boolean;
  position: HintPosition | null;
}

const CLOSED: HintState = { open: false, mounted: false, exiting: false, armed: false, position: null };
const DEFAULT_EXIT_MS = 140;
const FRAME_FALLBACK_MS = 16;
const HINT_FOCUSABLE = 'a[href], button:not(:disabled), [tabindex="0"]';

// How long the hint takes to fade out.
export function tooltipExitTime(reducedMotion: boolean, hideDelay: number, exitDuration?: number): number {
  if (reducedMotion) return 0;
  if (exitDuration !== undefined) return exitDuration;
  return hideDelay < 20 ? 0 : DEFAULT_EXIT_MS;
}

function hasContent(content: ReactNode): boolean {
  return content !== undefined && content !== null && content !== false && content !== '';
}

function setRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === 'function') ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

function isNode(target: EventTarget | null): target is Node {
  return target instanceof Node;
}

interface TriggerFrame {
  x: number;
  y: number;
  width: number;
  height: number;
  screenX: number;
  screenY: number;
}

function triggerFrame(element: HTMLElement): TriggerFrame {
  const rect = element.getBoundingClientRect();
  return {
    x: rect.left + rect.width / 2,
    y: rect.top + rect.height / 2,
    width: rect.width,
    height: rect.height,
    screenX: window.screenX,
    screenY: window.screenY,
  };
}

function triggerMoved(before: TriggerFrame, now: TriggerFrame): boolean {
  return (
    Math.abs(now.x - before.x) > 0.5 ||
    Math.abs(now.y - before.y) > 0.5 ||
    now.width !== before.width ||
    now.height !== before.height ||
    now.screenX !== before.screenX ||
    now.screenY !== before.screenY
  );
}

export function Tooltip(props: TooltipProps) {
  const { content, children, placement = 'auto', tooltipClassName = '', interactive = false, disabled = false } = props;
  const showDelay = props.showDelay ?? 80;
  const hideDelay = props.hideDelay ?? 100;
  const compact = props.compact ?? (typeof content === 'string' && tooltipClassName === '');
  const reducedMotion = useReducedMotion();
  const exitTime = tooltipExitTime(reducedMotion, hideDelay, props.exitDuration);
  const showable = !disabled && hasContent(content);
  const overlay = useOverlayRoot();
  const hintId = useId();

  const [state, setState] = useState<HintState>(CLOSED);
  const current = useRef<HintState>(CLOSED);
  const patch = useCallback((fields: Partial<HintState>) => {
    current.current = { ...current.current, ...fields };
    setState(current.current);
  }, []);

  const live = useRef({ showDelay, hideDelay, exitTime, interactive, showable, onOpenChange: props.onOpenChange });
  live.current = { showDelay, hideDelay, exitTime, interactive, showable, onOpenChange: props.onOpenChange };

  const trigger = useRef<HTMLElement | null>(null);
  const hint = useRef<HTMLDivElement | null>(null);
  const timers = useRef<{ show?: number; hide?: number; exit?: number }>({});
  const pointerPressed = useRef(false);

  const clearTimers = useCallback(() => {
    const t = timers.current;
    window.clearTimeout(t.show);
    window.clearTimeout(t.hide);
    window.clearTimeout(t.exit);
    timers.current = {};
  }, []);

  const runExit = useCallback(() => {
    if (!current.current.mounted) return;
    const time = live.current.exitTime;
    if (time <= 0) {
      patch({ mounted: false, exiting: false, position: null });
      return;
    }
    patch({ exiting: true });
    timers.current.exit = window.setTimeout(() => {
      timers.current.exit = undefined;
      patch({ mounted: false, exiting: false, position: null });
    }, time);
  }, [patch]);

  const show = useCallback(() => {
    if (!live.current.showable) return;
    clearTimers();
    patch({ armed: true, exiting: false, mounted: true });
    timers.current.show = window.setTimeout(() => {
      timers.current.show = undefined;
      patch({ open: true });
    }, live.current.showDelay);
  }, [clearTimers, patch]);

  const hideNow = useCallback(() => {
    clearTimers();
    patch({ armed: false, open: false });
    runExit();
  }, [clearTimers, patch, runExit]);

  const scheduleHide = useCallback(() => {
    clearTimers();
    timers.current.hide = window.setTimeout(() => {
      timers.current.hide = undefined;
      patch({ open: false, armed: false });
      runExit();
    }, live.current.hideDelay);
  }, [clearTimers, patch, runExit]);

  const inHint = (target: EventTarget | null) => isNode(target) && hint.current?.contains(target) === true;
  const inTrigger = (target: EventTarget | null) => isNode(target) && trigger.current?.contains(target) === true;

  // Whether the last input was a pointer press or a key, for the focus rule.
  useEffect(() => {
    const pressed = () => {
      pointerPressed.current = true;
    };
    const typed = () => {
      pointerPressed.current = false;
    };
    document.addEventListener('pointerdown', pressed, true);
    document.addEventListener('keydown', typed, true);
    return () => {
      document.removeEventListener('pointerdown', pressed, true);
      document.removeEventListener('keydown', typed, true);
    };
  }, []);

  // The global events that end the hint while it is armed.
  useEffect(() => {
    if (!state.armed) return undefined;
    const insideInteractiveHint = (target: EventTarget | null) => live.current.interactive && inHint(target);
    const onScroll = (event: Event) => {
      if (!insideInteractiveHint(event.target)) hideNow();
    };
    const onPress = (event: Event) => {
      if (!insideInteractiveHint(event.target)) hideNow();
    };
    const onClick = (event: Event) => {
      const target = event.target;
      if (insideInteractiveHint(target) && target instanceof Element && target.closest('button, a, [role="button"]') === null) return;
      hideNow();
    };
    const onFocusIn = (event: Event) => {
      if (!inHint(event.target) && !inTrigger(event.target)) hideNow();
    };
    const onMouseOut = (event: MouseEvent) => {
      if (event.relatedTarget === null) hideNow();
    };
    const onVisibility = () => {
      if (document.hidden) hideNow();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      if (insideInteractiveHint(document.activeElement)) trigger.current?.focus({ preventScroll: true });
      hideNow();
    };
    const windowEvents: [string, EventListener][] = [
      ['blur', hideNow],
      ['resize', hideNow],
    ];
    const documentEvents: [string, EventListener][] = [
      ['scroll', onScroll],
      ['pointerdown', onPress],
      ['mousedown', onPress],
      ['click', onClick],
      ['contextmenu', hideNow],
      ['focusin', onFocusIn],
      ['mouseout', onMouseOut as EventListener],
      ['visibilitychange', onVisibility],
      ['keydown', onKey as EventListener],
    ];
    for (const [name, run] of windowEvents) window.addEventListener(name, run);
    for (const [name, run] of documentEvents) document.addEventListener(name, run, true);
    return () => {
      for (const [name, run] of windowEvents) window.removeEventListener(name, run);
      for (const [name, run] of documentEvents) document.removeEventListener(name, run, true);
    };
  }, [state.armed, hideNow]);

  // The position, before the hint is painted, on opening and when the content changes.
  useLayoutEffect(() => {
    if (!state.open || !state.mounted || !trigger.current || !hint.current) return;
    const rect = trigger.current.getBoundingClientRect();
    const position = placeHint(
      { top: rect.top, left: rect.left, width: rect.width, height: rect.height },
      { width: hint.current.offsetWidth, height: hint.current.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
      placement,
    );
    patch({ position });
  }, [state.open, state.mounted, content, placement, patch]);

  // While open, the hint goes when its trigger leaves the page, moves or resizes.
  useEffect(() => {
    if (!state.open || !trigger.current) return undefined;
    const element = trigger.current;
    const start = triggerFrame(element);
    const frames = typeof window.requestAnimationFrame === 'function';
    let handle = 0;
    const check = () => {
      if (!element.isConnected || triggerMoved(start, triggerFrame(element))) {
        hideNow();
        return;
      }
      handle = frames ? window.requestAnimationFrame(check) : window.setTimeout(check, FRAME_FALLBACK_MS);
    };
    handle = frames ? window.requestAnimationFrame(check) : window.setTimeout(check, FRAME_FALLBACK_MS);
    return () => (frames ? window.cancelAnimationFrame(handle) : window.clearTimeout(handle));
  }, [state.open, hideNow]);

  // Disabling the tooltip or emptying its content hides it at once.
  useEffect(() => {
    if (!showable && (current.current.mounted || current.current.armed)) hideNow();
  }, [showable, hideNow]);

  // The open flag is reported only when it really changes, and as false when the
  // tooltip goes away while open.
  const reported = useRef(false);
  useEffect(() => {
    if (reported.current === state.open) return;
    reported.current = state.open;
    live.current.onOpenChange?.(state.open);
  }, [state.open]);
  useEffect(
    () => () => {
      clearTimers();
      if (reported.current) {
        reported.current = false;
        live.current.onOpenChange?.(false);
      }
    },
    [clearTimers],
  );

  const child = Children.only(children);
  if (!isValidElement<TriggerProps>(child)) return child;
  const own = child.props;
  const triggerProps: TriggerProps = {
    ref: (element: HTMLElement | null) => {
      trigger.current = element;
      setRef(own.ref, element);
    },
    onPointerEnter: (event) => {
      show();
      own.onPointerEnter?.(event);
    },
    onPointerLeave: (event) => {
      scheduleHide();
      own.onPointerLeave?.(event);
    },
    onPointerDown: (event) => {
      pointerPressed.current = true;
      hideNow();
      own.onPointerDown?.(event);
    },
    onFocus: (event) => {
      if (!pointerPressed.current && event.currentTarget.matches(':focus-visible')) show();
      own.onFocus?.(event);
    },
    onBlur: (event) => {
      if (live.current.interactive && inHint(event.relatedTarget)) clearTimers();
      else scheduleHide();
      own.onBlur?.(event);
    },
    onKeyDown: (event) => {
      if (event.key === 'Escape') hideNow();
      else if (event.key === 'Tab' && !event.shiftKey && interactive && current.current.open) {
        const first = hint.current?.querySelector<HTMLElement>(HINT_FOCUSABLE);
        if (first) {
          event.preventDefault();
          first.focus();
        }
      }
      own.onKeyDown?.(event);
    },
  };
  if (state.open) triggerProps['aria-describedby'] = hintId;

  const visible = state.open && state.position !== null && !state.exiting;
  const classes = ['custom-tooltip', 'custom-tooltip-portal'];
  if (compact) classes.push('tooltip-compact');
  if (interactive && !state.exiting) classes.push('interactive');
  if (visible) classes.push('visible');
  if (state.exiting) classes.push('is-exiting');
  if (tooltipClassName) classes.push(tooltipClassName);

  const hintElement = state.mounted
    ? createPortal(
        <div
          ref={hint}
          id={hintId}
          role="tooltip"
          className={classes.join(' ')}
          style={{
            position: 'fixed',
            top: state.position?.top ?? -9999,
            left: state.position?.left ?? -9999,
            zIndex: 10000,
            maxWidth: compact ? 260 : 340,
            padding: compact ? '5px 8px' : '10px 12px',
            border: '1px solid var(--border-strong)',
            borderRadius: compact ? 'var(--radius-sm)' : 'var(--radius-md)',
            background: 'var(--bg-elevated)',
            color: 'var(--text-primary)',
            boxShadow: 'var(--shadow-md)',
            fontSize: compact ? 11.5 : 12.5,
            lineHeight: 1.4,
            pointerEvents: interactive && !state.exiting ? 'auto' : 'none',
            opacity: visible ? 1 : 0,
            transition: exitTime > 0 ? `opacity ${exitTime}ms ease` : 'none',
          }}
          onPointerEnter={interactive ? clearTimers : undefined}
          onFocus={interactive ? clearTimers : undefined}
          onPointerLeave={interactive ? scheduleHide : undefined}
          onBlur={
            interactive
              ? (event) => {
                  if (!inHint(event.relatedTarget) && !inTrigger(event.relatedTarget)) scheduleHide();
                }
              : undefined
          }
        >
          {content}
        </div>,
        overlay,
      )
    : null;

  return (
    <>
      {cloneElement(child, triggerProps)}
      {hintElement}
    </>
  );
}
