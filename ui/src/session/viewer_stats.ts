// The figures a viewer session shows for its connection to the host, read from the
// peer connection's statistics every 2 s: the route of the selected candidate pair,
// the round trip, and the inbound video's frame rate, size and bit rate (from the
// second sample on, by the bytes received since the previous one).
import { selectedCandidatePair, statsRecords } from '../core/ice_diagnostics';

export const STATS_INTERVAL_MS = 2000;

// What the route label says while no figures of a live link are known.
export const ROUTE_CONNECTING = 'Conectando...';
export const ROUTE_RECONNECTING = 'Reconectando...';
export const ROUTE_LINK_DOWN = 'Sem conexão';

export type RouteName = 'TURN Relay' | 'P2P Direto / LAN' | 'P2P Direto';

export interface SessionStats {
  pingMs: number | null;
  fps: number | null;
  width: number | null;
  height: number | null;
  bitrateKbps: number | null;
  connectionType: string;
}

export const initialSessionStats = (): SessionStats => ({
  pingMs: null,
  fps: null,
  width: null,
  height: null,
  bitrateKbps: null,
  connectionType: 'P2P',
});

// The previous sample's inbound video bytes and time.
export interface StatsSample {
  bytes: number;
  at: number;
}

export interface StatsReading {
  stats: SessionStats;
  route: string;
  sample: StatsSample | null;
}

const finite = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function readSessionStats(report: unknown, old: SessionStats, previous: StatsSample | null, now: number, oldRoute: string): StatsReading {
  const selected = selectedCandidatePair(report);
  const video = statsRecords(report).find((r) => r.type === 'inbound-rtp' && (r.kind === 'video' || r.mediaType === 'video'));
  let route = oldRoute;
  let pingMs = old.pingMs;
  if (selected !== null) {
    const local = selected.local?.candidateType;
    const remote = selected.remote?.candidateType;
    route = local === 'relay' || remote === 'relay' ? 'TURN Relay' : local === 'host' ? 'P2P Direto / LAN' : 'P2P Direto';
    const rtt = finite(selected.pair.currentRoundTripTime);
    if (rtt !== null) pingMs = Math.round(rtt * 1000);
  }
  let bitrateKbps = old.bitrateKbps;
  let sample = previous;
  let fps = old.fps;
  let width = old.width;
  let height = old.height;
  if (video !== undefined) {
    const bytes = finite(video.bytesReceived);
    if (bytes !== null) {
      if (previous !== null && now > previous.at && bytes >= previous.bytes) {
        bitrateKbps = Math.round(((bytes - previous.bytes) * 8) / (now - previous.at));
      }
      sample = { bytes, at: now };
    }
    const rate = finite(video.framesPerSecond);
    if (rate !== null) fps = Math.round(rate);
    width = finite(video.frameWidth) ?? width;
    height = finite(video.frameHeight) ?? height;
  }
  return { stats: { pingMs, fps, width, height, bitrateKbps, connectionType: route }, route, sample };
}

// The figures shown while the link is down: none of the last link's are kept.
export function linkDownFigures(route: string): { iceRoute: string; stats: SessionStats } {
  return { iceRoute: route, stats: { ...initialSessionStats(), connectionType: route } };
}

// A peer connection whose link is gone (it may still come back on its own).
export function isLinkDown(peer: { connectionState?: string; iceConnectionState?: string }): boolean {
  const states = [peer.connectionState, peer.iceConnectionState];
  return states.includes('disconnected') || states.includes('failed');
}
