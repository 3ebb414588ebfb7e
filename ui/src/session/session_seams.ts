// What the session controller needs of the host daemon, the viewer sessions and the
// media bridges, which own their own state and are built beside it. Each is handed
// to the controller at construction; until one exists the controller runs with the
// stand-ins at the end of this file (no host daemon, no viewer sessions, bridges
// with nothing to stop).

import type { FileBulkPort, PeerPayloadPort } from './channel_ports';
import type { ControlMessage, SessionPermissions } from './control_protocol';
import type { RemoteControlHostAdapter } from './remote_control_access';
import type { RemoteInputEvent } from './remote_control_messages';
import type { DeviceKeyPair } from '../core/identity';
import type { DeviceVaultView, LanDiscoveredPeer } from './device_records';
import type { SessionTransfer, ViewerSession } from './model';

// One room the host daemon is in (internet relays or the LAN room), with what lives
// on it for its peers.
export interface RoomBinding {
  payload: PeerPayloadPort | null;
  files: FileBulkPort | null;
  nativeVideo: { close(): Promise<void> | void } | null;
  leave(): Promise<void> | void;
}

export interface AdmittedController {
  peerId: string;
  publicKey: string;
  clipboardSync: boolean;
  permissions: SessionPermissions;
  // Sends on "pexolan-ctrl-v1" over the controller's own room binding.
  sendControl(message: ControlMessage): void;
}

export interface ConsentOptions {
  permissions?: SessionPermissions;
  trustPermanently?: boolean;
}

export type HostNativeEvent = 'remote-control-cursor-image' | 'remote-control-cursor-sync' | 'remote-control-host-priority';

export interface HostDaemon {
  start(): Promise<void> | void;
  readonly tunnelScope: string;
  readonly lanToken: string | null;
  bindingOfPeer(peerId: string): RoomBinding | null;
  bindings(): RoomBinding[];
  // New network settings: the host's rooms are left (their peers' sessions end),
  // and, once every room of the page has been left, joined again with `rtc`.
  leaveRooms(): Promise<void>;
  rejoinRooms(rtc: unknown): void;
  controllers(): AdmittedController[];
  // Says goodbye to the controller and drops it.
  disconnectController(peerId: string): Promise<void> | void;
  // Says goodbye to every controller of the key, and ends its admissions under way.
  disconnectKey(publicKey: string): Promise<void> | void;
  respondIncomingRequest(requestId: string, accept: boolean, options: ConsentOptions): Promise<void> | void;
  updateHostControllerPermissions(peerId: string, patch: Partial<SessionPermissions>): Promise<void> | void;
  handleNativeEvent(event: HostNativeEvent, payload: unknown): void;
  // The adapter the host's remote-control access manager works through.
  accessAdapter(): RemoteControlHostAdapter;
}

export interface ViewerConnection {
  readonly sessionId: string;
  readonly tunnelScope: string;
  readonly hostPeerId: string | null;
  readonly payload: PeerPayloadPort | null;
  readonly disposed: boolean;
  lastSentClipHash: string;
  // True when the connection has its control action and knows its host peer.
  hasControl(): boolean;
  sendControl(message: ControlMessage): void;
}

export interface ConnectOptions {
  mode?: string;
  trustDevice?: boolean;
  preferredAlias?: string;
  password?: string;
}

// A request to the host's file system ("fmReq" without its request id) and the
// fields of its answer.
export type RemoteFmRequest = { op: string; path?: string; to?: string; paths?: string[] };
export type RemoteFmAnswer = Record<string, unknown>;

export const TEXT_SESSION_DISCONNECTED = 'Sessão remota desconectada.';

// What the screens ask of one viewer session; the controller hands each call on.
export interface ViewerActions {
  // Resolves with the session id; fails with the invalid-id or own-id text.
  connectToDevice(idText: string, options?: ConnectOptions): Promise<string>;
  submitSessionPassword(sessionId: string, password: string, remember?: boolean): Promise<void>;
  reconnectSession(sessionId: string): Promise<void>;
  closeSession(sessionId: string): Promise<void> | void;
  setSessionSubView(sessionId: string, view: string): void;
  switchMonitor(sessionId: string, monitorId: string): void;
  setSessionQuality(sessionId: string, preset: string): void;
  setSessionScaleMode(sessionId: string, mode: string): void;
  sendSystemAction(sessionId: string, action: string, enabled?: boolean): void;
  toggleSessionClipboard(sessionId: string): void;
  toggleSessionMute(sessionId: string): void;
  sendChatMessage(sessionId: string, text: string): void;
  connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name?: string): Promise<void>;
  disconnectTunnelForward(sessionId: string, tunnelId: string): Promise<void>;
  requestRemoteFm(sessionId: string, request: RemoteFmRequest): Promise<RemoteFmAnswer>;
  uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string): Promise<void>;
  downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string): Promise<void>;
  dropFilesToSession(sessionId: string, paths: string[]): Promise<void>;
  cancelTransfer(sessionId: string, transferId: string): Promise<void>;
  triggerP2pUpdate(sessionId: string): Promise<void>;
  // The input capture's narrow interface.
  sendRemoteControlInput(sessionId: string, event: RemoteInputEvent): void;
  toggleRemoteControlRequest(sessionId: string): void;
  requestRemoteControlElevation(sessionId: string): void;
  cancelRemoteControlElevation(sessionId: string): void;
  stopRemoteControlViewer(sessionId: string): void;
}

// What the sessions need of the session controller.
export interface ViewerOwner {
  getSnapshot(): {
    vault: DeviceVaultView | null;
    keyPair: DeviceKeyPair | null;
    lanPeers: LanDiscoveredPeer[];
    sessions: Record<string, ViewerSession>;
    sessionOrder: string[];
    activeTab: string;
    localAppVersion: string;
    localIsPortable: boolean;
    localNetworkIdentity: { macAddress: string; broadcastIp: string };
  };
  addSession(session: ViewerSession): void;
  updateSession(id: string, patch: Partial<ViewerSession>): void;
  removeSession?(id: string): void;
  setActiveTab(id: string): void;
  upsertTransfer(id: string, transfer: SessionTransfer): void;
  patchTransfer(id: string, transferId: string, patch: Partial<SessionTransfer>): void;
  noteClipboardWritten(hash: string): void;
  recordRecentPeer(deviceId: string, alias: string, mode: string, publicKey?: string, macAddress?: string, broadcastIp?: string): Promise<void>;
  rememberPassword?(deviceId: string, password: string): Promise<void>;
  buildRtc(): Promise<unknown>;
}

export interface ViewerSessions extends ViewerActions {
  // Gives the sessions the controller they work for (called once, by it).
  attach?(owner: ViewerOwner): void;
  connection(sessionId: string): ViewerConnection | undefined;
  connections(): ViewerConnection[];
  // New network settings: every session's room is left; answers the sessions to
  // reconnect once every room of the page has been left.
  leaveRooms(): Promise<string[]>;
}

export interface MediaBridges {
  stopVideoBridge(): Promise<void>;
  stopAudioBridge(): void;
}

// No viewer sessions (a page without them, and the base of test stand-ins): opening
// one fails, remote requests fail as disconnected, the rest does nothing.
export class NoViewerSessions implements ViewerSessions {
  connection(_sessionId: string): ViewerConnection | undefined {
    return undefined;
  }
  connections(): ViewerConnection[] {
    return [];
  }
  async leaveRooms(): Promise<string[]> {
    return [];
  }
  async connectToDevice(_idText: string, _options?: ConnectOptions): Promise<string> {
    throw new Error(TEXT_SESSION_DISCONNECTED);
  }
  async submitSessionPassword(): Promise<void> {}
  async reconnectSession(_sessionId: string): Promise<void> {}
  closeSession(_sessionId: string): Promise<void> | void {}
  setSessionSubView(): void {}
  switchMonitor(): void {}
  setSessionQuality(): void {}
  setSessionScaleMode(): void {}
  sendSystemAction(): void {}
  toggleSessionClipboard(): void {}
  toggleSessionMute(): void {}
  sendChatMessage(): void {}
  async connectTunnelForward(): Promise<void> {
    throw new Error(TEXT_SESSION_DISCONNECTED);
  }
  async disconnectTunnelForward(): Promise<void> {}
  async requestRemoteFm(): Promise<RemoteFmAnswer> {
    throw new Error(TEXT_SESSION_DISCONNECTED);
  }
  async uploadLocalFile(): Promise<void> {
    throw new Error(TEXT_SESSION_DISCONNECTED);
  }
  async downloadRemoteFile(): Promise<void> {
    throw new Error(TEXT_SESSION_DISCONNECTED);
  }
  async dropFilesToSession(): Promise<void> {}
  async cancelTransfer(): Promise<void> {}
  async triggerP2pUpdate(): Promise<void> {}
  sendRemoteControlInput(): void {}
  toggleRemoteControlRequest(): void {}
  requestRemoteControlElevation(): void {}
  cancelRemoteControlElevation(): void {}
  stopRemoteControlViewer(): void {}
}

export const noViewerSessions: ViewerSessions = new NoViewerSessions();

export const idleMediaBridges: MediaBridges = {
  stopVideoBridge: () => Promise.resolve(),
  stopAudioBridge: () => undefined,
};
