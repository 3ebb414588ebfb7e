// A scripted controller for the session view's tests and test pages: it records every
// operation called, answers the file operations from per-path tables (or with the
// error given), and keeps one session record that it replaces on each change, as the
// real controller does, notifying its subscribers.
import type { ViewerSession } from '../../src/session/session_controller';
import type { SessionViewController } from '../../src/views/session_view_controller';

export interface RecordedCall {
  op: string;
  args: unknown[];
}

export interface FileSide {
  drives: unknown;
  listings: Record<string, unknown>;
  // When set, every answer of this side fails with it.
  error?: string;
}

export class ScriptedSessionController implements SessionViewController {
  calls: RecordedCall[] = [];
  local: FileSide = { drives: [], listings: {} };
  remote: FileSide = { drives: [], listings: {} };
  // A tunnel request fails with this text when set.
  tunnelError: string | null = null;
  private listeners = new Set<() => void>();

  constructor(public session: ViewerSession) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ViewerSession => this.session;

  // Replaces the record with a copy carrying the patch, as each notification does.
  patch(patch: Partial<ViewerSession>): void {
    this.session = { ...this.session, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  callsOf(op: string): unknown[][] {
    return this.calls.filter((c) => c.op === op).map((c) => c.args);
  }

  private record(op: string, ...args: unknown[]): void {
    this.calls.push({ op, args });
  }

  private answer(side: FileSide, value: () => unknown): Promise<unknown> {
    if (side.error !== undefined) return Promise.reject(new Error(side.error));
    return Promise.resolve(value());
  }

  private listing(side: FileSide, path: string): Promise<unknown> {
    return this.answer(side, () => {
      const listing = side.listings[path];
      if (listing === undefined) throw new Error(`Pasta não encontrada: ${path}`);
      return listing;
    });
  }

  submitSessionPassword(sessionId: string, password: string, remember: boolean) {
    this.record('submitSessionPassword', sessionId, password, remember);
  }
  closeSession(sessionId: string) {
    this.record('closeSession', sessionId);
  }
  reconnectSession(sessionId: string) {
    this.record('reconnectSession', sessionId);
  }
  setSessionSubView(sessionId: string, view: string) {
    this.record('setSessionSubView', sessionId, view);
    this.patch({ subView: view });
  }
  switchMonitor(sessionId: string, monitorId: string) {
    this.record('switchMonitor', sessionId, monitorId);
  }
  setSessionQuality(sessionId: string, preset: string) {
    this.record('setSessionQuality', sessionId, preset);
  }
  setSessionScaleMode(sessionId: string, mode: string) {
    this.record('setSessionScaleMode', sessionId, mode);
    this.patch({ scaleMode: mode });
  }
  sendSystemAction(sessionId: string, action: string, enabled?: boolean) {
    this.record('sendSystemAction', sessionId, action, enabled);
  }
  toggleSessionClipboard(sessionId: string) {
    this.record('toggleSessionClipboard', sessionId);
  }
  toggleSessionMute(sessionId: string) {
    this.record('toggleSessionMute', sessionId);
    this.patch({ audioMuted: this.session.audioMuted !== true });
  }
  triggerP2pUpdate(sessionId: string) {
    this.record('triggerP2pUpdate', sessionId);
  }
  cancelTransfer(sessionId: string, transferId: string) {
    this.record('cancelTransfer', sessionId, transferId);
  }
  dropFilesToSession(sessionId: string, paths: string[]) {
    this.record('dropFilesToSession', sessionId, paths);
    return Promise.resolve();
  }
  sendChatMessage(sessionId: string, text: string) {
    this.record('sendChatMessage', sessionId, text);
  }
  async connectTunnelForward(sessionId: string, remotePort: number, localPort: number, name: string) {
    this.record('connectTunnelForward', sessionId, remotePort, localPort, name);
    if (this.tunnelError !== null) throw new Error(this.tunnelError);
  }
  disconnectTunnelForward(sessionId: string, tunnelId: string) {
    this.record('disconnectTunnelForward', sessionId, tunnelId);
  }
  fmLocalDrives() {
    this.record('fmLocalDrives');
    return this.answer(this.local, () => this.local.drives);
  }
  fmLocalList(path: string) {
    this.record('fmLocalList', path);
    return this.listing(this.local, path);
  }
  fmLocalMkdir(path: string) {
    this.record('fmLocalMkdir', path);
    return this.answer(this.local, () => undefined);
  }
  fmLocalDelete(paths: string[]) {
    this.record('fmLocalDelete', paths);
    return this.answer(this.local, () => paths.length);
  }
  fmRemoteDrives(sessionId: string) {
    this.record('fmRemoteDrives', sessionId);
    return this.answer(this.remote, () => this.remote.drives);
  }
  fmRemoteList(sessionId: string, path: string) {
    this.record('fmRemoteList', sessionId, path);
    return this.listing(this.remote, path);
  }
  fmRemoteMkdir(sessionId: string, path: string) {
    this.record('fmRemoteMkdir', sessionId, path);
    return this.answer(this.remote, () => undefined);
  }
  fmRemoteDelete(sessionId: string, paths: string[]) {
    this.record('fmRemoteDelete', sessionId, paths);
    return this.answer(this.remote, () => paths.length);
  }
  uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string) {
    this.record('uploadLocalFile', sessionId, localPath, remoteFolder);
    return Promise.resolve();
  }
  downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string) {
    this.record('downloadRemoteFile', sessionId, remotePath, localFolder);
    return Promise.resolve();
  }
}

export function sampleSession(patch: Partial<ViewerSession> = {}): ViewerSession {
  return {
    id: 's1',
    sessionId: 's1',
    targetDeviceId: '123456789',
    targetAlias: 'Servidor do Escritório',
    mode: 'desktop',
    subView: 'desktop',
    phase: 'connected',
    statusMessage: 'Conectado',
    errorMessage: null,
    authPromptReason: null,
    iceRoute: 'P2P Direto',
    clipboardSync: true,
    grantedPermissions: null,
    permissions: { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false },
    unreadChat: 0,
    chatMessages: [],
    transfers: [],
    tunnels: [],
    monitors: [],
    activeMonitorId: 'screen:0',
    qualityPreset: 'ultra',
    scaleMode: 'fit',
    audioMuted: false,
    privacyCurtainActive: false,
    viewerControl: { adminEnabled: false },
    stats: { pingMs: null, fps: null, bitrateKbps: null },
    p2pUpdate: null,
    ...patch,
  };
}
