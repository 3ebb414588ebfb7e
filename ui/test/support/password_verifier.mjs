// The host's half of the password exchange as the native vault runs it: the verifier
// of SPAKE2+ (RFC 9383, P-256, SHA-256, HKDF, HMAC) from the password key the vault
// stores, written apart from the page's prover so that a round trip checks one
// against the other. Fake shells use it behind `start_password_exchange` and
// `finish_password_exchange` (Vitest worlds and the browser pages alike).
import { p256 } from '@noble/curves/nist.js';

const { Point } = p256;
const ORDER = Point.Fn.ORDER;
const M = Point.fromHex('02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f');
const N = Point.fromHex('03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49');
const subtle = globalThis.crypto.subtle;
const utf8 = (text) => new TextEncoder().encode(text);
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

function framed(parts) {
  const chunks = [];
  for (const part of parts) {
    const size = new Uint8Array(8);
    new DataView(size.buffer).setBigUint64(0, BigInt(part.length), true);
    chunks.push(size, part);
  }
  return Uint8Array.from(Buffer.concat(chunks));
}

const toInt = (bytes) => BigInt(`0x${Buffer.from(bytes).toString('hex') || '0'}`);
const toBytes32 = (value) => Uint8Array.from(Buffer.from(value.toString(16).padStart(64, '0'), 'hex'));

async function hkdf(ikm, info, length) {
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info }, key, length * 8));
}

async function hmac(key, data) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, data));
}

// w0 and w1 as the vault derives them from the password and its salt.
export async function vaultScalars(password, saltBase64, proverId, verifierId) {
  const pw = await subtle.importKey('raw', utf8(password), 'PBKDF2', false, ['deriveBits']);
  const salt = Uint8Array.from(Buffer.from(saltBase64, 'base64'));
  const key = new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 60_000 }, pw, 256));
  const info = Uint8Array.from(Buffer.concat([utf8('pexolan-spake2plus-v1'), framed([utf8(proverId), utf8(verifierId)])]));
  const ws = await hkdf(key, info, 80);
  return { key, w0: toInt(ws.subarray(0, 40)) % ORDER, w1: toInt(ws.subarray(40)) % ORDER };
}

// The verifier's answer to the prover's share, or null when the share is no point.
export async function verifierAnswer({ password, salt, proverId, verifierId, context, share }) {
  let X;
  try {
    const bytes = Uint8Array.from(Buffer.from(String(share), 'base64'));
    if (bytes.length !== 65 || bytes[0] !== 4) return null;
    X = Point.fromBytes(bytes);
    X.assertValidity();
  } catch {
    return null;
  }
  const { w0, w1 } = await vaultScalars(password, salt, proverId, verifierId);
  const y = toInt(globalThis.crypto.getRandomValues(new Uint8Array(48))) % (ORDER - 1n) + 1n;
  const Y = Point.BASE.multiply(y).add(N.multiply(w0));
  const rest = X.subtract(M.multiply(w0));
  const shareP = X.toBytes(false);
  const shareV = Y.toBytes(false);
  const TT = framed([
    utf8(context),
    utf8(proverId),
    utf8(verifierId),
    M.toBytes(false),
    N.toBytes(false),
    shareP,
    shareV,
    rest.multiply(y).toBytes(false),
    Point.BASE.multiply(w1).multiply(y).toBytes(false),
    toBytes32(w0),
  ]);
  const kMain = new Uint8Array(await subtle.digest('SHA-256', TT));
  const confirmation = await hkdf(kMain, utf8('ConfirmationKeys'), 64);
  const confirmP = b64(await hmac(confirmation.slice(0, 32), shareV));
  return {
    share: b64(shareV),
    confirm: b64(await hmac(confirmation.slice(32), shareP)),
    finish: async (confirm) => confirm === confirmP,
  };
}

// The two native commands over one password, as a fake shell answers them: the vault
// read when an exchange starts (its salt, and whether a password is set).
export function passwordExchangeCommands(password, vault) {
  const exchanges = new Map();
  let next = 0;
  return {
    start: async (args) => {
      const current = vault();
      if (!current.unattendedEnabled || !current.hasPassword || typeof current.passwordSalt !== 'string') throw new Error('No unattended password');
      const answer = await verifierAnswer({ password, salt: current.passwordSalt, proverId: String(args.proverId), verifierId: String(args.verifierId), context: String(args.context), share: args.share });
      if (answer === null) throw new Error('Invalid password share');
      const exchangeId = `exchange-${(next += 1)}`;
      exchanges.set(exchangeId, answer);
      return { exchangeId, share: answer.share, confirm: answer.confirm };
    },
    finish: async (args) => {
      const answer = exchanges.get(String(args.exchangeId));
      exchanges.delete(String(args.exchangeId));
      return answer === undefined ? false : answer.finish(args.confirm);
    },
  };
}
