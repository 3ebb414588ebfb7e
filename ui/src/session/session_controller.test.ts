import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceKeyPair } from '../core/identity';
import type { TurnSettings } from '../core/state_store';
import {
  FakeSessionShell,
  RecordingController,
  RecordingHostDaemon,
  RecordingViewerConnection,
  RecordingViewers,
  allPermissions,
  decodeTestPayloadFrame,
  encodeTestPayloadFrame,
} from '../../test/support/fake_session_shell';
import type { DeviceVaultView, RecentPeer } from './device_records';
import type { HostStatePatch } from './host_records';
import type { RemoteControlHostAdapter } from './remote_control_access';
import type { PeerPayloadEncoder } from './channel_ports';
import { encodePeerPayload } from './peer_payload';
import { SessionController, type ViewerSession } from './session_controller';

const OWN_ID = '111222333';

function storedVault(patch: Partial<DeviceVaultView> = {}): DeviceVaultView {
  return {
    deviceId: OWN_ID,
    alias: 'Escritório',
    publicKeySpki: 'spki-stored',
    privateKeyPkcs8: 'pkcs8-stored',
    unattendedEnabled: false,
    alwaysAllowTrusted: false,
    autoTrustOnPassword: false,
    requirePasswordForTrusted: false,
    minimizeToTray: true,
    lanDiscoverable: true,
    hasPassword: false,
    trustedControllers: [],
    recentPeers: [],
    ...patch,
  };
}

function recentPeer(deviceId: string, patch: Partial<RecentPeer> = {}): RecentPeer {
  return { deviceId, alias: `PC ${deviceId}`, favorite: false, lastConnectedAt: 1, preferredMode: 'view', notes: '', ...patch };
}

const unusedAdapter = {} as RemoteControlHostAdapter;

// A controller on the fake shell, with a vault the fake keeps like the native side.
// `turnRead`: held until it settles, the settings read by then are answered.
function world(
  options: { desktop?: boolean; vault?: DeviceVaultView; turn?: TurnSettings; turnRead?: Promise<void>; encoder?: PeerPayloadEncoder } = {},
) {
  const journal: string[] = [];
  const shell = new FakeSessionShell(journal);
  let vault = options.vault ?? storedVault();
  shell
    .answer('load_device_vault', () => vault)
    .answer('update_device_vault', (args: Record<string, unknown>) => (vault = { ...vault, ...(args.patch as Partial<DeviceVaultView>) }))
    .answer('set_unattended_password', () => (vault = { ...vault, hasPassword: true }))
    .answer('get_app_startup_state', { launchedMinimized: true, autostartEnabled: true, minimizeToTray: false, isElevated: false })
    .answer('get_local_network_identity', { macAddress: 'AA:BB:CC:DD:EE:FF', broadcastIp: '10.0.0.255' })
    .answer('check_local_updates', { currentVersion: '2.0.1', isPortable: true })
    .answer('list_monitors_fast', [{ index: 0, id: 'screen:0', name: 'A', width: 1920, height: 1080, left: 0, top: 0, isPrimary: true }])
    .answer('get_lan_discovered_peers', []);
  const viewers = new RecordingViewers(journal);
  const toasts: string[] = [];
  const hosts: RecordingHostDaemon[] = [];
  let keyPairCalls = 0;
  const controller = new SessionController({
    native: shell,
    isDesktopShell: () => options.desktop ?? true,
    keyPairs: async (spki, pkcs8) => {
      keyPairCalls += 1;
      const fresh = spki === undefined || pkcs8 === undefined || spki === '';
      return {
        publicKeySpki: fresh ? 'spki-new' : spki,
        privateKeyPkcs8: fresh ? 'pkcs8-new' : pkcs8,
        publicKey: {} as CryptoKey,
        privateKey: {} as CryptoKey,
      } satisfies DeviceKeyPair;
    },
    showToast: (message, durationMs, type) => void toasts.push(`${type ?? 'info'} ${durationMs ?? '-'} ${message}`),
    writeClipboardText: async (text) => void journal.push(`clipboard ${text}`),
    now: () => Date.now(),
    turnSettings: async () => {
      journal.push('turn settings');
      const turn = options.turn ?? { enabled: false, forceRelay: false, fallbackEnabled: false };
      await options.turnRead;
      return turn;
    },
    hostDaemon: () => {
      const host = new RecordingHostDaemon(journal, unusedAdapter);
      hosts.push(host);
      return host;
    },
    viewers,
    media: {
      stopVideoBridge: async () => void journal.push('video bridge stop'),
      stopAudioBridge: () => void journal.push('audio bridge stop'),
    },
    encodePeerPayload: options.encoder ?? encodeTestPayloadFrame,
  });
  return {
    shell,
    journal,
    viewers,
    toasts,
    controller,
    host: () => hosts[0] as RecordingHostDaemon,
    hostCount: () => hosts.length,
    keyPairCalls: () => keyPairCalls,
    vault: () => vault,
  };
}

function connectedSession(id: string, patch: Partial<ViewerSession> = {}): ViewerSession {
  return { id, phase: 'connected', clipboardSync: true, grantedPermissions: { ...allPermissions }, unreadChat: 0, transfers: [], ...patch };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('runs once however often init is called, and both callers see the same completion', async () => {
    const w = world();
    const first = w.controller.init();
    const second = w.controller.init();
    expect(second).toBe(first);
    await Promise.all([first, second]);
    await w.controller.init();
    expect(w.shell.commands().filter((c) => c === 'load_device_vault')).toHaveLength(1);
    expect(w.hostCount()).toBe(1);
    expect(w.journal.filter((line) => line === 'host start')).toHaveLength(1);
    expect(w.controller.getSnapshot().initialized).toBe(true);
  });

  it('reads the device, the machine and the network in order, then binds events and starts the host', async () => {
    const w = world();
    await w.controller.init();
    expect(w.shell.commands()).toEqual([
      'load_device_vault',
      'get_app_startup_state',
      'get_local_network_identity',
      'check_local_updates',
      'list_monitors_fast',
      'get_lan_discovered_peers',
      'configure_lan_discovery',
    ]);
    expect(w.shell.argsOf('configure_lan_discovery')).toEqual([{ enabled: true, deviceId: OWN_ID, alias: 'Escritório' }]);
    expect(w.shell.bound().sort()).toEqual(
      ['pexolan://clipboard-changed', 'pexolan://lan-peers', 'port-tunnel-event', 'remote-control-cursor-image', 'remote-control-cursor-sync', 'remote-control-host-priority'].sort(),
    );
    const state = w.controller.getSnapshot();
    expect([state.localAppVersion, state.localIsPortable, state.startupState.autostartEnabled, state.localNetworkIdentity.broadcastIp]).toEqual([
      '2.0.1',
      true,
      true,
      '10.0.0.255',
    ]);
    expect(w.controller.rcHostManager).not.toBeNull();
  });

  it('asks for the TURN settings before the vault has answered, so that their wait runs beside the start-up', async () => {
    const w = world();
    w.shell.answer('load_device_vault', () => new Promise<never>(() => undefined));
    void w.controller.init();
    await vi.waitFor(() => expect(w.shell.commands()).toContain('load_device_vault'));
    expect(w.journal).toContain('turn settings');
  });

  it('announces on the LAN as the vault is once start-up is done, not as it was read first', async () => {
    const w = world();
    let release = (): void => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    w.shell.answer('check_local_updates', async () => {
      await held;
      return { currentVersion: '2.0.1', isPortable: true };
    });
    const started = w.controller.init();
    await vi.waitFor(() => expect(w.shell.commands()).toContain('check_local_updates'));
    await w.controller.updateVault({ lanDiscoverable: false });
    release();
    await started;
    expect(w.shell.argsOf('configure_lan_discovery').at(-1)).toEqual({ enabled: false, deviceId: OWN_ID, alias: 'Escritório' });
  });

  it('shows the loaded vault to its listeners before the update check and the host start have answered', async () => {
    const w = world();
    const held = new Promise<never>(() => undefined);
    w.shell.answer('check_local_updates', () => held);
    const seen: Array<[string | undefined, boolean]> = [];
    w.controller.subscribe(() => {
      const state = w.controller.getSnapshot();
      seen.push([state.vault?.deviceId, state.initialized]);
    });
    void w.controller.init();
    await vi.waitFor(() => expect(w.shell.commands()).toContain('check_local_updates'));
    expect(seen).toEqual([[OWN_ID, false]]);
    expect(w.hostCount()).toBe(0);
  });

  it('keeps the defaults when the information calls fail', async () => {
    const w = world();
    for (const command of ['get_app_startup_state', 'get_local_network_identity', 'check_local_updates', 'list_monitors_fast', 'get_lan_discovered_peers', 'configure_lan_discovery'])
      w.shell.fail(command, 'not available');
    await w.controller.init();
    const state = w.controller.getSnapshot();
    expect(state.localAppVersion).toBe('1.2.3');
    expect(state.localIsPortable).toBe(false);
    expect(state.startupState).toEqual({ launchedMinimized: false, autostartEnabled: false, minimizeToTray: true, isElevated: false });
    expect(state.localNetworkIdentity).toEqual({ macAddress: '', broadcastIp: '255.255.255.255' });
    expect(state.localMonitors).toEqual([]);
    expect(state.initialized).toBe(true);
  });

  it.each<[string, Partial<DeviceVaultView>, Record<string, unknown>[]]>([
    ['stores a new key pair when the vault has none', { publicKeySpki: '', privateKeyPkcs8: '' }, [{ patch: { publicKeySpki: 'spki-new', privateKeyPkcs8: 'pkcs8-new' } }]],
    ['stores a new key pair when the native side has none yet (null)', { publicKeySpki: null, privateKeyPkcs8: null } as never, [{ patch: { publicKeySpki: 'spki-new', privateKeyPkcs8: 'pkcs8-new' } }]],
    ['keeps a stored pair that imports', {}, []],
  ])('%s', async (_name, patch, updates) => {
    const w = world({ vault: storedVault(patch) });
    await w.controller.init();
    expect(w.shell.argsOf('update_device_vault')).toEqual(updates);
    expect(w.controller.getSnapshot().keyPair?.publicKeySpki).toBe(updates.length > 0 ? 'spki-new' : 'spki-stored');
  });

  it('stores a LAN peer list without this device', async () => {
    const w = world();
    w.shell.answer('get_lan_discovered_peers', [{ deviceId: OWN_ID }, { deviceId: '444555666' }]);
    await w.controller.init();
    expect(w.controller.getSnapshot().lanPeers.map((p) => p.deviceId)).toEqual(['444555666']);
    w.shell.emit('pexolan://lan-peers', [{ deviceId: '777888999' }, { deviceId: OWN_ID }, null, 'peer']);
    expect(w.controller.getSnapshot().lanPeers.map((p) => p.deviceId)).toEqual(['777888999']);
    w.shell.emit('pexolan://lan-peers', { deviceId: '1' });
    expect(w.controller.getSnapshot().lanPeers.map((p) => p.deviceId)).toEqual(['777888999']);
  });

  it('takes the MAC and broadcast addresses LAN discovery reports for recent peers', async () => {
    const w = world({
      vault: storedVault({ recentPeers: [recentPeer('444555666', { lastBroadcastIp: '10.0.0.255' }), recentPeer('777888999', { macAddress: 'M2' })] }),
    });
    await w.controller.init();
    w.shell.emit('pexolan://lan-peers', [
      { deviceId: '444555666', macAddress: 'M1', broadcastIp: '' },
      { deviceId: '777888999', macAddress: 'M2', broadcastIp: '' },
    ]);
    await vi.waitFor(() => expect(w.shell.argsOf('update_device_vault')).toHaveLength(1));
    const peers = w.vault().recentPeers;
    expect(peers.map((p) => [p.deviceId, p.macAddress, p.lastBroadcastIp])).toEqual([
      ['444555666', 'M1', '10.0.0.255'],
      ['777888999', 'M2', undefined],
    ]);
  });

  it('outside the shell uses the placeholder vault, calls nothing native and starts no host', async () => {
    const w = world({ desktop: false });
    await w.controller.init();
    const state = w.controller.getSnapshot();
    expect([state.vault?.deviceId, state.vault?.alias, state.vault?.hasPassword, state.initialized]).toEqual(['000000000', 'Navegador Web', false, true]);
    expect(state.keyPair?.publicKeySpki).toBe('spki-new');
    expect(w.shell.calls).toEqual([]);
    expect(w.hostCount()).toBe(0);
    await w.controller.renameRecentPeer('1', 'x');
    await w.controller.setUnattendedPassword('1234');
    expect(w.shell.calls).toEqual([]);
  });

  it('reports a listener that throws and still notifies the others', async () => {
    const w = world({ desktop: false });
    const seen: string[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    w.controller.subscribe(() => {
      throw new Error('view broke');
    });
    const stop = w.controller.subscribe(() => seen.push('second'));
    await w.controller.init();
    stop();
    w.controller.notify();
    expect(seen).toEqual(['second']);
    expect(errors).toHaveBeenCalledWith('[Pexolan] listener error:', expect.any(Error));
    errors.mockRestore();
  });
});

describe('malformed native answers', () => {
  it.each([
    ['a vault without its lists', { ...storedVault(), trustedControllers: undefined }, 'Malformed answer of load_device_vault'],
    ['a vault whose trusted entry has no permissions', storedVault({ trustedControllers: [{ publicKey: 'k' } as never] }), 'Malformed answer of load_device_vault'],
    ['no vault at all', 'vault', 'Malformed answer of load_device_vault'],
  ])('the start-up refuses %s with a clear error and shows no vault', async (_name, answer, error) => {
    const w = world();
    w.shell.answer('load_device_vault', () => answer);
    await expect(w.controller.init()).rejects.toThrow(error);
    expect(w.controller.getSnapshot().vault).toBeNull();
    expect(w.hostCount()).toBe(0);
  });

  it('a vault write whose answer is malformed rejects and keeps the vault as it was', async () => {
    const w = world();
    await w.controller.init();
    const before = w.controller.getSnapshot().vault;
    w.shell.answer('update_device_vault', { deviceId: OWN_ID });
    await expect(w.controller.updateVault({ alias: 'Sala' })).rejects.toThrow('Malformed answer of update_device_vault');
    w.shell.answer('set_unattended_password', null);
    await expect(w.controller.setUnattendedPassword('1234')).rejects.toThrow('Malformed answer of set_unattended_password');
    expect(w.controller.getSnapshot().vault).toBe(before);
  });

  it('start-up questions answered out of shape keep their defaults', async () => {
    const w = world();
    w.shell
      .answer('get_app_startup_state', { autostartEnabled: 'yes' })
      .answer('get_local_network_identity', { macAddress: 7 })
      .answer('check_local_updates', { currentVersion: 2 })
      .answer('list_monitors_fast', [{ id: 'screen:0' }])
      .answer('get_lan_discovered_peers', [{ deviceId: 5 }, { deviceId: '444555666', updatePort: 'x' }, { deviceId: '777888999', alias: 'Sala' }]);
    await w.controller.init();
    const state = w.controller.getSnapshot();
    expect(state.startupState).toEqual({ launchedMinimized: false, autostartEnabled: false, minimizeToTray: true, isElevated: false });
    expect(state.localNetworkIdentity).toEqual({ macAddress: '', broadcastIp: '255.255.255.255' });
    expect(state.localAppVersion).toBe('1.2.3');
    expect(state.localMonitors).toEqual([]);
    expect(state.lanPeers.map((p) => [p.deviceId, p.alias])).toEqual([['777888999', 'Sala']]);
    expect(state.initialized).toBe(true);
  });

  it('a switch answered with something other than a boolean', async () => {
    const w = world();
    await w.controller.init();
    w.shell.answer('set_autostart_enabled', 'on');
    await expect(w.controller.setAutostart(true)).rejects.toThrow('Malformed answer of set_autostart_enabled');
    expect(w.controller.getSnapshot().startupState.autostartEnabled).toBe(true);
    w.shell.answer('set_privacy_curtain', 'on');
    await w.controller.setHostPrivacyCurtain(true);
    expect(w.controller.getSnapshot().hostPrivacyCurtainActive).toBe(false);
    expect(w.toasts).toEqual([]);
  });
});

describe('change notification', () => {
  // Each change is made alone, with no call of notify after it: the subscriber sees it.
  it.each([
    ['the relays\' state', { hostReady: true, hostTransportStatus: 'Pronto', hostRelayState: 'ready' }],
    ['the privacy curtain', { hostPrivacyCurtainActive: true }],
    ['the local monitors', { localMonitors: [{ index: 1, id: 'screen:1' }] }],
  ] satisfies [string, HostStatePatch][])('a change of the host daemon\'s part (%s) reaches a subscriber by itself', async (_name, patch) => {
    const w = world();
    await w.controller.init();
    const seen: unknown[] = [];
    w.controller.subscribe(() => seen.push(Object.fromEntries(Object.keys(patch).map((k) => [k, w.controller.getSnapshot()[k as keyof typeof patch]]))));
    w.controller.patchHostState(patch);
    expect(seen).toEqual([patch]);
  });
});

describe('the host user\'s privacy curtain', () => {
  const cannotHide = 'A cortina de privacidade não pode esconder esta tela da captura neste sistema.';
  it.each([
    ['switched on', true, { answer: true }, true, []],
    ['refused on this system', true, { fail: cannotHide }, false, [`warning - ${cannotHide}`]],
    ['switched off', false, { answer: false }, false, []],
    ['failing to switch off', false, { fail: 'gone' }, false, []],
  ] as const)('%s: the switch shows what the native side did and a refusal says why', async (_name, enabled, native, active, toasts) => {
    const w = world();
    await w.controller.init();
    if ('fail' in native) w.shell.fail('set_privacy_curtain', native.fail);
    else w.shell.answer('set_privacy_curtain', native.answer);
    await w.controller.setHostPrivacyCurtain(enabled);
    expect(w.shell.commands().filter((c) => c === 'set_privacy_curtain')).toHaveLength(1);
    expect(w.controller.getSnapshot().hostPrivacyCurtainActive).toBe(active);
    expect(w.toasts).toEqual(toasts);
  });
});

describe('device records', () => {
  it('keeps the newest 60 recent peers with the recorded one first', async () => {
    const sixty = Array.from({ length: 60 }, (_, i) => recentPeer(String(100000000 + i)));
    const w = world({ vault: storedVault({ recentPeers: sixty }) });
    await w.controller.init();
    await w.controller.recordRecentPeer('999999999', '', 'desktop', 'key-9');
    const peers = w.vault().recentPeers;
    expect(peers).toHaveLength(60);
    expect(peers[0]).toMatchObject({ deviceId: '999999999', alias: '999 999 999', preferredMode: 'desktop', publicKey: 'key-9', favorite: false, notes: '' });
    expect(peers[59]?.deviceId).toBe('100000058');
    expect(peers.some((p) => p.deviceId === '100000059')).toBe(false);
  });

  it('keeps what an old recent-peer entry knew when the peer is recorded again', async () => {
    const old = recentPeer('444555666', { favorite: true, notes: 'sala', rememberedPassword: 'pw', macAddress: 'M1', publicKey: 'k1' });
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('1'), old] }) });
    await w.controller.init();
    await w.controller.recordRecentPeer('444555666', '', 'files');
    expect(w.vault().recentPeers.map((p) => p.deviceId)).toEqual(['444555666', '1']);
    expect(w.vault().recentPeers[0]).toMatchObject({ alias: 'PC 444555666', favorite: true, notes: 'sala', rememberedPassword: 'pw', macAddress: 'M1', publicKey: 'k1', preferredMode: 'files' });
  });

  it.each<[string, string, number]>([
    ['blanks only', '   ', 0],
    ['empty', '', 0],
    ['a name with blanks around', '  Sala  ', 1],
  ])('renames a recent peer to %s', async (_name, alias, updates) => {
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('444555666')] }) });
    await w.controller.init();
    const before = w.shell.argsOf('update_device_vault').length;
    await w.controller.renameRecentPeer('444555666', alias);
    expect(w.shell.argsOf('update_device_vault').length - before).toBe(updates);
    expect(w.vault().recentPeers[0]?.alias).toBe(updates > 0 ? 'Sala' : 'PC 444555666');
  });

  it('puts a saved trusted controller first, keeping when it was first seen', async () => {
    vi.useFakeTimers({ now: 5000 });
    const entry = { publicKey: 'k1', deviceId: '1', label: 'L', firstAuthedAt: 100, lastSeenAt: 100, autoAccept: false, permissions: allPermissions };
    const w = world({ vault: storedVault({ trustedControllers: [{ ...entry, publicKey: 'k0' }, entry] }) });
    await w.controller.init();
    await w.controller.saveTrustedController('k1', '444555666', '', allPermissions);
    expect(w.vault().trustedControllers.map((t) => [t.publicKey, t.label, t.firstAuthedAt, t.lastSeenAt, t.autoAccept])).toEqual([
      ['k1', '444 555 666', 100, 5000, true],
      ['k0', 'L', 100, 100, false],
    ]);
  });

  it('disconnects the admitted controllers of a revoked key', async () => {
    const w = world({ vault: storedVault({ trustedControllers: [{ publicKey: 'k1', deviceId: '1', label: 'L', firstAuthedAt: 1, lastSeenAt: 1, autoAccept: true, permissions: allPermissions }] }) });
    await w.controller.init();
    w.host().admitted = [new RecordingController('peer-a', 'k1'), new RecordingController('peer-b', 'k2'), new RecordingController('peer-c', 'k1')];
    await w.controller.revokeTrustedController('k1');
    expect(w.vault().trustedControllers).toEqual([]);
    expect(w.journal.filter((line) => line.startsWith('host bye'))).toEqual(['host bye peer-a', 'host bye peer-c']);
  });

  it('tells LAN discovery a changed alias with the host daemon\'s LAN token', async () => {
    const w = world();
    await w.controller.init();
    w.host().lanToken = 'f'.repeat(64);
    await w.controller.updateVault({ alias: 'Sala' });
    expect(w.shell.argsOf('configure_lan_discovery').at(-1)).toEqual({ enabled: true, deviceId: OWN_ID, alias: 'Sala', lanToken: 'f'.repeat(64) });
    await w.controller.updateVault({ minimizeToTray: false });
    expect(w.shell.argsOf('configure_lan_discovery')).toHaveLength(2);
  });

  it('lets a failing vault update reach the caller', async () => {
    const w = world();
    await w.controller.init();
    w.shell.fail('update_device_vault', 'Vault is locked');
    await expect(w.controller.updateVault({ alias: 'x' })).rejects.toThrow('Vault is locked');
  });
});

describe('clipboard sync', () => {
  it('sends a change to connected sessions and controllers once, and never echoes what a peer wrote', async () => {
    const w = world();
    await w.controller.init();
    const viewer = new RecordingViewerConnection('s1', 's1', 'host-peer', w.journal);
    w.viewers.byId.set('s1', viewer);
    w.controller.addSession(connectedSession('s1'));
    const controller = new RecordingController('peer-a', 'k1');
    const silent = new RecordingController('peer-b', 'k2');
    silent.permissions = { ...allPermissions, clipboard: false };
    w.host().admitted = [controller, silent];

    w.shell.emit('pexolan://clipboard-changed', { text: 'olá', hash: 'h1' });
    w.shell.emit('pexolan://clipboard-changed', { text: 'olá', hash: 'h1' });
    w.controller.noteClipboardWritten('h2');
    w.shell.emit('pexolan://clipboard-changed', { text: 'from peer', hash: 'h2' });
    w.shell.emit('pexolan://clipboard-changed', { text: '', hash: 'h3' });

    expect(viewer.sentControl).toEqual([{ kind: 'clipboard', text: 'olá', hash: 'h1', ts: expect.any(Number) }]);
    expect(viewer.lastSentClipHash).toBe('h1');
    expect(controller.sentControl.map((m) => m.hash)).toEqual(['h1']);
    expect(silent.sentControl).toEqual([]);
  });

  it.each<[string, Partial<ViewerSession>]>([
    ['a session still connecting', { phase: 'connecting' }],
    ['a session with clipboard sync off', { clipboardSync: false }],
    ['a session without the clipboard permission', { grantedPermissions: { ...allPermissions, clipboard: false } }],
  ])('sends nothing to %s', async (_name, patch) => {
    const w = world();
    await w.controller.init();
    const viewer = new RecordingViewerConnection('s1', 's1', 'host-peer', w.journal);
    w.viewers.byId.set('s1', viewer);
    w.controller.addSession(connectedSession('s1', patch));
    w.shell.emit('pexolan://clipboard-changed', { text: 'x', hash: 'h1' });
    expect(viewer.sentControl).toEqual([]);
  });
});

describe('tunnel packets', () => {
  const packet = { kind: 'open', session: 'a'.repeat(32), sequence: 0, export: 'e1', generation: 2 };

  it.each<[string, Record<string, unknown>]>([
    ['without a type', { scope: 'hostscope', peer: 'peer-a', packet }],
    ['with type "wire"', { type: 'wire', scope: 'hostscope', peer: 'peer-a', packet }],
  ])('a host-scope event %s goes to the binding the peer is known through', async (_name, payload) => {
    const w = world();
    await w.controller.init();
    const [relay, lan] = w.host().roomBindings;
    w.host().peers.set('peer-a', lan!);
    w.shell.emit('port-tunnel-event', payload);
    expect(relay!.payload.sent).toEqual([]);
    expect(lan!.payload.sent).toHaveLength(1);
    const sent = lan!.payload.sent[0]!;
    expect([sent.peerId, sent.kind, sent.stillWanted()]).toEqual(['peer-a', 'tunnel', true]);
    expect(decodeTestPayloadFrame(sent.bytes)).toEqual({ header: { type: 'tunnel', scope: 'hostscope' }, body: JSON.stringify(packet) });
  });

  it.each<[string, Record<string, unknown>]>([
    ['without a type', { scope: 'session1', peer: 'host-1', packet }],
    ['with type "wire"', { type: 'wire', scope: 'session1', peer: 'host-1', packet }],
  ])('a viewer-scope event %s goes only to the connection with that scope and host peer', async (_name, payload) => {
    const w = world();
    await w.controller.init();
    const right = new RecordingViewerConnection('session-1', 'session1', 'host-1', w.journal);
    const otherPeer = new RecordingViewerConnection('session-1b', 'session1', 'host-2', w.journal);
    const otherScope = new RecordingViewerConnection('session-2', 'session2', 'host-1', w.journal);
    for (const c of [right, otherPeer, otherScope]) w.viewers.byId.set(c.sessionId, c);
    w.shell.emit('port-tunnel-event', payload);
    expect(right.payload.sent.map((s) => [s.peerId, s.kind, decodeTestPayloadFrame(s.bytes).body])).toEqual([['host-1', 'tunnel', JSON.stringify(packet)]]);
    expect(otherPeer.payload.sent).toEqual([]);
    expect(otherScope.payload.sent).toEqual([]);
    right.disposed = true;
    expect(right.payload.sent[0]!.stillWanted()).toBe(false);
  });

  it.each<[string, unknown]>([
    ['no scope', { peer: 'peer-a', packet }],
    ['a packet that is no object', { scope: 'hostscope', peer: 'peer-a', packet: 'open' }],
    ['no payload', null],
  ])('drops an event with %s', async (_name, payload) => {
    const w = world();
    await w.controller.init();
    w.host().peers.set('peer-a', w.host().roomBindings[0]!);
    w.shell.emit('port-tunnel-event', payload);
    expect(w.host().roomBindings[0]!.payload.sent).toEqual([]);
  });
});

describe('tunnel packets the page cannot carry', () => {
  const session = 'b'.repeat(32);
  // Base64 of `n` bytes, as the native side writes a packet's data.
  const base64Of = (n: number) => Buffer.alloc(n, 7).toString('base64');
  const datagram = (n: number) => ({ kind: 'datagram', session, sequence: 3, data: base64Of(n) });
  const data = { kind: 'data', session, sequence: 9, data: base64Of(16384) };
  const ack = { kind: 'ack', session, sequence: 4 };

  it.each<[string, Record<string, unknown>, false | Error | null, boolean, string]>([
    // With this session and sequence, 49065 bytes are the most whose base64 JSON
    // still fits one frame's 65507-byte body.
    ['a datagram too large for one frame', datagram(49066), null, false, 'Peer payload exceeds limit'],
    ['a datagram its peer\'s full queue refuses', datagram(1200), new Error('Peer payload queue is full'), false, 'Peer payload queue is full'],
    ['stream data its peer\'s full queue refuses', data, new Error('Peer payload queue is full'), true, 'Peer payload queue is full'],
    ['an acknowledgement on a channel that is gone', ack, false, true, 'Peer payload channel unavailable'],
    ['stream data on a channel that closed', data, new Error('Peer payload channel closed'), true, 'Peer payload channel closed'],
  ])('%s: logged once with the reason, and a stream session is closed on this side', async (_name, packet, refuse, ends, reason) => {
    const w = world({ encoder: encodePeerPayload });
    await w.controller.init();
    const viewer = new RecordingViewerConnection('session-1', 'session1', 'host-1', w.journal);
    viewer.payload.refuse = refuse;
    w.viewers.byId.set('session-1', viewer);
    for (let i = 0; i < 3; i += 1) w.shell.emit('port-tunnel-event', { scope: 'session1', peer: 'host-1', packet });
    await vi.waitFor(() => expect(w.shell.argsOf('write_frontend_log')).toHaveLength(1));
    const [logged] = w.shell.argsOf('write_frontend_log');
    expect([logged!.level, logged!.context]).toEqual(['WARN', 'tunnels.page']);
    expect(logged!.message).toContain(reason);
    expect(logged!.message).toContain(session);
    expect(viewer.payload.sent).toEqual([]);
    expect(w.shell.argsOf('receive_port_tunnel')).toEqual(ends ? [{ scope: 'session1', peer: 'host-1', packet: { kind: 'close', session } }] : []);
  });

  it('carries the largest datagram that fits one frame', async () => {
    const w = world({ encoder: encodePeerPayload });
    await w.controller.init();
    const viewer = new RecordingViewerConnection('session-1', 'session1', 'host-1', w.journal);
    w.viewers.byId.set('session-1', viewer);
    w.shell.emit('port-tunnel-event', { scope: 'session1', peer: 'host-1', packet: datagram(49065) });
    await vi.waitFor(() => expect(viewer.payload.sent).toHaveLength(1));
    expect(w.shell.argsOf('write_frontend_log')).toEqual([]);
  });
});

describe('Wake-on-LAN', () => {
  it('without a MAC address shows the toast and sends nothing', async () => {
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('444555666')] }) });
    await w.controller.init();
    const viewer = new RecordingViewerConnection('s1', 's1', 'host-peer', w.journal);
    w.viewers.byId.set('s1', viewer);
    w.controller.addSession(connectedSession('s1'));
    await w.controller.wakePeer('444 555 666', true);
    expect(w.toasts).toEqual(['warning - Endereço MAC ainda não registrado para este computador.']);
    expect(w.shell.commands()).not.toContain('send_wol_packet');
    expect(viewer.sentControl).toEqual([]);
    expect(w.controller.getSnapshot().wolPendingDeviceIds).toEqual({});
  });

  it('sends the packet, asks connected hosts to repeat it, and gives up after 90 s', async () => {
    vi.useFakeTimers({ now: 0 });
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('444555666', { macAddress: 'AA-BB', alias: '' })] }) });
    await w.controller.init();
    const viewer = new RecordingViewerConnection('s1', 's1', 'host-peer', w.journal);
    w.viewers.byId.set('s1', viewer);
    w.controller.addSession(connectedSession('s1'));
    await w.controller.wakePeer('444555666', true);
    expect(w.shell.argsOf('send_wol_packet')).toEqual([{ macAddress: 'AA-BB', broadcastIp: null }]);
    expect(viewer.sentControl).toEqual([{ kind: 'wolRelay', macAddress: 'AA-BB' }]);
    expect(w.controller.getSnapshot().wolPendingDeviceIds).toEqual({ '444555666': true });
    await vi.advanceTimersByTimeAsync(90000);
    expect(w.controller.getSnapshot().wolPendingDeviceIds).toEqual({ '444555666': true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.controller.getSnapshot().wolPendingDeviceIds).toEqual({});
    expect(w.toasts).toEqual(['success - Pacote Wake-on-LAN enviado para 444 555 666.', 'warning - Tempo esgotado aguardando 444 555 666 ligar.']);
    expect(w.viewers.connected).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('connects once the woken machine shows up on the LAN', async () => {
    vi.useFakeTimers({ now: 0 });
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('444555666', { macAddress: 'AA-BB', lastBroadcastIp: '10.0.0.255', preferredMode: '' })] }) });
    await w.controller.init();
    await w.controller.wakePeer('444555666', true);
    expect(w.shell.argsOf('send_wol_packet')).toEqual([{ macAddress: 'AA-BB', broadcastIp: '10.0.0.255' }]);
    await vi.advanceTimersByTimeAsync(4000);
    w.shell.emit('pexolan://lan-peers', [{ deviceId: '444555666', macAddress: 'AA-BB', broadcastIp: '10.0.0.255' }]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.viewers.connected).toEqual([['444555666', 'desktop', 'PC 444555666']]);
    expect(w.controller.getSnapshot().wolPendingDeviceIds).toEqual({});
    expect(vi.getTimerCount()).toBe(0);
  });

  it('shows a failed send as a toast with its text', async () => {
    const w = world({ vault: storedVault({ recentPeers: [recentPeer('444555666', { macAddress: 'xx' })] }) });
    await w.controller.init();
    w.shell.fail('send_wol_packet', 'Endereço MAC inválido.');
    await w.controller.wakePeer('444555666');
    expect(w.toasts[0]).toBe('error - Endereço MAC inválido.');
  });
});

describe('screens', () => {
  it('copies the formatted device id and says so for 2.5 s', async () => {
    const w = world();
    await w.controller.init();
    await w.controller.copyDeviceId();
    expect(w.journal).toContain('clipboard 111 222 333');
    expect(w.toasts).toEqual(['success 2500 ID 111 222 333 copiado!']);
  });

  it('shows a tab and clears its unread count in place', async () => {
    const w = world({ desktop: false });
    await w.controller.init();
    w.controller.addSession(connectedSession('s1', { unreadChat: 3 }));
    const record = w.controller.getSnapshot().sessions.s1;
    w.controller.setActiveTab('s1');
    expect(w.controller.getSnapshot().activeTab).toBe('s1');
    expect(w.controller.getSnapshot().sessions.s1).toBe(record);
    expect(record?.unreadChat).toBe(0);
  });

  it('replaces a changed session and its transfers instead of editing them', async () => {
    const w = world({ desktop: false });
    await w.controller.init();
    w.controller.addSession(connectedSession('s1'));
    const before = w.controller.getSnapshot();
    w.controller.upsertTransfer('s1', { id: 't1', progress: 0 });
    w.controller.upsertTransfer('s1', { id: 't2', progress: 0 });
    w.controller.upsertTransfer('s1', { id: 't1', progress: 5 });
    w.controller.patchTransfer('s1', 't2', { progress: 9 });
    w.controller.updateSession('nobody', { phase: 'x' });
    const after = w.controller.getSnapshot();
    expect(after.sessions).not.toBe(before.sessions);
    expect(after.sessions.s1?.transfers).toEqual([
      { id: 't1', progress: 5 },
      { id: 't2', progress: 9 },
    ]);
    expect(before.sessions.s1?.transfers).toEqual([]);
  });
});

describe('peer-connection configuration', () => {
  const turn: TurnSettings = { enabled: true, url: 'turn:10.0.0.1:3478', username: 'u', credential: 'p', forceRelay: false, fallbackEnabled: false };

  it.each<[string, { desktop: boolean; turn: TurnSettings }, string[][], string, boolean]>([
    ['adds the interface STUN servers in the shell', { desktop: true, turn }, [['turn:10.0.0.1:3478'], ['stun:10.0.0.2:3478']], 'all', true],
    ['asks for none outside the shell', { desktop: false, turn }, [['turn:10.0.0.1:3478']], 'all', false],
    ['adds none when relay-only', { desktop: true, turn: { ...turn, forceRelay: true } }, [['turn:10.0.0.1:3478']], 'relay', false],
  ])('%s', async (_name, options, urls, policy, asked) => {
    const w = world(options);
    w.shell.answer('get_interface_stun_servers', ['stun:10.0.0.2:3478']);
    const configuration = await w.controller.buildRtc();
    const listed = configuration.iceServers.map((server) => server.urls);
    expect(listed.slice(-urls.length)).toEqual(urls);
    expect(listed.flat().includes('stun:10.0.0.2:3478')).toBe(asked);
    expect(configuration.iceTransportPolicy).toBe(policy);
    expect(w.shell.commands().includes('get_interface_stun_servers')).toBe(asked);
  });
});

describe('network settings applied', () => {
  const direct: TurnSettings = { enabled: false, forceRelay: false, fallbackEnabled: false };
  const relayOnly: TurnSettings = { enabled: true, url: 'turn:10.0.0.1:3478', username: 'u', credential: 'p', forceRelay: true, fallbackEnabled: false };
  const rooms = (journal: string[]) => journal.filter((line) => /^(host rooms|viewer rooms|viewer reconnect|join )/.test(line));

  // [name, settings the rooms joined with (none: no room yet), settings applied, the
  // sessions under way, what the rooms do]
  it.each<[string, TurnSettings | null, TurnSettings, string[], string[]]>([
    [
      'a forced relay: every room is left before any joins again, then the sessions under way reconnect',
      direct,
      relayOnly,
      ['s1', 's2'],
      ['host rooms left', 'viewer rooms left', 'host rooms joined relay', 'viewer reconnect s1', 'viewer reconnect s2'],
    ],
    ['the relay given up again', relayOnly, direct, [], ['host rooms left', 'viewer rooms left', 'host rooms joined all']],
    ['the same settings again: the rooms stay', relayOnly, relayOnly, ['s1'], []],
    ['no room joined yet: nothing to rebuild', null, relayOnly, ['s1'], []],
  ])('%s', async (_name, joined, applied, underWay, expected) => {
    const options = { desktop: true, turn: joined ?? direct };
    const w = world(options);
    await w.controller.init();
    if (joined !== null) await w.controller.buildRtc();
    w.viewers.underWay = underWay;
    options.turn = applied;
    await w.controller.applyNetworkSettings();
    expect(rooms(w.journal)).toEqual(expected);
  });

  it('settings applied while the first rooms still read the old ones: those rooms are rebuilt', async () => {
    let read = () => undefined as void;
    const options = { desktop: true, turn: direct, turnRead: new Promise<void>((resolve) => (read = resolve)) };
    const w = world(options);
    await w.controller.init();
    const joining = w.controller.buildRtc().then((rtc) => void w.journal.push(`join ${rtc.iceTransportPolicy}`));
    await Promise.resolve();
    options.turn = relayOnly;
    const rebuilt = w.controller.applyNetworkSettings();
    read();
    await Promise.all([joining, rebuilt]);
    expect(rooms(w.journal)).toEqual(['join all', 'host rooms left', 'viewer rooms left', 'host rooms joined relay']);
  });

  it('a room joined while the rooms are rebuilt waits for the rebuild and gets the new configuration', async () => {
    const options = { desktop: true, turn: direct };
    const w = world(options);
    await w.controller.init();
    await w.controller.buildRtc();
    options.turn = relayOnly;
    const rebuilt = w.controller.applyNetworkSettings();
    const joining = w.controller.buildRtc().then((rtc) => void w.journal.push(`join ${rtc.iceTransportPolicy}`));
    await Promise.all([rebuilt, joining]);
    expect(rooms(w.journal)).toEqual(['host rooms left', 'viewer rooms left', 'host rooms joined relay', 'join relay']);
  });
});

describe('shutdown before an update', () => {
  it('closes sessions, controllers and bindings, then stops the bridges and the native side in order', async () => {
    const w = world();
    await w.controller.init();
    w.controller.addSession(connectedSession('s1'));
    w.controller.addSession(connectedSession('s2'));
    w.host().admitted = [new RecordingController('peer-a', 'k1')];
    w.shell.fail('stop_native_screen_capture', 'no capture');
    w.journal.length = 0;
    await w.controller.shutdownAllSessionsForUpdate();
    expect(w.journal).toEqual([
      'viewer close s1',
      'viewer close s2',
      'host bye peer-a',
      'relay native video close',
      'relay payload closeAll',
      'relay files closeAll',
      'relay leave',
      'lan native video close',
      'lan payload closeAll',
      'lan files closeAll',
      'lan leave',
      'video bridge stop',
      'audio bridge stop',
      'invoke set_remote_control_active',
      'invoke stop_native_screen_capture',
      'invoke stop_audio_capture',
    ]);
    expect(w.shell.argsOf('set_remote_control_active')).toEqual([{ active: false }]);
  });

  it('goes on when a stop fails', async () => {
    const w = world();
    await w.controller.init();
    w.host().bindings()[0]!.leave = () => {
      throw new Error('room gone');
    };
    w.shell.fail('set_remote_control_active', 'x').fail('stop_native_screen_capture', 'y').fail('stop_audio_capture', 'z');
    await expect(w.controller.shutdownAllSessionsForUpdate()).resolves.toBeUndefined();
    expect(w.shell.commands().slice(-3)).toEqual(['set_remote_control_active', 'stop_native_screen_capture', 'stop_audio_capture']);
  });
});
