// Test page: the native video negotiation of one room binding. As "host" it runs the
// transport's host role over a fake native sender (a second peer connection in this
// page, answering the shell's native route commands); as "viewer" its receiver role,
// with the page's description rewrite installed. Room messages go through the test
// driver (window.__roomSend), which delivers them to the other page's signal().
import { MediaCoordinator } from '../../src/media/media_coordinator';
import { encodeRemoteInputFrame, type RemoteInputEvent } from '../../src/session/remote_control_messages';
import { tagNativeSource } from '../../src/media/native_source_tag';
import type { MediaDescriptor, NativeVideoMessage } from '../../src/media/native_video_messages';
import { NativeVideoTransport, pageSurroundings } from '../../src/media/native_video_transport';
import { FakeNativeRoutes } from '../support/fake_native_route';

interface TestWindow {
  __SHELL__: { invoke: (command: string, args?: unknown, options?: unknown) => Promise<unknown> };
  __shellEmit: (event: string, payload: unknown) => void;
  __roomSend: (peer: string, message: NativeVideoMessage) => Promise<void>;
}
const page = window as unknown as TestWindow;
const query = new URLSearchParams(location.search);
const role = query.get('role') === 'viewer' ? 'viewer' : 'host';

export const DESCRIPTOR: MediaDescriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: '', fps: 30, bitrate: 2000 };

const events: string[] = [];
let permitted = true;
const surroundings = pageSurroundings();
// With `clock=slow` the transport's clock and timers run at a quarter of the page's:
// its deadlines (the 10 s setup one among them) reach past the driver's own waits, so
// a case that only wants the route up never races a deadline on a loaded machine.
const SLOW_CLOCK = 4;
if (query.get('clock') === 'slow') {
  const { now, timers } = surroundings;
  const origin = now();
  surroundings.now = () => origin + (now() - origin) / SLOW_CLOCK;
  surroundings.timers = {
    setTimeout: (handler, ms) => timers.setTimeout(handler, ms * SLOW_CLOCK),
    clearTimeout: (handle) => timers.clearTimeout(handle),
  };
}
const madeConnections: RTCPeerConnection[] = [];
let hiddenOverride: boolean | null = null;
// With `undecodable`, the viewer's receiver hands its decoder one truncated byte
// string per frame: frames arrive and none decodes.
const undecodable = query.get('undecodable') === '1';

// The canvas is repainted only when the fake route sends it: a track of the
// application's session only carries the tag. Once `still()` is called it stops
// changing (a still screen: the track sends nothing more); with `answers=1` each
// request for a picture paints it once.
let still = false;
let paintOnce = () => undefined as void;
function canvasTrack(painted: boolean): MediaStreamTrack {
  const canvas = document.querySelector('canvas') as HTMLCanvasElement;
  const paint = canvas.getContext('2d') as CanvasRenderingContext2D;
  let shade = 0;
  const repaint = () => {
    shade = (shade + 37) % 360;
    paint.fillStyle = `hsl(${shade} 60% 50%)`;
    paint.fillRect(0, 0, 320, 240);
  };
  repaint();
  paintOnce = repaint;
  if (painted) setInterval(() => void (still || repaint()), 33);
  return canvas.captureStream(30).getVideoTracks()[0] as MediaStreamTrack;
}
const answersRefresh = query.get('answers') === '1';

if (role === 'viewer') {
  MediaCoordinator.initGlobalWebRtcMunging();
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hiddenOverride ?? false });
  surroundings.createPeerConnection = (configuration) => {
    const pc = new RTCPeerConnection(undecodable ? { ...configuration, encodedInsertableStreams: true } as RTCConfiguration : configuration);
    if (undecodable) {
      pc.addEventListener('track', (event) => {
        const receiver = event.receiver as RTCRtpReceiver & { createEncodedStreams(): { readable: ReadableStream; writable: WritableStream } };
        const { readable, writable } = receiver.createEncodedStreams();
        void readable
          .pipeThrough(
            new TransformStream<RTCEncodedVideoFrame, RTCEncodedVideoFrame>({
              transform(frame, controller) {
                frame.data = frame.data.slice(0, 12);
                controller.enqueue(frame);
              },
            }),
          )
          .pipeTo(writable)
          .catch(() => undefined);
      });
    }
    madeConnections.push(pc);
    return pc;
  };
}

// With `session` and `token`, the host's track stands for that capture session of the
// application and the shell's native route commands go to the application itself.
const session = query.get('session');
const track = role === 'host' ? canvasTrack(session === null) : null;
if (track !== null)
  tagNativeSource(track, { sessionId: session ?? 'host-screen-0-0c0c0c0c', feedbackToken: query.get('token') ?? 'feedback-token-1' });
const routes =
  track === null || session !== null ? null : new FakeNativeRoutes(track, (event, payload) => page.__shellEmit(event, payload));
routes?.install(page.__SHELL__);
// A driver that plays the host itself hears the fake route's signals.
const nativeSignals = page as unknown as { __nativeSignal?: (payload: unknown) => Promise<void> };
if (routes !== null)
  void (page.__SHELL__ as unknown as { listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<unknown> }).listen(
    'native-video-signal',
    (event) => void nativeSignals.__nativeSignal?.(event.payload).catch(() => undefined),
  );

let received: { peer: string; stream: MediaStream; frames: number } | null = null;

const transport = new NativeVideoTransport(
  {
    rtc: async () => ({ iceServers: [] }),
    send: (peer, message) => void page.__roomSend(peer, message).catch(() => undefined),
    permitted: () => permitted,
    receive: (peer, stream) => {
      const shown = { peer, stream, frames: 0 };
      received = shown;
      const video = document.createElement('video');
      video.muted = true;
      video.srcObject = stream;
      document.body.append(video);
      const count = () => {
        shown.frames += 1;
        video.requestVideoFrameCallback(count);
      };
      video.requestVideoFrameCallback(count);
      void video.play().catch(() => undefined);
    },
    fallback: (peer, mediaId) => events.push(`fallback ${peer} ${mediaId}`),
    ready: (peer, mediaId) => events.push(`ready ${peer} ${mediaId}`),
    refresh: (peer, mediaId) => {
      events.push(`refresh ${peer} ${mediaId}`);
      if (answersRefresh) paintOnce();
    },
  },
  surroundings,
);

Object.assign(window, {
  nativeRoute: {
    transport,
    dispatch: (peer: string, force = false) => transport.dispatch(peer, new MediaStream([track as MediaStreamTrack]), DESCRIPTOR, force),
    signal: (peer: string, message: unknown) => transport.signal(peer, message),
    setHidden: (hidden: boolean) => {
      hiddenOverride = hidden;
    },
    still: () => {
      still = true;
    },
    setPermitted: (value: boolean) => {
      permitted = value;
    },
    failNextOffer: (text: string) => {
      if (routes !== null) routes.failNextOffer = text;
    },
    failRoute: (id: string, reason: string) => routes?.fail(id, reason),
    native: (command: string, args: Record<string, unknown>) => page.__SHELL__.invoke(command, args),
    trackId: () => track?.id ?? null,
    sendEvent: (peer: string, event: RemoteInputEvent, sequence: number) => {
      const frame = encodeRemoteInputFrame(DESCRIPTOR.id, event, sequence);
      return frame !== null && transport.sendRemoteControlFrame(peer, DESCRIPTOR.id, event.kind === 'mouseMove' ? 'datagram' : 'input', frame);
    },
    send: (peer: string, kind: string, bytes: number[]) =>
      transport.sendRemoteControlFrame(peer, DESCRIPTOR.id, kind, new Uint8Array(bytes)),
    snapshot: () => ({
      events: [...events],
      calls: routes?.calls.map((c) => ({ command: c.command, id: c.args.id, candidate: (c.args.candidate as { candidate?: string } | undefined)?.candidate })) ?? [],
      routes: routes === null ? [] : [...routes.routes.values()].map((r) => ({ id: r.id, state: r.pc.connectionState, received: r.received })),
      connections: madeConnections.map((pc) => pc.connectionState),
      receiving: transport.receiving('host-peer', DESCRIPTOR.id),
      frames: received?.frames ?? 0,
      probes: document.querySelectorAll('video[aria-hidden="true"]').length,
    }),
  },
});
document.title = 'ready';
