// The host's half of the control handshake and what follows from it: the challenge
// with the host's proof of its key, the decision on each "auth" (trusted key,
// unattended password with its guess limit, or the local user's consent), the
// consent requests, the admission of a controller, later permission changes, the
// tunnel services controllers export, and disconnection.

import { exchangeContext } from './password_exchange';
import { hostProofText, type AuthMessage, type ChallengeRecord, type ControlMessage, type HelloMessage } from './control_protocol';
import {
  HostChallenges,
  INVALID_CHALLENGE_REASON,
  isControlMessageFor,
  isSessionPermissions,
  verifyAuthSignature,
  type SessionPermissions,
} from './control_protocol';
import { signChallenge } from '../core/identity';
import type { NativeLink } from '../rooms/native_link';
import type { DeviceVaultView, TrustedController } from './device_records';
import { defaultPermissions, type HostContext, type HostController, type IncomingAccessRequest } from './host_records';
import { askShell } from './host_records';
import { PasswordGuard, WRONG_PASSWORDS_PER_CHALLENGE } from './password_guard';
import type { ConsentOptions } from './session_seams';
import { WRONG_PASSWORD_REASON } from './model';

export const BAD_SIGNATURE_REASON = 'Assinatura ECDSA inválida.';
export { WRONG_PASSWORD_REASON };
export const PASSWORD_NEEDED_REASON = 'Digite a senha autônoma configurada neste computador.';
export const REFUSED_REASON = 'Acesso recusado pelo usuário remoto.';
export const PASSWORD_WAIT_REASON = 'Muitas senhas incorretas. Aguarde alguns minutos antes de tentar de novo.';
export const HOST_BYE_REASON = 'Sessão encerrada pelo host.';
export const EXCHANGE_UNAVAILABLE_REASON = 'Não foi possível verificar a senha nesta conexão. Tente conectar de novo.';

export const MAX_TUNNEL_EXPORTS = 32;
export const TUNNEL_NOT_PERMITTED = 'Tunnels are not permitted for this controller';
export const INVALID_TUNNEL = 'Invalid tunnel';
export const TUNNEL_EXPORT_LIMIT = 'Tunnel export limit reached';
export const TUNNEL_EXPORT_TAKEN = 'Tunnel export belongs to another controller';

const NONCE = /^[0-9a-f]{24}$/;

// How the host reaches its peers (the room binding each peer speaks through).
export interface HostPeerLinks {
  hasControl(peerId: string): boolean;
  sendControl(peerId: string, message: ControlMessage): void;
  // The "a=fingerprint:" value of this side's local description on the peer's connection.
  localFingerprint(peerId: string): string | null;
}

// What admission and disconnection ask of the shared screen and input side.
export interface HostScreenSide {
  activeMonitorId(): string | null;
  setActiveMonitor(monitorId: string): void;
  // Capture, the video offer and, in mode "desktop", the input grant; `current`
  // answers the controller as it is now, undefined once its admission is over.
  prepareController(current: () => HostController | undefined): Promise<void>;
  // What the permissions that were taken away allowed stops (sound, held input).
  permissionsChanged(before: HostController, after: HostController): Promise<void>;
  // Native video stopped, native input withdrawn, the grant revoked.
  withdrawController(controller: HostController): Promise<void>;
  // The last controller is gone: capture, sound, curtain, remote control, clipboard watch.
  stopShared(): Promise<void>;
  registerNative(controller: HostController): Promise<void>;
  // Any other kind from an admitted controller.
  handleControl(controller: HostController, message: ControlMessage): Promise<void>;
  forgetPeer(peerId: string): void;
}

export interface HostAdmissionDeps {
  context: HostContext;
  native: NativeLink;
  inShell: () => boolean;
  links: HostPeerLinks;
  screen: HostScreenSide;
  now: () => number;
  randomHex: (bytes: number) => string;
  tunnelScope: string;
  // The controller's transfers end: its `files` permission was taken away, or it went.
  endTransfers?: (peerId: string) => void;
}

// An exported local service, as the tunnel commands take it.
export interface TunnelExport {
  id: string;
  name: string;
  port: number;
  protocol: 'tcp' | 'udp';
  generation: string;
}

const TUNNEL_ID = /^[0-9a-fA-F-]{32}$|^[0-9a-fA-F-]{36}$/;
const EXPORT_KEYS = ['id', 'name', 'port', 'protocol', 'generation'];
const MAX_EXPORT_NAME_BYTES = 240;

export function isTunnelExport(value: unknown): value is TunnelExport {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const fields = value as Record<string, unknown>;
  if (Object.keys(fields).length !== EXPORT_KEYS.length || !EXPORT_KEYS.every((key) => Object.hasOwn(fields, key))) return false;
  const { id, name, port, protocol, generation } = fields;
  if (typeof id !== 'string' || !TUNNEL_ID.test(id) || typeof generation !== 'string' || !TUNNEL_ID.test(generation)) return false;
  if (typeof name !== 'string') return false;
  const nameBytes = new TextEncoder().encode(name).length;
  if (nameBytes < 1 || nameBytes > MAX_EXPORT_NAME_BYTES) return false;
  return Number.isInteger(port) && (port as number) >= 1 && (port as number) <= 65535 && (protocol === 'tcp' || protocol === 'udp');
}

type PasswordState = 'none' | 'right' | 'wrong' | 'waiting';

// A password exchange under way with one peer: started on its "auth", decided on its
// "passwordConfirm".
interface PendingExchange {
  exchangeId: string;
  record: ChallengeRecord;
  trustRequested: boolean;
  settle(right: boolean): void;
}

// What `start_password_exchange` answers.
function isExchangeStart(value: unknown): value is { exchangeId: string; share: string; confirm: string } {
  if (typeof value !== 'object' || value === null) return false;
  const fields = value as Record<string, unknown>;
  return typeof fields.exchangeId === 'string' && typeof fields.share === 'string' && typeof fields.confirm === 'string';
}

// The salt the viewer needs for the password exchange, when a password can be asked.
function passwordSaltOf(vault: DeviceVaultView): { passwordSalt?: string } {
  const salt = vault.passwordSalt;
  return vault.unattendedEnabled && vault.hasPassword && typeof salt === 'string' && salt !== '' ? { passwordSalt: salt } : {};
}

// What "Aceitar" admits: exactly the values the user was shown, and only while the
// challenge they came with is still the peer's (null otherwise).
function consentedRecord(request: IncomingAccessRequest, current: ChallengeRecord | undefined): ChallengeRecord | null {
  if (current === undefined || current.challenge !== request.challenge) return null;
  return {
    challenge: request.challenge,
    controllerDeviceId: request.controllerDeviceId,
    controllerAlias: request.controllerAlias,
    publicKey: request.controllerPublicKey,
    requestedMode: request.requestedMode,
    trustRequested: request.trustRequested,
    nonce: current.nonce,
  };
}

// One peer's admission while it runs. It is the peer's current record until a
// newer admission of the peer replaces it or the peer's controller ends (a leave,
// a revoke, a disconnect), which marks it ended; permission changes that come
// before the controller is listed wait in `patch`.
interface Admission {
  readonly publicKey: string;
  ended: boolean;
  patch: Partial<SessionPermissions>;
  // The controller as admission listed it: which peer and monitor its undo withdraws.
  listed: HostController | null;
}

// Thrown inside an admission when its record is no longer the peer's current one.
class AdmissionOver extends Error {}

function withPatch(permissions: SessionPermissions, patch: Partial<SessionPermissions>): SessionPermissions {
  const merged = { ...permissions };
  for (const key of Object.keys(merged) as (keyof SessionPermissions)[]) {
    if (typeof patch[key] === 'boolean') merged[key] = patch[key] as boolean;
  }
  return merged;
}

function permissionsOr(value: unknown): SessionPermissions {
  return isSessionPermissions(value) ? { ...value } : defaultPermissions();
}

export class HostAdmission {
  readonly challenges: HostChallenges;
  private readonly guard: PasswordGuard;
  // Wrong passwords per remembered challenge text.
  private readonly wrongByChallenge = new Map<string, number>();
  // Peer id → its password exchange under way (at most one per peer).
  private readonly exchanges = new Map<string, PendingExchange>();
  // Export id → the controller that exported it and the export.
  private readonly exports = new Map<string, { peerId: string; export: TunnelExport }>();
  // Peer id → its admission under way.
  private readonly admissions = new Map<string, Admission>();

  constructor(private readonly deps: HostAdmissionDeps) {
    this.challenges = new HostChallenges(() => this.view().vault?.deviceId ?? '', deps.randomHex);
    this.guard = new PasswordGuard(deps.now);
  }

  private view() {
    return this.deps.context.getSnapshot();
  }

  controller(peerId: string): HostController | undefined {
    return this.view().hostControllers.find((c) => c.peerId === peerId);
  }

  tunnelExports(): TunnelExport[] {
    return [...this.exports.values()].map((entry) => entry.export);
  }

  private send(peerId: string, message: ControlMessage): void {
    try {
      this.deps.links.sendControl(peerId, message);
    } catch {
      // the peer's leave event ends what is left of it
    }
  }

  private quietly(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return askShell(this.deps.native, this.deps.inShell, command, args);
  }

  private setControllers(list: HostController[]): void {
    this.deps.context.patchHostState({ hostControllers: list });
  }

  private setRequests(list: IncomingAccessRequest[]): void {
    this.deps.context.patchHostState({ incomingRequests: list });
  }

  private dropRequestOf(peerId: string): boolean {
    const requests = this.view().incomingRequests;
    if (!requests.some((r) => r.peerId === peerId)) return false;
    this.setRequests(requests.filter((r) => r.peerId !== peerId));
    return true;
  }

  // ---- the control channel ----

  // One message of the peer on "pexolan-ctrl-v1"; anything it cannot use is dropped.
  async handleHostControlMessage(peerId: string, message: unknown): Promise<void> {
    try {
      if (!isControlMessageFor('host', message)) return;
      if (message.kind === 'hello') return await this.onHello(peerId, message as HelloMessage);
      if (message.kind === 'auth') return await this.onAuth(peerId, message as AuthMessage);
      if (message.kind === 'passwordConfirm') return await this.onPasswordConfirm(peerId, message.confirm as string);
      const controller = this.controller(peerId);
      if (controller === undefined) return;
      if (message.kind === 'bye') return await this.disconnectHostController(peerId, false);
      if (message.kind === 'tunnelExport') return await this.onTunnelExport(controller, message);
      await this.deps.screen.handleControl(controller, message);
    } catch {
      // a peer's message never takes the host down
    }
  }

  private async onHello(peerId: string, hello: HelloMessage): Promise<void> {
    const vault = this.view().vault;
    if (vault === null) return;
    const previous = this.challenges.get(peerId);
    if (previous !== undefined) this.wrongByChallenge.delete(previous.challenge);
    this.exchanges.delete(peerId);
    // The user was asked about the peer's earlier values; they no longer hold.
    this.dropRequestOf(peerId);
    const record = this.challenges.onHello(peerId, hello);
    const trusted = vault.trustedControllers.some((t) => t.publicKey === record.publicKey);
    const view = this.view();
    const { macAddress, broadcastIp } = view.localNetworkIdentity;
    const message: ControlMessage = {
      kind: 'challenge',
      challenge: record.challenge,
      hostDeviceId: vault.deviceId,
      hostAlias: vault.alias,
      hostPublicKey: view.keyPair?.publicKeySpki ?? vault.publicKeySpki,
      trustedAlready: trusted,
      requirePassword: trusted && vault.requirePasswordForTrusted,
      unattendedEnabled: vault.unattendedEnabled && vault.hasPassword,
      appVersion: view.localAppVersion,
      isPortable: view.localIsPortable,
      ...(macAddress ? { macAddress } : {}),
      ...(broadcastIp ? { broadcastIp } : {}),
      ...passwordSaltOf(vault),
    };
    const signature = await this.hostSignature(peerId, record);
    if (signature !== null) message.hostSignature = signature;
    this.send(peerId, message);
  }

  // The device key's signature over the proof text, or null when the viewer's nonce
  // is not of the expected form or the connection's fingerprint is not known.
  private async hostSignature(peerId: string, record: ChallengeRecord): Promise<string | null> {
    const privateKey = this.view().keyPair?.privateKey;
    if (!NONCE.test(record.nonce) || privateKey === undefined) return null;
    const fingerprint = this.deps.links.localFingerprint(peerId);
    if (fingerprint === null) return null;
    try {
      return await signChallenge(privateKey, hostProofText(record.nonce, record.challenge, fingerprint));
    } catch {
      return null;
    }
  }

  private answer(peerId: string, status: 'rejected' | 'need-password' | 'pending-consent', reason?: string): void {
    this.send(peerId, reason === undefined ? { kind: 'authResult', status } : { kind: 'authResult', status, reason });
  }

  private async onAuth(peerId: string, auth: AuthMessage): Promise<void> {
    const record = this.challenges.check(peerId, auth);
    if (record === null) return this.answer(peerId, 'rejected', INVALID_CHALLENGE_REASON);
    if (!(await verifyAuthSignature(record, auth))) return this.answer(peerId, 'rejected', BAD_SIGNATURE_REASON);
    if (typeof auth.passwordShare === 'string') return this.startPasswordExchange(peerId, record, auth.trustRequested, auth.passwordShare);

    // A viewer of an older build sends the password itself.
    const passwordSent = typeof auth.password === 'string' && auth.password !== '';
    const password = passwordSent ? await this.checkPassword(auth.password as string) : 'none';
    await this.decide(peerId, record, auth.trustRequested, passwordSent, password);
  }

  // The rest of the answer to "auth" once the password (if any) is decided.
  private async decide(peerId: string, record: ChallengeRecord, trustRequested: boolean, passwordSent: boolean, password: PasswordState): Promise<void> {
    if (password === 'wrong' || password === 'waiting') this.countWrong(peerId, record);
    const vault = this.view().vault;
    if (vault === null) return;
    // What a password that did not admit answers: during a wait nothing was checked.
    const refusePassword = (reason: string) =>
      password === 'waiting' ? this.answer(peerId, 'rejected', PASSWORD_WAIT_REASON) : this.answer(peerId, 'need-password', reason);

    const entry: TrustedController | undefined = vault.trustedControllers.find((t) => t.publicKey === record.publicKey);
    if (entry !== undefined && vault.alwaysAllowTrusted && entry.autoAccept) {
      if (!vault.requirePasswordForTrusted || password === 'right') {
        await this.deps.context.touchTrustedController(entry.publicKey, record.controllerDeviceId, record.controllerAlias).catch(() => undefined);
        // A revocation (or auto-accept turned off) while the entry was written wins:
        // the viewer is decided again as the vault now stands.
        const now = this.view().vault?.trustedControllers.find((t) => t.publicKey === record.publicKey);
        if (now === undefined || !now.autoAccept) return this.decide(peerId, record, trustRequested, passwordSent, password);
        return this.admitHostController(peerId, record, permissionsOr(now.permissions), true);
      }
      return refusePassword(passwordSent ? WRONG_PASSWORD_REASON : PASSWORD_NEEDED_REASON);
    }
    if (password === 'right') {
      const trust = vault.autoTrustOnPassword || record.trustRequested || trustRequested;
      if (trust) {
        await this.deps.context
          .saveTrustedController(record.publicKey, record.controllerDeviceId, record.controllerAlias, defaultPermissions())
          .catch(() => undefined);
      }
      return this.admitHostController(peerId, record, defaultPermissions(), trust);
    }
    if (passwordSent) return refusePassword(WRONG_PASSWORD_REASON);
    this.addConsentRequest(peerId, record, entry !== undefined);
  }

  // The viewer's share came: the exchange counts as a guess from now on. The host's
  // share and confirmation go back; the viewer checks them before it proves anything.
  private async startPasswordExchange(peerId: string, record: ChallengeRecord, trustRequested: boolean, share: string): Promise<void> {
    const view = this.view();
    const vault = view.vault;
    if (vault === null) return;
    const fingerprint = this.deps.links.localFingerprint(peerId);
    if (fingerprint === null) return this.answer(peerId, 'rejected', EXCHANGE_UNAVAILABLE_REASON);
    if (this.abandonExchange(peerId)) return this.answer(peerId, 'rejected', INVALID_CHALLENGE_REASON);
    const ticket = this.guard.begin();
    if (!ticket.checked) return this.decide(peerId, record, trustRequested, true, 'waiting');
    const context = exchangeContext({
      challenge: record.challenge,
      viewerPublicKey: record.publicKey,
      hostPublicKey: view.keyPair?.publicKeySpki ?? vault.publicKeySpki,
      fingerprint,
    });
    let started: unknown = null;
    try {
      started = await this.deps.native.invoke('start_password_exchange', { context, proverId: record.controllerDeviceId, verifierId: vault.deviceId, share });
    } catch {
      started = null;
    }
    if (!isExchangeStart(started)) {
      // No password set, a share that is no point, or a vault that cannot answer.
      ticket.settle(false);
      return this.decide(peerId, record, trustRequested, true, 'wrong');
    }
    if (this.challenges.get(peerId) !== record) return ticket.settle(false);
    this.exchanges.set(peerId, { exchangeId: started.exchangeId, record, trustRequested, settle: ticket.settle });
    this.send(peerId, { kind: 'passwordExchange', share: started.share, confirm: started.confirm });
  }

  // A viewer whose password did not match the host's proof sends no confirmation; its
  // next share counts the abandoned exchange against the challenge. True when that
  // used up the challenge.
  private abandonExchange(peerId: string): boolean {
    const abandoned = this.exchanges.get(peerId);
    if (abandoned === undefined) return false;
    this.exchanges.delete(peerId);
    this.countWrong(peerId, abandoned.record);
    return this.challenges.get(peerId) !== abandoned.record;
  }

  private async onPasswordConfirm(peerId: string, confirm: string): Promise<void> {
    const pending = this.exchanges.get(peerId);
    if (pending === undefined) return;
    this.exchanges.delete(peerId);
    let right = false;
    try {
      right = (await this.deps.native.invoke('finish_password_exchange', { exchangeId: pending.exchangeId, confirm })) === true;
    } catch {
      right = false;
    }
    pending.settle(right);
    // A new "hello" meanwhile voids the exchange: its guess stays counted.
    if (this.challenges.get(peerId) !== pending.record) return;
    await this.decide(peerId, pending.record, pending.trustRequested, true, right ? 'right' : 'wrong');
  }

  private async checkPassword(password: string): Promise<PasswordState> {
    const ticket = this.guard.begin();
    if (!ticket.checked) return 'waiting';
    let right = false;
    try {
      right = (await this.deps.native.invoke('verify_unattended_password', { password })) === true;
    } catch {
      right = false;
    }
    ticket.settle(right);
    return right ? 'right' : 'wrong';
  }

  // A challenge takes a few wrong passwords; then the viewer has to start again.
  private countWrong(peerId: string, record: ChallengeRecord): void {
    const count = (this.wrongByChallenge.get(record.challenge) ?? 0) + 1;
    if (count < WRONG_PASSWORDS_PER_CHALLENGE) {
      this.wrongByChallenge.set(record.challenge, count);
      return;
    }
    this.wrongByChallenge.delete(record.challenge);
    if (this.challenges.get(peerId)?.challenge === record.challenge) this.challenges.forget(peerId);
  }

  private addConsentRequest(peerId: string, record: ChallengeRecord, alreadyTrusted: boolean): void {
    const request: IncomingAccessRequest = {
      requestId: this.deps.randomHex(8),
      peerId,
      challenge: record.challenge,
      controllerDeviceId: record.controllerDeviceId,
      controllerAlias: record.controllerAlias,
      controllerPublicKey: record.publicKey,
      requestedMode: record.requestedMode,
      trustRequested: record.trustRequested,
      permissions: defaultPermissions(),
      alreadyTrusted,
      receivedAt: this.deps.now(),
    };
    this.setRequests([...this.view().incomingRequests.filter((r) => r.peerId !== peerId), request]);
    this.answer(peerId, 'pending-consent');
    void this.quietly('show_main_window');
    this.deps.context.notify();
  }

  // ---- consent ----

  async respondIncomingRequest(requestId: string, accept: boolean, options: ConsentOptions = {}): Promise<void> {
    const request = this.view().incomingRequests.find((r) => r.requestId === requestId);
    if (request === undefined || !this.deps.links.hasControl(request.peerId)) return;
    this.setRequests(this.view().incomingRequests.filter((r) => r.requestId !== requestId));
    const record = consentedRecord(request, this.challenges.get(request.peerId));
    if (!accept || record === null) {
      this.answer(request.peerId, 'rejected', REFUSED_REASON);
      this.deps.context.notify();
      return;
    }
    const permissions = isSessionPermissions(options.permissions) ? { ...options.permissions } : { ...request.permissions };
    const trusted = options.trustPermanently === true;
    if (trusted) {
      await this.deps.context
        .saveTrustedController(request.controllerPublicKey, request.controllerDeviceId, request.controllerAlias, permissions)
        .catch(() => undefined);
    }
    await this.admitHostController(request.peerId, record, permissions, trusted);
  }

  // ---- admission ----

  // Admission is one transaction: a leave, a revoke or a disconnect that comes
  // while it runs wins, and whatever it started is undone; a permission change
  // wins too, because every step reads the controller as it is then.
  async admitHostController(peerId: string, record: ChallengeRecord, permissions: SessionPermissions, trusted: boolean): Promise<void> {
    if (!this.deps.links.hasControl(peerId)) return;
    const admission: Admission = { publicKey: record.publicKey, ended: false, patch: {}, listed: null };
    this.admissions.set(peerId, admission);
    try {
      await this.runAdmission(admission, peerId, record, permissions, trusted);
    } catch (error) {
      if (!(error instanceof AdmissionOver)) throw error;
      // A newer admission of the peer owns its state; only an ended one is undone.
      if (admission.ended && admission.listed !== null) await this.undoAdmission(admission.listed);
    } finally {
      if (this.admissions.get(peerId) === admission) this.admissions.delete(peerId);
    }
  }

  private async runAdmission(admission: Admission, peerId: string, record: ChallengeRecord, permissions: SessionPermissions, trusted: boolean): Promise<void> {
    const live = () => this.admissions.get(peerId) === admission;
    const step = async (work: Promise<unknown>): Promise<unknown> => {
      const value = await work;
      if (!live()) throw new AdmissionOver();
      return value;
    };
    // Admitted now: a consent request of the same peer would answer a connected viewer.
    this.dropRequestOf(peerId);
    if (this.deps.inShell()) {
      const monitors = await step(this.quietly('list_monitors_fast'));
      if (Array.isArray(monitors)) this.deps.context.patchHostState({ localMonitors: monitors });
    }
    // Checked again here, not only inside step: the admission may end in the turn
    // between step's check and this continuation, and a controller listed for an
    // ended admission would stay (whoever ended it has detached what was listed).
    if (!live()) throw new AdmissionOver();
    const view = this.view();
    const monitorId = this.deps.screen.activeMonitorId() ?? view.localMonitors[0]?.id ?? 'screen:0';
    this.deps.screen.setActiveMonitor(monitorId);
    const granted = withPatch(permissions, admission.patch);
    const built: HostController = {
      peerId,
      controllerDeviceId: record.controllerDeviceId,
      controllerAlias: record.controllerAlias,
      controllerPublicKey: record.publicKey,
      mode: record.requestedMode,
      permissions: granted,
      trusted,
      activeMonitorId: monitorId,
      elevationEnabled: false,
      privacyCurtainActive: view.hostPrivacyCurtainActive,
      clipboardSync: granted.clipboard,
      connectedAt: this.deps.now(),
    };
    this.setControllers([...view.hostControllers.filter((c) => c.peerId !== peerId), built]);
    admission.listed = built;
    // From here on the listed controller is the truth; it is read again after every wait.
    const current = (): HostController => {
      const controller = live() ? this.controller(peerId) : undefined;
      if (controller === undefined) throw new AdmissionOver();
      return controller;
    };
    if (current().permissions.clipboard) await step(this.quietly('set_clipboard_watch_enabled', { enabled: true }));
    if (current().permissions.tunnels) await step(this.configureTunnels());
    if (current().mode !== 'files') {
      await step(this.deps.screen.prepareController(() => (live() ? this.controller(peerId) : undefined)));
    }
    const admitted = current();
    const after = this.view();
    this.send(peerId, {
      kind: 'authResult',
      status: 'accepted',
      permissions: { ...admitted.permissions },
      trusted,
      monitors: after.localMonitors,
      activeMonitorId: this.deps.screen.activeMonitorId() ?? monitorId,
      elevationEnabled: after.startupState.isElevated,
      privacyCurtainActive: after.hostPrivacyCurtainActive,
    });
    this.deps.context.notify();
  }

  // The controller's end came while it was being admitted: the end's own clean-up
  // ran then, and this undoes what admission started after it. A newer admission
  // of the same peer owns the peer's own state and is left alone.
  private async undoAdmission(built: HostController): Promise<void> {
    const peerId = built.peerId;
    if (this.controller(peerId) === undefined && !this.admissions.has(peerId)) {
      await this.deps.screen.withdrawController(built);
      this.dropExportsOf(peerId);
    }
    // The tunnel peers are set again from the list as it is now.
    await this.afterControllerLeft(true);
    this.deps.context.notify();
  }

  // The peer's admission under way, if any, is over and will undo what it started.
  private endAdmission(peerId: string): void {
    const admission = this.admissions.get(peerId);
    if (admission === undefined) return;
    admission.ended = true;
    this.admissions.delete(peerId);
  }

  // A trusted key was revoked: its controllers go, and so do its admissions under
  // way. All are taken off the list before any clean-up waits.
  async disconnectKey(publicKey: string): Promise<void> {
    for (const [peerId, admission] of [...this.admissions]) {
      if (admission.publicKey === publicKey) this.endAdmission(peerId);
    }
    const detached = this.view()
      .hostControllers.filter((c) => c.controllerPublicKey === publicKey)
      .map((c) => this.detach(c.peerId, true))
      .filter((c): c is HostController => c !== undefined);
    for (const controller of detached) await this.cleanUpAfter(controller);
  }

  async updateHostControllerPermissions(peerId: string, patch: Partial<SessionPermissions>): Promise<void> {
    const controller = this.controller(peerId);
    if (controller === undefined) {
      // Not listed yet: the admission under way builds it with these.
      const admission = this.admissions.get(peerId);
      if (admission !== undefined) admission.patch = { ...admission.patch, ...patch };
      return;
    }
    const merged = withPatch(controller.permissions, patch);
    const changed: HostController = { ...controller, permissions: merged };
    this.setControllers(this.view().hostControllers.map((c) => (c.peerId === peerId ? changed : c)));
    await this.deps.screen.registerNative(changed);
    await this.stopWithdrawn(controller, changed);
    const latest = this.controller(peerId);
    if (latest === undefined) return;
    this.send(peerId, {
      kind: 'permissions',
      permissions: { ...latest.permissions },
      privacyCurtainActive: this.view().hostPrivacyCurtainActive,
      elevationEnabled: latest.elevationEnabled,
    });
    this.deps.context.notify();
  }

  // What a permission taken away allowed stops now; a tunnel right given or taken
  // changes the tunnel peers at once.
  private async stopWithdrawn(before: HostController, after: HostController): Promise<void> {
    const peerId = after.peerId;
    if (before.permissions.files && !after.permissions.files) this.deps.endTransfers?.(peerId);
    if (before.permissions.tunnels !== after.permissions.tunnels) {
      if (!after.permissions.tunnels) this.dropExportsOf(peerId);
      await this.configureTunnels();
    }
    await this.deps.screen.permissionsChanged(before, after);
  }

  async disconnectHostController(peerId: string, sendBye = true): Promise<void> {
    const controller = this.detach(peerId, sendBye);
    if (controller !== undefined) await this.cleanUpAfter(controller);
  }

  // The controller's end, before anything waits: its admission under way is over,
  // it leaves the list and is told goodbye.
  private detach(peerId: string, sendBye: boolean): HostController | undefined {
    this.endAdmission(peerId);
    const controller = this.controller(peerId);
    if (controller === undefined) return undefined;
    this.setControllers(this.view().hostControllers.filter((c) => c.peerId !== peerId));
    if (sendBye) this.send(peerId, { kind: 'bye', reason: HOST_BYE_REASON });
    return controller;
  }

  private async cleanUpAfter(controller: HostController): Promise<void> {
    this.deps.endTransfers?.(controller.peerId);
    await this.deps.screen.withdrawController(controller);
    const hadExports = this.dropExportsOf(controller.peerId);
    await this.afterControllerLeft(hadExports || controller.permissions.tunnels);
    if (controller.permissions.lockOnDisconnect) await this.quietly('lock_windows_workstation');
    this.deps.context.notify();
  }

  // The last controller gone, the shared capture and the tunnels stop; else the
  // tunnel peers are set again when the one that left took part.
  private async afterControllerLeft(tunnelsChanged: boolean): Promise<void> {
    if (this.view().hostControllers.length === 0) {
      await this.deps.screen.stopShared();
      await this.quietly('stop_port_tunnels', { scope: this.deps.tunnelScope });
    } else if (tunnelsChanged) {
      await this.configureTunnels();
    }
  }

  // The peer left the room: its challenge, consent request and controller go.
  async onPeerLeave(peerId: string): Promise<void> {
    const record = this.challenges.get(peerId);
    if (record !== undefined) this.wrongByChallenge.delete(record.challenge);
    this.exchanges.delete(peerId);
    this.challenges.forget(peerId);
    this.deps.screen.forgetPeer(peerId);
    this.dropRequestOf(peerId);
    await this.disconnectHostController(peerId, false);
  }

  // ---- tunnel exports ----

  private tunnelPeers(): string[] {
    return this.view()
      .hostControllers.filter((c) => c.permissions.tunnels)
      .map((c) => c.peerId);
  }

  private configureTunnels(): Promise<unknown> {
    return this.quietly('configure_port_tunnels', { scope: this.deps.tunnelScope, exports: this.tunnelExports(), peers: this.tunnelPeers() });
  }

  private dropExportsOf(peerId: string): boolean {
    let dropped = false;
    for (const [id, entry] of this.exports) {
      if (entry.peerId !== peerId) continue;
      this.exports.delete(id);
      dropped = true;
    }
    return dropped;
  }

  private async onTunnelExport(controller: HostController, message: ControlMessage): Promise<void> {
    const reqId = message.reqId as string;
    const reply = (error?: string) =>
      this.send(controller.peerId, error === undefined ? { kind: 'tunnelExportResult', reqId, ok: true } : { kind: 'tunnelExportResult', reqId, ok: false, error });
    if (!controller.permissions.tunnels) return reply(TUNNEL_NOT_PERMITTED);
    const wanted = message.export;
    if (!isTunnelExport(wanted)) return reply(INVALID_TUNNEL);
    const held = this.exports.get(wanted.id);
    if (held !== undefined && held.peerId !== controller.peerId) return reply(TUNNEL_EXPORT_TAKEN);
    if (held === undefined && this.exports.size >= MAX_TUNNEL_EXPORTS) return reply(TUNNEL_EXPORT_LIMIT);
    const entry = { peerId: controller.peerId, export: { id: wanted.id, name: wanted.name, port: wanted.port, protocol: wanted.protocol, generation: wanted.generation } };
    this.exports.set(wanted.id, entry);
    try {
      await this.deps.native.invoke('configure_port_tunnels', {
        scope: this.deps.tunnelScope,
        exports: this.tunnelExports(),
        peers: this.tunnelPeers(),
      });
    } catch (error) {
      if (this.exports.get(wanted.id) === entry) {
        if (held === undefined) this.exports.delete(wanted.id);
        else this.exports.set(wanted.id, held);
      }
      return reply(error instanceof Error ? error.message : String(error));
    }
    reply();
  }
}
