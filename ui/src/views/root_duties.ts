// The application root's native duties, outside React: the firewall check with its
// one prompt per window run, the user's firewall request, the update check and the
// update application (one running application at a time; a second request joins
// it). The root renders from the snapshot and calls the four duties.
import { invoke, isDesktopShell } from '../core/bridge';
import { SESSION_STORAGE_KEYS, type KeyValueStorage } from '../core/state_store';
import { showToast, type ToastType } from '../core/toasts';
import { errorText } from '../session/session_values';
import { isRecord } from '../core/schema';

export interface FirewallStatus {
  allowed: boolean;
  message?: string;
  [field: string]: unknown;
}

export interface UpdateRelease {
  version?: string;
  changelog?: string;
  [field: string]: unknown;
}

export interface UpdateStatus {
  currentVersion?: string;
  isPortable?: boolean;
  updateDir?: string;
  hostUrl?: string;
  externalUrl?: string;
  hostServerEnabled?: boolean;
  hostServerPort?: number;
  autoCheck?: boolean;
  autoInstall?: boolean;
  updateAvailable?: boolean;
  serverOffline?: boolean;
  latest?: UpdateRelease | null;
  message?: string;
  [field: string]: unknown;
}

export interface RootDutyState {
  firewallStatus: FirewallStatus | null;
  firewallBusy: boolean;
  updateStatus: UpdateStatus | null;
  checkingUpdates: boolean;
  updateBusy: boolean;
}

// The native commands of the root and its dialogs.
export interface NativeCommands {
  inShell: () => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
}

export interface RootDutyDeps extends NativeCommands {
  // The window's session storage (null where there is none).
  session: KeyValueStorage | null;
  showToast: (message: string, durationMs?: number, type?: ToastType) => void;
  // Closes every session before an update is applied.
  shutdownSessions: () => Promise<void>;
}

function windowSession(): KeyValueStorage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

export function pageRootDutyDeps(shutdownSessions: () => Promise<void>): RootDutyDeps {
  return {
    inShell: isDesktopShell,
    invoke: (command, args) => invoke(command, args ?? {}),
    session: windowSession(),
    showToast: (message, durationMs, type) => void showToast(message, durationMs, type),
    shutdownSessions,
  };
}


function firewallStatusOf(value: unknown): FirewallStatus | null {
  if (!isRecord(value)) return null;
  return { ...value, allowed: value.allowed === true } as FirewallStatus;
}

// The latest version an update status offers, or null when none is on offer.
export function offeredVersion(status: UpdateStatus | null): string | null {
  if (status?.updateAvailable !== true || !isRecord(status.latest)) return null;
  return typeof status.latest.version === 'string' ? status.latest.version : '';
}

export class RootDuties {
  private state: RootDutyState = {
    firewallStatus: null,
    firewallBusy: false,
    updateStatus: null,
    checkingUpdates: false,
    updateBusy: false,
  };
  private readonly listeners = new Set<() => void>();
  private application: Promise<void> | null = null;
  private startupChecked = false;

  constructor(private readonly deps: RootDutyDeps) {}

  get native(): NativeCommands {
    return this.deps;
  }

  getSnapshot = (): RootDutyState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<RootDutyState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // The main window's checks after its first render; they run once per window even
  // when the view mounts twice.
  // Neither check waits for the other; the promise is for whoever wants the end.
  async runStartupChecks(): Promise<void> {
    if (this.startupChecked || !this.deps.inShell()) return;
    this.startupChecked = true;
    await Promise.all([
      this.deps.invoke('disable_browser_shortcuts').catch(() => undefined),
      this.checkFirewall(true),
      this.checkUpdates(true),
    ]);
  }

  async checkFirewall(promptWhenMissing = false): Promise<void> {
    if (!this.deps.inShell()) return;
    let status: FirewallStatus | null;
    try {
      status = firewallStatusOf(await this.deps.invoke('check_firewall_permissions'));
    } catch {
      return;
    }
    this.set({ firewallStatus: status });
    if (status?.allowed === true || !promptWhenMissing) return;
    const session = this.deps.session;
    try {
      if (session === null || session.getItem(SESSION_STORAGE_KEYS.firewallPrompted) !== null) return;
      session.setItem(SESSION_STORAGE_KEYS.firewallPrompted, '1');
    } catch {
      return;
    }
    this.set({ firewallBusy: true });
    try {
      const granted = firewallStatusOf(await this.deps.invoke('request_firewall_permissions'));
      this.set({ firewallStatus: granted });
      if (granted?.allowed === true) this.deps.showToast('Permissões do Firewall concedidas com sucesso.', undefined, 'success');
    } catch {
      // the banner still offers the request
    } finally {
      this.set({ firewallBusy: false });
    }
  }

  async requestFirewall(): Promise<void> {
    if (!this.deps.inShell() || this.state.firewallBusy) return;
    this.set({ firewallBusy: true });
    try {
      const status = firewallStatusOf(await this.deps.invoke('request_firewall_permissions'));
      this.set({ firewallStatus: status });
      if (status?.allowed === true) this.deps.showToast('Regras do Firewall adicionadas com sucesso.', undefined, 'success');
      else this.deps.showToast('Permissão do Firewall ainda pendente.', undefined, 'warning');
    } catch (error) {
      this.deps.showToast(errorText(error), undefined, 'error');
    } finally {
      this.set({ firewallBusy: false });
    }
  }

  async checkUpdates(applyAutomatically = false, startedByUser = false): Promise<void> {
    if (!this.deps.inShell()) return;
    if (startedByUser) this.set({ checkingUpdates: true });
    try {
      const answer = await this.deps.invoke('check_local_updates');
      if (!isRecord(answer)) return;
      const status = answer as UpdateStatus;
      this.set({ updateStatus: status });
      const version = offeredVersion(status);
      if (applyAutomatically && status.autoInstall === true && version !== null) {
        this.deps.showToast(`Aplicando atualização automática v${version}...`, undefined, 'info');
        await this.applyUpdate();
      }
    } catch {
      // the title bar keeps its previous state
    } finally {
      if (startedByUser) this.set({ checkingUpdates: false });
    }
  }

  applyUpdate(): Promise<void> {
    if (!this.deps.inShell()) return Promise.resolve();
    this.application ??= this.runApplication().finally(() => {
      this.application = null;
    });
    return this.application;
  }

  private async runApplication(): Promise<void> {
    this.set({ updateBusy: true });
    try {
      await this.deps.shutdownSessions();
      await this.deps.invoke('apply_local_update');
      // the program installs the update and restarts: busy stays
    } catch (error) {
      this.deps.showToast(errorText(error), undefined, 'error');
      this.set({ updateBusy: false });
    }
  }
}
