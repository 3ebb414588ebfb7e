// The room package's signalling for a peer that announces itself again while this
// side's offer to it is still out: the installed package's signal handler, fed the
// messages as a topic relay hands them over. The offering side is the one with the
// lower id, so the other peer's id sorts after every id the package makes.
//
// The order met on a loaded machine: a peer's last announcement before it left the
// room arrives after its leave, the offer it draws goes to a page no longer
// listening, and the page, joining again under the same id, announces itself while
// that offer is still counted as out. Ignored, it would wait for the offer to lapse
// while its own announcements slow to one a minute.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

interface OfferPeer {
  isDead: boolean;
  connection: { connectionState: string };
  setHandlers: (handlers: Record<string, unknown>) => void;
  signal: (signal: unknown) => Promise<void>;
  destroy: () => void;
}

type Handle = (topic: string, message: string, signalPeer: (topic: string, text: string) => void) => Promise<void>;

const dist = new URL('../../node_modules/@trystero-p2p/core/dist/', import.meta.url);
const { createSignalHandler } = (await import(/* @vite-ignore */ new URL('signal-handler.mjs', dist).href)) as {
  createSignalHandler: (ctx: Record<string, unknown>) => (relayId: number) => Handle;
};
const { selfId } = (await import(/* @vite-ignore */ new URL('utils.mjs', dist).href)) as { selfId: string };

const ROOT = 'root-topic';
const SELF = 'self-topic';
const PEER = 'z'.repeat(20);

// One side of a room on one relay: what it publishes, and a way to hand it a message.
function offeringSide() {
  const published: Record<string, string>[] = [];
  const offerPeer: OfferPeer = {
    isDead: false,
    connection: { connectionState: 'new' },
    setHandlers: () => undefined,
    signal: async () => undefined,
    destroy: () => void (offerPeer.isDead = true),
  };
  const ctx = {
    appId: 'app',
    roomId: 'room',
    config: {},
    peerStates: {},
    rootTopicPlaintext: 'room-root',
    rootTopicP: Promise.resolve(ROOT),
    selfTopicP: Promise.resolve(SELF),
    toPlain: async (signal: unknown) => signal,
    toCipher: async (signal: unknown) => signal,
    isLeaving: () => false,
    isPassive: false,
    isActive: true,
    sharedPeers: { get: () => undefined, getHealth: () => 'live', clear: () => undefined },
    offerPool: { checkout: async () => [{ peer: offerPeer, offer: 'offer-sdp' }], recycle: () => undefined },
    encryptOffer: async () => 'offer-sdp',
    connectPeer: () => undefined,
    disconnectPeer: () => undefined,
    attachSharedPeerToRoom: () => undefined,
    checkDeactivate: () => undefined,
    announceIntervals: [],
    announceIntervalMs: 5333,
  };
  const handle = createSignalHandler(ctx)(0);
  const signalPeer = (_topic: string, text: string) => void published.push(JSON.parse(text) as Record<string, string>);
  return {
    offers: () => published.filter((message) => message.offer !== undefined),
    hear: async (topic: string, message: Record<string, string>) => {
      await handle(topic, JSON.stringify({ peerId: PEER, ...message }), signalPeer);
      // The offer is made and published a few promise turns later.
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

describe('a peer that announces itself while an offer to it is out', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('the peer sorts after this side, which makes the offers', () => {
    expect(PEER > selfId).toBe(true);
  });

  const cases: { name: string; after: (side: ReturnType<typeof offeringSide>, offerId: string) => Promise<void>; offers: number }[] = [
    { name: 'on the room topic, having taken no offer, gets the same offer again', after: (side) => side.hear(ROOT, {}), offers: 2 },
    { name: 'on this side\'s own topic (its reply to an announcement) gets it again', after: (side) => side.hear(SELF, {}), offers: 2 },
    {
      name: 'after answering the offer gets none',
      after: async (side, offerId) => {
        await side.hear(SELF, { answer: 'answer-sdp', offerId });
        await side.hear(ROOT, {});
      },
      offers: 1,
    },
  ];

  it.each(cases)('$name', async ({ after, offers }) => {
    const side = offeringSide();
    await side.hear(ROOT, {});
    expect(side.offers()).toHaveLength(1);
    const [first] = side.offers();
    // Well inside the time the first offer is counted as out.
    await vi.advanceTimersByTimeAsync(500);
    await after(side, first!.offerId!);
    expect(side.offers()).toHaveLength(offers);
    for (const offer of side.offers()) expect(offer).toEqual(first);
  });
});
