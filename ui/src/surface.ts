// Which of the application's surfaces this window shows, from the page's query:
// "privacyCurtain" (the curtain), "pointerOverlay" (the pointer overlay), "pip" (a
// stream window), none (the main window).
export type PageSurface = 'privacy-curtain' | 'pointer-overlay' | 'pip' | 'main';

export function pageSurface(search: string | null | undefined): PageSurface {
  const query = new URLSearchParams(search ?? '');
  if (query.has('privacyCurtain')) return 'privacy-curtain';
  if (query.has('pointerOverlay')) return 'pointer-overlay';
  if (query.has('pip')) return 'pip';
  return 'main';
}

// The surface the diagnostics records name: the curtain query is not looked at.
export function diagnosticsSurface(search: string | null | undefined): 'pointer-overlay' | 'pip' | 'main' {
  const query = new URLSearchParams(search ?? '');
  if (query.has('pointerOverlay')) return 'pointer-overlay';
  if (query.has('pip')) return 'pip';
  return 'main';
}
