// What a viewer keeps of what its host sends for the view: the host may send without
// end, so the chat keeps the newest messages, as a chat view would, and cursor images
// follow the host's own cache rule (at most 128, the oldest forgotten first).
import type { CursorImage } from './remote_control_messages';
import { MAX_CURSOR_IMAGES } from './model';

export const MAX_CHAT_MESSAGES = 500;

export function withChatMessage<T>(messages: readonly T[] | undefined, message: T): T[] {
  const kept = messages ?? [];
  const from = Math.max(0, kept.length + 1 - MAX_CHAT_MESSAGES);
  return [...kept.slice(from), message];
}

// The record's key order is the images' age (a replaced image moves to the end);
// ids that read as array indexes are listed first by JS whatever their age, so those
// go first, which keeps the bound all the same.
export function withCursorImage(images: Record<string, CursorImage> | undefined, image: CursorImage): Record<string, CursorImage> {
  const next: Record<string, CursorImage> = { ...(images ?? {}) };
  delete next[image.imageId];
  next[image.imageId] = image;
  const keys = Object.keys(next);
  for (const oldest of keys.slice(0, Math.max(0, keys.length - MAX_CURSOR_IMAGES))) delete next[oldest];
  return next;
}
