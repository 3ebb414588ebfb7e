// What the page's pre-negotiated data channels (the file channel and the payload
// channels) share: who owns a connection's channel set, the connection's largest
// message, and waiting for a channel event with a deadline.
//
// A negotiated stream id can exist once per connection, and the room layer hands
// the same connection to every room that two peers share (a host room and a viewer
// room of two devices controlling each other). So each set belongs to the
// connection: the first binding that opens it owns it until it closes it, and any
// other binding on that connection gets no channels of that set.

export type ChannelSetKind = 'file' | 'payload';

export class ChannelSetRegistry {
  // Connection → set → owning binding. Weak: a connection that goes away takes its
  // claims with it.
  private readonly owners = new WeakMap<object, Map<ChannelSetKind, object>>();

  // True when `owner` now holds the set on the connection (it was free or already
  // its own).
  claim(connection: object, set: ChannelSetKind, owner: object): boolean {
    let sets = this.owners.get(connection);
    if (sets === undefined) {
      sets = new Map();
      this.owners.set(connection, sets);
    }
    const current = sets.get(set);
    if (current !== undefined && current !== owner) return false;
    sets.set(set, owner);
    return true;
  }

  // Gives the set up; only its owner can.
  release(connection: object, set: ChannelSetKind, owner: object): void {
    const sets = this.owners.get(connection);
    if (sets?.get(set) === owner) sets.delete(set);
  }
}

// The page's one registry: claims are state of the connections themselves, so every
// binding of the page must consult the same one.
export const pageChannelSets = new ChannelSetRegistry();

// Per peer, at most one wait for its connection to report "connected": the room can
// hand a peer on while its connection still reports another state, and the channels
// made on it then must not be forgotten. A wait for another connection of the peer
// replaces the earlier one; a connection that fails or closes ends its wait.
export class ConnectedWaits {
  private readonly waits = new Map<string, { connection: RTCPeerConnection; stop: () => void }>();

  // Runs `run` now when the connection is connected, else once it is.
  open(peerId: string, connection: RTCPeerConnection, run: () => void): void {
    const waiting = this.waits.get(peerId);
    if (waiting?.connection === connection && connection.connectionState !== 'connected') return;
    this.cancel(peerId);
    if (connection.connectionState === 'connected') {
      run();
      return;
    }
    const onChange = () => {
      const state = connection.connectionState;
      if (state !== 'connected' && state !== 'closed' && state !== 'failed') return;
      this.cancel(peerId);
      if (state === 'connected') run();
    };
    connection.addEventListener('connectionstatechange', onChange);
    this.waits.set(peerId, { connection, stop: () => connection.removeEventListener('connectionstatechange', onChange) });
  }

  cancel(peerId: string): void {
    this.waits.get(peerId)?.stop();
    this.waits.delete(peerId);
  }

  cancelAll(): void {
    for (const peerId of [...this.waits.keys()]) this.cancel(peerId);
  }
}

// The connection's largest message as its SCTP transport reports it, or nothing.
export function reportedMaxMessageSize(connection: RTCPeerConnection): number | undefined {
  try {
    const size = connection.sctp?.maxMessageSize;
    return typeof size === 'number' && size > 0 ? size : undefined;
  } catch {
    return undefined;
  }
}

export interface ChannelTimers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export const browserTimers: ChannelTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

export interface ChannelWait {
  // Already there: resolve without waiting.
  satisfied: () => boolean;
  timeoutMs: number;
  timers: ChannelTimers;
  closedText: string;
  timeoutText: string;
}

// Resolves on `event` (at once when `satisfied`), rejects with `closedText` when the
// channel is closed or closes or fails meanwhile, and with `timeoutText` after
// `timeoutMs`; the listeners and the timer are removed whichever comes first.
export function waitForChannelEvent(
  channel: RTCDataChannel,
  event: 'open' | 'bufferedamountlow',
  wait: ChannelWait,
): Promise<void> {
  if (wait.satisfied()) return Promise.resolve();
  if (channel.readyState === 'closed') return Promise.reject(new Error(wait.closedText));
  return new Promise<void>((resolve, reject) => {
    const finish = (error?: Error) => {
      channel.removeEventListener(event, onEvent);
      channel.removeEventListener('close', onClosed);
      channel.removeEventListener('error', onClosed);
      wait.timers.clearTimeout(timer);
      if (error === undefined) resolve();
      else reject(error);
    };
    const onEvent = () => finish();
    const onClosed = () => finish(new Error(wait.closedText));
    channel.addEventListener(event, onEvent);
    channel.addEventListener('close', onClosed);
    channel.addEventListener('error', onClosed);
    const timer = wait.timers.setTimeout(() => finish(new Error(wait.timeoutText)), wait.timeoutMs);
  });
}
