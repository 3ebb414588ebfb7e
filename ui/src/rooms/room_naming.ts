// The names of rooms: the application id, a host's room id, its LAN room id and the
// LAN endpoint of an address.
export const APP_ID = 'pexolan-p2p-v1';
export const HOST_ROOM_PREFIX = 'pexolan-host-v1-';
export const LAN_ROOM_PORT = 49154;

const LAN_TOKEN_FORM = /^[0-9a-f]{64}$/;

export function hostRoomId(deviceId: string): string {
  return HOST_ROOM_PREFIX + deviceId;
}

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The first 32 hexadecimal digits of the SHA-256 of the host room id (UTF-8).
export async function lanRoomId(hostRoom: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(hostRoom));
  return hex(digest).slice(0, 32);
}

export function lanEndpoint(address: string): string {
  const host = address.includes(':') ? `[${address}]` : address;
  return `ws://${host}:${LAN_ROOM_PORT}/`;
}

// Only a discovered token of exactly this form lets a client use the LAN transport.
export function isLanToken(token: unknown): token is string {
  return typeof token === 'string' && LAN_TOKEN_FORM.test(token);
}

// n random bytes as 2n lower-case hexadecimal digits.
export function randomHex(bytes: number): string {
  const buffer = new Uint8Array(bytes);
  crypto.getRandomValues(buffer);
  return Array.from(buffer, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
