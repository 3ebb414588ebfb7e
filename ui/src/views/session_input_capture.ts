// The session view's input capture: the viewer's capture hook fed from the session
// record's fields, which the view reads as plain values.
import type { RemoteControlInterface } from '../session/input_capture';
import { useRemoteInputCapture } from './remote_input_hook';
import type { CursorImage } from '../session/remote_control_messages';
import { initialViewerControl, type CursorSyncState, type ViewerControlState } from '../session/viewer_sessions';
import type { InputCaptureArgs, InputCaptureHook } from './session_view';
import { isRecord } from '../core/schema';

const REMOTE_CONTROL_OPERATIONS = [
  'sendRemoteControlInput',
  'toggleRemoteControlRequest',
  'requestRemoteControlElevation',
  'cancelRemoteControlElevation',
  'stopRemoteControlViewer',
] as const;


// The controller's narrow interface, when it has the five operations.
export function remoteControlOf(controller: unknown): RemoteControlInterface | null {
  if (!isRecord(controller)) return null;
  return REMOTE_CONTROL_OPERATIONS.every((name) => typeof controller[name] === 'function')
    ? (controller as unknown as RemoteControlInterface)
    : null;
}

function viewerControlOf(value: unknown): ViewerControlState {
  return isRecord(value) ? { ...initialViewerControl('view'), ...(value as Partial<ViewerControlState>) } : initialViewerControl('view');
}

function cursorSyncOf(value: unknown): CursorSyncState | null {
  return isRecord(value) ? (value as unknown as CursorSyncState) : null;
}

function cursorImagesOf(value: unknown): Record<string, CursorImage> {
  return isRecord(value) ? (value as Record<string, CursorImage>) : {};
}

const inert: RemoteControlInterface = {
  sendRemoteControlInput: () => undefined,
  toggleRemoteControlRequest: () => undefined,
  requestRemoteControlElevation: () => undefined,
  cancelRemoteControlElevation: () => undefined,
  stopRemoteControlViewer: () => undefined,
};

// A controller without the five operations gets a capture that sends nothing, so the
// hook is called the same way on every render.
export const sessionInputCapture: InputCaptureHook = (args: InputCaptureArgs) => {
  const remote = remoteControlOf(args.controller);
  return useRemoteInputCapture(
    args.viewport,
    args.video,
    args.sessionId,
    args.controlling && remote !== null,
    viewerControlOf(args.viewerControl),
    cursorSyncOf(args.cursorSync),
    cursorImagesOf(args.cursorImages),
    remote ?? inert,
  );
};
