// Gamepads of one viewer session: a pad starts to be forwarded once it is engaged,
// then each polled frame whose state differs from the last one sent goes as
// "gamepadState"; a pad that goes away, or all pads when forwarding stops, get
// "gamepadDisconnect"; while the viewer may not use them (window unfocused, a text
// field or the menu has the keys) each forwarded pad is sent the neutral state once.

import { gamepadEngaged, gamepadStateOf, profileForGamepad, type GamepadState, type InputBindings, type PadSnapshot } from './input_bindings';
import type { RemoteInputEvent } from './remote_control_messages';

export interface PolledPad extends PadSnapshot {
  index: number;
  id: string;
  connected: boolean;
}

const NEUTRAL: GamepadState = { buttons: 0, leftTrigger: 0, rightTrigger: 0, thumbLx: 0, thumbLy: 0, thumbRx: 0, thumbRy: 0 };

const sameState = (a: GamepadState | undefined, b: GamepadState): boolean =>
  a !== undefined && (Object.keys(b) as (keyof GamepadState)[]).every((k) => a[k] === b[k]);

export class GamepadForwarder {
  // Pad index → last state sent (undefined until the first in this polling run).
  private readonly forwarded = new Map<number, GamepadState | undefined>();
  private paused = false;

  constructor(private readonly send: (event: RemoteInputEvent) => void) {}

  forwardedPads(): number[] {
    return [...this.forwarded.keys()];
  }

  poll(pads: readonly (PolledPad | null)[], bindings: InputBindings): void {
    this.paused = false;
    const seen = new Set<number>();
    for (const pad of pads) {
      if (pad === null || !pad.connected) continue;
      seen.add(pad.index);
      const profile = profileForGamepad(bindings, pad.id);
      if (!this.forwarded.has(pad.index)) {
        if (!gamepadEngaged(pad, profile)) continue;
        this.forwarded.set(pad.index, undefined);
      }
      const state = gamepadStateOf(pad, profile);
      if (sameState(this.forwarded.get(pad.index), state)) continue;
      this.forwarded.set(pad.index, state);
      this.send({ kind: 'gamepadState', padIndex: pad.index, ...state });
    }
    for (const index of [...this.forwarded.keys()]) if (!seen.has(index)) this.disconnect(index);
  }

  // The viewer may not use its pads now: each forwarded pad goes neutral once.
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    for (const index of this.forwarded.keys()) {
      this.forwarded.set(index, undefined);
      this.send({ kind: 'gamepadState', padIndex: index, ...NEUTRAL });
    }
  }

  disconnect(index: number): void {
    if (!this.forwarded.delete(index)) return;
    this.send({ kind: 'gamepadDisconnect', padIndex: index });
  }

  // Forwarding ends (inactive, or gamepads not permitted).
  stop(): void {
    for (const index of [...this.forwarded.keys()]) this.disconnect(index);
  }
}
