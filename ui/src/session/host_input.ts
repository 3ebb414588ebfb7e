// The host's input path toward the native side: pointer moves coalesced per
// controller key (one move command in flight, only the newest position or the sum
// of deltas waiting), every other event applied at once.

import type { RemoteInputResult } from './remote_control_access';
import type { RemoteInputEvent } from './remote_control_messages';

export const NOT_ACCEPTED: RemoteInputResult = Object.freeze({ accepted: false, hostBusy: false, elevationBlocked: false });

type MoveEvent = Extract<RemoteInputEvent, { kind: 'mouseMove' | 'mouseDelta' }>;

interface MoveQueue {
  pending: MoveEvent | null;
}

// One `apply_remote_control_input`; resolves to the native answer.
export type ApplyInput = (controllerKey: string, event: RemoteInputEvent) => Promise<unknown>;

const DROPS_WAITING_MOVE: ReadonlySet<string> = new Set(['releaseAll', 'mouseButton', 'mouseWheel']);

function isMove(event: RemoteInputEvent): event is MoveEvent {
  return event.kind === 'mouseMove' || event.kind === 'mouseDelta';
}

function asResult(value: unknown): RemoteInputResult {
  if (typeof value !== 'object' || value === null) return { ...NOT_ACCEPTED };
  const fields = value as Record<string, unknown>;
  return {
    accepted: fields.accepted === true,
    hostBusy: fields.hostBusy === true,
    elevationBlocked: fields.elevationBlocked === true,
  };
}

// The waiting move after `next` arrived behind it: two deltas add up, anything else
// is replaced by the newer move.
export function coalesceMoves(waiting: MoveEvent | null, next: MoveEvent): MoveEvent {
  if (waiting !== null && waiting.kind === 'mouseDelta' && next.kind === 'mouseDelta') {
    return { kind: 'mouseDelta', dx: waiting.dx + next.dx, dy: waiting.dy + next.dy };
  }
  return next;
}

export class HostInputQueues {
  // Controller key → its move queue, present while a move is in flight.
  private readonly queues = new Map<string, MoveQueue>();

  constructor(
    private readonly apply: ApplyInput,
    // False once the host daemon is gone: a waiting move is then dropped.
    private readonly alive: () => boolean,
  ) {}

  inFlight(): number {
    return this.queues.size;
  }

  // The native answer, or nothing for a move that only waits.
  async dispatch(controllerKey: string, event: RemoteInputEvent): Promise<RemoteInputResult | null> {
    const queue = this.queues.get(controllerKey);
    if (!isMove(event)) {
      if (queue !== undefined && DROPS_WAITING_MOVE.has(event.kind)) queue.pending = null;
      return this.applyOnce(controllerKey, event);
    }
    if (queue !== undefined) {
      queue.pending = coalesceMoves(queue.pending, event);
      return null;
    }
    const fresh: MoveQueue = { pending: null };
    this.queues.set(controllerKey, fresh);
    return this.runMove(controllerKey, fresh, event);
  }

  private async applyOnce(controllerKey: string, event: RemoteInputEvent): Promise<RemoteInputResult> {
    try {
      return asResult(await this.apply(controllerKey, event));
    } catch {
      return { ...NOT_ACCEPTED };
    }
  }

  private async runMove(controllerKey: string, queue: MoveQueue, event: MoveEvent): Promise<RemoteInputResult> {
    const result = await this.applyOnce(controllerKey, event);
    const next = queue.pending;
    queue.pending = null;
    if (next !== null && this.alive()) {
      void this.runMove(controllerKey, queue, next);
    } else if (this.queues.get(controllerKey) === queue) {
      this.queues.delete(controllerKey);
    }
    return result;
  }
}
