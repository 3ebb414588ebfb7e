// Test page: one room through the signalling manager (internet transports or a LAN
// room over the shell's LAN commands), with a test action, reachable from the driver.
import type { JsonValue, MessageAction, Room } from '@trystero-p2p/core';
import { joinRoom as joinMqttRoom } from '@trystero-p2p/mqtt';
import type { LanConnection } from '../../src/rooms/lan_relay_client';
import { roomConfiguration } from '../../src/rooms/room_config';
import { SignalingManager, type SignalingStatus } from '../../src/rooms/signaling_manager';

const ACTION = 'pexolan-ctrl-v1';

interface Received {
  from: string;
  data: unknown;
}

const state = {
  peers: [] as string[],
  received: [] as Received[],
  statuses: [] as SignalingStatus[],
  handlerCalls: [] as [string, string][],
  joins: 0,
  // performance.now() at the join call and at the first action received.
  joinedAt: 0,
  firstMessageAt: 0,
};

// A greeting page sends an action to each peer as soon as it joins.
let greet = false;

let manager: SignalingManager | null = null;
let room: Room | null = null;
let send: ((data: string, options: { target: string }) => Promise<void>) | null = null;
// Actions of other types this page sent on, made on first use.
let others = new Map<string, MessageAction<JsonValue>>();

function bind(joined: Room): void {
  room = joined;
  others = new Map();
  state.joins += 1;
  const action = joined.makeAction<string>(ACTION);
  send = (data, options) => action.send(data, options);
  action.onMessage = (data, context) => {
    if (state.firstMessageAt === 0) state.firstMessageAt = performance.now();
    state.received.push({ from: context.peerId, data });
  };
  joined.onPeerJoin = (peerId) => {
    if (!state.peers.includes(peerId)) state.peers.push(peerId);
    if (greet) action.send('greeting', { target: peerId }).catch(() => undefined);
  };
  joined.onPeerLeave = (peerId) => {
    state.peers = state.peers.filter((peer) => peer !== peerId);
  };
}

interface StartOptions {
  greet?: boolean;
}

async function start(
  roomId: string,
  lan?: { connection: LanConnection; room: string; hosting: boolean },
  options: StartOptions = {},
): Promise<void> {
  greet = options.greet === true;
  state.joinedAt = performance.now();
  manager = new SignalingManager();
  manager.onStatusChange((status) => state.statuses.push(status));
  const signalling = manager;
  manager.setRoomReconnectionHandler((next, previous) => {
    state.handlerCalls.push([next, previous]);
    bind(signalling.joinRoom(roomConfiguration(), roomId));
  });
  if (lan !== undefined) await manager.prepareLan(lan.connection, lan.room, lan.hosting, () => undefined);
  bind(manager.joinRoom(roomConfiguration(), roomId));
}

// The room layer's own MQTT join with the same configuration the manager would
// hand it, without the manager (the benchmark's baseline).
function startBare(roomId: string, urls: string[], options: StartOptions = {}): void {
  greet = options.greet === true;
  state.joinedAt = performance.now();
  const config = roomConfiguration();
  bind(joinMqttRoom({ ...config, relayConfig: { urls, redundancy: Math.min(urls.length, 4) } }, roomId));
}

// A hostile member of the room: what this page's connections send is rewritten on
// its way out, frame by frame as the room package puts it on the data channel (a
// shared connection's frames carry a version byte 1, a 16-bit token length and the
// room token before the action's own frame: 32 bytes of type, nonce, tag, progress).
type Attack = 'unfinished' | 'unknown-token';
let attack: Attack | null = null;
type Sent = string | Blob | ArrayBuffer | ArrayBufferView<ArrayBuffer>;
const realSend = RTCDataChannel.prototype.send as (this: RTCDataChannel, data: Sent) => void;
RTCDataChannel.prototype.send = function send(this: RTCDataChannel, data: Sent) {
  if (attack !== null && data instanceof Uint8Array) {
    const bytes = Uint8Array.from(data as Uint8Array);
    const shared = bytes[0] === 1 && bytes.length > 3;
    const start = shared ? 3 + ((bytes[1]! << 8) | bytes[2]!) : 0;
    if (attack === 'unfinished') bytes[start + 34] = bytes[start + 34]! & ~1;
    else if (shared) for (let i = 3; i < start; i++) bytes[i] = 0x7a;
    return realSend.call(this, bytes);
  }
  return realSend.call(this, data);
};

// Sends `count` messages of `bytes` characters to the peer as `kind` says; answers
// how many went out before the peer was gone.
async function flood(peerId: string, kind: Attack, count: number, bytes: number): Promise<number> {
  if (room === null || send === null) throw new Error('not in a room');
  const text = 'x'.repeat(bytes);
  attack = kind;
  let sent = 0;
  try {
    for (; sent < count && room.getPeers()[peerId] !== undefined; sent++) {
      await send(text, { target: peerId });
    }
  } catch {
    // The peer closed the channel under the send: it is gone.
  } finally {
    attack = null;
  }
  return sent;
}

async function sendTo(peerId: string, data: string): Promise<void> {
  if (send === null) throw new Error('not in a room');
  await send(data, { target: peerId });
}

// Sends `data` to the peer on the action `type` (any type, not only the test's own).
async function sendOn(type: string, peerId: string, data: JsonValue): Promise<void> {
  if (room === null) throw new Error('not in a room');
  let action = others.get(type);
  if (action === undefined) {
    action = room.makeAction<JsonValue>(type);
    others.set(type, action);
  }
  await action.send(data, { target: peerId });
}

// The "a=fingerprint:" value the peer presents on this page's connection to it.
function fingerprintOf(peerId: string): string | null {
  return fingerprintLine(room?.getPeers()[peerId]?.remoteDescription?.sdp ?? '');
}

function fingerprintLine(sdp: string): string | null {
  const line = sdp.split(/\r?\n/).find((l) => l.startsWith('a=fingerprint:'));
  return line === undefined ? null : line.slice('a=fingerprint:'.length).trim();
}

// The "a=fingerprint:" value this page presents on its connection to the peer.
function localFingerprintOf(peerId: string): string | null {
  return fingerprintLine(room?.getPeers()[peerId]?.localDescription?.sdp ?? '');
}

function snapshot() {
  return {
    ...state,
    transport: manager?.transport ?? null,
    relay: manager?.getRelayStatus() ?? null,
    inRoom: room !== null,
  };
}

async function leave(): Promise<void> {
  await manager?.leaveRoom();
  room = null;
  // A room left has no peers; a later start lists those of its own room.
  state.peers = [];
}

Object.assign(window, { roomsUnderTest: { start, startBare, sendTo, sendOn, flood, snapshot, leave, fingerprintOf, localFingerprintOf } });
document.title = 'ready';
