// Admission as one transaction: whatever ends a controller, or changes its rights,
// while it is being admitted wins over what admission does after it; and rights
// taken away later stop what they allowed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { allPermissions } from '../../test/support/fake_session_shell';
import { hostVault, hostWorld, permissionsWith, trustedEntry, viewerKeyPairs, type HostWorld, type Viewer } from '../../test/support/host_world';
import type { FakeFiles } from '../../test/support/fake_files';
import { VIEWER_PEER, viewerWorld } from '../../test/support/viewer_world';
import { HOST_ID, RIGHT_PASSWORD } from '../../test/support/host_world';
import type { SessionPermissions } from './control_protocol';
import { TEXT_TRANSFER_CANCELLED } from './session_transfers';

const PEER = 'peer-a';
const MONITORS = [{ index: 0, id: 'screen:0', name: 'A', width: 2560, height: 1440, left: 0, top: 0, isPrimary: true }];

// A host trusting viewer key 0 with every right, so that every step of admission runs.
async function trustingWorld(): Promise<HostWorld> {
  const [keys] = await viewerKeyPairs();
  const w = await hostWorld({ monitors: MONITORS, vault: hostVault({ trustedControllers: [trustedEntry(keys!.publicKeySpki, { permissions: { ...allPermissions } })] }) });
  w.shell.answer('configure_port_tunnels', null);
  return w;
}

// The first call that reaches `point` after arming waits until `release`.
type AwaitPoint =
  | 'list_monitors_fast'
  | 'set_clipboard_watch_enabled'
  | 'configure_port_tunnels'
  | 'capture video'
  | 'capture audio'
  | 'set_remote_control_active'
  | 'set_remote_control_native_peer';

const AWAIT_POINTS: AwaitPoint[] = [
  'list_monitors_fast',
  'set_clipboard_watch_enabled',
  'configure_port_tunnels',
  'capture video',
  'capture audio',
  'set_remote_control_active',
  'set_remote_control_native_peer',
];

function holdAt(w: HostWorld, point: AwaitPoint): { reached: Promise<void>; release: () => void } {
  let reach: () => void = () => undefined;
  let release: () => void = () => undefined;
  const reached = new Promise<void>((resolve) => (reach = resolve));
  const released = new Promise<void>((resolve) => (release = resolve));
  let armed = true;
  const once = async () => {
    if (!armed) return;
    armed = false;
    reach();
    await released;
  };
  if (point === 'capture video' || point === 'capture audio') {
    const what = point === 'capture video' ? 'video' : 'audio';
    w.capture.hold = async (started) => (started === what ? once() : undefined);
  } else {
    const answer = point === 'list_monitors_fast' ? MONITORS : point === 'configure_port_tunnels' ? null : undefined;
    w.shell.answer(point, async () => {
      await once();
      return answer;
    });
  }
  return { reached, release };
}

interface Arrival {
  name: string;
  // What comes while admission waits; resolves when it is handled.
  act(w: HostWorld, v: Viewer): Promise<void>;
  // The rights the controller holds at the end; null: it is gone.
  rights: SessionPermissions | null;
}

const ARRIVALS: Arrival[] = [
  {
    name: 'the peer leaves',
    act: async (w) => {
      w.rooms.peers.delete(PEER);
      w.host.transfers.peerLeft(PEER);
      await w.host.admission.onPeerLeave(PEER);
    },
    rights: null,
  },
  { name: 'its trust is revoked', act: (w, v) => w.controller.revokeTrustedController(v.keys.publicKeySpki), rights: null },
  {
    name: 'mouse and keyboard are withdrawn',
    act: (w) => w.controller.updateHostControllerPermissions(PEER, { mouse: false, keyboard: false }),
    rights: permissionsWith({ mouse: false, keyboard: false }),
  },
  { name: 'tunnels are withdrawn', act: (w) => w.controller.updateHostControllerPermissions(PEER, { tunnels: false }), rights: permissionsWith({ tunnels: false }) },
];

const last = <T>(list: T[]): T | undefined => list.at(-1);

// The native side's final word on the peer's input registration, per media id.
function lastRegistrations(w: HostWorld): Map<string, Record<string, unknown>> {
  const byMedia = new Map<string, Record<string, unknown>>();
  for (const args of w.shell.argsOf('set_remote_control_native_peer')) if (args.peerId === PEER) byMedia.set(args.mediaId as string, args);
  return byMedia;
}

function expectNothingSurvives(w: HostWorld): void {
  expect(w.state().hostControllers).toEqual([]);
  expect(w.rooms.sentTo(PEER, 'authResult').filter((m) => m.status === 'accepted')).toEqual([]);
  expect(w.capture.bridges.every((b) => b.stopped)).toBe(true);
  expect(w.capture.audioStops).toBe(w.capture.audioStarts);
  expect(last(w.shell.argsOf('set_remote_control_active'))?.active ?? false).toBe(false);
  expect(last(w.shell.argsOf('set_clipboard_watch_enabled'))?.enabled ?? false).toBe(false);
  for (const [media, args] of lastRegistrations(w)) expect({ media, authorized: args.authorized }).toEqual({ media, authorized: false });
  expect(w.controller.rcHostManager?.controllerGrants()).toEqual([]);
  const tunnels = w.shell.calls.filter((c) => c.command === 'configure_port_tunnels' || c.command === 'stop_port_tunnels');
  const final = last(tunnels);
  if (final?.command === 'configure_port_tunnels') expect(final.args.peers).not.toContain(PEER);
}

function expectLatestRights(w: HostWorld, rights: SessionPermissions): void {
  expect(w.state().hostControllers.map((c) => c.permissions)).toEqual([rights]);
  const told = w.rooms.sentTo(PEER).filter((m) => (m.kind === 'authResult' && m.status === 'accepted') || m.kind === 'permissions');
  expect(last(told)?.permissions).toEqual(rights);
  const registered = lastRegistrations(w);
  expect([...registered.keys()].sort()).toEqual(['screen-0', 'screen:0']);
  for (const [media, args] of registered) {
    expect({ media, authorized: args.authorized, mouse: args.mouseEnabled, keyboard: args.keyboardEnabled }).toEqual({
      media,
      authorized: true,
      mouse: rights.mouse,
      keyboard: rights.keyboard,
    });
  }
  expect(w.controller.rcHostManager?.controllerGrants().map((g) => [g.mouseEnabled, g.keyboardEnabled])).toEqual([[rights.mouse, rights.keyboard]]);
  const tunnels = last(w.shell.argsOf('configure_port_tunnels'));
  if (rights.tunnels) expect(tunnels?.peers).toEqual([PEER]);
  else if (tunnels !== undefined) expect(tunnels.peers).toEqual([]);
}

describe('something that arrives while a controller is being admitted', () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
  afterEach(() => void vi.useRealTimers());

  const rows = ARRIVALS.flatMap((arrival) => AWAIT_POINTS.map((point) => ({ arrival, point, label: `${arrival.name} at ${point}` })));

  it.each(rows)('$label', async ({ arrival, point }) => {
    const w = await trustingWorld();
    const v = w.viewer(PEER, 0);
    const challenge = await w.hello(v);
    const held = holdAt(w, point);
    const admitted = w.host.handleHostControlMessage(PEER, await w.authMessage(v, challenge.challenge as string));
    await held.reached;
    const handled = arrival.act(w, v);
    held.release();
    await Promise.all([admitted, handled]);
    if (arrival.rights === null) expectNothingSurvives(w);
    else expectLatestRights(w, arrival.rights);
  });
});

describe('a trusted key revoked while a write of the vault is under way', () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
  afterEach(() => void vi.useRealTimers());

  // The vault's writes run on the native side's blocking pool, so a later one may
  // finish first: the first write after arming (the touch of the auto-accepted entry)
  // is applied and answered only when released.
  function holdFirstVaultWrite(w: HostWorld): { reached: Promise<void>; release: () => void } {
    let reach: () => void = () => undefined;
    let release: () => void = () => undefined;
    const reached = new Promise<void>((resolve) => (reach = resolve));
    const released = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    w.shell.answer('update_device_vault', async (args: Record<string, unknown>) => {
      if (first) {
        first = false;
        reach();
        await released;
      }
      w.setVault(args.patch as Record<string, unknown>);
      return w.vault();
    });
    return { reached, release };
  }

  // Whichever of the two writes is held, the revocation wins: the entry is not put
  // back, and the viewer is not admitted on it. When the revocation was asked for
  // first, the viewer is no longer trusted and waits for the user's consent.
  it.each([
    { held: 'the touch of its entry, the revocation asked meanwhile', revokeFirst: false, consent: [] },
    { held: 'the revocation, the viewer authenticating meanwhile', revokeFirst: true, consent: [[PEER, false]] },
  ])('$held', async ({ revokeFirst, consent }) => {
    const w = await trustingWorld();
    const v = w.viewer(PEER, 0);
    const challenge = await w.hello(v);
    const auth = await w.authMessage(v, challenge.challenge as string);
    const held = holdFirstVaultWrite(w);
    const revoke = () => w.controller.revokeTrustedController(v.keys.publicKeySpki);
    const authenticate = () => w.host.handleHostControlMessage(PEER, auth);
    // The viewer's trust was decided: its entry is asked to be touched.
    const touched = new Promise<void>((resolve) => {
      const touch = w.controller.touchTrustedController.bind(w.controller);
      vi.spyOn(w.controller, 'touchTrustedController').mockImplementation((...args) => {
        resolve();
        return touch(...args);
      });
    });
    const first = revokeFirst ? revoke() : authenticate();
    await held.reached;
    const second = revokeFirst ? authenticate() : revoke();
    if (revokeFirst) await touched;
    held.release();
    await Promise.all([first, second]);

    expect(w.vault().trustedControllers).toEqual([]);
    expect(w.state().vault?.trustedControllers).toEqual([]);
    expectNothingSurvives(w);
    expect(w.state().incomingRequests.map((r) => [r.peerId, r.alreadyTrusted])).toEqual(consent);
  });
});

describe('a permission taken from an admitted controller', () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
  afterEach(() => void vi.useRealTimers());

  async function admitted() {
    const w = await trustingWorld();
    const v = w.viewer(PEER, 0);
    await w.auth(v, (await w.hello(v)).challenge as string);
    expect(w.state().hostControllers.map((c) => c.peerId)).toEqual([PEER]);
    return w;
  }

  it('tunnels: the tunnel peers are set again without it, and its exports go', async () => {
    const w = await admitted();
    const exported = { id: 'a'.repeat(32), name: 'web', port: 8080, protocol: 'tcp', generation: 'e'.repeat(32) };
    await w.host.handleHostControlMessage(PEER, { kind: 'tunnelExport', reqId: 'r1', export: exported });
    expect(last(w.shell.argsOf('configure_port_tunnels'))).toMatchObject({ peers: [PEER], exports: [exported] });
    await w.controller.updateHostControllerPermissions(PEER, { tunnels: false });
    expect(last(w.shell.argsOf('configure_port_tunnels'))).toEqual({ scope: 'c'.repeat(32), exports: [], peers: [] });
    await w.host.handleHostControlMessage(PEER, { kind: 'tunnelExport', reqId: 'r2', export: exported });
    expect(w.shell.argsOf('configure_port_tunnels')).toHaveLength(3);
  });

  it('audio: the sound track leaves the connection, and a later fallback carries video only', async () => {
    const w = await admitted();
    await w.controller.updateHostControllerPermissions(PEER, { audio: false });
    expect(w.journal).toContain(`remove track ${PEER} audio`);
    w.host.screen.fallBackToBrowserVideo(PEER, 'screen-0');
    expect(w.journal.at(-1)).toBe(`add stream ${PEER} without audio`);
  });

  it.each<[string, Partial<SessionPermissions>]>([
    ['mouse', { mouse: false }],
    ['keyboard', { keyboard: false }],
  ])('%s: what the controller holds down is released', async (_name, patch) => {
    const w = await admitted();
    w.shell.calls.length = 0;
    await w.controller.updateHostControllerPermissions(PEER, patch);
    expect(w.shell.argsOf('release_remote_control_inputs').map((a) => a.controllerId)).toEqual([PEER, `${PEER}:screen:0`, `${PEER}:screen-0`]);
    const rights = w.controller.rcHostManager?.controllerGrants()[0];
    expect([rights?.mouseEnabled, rights?.keyboardEnabled]).toEqual([patch.mouse ?? true, patch.keyboard ?? true]);
    expect(w.rooms.rcTo(PEER, 'state').at(-1)).toMatchObject({ mouseEnabled: patch.mouse ?? true, keyboardEnabled: patch.keyboard ?? true });
  });
});

describe('a controller losing its files right, or its trust, in the middle of its transfers', () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
  afterEach(() => void vi.useRealTimers());

  const BLOCK = 65536;
  // A hang guard only: each wait ends on the event it waits for.
  const GUARD = { timeout: 20_000 };
  const content = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 11 + 1) & 0xff);

  // Reads of `files` from the third block on wait until `open`.
  function holdReads(files: FakeFiles, gate: Promise<void>): void {
    const invoke = files.invoke.bind(files);
    files.invoke = async (command, args) => {
      if (command === 'read_chat_file_bytes' && (args.offset as number) >= 2 * BLOCK) await gate;
      return invoke(command, args);
    };
  }

  type World = Awaited<ReturnType<typeof viewerWorld>>;
  const ends: { name: string; act: (w: World) => Promise<void> }[] = [
    { name: 'files withdrawn', act: (w) => w.world.controller.updateHostControllerPermissions(VIEWER_PEER, { files: false }) },
    { name: 'trust revoked', act: (w) => w.world.controller.revokeTrustedController(w.world.state().hostControllers[0]!.controllerPublicKey) },
  ];

  it.each(ends)('$name: the upload and the download end on both sides and both partial files are removed', async ({ act }) => {
    const w = await viewerWorld({ files: true });
    const id = await w.sessions.connectToDevice(HOST_ID, { password: RIGHT_PASSWORD });
    await w.until(id, (s) => s.phase === 'connected');
    let open: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (open = resolve));
    holdReads(w.viewerFiles, gate);
    holdReads(w.hostFiles, gate);
    w.viewerFiles.sources.set('/v/subida.bin', content(5 * BLOCK));
    w.hostFiles.sources.set('/h/descida.bin', content(5 * BLOCK));

    const upload = w.controller.uploadLocalFile(id, '/v/subida.bin', '/home/h');
    const download = w.controller.downloadRemoteFile(id, '/h/descida.bin', '/v/Downloads');
    const record = (name: string) => w.session(id).transfers.find((t) => t.name === name);
    // Two blocks of each file are written on the receiving side, the third is not read yet.
    await vi.waitFor(() => expect(w.hostFiles.prepared.get(record('subida.bin')!.id)?.data).toHaveLength(2), GUARD);
    await vi.waitFor(() => expect(w.viewerFiles.prepared.get(record('descida.bin')!.id)?.data).toHaveLength(2), GUARD);
    const up = record('subida.bin')!.id;
    const down = record('descida.bin')!.id;

    await act(w);
    await vi.waitFor(() => expect([record('subida.bin')?.status, record('descida.bin')?.status]).toEqual(['cancelled', 'cancelled']), GUARD);
    open();
    await Promise.all([upload, download]);

    expect(w.hostFiles.calls).toContainEqual(['cancel_chat_download', { id: up }]);
    expect(w.viewerFiles.calls).toContainEqual(['cancel_chat_download', { id: down }]);
    await vi.waitFor(() => expect(w.world.logs.some((l) => l.includes('Host file send failed') && l.includes(TEXT_TRANSFER_CANCELLED))).toBe(true), GUARD);
    expect([...w.hostFiles.prepared.keys(), ...w.viewerFiles.prepared.keys()]).toEqual([]);
    expect([...w.hostFiles.finished.keys(), ...w.viewerFiles.finished.keys()]).toEqual([]);
    expect([record('subida.bin')?.status, record('descida.bin')?.status]).toEqual(['cancelled', 'cancelled']);
  });
});
