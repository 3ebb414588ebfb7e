import type { Room } from '@trystero-p2p/core';
import { describe, expect, it, vi } from 'vitest';
import { closingConnections } from './lan_room';

// A room as the room layer hands it out: its join and leave listeners behind
// accessors, its peers' connections, and the moves of the peers driven by the test.
function fakeRoom() {
  const peers: Record<string, RTCPeerConnection> = {};
  const listeners: { join: Room['onPeerJoin']; leave: Room['onPeerLeave'] } = { join: null, leave: null };
  const room = {
    getPeers: () => ({ ...peers }),
    leave: vi.fn(async () => {
      for (const id of Object.keys(peers)) delete peers[id];
    }),
    get onPeerJoin() {
      return listeners.join;
    },
    set onPeerJoin(handler: Room['onPeerJoin']) {
      listeners.join = handler;
    },
    get onPeerLeave() {
      return listeners.leave;
    },
    set onPeerLeave(handler: Room['onPeerLeave']) {
      listeners.leave = handler;
    },
  } as unknown as Room;
  const connection = () => {
    const c = { closed: false, close: () => void (c.closed = true) };
    return c;
  };
  return {
    room,
    connection,
    arrive: (id: string, c: { closed: boolean }) => {
      peers[id] = c as unknown as RTCPeerConnection;
      listeners.join?.(id);
    },
    depart: (id: string) => {
      delete peers[id];
      listeners.leave?.(id);
    },
  };
}

describe('a LAN room closes the connections of peers that are gone', () => {
  it.each([
    {
      name: 'a peer that left: its own connection only, after the page heard of it',
      run: async (f: ReturnType<typeof fakeRoom>, room: Room) => {
        const a = f.connection();
        const b = f.connection();
        f.arrive('a', a);
        f.arrive('b', b);
        const heard: string[] = [];
        room.onPeerLeave = (id) => heard.push(`${id} ${a.closed ? 'closed' : 'open'}`);
        f.depart('a');
        // The page's own handler runs first and still finds the connection open.
        expect(heard).toEqual(['a open']);
        return { a, b };
      },
      closed: { a: true, b: false },
    },
    {
      name: 'the page left: every connection, once the room layer is done',
      run: async (f: ReturnType<typeof fakeRoom>, room: Room) => {
        const a = f.connection();
        const b = f.connection();
        f.arrive('a', a);
        f.arrive('b', b);
        await room.leave();
        return { a, b };
      },
      closed: { a: true, b: true },
    },
    {
      name: 'a peer met again over another connection: the earlier one',
      run: async (f: ReturnType<typeof fakeRoom>) => {
        const a = f.connection();
        const b = f.connection();
        f.arrive('a', a);
        f.arrive('a', b);
        return { a, b };
      },
      closed: { a: true, b: false },
    },
  ])('$name', async ({ run, closed }) => {
    const f = fakeRoom();
    const result = await run(f, closingConnections(f.room));
    expect({ a: result.a.closed, b: result.b.closed }).toEqual(closed);
  });

  it.each([
    ['a leave that completes', false],
    ['a leave that fails', true],
  ])('the room is quiet on the relay while it leaves: %s', async (_name, fails) => {
    const f = fakeRoom();
    const quiet: boolean[] = [];
    const during: boolean[] = [];
    const inner = vi.mocked(f.room.leave);
    const room = closingConnections(f.room, (on) => quiet.push(on));
    inner.mockImplementationOnce(async () => {
      during.push(quiet.at(-1) === true);
      if (fails) throw new Error('leave failed');
    });
    const left = room.leave();
    if (fails) await expect(left).rejects.toThrow('leave failed');
    else await left;
    expect(during).toEqual([true]);
    expect(quiet).toEqual([true, false]);
  });

  it('keeps the room layer\'s manners: a join handler set late hears of the peers already in, and reads back', () => {
    const f = fakeRoom();
    const room = closingConnections(f.room);
    f.arrive('a', f.connection());
    const joined: string[] = [];
    const handler = (id: string) => joined.push(id);
    room.onPeerJoin = handler;
    f.arrive('b', f.connection());
    expect(joined).toEqual(['a', 'b']);
    expect(room.onPeerJoin).toBe(handler);
  });
});
