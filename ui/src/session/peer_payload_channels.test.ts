import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakePeerConnection, FakePeers, type FakeDataChannel } from '../../test/support/fake_data_channels';
import { ChannelSetRegistry } from '../media/negotiated_channels';
import { PeerPayloadChannels, type PayloadKind } from './peer_payload_channels';

const PEER = 'peer-a';
const LABELS: Record<PayloadKind, string> = {
  profile: 'peer_profile_v1',
  tunnel: 'peer_tunnel_v1',
  datagram: 'peer_datagram_v1',
  input: 'peer_input_v1',
};

interface Received {
  peer: string;
  kind: PayloadKind;
  bytes: number[];
}

function setup() {
  const peers = new FakePeers();
  const connection = peers.set(PEER);
  const registry = new ChannelSetRegistry();
  const received: Received[] = [];
  const channels = new PeerPayloadChannels(
    peers.get,
    (peer, kind, bytes) => received.push({ peer, kind, bytes: [...bytes] }),
    { registry },
  );
  const channel = (kind: PayloadKind, on: FakePeerConnection = connection): FakeDataChannel => on.channel(LABELS[kind]);
  const openAll = (on: FakePeerConnection = connection) => on.channels.forEach((made) => made.readyState === 'connecting' && made.open());
  return { peers, connection, registry, received, channels, channel, openAll };
}

const bytes = (size: number, fill = 1) => new Uint8Array(size).fill(fill);
const yes = () => true;

describe('PeerPayloadChannels: opening', () => {
  it('makes the four channels in order, negotiated with the ids and options of each kind', () => {
    const { channels, connection } = setup();
    channels.ensure(PEER);
    expect(
      connection.channels.map((made) => ({
        label: made.label,
        init: made.init,
        binaryType: made.binaryType,
        low: made.bufferedAmountLowThreshold,
      })),
    ).toEqual([
      { label: 'peer_profile_v1', init: { negotiated: true, id: 43, ordered: true }, binaryType: 'arraybuffer', low: 65536 },
      { label: 'peer_tunnel_v1', init: { negotiated: true, id: 44, ordered: true }, binaryType: 'arraybuffer', low: 32768 },
      {
        label: 'peer_datagram_v1',
        init: { negotiated: true, id: 45, ordered: false, maxRetransmits: 0 },
        binaryType: 'arraybuffer',
        low: 8192,
      },
      {
        label: 'peer_input_v1',
        init: { negotiated: true, id: 46, ordered: false, maxRetransmits: 2 },
        binaryType: 'arraybuffer',
        low: 16384,
      },
    ]);
  });

  it.each(['new', 'connecting', 'disconnected', 'failed', 'closed'] as RTCPeerConnectionState[])(
    'opens nothing while the connection is %s',
    (state) => {
      const { channels, connection } = setup();
      connection.connectionState = state;
      channels.ensure(PEER);
      expect(connection.channels).toEqual([]);
      expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(false);
    },
  );

  it('opens nothing for a peer without a connection', () => {
    const { channels } = setup();
    expect(() => channels.ensure('nobody')).not.toThrow();
    expect(channels.available('nobody', 'tunnel')).toBe(false);
  });

  it('keeps the channels on a second ensure for the same connection and replaces them for a new one', () => {
    const { channels, connection, peers, channel, openAll } = setup();
    channels.ensure(PEER);
    const first = channels.getChannel(PEER, 'tunnel');
    channels.ensure(PEER);
    expect(connection.channels).toHaveLength(4);
    expect(channels.getChannel(PEER, 'tunnel')).toBe(first);

    const next = peers.set(PEER);
    channels.ensure(PEER);
    expect(connection.channels.every((made) => made.readyState === 'closed')).toBe(true);
    expect(next.channels).toHaveLength(4);
    openAll(next);
    expect(channels.available(PEER, 'tunnel')).toBe(true);
    expect(channels.getChannel(PEER, 'tunnel')).toBe(channel('tunnel', next));
  });

  it('is not available once the room gives the peer another connection, before any ensure', () => {
    const { channels, peers, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    expect(channels.available(PEER, 'input')).toBe(true);
    peers.set(PEER);
    expect(channels.available(PEER, 'input')).toBe(false);
    expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(false);
  });
});

describe('PeerPayloadChannels: open', () => {
  it('opens the four channels once a connection handed on while connecting is connected, not after a close', () => {
    const { channels, connection, peers } = setup();
    connection.connectionState = 'connecting';
    channels.open(PEER);
    expect(connection.channels).toEqual([]);
    connection.changeState('connected');
    expect(connection.channels.map((made) => made.id)).toEqual([43, 44, 45, 46]);

    const later = peers.set(PEER);
    later.connectionState = 'connecting';
    channels.open(PEER);
    channels.close(PEER);
    later.changeState('connected');
    expect(later.channels).toEqual([]);
  });
});

describe('PeerPayloadChannels: one set per connection', () => {
  it('gives a second binding on the same connection no channels until the first closes its own', async () => {
    const { channels, peers, registry, connection, openAll } = setup();
    const second = new PeerPayloadChannels(peers.get, () => undefined, { registry });
    channels.ensure(PEER);
    second.ensure(PEER);
    openAll();
    expect(connection.channels).toHaveLength(4);
    expect(second.available(PEER, 'input')).toBe(false);
    expect(second.sendFast(PEER, 'input', bytes(1))).toBe(false);
    await expect(second.send(PEER, 'tunnel', bytes(1), yes)).resolves.toBe(false);

    channels.closeAll();
    second.ensure(PEER);
    expect(connection.channels).toHaveLength(8);
    openAll();
    expect(second.sendFast(PEER, 'input', bytes(1))).toBe(true);
  });

  it('makes new channels on the same connection after closeAll', () => {
    const { channels, connection, openAll } = setup();
    channels.ensure(PEER);
    channels.closeAll();
    channels.ensure(PEER);
    openAll();
    expect(connection.channels).toHaveLength(8);
    expect(channels.available(PEER, 'tunnel')).toBe(true);
  });

  it('survives an engine that refuses a stream id in use, and opens once it is free', () => {
    const { channels, connection, openAll } = setup();
    const foreign = connection.createDataChannel('other', { negotiated: true, id: 45 });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(() => channels.ensure(PEER)).not.toThrow();
    warn.mockRestore();
    expect(channels.getChannel(PEER, 'profile')).toBeUndefined();
    expect(connection.channels.filter((made) => made !== foreign).every((made) => made.readyState === 'closed')).toBe(true);
    foreign.close();
    channels.ensure(PEER);
    openAll();
    expect(channels.available(PEER, 'datagram')).toBe(true);
  });
});

describe('PeerPayloadChannels: receiving', () => {
  it('hands binary messages of the current set to the callback and nothing else', () => {
    const { channels, channel, peers, received, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    channel('input').receive(new Uint8Array([1, 2]).buffer);
    channel('tunnel').receive('text is ignored');
    channel('datagram').receive(new Uint8Array([3]).buffer);
    const old = channel('datagram');
    peers.set(PEER);
    old.receive(new Uint8Array([4]).buffer);
    channels.ensure(PEER);
    old.receive(new Uint8Array([5]).buffer);
    expect(received).toEqual([
      { peer: PEER, kind: 'input', bytes: [1, 2] },
      { peer: PEER, kind: 'datagram', bytes: [3] },
    ]);
  });

  it('drops messages of a closed set', () => {
    const { channels, channel, received, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const tunnel = channel('tunnel');
    channels.close(PEER);
    tunnel.receive(new Uint8Array([1]).buffer);
    expect(received).toEqual([]);
  });
});

describe('PeerPayloadChannels: sendFast', () => {
  // [what, kind, buffered before, message size, reported largest message, result]
  it.each([
    ['within every limit', 'input', 0, 100, 262144, true],
    ['of exactly the largest message', 'tunnel', 0, 262144, 262144, true],
    ['one byte over the largest message', 'tunnel', 0, 262145, 262144, false],
    ['over 65536 without a reported largest message', 'tunnel', 0, 65537, 0, false],
    ['of 65536 without a reported largest message', 'tunnel', 0, 65536, 0, true],
    ['a datagram with 8192 buffered', 'datagram', 8192, 10, 262144, true],
    ['a datagram with 8193 buffered', 'datagram', 8193, 10, 262144, false],
    ['an input with 16384 buffered', 'input', 16384, 10, 262144, true],
    ['an input with 16385 buffered', 'input', 16385, 10, 262144, false],
    ['a tunnel message with 16385 buffered', 'tunnel', 16385, 10, 262144, false],
  ] as [string, PayloadKind, number, number, number, boolean][])('a message %s', (_what, kind, buffered, size, largest, result) => {
    const { channels, channel, connection, openAll } = setup();
    connection.sctp = largest === 0 ? null : { maxMessageSize: largest };
    channels.ensure(PEER);
    openAll();
    channel(kind).bufferedAmount = buffered;
    expect(channels.sendFast(PEER, kind, bytes(size))).toBe(result);
    expect(channel(kind).sent).toHaveLength(result ? 1 : 0);
  });

  it('answers false while the channel connects, after it closed, and when the engine throws', () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(false);
    openAll();
    channel('input').refuseSends = 1;
    expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(false);
    expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(true);
    channel('input').close();
    expect(channels.sendFast(PEER, 'input', bytes(1))).toBe(false);
  });
});

describe('PeerPayloadChannels: queued send', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('drops a datagram while the channel still connects and reports it sent', async () => {
    const { channels, channel } = setup();
    channels.ensure(PEER);
    await expect(channels.send(PEER, 'datagram', bytes(10), yes)).resolves.toBe(true);
    channel('datagram').open();
    expect(channel('datagram').sent).toEqual([]);
  });

  it('waits for a connecting channel to open, then sends', async () => {
    const { channels, channel } = setup();
    channels.ensure(PEER);
    const sent = channels.send(PEER, 'tunnel', bytes(10), yes);
    await vi.advanceTimersByTimeAsync(5000);
    channel('tunnel').open();
    await expect(sent).resolves.toBe(true);
    expect(channel('tunnel').sent).toHaveLength(1);
  });

  it.each([
    ['never opens within 10 s', (_made: FakeDataChannel) => vi.advanceTimersByTimeAsync(10000)],
    ['closes while connecting', async (made: FakeDataChannel) => made.close()],
    ['fails while connecting', async (made: FakeDataChannel) => made.fail()],
  ])('fails with "Peer payload channel closed" when the channel %s', async (_what, happen) => {
    const { channels, channel } = setup();
    channels.ensure(PEER);
    const sent = channels.send(PEER, 'input', bytes(10), yes);
    const outcome = expect(sent).rejects.toThrow('Peer payload channel closed');
    await vi.advanceTimersByTimeAsync(0);
    await happen(channel('input'));
    await outcome;
  });

  it('answers false without channels and for a message over the largest one', async () => {
    const { channels, openAll } = setup();
    await expect(channels.send(PEER, 'tunnel', bytes(10), yes)).resolves.toBe(false);
    channels.ensure(PEER);
    openAll();
    await expect(channels.send(PEER, 'tunnel', bytes(262145), yes)).resolves.toBe(false);
    await expect(channels.send(PEER, 'tunnel', bytes(262144), yes)).resolves.toBe(true);
  });

  it('fails with "Peer payload channel unavailable" on a closed channel', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    channel('tunnel').close();
    await expect(channels.send(PEER, 'tunnel', bytes(1), yes)).rejects.toThrow('Peer payload channel unavailable');
  });

  it('keeps the order of one kind while the first send waits for room', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const tunnel = channel('tunnel');
    tunnel.bufferedAmount = 65537;
    const results = [1, 2, 3].map((fill) => channels.send(PEER, 'tunnel', bytes(4, fill), yes));
    await vi.advanceTimersByTimeAsync(100);
    expect(tunnel.sent).toEqual([]);
    tunnel.drainTo(32768);
    await expect(Promise.all(results)).resolves.toEqual([true, true, true]);
    expect(tunnel.sent.map((message) => message[0])).toEqual([1, 2, 3]);
  });

  it('waits until the buffer is down to the low-water mark and fails after 10 s without it', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const input = channel('input');
    input.bufferedAmount = 40000;
    const sent = channels.send(PEER, 'input', bytes(1), yes);
    const outcome = expect(sent).rejects.toThrow('Peer payload channel closed');
    await vi.advanceTimersByTimeAsync(0);
    input.drainTo(20000);
    await vi.advanceTimersByTimeAsync(10000);
    await outcome;
    expect(input.sent).toEqual([]);
  });

  it('uses the given buffer limit, and one below the low-water mark waits only down to the mark', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const tunnel = channel('tunnel');
    tunnel.bufferedAmount = 1000;
    await expect(channels.send(PEER, 'tunnel', bytes(1), yes, 0)).resolves.toBe(true);
    tunnel.bufferedAmount = 50000;
    const sent = channels.send(PEER, 'tunnel', bytes(1), yes, 40000);
    await vi.advanceTimersByTimeAsync(100);
    expect(tunnel.sent).toHaveLength(1);
    tunnel.drainTo(30000);
    await expect(sent).resolves.toBe(true);
  });

  it('drops a datagram that does not fit beside what is buffered, and sends one that does', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const datagram = channel('datagram');
    datagram.bufferedAmount = 16000;
    await expect(channels.send(PEER, 'datagram', bytes(385), yes)).resolves.toBe(true);
    expect(datagram.sent).toEqual([]);
    await expect(channels.send(PEER, 'datagram', bytes(384), yes)).resolves.toBe(true);
    expect(datagram.sent).toHaveLength(1);
  });

  it('fails the 1025th waiting send of one kind at once, and takes sends again once the queue drains', async () => {
    const { channels, channel, openAll } = setup();
    channels.ensure(PEER);
    const waiting = Array.from({ length: 1024 }, () => channels.send(PEER, 'tunnel', bytes(1), yes));
    await expect(channels.send(PEER, 'tunnel', bytes(1), yes)).rejects.toThrow('Peer payload queue is full');
    const other = channels.send(PEER, 'input', bytes(1), yes);
    openAll();
    await expect(Promise.all(waiting)).resolves.toHaveLength(1024);
    await expect(other).resolves.toBe(true);
    await expect(channels.send(PEER, 'tunnel', bytes(1), yes)).resolves.toBe(true);
    expect(channel('tunnel').sent).toHaveLength(1025);
  });

  it('runs the next send after a failed one, and fails a send no longer wanted or for a replaced set', async () => {
    const { channels, channel, peers, openAll } = setup();
    channels.ensure(PEER);
    openAll();
    const tunnel = channel('tunnel');
    const unwanted = channels.send(PEER, 'tunnel', bytes(1, 1), () => false);
    const wanted = channels.send(PEER, 'tunnel', bytes(1, 2), yes);
    await expect(unwanted).rejects.toThrow('Peer unavailable');
    await expect(wanted).resolves.toBe(true);
    expect(tunnel.sent.map((message) => message[0])).toEqual([2]);

    tunnel.bufferedAmount = 70000;
    const blocked = expect(channels.send(PEER, 'tunnel', bytes(1), yes)).rejects.toThrow('Peer payload channel closed');
    const behind = expect(channels.send(PEER, 'tunnel', bytes(1), yes)).rejects.toThrow('Peer unavailable');
    await vi.advanceTimersByTimeAsync(0);
    peers.set(PEER);
    channels.ensure(PEER);
    await blocked;
    await behind;
    expect(tunnel.sent).toHaveLength(1);
  });
});
