// The page's root: renders the window's surface and exercises the bridge once: a
// log write through invokeCommand (the shell's invoke inside the desktop shell, the
// browser fallback elsewhere) and, inside the shell, an event subscription through
// listen. The privacy curtain starts nothing.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { currentWindowLabel, invokeCommand, isDesktopShell, listen } from './core/bridge.js';
import { pageSurface } from './surface.js';
import './root.css';

const PROBE_EVENT = 'pexolan://lan-peers';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function useBridgeProbe(surface) {
  const [status, setStatus] = useState('pending');
  const [lastEvent, setLastEvent] = useState(null);

  useEffect(() => {
    let active = true;
    let unlisten = null;
    const desktop = isDesktopShell();
    invokeCommand('write_frontend_log', {
      level: 'INFO',
      message: `Frontend root mounted (surface ${surface})`,
      context: 'frontend.startup',
    }).then(
      () => active && setStatus('connected'),
      (error) => active && setStatus(`${desktop ? 'failed' : 'browser'}: ${errorText(error)}`),
    );
    if (desktop) {
      listen(PROBE_EVENT, (event) => {
        if (active) setLastEvent(JSON.stringify(event?.payload ?? null));
      }).then(
        (stop) => {
          if (active) unlisten = stop;
          else stop();
        },
        (error) => active && setLastEvent(`listen failed: ${errorText(error)}`),
      );
    }
    return () => {
      active = false;
      if (unlisten) unlisten();
    };
  }, [surface]);

  return { status, lastEvent };
}

function WindowSurface({ surface }) {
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
  return <WindowSurface surface={surface} />;
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
