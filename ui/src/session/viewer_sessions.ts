// The viewer's outgoing sessions: one per host tab. A session finds the host's room
// (the LAN room first when the host was seen on the LAN, else the internet relays),
// says "hello" to every peer that joins until one answers with a challenge that
// passes the host check, runs the viewer half of the handshake with that peer and
// keeps the session's record up to date.

import { formatHostCode, hostCodeDigits, compareVersions, type DeviceKeyPair } from '../core/identity';
import { hostRoomId, isLanToken, lanEndpoint, lanRoomId, randomHex } from '../rooms/room_naming';
import { signAuthChallenge, isControlMessageFor, isSessionPermissions, type ControlMessage } from './control_protocol';
import type { DeviceVaultView, LanDiscoveredPeer } from './device_records';
import type { NativeLink } from '../rooms/native_link';
import type { FileBulkPort, PeerPayloadPort } from './channel_ports';
import { tunnelPacketOf } from './peer_payload';
import {
  acceptsCursorSyncSequence,
  decodeCursorSyncFrame,
  isHostRemoteControlMessage,
  normalizeCursorShape,
  type CursorImage,
  type CursorSyncMessage,
  type HostRemoteControlMessage,
  type RemoteInputEvent,
  type ViewerRemoteControlMessage,
} from './remote_control_messages';
import { InputSequence, sendRemoteInput, type NativeInputRoute } from './remote_input_carriers';
import { sanitizeMediaId } from './session_values';
import { defaultPermissions, WRONG_PASSWORD_REASON, type ViewerSession } from './model';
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
import { checkHostChallenge, type HostCheck } from './viewer_host_check';
import { exchangeContext, startProverExchange, type ProverExchange } from './password_exchange';
import { ViewerTransfers } from './viewer_transfers';
import { withChatMessage, withCursorImage } from './viewer_keeps';
import {
  ROUTE_CONNECTING,
  ROUTE_LINK_DOWN,
  ROUTE_RECONNECTING,
  STATS_INTERVAL_MS,
  initialSessionStats,
  isLinkDown,
  linkDownFigures,
  readSessionStats,
  type SessionStats,
  type StatsSample,
} from './viewer_stats';
import {
  RECONNECT_ATTEMPT_MS,
  ReconnectRun,
  TEXT_LINK_LOST,
  TEXT_RECONNECTING,
  TEXT_RECONNECT_FAILED,
  pageTimers,
  type ViewerTimers,
} from './viewer_reconnect';

export type { ConnectOptions } from './session_seams';

export const CONNECT_TIMEOUT_MS = 40000;
export const LAN_HANDSHAKE_MS = 5000;

// A session's tunnel scope: its id without "-", cut to 32 characters. The native
// tunnels take only scopes of 32 (or 36) id characters, so a shorter id (the 24 hex
// digits of a session id) is filled up with zeros; ids stay distinct.
export function sessionTunnelScope(sessionId: string): string {
  return sessionId.replace(/-/g, '').slice(0, 32).padEnd(32, '0');
}
export const UPDATE_RECONNECT_MS = 4000;
export const TUNNEL_EXPORT_WAIT_MS = 12000;
export const TEXT_TUNNEL_NOT_ACCEPTED = 'O computador remoto não aceitou o túnel.';

export const TEXT_INVALID_ID = 'ID inválido. Informe um número de 9 dígitos.';
export const TEXT_OWN_ID = 'Este é o ID deste próprio computador.';
export const TEXT_LOCATING = 'Localizando computador remoto...';
export const TEXT_LAN_CONNECTING = 'Conectando direto na rede local...';
export const TEXT_AUTHENTICATING = 'Autenticando conexão segura...';
export const TEXT_TIMED_OUT = 'Tempo esgotado';
export const TEXT_NOT_FOUND =
  'Não foi possível encontrar este dispositivo online. Verifique o ID ou se o Pexolan está em execução no computador remoto.';
export const TEXT_HOST_UNVERIFIED = 'Falha na verificação do computador remoto';
export const TEXT_HOST_PROOF_FAILED =
  'O computador remoto não comprovou sua identidade. A conexão foi interrompida e nada foi enviado.';
export const TEXT_PASSWORD_WITHHELD =
  'O computador remoto pediu uma senha, mas sua identidade não pôde ser comprovada. A senha não foi enviada.';
export const TEXT_HOST_KEY_CHANGED =
  'A identidade deste computador remoto não confere com a da última conexão. A conexão foi interrompida e nada foi enviado. Se ele foi reinstalado, remova-o do histórico e conecte de novo.';
export const TEXT_PASSWORD_UNPROVEN =
  'Este dispositivo não comprovou conhecer a senha: a senha está incorreta ou este não é o computador esperado. A conexão foi encerrada por segurança.';
export const TEXT_HOST_NO_EXCHANGE =
  'O computador remoto usa uma versão do Pexolan que não protege a senha. A senha não foi enviada; atualize o Pexolan nele para entrar com senha.';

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

export const FM_REQUEST_WAIT_MS = 15000;
export const TEXT_FM_TIMEOUT = 'Tempo limite aguardando sistema de arquivos remoto.';
export const TEXT_FM_FAILED = 'Erro no sistema de arquivos remoto';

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
function ownPublicKey(state: { keyPair: DeviceKeyPair | null; vault: DeviceVaultView | null }): string {
  return state.keyPair?.publicKeySpki ?? state.vault?.publicKeySpki ?? '';
}

const monotonicNow = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now());

class Connection implements ViewerConnection {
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

export class ViewerSessionManager implements ViewerSessions {
  private readonly clients = new Map<string, Connection>();
  // Sessions whose link dropped and that are being joined again.
  private readonly reconnects = new Map<string, ReconnectRun>();
  private owner: ViewerOwner | null = null;
  private files: ViewerFileSide | null = null;

  constructor(private readonly deps: ViewerSessionDeps) {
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

  // ---- opening ----

  async connectToDevice(idText: string, options: ConnectOptions = {}): Promise<string> {
    const digits = hostCodeDigits(idText);
    if (digits.length !== 9) throw new Error(TEXT_INVALID_ID);
    const state = this.view.getSnapshot();
    if (digits === state.vault?.deviceId) throw new Error(TEXT_OWN_ID);
    const open = Object.values(state.sessions).find(
      (s) => s.targetDeviceId === digits && s.phase !== 'ended' && s.phase !== 'error',
    );
    if (open !== undefined) {
      this.view.setActiveTab(open.id);
      return open.id;
    }
    const recent = state.vault?.recentPeers.find((p) => p.deviceId === digits);
    const lan = state.lanPeers.find((p) => p.deviceId === digits);
    const mode = options.mode ?? 'desktop';
    const shownAlias = options.preferredAlias || recent?.alias || lan?.alias || formatHostCode(digits);
    const id = this.hex(12);
    const session: ViewerSession = {
      id,
      sessionId: id,
      targetDeviceId: digits,
      targetAlias: shownAlias,
      mode,
      subView: mode === 'files' ? 'files' : 'desktop',
      phase: 'connecting',
      statusMessage: TEXT_LOCATING,
      errorMessage: null,
      authPromptReason: null,
      canTrustPermanently: options.trustDevice ?? true,
      transport: 'mqtt',
      iceRoute: ROUTE_CONNECTING,
      clipboardSync: true,
      grantedPermissions: null,
      permissions: defaultPermissions(),
      unreadChat: 0,
      chatMessages: [],
      transfers: [],
      tunnels: [],
      monitors: [],
      activeMonitorId: 'screen:0',
      remotePeerId: null,
      remotePublicKey: null,
      remoteIsPortable: false,
      p2pUpdate: null,
      qualityPreset: 'ultra',
      scaleMode: 'fit',
      audioMuted: false,
      privacyCurtainActive: false,
      viewerControl: initialViewerControl(mode),
      cursorSync: null,
      cursorImages: {},
      stats: initialSessionStats(),
      stream: null,
      audioStream: null,
      startedAt: this.deps.now(),
    };
    this.view.addSession(session);
    this.view.setActiveTab(id);
    void this.view.recordRecentPeer(digits, shownAlias, mode).catch(() => undefined);
    // A remembered password is read only when the host's challenge comes.
    void this.startClientConnection(id, options.password, options.trustDevice ?? true);
    return id;
  }

  async startClientConnection(sessionId: string, password: string | undefined, trustDevice: boolean): Promise<void> {
    const session = this.session(sessionId);
    if (session === undefined) return;
    const connection = new Connection(sessionId, password, trustDevice, this.timers);
    this.clients.set(sessionId, connection);
    const target = session.targetDeviceId as string;
    // An attempt after a drop waits less for the host: the next one follows.
    connection.connectTimeout = this.reconnects.has(sessionId)
      ? this.timers.setTimeout(() => this.onAttemptTimeout(connection), RECONNECT_ATTEMPT_MS)
      : this.timers.setTimeout(() => this.onConnectTimeout(connection), CONNECT_TIMEOUT_MS);
    const roomName = hostRoomId(target);
    const lanPeer = await this.lanPeerOf(target);
    if (connection.disposed) return;
    if (this.deps.inShell() && lanPeer !== undefined && lanPeer.ip !== '' && isLanToken(lanPeer.lanToken)) {
      const endpoint = lanEndpoint(lanPeer.ip);
      try {
        const lan = { endpoint, token: lanPeer.lanToken, roomId: await lanRoomId(roomName) };
        const events = this.handlers(connection);
        const room = await this.deps.rooms.join({ roomName, rtc: () => this.view.buildRtc(), lan }, events.handlers);
        if (connection.disposed) {
          await room.leave();
          return;
        }
        connection.room = room;
        this.patch(sessionId, { transport: 'lan', statusMessage: TEXT_LAN_CONNECTING });
        this.log('INFO', 'Connecting via direct LAN signaling', { targetDeviceId: target, endpoint });
        connection.lanCheck = this.timers.setTimeout(() => void this.onLanSilent(connection, roomName), LAN_HANDSHAKE_MS);
        events.attach(room);
        return;
      } catch (error) {
        this.log('WARN', 'Direct LAN signaling failed; using Internet signaling', { error: String(error) });
      }
    }
    await this.joinInternet(connection, roomName);
  }

  private async joinInternet(connection: Connection, roomName: string): Promise<void> {
    if (connection.disposed) return;
    try {
      const events = this.handlers(connection);
      const room = await this.deps.rooms.join({ roomName, rtc: () => this.view.buildRtc(), lan: null }, events.handlers);
      if (connection.disposed) {
        await room.leave();
        return;
      }
      connection.room = room;
      this.patch(connection.sessionId, { transport: room.transport });
      events.attach(room);
    } catch (error) {
      this.log('WARN', 'Signaling client notice', { error: String(error) });
    }
  }

  private onConnectTimeout(connection: Connection): void {
    connection.connectTimeout = null;
    if (connection.disposed || connection.hostPeerId !== null) return;
    const session = this.session(connection.sessionId);
    if (session === undefined || (session.phase !== 'connecting' && session.phase !== 'authenticating')) return;
    connection.clearTimers();
    this.patch(connection.sessionId, { phase: 'error', statusMessage: TEXT_TIMED_OUT, errorMessage: TEXT_NOT_FOUND });
  }

  // The page hears changes of the native side's LAN list a moment after they happen:
  // a host that has just announced its room (or is back after an outage) may not be
  // in the page's view yet, so a host missing there, or listed without its room's
  // token, is looked up in the native list before the session leaves the LAN aside.
  private async lanPeerOf(target: string): Promise<LanDiscoveredPeer | undefined> {
    const known = this.view.getSnapshot().lanPeers.find((p) => p.deviceId === target);
    if (!this.deps.inShell() || (known !== undefined && known.ip !== '' && isLanToken(known.lanToken))) return known;
    let listed: unknown;
    try {
      listed = await this.deps.native.invoke('get_lan_discovered_peers', {});
    } catch {
      return known;
    }
    const entries: unknown[] = Array.isArray(listed) ? listed : [];
    const fresh = entries.find(
      (p): p is Record<string, unknown> => typeof p === 'object' && p !== null && (p as { deviceId?: unknown }).deviceId === target,
    );
    if (fresh === undefined || typeof fresh.ip !== 'string' || typeof fresh.lanToken !== 'string') return known;
    return { ...(known ?? {}), ...fresh } as LanDiscoveredPeer;
  }

  private onAttemptTimeout(connection: Connection): void {
    connection.connectTimeout = null;
    if (connection.disposed || connection.hostPeerId !== null) return;
    void this.retry(connection);
  }

  // The link to the host is gone (or an attempt to join it again found no host): the
  // stale figures and streams go, and the next attempt follows its pause.
  private async retry(connection: Connection): Promise<void> {
    const id = connection.sessionId;
    const session = this.session(id);
    if (session === undefined) return;
    let run = this.reconnects.get(id);
    if (run === undefined) {
      run = new ReconnectRun(this.timers, () => void this.giveUpReconnect(id));
      this.reconnects.set(id, run);
      this.log('WARN', 'Connection to the remote host lost; reconnecting', { targetDeviceId: session.targetDeviceId });
    } else {
      run.failures += 1;
    }
    this.patch(id, {
      phase: 'connecting',
      statusMessage: TEXT_RECONNECTING,
      errorMessage: null,
      authPromptReason: null,
      remotePeerId: null,
      stream: null,
      audioStream: null,
      cursorSync: null,
      ...linkDownFigures(ROUTE_RECONNECTING),
    });
    void this.files?.endTransfers(id);
    await this.dispose(connection, true);
    const scheduled = run;
    if (this.reconnects.get(id) === scheduled) scheduled.schedule(() => void this.attemptReconnect(id, scheduled));
  }

  private async attemptReconnect(id: string, run: ReconnectRun): Promise<void> {
    const session = this.session(id);
    if (session === undefined || this.reconnects.get(id) !== run || this.clients.has(id)) return;
    await this.startClientConnection(id, undefined, session.canTrustPermanently !== false);
  }

  private async giveUpReconnect(id: string): Promise<void> {
    if (!this.endReconnect(id)) return;
    const connection = this.clients.get(id);
    if (connection !== undefined) await this.dispose(connection, true);
    if (this.session(id) === undefined) return;
    this.log('WARN', 'Could not reconnect to the remote host', { targetDeviceId: this.session(id)?.targetDeviceId });
    this.patch(id, { phase: 'error', statusMessage: TEXT_LINK_LOST, errorMessage: TEXT_RECONNECT_FAILED, ...linkDownFigures(ROUTE_LINK_DOWN) });
  }

  // The host answered, refused or ended, or the user acted: no more attempts. True
  // when a run was under way.
  private endReconnect(id: string): boolean {
    const run = this.reconnects.get(id);
    if (run === undefined) return false;
    run.stop();
    this.reconnects.delete(id);
    return true;
  }

  private async onLanSilent(connection: Connection, roomName: string): Promise<void> {
    connection.lanCheck = null;
    if (connection.disposed || connection.hostPeerId !== null) return;
    const session = this.session(connection.sessionId);
    if (session === undefined || (session.phase !== 'connecting' && session.phase !== 'authenticating')) return;
    this.log('WARN', 'Direct LAN handshake timed out; falling back to Internet signaling', {
      targetDeviceId: session.targetDeviceId,
    });
    const lanRoom = connection.room;
    connection.room = null;
    connection.nonces.clear();
    await Promise.resolve(lanRoom?.leave()).catch(() => undefined);
    this.patch(connection.sessionId, { transport: 'mqtt', statusMessage: TEXT_LOCATING, phase: 'connecting' });
    await this.joinInternet(connection, roomName);
  }

  // The room's events for one join. A room may report peers before its join call
  // has returned: those wait until the room is the connection's, and events of a
  // room the connection has left are dropped.
  private handlers(connection: Connection): { handlers: ViewerRoomHandlers; attach(room: ViewerRoom): void } {
    let room: ViewerRoom | null = null;
    let early: (() => void)[] | null = [];
    const run = (event: () => void) => {
      if (early !== null) early.push(event);
      else if (!connection.disposed && connection.room === room) event();
    };
    return {
      handlers: {
        peerJoined: (peerId) => run(() => this.onPeerJoined(connection, peerId)),
        peerLeft: (peerId) => run(() => this.onPeerLeft(connection, peerId)),
        control: (peerId, message) => run(() => void this.handleClientControlMessage(connection.sessionId, peerId, message)),
        rc: (peerId, message) => run(() => this.onRemoteControl(connection, peerId, message)),
        payload: (peerId, kind, bytes) => run(() => this.onPayload(connection, peerId, kind, bytes)),
        fileBlock: (peerId, bytes) => run(() => this.onFileBlock(connection, peerId, bytes)),
        media: (peerId, stream) => run(() => this.onMedia(connection, peerId, stream)),
        transport: (name) => run(() => this.patch(connection.sessionId, { transport: name })),
      },
      attach: (joined) => {
        room = joined;
        const waiting = early ?? [];
        early = null;
        for (const event of waiting) run(event);
      },
    };
  }

  // Every joining peer is asked until one proves to be the host: another viewer of
  // the same host may be in the room first and never answers.
  private onPeerJoined(connection: Connection, peerId: string): void {
    if (connection.hostPeerId !== null || connection.room === null) return;
    const session = this.session(connection.sessionId);
    if (session === undefined) return;
    const state = this.view.getSnapshot();
    const vault = state.vault;
    const nonce = this.hex(12);
    connection.nonces.set(peerId, nonce);
    if (session.phase === 'connecting') {
      this.patch(connection.sessionId, { phase: 'authenticating', statusMessage: TEXT_AUTHENTICATING });
    }
    const { macAddress, broadcastIp } = state.localNetworkIdentity;
    const hello: ControlMessage = {
      kind: 'hello',
      controllerDeviceId: vault?.deviceId ?? '',
      controllerAlias: vault?.alias ?? '',
      publicKey: ownPublicKey(state),
      requestedMode: session.mode as string,
      trustRequested: connection.trustDevice,
      nonce,
      appVersion: state.localAppVersion,
      isPortable: state.localIsPortable,
      ...(macAddress ? { macAddress } : {}),
      ...(broadcastIp ? { broadcastIp } : {}),
    };
    try {
      connection.room.sendControl(peerId, hello);
    } catch {
      // The peer left while it was asked.
    }
  }

  private onPeerLeft(connection: Connection, peerId: string): void {
    connection.nonces.delete(peerId);
    if (peerId !== connection.hostPeerId) return;
    connection.clearTimers();
    const session = this.session(connection.sessionId);
    // After a "bye" or a refusal the host's leaving changes nothing.
    if (session === undefined || session.phase === 'ended' || session.phase === 'error') return;
    const update = session.p2pUpdate as { status?: string } | null | undefined;
    if (update?.status === 'applying') {
      this.patch(connection.sessionId, {
        phase: 'connecting',
        statusMessage: 'Par remoto reiniciando após atualização... Reconectando...',
        p2pUpdate: { ...update, status: 'reconnecting' },
      });
      this.timers.setTimeout(() => {
        if (this.session(connection.sessionId) !== undefined) void this.reconnectSession(connection.sessionId);
      }, UPDATE_RECONNECT_MS);
      return;
    }
    // The host did not say "bye": the link dropped.
    void this.retry(connection);
  }

  // ---- what the host peer sends besides control messages ----

  private isHost(connection: Connection, peerId: string): boolean {
    return !connection.disposed && connection.hostPeerId !== null && peerId === connection.hostPeerId;
  }

  private onRemoteControl(connection: Connection, peerId: string, message: unknown): void {
    if (!this.isHost(connection, peerId) || !isHostRemoteControlMessage(message)) return;
    const session = this.session(connection.sessionId);
    if (session === undefined) return;
    this.applyRemoteControl(session, peerId, message);
  }

  private applyRemoteControl(session: ViewerSession, peerId: string, message: HostRemoteControlMessage): void {
    switch (message.type) {
      case 'cursorSync':
        this.applyClientCursorSync(session.id, peerId, message);
        return;
      case 'cursorImage': {
        const image: CursorImage = {
          imageId: message.imageId,
          width: message.width,
          height: message.height,
          hotX: message.hotX,
          hotY: message.hotY,
          dataUrl: `data:image/png;base64,${message.pngBase64}`,
        };
        this.patch(session.id, { cursorImages: withCursorImage(session.cursorImages as Record<string, CursorImage>, image) });
        return;
      }
      case 'accept':
      case 'state': {
        const old = session.viewerControl as ViewerControlState;
        this.patch(session.id, {
          viewerControl: {
            ...old,
            status: session.mode === 'desktop' ? 'active' : 'idle',
            mouseEnabled: message.mouseEnabled,
            keyboardEnabled: message.keyboardEnabled,
            gamepadEnabled: message.gamepadEnabled ?? old.gamepadEnabled,
            adminEnabled: message.adminEnabled ?? old.adminEnabled,
            cursorCaptured: message.cursorCaptured,
            hostBusy: message.hostBusy,
            elevationBlocked: message.elevationBlocked ?? old.elevationBlocked,
            cursorShape: message.cursorShape,
          },
        });
        return;
      }
      default:
        return;
    }
  }

  applyClientCursorSync(sessionId: string, peerId: string, message: CursorSyncMessage): void {
    const session = this.session(sessionId);
    if (session === undefined) return;
    const shape = normalizeCursorShape(message.cursorShape);
    const cursorSync: CursorSyncState = {
      mediaId: message.mediaId,
      hostPeerId: peerId,
      active: message.active,
      visible: message.visible,
      x: message.x,
      y: message.y,
      cursorShape: shape,
      imageId: message.imageId ?? '',
      mouseLocked: message.mouseLocked === true,
      hostBusy: message.hostBusy,
      elevationBlocked: message.elevationBlocked === true,
      actorPeerId: message.actorPeerId,
      embeddedInVideo: message.embeddedInVideo,
      updatedAt: monotonicNow(),
    };
    const control = session.viewerControl as ViewerControlState;
    this.patch(sessionId, {
      cursorSync,
      viewerControl: { ...control, cursorShape: shape, hostBusy: message.hostBusy, elevationBlocked: message.elevationBlocked === true },
    });
  }

  private onPayload(connection: Connection, peerId: string, kind: string, bytes: Uint8Array): void {
    if (!this.isHost(connection, peerId)) return;
    if (kind === 'datagram') {
      const frame = decodeCursorSyncFrame(bytes);
      if (frame === null || !acceptsCursorSyncSequence(connection.cursorRxSeq, frame.seq)) return;
      connection.cursorRxSeq = frame.seq;
      this.applyClientCursorSync(connection.sessionId, peerId, frame.packet);
      return;
    }
    if (kind !== 'tunnel') return;
    const packet = tunnelPacketOf(bytes);
    if (packet === undefined) return;
    void this.deps.native.invoke('receive_port_tunnel', { scope: connection.tunnelScope, peer: peerId, packet }).catch(() => undefined);
  }

  // File blocks from the host: the transfers' side.
  private onFileBlock(connection: Connection, peerId: string, bytes: Uint8Array): void {
    if (!this.isHost(connection, peerId)) return;
    this.files?.receive(connection.sessionId, bytes);
  }

  private onMedia(connection: Connection, peerId: string, stream: MediaStream): void {
    if (!this.isHost(connection, peerId) || typeof MediaStream === 'undefined') return;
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
    connection.statsTimer = setInterval(() => void this.sampleStats(connection), STATS_INTERVAL_MS);
  }

  private async sampleStats(connection: Connection): Promise<void> {
    const session = this.session(connection.sessionId);
    if (session === undefined || connection.disposed || connection.hostPeerId === null) return;
    const room = connection.room;
    const host = connection.hostPeerId;
    const peer = room?.nativeReceiver?.(host, sanitizeMediaId(session.activeMonitorId as string)) ?? room?.peerConnection?.(host) ?? null;
    if (peer === null) return;
    if (isLinkDown(peer)) {
      // The last figures would read as a live link.
      connection.statsSample = null;
      this.patch(connection.sessionId, linkDownFigures(ROUTE_LINK_DOWN));
      return;
    }
    if (session.stream === null && typeof MediaStream !== 'undefined') {
      const live = peer.getReceivers().find((r) => r.track?.kind === 'video' && r.track.readyState === 'live');
      if (live !== undefined) this.patch(connection.sessionId, { stream: new MediaStream([live.track]) });
    }
    let report: RTCStatsReport;
    try {
      report = await peer.getStats();
    } catch {
      return;
    }
    const current = this.session(connection.sessionId);
    if (current === undefined || connection.disposed) return;
    const reading = readSessionStats(report, current.stats as SessionStats, connection.statsSample, this.deps.now(), current.iceRoute as string);
    connection.statsSample = reading.sample;
    this.patch(connection.sessionId, { iceRoute: reading.route, stats: reading.stats });
  }

  // ---- the viewer half of the control protocol ----

  async handleClientControlMessage(sessionId: string, peerId: string, message: unknown): Promise<void> {
    const connection = this.clients.get(sessionId);
    const session = this.session(sessionId);
    if (connection === undefined || connection.disposed || session === undefined || connection.room === null) return;
    if (!isControlMessageFor('viewer', message)) return;
    if (connection.hostPeerId === null) {
      if (message.kind === 'challenge' && connection.nonces.has(peerId)) await this.onCandidateChallenge(connection, session, peerId, message);
      return;
    }
    if (peerId !== connection.hostPeerId) return;
    switch (message.kind) {
      case 'challenge':
        // The host asks again (a new "hello" was not sent): nothing to answer.
        return;
      case 'authResult':
        return this.onAuthResult(connection, session, message);
      case 'passwordExchange':
        return this.onPasswordExchange(connection, message);
      case 'monitors': {
        const activeMonitorId = String(message.activeMonitorId ?? 'screen:0');
        this.patch(sessionId, {
          monitors: message.monitors as unknown[],
          activeMonitorId,
          viewerControl: { ...(session.viewerControl as ViewerControlState), mediaId: activeMonitorId },
        });
        return;
      }
      case 'permissions':
        if (isSessionPermissions(message.permissions)) {
          const granted = session.grantedPermissions;
          if (granted?.files === true && !message.permissions.files) void this.files?.endTransfers(sessionId);
          const tunnelsChanged = granted !== null && granted.tunnels !== message.permissions.tunnels;
          if (tunnelsChanged) this.allowTunnelsFromHost(connection, message.permissions.tunnels);
          const control = session.viewerControl as ViewerControlState;
          this.patch(sessionId, {
            ...(tunnelsChanged && !message.permissions.tunnels ? { tunnels: [] } : {}),
            permissions: message.permissions,
            grantedPermissions: message.permissions,
            ...(typeof message.privacyCurtainActive === 'boolean' ? { privacyCurtainActive: message.privacyCurtainActive } : {}),
            viewerControl: {
              ...control,
              mouseEnabled: message.permissions.mouse,
              keyboardEnabled: message.permissions.keyboard,
              adminEnabled: typeof message.elevationEnabled === 'boolean' ? message.elevationEnabled : control.adminEnabled,
            },
          });
        }
        return;
      case 'clipboard':
        if (session.clipboardSync && session.grantedPermissions?.clipboard === true) {
          const hash = message.hash as string;
          this.view.noteClipboardWritten(hash);
          connection.lastSentClipHash = hash;
          void this.deps.native.invoke('write_remote_clipboard_text', { text: message.text }).catch(() => undefined);
        }
        return;
      case 'fmRes':
        connection.pendingFm.get(message.reqId as string)?.settle(message);
        return;
      case 'p2pUpdateOffer':
      case 'p2pUpdateApplying':
        this.files?.control(sessionId, message);
        return;
      case 'chat':
        this.patch(sessionId, {
          chatMessages: withChatMessage(session.chatMessages as unknown[], {
            id: message.id,
            sender: 'remote',
            authorName: message.authorName,
            text: message.text,
            timestamp: message.timestamp,
          }),
          unreadChat: this.view.getSnapshot().activeTab === sessionId && session.subView === 'chat' ? 0 : session.unreadChat + 1,
        });
        return;
      case 'tunnelExportResult':
        connection.pendingExports.get(message.reqId as string)?.(message.ok === true ? null : typeof message.error === 'string' && message.error !== '' ? message.error : TEXT_TUNNEL_NOT_ACCEPTED);
        return;
      case 'bye':
        this.endReconnect(sessionId);
        connection.stopAll();
        void this.files?.endTransfers(sessionId);
        this.patch(sessionId, { phase: 'ended', statusMessage: typeof message.reason === 'string' && message.reason !== '' ? message.reason : 'Sessão encerrada.' });
        return;
      default:
        return;
    }
  }

  private pinnedKey(target: string): string | null {
    const recent = this.view.getSnapshot().vault?.recentPeers.find((p) => p.deviceId === target);
    return typeof recent?.publicKey === 'string' && recent.publicKey !== '' ? recent.publicKey : null;
  }

  private async onCandidateChallenge(connection: Connection, session: ViewerSession, peerId: string, message: ControlMessage): Promise<void> {
    const room = connection.room as ViewerRoom;
    const target = session.targetDeviceId as string;
    const check: HostCheck = await checkHostChallenge({
      targetDeviceId: target,
      ownPeerId: room.selfId,
      nonce: connection.nonces.get(peerId) as string,
      remoteFingerprint: room.remoteFingerprint(peerId),
      pinnedKey: this.pinnedKey(target),
      message,
    });
    if (connection.disposed || connection.hostPeerId !== null || connection.room !== room) return;
    if (check.verdict === 'not-addressed') return;
    if (check.verdict === 'refused') {
      this.endReconnect(session.id);
      connection.clearTimers();
      this.log('WARN', 'Remote host failed its identity proof', { targetDeviceId: target });
      const pin = this.pinnedKey(target);
      // A key other than the pinned one is never taken silently: the user is told how
      // to accept a reinstalled host.
      const error = pin !== null && message.hostPublicKey !== pin ? TEXT_HOST_KEY_CHANGED : TEXT_HOST_PROOF_FAILED;
      this.patch(session.id, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: error });
      return;
    }
    connection.hostPeerId = peerId;
    room.openChannels?.(peerId);
    connection.hostKey = check.verdict === 'verified' ? check.publicKey : null;
    connection.challenge = message.challenge as string;
    connection.hostPublicKey = message.hostPublicKey as string;
    connection.passwordSalt = typeof message.passwordSalt === 'string' && message.passwordSalt !== '' ? message.passwordSalt : null;
    connection.clearTimers();
    const state = this.view.getSnapshot();
    const local = state.localAppVersion;
    const remote = typeof message.appVersion === 'string' ? message.appVersion : '';
    const order = remote === '' ? 0 : compareVersions(local, remote);
    const p2pUpdate =
      order > 0
        ? { version: local, changelog: `Atualização direta P2P de v${remote} para v${local}`, direction: 'push-to-remote', status: 'idle' }
        : order < 0
          ? { version: remote, changelog: `Atualização direta P2P de v${local} para v${remote}`, direction: 'pull-from-remote', status: 'idle' }
          : null;
    const hostAlias = typeof message.hostAlias === 'string' && message.hostAlias !== '' ? message.hostAlias : (session.targetAlias as string);
    if (typeof message.macAddress === 'string' && message.macAddress !== '') {
      // The key is written only once a proven host has admitted this viewer.
      void this.view
        .recordRecentPeer(target, hostAlias, session.mode as string, undefined, message.macAddress, message.broadcastIp as string | undefined)
        .catch(() => undefined);
    }
    this.patch(session.id, {
      targetAlias: hostAlias,
      remotePeerId: peerId,
      remotePublicKey: message.hostPublicKey as string,
      remoteIsPortable: message.isPortable === true,
      p2pUpdate,
    });
    const password = connection.passwordToSend ?? this.rememberedPassword(target);
    connection.passwordToSend = undefined;
    await this.sendAuth(connection, password);
  }

  private rememberedPassword(target: string): string | undefined {
    const recent = this.view.getSnapshot().vault?.recentPeers.find((p) => p.deviceId === target);
    return typeof recent?.rememberedPassword === 'string' && recent.rememberedPassword !== '' ? recent.rememberedPassword : undefined;
  }

  // Why no password exchange can run with this host, or null when one can: a host
  // without a salt takes only the password itself, which is never sent; without the
  // connection's fingerprint the exchange could not be bound to it.
  private exchangeRefusal(connection: Connection): string | null {
    if (connection.passwordSalt === null) return TEXT_HOST_NO_EXCHANGE;
    if (connection.hostPeerId === null || connection.room?.remoteFingerprint(connection.hostPeerId) == null) return TEXT_PASSWORD_WITHHELD;
    return null;
  }

  // The share for "auth": the password turns into the exchange here and is kept nowhere.
  private async startExchange(connection: Connection, password: string): Promise<ProverExchange | null> {
    const session = this.session(connection.sessionId);
    const fingerprint = connection.hostPeerId === null ? null : (connection.room?.remoteFingerprint(connection.hostPeerId) ?? null);
    if (session === undefined || connection.passwordSalt === null || fingerprint === null || connection.challenge === null) return null;
    const state = this.view.getSnapshot();
    return startProverExchange({
      password,
      passwordSalt: connection.passwordSalt,
      idProver: state.vault?.deviceId ?? '',
      idVerifier: session.targetDeviceId as string,
      context: exchangeContext({
        challenge: connection.challenge,
        viewerPublicKey: ownPublicKey(state),
        hostPublicKey: connection.hostPublicKey,
        fingerprint,
      }),
    });
  }

  private async sendAuth(connection: Connection, password?: string): Promise<void> {
    const keyPair = this.view.getSnapshot().keyPair;
    if (keyPair === null || connection.challenge === null) return;
    const signature = await signAuthChallenge(keyPair.privateKey, connection.challenge);
    const exchange = password !== undefined && password !== '' ? await this.startExchange(connection, password) : null;
    connection.exchange = exchange;
    connection.sendControl({
      kind: 'auth',
      challenge: connection.challenge,
      signature,
      ...(exchange !== null ? { passwordShare: exchange.share } : {}),
      trustRequested: connection.trustDevice,
    });
  }

  // The host's share and proof: checked before anything else goes to it.
  private async onPasswordExchange(connection: Connection, message: ControlMessage): Promise<void> {
    const exchange = connection.exchange;
    if (exchange === null) return;
    const confirm = await exchange.answer(message.share, message.confirm);
    if (connection.exchange !== exchange || connection.disposed) return;
    connection.exchange = null;
    if (confirm !== null) return connection.sendControl({ kind: 'passwordConfirm', confirm });
    // The host proved the pinned key on this connection: it is the host, and the
    // password typed here is the wrong one. Nothing goes back; the user may type again.
    const session = this.session(connection.sessionId);
    if (session !== undefined && this.isPinnedHost(connection, session)) {
      this.patch(session.id, { phase: 'awaiting-password', authPromptReason: 'wrong-password', statusMessage: WRONG_PASSWORD_REASON });
      return;
    }
    await this.endUnproven(connection);
  }

  private isPinnedHost(connection: Connection, session: ViewerSession): boolean {
    return connection.hostKey !== null && connection.hostKey === this.pinnedKey(session.targetDeviceId as string);
  }

  // A host that could not prove it knows the password: nothing more goes to it, its
  // key is not pinned, and the session ends.
  private async endUnproven(connection: Connection): Promise<void> {
    const session = this.session(connection.sessionId);
    this.log('WARN', 'Remote host did not prove the unattended password', { targetDeviceId: session?.targetDeviceId });
    this.endReconnect(connection.sessionId);
    await this.dispose(connection);
    this.patch(connection.sessionId, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: TEXT_PASSWORD_UNPROVEN });
  }

  private onAuthResult(connection: Connection, session: ViewerSession, message: ControlMessage): void {
    const reason = typeof message.reason === 'string' ? message.reason : '';
    // An admission while the host still owes the proof of the password counts only
    // from the pinned host, proven by its key (it may admit a trusted viewer without
    // the password); from any other peer it is no admission.
    if (message.status === 'accepted' && connection.exchange !== null && !this.isPinnedHost(connection, session)) return void this.endUnproven(connection);
    connection.exchange = null;
    // The host answered: what follows (admission, a password or consent to ask for, a
    // refusal) is the user's to see, not another attempt.
    this.endReconnect(session.id);
    switch (message.status) {
      case 'need-password': {
        const refusal = this.exchangeRefusal(connection);
        if (refusal !== null) {
          this.patch(session.id, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: refusal });
          return;
        }
        this.patch(session.id, {
          phase: 'awaiting-password',
          authPromptReason: reason.includes('incorreta') ? 'wrong-password' : 'password-required',
          statusMessage: reason || 'Senha autônoma necessária',
        });
        return;
      }
      case 'pending-consent':
        this.patch(session.id, { phase: 'awaiting-consent', statusMessage: 'Aguardando o usuário aceitar no computador remoto...' });
        return;
      case 'rejected':
        this.patch(session.id, { phase: 'error', statusMessage: 'Acesso recusado', errorMessage: reason || 'Conexão recusada pelo computador remoto.' });
        return;
      case 'accepted': {
        const permissions = isSessionPermissions(message.permissions) ? message.permissions : defaultPermissions();
        const monitors = Array.isArray(message.monitors) ? (message.monitors as { id?: unknown }[]) : [];
        const first = monitors[0]?.id;
        const activeMonitorId =
          typeof message.activeMonitorId === 'string' ? message.activeMonitorId : typeof first === 'string' ? first : 'screen:0';
        this.patch(session.id, {
          phase: 'connected',
          statusMessage: 'Conectado',
          permissions,
          grantedPermissions: permissions,
          monitors,
          activeMonitorId,
          privacyCurtainActive: message.privacyCurtainActive === true,
          viewerControl: {
            ...(session.viewerControl as ViewerControlState),
            mediaId: activeMonitorId,
            status: session.mode === 'desktop' ? 'active' : 'idle',
            mouseEnabled: permissions.mouse,
            keyboardEnabled: permissions.keyboard,
            adminEnabled: message.elevationEnabled === true,
          },
        });
        // The pin: only a key that proved itself on this connection.
        void this.view
          .recordRecentPeer(session.targetDeviceId as string, session.targetAlias as string, session.mode as string, connection.hostKey ?? undefined)
          .catch(() => undefined);
        if (this.deps.inShell() && permissions.clipboard && session.clipboardSync) {
          void this.deps.native.invoke('set_clipboard_watch_enabled', { enabled: true }).catch(() => undefined);
        }
        if (permissions.tunnels) this.allowTunnelsFromHost(connection, true);
        this.startClientStatsLoop(session.id);
        return;
      }
      default:
        return;
    }
  }

  // ---- the user's answers ----

  async submitSessionPassword(sessionId: string, password: string, remember = false): Promise<void> {
    const connection = this.clients.get(sessionId);
    if (connection === undefined || connection.hostPeerId === null || connection.challenge === null) return;
    const refusal = this.exchangeRefusal(connection);
    if (refusal !== null) {
      this.patch(sessionId, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: refusal });
      return;
    }
    const target = this.session(sessionId)?.targetDeviceId as string | undefined;
    if (remember && target !== undefined) await this.view.rememberPassword?.(target, password).catch(() => undefined);
    this.patch(sessionId, { phase: 'authenticating', statusMessage: 'Verificando senha...' });
    await this.sendAuth(connection, password);
  }

  // ---- tunnel forwards ----

  // The session's tunnel scope takes the host as its one peer while the host allows
  // tunnels. Without it the native side ends the scope's forwards and their sessions,
  // so a forward's port refuses at once instead of taking connections the host would
  // refuse.
  private allowTunnelsFromHost(connection: Connection, allowed: boolean): void {
    if (!this.deps.inShell() || connection.hostPeerId === null) return;
    const peers = allowed ? [connection.hostPeerId] : [];
    void this.deps.native.invoke('configure_port_tunnels', { scope: connection.tunnelScope, exports: [], peers }).catch(() => undefined);
  }

  // The host is asked to export the port first; only then is the local end opened.
  async connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name?: string): Promise<void> {
    const connection = this.clients.get(sessionId);
    const session = this.session(sessionId);
    if (connection === undefined || session === undefined || connection.hostPeerId === null) throw new Error(TEXT_TUNNEL_NOT_ACCEPTED);
    const exported = {
      id: this.hex(16),
      name: name || `TCP ${remotePort}`,
      port: remotePort,
      protocol: 'tcp',
      generation: this.hex(16),
    };
    const reqId = this.hex(8);
    const answer = connection.awaitExport(reqId);
    connection.sendControl({ kind: 'tunnelExport', reqId, export: exported });
    const refused = await answer;
    if (refused !== null) throw new Error(refused);
    const opened = (await this.deps.native.invoke('connect_port_tunnel', {
      scope: connection.tunnelScope,
      peer: connection.hostPeerId,
      export: exported,
      port: localPort,
    })) as { id?: unknown; port?: unknown } | null;
    const current = this.session(sessionId);
    if (current === undefined) return;
    this.patch(sessionId, {
      tunnels: [
        ...((current.tunnels as unknown[]) ?? []),
        {
          id: typeof opened?.id === 'string' ? opened.id : exported.id,
          ownerPeerId: connection.hostPeerId,
          name: name || `Porta ${remotePort}`,
          remotePort,
          localPort: typeof opened?.port === 'number' ? opened.port : localPort,
          listening: true,
        },
      ],
    });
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
    const session = this.session(sessionId);
    const connection = this.hostConnection(sessionId);
    if (session === undefined || connection === undefined || session.phase !== 'connected' || session.mode !== 'desktop') return;
    const seq = connection.rcSeq.next();
    sendRemoteInput(
      {
        nativeRoute: connection.nativeInput(session.activeMonitorId as string),
        payload: connection.payload,
        hostPeerId: connection.hostPeerId,
        sendJson: (m) => connection.sendRc(m),
      },
      session.activeMonitorId as string,
      event,
      seq,
    );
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

  stopRemoteControlViewer(sessionId: string): void {
    const session = this.session(sessionId);
    if (session === undefined) return;
    this.patch(sessionId, { viewerControl: { ...(session.viewerControl as ViewerControlState), status: 'idle' } });
  }

  // Switches between control and watching; the host decides on its own record
  // whether input is applied.
  toggleRemoteControlRequest(sessionId: string): void {
    const session = this.session(sessionId);
    if (session === undefined) return;
    const mode = session.mode === 'desktop' ? 'view' : 'desktop';
    this.patch(sessionId, {
      mode,
      viewerControl: { ...(session.viewerControl as ViewerControlState), status: mode === 'desktop' ? 'active' : 'idle' },
    });
  }

  async disconnectTunnelForward(sessionId: string, tunnelId: string): Promise<void> {
    const connection = this.clients.get(sessionId);
    if (connection !== undefined) {
      await this.deps.native.invoke('disconnect_port_tunnel', { scope: connection.tunnelScope, id: tunnelId }).catch(() => undefined);
    }
    const session = this.session(sessionId);
    if (session === undefined) return;
    this.patch(sessionId, { tunnels: ((session.tunnels as { id: string }[]) ?? []).filter((t) => t.id !== tunnelId) });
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
    const waiting = [...this.reconnects.keys()];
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
