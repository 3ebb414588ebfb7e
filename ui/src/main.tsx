// The page's entry module, in every window. The preferences store, the text layer,
// the toast store and the session controller exist once this script has loaded;
// then the module start runs: the diagnostics, the browser shortcuts (desktop
// shell), the WebRTC rewriting, the media diagnostics question, and the view root.
// The curtain window starts none of it and renders only its notice; the pointer
// overlay only draws.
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
import { startPage } from './page_start';
import { pageSurface } from './surface';
import { AppRoot, PrivacyCurtain } from './views/app_root';
import { ViewErrorBoundary } from './views/error_boundary';
import { PointerOverlayView } from './views/pointer_overlay_view';
import './shell/style.css';

export { translate, toastStore };

const surface = pageSurface(window.location.search);
startPage(surface, {
  stores: () => {
    StateStore.getInstance();
    SessionController.getInstance();
  },
  diagnostics: installFrontendDiagnostics,
  shortcuts: () => {
    if (!isDesktopShell()) return;
    invoke('disable_browser_shortcuts', {}).catch((error: unknown) => console.warn('Browser shortcut configuration failed:', error));
  },
  webRtc: () => MediaCoordinator.initGlobalWebRtcMunging(),
  mediaDiagnostics: () => void ensureMediaDiagnostics(),
});

function Root() {
  if (surface === 'privacy-curtain') return <PrivacyCurtain />;
  if (surface === 'pointer-overlay') return <PointerOverlayView />;
  return <AppRoot />;
}

const rootElement = document.getElementById('root');
if (rootElement === null) throw new Error('the page has no root element');
createRoot(rootElement).render(
  <StrictMode>
    <ViewErrorBoundary>
      <Root />
    </ViewErrorBoundary>
  </StrictMode>,
);
