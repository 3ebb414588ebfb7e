import type { ReceiveGate } from '@trystero-p2p/core';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProbeFactory, globalTimers } from '../../test/support/fake_room_layer';
import type { JoinRoomConfig, RelaySocketState, Room, RoomLayer } from '../rooms/room_layer';
import type { RelayKind } from '../rooms/relay_preferences';
import { SignalingManager } from '../rooms/signaling_manager';
import { pageSurroundings } from '../media/native_video_transport';
import { CTRL_ACTION } from './control_protocol';
import { NVID_ACTION } from './host_rooms';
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
  gate: ReceiveGate | null = null;

  constructor(readonly transport: RelayKind) {}

  setReceiveGate(gate: ReceiveGate | null): void {
    this.gate = gate;
  }

  makeAction(name: string) {
    const action = { onMessage: null as ((data: unknown, ctx: { peerId: string }) => void) | null, sent: [] as [unknown, unknown][], send: async (data: unknown, options: unknown) => void action.sent.push([data, options]) };
    this.actions.set(name, action);
    return action;
  }

  // The peers the room has a connection to.
  peers: Record<string, RTCPeerConnection> = {};

  getPeers(): Record<string, RTCPeerConnection> {
    return this.peers;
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

// A receiving peer connection that answers any offer.
function answeringConnection(made: string[]) {
  const pc = {
    localDescription: null as RTCSessionDescriptionInit | null,
    remoteDescription: null as RTCSessionDescriptionInit | null,
    addEventListener: () => undefined,
    setRemoteDescription: async (d: RTCSessionDescriptionInit) => void (pc.remoteDescription = d),
    createAnswer: async () => ({ type: 'answer', sdp: 'v=0 answer' }),
    setLocalDescription: async (d: RTCSessionDescriptionInit) => void (pc.localDescription = d),
    addIceCandidate: async () => undefined,
    getStats: async () => new Map(),
    close: () => void made.push('closed'),
  };
  made.push('made');
  return pc as unknown as RTCPeerConnection;
}

function rig() {
  const layer = new ActionLayer();
  const connections: string[] = [];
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
    nativeVideo: () => ({
      ...pageSurroundings(),
      document: null,
      log: () => undefined,
      createPeerConnection: () => answeringConnection(connections),
    }),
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
  return { layer, probes, seen, handlers, rooms, connections };
}

const descriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: 't1', fps: 60, bitrate: 8000 };
const offer = (id: string) => ({ id, mediaId: 'screen-0', kind: 'offer', sdp: 'v=0 offer', descriptor });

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

  it('tunes the receivers of the host\'s video for low latency when its stream arrives, which the join could not', async () => {
    const r = rig();
    const media: string[] = [];
    r.handlers.media = (peerId) => void media.push(peerId);
    await r.rooms.join({ roomName: 'pexolan-host-v1-111222333', rtc: async () => ({ iceServers: [] }), lan: null }, r.handlers);
    const room = r.layer.rooms[0] as ActionRoom;
    const receivers: { track: { kind: string }; jitterBufferTarget: number | null; playoutDelayHint: number | null }[] = [];
    room.peers = { host: { getReceivers: () => receivers } as unknown as RTCPeerConnection };
    room.onPeerJoin?.('host');
    receivers.push(
      { track: { kind: 'video' }, jitterBufferTarget: null, playoutDelayHint: null },
      { track: { kind: 'audio' }, jitterBufferTarget: null, playoutDelayHint: null },
    );
    room.onPeerStream?.({}, 'host');
    expect(receivers.map((x) => [x.jitterBufferTarget, x.playoutDelayHint])).toEqual([
      [0, 0],
      [null, null],
    ]);
    expect(media).toEqual(['host']);
  });

  it('answers a native video offer of the session\'s host only: none from another room member or from outside the room', async () => {
    const r = rig();
    const room = await r.rooms.join({ roomName: 'pexolan-host-v1-111222333', rtc: async () => ({ iceServers: [] }), lan: null }, r.handlers);
    const joined = r.layer.rooms[0] as ActionRoom;
    const idle = { connectionState: 'new', addEventListener: () => undefined, removeEventListener: () => undefined, getReceivers: () => [] };
    joined.peers = { host: idle as unknown as RTCPeerConnection, 'other-viewer': idle as unknown as RTCPeerConnection };
    // Before the session has taken a host, nobody's offer is answered.
    joined.play(NVID_ACTION, 'host', offer('123e4567-e89b-42d3-a456-426614174002'));
    room.openChannels?.('host');
    joined.play(NVID_ACTION, 'other-viewer', offer('123e4567-e89b-42d3-a456-426614174003'));
    joined.play(NVID_ACTION, 'stranger', offer('123e4567-e89b-42d3-a456-426614174001'));
    joined.play(NVID_ACTION, 'host', offer('123e4567-e89b-42d3-a456-426614174000'));
    await vi.advanceTimersByTimeAsync(10);
    expect(joined.actions.get(NVID_ACTION)?.sent).toEqual([
      [{ id: '123e4567-e89b-42d3-a456-426614174000', mediaId: 'screen-0', kind: 'answer', sdp: 'v=0 answer' }, { target: 'host' }],
    ]);
    // No frames decoded yet: input keeps to the page's own roads.
    expect(room.nativeInput?.('host', 'screen-0')).toBeNull();
    await room.leave();
    expect(r.connections).toEqual(['made', 'closed']);
  });
});
