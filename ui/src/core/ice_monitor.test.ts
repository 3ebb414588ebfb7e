import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import sdpFixtures from '../../test/fixtures/webrtc/chromium-sdp.json';
import addressStats from '../../test/fixtures/webrtc/chromium-stats-addresses.json';
import { collectIceRoutes, DiagnosticIdentity } from './ice_diagnostics';
import { hideServerUser, IceMonitorHub, type MonitoredConnection } from './ice_monitor';

// A connection whose states the test sets and whose events it fires.
class FakeConnection extends EventTarget implements MonitoredConnection {
  iceGatheringState = 'new';
  iceConnectionState = 'new';
  connectionState = 'new';
  signalingState = 'stable';
  localDescription: { type: string; sdp: string } | null = null;
  remoteDescription: { type: string; sdp: string } | null = null;
  stats: () => Promise<unknown> = async () => addressStats.offerer;
  getStats = () => this.stats();

  negotiated() {
    this.localDescription = { type: 'offer', sdp: sdpFixtures.gatheredOffer };
    this.remoteDescription = { type: 'answer', sdp: sdpFixtures.gatheredAnswer };
    this.signalingState = 'stable';
    this.dispatchEvent(new Event('signalingstatechange'));
  }
  state(connection: string, ice = this.iceConnectionState) {
    this.connectionState = connection;
    this.iceConnectionState = ice;
    this.dispatchEvent(new Event('iceconnectionstatechange'));
    this.dispatchEvent(new Event('connectionstatechange'));
  }
  candidate(line: string) {
    this.dispatchEvent(Object.assign(new Event('icecandidate'), { candidate: { candidate: line } }));
  }
  candidateError(url: string, errorCode: number, errorText: string) {
    this.dispatchEvent(Object.assign(new Event('icecandidateerror'), { url, errorCode, errorText }));
  }
}

function recorder() {
  const lines: Array<[string, string, unknown]> = [];
  return {
    lines,
    logger: {
      info: (text: unknown, detail?: unknown) => lines.push(['info', String(text), detail]),
      warn: (text: unknown, detail?: unknown) => lines.push(['warn', String(text), detail]),
    },
    texts: () => lines.map(([level, text]) => `${level} ${text}`),
  };
}

// Without cryptography the candidate descriptions settle at once, within fake time.
const hubFor = (log: ReturnType<typeof recorder>) =>
  new IceMonitorHub(log.logger, Date.now, new DiagnosticIdentity(() => null, () => undefined));

describe('the ICE monitor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('logs only the connected summary for a connection that connects within 5 s', async () => {
    const log = recorder();
    const pc = new FakeConnection();
    hubFor(log).monitor(pc, 'lan');
    pc.candidate('candidate:1 1 udp 1 0797ac0a-e628-4bb0-9b8e-32f296768696.local 45730 typ host generation 0');
    pc.candidate('candidate:2 1 udp 1 192.0.2.2 5000 typ srflx raddr 0.0.0.0 rport 0');
    await vi.advanceTimersByTimeAsync(300);
    pc.negotiated();
    await vi.advanceTimersByTimeAsync(4999);
    pc.state('connected', 'connected');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(log.texts()).toEqual(['info [P2P] Direct WebRTC peer ICE summary']);
    const snapshot = log.lines[0]?.[2] as Record<string, unknown>;
    expect(snapshot).toMatchObject({
      id: 1,
      mode: 'lan',
      negotiatedElapsedMs: 300,
      elapsedMs: 5299,
      connection: 'connected',
      ice: 'connected',
      signaling: 'stable',
      generated: { host: 1, srflx: 1, relay: 0, mdns: 1 },
      localDescription: { type: 'offer', candidateLines: 6 },
      routes: { status: 'available', schema: 2 },
    });
    expect(JSON.stringify(snapshot)).not.toContain('192.0.2.2');
    pc.state('connected');
    await vi.runAllTimersAsync();
    expect(log.lines).toHaveLength(1);
  });

  it('warns at 5 s and at 12 s while the connection is pending, and numbers connections page-wide', async () => {
    const log = recorder();
    const hub = hubFor(log);
    hub.monitor(new FakeConnection());
    const pc = new FakeConnection();
    hub.monitor(pc);
    pc.state('connecting', 'checking');
    pc.negotiated();
    pc.negotiated();
    await vi.advanceTimersByTimeAsync(5000);
    expect(log.texts()).toEqual(['warn [P2P/ICE] Pending connection candidate summary']);
    expect(log.lines[0]?.[2]).toMatchObject({ id: 2, mode: 'internet', connection: 'connecting' });
    await vi.advanceTimersByTimeAsync(7000);
    expect(log.texts()).toEqual([
      'warn [P2P/ICE] Pending connection candidate summary',
      'warn [P2P/ICE] Pending connection route summary',
    ]);
    // A later renegotiation does not start the timers again once the summary was logged.
    pc.negotiated();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(log.lines).toHaveLength(2);
  });

  it('stops both timers when the connection closes', async () => {
    const log = recorder();
    const pc = new FakeConnection();
    hubFor(log).monitor(pc);
    pc.negotiated();
    await vi.advanceTimersByTimeAsync(1000);
    pc.state('closed', 'closed');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(log.lines).toEqual([]);
  });

  it('warns once per page for the first relay candidate', async () => {
    const log = recorder();
    const hub = hubFor(log);
    const [a, b] = [new FakeConnection(), new FakeConnection()];
    hub.monitor(a);
    hub.monitor(b);
    a.candidate('candidate:1 1 udp 1 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 1');
    b.candidate('candidate:1 1 udp 1 10.0.0.1 5001 typ relay raddr 1.2.3.4 rport 1');
    expect(log.texts()).toEqual(['warn [P2P/ICE] Relay candidate gathered']);
  });

  it('warns once a minute per server and code, with the user part hidden', async () => {
    const log = recorder();
    const pc = new FakeConnection();
    hubFor(log).monitor(pc);
    for (let second = 0; second < 125; second += 1) {
      pc.candidateError('turn:alice:pw@t.example:3478?transport=udp', 701, 'timed out');
      if (second === 10) pc.candidateError('turn:alice:pw@t.example:3478?transport=udp', 401, 'unauthorized');
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(log.lines).toEqual([
      ['warn', '[P2P/ICE] Candidate server error', { server: 'turn:***@t.example:3478?transport=udp', code: 701, message: 'timed out' }],
      ['warn', '[P2P/ICE] Candidate server error', { server: 'turn:***@t.example:3478?transport=udp', code: 401, message: 'unauthorized' }],
      ['warn', '[P2P/ICE] Candidate server error', { server: 'turn:***@t.example:3478?transport=udp', code: 701, message: 'timed out' }],
      ['warn', '[P2P/ICE] Candidate server error', { server: 'turn:***@t.example:3478?transport=udp', code: 701, message: 'timed out' }],
    ]);
  });

  it('writes the failed route summary when ICE fails', async () => {
    const log = recorder();
    const pc = new FakeConnection();
    hubFor(log).monitor(pc);
    pc.state('failed', 'failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(log.texts()).toEqual(['warn [P2P/ICE] Connection failed route summary']);
  });

  it('says timeout when the statistics take more than a second', async () => {
    const collected = collectIceRoutes({ getStats: () => new Promise(() => undefined) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(await collected).toEqual({ status: 'timeout' });
  });

  it.each([
    ['turn:user:pw@t.example', 'turn:***@t.example'],
    ['turns:t.example:5349', 'turns:t.example:5349'],
    ['stun:a@b@c', 'stun:***@c'],
    ['turn:t.example?transport=udp', 'turn:t.example?transport=udp'],
    ['', ''],
  ])('hides the user of %j', (url, shown) => expect(hideServerUser(url)).toBe(shown));
});
