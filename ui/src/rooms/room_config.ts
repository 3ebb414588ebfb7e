// The room configuration every peer of the system joins with: the application id,
// the peer connection class and its ICE configuration.
import type { JoinRoomConfig } from '@trystero-p2p/core';
import type { PeerMode } from '../core/ice_monitor';
import { createRoomPeerConnectionClass } from '../media/room_peer_connection';
import { APP_ID } from './room_naming';

// The peer connection class the room layer makes its connections with: the page's
// room connection class (ICE monitor, channel tuning) for the mode; outside a
// browser (unit tests) there is none.
const classes = new Map<PeerMode, typeof RTCPeerConnection | undefined>();
export function roomPeerConnectionClass(mode: PeerMode = 'internet'): typeof RTCPeerConnection | undefined {
  if (!classes.has(mode)) classes.set(mode, createRoomPeerConnectionClass(mode));
  return classes.get(mode);
}

// The ICE configuration of room connections when the caller has none (see
// `buildRtcConfiguration` of core/ice for the one made from the TURN settings).
export function roomRtcConfiguration(): RTCConfiguration {
  return { iceServers: [] };
}

export function roomConfiguration(
  passive = false,
  rtcConfig: RTCConfiguration = roomRtcConfiguration(),
  mode: PeerMode = 'internet',
): JoinRoomConfig {
  const rtcPolyfill = roomPeerConnectionClass(mode);
  return {
    appId: APP_ID,
    rtcConfig,
    ...(rtcPolyfill === undefined ? {} : { rtcPolyfill }),
    passive,
  };
}
