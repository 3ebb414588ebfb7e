// The operations of the session controller that the session view and its panels
// call. The views take the controller as this interface, so they need nothing else of
// it; the application root hands them the real controller.
//
// Operations whose completion or failure a view waits for return a promise. Those a
// view only fires may answer anything (nothing, or a promise whose rejection the view
// swallows). Answers of the file operations come from this machine's native side or
// from the host, so the views read them as unknown and check them.

import type { QualityPreset, ScaleMode, SessionSubView, SystemAction } from './session_fields';

export interface SessionViewController {
  submitSessionPassword(sessionId: string, password: string, remember: boolean): unknown;
  closeSession(sessionId: string): unknown;
  reconnectSession(sessionId: string): unknown;
  setSessionSubView(sessionId: string, view: SessionSubView): unknown;
  switchMonitor(sessionId: string, monitorId: string): unknown;
  setSessionQuality(sessionId: string, preset: QualityPreset): unknown;
  setSessionScaleMode(sessionId: string, mode: ScaleMode): unknown;
  sendSystemAction(sessionId: string, action: SystemAction, enabled?: boolean): unknown;
  toggleSessionClipboard(sessionId: string): unknown;
  toggleSessionMute(sessionId: string): unknown;
  triggerP2pUpdate(sessionId: string): unknown;
  cancelTransfer(sessionId: string, transferId: string): unknown;
  dropFilesToSession(sessionId: string, paths: string[]): unknown;
  sendChatMessage(sessionId: string, text: string): unknown;
  // Rejects with the message shown under the tunnel form.
  connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name: string): Promise<unknown>;
  disconnectTunnelForward(sessionId: string, tunnelId: string): unknown;

  fmLocalDrives(): Promise<unknown>;
  fmLocalList(path: string): Promise<unknown>;
  fmLocalMkdir(path: string): Promise<unknown>;
  fmLocalDelete(paths: string[]): Promise<unknown>;
  fmRemoteDrives(sessionId: string): Promise<unknown>;
  fmRemoteList(sessionId: string, path: string): Promise<unknown>;
  fmRemoteMkdir(sessionId: string, path: string): Promise<unknown>;
  fmRemoteDelete(sessionId: string, paths: string[]): Promise<unknown>;
  uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string): Promise<unknown>;
  downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string): Promise<unknown>;
}

// Runs an operation the view only fires: a rejection is dropped (the controller shows
// its own failures).
export function fire(result: unknown): void {
  if (result instanceof Promise) result.catch(() => undefined);
}
