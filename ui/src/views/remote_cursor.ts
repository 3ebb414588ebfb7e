// Where the host's pointer is drawn over the remote picture: the box the picture
// fills inside the video element (its intrinsic size fitted and centred), the point
// of the cursor-sync record inside that box, and the hot spot of what is drawn.

import type { CursorShape } from '../session/remote_control_messages';
import type { CursorImage, CursorSyncState } from './session_fields';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Boxes narrower or lower than this count as none.
const MIN_BOX_PX = 2;
// A measured box replaces the stored one only when a value moved this far.
export const BOX_HYSTERESIS_PX = 0.5;

// The picture box relative to the viewport, from the video element's on-screen
// rectangle (zoom included), the video's intrinsic size and the viewport's rectangle.
export function pictureBox(element: Rect, videoWidth: number, videoHeight: number, viewport: Rect): Box | null {
  if (!(element.width > 0) || !(element.height > 0)) return null;
  let width = element.width;
  let height = element.height;
  if (videoWidth > 0 && videoHeight > 0) {
    // The picture fills the element's full width or its full height, by which side
    // limits it.
    if (element.width * videoHeight > element.height * videoWidth) width = (element.height * videoWidth) / videoHeight;
    else height = (element.width * videoHeight) / videoWidth;
  }
  if (width < MIN_BOX_PX || height < MIN_BOX_PX) return null;
  return {
    left: element.left - viewport.left + (element.width - width) / 2,
    top: element.top - viewport.top + (element.height - height) / 2,
    width,
    height,
  };
}

// The stored box after a measurement: kept unless some value moved by the hysteresis.
export function nextBox(stored: Box | null, measured: Box | null): Box | null {
  if (stored === null || measured === null) return measured;
  const moved =
    Math.abs(stored.left - measured.left) >= BOX_HYSTERESIS_PX ||
    Math.abs(stored.top - measured.top) >= BOX_HYSTERESIS_PX ||
    Math.abs(stored.width - measured.width) >= BOX_HYSTERESIS_PX ||
    Math.abs(stored.height - measured.height) >= BOX_HYSTERESIS_PX;
  return moved ? measured : stored;
}

export function shapeHotSpot(shape: CursorShape): { x: number; y: number } {
  if (shape === 'default') return { x: 4, y: 3 };
  if (shape === 'pointer') return { x: 7, y: 2 };
  return { x: 12, y: 12 };
}

export interface CursorPlacement {
  // The translation of the overlay element.
  x: number;
  y: number;
  image: CursorImage | null;
  shape: CursorShape;
}

export function cursorPlacement(sync: CursorSyncState, box: Box, image: CursorImage | null): CursorPlacement {
  const px = box.left + sync.x * box.width;
  const py = box.top + sync.y * box.height;
  const hot = image !== null ? { x: image.hotX, y: image.hotY } : shapeHotSpot(sync.cursorShape);
  return { x: px - hot.x, y: py - hot.y, image, shape: sync.cursorShape };
}

export function translate3d(x: number, y: number): string {
  return `translate3d(${x}px, ${y}px, 0)`;
}
