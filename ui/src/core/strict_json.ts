// Peer and file input carries JSON as UTF-8 bytes; it is read strictly: a bad byte
// sequence is refused rather than replaced, and a byte order mark stays in the text
// (where JSON refuses it), as the native readers do.

// The JSON object (not an array, not null) of the bytes, or nothing.
export function parseJsonObject(bytes: Uint8Array): Record<string, unknown> | undefined {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
  } catch {
    return undefined;
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
}
