import { describe, expect, it } from 'vitest';
import { hostWorld } from '../../test/support/host_world';
import { PrivacyCurtainSwitch } from './privacy_curtain';

// A native side whose switches stay in flight until the test lets them end, in order.
function gatedCurtain() {
  const applied: boolean[] = [];
  const open: (() => void)[] = [];
  let up = false;
  const reported: boolean[] = [];
  const curtain = new PrivacyCurtainSwitch(
    (enabled) =>
      new Promise<boolean>((resolve) => {
        applied.push(enabled);
        open.push(() => {
          up = enabled;
          resolve(enabled);
        });
      }),
    (active) => reported.push(active),
  );
  const settle = async () => {
    for (let round = 0; round < 20; round += 1) {
      await new Promise((resolve) => setImmediate(resolve));
      open.shift()?.();
    }
    await new Promise((resolve) => setImmediate(resolve));
  };
  return { curtain, applied, reported, settle, up: () => up };
}

describe('the curtain switch', () => {
  // Each step is a wish; "settle" lets every switch in flight end before the next wish.
  const rows: { name: string; steps: (boolean | 'settle')[]; applied: boolean[]; up: boolean }[] = [
    { name: 'on, on, off while the first switch runs', steps: [true, true, false], applied: [true, false], up: false },
    { name: 'on, off, on while the first switch runs', steps: [true, false, true], applied: [true], up: true },
    { name: 'off while a switch-on runs', steps: [true, false], applied: [true, false], up: false },
    { name: 'on, then off after it ended', steps: [true, 'settle', false], applied: [true, false], up: false },
    { name: 'off alone', steps: [false], applied: [false], up: false },
    { name: 'on, off, on, off in one turn', steps: [true, false, true, false], applied: [true, false], up: false },
  ];
  it.each(rows)('$name', async ({ steps, applied: expected, up }) => {
    const w = gatedCurtain();
    const answers: Promise<boolean>[] = [];
    for (const step of steps) {
      if (step === 'settle') await w.settle();
      else answers.push(w.curtain.request(step));
    }
    await w.settle();
    expect(w.applied).toEqual(expected);
    expect(w.up()).toBe(up);
    expect(w.curtain.isActive).toBe(up);
    expect(w.reported.at(-1)).toBe(up);
    // Every asker hears the state its wish ended in: the last word's.
    const last = await answers.at(-1);
    expect(last).toBe(up);
  });

  it('reports no curtain when switching on fails', async () => {
    const reported: boolean[] = [];
    const curtain = new PrivacyCurtainSwitch(async () => Promise.reject(new Error('no window')), (a) => reported.push(a));
    expect(await curtain.request(true)).toBe(false);
    expect(reported).toEqual([false]);
    expect(curtain.wanted).toBe(true);
  });
});

describe('the curtain and the end of a session', () => {
  it('on, on, then the session ends before either switch answered: no curtain is left', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    const open: (() => void)[] = [];
    let up = false;
    w.shell.answer(
      'set_privacy_curtain',
      (args: Record<string, unknown>) =>
        new Promise((resolve) =>
          open.push(() => {
            up = args.enabled === true;
            resolve(up);
          }),
        ),
    );
    w.shell.calls.length = 0;
    const first = w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'privacyCurtain', enabled: true });
    const second = w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'privacyCurtain', enabled: true });
    const ended = w.host.handleHostControlMessage('peer-a', { kind: 'bye', reason: 'Encerrada' });
    for (let round = 0; round < 40; round += 1) {
      await new Promise((resolve) => setImmediate(resolve));
      open.shift()?.();
    }
    await Promise.all([first, second, ended]);
    expect(w.state().hostControllers).toEqual([]);
    expect(w.shell.argsOf('set_privacy_curtain').at(-1)).toEqual({ enabled: false });
    expect(up).toBe(false);
    expect(w.state().hostPrivacyCurtainActive).toBe(false);
  });

  it('a wish of a controller that already left switches nothing on', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    const [controller] = w.state().hostControllers;
    await w.host.handleHostControlMessage('peer-a', { kind: 'bye', reason: 'Encerrada' });
    w.shell.calls.length = 0;
    await w.host.screen.handleHostSystemAction(controller!, 'privacyCurtain', true);
    expect(w.shell.argsOf('set_privacy_curtain')).toEqual([]);
    expect(w.state().hostPrivacyCurtainActive).toBe(false);
  });
});
