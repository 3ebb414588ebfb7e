// The unattended password, proven without being sent: SPAKE2+ over P-256 with
// SHA-256, HKDF-SHA256 and HMAC-SHA256 (RFC 9383). The viewer is the prover and
// derives w0 and w1 from the password; the host is the verifier and holds only what
// its vault stores. A peer that does not know the password learns nothing from the
// viewer's share and cannot produce the confirmation the viewer checks first.
//
// Two layers: the RFC's computation from given scalars (so the published vectors can
// be checked), and the viewer's exchange from the password, the host's salt and the
// session's context.

// @noble/curves 2.5.0, pinned exactly: audited, dependency-free P-256 point
// arithmetic (WebCrypto has ECDH and ECDSA but no point addition or multiplication
// by a chosen scalar, which SPAKE2+ needs). Hashes, HKDF, HMAC and PBKDF2 stay
// with WebCrypto.
import { p256 } from '@noble/curves/nist.js';
import { base64ToBytes, bytesToBase64 } from '../core/identity';

export const EXCHANGE_LABEL = 'pexolan-spake2plus-v1';
// The vault's password key: PBKDF2-HMAC-SHA256, 60,000 iterations, 32 bytes.
export const PASSWORD_KEY_ITERATIONS = 60_000;

const Point = p256.Point;
type CurvePoint = InstanceType<typeof Point>;
const ORDER = Point.Fn.ORDER;
const SHARE_BYTES = 65;
const CONFIRM_BYTES = 32;
const SCALAR_BYTES = 32;

// The RFC's fixed points for P-256 (compressed SEC1).
export const M_POINT = Point.fromHex('02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f');
export const N_POINT = Point.fromHex('03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49');

const utf8 = (text: string): Uint8Array<ArrayBuffer> => new TextEncoder().encode(text);

function concat(parts: readonly Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// 8-byte little-endian length, then the bytes.
function withLength(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(8 + bytes.length);
  new DataView(out.buffer).setBigUint64(0, BigInt(bytes.length), true);
  out.set(bytes, 8);
  return out;
}

export function lengthPrefixed(parts: readonly Uint8Array[]): Uint8Array<ArrayBuffer> {
  return concat(parts.map(withLength));
}

function bigEndianInt(bytes: Uint8Array): bigint {
  let value = 0n;
  for (const byte of bytes) value = (value << 8n) | BigInt(byte);
  return value;
}

export function scalarBytes(value: bigint): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(SCALAR_BYTES);
  let rest = value;
  for (let i = SCALAR_BYTES - 1; i >= 0; i -= 1) {
    out[i] = Number(rest & 0xffn);
    rest >>= 8n;
  }
  return out;
}

// k*P for a secret scalar in [0, n); the zero scalar gives the identity.
function times(point: CurvePoint, scalar: bigint): CurvePoint {
  const k = scalar % ORDER;
  return k === 0n ? Point.ZERO : point.multiply(k);
}

const encode = (point: CurvePoint): Uint8Array<ArrayBuffer> => point.toBytes(false) as Uint8Array<ArrayBuffer>;

// A share from the other side as a point: exactly 65 bytes of uncompressed SEC1, on
// the curve and not the identity; null otherwise.
export function decodeShare(bytes: Uint8Array): CurvePoint | null {
  if (bytes.length !== SHARE_BYTES || bytes[0] !== 0x04) return null;
  try {
    const point = Point.fromBytes(bytes);
    point.assertValidity();
    return point.is0() ? null : point;
  } catch {
    return null;
  }
}

// Standard base64 of exactly `length` bytes, in its one canonical form; null otherwise.
export function strictBase64(text: unknown, length: number): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== 'string' || text.length !== 4 * Math.ceil(length / 3)) return null;
  try {
    const bytes = base64ToBytes(text);
    return bytes.length === length && bytesToBase64(bytes) === text ? bytes : null;
  } catch {
    return null;
  }
}

// ---- the RFC's computation from given scalars ----

export interface PasswordScalars {
  w0: bigint;
  w1: bigint;
}

export interface TranscriptKeys {
  kMain: Uint8Array;
  kConfirmP: Uint8Array;
  kConfirmV: Uint8Array;
  // HMAC(K_confirmP, shareV): what the prover sends.
  confirmP: Uint8Array;
  // HMAC(K_confirmV, shareP): what the verifier sends.
  confirmV: Uint8Array;
  kShared: Uint8Array;
}

export interface ProverKeys extends TranscriptKeys {
  Z: Uint8Array;
  V: Uint8Array;
  TT: Uint8Array;
}

export interface TranscriptInput {
  context: Uint8Array;
  idProver: Uint8Array;
  idVerifier: Uint8Array;
  shareP: Uint8Array;
  shareV: Uint8Array;
  Z: Uint8Array;
  V: Uint8Array;
  w0: bigint;
}

export function transcript(input: TranscriptInput): Uint8Array<ArrayBuffer> {
  return lengthPrefixed([
    input.context,
    input.idProver,
    input.idVerifier,
    encode(M_POINT),
    encode(N_POINT),
    input.shareP,
    input.shareV,
    input.Z,
    input.V,
    scalarBytes(input.w0),
  ]);
}

async function hkdf(ikm: Uint8Array<ArrayBuffer>, info: Uint8Array<ArrayBuffer>, bytes: number): Promise<Uint8Array<ArrayBuffer>> {
  const key = await crypto.subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info }, key, bytes * 8);
  return new Uint8Array(bits);
}

function hmacKey(key: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
}

async function hmac(key: Uint8Array<ArrayBuffer>, data: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await crypto.subtle.sign('HMAC', await hmacKey(key), data));
}

export async function transcriptKeys(tt: Uint8Array<ArrayBuffer>, shareP: Uint8Array<ArrayBuffer>, shareV: Uint8Array<ArrayBuffer>): Promise<TranscriptKeys> {
  const kMain = new Uint8Array(await crypto.subtle.digest('SHA-256', tt));
  const confirmation = await hkdf(kMain, utf8('ConfirmationKeys'), 2 * CONFIRM_BYTES);
  const kConfirmP = confirmation.slice(0, CONFIRM_BYTES);
  const kConfirmV = confirmation.slice(CONFIRM_BYTES);
  return {
    kMain,
    kConfirmP,
    kConfirmV,
    confirmP: await hmac(kConfirmP, shareV),
    confirmV: await hmac(kConfirmV, shareP),
    kShared: await hkdf(kMain, utf8('SharedKey'), 32),
  };
}

// X = x*G + w0*M.
export function proverShare(w0: bigint, x: bigint): Uint8Array<ArrayBuffer> {
  return encode(times(Point.BASE, x).add(times(M_POINT, w0)));
}

export interface ProverInput extends PasswordScalars {
  context: Uint8Array;
  idProver: Uint8Array;
  idVerifier: Uint8Array;
  x: bigint;
  // The verifier's share Y as it came.
  shareV: Uint8Array;
}

// The prover's keys once Y came, or null when Y is not a valid point (or the
// computation meets the identity).
export async function proverKeys(input: ProverInput): Promise<ProverKeys | null> {
  const Y = decodeShare(input.shareV);
  if (Y === null) return null;
  const rest = Y.subtract(times(N_POINT, input.w0));
  if (rest.is0()) return null;
  const Z = encode(times(rest, input.x));
  const V = encode(times(rest, input.w1));
  const shareP = proverShare(input.w0, input.x);
  const shareV = encode(Y);
  const TT = transcript({ ...input, shareP, shareV, Z, V });
  return { Z, V, TT, ...(await transcriptKeys(TT, shareP, shareV)) };
}

// ---- from the password ----

// The key the vault stores for the password (its UTF-8 bytes as typed).
export async function passwordKey(password: string, salt: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  const key = await crypto.subtle.importKey('raw', utf8(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PASSWORD_KEY_ITERATIONS }, key, 256);
  return new Uint8Array(bits);
}

// w0 and w1 from the password key, bound to both device ids.
export async function passwordScalars(key: Uint8Array<ArrayBuffer>, idProver: string, idVerifier: string): Promise<PasswordScalars> {
  const info = concat([utf8(EXCHANGE_LABEL), lengthPrefixed([utf8(idProver), utf8(idVerifier)])]);
  const ws = await hkdf(key, info, 80);
  return { w0: bigEndianInt(ws.subarray(0, 40)) % ORDER, w1: bigEndianInt(ws.subarray(40, 80)) % ORDER };
}

export interface ExchangeContextParts {
  // The host's challenge text (both device ids and the viewer's peer id).
  challenge: string;
  viewerPublicKey: string;
  hostPublicKey: string;
  // The DTLS fingerprint of the host's end of the connection both sides are on.
  fingerprint: string;
}

// The context both sides put in the transcript: the same inputs the host's proof of
// its key binds, so a share answered over another connection or for another
// challenge gives other keys.
export function exchangeContext(parts: ExchangeContextParts): string {
  return [EXCHANGE_LABEL, parts.challenge, parts.viewerPublicKey, parts.hostPublicKey, parts.fingerprint].join('\n');
}

export interface ExchangeStart {
  password: string;
  // Base64 of the vault's salt, as the host's "challenge" carries it.
  passwordSalt: string;
  idProver: string;
  idVerifier: string;
  context: string;
  // 48 random bytes for x (tests hand in their own).
  randomBytes?: (length: number) => Uint8Array;
}

// The viewer's side of one exchange: its share, and the check of the host's answer.
export interface ProverExchange {
  // Base64 of X.
  readonly share: string;
  // Base64 of confirmP when the host's "passwordExchange" proves it knows the
  // password; null otherwise (bad fields, bad point, wrong confirmation). Never throws.
  answer(share: unknown, confirm: unknown): Promise<string | null>;
}

function randomScalar(randomBytes: (length: number) => Uint8Array): bigint {
  // 48 bytes reduced mod n: the bias is below 2^-128.
  for (;;) {
    const x = bigEndianInt(randomBytes(48)) % ORDER;
    if (x !== 0n) return x;
  }
}

const systemRandom = (length: number): Uint8Array => crypto.getRandomValues(new Uint8Array(length));

// Null when the salt is not base64. The password is read once here and kept nowhere.
export async function startProverExchange(start: ExchangeStart): Promise<ProverExchange | null> {
  let salt: Uint8Array<ArrayBuffer>;
  try {
    salt = base64ToBytes(start.passwordSalt);
  } catch {
    return null;
  }
  if (salt.length === 0) return null;
  const scalars = await passwordScalars(await passwordKey(start.password, salt), start.idProver, start.idVerifier);
  return scalarExchange({ ...start, scalars });
}

export interface ScalarExchangeStart {
  scalars: PasswordScalars;
  idProver: string;
  idVerifier: string;
  context: string;
  randomBytes?: (length: number) => Uint8Array;
}

// The exchange from w0 and w1 already derived.
export function scalarExchange(start: ScalarExchangeStart): ProverExchange {
  const { scalars } = start;
  const x = randomScalar(start.randomBytes ?? systemRandom);
  const share = bytesToBase64(proverShare(scalars.w0, x));
  const context = utf8(start.context);
  const idProver = utf8(start.idProver);
  const idVerifier = utf8(start.idVerifier);
  let used = false;
  return {
    share,
    answer: async (shareText, confirmText) => {
      // One answer per exchange: a second one is never checked.
      if (used) return null;
      used = true;
      const shareV = strictBase64(shareText, SHARE_BYTES);
      const confirmV = strictBase64(confirmText, CONFIRM_BYTES);
      if (shareV === null || confirmV === null) return null;
      try {
        const keys = await proverKeys({ ...scalars, x, context, idProver, idVerifier, shareV });
        if (keys === null) return null;
        const key = await hmacKey(keys.kConfirmV as Uint8Array<ArrayBuffer>);
        const proven = await crypto.subtle.verify('HMAC', key, confirmV, base64ToBytes(share));
        return proven ? bytesToBase64(keys.confirmP) : null;
      } catch {
        return null;
      }
    },
  };
}

export const SHARE_BASE64_CHARS = 4 * Math.ceil(SHARE_BYTES / 3);
export const CONFIRM_BASE64_CHARS = 4 * Math.ceil(CONFIRM_BYTES / 3);
export const isShareBase64 = (value: unknown): boolean => strictBase64(value, SHARE_BYTES) !== null;
export const isConfirmBase64 = (value: unknown): boolean => strictBase64(value, CONFIRM_BYTES) !== null;
