import { describe, expect, it } from 'vitest';
import { GamepadForwarder, type PolledPad } from './gamepad_forwarder';
import { defaultInputBindings } from './input_bindings';
import type { RemoteInputEvent } from './remote_control_messages';

// A frame: "rest" sticks at 0.1, "a" the A button pressed, "x" stick x at 0.5, "-" no pad.
function frame(kind: string, index = 0): PolledPad | null {
  if (kind === '-') return null;
  return {
    index,
    id: 'pad',
    connected: true,
    axes: kind === 'x' ? [0.5, 0.1, 0.1, 0.1] : [0.1, 0.1, 0.1, 0.1],
    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: kind === 'a' && i === 0, value: kind === 'a' && i === 0 ? 1 : 0 })),
  };
}

const describeEvent = (e: RemoteInputEvent) =>
  e.kind === 'gamepadState' ? `state ${e.padIndex} b${e.buttons} x${e.thumbLx}` : e.kind === 'gamepadDisconnect' ? `gone ${e.padIndex}` : e.kind;

function run(steps: string[]): string[] {
  const sent: string[] = [];
  const forwarder = new GamepadForwarder((e) => void sent.push(describeEvent(e)));
  const bindings = defaultInputBindings();
  for (const step of steps) {
    if (step === 'blur') forwarder.pause();
    else if (step === 'stop') forwarder.stop();
    else forwarder.poll([frame(step)], bindings);
  }
  return sent;
}

describe('gamepad forwarding', () => {
  it.each([
    ['sticks resting at 0.1 are not forwarded', ['rest', 'rest'], []],
    ['a button starts it, then each change sends once', ['rest', 'a', 'a', 'rest', 'rest'], ['state 0 b4096 x3277', 'state 0 b0 x3277']],
    ['losing focus sends the neutral state once', ['a', 'blur', 'blur'], ['state 0 b4096 x3277', 'state 0 b0 x0']],
    ['after focus the state goes again', ['a', 'blur', 'a'], ['state 0 b4096 x3277', 'state 0 b0 x0', 'state 0 b4096 x3277']],
    ['a pad that goes away is disconnected', ['a', '-', '-'], ['state 0 b4096 x3277', 'gone 0']],
    ['stopping disconnects every forwarded pad', ['x', 'stop', 'stop'], ['state 0 b0 x16384', 'gone 0']],
  ])('%s', (_name, steps, sent) => {
    expect(run(steps)).toEqual(sent);
  });
});
