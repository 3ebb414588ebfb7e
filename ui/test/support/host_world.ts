// A host on the fake shell: the real session controller, host daemon, admission,
// screen side and access manager, with recording rooms and capture, and viewers
// that sign their challenges with real P-256 keys.
import { loadOrCreateKeyPair, signChallenge, type DeviceKeyPair } from '../../src/core/identity';
import type { ControlMessage, SessionPermissions } from '../../src/session/control_protocol';
import type { DeviceVaultView, TrustedController } from '../../src/session/device_records';
import { PageHostDaemon } from '../../src/session/host_daemon';
import { SessionController } from '../../src/session/session_controller';
import baseVault from '../fixtures/host-vault.json';
import { FakeCapture, FakeHostRooms } from './fake_host_rooms';
import type { FakeFiles } from './fake_files';
import { FakeSessionShell, allPermissions } from './fake_session_shell';
import { noViewerSessions } from '../../src/session/session_seams';
import { passwordExchangeCommands } from './password_verifier.mjs';

export const HOST_ID = '111222333';
export const RIGHT_PASSWORD = 'abcd';
// The salt of RIGHT_PASSWORD's key in the host's vault.
export const PASSWORD_SALT = 'ESIzRFVmd4iZqrvM3e7/AA==';

// The vault of a host with unattended access and a password, trusting no one yet.
export function hostVault(patch: Partial<DeviceVaultView> = {}): DeviceVaultView {
  return { ...(baseVault as DeviceVaultView), ...patch };
}

export function trustedEntry(publicKey: string, patch: Partial<TrustedController> = {}): TrustedController {
  return {
    publicKey,
    deviceId: '444555666',
    label: 'Notebook',
    firstAuthedAt: 1,
    lastSeenAt: 1,
    autoAccept: true,
    permissions: { ...allPermissions, files: false, audio: false },
    ...patch,
  };
}

export interface Viewer {
  peerId: string;
  keys: DeviceKeyPair;
}

let viewerKeys: Promise<DeviceKeyPair[]> | null = null;

// Key generation is slow enough to share a few pairs between the cases.
export function viewerKeyPairs(): Promise<DeviceKeyPair[]> {
  viewerKeys ??= Promise.all(Array.from({ length: 3 }, () => loadOrCreateKeyPair()));
  return viewerKeys;
}

export interface HostWorldOptions {
  // The host's files (their commands and the raw-body write answer from it).
  files?: FakeFiles;
  vault?: DeviceVaultView;
  monitors?: { id: string; width: number; height: number }[];
  verify?: (password: string) => Promise<boolean> | boolean;
}

export async function hostWorld(options: HostWorldOptions = {}) {
  const journal: string[] = [];
  const shell = new FakeSessionShell(journal);
  // The native side's password exchanges, over RIGHT_PASSWORD.
  const exchanges = passwordExchangeCommands(RIGHT_PASSWORD, () => vault);
  let vault = options.vault ?? hostVault();
  let clock = 1_000_000;
  const toasts: string[] = [];
  const hostKeys = await loadOrCreateKeyPair();
  const monitors = options.monitors ?? [
    { index: 0, id: 'screen:0', name: 'A', width: 2560, height: 1440, left: 0, top: 0, isPrimary: true },
    { index: 1, id: 'screen:1', name: 'B', width: 1280, height: 1024, left: 2560, top: 0, isPrimary: false },
  ];
  shell
    .answer('load_device_vault', () => vault)
    .answer('update_device_vault', (args: Record<string, unknown>) => (vault = { ...vault, ...(args.patch as Partial<DeviceVaultView>) }))
    .answer('list_monitors_fast', monitors)
    .answer('get_lan_discovered_peers', [])
    .answer('get_local_network_identity', { macAddress: 'AA:BB:CC:DD:EE:FF', broadcastIp: '10.0.0.255' })
    .answer('verify_unattended_password', (args: Record<string, unknown>) =>
      options.verify ? options.verify(args.password as string) : args.password === RIGHT_PASSWORD,
    )
    .answer('apply_remote_control_input', { accepted: true, hostBusy: false, elevationBlocked: false })
    .answer('set_privacy_curtain', (args: Record<string, unknown>) => args.enabled === true)
    .answer('enable_remote_control_elevation', true)
    .answer('start_password_exchange', (args: Record<string, unknown>) => exchanges.start(args))
    .answer('finish_password_exchange', (args: Record<string, unknown>) => exchanges.finish(args));
  options.files?.serve(shell);
  const rooms = new FakeHostRooms(journal);
  const capture = new FakeCapture(journal);
  const logs: string[] = [];
  let daemon: PageHostDaemon | null = null;
  const controller = new SessionController({
    native: shell,
    isDesktopShell: () => true,
    keyPairs: async () => hostKeys,
    showToast: (message, durationMs) => void toasts.push(`${durationMs ?? '-'} ${message}`),
    writeClipboardText: async () => undefined,
    now: () => clock,
    turnSettings: async () => ({ enabled: false, forceRelay: false, fallbackEnabled: false }),
    hostDaemon: (owner) =>
      (daemon = new PageHostDaemon(owner, {
        native: shell,
        inShell: () => true,
        rooms,
        capture,
        now: () => clock,
        randomHex: (bytes) => '7'.repeat(bytes * 2),
        showToast: (message, durationMs) => void toasts.push(`${durationMs ?? '-'} ${message}`),
        log: (level, message, detail) => void logs.push(`${level} ${message} ${JSON.stringify(detail ?? {})}`),
        logTo: (target, level, message, detail) => void logs.push(`${level} [${target}] ${message} ${JSON.stringify(detail ?? {})}`),
        tunnelScope: 'c'.repeat(32),
        ...(options.files ? { writeBytes: (id: string, offset: number, data: Uint8Array) => (options.files as FakeFiles).writeBytes(id, offset, data) } : {}),
      })),
    viewers: noViewerSessions,
    media: { stopVideoBridge: async () => undefined, stopAudioBridge: () => undefined },
    encodePeerPayload: null,
  });
  await controller.init();
  const host = daemon as unknown as PageHostDaemon;
  shell.calls.length = 0;
  journal.length = 0;

  const keys = await viewerKeyPairs();
  let nextViewer = 0;
  const viewer = (peerId: string, keyIndex = nextViewer++ % keys.length): Viewer => {
    rooms.join(peerId);
    return { peerId, keys: keys[keyIndex] as DeviceKeyPair };
  };

  const hello = async (v: Viewer, patch: Record<string, unknown> = {}): Promise<ControlMessage> => {
    await host.handleHostControlMessage(v.peerId, {
      kind: 'hello',
      controllerDeviceId: '444-555-666',
      controllerAlias: 'Notebook',
      publicKey: v.keys.publicKeySpki,
      requestedMode: 'desktop',
      trustRequested: false,
      nonce: '0123456789abcdef01234567',
      appVersion: '1.2.3',
      isPortable: false,
      ...patch,
    });
    const challenge = rooms.sentTo(v.peerId, 'challenge').at(-1);
    if (challenge === undefined) throw new Error('no challenge');
    return challenge;
  };

  const authMessage = async (v: Viewer, challenge: string, patch: Record<string, unknown> = {}) => ({
    kind: 'auth',
    challenge,
    signature: await signChallenge(v.keys.privateKey, challenge),
    trustRequested: false,
    ...patch,
  });

  // Answers the host gives to one "auth".
  const auth = async (v: Viewer, challenge: string, patch: Record<string, unknown> = {}): Promise<ControlMessage | undefined> => {
    const before = rooms.sentTo(v.peerId, 'authResult').length;
    await host.handleHostControlMessage(v.peerId, await authMessage(v, challenge, patch));
    return rooms.sentTo(v.peerId, 'authResult')[before];
  };

  // "hello" then "auth" with the password; the controller is admitted by password.
  const admit = async (v: Viewer, mode = 'desktop', patch: Record<string, unknown> = {}) => {
    const challenge = await hello(v, { requestedMode: mode });
    const result = await auth(v, challenge.challenge as string, { password: RIGHT_PASSWORD, ...patch });
    if (result?.status !== 'accepted') throw new Error(`not admitted: ${JSON.stringify(result)}`);
    return result;
  };

  return {
    shell,
    journal,
    rooms,
    capture,
    controller,
    host,
    toasts,
    logs,
    hostKeys,
    viewer,
    hello,
    auth,
    authMessage,
    admit,
    vault: () => vault,
    setVault: (patch: Partial<DeviceVaultView>) => void (vault = { ...vault, ...patch }),
    advance: (ms: number) => void (clock += ms),
    state: () => controller.getSnapshot(),
  };
}

export type HostWorld = Awaited<ReturnType<typeof hostWorld>>;

export function permissionsWith(patch: Partial<SessionPermissions>): SessionPermissions {
  return { ...allPermissions, ...patch };
}
