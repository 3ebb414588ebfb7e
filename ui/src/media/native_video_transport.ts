// The negotiation of native H.264 routes for one room binding. On the host it opens
// one outgoing route per (viewer, medium): the native side makes the offer, the room
// carries offer, answer and candidates, and anything that goes wrong falls back to
// browser WebRTC. On the viewer it answers the native offer with a browser peer
// connection and hands the stream on only once frames really decode. Every step that
// awaited something checks again that its route is still the current one for its key.
import type { ShellEvent, Unlisten } from '../core/bridge';
import { writeFrontendLog, type FrontendLogLevel } from '../core/frontend_log';
import { toNativeIceServers } from '../core/ice';
import { sdpSummary, statsRecords, summarizeIceRoutes, type RouteSummary } from '../core/ice_diagnostics';
import { pageTimers, shellLink, type NativeLink, type TimerApi } from '../rooms/native_link';
import { MediaCoordinator } from './media_coordinator';
import { nativeSourceOf, type NativeSourceTag } from './native_source_tag';
import { isValidNativeVideoMessage, type MediaDescriptor, type NativeVideoMessage } from './native_video_messages';
import { isRecord } from '../core/schema';

export const SETUP_DEADLINE_MS = 10000;
export const RECEIVER_VIDEO_DEADLINE_MS = 6000;
export const OFFER_RESEND_MS = 1500;
export const RECEIVER_CHECK_MS = 500;
// A verified route that brought no frame for this long asks the host for a picture
// (a still screen sends nothing of its own), and falls back to the browser's video
// when none comes within the answer time after the request.
export const RECEIVER_IDLE_MS = 3000;
export const RECEIVER_REFRESH_ANSWER_MS = 4000;
export const MAX_BUFFERED_CANDIDATES = 64;
export const MAX_INCOMING_ROUTES = 128;
// Media routes that failed and are not offered or answered again; the oldest is
// forgotten first (it may then be tried once more).
export const MAX_BLOCKED_ROUTES = 256;
export const DATAGRAM_SEND_LIMIT = 8192;
export const INPUT_SEND_LIMIT = 16384;

export const NATIVE_VIDEO_SIGNAL = 'native-video-signal';
const LOG_ICE = 'transmission.native.ice';
const LOG_ROUTE = 'transmission.native';

// What the session controller gives the transport.
export interface NativeVideoTransportConfig {
  rtc: (peer: string) => Promise<RTCConfiguration>;
  send: (peer: string, message: NativeVideoMessage) => void;
  permitted: (peer: string, descriptor?: MediaDescriptor) => boolean;
  receive: (peer: string, stream: MediaStream, descriptor: MediaDescriptor) => void;
  fallback: (peer: string, mediaId: string) => void;
  ready?: (peer: string, mediaId: string) => void;
  // Host: a viewer that already decoded the route asks for a picture again (its
  // "ready" repeated): the capture sends a fresh key frame.
  refresh?: (peer: string, mediaId: string) => void;
  // False on a side that only sends: offers that reach it build nothing.
  takesStreams?: boolean;
}

// The probe element as the receiver uses it.
export interface ProbeElement {
  muted: boolean;
  autoplay: boolean;
  playsInline: boolean;
  srcObject: MediaStream | null;
  style: { cssText: string };
  setAttribute(name: string, value: string): void;
  play(): Promise<void> | undefined;
  pause(): void;
  remove(): void;
}

export interface ProbeDocument {
  readonly hidden: boolean;
  createProbe(): ProbeElement;
  attach(probe: ProbeElement): void;
}

// The page's surroundings; tests pass their own.
export interface NativeVideoSurroundings {
  native: NativeLink;
  timers: TimerApi;
  now: () => number;
  randomId: () => string;
  createPeerConnection: (configuration: RTCConfiguration) => RTCPeerConnection;
  document: ProbeDocument | null;
  log: (level: FrontendLogLevel, target: string, message: string, detail?: unknown) => void;
  newStream: (track: MediaStreamTrack) => MediaStream;
}

const PROBE_STYLE =
  'position:fixed;left:-9999px;top:-9999px;width:1px;height:1px;opacity:0;pointer-events:none';

function pageDocument(): ProbeDocument | null {
  const doc = (globalThis as { document?: Document }).document;
  if (doc === undefined) return null;
  return {
    get hidden() {
      return doc.hidden;
    },
    createProbe: () => doc.createElement('video') as unknown as ProbeElement,
    attach: (probe) => doc.body.appendChild(probe as unknown as HTMLVideoElement),
  };
}

export function pageSurroundings(): NativeVideoSurroundings {
  return {
    native: shellLink,
    timers: pageTimers,
    now: () => performance.now(),
    randomId: () => crypto.randomUUID(),
    createPeerConnection: (configuration) => new RTCPeerConnection(configuration),
    document: pageDocument(),
    log: writeFrontendLog,
    newStream: (track) => new MediaStream([track]),
  };
}

export interface VideoStats {
  bytesReceived: number;
  framesReceived: number;
  framesDecoded: number;
  keyFramesDecoded: number;
}

interface OutgoingRoute {
  id: string;
  key: string;
  peer: string;
  descriptor: MediaDescriptor;
  source: NativeSourceTag;
  track: MediaStreamTrack;
  offered: boolean;
  answering: boolean;
  answered: boolean;
  ready: boolean;
  started: number;
  candidates: RTCIceCandidateInit[];
  localCandidates: RTCIceCandidateInit[];
  setupTimer: unknown;
  resendTimer: unknown;
  offer: NativeVideoMessage | null;
  // Candidates reach the native side one after the other, in arrival order.
  iceChain: Promise<void>;
}

interface IncomingRoute {
  id: string;
  key: string;
  peer: string;
  descriptor: MediaDescriptor;
  candidates: RTCIceCandidateInit[];
  remoteReady: boolean;
  started: number;
  checkTimer: unknown;
  pc: RTCPeerConnection | null;
  stream: MediaStream | null;
  probe: ProbeElement | null;
  rcDatagram: RTCDataChannel | null;
  rcInput: RTCDataChannel | null;
  connectedAt: number | null;
  verified: boolean;
  videoStats: VideoStats;
  // After verification: the frames counted so far, when the count last grew, and
  // when a picture was asked for (null while none is awaited).
  framesSeen: number;
  lastFrameAt: number;
  refreshAskedAt: number | null;
  iceSummary: RouteSummary | null;
  sampledAt: number | null;
  // The answer as it was sent: re-sent offers get this very text (the connection's
  // local description grows by its gathered candidates afterwards).
  answerSdp: string | null;
}

const routeKey = (peer: string, mediaId: string) => `${peer}/${mediaId}`;

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

const counter = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);


// The first inbound video entry of a statistics report, counters missing as 0.
export function inboundVideoStats(stats: unknown): VideoStats | null {
  for (const record of statsRecords(stats)) {
    if (record.type !== 'inbound-rtp') continue;
    if (record.kind !== 'video' && record.mediaType !== 'video') continue;
    return {
      bytesReceived: counter(record.bytesReceived),
      framesReceived: counter(record.framesReceived),
      framesDecoded: counter(record.framesDecoded),
      keyFramesDecoded: counter(record.keyFramesDecoded),
    };
  }
  return null;
}

// A frame counts once it arrived, decoded or not: a hidden page may not decode.
const framesOf = (stats: VideoStats) => Math.max(stats.framesReceived, stats.framesDecoded);

export class NativeVideoTransport {
  private readonly outgoing = new Map<string, OutgoingRoute>();
  private readonly incoming = new Map<string, IncomingRoute>();
  private readonly blocked = new Set<string>();
  private listening: Promise<void> | null = null;
  private unlisten: Unlisten | null = null;
  private closed = false;

  constructor(
    private readonly config: NativeVideoTransportConfig,
    private readonly world: NativeVideoSurroundings = pageSurroundings(),
  ) {}

  // ---- host ----

  dispatch(peer: string, stream: MediaStream, descriptor: MediaDescriptor, force = false): boolean {
    if (this.closed) return false;
    let track: MediaStreamTrack | undefined;
    try {
      track = stream.getVideoTracks()[0];
    } catch {
      return false;
    }
    const source = nativeSourceOf(track);
    if (track === undefined || source === null) return false;
    const key = routeKey(peer, descriptor.id);
    if (this.blocked.has(key) || !this.isPermitted(peer, descriptor)) return false;
    const existing = this.outgoing.get(key);
    if (existing !== undefined) {
      if (existing.track === track && !force) return true;
      this.closeOutgoing(existing, true);
    }
    const route: OutgoingRoute = {
      id: this.world.randomId(),
      key,
      peer,
      descriptor,
      source,
      track,
      offered: false,
      answering: false,
      answered: false,
      ready: false,
      started: this.world.now(),
      candidates: [],
      localCandidates: [],
      setupTimer: null,
      resendTimer: null,
      offer: null,
      iceChain: Promise.resolve(),
    };
    this.outgoing.set(key, route);
    route.setupTimer = this.world.timers.setTimeout(() => {
      route.setupTimer = null;
      this.fail(route, 'setup_timeout');
    }, SETUP_DEADLINE_MS);
    this.openRoute(route).catch((error: unknown) => this.fail(route, 'create_offer_failed', error));
    return true;
  }

  update(mediaId: string, bitrateKbps: number): void {
    if (this.closed) return;
    for (const route of [...this.outgoing.values()]) {
      if (route.descriptor.id !== mediaId) continue;
      route.descriptor = { ...route.descriptor, bitrate: bitrateKbps };
      this.invokeNative('set_native_video_bitrate', {
        id: route.id,
        feedbackToken: route.source.feedbackToken,
        bitrate: Math.round(bitrateKbps * 1000),
      }).catch((error: unknown) => this.fail(route, 'native_route_failed', error));
    }
  }

  // ---- both sides ----

  signal(peer: string, message: unknown): void {
    if (this.closed || typeof peer !== 'string' || !isValidNativeVideoMessage(message)) return;
    const key = routeKey(peer, message.mediaId);
    const outgoing = this.outgoing.get(key);
    if (outgoing !== undefined && outgoing.id === message.id) {
      if (this.isPermitted(peer, outgoing.descriptor)) this.onHostMessage(outgoing, message);
      return;
    }
    if (message.kind === 'offer') {
      this.onOffer(peer, key, message);
      return;
    }
    const incoming = this.incoming.get(key);
    if (incoming !== undefined && incoming.id === message.id && this.isPermitted(peer, incoming.descriptor))
      this.onViewerMessage(incoming, message);
  }

  stop(mediaId?: string, peer?: string): void {
    const matches = (route: { peer: string; descriptor: MediaDescriptor }) =>
      (mediaId === undefined || route.descriptor.id === mediaId) && (peer === undefined || route.peer === peer);
    for (const route of [...this.outgoing.values()]) if (matches(route)) this.closeOutgoing(route, true);
    if (mediaId !== undefined && peer === undefined) return;
    for (const route of [...this.incoming.values()]) if (matches(route)) this.closeIncoming(route);
  }

  // The peer left the room: its routes close, and what failed for it is forgotten,
  // so the same peer back in the room (the host's rooms outlive their peers) is
  // offered the native route again instead of being held to the browser's video.
  forgetPeer(peer: string): void {
    this.stop(undefined, peer);
    for (const key of [...this.blocked]) if (key.startsWith(`${peer}/`)) this.blocked.delete(key);
  }

  close(): void {
    if (this.closed) return;
    this.stop();
    this.blocked.clear();
    this.closed = true;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten !== null) {
      try {
        unlisten();
      } catch {
        // the shell is going away
      }
    }
  }

  receiving(peer: string, mediaId: string): boolean {
    return this.incoming.get(routeKey(peer, mediaId))?.verified === true;
  }

  receiver(peer: string, mediaId: string): RTCPeerConnection | undefined {
    const route = this.incoming.get(routeKey(peer, mediaId));
    return route?.verified === true && route.pc !== null ? route.pc : undefined;
  }

  sendRemoteControlFrame(peer: string, mediaId: string, kind: string, bytes: Uint8Array): boolean {
    const route = this.incoming.get(routeKey(peer, mediaId));
    if (route === undefined || !route.verified) return false;
    const datagram = kind === 'datagram';
    const channel = datagram ? route.rcDatagram : route.rcInput;
    try {
      if (channel === null || channel.readyState !== 'open') return false;
      if (channel.bufferedAmount > (datagram ? DATAGRAM_SEND_LIMIT : INPUT_SEND_LIMIT)) return false;
      channel.send(bytes as Uint8Array<ArrayBuffer>);
      return true;
    } catch {
      return false;
    }
  }

  // ---- host: routes ----

  private block(key: string): void {
    this.blocked.delete(key);
    this.blocked.add(key);
    for (const oldest of this.blocked) {
      if (this.blocked.size <= MAX_BLOCKED_ROUTES) break;
      this.blocked.delete(oldest);
    }
  }

  private isPermitted(peer: string, descriptor?: MediaDescriptor): boolean {
    try {
      return this.config.permitted(peer, descriptor) === true;
    } catch {
      return false;
    }
  }

  private isCurrentOutgoing(route: OutgoingRoute): boolean {
    return !this.closed && this.outgoing.get(route.key) === route;
  }

  private elapsed(route: { started: number }): number {
    return Math.round(this.world.now() - route.started);
  }

  private send(peer: string, message: NativeVideoMessage): void {
    try {
      this.config.send(peer, message);
    } catch (error) {
      console.warn('[NativeVideo] Room send failed', error);
    }
  }

  private async invokeNative(command: string, args: Record<string, unknown>): Promise<unknown> {
    return this.world.native.invoke(command, args);
  }

  // One listener per transport, started by the first route; a failed attempt is
  // tried again by the next route.
  private ensureListener(): Promise<void> {
    if (this.listening !== null) return this.listening;
    const attempt = (async () => {
      const unlisten = await this.world.native.listen(NATIVE_VIDEO_SIGNAL, (event: ShellEvent) =>
        this.onNativeSignal(event.payload),
      );
      if (this.closed) unlisten();
      else this.unlisten = unlisten;
    })();
    this.listening = attempt.catch((error: unknown) => {
      this.listening = null;
      throw error;
    });
    return this.listening;
  }

  private async openRoute(route: OutgoingRoute): Promise<void> {
    await this.ensureListener();
    if (!this.isCurrentOutgoing(route)) return;
    const configuration = await this.config.rtc(route.peer);
    if (!this.isCurrentOutgoing(route)) return;
    const iceServers = toNativeIceServers(configuration?.iceServers ?? []);
    const relayOnly = configuration?.iceTransportPolicy === 'relay';
    this.world.log('INFO', LOG_ICE, 'Creating native sender offer', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      relayOnly,
      serverCount: iceServers.length,
      elapsedMs: this.elapsed(route),
    });
    const sdp = await this.invokeNative('create_native_video_offer', {
      id: route.id,
      sessionId: route.source.sessionId,
      feedbackToken: route.source.feedbackToken,
      peerId: route.peer,
      streamId: route.descriptor.id,
      trackId: route.track.id,
      bitrate: Math.round(route.descriptor.bitrate * 1000),
      iceServers,
      relayOnly,
    });
    if (!this.isCurrentOutgoing(route)) {
      this.closeNative(route);
      return;
    }
    if (typeof sdp !== 'string' || sdp === '') throw new Error('native offer without SDP');
    route.offer = { id: route.id, mediaId: route.descriptor.id, kind: 'offer', descriptor: route.descriptor, sdp };
    this.world.log('INFO', LOG_ICE, 'Native sender offer created', {
      routeId: route.id,
      elapsedMs: this.elapsed(route),
      description: sdpSummary({ type: 'offer', sdp }),
    });
    this.sendOffer(route);
  }

  // The offer and every local candidate, again every 1.5 s until the answer comes:
  // room messages sent before the viewer listened are lost.
  private sendOffer(route: OutgoingRoute): void {
    route.resendTimer = null;
    if (!this.isCurrentOutgoing(route) || route.answered || route.offer === null) return;
    this.send(route.peer, route.offer);
    route.offered = true;
    for (const candidate of route.localCandidates) this.send(route.peer, this.iceMessage(route, candidate));
    route.resendTimer = this.world.timers.setTimeout(() => this.sendOffer(route), OFFER_RESEND_MS);
  }

  private iceMessage(route: { id: string; descriptor: MediaDescriptor }, candidate: RTCIceCandidateInit): NativeVideoMessage {
    return { id: route.id, mediaId: route.descriptor.id, kind: 'ice', candidate };
  }

  private onNativeSignal(payload: unknown): void {
    if (this.closed || !isRecord(payload) || typeof payload.id !== 'string') return;
    let route: OutgoingRoute | undefined;
    for (const candidate of this.outgoing.values()) if (candidate.id === payload.id) route = candidate;
    if (route === undefined) return;
    if (payload.kind === 'failed') {
      this.fail(route, 'native_sender_failure', payload.reason ?? null);
    } else if (payload.kind === 'ice' && isRecord(payload.candidate) && typeof payload.candidate.candidate === 'string') {
      if (route.localCandidates.length >= MAX_BUFFERED_CANDIDATES) return;
      const candidate = payload.candidate as RTCIceCandidateInit;
      route.localCandidates.push(candidate);
      if (route.offered) this.send(route.peer, this.iceMessage(route, candidate));
    }
  }

  private onHostMessage(route: OutgoingRoute, message: NativeVideoMessage): void {
    switch (message.kind) {
      case 'ready':
        if (route.ready) {
          this.refresh(route);
          return;
        }
        if (!route.answered) return;
        route.ready = true;
        this.clearTimer(route.setupTimer);
        route.setupTimer = null;
        this.world.log('INFO', LOG_ROUTE, 'Receiver confirmed decoded native video; retiring browser video', {
          routeId: route.id,
          mediaId: route.descriptor.id,
          elapsedMs: this.elapsed(route),
        });
        try {
          this.config.ready?.(route.peer, route.descriptor.id);
        } catch (error) {
          console.warn('[NativeVideo] ready handler failed', error);
        }
        return;
      case 'reject':
        this.fail(route, 'receiver_rejected', message.reason ?? null);
        return;
      case 'answer':
        if (route.answered || route.answering) return;
        route.answering = true;
        this.applyAnswer(route, message.sdp).catch((error: unknown) => this.fail(route, 'answer_or_ice_failed', error));
        return;
      case 'ice':
        if (route.answered) this.addNativeIce(route, message.candidate);
        else if (route.candidates.length < MAX_BUFFERED_CANDIDATES) route.candidates.push(message.candidate);
        return;
      default:
        return;
    }
  }

  private refresh(route: OutgoingRoute): void {
    try {
      this.config.refresh?.(route.peer, route.descriptor.id);
    } catch (error) {
      console.warn('[NativeVideo] refresh handler failed', error);
    }
  }

  private async applyAnswer(route: OutgoingRoute, sdp: string): Promise<void> {
    await this.invokeNative('answer_native_video', { id: route.id, feedbackToken: route.source.feedbackToken, sdp });
    if (!this.isCurrentOutgoing(route)) return;
    route.answered = true;
    this.clearTimer(route.resendTimer);
    route.resendTimer = null;
    this.world.log('INFO', LOG_ROUTE, 'Native H264 offer answered; awaiting transport frames', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      sessionId: route.source.sessionId,
      elapsedMs: this.elapsed(route),
    });
    const buffered = route.candidates;
    route.candidates = [];
    for (const candidate of buffered) this.addNativeIce(route, candidate);
  }

  private addNativeIce(route: OutgoingRoute, candidate: RTCIceCandidateInit): void {
    route.iceChain = route.iceChain.then(async () => {
      if (!this.isCurrentOutgoing(route)) return;
      try {
        await this.invokeNative('add_native_video_ice', { id: route.id, feedbackToken: route.source.feedbackToken, candidate });
      } catch (error) {
        this.fail(route, 'answer_or_ice_failed', error);
      }
    });
  }

  private fail(route: OutgoingRoute, reason = 'native_route_failed', error: unknown = null): void {
    if (!this.isCurrentOutgoing(route)) return;
    this.world.log('WARN', LOG_ROUTE, 'Native sender failed; fallback=browser WebRTC', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      sessionId: route.source.sessionId,
      reason,
      error: error === null || error === undefined ? null : errorText(error),
      offered: route.offered,
      answered: route.answered,
      elapsedMs: this.elapsed(route),
    });
    this.block(route.key);
    this.closeOutgoing(route, true);
    if (!this.isPermitted(route.peer, route.descriptor)) return;
    try {
      this.config.fallback(route.peer, route.descriptor.id);
    } catch (failure) {
      console.warn('[NativeVideo] fallback handler failed', failure);
    }
  }

  private closeOutgoing(route: OutgoingRoute, sendStop: boolean): void {
    if (this.outgoing.get(route.key) === route) this.outgoing.delete(route.key);
    this.clearTimer(route.setupTimer);
    this.clearTimer(route.resendTimer);
    route.setupTimer = null;
    route.resendTimer = null;
    if (route.offered && sendStop) this.send(route.peer, { id: route.id, mediaId: route.descriptor.id, kind: 'stop' });
    this.closeNative(route);
  }

  private closeNative(route: OutgoingRoute): void {
    this.invokeNative('close_native_video', { id: route.id, feedbackToken: route.source.feedbackToken }).catch(
      () => undefined,
    );
  }

  private clearTimer(handle: unknown): void {
    if (handle !== null && handle !== undefined) this.world.timers.clearTimeout(handle);
  }

  // ---- viewer: routes ----

  private isCurrentIncoming(route: IncomingRoute): boolean {
    return !this.closed && this.incoming.get(route.key) === route;
  }

  private onOffer(peer: string, key: string, message: Extract<NativeVideoMessage, { kind: 'offer' }>): void {
    if (this.config.takesStreams === false) return;
    const existing = this.incoming.get(key);
    if (!this.isPermitted(peer, message.descriptor)) return;
    if (existing === undefined && this.incoming.size >= MAX_INCOMING_ROUTES) return;
    if (this.blocked.has(key)) {
      this.send(peer, { id: message.id, mediaId: message.mediaId, kind: 'reject', reason: 'already_blocked' });
      return;
    }
    if (existing !== undefined && existing.id === message.id) {
      // A re-sent offer: the answer already made, and "ready" once frames were seen.
      if (existing.answerSdp !== null && existing.pc?.localDescription?.type === 'answer')
        this.send(peer, { id: existing.id, mediaId: message.mediaId, kind: 'answer', sdp: existing.answerSdp });
      if (existing.verified) this.send(peer, { id: existing.id, mediaId: message.mediaId, kind: 'ready' });
      return;
    }
    if (existing !== undefined) this.closeIncoming(existing);
    const route: IncomingRoute = {
      id: message.id,
      key,
      peer,
      descriptor: message.descriptor,
      candidates: [],
      remoteReady: false,
      started: this.world.now(),
      checkTimer: null,
      pc: null,
      stream: null,
      probe: null,
      rcDatagram: null,
      rcInput: null,
      connectedAt: null,
      verified: false,
      videoStats: { bytesReceived: 0, framesReceived: 0, framesDecoded: 0, keyFramesDecoded: 0 },
      framesSeen: 0,
      lastFrameAt: 0,
      refreshAskedAt: null,
      iceSummary: null,
      sampledAt: null,
      answerSdp: null,
    };
    this.incoming.set(key, route);
    this.scheduleCheck(route);
    this.openIncoming(route, message.sdp).catch((error: unknown) => this.reject(route, 'receiver_setup_failed', error));
  }

  private async openIncoming(route: IncomingRoute, offer: string): Promise<void> {
    const configuration = await this.config.rtc(route.peer);
    if (!this.isCurrentIncoming(route) || !this.isPermitted(route.peer, route.descriptor)) return;
    const pc = this.world.createPeerConnection(configuration);
    route.pc = pc;
    this.watchConnection(route, pc);
    await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    if (!this.isCurrentIncoming(route)) return;
    route.remoteReady = true;
    const buffered = route.candidates;
    route.candidates = [];
    for (const candidate of buffered) {
      await pc.addIceCandidate(candidate);
      if (!this.isCurrentIncoming(route)) return;
    }
    const answer = await pc.createAnswer();
    if (!this.isCurrentIncoming(route)) return;
    await pc.setLocalDescription(answer);
    if (!this.isCurrentIncoming(route)) return;
    const local = pc.localDescription ?? answer;
    this.world.log('INFO', LOG_ICE, 'Native receiver answer created', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      elapsedMs: this.elapsed(route),
      remote: sdpSummary(pc.remoteDescription),
      local: sdpSummary(local),
    });
    route.answerSdp = local.sdp ?? '';
    this.send(route.peer, { id: route.id, mediaId: route.descriptor.id, kind: 'answer', sdp: route.answerSdp });
  }

  private watchConnection(route: IncomingRoute, pc: RTCPeerConnection): void {
    pc.addEventListener('connectionstatechange', () => {
      if (!this.isCurrentIncoming(route)) return;
      this.world.log('INFO', LOG_ROUTE, 'Native receiver connection state changed', {
        routeId: route.id,
        mediaId: route.descriptor.id,
        connectionState: pc.connectionState,
        iceState: pc.iceConnectionState,
        elapsedMs: this.elapsed(route),
      });
      if (pc.connectionState === 'connected' && route.connectedAt === null) route.connectedAt = this.world.now();
      if (pc.connectionState === 'failed' || pc.iceConnectionState === 'failed') this.reject(route, 'connection_failed');
    });
    pc.addEventListener('iceconnectionstatechange', () => {
      if (pc.iceConnectionState === 'failed') this.reject(route, 'connection_failed');
    });
    pc.addEventListener('icecandidate', (event: RTCPeerConnectionIceEvent) => {
      if (event.candidate === null || !this.isCurrentIncoming(route)) return;
      this.send(route.peer, this.iceMessage(route, event.candidate.toJSON()));
    });
    pc.addEventListener('datachannel', (event: RTCDataChannelEvent) => {
      const channel = event.channel;
      try {
        channel.binaryType = 'arraybuffer';
      } catch {
        // the channel keeps its type
      }
      if (channel.label === 'kb_rc_datagram') route.rcDatagram = channel;
      else if (channel.label === 'kb_rc_input') route.rcInput = channel;
    });
    pc.addEventListener('track', (event: RTCTrackEvent) => {
      if (!this.isCurrentIncoming(route) || !this.isPermitted(route.peer, route.descriptor)) return;
      MediaCoordinator.tuneReceiverJitterBuffer(pc, false);
      if (event.track.kind !== 'video') return;
      route.stream = this.world.newStream(event.track);
      this.attachProbe(route, route.stream);
    });
  }

  private attachProbe(route: IncomingRoute, stream: MediaStream): void {
    const doc = this.world.document;
    if (doc === null) return;
    this.releaseProbe(route);
    try {
      const probe = doc.createProbe();
      probe.muted = true;
      probe.autoplay = true;
      probe.playsInline = true;
      probe.style.cssText = PROBE_STYLE;
      probe.setAttribute('aria-hidden', 'true');
      probe.srcObject = stream;
      route.probe = probe;
      doc.attach(probe);
      const playing = probe.play();
      if (playing !== undefined) playing.catch((error: unknown) => this.reject(route, 'receiver_play_failed', error));
    } catch (error) {
      this.reject(route, 'receiver_play_failed', error);
    }
  }

  private releaseProbe(route: IncomingRoute): void {
    const probe = route.probe;
    route.probe = null;
    if (probe === null) return;
    try {
      probe.pause();
      probe.srcObject = null;
      probe.remove();
    } catch {
      // an element already gone
    }
  }

  private onViewerMessage(route: IncomingRoute, message: NativeVideoMessage): void {
    if (message.kind === 'stop') {
      this.closeIncoming(route);
      return;
    }
    if (message.kind !== 'ice') return;
    if (route.remoteReady && route.pc !== null) {
      route.pc.addIceCandidate(message.candidate).catch((error: unknown) => this.reject(route, 'receiver_ice_failed', error));
    } else if (route.candidates.length < MAX_BUFFERED_CANDIDATES) {
      route.candidates.push(message.candidate);
    }
  }

  private scheduleCheck(route: IncomingRoute): void {
    route.checkTimer = this.world.timers.setTimeout(() => {
      route.checkTimer = null;
      this.check(route).then(
        (again) => {
          if (again && this.isCurrentIncoming(route) && !route.verified) this.scheduleCheck(route);
        },
        (error: unknown) => this.reject(route, 'receiver_failed', error),
      );
    }, RECEIVER_CHECK_MS);
  }

  // One look at the receiver; true when it wants another.
  private async check(route: IncomingRoute): Promise<boolean> {
    if (!this.isCurrentIncoming(route) || route.verified) return false;
    if (!this.isPermitted(route.peer, route.descriptor)) {
      this.closeIncoming(route);
      return false;
    }
    const pc = route.pc;
    if (pc === null) {
      if (this.world.now() - route.started < SETUP_DEADLINE_MS) return true;
      this.reject(route, 'receiver_setup_timeout');
      return false;
    }
    if (pc.connectionState === 'failed' || pc.iceConnectionState === 'failed') {
      this.reject(route, 'connection_failed');
      return false;
    }
    if (pc.connectionState === 'connected' && route.connectedAt === null) route.connectedAt = this.world.now();
    let stats: unknown = null;
    try {
      stats = await pc.getStats();
    } catch {
      stats = null;
    }
    if (!this.isCurrentIncoming(route) || route.verified) return false;
    route.iceSummary = summarizeIceRoutes(stats);
    route.sampledAt = this.world.now();
    route.videoStats = inboundVideoStats(stats) ?? route.videoStats;
    if (route.videoStats.framesDecoded > 0 && route.stream !== null) {
      this.verify(route, route.stream);
      return false;
    }
    const now = this.world.now();
    if (route.connectedAt !== null) {
      if (now - route.connectedAt < RECEIVER_VIDEO_DEADLINE_MS) return true;
      // A hidden page may receive without decoding: it gets the grace again.
      if (this.world.document?.hidden === true && route.videoStats.framesReceived > 0) {
        route.connectedAt = now;
        return true;
      }
      this.reject(route, 'no_video_before_receiver_deadline');
      return false;
    }
    if (now - route.started < SETUP_DEADLINE_MS) return true;
    this.reject(route, 'receiver_setup_timeout');
    return false;
  }

  private scheduleWatch(route: IncomingRoute): void {
    route.checkTimer = this.world.timers.setTimeout(() => {
      route.checkTimer = null;
      this.watch(route).then(
        (again) => {
          if (again && this.isCurrentIncoming(route)) this.scheduleWatch(route);
        },
        (error: unknown) => this.reject(route, 'receiver_failed', error),
      );
    }, RECEIVER_CHECK_MS);
  }

  // One look at a verified route's frames; true while it is watched further. With
  // none for a while it asks the host for a picture ("ready" again), and rejects
  // when the asked-for picture does not come either.
  private async watch(route: IncomingRoute): Promise<boolean> {
    if (!this.isCurrentIncoming(route)) return false;
    const pc = route.pc;
    if (pc === null) return false;
    let stats: unknown = null;
    try {
      stats = await pc.getStats();
    } catch {
      stats = null;
    }
    if (!this.isCurrentIncoming(route)) return false;
    route.sampledAt = this.world.now();
    route.videoStats = inboundVideoStats(stats) ?? route.videoStats;
    const now = this.world.now();
    const frames = framesOf(route.videoStats);
    if (frames > route.framesSeen) {
      route.framesSeen = frames;
      route.lastFrameAt = now;
      route.refreshAskedAt = null;
      return true;
    }
    // A link that is down brings no frames and takes no request; the route waits for
    // it (a connection that fails is rejected on its state change) and counts its
    // quiet time from when it is back, so a short outage does not end it.
    if (pc.connectionState === 'disconnected' || pc.iceConnectionState === 'disconnected') {
      route.lastFrameAt = now;
      route.refreshAskedAt = null;
      return true;
    }
    if (route.refreshAskedAt !== null) {
      if (now - route.refreshAskedAt < RECEIVER_REFRESH_ANSWER_MS) return true;
      this.reject(route, 'no_video_after_refresh');
      return false;
    }
    if (now - route.lastFrameAt < RECEIVER_IDLE_MS) return true;
    route.refreshAskedAt = now;
    this.world.log('INFO', LOG_ROUTE, 'Native H264 receiver idle; asking the host for a picture', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      idleMs: Math.round(now - route.lastFrameAt),
    });
    this.send(route.peer, { id: route.id, mediaId: route.descriptor.id, kind: 'ready' });
    return true;
  }

  private verify(route: IncomingRoute, stream: MediaStream): void {
    route.verified = true;
    route.framesSeen = framesOf(route.videoStats);
    route.lastFrameAt = this.world.now();
    this.world.log('INFO', LOG_ROUTE, 'Native H264 receiver has video frames', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      elapsedMs: this.elapsed(route),
    });
    this.clearTimer(route.checkTimer);
    route.checkTimer = null;
    try {
      this.config.receive(route.peer, stream, route.descriptor);
    } catch (error) {
      console.warn('[NativeVideo] receive handler failed', error);
    }
    this.releaseProbe(route);
    if (!this.isCurrentIncoming(route)) return;
    this.send(route.peer, { id: route.id, mediaId: route.descriptor.id, kind: 'ready' });
    this.scheduleWatch(route);
  }

  private reject(route: IncomingRoute, reason = 'receiver_failed', error: unknown = null): void {
    if (!this.isCurrentIncoming(route)) return;
    this.block(route.key);
    this.world.log('WARN', LOG_ROUTE, 'Rejecting native video; requesting browser WebRTC fallback', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      reason,
      error: error === null || error === undefined ? null : errorText(error),
      connectionState: route.pc?.connectionState ?? null,
      iceState: route.pc?.iceConnectionState ?? null,
      videoStats: route.videoStats,
      elapsedMs: this.elapsed(route),
    });
    this.send(route.peer, { id: route.id, mediaId: route.descriptor.id, kind: 'reject', reason });
    this.closeIncoming(route);
  }

  private closeIncoming(route: IncomingRoute): void {
    const pc = route.pc;
    this.world.log('INFO', LOG_ICE, 'Native receiver route retired', {
      routeId: route.id,
      mediaId: route.descriptor.id,
      elapsedMs: this.elapsed(route),
      connection: pc?.connectionState ?? null,
      ice: pc?.iceConnectionState ?? null,
      gathering: pc?.iceGatheringState ?? null,
      decoded: route.verified,
      video: route.videoStats,
      sampleAgeMs: route.sampledAt === null ? null : Math.round(this.world.now() - route.sampledAt),
      routes: route.iceSummary ?? { status: 'not_sampled' },
    });
    if (this.incoming.get(route.key) === route) this.incoming.delete(route.key);
    this.clearTimer(route.checkTimer);
    route.checkTimer = null;
    this.releaseProbe(route);
    try {
      pc?.close();
    } catch {
      // already closed
    }
  }
}
