// Whatever a peer sends, the host neither throws nor lets an unadmitted peer reach
// the native side beyond the password check and bringing the window forward.
import fc from 'fast-check';
import { beforeAll, describe, expect, it } from 'vitest';
import { hostWorld, RIGHT_PASSWORD, type HostWorld } from '../../test/support/host_world';
import { CONTROL_KINDS } from './control_protocol';
import { encodeRemoteInputFrame } from './remote_control_messages';

const field = fc.oneof(fc.string(), fc.boolean(), fc.double(), fc.integer(), fc.constant(null), fc.jsonValue());
const fieldNames = ['challenge', 'signature', 'password', 'trustRequested', 'action', 'enabled', 'monitorId', 'preset', 'text', 'hash', 'ts',
  'reqId', 'export', 'macAddress', 'level', 'delaySeconds', 'reason', 'publicKey', 'requestedMode', 'nonce', 'controllerDeviceId'];
// Messages of known kinds with fields of any type, and any JSON at all.
const message = fc.oneof(
  fc.record({ kind: fc.constantFrom(...CONTROL_KINDS) }).chain((base) =>
    fc.dictionary(fc.constantFrom(...fieldNames), field).map((fields) => ({ ...fields, ...base })),
  ),
  fc.jsonValue(),
);

const UNADMITTED_MAY = new Set(['verify_unattended_password', 'show_main_window']);

describe('peer input the host is given', () => {
  let w: HostWorld;
  beforeAll(async () => {
    w = await hostWorld();
    w.shell.answer('configure_port_tunnels', null);
    await w.admit(w.viewer('peer-a'));
    w.viewer('peer-u');
  });

  it('handleHostControlMessage never throws, and an unadmitted peer makes no other native call', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(message, { maxLength: 6 }), async (messages) => {
        for (const m of messages) {
          w.shell.calls.length = 0;
          await w.host.handleHostControlMessage('peer-u', m);
          expect(w.shell.commands().filter((c) => !UNADMITTED_MAY.has(c))).toEqual([]);
          expect(w.state().hostControllers.map((c) => c.peerId)).not.toContain('peer-u');
          // An admitted peer's "bye" ends it; it is let in again for the next case.
          await w.host.handleHostControlMessage('peer-a', m);
          if (!w.state().hostControllers.some((c) => c.peerId === 'peer-a')) await w.admit(w.viewer('peer-a'));
        }
      }),
      { numRuns: 150 },
    );
  });

  it('handleHostBinaryRc never throws on any bytes, from admitted and unknown peers', async () => {
    const frames = fc.oneof(
      fc.uint8Array({ maxLength: 96 }),
      fc.uint8Array({ minLength: 6, maxLength: 64 }).map((tail) => Uint8Array.from([82, 67, 1, ...tail])),
      fc.double().map((x) => encodeRemoteInputFrame('screen:0', { kind: 'mouseMove', x, y: x }, 1) ?? new Uint8Array()),
    );
    await fc.assert(
      fc.asyncProperty(frames, fc.constantFrom('peer-a', 'peer-u', 'nobody'), async (bytes, peer) => {
        w.shell.calls.length = 0;
        await w.host.handleHostBinaryRc(peer, bytes);
        if (peer !== 'peer-a') expect(w.shell.commands()).toEqual([]);
      }),
      { numRuns: 300 },
    );
  });

  it('is still working after all of it', async () => {
    const v = w.viewer('peer-z');
    const challenge = await w.hello(v);
    expect((await w.auth(v, challenge.challenge as string, { password: RIGHT_PASSWORD }))?.status).toBe('accepted');
  });
});
