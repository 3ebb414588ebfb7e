// The room layer the page joins rooms through, one seam over its three relay
// transports: join per transport and each transport's relay socket map (the maps
// are per transport module, so every room on one relay shares its socket).
import type { JoinRoom, JoinRoomCallbacks, JoinRoomConfig, Room } from '@trystero-p2p/core';
import { getRelaySockets as mqttSockets, joinRoom as joinMqtt } from '@trystero-p2p/mqtt';
import { getRelaySockets as nostrSockets, joinRoom as joinNostr } from '@trystero-p2p/nostr';
import { getRelaySockets as trackerSockets, joinRoom as joinTracker } from '@trystero-p2p/torrent';
import type { RelayKind } from './relay_preferences';

export type { JoinRoom, JoinRoomCallbacks, JoinRoomConfig, Room };

// What the health check reads of a relay socket.
export interface RelaySocketState {
  readyState?: number;
  connected?: boolean;
}

export interface RoomLayer {
  join: (transport: RelayKind, config: JoinRoomConfig, roomId: string, callbacks?: JoinRoomCallbacks) => Room;
  relaySockets: (transport: RelayKind) => Record<string, RelaySocketState>;
}

const joins: Record<RelayKind, JoinRoom> = { mqtt: joinMqtt, nostr: joinNostr, torrent: joinTracker };

const socketMaps: Record<RelayKind, () => unknown> = {
  mqtt: mqttSockets as () => unknown,
  nostr: nostrSockets as () => unknown,
  torrent: trackerSockets as () => unknown,
};

function readSockets(value: unknown): Record<string, RelaySocketState> {
  const sockets: Record<string, RelaySocketState> = {};
  if (value === null || typeof value !== 'object') return sockets;
  for (const [url, socket] of Object.entries(value as Record<string, unknown>)) {
    if (socket === null || typeof socket !== 'object') continue;
    const { readyState, connected } = socket as { readyState?: unknown; connected?: unknown };
    sockets[url] = {
      ...(typeof readyState === 'number' ? { readyState } : {}),
      ...(typeof connected === 'boolean' ? { connected } : {}),
    };
  }
  return sockets;
}

export const pageRoomLayer: RoomLayer = {
  join: (transport, config, roomId, callbacks) => joins[transport](config, roomId, callbacks),
  relaySockets: (transport) => readSockets(socketMaps[transport]()),
};
