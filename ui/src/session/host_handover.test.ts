import { describe, expect, it } from 'vitest';
import { hostWorld } from '../../test/support/host_world';

// The last controller's end tears the shared capture and remote control down over
// several native calls; a controller admitted meanwhile keeps what it was given.
describe('a controller admitted while the last one is being let go', () => {
  it('keeps its capture and remote control', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    // The end of peer-a's session stops at the curtain's switch-off until released.
    let release = () => undefined as void;
    w.shell.answer('set_privacy_curtain', () => new Promise((resolve) => (release = () => resolve(false))));
    const turn = () => new Promise((resolve) => setImmediate(resolve));
    const left = w.host.admission.onPeerLeave('peer-a');
    for (let round = 0; round < 5; round += 1) await turn();
    const admitted = w.admit(w.viewer('peer-b'));
    // peer-b's admission runs as far as it can while the tear-down waits: it is a
    // controller, and whatever its set-up does without waiting for the tear-down is done.
    for (let round = 0; round < 5000 && !w.state().hostControllers.some((c) => c.peerId === 'peer-b'); round += 1) await turn();
    for (let round = 0; round < 40; round += 1) await turn();
    release();
    await Promise.all([left, admitted]);
    expect(w.state().hostControllers.map((c) => c.peerId)).toEqual(['peer-b']);
    const bridge = w.capture.current();
    expect(bridge?.stopped).toBe(false);
    expect(w.host.screen.sessionId()).toBe(bridge?.sessionId);
    expect(w.shell.argsOf('set_remote_control_active').at(-1)).toEqual({ active: true });
  });
});
