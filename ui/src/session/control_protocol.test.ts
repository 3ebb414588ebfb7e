import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { p256 } from '@noble/curves/nist.js';
import { bytesToBase64, loadOrCreateKeyPair, signChallenge, verifyChallengeSignature } from '../core/identity';
import {
  CONTROL_KINDS,
  HostChallenges,
  INVALID_CHALLENGE_REASON,
  descriptionFingerprint,
  hostProofText,
  isControlMessage,
  isControlMessageFor,
  isSignatureBase64,
  signAuthChallenge,
  verifyAuthSignature,
  type AuthMessage,
  type HelloMessage,
} from './control_protocol';

const permissions = { mouse: true, keyboard: true, clipboard: false, files: true, audio: false, tunnels: false, lockOnDisconnect: false };
const signature64 = bytesToBase64(new Uint8Array(64).fill(7));
// The generator of P-256, uncompressed: a point of the curve.
const share65 = bytesToBase64(p256.Point.BASE.toBytes(false));
const confirm32 = bytesToBase64(new Uint8Array(32).fill(9));

const hello: HelloMessage = {
  kind: 'hello',
  controllerDeviceId: '123456789',
  controllerAlias: 'Notebook',
  publicKey: 'MFkw',
  requestedMode: 'desktop',
  trustRequested: false,
  nonce: '00112233445566778899aabb',
  appVersion: '1.2.3',
  isPortable: false,
};

// One valid message of every kind, and what the receiving side is.
const valid: Record<string, [Record<string, unknown>, 'host' | 'viewer' | 'both']> = {
  hello: [hello, 'host'],
  challenge: [
    { kind: 'challenge', challenge: 'c', hostDeviceId: '987654321', hostAlias: 'PC', hostPublicKey: 'k', trustedAlready: false, requirePassword: true, unattendedEnabled: true, appVersion: '1.2.3', isPortable: false, hostSignature: signature64 },
    'viewer',
  ],
  auth: [{ kind: 'auth', challenge: 'c', signature: 's', passwordShare: share65, trustRequested: true }, 'host'],
  passwordExchange: [{ kind: 'passwordExchange', share: share65, confirm: confirm32 }, 'viewer'],
  passwordConfirm: [{ kind: 'passwordConfirm', confirm: confirm32 }, 'host'],
  authResult: [{ kind: 'authResult', status: 'accepted', permissions, trusted: true, monitors: [], activeMonitorId: 'screen:0', elevationEnabled: false, privacyCurtainActive: false }, 'viewer'],
  monitors: [{ kind: 'monitors', monitors: [{ id: 'screen:0' }], activeMonitorId: 'screen:0' }, 'viewer'],
  permissions: [{ kind: 'permissions', permissions }, 'viewer'],
  switchMonitor: [{ kind: 'switchMonitor', monitorId: 'screen:1' }, 'host'],
  quality: [{ kind: 'quality', preset: 'balanced', fps: 60 }, 'host'],
  clipboard: [{ kind: 'clipboard', text: 'x', hash: 'ab', ts: 1 }, 'both'],
  chat: [{ kind: 'chat', id: '0011223344556677', authorName: 'Ana', text: 'oi', timestamp: 5 }, 'both'],
  sysAction: [{ kind: 'sysAction', action: 'privacyCurtain', enabled: true }, 'host'],
  fmReq: [{ kind: 'fmReq', reqId: 'r1', op: 'delete', paths: ['C:\\a'] }, 'host'],
  fmRes: [{ kind: 'fmRes', reqId: 'r1', ok: true, deleted: 1 }, 'viewer'],
  fmFilePush: [{ kind: 'fmFilePush', transferId: 't', targetDir: '__desktop__', fileInfo: { id: 'f', name: 'a', size: 1, hash: 'h' } }, 'host'],
  dropNotify: [{ kind: 'dropNotify', targetDir: 'C:\\', count: 7, names: ['1', '2', '3', '4', '5'] }, 'host'],
  wolRelay: [{ kind: 'wolRelay', macAddress: 'AA:BB:CC:DD:EE:FF' }, 'host'],
  p2pUpdateRequest: [{ kind: 'p2pUpdateRequest', remoteIsPortable: true }, 'host'],
  p2pUpdateOffer: [{ kind: 'p2pUpdateOffer', version: '1.3.0', changelog: '', transferId: 'upd-00', sha256: 'ff', isInstaller: true, fileInfo: {} }, 'both'],
  p2pUpdateApplying: [{ kind: 'p2pUpdateApplying', version: '1.3.0' }, 'viewer'],
  systemVolume: [{ kind: 'systemVolume', action: 'set', level: 40 }, 'host'],
  systemVolumeState: [{ kind: 'systemVolumeState', level: 40, muted: false }, 'viewer'],
  powerTimer: [{ kind: 'powerTimer', action: 'cancel' }, 'host'],
  powerTimerState: [{ kind: 'powerTimerState', active: false, action: null, remainingSeconds: null, targetEpochMs: null }, 'viewer'],
  tunnelExport: [{ kind: 'tunnelExport', reqId: 'x1', export: { id: 'e', name: 'TCP 22', port: 22, protocol: 'tcp', generation: 1 } }, 'host'],
  tunnelExportResult: [{ kind: 'tunnelExportResult', reqId: 'x1', ok: false, error: 'Tunnel is disabled' }, 'viewer'],
  bye: [{ kind: 'bye', reason: 'Sessão encerrada' }, 'both'],
};

function sample(kind: string): Record<string, unknown> {
  const entry = valid[kind];
  if (entry === undefined) throw new Error(`no sample of ${kind}`);
  return entry[0];
}

describe('control message table', () => {
  it('has one valid sample for every kind and no kind without one', () => {
    expect(Object.keys(valid).sort()).toEqual([...CONTROL_KINDS].sort());
  });

  it.each(Object.entries(valid))('%s is valid and reaches only its receiver', (_kind, [message, receiver]) => {
    expect(isControlMessage(message)).toBe(true);
    expect(isControlMessageFor('host', message)).toBe(receiver !== 'viewer');
    expect(isControlMessageFor('viewer', message)).toBe(receiver !== 'host');
  });

  const broken = (kind: string, patch: Record<string, unknown>) => ({ ...sample(kind), ...patch });
  it.each<[string, unknown]>([
    ['hello with a mode outside the list', broken('hello', { requestedMode: 'admin' })],
    ['hello with a nonce of 23 bytes', broken('hello', { nonce: '00112233445566778899aabbcc'.slice(0, 46) })],
    ['hello with an upper-case nonce', broken('hello', { nonce: '00112233445566778899AABB' })],
    ['hello without nonce', broken('hello', { nonce: undefined })],
    ['hello with a numeric MAC address', broken('hello', { macAddress: 12 })],
    ['challenge with a signature of 63 bytes', broken('challenge', { hostSignature: bytesToBase64(new Uint8Array(63)) })],
    ['challenge with a signature of 65 bytes', broken('challenge', { hostSignature: bytesToBase64(new Uint8Array(65)) })],
    ['challenge with a signature that is not base64', broken('challenge', { hostSignature: '*'.repeat(86) + '==' })],
    ['auth without trust wish', broken('auth', { trustRequested: undefined })],
    ['auth with a numeric password', broken('auth', { password: 1234 })],
    ['auth with a share of 64 bytes', broken('auth', { passwordShare: bytesToBase64(new Uint8Array(64).fill(4)) })],
    ['auth with a share in compressed form', broken('auth', { passwordShare: bytesToBase64(p256.Point.BASE.toBytes(true)) })],
    ['passwordExchange with a share that is not base64', broken('passwordExchange', { share: '*'.repeat(88) })],
    ['passwordExchange with a confirmation of 31 bytes', broken('passwordExchange', { confirm: bytesToBase64(new Uint8Array(31)) })],
    ['passwordExchange without a confirmation', broken('passwordExchange', { confirm: undefined })],
    ['passwordConfirm with a confirmation in a non-canonical form', broken('passwordConfirm', { confirm: confirm32.replace(/=$/, 'A') })],
    ['rejected authResult without reason', { kind: 'authResult', status: 'rejected' }],
    ['accepted authResult without permissions', broken('authResult', { permissions: undefined })],
    ['accepted authResult with a permission missing', broken('authResult', { permissions: { ...permissions, tunnels: undefined } })],
    ['authResult with an unknown status', { kind: 'authResult', status: 'maybe', reason: 'x' }],
    ['quality with an unknown preset', broken('quality', { preset: 'max' })],
    ['clipboard without a time', broken('clipboard', { ts: undefined })],
    ['sysAction with an unknown action', broken('sysAction', { action: 'format' })],
    ['fmReq with an unknown op', broken('fmReq', { op: 'chmod' })],
    ['fmReq with a path list of numbers', broken('fmReq', { paths: [1] })],
    ['dropNotify with six names', broken('dropNotify', { names: ['1', '2', '3', '4', '5', '6'] })],
    ['tunnelExport without export', broken('tunnelExport', { export: undefined })],
    ['tunnelExportResult without ok', broken('tunnelExportResult', { ok: undefined })],
    ['an unknown kind', { kind: 'shell', command: 'x' }],
    ['a kind named after an object member', { kind: 'constructor' }],
    ['an array', ['hello']],
  ])('refuses %s', (_name, message) => {
    expect(isControlMessage(message)).toBe(false);
  });

  it.each<[string, unknown]>([
    ['need-password with a reason', { kind: 'authResult', status: 'need-password', reason: 'Senha necessária' }],
    ['pending-consent without anything else', { kind: 'authResult', status: 'pending-consent' }],
    ['challenge without a host signature', broken('challenge', { hostSignature: undefined })],
    ['hello with its optional addresses', broken('hello', { macAddress: 'AA', broadcastIp: '10.0.0.255' })],
  ])('admits %s', (_name, message) => {
    expect(isControlMessage(message)).toBe(true);
  });

  it('never throws on any value, nor on any members of a known kind', () => {
    fc.assert(
      fc.property(fc.oneof(fc.anything(), fc.dictionary(fc.string(), fc.anything()).map((m) => ({ ...m }))), (value) => {
        isControlMessage(value);
        isControlMessageFor('host', value);
      }),
      { numRuns: 500 },
    );
    fc.assert(
      fc.property(fc.constantFrom(...CONTROL_KINDS), fc.dictionary(fc.string({ maxLength: 20 }), fc.anything()), (kind, members) => {
        isControlMessage({ ...members, kind });
      }),
      { numRuns: 500 },
    );
  });
});

describe('host challenge records', () => {
  let counter = 0;
  const book = () => new HostChallenges(() => '987654321', (bytes) => String(counter++ % 10).repeat(bytes * 2));
  const auth = (challenge: string): AuthMessage => ({ kind: 'auth', challenge, signature: 's', trustRequested: false });

  it('makes the challenge from the host id, the peer id and 48 hexadecimal digits', () => {
    const record = new HostChallenges(() => '987654321').onHello('peer-a', hello);
    expect(record.challenge).toMatch(/^987654321:peer-a:[0-9a-f]{48}$/);
  });

  // Steps on one book: a hello or a leave of a peer, then the auth of peer-a echoing
  // the challenge made by the n-th hello (-1: one never made).
  type Step = ['hello' | 'leave' | 'auth', string];
  it.each<[string, Step[], number, boolean]>([
    ['auth without hello', [], -1, false],
    ['auth echoing another challenge', [['hello', 'peer-a']], -1, false],
    ['auth echoing the first of two hellos', [['hello', 'peer-a'], ['hello', 'peer-a']], 0, false],
    ['auth echoing the second of two hellos', [['hello', 'peer-a'], ['hello', 'peer-a']], 1, true],
    ["auth echoing another peer's challenge", [['hello', 'peer-b'], ['hello', 'peer-a']], 0, false],
    ['auth after the peer left', [['hello', 'peer-a'], ['leave', 'peer-a']], 0, false],
    ['auth after another peer left', [['hello', 'peer-a'], ['leave', 'peer-b']], 0, true],
    ['a second auth with the same challenge (after need-password)', [['hello', 'peer-a'], ['auth', 'peer-a']], 0, true],
  ])('%s', (_name, steps, echoed, accepted) => {
    const b = book();
    const made: string[] = [];
    for (const [step, peer] of steps) {
      if (step === 'hello') made.push(b.onHello(peer, hello).challenge);
      else if (step === 'leave') b.forget(peer);
      else b.check(peer, auth(made[0] ?? ''));
    }
    const challenge = echoed < 0 ? '987654321:peer-a:' + 'f'.repeat(48) : (made[echoed] as string);
    expect(b.check('peer-a', auth(challenge)) !== null).toBe(accepted);
  });

  it('keeps the rejection text of a stale challenge', () => {
    expect(INVALID_CHALLENGE_REASON).toBe('Desafio inválido ou expirado.');
  });

  it.each<[Partial<HelloMessage>, string, string]>([
    [{ controllerDeviceId: '123 456 789 0', controllerAlias: 'Notebook' }, '123456789', 'Notebook'],
    [{ controllerDeviceId: 'abc', controllerAlias: '' }, '', 'Dispositivo Remoto'],
    [{ controllerDeviceId: '12', controllerAlias: '   ' }, '12', 'Dispositivo Remoto'],
    [{ controllerAlias: 'x'.repeat(70) }, '123456789', 'x'.repeat(64)],
  ])('remembers the normalised controller %j', (patch, deviceId, alias) => {
    const record = book().onHello('peer-a', { ...hello, ...patch });
    expect([record.controllerDeviceId, record.controllerAlias, record.nonce]).toEqual([deviceId, alias, hello.nonce]);
  });
});

describe('signatures', () => {
  it('verifies the signed challenge against the key of the hello, and nothing else', async () => {
    const pair = await loadOrCreateKeyPair();
    const other = await loadOrCreateKeyPair();
    const record = new HostChallenges(() => '987654321').onHello('peer-a', { ...hello, publicKey: pair.publicKeySpki });
    const signature = await signAuthChallenge(pair.privateKey, record.challenge);
    expect(isSignatureBase64(signature)).toBe(true);
    const auth: AuthMessage = { kind: 'auth', challenge: record.challenge, signature, trustRequested: false };
    expect(await verifyAuthSignature(record, auth)).toBe(true);
    expect(await verifyAuthSignature({ ...record, publicKey: other.publicKeySpki }, auth)).toBe(false);
    expect(await verifyAuthSignature({ ...record, challenge: record.challenge + 'x' }, auth)).toBe(false);
  });

  it('builds the host proof text from nonce, challenge and fingerprint', async () => {
    const sdp = 'v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 AB:CD:EF\r\n';
    const fingerprint = descriptionFingerprint(sdp);
    expect(fingerprint).toBe('sha-256 AB:CD:EF');
    const text = hostProofText('00112233445566778899aabb', '987654321:peer-a:ff', fingerprint as string);
    expect(text).toBe('pexolan-host-proof-v1:00112233445566778899aabb:987654321:peer-a:ff:sha-256 AB:CD:EF');
    const pair = await loadOrCreateKeyPair();
    const signature = await signChallenge(pair.privateKey, text);
    expect(isControlMessage({ ...sample('challenge'), hostSignature: signature })).toBe(true);
    expect(await verifyChallengeSignature(pair.publicKeySpki, text, signature)).toBe(true);
    expect(await verifyChallengeSignature(pair.publicKeySpki, text.replace('AB:CD', 'AB:CE'), signature)).toBe(false);
  });

  it('reads any description without throwing', () => {
    fc.assert(
      fc.property(fc.array(fc.oneof(fc.string(), fc.string().map((v) => `a=fingerprint:${v}`))), (lines) => {
        const found = descriptionFingerprint(lines.join('\r\n'));
        expect(found === null || lines.some((line) => line.includes(found))).toBe(true);
      }),
      { numRuns: 300 },
    );
  });

  it.each<[string, string | null]>([
    ['v=0\na=fingerprint:sha-256 11:22\n', 'sha-256 11:22'],
    ['v=0\r\nm=audio 9\r\n', null],
    ['a=fingerprint:sha-256 11:22\r\na=fingerprint:sha-256 11:23\r\n', null],
    ['a=fingerprint:\r\n', null],
  ])('reads the fingerprint of %j', (sdp, fingerprint) => {
    expect(descriptionFingerprint(sdp)).toBe(fingerprint);
  });
});
