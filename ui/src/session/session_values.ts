// Small values every session module derives the same way: random ids, the
// sanitised media id, a viewer's tunnel scope and the text of an error.
import { randomHex } from '../rooms/room_naming';

// n random bytes from the page's cryptographic generator as 2n lower-case
// hexadecimal characters.
export function randomId(bytes = 16): string {
  return randomHex(bytes);
}

const MEDIA_ID_LIMIT = 80;

// The media id as the native route and its binary frames name the same screen:
// every character outside A-Z, a-z, 0-9, "_" and "-" becomes "-", at most 80
// characters, "screen-0" when nothing is left ("screen:0" becomes "screen-0").
export function sanitizeMediaId(mediaId: string): string {
  const sanitized = mediaId.replace(/[^A-Za-z0-9_-]/g, '-').slice(0, MEDIA_ID_LIMIT);
  return sanitized === '' ? 'screen-0' : sanitized;
}

// A viewer connection's tunnel scope: its session id without "-", cut to 32.
export function viewerTunnelScope(sessionId: string): string {
  return sessionId.replace(/-/g, '').slice(0, 32);
}

// An error's message, a text unchanged, else its JSON form, else its plain conversion.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    const json = JSON.stringify(error);
    if (typeof json === 'string') return json;
  } catch {
    // falls through to the plain conversion
  }
  return String(error);
}
