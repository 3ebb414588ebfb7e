import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import capabilities from '../../test/fixtures/webrtc/chromium-video-capabilities.json';
import { MediaCoordinator, type CodecCapability } from './media_coordinator';

const VIDEO_OFFER = 'v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n';
const REWRITTEN =
  'v=0\r\nm=video 9 RTP/AVP 96\r\nb=AS:25000\r\nb=TIAS:25000000\r\na=rtpmap:96 VP8/90000\r\n' +
  'a=fmtp:96 x-google-min-bitrate=500;x-google-start-bitrate=750;x-google-max-bitrate=25000\r\n';

const label = (codec: CodecCapability) => `${codec.mimeType} ${codec.sdpFmtpLine ?? ''}`.trim();

describe('sortCodecs', () => {
  it('orders Chromium send capabilities with a High profile entry added', () => {
    // 640c1f is Constrained High: its constraint flags put it among the other H.264 entries.
    const high = { mimeType: 'video/h264', sdpFmtpLine: 'packetization-mode=1;PROFILE-LEVEL-ID=64001F' };
    const constrainedHigh = { mimeType: 'video/H264', sdpFmtpLine: 'profile-level-id=640c1f' };
    const sorted = MediaCoordinator.sortCodecs([...capabilities, constrainedHigh, high, { mimeType: 'video/flexfec-03' }]);
    expect(sorted.map(label)).toEqual([
      'video/h264 packetization-mode=1;PROFILE-LEVEL-ID=64001F',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f',
      'video/H264 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f',
      'video/H264 profile-level-id=640c1f',
      'video/AV1 level-idx=5;profile=0;tier=0',
      'video/VP9 profile-id=0',
      'video/VP9 profile-id=2',
      'video/VP8',
      'video/rtx',
      'video/red',
      'video/ulpfec',
      'video/flexfec-03',
    ]);
  });
});

// A stand-in for the engine's peer connection, recording what reaches the engine.
function fakeEngine() {
  const calls: Array<[string, unknown]> = [];
  class FakePeerConnection {
    signalingState: string = 'stable';
    transceivers: unknown[] = [];
    onCreate: (() => void) | null = null;
    failApply = false;
    async createOffer(options?: unknown) {
      calls.push(['createOffer', options]);
      this.onCreate?.();
      return { type: 'offer', sdp: VIDEO_OFFER };
    }
    async createAnswer(options?: unknown) {
      calls.push(['createAnswer', options]);
      this.onCreate?.();
      return { type: 'answer', sdp: VIDEO_OFFER };
    }
    async setLocalDescription(description?: unknown) {
      calls.push(['setLocalDescription', description]);
      if (description !== undefined && this.failApply) throw new Error('rejected');
    }
    getTransceivers() {
      return this.transceivers;
    }
  }
  return { FakePeerConnection, calls };
}

describe('the prototype patch', () => {
  let engine: ReturnType<typeof fakeEngine>;
  let warnings: unknown[][];
  beforeEach(() => {
    engine = fakeEngine();
    warnings = [];
    vi.stubGlobal('RTCPeerConnection', engine.FakePeerConnection);
    vi.stubGlobal('RTCRtpSender', { getCapabilities: () => ({ codecs: capabilities }) });
    vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => void warnings.push(args));
    MediaCoordinator.initGlobalWebRtcMunging();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const connection = () =>
    new engine.FakePeerConnection() as unknown as Omit<RTCPeerConnection, 'signalingState'> &
      InstanceType<typeof engine.FakePeerConnection>;

  it('is installed once', () => {
    const patched = engine.FakePeerConnection.prototype.createOffer;
    MediaCoordinator.initGlobalWebRtcMunging();
    expect(engine.FakePeerConnection.prototype.createOffer).toBe(patched);
    expect((engine.FakePeerConnection.prototype as { __sdp_munged?: boolean }).__sdp_munged).toBe(true);
  });

  it('rewrites created offers and answers and passes the options on', async () => {
    const pc = connection();
    expect(await pc.createOffer({ iceRestart: true })).toEqual({ type: 'offer', sdp: REWRITTEN });
    expect(await pc.createAnswer()).toEqual({ type: 'answer', sdp: REWRITTEN });
    expect(engine.calls).toEqual([
      ['createOffer', { iceRestart: true }],
      ['createAnswer', undefined],
    ]);
  });

  it('orders codecs on video senders only, and goes on past a refusing transceiver', async () => {
    const pc = connection();
    const applied: string[][] = [];
    const video = (refuse: boolean) => ({
      sender: { track: { kind: 'video' } },
      setCodecPreferences: (codecs: CodecCapability[]) => {
        if (refuse) throw new Error('refused');
        applied.push(codecs.map((codec) => codec.mimeType));
      },
    });
    const receiveOnly = { sender: { track: null }, setCodecPreferences: () => applied.push(['receive-only']) };
    const audio = { sender: { track: { kind: 'audio' } }, setCodecPreferences: () => applied.push(['audio']) };
    pc.transceivers = [video(true), receiveOnly, audio, video(false)];
    await pc.createOffer();
    expect(applied).toHaveLength(1);
    expect(applied[0]?.slice(0, 8)).toEqual(['video/H264', 'video/H264', 'video/H264', 'video/H264', 'video/H264', 'video/H264', 'video/AV1', 'video/VP9']);
    expect(warnings).toEqual([['[MediaCoordinator] Failed to set codec preferences:', new Error('refused')]]);
  });

  it('warns when capabilities cannot be read and negotiates anyway', async () => {
    vi.stubGlobal('RTCRtpSender', {
      getCapabilities: () => {
        throw new Error('no codecs');
      },
    });
    expect((await connection().createOffer()).sdp).toBe(REWRITTEN);
    expect(warnings).toEqual([['[MediaCoordinator] Error querying video capabilities:', new Error('no codecs')]]);
  });

  it('rewrites an applied description in the same object; a rollback passes unchanged', async () => {
    const pc = connection();
    const description = { type: 'offer' as const, sdp: VIDEO_OFFER };
    await pc.setLocalDescription(description);
    const rollback = { type: 'rollback' as const };
    await pc.setLocalDescription(rollback);
    expect(engine.calls).toEqual([
      ['setLocalDescription', description],
      ['setLocalDescription', rollback],
    ]);
    expect(description.sdp).toBe(REWRITTEN);
    expect(rollback).toEqual({ type: 'rollback' });
  });

  it.each([
    ['stable', 'createOffer', 'offer'],
    ['have-remote-offer', 'createAnswer', 'answer'],
    ['have-local-pranswer', 'createAnswer', 'answer'],
  ])('makes the implicit description in %s with the engine own %s and the rewrite', async (state, method, type) => {
    const pc = connection();
    pc.signalingState = state;
    await pc.setLocalDescription();
    expect(engine.calls).toEqual([
      [method, undefined],
      ['setLocalDescription', { type, sdp: REWRITTEN }],
    ]);
  });

  it.each([
    ['stable', 'have-remote-offer'],
    ['have-remote-offer', 'stable'],
  ])('fails with InvalidStateError when the state moves from %s to %s meanwhile', async (from, to) => {
    const pc = connection();
    pc.signalingState = from;
    pc.onCreate = () => (pc.signalingState = to);
    const error = await pc.setLocalDescription().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DOMException);
    expect(error).toMatchObject({ name: 'InvalidStateError', message: 'Signaling state changed while creating local description' });
    expect(engine.calls.filter(([name]) => name === 'setLocalDescription')).toEqual([]);
  });

  it('lets the engine make the description itself when applying the rewrite fails and the state still allows it', async () => {
    const pc = connection();
    pc.failApply = true;
    await pc.setLocalDescription();
    expect(engine.calls).toEqual([
      ['createOffer', undefined],
      ['setLocalDescription', { type: 'offer', sdp: REWRITTEN }],
      ['setLocalDescription', undefined],
    ]);
  });
});

describe('tuneReceiverJitterBuffer', () => {
  it.each([
    [false, 0.02, 20],
    [true, 0, 0],
  ])('low latency %s sets the video receivers only, skipping settings the engine lacks', (lowLatency, hint, target) => {
    const video = { track: { kind: 'video' }, playoutDelayHint: null as number | null, jitterBufferTarget: null as number | null };
    const older = { track: { kind: 'video' } } as Record<string, unknown>;
    const audio = { track: { kind: 'audio' }, playoutDelayHint: null, jitterBufferTarget: null };
    const refusing = {
      track: { kind: 'video' },
      get playoutDelayHint() {
        return null;
      },
      set playoutDelayHint(_value: unknown) {
        throw new Error('no');
      },
    };
    const pc = { getReceivers: () => [refusing, video, older, audio] } as unknown as RTCPeerConnection;
    MediaCoordinator.tuneReceiverJitterBuffer(pc, lowLatency);
    expect(video).toEqual({ track: { kind: 'video' }, playoutDelayHint: hint, jitterBufferTarget: target });
    expect(older).toEqual({ track: { kind: 'video' } });
    expect(audio).toEqual({ track: { kind: 'audio' }, playoutDelayHint: null, jitterBufferTarget: null });
  });

  it('never throws', () => {
    const pc = {
      getReceivers: () => {
        throw new Error('closed');
      },
    } as unknown as RTCPeerConnection;
    expect(() => MediaCoordinator.tuneReceiverJitterBuffer(pc)).not.toThrow();
  });
});
