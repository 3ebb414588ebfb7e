// The page's handle on one room: picks the rendezvous transport, joins through the
// room layer, judges relay health from the sockets it already holds (plus MQTT
// probe connections), and fails over MQTT -> Nostr -> trackers -> MQTT when no relay
// answers. A LAN room bypasses all of the health logic.
import mqtt from 'mqtt';
import { prepareLanRoom as prepareLanRoomDefault, type LanRoom } from './lan_room';
import type { LanConnection, LanStatusCallback } from './lan_relay_client';
import { pageRoomLayer, type JoinRoomCallbacks, type JoinRoomConfig, type RelaySocketState, type Room, type RoomLayer } from './room_layer';
import {
  enabledRelayUrls,
  loadRendezvousServers,
  RELAY_KINDS,
  type RelayKind,
  type RendezvousServers,
  type TransportName,
} from './relay_preferences';

export const WATCHDOG_INTERVAL_MS = 1500;
export const JOIN_GRACE_MS = 4000;
export const PROBE_GRACE_MS = 8000;
export const MAX_CONSECUTIVE_STALLS = 2;
export const PROBE_RETRY_MS = 3000;
export const MAX_REDUNDANCY = 4;
export const MQTT_PROBE_OPTIONS = { connectTimeout: 7000, keepalive: 20, reconnectPeriod: 4000 } as const;
// Once a full round of fail-overs has found no relay answering (a LAN without
// internet), each further fail-over first waits a pause that doubles up to a cap.
// Every fail-over opens fresh sockets to relays that cannot answer, and the browser
// delays every new WebSocket of a page once many of its sockets failed, the page's
// own LAN and video-bridge sockets among them.
export const BACKOFF_FIRST_PAUSE_MS = 5000;
export const BACKOFF_MAX_PAUSE_MS = 60000;

export interface SignalingStatus {
  activeTransport: TransportName;
  availableTransports: TransportName[];
  connectedPeers: string[];
}

export interface RelayStatus {
  total: number;
  connected: number;
  ratio: number;
}

// Internet relays: one connected, none yet, or none reachable (no relay answered for
// as long as a fail-over waits, on one transport or on each in turn).
export type RelayHealth = 'ready' | 'connecting' | 'unreachable';

export type ReconnectionHandler = (next: TransportName, previous: TransportName) => void | Promise<void>;
export type StatusListener = (status: SignalingStatus) => void;

// The MQTT client a probe holds.
export interface MqttProbeClient {
  connected: boolean;
  on: (event: 'connect' | 'close' | 'offline' | 'error', handler: () => void) => unknown;
  end: (force: boolean) => unknown;
}

// The plain WebSocket a probe falls back to.
export interface ProbeSocket {
  readyState: number;
  onopen: (() => void) | null;
  onerror: (() => void) | null;
  onclose: (() => void) | null;
  close: () => void;
}

export interface ManagerTimers {
  setTimeout: (handler: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (handler: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export interface NetworkEvents {
  addEventListener: (type: 'online' | 'offline', listener: () => void) => void;
  removeEventListener: (type: 'online' | 'offline', listener: () => void) => void;
}

export interface SignalingDependencies {
  roomLayer: RoomLayer;
  connectMqtt: (url: string, options: typeof MQTT_PROBE_OPTIONS) => MqttProbeClient;
  openSocket: (url: string, protocol: string) => ProbeSocket;
  loadPreferences: () => RendezvousServers;
  prepareLanRoom: (
    connection: LanConnection,
    room: string,
    hosting: boolean,
    onStatus: LanStatusCallback,
  ) => Promise<LanRoom>;
  timers: ManagerTimers;
  now: () => number;
  network: NetworkEvents | null;
}

interface ProbeState {
  readyState: 0 | 1 | 3;
  connected: boolean;
}

interface Probe {
  client: MqttProbeClient | null;
  socket: ProbeSocket | null;
}

interface RoomParams {
  config: JoinRoomConfig;
  topic: string;
  callbacks: JoinRoomCallbacks | undefined;
}

const OPEN = 1;

function pageDependencies(): SignalingDependencies {
  const scope = globalThis as { addEventListener?: unknown; removeEventListener?: unknown };
  return {
    roomLayer: pageRoomLayer,
    connectMqtt: (url, options) => mqtt.connect(url, { ...options }) as unknown as MqttProbeClient,
    openSocket: (url, protocol) => new WebSocket(url, protocol) as unknown as ProbeSocket,
    loadPreferences: () => loadRendezvousServers(),
    prepareLanRoom: (connection, room, hosting, onStatus) => prepareLanRoomDefault(connection, room, hosting, onStatus),
    timers: {
      setTimeout: (handler, ms) => globalThis.setTimeout(handler, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
      setInterval: (handler, ms) => globalThis.setInterval(handler, ms),
      clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
    },
    now: () => Date.now(),
    network: typeof scope.addEventListener === 'function' ? (globalThis as unknown as NetworkEvents) : null,
  };
}

function countConnected(sockets: Record<string, RelaySocketState>): number {
  return Object.values(sockets).filter((socket) => socket.readyState === OPEN || socket.connected === true).length;
}

export class SignalingManager {
  private activeTransport: TransportName = 'mqtt';
  private availableTransports: TransportName[] = [...RELAY_KINDS];
  private roomPreferences: RendezvousServers;
  private readonly listeners: StatusListener[] = [];
  private watchdog: unknown = null;
  private consecutiveStalls = 0;
  private readonly maxConsecutiveStalls = MAX_CONSECUTIVE_STALLS;
  private roomJoinedTimestamp = 0;
  private isFailingOver = false;
  // No relay has answered since the stalls that end in a fail-over; cleared by the
  // first relay that does.
  private relaysUnreachable = false;
  // Transports that stalled out since a relay last answered, the pauses taken since
  // the round was complete, and the end of the running pause (0: none).
  private readonly stalledTransports = new Set<TransportName>();
  private backoffPauses = 0;
  private pauseUntil = 0;
  private reconnectionHandler: ReconnectionHandler | null = null;
  private activeRoom: Room | null = null;
  private lastRoomParams: RoomParams | null = null;
  private readonly directConnectedPeers = new Set<string>();
  private lanRoom: LanRoom | null = null;
  private readonly probes = new Map<string, Probe>();
  private readonly probeStates = new Map<string, ProbeState>();
  private readonly probeRetries = new Set<unknown>();
  private readonly deps: SignalingDependencies;
  private readonly onOnline = (): void => {
    this.consecutiveStalls = 0;
    console.info('[SignalingManager] Network online event detected. Probing relay sockets...');
    // A changed network may reach relays the last one did not: the round starts over.
    this.resetBackoff();
    this.checkHealth();
  };
  private readonly onOffline = (): void => {
    console.info('[SignalingManager] Network offline event detected.');
  };

  constructor(dependencies: Partial<SignalingDependencies> = {}) {
    this.deps = { ...pageDependencies(), ...dependencies };
    this.roomPreferences = this.deps.loadPreferences();
    this.deps.network?.addEventListener('online', this.onOnline);
    this.deps.network?.addEventListener('offline', this.onOffline);
  }

  // Removes the network listeners (the page keeps its managers for its lifetime;
  // tests and short-lived owners call this).
  dispose(): void {
    this.deps.network?.removeEventListener('online', this.onOnline);
    this.deps.network?.removeEventListener('offline', this.onOffline);
  }

  get transport(): TransportName {
    return this.activeTransport;
  }

  async prepareLan(connection: LanConnection, room: string, hosting: boolean, onStatus: LanStatusCallback): Promise<void> {
    this.stopProbing();
    this.stopWatchdog();
    this.lanRoom = await this.deps.prepareLanRoom(connection, room, hosting, (connected) => {
      onStatus(connected);
      this.notify();
    });
  }

  setRoomReconnectionHandler(handler: ReconnectionHandler): void {
    this.reconnectionHandler = handler;
  }

  joinRoom(config: JoinRoomConfig, roomId: string, callbacks?: JoinRoomCallbacks): Room {
    if (this.lanRoom !== null) {
      this.activeTransport = 'lan';
      this.availableTransports = ['lan'];
    } else if (!this.isFailingOver) {
      this.chooseTransports();
    }
    this.lastRoomParams = { config, topic: roomId, callbacks };
    this.roomJoinedTimestamp = this.deps.now();
    this.consecutiveStalls = 0;
    console.info(`[SignalingManager] Joining room on transport "${this.activeTransport}" (topic: ${roomId})`);
    const room =
      this.lanRoom !== null
        ? this.lanRoom.join(config, roomId, callbacks)
        : this.transportRoom(this.activeTransport, config, roomId, callbacks);
    const previous = this.activeRoom;
    // Joining the same room on the same transport hands back the room already held.
    if (previous !== null && previous !== room) previous.leave().catch(() => undefined);
    this.activeRoom = room;
    if (this.lanRoom === null) this.startWatchdog();
    this.notify();
    return room;
  }

  async leaveRoom(): Promise<void> {
    this.stopWatchdog();
    this.stopProbing();
    const room = this.activeRoom;
    this.activeRoom = null;
    if (room !== null) {
      try {
        await room.leave();
      } catch (error) {
        console.error('[SignalingManager] Error leaving active room:', error);
      }
    }
    this.lastRoomParams = null;
    const lan = this.lanRoom;
    this.lanRoom = null;
    if (lan !== null) await lan.close().catch(() => undefined);
    this.directConnectedPeers.clear();
    this.consecutiveStalls = 0;
    this.relaysUnreachable = false;
    this.resetBackoff();
    this.chooseTransports();
    this.activeTransport = 'mqtt';
    this.isFailingOver = false;
    this.notify();
  }

  // Leaves the active room for a join with another configuration: the room layer
  // keeps pre-made offers and connections of a transport while any room of it is
  // joined, so every room of the page is left this way before one joins again. The
  // room's connections are closed (the room layer keeps those of a room left for a
  // later room with the same peer); the LAN room, the listeners and the handler stay.
  async leaveActiveRoom(): Promise<void> {
    this.stopWatchdog();
    this.stopProbing();
    const room = this.activeRoom;
    this.activeRoom = null;
    this.directConnectedPeers.clear();
    if (room !== null) {
      const connections = Object.values(room.getPeers());
      try {
        await room.leave();
      } catch (error) {
        console.error('[SignalingManager] Error leaving active room:', error);
      } finally {
        for (const connection of connections) connection.close();
      }
    }
    this.notify();
  }

  onStatusChange(listener: StatusListener): () => void {
    this.listeners.push(listener);
    return () => {
      const index = this.listeners.indexOf(listener);
      if (index >= 0) this.listeners.splice(index, 1);
    };
  }

  relayHealth(): RelayHealth {
    if (this.lanRoom === null && this.getRelayStatus().connected > 0) return 'ready';
    return this.relaysUnreachable ? 'unreachable' : 'connecting';
  }

  // A relay answers again: the listeners hear it once.
  private relayAnswered(): void {
    this.resetBackoff();
    if (!this.relaysUnreachable) return;
    this.relaysUnreachable = false;
    this.notify();
  }

  private resetBackoff(): void {
    const paused = this.pauseUntil > 0;
    this.stalledTransports.clear();
    this.backoffPauses = 0;
    this.pauseUntil = 0;
    // a pause ended early on MQTT: its probes were ended with the pause
    if (paused && this.activeRoom !== null && this.lanRoom === null && this.activeTransport === 'mqtt') this.startProbing();
  }

  // A full round of fail-overs found no relay: wait before the next one, with the
  // probes ended (their client would open a new socket every few seconds). Only a
  // relay of the room layer answering, or the network changing, ends it early.
  private startPause(): void {
    const pause = Math.min(BACKOFF_FIRST_PAUSE_MS * 2 ** this.backoffPauses, BACKOFF_MAX_PAUSE_MS);
    this.backoffPauses += 1;
    this.pauseUntil = this.deps.now() + pause;
    this.stopProbing();
    console.warn(`[SignalingManager] No relay reachable on any transport; next failover in ${pause / 1000} s`);
  }

  getRelayStatus(transport: TransportName = this.activeTransport): RelayStatus {
    const sockets = this.relaySockets(transport);
    const connected = countConnected(sockets);
    const configured = transport === 'lan' ? 1 : enabledRelayUrls(this.roomPreferences, transport).length;
    const total = Math.max(Object.keys(sockets).length, configured);
    return { total, connected, ratio: total === 0 ? 0 : connected / total };
  }

  setPeerConnected(peerId: string): void {
    this.directConnectedPeers.add(peerId);
    this.notify();
  }

  setPeerDisconnected(peerId: string): void {
    this.directConnectedPeers.delete(peerId);
    this.notify();
  }

  // Reloads the preferences and picks the kinds with an enabled relay, in order.
  private chooseTransports(): void {
    this.roomPreferences = this.deps.loadPreferences();
    this.availableTransports = RELAY_KINDS.filter((kind) => enabledRelayUrls(this.roomPreferences, kind).length > 0);
    this.activeTransport = this.availableTransports[0] ?? 'mqtt';
  }

  private transportRoom(
    transport: TransportName,
    config: JoinRoomConfig,
    roomId: string,
    callbacks: JoinRoomCallbacks | undefined,
  ): Room {
    const urls = enabledRelayUrls(this.roomPreferences, transport);
    const relayConfig = { ...config.relayConfig, urls, redundancy: Math.min(urls.length, MAX_REDUNDANCY) };
    const joined = { ...config, relayConfig };
    const kind: RelayKind = transport === 'nostr' || transport === 'torrent' ? transport : 'mqtt';
    if (kind === 'mqtt') this.startProbing();
    else this.stopProbing();
    return this.deps.roomLayer.join(kind, joined, roomId, callbacks);
  }

  private relaySockets(transport: TransportName): Record<string, RelaySocketState> {
    try {
      if (transport === 'lan') {
        if (this.lanRoom === null) return {};
        const connected = this.lanRoom.relay.connected;
        return { lan: { connected, readyState: connected ? OPEN : 3 } };
      }
      const sockets = this.deps.roomLayer.relaySockets(transport);
      if (transport !== 'mqtt' || Object.keys(sockets).length > 0) return sockets;
      const fromProbes: Record<string, RelaySocketState> = {};
      for (const [url, state] of this.probeStates) {
        if (state.connected || state.readyState === OPEN) fromProbes[url] = { readyState: OPEN, connected: true };
      }
      return fromProbes;
    } catch {
      console.warn(`[SignalingManager] Error retrieving sockets for ${transport}:`);
      return {};
    }
  }

  private startWatchdog(): void {
    this.stopWatchdog();
    this.watchdog = this.deps.timers.setInterval(() => this.checkHealth(), WATCHDOG_INTERVAL_MS);
  }

  private stopWatchdog(): void {
    if (this.watchdog === null) return;
    this.deps.timers.clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private checkHealth(): void {
    if (this.activeRoom === null || this.lanRoom !== null) return;
    if (this.pauseUntil > 0) {
      if (this.getRelayStatus().connected > 0) {
        this.consecutiveStalls = 0;
        this.relayAnswered();
        return;
      }
      if (this.deps.now() < this.pauseUntil || this.isFailingOver) return;
      this.pauseUntil = 0;
      void this.failOver('all_relays_unreachable');
      return;
    }
    const elapsed = this.deps.now() - this.roomJoinedTimestamp;
    if (elapsed < JOIN_GRACE_MS) return;
    const states = [...this.probeStates.values()];
    if (this.activeTransport === 'mqtt') {
      if (this.getRelayStatus('mqtt').connected > 0 || states.some((state) => state.connected)) {
        this.consecutiveStalls = 0;
        this.relayAnswered();
        return;
      }
      if (elapsed < PROBE_GRACE_MS && states.length > 0 && states.some((state) => state.readyState === 0)) return;
    }
    if (this.directConnectedPeers.size > 0) {
      this.consecutiveStalls = 0;
      return;
    }
    if (this.getRelayStatus().connected > 0) {
      this.consecutiveStalls = 0;
      this.relayAnswered();
      return;
    }
    this.consecutiveStalls += 1;
    console.warn(
      `[SignalingManager/Watchdog] 0 relays connected on ${this.activeTransport} (stall count: ${this.consecutiveStalls}/${this.maxConsecutiveStalls})`,
    );
    if (this.consecutiveStalls < this.maxConsecutiveStalls) return;
    const newly = !this.relaysUnreachable;
    this.relaysUnreachable = true;
    // Back on a transport that already stalled out: the round of fail-overs is done.
    const roundDone = this.stalledTransports.has(this.activeTransport);
    this.stalledTransports.add(this.activeTransport);
    const canFailOver = !this.isFailingOver && this.availableTransports.length >= 2;
    // A fail-over tells the listeners itself; without one they hear it here.
    if (canFailOver && !roundDone) {
      void this.failOver('all_relays_unreachable');
      return;
    }
    if (canFailOver) this.startPause();
    if (newly) this.notify();
  }

  private async failOver(reason: string): Promise<void> {
    if (this.isFailingOver || this.availableTransports.length < 2) return;
    const previous = this.activeTransport;
    const index = this.availableTransports.indexOf(previous);
    const next = this.availableTransports[(index + 1) % this.availableTransports.length] ?? previous;
    console.warn(`[SignalingManager] Signaling failover triggered: ${previous} -> ${next} (Reason: ${reason})`);
    this.activeTransport = next;
    this.roomJoinedTimestamp = this.deps.now();
    this.consecutiveStalls = 0;
    this.notify();
    if (this.activeRoom === null || this.lastRoomParams === null) return;
    this.isFailingOver = true;
    try {
      await this.reconnectionHandler?.(next, previous);
    } catch (error) {
      console.error('[SignalingManager] Error in room reconnection handler during failover:', error);
    } finally {
      this.isFailingOver = false;
      this.notify();
    }
  }

  private startProbing(): void {
    this.stopProbing();
    for (const url of enabledRelayUrls(this.roomPreferences, 'mqtt')) this.openProbe(url);
  }

  private setProbeState(url: string, probe: Probe, state: ProbeState): boolean {
    if (this.probes.get(url) !== probe) return false;
    this.probeStates.set(url, state);
    return true;
  }

  private openProbe(url: string): void {
    const probe: Probe = { client: null, socket: null };
    this.probes.set(url, probe);
    try {
      const client = this.deps.connectMqtt(url, MQTT_PROBE_OPTIONS);
      probe.client = client;
      this.probeStates.set(url, client.connected ? { readyState: OPEN, connected: true } : { readyState: 0, connected: false });
      client.on('connect', () => {
        if (this.setProbeState(url, probe, { readyState: OPEN, connected: true })) this.notify();
      });
      const closed = (): void => {
        this.setProbeState(url, probe, { readyState: 3, connected: false });
      };
      client.on('close', closed);
      client.on('offline', closed);
      client.on('error', closed);
      return;
    } catch {
      // no MQTT client for this URL: a plain WebSocket tells at least whether it opens
    }
    try {
      const socket = this.deps.openSocket(url, 'mqtt');
      probe.socket = socket;
      const readyState = socket.readyState === OPEN ? OPEN : socket.readyState === 0 ? 0 : 3;
      this.probeStates.set(url, { readyState, connected: readyState === OPEN });
      socket.onopen = () => {
        if (this.setProbeState(url, probe, { readyState: OPEN, connected: true })) this.notify();
      };
      socket.onerror = () => {
        this.setProbeState(url, probe, { readyState: 3, connected: false });
      };
      socket.onclose = () => {
        if (!this.setProbeState(url, probe, { readyState: 3, connected: false })) return;
        if (this.activeRoom === null || this.activeTransport !== 'mqtt') return;
        const retry = this.deps.timers.setTimeout(() => {
          this.probeRetries.delete(retry);
          if (this.probes.get(url) === probe && this.activeRoom !== null && this.activeTransport === 'mqtt') {
            this.openProbe(url);
          }
        }, PROBE_RETRY_MS);
        this.probeRetries.add(retry);
      };
    } catch {
      this.probeStates.set(url, { readyState: 3, connected: false });
    }
  }

  private stopProbing(): void {
    for (const retry of this.probeRetries) this.deps.timers.clearTimeout(retry);
    this.probeRetries.clear();
    for (const probe of this.probes.values()) {
      try {
        if (probe.client !== null) probe.client.end(true);
        else probe.socket?.close();
      } catch {
        // a probe that cannot be ended is forgotten all the same
      }
    }
    this.probes.clear();
    this.probeStates.clear();
  }

  private notify(): void {
    const status = (): SignalingStatus => ({
      activeTransport: this.activeTransport,
      availableTransports: [...this.availableTransports],
      connectedPeers: [...this.directConnectedPeers],
    });
    for (const listener of [...this.listeners]) {
      try {
        listener(status());
      } catch (error) {
        console.error('[SignalingManager] Error in status callback:', error);
      }
    }
  }
}
