import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOST_ID, RIGHT_PASSWORD } from '../../test/support/host_world';
import { viewerWorld } from '../../test/support/viewer_world';

// The statistics loop of a viewer session, every 2 s, on fake time.
afterEach(() => void vi.useRealTimers());

const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });

describe('the route shown follows the link', () => {
  const hostPair = [
    { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
    { id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', currentRoundTripTime: 0.001 },
    { id: 'L', type: 'local-candidate', candidateType: 'host' },
    { id: 'R', type: 'remote-candidate', candidateType: 'host' },
    { id: 'V', type: 'inbound-rtp', kind: 'video', bytesReceived: 1000, framesPerSecond: 30, frameWidth: 1920, frameHeight: 1080 },
  ];
  // The states the connection to the host goes through, one statistics round each.
  const rounds: { state: RTCPeerConnectionState; route: string; pingMs: number | null; fps: number | null }[] = [
    { state: 'connected', route: 'P2P Direto / LAN', pingMs: 1, fps: 30 },
    { state: 'disconnected', route: 'Sem conexão', pingMs: null, fps: null },
    { state: 'connected', route: 'P2P Direto / LAN', pingMs: 1, fps: 30 },
    { state: 'failed', route: 'Sem conexão', pingMs: null, fps: null },
  ];

  it('a link that goes down shows no figures of the last one', async () => {
    fakeTime();
    const w = await viewerWorld();
    const peer = { connectionState: 'new' as RTCPeerConnectionState, getReceivers: () => [], getStats: async () => hostPair };
    w.rooms.hostConnection = peer as unknown as RTCPeerConnection;
    const id = await w.sessions.connectToDevice(HOST_ID, { password: RIGHT_PASSWORD });
    await w.until(id, (s) => s.phase === 'connected');
    const seen = [];
    for (const round of rounds) {
      peer.connectionState = round.state;
      await vi.advanceTimersByTimeAsync(2000);
      const s = w.session(id);
      seen.push({ state: round.state, route: s.iceRoute, pingMs: (s.stats as { pingMs: number | null }).pingMs, fps: (s.stats as { fps: number | null }).fps });
    }
    expect(seen).toEqual(rounds);
  });
});

describe('the figures of the native route', () => {
  const report = (candidate: string, rtt: number, video: Record<string, number> | null) => [
    { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
    { id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', currentRoundTripTime: rtt },
    { id: 'L', type: 'local-candidate', candidateType: candidate },
    { id: 'R', type: 'remote-candidate', candidateType: candidate },
    ...(video === null ? [] : [{ id: 'V', type: 'inbound-rtp', kind: 'video', ...video }]),
  ];
  const connection = (stats: unknown[]) =>
    ({ connectionState: 'connected', getReceivers: () => [], getStats: async () => stats }) as unknown as RTCPeerConnection;

  // The room's connection goes over a relay and carries no video; the native route of
  // the monitor shown is direct and carries it.
  const rows: { name: string; nativeFor: string | null; route: string; stats: Record<string, unknown> }[] = [
    {
      name: 'the native receiver of the monitor shown',
      nativeFor: 'screen-1',
      route: 'P2P Direto / LAN',
      stats: { pingMs: 2, fps: 30, width: 1056, height: 594, bitrateKbps: 4000 },
    },
    { name: 'a native receiver of another monitor', nativeFor: 'screen-0', route: 'TURN Relay', stats: { pingMs: 40, fps: null, width: null, bitrateKbps: null } },
    { name: 'no native receiver', nativeFor: null, route: 'TURN Relay', stats: { pingMs: 40, fps: null, width: null, bitrateKbps: null } },
  ];

  it.each(rows)('$name', async (row) => {
    fakeTime();
    const w = await viewerWorld({ now: () => Date.now() });
    w.rooms.hostConnection = connection(report('relay', 0.04, null));
    let bytes = 0;
    const native = connection([]);
    (native as unknown as { getStats: () => Promise<unknown> }).getStats = async () =>
      report('host', 0.002, { bytesReceived: (bytes += 1_000_000), framesPerSecond: 29.7, frameWidth: 1056, frameHeight: 594 });
    if (row.nativeFor !== null) w.rooms.nativeReceivers.set(row.nativeFor, native);
    const id = await w.sessions.connectToDevice(HOST_ID, { password: RIGHT_PASSWORD });
    await w.until(id, (s) => s.phase === 'connected');
    w.sessions.switchMonitor(id, 'screen:1');
    await vi.advanceTimersByTimeAsync(4000);
    expect(w.session(id)).toMatchObject({ iceRoute: row.route, stats: { ...row.stats, connectionType: row.route } });
  });
});
