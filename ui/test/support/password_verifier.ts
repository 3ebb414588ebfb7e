// The host's half of the password exchange, as the native vault runs it: the
// verifier of SPAKE2+ (RFC 9383) from the password key the vault stores. Tests use it
// behind `start_password_exchange` and `finish_password_exchange`.
import { p256 } from '@noble/curves/nist.js';
import { base64ToBytes, bytesToBase64 } from '../../src/core/identity';
import {
  M_POINT,
  N_POINT,
  decodeShare,
  passwordKey,
  passwordScalars,
  strictBase64,
  transcript,
  transcriptKeys,
} from '../../src/session/password_exchange';

const utf8 = (text: string) => new TextEncoder().encode(text);

export interface VerifierAnswer {
  share: string;
  confirm: string;
  // Whether the prover's confirmation is the expected one.
  finish(confirm: unknown): Promise<boolean>;
}

// Null when the prover's share is not a valid point.
export async function verifierAnswer(input: {
  password: string;
  salt: string;
  proverId: string;
  verifierId: string;
  context: string;
  share: unknown;
  y?: bigint;
}): Promise<VerifierAnswer | null> {
  const shareP = strictBase64(input.share, 65);
  const X = shareP === null ? null : decodeShare(shareP);
  if (shareP === null || X === null) return null;
  const { w0, w1 } = await passwordScalars(await passwordKey(input.password, base64ToBytes(input.salt)), input.proverId, input.verifierId);
  const y = input.y ?? p256.Point.Fn.fromBytes(p256.utils.randomSecretKey());
  const Y = p256.Point.BASE.multiply(y).add(N_POINT.multiply(w0));
  const rest = X.subtract(M_POINT.multiply(w0));
  const Z = rest.multiply(y).toBytes(false);
  const V = p256.Point.BASE.multiply(w1).multiply(y).toBytes(false);
  const shareV = Y.toBytes(false);
  const TT = transcript({ context: utf8(input.context), idProver: utf8(input.proverId), idVerifier: utf8(input.verifierId), shareP, shareV, Z, V, w0 });
  const keys = await transcriptKeys(TT, shareP, shareV);
  return {
    share: bytesToBase64(shareV),
    confirm: bytesToBase64(keys.confirmV),
    finish: async (confirm) => typeof confirm === 'string' && confirm === bytesToBase64(keys.confirmP),
  };
}
