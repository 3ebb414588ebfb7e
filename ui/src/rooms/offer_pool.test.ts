// The room package's pool of ready offers, as installed: a connection whose offer
// went out unanswered, or sat in the pool past the offer's time-to-live, is never
// offered again with an ICE restart (after the rollback that restart needs, the
// browser's next offer of such a connection has no media section, so ICE never
// starts and the peer that answers it never connects). The pool's connections are
// stand-ins that record how their offers were asked for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

interface PoolPeer {
  id: number;
  created: number;
  isDead: boolean;
  connection: { remoteDescription: null };
  restarts: number;
  getOffer: (restartIce?: boolean) => Promise<{ type: 'offer'; sdp: string }>;
  setHandlers: () => void;
  destroy: () => void;
}

interface Pool {
  warmup: () => void;
  destroy: () => void;
  checkout: (n: number, lease: boolean, encrypt: (peer: PoolPeer) => Promise<string>) => Promise<{ peer: PoolPeer; reclaim?: () => void }[]>;
  recycle: (peer: PoolPeer) => void;
}

const dist = new URL('../../node_modules/@trystero-p2p/core/dist/', import.meta.url);
const { OfferPool, offerTtl } = (await import(/* @vite-ignore */ new URL('offer-pool.mjs', dist).href)) as {
  OfferPool: new (make: () => PoolPeer) => Pool;
  offerTtl: number;
};
// How long a leased offer waits for its answer before it returns to the pool.
const LEASE_MS = 180_000;

class Rig {
  made: PoolPeer[] = [];
  pool = new OfferPool(() => this.make());

  make(): PoolPeer {
    const peer: PoolPeer = {
      id: this.made.length,
      created: Date.now(),
      isDead: false,
      connection: { remoteDescription: null },
      restarts: 0,
      getOffer: async (restartIce = false) => {
        if (restartIce) peer.restarts += 1;
        return { type: 'offer', sdp: `offer-${peer.id}` };
      },
      setHandlers: () => undefined,
      destroy: () => void (peer.isDead = true),
    };
    this.made.push(peer);
    return peer;
  }

  // The room's own use: the offer as the room would send it.
  checkout(n: number, lease = false) {
    return this.pool.checkout(n, lease, async (peer) => (await peer.getOffer(Date.now() - peer.created > offerTtl)).sdp);
  }
}

describe('the room package offer pool', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[string, (rig: Rig) => Promise<PoolPeer[]>]>([
    [
      'a pooled offer past its time-to-live',
      async (rig) => {
        await vi.advanceTimersByTimeAsync(offerTtl + 1000);
        return (await rig.checkout(3)).map((record) => record.peer);
      },
    ],
    [
      'an offer sent and left unanswered',
      async (rig) => {
        const [record] = await rig.checkout(1);
        rig.pool.recycle(record!.peer);
        await vi.advanceTimersByTimeAsync(0);
        return (await rig.checkout(20)).map((entry) => entry.peer);
      },
    ],
    [
      'a leased offer whose answer never came',
      async (rig) => {
        await rig.checkout(2, true);
        await vi.advanceTimersByTimeAsync(LEASE_MS + 1000);
        return (await rig.checkout(20)).map((record) => record.peer);
      },
    ],
  ])('%s is replaced by a fresh connection, never offered again with an ICE restart', async (_, scenario) => {
    const rig = new Rig();
    rig.pool.warmup();
    const handedOut = await scenario(rig);
    expect(rig.made.filter((peer) => peer.restarts > 0).map((peer) => peer.id)).toEqual([]);
    // Every connection handed out now is alive and younger than the offer's time-to-live.
    expect(handedOut.every((peer) => !peer.isDead && Date.now() - peer.created <= offerTtl)).toBe(true);
    // What was replaced is closed, not left open beside its replacement.
    const live = rig.made.filter((peer) => !peer.isDead);
    expect(live.length).toBeLessThanOrEqual(20 + handedOut.length);
    rig.pool.destroy();
    expect(rig.made.filter((peer) => !peer.isDead && !handedOut.includes(peer))).toEqual([]);
  });
});
