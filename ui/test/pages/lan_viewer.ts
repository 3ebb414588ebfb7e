// Test page: a bare viewer in a host's LAN room (the shell's LAN commands carry it).
// The driver plays the control messages; the host's native video offers are taken by
// the page's own receiver, or refused with "reject" when the driver says so, and the
// browser streams the host adds through the room are shown too. snapshot() gives
// what arrived and the decoded-frame counters of both kinds of video.
import { selfId, type JsonValue, type MessageAction, type Room } from '@trystero-p2p/core';
import { MediaCoordinator } from '../../src/media/media_coordinator';
import { isValidNativeVideoMessage, type NativeVideoMessage } from '../../src/media/native_video_messages';
import { inboundVideoStats, NativeVideoTransport } from '../../src/media/native_video_transport';
import type { LanConnection } from '../../src/rooms/lan_relay_client';
import { roomConfiguration } from '../../src/rooms/room_config';
import { SignalingManager } from '../../src/rooms/signaling_manager';
import { CTRL_ACTION } from '../../src/session/control_protocol';
import { NVID_ACTION } from '../../src/session/host_rooms';

type NativeAnswer = 'take' | 'reject';

interface Received {
  from: string;
  data: unknown;
}

const state = {
  peers: [] as string[],
  control: [] as Received[],
  // "kind mediaId" of every native video message from the host, and of every one sent.
  nativeIn: [] as string[],
  nativeOut: [] as string[],
  browserStreams: [] as { from: string; video: number }[],
};

let manager: SignalingManager | null = null;
let room: Room | null = null;
let ctrl: MessageAction<JsonValue> | null = null;
let nvid: MessageAction<JsonValue> | null = null;
let answer: NativeAnswer = 'take';
let nativeShown: { peer: string; mediaId: string } | null = null;

function play(stream: MediaStream): void {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.srcObject = stream;
  document.body.append(video);
  void video.play().catch(() => undefined);
}

function sendNative(peer: string, message: NativeVideoMessage): void {
  state.nativeOut.push(`${message.kind} ${message.mediaId}`);
  void nvid?.send(message as unknown as JsonValue, { target: peer }).catch(() => undefined);
}

MediaCoordinator.initGlobalWebRtcMunging();
const transport = new NativeVideoTransport({
  rtc: async () => ({ iceServers: [] }),
  send: sendNative,
  permitted: (peer) => state.peers.includes(peer),
  receive: (peer, stream, descriptor) => {
    nativeShown = { peer, mediaId: descriptor.id };
    play(stream);
  },
  fallback: () => undefined,
});

async function start(lan: { connection: LanConnection; room: string }, native: NativeAnswer): Promise<void> {
  answer = native;
  manager = new SignalingManager();
  await manager.prepareLan(lan.connection, lan.room, false, () => undefined);
  const joined = manager.joinRoom(roomConfiguration(false, { iceServers: [] }, 'lan'), lan.room);
  room = joined;
  ctrl = joined.makeAction<JsonValue>(CTRL_ACTION);
  nvid = joined.makeAction<JsonValue>(NVID_ACTION);
  ctrl.onMessage = (data, { peerId }) => void state.control.push({ from: peerId, data });
  nvid.onMessage = (data, { peerId }) => {
    if (!isValidNativeVideoMessage(data)) return;
    state.nativeIn.push(`${data.kind} ${data.mediaId}`);
    if (answer === 'reject' && data.kind === 'offer') {
      sendNative(peerId, { id: data.id, mediaId: data.mediaId, kind: 'reject', reason: 'declined' });
      return;
    }
    transport.signal(peerId, data);
  };
  joined.onPeerJoin = (peerId) => {
    if (!state.peers.includes(peerId)) state.peers.push(peerId);
    manager?.setPeerConnected(peerId);
  };
  joined.onPeerLeave = (peerId) => {
    state.peers = state.peers.filter((peer) => peer !== peerId);
  };
  joined.onPeerStream = (stream, peerId) => {
    state.browserStreams.push({ from: peerId, video: stream.getVideoTracks().length });
    play(stream);
  };
}

async function sendControl(peerId: string, data: unknown): Promise<void> {
  if (ctrl === null) throw new Error('not in a room');
  await ctrl.send(data as JsonValue, { target: peerId });
}

async function framesDecoded(pc: RTCPeerConnection | null | undefined): Promise<number | null> {
  if (!pc) return null;
  const stats = await pc.getStats().catch(() => null);
  return inboundVideoStats(stats)?.framesDecoded ?? null;
}

// Frames decoded so far: of the verified native route, and of the browser video that
// came through the room's own connection to the host.
async function snapshot() {
  const native = nativeShown === null ? null : await framesDecoded(transport.receiver(nativeShown.peer, nativeShown.mediaId));
  const host = state.browserStreams[0]?.from;
  const browser = host === undefined ? null : await framesDecoded(room?.getPeers()[host]);
  return {
    ...state,
    self: selfId,
    nativeReceiving: nativeShown !== null,
    nativeFramesDecoded: native,
    browserFramesDecoded: browser,
    transport: manager?.transport ?? null,
  };
}

async function leave(): Promise<void> {
  transport.close();
  await manager?.leaveRoom();
  room = null;
}

Object.assign(window, { lanViewer: { start, sendControl, snapshot, leave } });
document.title = 'ready';
