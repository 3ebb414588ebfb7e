// Which of the application's surfaces this window shows, from the page's query:
// "privacyCurtain" (the curtain), "pointerOverlay" (the pointer overlay), "pip" (a
// stream window), none (the main window).
export function pageSurface(search) {
  const query = new URLSearchParams(search ?? '');
  if (query.has('privacyCurtain')) return 'privacy-curtain';
  if (query.has('pointerOverlay')) return 'pointer-overlay';
  if (query.has('pip')) return 'pip';
  return 'main';
}
