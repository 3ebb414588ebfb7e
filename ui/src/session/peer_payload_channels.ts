// The four pre-negotiated payload channels two peers of a session open on their room
// peer connection, beside the room layer's own channel: remote input, cursor sync
// and tunnel packets travel here so that they never queue behind chat and control.
// A lossy fast send (one attempt, no waiting) and an ordered, flow-controlled send
// with a bounded queue per kind and peer.
import {
  ConnectedWaits,
  browserTimers,
  pageChannelSets,
  reportedMaxMessageSize,
  waitForChannelEvent,
  type ChannelSetRegistry,
  type ChannelTimers,
} from '../media/negotiated_channels';
import type { PayloadKind, PeerPayloadPort } from './channel_ports';

export type { PayloadKind };

export interface PayloadChannelTraits {
  label: string;
  id: number;
  ordered: boolean;
  // Retransmissions of an unordered message; unlimited when absent.
  maxRetransmits?: number;
  bufferLimit: number;
}

// In creation order; the ids are the negotiated stream ids, the same on both peers.
export const PAYLOAD_CHANNELS: Readonly<Record<PayloadKind, PayloadChannelTraits>> = {
  profile: { label: 'peer_profile_v1', id: 43, ordered: true, bufferLimit: 131072 },
  tunnel: { label: 'peer_tunnel_v1', id: 44, ordered: true, bufferLimit: 65536 },
  datagram: { label: 'peer_datagram_v1', id: 45, ordered: false, maxRetransmits: 0, bufferLimit: 16384 },
  input: { label: 'peer_input_v1', id: 46, ordered: false, maxRetransmits: 2, bufferLimit: 32768 },
};
export const PAYLOAD_KINDS = Object.keys(PAYLOAD_CHANNELS) as PayloadKind[];

// A connection that reports no largest message.
export const DEFAULT_MAX_MESSAGE_BYTES = 65536;
export const MAX_QUEUED_SENDS = 1024;
export const PAYLOAD_WAIT_MS = 10000;
const FAST_SEND_BUFFER_LIMIT = { datagram: 8192, other: 16384 };

const lowWaterMark = (kind: PayloadKind) => PAYLOAD_CHANNELS[kind].bufferLimit / 2;

type GetConnection = (peerId: string) => RTCPeerConnection | undefined;
type OnPayload = (peerId: string, kind: PayloadKind, bytes: Uint8Array) => void;

export interface PeerPayloadChannelsOptions {
  registry?: ChannelSetRegistry;
  timers?: ChannelTimers;
}

interface PeerRecord {
  connection: RTCPeerConnection;
  channels: Record<PayloadKind, RTCDataChannel>;
  // Per kind: the end of the queued sends, and how many wait or run.
  tails: Record<PayloadKind, Promise<unknown>>;
  queued: Record<PayloadKind, number>;
}

const perKind = <T>(make: (kind: PayloadKind) => T) =>
  Object.fromEntries(PAYLOAD_KINDS.map((kind) => [kind, make(kind)])) as Record<PayloadKind, T>;

export class PeerPayloadChannels implements PeerPayloadPort {
  private readonly records = new Map<string, PeerRecord>();
  private readonly waits = new ConnectedWaits();
  private readonly registry: ChannelSetRegistry;
  private readonly timers: ChannelTimers;

  constructor(
    private readonly getConnection: GetConnection,
    private readonly onPayload: OnPayload,
    options: PeerPayloadChannelsOptions = {},
  ) {
    this.registry = options.registry ?? pageChannelSets;
    this.timers = options.timers ?? browserTimers;
  }

  // Opens the four channels once the peer's connection is connected, unless this
  // connection already has them (here, or in another binding that owns them).
  ensure(peerId: string): void {
    const connection = this.getConnection(peerId);
    if (connection === undefined || connection.connectionState !== 'connected') return;
    const existing = this.records.get(peerId);
    if (existing?.connection === connection) return;
    if (existing !== undefined) this.close(peerId);
    if (!this.registry.claim(connection, 'payload', this)) return;
    const made: Partial<Record<PayloadKind, RTCDataChannel>> = {};
    try {
      for (const kind of PAYLOAD_KINDS) {
        const traits = PAYLOAD_CHANNELS[kind];
        const channel = connection.createDataChannel(traits.label, {
          negotiated: true,
          id: traits.id,
          ordered: traits.ordered,
          ...(traits.maxRetransmits === undefined ? {} : { maxRetransmits: traits.maxRetransmits }),
        });
        channel.binaryType = 'arraybuffer';
        channel.bufferedAmountLowThreshold = lowWaterMark(kind);
        made[kind] = channel;
      }
    } catch (error) {
      // The engine refused a stream id (still in use while an old channel closes, or
      // the connection is closing): no channels now; the next `ensure` tries again.
      for (const channel of Object.values(made)) channel.close();
      this.registry.release(connection, 'payload', this);
      console.warn('[P2P/Payload] Payload channels unavailable', error);
      return;
    }
    const record: PeerRecord = {
      connection,
      channels: made as Record<PayloadKind, RTCDataChannel>,
      tails: perKind(() => Promise.resolve()),
      queued: perKind(() => 0),
    };
    this.records.set(peerId, record);
    for (const kind of PAYLOAD_KINDS) {
      record.channels[kind].addEventListener('message', (event: MessageEvent) => {
        if (this.records.get(peerId) !== record || this.getConnection(peerId) !== record.connection) return;
        if (event.data instanceof ArrayBuffer) this.onPayload(peerId, kind, new Uint8Array(event.data));
      });
    }
  }

  // Opens the channels now, or once the peer's current connection is connected (while
  // it is still the peer's): the receiving side must have made them for what the
  // other side sends to arrive.
  open(peerId: string): void {
    const connection = this.getConnection(peerId);
    if (connection === undefined) return;
    this.waits.open(peerId, connection, () => {
      if (this.getConnection(peerId) === connection) this.ensure(peerId);
    });
  }

  available(peerId: string, kind: PayloadKind): boolean {
    const record = this.records.get(peerId);
    return (
      record !== undefined &&
      this.getConnection(peerId) === record.connection &&
      record.channels[kind].readyState === 'open'
    );
  }

  // The channel of the peer's current set, or nothing.
  getChannel(peerId: string, kind: PayloadKind): RTCDataChannel | undefined {
    return this.records.get(peerId)?.channels[kind];
  }

  // One attempt without waiting; false means not sent (the caller takes another path).
  sendFast(peerId: string, kind: PayloadKind, bytes: Uint8Array): boolean {
    const record = this.records.get(peerId);
    if (record === undefined || !this.available(peerId, kind)) return false;
    const channel = record.channels[kind];
    if (bytes.byteLength > this.maxMessageSize(record.connection)) return false;
    const limit = kind === 'datagram' ? FAST_SEND_BUFFER_LIMIT.datagram : FAST_SEND_BUFFER_LIMIT.other;
    try {
      if (channel.bufferedAmount > limit) return false;
      channel.send(bytes as Uint8Array<ArrayBuffer>);
      return true;
    } catch {
      return false;
    }
  }

  // Queued behind the kind's earlier sends to the peer (datagrams are never
  // queued), then sent once the channel has room. Completes with false when there
  // is no channel or the message is too large; a dropped datagram counts as sent.
  send(
    peerId: string,
    kind: PayloadKind,
    bytes: Uint8Array,
    stillWanted: () => boolean,
    bufferLimit?: number,
  ): Promise<boolean> {
    const record = this.records.get(peerId);
    if (record === undefined || kind === 'datagram') return this.transmit(peerId, kind, bytes, stillWanted, bufferLimit);
    if (record.queued[kind] >= MAX_QUEUED_SENDS) return Promise.reject(new Error('Peer payload queue is full'));
    record.queued[kind] += 1;
    const turn = record.tails[kind].then(() => {
      if (this.records.get(peerId) !== record || !stillWanted()) throw new Error('Peer unavailable');
      return this.transmit(peerId, kind, bytes, stillWanted, bufferLimit);
    });
    const done = turn.finally(() => {
      record.queued[kind] -= 1;
    });
    record.tails[kind] = done.catch(() => undefined);
    return done;
  }

  close(peerId: string): void {
    this.waits.cancel(peerId);
    const record = this.records.get(peerId);
    if (record === undefined) return;
    this.records.delete(peerId);
    for (const channel of Object.values(record.channels)) {
      try {
        channel.close();
      } catch {
        // already gone
      }
    }
    this.registry.release(record.connection, 'payload', this);
  }

  closeAll(): void {
    this.waits.cancelAll();
    for (const peerId of [...this.records.keys()]) this.close(peerId);
  }

  private maxMessageSize(connection: RTCPeerConnection): number {
    return reportedMaxMessageSize(connection) ?? DEFAULT_MAX_MESSAGE_BYTES;
  }

  private async transmit(
    peerId: string,
    kind: PayloadKind,
    bytes: Uint8Array,
    stillWanted: () => boolean,
    bufferLimit: number | undefined,
  ): Promise<boolean> {
    const record = this.records.get(peerId);
    if (record === undefined) return false;
    const channel = record.channels[kind];
    const closed = 'Peer payload channel closed';
    const wait = { timeoutMs: PAYLOAD_WAIT_MS, timers: this.timers, closedText: closed, timeoutText: closed };
    if (channel.readyState === 'connecting') {
      if (kind === 'datagram') return true;
      await waitForChannelEvent(channel, 'open', { ...wait, satisfied: () => channel.readyState === 'open' });
    }
    if (!this.available(peerId, kind)) throw new Error('Peer payload channel unavailable');
    if (bytes.byteLength > this.maxMessageSize(record.connection)) return false;
    const low = lowWaterMark(kind);
    const limit = bufferLimit ?? PAYLOAD_CHANNELS[kind].bufferLimit;
    if (kind === 'datagram' && channel.bufferedAmount > 0 && channel.bufferedAmount + bytes.byteLength > limit) return true;
    // The low-water event is all there is to wait for, so a limit below the
    // low-water mark waits only down to the mark (below it nothing would wake us).
    while (channel.bufferedAmount > Math.max(limit, low)) {
      await waitForChannelEvent(channel, 'bufferedamountlow', {
        ...wait,
        satisfied: () => channel.bufferedAmount <= low,
      });
      if (channel.readyState !== 'open') throw new Error(closed);
    }
    if (!stillWanted() || this.records.get(peerId) !== record || !this.available(peerId, kind)) {
      throw new Error('Peer unavailable');
    }
    channel.send(bytes as Uint8Array<ArrayBuffer>);
    return true;
  }
}
