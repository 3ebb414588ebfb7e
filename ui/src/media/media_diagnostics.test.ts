import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import recordedStats from '../../test/fixtures/webrtc/chromium-stats-addresses.json';
import { diagnosticIdHash } from '../core/ice_diagnostics';
import { MediaDiagnostics, statsEntries, type DiagnosticsEnvironment } from './media_diagnostics';

class FakePeer extends EventTarget {
  connectionState = 'connected';
  iceConnectionState = 'completed';
  signalingState = 'stable';
  stats: () => Promise<unknown> = async () => recordedStats.offerer;
  getStats = () => this.stats();
  setState(state: string) {
    this.connectionState = state;
    this.dispatchEvent(new Event('connectionstatechange'));
  }
}

function environment(answer: () => Promise<unknown>, overrides: Partial<DiagnosticsEnvironment> = {}) {
  const calls: Array<[string, unknown]> = [];
  const env: DiagnosticsEnvironment = {
    isDesktopShell: () => true,
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === 'media_diagnostics_enabled') return answer();
      return null;
    },
    hasWindow: () => true,
    search: () => '',
    visible: () => true,
    videos: () => [],
    random: () => 0.5,
    now: () => Date.now(),
    ...overrides,
  };
  const records = () => calls.filter(([command]) => command === 'write_media_diagnostics').map(([, args]) => (args as { record: Record<string, unknown> }).record);
  return { env, calls, records };
}

describe('media diagnostics', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('stays inert when the native side answers false: no interval, no registration, no record', async () => {
    const { env, calls } = environment(async () => false);
    const diagnostics = new MediaDiagnostics(env);
    const peer = new FakePeer();
    await diagnostics.registerPeer(peer);
    diagnostics.registerBridge(() => ({ packets: 1 }));
    await vi.advanceTimersByTimeAsync(10_000);
    peer.setState('closed');
    expect(calls).toEqual([['media_diagnostics_enabled', undefined]]);
    expect(vi.getTimerCount()).toBe(0);
    expect(diagnostics.isEnabled()).toBe(false);
  });

  it.each<[string, Partial<DiagnosticsEnvironment>]>([
    ['outside the desktop shell', { isDesktopShell: () => false }],
    ['without a window', { hasWindow: () => false }],
    ['in the pointer overlay', { search: () => '?pointerOverlay=1' }],
  ])('does not ask %s', async (_name, overrides) => {
    const { env, calls } = environment(async () => true, overrides);
    expect(await new MediaDiagnostics(env).ensure()).toBe(false);
    expect(calls).toEqual([]);
  });

  it('counts a failed question as false and asks only once', async () => {
    const { env, calls } = environment(() => Promise.reject('Command media_diagnostics_enabled not found'));
    const diagnostics = new MediaDiagnostics(env);
    expect(await Promise.all([diagnostics.ensure(), diagnostics.ensure()])).toEqual([false, false]);
    expect(calls).toHaveLength(1);
  });

  it('registers a connection made before the answer, samples every 2 s and sends state changes', async () => {
    let answer!: (value: boolean) => void;
    const { env, records } = environment(() => new Promise((resolve) => (answer = resolve)), { search: () => '?pip=1' });
    const diagnostics = new MediaDiagnostics(env);
    const peer = new FakePeer();
    const registered = diagnostics.registerPeer(peer);
    await diagnostics.registerPeer(peer);
    answer(true);
    await registered;
    await vi.advanceTimersByTimeAsync(2000);
    const [full] = records();
    expect(Object.keys(full ?? {})).toEqual(['renderer', 'surface', 'visibility', 'interval_ms', 'peers', 'videos', 'bridges', 'failed']);
    expect(full).toMatchObject({ renderer: 2147483648, surface: 1, visibility: true, interval_ms: 2000, failed: false });
    const peers = full?.peers as Array<Record<string, unknown>>;
    expect(peers).toHaveLength(1);
    expect(peers[0]).toMatchObject({ id: 1, state: 2, ice: 3, signaling: 0 });
    peer.setState('closed');
    expect(records()[1]).toEqual({ renderer: 2147483648, surface: 1, peers: [{ id: 1, state: 5 }] });
    await vi.advanceTimersByTimeAsync(2000);
    expect(records()[2]?.peers).toEqual([]);
  });

  it('marks a hanging statistics call timed out after 1 s and samples the other peers', async () => {
    const { env, records } = environment(async () => true);
    const diagnostics = new MediaDiagnostics(env);
    const hanging = new FakePeer();
    hanging.stats = () => new Promise(() => undefined);
    const failing = new FakePeer();
    failing.stats = () => Promise.reject(new Error('closed'));
    const working = new FakePeer();
    for (const peer of [hanging, failing, working]) await diagnostics.registerPeer(peer);
    await vi.advanceTimersByTimeAsync(2000);
    expect(records()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    const peers = records()[0]?.peers as Array<Record<string, unknown>>;
    expect(peers.map((peer) => Object.keys(peer).slice(4))).toEqual([['timed_out'], ['failed'], ['peers']]);
    expect(records()[0]?.interval_ms).toBe(2000);
    diagnostics.stop();
  });

  it('skips a tick while the previous record is still being built', async () => {
    const { env, records } = environment(async () => true);
    const diagnostics = new MediaDiagnostics(env);
    const slow = new FakePeer();
    slow.stats = () => new Promise(() => undefined);
    await diagnostics.registerPeer(slow);
    vi.spyOn(globalThis, 'setTimeout');
    await vi.advanceTimersByTimeAsync(2000);
    // The 1 s stats timer is the only one started for this record.
    await vi.advanceTimersByTimeAsync(999);
    expect(records()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(records()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(records()).toHaveLength(1);
    diagnostics.stop();
  });

  it('drops peer snapshots from the end until the record fits, and says so', async () => {
    const { env, records } = environment(async () => true);
    const diagnostics = new MediaDiagnostics(env);
    const big = Array.from({ length: 200 }, (_, i) => ({ id: `RTCOutboundRTP${i}`, type: 'outbound-rtp', kind: 'video', bytesSent: i, packetsSent: i, timestamp: 1, ssrc: i }));
    const peers = Array.from({ length: 8 }, () => new FakePeer());
    for (const peer of peers) {
      peer.stats = async () => big;
      await diagnostics.registerPeer(peer);
    }
    await vi.advanceTimersByTimeAsync(2000);
    const record = records()[0] ?? {};
    const kept = record.peers as Array<{ id: number }>;
    expect(record.failed).toBe(true);
    expect(JSON.stringify(record).length).toBeLessThanOrEqual(60000);
    expect(kept.length).toBeGreaterThan(0);
    expect(kept.length).toBeLessThan(8);
    expect(kept.map((peer) => peer.id)).toEqual(Array.from({ length: kept.length }, (_, i) => i + 1));
    diagnostics.stop();
  });

  it('takes 32 connections and 32 bridges at most; a disposed bridge is not sampled', async () => {
    const { env, records } = environment(async () => true);
    const diagnostics = new MediaDiagnostics(env);
    for (let i = 0; i < 34; i += 1) {
      const peer = new FakePeer();
      peer.stats = async () => [];
      await diagnostics.registerPeer(peer);
    }
    const closed = new FakePeer();
    closed.connectionState = 'closed';
    await diagnostics.registerPeer(closed);
    const disposeEarly = diagnostics.registerBridge(() => ({ early: true }));
    disposeEarly();
    for (let i = 0; i < 33; i += 1) diagnostics.registerBridge(() => ({ bridge: i }));
    diagnostics.registerBridge(() => {
      throw new Error('gone');
    });
    await vi.advanceTimersByTimeAsync(2000);
    const record = records()[0] ?? {};
    expect((record.peers as unknown[]).length).toBe(32);
    expect(record.bridges).toEqual(Array.from({ length: 32 }, (_, i) => ({ bridge: i })));
    diagnostics.stop();
  });

  it('describes video elements with a lasting id', async () => {
    const track = { id: 'track-1', readyState: 'live', enabled: true };
    const video = {
      readyState: 4,
      paused: false,
      muted: true,
      videoWidth: 1920,
      videoHeight: 1080,
      currentTime: 12.5,
      srcObject: { getVideoTracks: () => [track] },
      getVideoPlaybackQuality: () => ({ totalVideoFrames: 750, droppedVideoFrames: 3 }),
    };
    const bare = {};
    const { env, records } = environment(async () => true, { videos: () => [video, bare] });
    const diagnostics = new MediaDiagnostics(env);
    await diagnostics.ensure();
    await vi.advanceTimersByTimeAsync(4000);
    const [first, second] = records().map((record) => record.videos as unknown[]);
    expect(first).toEqual([
      { id: 1, track: diagnosticIdHash('track-1'), readyState: 4, paused: false, muted: true, width: 1920, height: 1080, currentTime: 12.5, totalVideoFrames: 750, droppedVideoFrames: 3, ended: false, enabled: true },
      { id: 2, track: 0, ended: false, enabled: false },
    ]);
    expect(second).toEqual(first);
    diagnostics.stop();
  });
});

describe('statistics entries', () => {
  it('keeps the listed types in order, nominated pairs only, with hashed ids and codes', () => {
    const entries = statsEntries(recordedStats.offerer);
    expect(entries.map((entry) => entry.type)).toEqual([4, 4, 1, 1, 2]);
    const outbound = recordedStats.offerer.find((record) => record.type === 'outbound-rtp' && record.kind === 'video') as Record<string, unknown>;
    const entry = entries.find((e) => e.id === diagnosticIdHash(String(outbound.id)));
    expect(entry).toMatchObject({ type: 1, kind: 0, bytesSent: outbound.bytesSent, qualityLimitationReason: 0 });
    expect(Object.values(entries).flatMap(Object.values).every((v) => typeof v === 'number' || typeof v === 'boolean')).toBe(true);
  });

  it('stops at 96 entries and codes what it does not know as -1', () => {
    const records = Array.from({ length: 120 }, (_, i) => ({
      id: `x${i}`,
      type: 'inbound-rtp',
      kind: 'audio',
      jitter: Number.NaN,
      audioLevel: 0.5,
      powerEfficientDecoder: true,
      trackIdentifier: 't',
      qualityLimitationReason: 'thermal',
    }));
    const entries = statsEntries([{ id: 'p', type: 'candidate-pair', nominated: 'yes' }, ...records]);
    expect(entries).toHaveLength(96);
    expect(entries[0]).toEqual({
      id: diagnosticIdHash('x0'),
      type: 0,
      kind: 1,
      audioLevel: 0.5,
      powerEfficientDecoder: true,
      track: diagnosticIdHash('t'),
      qualityLimitationReason: -1,
    });
  });
});
