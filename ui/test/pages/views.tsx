// Test page: the application root on a scripted controller state. The query names
// the scene (?scene=…) and the theme (?theme=dark|light); the native side is the
// fake shell of the component tests, so every scene is the same on every run. The
// browser tests click through the views and read window.views.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import type { ThemeMode } from '../../src/core/state_store';
import type { DeviceVaultView } from '../../src/session/device_records';
import type { HostController, IncomingAccessRequest } from '../../src/session/host_records';
import { AppRoot } from '../../src/views/app_root';
import { lanPeer, recentPeer, rootWorld, sampleVault, trustedController, type RootWorldOptions } from '../support/root_world';

const never = () => new Promise<never>(() => undefined);
const permissions = { mouse: true, keyboard: true, clipboard: true, files: true, audio: false, tunnels: true, lockOnDisconnect: false };
const current = { currentVersion: '1.2.3', updateAvailable: false };
const offered = {
  currentVersion: '1.2.3',
  updateAvailable: true,
  autoInstall: false,
  latest: { version: '1.3.0', changelog: 'Transferência de arquivos mais rápida e correções de estabilidade.' },
};

const peopledVault: DeviceVaultView = sampleVault({
  hasPassword: true,
  recentPeers: [
    recentPeer('731204958', { alias: 'Financeiro - Ana', favorite: true, publicKey: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEanakey' }),
    recentPeer('158302774', { alias: 'Servidor Arquivos', macAddress: '3C:52:82:1A:9F:04' }),
    recentPeer('640918225', { alias: 'Notebook Diretoria' }),
  ],
  trustedControllers: [
    trustedController('MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEanakey', '731204958', { label: 'Financeiro - Ana' }),
    trustedController('MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsuporte', '902113847', { autoAccept: false, lastSeenAt: Date.UTC(2025, 11, 20, 9, 30) }),
  ],
});
const lan = [lanPeer('731204958', 'Financeiro', '192.168.0.24'), lanPeer('377410662', 'Recepção', '192.168.0.31')];

function controllerOf(peerId: string, alias: string, deviceId: string, mouse: boolean): HostController {
  return {
    peerId, controllerDeviceId: deviceId, controllerAlias: alias, controllerPublicKey: `key-${peerId}`, mode: 'desktop',
    permissions: { ...permissions, mouse }, trusted: false, activeMonitorId: 'screen:0', elevationEnabled: false,
    privacyCurtainActive: false, clipboardSync: true, connectedAt: 0,
  };
}

const request: IncomingAccessRequest = {
  requestId: 'req-1', peerId: 'peer-1', challenge: `111222333:peer-1:${'0'.repeat(48)}`, controllerDeviceId: '902113847', controllerAlias: 'Suporte TI',
  controllerPublicKey: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsuporte', requestedMode: 'desktop', trustRequested: true,
  permissions, alreadyTrusted: false, receivedAt: 0,
};

interface Scene {
  world: RootWorldOptions;
  host?: { hostControllers?: HostController[]; incomingRequests?: IncomingAccessRequest[] };
}

const cards: RootWorldOptions = {
  vault: peopledVault,
  lanPeers: lan,
  answers: {
    check_firewall_permissions: { allowed: false, message: 'Nenhuma regra de entrada para o Pexolan.' },
    request_firewall_permissions: { allowed: false, message: 'Nenhuma regra de entrada para o Pexolan.' },
    check_local_updates: offered,
    get_windows_service_status: { installed: true, running: false, message: '' },
  },
};

const SCENES: Record<string, Scene> = {
  empty: { world: {} },
  cards: { world: cards },
  incoming: {
    world: { vault: peopledVault },
    host: { hostControllers: [controllerOf('p1', 'Suporte TI', '902113847', true), controllerOf('p2', 'Notebook Diretoria', '640918225', false)] },
  },
  access: { world: { vault: peopledVault }, host: { incomingRequests: [request] } },
  'update-current': { world: { answers: { check_local_updates: current } } },
  'update-offline': { world: { answers: { check_local_updates: { currentVersion: '1.2.3', serverOffline: true } } } },
  'update-available': { world: { answers: { check_local_updates: offered, apply_local_update: never } } },
};

const query = new URLSearchParams(location.search);
const scene = SCENES[query.get('scene') ?? 'empty'] ?? SCENES.empty!;
const world = rootWorld(scene.world);
world.store.saveThemeMode((query.get('theme') ?? 'dark') as ThemeMode);
// The controller's and the root's start-up checks answer as the scene says; a check
// started later waits forever, so the pill can be shot while it checks.
let checks = 0;
const firstCheck = scene.world.answers?.check_local_updates ?? current;
world.shell.answer('check_local_updates', () => (checks++ < 2 ? firstCheck : never()));

void world.controller.init().then(() => {
  if (scene.host === undefined) return;
  world.controller.patchHostState(scene.host);
  world.controller.notify();
});

declare global {
  interface Window {
    views: { commands: () => string[] };
  }
}
window.views = { commands: () => world.shell.commands() };

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot controller={world.controller} duties={world.duties} store={world.store} />
  </StrictMode>,
);
