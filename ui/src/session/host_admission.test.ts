import { describe, expect, it, vi } from 'vitest';
import { p256 } from '@noble/curves/nist.js';
import fc from 'fast-check';
import { base64ToBytes, bytesToBase64 } from '../core/identity';
import { HOST_ID, PASSWORD_SALT, hostVault, hostWorld, permissionsWith, RIGHT_PASSWORD, trustedEntry, viewerKeyPairs, type HostWorld, type Viewer } from '../../test/support/host_world';
import { passwordExchangeCommands } from '../../test/support/password_verifier.mjs';
import { allPermissions } from '../../test/support/fake_session_shell';
import { hostProofText, INVALID_CHALLENGE_REASON, type ControlMessage } from './control_protocol';
import { exchangeContext, startProverExchange } from './password_exchange';
import { verifyChallengeSignature } from '../core/identity';
import {
  BAD_SIGNATURE_REASON,
  HOST_BYE_REASON,
  INVALID_TUNNEL,
  MAX_TUNNEL_EXPORTS,
  PASSWORD_NEEDED_REASON,
  PASSWORD_WAIT_REASON,
  REFUSED_REASON,
  TUNNEL_EXPORT_LIMIT,
  TUNNEL_NOT_PERMITTED,
  WRONG_PASSWORD_REASON,
} from './host_admission';
import type { DeviceVaultView } from './device_records';
import { FIRST_PASSWORD_WAIT_MS, LONGEST_PASSWORD_WAIT_MS } from './password_guard';

// The viewer key index 0 is the one the trusted rows put in the vault.
async function trustedVault(patch: Partial<DeviceVaultView> = {}, entry: Parameters<typeof trustedEntry>[1] = {}) {
  const [keys] = await viewerKeyPairs();
  return hostVault({ trustedControllers: [trustedEntry(keys!.publicKeySpki, entry)], ...patch });
}

function nativePeerCalls(w: HostWorld) {
  return w.shell.argsOf('set_remote_control_native_peer').map((a) => `${a.mediaId} ${a.authorized} ${a.mouseEnabled} ${a.keyboardEnabled}`);
}

describe('the answer to "auth"', () => {
  interface Row {
    name: string;
    vault?: () => Promise<DeviceVaultView>;
    auth: Record<string, unknown>;
    hello?: Record<string, unknown>;
    status: string;
    reason?: string;
    permissions?: Partial<typeof allPermissions>;
    trusted?: boolean;
    savedTrust?: boolean;
  }
  const rows: Row[] = [
    {
      name: 'trusted key with auto-accept, no password asked',
      vault: () => trustedVault(),
      auth: {},
      status: 'accepted',
      permissions: { files: false, audio: false },
      trusted: true,
    },
    {
      name: 'trusted key, password required and none sent',
      vault: () => trustedVault({ requirePasswordForTrusted: true }),
      auth: {},
      status: 'need-password',
      reason: PASSWORD_NEEDED_REASON,
    },
    {
      name: 'trusted key, password required and wrong',
      vault: () => trustedVault({ requirePasswordForTrusted: true }),
      auth: { password: 'nope' },
      status: 'need-password',
      reason: WRONG_PASSWORD_REASON,
    },
    {
      name: 'trusted key, password required and right',
      vault: () => trustedVault({ requirePasswordForTrusted: true }),
      auth: { password: RIGHT_PASSWORD },
      status: 'accepted',
      permissions: { files: false, audio: false },
      trusted: true,
    },
    {
      name: 'trusted key without auto-accept and no password goes to consent',
      vault: () => trustedVault({}, { autoAccept: false }),
      auth: {},
      status: 'pending-consent',
    },
    {
      name: 'right password, no trust wished, host does not trust on password',
      auth: { password: RIGHT_PASSWORD },
      status: 'accepted',
      permissions: {},
      trusted: false,
      savedTrust: false,
    },
    {
      name: 'right password with trust wished in "auth"',
      auth: { password: RIGHT_PASSWORD, trustRequested: true },
      status: 'accepted',
      permissions: {},
      trusted: true,
      savedTrust: true,
    },
    {
      name: 'right password, host trusts on password',
      vault: async () => hostVault({ autoTrustOnPassword: true }),
      auth: { password: RIGHT_PASSWORD },
      status: 'accepted',
      permissions: {},
      trusted: true,
      savedTrust: true,
    },
    { name: 'wrong password', auth: { password: 'nope' }, status: 'need-password', reason: WRONG_PASSWORD_REASON },
    { name: 'no password, unknown key', auth: {}, status: 'pending-consent' },
    { name: 'signature over another text', auth: { signature: 'A'.repeat(86) + '==' }, status: 'rejected', reason: BAD_SIGNATURE_REASON },
    { name: 'challenge of another host', auth: { challenge: '999999999:x:00' }, status: 'rejected', reason: INVALID_CHALLENGE_REASON },
  ];

  it.each(rows)('$name', async (row) => {
    const w = await hostWorld({ vault: row.vault ? await row.vault() : undefined });
    const v = w.viewer('peer-a', 0);
    const challenge = await w.hello(v, row.hello);
    const result = await w.auth(v, challenge.challenge as string, row.auth);
    expect(result?.status).toBe(row.status);
    expect(result?.reason).toBe(row.reason);
    const admitted = w.state().hostControllers.map((c) => c.peerId);
    if (row.status === 'accepted') {
      expect(result?.permissions).toEqual(permissionsWith(row.permissions ?? {}));
      expect(result?.trusted).toBe(row.trusted);
      expect(result).toMatchObject({ activeMonitorId: 'screen:0', elevationEnabled: false, privacyCurtainActive: false });
      expect(admitted).toEqual(['peer-a']);
      expect(nativePeerCalls(w).slice(0, 2)).toEqual([
        `screen:0 true ${row.permissions?.mouse ?? true} ${row.permissions?.keyboard ?? true}`,
        `screen-0 true ${row.permissions?.mouse ?? true} ${row.permissions?.keyboard ?? true}`,
      ]);
      expect(w.journal).toContain('capture start screen:0');
      expect(w.rooms.rcTo('peer-a', 'accept')).toHaveLength(1);
    } else {
      expect(admitted).toEqual([]);
      const allowed = new Set(['verify_unattended_password', 'show_main_window']);
      expect(w.shell.commands().filter((c) => !allowed.has(c))).toEqual([]);
    }
    if (row.savedTrust !== undefined) {
      const saved = w.vault().trustedControllers.some((t) => t.publicKey === v.keys.publicKeySpki);
      expect(saved).toBe(row.savedTrust);
    }
    if (row.status === 'pending-consent') {
      expect(w.state().incomingRequests.map((r) => r.peerId)).toEqual(['peer-a']);
      expect(w.shell.commands()).toContain('show_main_window');
    }
  });

  it('rejects an "auth" without a "hello" and one echoing a replaced challenge', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a');
    expect((await w.auth(v, `${'111222333'}:peer-a:${'7'.repeat(48)}`, { password: RIGHT_PASSWORD }))?.reason).toBe(INVALID_CHALLENGE_REASON);
    const first = await w.hello(v);
    await w.hello(v, { nonce: 'ffffffffffffffffffffffff' });
    // The host's random part is fixed in this world: the texts of both challenges match,
    // so what the second "hello" must invalidate is the record, not the text.
    expect(first.challenge).toBe(`111222333:peer-a:${'7'.repeat(48)}`);
    expect(w.shell.commands()).toEqual([]);
  });

  it('tells in "challenge" whether the key is trusted and whether a password will be asked', async () => {
    const w = await hostWorld({ vault: await trustedVault({ requirePasswordForTrusted: true, hasPassword: false }) });
    const trusted = await w.hello(w.viewer('peer-a', 0));
    const other = await w.hello(w.viewer('peer-b', 1));
    expect(trusted).toMatchObject({ trustedAlready: true, requirePassword: true, unattendedEnabled: false, hostDeviceId: '111222333' });
    expect(other).toMatchObject({ trustedAlready: false, requirePassword: false, macAddress: 'AA:BB:CC:DD:EE:FF', broadcastIp: '10.0.0.255' });
  });
});

describe('the host proof in "challenge"', () => {
  it('signs nonce, challenge and the connection fingerprint with the device key', async () => {
    const w = await hostWorld();
    const challenge = await w.hello(w.viewer('peer-a'));
    const proof = hostProofText('0123456789abcdef01234567', challenge.challenge as string, 'sha-256 AA:BB:CC');
    expect(await verifyChallengeSignature(challenge.hostPublicKey as string, proof, challenge.hostSignature as string)).toBe(true);
    expect(await verifyChallengeSignature(challenge.hostPublicKey as string, proof.replace('AA', 'AB'), challenge.hostSignature as string)).toBe(false);
  });

  it('is left out when the connection has no known fingerprint', async () => {
    const w = await hostWorld();
    w.rooms.fingerprint = null;
    const challenge = await w.hello(w.viewer('peer-a'));
    expect(challenge.hostSignature).toBeUndefined();
  });
});

describe('password guesses', () => {
  type Outcome = 'wrong' | 'waiting' | 'accepted' | 'other';

  // A guess at the password as "auth" carries it: the password itself (a viewer of an
  // older build) or an exchange share over it. `outcome` reads how the host answered,
  // playing the viewer's side of an exchange to its end.
  interface GuessKind {
    name: string;
    // The native call that checks one guess.
    check: 'verify_unattended_password' | 'start_password_exchange';
    prepare(w: HostWorld, v: Viewer, challenge: ControlMessage, password: string): Promise<{ fields: Record<string, unknown>; outcome(peerId: string, before: number): Promise<Outcome | undefined> }>;
  }

  const plainOutcome = (m: ControlMessage | undefined): Outcome | undefined =>
    m === undefined
      ? undefined
      : m.status === 'need-password' && m.reason === WRONG_PASSWORD_REASON
        ? 'wrong'
        : m.status === 'rejected' && m.reason === PASSWORD_WAIT_REASON
          ? 'waiting'
          : m.status === 'accepted'
            ? 'accepted'
            : 'other';

  const KINDS: GuessKind[] = [
    {
      name: 'the password itself',
      check: 'verify_unattended_password',
      prepare: async (w, _v, _challenge, password) => ({
        fields: { password },
        outcome: async (peerId, before) => plainOutcome(w.rooms.sentTo(peerId, 'authResult')[before]),
      }),
    },
    {
      name: 'an exchange share',
      check: 'start_password_exchange',
      prepare: async (w, v, challenge, password) => {
        const prover = await startProverExchange({
          password,
          passwordSalt: challenge.passwordSalt as string,
          // The host names the viewer by its device id's digits.
          idProver: '444555666',
          idVerifier: HOST_ID,
          context: exchangeContext({
            challenge: challenge.challenge as string,
            viewerPublicKey: v.keys.publicKeySpki,
            hostPublicKey: challenge.hostPublicKey as string,
            fingerprint: w.rooms.fingerprint as string,
          }),
        });
        if (prover === null) throw new Error('no exchange');
        return {
          fields: { passwordShare: prover.share },
          outcome: async (peerId, before) => {
            const answer = w.rooms.sentTo(peerId).filter((m) => m.kind === 'authResult' || m.kind === 'passwordExchange')[before];
            if (answer?.kind !== 'passwordExchange') return plainOutcome(answer);
            const confirm = await prover.answer(answer.share, answer.confirm);
            // The host did not prove this password: the viewer confirms nothing.
            if (confirm === null) return 'wrong';
            const results = w.rooms.sentTo(peerId, 'authResult').length;
            await w.host.handleHostControlMessage(peerId, { kind: 'passwordConfirm', confirm });
            return plainOutcome(w.rooms.sentTo(peerId, 'authResult')[results]);
          },
        };
      },
    },
  ];

  // While gated, every check waits for the test, so the guesses are decided at the same time.
  async function gatedWorld(kind: GuessKind) {
    const held: (() => void)[] = [];
    let gated = true;
    const hold = <T>(decide: () => Promise<T> | T): Promise<T> | T =>
      gated ? new Promise<T>((resolve) => held.push(() => resolve(decide()))) : decide();
    const w = await hostWorld({ verify: (password) => hold(() => password === RIGHT_PASSWORD) });
    if (kind.check === 'start_password_exchange') {
      const exchanges = passwordExchangeCommands(RIGHT_PASSWORD, () => w.vault());
      w.shell.answer('start_password_exchange', (args: Record<string, unknown>) => hold(() => exchanges.start(args)));
      w.shell.answer('finish_password_exchange', (args: Record<string, unknown>) => exchanges.finish(args));
    }
    const open = () => {
      gated = false;
      for (const resolve of held.splice(0)) resolve();
    };
    // Each viewer's answers are counted from the first one on.
    const seen = new Map<string, number>();
    const guess = async (v: Viewer, password: string): Promise<Outcome | undefined> => {
      const challenge = await w.hello(v);
      const prepared = await kind.prepare(w, v, challenge, password);
      const before = seen.get(v.peerId) ?? 0;
      seen.set(v.peerId, before + 1);
      await w.host.handleHostControlMessage(v.peerId, await w.authMessage(v, challenge.challenge as string, prepared.fields));
      return prepared.outcome(v.peerId, before);
    };
    return { w, held, open, seen, guess };
  }

  it.each(KINDS)('$name: ten wrong guesses at once from several peers get at most five checks, and the waits double', async (kind) => {
    const { w, held, open, seen, guess } = await gatedWorld(kind);
    const checks = () => w.shell.argsOf(kind.check).length;
    const viewers = Array.from({ length: 10 }, (_, i) => w.viewer(`peer-${i}`));
    const challenges = await Promise.all(viewers.map((v) => w.hello(v)));
    const prepared = await Promise.all(viewers.map((v, i) => kind.prepare(w, v, challenges[i]!, `x${i}`)));
    const messages = await Promise.all(viewers.map((v, i) => w.authMessage(v, challenges[i]!.challenge as string, prepared[i]!.fields)));
    for (const v of viewers) seen.set(v.peerId, 1);
    const handled = viewers.map((v, i) => w.host.handleHostControlMessage(v.peerId, messages[i]));
    const answered = () => viewers.filter((v) => w.rooms.sentTo(v.peerId).some((m) => m.kind === 'authResult' || m.kind === 'passwordExchange'));
    // Five checks are in flight and the other five were turned away without one.
    await vi.waitFor(() => expect(held.length + answered().length).toBe(10), { timeout: 20_000 });
    expect(held).toHaveLength(5);
    open();
    await Promise.all(handled);
    expect(checks()).toBe(5);
    const outcomes = await Promise.all(viewers.map((v, i) => prepared[i]!.outcome(v.peerId, 0)));
    expect(outcomes.filter((o) => o === 'wrong')).toHaveLength(5);
    expect(outcomes.filter((o) => o === 'waiting')).toHaveLength(5);

    // The first wait is 30 s; the right password is not even checked during it.
    w.advance(FIRST_PASSWORD_WAIT_MS - 1);
    expect(await guess(viewers[0]!, RIGHT_PASSWORD)).toBe('waiting');
    expect(checks()).toBe(5);
    // After it one guess is checked, and being wrong starts a wait of 60 s.
    w.advance(1);
    expect(await guess(viewers[1]!, 'wrong')).toBe('wrong');
    w.advance(2 * FIRST_PASSWORD_WAIT_MS - 1);
    expect(await guess(viewers[2]!, 'wrong')).toBe('waiting');
    w.advance(1);
    expect(await guess(viewers[3]!, 'wrong')).toBe('wrong');
    w.advance(4 * FIRST_PASSWORD_WAIT_MS);
    expect(await guess(viewers[4]!, RIGHT_PASSWORD)).toBe('accepted');
    expect(checks()).toBe(8);
    // The right one reset the count: four wrong ones in a row are checked again.
    for (const index of [5, 6, 7, 8]) expect(await guess(viewers[index]!, 'wrong')).toBe('wrong');
    expect(checks()).toBe(12);
    expect(w.logs.join('\n')).not.toContain('x1');
  });

  it('forgets a challenge after three wrong passwords', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a');
    const challenge = (await w.hello(v)).challenge as string;
    for (let i = 0; i < 3; i += 1) expect((await w.auth(v, challenge, { password: 'nope' }))?.status).toBe('need-password');
    expect((await w.auth(v, challenge, { password: RIGHT_PASSWORD }))?.reason).toBe(INVALID_CHALLENGE_REASON);
    const fresh = (await w.hello(v)).challenge as string;
    expect((await w.auth(v, fresh, { password: RIGHT_PASSWORD }))?.status).toBe('accepted');
  });

  it('still admits a trusted key and still asks for consent during a wait', async () => {
    const w = await hostWorld({ vault: await trustedVault() });
    const guesser = w.viewer('peer-g', 1);
    for (let i = 0; i < 5; i += 1) await w.auth(guesser, (await w.hello(guesser)).challenge as string, { password: `g${i}` });
    expect((await w.auth(guesser, (await w.hello(guesser)).challenge as string, { password: RIGHT_PASSWORD }))?.reason).toBe(PASSWORD_WAIT_REASON);
    const trusted = w.viewer('peer-t', 0);
    expect((await w.auth(trusted, (await w.hello(trusted)).challenge as string))?.status).toBe('accepted');
    const asking = w.viewer('peer-c', 2);
    expect((await w.auth(asking, (await w.hello(asking)).challenge as string))?.status).toBe('pending-consent');
  });
});

describe('consent', () => {
  async function pending(w: HostWorld, peerId: string, hello: Record<string, unknown> = {}) {
    const v = w.viewer(peerId);
    await w.auth(v, (await w.hello(v, hello)).challenge as string);
    return v;
  }

  it('accepts with the chosen permissions and trusts when asked, closing the request', async () => {
    const w = await hostWorld();
    const v = await pending(w, 'peer-a', { requestedMode: 'view' });
    const [request] = w.state().incomingRequests;
    expect(request).toMatchObject({ peerId: 'peer-a', requestedMode: 'view', alreadyTrusted: false, controllerDeviceId: '444555666' });
    const chosen = permissionsWith({ mouse: false, tunnels: false });
    await w.controller.respondIncomingRequest(request!.requestId, true, { permissions: chosen, trustPermanently: true });
    expect(w.state().incomingRequests).toEqual([]);
    expect(w.rooms.sentTo('peer-a', 'authResult').at(-1)).toMatchObject({ status: 'accepted', permissions: chosen, trusted: true });
    expect(w.vault().trustedControllers.find((t) => t.publicKey === v.keys.publicKeySpki)?.permissions).toEqual(chosen);
    // A viewer in mode "view" gets the video but no input grant.
    expect(w.rooms.rcTo('peer-a', 'accept')).toEqual([]);
    expect(w.journal).toContain('offer peer-a screen-0');
  });

  it('refuses with the reason the viewer shows', async () => {
    const w = await hostWorld();
    await pending(w, 'peer-a');
    await w.controller.respondIncomingRequest(w.state().incomingRequests[0]!.requestId, false);
    expect(w.rooms.sentTo('peer-a', 'authResult').at(-1)).toEqual({ kind: 'authResult', status: 'rejected', reason: REFUSED_REASON });
  });

  it('keeps one request per peer, the newest', async () => {
    const w = await hostWorld();
    const v = await pending(w, 'peer-a');
    w.advance(5);
    await w.auth(v, (await w.hello(v, { requestedMode: 'files' })).challenge as string);
    expect(w.state().incomingRequests.map((r) => r.requestedMode)).toEqual(['files']);
  });

  it('drops the request of a peer that is admitted by password meanwhile', async () => {
    const w = await hostWorld();
    const v = await pending(w, 'peer-a');
    const requestId = w.state().incomingRequests[0]!.requestId;
    await w.auth(v, (await w.hello(v)).challenge as string, { password: RIGHT_PASSWORD });
    expect(w.state().incomingRequests).toEqual([]);
    await w.controller.respondIncomingRequest(requestId, false);
    expect(w.rooms.sentTo('peer-a', 'authResult').map((m) => m.status)).toEqual(['pending-consent', 'accepted']);
  });

  it('drops the request of a peer that leaves', async () => {
    const w = await hostWorld();
    await pending(w, 'peer-a');
    w.rooms.leave('peer-a');
    await Promise.resolve();
    expect(w.state().incomingRequests).toEqual([]);
  });
});

describe('permission changes and disconnection', () => {
  it('registers the new rights for the media id and its sanitised form', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    w.shell.calls.length = 0;
    await w.controller.updateHostControllerPermissions('peer-a', { keyboard: false });
    expect(nativePeerCalls(w)).toEqual(['screen:0 true true false', 'screen-0 true true false']);
    expect(w.rooms.sentTo('peer-a', 'permissions').at(-1)).toMatchObject({ permissions: permissionsWith({ keyboard: false }) });
  });

  it('the last controller leaving stops capture, sound, curtain, remote control, clipboard watch and tunnels', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    await w.admit(w.viewer('peer-b'), 'view');
    await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'privacyCurtain', enabled: true });
    expect(w.state().hostPrivacyCurtainActive).toBe(true);
    w.shell.calls.length = 0;
    await w.controller.disconnectHostController('peer-a');
    expect(w.rooms.sentTo('peer-a', 'bye')).toEqual([{ kind: 'bye', reason: HOST_BYE_REASON }]);
    expect(w.shell.commands()).not.toContain('stop_port_tunnels');
    expect(w.capture.current()?.stopped).toBe(false);
    w.shell.calls.length = 0;
    w.rooms.leave('peer-b');
    await new Promise((resolve) => setImmediate(resolve));
    expect(w.rooms.sentTo('peer-b', 'bye')).toEqual([]);
    expect(w.capture.current()?.stopped).toBe(true);
    expect(w.capture.audioStops).toBe(1);
    expect(w.shell.calls.map((c) => `${c.command} ${JSON.stringify(c.args)}`)).toEqual(
      expect.arrayContaining([
        'set_privacy_curtain {"enabled":false}',
        'set_remote_control_active {"active":false}',
        'set_clipboard_watch_enabled {"enabled":false}',
        `stop_port_tunnels {"scope":"${'c'.repeat(32)}"}`,
      ]),
    );
    expect(w.state().hostPrivacyCurtainActive).toBe(false);
  });

  it('locks the workstation for a controller that asked for it, even when others remain', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a');
    await w.auth(v, (await w.hello(v)).challenge as string);
    await w.controller.respondIncomingRequest(w.state().incomingRequests[0]!.requestId, true, {
      permissions: permissionsWith({ lockOnDisconnect: true }),
    });
    await w.admit(w.viewer('peer-b'));
    await w.host.handleHostControlMessage('peer-a', { kind: 'bye', reason: 'fim' });
    expect(w.shell.commands()).toContain('lock_windows_workstation');
    expect(w.rooms.sentTo('peer-a', 'bye')).toEqual([]);
  });
});

describe('tunnel exports', () => {
  const exportOf = (n: number) => ({
    id: n.toString(16).padStart(32, '0'),
    name: `svc ${n}`,
    port: 8000 + n,
    protocol: 'tcp',
    generation: 'e'.repeat(32),
  });

  it('takes exports from controllers with the tunnel right, up to the limit, and drops them at disconnect', async () => {
    const w = await hostWorld();
    w.shell.answer('configure_port_tunnels', null);
    await w.admit(w.viewer('peer-a'));
    const v = w.viewer('peer-b');
    await w.auth(v, (await w.hello(v)).challenge as string);
    await w.controller.respondIncomingRequest(w.state().incomingRequests[0]!.requestId, true, { permissions: permissionsWith({ tunnels: false }) });

    await w.host.handleHostControlMessage('peer-b', { kind: 'tunnelExport', reqId: 'r0', export: exportOf(0) });
    expect(w.rooms.sentTo('peer-b', 'tunnelExportResult')).toEqual([{ kind: 'tunnelExportResult', reqId: 'r0', ok: false, error: TUNNEL_NOT_PERMITTED }]);

    for (let i = 1; i <= MAX_TUNNEL_EXPORTS + 1; i += 1) {
      await w.host.handleHostControlMessage('peer-a', { kind: 'tunnelExport', reqId: `r${i}`, export: exportOf(i) });
    }
    await w.host.handleHostControlMessage('peer-a', { kind: 'tunnelExport', reqId: 'bad', export: { ...exportOf(99), port: 0 } });
    const results = w.rooms.sentTo('peer-a', 'tunnelExportResult');
    expect(results.filter((r) => r.ok === true)).toHaveLength(MAX_TUNNEL_EXPORTS);
    expect(results.at(-2)).toMatchObject({ reqId: `r${MAX_TUNNEL_EXPORTS + 1}`, ok: false, error: TUNNEL_EXPORT_LIMIT });
    expect(results.at(-1)).toMatchObject({ reqId: 'bad', ok: false, error: INVALID_TUNNEL });
    const last = w.shell.argsOf('configure_port_tunnels').at(-1)!;
    expect((last.exports as unknown[]).length).toBe(MAX_TUNNEL_EXPORTS);
    expect(last.peers).toEqual(['peer-a']);

    await w.controller.disconnectHostController('peer-a');
    const after = w.shell.argsOf('configure_port_tunnels').at(-1)!;
    expect(after).toEqual({ scope: 'c'.repeat(32), exports: [], peers: [] });
  });

  it('answers a refused configuration with its error and keeps the export out', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    w.shell.fail('configure_port_tunnels', 'Invalid tunnel configuration');
    await w.host.handleHostControlMessage('peer-a', { kind: 'tunnelExport', reqId: 'r1', export: exportOf(1) });
    expect(w.rooms.sentTo('peer-a', 'tunnelExportResult')).toEqual([
      { kind: 'tunnelExportResult', reqId: 'r1', ok: false, error: 'Invalid tunnel configuration' },
    ]);
    expect(w.host.admission.tunnelExports()).toEqual([]);
  });
});

describe('consent binds the request the user saw', () => {
  it('a second "hello" during a pending request cancels it, and a later "Aceitar" admits nothing', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a', 0);
    const first = await w.hello(v, { requestedMode: 'view', controllerAlias: 'Notebook' });
    expect((await w.auth(v, first.challenge as string))?.status).toBe('pending-consent');
    const [request] = w.state().incomingRequests;
    expect(request).toMatchObject({ challenge: first.challenge, requestedMode: 'view', controllerAlias: 'Notebook' });
    // Other mode, alias and key, unsigned: the dialog the user sees must not admit them.
    const other = w.viewer('peer-a', 1);
    await w.hello(other, { requestedMode: 'desktop', controllerAlias: 'Outro', trustRequested: true });
    expect(w.state().incomingRequests).toEqual([]);
    await w.host.respondIncomingRequest(request!.requestId, true, { trustPermanently: true });
    expect(w.state().hostControllers).toEqual([]);
    expect(w.vault().trustedControllers).toEqual([]);
    expect(w.rooms.sentTo('peer-a', 'authResult').map((m) => m.status)).toEqual(['pending-consent']);
  });

  it('"Aceitar" admits the mode, key and alias of the request', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a', 0);
    const challenge = await w.hello(v, { requestedMode: 'files', controllerAlias: 'Notebook' });
    await w.auth(v, challenge.challenge as string);
    await w.host.respondIncomingRequest(w.state().incomingRequests[0]!.requestId, true, {});
    expect(w.state().hostControllers.map((c) => [c.mode, c.controllerAlias, c.controllerPublicKey])).toEqual([['files', 'Notebook', v.keys.publicKeySpki]]);
  });
});

describe('the password exchange on the host', () => {
  it('offers the salt in "challenge" only while a password can be asked', async () => {
    const w = await hostWorld();
    expect((await w.hello(w.viewer('peer-a')))?.passwordSalt).toBe(PASSWORD_SALT);
    const without = await hostWorld({ vault: hostVault({ hasPassword: false }) });
    expect((await without.hello(without.viewer('peer-a')))?.passwordSalt).toBeUndefined();
  });

  it.each([
    ['a share that is no point of the curve', bytesToBase64(new Uint8Array(65).fill(4)), null],
    ['a share the vault cannot answer', bytesToBase64(p256.Point.BASE.toBytes(false)), 'Vault unavailable'],
  ])('%s counts as a wrong password', async (_name, share, failure) => {
    const w = await hostWorld();
    if (failure !== null) w.shell.fail('start_password_exchange', failure);
    const v = w.viewer('peer-a');
    const challenge = await w.hello(v);
    expect(await w.auth(v, challenge.challenge as string, { passwordShare: share })).toMatchObject({ status: 'need-password', reason: WRONG_PASSWORD_REASON });
    expect(w.rooms.sentTo('peer-a', 'passwordExchange')).toEqual([]);
    expect(w.state().hostControllers).toEqual([]);
  });

  it('never throws and admits nothing on arbitrary shares and confirmations', async () => {
    const w = await hostWorld();
    const v = w.viewer('peer-a');
    const base64Of = (size: number) => fc.uint8Array({ minLength: size, maxLength: size }).map(bytesToBase64);
    const shares = fc.oneof(
      base64Of(65).map((b) => bytesToBase64(Uint8Array.from([4, ...base64ToBytes(b).subarray(1)]))),
      fc.bigInt({ min: 1n, max: p256.Point.Fn.ORDER - 1n }).map((k) => bytesToBase64(p256.Point.BASE.multiply(k).toBytes(false))),
      fc.string(),
      fc.anything(),
    );
    const confirms = fc.oneof(base64Of(32), fc.string(), fc.anything());
    await fc.assert(
      fc.asyncProperty(shares, confirms, async (share, confirm) => {
        // Past any wait of the lock-out, so that every share reaches the exchange.
        w.advance(LONGEST_PASSWORD_WAIT_MS + 1);
        const challenge = await w.hello(v);
        await w.host.handleHostControlMessage(v.peerId, await w.authMessage(v, challenge.challenge as string, { passwordShare: share }));
        await w.host.handleHostControlMessage(v.peerId, { kind: 'passwordConfirm', confirm });
        expect(w.rooms.sentTo(v.peerId, 'authResult').filter((m) => m.status === 'accepted')).toEqual([]);
        expect(w.state().hostControllers).toEqual([]);
      }),
      { numRuns: 60 },
    );
  });
});
