// What the room package holds for the peers of a room: the installed package, with
// its receive bounds, driven frame by frame as a hostile peer would send them over
// the data channel. The frames are the package's own wire: a 32-byte action type, a
// 2-byte nonce, a tag byte (1 last, 2 metadata, 4 binary, 8 JSON), a progress byte
// and the payload.
import { readFileSync } from 'node:fs';
import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import type { ReceiveGate } from '@trystero-p2p/core';

interface WirePeer {
  handlers: { data?: (data: ArrayBuffer) => void };
  destroyed: boolean;
  isDead: boolean;
  channel: null;
  connection: Record<string, never>;
  setHandlers: (h: WirePeer['handlers']) => void;
  sendData: (data: Uint8Array) => void;
  destroy: () => void;
}

interface PackageRoom {
  makeAction: (type: string) => { onMessage: ((data: unknown, ctx: { peerId: string }) => void) | null };
  setReceiveGate: (gate: ReceiveGate | null) => void;
  getPeers: () => Record<string, unknown>;
  pendingBytes: () => number;
}

type RoomFactory = (
  onPeer: (f: (peer: WirePeer, id: string) => void) => void,
  onPeerLeave: (id: string) => void,
  onSelfLeave: () => void,
) => PackageRoom;

interface SharedPeers {
  register: (appId: string, peerId: string, peer: WirePeer, idleMs: number) => unknown;
  bind: (roomId: string, token: Promise<string>, shared: unknown, options: { onDetach: () => void }) => { proxy: { setHandlers: (h: Record<string, unknown>) => void } };
  get: (appId: string, peerId: string) => unknown;
}

const dist = new URL('../../node_modules/@trystero-p2p/core/dist/', import.meta.url);
const makeRoom = ((await import(/* @vite-ignore */ new URL('room.mjs', dist).href)) as { default: RoomFactory }).default;
const { SharedPeerManager } = (await import(/* @vite-ignore */ new URL('shared-peer.mjs', dist).href)) as {
  SharedPeerManager: new () => SharedPeers;
};

const CTRL = 'app-ctrl';
const OTHER = 'app-rc';
const KiB = 1024;
const MiB = 1024 * KiB;

const encoder = new TextEncoder();

function frame(type: string, nonce: number, tag: number, payload: Uint8Array = new Uint8Array()): ArrayBuffer {
  const bytes = new Uint8Array(36 + payload.byteLength);
  bytes.set(encoder.encode(type).subarray(0, 32));
  bytes[32] = (nonce >> 8) & 255;
  bytes[33] = nonce & 255;
  bytes[34] = tag;
  bytes[35] = 255;
  bytes.set(payload, 36);
  return bytes.buffer;
}

const LAST = 1;
const JSON_TAG = 8;
const json = (value: unknown) => encoder.encode(JSON.stringify(value));

function wirePeer(): WirePeer {
  const peer: WirePeer = {
    handlers: {},
    destroyed: false,
    isDead: false,
    channel: null,
    connection: {},
    setHandlers: (h) => void (peer.handlers = { ...peer.handlers, ...h }),
    sendData: () => undefined,
    destroy: () => {
      peer.destroyed = true;
      peer.isDead = true;
    },
  };
  return peer;
}

// A room of the package with the page's gate: `trusted` peers are admitted ones.
async function rig() {
  let connect: (peer: WirePeer, id: string) => void = () => undefined;
  const left: string[] = [];
  const room = makeRoom(
    (f) => void (connect = f),
    (id) => void left.push(id),
    () => undefined,
  );
  const trusted = new Set<string>();
  const refused: [string, string][] = [];
  room.setReceiveGate({ trusted: (id) => trusted.has(id), untrustedTypes: [CTRL], onRefused: (id, reason) => void refused.push([id, reason]) });
  const got: Record<string, unknown[]> = { [CTRL]: [], [OTHER]: [] };
  for (const type of [CTRL, OTHER]) room.makeAction(type).onMessage = (data) => void got[type]?.push(data);
  const peers = new Map<string, WirePeer>();
  const join = async (id: string): Promise<WirePeer> => {
    const peer = wirePeer();
    peers.set(id, peer);
    connect(peer, id);
    // The far side's readiness: the package's handshake with no step of its own.
    peer.handlers.data?.(frame('@_hsready', 0, LAST));
    await Promise.resolve();
    await Promise.resolve();
    return peer;
  };
  const send = (id: string, data: ArrayBuffer) => peers.get(id)?.handlers.data?.(data);
  return { room, join, send, trusted, refused, got, left };
}

const chunk16k = new Uint8Array(16 * KiB - 36);

describe('the room package bounds what a peer leaves unfinished', () => {
  // Each attack: who sends, and the frames; the peer is dropped once, before the
  // room holds more than the budget named.
  const attacks: { name: string; trusted: boolean; frames: (i: number) => ArrayBuffer; count: number; budget: number }[] = [
    { name: 'a stranger: 16 KiB chunks of one control message never marked last', trusted: false, frames: () => frame(CTRL, 1, 0, chunk16k), count: 20, budget: 64 * KiB },
    { name: 'a stranger: empty chunks under ever new nonces', trusted: false, frames: (i) => frame(CTRL, i, 0), count: 20_000, budget: 64 * KiB },
    { name: 'a stranger: empty chunks of one nonce', trusted: false, frames: () => frame(CTRL, 7, 0), count: 20_000, budget: 64 * KiB },
    { name: 'a stranger: any action but control', trusted: false, frames: () => frame(OTHER, 1, LAST | JSON_TAG, json({ k: 1 })), count: 1, budget: 0 },
    { name: 'an admitted peer: 16 KiB chunks never marked last', trusted: true, frames: () => frame(CTRL, 1, 0, chunk16k), count: 20_000, budget: 8 * MiB },
    { name: 'an admitted peer: empty chunks under ever new nonces', trusted: true, frames: (i) => frame(OTHER, i, 0), count: 20_000, budget: 8 * MiB },
  ];
  it.each(attacks)('$name', async ({ trusted, frames, count, budget }) => {
    const r = await rig();
    const peer = await r.join('p1');
    if (trusted) r.trusted.add('p1');
    let held = 0;
    for (let i = 0; i < count && !peer.destroyed; i++) {
      const data = frames(i);
      r.send('p1', data);
      if (!peer.destroyed) held += data.byteLength - 36 + 128;
    }
    expect(peer.destroyed).toBe(true);
    expect(held).toBeLessThanOrEqual(budget);
    expect(r.refused).toHaveLength(1);
    expect(r.refused[0]?.[0]).toBe('p1');
    expect(r.room.getPeers()).toEqual({});
    expect(r.left).toEqual(['p1']);
  });

  it('keeps the room as a whole under its budget when several admitted peers each stay under their own', async () => {
    const r = await rig();
    const ids = ['a', 'b', 'c', 'd'];
    const peers = await Promise.all(ids.map((id) => r.join(id)));
    ids.forEach((id) => r.trusted.add(id));
    // Each sends just under 8 MiB unfinished; the fourth would take the room past 24 MiB.
    const perPeer = Math.floor((8 * MiB) / (chunk16k.byteLength + 128)) - 1;
    for (const id of ids) for (let i = 0; i < perPeer; i++) r.send(id, frame(CTRL, 1, 0, chunk16k));
    expect(peers.map((p) => p.destroyed)).toEqual([false, false, false, true]);
    expect(r.refused.map(([id]) => id)).toEqual(['d']);
  });

  it('drops messages of a type nobody made on arrival: none is kept for an action made later', async () => {
    const r = await rig();
    const peer = await r.join('p1');
    r.trusted.add('p1');
    for (let i = 0; i < 5000; i++) r.send('p1', frame('late-type', i, LAST | JSON_TAG, json({ i })));
    const late: unknown[] = [];
    r.room.makeAction('late-type').onMessage = (data) => void late.push(data);
    await Promise.resolve();
    expect(late).toEqual([]);
    expect(peer.destroyed).toBe(false);
  });

  it('delivers what well-behaved peers send: a stranger hello, an admitted peer large message', async () => {
    const r = await rig();
    await r.join('stranger');
    await r.join('admitted');
    r.trusted.add('admitted');
    r.send('stranger', frame(CTRL, 1, LAST | JSON_TAG, json({ kind: 'hello' })));
    const big = json({ blob: 'x'.repeat(2 * MiB) });
    const size = 16 * KiB - 36;
    for (let at = 0, n = 0; at < big.byteLength; at += size, n++) {
      r.send('admitted', frame(OTHER, 3, (at + size >= big.byteLength ? LAST : 0) | JSON_TAG, big.subarray(at, at + size)));
    }
    await new Promise((resolve) => setImmediate(resolve));
    expect(r.got[CTRL]).toEqual([{ kind: 'hello' }]);
    expect(r.got[OTHER]).toHaveLength(1);
    expect(r.refused).toEqual([]);
  });

  it('closes a dropped peer again at once when it comes back within the while', async () => {
    const r = await rig();
    const first = await r.join('p1');
    r.send('p1', frame(OTHER, 1, LAST | JSON_TAG, json(1)));
    expect(first.destroyed).toBe(true);
    const again = await r.join('p1');
    expect(again.destroyed).toBe(true);
    expect(r.refused).toHaveLength(1);
  });

  it('never throws and never holds past its budgets under arbitrary frame sequences', async () => {
    const frameArb = fc.record({
      peer: fc.constantFrom('s1', 's2', 'a1'),
      type: fc.constantFrom(CTRL, OTHER, '@_hsdata', 'nobody', ''),
      nonce: fc.integer({ min: 0, max: 65535 }),
      tag: fc.integer({ min: 0, max: 255 }),
      size: fc.integer({ min: 0, max: 20_000 }),
      fill: fc.integer({ min: 0, max: 255 }),
    });
    await fc.assert(
      fc.asyncProperty(fc.array(frameArb, { maxLength: 300 }), async (frames) => {
        const r = await rig();
        await Promise.all(['s1', 's2', 'a1'].map((id) => r.join(id)));
        r.trusted.add('a1');
        for (const f of frames) {
          r.send(f.peer, frame(f.type, f.nonce, f.tag, new Uint8Array(f.size).fill(f.fill)));
          expect(r.room.pendingBytes()).toBeLessThanOrEqual(2 * 64 * KiB + 8 * MiB);
        }
        // A dropped peer is dropped once, and its frames are gone with it.
        const dropped = r.refused.map(([id]) => id);
        expect(new Set(dropped).size).toBe(dropped.length);
      }),
      { numRuns: 40 },
    );
  });
});

// A frame of the shared connection for one room: a tag byte, the room token's length
// and the token, then the room's own frame.
const roomFrame = (token: string, payload: Uint8Array) => {
  const t = encoder.encode(token);
  const bytes = new Uint8Array(3 + t.byteLength + payload.byteLength);
  bytes[0] = 1;
  bytes[1] = (t.byteLength >> 8) & 255;
  bytes[2] = t.byteLength & 255;
  bytes.set(t, 3);
  bytes.set(payload, 3 + t.byteLength);
  return bytes.buffer;
};

describe('a peer refused over a connection shared by rooms', () => {
  it('has that connection closed at once, not after the pool keeps it idle', async () => {
    const shared = new SharedPeerManager();
    const wire = wirePeer();
    const entry = shared.register('app', 'p1', wire, 10 * 60_000);
    let connect: (peer: WirePeer, id: string) => void = () => undefined;
    const room = makeRoom(
      (f) => void (connect = f),
      () => undefined,
      () => undefined,
    );
    const refused: string[] = [];
    room.setReceiveGate({ trusted: () => false, untrustedTypes: [CTRL], onRefused: (id) => void refused.push(id) });
    room.makeAction(OTHER).onMessage = () => undefined;
    const { proxy } = shared.bind('room', Promise.resolve('tok'), entry, { onDetach: () => undefined });
    await Promise.resolve();
    connect(proxy as unknown as WirePeer, 'p1');
    const send = (data: ArrayBuffer) => wire.handlers.data?.(roomFrame('tok', new Uint8Array(data)));
    send(frame('@_hsready', 0, LAST));
    await Promise.resolve();
    await Promise.resolve();
    // A stranger's message on an action it may not use yet.
    send(frame(OTHER, 1, LAST | JSON_TAG, json({ k: 1 })));
    expect(refused).toEqual(['p1']);
    expect(wire.destroyed).toBe(true);
    expect(shared.get('app', 'p1')).toBeUndefined();
  });

  // The peer made a new connection to come back (the same page, so the same peer id):
  // left open with no room behind it, the peer would wait on a handshake never
  // answered, with nothing said on either side.
  it('has the new connection it comes back over within the while closed at once, and is named', async () => {
    const shared = new SharedPeerManager();
    let connect: (peer: WirePeer, id: string) => void = () => undefined;
    const room = makeRoom(
      (f) => void (connect = f),
      () => undefined,
      () => undefined,
    );
    room.setReceiveGate({ trusted: () => false, untrustedTypes: [CTRL], onRefused: () => undefined });
    room.makeAction(OTHER).onMessage = () => undefined;
    const arrive = async (): Promise<WirePeer> => {
      const wire = wirePeer();
      const entry = shared.register('app', 'p1', wire, 10 * 60_000);
      const { proxy } = shared.bind('room', Promise.resolve('tok'), entry, { onDetach: () => undefined });
      await Promise.resolve();
      connect(proxy as unknown as WirePeer, 'p1');
      return wire;
    };
    const first = await arrive();
    const send = (wire: WirePeer, data: ArrayBuffer) => wire.handlers.data?.(roomFrame('tok', new Uint8Array(data)));
    send(first, frame('@_hsready', 0, LAST));
    await Promise.resolve();
    await Promise.resolve();
    send(first, frame(OTHER, 1, LAST | JSON_TAG, json({ k: 1 })));
    expect(first.destroyed).toBe(true);
    const warnings: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => void warnings.push(args.map(String).join(' ')));
    try {
      const again = await arrive();
      expect(again.destroyed).toBe(true);
      expect(shared.get('app', 'p1')).toBeUndefined();
      expect(warnings.filter((line) => line.includes('p1') && line.includes('refused'))).toHaveLength(1);
    } finally {
      warn.mockRestore();
    }
  });
});

describe('frames for a room this page has not bound', () => {
  const cases = [
    { name: '16 KiB frames under a token no room here has', payload: new Uint8Array(16 * KiB), tokens: () => 'unknown', frames: 20_000 },
    { name: 'empty frames under ever new tokens', payload: new Uint8Array(), tokens: (i: number) => `t${i}`, frames: 20_000 },
  ];
  it.each(cases)('drops the peer that sends $name, and its rooms keep it out', async ({ payload, tokens, frames }) => {
    const shared = new SharedPeerManager();
    const peer = wirePeer();
    const entry = shared.register('app', 'p1', peer, 1000);
    const refused: string[] = [];
    shared.bind('room', Promise.resolve('bound-token'), entry, { onDetach: () => undefined }).proxy.setHandlers({ data: () => undefined, refuse: (reason: string) => void refused.push(reason) });
    await Promise.resolve();
    let sent = 0;
    for (; sent < frames && !peer.destroyed; sent++) peer.handlers.data?.(roomFrame(tokens(sent), payload));
    expect(peer.destroyed).toBe(true);
    expect(sent).toBeLessThanOrEqual(17);
    expect(shared.get('app', 'p1')).toBeUndefined();
    expect(refused).toHaveLength(1);
  });
});

describe('the installed room package', () => {
  it('is the version of the lock file its bounds were made for', () => {
    const lock = JSON.parse(readFileSync(new URL('../../package-lock.json', import.meta.url), 'utf8')) as {
      packages: Record<string, { version: string }>;
    };
    const installed = JSON.parse(readFileSync(new URL('package.json', new URL('..', dist)), 'utf8')) as { version: string };
    const locked = lock.packages['node_modules/@trystero-p2p/core']?.version;
    expect(installed.version).toBe(locked);
    expect(() => readFileSync(new URL(`../../patches/@trystero-p2p+core+${locked}.patch`, import.meta.url))).not.toThrow();
  });
});
