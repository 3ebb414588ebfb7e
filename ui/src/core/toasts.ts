// The toast store: the one list of short outcome messages every part of the page
// can add to with showToast, each removed by its own timer, paused while the user
// looks at it. The view (views/toast_view.tsx) renders the list; the useToasts
// hook is the views' (views/store_hooks.ts).

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  onAction: () => unknown;
}

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  durationMs: number;
  paused: boolean;
  action?: ToastAction;
  dedupeKey?: string;
  // Grows each time a dedupe replacement restarts this toast's countdown, so the
  // view can restart its progress bar even when nothing else changed.
  revision: number;
}

export interface ToastOptions {
  dedupeKey?: string;
  action?: ToastAction;
}

export type ToastListener = (toasts: Toast[]) => void;

export const DEFAULT_TOAST_DURATION_MS = 3500;
// The longest delay a browser timer keeps; a longer one would fire at once.
export const MAX_TOAST_DURATION_MS = 2_147_483_647;

// The time source and timers of the store, replaceable for tests.
export interface ToastClock {
  now(): number;
  setTimeout(run: () => void, delayMs: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemClock: ToastClock = {
  now: () => Date.now(),
  setTimeout: (run, delayMs) => globalThis.setTimeout(run, delayMs),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

interface Countdown {
  timer: unknown;
  deadline: number;
  remaining: number;
}

function toastDuration(durationMs: number): number {
  if (Number.isNaN(durationMs)) return DEFAULT_TOAST_DURATION_MS;
  return Math.min(MAX_TOAST_DURATION_MS, Math.max(1, durationMs));
}

export class ToastStore {
  private toasts: Toast[] = [];
  private snapshot: readonly Toast[] = [];
  private readonly clocks = new Map<string, Countdown>();
  private readonly listeners = new Set<ToastListener>();
  private counter = 0;

  constructor(private readonly clock: ToastClock = systemClock) {}

  show(message: string, durationMs = DEFAULT_TOAST_DURATION_MS, type: ToastType = 'info', options: ToastOptions = {}): string {
    const duration = toastDuration(durationMs);
    const { dedupeKey, action } = options;
    const existing = dedupeKey === undefined ? undefined : this.toasts.find((t) => t.dedupeKey === dedupeKey);
    if (existing) {
      this.toasts = this.toasts.map((t) => {
        if (t !== existing) return t;
        const replaced: Toast = { ...t, message, type, durationMs: duration, paused: false, revision: t.revision + 1 };
        if (action) replaced.action = action;
        else delete replaced.action;
        return replaced;
      });
      this.startCountdown(existing.id, duration);
      this.notify();
      return existing.id;
    }
    this.counter += 1;
    const toast: Toast = { id: `toast_${this.counter}`, message, type, durationMs: duration, paused: false, revision: 0 };
    if (action) toast.action = action;
    if (dedupeKey !== undefined) toast.dedupeKey = dedupeKey;
    this.toasts = [...this.toasts, toast];
    this.startCountdown(toast.id, duration);
    this.notify();
    return toast.id;
  }

  pause(id: string): void {
    const countdown = this.clocks.get(id);
    const toast = this.toasts.find((t) => t.id === id);
    if (!countdown || !toast || toast.paused) return;
    this.clock.clearTimeout(countdown.timer);
    countdown.timer = undefined;
    countdown.remaining = Math.max(1, countdown.deadline - this.clock.now());
    this.update(id, { paused: true });
  }

  resume(id: string): void {
    const countdown = this.clocks.get(id);
    const toast = this.toasts.find((t) => t.id === id);
    if (!countdown || !toast || !toast.paused) return;
    this.arm(id, countdown, countdown.remaining);
    this.update(id, { paused: false });
  }

  remove(id: string): void {
    const countdown = this.clocks.get(id);
    if (!countdown) return;
    this.clock.clearTimeout(countdown.timer);
    this.clocks.delete(id);
    this.toasts = this.toasts.filter((t) => t.id !== id);
    this.notify();
  }

  // Calls the listener at once with a copy of the list, then after every change.
  subscribe(listener: ToastListener): () => void {
    this.listeners.add(listener);
    listener(this.toasts.slice());
    return () => {
      this.listeners.delete(listener);
    };
  }

  // The current list; the same array until the next change.
  getSnapshot = (): readonly Toast[] => this.snapshot;

  private startCountdown(id: string, duration: number): void {
    const previous = this.clocks.get(id);
    if (previous) this.clock.clearTimeout(previous.timer);
    const countdown: Countdown = { timer: undefined, deadline: 0, remaining: duration };
    this.clocks.set(id, countdown);
    this.arm(id, countdown, duration);
  }

  private arm(id: string, countdown: Countdown, delayMs: number): void {
    countdown.deadline = this.clock.now() + delayMs;
    countdown.timer = this.clock.setTimeout(() => {
      if (this.clocks.get(id) === countdown) this.remove(id);
    }, delayMs);
  }

  private update(id: string, fields: Partial<Toast>): void {
    this.toasts = this.toasts.map((t) => (t.id === id ? { ...t, ...fields } : t));
    this.notify();
  }

  private notify(): void {
    this.snapshot = this.toasts.slice();
    for (const listener of [...this.listeners]) listener(this.toasts.slice());
  }
}

// The page's one toast store.
export const toastStore = new ToastStore();

export function showToast(message: string, durationMs = DEFAULT_TOAST_DURATION_MS, type: ToastType = 'info', options: ToastOptions = {}): string {
  return toastStore.show(message, durationMs, type, options);
}

// The view's rendered list: toasts keep their places; one that left the store stays,
// paused and exiting, until its exit time is over; new ones join at the end. With
// reduced motion the rendered list is the store's list as it is.
export interface RenderedToast extends Toast {
  exiting: boolean;
}

// A rendered toast that shows exactly this store record (and is not exiting) is
// kept as it is, so views can skip what did not change.
function rendering(previous: RenderedToast | undefined, live: Toast): RenderedToast {
  if (previous && !previous.exiting) {
    const { exiting: _exiting, ...shown } = previous;
    const keys = Object.keys(live) as (keyof Toast)[];
    if (keys.length === Object.keys(shown).length && keys.every((key) => shown[key] === live[key])) return previous;
  }
  return { ...live, exiting: false };
}

export function nextRenderedList(rendered: readonly RenderedToast[], store: readonly Toast[], reducedMotion: boolean): RenderedToast[] {
  const before = new Map(rendered.map((r) => [r.id, r]));
  if (reducedMotion) return store.map((t) => rendering(before.get(t.id), t));
  const current = new Map(store.map((t) => [t.id, t]));
  const next: RenderedToast[] = rendered.map((r) => {
    const live = current.get(r.id);
    if (live) return rendering(r, live);
    return r.exiting ? r : { ...r, paused: true, exiting: true };
  });
  for (const t of store) if (!before.has(t.id)) next.push({ ...t, exiting: false });
  return next;
}
