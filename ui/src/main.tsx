// The page's entry module, in every window. The preferences store, the text layer,
// the toast store and the session controller exist once this script has loaded;
// then the module start runs: the diagnostics, the browser shortcuts (desktop
// shell), the WebRTC rewriting, the media diagnostics question, and the view root.
// The curtain window renders only its notice and the pointer overlay only draws.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke, isDesktopShell } from './core/bridge';
import { installFrontendDiagnostics } from './core/frontend_log';
import { StateStore } from './core/state_store';
import { toastStore } from './core/toasts';
import { MediaCoordinator } from './media/media_coordinator';
import { ensureMediaDiagnostics } from './media/media_diagnostics';
import { SessionController } from './session/session_controller';
import { translate } from './shell/i18n';
import { pageSurface } from './surface';
import { AppRoot, PrivacyCurtain } from './views/app_root';
import { PointerOverlayView } from './views/pointer_overlay_view';
import './shell/style.css';

export { translate, toastStore };

StateStore.getInstance();
SessionController.getInstance();

installFrontendDiagnostics();
if (isDesktopShell()) {
  invoke('disable_browser_shortcuts', {}).catch((error: unknown) => console.warn('Browser shortcut configuration failed:', error));
}
MediaCoordinator.initGlobalWebRtcMunging();
void ensureMediaDiagnostics();

function Root() {
  const surface = pageSurface(window.location.search);
  if (surface === 'privacy-curtain') return <PrivacyCurtain />;
  if (surface === 'pointer-overlay') return <PointerOverlayView />;
  return <AppRoot />;
}

const rootElement = document.getElementById('root');
if (rootElement === null) throw new Error('the page has no root element');
createRoot(rootElement).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
