// The control channel between a viewer session and the host it reaches, the room
// action "pexolan-ctrl-v1": its message table with one validator per kind, the
// challenge text and its signature, the host's per-peer challenge records, and the
// text a host signs to prove that it owns the key it presents.

import * as v from 'valibot';
import { base64ToBytes, signChallenge, verifyChallengeSignature } from '../core/identity';
import { sessionPermissionsSchema } from '../core/native_commands';
import { isRecord } from '../core/schema';
import { randomHex } from '../rooms/room_naming';
import { isConfirmBase64, isShareBase64 } from './password_exchange';

export const CTRL_ACTION = 'pexolan-ctrl-v1';

// Who may send a kind: the viewer (controller) to its host, the host to its
// viewer, or either.
export type ControlDirection = 'toHost' | 'toViewer' | 'both';

type Fields = Record<string, unknown>;
type Rule = (value: unknown, message: Fields) => boolean;


const text: Rule = (v) => typeof v === 'string';
const flag: Rule = (v) => typeof v === 'boolean';
const number: Rule = (v) => typeof v === 'number' && Number.isFinite(v);
const record: Rule = isRecord;
const list: Rule = (v) => Array.isArray(v);
const texts: Rule = (v) => Array.isArray(v) && v.every((item) => typeof item === 'string');
// Present with any value (native records the page passes on as they come).
const present: Rule = (v) => v !== undefined;
const oneOf =
  (...values: string[]): Rule =>
  (v) =>
    typeof v === 'string' && values.includes(v);
const optional =
  (rule: Rule): Rule =>
  (v, m) =>
    v === undefined || rule(v, m);

// 12 random bytes as lower-case hexadecimal.
const HELLO_NONCE = /^[0-9a-f]{24}$/;
const nonce: Rule = (v) => typeof v === 'string' && HELLO_NONCE.test(v);

const BASE64_OF_64_BYTES = /^[A-Za-z0-9+/]{86}==$/;

export function isSignatureBase64(value: unknown): value is string {
  if (typeof value !== 'string' || !BASE64_OF_64_BYTES.test(value)) return false;
  try {
    return base64ToBytes(value).length === 64;
  } catch {
    return false;
  }
}

export type SessionPermissions = v.InferOutput<typeof sessionPermissionsSchema>;

export function isSessionPermissions(value: unknown): value is SessionPermissions {
  return v.is(sessionPermissionsSchema, value);
}

const permissions: Rule = isSessionPermissions;
const reasonWith =
  (...statuses: string[]): Rule =>
  (v, m) =>
    typeof v === 'string' || (v === undefined && !statuses.includes(m.status as string));
const whenAccepted =
  (rule: Rule): Rule =>
  (v, m) =>
    m.status !== 'accepted' || rule(v, m);

interface KindSpec {
  direction: ControlDirection;
  fields: Record<string, Rule>;
}

const REQUESTED_MODES = ['desktop', 'view', 'files'] as const;
export type RequestedMode = (typeof REQUESTED_MODES)[number];

const SPECS = {
  hello: {
    direction: 'toHost',
    fields: {
      controllerDeviceId: text,
      controllerAlias: text,
      publicKey: text,
      requestedMode: oneOf(...REQUESTED_MODES),
      trustRequested: flag,
      nonce,
      appVersion: text,
      isPortable: flag,
      macAddress: optional(text),
      broadcastIp: optional(text),
    },
  },
  challenge: {
    direction: 'toViewer',
    fields: {
      challenge: text,
      hostDeviceId: text,
      hostAlias: text,
      hostPublicKey: text,
      trustedAlready: flag,
      requirePassword: flag,
      unattendedEnabled: flag,
      appVersion: text,
      isPortable: flag,
      macAddress: optional(text),
      broadcastIp: optional(text),
      hostSignature: optional(isSignatureBase64),
      // Base64 of the vault's password salt, when the host can be asked a password.
      passwordSalt: optional(text),
    },
  },
  auth: {
    direction: 'toHost',
    // `password` is what viewers of older builds send; `passwordShare` starts the
    // password exchange instead.
    fields: { challenge: text, signature: text, password: optional(text), passwordShare: optional(isShareBase64), trustRequested: flag },
  },
  // The host's share and its proof that it knows the password (SPAKE2+).
  passwordExchange: { direction: 'toViewer', fields: { share: isShareBase64, confirm: isConfirmBase64 } },
  // The viewer's proof, sent only once the host's was right.
  passwordConfirm: { direction: 'toHost', fields: { confirm: isConfirmBase64 } },
  authResult: {
    direction: 'toViewer',
    fields: {
      status: oneOf('rejected', 'need-password', 'pending-consent', 'accepted'),
      reason: reasonWith('rejected', 'need-password'),
      permissions: whenAccepted(permissions),
      trusted: whenAccepted(flag),
      monitors: whenAccepted(list),
      activeMonitorId: whenAccepted(present),
      elevationEnabled: whenAccepted(flag),
      privacyCurtainActive: whenAccepted(flag),
    },
  },
  monitors: { direction: 'toViewer', fields: { monitors: list, activeMonitorId: present } },
  permissions: {
    direction: 'toViewer',
    fields: { permissions, privacyCurtainActive: optional(flag), elevationEnabled: optional(flag) },
  },
  switchMonitor: { direction: 'toHost', fields: { monitorId: text } },
  quality: {
    direction: 'toHost',
    fields: { preset: oneOf('original', 'ultra', 'balanced', 'speed'), fps: optional(number), bitrateKbps: optional(number) },
  },
  clipboard: { direction: 'both', fields: { text, hash: text, ts: number } },
  chat: { direction: 'both', fields: { id: text, authorName: text, text, timestamp: number } },
  sysAction: {
    direction: 'toHost',
    fields: {
      action: oneOf(
        'lockWorkstation',
        'privacyCurtain',
        'requestElevation',
        'cancelElevation',
        'releaseKeys',
        'ctrlAltDel',
        'taskManager',
        'winRun',
      ),
      enabled: optional(flag),
    },
  },
  fmReq: {
    direction: 'toHost',
    fields: {
      reqId: text,
      op: oneOf('drives', 'list', 'mkdir', 'rename', 'delete', 'stat'),
      path: optional(text),
      to: optional(text),
      paths: optional(texts),
    },
  },
  fmRes: {
    direction: 'toViewer',
    fields: {
      reqId: text,
      ok: flag,
      error: optional(text),
      drives: optional(list),
      listing: optional(record),
      deleted: optional(number),
      fileInfo: optional(record),
    },
  },
  fmFilePush: {
    direction: 'toHost',
    fields: { transferId: text, targetDir: text, fileInfo: record, relativePath: optional(text), isDrop: optional(flag) },
  },
  dropNotify: {
    direction: 'toHost',
    fields: { targetDir: optional(text), count: number, names: (v) => texts(v, {}) && (v as string[]).length <= 5 },
  },
  wolRelay: { direction: 'toHost', fields: { macAddress: text, broadcastIp: optional(text) } },
  p2pUpdateRequest: { direction: 'toHost', fields: { remoteIsPortable: flag } },
  p2pUpdateOffer: {
    direction: 'both',
    fields: { version: text, changelog: text, transferId: text, sha256: text, isInstaller: flag, fileInfo: record },
  },
  p2pUpdateApplying: { direction: 'toViewer', fields: { version: text } },
  systemVolume: { direction: 'toHost', fields: { action: text, level: optional(number) } },
  systemVolumeState: { direction: 'toViewer', fields: { level: present, muted: present } },
  powerTimer: { direction: 'toHost', fields: { action: text, delaySeconds: optional(number) } },
  powerTimerState: {
    direction: 'toViewer',
    fields: { active: flag, action: present, remainingSeconds: present, targetEpochMs: present },
  },
  tunnelExport: { direction: 'toHost', fields: { reqId: text, export: record } },
  tunnelExportResult: { direction: 'toViewer', fields: { reqId: text, ok: flag, error: optional(text) } },
  bye: { direction: 'both', fields: { reason: text } },
} satisfies Record<string, KindSpec>;

export type ControlKind = keyof typeof SPECS;

export const CONTROL_KINDS = Object.keys(SPECS) as ControlKind[];

// A message of a known kind whose fields pass that kind's rules. Members the table
// does not name are left alone.
export interface ControlMessage<K extends ControlKind = ControlKind> {
  kind: K;
  [field: string]: unknown;
}

export interface HelloMessage extends ControlMessage<'hello'> {
  controllerDeviceId: string;
  controllerAlias: string;
  publicKey: string;
  requestedMode: RequestedMode;
  trustRequested: boolean;
  nonce: string;
  appVersion: string;
  isPortable: boolean;
  macAddress?: string;
  broadcastIp?: string;
}

export interface AuthMessage extends ControlMessage<'auth'> {
  challenge: string;
  signature: string;
  password?: string;
  passwordShare?: string;
  trustRequested: boolean;
}

export function controlDirection(kind: ControlKind): ControlDirection {
  return SPECS[kind].direction;
}

export function isControlKind(value: unknown): value is ControlKind {
  return typeof value === 'string' && Object.hasOwn(SPECS, value);
}

export function isControlMessage(value: unknown): value is ControlMessage {
  if (!isRecord(value) || !isControlKind(value.kind)) return false;
  const fields: Record<string, Rule> = SPECS[value.kind].fields;
  return Object.entries(fields).every(([name, rule]) => rule(value[name], value));
}

// A valid message that the given side may receive: a host takes what viewers send,
// a viewer what hosts send.
export function isControlMessageFor(receiver: 'host' | 'viewer', value: unknown): value is ControlMessage {
  if (!isControlMessage(value)) return false;
  const direction = controlDirection(value.kind);
  return direction === 'both' || direction === (receiver === 'host' ? 'toHost' : 'toViewer');
}

// ---- the handshake ----

export const CHALLENGE_RANDOM_BYTES = 24;
export const DEFAULT_CONTROLLER_ALIAS = 'Dispositivo Remoto';
export const INVALID_CHALLENGE_REASON = 'Desafio inválido ou expirado.';
const MAX_ALIAS_CHARS = 64;
const DEVICE_ID_DIGITS = 9;

export function challengeText(hostDeviceId: string, controllerPeerId: string, randomPart: string): string {
  return `${hostDeviceId}:${controllerPeerId}:${randomPart}`;
}

// What the host remembers for a peer between its "hello" and its "auth".
export type ChallengeRecord = Pick<
  HelloMessage,
  'controllerDeviceId' | 'controllerAlias' | 'publicKey' | 'requestedMode' | 'trustRequested' | 'nonce'
> & { challenge: string };

export function normalizeControllerDeviceId(value: string): string {
  return value.replace(/[^0-9]/g, '').slice(0, DEVICE_ID_DIGITS);
}

export function normalizeControllerAlias(value: unknown): string {
  const alias = typeof value === 'string' && value.trim() !== '' ? value : DEFAULT_CONTROLLER_ALIAS;
  return alias.slice(0, MAX_ALIAS_CHARS);
}

// The host's challenge per controller peer: made on "hello", replaced by the next
// "hello" of that peer, forgotten when the peer leaves, checked on "auth".
export class HostChallenges {
  private readonly records = new Map<string, ChallengeRecord>();

  constructor(
    private readonly hostDeviceId: () => string,
    private readonly randomHexText: (bytes: number) => string = randomHex,
  ) {}

  onHello(peerId: string, hello: HelloMessage): ChallengeRecord {
    const record: ChallengeRecord = {
      challenge: challengeText(this.hostDeviceId(), peerId, this.randomHexText(CHALLENGE_RANDOM_BYTES)),
      controllerDeviceId: normalizeControllerDeviceId(hello.controllerDeviceId),
      controllerAlias: normalizeControllerAlias(hello.controllerAlias),
      publicKey: hello.publicKey,
      requestedMode: hello.requestedMode,
      trustRequested: hello.trustRequested,
      nonce: hello.nonce,
    };
    this.records.set(peerId, record);
    return record;
  }

  // The record an "auth" answers, or null when the peer said no "hello" or echoes
  // another challenge (the host then rejects with INVALID_CHALLENGE_REASON). The
  // record stays: after "need-password" the same challenge is signed again.
  check(peerId: string, auth: AuthMessage): ChallengeRecord | null {
    const record = this.records.get(peerId);
    return record !== undefined && record.challenge === auth.challenge ? record : null;
  }

  get(peerId: string): ChallengeRecord | undefined {
    return this.records.get(peerId);
  }

  forget(peerId: string): void {
    this.records.delete(peerId);
  }

  clear(): void {
    this.records.clear();
  }
}

// The viewer's signature over the challenge (ECDSA P-256, SHA-256, raw r and s in
// base64), and the host's check of it against the key the "hello" carried.
export function signAuthChallenge(privateKey: CryptoKey, challenge: string): Promise<string> {
  return signChallenge(privateKey, challenge);
}

export function verifyAuthSignature(record: ChallengeRecord, auth: AuthMessage): Promise<boolean> {
  return verifyChallengeSignature(record.publicKey, record.challenge, auth.signature);
}

// ---- the host's proof of its key ----

const HOST_PROOF_PREFIX = 'pexolan-host-proof-v1:';

// The text a host signs in "challenge" (`hostSignature`) and a viewer verifies: it
// binds the viewer's nonce, the challenge and the DTLS fingerprint of the peer
// connection both sides are on, so neither a replayed answer nor a peer that sits
// between the two can pass it on.
export function hostProofText(nonce: string, challenge: string, fingerprint: string): string {
  return `${HOST_PROOF_PREFIX}${nonce}:${challenge}:${fingerprint}`;
}

// The value of the "a=fingerprint:" lines of a session description ("sha-256 AB:…"),
// or null when there is none or the lines disagree.
export function descriptionFingerprint(sdp: string): string | null {
  let found: string | null = null;
  for (const line of sdp.split(/\r?\n/)) {
    if (!line.startsWith('a=fingerprint:')) continue;
    const value = line.slice('a=fingerprint:'.length).trim();
    if (found !== null && found !== value) return null;
    found = value;
  }
  return found === '' ? null : found;
}
