// The room configuration every peer of the system joins with: the application id,
// the peer connection class and its ICE configuration.
import type { JoinRoomConfig } from '@trystero-p2p/core';
import { APP_ID } from './room_naming';

// The peer connection class the room layer makes its connections with. This is the
// one place where the page's patched connection class is handed in.
export function roomPeerConnectionClass(): typeof RTCPeerConnection | undefined {
  return (globalThis as { RTCPeerConnection?: typeof RTCPeerConnection }).RTCPeerConnection;
}

// The ICE configuration of room connections; no servers of its own.
export function roomRtcConfiguration(): RTCConfiguration {
  return { iceServers: [] };
}

export function roomConfiguration(passive = false): JoinRoomConfig {
  const rtcPolyfill = roomPeerConnectionClass();
  return {
    appId: APP_ID,
    rtcConfig: roomRtcConfiguration(),
    ...(rtcPolyfill === undefined ? {} : { rtcPolyfill }),
    passive,
  };
}
