// The host daemon's records as screens see them (consent requests and admitted
// controllers), the default permissions, and what the daemon needs of the session
// controller that owns it.
import type { RelayPillState } from '../rooms/relay_health';
import type { DeviceKeyPair } from '../core/identity';
import type { NativeLink } from '../rooms/native_link';
import type { RequestedMode, SessionPermissions } from './control_protocol';
import type { DeviceVaultView } from './device_records';
import type { PrivacyCurtainSwitch } from './privacy_curtain';
import type { RemoteControlHostManager } from './remote_control_access';

export type ControllerMode = RequestedMode;

// A controller waiting for the local user's consent; at most one per peer.
export interface IncomingAccessRequest {
  requestId: string;
  peerId: string;
  // The challenge the request answers; with the fields below, what "Aceitar" admits.
  challenge: string;
  controllerDeviceId: string;
  controllerAlias: string;
  controllerPublicKey: string;
  requestedMode: ControllerMode;
  trustRequested: boolean;
  permissions: SessionPermissions;
  alreadyTrusted: boolean;
  receivedAt: number;
}

export interface HostController {
  peerId: string;
  controllerDeviceId: string;
  controllerAlias: string;
  controllerPublicKey: string;
  mode: ControllerMode;
  permissions: SessionPermissions;
  trusted: boolean;
  activeMonitorId: string;
  elevationEnabled: boolean;
  privacyCurtainActive: boolean;
  clipboardSync: boolean;
  connectedAt: number;
}

// Every right granted, the workstation left unlocked at the end.
export { defaultPermissions } from './model';

export interface HostMonitor {
  id: string;
  width: number;
  height: number;
}

// The part of the controller's state the host reads.
export interface HostView {
  vault: DeviceVaultView | null;
  keyPair: DeviceKeyPair | null;
  startupState: { isElevated: boolean };
  localMonitors: readonly HostMonitor[];
  incomingRequests: IncomingAccessRequest[];
  hostControllers: HostController[];
  hostPrivacyCurtainActive: boolean;
  localAppVersion: string;
  localIsPortable: boolean;
  localNetworkIdentity: { macAddress: string; broadcastIp: string };
}

export type HostStatePatch = Partial<
  Pick<HostView, 'incomingRequests' | 'hostControllers' | 'hostPrivacyCurtainActive'> & {
    // As `list_monitors_fast` answered.
    localMonitors: unknown[];
    hostReady: boolean;
    hostTransportStatus: string;
    hostRelayState: RelayPillState;
  }
>;

// What the host daemon asks of the session controller (which satisfies it).
export interface HostContext {
  getSnapshot(): HostView;
  patchHostState(patch: HostStatePatch): void;
  notify(): void;
  noteClipboardWritten(hash: string): void;
  saveTrustedController(publicKey: string, deviceId: string, label: string | undefined, permissions: SessionPermissions): Promise<void>;
  touchTrustedController(publicKey: string, deviceId: string, label?: string): Promise<void>;
  readonly rcHostManager: RemoteControlHostManager | null;
  readonly privacyCurtain: PrivacyCurtainSwitch;
}

// A native call the host makes for its effect: only in the shell, and its failure
// gives undefined.
export async function askShell(native: NativeLink, inShell: () => boolean, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!inShell()) return undefined;
  try {
    return await native.invoke(command, args);
  } catch {
    return undefined;
  }
}
