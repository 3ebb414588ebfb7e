// What the page's entry module starts before it renders, by surface. The main window
// (and the stream and pointer windows, which share its state) get the stores, the
// session controller, the diagnostics, the browser shortcuts and the WebRTC
// rewriting; the curtain window shows a notice only, so it starts nothing: no rooms,
// no TURN request, no shortcut configuration of a window that is not the main one.
import type { PageSurface } from './surface';

export interface PageStartSteps {
  stores(): void;
  diagnostics(): void;
  shortcuts(): void;
  webRtc(): void;
  mediaDiagnostics(): void;
}

export function startPage(surface: PageSurface, steps: PageStartSteps): void {
  if (surface === 'privacy-curtain') return;
  steps.stores();
  steps.diagnostics();
  steps.shortcuts();
  steps.webRtc();
  steps.mediaDiagnostics();
}
