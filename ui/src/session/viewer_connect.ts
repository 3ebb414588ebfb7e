// A viewer session's opening and its link: the session record made for a host id,
// the host's room joined (the LAN room first when the host was seen on the LAN,
// else the internet relays), "hello" said to every peer that joins until one
// answers as the host, the connect and LAN timers, and the reconnection after the
// link dropped. The room's events for the settled host go to the sessions.

import { formatHostCode, hostCodeDigits } from '../core/identity';
import { hostRoomId, isLanToken, lanEndpoint, lanRoomId } from '../rooms/room_naming';
import type { ControlMessage } from './control_protocol';
import type { LanDiscoveredPeer } from './device_records';
import { defaultPermissions, type ViewerSession } from './model';
import type { ConnectOptions, ViewerOwner } from './session_seams';
import {
  Connection,
  initialViewerControl,
  ownPublicKey,
  type ViewerRoom,
  type ViewerRoomHandlers,
  type ViewerRoomSide,
  type ViewerSessionCore,
} from './viewer_connection';
import {
  RECONNECT_ATTEMPT_MS,
  ReconnectRun,
  TEXT_LINK_LOST,
  TEXT_RECONNECTING,
  TEXT_RECONNECT_FAILED,
  type ViewerTimers,
} from './viewer_reconnect';
import { ROUTE_CONNECTING, ROUTE_LINK_DOWN, ROUTE_RECONNECTING, initialSessionStats, linkDownFigures } from './viewer_stats';

export const CONNECT_TIMEOUT_MS = 40000;
export const LAN_HANDSHAKE_MS = 5000;

export const UPDATE_RECONNECT_MS = 4000;

export const TEXT_INVALID_ID = 'ID inválido. Informe um número de 9 dígitos.';
export const TEXT_OWN_ID = 'Este é o ID deste próprio computador.';
export const TEXT_LOCATING = 'Localizando computador remoto...';
export const TEXT_LAN_CONNECTING = 'Conectando direto na rede local...';
export const TEXT_AUTHENTICATING = 'Autenticando conexão segura...';
export const TEXT_TIMED_OUT = 'Tempo esgotado';
export const TEXT_NOT_FOUND =
  'Não foi possível encontrar este dispositivo online. Verifique o ID ou se o Pexolan está em execução no computador remoto.';

// What the opening asks of the sessions it works for.
export interface ViewerConnectSide {
  readonly rooms: ViewerRoomSide;
  // The sessions' connections by session id; the opening adds to it.
  readonly clients: Map<string, Connection>;
  owner(): ViewerOwner;
  timers(): ViewerTimers;
  now(): number;
  log(level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>): void;
  files(): { endTransfers(sessionId: string): Promise<void> } | null;
  dispose(connection: Connection, closing?: boolean): Promise<void>;
  reconnectSession(sessionId: string): Promise<void>;
  // The room's events from the host the connection settled on.
  control(sessionId: string, peerId: string, message: unknown): Promise<void>;
  remoteControl(connection: Connection, peerId: string, message: unknown): void;
  payload(connection: Connection, peerId: string, kind: string, bytes: Uint8Array): void;
  fileBlock(connection: Connection, peerId: string, bytes: Uint8Array): void;
  media(connection: Connection, peerId: string, stream: MediaStream): void;
}

export class ViewerConnect {
  // Sessions whose link dropped and that are being joined again.
  private readonly reconnects = new Map<string, ReconnectRun>();

  constructor(
    private readonly core: ViewerSessionCore,
    private readonly side: ViewerConnectSide,
  ) {}

  // The sessions being joined again.
  reconnecting(): string[] {
    return [...this.reconnects.keys()];
  }

  async connectToDevice(idText: string, options: ConnectOptions = {}): Promise<string> {
    const digits = hostCodeDigits(idText);
    if (digits.length !== 9) throw new Error(TEXT_INVALID_ID);
    const state = this.side.owner().getSnapshot();
    if (digits === state.vault?.deviceId) throw new Error(TEXT_OWN_ID);
    const open = Object.values(state.sessions).find(
      (s) => s.targetDeviceId === digits && s.phase !== 'ended' && s.phase !== 'error',
    );
    if (open !== undefined) {
      this.side.owner().setActiveTab(open.id);
      return open.id;
    }
    const recent = state.vault?.recentPeers.find((p) => p.deviceId === digits);
    const lan = state.lanPeers.find((p) => p.deviceId === digits);
    const mode = options.mode ?? 'desktop';
    const shownAlias = options.preferredAlias || recent?.alias || lan?.alias || formatHostCode(digits);
    const id = this.core.hex(12);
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
      startedAt: this.side.now(),
    };
    this.side.owner().addSession(session);
    this.side.owner().setActiveTab(id);
    void this.side.owner().recordRecentPeer(digits, shownAlias, mode).catch(() => undefined);
    // A remembered password is read only when the host's challenge comes.
    void this.startClientConnection(id, options.password, options.trustDevice ?? true);
    return id;
  }

  async startClientConnection(sessionId: string, password: string | undefined, trustDevice: boolean): Promise<void> {
    const session = this.core.session(sessionId);
    if (session === undefined) return;
    const connection = new Connection(sessionId, password, trustDevice, this.side.timers());
    this.side.clients.set(sessionId, connection);
    const target = session.targetDeviceId as string;
    // An attempt after a drop waits less for the host: the next one follows.
    connection.connectTimeout = this.reconnects.has(sessionId)
      ? this.side.timers().setTimeout(() => this.onAttemptTimeout(connection), RECONNECT_ATTEMPT_MS)
      : this.side.timers().setTimeout(() => this.onConnectTimeout(connection), CONNECT_TIMEOUT_MS);
    const roomName = hostRoomId(target);
    const lanPeer = await this.lanPeerOf(target);
    if (connection.disposed) return;
    if (this.core.inShell() && lanPeer !== undefined && lanPeer.ip !== '' && isLanToken(lanPeer.lanToken)) {
      const endpoint = lanEndpoint(lanPeer.ip);
      try {
        const lan = { endpoint, token: lanPeer.lanToken, roomId: await lanRoomId(roomName) };
        const events = this.handlers(connection);
        const room = await this.side.rooms.join({ roomName, rtc: () => this.side.owner().buildRtc(), lan }, events.handlers);
        if (connection.disposed) {
          await room.leave();
          return;
        }
        connection.room = room;
        this.core.patch(sessionId, { transport: 'lan', statusMessage: TEXT_LAN_CONNECTING });
        this.side.log('INFO', 'Connecting via direct LAN signaling', { targetDeviceId: target, endpoint });
        connection.lanCheck = this.side.timers().setTimeout(() => void this.onLanSilent(connection, roomName), LAN_HANDSHAKE_MS);
        events.attach(room);
        return;
      } catch (error) {
        this.side.log('WARN', 'Direct LAN signaling failed; using Internet signaling', { error: String(error) });
      }
    }
    await this.joinInternet(connection, roomName);
  }

  private async joinInternet(connection: Connection, roomName: string): Promise<void> {
    if (connection.disposed) return;
    try {
      const events = this.handlers(connection);
      const room = await this.side.rooms.join({ roomName, rtc: () => this.side.owner().buildRtc(), lan: null }, events.handlers);
      if (connection.disposed) {
        await room.leave();
        return;
      }
      connection.room = room;
      this.core.patch(connection.sessionId, { transport: room.transport });
      events.attach(room);
    } catch (error) {
      this.side.log('WARN', 'Signaling client notice', { error: String(error) });
    }
  }

  private onConnectTimeout(connection: Connection): void {
    connection.connectTimeout = null;
    if (connection.disposed || connection.hostPeerId !== null) return;
    const session = this.core.session(connection.sessionId);
    if (session === undefined || (session.phase !== 'connecting' && session.phase !== 'authenticating')) return;
    connection.clearTimers();
    this.core.patch(connection.sessionId, { phase: 'error', statusMessage: TEXT_TIMED_OUT, errorMessage: TEXT_NOT_FOUND });
  }

  // The page hears changes of the native side's LAN list a moment after they happen:
  // a host that has just announced its room (or is back after an outage) may not be
  // in the page's view yet, so a host missing there, or listed without its room's
  // token, is looked up in the native list before the session leaves the LAN aside.
  private async lanPeerOf(target: string): Promise<LanDiscoveredPeer | undefined> {
    const known = this.side.owner().getSnapshot().lanPeers.find((p) => p.deviceId === target);
    if (!this.core.inShell() || (known !== undefined && known.ip !== '' && isLanToken(known.lanToken))) return known;
    let listed: unknown;
    try {
      listed = await this.core.native.invoke('get_lan_discovered_peers', {});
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
    const session = this.core.session(id);
    if (session === undefined) return;
    let run = this.reconnects.get(id);
    if (run === undefined) {
      run = new ReconnectRun(this.side.timers(), () => void this.giveUpReconnect(id));
      this.reconnects.set(id, run);
      this.side.log('WARN', 'Connection to the remote host lost; reconnecting', { targetDeviceId: session.targetDeviceId });
    } else {
      run.failures += 1;
    }
    this.core.patch(id, {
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
    void this.side.files()?.endTransfers(id);
    await this.side.dispose(connection, true);
    const scheduled = run;
    if (this.reconnects.get(id) === scheduled) scheduled.schedule(() => void this.attemptReconnect(id, scheduled));
  }

  private async attemptReconnect(id: string, run: ReconnectRun): Promise<void> {
    const session = this.core.session(id);
    if (session === undefined || this.reconnects.get(id) !== run || this.side.clients.has(id)) return;
    await this.startClientConnection(id, undefined, session.canTrustPermanently !== false);
  }

  private async giveUpReconnect(id: string): Promise<void> {
    if (!this.endReconnect(id)) return;
    const connection = this.side.clients.get(id);
    if (connection !== undefined) await this.side.dispose(connection, true);
    if (this.core.session(id) === undefined) return;
    this.side.log('WARN', 'Could not reconnect to the remote host', { targetDeviceId: this.core.session(id)?.targetDeviceId });
    this.core.patch(id, { phase: 'error', statusMessage: TEXT_LINK_LOST, errorMessage: TEXT_RECONNECT_FAILED, ...linkDownFigures(ROUTE_LINK_DOWN) });
  }

  // The host answered, refused or ended, or the user acted: no more attempts. True
  // when a run was under way.
  endReconnect(id: string): boolean {
    const run = this.reconnects.get(id);
    if (run === undefined) return false;
    run.stop();
    this.reconnects.delete(id);
    return true;
  }

  private async onLanSilent(connection: Connection, roomName: string): Promise<void> {
    connection.lanCheck = null;
    if (connection.disposed || connection.hostPeerId !== null) return;
    const session = this.core.session(connection.sessionId);
    if (session === undefined || (session.phase !== 'connecting' && session.phase !== 'authenticating')) return;
    this.side.log('WARN', 'Direct LAN handshake timed out; falling back to Internet signaling', {
      targetDeviceId: session.targetDeviceId,
    });
    const lanRoom = connection.room;
    connection.room = null;
    connection.nonces.clear();
    await Promise.resolve(lanRoom?.leave()).catch(() => undefined);
    this.core.patch(connection.sessionId, { transport: 'mqtt', statusMessage: TEXT_LOCATING, phase: 'connecting' });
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
        control: (peerId, message) => run(() => void this.side.control(connection.sessionId, peerId, message)),
        rc: (peerId, message) => run(() => this.side.remoteControl(connection, peerId, message)),
        payload: (peerId, kind, bytes) => run(() => this.side.payload(connection, peerId, kind, bytes)),
        fileBlock: (peerId, bytes) => run(() => this.side.fileBlock(connection, peerId, bytes)),
        media: (peerId, stream) => run(() => this.side.media(connection, peerId, stream)),
        transport: (name) => run(() => this.core.patch(connection.sessionId, { transport: name })),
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
    const session = this.core.session(connection.sessionId);
    if (session === undefined) return;
    const state = this.side.owner().getSnapshot();
    const vault = state.vault;
    const nonce = this.core.hex(12);
    connection.nonces.set(peerId, nonce);
    if (session.phase === 'connecting') {
      this.core.patch(connection.sessionId, { phase: 'authenticating', statusMessage: TEXT_AUTHENTICATING });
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
    const session = this.core.session(connection.sessionId);
    // After a "bye" or a refusal the host's leaving changes nothing.
    if (session === undefined || session.phase === 'ended' || session.phase === 'error') return;
    const update = session.p2pUpdate as { status?: string } | null | undefined;
    if (update?.status === 'applying') {
      this.core.patch(connection.sessionId, {
        phase: 'connecting',
        statusMessage: 'Par remoto reiniciando após atualização... Reconectando...',
        p2pUpdate: { ...update, status: 'reconnecting' },
      });
      this.side.timers().setTimeout(() => {
        if (this.core.session(connection.sessionId) !== undefined) void this.side.reconnectSession(connection.sessionId);
      }, UPDATE_RECONNECT_MS);
      return;
    }
    // The host did not say "bye": the link dropped.
    void this.retry(connection);
  }
}
