// When the room package gives up a peer's connection: the installed package's peer,
// on a scripted connection whose states change as a browser's do. On a starved
// machine the browser reports the connection "failed" for a moment while its ICE
// state is only "disconnected", and brings the same connection back when the checks
// are answered again; a peer closed at that moment loses an admitted session that
// would have gone on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Peer = { setHandlers: (handlers: Record<string, unknown>) => void; destroy: () => void };

const dist = new URL('../../node_modules/@trystero-p2p/core/dist/', import.meta.url);
const { getConnectedPeerHealth } = (await import(/* @vite-ignore */ new URL('shared-peer.mjs', dist).href)) as {
  getConnectedPeerHealth: (peer: unknown) => 'live' | 'transient' | 'stale';
};
const { default: makePeer } = (await import(/* @vite-ignore */ new URL('peer.mjs', dist).href)) as {
  default: (initiator: boolean, options: Record<string, unknown>) => Peer;
};

// The states a browser connection moves through, set by the test.
class ScriptedConnection extends EventTarget {
  connectionState = 'connected';
  iceConnectionState = 'connected';
  signalingState = 'stable';
  localDescription = null;
  remoteDescription = null;
  onconnectionstatechange: (() => void) | null = null;
  close() {
    this.move('closed', 'closed');
  }
  getSenders() {
    return [];
  }
  move(connection: string, ice: string) {
    const iceChanged = ice !== this.iceConnectionState;
    this.connectionState = connection;
    this.iceConnectionState = ice;
    if (iceChanged) this.dispatchEvent(new Event('iceconnectionstatechange'));
    this.onconnectionstatechange?.();
  }
}

const GRACE_MS = 5000;

// Each case: the states in turn ([connection, ice, ms spent in them]), and whether
// the peer is closed at the end.
const CASES: { name: string; steps: [string, string, number][]; closed: boolean }[] = [
  { name: 'a short lapse of the checks', steps: [['disconnected', 'disconnected', 2000], ['connected', 'connected', 10000]], closed: false },
  {
    name: 'a moment of "failed" while the checks are only late',
    steps: [['disconnected', 'disconnected', 1000], ['failed', 'disconnected', 1500], ['connected', 'connected', 10000]],
    closed: false,
  },
  { name: 'a lapse longer than the grace', steps: [['disconnected', 'disconnected', GRACE_MS + 100]], closed: true },
  { name: '"failed" that lasts past the grace', steps: [['failed', 'disconnected', GRACE_MS + 100]], closed: true },
  { name: 'ICE failed', steps: [['failed', 'failed', 0]], closed: true },
  { name: 'a transport that failed with its ICE up', steps: [['failed', 'connected', 0]], closed: true },
  { name: 'a closed connection', steps: [['closed', 'closed', 0]], closed: true },
];

describe('a room peer whose connection lapses', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each(CASES)('$name', ({ steps, closed }) => {
    let connection: ScriptedConnection | undefined;
    class Polyfill extends ScriptedConnection {
      constructor() {
        super();
        connection = this;
      }
    }
    const peer = makePeer(false, { rtcPolyfill: Polyfill, trickleIce: true });
    const close = vi.fn();
    peer.setHandlers({ close });
    for (const [state, ice, ms] of steps) {
      connection!.move(state, ice);
      vi.advanceTimersByTime(ms);
    }
    expect(close).toHaveBeenCalledTimes(closed ? 1 : 0);
    peer.destroy();
  });
});

// The shared connection's health, which decides whether a signal from the peer
// during the lapse replaces its connection.
describe('the health of a shared connection', () => {
  it.each([
    { connection: 'connected', ice: 'connected', channel: 'open', health: 'live' },
    { connection: 'disconnected', ice: 'disconnected', channel: 'open', health: 'live' },
    { connection: 'failed', ice: 'disconnected', channel: 'open', health: 'live' },
    { connection: 'failed', ice: 'failed', channel: 'open', health: 'stale' },
    { connection: 'failed', ice: 'connected', channel: 'open', health: 'stale' },
    { connection: 'closed', ice: 'closed', channel: 'closed', health: 'stale' },
    { connection: 'connecting', ice: 'checking', channel: 'connecting', health: 'transient' },
  ])('$connection, ICE $ice, channel $channel: $health', ({ connection, ice, channel, health }) => {
    const peer = { isDead: false, connection: { connectionState: connection, iceConnectionState: ice }, channel: { readyState: channel } };
    expect(getConnectedPeerHealth(peer)).toBe(health);
  });
});
