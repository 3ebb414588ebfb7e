// The LAN room: a LanRelayClient plugged into the room layer as a topic transport,
// and, when this device hosts, the LAN room server started for it.
import { createTopicStrategy, type JoinRoom } from '@trystero-p2p/core';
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
  return createTopicStrategy<LanRelayClient>({
    init: () => client,
    subscribeTopic: (relay, topic, onMessage) => relay.subscribe(topic, (from, data) => onMessage(from, data)),
    publishTopic: (relay, topic, data) => relay.publish(topic, data),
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
