// The peer connection class the page hands to the room layer, and the local
// interfaces' STUN servers added to an RTC configuration.
import { invokeCommand, isDesktopShell } from '../core/bridge';
import { monitorPeerIce, type PeerMode } from '../core/ice_monitor';

export const ROOM_CHANNEL_LABEL = 'data';
export const ROOM_CHANNEL_LOW_WATER_MARK = 1024 * 1024;

// Raises the room layer's own channel's low-water mark once it opens and once more
// on the next turn (after the room layer has set its value); other channels keep theirs.
export function tuneChannel(channel: RTCDataChannel): void {
  try {
    if (channel.label !== ROOM_CHANNEL_LABEL) return;
    const apply = () => {
      try {
        if (channel.readyState !== 'closed') channel.bufferedAmountLowThreshold = ROOM_CHANNEL_LOW_WATER_MARK;
      } catch {
        // a channel going away keeps its value
      }
    };
    const opened = () => {
      apply();
      setTimeout(apply, 0);
    };
    if (channel.readyState === 'open') opened();
    else channel.addEventListener('open', opened, { once: true });
  } catch {
    // tuning never disturbs the channel's owner
  }
}

export type RoomPeerConnectionClass = typeof RTCPeerConnection;

// How long setting a local offer or answer waits for the candidates at the most.
export const GATHERING_WAIT_MS = 1000;

// A LAN room connection reaches its peer over its host candidates, which the engine
// finds at once. The configuration's public STUN servers are off the LAN: on a LAN
// without internet their names never resolve and they never answer, so waiting for
// the whole gathering held every offer and answer for the full second above (each
// of the room layer's pooled offers, the one the handshake takes among them). A LAN
// connection waits until it holds a host candidate and this short while has passed.
export const LAN_GATHERING_WAIT_MS = 150;

// A candidate line of type host in a description the engine keeps up to date.
const HOST_CANDIDATE = /\r?\na=candidate:[^\r\n]* typ host/;

interface GatheringWait {
  // The wait ends here whatever was gathered.
  limitMs: number;
  // The wait ends here too once the description holds a host candidate.
  hostLimitMs?: number;
}

// Resolves once the connection has gathered its candidates, is closed, or the wait
// ran out.
function gathered(connection: RTCPeerConnection, wait: GatheringWait, hasHostCandidate: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let hostTimer: ReturnType<typeof setTimeout> | undefined;
    let hostWaitOver = false;
    const check = (): void => {
      const done = connection.iceGatheringState === 'complete' || connection.signalingState === 'closed';
      if (done || (hostWaitOver && hasHostCandidate())) finish();
    };
    const finish = (): void => {
      clearTimeout(timer);
      clearTimeout(hostTimer);
      connection.removeEventListener('icegatheringstatechange', check);
      connection.removeEventListener('icecandidate', check);
      resolve();
    };
    connection.addEventListener('icegatheringstatechange', check);
    timer = setTimeout(finish, wait.limitMs);
    if (wait.hostLimitMs !== undefined) {
      connection.addEventListener('icecandidate', check);
      hostTimer = setTimeout(() => {
        hostWaitOver = true;
        check();
      }, wait.hostLimitMs);
    }
    check();
  });
}

// The room layer's peer connection class for the mode, or nothing without WebRTC.
export function createRoomPeerConnectionClass(mode: PeerMode = 'internet'): RoomPeerConnectionClass | undefined {
  const Engine = (globalThis as { RTCPeerConnection?: typeof RTCPeerConnection }).RTCPeerConnection;
  if (typeof Engine !== 'function') return undefined;
  const wait: GatheringWait = mode === 'lan' ? { limitMs: GATHERING_WAIT_MS, hostLimitMs: LAN_GATHERING_WAIT_MS } : { limitMs: GATHERING_WAIT_MS };
  class RoomPeerConnection extends Engine {
    constructor(configuration?: RTCConfiguration) {
      super(configuration);
      monitorPeerIce(this, mode);
      this.addEventListener('datachannel', (event) => tuneChannel(event.channel));
    }

    // Settings of a local offer or answer under way (with their wait for candidates).
    heldDescriptions = 0;

    // The room layer sends a local description as soon as it is set, and each
    // candidate found later on its own; but the candidates a connection finds before
    // the room layer's handler for its peer is in place are lost (an offer taken
    // from the pool just after it was made, a restarted offer, an answer), and a
    // peer that hears none of them cannot reach this one. So setting a local offer
    // or answer returns once the candidates are gathered (at most after
    // GATHERING_WAIT_MS; a LAN connection once it holds a host candidate, see
    // LAN_GATHERING_WAIT_MS), and until then, from the call on (the engine shows the new
    // description to its own events first), the connection shows no local
    // description (see below): whatever the room layer reads holds the candidates.
    override async setLocalDescription(description?: RTCLocalSessionDescriptionInit): Promise<void> {
      if (description?.type === 'rollback') return super.setLocalDescription(description);
      this.heldDescriptions += 1;
      try {
        await super.setLocalDescription(description);
        const type = engineLocalDescription(this)?.type;
        if (type === 'offer' || type === 'answer') await gathered(this, wait, () => HOST_CANDIDATE.test(engineLocalDescription(this)?.sdp ?? ''));
      } finally {
        this.heldDescriptions -= 1;
      }
    }

    override createDataChannel(label: string, options?: RTCDataChannelInit): RTCDataChannel {
      const channel = super.createDataChannel(label, options);
      tuneChannel(channel);
      return channel;
    }
  }
  const engineLocalDescription = (connection: RTCPeerConnection): RTCSessionDescription | null =>
    (Reflect.get(Engine.prototype, 'localDescription', connection) as RTCSessionDescription | null | undefined) ?? null;
  // The room layer reads a connection's local description to hand on a pooled
  // offer: while one is held for its candidates, there is none yet.
  Object.defineProperty(RoomPeerConnection.prototype, 'localDescription', {
    get(this: RoomPeerConnection): RTCSessionDescription | null {
      return this.heldDescriptions > 0 ? null : engineLocalDescription(this);
    },
    configurable: true,
  });
  return RoomPeerConnection;
}

export type StunServerSource = () => Promise<unknown>;

function defaultStunSource(): StunServerSource {
  return isDesktopShell() ? () => invokeCommand('get_interface_stun_servers') : async () => [];
}

// Appends the local interfaces' STUN servers as one entry, unless the configuration
// is relay-only; a failure leaves the configuration as it was.
export async function withInterfaceStunServers<T extends { iceServers?: unknown[]; iceTransportPolicy?: string }>(
  configuration: T,
  source: StunServerSource = defaultStunSource(),
): Promise<T> {
  if (configuration.iceTransportPolicy === 'relay') return configuration;
  let listed: unknown;
  try {
    listed = await source();
  } catch (error) {
    console.warn('[P2P/ICE Diagnostics] Local interface discovery unavailable', error);
    return configuration;
  }
  const urls = Array.isArray(listed) ? listed.filter((url): url is string => typeof url === 'string' && url !== '') : [];
  if (urls.length === 0) return configuration;
  return { ...configuration, iceServers: [...(configuration.iceServers ?? []), { urls }] };
}
