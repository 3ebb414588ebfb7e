import { describe, expect, it } from 'vitest';
import {
  RemoteControlHostManager,
  type InputRights,
  type RemoteControlHostAdapter,
  type RemoteInputResult,
} from './remote_control_access';
import type { RemoteInputEvent, ViewerRemoteControlMessage } from './remote_control_messages';

const M = 'screen:0';
const K = `peer-a:${M}`;

// The recording adapter: every call as one line, messages as their JSON text (so
// the key order is part of what is compared).
class RecordingAdapter implements RemoteControlHostAdapter {
  calls: string[] = [];
  shared = new Map<string, { sessionId: string; cursorCaptured: boolean }>([[M, { sessionId: 's1', cursorCaptured: true }]]);
  supported = true;
  inputAnswer: () => Promise<RemoteInputResult | null | undefined> = async () => ({ accepted: true, hostBusy: false });
  failNative = false;

  isHostSupported() {
    return this.supported;
  }
  getScreenStream(mediaId: string) {
    return this.shared.get(mediaId) ?? null;
  }
  sendToPeer(peerId: string, message: unknown) {
    this.calls.push(`send ${peerId} ${JSON.stringify(message)}`);
  }
  onChange() {
    this.calls.push('onChange');
  }
  setMonitorActive(active: boolean) {
    this.calls.push(`setMonitorActive ${active}`);
    return this.native();
  }
  applyInput(key: string, sessionId: string, event: RemoteInputEvent) {
    this.calls.push(`applyInput ${key} ${sessionId} ${event.kind}`);
    return this.inputAnswer();
  }
  releaseInputs(key: string | null) {
    this.calls.push(`releaseInputs ${key}`);
    return this.native();
  }
  syncNativePeer(peerId: string, mediaId: string, sessionId: string | null, ...flags: boolean[]) {
    this.calls.push(`syncNativePeer ${peerId} ${mediaId} ${sessionId} ${flags.join(' ')}`);
    if (this.failNative) throw new Error('native side gone');
    return this.native();
  }
  setNativeControllerElevation(peerId: string, mediaId: string, enabled: boolean) {
    this.calls.push(`setNativeControllerElevation ${peerId} ${mediaId} ${enabled}`);
    return this.native();
  }
  private native(): Promise<void> {
    return this.failNative ? Promise.reject(new Error('native side gone')) : Promise.resolve();
  }
}

type Step =
  | ViewerRemoteControlMessage['type']
  | { input: RemoteInputEvent }
  | { answer: boolean; rights?: InputRights }
  | { elevationAnswer: boolean }
  | { revoke: string }
  | { priority: [boolean, string, boolean] }
  | { world: (adapter: RecordingAdapter) => void };

const mouseAndKeys: InputRights = { mouseEnabled: true, keyboardEnabled: true, gamepadEnabled: false };
const mouseOnly: InputRights = { mouseEnabled: true, keyboardEnabled: false, gamepadEnabled: false };
const granted: Step[] = ['request', { answer: true, rights: mouseAndKeys }];

async function run(manager: RemoteControlHostManager, adapter: RecordingAdapter, step: Step): Promise<void> {
  if (typeof step === 'string') {
    await manager.receiveClientPacket({ type: step, mediaId: M } as ViewerRemoteControlMessage, 'peer-a');
  } else if ('input' in step) await manager.receiveClientPacket({ type: 'input', mediaId: M, event: step.input }, 'peer-a');
  else if ('answer' in step) manager.answerRequest(K, step.answer, step.rights ?? mouseAndKeys);
  else if ('elevationAnswer' in step) manager.answerElevationRequest(K, step.elevationAnswer);
  else if ('revoke' in step) manager.revokeController('peer-a', M, step.revoke as 'revoked');
  else if ('priority' in step) manager.setHostPriorityState(...step.priority);
  else step.world(adapter);
}

const state = (type: string, fields: Record<string, unknown> = {}) =>
  `send peer-a ${JSON.stringify({
    type,
    mediaId: M,
    mouseEnabled: true,
    keyboardEnabled: true,
    gamepadEnabled: false,
    adminEnabled: false,
    cursorCaptured: true,
    hostBusy: false,
    elevationBlocked: false,
    cursorShape: 'default',
    ...fields,
    ...(type === 'accept' ? { fastBinary: true } : {}),
  })}`;
const sent = ({ type, ...rest }: Record<string, unknown>) => `send peer-a ${JSON.stringify({ type, mediaId: M, ...rest })}`;
const withdrawn = [
  `setNativeControllerElevation peer-a ${M} false`,
  `syncNativePeer peer-a ${M} null false false false false`,
  `releaseInputs ${K}`,
];

const unshared: Step = { world: (a) => a.shared.clear() };
const keyDown: RemoteInputEvent = { kind: 'key', code: 'KeyA', key: 'a', down: true };

// (state reached by the setup steps, the steps) → the adapter calls the steps make, in order.
const cases: [string, Step[], Step[], string[]][] = [
  ['request for a screen that is not shared', [unshared], ['request'], [`send peer-a {"type":"revoke","mediaId":"${M}","reason":"stream-ended"}`]],
  ['request where hosting is not supported', [{ world: (a) => (a.supported = false) }], ['request'], [sent({ type: 'revoke', reason: 'unsupported' })]],
  ['first request', [], ['request'], ['onChange']],
  ['second request for the same key', ['request'], ['request'], []],
  ['request after the grant', granted, ['request'], [state('accept')]],
  ['cancel of a pending request', ['request'], ['cancel'], ['onChange']],
  ['cancel without a request', [], ['cancel'], []],
  [
    'request accepted',
    ['request'],
    [{ answer: true, rights: mouseAndKeys }],
    [`syncNativePeer peer-a ${M} s1 true true true false`, 'setMonitorActive true', state('accept'), 'onChange'],
  ],
  ['request refused', ['request'], [{ answer: false }], [sent({ type: 'decline' }), 'onChange']],
  ['request accepted after the screen stopped', ['request', unshared], [{ answer: true }], [sent({ type: 'revoke', reason: 'stream-ended' }), 'onChange']],
  ['answer without a request', [], [{ answer: true }], []],
  ['answer given twice', ['request', { answer: false }], [{ answer: true }], []],
  ['key event without keyboard rights', ['request', { answer: true, rights: mouseOnly }], [{ input: keyDown }], []],
  ['releaseAll without keyboard rights', ['request', { answer: true, rights: mouseOnly }], [{ input: { kind: 'releaseAll' } }], [`applyInput ${K} s1 releaseAll`]],
  ['gamepad event without gamepad rights', granted, [{ input: { kind: 'gamepadDisconnect', padIndex: 0 } }], []],
  ['mouse event with mouse rights', granted, [{ input: { kind: 'mouseMove', x: 0.5, y: 0.5 } }], [`applyInput ${K} s1 mouseMove`]],
  [
    'injection answering that the host is busy',
    [...granted, { world: (a) => (a.inputAnswer = async () => ({ accepted: false, hostBusy: true })) }],
    [{ input: keyDown }],
    [`applyInput ${K} s1 key`, state('state', { hostBusy: true }), 'onChange'],
  ],
  [
    'injection answering elevation blocked',
    [...granted, { world: (a) => (a.inputAnswer = async () => ({ accepted: false, hostBusy: false, elevationBlocked: true })) }],
    [{ input: keyDown }],
    [`applyInput ${K} s1 key`, state('state', { elevationBlocked: true }), 'onChange'],
  ],
  [
    'injection answering without elevation keeps the blocked state',
    [...granted, { priority: [false, 'default', true] }, { world: (a) => (a.inputAnswer = async () => ({ accepted: true, hostBusy: false })) }],
    [{ input: keyDown }],
    [`applyInput ${K} s1 key`],
  ],
  ['injection that was only held back', [...granted, { world: (a) => (a.inputAnswer = async () => undefined) }], [{ input: keyDown }], [`applyInput ${K} s1 key`]],
  ['injection that failed', [...granted, { world: (a) => (a.inputAnswer = () => Promise.reject(new Error('x'))) }], [{ input: keyDown }], [`applyInput ${K} s1 key`]],
  ['input without a grant', ['request'], [{ input: keyDown }], []],
  [
    'input after the screen stopped',
    [...granted, unshared],
    [{ input: keyDown }],
    [...withdrawn, sent({ type: 'revoke', reason: 'stream-ended' }), 'setMonitorActive false', 'onChange'],
  ],
  ['release of a grant', granted, ['release'], [...withdrawn, 'setMonitorActive false', 'onChange']],
  ['release of a pending request', ['request'], ['release'], ['onChange']],
  ['release of nothing', [], ['release'], []],
  [
    'revoke of the last controller resets the host state without "state"',
    [...granted, { priority: [true, 'text', true] }],
    [{ revoke: 'revoked' }, { priority: [false, 'default', false] }],
    [...withdrawn, sent({ type: 'revoke', reason: 'revoked' }), 'setMonitorActive false', 'onChange'],
  ],
  ['revoke of a key that only has a pending request', ['request'], [{ revoke: 'revoked' }], [sent({ type: 'decline' }), 'onChange']],
  ['revoke of an unknown key', [], [{ revoke: 'revoked' }], []],
  ['elevation without a grant', [], ['requestElevation'], [sent({ type: 'elevationDecline', reason: 'declined' })]],
  ['elevation after the screen stopped', [...granted, unshared], ['requestElevation'], [sent({ type: 'elevationDecline', reason: 'unsupported' })]],
  ['elevation asked', granted, ['requestElevation'], ['onChange']],
  ['elevation asked twice', [...granted, 'requestElevation'], ['requestElevation'], []],
  ['elevation cancelled', [...granted, 'requestElevation'], ['cancelElevation'], ['onChange']],
  ['elevation cancelled without a request', granted, ['cancelElevation'], []],
  [
    'release with a pending elevation',
    [...granted, 'requestElevation'],
    ['release', 'cancelElevation'],
    [...withdrawn, 'setMonitorActive false', 'onChange'],
  ],
  [
    'elevation granted',
    [...granted, 'requestElevation'],
    [{ elevationAnswer: true }],
    [`setNativeControllerElevation peer-a ${M} true`, state('state', { adminEnabled: true }), 'onChange'],
  ],
  ['elevation refused', [...granted, 'requestElevation'], [{ elevationAnswer: false }], [sent({ type: 'elevationDecline', reason: 'declined' }), 'onChange']],
  ['elevation asked with administrator input', [...granted, 'requestElevation', { elevationAnswer: true }], ['requestElevation'], [state('state', { adminEnabled: true })]],
  [
    'a controller with administrator input never sees elevation blocked',
    [...granted, 'requestElevation', { elevationAnswer: true }],
    [{ priority: [false, 'default', true] }],
    [state('state', { adminEnabled: true, elevationBlocked: false }), 'onChange'],
  ],
  ['host state unchanged', granted, [{ priority: [false, 'default', false] }], []],
  ['host state without controllers', [], [{ priority: [true, 'wait', false] }], ['onChange']],
  ['host state with an unknown cursor shape', granted, [{ priority: [false, 'grab', false] }], []],
  ['host state while the screen stopped', [...granted, unshared], [{ priority: [true, 'text', false] }], ['onChange']],
  ['host state with a controller', granted, [{ priority: [true, 'text', false] }], [state('state', { hostBusy: true, cursorShape: 'text' }), 'onChange']],
];

describe('RemoteControlHostManager', () => {
  it.each(cases)('%s', async (_name, setup, steps, expected) => {
    const adapter = new RecordingAdapter();
    const manager = new RemoteControlHostManager(adapter, () => 1000);
    for (const step of setup) await run(manager, adapter, step);
    adapter.calls = [];
    for (const step of steps) await run(manager, adapter, step);
    expect(adapter.calls).toEqual(expected);
  });

  it('keeps one pending request per key, and grants with the time of the answer', async () => {
    const adapter = new RecordingAdapter();
    let clock = 1000;
    const manager = new RemoteControlHostManager(adapter, () => clock);
    await run(manager, adapter, 'request');
    clock = 2000;
    await run(manager, adapter, 'request');
    expect(manager.pendingRequests()).toEqual([{ id: K, peerId: 'peer-a', mediaId: M, createdAt: 1000 }]);
    manager.answerRequest(K, true, mouseOnly);
    expect(manager.pendingRequests()).toEqual([]);
    expect(manager.controllerGrants()).toEqual([{ peerId: 'peer-a', mediaId: M, ...mouseOnly, adminEnabled: false, connectedAt: 2000 }]);
  });

  it('resets the host state when the last grant goes', async () => {
    const adapter = new RecordingAdapter();
    const manager = new RemoteControlHostManager(adapter);
    for (const step of [...granted, { priority: [true, 'text', true] } as Step]) await run(manager, adapter, step);
    expect(manager.hostState()).toEqual({ monitorActive: true, hostBusy: true, elevationBlocked: true, cursorShape: 'text' });
    manager.revokeController('peer-a', M);
    expect(manager.hostState()).toEqual({ monitorActive: false, hostBusy: false, elevationBlocked: false, cursorShape: 'default' });
  });

  it('stores the grant before the native side is asked, and a failing native side changes nothing', async () => {
    const adapter = new RecordingAdapter();
    adapter.failNative = true;
    const manager = new RemoteControlHostManager(adapter);
    for (const step of granted) await run(manager, adapter, step);
    expect(manager.controllerGrants()).toHaveLength(1);
    expect(adapter.calls).toContain(state('accept'));
    manager.revokeController('peer-a', M);
    await Promise.resolve();
    expect(manager.controllerGrants()).toEqual([]);
    expect(manager.hostState().monitorActive).toBe(false);
  });

  it('keeps controllers of two screens and two peers apart', async () => {
    const adapter = new RecordingAdapter();
    adapter.shared.set('screen:1', { sessionId: 's2', cursorCaptured: false });
    const manager = new RemoteControlHostManager(adapter);
    await manager.receiveClientPacket({ type: 'request', mediaId: M }, 'peer-a');
    await manager.receiveClientPacket({ type: 'request', mediaId: 'screen:1' }, 'peer-a');
    await manager.receiveClientPacket({ type: 'request', mediaId: M }, 'peer-b');
    expect(manager.pendingRequests().map((r) => r.id)).toEqual([K, 'peer-a:screen:1', `peer-b:${M}`]);
    manager.answerRequest('peer-a:screen:1', true, mouseOnly);
    manager.revokeController('peer-a', M);
    expect(manager.pendingRequests().map((r) => r.id)).toEqual([`peer-b:${M}`]);
    expect(manager.controllerGrants().map((g) => `${g.peerId}:${g.mediaId}`)).toEqual(['peer-a:screen:1']);
    expect(manager.hostState().monitorActive).toBe(true);
  });
});
