// Benchmark page: two peer connections in one page, connected to each other
// directly, with the page's file channel and payload channels on them; the
// driver runs the measurements below and reads their numbers.
import { FILE_BLOCK_DATA_BYTES, decodeFileBlock, encodeFileBlock } from '../../src/media/file_block';
import {
  FILE_CHANNEL_HIGH_WATER_MARK,
  FILE_CHANNEL_LOW_WATER_MARK,
  FileBulkChannels,
} from '../../src/media/file_bulk_channels';
import { PeerPayloadChannels } from '../../src/session/peer_payload_channels';
import { encodeRemoteInputFrame } from '../../src/session/remote_control_messages';

const MEDIA_ID = 'screen:0';
const mouseMove = (sequence: number, x: number, y: number) => {
  const frame = encodeRemoteInputFrame(MEDIA_ID, { kind: 'mouseMove', x, y }, sequence);
  if (frame === null) throw new Error('no frame');
  return frame;
};
// The sequence number follows the media id in every input frame.
const sequenceOf = (frame: Uint8Array) => new DataView(frame.buffer, frame.byteOffset).getUint32(5 + (frame[4] ?? 0));

const BARE_CHANNEL_ID = 60;

async function connectPair(): Promise<[RTCPeerConnection, RTCPeerConnection]> {
  const left = new RTCPeerConnection();
  const right = new RTCPeerConnection();
  left.onicecandidate = (event) => void (event.candidate && right.addIceCandidate(event.candidate));
  right.onicecandidate = (event) => void (event.candidate && left.addIceCandidate(event.candidate));
  // A channel before the offer gives the description its data association.
  left.createDataChannel('boot', { negotiated: true, id: 0 });
  right.createDataChannel('boot', { negotiated: true, id: 0 });
  await left.setLocalDescription();
  await right.setRemoteDescription(left.localDescription as RTCSessionDescription);
  await right.setLocalDescription();
  await left.setRemoteDescription(right.localDescription as RTCSessionDescription);
  await Promise.all(
    [left, right].map(
      (pc) =>
        new Promise<void>((resolve) => {
          const check = () => pc.connectionState === 'connected' && resolve();
          pc.addEventListener('connectionstatechange', check);
          check();
        }),
    ),
  );
  return [left, right];
}

const opened = (channel: RTCDataChannel) =>
  channel.readyState === 'open' ? Promise.resolve() : new Promise((resolve) => channel.addEventListener('open', resolve, { once: true }));

let setup: Awaited<ReturnType<typeof build>> | null = null;

async function build() {
  const [left, right] = await connectPair();
  let onBytes: (count: number) => void = () => undefined;
  // Whether the file channel's messages are file-block frames, counted by their data.
  let framed = false;
  let onInput: (frame: Uint8Array) => void = () => undefined;
  const leftFiles = new FileBulkChannels(() => left, () => undefined);
  const rightFiles = new FileBulkChannels(() => right, (_peer, bytes) =>
    onBytes(framed ? (decodeFileBlock(bytes)?.data.byteLength ?? 0) : bytes.byteLength),
  );
  const leftPayload = new PeerPayloadChannels(() => left, () => undefined);
  const rightPayload = new PeerPayloadChannels(() => right, (_peer, _kind, bytes) => onInput(bytes));
  leftFiles.ensure('right');
  rightFiles.ensure('left');
  leftPayload.ensure('right');
  rightPayload.ensure('left');
  // The bare loop's channel: ordered and reliable like the file channel, same marks.
  const bareSend = left.createDataChannel('bare', { negotiated: true, id: BARE_CHANNEL_ID, ordered: true });
  const bareReceive = right.createDataChannel('bare', { negotiated: true, id: BARE_CHANNEL_ID, ordered: true });
  bareSend.binaryType = 'arraybuffer';
  bareReceive.binaryType = 'arraybuffer';
  bareSend.bufferedAmountLowThreshold = FILE_CHANNEL_LOW_WATER_MARK;
  bareReceive.onmessage = (event: MessageEvent<ArrayBuffer>) => onBytes(event.data.byteLength);
  const fileChannel = leftFiles.getChannel('right');
  const inputChannel = leftPayload.getChannel('right', 'input');
  if (fileChannel === undefined || inputChannel === undefined) throw new Error('channels missing');
  await Promise.all([fileChannel, inputChannel, bareSend, bareReceive].map(opened));
  await leftFiles.ready('right');
  return {
    leftFiles,
    leftPayload,
    bareSend,
    receiveBytes: (handler: (count: number) => void, blocks: boolean) => {
      onBytes = handler;
      framed = blocks;
    },
    receiveInput: (handler: (frame: Uint8Array) => void) => (onInput = handler),
  };
}

async function prepare(): Promise<void> {
  setup ??= await build();
}

function ready() {
  if (setup === null) throw new Error('not prepared');
  return setup;
}

// `blocks` blocks of 65536 bytes, through the file channel set (as they are, or in
// file-block frames as a transfer sends them, decoded on arrival) or the bare loop
// with the same marks; megabytes (10^6 bytes) of data per second until the last one
// arrived.
async function throughput(kind: 'files' | 'framed' | 'bare', blocks: number): Promise<number> {
  const bench = ready();
  const total = blocks * FILE_BLOCK_DATA_BYTES;
  let received = 0;
  const arrived = new Promise<void>((resolve) => {
    bench.receiveBytes((count) => {
      received += count;
      if (received >= total) resolve();
    }, kind === 'framed');
  });
  const block = new Uint8Array(FILE_BLOCK_DATA_BYTES);
  const started = performance.now();
  if (kind === 'files') {
    for (let index = 0; index < blocks; index += 1) await bench.leftFiles.send('right', block, () => true);
  } else if (kind === 'framed') {
    for (let index = 0; index < blocks; index += 1) {
      const header = { id: 'bench', offset: index * FILE_BLOCK_DATA_BYTES, eof: index === blocks - 1 };
      await bench.leftFiles.send('right', encodeFileBlock(header, block), () => true);
    }
  } else {
    const channel = bench.bareSend;
    for (let index = 0; index < blocks; index += 1) {
      while (channel.bufferedAmount + block.byteLength >= FILE_CHANNEL_HIGH_WATER_MARK) {
        await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
      }
      channel.send(block);
    }
  }
  await arrived;
  return total / 1e6 / ((performance.now() - started) / 1000);
}

// `count` input frames one after another (each sent once the one before arrived),
// taking turns: encoded and sent with sendFast, or prebuilt bytes sent with
// sendFast; the one-way latency of each in milliseconds (one clock: both ends are in
// this page).
async function inputLatency(count: number): Promise<{ encode: number[]; prebuilt: number[] }> {
  const bench = ready();
  const prebuilt = Array.from({ length: count }, (_, index) => mouseMove(index, 0.5, 0.25));
  const latencies = { encode: [] as number[], prebuilt: [] as number[] };
  for (let index = 0; index < count; index += 1) {
    const kind = index % 2 === 0 ? 'encode' : 'prebuilt';
    let sentAt = 0;
    const arrived = new Promise<void>((resolve) => {
      bench.receiveInput((frame) => {
        if (sequenceOf(frame) !== index) return;
        latencies[kind].push(performance.now() - sentAt);
        resolve();
      });
    });
    sentAt = performance.now();
    const frame = kind === 'encode' ? mouseMove(index, (index % 100) / 100, 0.25) : (prebuilt[index] as Uint8Array);
    if (!bench.leftPayload.sendFast('right', 'input', frame)) throw new Error('input refused');
    await arrived;
  }
  return latencies;
}

Object.assign(window, { channelsBench: { prepare, throughput, inputLatency } });
document.title = 'ready';
