// The file channel of a room binding: one pre-negotiated data channel per peer on
// the room peer connection, beside the room layer's own channel, so that file
// contents neither queue behind control messages nor block them. Blocks are sent
// with back-pressure (below a high-water mark, resumed at a low-water mark).
//
// The channel is ordered (and reliable): the receiver writes each block at the next
// offset of its file, so blocks must arrive in the order they were sent.
import type { FileBulkPort } from '../session/channel_ports';
import {
  ConnectedWaits,
  browserTimers,
  pageChannelSets,
  reportedMaxMessageSize,
  waitForChannelEvent,
  type ChannelSetRegistry,
  type ChannelTimers,
} from './negotiated_channels';

export const FILE_CHANNEL_LABEL = 'chat_file_bulk_v1';
export const FILE_CHANNEL_ID = 42;
export const FILE_CHANNEL_LOW_WATER_MARK = 1024 * 1024;
export const FILE_CHANNEL_HIGH_WATER_MARK = 8 * 1024 * 1024;
export const FILE_CHANNEL_WAIT_MS = 10000;

type GetConnection = (peerId: string) => RTCPeerConnection | undefined;
type OnPacket = (peerId: string, bytes: Uint8Array) => void;

export interface FileBulkChannelsOptions {
  registry?: ChannelSetRegistry;
  timers?: ChannelTimers;
}

interface Entry {
  connection: RTCPeerConnection;
  channel: RTCDataChannel;
}

export class FileBulkChannels implements FileBulkPort {
  private readonly entries = new Map<string, Entry>();
  private readonly waits = new ConnectedWaits();
  private readonly registry: ChannelSetRegistry;
  private readonly timers: ChannelTimers;

  constructor(
    private readonly getConnection: GetConnection,
    private readonly onPacket: OnPacket,
    options: FileBulkChannelsOptions = {},
  ) {
    this.registry = options.registry ?? pageChannelSets;
    this.timers = options.timers ?? browserTimers;
  }

  // The peer's channel on its current connection, made when there is none; nothing
  // when another binding owns this connection's file channel (or the engine refused
  // the stream id). Throws "Peer unavailable" without a connected connection.
  ensure(peerId: string): RTCDataChannel | undefined {
    const connection = this.getConnection(peerId);
    if (connection === undefined || connection.connectionState !== 'connected') throw new Error('Peer unavailable');
    const valid = this.getChannel(peerId);
    if (valid !== undefined) return valid;
    this.close(peerId);
    if (!this.registry.claim(connection, 'file', this)) return undefined;
    let channel: RTCDataChannel;
    try {
      channel = connection.createDataChannel(FILE_CHANNEL_LABEL, { negotiated: true, id: FILE_CHANNEL_ID, ordered: true });
      channel.binaryType = 'arraybuffer';
      channel.bufferedAmountLowThreshold = FILE_CHANNEL_LOW_WATER_MARK;
    } catch (error) {
      this.registry.release(connection, 'file', this);
      console.warn('[P2P/Files] File data channel unavailable', error);
      return undefined;
    }
    const entry: Entry = { connection, channel };
    this.entries.set(peerId, entry);
    channel.addEventListener('message', (event: MessageEvent) => {
      if (this.entries.get(peerId) !== entry || this.getConnection(peerId) !== connection) return;
      if (event.data instanceof ArrayBuffer) this.onPacket(peerId, new Uint8Array(event.data));
    });
    channel.addEventListener('close', () => {
      if (this.entries.get(peerId) !== entry) return;
      this.entries.delete(peerId);
      this.registry.release(connection, 'file', this);
    });
    return channel;
  }

  // Makes the peer's channel on its current connection now, or once that connection is
  // connected (while it is still the peer's). The receiving side must have made it for
  // the blocks the other side sends to arrive.
  open(peerId: string): void {
    const connection = this.getConnection(peerId);
    if (connection === undefined) return;
    this.waits.open(peerId, connection, () => {
      if (this.getConnection(peerId) === connection) this.ensure(peerId);
    });
  }

  // The valid channel: the room still gives the entry's connection and it is not closed.
  getChannel(peerId: string): RTCDataChannel | undefined {
    const entry = this.entries.get(peerId);
    if (entry === undefined || entry.channel.readyState === 'closed') return undefined;
    return this.getConnection(peerId) === entry.connection ? entry.channel : undefined;
  }

  // The open channel, after waiting for it to open.
  async ready(peerId: string): Promise<RTCDataChannel> {
    const unavailable = 'File data channel unavailable';
    const channel = this.getChannel(peerId);
    if (channel === undefined) throw new Error(unavailable);
    if (channel.readyState !== 'open') {
      await waitForChannelEvent(channel, 'open', this.wait(() => channel.readyState === 'open'));
    }
    if (this.getChannel(peerId) !== channel || channel.readyState !== 'open') throw new Error(unavailable);
    return channel;
  }

  // Sends one block once it fits below the high-water mark; `isActive` answers
  // whether the transfer still runs.
  async send(peerId: string, bytes: Uint8Array, isActive: () => boolean): Promise<void> {
    const channel = await this.ready(peerId);
    const entry = this.entries.get(peerId);
    const limit = entry === undefined ? undefined : reportedMaxMessageSize(entry.connection);
    if (limit !== undefined && bytes.byteLength > limit) throw new Error('File block exceeds WebRTC message limit');
    const lowWater = this.wait(() => channel.bufferedAmount <= FILE_CHANNEL_LOW_WATER_MARK);
    // Above the low-water mark only: a block too large to fit even then goes out
    // once the buffer is down to the mark, as nothing would wake a longer wait.
    while (
      channel.bufferedAmount + bytes.byteLength >= FILE_CHANNEL_HIGH_WATER_MARK &&
      channel.bufferedAmount > FILE_CHANNEL_LOW_WATER_MARK
    ) {
      await waitForChannelEvent(channel, 'bufferedamountlow', lowWater);
    }
    const stillSending = () => {
      if (!isActive() || this.getChannel(peerId) !== channel || channel.readyState !== 'open') {
        throw new Error('File transfer no longer active');
      }
    };
    stillSending();
    const block = bytes as Uint8Array<ArrayBuffer>;
    try {
      channel.send(block);
    } catch (error) {
      if (channel.readyState !== 'open' || !isActive()) throw error;
      await waitForChannelEvent(channel, 'bufferedamountlow', lowWater);
      stillSending();
      channel.send(block);
    }
  }

  close(peerId: string): void {
    this.waits.cancel(peerId);
    const entry = this.entries.get(peerId);
    if (entry === undefined) return;
    this.entries.delete(peerId);
    try {
      entry.channel.close();
    } catch {
      // already gone
    }
    this.registry.release(entry.connection, 'file', this);
  }

  closeAll(): void {
    this.waits.cancelAll();
    for (const peerId of [...this.entries.keys()]) this.close(peerId);
  }

  private wait(satisfied: () => boolean) {
    return {
      satisfied,
      timeoutMs: FILE_CHANNEL_WAIT_MS,
      timers: this.timers,
      closedText: 'File data channel closed',
      timeoutText: 'File data channel timed out',
    };
  }
}
