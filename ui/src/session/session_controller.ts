// The page's one central object: its state, which screens read and subscribe to,
// the start-up, the native events it binds, the device records kept in the vault,
// Wake-on-LAN and the shutdown before an update. It owns the host daemon and the
// viewer sessions, which are handed to it (session_seams).

import type { RelayPillState } from '../rooms/relay_health';
import { isDesktopShell, type ShellEvent, type Unlisten } from '../core/bridge';
import { buildRtcConfiguration, resolveTurnSettings, type RtcConfiguration } from '../core/ice';
import { formatHostCode, hostCodeDigits, loadOrCreateKeyPair, type DeviceKeyPair } from '../core/identity';
import { StateStore, type TurnSettings } from '../core/state_store';
import { withInterfaceStunServers } from '../media/room_peer_connection';
import { showToast, type ToastType } from '../core/toasts';
import { shellLink, type NativeLink } from '../rooms/native_link';
import type { PeerPayloadEncoder } from './channel_ports';
import type { ControlMessage, SessionPermissions } from './control_protocol';
import {
  editEntries,
  placeholderVault,
  withLanAddresses,
  withRecentPeer,
  withTrustedController,
  type DeviceVaultView,
  type LanDiscoveredPeer,
  type RecentPeer,
  type RecentPeerVisit,
  type TrustedController,
  type VaultPatch,
} from './device_records';
import { createPageHostDaemon } from './host_page';
import { PrivacyCurtainSwitch } from './privacy_curtain';
import type { HostController, HostStatePatch, IncomingAccessRequest } from './host_records';
import { encodePeerPayload } from './peer_payload';
import { RemoteControlHostManager } from './remote_control_access';
import { errorText } from './session_values';
import { formatLogValue, writeFrontendLog } from '../core/frontend_log';
import {
  callNative,
  lanDiscoveredPeerSchema,
  NativeAnswerError,
  type NativeAnswer,
  type NativeArgs,
  type NativeCommand,
  type RawInvoke,
} from '../core/native_commands';
import { entriesOf, isRecord } from '../core/schema';
import type { RemoteInputEvent } from './remote_control_messages';
import {
  idleMediaBridges,
  type ConnectOptions,
  type ConsentOptions,
  type HostDaemon,
  type HostNativeEvent,
  type MediaBridges,
  type RemoteFmRequest,
  type ViewerSessions,
} from './session_seams';
import { createPageViewerSessions } from './viewer_page';
import type { SessionTransfer, ViewerSession } from './model';

export type { SessionTransfer, ViewerSession } from './model';

export interface AppStartupState {
  launchedMinimized: boolean;
  autostartEnabled: boolean;
  minimizeToTray: boolean;
  isElevated: boolean;
}

export interface MonitorInfo {
  index: number;
  id: string;
  name: string;
  width: number;
  height: number;
  left: number;
  top: number;
  isPrimary: boolean;
}

export interface LocalNetworkIdentity {
  macAddress: string;
  broadcastIp: string;
}

export interface SessionState {
  initialized: boolean;
  vault: DeviceVaultView | null;
  keyPair: DeviceKeyPair | null;
  startupState: AppStartupState;
  localMonitors: MonitorInfo[];
  lanPeers: LanDiscoveredPeer[];
  hostReady: boolean;
  hostTransportStatus: string;
  hostRelayState: RelayPillState;
  // Kept by the host daemon: controllers waiting for consent, and those admitted.
  incomingRequests: IncomingAccessRequest[];
  hostControllers: HostController[];
  hostPrivacyCurtainActive: boolean;
  activeTab: string;
  sessionOrder: string[];
  sessions: Record<string, ViewerSession>;
  localAppVersion: string;
  localIsPortable: boolean;
  localNetworkIdentity: LocalNetworkIdentity;
  wolPendingDeviceIds: Record<string, true>;
}

export function initialSessionState(): SessionState {
  return {
    initialized: false,
    vault: null,
    keyPair: null,
    startupState: { launchedMinimized: false, autostartEnabled: false, minimizeToTray: true, isElevated: false },
    localMonitors: [],
    lanPeers: [],
    hostReady: false,
    hostTransportStatus: 'Conectando sinalização...',
    hostRelayState: 'connecting',
    incomingRequests: [],
    hostControllers: [],
    hostPrivacyCurtainActive: false,
    activeTab: 'dashboard',
    sessionOrder: [],
    sessions: {},
    localAppVersion: '1.2.3',
    localIsPortable: false,
    localNetworkIdentity: { macAddress: '', broadcastIp: '255.255.255.255' },
    wolPendingDeviceIds: {},
  };
}

export const WOL_CHECK_INTERVAL_MS = 2000;
export const WOL_WAIT_LIMIT_MS = 90000;
const COPY_TOAST_MS = 2500;

export interface SessionControllerDeps {
  native: NativeLink;
  isDesktopShell: () => boolean;
  keyPairs: (publicKeySpki?: string, privateKeyPkcs8?: string) => Promise<DeviceKeyPair>;
  showToast: (message: string, durationMs?: number, type?: ToastType) => void;
  writeClipboardText: (text: string) => Promise<void>;
  now: () => number;
  // The stored TURN settings, resolved (automatic credentials fetched).
  turnSettings: () => Promise<TurnSettings>;
  // The host daemon, made during start-up inside the shell (null: none).
  hostDaemon: (controller: SessionController) => HostDaemon | null;
  viewers: ViewerSessions;
  media: MediaBridges;
  encodePeerPayload: PeerPayloadEncoder | null;
}

function pageDeps(): SessionControllerDeps {
  return {
    native: shellLink,
    isDesktopShell,
    keyPairs: loadOrCreateKeyPair,
    showToast: (message, durationMs, type) => void showToast(message, durationMs, type),
    writeClipboardText: (text) => navigator.clipboard.writeText(text),
    now: Date.now,
    turnSettings: () => resolveTurnSettings(StateStore.getInstance().getTurnConfig()),
    hostDaemon: (controller) => createPageHostDaemon(controller),
    viewers: createPageViewerSessions(),
    media: idleMediaBridges,
    encodePeerPayload,
  };
}

type Listener = () => void;

const MAX_REFUSED_TUNNEL_SESSIONS = 1024;

let instance: SessionController | null = null;

export class SessionController {
  private state: SessionState = initialSessionState();
  private readonly listeners = new Set<Listener>();
  // Tunnel sessions whose refused packets were logged already, oldest first.
  private readonly refusedTunnelSessions = new Set<string>();
  private started: Promise<void> | null = null;
  private host: HostDaemon | null = null;
  private unlisteners: Unlisten[] = [];
  private lastClipSentHash = '';
  // The configuration the rooms were last joined with (JSON), and the running rebuild.
  private roomsRtc: string | null = null;
  private roomsRebuilt: Promise<void> = Promise.resolve();
  private readonly rtcBuilds = new Set<Promise<RtcConfiguration>>();
  // The vault's writes, one after another (see `editVault`).
  private vaultWrites: Promise<unknown> = Promise.resolve();
  rcHostManager: RemoteControlHostManager | null = null;
  // The one owner of the curtain's state: the host user's toggle and the host daemon
  // (its controllers and the end of its sessions) ask it alike.
  readonly privacyCurtain: PrivacyCurtainSwitch;

  constructor(private readonly deps: SessionControllerDeps = pageDeps()) {
    deps.viewers.attach?.(this);
    this.privacyCurtain = new PrivacyCurtainSwitch(
      // Outside the desktop shell there is no curtain window to show: it stays off.
      async (enabled) => this.deps.isDesktopShell() && (await this.switchPrivacyCurtain(enabled)),
      (active) => {
        this.set({ hostPrivacyCurtainActive: active });
      },
    );
  }

  static getInstance(): SessionController {
    instance ??= new SessionController();
    return instance;
  }

  // ---- state and change notification ----

  getSnapshot = (): SessionState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error('[Pexolan] listener error:', error);
      }
    }
  }

  // Every change of the state reaches the subscribers: a caller cannot forget to tell them.
  private set(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    this.notify();
  }

  hostDaemon(): HostDaemon | null {
    return this.host;
  }

  // The host daemon's part of the state.
  patchHostState(patch: HostStatePatch): void {
    const { localMonitors, ...rest } = patch;
    this.set(localMonitors === undefined ? rest : { ...rest, localMonitors: localMonitors as MonitorInfo[] });
  }

  // ---- the host's answers to its controllers ----

  async respondIncomingRequest(requestId: string, accept: boolean, options: ConsentOptions = {}): Promise<void> {
    await this.host?.respondIncomingRequest(requestId, accept, options);
  }

  async updateHostControllerPermissions(peerId: string, patch: Partial<SessionPermissions>): Promise<void> {
    await this.host?.updateHostControllerPermissions(peerId, patch);
  }

  async disconnectHostController(peerId: string): Promise<void> {
    await this.host?.disconnectController(peerId);
  }

  // ---- start-up ----

  init(): Promise<void> {
    this.started ??= this.start();
    return this.started;
  }

  private async start(): Promise<void> {
    // The automatic TURN request (up to 2.5 s where no internet answers) runs while
    // the vault and the start-up questions are answered: the host's rooms and the
    // first connection then find its result instead of waiting for it. It never
    // rejects, and the page keeps one request and one result for everybody.
    void this.deps.turnSettings();
    if (!this.deps.isDesktopShell()) {
      const keyPair = await this.deps.keyPairs();
      this.set({ keyPair, vault: placeholderVault(keyPair), initialized: true });
      return;
    }
    await this.startInShell();
    this.set({ initialized: true });
  }

  private async startInShell(): Promise<void> {
    let vault = await callNative(this.nativeCall, 'load_device_vault', {});
    const keyPair = await this.deps.keyPairs(vault.publicKeySpki, vault.privateKeyPkcs8);
    if (keyPair.publicKeySpki !== vault.publicKeySpki || keyPair.privateKeyPkcs8 !== vault.privateKeyPkcs8) {
      vault = await callNative(this.nativeCall, 'update_device_vault', {
        patch: { publicKeySpki: keyPair.publicKeySpki, privateKeyPkcs8: keyPair.privateKeyPkcs8 },
      });
    }
    // The dashboard shows once the vault is here; the questions below (the update
    // manifest among them) and the host daemon's start may take seconds.
    this.set({ vault, keyPair });

    // The answers below reach the screens together, in one change.
    const learnt: Partial<SessionState> = {};
    const startupPatch = (await this.learn('get_app_startup_state')) ?? {};
    const identity = await this.learn('get_local_network_identity');
    if (identity !== undefined) learnt.localNetworkIdentity = identity;
    const update = await this.learn('check_local_updates');
    if (update?.currentVersion !== undefined && update.currentVersion !== '') {
      learnt.localAppVersion = update.currentVersion;
      learnt.localIsPortable = update.isPortable === true;
    }
    learnt.localMonitors = (await this.learn('list_monitors_fast')) ?? [];
    learnt.lanPeers = this.withoutSelf(entriesOf(lanDiscoveredPeerSchema, await this.learn('get_lan_discovered_peers')));
    this.set({ ...learnt, startupState: { ...this.state.startupState, ...startupPatch } });
    // The vault as it is now: the user may have changed the switch or the alias while
    // the start-up questions above were answered.
    const current = this.state.vault ?? vault;
    await this.ask('configure_lan_discovery', { enabled: current.lanDiscoverable, deviceId: current.deviceId, alias: current.alias });

    await this.bindNativeEvents();
    this.host = this.deps.hostDaemon(this);
    if (this.host !== null) {
      this.rcHostManager = new RemoteControlHostManager(this.host.accessAdapter(), this.deps.now);
      await this.host.start();
    }
  }

  // The native curtain switch: whether the curtain is up. A switch-on that fails leaves
  // it down and tells the host user why (where nothing can be kept out of the capture,
  // the native side says so).
  private async switchPrivacyCurtain(enabled: boolean): Promise<boolean> {
    try {
      return await callNative(this.nativeCall, 'set_privacy_curtain', { enabled });
    } catch (error) {
      if (error instanceof NativeAnswerError) writeFrontendLog('WARN', 'frontend', error.message);
      else if (enabled) this.deps.showToast(errorText(error), undefined, 'warning');
      return false;
    }
  }

  private readonly nativeCall: RawInvoke = (command, args) => this.deps.native.invoke(command, args);

  // A native question whose answer is checked: a failure gives undefined, and a
  // malformed answer is logged and gives undefined too (the defaults stay).
  private async learn<C extends NativeCommand>(command: C): Promise<NativeAnswer<C> | undefined> {
    try {
      return await callNative(this.nativeCall, command, {} as NativeArgs<C>);
    } catch (error) {
      if (error instanceof NativeAnswerError) writeFrontendLog('WARN', 'frontend.startup', error.message);
      return undefined;
    }
  }

  // A native call made for information or a side effect: its failure gives undefined.
  private async ask(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    try {
      return await this.deps.native.invoke(command, args);
    } catch {
      return undefined;
    }
  }

  private withoutSelf(peers: LanDiscoveredPeer[]): LanDiscoveredPeer[] {
    const own = this.state.vault?.deviceId;
    return peers.filter((peer) => peer.deviceId !== own);
  }

  private async bindNativeEvents(): Promise<void> {
    const handlers: [string, (payload: unknown) => void][] = [
      ['pexolan://lan-peers', (payload) => void this.onLanPeers(payload)],
      ['pexolan://clipboard-changed', (payload) => this.onClipboardChange(payload)],
      ['port-tunnel-event', (payload) => this.onTunnelEvent(payload)],
      ...(['remote-control-cursor-image', 'remote-control-cursor-sync', 'remote-control-host-priority'] as HostNativeEvent[]).map(
        (name): [string, (payload: unknown) => void] => [name, (payload) => this.host?.handleNativeEvent(name, payload)],
      ),
    ];
    for (const [name, handle] of handlers) {
      try {
        this.unlisteners.push(await this.deps.native.listen(name, (event: ShellEvent) => handle(event.payload)));
      } catch {
        // an event that cannot be bound is done without
      }
    }
  }

  private async onLanPeers(payload: unknown): Promise<void> {
    if (!Array.isArray(payload)) return;
    const found = entriesOf(lanDiscoveredPeerSchema, payload);
    this.set({ lanPeers: this.withoutSelf(found) });
    const recent = this.state.vault?.recentPeers;
    if (payload.length > 0 && recent !== undefined) {
      await this.editVault(() => {
        const updated = withLanAddresses(this.recent, found);
        return updated === null ? null : { recentPeers: updated };
      }).catch(() => undefined);
    }
  }

  // ---- clipboard sync ----

  private onClipboardChange(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.text !== 'string' || payload.text === '') return;
    const hash = payload.hash;
    if (typeof hash !== 'string' || hash === this.lastClipSentHash) return;
    this.lastClipSentHash = hash;
    const message: ControlMessage = { kind: 'clipboard', text: payload.text, hash, ts: this.deps.now() };
    for (const session of Object.values(this.state.sessions)) {
      if (session.phase !== 'connected' || !session.clipboardSync || session.grantedPermissions?.clipboard !== true) continue;
      const connection = this.deps.viewers.connection(session.id);
      if (connection === undefined || !connection.hasControl() || connection.lastSentClipHash === hash) continue;
      connection.lastSentClipHash = hash;
      this.quietly(() => connection.sendControl(message));
    }
    for (const controller of this.host?.controllers() ?? []) {
      if (controller.clipboardSync && controller.permissions.clipboard) this.quietly(() => controller.sendControl(message));
    }
  }

  // The hash of a clipboard text a peer sent and this device wrote, so that the
  // watcher's report of that change is not sent back.
  noteClipboardWritten(hash: string): void {
    this.lastClipSentHash = hash;
  }

  private quietly(send: () => void): void {
    try {
      send();
    } catch {
      // a peer that is gone is noticed by its leave event
    }
  }

  // ---- tunnel packets ----

  // {scope, peer, packet}, with or without a "type" member; the packet travels as it came.
  // A packet the page cannot carry (too large for one frame, its peer's queue full, the
  // channel gone) is never dropped without a word: the refusal is logged once per
  // session, and a stream session ends here at once (the native side is handed its
  // "close") instead of stalling until its unacknowledged data times out.
  private onTunnelEvent(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.scope !== 'string' || typeof payload.peer !== 'string') return;
    if (!isRecord(payload.packet) || this.deps.encodePeerPayload === null) return;
    const { scope, peer, packet } = payload;
    const refused = (error: unknown) => this.refuseTunnelPacket(scope, peer, packet, errorText(error));
    let frame: Uint8Array;
    try {
      frame = this.deps.encodePeerPayload({ type: 'tunnel', scope }, new TextEncoder().encode(JSON.stringify(packet)));
    } catch (error) {
      refused(error);
      return;
    }
    const carried = (sent: boolean) => {
      if (!sent) refused('Peer payload channel unavailable');
    };
    const host = this.host;
    if (host !== null && host.tunnelScope === scope) {
      const channels = host.bindingOfPeer(peer)?.payload;
      if (!channels) refused('Peer unavailable');
      else void channels.send(peer, 'tunnel', frame, () => this.host === host).then(carried, refused);
      return;
    }
    for (const connection of this.deps.viewers.connections()) {
      if (connection.tunnelScope !== scope || connection.payload === null || connection.hostPeerId !== peer) continue;
      void connection.payload.send(peer, 'tunnel', frame, () => !connection.disposed).then(carried, refused);
    }
  }

  private refuseTunnelPacket(scope: string, peer: string, packet: Record<string, unknown>, reason: string): void {
    const session = typeof packet.session === 'string' ? packet.session : '';
    const kind = typeof packet.kind === 'string' ? packet.kind : '';
    const key = `${scope}\n${peer}\n${session}`;
    if (this.refusedTunnelSessions.has(key)) return;
    if (this.refusedTunnelSessions.size >= MAX_REFUSED_TUNNEL_SESSIONS) {
      this.refusedTunnelSessions.delete(this.refusedTunnelSessions.values().next().value as string);
    }
    this.refusedTunnelSessions.add(key);
    const data = typeof packet.data === 'string' ? packet.data : '';
    const bytes = Math.floor((data.length * 3) / 4) - (data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0);
    // A datagram may be lost without ending its flow; every other packet is part of
    // the session's ordered exchange, which cannot go on without it.
    const ends = kind !== 'datagram' && kind !== 'close';
    const message = ends ? 'Tunnel session ended: a packet could not be carried' : 'Tunnel packets of this session are being dropped';
    const detail = formatLogValue({ scope, peer, session, kind, bytes, reason });
    this.deps.native.invoke('write_frontend_log', { level: 'WARN', message: `${message} ${detail}`, context: 'tunnels.page' }).catch(() => undefined);
    if (ends) {
      this.deps.native.invoke('receive_port_tunnel', { scope, peer, packet: { kind: 'close', session } }).catch(() => undefined);
    }
  }

  // ---- device records ----

  updateVault(patch: VaultPatch): Promise<void> {
    return this.editVault(() => patch);
  }

  // The trusted and recent lists are written whole, so an edit is made from the list
  // as the write before it left it, once that write has answered: an edit made from
  // an older copy would put back an entry a later edit took out (a revoked
  // controller), and two writes under way may finish in either order.
  private async editVault(edit: () => VaultPatch | null): Promise<void> {
    if (!this.deps.isDesktopShell()) return;
    const write = this.vaultWrites.then(async () => {
      const patch = edit();
      if (patch === null) return null;
      const vault = await callNative(this.nativeCall, 'update_device_vault', { patch });
      this.set({ vault });
      return patch;
    });
    this.vaultWrites = write.catch(() => undefined);
    const patch = await write;
    if (patch === null) return;
    const vault = this.state.vault;
    if (vault !== null && ('alias' in patch || 'lanDiscoverable' in patch)) {
      await this.ask('configure_lan_discovery', {
        enabled: vault.lanDiscoverable,
        deviceId: vault.deviceId,
        alias: vault.alias,
        lanToken: this.host?.lanToken ?? undefined,
      });
    }
  }

  async setUnattendedPassword(password: string): Promise<void> {
    if (!this.deps.isDesktopShell()) return;
    // Its answer is the whole vault: it comes in turn with the other writes.
    const write = this.vaultWrites.then(async () => {
      this.set({ vault: await callNative(this.nativeCall, 'set_unattended_password', { password }) });
    });
    this.vaultWrites = write.catch(() => undefined);
    await write;
  }

  async setAutostart(enabled: boolean): Promise<void> {
    if (!this.deps.isDesktopShell()) return;
    const autostartEnabled = await callNative(this.nativeCall, 'set_autostart_enabled', { enabled });
    this.set({ startupState: { ...this.state.startupState, autostartEnabled } });
  }

  private get trusted() {
    return this.state.vault?.trustedControllers ?? [];
  }

  private get recent() {
    return this.state.vault?.recentPeers ?? [];
  }

  saveTrustedController(publicKey: string, deviceId: string, label: string | undefined, permissions: SessionPermissions): Promise<void> {
    return this.editVault(() => ({ trustedControllers: withTrustedController(this.trusted, { publicKey, deviceId, label, permissions }, this.deps.now()) }));
  }

  touchTrustedController(publicKey: string, deviceId: string, label?: string): Promise<void> {
    return this.editTrusted(publicKey, (t) => ({ ...t, deviceId, label: label ? label : t.label, lastSeenAt: this.deps.now() }));
  }

  toggleTrustedAutoAccept(publicKey: string, autoAccept: boolean): Promise<void> {
    return this.editTrusted(publicKey, (t) => ({ ...t, autoAccept }));
  }

  private editTrusted(publicKey: string, change: (entry: TrustedController) => TrustedController): Promise<void> {
    return this.editVault(() => {
      const list = editEntries(this.trusted, (t) => t.publicKey === publicKey, change);
      return list === null ? null : { trustedControllers: list };
    });
  }

  async revokeTrustedController(publicKey: string): Promise<void> {
    await this.editVault(() => ({ trustedControllers: this.trusted.filter((t) => t.publicKey !== publicKey) }));
    await this.host?.disconnectKey(publicKey);
  }

  recordRecentPeer(deviceId: string, alias: string, mode: string, publicKey?: string, macAddress?: string, broadcastIp?: string): Promise<void> {
    const visit: RecentPeerVisit = { deviceId, alias, mode, publicKey, macAddress, broadcastIp };
    return this.editVault(() => ({ recentPeers: withRecentPeer(this.recent, visit, this.deps.now()) }));
  }

  // The password typed for a host, kept for the next connection to it.
  rememberPassword(deviceId: string, password: string): Promise<void> {
    return this.editRecent(deviceId, (p) => ({ ...p, rememberedPassword: password }));
  }

  toggleFavoritePeer(deviceId: string): Promise<void> {
    return this.editRecent(deviceId, (p) => ({ ...p, favorite: !p.favorite }));
  }

  async renameRecentPeer(deviceId: string, alias: string): Promise<void> {
    const trimmed = alias.trim();
    if (trimmed === '') return;
    await this.editRecent(deviceId, (p) => ({ ...p, alias: trimmed }));
  }

  removeRecentPeer(deviceId: string): Promise<void> {
    return this.editVault(() => (this.recent.some((p) => p.deviceId === deviceId) ? { recentPeers: this.recent.filter((p) => p.deviceId !== deviceId) } : null));
  }

  private editRecent(deviceId: string, change: (peer: RecentPeer) => RecentPeer): Promise<void> {
    return this.editVault(() => {
      const list = editEntries(this.recent, (p) => p.deviceId === deviceId, change);
      return list === null ? null : { recentPeers: list };
    });
  }

  // ---- screens ----

  setActiveTab(id: string): void {
    const session = this.state.sessions[id];
    if (session !== undefined) session.unreadChat = 0; // in place: the tab shows it at once
    this.set({ activeTab: id });
  }

  async hideToTray(): Promise<void> {
    if (this.deps.isDesktopShell()) await this.deps.native.invoke('hide_main_window', {});
  }

  async copyDeviceId(): Promise<void> {
    const formatted = formatHostCode(this.state.vault?.deviceId ?? '');
    await this.deps.writeClipboardText(formatted);
    this.deps.showToast(`ID ${formatted} copiado!`, COPY_TOAST_MS, 'success');
  }

  // The peer-connection configuration of every room: the TURN settings as ICE
  // servers and transport policy, with this machine's interface STUN servers added
  // unless the policy is relay-only. A join asked while the rooms are being rebuilt
  // waits for the rebuild.
  async buildRtc(): Promise<RtcConfiguration> {
    await this.roomsRebuilt;
    const building = this.currentRtc();
    this.rtcBuilds.add(building);
    try {
      const configuration = await building;
      this.roomsRtc = JSON.stringify(configuration);
      return configuration;
    } finally {
      this.rtcBuilds.delete(building);
    }
  }

  private async currentRtc(): Promise<RtcConfiguration> {
    const configuration = buildRtcConfiguration(await this.deps.turnSettings());
    const interfaces = this.deps.isDesktopShell()
      ? () => this.deps.native.invoke('get_interface_stun_servers', {})
      : async () => [];
    return withInterfaceStunServers(configuration, interfaces);
  }

  // The network settings were applied. The room layer keeps a transport's pre-made
  // offers (made with the configuration of the room that started the transport) and
  // its connections while any room of that transport is joined: so when the
  // configuration differs from the one the rooms were joined with, every room of the
  // page is left first, the host's and the sessions', and then joined again with the
  // new one; sessions under way are reconnected.
  applyNetworkSettings(): Promise<void> {
    const rebuild = this.roomsRebuilt.then(() => this.rebuildRooms());
    this.roomsRebuilt = rebuild.catch(() => undefined);
    return rebuild;
  }

  private async rebuildRooms(): Promise<void> {
    // A configuration built before the settings changed (the host's rooms at start-up
    // read it while its automatic TURN request runs) is what those rooms join with.
    await Promise.allSettled([...this.rtcBuilds]);
    if (this.roomsRtc === null) return;
    const rtc = await this.currentRtc();
    const text = JSON.stringify(rtc);
    if (text === this.roomsRtc) return;
    this.roomsRtc = text;
    const [, sessions] = await Promise.all([this.host?.leaveRooms(), this.deps.viewers.leaveRooms()]);
    this.host?.rejoinRooms(rtc);
    for (const id of sessions) void this.deps.viewers.reconnectSession(id);
  }

  // ---- the root's session operations ----

  // The host user's own privacy toggle: no permission update goes to the controllers.
  async setHostPrivacyCurtain(enabled: boolean): Promise<void> {
    await this.privacyCurtain.request(enabled);
  }

  // ---- session records ----

  // A new viewer session record, shown in the tab order.
  addSession(session: ViewerSession): void {
    this.set({
      sessions: { ...this.state.sessions, [session.id]: session },
      sessionOrder: this.state.sessionOrder.includes(session.id) ? [...this.state.sessionOrder] : [...this.state.sessionOrder, session.id],
    });
  }

  updateSession(id: string, patch: Partial<ViewerSession>): void {
    const session = this.state.sessions[id];
    if (session === undefined) return;
    this.set({ sessions: { ...this.state.sessions, [id]: { ...session, ...patch, id } } });
  }

  removeSession(id: string): void {
    if (this.state.sessions[id] === undefined) return;
    const { [id]: _gone, ...sessions } = this.state.sessions;
    this.set({ sessions, sessionOrder: this.state.sessionOrder.filter((s) => s !== id) });
  }

  upsertTransfer(id: string, transfer: SessionTransfer): void {
    const session = this.state.sessions[id];
    if (session === undefined) return;
    this.updateSession(id, { transfers: [transfer, ...session.transfers.filter((t) => t.id !== transfer.id)] });
  }

  patchTransfer(id: string, transferId: string, patch: Partial<SessionTransfer>): void {
    const session = this.state.sessions[id];
    if (session === undefined) return;
    this.updateSession(id, { transfers: session.transfers.map((t) => (t.id === transferId ? { ...t, ...patch, id: t.id } : t)) });
  }

  // ---- viewer sessions (handed on to the viewer sessions) ----

  async connectToDevice(idText: string, options: ConnectOptions = {}): Promise<string> {
    await this.init();
    return this.deps.viewers.connectToDevice(idText, options);
  }

  submitSessionPassword(sessionId: string, password: string, remember = false): Promise<void> {
    return this.deps.viewers.submitSessionPassword(sessionId, password, remember);
  }

  async closeSession(sessionId: string): Promise<void> {
    await this.deps.viewers.closeSession(sessionId);
  }

  reconnectSession(sessionId: string): Promise<void> {
    return this.deps.viewers.reconnectSession(sessionId);
  }

  setSessionSubView(sessionId: string, view: string): void {
    this.deps.viewers.setSessionSubView(sessionId, view);
  }

  switchMonitor(sessionId: string, monitorId: string): void {
    this.deps.viewers.switchMonitor(sessionId, monitorId);
  }

  setSessionQuality(sessionId: string, preset: string): void {
    this.deps.viewers.setSessionQuality(sessionId, preset);
  }

  setSessionScaleMode(sessionId: string, mode: string): void {
    this.deps.viewers.setSessionScaleMode(sessionId, mode);
  }

  sendSystemAction(sessionId: string, action: string, value?: boolean): void {
    this.deps.viewers.sendSystemAction(sessionId, action, value);
  }

  toggleSessionClipboard(sessionId: string): void {
    this.deps.viewers.toggleSessionClipboard(sessionId);
  }

  toggleSessionMute(sessionId: string): void {
    this.deps.viewers.toggleSessionMute(sessionId);
  }

  sendChatMessage(sessionId: string, text: string): void {
    this.deps.viewers.sendChatMessage(sessionId, text);
  }

  connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name?: string): Promise<void> {
    return this.deps.viewers.connectTunnelForward(sessionId, remotePort, localPort, name);
  }

  disconnectTunnelForward(sessionId: string, tunnelId: string): Promise<void> {
    return this.deps.viewers.disconnectTunnelForward(sessionId, tunnelId);
  }

  triggerP2pUpdate(sessionId: string): Promise<void> {
    return this.deps.viewers.triggerP2pUpdate(sessionId);
  }

  cancelTransfer(sessionId: string, transferId: string): Promise<void> {
    return this.deps.viewers.cancelTransfer(sessionId, transferId);
  }

  dropFilesToSession(sessionId: string, paths: string[]): Promise<void> {
    return this.deps.viewers.dropFilesToSession(sessionId, paths);
  }

  uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string): Promise<void> {
    return this.deps.viewers.uploadLocalFile(sessionId, localPath, remoteFolder);
  }

  downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string): Promise<void> {
    return this.deps.viewers.downloadRemoteFile(sessionId, remotePath, localFolder);
  }

  // The input capture's narrow interface.
  sendRemoteControlInput(sessionId: string, event: RemoteInputEvent): void {
    this.deps.viewers.sendRemoteControlInput(sessionId, event);
  }

  toggleRemoteControlRequest(sessionId: string): void {
    this.deps.viewers.toggleRemoteControlRequest(sessionId);
  }

  requestRemoteControlElevation(sessionId: string): void {
    this.deps.viewers.requestRemoteControlElevation(sessionId);
  }

  cancelRemoteControlElevation(sessionId: string): void {
    this.deps.viewers.cancelRemoteControlElevation(sessionId);
  }

  stopRemoteControlViewer(sessionId: string): void {
    this.deps.viewers.stopRemoteControlViewer(sessionId);
  }

  // ---- file manager: this machine's files, and the host's through its session ----

  async fmLocalDrives(): Promise<unknown[]> {
    const drives = await this.deps.native.invoke('fm_list_drives', {});
    return Array.isArray(drives) ? drives : [];
  }

  async fmLocalList(path: string): Promise<unknown> {
    return this.deps.native.invoke('fm_list_directory', { path });
  }

  async fmLocalMkdir(path: string): Promise<void> {
    await this.deps.native.invoke('fm_create_directory', { path });
  }

  async fmLocalDelete(paths: string[]): Promise<number> {
    const deleted = await this.deps.native.invoke('fm_delete_entries', { paths });
    return typeof deleted === 'number' ? deleted : 0;
  }

  requestRemoteFm(sessionId: string, request: RemoteFmRequest): Promise<Record<string, unknown>> {
    return this.deps.viewers.requestRemoteFm(sessionId, request);
  }

  async fmRemoteDrives(sessionId: string): Promise<unknown[]> {
    const answer = await this.requestRemoteFm(sessionId, { op: 'drives' });
    return Array.isArray(answer.drives) ? answer.drives : [];
  }

  async fmRemoteList(sessionId: string, path: string): Promise<unknown> {
    return (await this.requestRemoteFm(sessionId, { op: 'list', path })).listing;
  }

  async fmRemoteMkdir(sessionId: string, path: string): Promise<void> {
    await this.requestRemoteFm(sessionId, { op: 'mkdir', path });
  }

  async fmRemoteDelete(sessionId: string, paths: string[]): Promise<number> {
    const deleted = (await this.requestRemoteFm(sessionId, { op: 'delete', paths })).deleted;
    return typeof deleted === 'number' ? deleted : 0;
  }

  // ---- Wake-on-LAN ----

  async wakePeer(deviceId: string, connectWhenUp = false): Promise<void> {
    const id = hostCodeDigits(deviceId);
    const peer = this.recent.find((p) => p.deviceId === id);
    if (peer === undefined || typeof peer.macAddress !== 'string' || peer.macAddress === '') {
      this.deps.showToast('Endereço MAC ainda não registrado para este computador.', undefined, 'warning');
      return;
    }
    const macAddress = peer.macAddress;
    const broadcastIp = typeof peer.lastBroadcastIp === 'string' && peer.lastBroadcastIp !== '' ? peer.lastBroadcastIp : undefined;
    try {
      await this.deps.native.invoke('send_wol_packet', { macAddress, broadcastIp: broadcastIp ?? null });
    } catch (error) {
      this.deps.showToast(errorText(error), undefined, 'error');
    }
    const relay: ControlMessage = broadcastIp === undefined ? { kind: 'wolRelay', macAddress } : { kind: 'wolRelay', macAddress, broadcastIp };
    for (const session of Object.values(this.state.sessions)) {
      const connection = session.phase === 'connected' ? this.deps.viewers.connection(session.id) : undefined;
      if (connection?.hasControl()) this.quietly(() => connection.sendControl(relay));
    }
    const name = peer.alias || formatHostCode(id);
    this.deps.showToast(`Pacote Wake-on-LAN enviado para ${name}.`, undefined, 'success');
    if (connectWhenUp) this.awaitWakeUp(id, name, peer.preferredMode || 'desktop');
  }

  private setWolPending(id: string, pending: boolean): void {
    const { [id]: _dropped, ...others } = this.state.wolPendingDeviceIds;
    this.set({ wolPendingDeviceIds: pending ? { ...others, [id]: true } : others });
  }

  private awaitWakeUp(id: string, name: string, mode: string): void {
    this.setWolPending(id, true);
    const startedAt = this.deps.now();
    const timer = setInterval(() => {
      if (this.state.wolPendingDeviceIds[id] !== true) {
        clearInterval(timer);
      } else if (this.state.lanPeers.some((peer) => peer.deviceId === id)) {
        clearInterval(timer);
        this.setWolPending(id, false);
        void this.connectToDevice(id, { mode, preferredAlias: name }).catch(() => undefined);
      } else if (this.deps.now() - startedAt > WOL_WAIT_LIMIT_MS) {
        clearInterval(timer);
        this.setWolPending(id, false);
        this.deps.showToast(`Tempo esgotado aguardando ${name} ligar.`, undefined, 'warning');
      }
    }, WOL_CHECK_INTERVAL_MS);
  }

  // Stops waiting for a woken machine.
  cancelWake(deviceId: string): void {
    const id = hostCodeDigits(deviceId);
    if (this.state.wolPendingDeviceIds[id] === true) this.setWolPending(id, false);
  }

  // ---- shutdown before an update ----

  async shutdownAllSessionsForUpdate(): Promise<void> {
    const swallow = async (step: () => Promise<unknown> | unknown) => {
      try {
        await step();
      } catch {
        // the update goes ahead whatever a stop answers
      }
    };
    for (const id of [...this.state.sessionOrder]) await swallow(() => this.deps.viewers.closeSession(id));
    const host = this.host;
    if (host !== null) {
      for (const controller of host.controllers()) await swallow(() => host.disconnectController(controller.peerId));
      for (const binding of host.bindings()) {
        await swallow(() => binding.nativeVideo?.close());
        await swallow(() => binding.payload?.closeAll());
        await swallow(() => binding.files?.closeAll());
        await swallow(() => binding.leave());
      }
    }
    await swallow(() => this.deps.media.stopVideoBridge());
    await swallow(() => this.deps.media.stopAudioBridge());
    if (!this.deps.isDesktopShell()) return;
    await this.ask('set_remote_control_active', { active: false });
    await this.ask('stop_native_screen_capture');
    await this.ask('stop_audio_capture');
  }

  // Unbinds the native events (the page's end; tests).
  dispose(): void {
    for (const unlisten of this.unlisteners.splice(0)) {
      try {
        unlisten();
      } catch {
        // already gone
      }
    }
  }
}
