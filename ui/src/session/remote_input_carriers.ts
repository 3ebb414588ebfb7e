// Which road remote-control traffic takes. Viewer input goes, in this order, over the
// native route's data channels (when the viewer receives the host's native video
// for the media), the page payload channels to the host peer (fast path only), or
// the JSON "input" message; the first road that takes the bytes wins and nothing is
// sent twice. Host cursor state goes as a frame on the payload channel "datagram",
// else as the JSON "cursorSync" message.

import type { PayloadKind, PeerPayloadPort } from './channel_ports';
import {
  encodeCursorSyncFrame,
  encodeRemoteInputFrame,
  type CursorSyncMessage,
  type HostRemoteControlMessage,
  type RemoteInputEvent,
  type ViewerRemoteControlMessage,
} from './remote_control_messages';
import { sanitizeMediaId } from './session_values';

export type NativeInputChannel = 'kb_rc_datagram' | 'kb_rc_input';

// The native route's sending side; false when it refuses (video not verified yet,
// channel not open, too much buffered).
export interface NativeInputRoute {
  sendInput(channel: NativeInputChannel, bytes: Uint8Array): boolean;
}

export interface ViewerInputRoads {
  // Only while the viewer receives the host's native video for this media.
  nativeRoute: NativeInputRoute | null;
  payload: PeerPayloadPort | null;
  hostPeerId: string | null;
  sendJson(message: ViewerRemoteControlMessage): void;
}

export type InputRoad = 'native' | 'payload' | 'json';

const DATAGRAM_KINDS: ReadonlySet<string> = new Set(['mouseMove', 'mouseDelta']);

function tried(send: () => boolean): boolean {
  try {
    return send();
  } catch {
    return false; // a road that throws did not take the bytes
  }
}

// Numbers a viewer session's input events: one counter from 0, raised before each
// event, whatever road the event takes.
export class InputSequence {
  private last = 0;

  next(): number {
    this.last = (this.last + 1) % 4294967296;
    return this.last;
  }
}

export function sendRemoteInput(roads: ViewerInputRoads, mediaId: string, event: RemoteInputEvent, seq: number): InputRoad {
  const datagram = DATAGRAM_KINDS.has(event.kind);
  const native = roads.nativeRoute;
  if (native !== null) {
    const frame = encodeRemoteInputFrame(sanitizeMediaId(mediaId), event, seq);
    if (frame !== null && tried(() => native.sendInput(datagram ? 'kb_rc_datagram' : 'kb_rc_input', frame))) return 'native';
  }
  const { payload, hostPeerId } = roads;
  if (payload !== null && hostPeerId !== null) {
    const frame = encodeRemoteInputFrame(mediaId, event, seq);
    const kind: PayloadKind = datagram ? 'datagram' : 'input';
    if (frame !== null && tried(() => payload.sendFast(hostPeerId, kind, frame))) return 'payload';
  }
  try {
    roads.sendJson({ type: 'input', mediaId, event });
  } catch {
    // a peer that is gone is noticed by its leave event
  }
  return 'json';
}

export function sendHostCursorSync(
  payload: PeerPayloadPort | null,
  peerId: string,
  message: CursorSyncMessage,
  seq: number,
  sendJson: (message: HostRemoteControlMessage) => void,
): 'payload' | 'json' {
  const frame = encodeCursorSyncFrame(message, seq);
  if (payload !== null && frame !== null && tried(() => payload.sendFast(peerId, 'datagram', frame))) return 'payload';
  try {
    sendJson(message);
  } catch {
    // as above
  }
  return 'json';
}
