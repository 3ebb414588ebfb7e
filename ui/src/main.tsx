// The page's entry module. The diagnostics are installed first, then the text
// layer and the preferences are set up (synchronously) before the root renders.
import { installFrontendDiagnostics } from './core/frontend_log';
installFrontendDiagnostics();

// The page's root: renders the window's surface and exercises the bridge once: a
// log write through invokeCommand (the shell's invoke inside the desktop shell, the
// browser fallback elsewhere) and, inside the shell, an event subscription through
// listen. The privacy curtain starts nothing; the pointer overlay only draws.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { currentWindowLabel, invokeCommand, isDesktopShell, listen } from './core/bridge';
import { StateStore } from './core/state_store';
import { translate } from './shell/i18n';
import { pageSurface, type PageSurface } from './surface';
import { PointerOverlayView } from './views/pointer_overlay_view';
import './shell/style.css';

export { translate };

StateStore.getInstance();

const PROBE_EVENT = 'pexolan://lan-peers';

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function useBridgeProbe(surface: PageSurface) {
  const [status, setStatus] = useState('pending');
  const [lastEvent, setLastEvent] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    const desktop = isDesktopShell();
    invokeCommand('write_frontend_log', {
      level: 'INFO',
      message: `Frontend root mounted (surface ${surface})`,
      context: 'frontend.startup',
    }).then(
      () => active && setStatus('connected'),
      (error: unknown) => active && setStatus(`${desktop ? 'failed' : 'browser'}: ${errorText(error)}`),
    );
    if (desktop) {
      listen(PROBE_EVENT, (event) => {
        if (active) setLastEvent(JSON.stringify(event?.payload ?? null));
      }).then(
        (stop) => {
          if (active) unlisten = stop;
          else stop();
        },
        (error: unknown) => active && setLastEvent(`listen failed: ${errorText(error)}`),
      );
    }
    return () => {
      active = false;
      if (unlisten) unlisten();
    };
  }, [surface]);

  return { status, lastEvent };
}

function WindowSurface({ surface }: { surface: PageSurface }) {
  const { status, lastEvent } = useBridgeProbe(surface);
  return (
    <main className="qvx-root" data-surface={surface}>
      <h1 className="qvx-root-title">Pexolan</h1>
      <dl className="qvx-root-facts">
        <dt>Superfície</dt>
        <dd data-testid="surface">{surface}</dd>
        <dt>Janela</dt>
        <dd data-testid="window-label">{currentWindowLabel() ?? '-'}</dd>
        <dt>Ponte</dt>
        <dd data-testid="bridge-status">{status}</dd>
        <dt>Evento</dt>
        <dd data-testid="bridge-event">{lastEvent ?? '-'}</dd>
      </dl>
    </main>
  );
}

function Root() {
  const surface = pageSurface(window.location.search);
  if (surface === 'privacy-curtain') return <div className="qvx-curtain" data-surface={surface} />;
  if (surface === 'pointer-overlay') return <PointerOverlayView />;
  return <WindowSurface surface={surface} />;
}

const rootElement = document.getElementById('root');
if (rootElement === null) throw new Error('the page has no root element');
createRoot(rootElement).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
