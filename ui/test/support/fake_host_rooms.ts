// The host daemon's rooms and capture without relays or a native capture: every
// message to a peer is recorded, peers are "joined" by the test, the native video
// route takes or declines the offer as the test says (or, once `useNativeRoutes` is
// called, is the host's real negotiation on the given native side), and the capture
// hands out recording bridges and streams.
import type { CaptureRequest } from '../../src/media/native_video_bridge';
import type { MediaDescriptor, NativeVideoMessage } from '../../src/media/native_video_messages';
import { tagNativeSource } from '../../src/media/native_source_tag';
import type { NativeVideoTransport } from '../../src/media/native_video_transport';
import { pageTimers, type NativeLink } from '../../src/rooms/native_link';
import type { PeerPayloadPort } from '../../src/session/channel_ports';
import type { ControlMessage } from '../../src/session/control_protocol';
import type { HostRoomHandlers, HostRooms } from '../../src/session/host_daemon';
import { hostNativeVideo } from '../../src/session/host_native_video';
import type { HostAudio, HostCapture, HostStream, HostVideoBridge } from '../../src/session/host_screen';
import type { HostRemoteControlMessage } from '../../src/session/remote_control_messages';
import type { RoomBinding } from '../../src/session/session_seams';
import { RecordingBinding } from './fake_session_shell';

export class FakeHostRooms implements HostRooms {
  readonly lanToken = 'ab'.repeat(32);
  readonly control: { peerId: string; message: ControlMessage }[] = [];
  readonly rcSent: { peerId: string; message: HostRemoteControlMessage }[] = [];
  readonly peers = new Set<string>();
  readonly binding: RecordingBinding;
  handlers: HostRoomHandlers | null = null;
  nativeTakesVideo = true;
  fingerprint: string | null = 'sha-256 AA:BB:CC';
  // Peers whose payload "datagram" fast path takes cursor frames.
  readonly payload: PeerPayloadPort | null = null;

  constructor(private readonly journal: string[]) {
    this.binding = new RecordingBinding('relay', journal);
  }

  async start(handlers: HostRoomHandlers): Promise<void> {
    this.handlers = handlers;
    this.journal.push('rooms start');
  }

  async leaveRooms(): Promise<void> {
    this.journal.push('rooms left');
  }

  rejoinRooms(): void {
    this.journal.push('rooms joined');
  }

  join(peerId: string): void {
    this.peers.add(peerId);
  }

  leave(peerId: string): void {
    this.peers.delete(peerId);
    this.handlers?.peerLeft(peerId);
  }

  sentTo(peerId: string, kind?: string): ControlMessage[] {
    return this.control.filter((c) => c.peerId === peerId && (kind === undefined || c.message.kind === kind)).map((c) => c.message);
  }

  rcTo(peerId: string, type?: string): HostRemoteControlMessage[] {
    return this.rcSent.filter((c) => c.peerId === peerId && (type === undefined || c.message.type === type)).map((c) => c.message);
  }

  hasControl(peerId: string): boolean {
    return this.peers.has(peerId);
  }
  // Set by a test that links a viewer to this host: every control message is handed on.
  deliver: ((peerId: string, message: ControlMessage) => void) | null = null;

  sendControl(peerId: string, message: ControlMessage): void {
    if (!this.peers.has(peerId)) throw new Error('peer is gone');
    this.control.push({ peerId, message });
    this.deliver?.(peerId, message);
  }
  localFingerprint(): string | null {
    return this.fingerprint;
  }
  sendRc(peerId: string, message: HostRemoteControlMessage): void {
    this.rcSent.push({ peerId, message });
  }
  payloadOf(): PeerPayloadPort | null {
    return this.payload;
  }
  // Messages of the native video negotiation, as the room would carry them.
  readonly nvidSent: { peerId: string; message: NativeVideoMessage }[] = [];
  nativeRoutes: NativeVideoTransport | null = null;

  useNativeRoutes(native: NativeLink, log: (text: string) => void): NativeVideoTransport {
    let ids = 0;
    this.nativeRoutes = hostNativeVideo(
      {
        rtc: () => ({ iceServers: [] }),
        send: (peerId, message) => void this.nvidSent.push({ peerId, message }),
        isController: (peerId) => this.handlers?.isController(peerId) === true,
        fallback: (peerId, mediaId) => this.handlers?.nativeFallback(peerId, mediaId),
        refresh: (peerId, mediaId) => this.handlers?.nativeRefresh(peerId, mediaId),
        log: (level, message, detail) => log(`${level} ${message} ${JSON.stringify(detail ?? {})}`),
      },
      {
        native,
        timers: pageTimers,
        now: () => Date.now(),
        randomId: () => `route-${++ids}`,
        createPeerConnection: () => {
          this.journal.push('native video peer connection');
          throw new Error('the host answers no native offer');
        },
        document: null,
        log: () => undefined,
        newStream: () => {
          throw new Error('the host receives no stream');
        },
      },
    );
    return this.nativeRoutes;
  }

  nvidTo(peerId: string): NativeVideoMessage[] {
    return this.nvidSent.filter((s) => s.peerId === peerId).map((s) => s.message);
  }

  offerNativeVideo(peerId: string, stream: HostStream, descriptor: MediaDescriptor): boolean {
    this.journal.push(`offer ${peerId} ${descriptor.id}`);
    if (this.nativeRoutes !== null) return this.nativeRoutes.dispatch(peerId, stream as unknown as MediaStream, descriptor, true);
    return this.nativeTakesVideo;
  }
  stopNativeVideo(peerId: string): void {
    this.journal.push(`native video stop ${peerId}`);
    this.nativeRoutes?.stop(undefined, peerId);
  }
  forgetNativeVideo(peerId: string): void {
    this.journal.push(`native video stop ${peerId}`);
    this.nativeRoutes?.forgetPeer(peerId);
  }
  setNativeBitrate(mediaId: string, bitrateKbps: number): void {
    this.journal.push(`bitrate ${mediaId} ${bitrateKbps}`);
    this.nativeRoutes?.update(mediaId, bitrateKbps);
  }
  addStream(peerId: string, _stream: HostStream, withAudio: boolean): void {
    this.journal.push(`add stream ${peerId}${withAudio ? '' : ' without audio'}`);
  }
  addSound(peerId: string, track: unknown): void {
    this.journal.push(`add sound ${peerId} ${(track as { kind?: string }).kind ?? '?'}`);
  }
  removeTrack(peerId: string, track: unknown): void {
    this.journal.push(`remove track ${peerId} ${(track as { kind?: string }).kind ?? '?'}`);
  }
  removeStream(peerId: string): void {
    this.journal.push(`remove stream ${peerId}`);
  }
  bindingOfPeer(peerId: string): RoomBinding | null {
    return this.peers.has(peerId) ? this.binding : null;
  }
  bindings(): RoomBinding[] {
    return [this.binding];
  }
}

export class RecordingVideoBridge implements HostVideoBridge {
  readonly consumers: string[] = [];
  repaints = 0;
  stopped = false;

  constructor(
    readonly sessionId: string,
    readonly request: CaptureRequest,
    private readonly journal: string[],
  ) {}

  setConsumerActive(id: string, active: boolean): void {
    if (active) this.consumers.push(id);
  }
  setNativeRoutesActive(): void {}
  repaint(): void {
    this.repaints += 1;
  }
  async updateProfile(frameRate: number, width: number, height: number): Promise<void> {
    this.journal.push(`profile ${frameRate} ${width}x${height}`);
  }
  async stopCapture(): Promise<void> {
    this.stopped = true;
    this.journal.push(`capture stop ${this.sessionId}`);
  }
}

class RecordingStream implements HostStream {
  readonly audio: unknown[] = [];
  // Tagged as the native capture tags its track, so native routes can take it.
  private readonly video = { id: 'video-track', kind: 'video', readyState: 'live' };

  constructor(sessionId: string) {
    tagNativeSource(this.video as unknown as MediaStreamTrack, { sessionId, feedbackToken: `token-${sessionId}` });
  }

  getVideoTracks(): { id: string }[] {
    return [this.video];
  }
  getAudioTracks(): unknown[] {
    return this.audio;
  }
  addTrack(track: never): void {
    this.audio.push(track);
  }
}

export class FakeCapture implements HostCapture {
  readonly bridges: RecordingVideoBridge[] = [];
  failVideo = false;
  audioStarts = 0;
  audioStops = 0;
  // Set by a test: each start waits for what it answers before it completes.
  hold: ((what: 'video' | 'audio') => Promise<void>) | null = null;

  constructor(private readonly journal: string[]) {}

  async startVideo(sessionId: string, request: CaptureRequest): Promise<{ bridge: HostVideoBridge; stream: HostStream } | null> {
    this.journal.push(`capture start ${request.sourceId}`);
    await this.hold?.('video');
    if (this.failVideo) return null;
    const bridge = new RecordingVideoBridge(sessionId, request, this.journal);
    this.bridges.push(bridge);
    return { bridge, stream: new RecordingStream(sessionId) };
  }

  async startAudio(): Promise<HostAudio | null> {
    this.journal.push('audio start');
    this.audioStarts += 1;
    await this.hold?.('audio');
    return { track: { kind: 'audio' }, stop: () => void (this.audioStops += 1) };
  }

  current(): RecordingVideoBridge | undefined {
    return this.bridges.at(-1);
  }
}
