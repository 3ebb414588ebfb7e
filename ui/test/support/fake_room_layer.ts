// A room layer without relays: joins are recorded and answered with fake rooms, and
// each transport has its own socket map the test sets. MQTT probe clients are fakes
// whose connection events the test raises.
import type { JoinRoomCallbacks, JoinRoomConfig, RelaySocketState, Room, RoomLayer } from '../../src/rooms/room_layer';
import type { RelayKind } from '../../src/rooms/relay_preferences';
import type { ManagerTimers, MqttProbeClient, ProbeSocket } from '../../src/rooms/signaling_manager';

export interface RecordedJoin {
  transport: RelayKind;
  config: JoinRoomConfig;
  roomId: string;
  callbacks: JoinRoomCallbacks | undefined;
  room: FakeRoom;
}

// A peer's connection in a fake room: `closedAfterLeave` tells whether it was closed
// once its room had been left.
export class FakeConnection {
  closed = false;
  closedAfterLeave = false;
  constructor(private readonly room: { left: boolean }) {}
  close(): void {
    this.closed = true;
    this.closedAfterLeave = this.room.left;
  }
}

export interface FakeRoom {
  left: boolean;
  leave: () => Promise<void>;
  peers: Record<string, FakeConnection>;
  getPeers: () => Record<string, FakeConnection>;
}

export function fakeRoom(onLeave: () => void = () => undefined): FakeRoom {
  const room: FakeRoom = {
    left: false,
    leave: async () => {
      room.left = true;
      onLeave();
    },
    peers: {},
    getPeers: () => ({ ...room.peers }),
  };
  return room;
}

export class FakeRoomLayer implements RoomLayer {
  readonly joins: RecordedJoin[] = [];
  readonly sockets: Record<RelayKind, Record<string, RelaySocketState>> = { mqtt: {}, nostr: {}, torrent: {} };
  failSockets = false;
  failLeave = false;

  join = (transport: RelayKind, config: JoinRoomConfig, roomId: string, callbacks?: JoinRoomCallbacks): Room => {
    const room = fakeRoom(() => {
      if (this.failLeave) throw new Error('leave failed');
    });
    this.joins.push({ transport, config, roomId, callbacks, room });
    return room as unknown as Room;
  };

  relaySockets = (transport: RelayKind): Record<string, RelaySocketState> => {
    if (this.failSockets) throw new Error('no sockets');
    return { ...this.sockets[transport] };
  };

  transports(): RelayKind[] {
    return this.joins.map((join) => join.transport);
  }
}

// The manager's timers as the page has them (tests fake them with vi.useFakeTimers).
export const globalTimers: ManagerTimers = {
  setTimeout: (h, ms) => setTimeout(h, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  setInterval: (h, ms) => setInterval(h, ms),
  clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
};

type ProbeEvent = 'connect' | 'close' | 'offline' | 'error';

export class FakeMqttClient implements MqttProbeClient {
  connected = false;
  ended = false;
  private readonly handlers = new Map<ProbeEvent, (() => void)[]>();

  constructor(readonly url: string, readonly options: unknown) {}

  on(event: ProbeEvent, handler: () => void): this {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return this;
  }

  end(): this {
    this.ended = true;
    return this;
  }

  raise(event: ProbeEvent): void {
    this.connected = event === 'connect';
    for (const handler of this.handlers.get(event) ?? []) handler();
  }
}

export class FakeProbeSocket implements ProbeSocket {
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string, readonly protocol: string) {}
  close(): void {
    this.closed = true;
  }
}

// Probe factories that record what they made; `refuse` makes the MQTT factory throw.
export class ProbeFactory {
  readonly clients: FakeMqttClient[] = [];
  readonly sockets: FakeProbeSocket[] = [];
  refuseMqtt = false;
  refuseSocket = false;

  connectMqtt = (url: string, options: unknown): MqttProbeClient => {
    if (this.refuseMqtt) throw new Error('no MQTT client');
    const client = new FakeMqttClient(url, options);
    this.clients.push(client);
    return client;
  };

  openSocket = (url: string, protocol: string): ProbeSocket => {
    if (this.refuseSocket) throw new Error('no WebSocket');
    const socket = new FakeProbeSocket(url, protocol);
    this.sockets.push(socket);
    return socket;
  };

  live(): FakeMqttClient[] {
    return this.clients.filter((client) => !client.ended);
  }
}
