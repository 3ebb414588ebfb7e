// Test page for the real web-view shell (shell_page_host): the application root over
// a real session controller whose viewer sessions are the test's: a connection by code
// opens a connected desktop session at once, and the file operations are recorded.
// The page's drags come from the shell's own script; the browser test drops through
// DevTools and reads window.shellDrop.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import { NoViewerSessions, type ConnectOptions } from '../../src/session/session_seams';
import type { ViewerOwner } from '../../src/session/session_seams';
import { AppRoot } from '../../src/views/app_root';
import { rootWorld } from '../support/root_world';
import { sampleSession } from '../support/scripted_session_controller';

class ConnectedViewers extends NoViewerSessions {
  readonly drops: [string, string[]][] = [];
  private owner: ViewerOwner | null = null;

  attach(owner: ViewerOwner): void {
    this.owner = owner;
  }

  override async connectToDevice(idText: string, _options?: ConnectOptions): Promise<string> {
    const deviceId = idText.replace(/\D/g, '');
    const id = `session-${deviceId}`;
    this.owner?.addSession(sampleSession({ id, sessionId: id, targetDeviceId: deviceId, targetAlias: 'Servidor do Escritório' }));
    this.owner?.setActiveTab(id);
    return id;
  }

  override async dropFilesToSession(...args: [sessionId?: string, paths?: string[]]): Promise<void> {
    const [sessionId = '', paths = []] = args;
    this.drops.push([sessionId, paths]);
  }
}

const viewers = new ConnectedViewers();
const world = rootWorld({ viewers });

declare global {
  interface Window {
    shellDrop: { drops: () => [string, string[]][]; inShell: () => boolean };
  }
}
window.shellDrop = {
  drops: () => viewers.drops.map(([id, paths]) => [id, [...paths]]),
  inShell: () => (window as { __SHELL__?: { isDesktopShell?: unknown } }).__SHELL__?.isDesktopShell === true,
};

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot controller={world.controller} duties={world.duties} store={world.store} />
  </StrictMode>,
);
