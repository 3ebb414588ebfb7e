// The application root over a real session controller and real root duties whose
// native side is the fake shell: a vault kept like the native side keeps it (with its
// password rule counted in UTF-8 bytes), scripted firewall and update answers, and
// viewer sessions that record what they are asked (or fail as told). Used by the
// component tests and the views test page.
import type { DeviceKeyPair } from '../../src/core/identity';
import { memorySecrets } from '../../src/core/protected_secrets';
import { StateStore, type KeyValueStorage } from '../../src/core/state_store';
import type { DeviceVaultView, LanDiscoveredPeer, RecentPeer, TrustedController } from '../../src/session/device_records';
import { SessionController } from '../../src/session/session_controller';
import { idleMediaBridges, NoViewerSessions, type ConnectOptions, type ViewerSessions } from '../../src/session/session_seams';
import { RootDuties } from '../../src/views/root_duties';
import { FakeSessionShell, type Answer } from './fake_session_shell';

export const OWN_ID = '482193704';
export const NATIVE_PASSWORD_TEXT = 'A senha deve ter entre 4 e 128 caracteres.';

export function memoryStorage(): KeyValueStorage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

export function sampleVault(patch: Partial<DeviceVaultView> = {}): DeviceVaultView {
  return {
    deviceId: OWN_ID,
    alias: 'Estação Central',
    publicKeySpki: 'spki',
    privateKeyPkcs8: 'pkcs8',
    unattendedEnabled: true,
    alwaysAllowTrusted: true,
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

export function recentPeer(deviceId: string, patch: Partial<RecentPeer> = {}): RecentPeer {
  return { deviceId, alias: `PC ${deviceId}`, favorite: false, lastConnectedAt: 0, preferredMode: 'desktop', notes: '', ...patch };
}

export function lanPeer(deviceId: string, alias: string, ip: string): LanDiscoveredPeer {
  return { deviceId, alias, os: 'linux', ip, lanToken: '', updatePort: 49156, macAddress: '', broadcastIp: '', lastSeenMs: 0 };
}

export function trustedController(publicKey: string, deviceId: string, patch: Partial<TrustedController> = {}): TrustedController {
  const permissions = { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false };
  return { publicKey, deviceId, label: '', firstAuthedAt: 0, lastSeenAt: Date.UTC(2026, 0, 2, 15, 4), autoAccept: true, permissions, ...patch };
}

export interface RootWorldOptions {
  vault?: DeviceVaultView;
  lanPeers?: LanDiscoveredPeer[];
  answers?: Record<string, Answer>;
  // The viewer sessions' answer to a connection (resolves when none is given).
  connect?: (deviceId: string, options: unknown) => Promise<void>;
  inShell?: boolean;
  // Viewer sessions of the test's own in place of the recording ones.
  viewers?: ViewerSessions;
}

export function rootWorld(options: RootWorldOptions = {}) {
  const shell = new FakeSessionShell();
  let vault = options.vault ?? sampleVault();
  shell
    .answer('load_device_vault', () => vault)
    .answer('update_device_vault', (args: Record<string, unknown>) => (vault = { ...vault, ...(args.patch as Partial<DeviceVaultView>) }))
    .answer('set_unattended_password', (args: Record<string, unknown>) => {
      const bytes = new TextEncoder().encode(String(args.password)).length;
      if (bytes !== 0 && (bytes < 4 || bytes > 128)) throw new Error(NATIVE_PASSWORD_TEXT);
      return (vault = { ...vault, hasPassword: bytes !== 0 });
    })
    .answer('set_autostart_enabled', (args: Record<string, unknown>) => args.enabled === true)
    .answer('get_app_startup_state', { launchedMinimized: false, autostartEnabled: false, minimizeToTray: true, isElevated: false })
    .answer('get_lan_discovered_peers', options.lanPeers ?? [])
    .answer('list_monitors_fast', [])
    .answer('disable_browser_shortcuts', null)
    .answer('check_firewall_permissions', { allowed: true, message: '' })
    .answer('check_local_updates', { currentVersion: '1.2.3', updateAvailable: false });
  for (const [command, answer] of Object.entries(options.answers ?? {})) shell.answer(command, answer);

  const connected: [string, unknown][] = [];
  const closed: string[] = [];
  const viewers: ViewerSessions = options.viewers ?? new (class extends NoViewerSessions {
    override closeSession(id: string): void {
      closed.push(id);
    }
    override async connectToDevice(deviceId: string, connectOptions?: ConnectOptions): Promise<string> {
      connected.push([deviceId, connectOptions]);
      await options.connect?.(deviceId, connectOptions);
      return `session-${deviceId}`;
    }
  })();
  const toasts: string[] = [];
  const inShell = options.inShell ?? true;
  const controller = new SessionController({
    native: shell,
    isDesktopShell: () => inShell,
    keyPairs: async (spki, pkcs8) =>
      ({ publicKeySpki: spki ?? 'spki', privateKeyPkcs8: pkcs8 ?? 'pkcs8', publicKey: {} as CryptoKey, privateKey: {} as CryptoKey }) satisfies DeviceKeyPair,
    showToast: (message) => void toasts.push(message),
    writeClipboardText: async () => undefined,
    now: () => Date.UTC(2026, 0, 2, 12),
    turnSettings: async () => ({ enabled: false, forceRelay: false, fallbackEnabled: true }),
    hostDaemon: () => null,
    viewers,
    media: idleMediaBridges,
    encodePeerPayload: null,
  });
  const session = memoryStorage();
  const duties = new RootDuties({
    inShell: () => inShell,
    invoke: (command, args) => shell.invoke(command, args ?? {}),
    session,
    showToast: (message) => void toasts.push(message),
    shutdownSessions: () => controller.shutdownAllSessionsForUpdate(),
  });
  const store = new StateStore({ storage: memoryStorage(), secrets: memorySecrets() });
  return { shell, controller, duties, store, connected, closed, toasts, session, vault: () => vault };
}
