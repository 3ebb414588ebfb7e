// Where floating hints and dialogs are drawn: into the element that is full screen
// now, so they stay visible over a full-screen remote view, else into the body.
import { useSyncExternalStore } from 'react';

function subscribeFullscreen(onChange: () => void): () => void {
  document.addEventListener('fullscreenchange', onChange);
  return () => document.removeEventListener('fullscreenchange', onChange);
}

export function overlayRoot(): HTMLElement {
  return (document.fullscreenElement as HTMLElement | null) ?? document.body;
}

export function useOverlayRoot(): HTMLElement {
  return useSyncExternalStore(subscribeFullscreen, overlayRoot, overlayRoot);
}
