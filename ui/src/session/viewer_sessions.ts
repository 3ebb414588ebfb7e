// The viewer's outgoing sessions: one per host tab. A session finds the host's room
// (the LAN room first when the host was seen on the LAN, else the internet relays),
// says "hello" to every peer that joins until one answers with a challenge that
// passes the host check, runs the viewer half of the handshake with that peer and
// keeps the session's record up to date.

import { randomHex } from '../rooms/room_naming';
import type { ControlMessage } from './control_protocol';
import type { NativeLink } from '../rooms/native_link';
import type { CursorSyncMessage, RemoteInputEvent } from './remote_control_messages';
import type { ViewerSession } from './model';
import {
  TEXT_SESSION_DISCONNECTED,
  type ConnectOptions,
  type RemoteFmAnswer,
  type RemoteFmRequest,
  type ViewerActions,
  type ViewerConnection,
  type ViewerOwner,
  type ViewerSessions,
} from './session_seams';
import type { TransferNative } from './session_transfers';
import { ViewerTransfers } from './viewer_transfers';
import { withChatMessage } from './viewer_keeps';
import { ROUTE_CONNECTING, STATS_INTERVAL_MS, linkDownFigures } from './viewer_stats';
import { pageTimers, type ViewerTimers } from './viewer_reconnect';
import {
  Connection,
  TEXT_FM_FAILED,
  isHostPeer,
  sampleStats,
  type ViewerRoomSide,
  type ViewerSessionCore,
} from './viewer_connection';
import { ViewerAuthentication } from './viewer_authentication';
import { TEXT_LOCATING, ViewerConnect } from './viewer_connect';
import { ViewerHostMessages } from './viewer_host_messages';
import { ViewerRemoteControl } from './viewer_remote_control';
import { ViewerTunnels } from './viewer_tunnels';

export type { ConnectOptions } from './session_seams';
export {
  CONNECT_TIMEOUT_MS,
  LAN_HANDSHAKE_MS,
  TEXT_AUTHENTICATING,
  TEXT_INVALID_ID,
  TEXT_LAN_CONNECTING,
  TEXT_LOCATING,
  TEXT_NOT_FOUND,
  TEXT_OWN_ID,
  TEXT_TIMED_OUT,
  UPDATE_RECONNECT_MS,
} from './viewer_connect';
export {
  TEXT_HOST_KEY_CHANGED,
  TEXT_HOST_NO_EXCHANGE,
  TEXT_HOST_PROOF_FAILED,
  TEXT_HOST_UNVERIFIED,
  TEXT_PASSWORD_UNPROVEN,
  TEXT_PASSWORD_WITHHELD,
} from './viewer_authentication';
export {
  FM_REQUEST_WAIT_MS,
  TEXT_FM_FAILED,
  TEXT_FM_TIMEOUT,
  TEXT_TUNNEL_NOT_ACCEPTED,
  TUNNEL_EXPORT_WAIT_MS,
  initialViewerControl,
  sessionTunnelScope,
  type CursorSyncState,
  type ViewerControlState,
  type ViewerRoom,
  type ViewerRoomHandlers,
  type ViewerRoomRequest,
  type ViewerRoomSide,
} from './viewer_connection';

// The transfers' side of the sessions: file blocks from the host, the update
// messages, and the end of a session.
export type ViewerFileActions = Pick<ViewerActions, 'uploadLocalFile' | 'downloadRemoteFile' | 'dropFilesToSession' | 'cancelTransfer' | 'triggerP2pUpdate'>;

export interface ViewerFileSide extends ViewerFileActions {
  receive(sessionId: string, bytes: Uint8Array): void;
  control(sessionId: string, message: ControlMessage): void;
  forget(sessionId: string): void;
  // The host took the `files` permission away, or ended the session.
  endTransfers(sessionId: string): Promise<void>;
}

export interface ViewerSessionDeps {
  rooms: ViewerRoomSide;
  native: NativeLink;
  inShell: () => boolean;
  now: () => number;
  randomHex?: (bytes: number) => string;
  log?: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  showToast?: (message: string, durationMs?: number, type?: 'success' | 'error' | 'info' | 'warning') => void;
  // The native side's raw-body write of received file bytes: the count written so far.
  writeBytes?: (id: string, offset: number, data: Uint8Array) => Promise<number>;
  // The clock of the connect, LAN and reconnection timers (the page's by default).
  timers?: ViewerTimers;
}

export class ViewerSessionManager implements ViewerSessions {
  private readonly clients = new Map<string, Connection>();
  private owner: ViewerOwner | null = null;
  private files: ViewerFileSide | null = null;
  private readonly core: ViewerSessionCore;
  private readonly remoteControl: ViewerRemoteControl;
  private readonly tunnels: ViewerTunnels;
  private readonly authentication: ViewerAuthentication;
  private readonly opening: ViewerConnect;
  private readonly hostMessages: ViewerHostMessages;

  constructor(private readonly deps: ViewerSessionDeps) {
    this.core = {
      native: deps.native,
      inShell: () => deps.inShell(),
      session: (id) => this.session(id),
      patch: (id, patch) => this.patch(id, patch),
      client: (id) => this.clients.get(id),
      hostConnection: (id) => this.hostConnection(id),
      hex: (bytes) => this.hex(bytes),
    };
    const core = this.core;
    this.remoteControl = new ViewerRemoteControl(core);
    this.tunnels = new ViewerTunnels(core);
    this.opening = new ViewerConnect(core, {
      rooms: deps.rooms,
      clients: this.clients,
      owner: () => this.view,
      timers: () => this.timers,
      now: () => deps.now(),
      log: (level, message, detail) => this.log(level, message, detail),
      files: () => this.files,
      dispose: (connection, closing) => this.dispose(connection, closing),
      reconnectSession: (sessionId) => this.reconnectSession(sessionId),
      control: (sessionId, peerId, message) => this.handleClientControlMessage(sessionId, peerId, message),
      remoteControl: (connection, peerId, message) => this.remoteControl.onMessage(connection, peerId, message),
      payload: (connection, peerId, kind, bytes) => this.onPayload(connection, peerId, kind, bytes),
      fileBlock: (connection, peerId, bytes) => this.onFileBlock(connection, peerId, bytes),
      media: (connection, peerId, stream) => this.onMedia(connection, peerId, stream),
    });
    this.authentication = new ViewerAuthentication(core, {
      owner: () => this.view,
      log: (level, message, detail) => this.log(level, message, detail),
      endReconnect: (sessionId) => void this.endReconnect(sessionId),
      dispose: (connection) => this.dispose(connection),
      admitted: (connection, permissions) => {
        if (permissions.tunnels) this.tunnels.allowFromHost(connection, true);
        this.startClientStatsLoop(connection.sessionId);
      },
    });
    const native: TransferNative = {
      invoke: (command, args) => deps.native.invoke(command, args),
      writeBytes: deps.writeBytes ?? (async () => Promise.reject(new Error(TEXT_SESSION_DISCONNECTED))),
    };
    this.files = new ViewerTransfers({
      owner: {
        session: (id) => this.session(id),
        updateSession: (id, patch) => this.patch(id, patch),
        upsertTransfer: (id, transfer) => this.view.upsertTransfer(id, transfer),
        patchTransfer: (id, transferId, patch) => this.view.patchTransfer(id, transferId, patch),
        localIsPortable: () => this.view.getSnapshot().localIsPortable,
      },
      links: {
        host: (sessionId) => {
          const connection = this.hostConnection(sessionId);
          if (connection === undefined || connection.room === null || connection.hostPeerId === null) return null;
          const room = connection.room;
          const peerId = connection.hostPeerId;
          return {
            peerId,
            files: room.files?.(peerId) ?? null,
            sendControl: (message) => connection.sendControl(message),
            alive: () =>
              !connection.disposed && connection.room === room && this.clients.get(sessionId) === connection && this.session(sessionId)?.grantedPermissions?.files !== false,
          };
        },
        requestRemoteFm: (sessionId, request) => this.requestRemoteFm(sessionId, request),
        awaitAnswer: async (sessionId, reqId, ms, timeoutText) => {
          const connection = this.hostConnection(sessionId);
          if (connection === undefined) throw new Error(TEXT_SESSION_DISCONNECTED);
          return connection.awaitFm(reqId, ms, timeoutText);
        },
      },
      native,
      now: deps.now,
      randomHex: (bytes) => this.hex(bytes),
      showToast: (message, durationMs, type) => deps.showToast?.(message, durationMs, type),
      log: (level, message, detail) => this.log(level, message, detail),
    });
    this.hostMessages = new ViewerHostMessages(core, {
      authentication: this.authentication,
      tunnels: this.tunnels,
      owner: () => this.view,
      files: () => this.files,
      endReconnect: (sessionId) => void this.endReconnect(sessionId),
    });
  }

  attach(owner: ViewerOwner): this {
    this.owner = owner;
    return this;
  }

  private get view() {
    if (this.owner === null) throw new Error('viewer sessions are not attached');
    return this.owner;
  }

  private get timers(): ViewerTimers {
    return this.deps.timers ?? pageTimers;
  }

  private hex(bytes: number): string {
    return (this.deps.randomHex ?? randomHex)(bytes);
  }

  private log(level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>): void {
    this.deps.log?.(level, message, detail);
  }

  private session(id: string): ViewerSession | undefined {
    return this.view.getSnapshot().sessions[id];
  }

  private patch(id: string, patch: Partial<ViewerSession>): void {
    this.view.updateSession(id, patch);
  }

  connection(sessionId: string): ViewerConnection | undefined {
    return this.clients.get(sessionId);
  }

  connections(): ViewerConnection[] {
    return [...this.clients.values()];
  }

  // ---- opening (viewer_connect) ----

  connectToDevice(idText: string, options: ConnectOptions = {}): Promise<string> {
    return this.opening.connectToDevice(idText, options);
  }

  startClientConnection(sessionId: string, password: string | undefined, trustDevice: boolean): Promise<void> {
    return this.opening.startClientConnection(sessionId, password, trustDevice);
  }

  private endReconnect(id: string): boolean {
    return this.opening.endReconnect(id);
  }

  // ---- what the host peer sends besides control messages ----

  private onPayload(connection: Connection, peerId: string, kind: string, bytes: Uint8Array): void {
    if (!isHostPeer(connection, peerId)) return;
    if (kind === 'datagram') this.remoteControl.onCursorDatagram(connection, peerId, bytes);
    else if (kind === 'tunnel') this.tunnels.onPacket(connection, peerId, bytes);
  }

  // File blocks from the host: the transfers' side.
  private onFileBlock(connection: Connection, peerId: string, bytes: Uint8Array): void {
    if (!isHostPeer(connection, peerId)) return;
    this.files?.receive(connection.sessionId, bytes);
  }

  private onMedia(connection: Connection, peerId: string, stream: MediaStream): void {
    if (!isHostPeer(connection, peerId) || typeof MediaStream === 'undefined') return;
    const audio = stream.getAudioTracks();
    const video = stream.getVideoTracks();
    const patch: Partial<ViewerSession> = {};
    if (audio.length > 0) patch.audioStream = new MediaStream(audio);
    if (video.length > 0) patch.stream = new MediaStream(video);
    else if (audio.length === 0 && stream.getTracks().length === 1) patch.stream = new MediaStream(stream.getTracks());
    if (Object.keys(patch).length > 0) this.patch(connection.sessionId, patch);
  }

  // ---- statistics ----

  startClientStatsLoop(sessionId: string): void {
    const connection = this.clients.get(sessionId);
    if (connection === undefined || connection.statsTimer !== null) return;
    connection.statsTimer = setInterval(() => void sampleStats(this.core, connection, () => this.deps.now()), STATS_INTERVAL_MS);
  }

  // ---- the host's messages (viewer_host_messages) ----

  handleClientControlMessage(sessionId: string, peerId: string, message: unknown): Promise<void> {
    return this.hostMessages.handle(sessionId, peerId, message);
  }

  // ---- the handshake with the host (viewer_authentication) ----

  // The user's password for the host, asked for by its "authResult".
  submitSessionPassword(sessionId: string, password: string, remember = false): Promise<void> {
    return this.authentication.submitPassword(sessionId, password, remember);
  }

  // ---- viewer actions ----

  private hostConnection(sessionId: string): Connection | undefined {
    const connection = this.clients.get(sessionId);
    return connection !== undefined && connection.hasControl() && !connection.disposed ? connection : undefined;
  }

  private sendTo(sessionId: string, message: ControlMessage): void {
    this.hostConnection(sessionId)?.sendControl(message);
  }


  sendRemoteControlInput(sessionId: string, event: RemoteInputEvent): void {
    this.remoteControl.sendInput(sessionId, event);
  }

  applyClientCursorSync(sessionId: string, peerId: string, message: CursorSyncMessage): void {
    this.remoteControl.applyCursorSync(sessionId, peerId, message);
  }

  stopRemoteControlViewer(sessionId: string): void {
    this.remoteControl.stop(sessionId);
  }

  // Switches between control and watching; the host decides on its own record
  // whether input is applied.
  toggleRemoteControlRequest(sessionId: string): void {
    this.remoteControl.toggleRequest(sessionId);
  }

  // The host is asked to export the port first; only then is the local end opened.
  connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name?: string): Promise<void> {
    return this.tunnels.connect(sessionId, remotePort, localPort, name);
  }

  disconnectTunnelForward(sessionId: string, tunnelId: string): Promise<void> {
    return this.tunnels.disconnect(sessionId, tunnelId);
  }

  switchMonitor(sessionId: string, monitorId: string): void {
    this.patch(sessionId, { activeMonitorId: monitorId });
    this.sendTo(sessionId, { kind: 'switchMonitor', monitorId });
  }

  setSessionQuality(sessionId: string, preset: string): void {
    this.patch(sessionId, { qualityPreset: preset });
    this.sendTo(sessionId, { kind: 'quality', preset });
  }

  sendSystemAction(sessionId: string, action: string, enabled?: boolean): void {
    this.sendTo(sessionId, enabled === undefined ? { kind: 'sysAction', action } : { kind: 'sysAction', action, enabled });
  }

  requestRemoteControlElevation(sessionId: string): void {
    this.sendSystemAction(sessionId, 'requestElevation');
  }

  cancelRemoteControlElevation(sessionId: string): void {
    this.sendSystemAction(sessionId, 'cancelElevation');
  }

  sendChatMessage(sessionId: string, text: string): void {
    const trimmed = text.trim();
    const session = this.session(sessionId);
    if (trimmed === '' || session === undefined) return;
    const alias = this.view.getSnapshot().vault?.alias;
    const message = { id: this.hex(8), sender: 'local', authorName: alias ? alias : 'Eu', text: trimmed, timestamp: this.deps.now() };
    this.patch(sessionId, { chatMessages: withChatMessage(session.chatMessages as unknown[], message) });
    const { sender: _local, ...wire } = message;
    this.sendTo(sessionId, { kind: 'chat', ...wire });
  }

  setSessionScaleMode(sessionId: string, mode: string): void {
    this.patch(sessionId, { scaleMode: mode });
  }

  setSessionSubView(sessionId: string, view: string): void {
    this.patch(sessionId, view === 'chat' ? { subView: view, unreadChat: 0 } : { subView: view });
  }

  toggleSessionMute(sessionId: string): void {
    const session = this.session(sessionId);
    if (session !== undefined) this.patch(sessionId, { audioMuted: session.audioMuted !== true });
  }

  toggleSessionClipboard(sessionId: string): void {
    const session = this.session(sessionId);
    if (session !== undefined) this.patch(sessionId, { clipboardSync: !session.clipboardSync });
  }




  // ---- the host's file system ----

  async requestRemoteFm(sessionId: string, request: RemoteFmRequest): Promise<RemoteFmAnswer> {
    const connection = this.hostConnection(sessionId);
    if (connection === undefined) throw new Error(TEXT_SESSION_DISCONNECTED);
    const answer = await connection.requestFm(this.hex(8), request);
    if (answer.ok !== true) throw new Error(typeof answer.error === 'string' && answer.error !== '' ? answer.error : TEXT_FM_FAILED);
    return answer;
  }

  // ---- transfers (the file side, once attached) ----

  async uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string): Promise<void> {
    await this.fileActions().uploadLocalFile(sessionId, localPath, remoteFolder);
  }

  async downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string): Promise<void> {
    await this.fileActions().downloadRemoteFile(sessionId, remotePath, localFolder);
  }

  async dropFilesToSession(sessionId: string, paths: string[]): Promise<void> {
    await this.fileActions().dropFilesToSession(sessionId, paths);
  }

  async cancelTransfer(sessionId: string, transferId: string): Promise<void> {
    await this.fileActions().cancelTransfer(sessionId, transferId);
  }

  async triggerP2pUpdate(sessionId: string): Promise<void> {
    await this.fileActions().triggerP2pUpdate(sessionId);
  }

  private fileActions(): ViewerFileActions {
    if (this.files === null) throw new Error(TEXT_SESSION_DISCONNECTED);
    return this.files;
  }

  // ---- ending ----

  private async dispose(connection: Connection, closing = false): Promise<void> {
    connection.stopAll();
    connection.disposed = true;
    this.files?.forget(connection.sessionId);
    const room = connection.room;
    connection.room = null;
    this.clients.delete(connection.sessionId);
    await Promise.resolve(room?.leave(closing)).catch(() => undefined);
  }

  async closeSession(sessionId: string): Promise<void> {
    this.endReconnect(sessionId);
    const connection = this.clients.get(sessionId);
    if (connection !== undefined) {
      if (connection.hostPeerId !== null) connection.sendControl({ kind: 'bye', reason: 'Desconectado' });
      await this.deps.native.invoke('stop_port_tunnels', { scope: connection.tunnelScope }).catch(() => undefined);
      await this.dispose(connection);
    }
    const state = this.view.getSnapshot();
    if (state.sessions[sessionId] === undefined) return;
    this.view.removeSession?.(sessionId);
    if (state.activeTab === sessionId) {
      const rest = state.sessionOrder.filter((id) => id !== sessionId);
      this.view.setActiveTab(rest.at(-1) ?? 'dashboard');
    }
  }

  // New network settings: every session leaves its room now; those still under way
  // (the ids answered) are reconnected once every room of the page has been left.
  async leaveRooms(): Promise<string[]> {
    const connections = [...this.clients.values()];
    // Sessions between two attempts are joined again with the others.
    const waiting = this.opening.reconnecting();
    for (const id of waiting) this.endReconnect(id);
    await Promise.all(connections.map((connection) => this.dispose(connection, true)));
    return [...new Set([...connections.map((connection) => connection.sessionId), ...waiting])]
      .filter((id) => {
        const phase = this.session(id)?.phase;
        return phase !== undefined && phase !== 'error' && phase !== 'ended';
      });
  }

  async reconnectSession(sessionId: string): Promise<void> {
    const session = this.session(sessionId);
    if (session === undefined) return;
    this.endReconnect(sessionId);
    const connection = this.clients.get(sessionId);
    if (connection !== undefined) await this.dispose(connection);
    this.patch(sessionId, {
      phase: 'connecting',
      statusMessage: TEXT_LOCATING,
      errorMessage: null,
      remotePeerId: null,
      stream: null,
      audioStream: null,
      ...linkDownFigures(ROUTE_CONNECTING),
    });
    await this.startClientConnection(sessionId, undefined, session.canTrustPermanently !== false);
  }
}
