// The host's native video negotiation for one room binding: routes go only to
// admitted controllers, signals travel on the binding's "pexolan-nvid-v1" action, a
// stream a peer offers to the host is ignored, and a route that fails hands that
// controller to the page's own WebRTC track.
import type { NativeVideoMessage } from '../media/native_video_messages';
import { NativeVideoTransport, pageSurroundings, type NativeVideoSurroundings } from '../media/native_video_transport';

export interface HostNativeVideoDeps {
  // The peer-connection configuration the rooms were joined with.
  rtc: () => RTCConfiguration;
  send: (peerId: string, message: NativeVideoMessage) => void;
  isController: (peerId: string) => boolean;
  // The route to this controller gave up: it gets the browser's track instead.
  fallback: (peerId: string, mediaId: string) => void;
  // The controller's route is live but brought no frame for a while: a fresh picture.
  refresh: (peerId: string, mediaId: string) => void;
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
}

export function hostNativeVideo(deps: HostNativeVideoDeps, world: NativeVideoSurroundings = pageSurroundings()): NativeVideoTransport {
  return new NativeVideoTransport(
    {
      rtc: async () => deps.rtc(),
      send: deps.send,
      permitted: (peerId) => deps.isController(peerId),
      receive: () => undefined,
      // The host never takes a stream from a controller: an offer from one builds
      // no connection.
      takesStreams: false,
      fallback: deps.fallback,
      refresh: deps.refresh,
      ready: (peerId) => deps.log('INFO', 'Native H.264 stream active for controller', { peerId }),
    },
    world,
  );
}
