// One viewer session's link to its host as the sessions hold it: the room it joined,
// the host peer it settled on, the handshake's values, and the requests that wait
// for the host's answer (tunnel exports, file-system requests); and the room side
// the sessions join rooms through.

import type { DeviceKeyPair } from '../core/identity';
import type { FileBulkPort, PeerPayloadPort } from './channel_ports';
import type { ControlMessage } from './control_protocol';
import type { NativeLink } from '../rooms/native_link';
import type { ViewerSession } from './model';
import type { DeviceVaultView } from './device_records';
import type { ProverExchange } from './password_exchange';
import type { ViewerRemoteControlMessage } from './remote_control_messages';
import { InputSequence, type NativeInputRoute } from './remote_input_carriers';
import { TEXT_SESSION_DISCONNECTED, type RemoteFmRequest, type ViewerConnection } from './session_seams';
import { sanitizeMediaId } from './session_values';
import type { ViewerTimers } from './viewer_reconnect';
import { ROUTE_LINK_DOWN, isLinkDown, linkDownFigures, readSessionStats, type SessionStats, type StatsSample } from './viewer_stats';

// A session's tunnel scope: its id without "-", cut to 32 characters. The native
// tunnels take only scopes of 32 (or 36) id characters, so a shorter id (the 24 hex
// digits of a session id) is filled up with zeros; ids stay distinct.
export function sessionTunnelScope(sessionId: string): string {
  return sessionId.replace(/-/g, '').slice(0, 32).padEnd(32, '0');
}

export const TUNNEL_EXPORT_WAIT_MS = 12000;
export const TEXT_TUNNEL_NOT_ACCEPTED = 'O computador remoto não aceitou o túnel.';
export const FM_REQUEST_WAIT_MS = 15000;
export const TEXT_FM_TIMEOUT = 'Tempo limite aguardando sistema de arquivos remoto.';
export const TEXT_FM_FAILED = 'Erro no sistema de arquivos remoto';

// ---- the room side ----

export interface ViewerRoomHandlers {
  peerJoined(peerId: string): void;
  peerLeft(peerId: string): void;
  control(peerId: string, message: unknown): void;
  // Messages of "pexolan-rc-v1".
  rc(peerId: string, message: unknown): void;
  // A frame on one of the peer's payload channels.
  payload(peerId: string, kind: string, bytes: Uint8Array): void;
  // A message on the peer's file channel.
  fileBlock(peerId: string, bytes: Uint8Array): void;
  // A media stream the peer sends.
  media(peerId: string, stream: MediaStream): void;
  // The room's transport changed (a relay fail-over).
  transport?(name: string): void;
}

export interface ViewerRoom {
  readonly selfId: string;
  readonly transport: string;
  sendControl(peerId: string, message: ControlMessage): void;
  // The "a=fingerprint:" value of the remote description of the connection to the
  // peer, or null when not known.
  remoteFingerprint(peerId: string): string | null;
  payload(peerId: string): PeerPayloadPort | null;
  // The peer's file channel, and the channels opened once the peer is the host.
  files?(peerId: string): FileBulkPort | null;
  openChannels?(peerId: string): void;
  sendRc?(peerId: string, message: ViewerRemoteControlMessage): void;
  // The native route of the peer's medium (its sanitised id) while its frames decode
  // here; null otherwise.
  nativeInput?(peerId: string, mediaId: string): NativeInputRoute | null;
  // The connection to the peer, for its statistics.
  peerConnection?(peerId: string): RTCPeerConnection | null;
  // The native video receiver of the peer's medium (its sanitised id) once its frames
  // are verified; null otherwise. Its statistics are those of the video shown.
  nativeReceiver?(peerId: string, mediaId: string): RTCPeerConnection | null;
  // `closing`: the room's connections are closed too, not kept by the room layer
  // for a later room with the same peers.
  leave(closing?: boolean): Promise<void> | void;
}

export interface ViewerRoomRequest {
  roomName: string;
  // Builds the peer-connection configuration (ICE servers and policy).
  rtc: () => Promise<unknown>;
  // Present for the LAN room server of the host.
  lan: { endpoint: string; token: string; roomId: string } | null;
}

export interface ViewerRoomSide {
  // Fails when the LAN room cannot be prepared; the session then uses the relays.
  join(request: ViewerRoomRequest, handlers: ViewerRoomHandlers): Promise<ViewerRoom>;
}

export interface ViewerControlState {
  mediaId: string;
  status: 'active' | 'idle';
  mouseEnabled: boolean;
  keyboardEnabled: boolean;
  gamepadEnabled: boolean;
  adminEnabled: boolean;
  cursorCaptured: boolean;
  hostBusy: boolean;
  elevationBlocked: boolean;
  cursorShape: string;
}

export interface CursorSyncState {
  mediaId: string;
  hostPeerId: string;
  active: boolean;
  visible: boolean;
  x: number;
  y: number;
  cursorShape: string;
  imageId: string;
  mouseLocked: boolean;
  hostBusy: boolean;
  elevationBlocked: boolean;
  actorPeerId: string;
  embeddedInVideo: boolean;
  updatedAt: number;
}

export function initialViewerControl(mode: string): ViewerControlState {
  return {
    mediaId: 'screen:0',
    status: mode === 'desktop' ? 'active' : 'idle',
    mouseEnabled: true,
    keyboardEnabled: true,
    gamepadEnabled: true,
    adminEnabled: false,
    cursorCaptured: true,
    hostBusy: false,
    elevationBlocked: false,
    cursorShape: 'default',
  };
}

// The key this viewer names in "hello" (and binds in the password exchange).
export function ownPublicKey(state: { keyPair: DeviceKeyPair | null; vault: DeviceVaultView | null }): string {
  return state.keyPair?.publicKeySpki ?? state.vault?.publicKeySpki ?? '';
}

export const monotonicNow = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now());

export class Connection implements ViewerConnection {
  room: ViewerRoom | null = null;
  hostPeerId: string | null = null;
  hostKey: string | null = null;
  challenge: string | null = null;
  // From the host's "challenge": the salt of its password key (null: it takes no
  // password exchange) and the key it named.
  passwordSalt: string | null = null;
  hostPublicKey = '';
  // The exchange whose share went out and whose host proof has not come yet.
  exchange: ProverExchange | null = null;
  readonly nonces = new Map<string, string>();
  disposed = false;
  lastSentClipHash = '';
  // "tunnelExport" requests waiting for their answer: request id → settle.
  readonly pendingExports = new Map<string, (error: string | null) => void>();
  // "fmReq" requests waiting for their "fmRes": request id → settle.
  readonly pendingFm = new Map<string, { settle: (answer: ControlMessage | Error) => void; timer: ReturnType<typeof setTimeout> }>();
  readonly rcSeq = new InputSequence();
  cursorRxSeq: number | null = null;
  connectTimeout: unknown = null;
  lanCheck: unknown = null;
  statsTimer: ReturnType<typeof setInterval> | null = null;
  statsSample: StatsSample | null = null;

  constructor(
    readonly sessionId: string,
    // The password given when connecting, until the host's challenge comes; it is
    // then turned into the exchange and dropped.
    public passwordToSend: string | undefined,
    public trustDevice: boolean,
    private readonly timers: ViewerTimers,
  ) {}

  // The session id without "-", cut to 32 characters and filled up to 32 with "0": the
  // native side takes only tunnel ids of 32 (or 36) characters, and a session id has 24.
  get tunnelScope(): string {
    return sessionTunnelScope(this.sessionId);
  }

  get payload(): PeerPayloadPort | null {
    return this.hostPeerId !== null && this.room !== null ? this.room.payload(this.hostPeerId) : null;
  }

  hasControl(): boolean {
    return this.room !== null && this.hostPeerId !== null;
  }

  sendControl(message: ControlMessage): void {
    if (this.room === null || this.hostPeerId === null || this.disposed) return;
    try {
      this.room.sendControl(this.hostPeerId, message);
    } catch {
      // A send on a closing room is lost like any other.
    }
  }

  // Waits for the host's answer to a "tunnelExport"; null when accepted.
  awaitExport(reqId: string): Promise<string | null> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => settle(TEXT_TUNNEL_NOT_ACCEPTED), TUNNEL_EXPORT_WAIT_MS);
      const settle = (error: string | null) => {
        clearTimeout(timer);
        this.pendingExports.delete(reqId);
        resolve(error);
      };
      this.pendingExports.set(reqId, settle);
    });
  }

  settleExports(error: string): void {
    for (const settle of [...this.pendingExports.values()]) settle(error);
  }

  // Sends an "fmReq" and waits for its answer.
  requestFm(reqId: string, request: RemoteFmRequest): Promise<ControlMessage> {
    const answer = this.awaitFm(reqId, FM_REQUEST_WAIT_MS, TEXT_FM_TIMEOUT);
    this.sendControl({ kind: 'fmReq', reqId, ...request });
    return answer;
  }

  // Waits for the "fmRes" with this request id.
  awaitFm(reqId: string, ms: number, timeoutText: string): Promise<ControlMessage> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => settle(new Error(timeoutText)), ms);
      const settle = (answer: ControlMessage | Error) => {
        clearTimeout(timer);
        this.pendingFm.delete(reqId);
        if (answer instanceof Error) reject(answer);
        else resolve(answer);
      };
      this.pendingFm.set(reqId, { settle, timer });
    });
  }

  nativeInput(mediaId: string): NativeInputRoute | null {
    if (this.room === null || this.hostPeerId === null || this.disposed) return null;
    try {
      return this.room.nativeInput?.(this.hostPeerId, sanitizeMediaId(mediaId)) ?? null;
    } catch {
      return null;
    }
  }

  sendRc(message: ViewerRemoteControlMessage): void {
    if (this.room === null || this.hostPeerId === null || this.disposed) return;
    try {
      this.room.sendRc?.(this.hostPeerId, message);
    } catch {
      // as for control messages
    }
  }

  clearTimers(): void {
    if (this.connectTimeout !== null) this.timers.clearTimeout(this.connectTimeout);
    if (this.lanCheck !== null) this.timers.clearTimeout(this.lanCheck);
    this.connectTimeout = null;
    this.lanCheck = null;
  }

  // Everything that runs for a live connection: the timers above, the statistics
  // and the requests still waiting.
  stopAll(): void {
    this.clearTimers();
    if (this.statsTimer !== null) clearInterval(this.statsTimer);
    this.statsTimer = null;
    for (const pending of [...this.pendingFm.values()]) pending.settle(new Error(TEXT_SESSION_DISCONNECTED));
    this.settleExports(TEXT_TUNNEL_NOT_ACCEPTED);
  }
}

// Whether a peer is the host the connection settled on (and the connection is live).
export function isHostPeer(connection: Connection, peerId: string): boolean {
  return !connection.disposed && connection.hostPeerId !== null && peerId === connection.hostPeerId;
}

// What the parts of the viewer sessions (remote control, tunnels, ...) share.
export interface ViewerSessionCore {
  readonly native: NativeLink;
  inShell(): boolean;
  session(id: string): ViewerSession | undefined;
  patch(id: string, patch: Partial<ViewerSession>): void;
  // The session's connection, whatever its state.
  client(id: string): Connection | undefined;
  // The session's connection while it is live and speaks to its host.
  hostConnection(id: string): Connection | undefined;
  hex(bytes: number): string;
}

// One sample of the link's statistics into the session record: the figures of the
// connection whose video is shown, or the link-down figures.
export async function sampleStats(core: ViewerSessionCore, connection: Connection, now: () => number): Promise<void> {
  const session = core.session(connection.sessionId);
  if (session === undefined || connection.disposed || connection.hostPeerId === null) return;
  const room = connection.room;
  const host = connection.hostPeerId;
  const peer = room?.nativeReceiver?.(host, sanitizeMediaId(session.activeMonitorId as string)) ?? room?.peerConnection?.(host) ?? null;
  if (peer === null) return;
  if (isLinkDown(peer)) {
    // The last figures would read as a live link.
    connection.statsSample = null;
    core.patch(connection.sessionId, linkDownFigures(ROUTE_LINK_DOWN));
    return;
  }
  if (session.stream === null && typeof MediaStream !== 'undefined') {
    const live = peer.getReceivers().find((r) => r.track?.kind === 'video' && r.track.readyState === 'live');
    if (live !== undefined) core.patch(connection.sessionId, { stream: new MediaStream([live.track]) });
  }
  let report: RTCStatsReport;
  try {
    report = await peer.getStats();
  } catch {
    return;
  }
  const current = core.session(connection.sessionId);
  if (current === undefined || connection.disposed) return;
  const reading = readSessionStats(report, current.stats as SessionStats, connection.statsSample, now(), current.iceRoute as string);
  connection.statsSample = reading.sample;
  core.patch(connection.sessionId, { iceRoute: reading.route, stats: reading.stats });
}
