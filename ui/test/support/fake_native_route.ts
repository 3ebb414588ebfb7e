// Stand-in of the native video sender for browser tests: each route is a second
// RTCPeerConnection in the host page that sends a canvas track as H.264 (42e01f, the
// profile the native route offers) and opens both remote-control data channels. It
// answers the shell's native route commands and reports local candidates and
// failures as "native-video-signal" events, through the fake shell's interface.

export const NATIVE_ROUTE_COMMANDS = [
  'create_native_video_offer',
  'answer_native_video',
  'add_native_video_ice',
  'close_native_video',
  'set_native_video_bitrate',
] as const;

interface ShellSurface {
  invoke: (command: string, args?: unknown, options?: unknown) => Promise<unknown>;
}

interface FakeRoute {
  id: string;
  feedbackToken: string;
  peerId: string | null;
  pc: RTCPeerConnection;
  // Every binary message received on each remote-control channel, as byte arrays.
  received: Record<string, number[][]>;
}

export interface NativeRouteCall {
  command: string;
  args: Record<string, unknown>;
}

const ID = /^[A-Za-z0-9_-]{1,100}$/;

function h264Only(): RTCRtpCodec[] {
  return RTCRtpSender.getCapabilities('video')!.codecs.filter(
    (codec) =>
      codec.mimeType === 'video/H264' &&
      /profile-level-id=42e01f/.test(codec.sdpFmtpLine ?? '') &&
      /packetization-mode=1/.test(codec.sdpFmtpLine ?? ''),
  );
}

export class FakeNativeRoutes {
  readonly calls: NativeRouteCall[] = [];
  readonly routes = new Map<string, FakeRoute>();
  // Ids ever used: a reused id is refused as the native table does.
  private readonly used = new Set<string>();
  // The next create_native_video_offer fails with this text.
  failNextOffer: string | null = null;

  constructor(
    private readonly track: MediaStreamTrack,
    private readonly emit: (event: string, payload: unknown) => void,
  ) {}

  // Routes the shell's native route commands of `shell` here; others go on as before.
  install(shell: ShellSurface): void {
    const original = shell.invoke.bind(shell);
    const handled = new Set<string>(NATIVE_ROUTE_COMMANDS);
    shell.invoke = (command, args, options) => {
      if (!handled.has(command)) return original(command, args, options);
      const record = (args ?? {}) as Record<string, unknown>;
      this.calls.push({ command, args: structuredClone(record) });
      return this.handle(command, record);
    };
  }

  // The native "failed" signal of a route.
  fail(id: string, reason: string): void {
    this.emit('native-video-signal', { id, kind: 'failed', candidate: null, reason });
  }

  private route(args: Record<string, unknown>): FakeRoute {
    const route = this.routes.get(String(args.id));
    if (route === undefined) throw 'Native route no longer exists';
    if (args.feedbackToken !== route.feedbackToken) throw 'Native route token mismatch';
    return route;
  }

  private async handle(command: string, args: Record<string, unknown>): Promise<unknown> {
    switch (command) {
      case 'create_native_video_offer':
        return this.createOffer(args);
      case 'answer_native_video': {
        const route = this.route(args);
        if (typeof args.sdp !== 'string' || args.sdp.length > 131072) throw 'Answer too large';
        await route.pc.setRemoteDescription({ type: 'answer', sdp: args.sdp });
        return null;
      }
      case 'add_native_video_ice': {
        const route = this.route(args);
        await route.pc.addIceCandidate(args.candidate as RTCIceCandidateInit);
        return null;
      }
      case 'close_native_video': {
        const route = this.routes.get(String(args.id));
        if (route !== undefined && args.feedbackToken === route.feedbackToken) {
          route.pc.close();
          this.routes.delete(route.id);
        }
        return null;
      }
      case 'set_native_video_bitrate':
        this.route(args);
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  private async createOffer(args: Record<string, unknown>): Promise<string> {
    const id = args.id;
    if (typeof id !== 'string' || !ID.test(id) || this.used.has(id)) throw 'Native route limit reached or ID reused';
    if (typeof args.feedbackToken !== 'string' || typeof args.streamId !== 'string')
      throw 'Invalid native video offer parameters';
    if (this.failNextOffer !== null) {
      const text = this.failNextOffer;
      this.failNextOffer = null;
      throw text;
    }
    this.used.add(id);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const peerId = typeof args.peerId === 'string' ? args.peerId : null;
    const route: FakeRoute = { id, feedbackToken: args.feedbackToken, peerId, pc, received: { kb_rc_datagram: [], kb_rc_input: [] } };
    this.routes.set(id, route);
    const transceiver = pc.addTransceiver(this.track, { direction: 'sendonly', streams: [new MediaStream()] });
    transceiver.setCodecPreferences(h264Only());
    if (peerId !== null) {
      for (const [label, options] of [
        ['kb_rc_datagram', { ordered: false, maxRetransmits: 0 }],
        ['kb_rc_input', { ordered: false, maxRetransmits: 2 }],
      ] as const) {
        const channel = pc.createDataChannel(label, options);
        channel.binaryType = 'arraybuffer';
        channel.onmessage = (event) => {
          if (event.data instanceof ArrayBuffer) route.received[label]!.push([...new Uint8Array(event.data)]);
        };
      }
    }
    pc.onicecandidate = (event) => {
      if (event.candidate === null || !this.routes.has(id)) return;
      this.emit('native-video-signal', { id, kind: 'ice', candidate: { ...event.candidate.toJSON(), sdpMid: '0' }, reason: null });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' && this.routes.has(id)) this.fail(id, 'peer connection failed');
    };
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription!.sdp;
  }
}
