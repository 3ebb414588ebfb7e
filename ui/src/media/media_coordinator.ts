// The page's common layer over every RTCPeerConnection: a prototype patch that
// rewrites each created or applied description, imposes one video codec order and
// makes implicit local descriptions through the same rewrite; receiver jitter tuning.
import { registerPeerDiagnostics } from './media_diagnostics';
import { MAX_VIDEO_KBPS, MIN_VIDEO_KBPS, mungeSdpBitrates } from './sdp_rewrite';

export interface CodecCapability {
  mimeType: string;
  sdpFmtpLine?: string;
}

const HIGH_PROFILE = /profile-level-id=6400/i;

function codecGroup(codec: CodecCapability): number {
  const mime = String(codec.mimeType ?? '').toLowerCase();
  if (mime === 'video/h264') return HIGH_PROFILE.test(codec.sdpFmtpLine ?? '') ? 0 : 1;
  if (mime === 'video/av1') return 2;
  if (mime === 'video/vp9') return 3;
  if (mime === 'video/vp8') return 4;
  return 5;
}

type Description = RTCSessionDescriptionInit | null | undefined;
type PeerConnectionMethods = Pick<RTCPeerConnection, 'createOffer' | 'createAnswer' | 'setLocalDescription'>;

const ANSWER_STATES: ReadonlySet<string> = new Set(['have-remote-offer', 'have-local-pranswer']);

function invalidStateError(message: string): Error {
  if (typeof DOMException === 'function') return new DOMException(message, 'InvalidStateError');
  return Object.assign(new Error(message), { name: 'InvalidStateError' });
}

// A description with its SDP rewritten (a copy when the engine's object is read-only).
function rewritten<T extends { type?: RTCSdpType; sdp?: string }>(description: T): T {
  if (typeof description.sdp !== 'string' || description.sdp === '') return description;
  const sdp = mungeSdpBitrates(description.sdp);
  try {
    description.sdp = sdp;
  } catch {
    // read-only engine object: handled below
  }
  return description.sdp === sdp ? description : ({ type: description.type, sdp } as T);
}

export class MediaCoordinator {
  static initGlobalWebRtcMunging(): void {
    const engine = (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection;
    if (typeof engine !== 'function') return;
    const prototype = (engine as { prototype: PeerConnectionMethods }).prototype as PeerConnectionMethods & { __sdp_munged?: boolean };
    if (prototype.__sdp_munged === true) return;
    const createOffer = prototype.createOffer as (this: RTCPeerConnection, ...args: unknown[]) => Promise<Description>;
    const createAnswer = prototype.createAnswer as (this: RTCPeerConnection, ...args: unknown[]) => Promise<Description>;
    const setLocalDescription = prototype.setLocalDescription as (
      this: RTCPeerConnection,
      ...args: unknown[]
    ) => Promise<void>;

    const prepare = (connection: RTCPeerConnection) => {
      registerPeerDiagnostics(connection);
      MediaCoordinator.configureCodecPreferences(connection);
    };
    const created = (original: typeof createOffer) =>
      async function (this: RTCPeerConnection, ...args: unknown[]): Promise<Description> {
        // The legacy callback form passes through untouched.
        if (typeof args[0] === 'function') return original.apply(this, args);
        prepare(this);
        const description = await original.apply(this, args);
        return description ? rewritten(description) : description;
      };

    prototype.createOffer = created(createOffer) as RTCPeerConnection['createOffer'];
    prototype.createAnswer = created(createAnswer) as RTCPeerConnection['createAnswer'];
    prototype.setLocalDescription = async function (
      this: RTCPeerConnection,
      description?: RTCLocalSessionDescriptionInit,
    ): Promise<void> {
      if (description !== undefined && description !== null) {
        registerPeerDiagnostics(this);
        return setLocalDescription.call(this, rewritten(description));
      }
      prepare(this);
      const answer = ANSWER_STATES.has(this.signalingState);
      const stillValid = () =>
        this.signalingState === undefined ||
        (answer ? ANSWER_STATES.has(this.signalingState) : this.signalingState === 'stable');
      try {
        const made = await (answer ? createAnswer : createOffer).call(this);
        if (!stillValid()) throw invalidStateError('Signaling state changed while creating local description');
        if (!made) throw invalidStateError('No local description was created');
        return await setLocalDescription.call(this, rewritten({ type: made.type, sdp: made.sdp ?? '' }));
      } catch (error) {
        if (stillValid()) return setLocalDescription.call(this);
        throw error;
      }
    } as RTCPeerConnection['setLocalDescription'];
    Object.defineProperty(prototype, '__sdp_munged', { value: true, configurable: true });
  }

  static mungeSdpBitrates<T>(sdp: T, minKbps = MIN_VIDEO_KBPS, maxKbps = MAX_VIDEO_KBPS): T {
    return mungeSdpBitrates(sdp, minKbps, maxKbps);
  }

  static sortCodecs<T extends CodecCapability>(codecs: readonly T[]): T[] {
    return codecs
      .map((codec, index) => ({ codec, index, group: codecGroup(codec) }))
      .sort((a, b) => a.group - b.group || a.index - b.index)
      .map(({ codec }) => codec);
  }

  static configureCodecPreferences(connection: RTCPeerConnection): void {
    let codecs: RTCRtpCodec[] = [];
    try {
      const sender = (globalThis as { RTCRtpSender?: typeof RTCRtpSender }).RTCRtpSender;
      codecs = sender?.getCapabilities?.('video')?.codecs ?? [];
    } catch (error) {
      console.warn('[MediaCoordinator] Error querying video capabilities:', error);
      return;
    }
    if (codecs.length === 0) return;
    const ordered = MediaCoordinator.sortCodecs(codecs);
    let transceivers: RTCRtpTransceiver[] = [];
    try {
      transceivers = connection.getTransceivers();
    } catch {
      return;
    }
    for (const transceiver of transceivers) {
      if (transceiver.sender?.track?.kind !== 'video') continue;
      try {
        transceiver.setCodecPreferences(ordered as RTCRtpCodec[]);
      } catch (error) {
        console.warn('[MediaCoordinator] Failed to set codec preferences:', error);
      }
    }
  }

  static tuneReceiverJitterBuffer(connection: RTCPeerConnection, lowLatency = false): void {
    let receivers: RTCRtpReceiver[] = [];
    try {
      receivers = connection.getReceivers();
    } catch {
      return;
    }
    for (const receiver of receivers) {
      try {
        if (receiver.track?.kind !== 'video') continue;
        const tunable = receiver as RTCRtpReceiver & { playoutDelayHint?: number | null; jitterBufferTarget?: number | null };
        if (tunable.playoutDelayHint !== undefined) tunable.playoutDelayHint = lowLatency ? 0 : 0.02;
        if (tunable.jitterBufferTarget !== undefined) tunable.jitterBufferTarget = lowLatency ? 0 : 20;
      } catch {
        // a receiver that refuses a setting keeps the engine's own
      }
    }
  }
}
