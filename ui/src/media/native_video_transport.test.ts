import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShellEvent } from '../core/bridge';
import { pageTimers } from '../rooms/native_link';
import { tagNativeSource } from './native_source_tag';
import type { MediaDescriptor, NativeVideoMessage } from './native_video_messages';
import {
  MAX_BLOCKED_ROUTES,
  NativeVideoTransport,
  inboundVideoStats,
  type NativeVideoTransportConfig,
  type ProbeElement,
} from './native_video_transport';

const descriptor: MediaDescriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: 't1', fps: 60, bitrate: 8000 };
const PEER = 'viewer-peer';
const HOST = 'host-peer';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// The native side as the transport reaches it: every call recorded; an answer per
// command (a value, a failure, or a promise the test settles).
class FakeNative {
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  answers = new Map<string, () => Promise<unknown>>();
  handler: ((event: ShellEvent) => void) | null = null;
  unlistened = 0;
  listenAnswer: () => Promise<void> = async () => undefined;
  offers = 0;

  invoke = (command: string, args: Record<string, unknown>) => {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (answer !== undefined) return answer();
    if (command === 'create_native_video_offer') return Promise.resolve(`v=0 offer ${++this.offers}`);
    return Promise.resolve(null);
  };
  listen = async (_event: string, handler: (event: ShellEvent) => void) => {
    await this.listenAnswer();
    this.handler = handler;
    return () => {
      this.unlistened += 1;
      this.handler = null;
    };
  };
  emit(payload: unknown) {
    this.handler?.({ event: 'native-video-signal', id: 1, payload });
  }
  of(command: string) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

class FakeChannel {
  readyState: RTCDataChannelState = 'open';
  bufferedAmount = 0;
  binaryType = 'blob';
  sent: unknown[] = [];
  throws = false;
  constructor(readonly label: string) {}
  send(bytes: unknown) {
    if (this.throws) throw new Error('closed');
    this.sent.push(bytes);
  }
}

class FakePeerConnection extends EventTarget {
  connectionState: RTCPeerConnectionState = 'new';
  iceConnectionState: RTCIceConnectionState = 'new';
  iceGatheringState: RTCIceGatheringState = 'new';
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  added: RTCIceCandidateInit[] = [];
  closed = false;
  stats: Array<Record<string, unknown>> = [];
  answer: Deferred<RTCSessionDescriptionInit> | null = null;
  addFails = false;
  static made: FakePeerConnection[] = [];

  constructor(readonly configuration: RTCConfiguration) {
    super();
    FakePeerConnection.made.push(this);
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit) {
    this.remoteDescription = description;
  }
  async addIceCandidate(candidate: RTCIceCandidateInit) {
    if (this.addFails) throw new Error('bad candidate');
    this.added.push(candidate);
  }
  createAnswer() {
    return this.answer?.promise ?? Promise.resolve({ type: 'answer' as RTCSdpType, sdp: 'v=0 answer' });
  }
  async setLocalDescription(description: RTCSessionDescriptionInit) {
    this.localDescription = description;
  }
  async getStats() {
    return new Map(this.stats.map((record, index) => [String(index), record]));
  }
  close() {
    this.closed = true;
  }
  state(connection: RTCPeerConnectionState, ice: RTCIceConnectionState = 'connected') {
    this.connectionState = connection;
    this.iceConnectionState = ice;
    this.dispatchEvent(new Event('connectionstatechange'));
  }
  decoded(framesReceived: number, framesDecoded: number) {
    this.stats = [{ type: 'inbound-rtp', kind: 'video', framesReceived, framesDecoded, bytesReceived: 1000 }];
  }
  deliverTrack() {
    const event = Object.assign(new Event('track'), { track: { kind: 'video', id: 'remote' }, streams: [] });
    this.dispatchEvent(event);
  }
  deliverChannel(channel: FakeChannel) {
    this.dispatchEvent(Object.assign(new Event('datachannel'), { channel }));
  }
  localCandidate(candidate: string) {
    this.dispatchEvent(Object.assign(new Event('icecandidate'), { candidate: { toJSON: () => ({ candidate, sdpMid: '0' }) } }));
  }
}

interface Probe extends ProbeElement {
  attached: boolean;
}

function world(options: { hidden?: boolean; playFails?: boolean } = {}) {
  const native = new FakeNative();
  const sent: Array<{ peer: string; message: NativeVideoMessage }> = [];
  const logs: Array<{ level: string; target: string; message: string; detail: Record<string, unknown> }> = [];
  const received: Array<{ peer: string; stream: unknown }> = [];
  const fallbacks: string[] = [];
  const readies: string[] = [];
  const probes: Probe[] = [];
  const permittedPeers = new Set([PEER, HOST]);
  const doc = { hidden: options.hidden ?? false };
  let ids = 0;
  const config: NativeVideoTransportConfig = {
    rtc: async () => ({ iceServers: [{ urls: ['stun:10.0.0.1:3478', 'turn:10.0.0.1:3478?transport=tcp'] }] }),
    send: (peer, message) => sent.push({ peer, message: structuredClone(message) }),
    permitted: (peer) => permittedPeers.has(peer),
    receive: (peer, stream) => received.push({ peer, stream }),
    fallback: (peer, mediaId) => fallbacks.push(`${peer}/${mediaId}`),
    ready: (peer, mediaId) => readies.push(`${peer}/${mediaId}`),
  };
  FakePeerConnection.made = [];
  const transport = new NativeVideoTransport(config, {
    native,
    timers: pageTimers,
    now: () => Date.now(),
    randomId: () => `route-${++ids}`,
    createPeerConnection: (configuration) => new FakePeerConnection(configuration) as unknown as RTCPeerConnection,
    document: {
      get hidden() {
        return doc.hidden;
      },
      createProbe: () => {
        const probe: Probe = {
          muted: false,
          autoplay: false,
          playsInline: false,
          srcObject: null,
          style: { cssText: '' },
          attached: false,
          setAttribute: () => undefined,
          play: () => (options.playFails ? Promise.reject(new Error('NotAllowedError')) : Promise.resolve()),
          pause: () => undefined,
          remove: () => {
            probe.attached = false;
          },
        };
        probes.push(probe);
        return probe;
      },
      attach: (probe) => {
        (probe as Probe).attached = true;
      },
    },
    log: (level, target, message, detail) => logs.push({ level, target, message, detail: detail as Record<string, unknown> }),
    newStream: (track) => ({ track }) as unknown as MediaStream,
  });
  const kinds = (peer?: string) => sent.filter((s) => peer === undefined || s.peer === peer).map((s) => s.message.kind);
  const warnings = () => logs.filter((l) => l.level === 'WARN').map((l) => l.detail.reason);
  return { native, transport, config, sent, kinds, logs, warnings, received, fallbacks, readies, probes, permittedPeers, doc };
}

type World = ReturnType<typeof world>;

function liveTrack(id = 'track-1', tagged = true) {
  const track = { id, kind: 'video', readyState: 'live' } as unknown as MediaStreamTrack;
  if (tagged) tagNativeSource(track, { sessionId: 'host-screen-0-aa', feedbackToken: 'token-1' });
  return track;
}
const streamOf = (track: MediaStreamTrack | undefined) => ({ getVideoTracks: () => (track ? [track] : []) }) as unknown as MediaStream;

const routeMessage = (kind: string, extra: Record<string, unknown> = {}, id = 'route-1') => ({ id, mediaId: descriptor.id, kind, ...extra });
const offerMessage = (id = 'route-1', sdp = 'v=0 offer') => routeMessage('offer', { descriptor, sdp }, id);
const candidate = (n: number) => ({ candidate: `candidate:${n} 1 udp 1 10.0.0.2 ${4000 + n} typ host`, sdpMid: '0' });

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function hostWithOffer(w: World = world()) {
  const track = liveTrack();
  expect(w.transport.dispatch(PEER, streamOf(track), descriptor)).toBe(true);
  await vi.advanceTimersByTimeAsync(0);
  return { ...w, track };
}

describe('host: dispatch', () => {
  it.each<[string, (w: World) => MediaStream, (w: World) => void]>([
    ['a track without a native tag', () => streamOf(liveTrack('plain', false)), () => undefined],
    ['a stream without video', () => streamOf(undefined), () => undefined],
    [
      'an ended tagged track',
      () => {
        const track = liveTrack();
        (track as { readyState: string }).readyState = 'ended';
        return streamOf(track);
      },
      () => undefined,
    ],
    ['a peer that is not permitted', () => streamOf(liveTrack()), (w) => w.permittedPeers.delete(PEER)],
    ['a closed transport', () => streamOf(liveTrack()), (w) => w.transport.close()],
  ])('refuses %s and sends nothing', async (_name, stream, prepare) => {
    const w = world();
    prepare(w);
    expect(w.transport.dispatch(PEER, stream(w), descriptor)).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.sent).toEqual([]);
    expect(w.native.of('create_native_video_offer')).toEqual([]);
  });

  it('asks the native side for the offer with the route, the tag and the native ICE servers, and sends it', async () => {
    const w = await hostWithOffer();
    expect(w.native.of('create_native_video_offer')).toEqual([
      {
        id: 'route-1',
        sessionId: 'host-screen-0-aa',
        feedbackToken: 'token-1',
        peerId: PEER,
        streamId: 'screen-0',
        trackId: 'track-1',
        bitrate: 8_000_000,
        iceServers: [{ urls: ['stun:10.0.0.1:3478'], username: '', credential: '' }],
        relayOnly: false,
      },
    ]);
    expect(w.sent).toEqual([{ peer: PEER, message: { ...offerMessage('route-1', 'v=0 offer 1') } }]);
  });

  it('keeps the route for the same track, and replaces it with force or for another track', async () => {
    const w = await hostWithOffer();
    expect(w.transport.dispatch(PEER, streamOf(w.track), descriptor)).toBe(true);
    expect(w.native.of('create_native_video_offer')).toHaveLength(1);
    expect(w.transport.dispatch(PEER, streamOf(w.track), descriptor, true)).toBe(true);
    expect(w.sent.at(-1)).toEqual({ peer: PEER, message: routeMessage('stop') });
    expect(w.native.of('close_native_video')).toEqual([{ id: 'route-1', feedbackToken: 'token-1' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.native.of('create_native_video_offer').map((a) => a.id)).toEqual(['route-1', 'route-2']);
    expect(w.transport.dispatch(PEER, streamOf(liveTrack('track-2')), descriptor)).toBe(true);
    expect(w.native.of('close_native_video').map((a) => a.id)).toEqual(['route-1', 'route-2']);
    expect(w.fallbacks).toEqual([]);
  });

  it('re-sends the offer and its native candidates every 1.5 s until the answer, then applies buffered candidates in order', async () => {
    const w = await hostWithOffer();
    w.native.emit({ id: 'route-1', kind: 'ice', candidate: candidate(0), reason: null });
    w.native.emit({ id: 'other-route', kind: 'ice', candidate: candidate(9), reason: null });
    expect(w.kinds()).toEqual(['offer', 'ice']);
    await vi.advanceTimersByTimeAsync(1500);
    expect(w.kinds()).toEqual(['offer', 'ice', 'offer', 'ice']);
    for (let n = 1; n <= 65; n += 1) w.transport.signal(PEER, routeMessage('ice', { candidate: candidate(n) }));
    expect(w.native.of('add_native_video_ice')).toEqual([]);
    w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer' }));
    w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer again' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.native.of('answer_native_video')).toEqual([{ id: 'route-1', feedbackToken: 'token-1', sdp: 'v=0 answer' }]);
    const applied = w.native.of('add_native_video_ice').map((a) => (a.candidate as RTCIceCandidateInit).candidate);
    expect(applied).toEqual(Array.from({ length: 64 }, (_, n) => candidate(n + 1).candidate));
    w.transport.signal(PEER, routeMessage('ice', { candidate: candidate(70) }));
    await vi.advanceTimersByTimeAsync(3000);
    expect(w.native.of('add_native_video_ice')).toHaveLength(65);
    expect(w.kinds().filter((k) => k === 'offer')).toHaveLength(2);
  });

  it('clears the setup deadline only on "ready" after the answer', async () => {
    const w = await hostWithOffer();
    w.transport.signal(PEER, routeMessage('ready'));
    expect(w.readies).toEqual([]);
    w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer' }));
    await vi.advanceTimersByTimeAsync(0);
    w.transport.signal(PEER, routeMessage('ready'));
    w.transport.signal(PEER, routeMessage('ready'));
    expect(w.readies).toEqual([`${PEER}/screen-0`]);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(w.fallbacks).toEqual([]);
    expect(w.warnings()).toEqual([]);
  });

  type Trigger = (w: World) => Promise<void> | void;
  const answer: Trigger = (w) => w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer' }));
  it.each<[string, Trigger, string]>([
    ['no ready within 10 s', async () => void (await vi.advanceTimersByTimeAsync(10_000)), 'setup_timeout'],
    ['a native "failed" event', (w) => w.native.emit({ id: 'route-1', kind: 'failed', candidate: null, reason: 'dtls' }), 'native_sender_failure'],
    ['a reject from the viewer', (w) => w.transport.signal(PEER, routeMessage('reject', { reason: 'connection_failed' })), 'receiver_rejected'],
    [
      'a refused answer',
      (w) => {
        w.native.answers.set('answer_native_video', () => Promise.reject(new Error('Native route token mismatch')));
        answer(w);
      },
      'answer_or_ice_failed',
    ],
    [
      'a refused candidate after the answer',
      (w) => {
        w.native.answers.set('add_native_video_ice', () => Promise.reject(new Error('Candidate too large')));
        answer(w);
        w.transport.signal(PEER, routeMessage('ice', { candidate: candidate(1) }));
      },
      'answer_or_ice_failed',
    ],
    [
      'a refused bitrate change',
      (w) => {
        w.native.answers.set('set_native_video_bitrate', () => Promise.reject(new Error('Native route no longer exists')));
        w.transport.update('screen-0', 4000);
      },
      'native_route_failed',
    ],
  ])('fails the route on %s: blocked, "stop" sent, closed natively, browser fall-back', async (_name, trigger, reason) => {
    const w = await hostWithOffer();
    await trigger(w);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.warnings()).toEqual([reason]);
    expect(w.fallbacks).toEqual([`${PEER}/screen-0`]);
    expect(w.sent.at(-1)?.message).toEqual(routeMessage('stop'));
    expect(w.native.of('close_native_video')).toEqual([{ id: 'route-1', feedbackToken: 'token-1' }]);
    // Blocked until the transport is replaced.
    expect(w.transport.dispatch(PEER, streamOf(liveTrack('track-3')), descriptor)).toBe(false);
    w.transport.close();
    const fresh = world();
    expect(fresh.transport.dispatch(PEER, streamOf(liveTrack('track-3')), descriptor)).toBe(true);
  });

  it.each<[string, (w: World) => void]>([
    ['the offer fails', (w) => w.native.answers.set('create_native_video_offer', () => Promise.reject(new Error('Native route limit reached or ID reused')))],
    ['the listener fails', (w) => (w.native.listenAnswer = () => Promise.reject(new Error('no shell')))],
    ['the offer has no SDP', (w) => w.native.answers.set('create_native_video_offer', () => Promise.resolve(null))],
  ])('falls back with "create_offer_failed" when %s, without sending an offer', async (_name, prepare) => {
    const w = world();
    prepare(w);
    expect(w.transport.dispatch(PEER, streamOf(liveTrack()), descriptor)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.warnings()).toEqual(['create_offer_failed']);
    expect(w.fallbacks).toEqual([`${PEER}/screen-0`]);
    expect(w.sent).toEqual([]);
  });

  it('retries the listener with the next route after a failed attempt', async () => {
    const w = world();
    w.native.listenAnswer = () => Promise.reject(new Error('no shell'));
    w.transport.dispatch(PEER, streamOf(liveTrack()), descriptor);
    await vi.advanceTimersByTimeAsync(0);
    w.native.listenAnswer = async () => undefined;
    w.transport.dispatch(PEER, streamOf(liveTrack()), { ...descriptor, id: 'screen-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.native.handler).not.toBeNull();
  });

  it('closes natively a late offer of a replaced route and never sends or falls back for it', async () => {
    const w = world();
    const pending = deferred<unknown>();
    w.native.answers.set('create_native_video_offer', () => pending.promise);
    w.transport.dispatch(PEER, streamOf(liveTrack()), descriptor);
    await vi.advanceTimersByTimeAsync(0);
    w.transport.stop('screen-0');
    pending.resolve('v=0 late offer');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(w.sent).toEqual([]);
    expect(w.fallbacks).toEqual([]);
    expect(w.native.of('close_native_video').map((a) => a.id)).toEqual(['route-1', 'route-1']);
  });

  it('ignores an answer that lands after the route was stopped', async () => {
    const w = await hostWithOffer();
    const pending = deferred<unknown>();
    w.native.answers.set('answer_native_video', () => pending.promise);
    w.transport.signal(PEER, routeMessage('ice', { candidate: candidate(1) }));
    w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer' }));
    w.transport.stop(undefined, PEER);
    pending.reject(new Error('Native route no longer exists'));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.native.of('add_native_video_ice')).toEqual([]);
    expect(w.warnings()).toEqual([]);
    expect(w.fallbacks).toEqual([]);
  });

  it('removes the native listener at once when the transport closed while it was being set up', async () => {
    const w = world();
    const pending = deferred<void>();
    w.native.listenAnswer = () => pending.promise;
    w.transport.dispatch(PEER, streamOf(liveTrack()), descriptor);
    w.transport.close();
    pending.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.native.unlistened).toBe(1);
    expect(w.native.of('create_native_video_offer')).toEqual([]);
  });

  it('passes a bitrate change on in bit/s to every route of the medium', async () => {
    const w = await hostWithOffer();
    w.transport.update('screen-1', 3000);
    w.transport.update('screen-0', 2500.4);
    expect(w.native.of('set_native_video_bitrate')).toEqual([{ id: 'route-1', feedbackToken: 'token-1', bitrate: 2_500_400 }]);
  });

  it('drops messages of peers that are not permitted and of other route ids', async () => {
    const w = await hostWithOffer();
    w.transport.signal('stranger', routeMessage('reject'));
    w.transport.signal(PEER, routeMessage('reject', {}, 'route-9'));
    w.permittedPeers.delete(PEER);
    w.transport.signal(PEER, routeMessage('reject'));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.warnings()).toEqual([]);
  });
});

async function viewerWithOffer(w: World = world()) {
  w.transport.signal(HOST, offerMessage());
  await vi.advanceTimersByTimeAsync(0);
  const pc = FakePeerConnection.made[0];
  if (pc === undefined) throw new Error('no peer connection');
  return { ...w, pc };
}

// Connected, a decoded frame reported, and the next check run.
async function verify(w: World & { pc: FakePeerConnection }) {
  w.pc.deliverTrack();
  w.pc.state('connected');
  w.pc.decoded(3, 1);
  await vi.advanceTimersByTimeAsync(500);
}

describe('viewer: incoming routes', () => {
  it('answers an offer, sends its candidates and, once frames decode, hands the stream on and sends "ready"', async () => {
    const w = await viewerWithOffer();
    expect(w.pc.remoteDescription).toEqual({ type: 'offer', sdp: 'v=0 offer' });
    expect(w.sent).toEqual([{ peer: HOST, message: routeMessage('answer', { sdp: 'v=0 answer' }) }]);
    w.pc.localCandidate('candidate:1 1 udp 1 10.0.0.3 5000 typ host');
    expect(w.sent.at(-1)?.message).toEqual(
      routeMessage('ice', { candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.3 5000 typ host', sdpMid: '0' } }),
    );
    w.pc.deliverTrack();
    expect(w.probes[0]?.attached).toBe(true);
    w.pc.state('connected');
    w.pc.decoded(2, 0);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.received).toEqual([]);
    w.pc.decoded(3, 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.received).toHaveLength(1);
    expect(w.kinds().at(-1)).toBe('ready');
    expect(w.probes[0]?.attached).toBe(false);
    expect(w.transport.receiving(HOST, 'screen-0')).toBe(true);
    expect(w.transport.receiver(HOST, 'screen-0')).toBe(w.pc);
  });

  it('makes one connection for three copies of an offer; copies after the answer get the same answer', async () => {
    const w = world();
    const answer = deferred<RTCSessionDescriptionInit>();
    const factory = FakePeerConnection.prototype.createAnswer;
    vi.spyOn(FakePeerConnection.prototype, 'createAnswer').mockImplementation(function (this: FakePeerConnection) {
      return FakePeerConnection.made.length === 1 ? answer.promise : factory.call(this);
    });
    w.transport.signal(HOST, offerMessage());
    await vi.advanceTimersByTimeAsync(0);
    w.transport.signal(HOST, offerMessage());
    expect(w.kinds()).toEqual([]);
    answer.resolve({ type: 'answer', sdp: 'v=0 the answer' });
    await vi.advanceTimersByTimeAsync(0);
    // The engine's local description gains the gathered candidates later on.
    const pc = FakePeerConnection.made[0]!;
    pc.localDescription = { type: 'answer', sdp: 'v=0 the answer\r\na=candidate:1 1 udp 1 10.0.0.3 5000 typ host' };
    w.transport.signal(HOST, offerMessage());
    expect(FakePeerConnection.made).toHaveLength(1);
    expect(w.sent.map((s) => s.message)).toEqual([
      routeMessage('answer', { sdp: 'v=0 the answer' }),
      routeMessage('answer', { sdp: 'v=0 the answer' }),
    ]);
  });

  it('sends "ready" again for a re-sent offer of a verified route', async () => {
    const w = await viewerWithOffer();
    await verify(w);
    w.transport.signal(HOST, offerMessage());
    expect(w.kinds()).toEqual(['answer', 'ready', 'answer', 'ready']);
  });

  it('buffers host candidates until the remote description, in order, at most 64', async () => {
    const w = world();
    const rtc = deferred<RTCConfiguration>();
    w.config.rtc = () => rtc.promise;
    w.transport.signal(HOST, offerMessage());
    for (let n = 1; n <= 65; n += 1) w.transport.signal(HOST, routeMessage('ice', { candidate: candidate(n) }));
    rtc.resolve({});
    await vi.advanceTimersByTimeAsync(0);
    const pc = FakePeerConnection.made[0]!;
    expect(pc.added.map((c) => c.candidate)).toEqual(Array.from({ length: 64 }, (_, n) => candidate(n + 1).candidate));
    w.transport.signal(HOST, routeMessage('ice', { candidate: candidate(99) }));
    await vi.advanceTimersByTimeAsync(0);
    expect(pc.added).toHaveLength(65);
  });

  it('replaces the route of another route id and closes the old connection', async () => {
    const w = await viewerWithOffer();
    w.transport.signal(HOST, offerMessage('route-2'));
    await vi.advanceTimersByTimeAsync(0);
    expect(FakePeerConnection.made).toHaveLength(2);
    expect(w.pc.closed).toBe(true);
    expect(w.kinds()).toEqual(['answer', 'answer']);
  });

  it.each<[string, (w: World) => void]>([
    ['from a peer that is not permitted', (w) => w.permittedPeers.delete(HOST)],
    [
      'beyond 128 routes',
      (w) => {
        for (let n = 0; n < 128; n += 1)
          w.transport.signal(HOST, { ...offerMessage(`r${n}`), mediaId: `m${n}`, descriptor: { ...descriptor, id: `m${n}` } });
      },
    ],
  ])('ignores an offer %s', async (_name, prepare) => {
    const w = world();
    prepare(w);
    await vi.advanceTimersByTimeAsync(0);
    const before = FakePeerConnection.made.length;
    const sentBefore = w.sent.length;
    w.transport.signal(HOST, offerMessage('late'));
    await vi.advanceTimersByTimeAsync(0);
    expect(FakePeerConnection.made.length - before).toBe(0);
    expect(w.sent.slice(sentBefore).filter((s) => s.message.id === 'late')).toEqual([]);
  });

  it.each<[string, unknown]>([
    ['no descriptor', routeMessage('offer', { sdp: 'v=0' })],
    ['a descriptor of another medium', routeMessage('offer', { sdp: 'v=0', descriptor: { ...descriptor, id: 'screen-1' } })],
    ['an SDP over 131072 characters', routeMessage('offer', { sdp: 'x'.repeat(131073), descriptor })],
    ['a route id with a colon', { ...offerMessage(), id: 'a:b' }],
  ])('drops an offer with %s unread', async (_name, message) => {
    const w = world();
    w.transport.signal(HOST, message);
    await vi.advanceTimersByTimeAsync(0);
    expect(FakePeerConnection.made).toHaveLength(0);
    expect(w.sent).toEqual([]);
  });

  type Setup = (w: World) => void;
  type Act = (w: World, pc: FakePeerConnection | undefined) => Promise<void> | void;
  const wait = (ms: number) => async () => void (await vi.advanceTimersByTimeAsync(ms));
  it.each<[string, Setup, Act, string]>([
    ['no connection 10 s after the offer', (w) => (w.config.rtc = () => new Promise(() => undefined)), wait(10_000), 'receiver_setup_timeout'],
    ['not connected 10 s after the offer', () => undefined, wait(10_000), 'receiver_setup_timeout'],
    [
      'connected 6 s without a decoded frame',
      () => undefined,
      async (_w, pc) => {
        pc!.state('connected');
        pc!.decoded(0, 0);
        await vi.advanceTimersByTimeAsync(6000);
      },
      'no_video_before_receiver_deadline',
    ],
    [
      'a hidden page that received nothing',
      (w) => (w.doc.hidden = true),
      async (_w, pc) => {
        pc!.state('connected');
        await vi.advanceTimersByTimeAsync(6000);
      },
      'no_video_before_receiver_deadline',
    ],
    ['a failed connection', () => undefined, (_w, pc) => pc!.state('failed', 'disconnected'), 'connection_failed'],
    [
      'a failed ICE state',
      () => undefined,
      (_w, pc) => {
        pc!.iceConnectionState = 'failed';
        pc!.dispatchEvent(new Event('iceconnectionstatechange'));
      },
      'connection_failed',
    ],
    [
      'a refused host candidate',
      () => undefined,
      (w, pc) => {
        pc!.addFails = true;
        w.transport.signal(HOST, routeMessage('ice', { candidate: candidate(1) }));
      },
      'receiver_ice_failed',
    ],
    ['a probe that does not play', () => undefined, (_w, pc) => pc!.deliverTrack(), 'receiver_play_failed'],
  ])('rejects on %s: blocked, "reject" sent, connection closed', async (name, setup, act, reason) => {
    const w = world({ playFails: name.startsWith('a probe') });
    setup(w);
    w.transport.signal(HOST, offerMessage());
    await vi.advanceTimersByTimeAsync(0);
    const pc = FakePeerConnection.made[0];
    await act(w, pc);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.warnings()).toEqual([reason]);
    expect(w.sent.at(-1)?.message).toEqual(routeMessage('reject', { reason }));
    if (pc !== undefined) expect(pc.closed).toBe(true);
    expect(w.logs.at(-1)?.message).toBe('Native receiver route retired');
    w.transport.signal(HOST, offerMessage('route-2'));
    expect(w.sent.at(-1)?.message).toEqual(routeMessage('reject', { reason: 'already_blocked' }, 'route-2'));
  });

  it('remembers at most the newest failed routes: the oldest is answered again, the newest still refused', async () => {
    const w = world();
    vi.spyOn(FakePeerConnection.prototype, 'setRemoteDescription').mockRejectedValue(new Error('bad offer'));
    const offerOf = (n: number, id = `r${n}`) => ({ ...offerMessage(id), mediaId: `m${n}`, descriptor: { ...descriptor, id: `m${n}` } });
    for (let n = 0; n < MAX_BLOCKED_ROUTES + 44; n++) {
      w.transport.signal(HOST, offerOf(n));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(FakePeerConnection.made).toHaveLength(MAX_BLOCKED_ROUTES + 44);
    const made = FakePeerConnection.made.length;
    w.transport.signal(HOST, offerOf(MAX_BLOCKED_ROUTES + 43, 'again-newest'));
    expect(w.sent.at(-1)?.message).toMatchObject({ id: 'again-newest', kind: 'reject', reason: 'already_blocked' });
    w.transport.signal(HOST, offerOf(0, 'again-oldest'));
    await vi.advanceTimersByTimeAsync(0);
    expect(FakePeerConnection.made).toHaveLength(made + 1);
  });

  it('rejects a setup whose remote description fails', async () => {
    const w = world();
    vi.spyOn(FakePeerConnection.prototype, 'setRemoteDescription').mockRejectedValue(new Error('bad offer'));
    w.transport.signal(HOST, offerMessage());
    await vi.advanceTimersByTimeAsync(0);
    expect(w.warnings()).toEqual(['receiver_setup_failed']);
    expect(FakePeerConnection.made[0]?.closed).toBe(true);
  });

  it('gives a hidden page another 6 s each time while frames arrive undecoded', async () => {
    const w = world({ hidden: true });
    const { pc } = await viewerWithOffer(w);
    pc.state('connected');
    pc.decoded(5, 0);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.warnings()).toEqual([]);
    w.doc.hidden = false;
    await vi.advanceTimersByTimeAsync(6000);
    expect(w.warnings()).toEqual(['no_video_before_receiver_deadline']);
  });

  it('closes the route without a reject once the host peer is no longer permitted', async () => {
    const w = await viewerWithOffer();
    w.permittedPeers.delete(HOST);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.pc.closed).toBe(true);
    expect(w.kinds()).toEqual(['answer']);
  });

  it('closes on "stop" from the host, and on stop() unless only a media id is given', async () => {
    const w = await viewerWithOffer();
    w.transport.stop('screen-0');
    expect(w.pc.closed).toBe(false);
    w.transport.stop('screen-0', HOST);
    expect(w.pc.closed).toBe(true);
    const second = await viewerWithOffer(world());
    second.transport.signal(HOST, routeMessage('stop'));
    expect(second.pc.closed).toBe(true);
    expect(second.kinds()).toEqual(['answer']);
  });

  it('sends remote-control frames only on a verified route within the buffered limits', async () => {
    const w = await viewerWithOffer();
    const datagram = new FakeChannel('kb_rc_datagram');
    const input = new FakeChannel('kb_rc_input');
    w.pc.deliverChannel(datagram);
    w.pc.deliverChannel(input);
    expect(datagram.binaryType).toBe('arraybuffer');
    const frame = new Uint8Array([0x52, 0x43]);
    expect(w.transport.sendRemoteControlFrame(HOST, 'screen-0', 'datagram', frame)).toBe(false);
    await verify(w);
    const cases: Array<[string, () => void, string, boolean]> = [
      ['datagram at its limit', () => (datagram.bufferedAmount = 8192), 'datagram', true],
      ['datagram over its limit', () => (datagram.bufferedAmount = 8193), 'datagram', false],
      ['input at its limit', () => (input.bufferedAmount = 16384), 'key', true],
      ['input over its limit', () => (input.bufferedAmount = 16385), 'key', false],
      ['input not open', () => ((input.bufferedAmount = 0), (input.readyState = 'closing')), 'key', false],
      ['a send that throws', () => (datagram.throws = true), 'datagram', false],
    ];
    for (const [name, prepare, kind, expected] of cases) {
      prepare();
      expect(w.transport.sendRemoteControlFrame(HOST, 'screen-0', kind, frame), name).toBe(expected);
    }
    expect(w.transport.sendRemoteControlFrame(HOST, 'screen-1', 'key', frame)).toBe(false);
    expect(input.sent).toHaveLength(1);
    expect(datagram.sent).toHaveLength(1);
  });
});

describe('viewer: a verified route that goes quiet', () => {
  // What the host's side does on each 500 ms watch: frames sent so far (received,
  // decoded), given the watch's number and how many pictures were asked for.
  type Host = (tick: number, asked: number, frames: { received: number; decoded: number }, pc: FakePeerConnection) => void;
  const answersEveryRequest: Host = (_tick, asked, frames) => {
    // a still screen: one key frame per request, nothing else
    frames.received = 3 + asked;
    frames.decoded = 1 + asked;
  };
  it.each<[string, Host, { asked: (n: number) => boolean; warnings: string[] }]>([
    ['a still screen whose host answers each request', answersEveryRequest, { asked: (n) => n >= 3, warnings: [] }],
    ['a host that never answers', () => undefined, { asked: (n) => n === 1, warnings: ['no_video_after_refresh'] }],
    [
      'frames that keep coming',
      (tick, _asked, frames) => {
        frames.received = 3 + tick;
        frames.decoded = 1 + tick;
      },
      { asked: (n) => n === 0, warnings: [] },
    ],
    [
      'frames that stop and come back before the answer time, unasked',
      (tick, _asked, frames) => {
        // 1 s of frames, 3 s idle (a request), then frames again 2 s later
        if (tick <= 2 || tick >= 12) frames.received = 3 + tick;
        frames.decoded = 1;
      },
      { asked: (n) => n === 1, warnings: [] },
    ],
    [
      'a link down for 8 s, frames again once it is back',
      (tick, _asked, frames, pc) => {
        const down = tick > 2 && tick <= 18;
        if (down !== (pc.connectionState === 'disconnected')) pc.state(down ? 'disconnected' : 'connected', down ? 'disconnected' : 'connected');
        if (down) return;
        frames.received = 3 + tick;
        frames.decoded = 1 + tick;
      },
      { asked: (n) => n === 0, warnings: [] },
    ],
    [
      'a hidden page that receives the answers without decoding them',
      (_tick, asked, frames) => {
        frames.received = 3 + asked;
      },
      { asked: (n) => n >= 3, warnings: [] },
    ],
  ])('%s', async (_name, host, expected) => {
    const w = await viewerWithOffer();
    await verify(w);
    const asked = () => w.kinds().filter((k) => k === 'ready').length - 1;
    const frames = { received: 3, decoded: 1 };
    for (let tick = 1; tick <= 40; tick += 1) {
      host(tick, asked(), frames, w.pc);
      w.pc.decoded(frames.received, frames.decoded);
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(expected.asked(asked())).toBe(true);
    expect(w.warnings()).toEqual(expected.warnings);
    const rejects = w.sent.filter((s) => s.message.kind === 'reject');
    if (expected.warnings.length === 0) {
      expect(rejects).toEqual([]);
      expect(w.transport.receiving(HOST, 'screen-0')).toBe(true);
      expect(w.pc.closed).toBe(false);
    } else {
      expect(rejects.map((s) => s.message)).toEqual([routeMessage('reject', { reason: 'no_video_after_refresh' })]);
      expect(w.transport.receiving(HOST, 'screen-0')).toBe(false);
      expect(w.pc.closed).toBe(true);
    }
  });

  it('asks with "ready" 3 s after the last frame and rejects 4 s after asking', async () => {
    const w = await viewerWithOffer();
    await verify(w);
    await vi.advanceTimersByTimeAsync(2500);
    expect(w.kinds()).toEqual(['answer', 'ready']);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.kinds()).toEqual(['answer', 'ready', 'ready']);
    await vi.advanceTimersByTimeAsync(3500);
    expect(w.warnings()).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(w.warnings()).toEqual(['no_video_after_refresh']);
  });

  it('the host passes a repeated "ready" of a ready route on as a request for a picture', async () => {
    const refreshes: string[] = [];
    const w = world();
    w.config.refresh = (peer, mediaId) => refreshes.push(`${peer}/${mediaId}`);
    await hostWithOffer(w);
    w.transport.signal(PEER, routeMessage('ready'));
    w.transport.signal(PEER, routeMessage('answer', { sdp: 'v=0 answer' }));
    await vi.advanceTimersByTimeAsync(0);
    w.transport.signal(PEER, routeMessage('ready'));
    expect(refreshes).toEqual([]);
    w.transport.signal(PEER, routeMessage('ready'));
    w.transport.signal(PEER, routeMessage('ready', {}, 'route-9'));
    expect(refreshes).toEqual([`${PEER}/screen-0`]);
    expect(w.readies).toEqual([`${PEER}/screen-0`]);
  });
});

describe('stop and close', () => {
  it('stop with only a media id closes the host routes of that medium and keeps incoming ones', async () => {
    const w = await hostWithOffer();
    w.transport.signal(HOST, { ...offerMessage('in-1'), mediaId: 'screen-0' });
    await vi.advanceTimersByTimeAsync(0);
    const pc = FakePeerConnection.made[0]!;
    w.transport.stop('screen-0');
    expect(w.native.of('close_native_video').map((a) => a.id)).toEqual(['route-1']);
    expect(pc.closed).toBe(false);
    w.transport.close();
    expect(pc.closed).toBe(true);
    expect(w.native.unlistened).toBe(1);
    expect(w.transport.dispatch(PEER, streamOf(liveTrack()), descriptor)).toBe(false);
    w.transport.signal(HOST, offerMessage('in-2'));
    expect(FakePeerConnection.made).toHaveLength(1);
  });
});

describe('a peer that left', () => {
  it('closes its routes and is offered the native route again when it comes back', async () => {
    const w = await hostWithOffer();
    w.transport.signal(PEER, routeMessage('reject', { reason: 'connection_failed' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.transport.dispatch(PEER, streamOf(liveTrack('track-2')), descriptor)).toBe(false);
    w.transport.forgetPeer(PEER);
    expect(w.transport.dispatch(PEER, streamOf(liveTrack('track-3')), descriptor)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.kinds(PEER).at(-1)).toBe('offer');
    w.transport.forgetPeer(PEER);
    expect(w.native.of('close_native_video').map((a) => a.id)).toEqual(['route-1', 'route-2']);
    expect(w.sent.at(-1)?.message).toEqual(routeMessage('stop', {}, 'route-2'));
  });

  it('keeps what failed for other peers', async () => {
    const w = await hostWithOffer();
    w.transport.signal(PEER, routeMessage('reject', { reason: 'connection_failed' }));
    await vi.advanceTimersByTimeAsync(0);
    w.transport.forgetPeer('someone-else');
    expect(w.transport.dispatch(PEER, streamOf(liveTrack('track-2')), descriptor)).toBe(false);
  });
});

describe('inboundVideoStats', () => {
  it.each<[string, unknown, unknown]>([
    ['no statistics', null, null],
    ['audio only', [{ type: 'inbound-rtp', kind: 'audio', framesDecoded: 3 }], null],
    [
      'the first video entry, missing counters as 0',
      [
        { type: 'outbound-rtp', kind: 'video', framesDecoded: 9 },
        { type: 'inbound-rtp', mediaType: 'video', framesDecoded: 2, bytesReceived: 'x' },
        { type: 'inbound-rtp', kind: 'video', framesDecoded: 7 },
      ],
      { bytesReceived: 0, framesReceived: 0, framesDecoded: 2, keyFramesDecoded: 0 },
    ],
  ])('%s', (_name, stats, expected) => {
    expect(inboundVideoStats(stats)).toEqual(expected);
  });
});

describe('never throws on what peers and the native side send', () => {
  const kinds = fc.constantFrom('offer', 'answer', 'ice', 'ready', 'reject', 'stop', 'other');
  const shaped = fc.record(
    {
      id: fc.oneof(fc.constant('route-1'), fc.string({ maxLength: 4 })),
      mediaId: fc.oneof(fc.constant('screen-0'), fc.string({ maxLength: 4 })),
      kind: kinds,
      sdp: fc.oneof(fc.string({ maxLength: 20 }), fc.anything()),
      descriptor: fc.oneof(fc.constant(descriptor), fc.anything()),
      candidate: fc.oneof(fc.record({ candidate: fc.string({ maxLength: 20 }) }), fc.anything()),
      reason: fc.oneof(fc.constantFrom('connection_failed', 'BAD'), fc.anything()),
    },
    { requiredKeys: ['id', 'mediaId', 'kind'] },
  );
  const message = fc.oneof(fc.anything(), shaped);

  it('signal and native events, on a host with a route and on a viewer', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(fc.tuple(fc.constantFrom(PEER, HOST, 'x'), message), { maxLength: 12 }), fc.anything(), async (messages, payload) => {
        const w = await hostWithOffer();
        for (const [peer, m] of messages) w.transport.signal(peer, m);
        w.native.emit(payload);
        w.native.emit({ id: 'route-1', kind: 'ice', candidate: payload });
        await vi.advanceTimersByTimeAsync(600);
        w.transport.close();
      }),
      { numRuns: 150 },
    );
  });
});
