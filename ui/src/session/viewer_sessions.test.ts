import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CONTROL_KINDS } from './control_protocol';
import { encodeCursorSyncFrame } from './remote_control_messages';
import { MAX_CURSOR_IMAGES } from './host_screen';
import { MAX_CHAT_MESSAGES } from './viewer_keeps';
import type { DeviceKeyPair } from '../core/identity';
import { bytesToBase64 } from '../core/identity';
import { scalarBytes } from './password_exchange';
import { vaultScalars } from '../../test/support/password_verifier.mjs';
import { HOST_ID, PASSWORD_SALT, RIGHT_PASSWORD, hostVault, trustedEntry, viewerKeyPairs } from '../../test/support/host_world';
import { HOST_PEER, VIEWER_ID, VIEWER_PEER, viewerWorld, type ViewerWorldOptions } from '../../test/support/viewer_world';
import { sha } from '../../test/support/fake_files';
import {
  CONNECT_TIMEOUT_MS,
  LAN_HANDSHAKE_MS,
  TEXT_INVALID_ID,
  TEXT_NOT_FOUND,
} from './viewer_sessions';

// What the user reads when a host does not prove itself: the texts themselves, so a
// change to one is seen here.
const TEXT_HOST_PROOF_FAILED = 'O computador remoto não comprovou sua identidade. A conexão foi interrompida e nada foi enviado.';
const TEXT_PASSWORD_WITHHELD = 'O computador remoto pediu uma senha, mas sua identidade não pôde ser comprovada. A senha não foi enviada.';
const TEXT_HOST_KEY_CHANGED =
  'A identidade deste computador remoto não confere com a da última conexão. A conexão foi interrompida e nada foi enviado. Se ele foi reinstalado, remova-o do histórico e conecte de novo.';
const TEXT_PASSWORD_UNPROVEN =
  'Este dispositivo não comprovou conhecer a senha: a senha está incorreta ou este não é o computador esperado. A conexão foi encerrada por segurança.';

type World = Awaited<ReturnType<typeof viewerWorld>>;

const settled = (s: { phase: string }) => s.phase !== 'connecting' && s.phase !== 'authenticating';

async function connect(options: ViewerWorldOptions, password?: string) {
  const w = await viewerWorld(options);
  const id = await w.sessions.connectToDevice(HOST_ID, { password });
  return { w, id, end: await w.until(id, settled) };
}

const hexOf = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const hostKey = (w: World) => w.world.hostKeys.publicKeySpki;
const pinOf = (w: World) => w.vault().recentPeers.find((p) => p.deviceId === HOST_ID)?.publicKey ?? null;

afterEach(() => void vi.useRealTimers());

describe('what the viewer keeps of what the host sends', () => {
  const chat = (n: number) => ({ kind: 'chat', id: `m${n}`, authorName: 'Host', text: `t${n}`, timestamp: n });
  const cursorImage = (imageId: string) => ({ type: 'cursorImage', mediaId: 'screen:0', imageId, width: 2, height: 2, hotX: 1, hotY: 0, pngBase64: 'QUJD' });
  it.each<[string, (w: World, n: number) => void, (w: World, id: string) => string[], string[]]>([
    [
      'chat messages: the newest',
      (w, n) => w.rooms.handlers?.control(HOST_PEER, chat(n)),
      (w, id) => (w.session(id).chatMessages as { text: string }[]).map((m) => m.text),
      Array.from({ length: MAX_CHAT_MESSAGES }, (_, i) => `t${3000 - MAX_CHAT_MESSAGES + i}`),
    ],
    [
      'cursor images: the newest 128',
      (w, n) => w.rooms.handlers?.rc(HOST_PEER, cursorImage(`c${n}`)),
      (w, id) => Object.keys(w.session(id).cursorImages as Record<string, unknown>),
      Array.from({ length: MAX_CURSOR_IMAGES }, (_, i) => `c${3000 - MAX_CURSOR_IMAGES + i}`),
    ],
  ])('%s, however many come', async (_name, send, kept, expected) => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    for (let n = 0; n < 3000; n++) send(w, n);
    expect(kept(w, id)).toEqual(expected);
  });

  it('a cursor image sent again is the newest, and an own chat message counts too', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    for (let n = 0; n < MAX_CURSOR_IMAGES; n++) w.rooms.handlers?.rc(HOST_PEER, cursorImage(`c${n}`));
    w.rooms.handlers?.rc(HOST_PEER, cursorImage('c0'));
    w.rooms.handlers?.rc(HOST_PEER, cursorImage('late'));
    const images = Object.keys(w.session(id).cursorImages as Record<string, unknown>);
    expect(images).toHaveLength(MAX_CURSOR_IMAGES);
    expect(images).not.toContain('c1');
    expect(images.slice(-2)).toEqual(['c0', 'late']);
    for (let n = 0; n < MAX_CHAT_MESSAGES; n++) w.rooms.handlers?.control(HOST_PEER, chat(n));
    w.sessions.sendChatMessage(id, 'mine');
    const texts = (w.session(id).chatMessages as { text: string }[]).map((m) => m.text);
    expect(texts).toHaveLength(MAX_CHAT_MESSAGES);
    expect(texts.at(-1)).toBe('mine');
  });
});

describe('connecting by code to the host', () => {
  it.each([
    ['111-222-333', null],
    ['111 222 333', null],
    ['11122233', TEXT_INVALID_ID],
    ['abc', TEXT_INVALID_ID],
  ])('the id text %s', async (text, error) => {
    const w = await viewerWorld();
    const opened = w.sessions.connectToDevice(text, {});
    if (error === null) await expect(opened).resolves.toMatch(/^[0-9a-f]{24}$/);
    else await expect(opened).rejects.toThrow(error);
  });

  it('refuses its own id and reuses an open session', async () => {
    const w = await viewerWorld();
    await expect(w.sessions.connectToDevice('444555666', {})).rejects.toThrow('Este é o ID deste próprio computador.');
    const first = await w.sessions.connectToDevice(HOST_ID, {});
    expect(await w.sessions.connectToDevice(HOST_ID, {})).toBe(first);
    expect(w.rooms.requests).toHaveLength(1);
  });

  it('is admitted by password and pins the key the host proved', async () => {
    const { w, end } = await connect({}, RIGHT_PASSWORD);
    expect(end.phase).toBe('connected');
    // The password itself never goes out: a share of the exchange does.
    expect(w.rooms.sentKinds('auth').map((s) => [s.message.password, typeof s.message.passwordShare])).toEqual([[undefined, 'string']]);
    expect(w.rooms.sentKinds('passwordConfirm')).toHaveLength(1);
    await vi.waitFor(() => expect(pinOf(w)).toBe(hostKey(w)));
  });
});

// Who answers the viewer's "hello", what the viewer has pinned, and what follows.
describe('the host check', () => {
  const cases: {
    name: string;
    peers: string[];
    pin: 'host' | 'none';
    hostProves?: boolean;
    // The host trusts this viewer but asks a password of trusted viewers.
    passwordForTrusted?: boolean;
    phase: string;
    error?: string;
    authTo: string[];
    passwordSent: boolean;
  }[] = [
    { name: 'pinned host proves itself', peers: [HOST_PEER], pin: 'host', phase: 'connected', authTo: [HOST_PEER], passwordSent: true },
    { name: 'pinned, an impostor with its own key', peers: ['own-key'], pin: 'host', phase: 'error', error: TEXT_HOST_KEY_CHANGED, authTo: [], passwordSent: false },
    { name: 'pinned, the host key copied with a replayed proof', peers: ['copied-replay'], pin: 'host', phase: 'error', error: TEXT_HOST_PROOF_FAILED, authTo: [], passwordSent: false },
    { name: 'pinned, the host key copied without a proof', peers: ['copied-bare'], pin: 'host', phase: 'error', error: TEXT_HOST_PROOF_FAILED, authTo: [], passwordSent: false },
    { name: 'pinned, the real host gives no proof', peers: [HOST_PEER], pin: 'host', hostProves: false, phase: 'error', error: TEXT_HOST_PROOF_FAILED, authTo: [], passwordSent: false },
    { name: 'no pin, the host key copied with a replayed proof', peers: ['copied-replay'], pin: 'none', phase: 'error', error: TEXT_HOST_PROOF_FAILED, authTo: [], passwordSent: false },
    { name: 'no pin, a host without proofs asks the user', peers: [HOST_PEER], pin: 'none', hostProves: false, phase: 'awaiting-consent', authTo: [HOST_PEER], passwordSent: false },
    { name: 'no pin, a host without proofs asks a password', peers: [HOST_PEER], pin: 'none', hostProves: false, passwordForTrusted: true, phase: 'error', error: TEXT_PASSWORD_WITHHELD, authTo: [HOST_PEER], passwordSent: false },
    { name: 'no pin, the copier without proof gets no password', peers: ['copied-bare'], pin: 'none', phase: 'authenticating', authTo: ['copied-bare'], passwordSent: false },
    { name: 'a viewer joined first blocks nothing', peers: ['other-viewer', HOST_PEER], pin: 'none', phase: 'connected', authTo: [HOST_PEER], passwordSent: true },
    { name: 'a challenge for another host code is passed over', peers: ['other-host', HOST_PEER], pin: 'host', phase: 'connected', authTo: [HOST_PEER], passwordSent: true },
  ];

  it.each(cases)('$name', async (c) => {
    const viewerKey = ((await viewerKeyPairs())[0] as DeviceKeyPair).publicKeySpki;
    const host = c.passwordForTrusted ? { vault: hostVault({ trustedControllers: [trustedEntry(viewerKey)], requirePasswordForTrusted: true }) } : {};
    const w = await viewerWorld({
      host,
      recent: { rememberedPassword: RIGHT_PASSWORD },
      room: () => ({ peers: c.peers }),
    });
    if (c.pin === 'host') {
      await w.controller.recordRecentPeer(HOST_ID, 'Escritório', 'desktop', hostKey(w));
    }
    if (c.hostProves === false) w.world.rooms.fingerprint = null;
    const id = await w.sessions.connectToDevice(HOST_ID, {});
    if (c.phase === 'authenticating') await vi.waitFor(() => expect(w.rooms.sentKinds('auth')).toHaveLength(1));
    const end = c.phase === 'authenticating' ? w.session(id) : await w.until(id, settled);
    expect(end.phase).toBe(c.phase);
    if (c.error !== undefined) expect(end.errorMessage).toBe(c.error);
    expect(w.rooms.sentKinds('hello').map((s) => s.peerId)).toEqual(c.peers);
    const auths = w.rooms.sentKinds('auth');
    expect(auths.map((s) => s.peerId)).toEqual(c.authTo);
    expect(auths.some((s) => s.message.passwordShare !== undefined)).toBe(c.passwordSent);
    expect(auths.some((s) => s.message.password !== undefined)).toBe(false);
    if (c.phase !== 'connected') expect(pinOf(w)).toBe(c.pin === 'host' ? hostKey(w) : null);
  });
});

// No key pinned for the host, and an impostor that proves a key of its own answers
// first: whatever password the viewer holds, nothing that reveals it goes out.
describe('no pin, an impostor answers first', () => {
  const rows: { name: string; impostor: string; given?: string; remembered?: boolean; typedAt?: string }[] = [
    { name: 'a remembered password', impostor: 'impostor-asks', remembered: true },
    { name: 'a password given when connecting', impostor: 'impostor-asks', given: RIGHT_PASSWORD },
    { name: 'a password typed when asked', impostor: 'impostor-asks', typedAt: 'awaiting-password' },
    { name: 'a password typed in the consent fall-back', impostor: 'impostor-consent', typedAt: 'awaiting-consent' },
    { name: 'an impostor that admits the share at once', impostor: 'impostor-admits', remembered: true },
  ];

  it.each(rows)('$name', async (row) => {
    const w = await viewerWorld({ ...(row.remembered ? { recent: { rememberedPassword: RIGHT_PASSWORD } } : {}), room: () => ({ peers: [row.impostor] }) });
    const id = await w.sessions.connectToDevice(HOST_ID, row.given === undefined ? {} : { password: row.given });
    if (row.typedAt !== undefined) {
      await w.until(id, (s) => s.phase === row.typedAt);
      await w.sessions.submitSessionPassword(id, RIGHT_PASSWORD);
    }
    const end = await w.until(id, (s) => s.phase === 'error');
    expect(end.errorMessage).toBe(TEXT_PASSWORD_UNPROVEN);
    expect(pinOf(w)).toBeNull();
    const toImpostor = w.rooms.sent.filter((m) => m.peerId === row.impostor).map((m) => m.message);
    expect(toImpostor.map((m) => m.kind)).toEqual(['hello', 'auth', ...(row.typedAt ? ['auth'] : [])]);
    expect(toImpostor.some((m) => typeof m.passwordShare === 'string')).toBe(true);
    const { key, w0, w1 } = await vaultScalars(RIGHT_PASSWORD, PASSWORD_SALT, VIEWER_ID, HOST_ID);
    const secrets = [RIGHT_PASSWORD, bytesToBase64(key), hexOf(key), ...[w0, w1].flatMap((v) => [v.toString(16), v.toString(), bytesToBase64(scalarBytes(v))])];
    const wire = JSON.stringify(toImpostor);
    for (const secret of secrets) expect(wire).not.toContain(secret);
    expect(toImpostor.some((m) => 'password' in m)).toBe(false);
  });
});

describe('finding the room', () => {
  const lanPeer = (token: string) => ({
    deviceId: HOST_ID,
    alias: 'Escritório',
    os: 'linux',
    ip: '10.99.0.1',
    lanToken: token,
    updatePort: 0,
    macAddress: '',
    broadcastIp: '',
    lastSeenMs: 1,
  });

  it.each([
    ['a 64-character token is tried on the LAN', 'ab'.repeat(32), ['lan']],
    ['a 63-character token is not tried', 'a'.repeat(63), ['internet']],
    ['an upper-case token is not tried', 'AB'.repeat(32), ['internet']],
  ])('%s', async (_name, token, rooms) => {
    const { w, end } = await connect({ lanPeers: [lanPeer(token)] }, RIGHT_PASSWORD);
    expect(end.phase).toBe('connected');
    expect(w.rooms.requests.map((r) => (r.lan === null ? 'internet' : 'lan'))).toEqual(rooms);
    if (rooms[0] === 'lan') expect(w.rooms.requests[0]?.lan?.endpoint).toBe('ws://10.99.0.1:49154/');
  });

  // The page's view of the LAN list follows the native one by an event: a host the
  // native side lists with its token, but the page has not heard of yet, is tried on
  // the LAN too.
  it.each([
    ['not yet in the page\'s list', [], ['lan']],
    ['listed in the page without its token yet', [lanPeer('')], ['lan']],
  ])('a host %s is looked up in the native list', async (_name, pageList, rooms) => {
    const w = await viewerWorld({ lanPeers: pageList });
    w.shell.answer('get_lan_discovered_peers', [lanPeer('ab'.repeat(32))]);
    const id = await w.sessions.connectToDevice(HOST_ID, { password: RIGHT_PASSWORD });
    expect((await w.until(id, settled)).phase).toBe('connected');
    expect(w.rooms.requests.map((r) => (r.lan === null ? 'internet' : 'lan'))).toEqual(rooms);
  });

  it('falls back to the relays when the LAN room cannot be prepared', async () => {
    const { w, end } = await connect({ lanPeers: [lanPeer('ab'.repeat(32))], room: () => ({ peers: [HOST_PEER], lanFails: true }) }, RIGHT_PASSWORD);
    expect(end.phase).toBe('connected');
    expect(w.rooms.requests.map((r) => r.lan === null)).toEqual([false, true]);
    expect(w.logs).toContain('WARN Direct LAN signaling failed; using Internet signaling');
  });

  it('leaves a silent LAN room after 5 s for the relays', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = await viewerWorld({
      lanPeers: [lanPeer('ab'.repeat(32))],
      room: (r) => ({ peers: r.lan === null ? [HOST_PEER] : ['other-viewer'] }),
    });
    const id = await w.sessions.connectToDevice(HOST_ID, { password: RIGHT_PASSWORD });
    await w.rooms.joined(1);
    await w.until(id, (s) => s.transport === 'lan');
    await vi.advanceTimersByTimeAsync(LAN_HANDSHAKE_MS - 1);
    expect(w.rooms.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await w.rooms.joined(2);
    expect(w.rooms.left).toEqual(['lan']);
    expect((await w.until(id, settled)).phase).toBe('connected');
  });

  it.each([
    ['nobody joins', []],
    ['only another viewer joins', ['other-viewer']],
  ])('times out after 40 s when %s', async (_name, peers) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = await viewerWorld({ room: () => ({ peers }) });
    const id = await w.sessions.connectToDevice(HOST_ID, {});
    await w.rooms.joined(1);
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS - 1);
    expect(settled(w.session(id))).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.session(id)).toMatchObject({ phase: 'error', statusMessage: 'Tempo esgotado', errorMessage: TEXT_NOT_FOUND });
  });
});

describe('new network settings', () => {
  it('a session under way leaves its room and, reconnected, is admitted again over a new one', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    expect(await w.sessions.leaveRooms()).toEqual([id]);
    expect(w.rooms.left).toEqual(['internet, its connections closed']);
    await w.sessions.reconnectSession(id);
    await w.rooms.joined(2);
    expect((await w.until(id, (s) => s.phase === 'connected')).phase).toBe('connected');
  });

  it('a session that timed out leaves its room and is not reconnected', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = await viewerWorld({ room: () => ({ peers: [] }) });
    const id = await w.sessions.connectToDevice(HOST_ID, {});
    await w.rooms.joined(1);
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS);
    expect(w.session(id).phase).toBe('error');
    expect(await w.sessions.leaveRooms()).toEqual([]);
    expect(w.rooms.left).toEqual(['internet, its connections closed']);
  });
});

describe('the viewer half of the handshake', () => {
  it('a wrong password to the pinned host asks again with reason wrong-password, and a typed password admits', async () => {
    const w = await viewerWorld({});
    await w.controller.recordRecentPeer(HOST_ID, 'Escritório', 'desktop', hostKey(w));
    const id = await w.sessions.connectToDevice(HOST_ID, { password: 'wrong' });
    const end = await w.until(id, settled);
    expect(end).toMatchObject({ phase: 'awaiting-password', authPromptReason: 'wrong-password' });
    // The viewer found the mismatch itself: no confirmation went to the host, which
    // counted the exchange as a guess when it started.
    expect(w.rooms.sentKinds('passwordConfirm')).toHaveLength(0);
    expect(w.world.shell.commands().filter((c) => c.endsWith('_password_exchange'))).toEqual(['start_password_exchange']);
    await w.sessions.submitSessionPassword(id, RIGHT_PASSWORD);
    expect((await w.until(id, (s) => s.phase === 'connected')).phase).toBe('connected');
  });

  it('closing sends bye and hands the tab back', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    await w.sessions.closeSession(id);
    expect(w.rooms.sentKinds('bye').map((s) => s.message.reason)).toEqual(['Desconectado']);
    expect(w.controller.getSnapshot().activeTab).toBe('dashboard');
    expect(w.controller.getSnapshot().sessions[id]).toBeUndefined();
  });

  it('never throws on any message from any peer', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    const message = fc.oneof(
      fc.anything(),
      fc.record({ kind: fc.constantFrom(...CONTROL_KINDS), status: fc.string(), reason: fc.anything(), monitors: fc.anything() }),
    );
    await fc.assert(
      fc.asyncProperty(fc.constantFrom(HOST_PEER, 'x'), message, async (peer, m) => {
        await w.sessions.handleClientControlMessage(id, peer, m);
      }),
      { numRuns: 300 },
    );
  });
});

describe('tunnel forwards', () => {
  const opened = async () => {
    const r = await connect({}, RIGHT_PASSWORD);
    r.w.shell.answer('connect_port_tunnel', { id: 'fwd-1', port: 15022 });
    return r;
  };

  it('the host exports the port before the local end opens', async () => {
    const { w, id } = await opened();
    await w.sessions.connectTunnelForward(id, 22, 0, 'SSH');
    const hostExports = w.world.shell.argsOf('configure_port_tunnels').at(-1)?.exports as unknown[];
    const [local] = w.shell.argsOf('connect_port_tunnel');
    expect(hostExports).toContainEqual(local?.export);
    expect(local).toMatchObject({ peer: HOST_PEER, port: 0, export: { name: 'SSH', port: 22, protocol: 'tcp' } });
    // One scope for the session, of the 32 id characters the native tunnels take.
    const [configured] = w.shell.argsOf('configure_port_tunnels');
    expect(configured?.scope).toMatch(/^[0-9a-f]{32}$/);
    expect(local?.scope).toBe(configured?.scope);
    expect(String(configured?.scope).startsWith(id.replace(/-/g, ''))).toBe(true);
    expect(w.session(id).tunnels).toEqual([{ id: 'fwd-1', ownerPeerId: HOST_PEER, name: 'SSH', remotePort: 22, localPort: 15022, listening: true }]);
  });

  // The host's page drops the viewer from its own tunnel peers; the forwards here
  // would stay listening for a tunnel that can no longer open, so they go too.
  it('the host taking the tunnels away closes the forwards here; giving them back allows the host again', async () => {
    const { w, id } = await opened();
    await w.sessions.connectTunnelForward(id, 22, 0, 'SSH');
    const scope = w.shell.argsOf('configure_port_tunnels')[0]?.scope;
    await w.world.controller.updateHostControllerPermissions(VIEWER_PEER, { tunnels: false });
    await vi.waitFor(() => expect(w.session(id).tunnels).toEqual([]));
    expect(w.shell.argsOf('configure_port_tunnels').at(-1)).toEqual({ scope, exports: [], peers: [] });
    await w.world.controller.updateHostControllerPermissions(VIEWER_PEER, { tunnels: true });
    await vi.waitFor(() => expect(w.shell.argsOf('configure_port_tunnels').at(-1)).toEqual({ scope, exports: [], peers: [HOST_PEER] }));
  });

  it('the scope is a tunnel id the native side takes, the same for the scope and its forwards', async () => {
    const { w, id } = await opened();
    await w.sessions.connectTunnelForward(id, 22, 0, 'SSH');
    const configured = w.shell.argsOf('configure_port_tunnels').map((a) => a.scope);
    const [local] = w.shell.argsOf('connect_port_tunnel');
    expect(configured.length).toBeGreaterThan(0);
    for (const scope of [...configured, local?.scope]) expect(scope).toMatch(/^[0-9a-f]{32}$/);
    expect(new Set([...configured, local?.scope]).size).toBe(1);
  });

  it.each([
    ['refuses with its error', (w: World) => void w.world.shell.fail('configure_port_tunnels', 'Tunnel is disabled'), 'Tunnel is disabled'],
    ['stays silent for 12 s', (w: World) => void (w.world.rooms.deliver = null), 'O computador remoto não aceitou o túnel.'],
  ])('a host that %s fails the forward and opens nothing', async (_name, hostFault, error) => {
    const { w, id } = await opened();
    hostFault(w);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const forward = w.sessions.connectTunnelForward(id, 22, 0);
    const failed = expect(forward).rejects.toThrow(error);
    await vi.advanceTimersByTimeAsync(12000);
    await failed;
    expect(w.shell.argsOf('connect_port_tunnel')).toEqual([]);
    expect(w.session(id).tunnels).toEqual([]);
  });
});

describe('viewer actions', () => {
  const cases: {
    name: string;
    act: (w: World, id: string) => void;
    sent: Record<string, unknown>[];
    shows: Record<string, unknown>;
  }[] = [
    { name: 'switching the monitor', act: (w, id) => w.sessions.switchMonitor(id, 'screen:1'), sent: [{ kind: 'switchMonitor', monitorId: 'screen:1' }], shows: { activeMonitorId: 'screen:1' } },
    { name: 'a quality preset', act: (w, id) => w.sessions.setSessionQuality(id, 'speed'), sent: [{ kind: 'quality', preset: 'speed' }], shows: { qualityPreset: 'speed' } },
    { name: 'the privacy curtain', act: (w, id) => w.sessions.sendSystemAction(id, 'privacyCurtain', true), sent: [{ kind: 'sysAction', action: 'privacyCurtain', enabled: true }], shows: {} },
    { name: 'asking for elevation', act: (w, id) => w.sessions.requestRemoteControlElevation(id), sent: [{ kind: 'sysAction', action: 'requestElevation' }], shows: {} },
    { name: 'cancelling elevation', act: (w, id) => w.sessions.cancelRemoteControlElevation(id), sent: [{ kind: 'sysAction', action: 'cancelElevation' }], shows: {} },
    {
      name: 'a chat message, trimmed',
      act: (w, id) => w.sessions.sendChatMessage(id, '  olá  '),
      sent: [{ kind: 'chat', text: 'olá', authorName: 'Notebook' }],
      shows: { chatMessages: [expect.objectContaining({ sender: 'local', text: 'olá', authorName: 'Notebook' })] },
    },
    { name: 'a blank chat message', act: (w, id) => w.sessions.sendChatMessage(id, '   '), sent: [], shows: { chatMessages: [] } },
    {
      name: 'opening the chat panel',
      act: (w, id) => {
        w.controller.updateSession(id, { unreadChat: 3 });
        w.sessions.setSessionSubView(id, 'chat');
      },
      sent: [],
      shows: { subView: 'chat', unreadChat: 0 },
    },
    { name: 'the scale mode', act: (w, id) => w.sessions.setSessionScaleMode(id, 'original'), sent: [], shows: { scaleMode: 'original' } },
    { name: 'muting', act: (w, id) => w.sessions.toggleSessionMute(id), sent: [], shows: { audioMuted: true } },
    { name: 'clipboard sync off', act: (w, id) => w.sessions.toggleSessionClipboard(id), sent: [], shows: { clipboardSync: false } },
    {
      name: 'watching instead of controlling',
      act: (w, id) => w.sessions.toggleRemoteControlRequest(id),
      sent: [],
      shows: { mode: 'view', viewerControl: expect.objectContaining({ status: 'idle' }) },
    },
    {
      name: 'controlling again',
      act: (w, id) => {
        w.sessions.toggleRemoteControlRequest(id);
        w.sessions.toggleRemoteControlRequest(id);
      },
      sent: [],
      shows: { mode: 'desktop', viewerControl: expect.objectContaining({ status: 'active' }) },
    },
    { name: 'stopping control', act: (w, id) => w.sessions.stopRemoteControlViewer(id), sent: [], shows: { mode: 'desktop', viewerControl: expect.objectContaining({ status: 'idle' }) } },
  ];

  it.each(cases)('$name', async (c) => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    const before = w.rooms.sent.length;
    c.act(w, id);
    expect(w.rooms.sent.slice(before).map((s) => s.message)).toEqual(c.sent.map((m) => expect.objectContaining(m)));
    expect(w.session(id)).toMatchObject(c.shows);
  });

  it('remote input goes to the host only while controlling a connected session', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    w.sessions.sendRemoteControlInput(id, { kind: 'mouseMove', x: 0.5, y: 0.25 });
    w.sessions.toggleRemoteControlRequest(id);
    w.sessions.sendRemoteControlInput(id, { kind: 'releaseAll' });
    expect(w.rooms.rcSent).toEqual([{ peerId: HOST_PEER, message: { type: 'input', mediaId: 'screen:0', event: { kind: 'mouseMove', x: 0.5, y: 0.25 } } }]);
  });
});

describe('what the host sends besides control messages', () => {
  const cursor = (seq: number, x: number) =>
    encodeCursorSyncFrame(
      { type: 'cursorSync', mediaId: 'screen:0', active: true, visible: true, x, y: 0.5, cursorShape: 'text', hostBusy: false, actorPeerId: HOST_PEER, embeddedInVideo: false },
      seq,
    ) as Uint8Array;

  it('takes cursor frames in sequence order, a host restart included', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    const seen: number[] = [];
    for (const [seq, x] of [[10, 0.1], [9, 0.2], [11, 0.3], [5, 0.4], [20000, 0.5], [3, 0.6]] as const) {
      w.rooms.handlers?.payload(HOST_PEER, 'datagram', cursor(seq, x));
      seen.push(Math.round(((w.session(id).cursorSync as { x: number }).x) * 10));
    }
    expect(seen).toEqual([1, 1, 3, 3, 5, 6]);
    expect(w.session(id).viewerControl).toMatchObject({ cursorShape: 'text' });
  });

  it('ignores cursor frames and control state from a peer that is not the host', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    w.rooms.handlers?.payload('other-viewer', 'datagram', cursor(1, 0.9));
    w.rooms.handlers?.rc('other-viewer', { type: 'state', mediaId: 'screen:0', mouseEnabled: false, keyboardEnabled: false, cursorCaptured: true, hostBusy: true, cursorShape: 'default' });
    expect(w.session(id).cursorSync).toBeNull();
    expect(w.session(id).viewerControl).toMatchObject({ mouseEnabled: true, hostBusy: false });
  });

  it('an accept without gamepad input turns gamepads off and keeps what it leaves out', async () => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    w.rooms.handlers?.rc(HOST_PEER, {
      type: 'accept',
      mediaId: 'screen:0',
      mouseEnabled: true,
      keyboardEnabled: false,
      gamepadEnabled: false,
      cursorCaptured: true,
      hostBusy: false,
      cursorShape: 'pointer',
    });
    expect(w.session(id).viewerControl).toMatchObject({ gamepadEnabled: false, keyboardEnabled: false, adminEnabled: false, cursorShape: 'pointer', status: 'active' });
    w.rooms.handlers?.rc(HOST_PEER, { type: 'cursorImage', mediaId: 'screen:0', imageId: 'c1', width: 2, height: 2, hotX: 1, hotY: 0, pngBase64: 'QUJD' });
    expect((w.session(id).cursorImages as Record<string, unknown>).c1).toEqual({ imageId: 'c1', width: 2, height: 2, hotX: 1, hotY: 0, dataUrl: 'data:image/png;base64,QUJD' });
  });
});

describe('remote file requests', () => {
  it.each([
    ['an answer', (w: World, reqId: string) => w.rooms.handlers?.control(HOST_PEER, { kind: 'fmRes', reqId, ok: true, drives: [{ name: 'C:' }] }), { drives: [{ name: 'C:' }] }],
    ['a refusal', (w: World, reqId: string) => w.rooms.handlers?.control(HOST_PEER, { kind: 'fmRes', reqId, ok: false, error: 'Transferência de arquivos bloqueada pelo host.' }), 'Transferência de arquivos bloqueada pelo host.'],
    ['a refusal without text', (w: World, reqId: string) => w.rooms.handlers?.control(HOST_PEER, { kind: 'fmRes', reqId, ok: false }), 'Erro no sistema de arquivos remoto'],
    ['silence for 15 s', async () => void (await vi.advanceTimersByTimeAsync(15000)), 'Tempo limite aguardando sistema de arquivos remoto.'],
  ])('%s', async (_name, answer, outcome) => {
    const { w, id } = await connect({}, RIGHT_PASSWORD);
    w.world.rooms.deliver = null;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const asked = w.sessions.requestRemoteFm(id, { op: 'drives' });
    const reqId = w.rooms.sentKinds('fmReq').at(-1)?.message.reqId as string;
    const check = typeof outcome === 'string' ? expect(asked).rejects.toThrow(outcome) : expect(asked).resolves.toMatchObject(outcome);
    await answer(w, reqId);
    await check;
  });

  it('fails at once without a host', async () => {
    const w = await viewerWorld({ room: () => ({ peers: [] }) });
    const id = await w.sessions.connectToDevice(HOST_ID, {});
    await expect(w.sessions.requestRemoteFm(id, { op: 'drives' })).rejects.toThrow('Sessão remota desconectada.');
  });
});

describe('files between the viewer and the host daemon', () => {
  const content = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 13 + 5) & 0xff);
  const transferOf = (w: World, id: string, name: string) =>
    w.until(id, (s) => s.transfers.some((t) => t.name === name && !['pending', 'active'].includes(t.status as string))).then(
      (s) => s.transfers.find((t) => t.name === name) as Record<string, unknown>,
    );

  it.each([
    ['a file of several blocks', 200_000],
    ['an empty file', 0],
  ])('%s goes up and comes back with the same hash', async (_name, size) => {
    const { w, id } = await connect({ files: true }, RIGHT_PASSWORD);
    const data = content(size);
    w.viewerFiles.sources.set('/v/dados.bin', data);
    await w.controller.uploadLocalFile(id, '/v/dados.bin', 'C:\\Users\\h');
    expect(await transferOf(w, id, 'dados.bin')).toMatchObject({ status: 'done', transferred: size });
    // The host finishes the file once its last write is done.
    await vi.waitFor(() => expect(w.hostFiles.finished.has('C:\\Users\\h/dados.bin')).toBe(true));
    const landed = w.hostFiles.finished.get('C:\\Users\\h/dados.bin') as Uint8Array;
    expect(sha(landed)).toBe(sha(data));

    w.hostFiles.sources.set('/h/volta.bin', landed);
    await w.controller.downloadRemoteFile(id, '/h/volta.bin', '/v/Downloads');
    expect(await transferOf(w, id, 'volta.bin')).toMatchObject({ status: 'done', transferred: size });
    expect(sha(w.viewerFiles.finished.get('/v/Downloads/volta.bin') as Uint8Array)).toBe(sha(data));
  });

  it('a drop keeps its folders under the host desktop, without climbing parts', async () => {
    const { w, id } = await connect({ files: true }, RIGHT_PASSWORD);
    w.viewerFiles.sources.set('/v/x/a.jpg', content(10));
    w.viewerFiles.answers.expand_drop_paths = [{ localPath: '/v/x/a.jpg', relativePath: '../../Fotos/Praia/a.jpg' }];
    w.hostFiles.answers.get_desktop_drop_dir = '/home/h/Desktop';
    await w.controller.dropFilesToSession(id, ['/v/x']);
    await vi.waitFor(() => expect(w.hostFiles.finished.has('/home/h/Desktop/Fotos/Praia/a.jpg')).toBe(true));
    expect(w.world.toasts.at(-1)).toBe('5000 Notebook enviou 1 arquivo(s) para /home/h/Desktop');
  });

  it('the host lists its drives, and refuses without the files permission', async () => {
    const { w, id } = await connect({ files: true }, RIGHT_PASSWORD);
    w.world.shell.answer('fm_list_drives', [{ name: 'C:', path: 'C:\\', kind: 'fixed', totalBytes: 1, freeBytes: 1 }]);
    expect(await w.controller.fmRemoteDrives(id)).toEqual([{ name: 'C:', path: 'C:\\', kind: 'fixed', totalBytes: 1, freeBytes: 1 }]);
    await w.world.controller.updateHostControllerPermissions(VIEWER_PEER, { files: false });
    await expect(w.controller.fmRemoteDrives(id)).rejects.toThrow('Transferência de arquivos bloqueada pelo host.');
  });
});
