// The application root: the main window's frame (title bar, main stage, the
// incoming-session panel, the access request dialog, the three settings dialogs and
// the toasts) over the session controller's state, and the curtain window's notice.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { writeFrontendLog } from '../core/frontend_log';
import { StateStore, type ThemeMode } from '../core/state_store';
import { showToast } from '../core/toasts';
import { errorText } from '../session/session_values';
import { SessionController, type SessionState } from '../session/session_controller';
import { AccessRequestDialog } from './access_request_dialog';
import { Dashboard } from './dashboard';
import { IncomingSessionPanel } from './incoming_panel';
import { pageRootDutyDeps, RootDuties } from './root_duties';
import { sessionInputCapture } from './session_input_capture';
import { SessionView } from './session_view';
import { SettingsDialog } from './settings_dialog';
import { TitleBar } from './title_bar';
import { ToastView } from './toast_view';
import { TrustedDevicesDialog } from './trusted_devices_dialog';
import { UnattendedPasswordDialog } from './password_dialog';

export function isPrivacyCurtainSurface(search: string | null | undefined = globalThis.location?.search): boolean {
  return new URLSearchParams(search ?? '').has('privacyCurtain');
}

// The black window the native side lays over the host's screen: its notice only.
export function PrivacyCurtain() {
  return (
    <div className="qvx-privacy-curtain-root">
      <div>
        <strong>Pexolan — Modo Privacidade Ativo</strong>
        <p>Este monitor está oculto localmente durante a sessão de acesso remoto.</p>
      </div>
    </div>
  );
}

// Starts the controller once and re-renders on every notification.
export function useSessionController(controller: SessionController): SessionState {
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot, controller.getSnapshot);
  useEffect(() => {
    controller.init().catch((error: unknown) => writeFrontendLog('WARN', 'frontend.startup', 'Session controller start-up failed', error));
  }, [controller]);
  return state;
}

export function resolveTheme(mode: ThemeMode, prefersLight: () => boolean): 'dark' | 'light' {
  if (mode === 'system') return prefersLight() ? 'light' : 'dark';
  return mode;
}

export function nextThemeMode(mode: ThemeMode): ThemeMode {
  return mode === 'dark' ? 'light' : 'dark';
}

function systemPrefersLight(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches;
  } catch {
    return false;
  }
}

export interface AppRootProps {
  // The page's own objects unless given (test pages hand in their own).
  controller?: SessionController;
  duties?: RootDuties;
  store?: StateStore;
}

type OpenDialog = 'password' | 'trusted' | 'settings' | null;

// Vault and peer-list changes report their failure here; the switches then show the
// vault as it stands.
function reported(work: Promise<unknown>): Promise<void> {
  return work.then(
    () => undefined,
    (error: unknown) => void showToast(errorText(error), undefined, 'error'),
  );
}

let pageDuties: RootDuties | null = null;

function defaultDuties(controller: SessionController): RootDuties {
  pageDuties ??= new RootDuties(pageRootDutyDeps(() => controller.shutdownAllSessionsForUpdate()));
  return pageDuties;
}

export function AppRoot(props: AppRootProps) {
  const controller = props.controller ?? SessionController.getInstance();
  const store = props.store ?? StateStore.getInstance();
  const duties = props.duties ?? defaultDuties(controller);
  const state = useSessionController(controller);
  const root = useSyncExternalStore(duties.subscribe, duties.getSnapshot, duties.getSnapshot);
  const [themeMode, setThemeMode] = useState<ThemeMode>(() => store.currentThemeMode);
  const [dialog, setDialog] = useState<OpenDialog>(null);

  useEffect(() => void duties.runStartupChecks(), [duties]);
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', resolveTheme(themeMode, systemPrefersLight));
  }, [themeMode]);

  const actions = useMemo(
    () => ({
      checkUpdates: () => void duties.checkUpdates(false, true),
      applyUpdate: () => void duties.applyUpdate(),
      selectTab: (id: string) => controller.setActiveTab(id),
      closeTab: (id: string) => void controller.closeSession(id).catch(() => undefined),
      openSettings: () => setDialog('settings'),
      openPassword: () => setDialog('password'),
      openTrusted: () => setDialog('trusted'),
      closeDialog: () => setDialog(null),
      hideToTray: () => void controller.hideToTray().catch(() => undefined),
    }),
    [controller, duties],
  );
  const toggleTheme = useCallback(() => {
    setThemeMode((mode) => {
      const next = nextThemeMode(mode);
      store.saveThemeMode(next);
      return next;
    });
  }, [store]);

  const vault = state.vault;
  const activeSession = state.activeTab === 'dashboard' ? undefined : state.sessions[state.activeTab];
  const request = state.incomingRequests[0];

  let stage;
  if (activeSession !== undefined) stage = <SessionView key={activeSession.id} controller={controller} session={activeSession} useInputCapture={sessionInputCapture} />;
  else if (vault !== null)
    stage = (
      <Dashboard
        vault={vault}
        startupState={state.startupState}
        lanPeers={state.lanPeers}
        firewallStatus={root.firewallStatus}
        firewallBusy={root.firewallBusy}
        updateStatus={root.updateStatus}
        updateBusy={root.updateBusy}
        wolPendingDeviceIds={state.wolPendingDeviceIds}
        onConnect={(code, mode, trustDevice, preferredAlias) => controller.connectToDevice(code, { mode, trustDevice, preferredAlias })}
        onCopyCode={() => reported(controller.copyDeviceId())}
        onUpdateAlias={(alias) => reported(controller.updateVault({ alias }))}
        onToggleAutostart={(enabled) => reported(controller.setAutostart(enabled))}
        onUpdateVault={(patch) => reported(controller.updateVault(patch))}
        onOpenPassword={actions.openPassword}
        onOpenTrusted={actions.openTrusted}
        onToggleFavorite={(id) => reported(controller.toggleFavoritePeer(id))}
        onRenamePeer={(id, alias) => reported(controller.renameRecentPeer(id, alias))}
        onRemovePeer={(id) => reported(controller.removeRecentPeer(id))}
        onRequestFirewall={() => duties.requestFirewall()}
        onApplyUpdate={() => duties.applyUpdate()}
        onWakePeer={(id, connect) => reported(controller.wakePeer(id, connect))}
      />
    );
  else stage = <div className="qvx-loading-screen">Inicializando Pexolan...</div>;

  return (
    <div className="qvx-app-shell">
      <TitleBar
        activeTab={state.activeTab}
        sessionOrder={state.sessionOrder}
        sessions={state.sessions}
        hostRelayState={state.hostRelayState}
        hostTransportStatus={state.hostTransportStatus}
        connectedControllers={state.hostControllers.length}
        themeMode={themeMode}
        updateStatus={root.updateStatus}
        checkingUpdates={root.checkingUpdates}
        updateBusy={root.updateBusy}
        onCheckUpdates={actions.checkUpdates}
        onApplyUpdate={actions.applyUpdate}
        onSelectTab={actions.selectTab}
        onCloseTab={actions.closeTab}
        onToggleTheme={toggleTheme}
        onOpenSettings={actions.openSettings}
        onHideToTray={actions.hideToTray}
      />
      <main className="qvx-main-stage">{stage}</main>
      <IncomingSessionPanel
        controllers={state.hostControllers}
        privacyActive={state.hostPrivacyCurtainActive}
        onUpdatePermissions={(peerId, patch) => reported(controller.updateHostControllerPermissions(peerId, patch))}
        onTogglePrivacy={() => controller.setHostPrivacyCurtain(!state.hostPrivacyCurtainActive)}
        onDisconnect={(peerId) => reported(controller.disconnectHostController(peerId))}
      />
      {request !== undefined ? (
        <AccessRequestDialog
          key={request.requestId}
          request={request}
          onAccept={(id, permissions, trustPermanently) => controller.respondIncomingRequest(id, true, { permissions, trustPermanently })}
          onRefuse={(id) => controller.respondIncomingRequest(id, false)}
        />
      ) : null}
      {vault !== null && dialog === 'password' ? (
        <UnattendedPasswordDialog hasPassword={vault.hasPassword} onSave={(password) => controller.setUnattendedPassword(password)} onClose={actions.closeDialog} />
      ) : null}
      {vault !== null && dialog === 'trusted' ? (
        <TrustedDevicesDialog
          trustedControllers={vault.trustedControllers}
          alwaysAllowTrusted={vault.alwaysAllowTrusted}
          requirePasswordForTrusted={vault.requirePasswordForTrusted}
          onToggleAlwaysAllow={(value) => reported(controller.updateVault({ alwaysAllowTrusted: value }))}
          onToggleRequirePassword={(value) => reported(controller.updateVault({ requirePasswordForTrusted: value }))}
          onToggleAutoAccept={(publicKey, value) => reported(controller.toggleTrustedAutoAccept(publicKey, value))}
          onRevoke={(publicKey) => reported(controller.revokeTrustedController(publicKey))}
          onClose={actions.closeDialog}
        />
      ) : null}
      {vault !== null && dialog === 'settings' ? (
        <SettingsDialog
          vault={vault}
          startupState={state.startupState}
          firewallStatus={root.firewallStatus}
          firewallBusy={root.firewallBusy}
          updateStatus={root.updateStatus}
          updateBusy={root.updateBusy}
          store={store}
          native={duties.native}
          onUpdateVault={(patch) => reported(controller.updateVault(patch))}
          onToggleAutostart={(enabled) => reported(controller.setAutostart(enabled))}
          onOpenPassword={actions.openPassword}
          onOpenTrusted={actions.openTrusted}
          onRefreshFirewall={() => duties.checkFirewall(false)}
          onRequestFirewall={() => duties.requestFirewall()}
          onCheckUpdates={() => duties.checkUpdates(false, true)}
          onApplyUpdate={() => duties.applyUpdate()}
          onNetworkApplied={() => reported(controller.applyNetworkSettings())}
          onClose={actions.closeDialog}
        />
      ) : null}
      <ToastView />
    </div>
  );
}
