import { describe, expect, it } from 'vitest';
import { initialSessionStats, readSessionStats } from './viewer_stats';

const pair = (local: string, remote: string, rtt?: number) => [
  { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
  { id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', ...(rtt === undefined ? {} : { currentRoundTripTime: rtt }) },
  { id: 'L', type: 'local-candidate', candidateType: local },
  { id: 'R', type: 'remote-candidate', candidateType: remote },
];
const video = (bytes: number, extra: Record<string, unknown> = {}) => ({ id: 'V', type: 'inbound-rtp', kind: 'video', bytesReceived: bytes, ...extra });

describe('the figures of a session', () => {
  it.each([
    ['relay on the remote side', pair('host', 'relay', 0.0124), 'TURN Relay', 12],
    ['relay on this side', pair('relay', 'srflx'), 'TURN Relay', null],
    ['a host candidate here', pair('host', 'srflx', 0.003), 'P2P Direto / LAN', 3],
    ['reflexive candidates', pair('srflx', 'srflx', 0.05), 'P2P Direto', 50],
    ['no selected pair keeps the old route', [], 'Conectando...', null],
  ])('%s', (_name, records, route, ping) => {
    const reading = readSessionStats(records, initialSessionStats(), null, 1000, 'Conectando...');
    expect(reading.route).toBe(route);
    expect(reading.stats).toMatchObject({ connectionType: route, pingMs: ping });
  });

  it('gives the bit rate from the second sample on, and keeps old figures a sample lacks', () => {
    const first = readSessionStats([video(1000, { framesPerSecond: 59.6, frameWidth: 1920, frameHeight: 1080 })], initialSessionStats(), null, 1000, '-');
    expect(first.stats).toMatchObject({ bitrateKbps: null, fps: 60, width: 1920, height: 1080 });
    const second = readSessionStats([video(251000)], first.stats, first.sample, 3000, '-');
    expect(second.stats).toMatchObject({ bitrateKbps: 1000, fps: 60, width: 1920 });
    const reset = readSessionStats([video(10)], second.stats, second.sample, 5000, '-');
    expect(reset.stats.bitrateKbps).toBe(1000);
    expect(reset.sample).toEqual({ bytes: 10, at: 5000 });
  });
});
