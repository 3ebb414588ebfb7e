// Test page: one session viewport with the input capture hook, in front of a
// controller that records what it is asked. The page's pointer-lock requests are
// recorded with their options, to see which one the engine granted.
import { useMemo, useRef } from 'react';
import { createRoot } from 'react-dom/client';
import type { RemoteInputEvent } from '../../src/session/remote_control_messages';
import { useRemoteInputCapture } from '../../src/views/remote_input_hook';
import { initialViewerControl } from '../../src/session/viewer_sessions';

declare global {
  interface Window {
    __sent: RemoteInputEvent[];
    __lockRequests: string[];
  }
}

window.__sent = [];
window.__lockRequests = [];
const request = Element.prototype.requestPointerLock;
Element.prototype.requestPointerLock = function (this: Element, options?: PointerLockOptions) {
  window.__lockRequests.push(options?.unadjustedMovement === true ? 'unadjusted' : 'plain');
  return request.call(this, options);
} as typeof request;

const controller = {
  sendRemoteControlInput: (_id: string, event: RemoteInputEvent) => void window.__sent.push(event),
  toggleRemoteControlRequest: () => undefined,
  requestRemoteControlElevation: () => undefined,
  cancelRemoteControlElevation: () => undefined,
  stopRemoteControlViewer: () => undefined,
};

function Viewport() {
  const viewport = useRef<HTMLDivElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const control = useMemo(() => initialViewerControl('desktop'), []);
  const cursor = useRemoteInputCapture(viewport, video, 'session-1', true, control, null, {}, controller);
  return (
    <div id="viewport" ref={viewport} style={{ width: 400, height: 200, cursor: cursor || undefined }}>
      <video id="video" ref={video} muted style={{ width: 400, height: 200, display: 'block' }} />
      <input id="field" style={{ position: 'absolute', top: 220 }} />
    </div>
  );
}

createRoot(document.getElementById('root') as HTMLElement).render(<Viewport />);
