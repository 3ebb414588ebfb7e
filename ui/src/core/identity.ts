// The device's identity as peers see it: host codes and their rooms, the ECDSA P-256
// key pair and its encodings, challenge signatures, key fingerprints and the order
// of version texts that peers compare.

export const HOST_ROOM_PREFIX = 'pexolan-host-v1-';
const HOST_CODE_LENGTH = 9;

export function hostCodeDigits(text: string): string {
  return String(text ?? '')
    .replace(/[^0-9]/g, '')
    .slice(0, HOST_CODE_LENGTH);
}

export function isValidHostCode(text: string): boolean {
  return hostCodeDigits(text).length === HOST_CODE_LENGTH;
}

export function formatHostCode(text: string): string {
  const digits = hostCodeDigits(text);
  if (digits.length !== HOST_CODE_LENGTH) return String(text ?? '').trim();
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
}

export function hostRoomId(text: string): string {
  return HOST_ROOM_PREFIX + hostCodeDigits(text);
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// Throws on text that is not standard base64.
export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface DeviceKeyPair {
  publicKeySpki: string;
  privateKeyPkcs8: string;
  publicKey: CryptoKey;
  privateKey: CryptoKey;
}

const ECDSA_KEY = { name: 'ECDSA', namedCurve: 'P-256' } as const;
const ECDSA_SIGN = { name: 'ECDSA', hash: 'SHA-256' } as const;

function subtle(): SubtleCrypto {
  return globalThis.crypto.subtle;
}

async function importPair(publicKeySpki: string, privateKeyPkcs8: string): Promise<DeviceKeyPair> {
  const publicKey = await subtle().importKey('spki', base64ToBytes(publicKeySpki), ECDSA_KEY, true, ['verify']);
  const privateKey = await subtle().importKey('pkcs8', base64ToBytes(privateKeyPkcs8), ECDSA_KEY, true, ['sign']);
  return { publicKeySpki, privateKeyPkcs8, publicKey, privateKey };
}

async function generatePair(): Promise<DeviceKeyPair> {
  const pair = await subtle().generateKey(ECDSA_KEY, true, ['sign', 'verify']);
  const spki = new Uint8Array(await subtle().exportKey('spki', pair.publicKey));
  const pkcs8 = new Uint8Array(await subtle().exportKey('pkcs8', pair.privateKey));
  return {
    publicKeySpki: bytesToBase64(spki),
    privateKeyPkcs8: bytesToBase64(pkcs8),
    publicKey: pair.publicKey,
    privateKey: pair.privateKey,
  };
}

// The stored pair when both texts import as a P-256 pair, else a new one.
export async function loadOrCreateKeyPair(publicKeySpki?: string, privateKeyPkcs8?: string): Promise<DeviceKeyPair> {
  if (typeof publicKeySpki === 'string' && typeof privateKeyPkcs8 === 'string') {
    try {
      return await importPair(publicKeySpki, privateKeyPkcs8);
    } catch {
      // a damaged stored pair is replaced
    }
  }
  return generatePair();
}

// Base64 of the raw signature (r then s, 64 bytes) over the text's UTF-8 bytes.
export async function signChallenge(privateKey: CryptoKey, challenge: string): Promise<string> {
  const signature = await subtle().sign(ECDSA_SIGN, privateKey, new TextEncoder().encode(challenge));
  return bytesToBase64(new Uint8Array(signature));
}

export async function verifyChallengeSignature(
  publicKeySpki: string,
  challenge: string,
  signature: string,
): Promise<boolean> {
  try {
    const key = await subtle().importKey('spki', base64ToBytes(publicKeySpki), ECDSA_KEY, false, ['verify']);
    return await subtle().verify(ECDSA_SIGN, key, base64ToBytes(signature), new TextEncoder().encode(challenge));
  } catch {
    return false;
  }
}

// FNV-1a (32 bits) over the text's UTF-16 code units, then "-" and the last eight
// characters in upper case.
export function keyFingerprint(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `${hash.toString(16).toUpperCase().padStart(8, '0')}-${text.slice(-8).toUpperCase()}`;
}

function versionNumbers(text: string | null | undefined): [number, number, number] {
  let version = typeof text === 'string' && text !== '' ? text : '0.0.0';
  version = version.trim();
  if (version.startsWith('v') || version.startsWith('V')) version = version.slice(1);
  const pieces = version.split(/[.\-+]/).slice(0, 3);
  const number = (piece: string | undefined) => {
    const digits = /^\d+/.exec(piece ?? '');
    return digits === null ? 0 : Number.parseInt(digits[0], 10);
  };
  return [number(pieces[0]), number(pieces[1]), number(pieces[2])];
}

// The page's version order (peers compare application versions with it): one "v" or
// "V" dropped, the first three pieces read by their leading digits. The native
// update order is stricter and is kept for update manifests.
export function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const left = versionNumbers(a);
  const right = versionNumbers(b);
  for (let i = 0; i < 3; i += 1) {
    if (left[i] !== right[i]) return (left[i] as number) > (right[i] as number) ? 1 : -1;
  }
  return 0;
}
