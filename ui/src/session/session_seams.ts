// What the session controller needs of the host daemon, the viewer sessions and the
// media bridges, which own their own state and are built beside it. Each is handed
// to the controller at construction; until one exists the controller runs with the
// stand-ins at the end of this file (no host daemon, no viewer sessions, bridges
// with nothing to stop).

import type { FileBulkPort, PeerPayloadPort } from './channel_ports';
import type { ControlMessage, SessionPermissions } from './control_protocol';
import type { RemoteControlHostAdapter } from './remote_control_access';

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
  controllers(): AdmittedController[];
  // Says goodbye to the controller and drops it.
  disconnectController(peerId: string): Promise<void> | void;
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

export interface ViewerSessions {
  connection(sessionId: string): ViewerConnection | undefined;
  connections(): ViewerConnection[];
  closeSession(sessionId: string): Promise<void> | void;
  // Resolves with the session id where the sessions say. The options form carries
  // the trust request of the dashboard.
  connectToDevice(
    deviceId: string,
    modeOrOptions: string | { mode?: string; trustDevice?: boolean; preferredAlias?: string },
    alias?: string,
  ): Promise<string | void> | void;
}

export interface MediaBridges {
  stopVideoBridge(): Promise<void>;
  stopAudioBridge(): void;
}

export const noViewerSessions: ViewerSessions = {
  connection: () => undefined,
  connections: () => [],
  closeSession: () => undefined,
  connectToDevice: () => undefined,
};

export const idleMediaBridges: MediaBridges = {
  stopVideoBridge: () => Promise.resolve(),
  stopAudioBridge: () => undefined,
};
