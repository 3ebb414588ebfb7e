import { describe, expect, it } from 'vitest';
import { startPage, type PageStartSteps } from './page_start';
import { pageSurface } from './surface';

function recording() {
  const ran: string[] = [];
  const steps: PageStartSteps = {
    stores: () => void ran.push('stores'),
    diagnostics: () => void ran.push('diagnostics'),
    shortcuts: () => void ran.push('shortcuts'),
    webRtc: () => void ran.push('webRtc'),
    mediaDiagnostics: () => void ran.push('mediaDiagnostics'),
  };
  return { ran, steps };
}

describe('what a window starts', () => {
  const everything = ['stores', 'diagnostics', 'shortcuts', 'webRtc', 'mediaDiagnostics'];
  const rows: [string, string[]][] = [
    ['?privacyCurtain=1', []],
    ['', everything],
    ['?pointerOverlay=1', everything],
    ['?pip=1', everything],
  ];
  it.each(rows)('the window of %j', (search, expected) => {
    const { ran, steps } = recording();
    startPage(pageSurface(search), steps);
    expect(ran).toEqual(expected);
  });
});
