// Pointer motion of one viewer session, paced to at most one send per 4 ms: an
// absolute position waiting to go is replaced by a newer one, relative motion is
// summed with its fractions carried over, and one timer sends what waited.

export const POINTER_INTERVAL_MS = 4;

export interface PacedPosition {
  x: number;
  y: number;
}

export interface PointerPacerDeps {
  now: () => number;
  sendMove: (position: PacedPosition) => void;
  sendDelta: (dx: number, dy: number) => void;
}

export class PointerPacer {
  private lastSentAt = -Infinity;
  private lastSent: PacedPosition | null = null;
  private waiting: PacedPosition | null = null;
  private accX = 0;
  private accY = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  movesSent = 0;
  movesCoalesced = 0;

  constructor(private readonly deps: PointerPacerDeps) {}

  move(position: PacedPosition): void {
    if (this.lastSent !== null && this.lastSent.x === position.x && this.lastSent.y === position.y) return;
    if (this.due()) {
      this.waiting = null;
      this.sendPosition(position);
      return;
    }
    this.waiting = position;
    this.movesCoalesced += 1;
    this.arm();
  }

  delta(dx: number, dy: number): void {
    const x = Number.isFinite(dx) ? dx : 0;
    const y = Number.isFinite(dy) ? dy : 0;
    if (x === 0 && y === 0) return;
    this.accX += x;
    this.accY += y;
    if (this.due()) {
      this.flushDelta();
      return;
    }
    this.movesCoalesced += 1;
    this.arm();
  }

  // Sends a waiting position at once (before a button or key goes).
  flush(): void {
    if (this.waiting !== null) {
      const position = this.waiting;
      this.waiting = null;
      this.sendPosition(position);
    }
  }

  // Forgets what waits and what was sent (the lock or a release changed the picture).
  reset(): void {
    this.cancel();
    this.waiting = null;
    this.lastSent = null;
    this.accX = 0;
    this.accY = 0;
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private due(): boolean {
    return this.deps.now() - this.lastSentAt >= POINTER_INTERVAL_MS;
  }

  private arm(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
      this.flushDelta();
    }, POINTER_INTERVAL_MS);
  }

  private sendPosition(position: PacedPosition): void {
    this.lastSent = position;
    this.lastSentAt = this.deps.now();
    this.movesSent += 1;
    this.deps.sendMove(position);
  }

  private flushDelta(): void {
    const dx = Math.trunc(this.accX);
    const dy = Math.trunc(this.accY);
    if (dx === 0 && dy === 0) return;
    this.accX -= dx;
    this.accY -= dy;
    this.lastSentAt = this.deps.now();
    this.movesSent += 1;
    this.deps.sendDelta(dx, dy);
  }
}
