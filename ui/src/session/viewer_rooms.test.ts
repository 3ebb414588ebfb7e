import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProbeFactory, globalTimers } from '../../test/support/fake_room_layer';
import type { JoinRoomConfig, RelaySocketState, Room, RoomLayer } from '../rooms/room_layer';
import type { RelayKind } from '../rooms/relay_preferences';
import { SignalingManager } from '../rooms/signaling_manager';
import { CTRL_ACTION } from './control_protocol';
import { RC_ACTION } from './remote_control_messages';
import { PageViewerRooms } from './viewer_rooms';
import type { ViewerRoomHandlers } from './viewer_sessions';

// A room of the room layer with its actions: what the page sends is recorded, and
// the test plays what peers send.
class ActionRoom {
  readonly actions = new Map<string, { onMessage: ((data: unknown, ctx: { peerId: string }) => void) | null; sent: [unknown, unknown][] }>();
  onPeerJoin: ((peerId: string) => void) | null = null;
  onPeerLeave: ((peerId: string) => void) | null = null;
  onPeerStream: ((stream: unknown, peerId: string) => void) | null = null;
  left = false;

  constructor(readonly transport: RelayKind) {}

  makeAction(name: string) {
    const action = { onMessage: null as ((data: unknown, ctx: { peerId: string }) => void) | null, sent: [] as [unknown, unknown][], send: async (data: unknown, options: unknown) => void action.sent.push([data, options]) };
    this.actions.set(name, action);
    return action;
  }

  getPeers(): Record<string, RTCPeerConnection> {
    return {};
  }

  async leave(): Promise<void> {
    this.left = true;
  }

  play(action: string, peerId: string, data: unknown): void {
    this.actions.get(action)?.onMessage?.(data, { peerId });
  }
}

class ActionLayer implements RoomLayer {
  readonly rooms: ActionRoom[] = [];
  join = (transport: RelayKind, _config: JoinRoomConfig, _roomId: string): Room => {
    const room = new ActionRoom(transport);
    this.rooms.push(room);
    return room as unknown as Room;
  };
  relaySockets = (): Record<string, RelaySocketState> => ({});
}

function rig() {
  const layer = new ActionLayer();
  const probes = new ProbeFactory();
  const seen: string[] = [];
  const handlers: ViewerRoomHandlers = {
    peerJoined: (p) => void seen.push(`join ${p}`),
    peerLeft: (p) => void seen.push(`leave ${p}`),
    control: (p, m) => void seen.push(`control ${p} ${JSON.stringify(m)}`),
    rc: (p, m) => void seen.push(`rc ${p} ${JSON.stringify(m)}`),
    payload: () => undefined,
    fileBlock: () => undefined,
    media: () => undefined,
    transport: (t) => void seen.push(`transport ${t}`),
  };
  const rooms = new PageViewerRooms({
    log: () => undefined,
    manager: () =>
      new SignalingManager({
        roomLayer: layer,
        connectMqtt: probes.connectMqtt,
        openSocket: probes.openSocket,
        loadPreferences: () => ({
          mqtt: [{ url: 'wss://m.example/mqtt', enabled: true }],
          nostr: [{ url: 'wss://n.example', enabled: true }],
          torrent: [],
        }),
        prepareLanRoom: async () => Promise.reject(new Error('no LAN room')),
        timers: globalTimers,
        now: () => Date.now(),
        network: null,
      }),
  });
  return { layer, probes, seen, handlers, rooms };
}

describe('the viewer room layer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('hands on what peers send, sends to one peer, and follows a relay fail-over to the next room', async () => {
    const r = rig();
    const room = await r.rooms.join({ roomName: 'pexolan-host-v1-111222333', rtc: async () => ({ iceServers: [] }), lan: null }, r.handlers);
    const first = r.layer.rooms[0] as ActionRoom;
    first.onPeerJoin?.('host');
    first.play(CTRL_ACTION, 'host', { kind: 'bye', reason: 'x' });
    first.play(RC_ACTION, 'host', { type: 'state' });
    room.sendControl('host', { kind: 'chat', id: '1', authorName: 'a', text: 'oi', timestamp: 1 });
    expect(first.actions.get(CTRL_ACTION)?.sent).toEqual([[{ kind: 'chat', id: '1', authorName: 'a', text: 'oi', timestamp: 1 }, { target: 'host' }]]);
    expect(room.transport).toBe('mqtt');
    // No fail-over while a peer link is up: the host goes first.
    first.onPeerLeave?.('host');

    for (const client of r.probes.live()) client.raise('error');
    await vi.advanceTimersByTimeAsync(6000);
    const second = r.layer.rooms.at(-1) as ActionRoom;
    expect(second.transport).toBe('nostr');
    expect(first.left).toBe(true);
    second.play(CTRL_ACTION, 'host', { kind: 'bye', reason: 'y' });
    first.play(CTRL_ACTION, 'host', { kind: 'bye', reason: 'stale' });
    room.sendControl('host', { kind: 'bye', reason: 'z' });
    expect(second.actions.get(CTRL_ACTION)?.sent).toHaveLength(1);
    expect(room.transport).toBe('nostr');

    await room.leave();
    expect(second.left).toBe(true);
    expect(r.seen).toEqual([
      'join host',
      'control host {"kind":"bye","reason":"x"}',
      'rc host {"type":"state"}',
      'leave host',
      'transport nostr',
      'control host {"kind":"bye","reason":"y"}',
    ]);
  });
});
