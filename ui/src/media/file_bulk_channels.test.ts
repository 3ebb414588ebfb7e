import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakePeers, type FakePeerConnection } from '../../test/support/fake_data_channels';
import { FileBulkChannels } from './file_bulk_channels';
import { ChannelSetRegistry } from './negotiated_channels';

const PEER = 'peer-a';
const MiB = 1024 * 1024;
const BLOCK = 65536;
const yes = () => true;

function setup() {
  const peers = new FakePeers();
  const connection = peers.set(PEER);
  const registry = new ChannelSetRegistry();
  const packets: [string, number[]][] = [];
  const files = new FileBulkChannels(peers.get, (peer, bytes) => packets.push([peer, [...bytes]]), { registry });
  const channel = (on: FakePeerConnection = connection) => on.channel('chat_file_bulk_v1');
  // The peer's open channel.
  const opened = () => {
    files.ensure(PEER);
    channel().open();
    return channel();
  };
  return { peers, connection, registry, packets, files, channel, opened };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('FileBulkChannels: the channel', () => {
  it('is negotiated as id 42, ordered and reliable, binary, with the 1 MiB low-water mark', () => {
    const { files, channel } = setup();
    files.ensure(PEER);
    expect(channel().init).toEqual({ negotiated: true, id: 42, ordered: true });
    expect(channel().binaryType).toBe('arraybuffer');
    expect(channel().bufferedAmountLowThreshold).toBe(MiB);
  });

  it.each(['new', 'connecting', 'disconnected', 'failed', 'closed'] as RTCPeerConnectionState[])(
    'is not made while the connection is %s: "Peer unavailable"',
    (state) => {
      const { files, connection } = setup();
      connection.connectionState = state;
      expect(() => files.ensure(PEER)).toThrow('Peer unavailable');
      expect(() => files.ensure('nobody')).toThrow('Peer unavailable');
      expect(connection.channels).toEqual([]);
    },
  );

  it('is the same on a second ensure, and a new one once the connection is replaced (the old one closed)', () => {
    const { files, peers, connection, channel } = setup();
    const first = files.ensure(PEER);
    expect(files.ensure(PEER)).toBe(first);
    expect(connection.channels).toHaveLength(1);
    const next = peers.set(PEER);
    expect(files.getChannel(PEER)).toBeUndefined();
    const second = files.ensure(PEER);
    expect(second).toBe(channel(next));
    expect(first?.readyState).toBe('closed');
  });

  it('is made again after the peer side closed it', () => {
    const { files, connection, opened } = setup();
    const first = opened();
    first.close();
    expect(files.getChannel(PEER)).toBeUndefined();
    expect(files.ensure(PEER)).not.toBe(first);
    expect(connection.channels).toHaveLength(2);
  });

  it('belongs to one binding per connection: a second gets none until the first closes all', async () => {
    const { files, peers, registry, connection, opened } = setup();
    const second = new FileBulkChannels(peers.get, () => undefined, { registry });
    opened();
    expect(second.ensure(PEER)).toBeUndefined();
    expect(connection.channels).toHaveLength(1);
    await expect(second.send(PEER, new Uint8Array(1), yes)).rejects.toThrow('File data channel unavailable');
    files.closeAll();
    expect(second.ensure(PEER)).toBeDefined();
    expect(connection.channels).toHaveLength(2);
  });

  it('hands on binary messages of the current channel and connection only', () => {
    const { files, peers, packets, opened } = setup();
    const current = opened();
    current.receive(new Uint8Array([1, 2]).buffer);
    current.receive('text');
    peers.set(PEER);
    current.receive(new Uint8Array([3]).buffer);
    expect(packets).toEqual([[PEER, [1, 2]]]);
    files.close(PEER);
    current.receive(new Uint8Array([4]).buffer);
    expect(packets).toHaveLength(1);
  });
});

describe('FileBulkChannels: ready', () => {
  it('fails "File data channel unavailable" without a channel', async () => {
    const { files } = setup();
    await expect(files.ready(PEER)).rejects.toThrow('File data channel unavailable');
  });

  it('waits for the channel to open', async () => {
    const { files, channel } = setup();
    files.ensure(PEER);
    const ready = files.ready(PEER);
    await vi.advanceTimersByTimeAsync(9999);
    channel().open();
    await expect(ready).resolves.toBe(channel());
  });

  it.each([
    ['never opens: "File data channel timed out" after 10 s', 'File data channel timed out', () => vi.advanceTimersByTimeAsync(10000)],
    ['closes: "File data channel closed"', 'File data channel closed', async (close: () => void) => close()],
  ])('fails when the channel %s', async (_what, text, happen) => {
    const { files, channel } = setup();
    files.ensure(PEER);
    const outcome = expect(files.ready(PEER)).rejects.toThrow(text);
    await happen(() => channel().close());
    await outcome;
  });

  it('fails "File data channel unavailable" when the channel was replaced while it opened', async () => {
    const { files, peers, channel } = setup();
    files.ensure(PEER);
    const first = channel();
    const outcome = expect(files.ready(PEER)).rejects.toThrow('File data channel unavailable');
    peers.set(PEER);
    first.open();
    await outcome;
  });
});

describe('FileBulkChannels: send', () => {
  it('sends a block of exactly the largest message and refuses one byte more before anything is buffered', async () => {
    const { files, opened } = setup();
    const channel = opened();
    await files.send(PEER, new Uint8Array(262144), yes);
    await expect(files.send(PEER, new Uint8Array(262145), yes)).rejects.toThrow('File block exceeds WebRTC message limit');
    expect(channel.sent.map((block) => block.byteLength)).toEqual([262144]);
  });

  it('takes any size when the connection reports no largest message', async () => {
    const { files, connection, opened } = setup();
    connection.sctp = null;
    const channel = opened();
    await files.send(PEER, new Uint8Array(300000), yes);
    expect(channel.sent).toHaveLength(1);
  });

  it('waits with 8 MiB minus one block buffered until the amount is down to 1 MiB', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.bufferedAmount = 8 * MiB - BLOCK;
    const sent = files.send(PEER, new Uint8Array(BLOCK), yes);
    await vi.advanceTimersByTimeAsync(0);
    channel.drainTo(2 * MiB);
    await vi.advanceTimersByTimeAsync(5000);
    expect(channel.sent).toEqual([]);
    channel.drainTo(MiB);
    await sent;
    expect(channel.sent).toHaveLength(1);
  });

  it('sends at once with one byte less buffered', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.bufferedAmount = 8 * MiB - BLOCK - 1;
    await files.send(PEER, new Uint8Array(BLOCK), yes);
    expect(channel.sent).toHaveLength(1);
  });

  it.each([
    ['the channel closes: "File data channel closed"', 'File data channel closed', async (channel: { close: () => void }) => channel.close()],
    ['no low-water event comes in 10 s: "File data channel timed out"', 'File data channel timed out', () => vi.advanceTimersByTimeAsync(10000)],
  ])('fails a block waiting for room when %s', async (_what, text, happen) => {
    const { files, opened } = setup();
    const channel = opened();
    channel.bufferedAmount = 8 * MiB;
    const outcome = expect(files.send(PEER, new Uint8Array(BLOCK), yes)).rejects.toThrow(text);
    await vi.advanceTimersByTimeAsync(0);
    await happen(channel);
    await outcome;
    expect(channel.sent).toEqual([]);
  });

  it('fails a transfer cancelled while it waits for room with "File transfer no longer active" and sends nothing', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.bufferedAmount = 8 * MiB;
    let active = true;
    const outcome = expect(files.send(PEER, new Uint8Array(BLOCK), () => active)).rejects.toThrow('File transfer no longer active');
    await vi.advanceTimersByTimeAsync(0);
    active = false;
    channel.drainTo(0);
    await outcome;
    expect(channel.sent).toEqual([]);
  });

  it('lets several transfers wait for room at once, each sending once there is room', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.bufferedAmount = 8 * MiB;
    const sends = [1, 2, 3].map((fill) => files.send(PEER, new Uint8Array(BLOCK).fill(fill), yes));
    await vi.advanceTimersByTimeAsync(0);
    channel.drainTo(0);
    await Promise.all(sends);
    expect(channel.sent.map((block) => block[0])).toEqual([1, 2, 3]);
  });

  it('tries once more after the engine refused a block, once the buffer is low', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.refuseSends = 1;
    channel.bufferedAmount = 2 * MiB;
    const sent = files.send(PEER, new Uint8Array(BLOCK), yes);
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.sent).toEqual([]);
    channel.drainTo(MiB);
    await sent;
    expect(channel.sent).toHaveLength(1);
  });

  it('passes a second refusal on', async () => {
    const { files, opened } = setup();
    const channel = opened();
    channel.refuseSends = 2;
    await expect(files.send(PEER, new Uint8Array(BLOCK), yes)).rejects.toThrow('send queue is full');
    expect(channel.sent).toEqual([]);
  });

  it('passes a refusal on at once when the transfer stopped meanwhile', async () => {
    const { files, opened } = setup();
    const channel = opened();
    let active = true;
    channel.send = () => {
      active = false;
      throw new DOMException('send queue is full', 'OperationError');
    };
    await expect(files.send(PEER, new Uint8Array(1), () => active)).rejects.toThrow('send queue is full');
  });

  it('sends a block too large for the high-water mark once the buffer is down to the low-water mark', async () => {
    const { files, connection, opened } = setup();
    connection.sctp = null;
    const channel = opened();
    await files.send(PEER, new Uint8Array(8 * MiB), yes);
    channel.bufferedAmount = 3 * MiB;
    const sent = files.send(PEER, new Uint8Array(8 * MiB), yes);
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.sent).toHaveLength(1);
    channel.drainTo(MiB);
    await sent;
    expect(channel.sent).toHaveLength(2);
  });
});

describe('FileBulkChannels: open', () => {
  it('makes the channel once a connection handed on while connecting is connected, and none on one replaced meanwhile', () => {
    const { peers, connection, files, channel } = setup();
    connection.connectionState = 'connecting';
    files.open(PEER);
    expect(connection.channels).toEqual([]);
    connection.changeState('connected');
    expect(channel().id).toBe(42);
    expect(files.getChannel(PEER)).toBe(channel());

    const replaced = peers.set(PEER);
    replaced.connectionState = 'connecting';
    files.open(PEER);
    const newest = peers.set(PEER);
    newest.connectionState = 'connecting';
    replaced.changeState('connected');
    expect(replaced.channels).toEqual([]);
    files.open(PEER);
    newest.changeState('connected');
    expect(files.getChannel(PEER)).toBe(channel(newest));
  });

  it('waits no more once the peer is closed', () => {
    const { connection, files } = setup();
    connection.connectionState = 'connecting';
    files.open(PEER);
    files.close(PEER);
    connection.changeState('connected');
    expect(connection.channels).toEqual([]);
  });
});
