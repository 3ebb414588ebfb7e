import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOST_ID, RIGHT_PASSWORD } from '../../test/support/host_world';
import { HOST_PEER, VIEWER_PEER, viewerWorld } from '../../test/support/viewer_world';
import type { ViewerSession } from './session_controller';

// What the user reads: the texts themselves, so that a change to one is seen here.
const TEXT_RECONNECTING = 'Conexão perdida. Reconectando...';
const TEXT_RECONNECT_FAILED = 'Não foi possível reconectar ao computador remoto.';

type World = Awaited<ReturnType<typeof viewerWorld>>;

afterEach(() => void vi.useRealTimers());

const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });

// A viewer admitted by the host; the room joins after the first find the host only
// from attempt `hostFrom` on (null: never again).
async function admitted(hostFrom: number | null, options: { trustDevice?: boolean; password?: string } = { password: RIGHT_PASSWORD }) {
  let joins = 0;
  const joinedAt: number[] = [];
  let t0 = 0;
  const w = await viewerWorld({
    room: () => {
      joins += 1;
      if (joins === 1) return { peers: [HOST_PEER] };
      joinedAt.push(Date.now() - t0);
      return { peers: hostFrom !== null && joins - 1 >= hostFrom ? [HOST_PEER] : [] };
    },
  });
  const id = await w.sessions.connectToDevice(HOST_ID, options);
  if (options.password === undefined) {
    await w.until(id, (s) => s.phase === 'awaiting-consent');
    await w.world.controller.respondIncomingRequest(w.world.state().incomingRequests[0]!.requestId, true, {});
  }
  await w.until(id, (s) => s.phase === 'connected');
  w.controller.updateSession(id, { iceRoute: 'P2P Direto / LAN', stats: { pingMs: 1, fps: 60, width: 1920, height: 1080, bitrateKbps: 9000, connectionType: 'P2P Direto / LAN' } });
  fakeTime();
  t0 = Date.now();
  return { w, id, joinedAt, elapsed: () => Date.now() - t0 };
}

// The link drops: each side sees the other leave, and nobody said "bye".
function drop(w: World): void {
  w.world.rooms.leave(VIEWER_PEER);
  w.rooms.handlers?.peerLeft(HOST_PEER);
}

const staleFigures = (s: ViewerSession) => ({ route: s.iceRoute, stats: s.stats, stream: s.stream, remotePeerId: s.remotePeerId });

describe('a dropped link is joined again', () => {
  const rows: { name: string; hostFrom: number | null; joinsAt: number[]; end: 'connected' | 'error' }[] = [
    { name: 'the host is back at the first attempt', hostFrom: 1, joinsAt: [1000], end: 'connected' },
    // Each attempt waits 15 s for the host, then pauses 2, 4, 8 s.
    { name: 'the host is back at the fourth attempt', hostFrom: 4, joinsAt: [1000, 18000, 37000, 60000], end: 'connected' },
    // The pause stops growing at 15 s; two minutes after the drop the viewer stops.
    { name: 'the host never comes back', hostFrom: null, joinsAt: [1000, 18000, 37000, 60000, 90000], end: 'error' },
  ];

  it.each(rows)('$name', async (row) => {
    const { w, id, joinedAt, elapsed } = await admitted(row.hostFrom);
    const authsBefore = w.rooms.sentKinds('auth').length;
    drop(w);
    expect(w.session(id)).toMatchObject({ phase: 'connecting', statusMessage: TEXT_RECONNECTING, errorMessage: null });
    expect(staleFigures(w.session(id))).toEqual({
      route: 'Reconectando...',
      stats: { pingMs: null, fps: null, width: null, height: null, bitrateKbps: null, connectionType: 'Reconectando...' },
      stream: null,
      remotePeerId: null,
    });
    for (const [index, at] of row.joinsAt.entries()) {
      await vi.advanceTimersByTimeAsync(at - 1 - elapsed());
      expect(joinedAt).toHaveLength(index);
      await vi.advanceTimersByTimeAsync(1);
      expect(joinedAt).toEqual(row.joinsAt.slice(0, index + 1));
    }
    if (row.end === 'connected') {
      const end = await w.until(id, (s) => s.phase !== 'connecting' && s.phase !== 'authenticating');
      expect(end).toMatchObject({ phase: 'connected', statusMessage: 'Conectado', remotePeerId: HOST_PEER });
      // Admitted by its key: the password typed at the first connection is not held.
      const auths = w.rooms.sentKinds('auth').slice(authsBefore);
      expect(auths.map((a) => [a.peerId, a.message.passwordShare, a.message.password])).toEqual([[HOST_PEER, undefined, undefined]]);
    } else {
      await vi.advanceTimersByTimeAsync(120000 - 1 - elapsed());
      expect(w.session(id).phase).toBe('connecting');
      await vi.advanceTimersByTimeAsync(1);
      expect(w.session(id)).toMatchObject({ phase: 'error', errorMessage: TEXT_RECONNECT_FAILED, iceRoute: 'Sem conexão' });
    }
    // Nothing more joins afterwards.
    await vi.advanceTimersByTimeAsync(300000);
    expect(joinedAt).toEqual(row.joinsAt);
    expect(w.rooms.left.every((left) => left.endsWith('its connections closed'))).toBe(true);
  });

  it('a session closed while waiting joins nothing more', async () => {
    const { w, id, joinedAt } = await admitted(null);
    drop(w);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.session(id).statusMessage).toBe(TEXT_RECONNECTING);
    await w.sessions.closeSession(id);
    await vi.advanceTimersByTimeAsync(300000);
    expect(joinedAt).toEqual([]);
  });
});

describe('an end or a refusal by the host is not undone', () => {
  it('the host ends the session with "bye" and then leaves', async () => {
    const { w, id, joinedAt } = await admitted(1);
    await w.world.controller.disconnectHostController(VIEWER_PEER);
    await vi.waitFor(() => expect(w.session(id).phase).toBe('ended'));
    w.rooms.handlers?.peerLeft(HOST_PEER);
    await vi.advanceTimersByTimeAsync(300000);
    expect(joinedAt).toEqual([]);
    expect(w.session(id)).toMatchObject({ phase: 'ended', statusMessage: 'Sessão encerrada pelo host.' });
  });

  it('a session admitted by consent asks it again, and a refusal ends the attempts', async () => {
    const { w, id, joinedAt } = await admitted(1, { trustDevice: false });
    drop(w);
    await vi.advanceTimersByTimeAsync(1000);
    expect(joinedAt).toEqual([1000]);
    await w.until(id, (s) => s.phase === 'awaiting-consent');
    // The host's user takes longer than an attempt: the viewer waits for the answer.
    await vi.advanceTimersByTimeAsync(60000);
    expect(joinedAt).toEqual([1000]);
    await w.world.controller.respondIncomingRequest(w.world.state().incomingRequests[0]!.requestId, false);
    const end = await w.until(id, (s) => s.phase === 'error');
    expect(end).toMatchObject({ statusMessage: 'Acesso recusado', errorMessage: 'Acesso recusado pelo usuário remoto.' });
    await vi.advanceTimersByTimeAsync(300000);
    expect(joinedAt).toEqual([1000]);
  });
});

describe('new network settings while reconnecting', () => {
  it('a session between two attempts is handed back to be joined again, and its own pauses end', async () => {
    const { w, id, joinedAt } = await admitted(1);
    drop(w);
    expect(await w.sessions.leaveRooms()).toEqual([id]);
    // Its pause would have ended here: only the rejoin of the new settings joins.
    await vi.advanceTimersByTimeAsync(2000);
    expect(joinedAt).toEqual([]);
    await w.sessions.reconnectSession(id);
    expect(joinedAt).toHaveLength(1);
    expect((await w.until(id, (s) => s.phase === 'connected')).phase).toBe('connected');
    await vi.advanceTimersByTimeAsync(300000);
    expect(joinedAt).toHaveLength(1);
  });
});
