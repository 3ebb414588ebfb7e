// Test page: room bindings with the page's payload channels and file channel over the
// real room layer (MQTT), reachable from the driver. Every binding opens both sets
// for each peer that joins and closes them when it leaves, as the session owners do.
import type { Room } from '@trystero-p2p/core';
import { decodeFileBlock, encodeFileBlock, FILE_BLOCK_DATA_BYTES } from '../../src/media/file_block';
import { FILE_CHANNEL_HIGH_WATER_MARK, FileBulkChannels } from '../../src/media/file_bulk_channels';
import type { ChannelTimers } from '../../src/media/negotiated_channels';
import { roomConfiguration } from '../../src/rooms/room_config';
import { pageRoomLayer } from '../../src/rooms/room_layer';
import { PeerPayloadChannels, type PayloadKind } from '../../src/session/peer_payload_channels';

interface PayloadReceived {
  peer: string;
  kind: PayloadKind;
  size: number;
  tag: number;
}

interface FileReceived {
  peer: string;
  id: string;
  offset: number;
  eof: boolean;
  size: number;
}

// A datagram queued right after the channels were made, while they connect.
interface DatagramProbe {
  peer: string;
  readyState: string;
  result: boolean | string;
  engineSends: number;
}

interface Binding {
  room: Room;
  payload: PeerPayloadChannels;
  files: FileBulkChannels;
  peers: string[];
  payloadLog: PayloadReceived[];
  fileLog: FileReceived[];
  otherFileMessages: number;
  probes: DatagramProbe[];
  errors: string[];
  // Connection states that put a peer's channels off until it connected.
  deferred: string[];
}

const bindings: Binding[] = [];

// Objects numbered by identity, so the driver can compare them across calls.
const numbers = new WeakMap<object, number>();
let nextNumber = 1;
function numberOf(value: object | undefined): number | null {
  if (value === undefined) return null;
  let found = numbers.get(value);
  if (found === undefined) {
    found = nextNumber++;
    numbers.set(value, found);
  }
  return found;
}

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

function tagged(size: number, tag: number): Uint8Array {
  const bytes = new Uint8Array(size);
  if (size >= 4) new DataView(bytes.buffer).setUint32(0, tag);
  return bytes;
}

function binding(index: number): Binding {
  const found = bindings[index];
  if (found === undefined) throw new Error(`no binding ${index}`);
  return found;
}

// Counts what the engine is given on a channel from now on, with the buffered
// amount at each call.
function countSends(channel: RTCDataChannel): number[] {
  const amounts: number[] = [];
  const send = channel.send.bind(channel) as (data: Uint8Array<ArrayBuffer>) => void;
  channel.send = ((data: Uint8Array<ArrayBuffer>) => {
    amounts.push(channel.bufferedAmount);
    send(data);
  }) as RTCDataChannel['send'];
  return amounts;
}

function probeDatagram(bound: Binding, peer: string): void {
  const channel = bound.payload.getChannel(peer, 'datagram');
  if (channel === undefined) return;
  const sends = countSends(channel);
  const readyState = channel.readyState;
  bound.payload.send(peer, 'datagram', tagged(8, 0xd0d0), () => true).then(
    (result) => bound.probes.push({ peer, readyState, result, engineSends: sends.length }),
    (error: unknown) => bound.probes.push({ peer, readyState, result: text(error), engineSends: sends.length }),
  );
}

function ensureBoth(bound: Binding, peer: string): void {
  // A peer may join while the connection the rooms share is not (or no longer)
  // connected: the owner opens the channels once it is.
  const connection = bound.room.getPeers()[peer];
  if (connection !== undefined && connection.connectionState !== 'connected') {
    bound.deferred.push(connection.connectionState);
    const retry = () => {
      if (connection.connectionState !== 'connected') return;
      connection.removeEventListener('connectionstatechange', retry);
      if (bound.room.getPeers()[peer] === connection) ensureBoth(bound, peer);
    };
    connection.addEventListener('connectionstatechange', retry);
    return;
  }
  const hadPayload = bound.payload.getChannel(peer, 'datagram');
  try {
    bound.payload.ensure(peer);
    if (bound.payload.getChannel(peer, 'datagram') !== hadPayload) probeDatagram(bound, peer);
  } catch (error) {
    bound.errors.push(`payload: ${text(error)}`);
  }
  try {
    bound.files.ensure(peer);
  } catch (error) {
    bound.errors.push(`files: ${text(error)} (${connection === undefined ? 'no connection' : connection.connectionState})`);
  }
}

function join(roomId: string, url: string): number {
  const config = roomConfiguration();
  const room = pageRoomLayer.join('mqtt', { ...config, relayConfig: { urls: [url], redundancy: 1 } }, roomId);
  const getConnection = (peer: string) => room.getPeers()[peer];
  const bound: Binding = {
    room,
    peers: [],
    payloadLog: [],
    fileLog: [],
    otherFileMessages: 0,
    probes: [],
    errors: [],
    deferred: [],
    payload: new PeerPayloadChannels(getConnection, (peer, kind, bytes) => {
      const tag = bytes.byteLength >= 4 ? new DataView(bytes.buffer, bytes.byteOffset).getUint32(0) : -1;
      bound.payloadLog.push({ peer, kind, size: bytes.byteLength, tag });
    }),
    files: new FileBulkChannels(getConnection, (peer, bytes) => {
      const block = decodeFileBlock(bytes);
      if (block === undefined) bound.otherFileMessages += 1;
      else bound.fileLog.push({ peer, id: block.id, offset: block.offset, eof: block.eof, size: block.data.byteLength });
    }),
  };
  room.onPeerJoin = (peer) => {
    if (!bound.peers.includes(peer)) bound.peers.push(peer);
    ensureBoth(bound, peer);
  };
  room.onPeerLeave = (peer) => {
    bound.peers = bound.peers.filter((known) => known !== peer);
    bound.payload.close(peer);
    bound.files.close(peer);
  };
  bindings.push(bound);
  return bindings.length - 1;
}

async function leave(index: number): Promise<void> {
  const bound = binding(index);
  bound.payload.closeAll();
  bound.files.closeAll();
  await bound.room.leave();
}

function snapshot(index: number) {
  const { peers, payloadLog, fileLog, otherFileMessages, probes, errors, deferred } = binding(index);
  return { peers, payloadLog, fileLog, otherFileMessages, probes, errors, deferred };
}

const KINDS: PayloadKind[] = ['profile', 'tunnel', 'datagram', 'input'];

// The peer's connection and channels as numbers, with their states.
function channelsOf(index: number, peer: string) {
  const bound = binding(index);
  const connection = bound.room.getPeers()[peer];
  const file = bound.files.getChannel(peer);
  return {
    connection: numberOf(connection),
    connectionState: connection?.connectionState ?? null,
    maxMessageSize: connection?.sctp?.maxMessageSize ?? null,
    payload: Object.fromEntries(
      KINDS.map((kind) => {
        const channel = bound.payload.getChannel(peer, kind);
        return [kind, { id: numberOf(channel), state: channel?.readyState ?? null, open: bound.payload.available(peer, kind) }];
      }),
    ),
    file: { id: numberOf(file), state: file?.readyState ?? null },
  };
}

function ensureAgain(index: number, peer: string): void {
  ensureBoth(binding(index), peer);
}

// What the engine says to another channel with a stream id already in use.
function createWithId(index: number, peer: string, id: number): string {
  const connection = binding(index).room.getPeers()[peer];
  if (connection === undefined) return 'no connection';
  try {
    connection.createDataChannel('probe', { negotiated: true, id }).close();
    return 'created';
  } catch (error) {
    return error instanceof DOMException ? error.name : text(error);
  }
}

function sendFast(index: number, peer: string, kind: PayloadKind, size: number, tag: number): boolean {
  return binding(index).payload.sendFast(peer, kind, tagged(size, tag));
}

// `count` queued sends of one kind at once, tagged 0, 1, …; their outcomes in order.
async function sendQueued(index: number, peer: string, kind: PayloadKind, count: number, size = 16) {
  const payload = binding(index).payload;
  const sends = Array.from({ length: count }, (_, tag) => payload.send(peer, kind, tagged(size, tag), () => true));
  const settled = await Promise.allSettled(sends);
  return settled.map((outcome) => (outcome.status === 'fulfilled' ? outcome.value : text(outcome.reason)));
}

async function sendFileBlock(index: number, peer: string, size: number): Promise<string> {
  try {
    await binding(index).files.send(peer, new Uint8Array(size), () => true);
    return 'sent';
  } catch (error) {
    return text(error);
  }
}

// Fills the file channel up to 8 MiB minus one block with raw sends, then sends one
// block through the channel set (cancelled at once when asked): the buffered amount
// after the fill, and at the moment the block reached the engine (null: never).
async function sendBehindFullBuffer(index: number, peer: string, cancel: boolean) {
  const files = binding(index).files;
  const channel = await files.ready(peer);
  // The amount only grows within one task: the fill ends exactly at the target.
  const target = FILE_CHANNEL_HIGH_WATER_MARK - FILE_BLOCK_DATA_BYTES;
  while (channel.bufferedAmount < target) {
    channel.send(new Uint8Array(Math.min(FILE_BLOCK_DATA_BYTES, target - channel.bufferedAmount)));
  }
  const filled = channel.bufferedAmount;
  const amounts = countSends(channel);
  let active = true;
  const sent = files.send(peer, new Uint8Array(FILE_BLOCK_DATA_BYTES), () => active);
  if (cancel) active = false;
  let result = 'sent';
  try {
    await sent;
  } catch (error) {
    result = text(error);
  }
  return { filled, atSend: amounts[0] ?? null, result };
}

// `runs` transfers of `blocks` file-block frames each (the last one short), one after
// another through the file channel, as a transfer's sending loop does.
async function sendTransfers(index: number, peer: string, runs: number, blocks: number, tagPrefix: string) {
  const files = binding(index).files;
  const data = new Uint8Array(FILE_BLOCK_DATA_BYTES);
  for (let run = 0; run < runs; run += 1) {
    for (let block = 0; block < blocks; block += 1) {
      const last = block === blocks - 1;
      const frame = encodeFileBlock(
        { id: `${tagPrefix}-${run}`, offset: block * FILE_BLOCK_DATA_BYTES, eof: last },
        last ? data.subarray(0, 1000) : data,
      );
      await files.send(peer, frame, () => true);
    }
  }
}

// Manual timers: the driver sees what was asked for and fires it.
const pendingTimers = new Map<number, { run: () => void; ms: number }>();
let nextTimer = 1;
const manualTimers: ChannelTimers = {
  setTimeout: (run, ms) => {
    const id = nextTimer++;
    pendingTimers.set(id, { run, ms });
    return id;
  },
  clearTimeout: (id) => {
    pendingTimers.delete(id as number);
  },
};

function fireTimers(): number[] {
  const fired = [...pendingTimers.values()];
  pendingTimers.clear();
  for (const timer of fired) timer.run();
  return fired.map((timer) => timer.ms);
}

// Two connected peer connections in this page that carry only an audio transceiver:
// no data channel association, so a channel made on them never opens.
async function connectedWithoutSctp(): Promise<RTCPeerConnection> {
  const left = new RTCPeerConnection();
  const right = new RTCPeerConnection();
  left.onicecandidate = (event) => void (event.candidate && right.addIceCandidate(event.candidate));
  right.onicecandidate = (event) => void (event.candidate && left.addIceCandidate(event.candidate));
  left.addTransceiver('audio', { direction: 'sendrecv' });
  await left.setLocalDescription();
  await right.setRemoteDescription(left.localDescription as RTCSessionDescription);
  await right.setLocalDescription();
  await left.setRemoteDescription(right.localDescription as RTCSessionDescription);
  await new Promise<void>((resolve) => {
    const check = () => left.connectionState === 'connected' && resolve();
    left.addEventListener('connectionstatechange', check);
    check();
  });
  return left;
}

// A file channel and a payload send on a connection whose channels never open, on
// the manual timers: what each waits for, until the driver fires the timers.
async function neverOpening() {
  const connection = await connectedWithoutSctp();
  const options = { timers: manualTimers };
  const files = new FileBulkChannels(() => connection, () => undefined, options);
  const payload = new PeerPayloadChannels(() => connection, () => undefined, options);
  files.ensure('quiet');
  payload.ensure('quiet');
  const outcome = (promise: Promise<unknown>) => promise.then(() => 'resolved', text);
  const results = Promise.all([
    outcome(files.ready('quiet')),
    outcome(payload.send('quiet', 'tunnel', new Uint8Array(4), () => true)),
  ]);
  const state = { file: files.getChannel('quiet')?.readyState, tunnel: payload.getChannel('quiet', 'tunnel')?.readyState };
  // One turn, so the queued send has reached its wait.
  await new Promise((turn) => setTimeout(turn, 0));
  (window as unknown as { neverOpeningResults: Promise<string[]> }).neverOpeningResults = results.finally(() => {
    files.closeAll();
    payload.closeAll();
    connection.close();
  });
  return { state, waits: [...pendingTimers.values()].map((timer) => timer.ms) };
}

Object.assign(window, {
  channelsUnderTest: {
    join,
    leave,
    snapshot,
    channelsOf,
    ensureAgain,
    createWithId,
    sendFast,
    sendQueued,
    sendFileBlock,
    sendBehindFullBuffer,
    sendTransfers,
    neverOpening,
    fireTimers,
  },
});
document.title = 'ready';
