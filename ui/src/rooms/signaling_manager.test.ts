import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLanShell } from '../../test/support/fake_lan_shell';
import { FakeConnection, FakeRoomLayer, ProbeFactory, fakeRoom, globalTimers, type FakeRoom } from '../../test/support/fake_room_layer';
import { prepareLanRoom } from './lan_room';
import type { RendezvousServers, TransportName } from './relay_preferences';
import type { JoinRoomConfig } from './room_layer';
import { MQTT_PROBE_OPTIONS, SignalingManager, type RelayHealth, type SignalingStatus } from './signaling_manager';

const MQTT = ['wss://m1.example/mqtt', 'wss://m2.example/mqtt'];
const NOSTR = ['wss://n1.example'];
const TRACKERS = ['wss://t1.example/announce'];
const LAN_ROOM = '0123456789abcdef0123456789abcdef';
const LAN = { mode: 'lan' as const, endpoint: 'ws://10.99.0.1:49154/', token: 'cd'.repeat(32) };

function prefs(mqtt: string[] = MQTT, nostr: string[] = NOSTR, torrent: string[] = TRACKERS): RendezvousServers {
  const on = (urls: string[]) => urls.map((url) => ({ url, enabled: true }));
  return { mqtt: on(mqtt), nostr: on(nostr), torrent: on(torrent) };
}

const CONFIG: JoinRoomConfig = { appId: 'pexolan-p2p-v1', passive: false, relayConfig: { warnOnRelayFailure: false } };

class Rig {
  layer = new FakeRoomLayer();
  probes = new ProbeFactory();
  shell = new FakeLanShell();
  network = new EventTarget();
  preferences = prefs();
  loads = 0;
  lanJoins: string[] = [];
  lanRooms: FakeRoom[] = [];
  statuses: SignalingStatus[] = [];
  handlerCalls: [TransportName, TransportName][] = [];
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
  error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
  manager: SignalingManager;

  constructor(preferences = prefs()) {
    this.preferences = preferences;
    this.manager = new SignalingManager({
      roomLayer: this.layer,
      connectMqtt: this.probes.connectMqtt,
      openSocket: this.probes.openSocket,
      loadPreferences: () => {
        this.loads += 1;
        return this.preferences;
      },
      // The real LAN room over the fake LAN commands; its join (which needs peer
      // connections) is recorded instead.
      prepareLanRoom: async (connection, room, hosting, onStatus) => {
        const lan = await prepareLanRoom(connection, room, hosting, onStatus, { link: this.shell, id: 'e'.repeat(32) });
        return {
          ...lan,
          join: (_config, roomId) => {
            this.lanJoins.push(roomId);
            const room = fakeRoom();
            this.lanRooms.push(room);
            return room as never;
          },
        };
      },
      timers: globalTimers,
      now: () => Date.now(),
      network: this.network,
    });
    this.manager.onStatusChange((status) => this.statuses.push(status));
  }

  // The owner's handler: join again with its own parameters.
  rejoinOnFailOver(): void {
    this.manager.setRoomReconnectionHandler((next, previous) => {
      this.handlerCalls.push([next, previous]);
      this.manager.joinRoom(CONFIG, 'room-1');
    });
  }

  stallLines(): string[] {
    return this.warn.mock.calls.map((call) => String(call[0])).filter((line) => line.startsWith('[SignalingManager/Watchdog]'));
  }

  failOverLines(): string[] {
    return this.warn.mock.calls.map((call) => String(call[0])).filter((line) => line.includes('failover triggered'));
  }

  dropProbes(): void {
    for (const client of this.probes.live()) client.raise('error');
  }
}

describe('SignalingManager', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  describe('transport choice', () => {
    it.each<[string, RendezvousServers, TransportName, TransportName[]]>([
      ['all three configured', prefs(), 'mqtt', ['mqtt', 'nostr', 'torrent']],
      ['no MQTT relay', prefs([]), 'nostr', ['nostr', 'torrent']],
      ['trackers only', prefs([], []), 'torrent', ['torrent']],
      ['none at all', prefs([], [], []), 'mqtt', []],
      [
        'disabled entries do not count',
        { ...prefs(), mqtt: MQTT.map((url) => ({ url, enabled: false })) },
        'nostr',
        ['nostr', 'torrent'],
      ],
    ])('%s', (_, preferences, active, available) => {
      const rig = new Rig(preferences);
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.statuses.at(-1)).toEqual({ activeTransport: active, availableTransports: available, connectedPeers: [] });
      expect(rig.layer.joins[0]?.transport).toBe(active);
    });

    it('hands the room layer the configuration with the enabled URLs and at most 4 as redundancy', () => {
      const many = ['wss://a.example', 'wss://b.example', 'wss://c.example', 'wss://d.example', 'wss://e.example'];
      const rig = new Rig(prefs(many));
      const callbacks = { onJoinError: () => undefined };
      const room = rig.manager.joinRoom(CONFIG, 'room-1', callbacks);
      const join = rig.layer.joins[0];
      expect(join?.config).toEqual({ ...CONFIG, relayConfig: { warnOnRelayFailure: false, urls: many, redundancy: 4 } });
      expect(join?.roomId).toBe('room-1');
      expect(join?.callbacks).toBe(callbacks);
      expect(room).toBe(join?.room);
      expect(CONFIG.relayConfig).toEqual({ warnOnRelayFailure: false });
      expect(rig.info).toHaveBeenCalledWith('[SignalingManager] Joining room on transport "mqtt" (topic: room-1)');
    });

    it('with no relay anywhere, MQTT is joined with an empty list', () => {
      const rig = new Rig(prefs([], [], []));
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.layer.joins[0]?.config.relayConfig).toEqual({ warnOnRelayFailure: false, urls: [], redundancy: 0 });
    });

    it('preferences are read again at each join, so a saved change applies to the next one', () => {
      const rig = new Rig();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.preferences = prefs([], ['wss://other.example']);
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.layer.transports()).toEqual(['mqtt', 'nostr']);
      expect(rig.layer.joins[1]?.config.relayConfig?.urls).toEqual(['wss://other.example']);
    });

    it('a new join leaves the previous room without waiting; the same room handed back is kept', async () => {
      const rig = new Rig();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.preferences = prefs([]);
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.layer.joins[0]?.room.left).toBe(true);
      expect(rig.layer.joins[1]?.room.left).toBe(false);
      const same = rig.layer.joins[1]?.room;
      rig.layer.join = () => same as never;
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(same?.left).toBe(false);
    });
  });

  describe('watchdog and fail-over', () => {
    it('no stall in the first 4000 ms, none on MQTT up to 8000 ms while a probe connects, then two stalls fail over', async () => {
      const rig = new Rig();
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.probes.clients.map((c) => [c.url, c.options])).toEqual(MQTT.map((url) => [url, MQTT_PROBE_OPTIONS]));
      await vi.advanceTimersByTimeAsync(7500);
      expect(rig.stallLines()).toEqual([]);
      await vi.advanceTimersByTimeAsync(1500); // 9000
      expect(rig.stallLines()).toEqual(['[SignalingManager/Watchdog] 0 relays connected on mqtt (stall count: 1/2)']);
      expect(rig.handlerCalls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1500); // 10500
      expect(rig.handlerCalls).toEqual([['nostr', 'mqtt']]);
      expect(rig.failOverLines()).toEqual([
        '[SignalingManager] Signaling failover triggered: mqtt -> nostr (Reason: all_relays_unreachable)',
      ]);
      expect(rig.layer.transports()).toEqual(['mqtt', 'nostr']);
      expect(rig.layer.joins[0]?.room.left).toBe(true);
      expect(rig.probes.live()).toEqual([]); // probing stops off MQTT
    });

    it('two stalls on each transport go mqtt -> nostr -> torrent -> mqtt, the handler told (new, old)', async () => {
      const rig = new Rig();
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.handlerCalls).toEqual([['nostr', 'mqtt']]);
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.handlerCalls.at(-1)).toEqual(['torrent', 'nostr']);
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.handlerCalls.at(-1)).toEqual(['mqtt', 'torrent']);
      expect(rig.layer.transports()).toEqual(['mqtt', 'nostr', 'torrent', 'mqtt']);
      // preferences were not reloaded by the fail-over joins
      expect(rig.loads).toBe(2);
    });

    it('listeners hear a fail-over twice: on the switch and after the handler', async () => {
      const rig = new Rig();
      const seenByHandler: number[] = [];
      rig.manager.setRoomReconnectionHandler(() => {
        seenByHandler.push(rig.statuses.length);
      });
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      const before = rig.statuses.length;
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.statuses.slice(before).map((s) => s.activeTransport)).toEqual(['nostr', 'nostr']);
      expect(seenByHandler).toEqual([before + 1]);
    });

    it('a failing handler is reported and the next fail-over can still run', async () => {
      const rig = new Rig();
      rig.manager.setRoomReconnectionHandler(() => Promise.reject(new Error('rejoin failed')));
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.error).toHaveBeenCalledWith('[SignalingManager] Error in room reconnection handler during failover:', expect.any(Error));
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.failOverLines()).toHaveLength(2);
      expect(rig.manager.transport).toBe('torrent');
    });

    it('a connected probe counts as a live relay when the room layer has no MQTT sockets', async () => {
      const rig = new Rig();
      rig.manager.joinRoom(CONFIG, 'room-1');
      const [first, second] = rig.probes.clients;
      second?.raise('error');
      first?.raise('connect');
      expect(rig.manager.getRelayStatus()).toEqual({ total: 2, connected: 1, ratio: 0.5 });
      await vi.advanceTimersByTimeAsync(30000);
      expect(rig.stallLines()).toEqual([]);
    });

    it('an open room-layer socket keeps MQTT healthy and the probes are not consulted', async () => {
      const rig = new Rig();
      rig.layer.sockets.mqtt = { [MQTT[0] ?? '']: { readyState: 1 }, [MQTT[1] ?? '']: { readyState: 3 } };
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      expect(rig.manager.getRelayStatus('mqtt')).toEqual({ total: 2, connected: 1, ratio: 0.5 });
      await vi.advanceTimersByTimeAsync(30000);
      expect(rig.stallLines()).toEqual([]);
    });

    it('relay status of Nostr and trackers comes from their own socket maps', () => {
      const rig = new Rig(prefs(MQTT, ['wss://n1.example', 'wss://n2.example', 'wss://n3.example']));
      rig.layer.sockets.nostr = { 'wss://n1.example': { readyState: 1 }, 'wss://n2.example': { connected: true } };
      expect(rig.manager.getRelayStatus('nostr')).toEqual({ total: 3, connected: 2, ratio: 2 / 3 });
      expect(rig.manager.getRelayStatus('torrent')).toEqual({ total: 1, connected: 0, ratio: 0 });
      rig.layer.failSockets = true;
      expect(rig.manager.getRelayStatus('nostr')).toEqual({ total: 3, connected: 0, ratio: 0 });
      expect(rig.warn).toHaveBeenCalledWith('[SignalingManager] Error retrieving sockets for nostr:');
    });

    it('while any peer link is up the watchdog never fails over; stalls resume once it is down', async () => {
      const rig = new Rig();
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      rig.manager.setPeerConnected('peer-a');
      expect(rig.statuses.at(-1)?.connectedPeers).toEqual(['peer-a']);
      await vi.advanceTimersByTimeAsync(60000);
      expect(rig.stallLines()).toEqual([]);
      expect(rig.handlerCalls).toEqual([]);
      rig.manager.setPeerDisconnected('peer-a');
      await vi.advanceTimersByTimeAsync(3000);
      expect(rig.handlerCalls).toEqual([['nostr', 'mqtt']]);
    });

    it('with one transport it keeps warning every 1500 ms and never fails over', async () => {
      const rig = new Rig(prefs(MQTT, [], []));
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      await vi.advanceTimersByTimeAsync(9000);
      expect(rig.stallLines().map((line) => line.slice(-4))).toEqual(['1/2)', '2/2)', '3/2)', '4/2)']);
      expect(rig.handlerCalls).toEqual([]);
      expect(rig.failOverLines()).toEqual([]);
    });

    it('the "online" event resets the stalls and checks at once; "offline" only tells', async () => {
      const rig = new Rig();
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      await vi.advanceTimersByTimeAsync(4500);
      expect(rig.stallLines()).toHaveLength(1);
      rig.network.dispatchEvent(new Event('online'));
      expect(rig.info).toHaveBeenCalledWith('[SignalingManager] Network online event detected. Probing relay sockets...');
      expect(rig.stallLines().at(-1)).toContain('(stall count: 1/2)');
      rig.network.dispatchEvent(new Event('offline'));
      expect(rig.info).toHaveBeenCalledWith('[SignalingManager] Network offline event detected.');
      expect(rig.handlerCalls).toEqual([]);
      rig.manager.dispose();
    });

    it('a failing listener is reported and the others still hear', () => {
      const rig = new Rig();
      const heard: string[] = [];
      rig.manager.onStatusChange(() => {
        throw new Error('listener broke');
      });
      const unsubscribe = rig.manager.onStatusChange((status) => heard.push(status.activeTransport));
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(heard).toEqual(['mqtt']);
      expect(rig.error).toHaveBeenCalledWith('[SignalingManager] Error in status callback:', expect.any(Error));
      unsubscribe();
      rig.manager.setPeerConnected('x');
      expect(heard).toEqual(['mqtt']);
    });
  });

  // No relay of any transport answers (a LAN without internet): after one full round
  // the fail-overs come after pauses of 5, 10, 20, 40 s and then every 60 s, so the
  // page opens few sockets that fail; a relay answering or a network change ends it.
  describe('back-off when no relay answers anywhere', () => {
    const rows: {
      name: string;
      preferences?: RendezvousServers;
      // Things that happen, at a time since the join.
      events?: [number, (rig: Rig) => void][];
      until: number;
      // When each fail-over happened (ms since the join), and to which transport.
      failOvers: [number, TransportName][];
      // MQTT probe clients made in all (each opens sockets until it is ended).
      probeClients?: number;
    }[] = [
      {
        name: 'every relay unreachable: one full round, then growing pauses capped at 60 s',
        until: 300000,
        // Each transport stalls out 6 s after its join; once MQTT stalls out a second
        // time the pauses of 5, 10, 20, 40, 60 and 60 s end on the next watchdog check.
        failOvers: [
          [6000, 'nostr'], [12000, 'torrent'], [18000, 'mqtt'], [30000, 'nostr'], [46500, 'torrent'],
          [73500, 'mqtt'], [120000, 'nostr'], [186000, 'torrent'], [252000, 'mqtt'],
        ],
        // no probes during the pauses: only the two of each MQTT join
        probeClients: 8,
      },
      {
        name: 'a relay answering during a pause ends the back-off; the next outage gets a full round again',
        events: [
          [26000, (rig) => void (rig.layer.sockets.mqtt = { [MQTT[0] ?? '']: { readyState: 1 } })],
          [27500, (rig) => void (rig.layer.sockets.mqtt = {})],
        ],
        until: 55000,
        // MQTT, probed again, stalls out at once (its grace is long past) and fails
        // over without a pause; the next round ends with the first pause of 5 s again
        failOvers: [
          [6000, 'nostr'], [12000, 'torrent'], [18000, 'mqtt'], [30000, 'nostr'], [36000, 'torrent'], [42000, 'mqtt'],
          [54000, 'nostr'],
        ],
        probeClients: 8,
      },
      {
        name: 'the network coming back ends a pause on MQTT and MQTT is probed again',
        events: [[26000, (rig) => rig.network.dispatchEvent(new Event('online'))]],
        until: 46000,
        failOvers: [[6000, 'nostr'], [12000, 'torrent'], [18000, 'mqtt'], [27000, 'nostr'], [33000, 'torrent'], [39000, 'mqtt']],
        probeClients: 8,
      },
      {
        name: 'one transport alone has nothing to fail over to, and no pause',
        preferences: prefs(MQTT, [], []),
        until: 60000,
        failOvers: [],
        probeClients: 2,
      },
    ];

    it.each(rows)('$name', async (row) => {
      const rig = new Rig(row.preferences ?? prefs());
      const failOvers: [number, TransportName][] = [];
      const start = Date.now();
      rig.manager.setRoomReconnectionHandler((next) => {
        failOvers.push([Date.now() - start, next]);
        rig.manager.joinRoom(CONFIG, 'room-1');
        // the probes of a new MQTT room fail as the first ones did
        rig.dropProbes();
      });
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.dropProbes();
      let now = 0;
      for (const [at, act] of [...(row.events ?? []), [row.until, () => undefined] as [number, (rig: Rig) => void]]) {
        await vi.advanceTimersByTimeAsync(at - now);
        now = at;
        act(rig);
      }
      expect(failOvers).toEqual(row.failOvers);
      if (row.probeClients !== undefined) expect(rig.probes.clients).toHaveLength(row.probeClients);
      rig.manager.dispose();
    });
  });

  // What the relay pill reads: a relay answering, none yet, or none reachable.
  describe('relay health', () => {
    const rows: {
      name: string;
      preferences?: RendezvousServers;
      // Things that happen to the relays, at a time since the join.
      events: [number, (rig: Rig) => void][];
      // The health read at a time since the join.
      reads: [number, RelayHealth][];
    }[] = [
      {
        name: 'a probe answers within the grace',
        events: [[2000, (rig) => rig.probes.live()[0]?.raise('connect')]],
        reads: [[1000, 'connecting'], [3000, 'ready'], [20000, 'ready']],
      },
      {
        name: 'no relay answers on any transport',
        events: [[0, (rig) => rig.dropProbes()]],
        // Two stalls after the 4 s grace, then each next transport in its own grace.
        reads: [[5000, 'connecting'], [6000, 'unreachable'], [7000, 'unreachable'], [30000, 'unreachable']],
      },
      {
        name: 'the only transport has no relay that answers',
        preferences: prefs(MQTT, [], []),
        events: [[0, (rig) => rig.dropProbes()]],
        reads: [[5000, 'connecting'], [6000, 'unreachable'], [30000, 'unreachable']],
      },
      {
        name: 'a relay answers after none did',
        events: [
          [0, (rig) => rig.dropProbes()],
          [10000, (rig) => void (rig.layer.sockets.nostr['wss://n1.example'] = { readyState: 1 })],
        ],
        reads: [[6000, 'unreachable'], [10000, 'ready'], [12000, 'ready']],
      },
    ];

    it.each(rows)('$name', async (row) => {
      const rig = new Rig(row.preferences ?? prefs());
      rig.rejoinOnFailOver();
      // What the listeners were told, as read when told.
      const heard: RelayHealth[] = [];
      rig.manager.onStatusChange(() => heard.push(rig.manager.relayHealth()));
      rig.manager.joinRoom(CONFIG, 'room-1');
      const steps = [...row.events.map(([at, act]) => ({ at, act })), ...row.reads.map(([at, health]) => ({ at, health }))].sort(
        (x, y) => x.at - y.at || ('act' in x ? -1 : 1),
      );
      let now = 0;
      const seen: [number, RelayHealth][] = [];
      for (const step of steps) {
        await vi.advanceTimersByTimeAsync(step.at - now);
        now = step.at;
        if ('act' in step) step.act(rig);
        else seen.push([step.at, rig.manager.relayHealth()]);
      }
      expect(seen).toEqual(row.reads);
      // The listeners were told of the last change (the pill shows what they heard).
      expect(heard.at(-1)).toBe(row.reads.at(-1)?.[1]);
    });
  });

  describe('probes', () => {
    it('without an MQTT client a plain WebSocket with the "mqtt" protocol probes, and is opened again 3000 ms after it closes', async () => {
      const rig = new Rig(prefs(['wss://m1.example/mqtt']));
      rig.probes.refuseMqtt = true;
      rig.manager.joinRoom(CONFIG, 'room-1');
      const [socket] = rig.probes.sockets;
      expect([socket?.url, socket?.protocol]).toEqual(['wss://m1.example/mqtt', 'mqtt']);
      const before = rig.statuses.length;
      socket?.onopen?.();
      expect(rig.statuses.length).toBe(before + 1);
      expect(rig.manager.getRelayStatus()).toEqual({ total: 1, connected: 1, ratio: 1 });
      socket?.onclose?.();
      expect(rig.manager.getRelayStatus().connected).toBe(0);
      await vi.advanceTimersByTimeAsync(2999);
      expect(rig.probes.sockets).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(rig.probes.sockets).toHaveLength(2);
    });

    it('leaving cancels a pending probe retry and closes the probes', async () => {
      const rig = new Rig(prefs(['wss://m1.example/mqtt']));
      rig.probes.refuseMqtt = true;
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.probes.sockets[0]?.onclose?.();
      await rig.manager.leaveRoom();
      await vi.advanceTimersByTimeAsync(10000);
      expect(rig.probes.sockets).toHaveLength(1);
    });

    it('when not even a WebSocket can be made the probe counts as closed', async () => {
      const rig = new Rig(prefs(['wss://m1.example/mqtt'], NOSTR));
      rig.probes.refuseMqtt = true;
      rig.probes.refuseSocket = true;
      rig.rejoinOnFailOver();
      rig.manager.joinRoom(CONFIG, 'room-1');
      await vi.advanceTimersByTimeAsync(6000);
      expect(rig.handlerCalls).toEqual([['nostr', 'mqtt']]);
    });
  });

  describe('leaving', () => {
    it('leaves the room, forgets peers and stalls, and returns to MQTT with fresh preferences', async () => {
      const rig = new Rig(prefs([]));
      rig.manager.joinRoom(CONFIG, 'room-1');
      rig.manager.setPeerConnected('p');
      rig.preferences = prefs();
      await rig.manager.leaveRoom();
      expect(rig.layer.joins[0]?.room.left).toBe(true);
      expect(rig.statuses.at(-1)).toEqual({ activeTransport: 'mqtt', availableTransports: ['mqtt', 'nostr', 'torrent'], connectedPeers: [] });
      await vi.advanceTimersByTimeAsync(30000);
      expect(rig.stallLines()).toEqual([]);
    });

    // Before a join with new network settings: only the room goes, its connections
    // closed once it was left; the next join is on the same transport.
    it.each<[string, boolean]>([
      ['an internet room', false],
      ['a LAN room, whose server stays', true],
    ])('leaving only the active room: %s', async (_name, lan) => {
      const rig = new Rig();
      if (lan) await rig.manager.prepareLan(LAN, LAN_ROOM, true, () => undefined);
      rig.manager.joinRoom(CONFIG, 'room-1');
      const room = (lan ? rig.lanRooms[0] : rig.layer.joins[0]?.room) as FakeRoom;
      const peers = [new FakeConnection(room), new FakeConnection(room)];
      room.peers = { a: peers[0] as FakeConnection, b: peers[1] as FakeConnection };
      rig.manager.setPeerConnected('a');
      await rig.manager.leaveActiveRoom();
      expect(room.left).toBe(true);
      expect(peers.map((peer) => peer.closedAfterLeave)).toEqual([true, true]);
      expect(rig.statuses.at(-1)?.connectedPeers).toEqual([]);
      expect(rig.shell.isHosted(LAN_ROOM)).toBe(lan);
      await vi.advanceTimersByTimeAsync(30000);
      expect(rig.stallLines()).toEqual([]);
      rig.manager.joinRoom({ ...CONFIG, rtcConfig: { iceServers: [], iceTransportPolicy: 'relay' } }, 'room-1');
      if (lan) expect(rig.lanJoins).toEqual(['room-1', 'room-1']);
      else expect(rig.layer.joins.map((join) => [join.transport, join.config.rtcConfig?.iceTransportPolicy])).toEqual([
        ['mqtt', undefined],
        ['mqtt', 'relay'],
      ]);
      expect(rig.statuses.at(-1)?.activeTransport).toBe(lan ? 'lan' : 'mqtt');
    });

    it('a room that fails to leave is reported and leaving completes', async () => {
      const rig = new Rig();
      rig.layer.failLeave = true;
      rig.manager.joinRoom(CONFIG, 'room-1');
      await rig.manager.leaveRoom();
      expect(rig.error).toHaveBeenCalledWith('[SignalingManager] Error leaving active room:', expect.any(Error));
    });
  });

  describe('LAN room', () => {
    it('joins on "lan" only, with no watchdog or probes, and reports the LAN link as its relay', async () => {
      const rig = new Rig();
      const lanStatuses: boolean[] = [];
      await rig.manager.prepareLan(LAN, LAN_ROOM, true, (connected) => lanStatuses.push(connected));
      rig.manager.joinRoom(CONFIG, 'lan-room');
      expect(rig.statuses.at(-1)).toEqual({ activeTransport: 'lan', availableTransports: ['lan'], connectedPeers: [] });
      expect(rig.layer.joins).toEqual([]);
      expect(rig.lanJoins).toEqual(['lan-room']);
      expect(rig.probes.clients).toEqual([]);
      expect(rig.manager.getRelayStatus()).toEqual({ total: 1, connected: 1, ratio: 1 });

      const heard = rig.statuses.length;
      rig.shell.closeSession('e'.repeat(32));
      await vi.advanceTimersByTimeAsync(0);
      expect(lanStatuses).toEqual([true, false]);
      expect(rig.statuses.length).toBe(heard + 1);
      expect(rig.manager.getRelayStatus()).toEqual({ total: 1, connected: 0, ratio: 0 });
      await vi.advanceTimersByTimeAsync(60000);
      expect(rig.stallLines()).toEqual([]);
      expect(rig.manager.getRelayStatus().connected).toBe(1);
    });

    it('leaving a LAN manager stops the server it started and returns to internet mode', async () => {
      const rig = new Rig();
      await rig.manager.prepareLan(LAN, LAN_ROOM, true, () => undefined);
      rig.manager.joinRoom(CONFIG, 'lan-room');
      expect(rig.shell.isHosted(LAN_ROOM)).toBe(true);
      await rig.manager.leaveRoom();
      expect(rig.shell.isHosted(LAN_ROOM)).toBe(false);
      expect(rig.statuses.at(-1)?.activeTransport).toBe('mqtt');
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.layer.transports()).toEqual(['mqtt']);
    });

    it('preparing fails as the LAN room fails', async () => {
      const rig = new Rig();
      rig.shell.failNext('start_lan_signaling', 'Select a LAN interface');
      await expect(rig.manager.prepareLan(LAN, LAN_ROOM, true, () => undefined)).rejects.toBe('Select a LAN interface');
      rig.manager.joinRoom(CONFIG, 'room-1');
      expect(rig.layer.transports()).toEqual(['mqtt']);
    });
  });
});
