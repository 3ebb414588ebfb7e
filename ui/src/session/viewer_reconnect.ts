// When the link to the host drops without the host ending the session, the viewer
// joins the host's room again by itself: attempt after attempt with a growing pause
// between them, until the host answers or two minutes have passed. Each attempt is
// the ordinary join, "hello", challenge and "auth" with this device's key and the
// remembered password, if any; a password that was only typed is not kept for it.

export const RECONNECT_DELAYS_MS: readonly number[] = [1000, 2000, 4000, 8000, 15000];
// How long one attempt waits for the host to join its room (the LAN room's 5 s check
// and the relays fit in it).
export const RECONNECT_ATTEMPT_MS = 15000;
// From the drop on: no answer from the host by then ends the session.
export const RECONNECT_GIVE_UP_MS = 120000;

export const TEXT_RECONNECTING = 'Conexão perdida. Reconectando...';
export const TEXT_LINK_LOST = 'Conexão perdida';
export const TEXT_RECONNECT_FAILED = 'Não foi possível reconectar ao computador remoto.';

// The pause before the attempt that follows `failures` failed ones.
export function reconnectDelay(failures: number): number {
  const last = RECONNECT_DELAYS_MS.length - 1;
  return RECONNECT_DELAYS_MS[Math.min(Math.max(0, failures), last)] as number;
}

export interface ViewerTimers {
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// The page's timers, looked up at each call so that fake timers installed later apply.
export const pageTimers: ViewerTimers = {
  setTimeout: (handler, ms) => globalThis.setTimeout(handler, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// One session's run of attempts.
export class ReconnectRun {
  failures = 0;
  private pause: unknown = null;
  private readonly giveUp: unknown;

  constructor(
    private readonly timers: ViewerTimers,
    onGiveUp: () => void,
  ) {
    this.giveUp = timers.setTimeout(onGiveUp, RECONNECT_GIVE_UP_MS);
  }

  // Waits the pause due after the failures so far, then runs the next attempt.
  schedule(attempt: () => void): void {
    this.clearPause();
    this.pause = this.timers.setTimeout(() => {
      this.pause = null;
      attempt();
    }, reconnectDelay(this.failures));
  }

  stop(): void {
    this.clearPause();
    this.timers.clearTimeout(this.giveUp);
  }

  private clearPause(): void {
    if (this.pause !== null) this.timers.clearTimeout(this.pause);
    this.pause = null;
  }
}
