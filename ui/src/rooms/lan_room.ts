// The LAN room: a LanRelayClient plugged into the room layer as a topic transport,
// and, when this device hosts, the LAN room server started for it.
import { createTopicStrategy, type JoinRoom, type Room } from '@trystero-p2p/core';
import { LanRelayClient, type LanConnection, type LanRelayOptions, type LanStatusCallback } from './lan_relay_client';
import { shellLink } from './native_link';

export interface LanRoom {
  relay: LanRelayClient;
  join: JoinRoom;
  close: () => Promise<void>;
}

// Builds the room layer's join over a started client (the room layer's seam; tests
// of the client alone never need it).
export function lanStrategy(client: LanRelayClient): JoinRoom {
  // The rooms being left (see closingConnections): they publish nothing more.
  const leaving = new Set<string>();
  const join = createTopicStrategy<LanRelayClient>({
    init: () => client,
    subscribeTopic: (relay, topic, onMessage) => relay.subscribe(topic, (from, data) => onMessage(from, data)),
    publishTopic: (relay, topic, data, context) => (leaving.has(context.roomId) ? undefined : relay.publish(topic, data)),
  });
  const rooms = new WeakMap<Room, Room>();
  return (config, roomId, callbacks) => {
    const room = join(config, roomId, callbacks);
    const known = rooms.get(room);
    if (known !== undefined) return known;
    const closing = closingConnections(room, (quiet) => void (quiet ? leaving.add(roomId) : leaving.delete(roomId)));
    rooms.set(room, closing);
    return closing;
  };
}

// The room layer keeps a peer's connection for minutes after the peer left, for a
// later room with that peer. Each LAN room has a room layer of its own, though: a
// viewer that comes back joins through a new one that holds no end of the old
// connection, while the host would take the old one up again and wait in vain for
// the handshake over it. So a LAN room closes a peer's connection once the peer has
// left, and all of its connections once this page leaves the room; a returning peer
// is met over a new one.
//
// While it leaves, a room says nothing more on the relay (`quiet` is told when the
// leave starts and ends). The room layer takes a while to leave (it tells the peers
// over their connections and waits a moment), and the peers, having heard, close
// their ends: the room layer here sees its connections drop and announces itself
// again, and answers what it hears, all on the relay. A peer that hears such a late
// announcement of a page that has gone makes an offer to it and keeps that offer
// pending, and one that answers its late offer keeps the answer pending: the page,
// coming back under the same peer id a moment later, is ignored until those expire,
// while its own announcements have already slowed to one a minute.
export function closingConnections(room: Room, quiet: (on: boolean) => void = () => undefined): Room {
  const connections = new Map<string, RTCPeerConnection>();
  const close = (peerId: string): void => {
    const connection = connections.get(peerId);
    connections.delete(peerId);
    connection?.close();
  };
  let onJoin: Room['onPeerJoin'] = null;
  let onLeave: Room['onPeerLeave'] = null;
  room.onPeerJoin = (peerId) => {
    const connection = room.getPeers()[peerId];
    const previous = connections.get(peerId);
    if (previous !== undefined && previous !== connection) close(peerId);
    if (connection !== undefined) connections.set(peerId, connection);
    onJoin?.(peerId);
  };
  room.onPeerLeave = (peerId) => {
    try {
      onLeave?.(peerId);
    } finally {
      close(peerId);
    }
  };
  const leave = room.leave;
  return Object.defineProperties(room, {
    onPeerJoin: {
      get: () => onJoin,
      set: (handler: Room['onPeerJoin']) => {
        onJoin = handler;
        // As the room layer does: a handler set late hears of the peers already in.
        if (handler !== null) for (const peerId of Object.keys(room.getPeers())) handler(peerId);
      },
      configurable: true,
    },
    onPeerLeave: {
      get: () => onLeave,
      set: (handler: Room['onPeerLeave']) => {
        onLeave = handler;
      },
      configurable: true,
    },
    leave: {
      value: async (): Promise<void> => {
        quiet(true);
        try {
          await leave();
        } finally {
          for (const peerId of [...connections.keys()]) close(peerId);
          quiet(false);
        }
      },
      configurable: true,
      writable: true,
    },
  });
}

export async function prepareLanRoom(
  connection: LanConnection,
  room: string,
  hosting: boolean,
  onStatus: LanStatusCallback,
  options: LanRelayOptions = {},
): Promise<LanRoom> {
  const link = options.link ?? shellLink;
  const relay = new LanRelayClient(connection, room, onStatus, { ...options, link });
  let startedServer = false;
  const stopServer = async (): Promise<void> => {
    if (!startedServer) return;
    startedServer = false;
    await link.invoke('stop_lan_signaling', { room }).catch(() => undefined);
  };
  try {
    if (hosting) {
      await link.invoke('start_lan_signaling', {
        room,
        mode: connection.mode,
        endpoint: connection.endpoint,
        token: connection.token,
      });
      startedServer = true;
    }
    await relay.start();
    const join = lanStrategy(relay);
    return {
      relay,
      join,
      close: async () => {
        await relay.close();
        await stopServer();
      },
    };
  } catch (error) {
    await relay.close();
    await stopServer();
    throw error;
  }
}
