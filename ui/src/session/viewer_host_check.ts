// The viewer's check of a peer that answers its "hello" with a "challenge": is the
// challenge meant for this viewer and this host code, and does the peer prove it
// holds the key the viewer has pinned for that host (or, on first contact, the key
// it names)? Only a peer that passes is treated as the host.

import { verifyChallengeSignature } from '../core/identity';
import { hostProofText, type ControlMessage } from './control_protocol';

const CHALLENGE_RANDOM = /^[0-9a-f]{48}$/;

export type HostCheck =
  // Not addressed to this viewer and host code: the peer is not the host (another
  // viewer, or a stale answer); the viewer keeps waiting for the host.
  | { verdict: 'not-addressed' }
  // Addressed, but the proof fails against the pin or the named key.
  | { verdict: 'refused' }
  // Proven with the named key (equal to the pin when one is held).
  | { verdict: 'verified'; publicKey: string }
  // No proof and no pin: a host without proofs, taken on trust for the handshake
  // only; no password goes to it.
  | { verdict: 'unproven' };

export interface HostCheckInput {
  targetDeviceId: string;
  ownPeerId: string;
  // The nonce this viewer sent that peer in its "hello".
  nonce: string;
  // The "a=fingerprint:" value of the remote description of the connection to that
  // peer, or null when it is not known.
  remoteFingerprint: string | null;
  // The host key remembered from an earlier verified contact, or null.
  pinnedKey: string | null;
  message: ControlMessage;
}

export function isAddressedChallenge(targetDeviceId: string, ownPeerId: string, message: ControlMessage): boolean {
  if (message.kind !== 'challenge' || message.hostDeviceId !== targetDeviceId) return false;
  const text = message.challenge;
  const prefix = `${targetDeviceId}:${ownPeerId}:`;
  return typeof text === 'string' && text.startsWith(prefix) && CHALLENGE_RANDOM.test(text.slice(prefix.length));
}

export async function checkHostChallenge(input: HostCheckInput): Promise<HostCheck> {
  const { message, pinnedKey } = input;
  if (!isAddressedChallenge(input.targetDeviceId, input.ownPeerId, message)) return { verdict: 'not-addressed' };
  const publicKey = message.hostPublicKey as string;
  const signature = message.hostSignature;
  if (typeof signature !== 'string') return pinnedKey === null ? { verdict: 'unproven' } : { verdict: 'refused' };
  if (pinnedKey !== null && publicKey !== pinnedKey) return { verdict: 'refused' };
  if (input.remoteFingerprint === null) return { verdict: 'refused' };
  const proof = hostProofText(input.nonce, message.challenge as string, input.remoteFingerprint);
  return (await verifyChallengeSignature(publicKey, proof, signature)) ? { verdict: 'verified', publicKey } : { verdict: 'refused' };
}
