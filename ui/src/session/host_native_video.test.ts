import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostWorld, type HostWorld } from '../../test/support/host_world';
import { SETUP_DEADLINE_MS } from '../media/native_video_transport';

// The host's native routes on the real negotiation: the daemon admits, the screen
// side offers the shared capture, and what the native side and the viewer answer
// decides whether the controller keeps the native route or gets the browser's track.

const PEER = 'peer-a';
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
});

async function nativeWorld() {
  const w = await hostWorld();
  w.shell.answer('create_native_video_offer', 'v=0 native offer');
  const routes = w.rooms.useNativeRoutes(w.shell, (line) => w.logs.push(line));
  const viewer = w.viewer(PEER);
  await w.admit(viewer);
  await settle();
  const fromViewer = (kind: string, extra: Record<string, unknown> = {}) =>
    routes.signal(PEER, { id: 'route-1', mediaId: 'screen-0', kind, ...extra });
  const browserTrack = () => ({
    consumers: w.capture.current()?.consumers ?? [],
    // The sound went beside the native route already: the fall-back adds the video.
    added: w.journal.filter((line) => line === `add stream ${PEER} without audio`).length,
  });
  return { ...w, routes, fromViewer, browserTrack };
}

const hasLog = (w: HostWorld, start: string) => w.logs.some((line) => line.startsWith(start));

describe("the host's native video routes", () => {
  it('offers the shared capture to an admitted controller and keeps the native route once the viewer decodes it', async () => {
    const w = await nativeWorld();
    const bridge = w.capture.current();
    expect(w.shell.argsOf('create_native_video_offer')).toEqual([
      expect.objectContaining({ id: 'route-1', peerId: PEER, streamId: 'screen-0', sessionId: bridge?.sessionId, feedbackToken: `token-${bridge?.sessionId}` }),
    ]);
    expect(w.rooms.nvidTo(PEER).map((m) => m.kind)).toEqual(['offer']);

    w.fromViewer('answer', { sdp: 'v=0 viewer answer' });
    await settle();
    expect(w.shell.argsOf('answer_native_video')).toEqual([expect.objectContaining({ id: 'route-1', sdp: 'v=0 viewer answer' })]);
    expect(hasLog(w, 'INFO Native H.264 stream active for controller')).toBe(false);
    w.fromViewer('ready');
    expect(w.logs).toContain(`INFO Native H.264 stream active for controller {"peerId":"${PEER}"}`);

    // Past the setup deadline nothing falls back: the route is confirmed.
    await vi.advanceTimersByTimeAsync(SETUP_DEADLINE_MS * 2);
    expect(w.browserTrack()).toEqual({ consumers: [], added: 0 });
  });

  const failures: { name: string; fail: (w: Awaited<ReturnType<typeof nativeWorld>>) => Promise<unknown> | void }[] = [
    { name: 'the viewer rejects the offer', fail: (w) => w.fromViewer('reject', { reason: 'decoder_unavailable' }) },
    { name: 'the native sender reports a failure', fail: (w) => w.shell.emit('native-video-signal', { id: 'route-1', kind: 'failed', reason: 'encoder lost' }) },
    { name: 'no answer comes before the setup deadline', fail: () => vi.advanceTimersByTimeAsync(SETUP_DEADLINE_MS) },
    {
      name: 'the native side refuses the answer',
      fail: async (w) => {
        w.shell.fail('answer_native_video', 'bad description');
        w.fromViewer('answer', { sdp: 'v=0 viewer answer' });
      },
    },
  ];

  it.each(failures)('gives the controller the browser track when $name, keeping the native encoding', async ({ fail }) => {
    const w = await nativeWorld();
    await fail(w);
    await settle();
    expect(w.browserTrack()).toEqual({ consumers: ['webrtc-peer'], added: 1 });
    expect(w.logs).toContain(`WARN NativeVideo fallback to WebRTC stream {"peerId":"${PEER}","mediaId":"screen-0"}`);
    expect(w.shell.argsOf('close_native_video').map((a) => a.id)).toContain('route-1');
    expect(w.rooms.nvidTo(PEER).at(-1)?.kind).toBe('stop');
  });

  it('declines at once, to the browser track, when the native offer cannot be made', async () => {
    const w = await hostWorld();
    w.shell.fail('create_native_video_offer', 'encoder busy');
    w.rooms.useNativeRoutes(w.shell, (line) => w.logs.push(line));
    await w.admit(w.viewer(PEER));
    await settle();
    expect(w.capture.current()?.consumers).toEqual(['webrtc-peer']);
    expect(w.rooms.nvidTo(PEER)).toEqual([]);
  });

  it('stops the route of a controller that leaves, and its later failure gives no browser track', async () => {
    const w = await nativeWorld();
    w.rooms.leave(PEER);
    await settle();
    expect(w.state().hostControllers).toEqual([]);
    expect(w.shell.argsOf('close_native_video').map((a) => a.id)).toEqual(['route-1']);
    w.fromViewer('reject');
    await vi.advanceTimersByTimeAsync(SETUP_DEADLINE_MS * 2);
    expect(w.journal).not.toContain(`add stream ${PEER}`);
    expect(hasLog(w, 'WARN NativeVideo fallback')).toBe(false);
  });

  // The viewer's page stays in the room between its sessions: a route that failed in
  // one session does not hold its next session to the browser's track.
  it('offers the native route again to the next session of a controller whose route failed', async () => {
    const w = await nativeWorld();
    w.fromViewer('reject', { reason: 'decoder_unavailable' });
    await settle();
    expect(w.browserTrack().added).toBe(1);
    await w.host.admission.disconnectHostController(PEER);
    await settle();
    await w.admit(w.viewer(PEER));
    await settle();
    expect(w.rooms.nvidTo(PEER).filter((m) => m.kind === 'offer')).toHaveLength(2);
    expect(w.browserTrack().added).toBe(1);
  });

  it("ignores the native video signals of a peer that is not a controller", async () => {
    const w = await nativeWorld();
    w.viewer('peer-x');
    const descriptor = { id: 'screen-0', kind: 'screen' as const, label: 'x', videoTrackId: '', fps: 30, bitrate: 1000 };
    w.routes.signal('peer-x', { id: 'other', mediaId: 'screen-0', kind: 'offer', descriptor, sdp: 'v=0' });
    w.routes.signal('peer-x', { id: 'route-1', mediaId: 'screen-0', kind: 'reject' });
    await vi.advanceTimersByTimeAsync(SETUP_DEADLINE_MS / 2);
    expect(w.journal).not.toContain('native video peer connection');
    expect(w.rooms.nvidTo('peer-x')).toEqual([]);
    expect(w.browserTrack()).toEqual({ consumers: [], added: 0 });
  });

  it('builds nothing for the offers of an admitted controller: the host takes no stream from one', async () => {
    const w = await nativeWorld();
    const descriptor = (n: number) => ({ id: `cam-${n}`, kind: 'screen' as const, label: 'x', videoTrackId: '', fps: 30, bitrate: 1000 });
    for (let n = 0; n < 300; n++) w.routes.signal(PEER, { id: `offer-${n}`, mediaId: `cam-${n}`, kind: 'offer', descriptor: descriptor(n), sdp: 'v=0' });
    await vi.advanceTimersByTimeAsync(SETUP_DEADLINE_MS * 2);
    expect(w.journal).not.toContain('native video peer connection');
    // Only the host's own route speaks to the controller: no answer, no reject.
    expect(new Set(w.rooms.nvidTo(PEER).map((m) => m.id))).toEqual(new Set(['route-1']));
    expect(w.routes.receiving(PEER, 'cam-0')).toBe(false);
  });

  it('carries a quality change to the route as its new bitrate', async () => {
    const w = await nativeWorld();
    await w.host.handleHostControlMessage(PEER, { kind: 'quality', preset: 'speed', bitrateKbps: 1500 });
    await settle();
    expect(w.shell.argsOf('set_native_video_bitrate')).toEqual([expect.objectContaining({ id: 'route-1', bitrate: 1_500_000 })]);
  });
});
