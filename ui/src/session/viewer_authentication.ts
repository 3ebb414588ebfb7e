// A viewer session's handshake with its host: the host's challenge checked (its key
// and its proof, against the pin of a host seen before), the "auth" answer with the
// password exchange's share, the host's proof of the password, and the host's
// "authResult" applied to the session.

import { compareVersions } from '../core/identity';
import { signAuthChallenge, isSessionPermissions, type ControlMessage, type SessionPermissions } from './control_protocol';
import { defaultPermissions, WRONG_PASSWORD_REASON, type ViewerSession } from './model';
import { exchangeContext, startProverExchange, type ProverExchange } from './password_exchange';
import type { ViewerOwner } from './session_seams';
import { ownPublicKey, type Connection, type ViewerControlState, type ViewerRoom, type ViewerSessionCore } from './viewer_connection';
import { checkHostChallenge, type HostCheck } from './viewer_host_check';

export const TEXT_HOST_UNVERIFIED = 'Falha na verificação do computador remoto';
export const TEXT_HOST_PROOF_FAILED =
  'O computador remoto não comprovou sua identidade. A conexão foi interrompida e nada foi enviado.';
export const TEXT_PASSWORD_WITHHELD =
  'O computador remoto pediu uma senha, mas sua identidade não pôde ser comprovada. A senha não foi enviada.';
export const TEXT_HOST_KEY_CHANGED =
  'A identidade deste computador remoto não confere com a da última conexão. A conexão foi interrompida e nada foi enviado. Se ele foi reinstalado, remova-o do histórico e conecte de novo.';
export const TEXT_PASSWORD_UNPROVEN =
  'Este dispositivo não comprovou conhecer a senha: a senha está incorreta ou este não é o computador esperado. A conexão foi encerrada por segurança.';
export const TEXT_HOST_NO_EXCHANGE =
  'O computador remoto usa uma versão do Pexolan que não protege a senha. A senha não foi enviada; atualize o Pexolan nele para entrar com senha.';

// What the handshake asks of the sessions it runs for.
export interface ViewerAuthenticationSide {
  owner(): ViewerOwner;
  log(level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>): void;
  // The host answered: no reconnection attempt of the session runs on.
  endReconnect(sessionId: string): void;
  dispose(connection: Connection): Promise<void>;
  // The host admitted the viewer with these permissions.
  admitted(connection: Connection, permissions: SessionPermissions): void;
}

export class ViewerAuthentication {
  constructor(
    private readonly core: ViewerSessionCore,
    private readonly side: ViewerAuthenticationSide,
  ) {}

  private pinnedKey(target: string): string | null {
    const recent = this.side.owner().getSnapshot().vault?.recentPeers.find((p) => p.deviceId === target);
    return typeof recent?.publicKey === 'string' && recent.publicKey !== '' ? recent.publicKey : null;
  }

  // A challenge from a peer that may be the host: checked, then answered with "auth".
  async onCandidateChallenge(connection: Connection, session: ViewerSession, peerId: string, message: ControlMessage): Promise<void> {
    const room = connection.room as ViewerRoom;
    const target = session.targetDeviceId as string;
    const check: HostCheck = await checkHostChallenge({
      targetDeviceId: target,
      ownPeerId: room.selfId,
      nonce: connection.nonces.get(peerId) as string,
      remoteFingerprint: room.remoteFingerprint(peerId),
      pinnedKey: this.pinnedKey(target),
      message,
    });
    if (connection.disposed || connection.hostPeerId !== null || connection.room !== room) return;
    if (check.verdict === 'not-addressed') return;
    if (check.verdict === 'refused') {
      this.side.endReconnect(session.id);
      connection.clearTimers();
      this.side.log('WARN', 'Remote host failed its identity proof', { targetDeviceId: target });
      const pin = this.pinnedKey(target);
      // A key other than the pinned one is never taken silently: the user is told how
      // to accept a reinstalled host.
      const error = pin !== null && message.hostPublicKey !== pin ? TEXT_HOST_KEY_CHANGED : TEXT_HOST_PROOF_FAILED;
      this.core.patch(session.id, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: error });
      return;
    }
    connection.hostPeerId = peerId;
    room.openChannels?.(peerId);
    connection.hostKey = check.verdict === 'verified' ? check.publicKey : null;
    connection.challenge = message.challenge as string;
    connection.hostPublicKey = message.hostPublicKey as string;
    connection.passwordSalt = typeof message.passwordSalt === 'string' && message.passwordSalt !== '' ? message.passwordSalt : null;
    connection.clearTimers();
    const state = this.side.owner().getSnapshot();
    const local = state.localAppVersion;
    const remote = typeof message.appVersion === 'string' ? message.appVersion : '';
    const order = remote === '' ? 0 : compareVersions(local, remote);
    const p2pUpdate =
      order > 0
        ? { version: local, changelog: `Atualização direta P2P de v${remote} para v${local}`, direction: 'push-to-remote', status: 'idle' }
        : order < 0
          ? { version: remote, changelog: `Atualização direta P2P de v${local} para v${remote}`, direction: 'pull-from-remote', status: 'idle' }
          : null;
    const hostAlias = typeof message.hostAlias === 'string' && message.hostAlias !== '' ? message.hostAlias : (session.targetAlias as string);
    if (typeof message.macAddress === 'string' && message.macAddress !== '') {
      // The key is written only once a proven host has admitted this viewer.
      void this.side.owner()
        .recordRecentPeer(target, hostAlias, session.mode as string, undefined, message.macAddress, message.broadcastIp as string | undefined)
        .catch(() => undefined);
    }
    this.core.patch(session.id, {
      targetAlias: hostAlias,
      remotePeerId: peerId,
      remotePublicKey: message.hostPublicKey as string,
      remoteIsPortable: message.isPortable === true,
      p2pUpdate,
    });
    const password = connection.passwordToSend ?? this.rememberedPassword(target);
    connection.passwordToSend = undefined;
    await this.sendAuth(connection, password);
  }

  private rememberedPassword(target: string): string | undefined {
    const recent = this.side.owner().getSnapshot().vault?.recentPeers.find((p) => p.deviceId === target);
    return typeof recent?.rememberedPassword === 'string' && recent.rememberedPassword !== '' ? recent.rememberedPassword : undefined;
  }

  // Why no password exchange can run with this host, or null when one can: a host
  // without a salt takes only the password itself, which is never sent; without the
  // connection's fingerprint the exchange could not be bound to it.
  private exchangeRefusal(connection: Connection): string | null {
    if (connection.passwordSalt === null) return TEXT_HOST_NO_EXCHANGE;
    if (connection.hostPeerId === null || connection.room?.remoteFingerprint(connection.hostPeerId) == null) return TEXT_PASSWORD_WITHHELD;
    return null;
  }

  // The share for "auth": the password turns into the exchange here and is kept nowhere.
  private async startExchange(connection: Connection, password: string): Promise<ProverExchange | null> {
    const session = this.core.session(connection.sessionId);
    const fingerprint = connection.hostPeerId === null ? null : (connection.room?.remoteFingerprint(connection.hostPeerId) ?? null);
    if (session === undefined || connection.passwordSalt === null || fingerprint === null || connection.challenge === null) return null;
    const state = this.side.owner().getSnapshot();
    return startProverExchange({
      password,
      passwordSalt: connection.passwordSalt,
      idProver: state.vault?.deviceId ?? '',
      idVerifier: session.targetDeviceId as string,
      context: exchangeContext({
        challenge: connection.challenge,
        viewerPublicKey: ownPublicKey(state),
        hostPublicKey: connection.hostPublicKey,
        fingerprint,
      }),
    });
  }

  private async sendAuth(connection: Connection, password?: string): Promise<void> {
    const keyPair = this.side.owner().getSnapshot().keyPair;
    if (keyPair === null || connection.challenge === null) return;
    const signature = await signAuthChallenge(keyPair.privateKey, connection.challenge);
    const exchange = password !== undefined && password !== '' ? await this.startExchange(connection, password) : null;
    connection.exchange = exchange;
    connection.sendControl({
      kind: 'auth',
      challenge: connection.challenge,
      signature,
      ...(exchange !== null ? { passwordShare: exchange.share } : {}),
      trustRequested: connection.trustDevice,
    });
  }

  // The host's share and proof: checked before anything else goes to it.
  async onPasswordExchange(connection: Connection, message: ControlMessage): Promise<void> {
    const exchange = connection.exchange;
    if (exchange === null) return;
    const confirm = await exchange.answer(message.share, message.confirm);
    if (connection.exchange !== exchange || connection.disposed) return;
    connection.exchange = null;
    if (confirm !== null) return connection.sendControl({ kind: 'passwordConfirm', confirm });
    // The host proved the pinned key on this connection: it is the host, and the
    // password typed here is the wrong one. Nothing goes back; the user may type again.
    const session = this.core.session(connection.sessionId);
    if (session !== undefined && this.isPinnedHost(connection, session)) {
      this.core.patch(session.id, { phase: 'awaiting-password', authPromptReason: 'wrong-password', statusMessage: WRONG_PASSWORD_REASON });
      return;
    }
    await this.endUnproven(connection);
  }

  private isPinnedHost(connection: Connection, session: ViewerSession): boolean {
    return connection.hostKey !== null && connection.hostKey === this.pinnedKey(session.targetDeviceId as string);
  }

  // A host that could not prove it knows the password: nothing more goes to it, its
  // key is not pinned, and the session ends.
  private async endUnproven(connection: Connection): Promise<void> {
    const session = this.core.session(connection.sessionId);
    this.side.log('WARN', 'Remote host did not prove the unattended password', { targetDeviceId: session?.targetDeviceId });
    this.side.endReconnect(connection.sessionId);
    await this.side.dispose(connection);
    this.core.patch(connection.sessionId, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: TEXT_PASSWORD_UNPROVEN });
  }

  onAuthResult(connection: Connection, session: ViewerSession, message: ControlMessage): void {
    const reason = typeof message.reason === 'string' ? message.reason : '';
    // An admission while the host still owes the proof of the password counts only
    // from the pinned host, proven by its key (it may admit a trusted viewer without
    // the password); from any other peer it is no admission.
    if (message.status === 'accepted' && connection.exchange !== null && !this.isPinnedHost(connection, session)) return void this.endUnproven(connection);
    connection.exchange = null;
    // The host answered: what follows (admission, a password or consent to ask for, a
    // refusal) is the user's to see, not another attempt.
    this.side.endReconnect(session.id);
    switch (message.status) {
      case 'need-password': {
        const refusal = this.exchangeRefusal(connection);
        if (refusal !== null) {
          this.core.patch(session.id, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: refusal });
          return;
        }
        this.core.patch(session.id, {
          phase: 'awaiting-password',
          authPromptReason: reason.includes('incorreta') ? 'wrong-password' : 'password-required',
          statusMessage: reason || 'Senha autônoma necessária',
        });
        return;
      }
      case 'pending-consent':
        this.core.patch(session.id, { phase: 'awaiting-consent', statusMessage: 'Aguardando o usuário aceitar no computador remoto...' });
        return;
      case 'rejected':
        this.core.patch(session.id, { phase: 'error', statusMessage: 'Acesso recusado', errorMessage: reason || 'Conexão recusada pelo computador remoto.' });
        return;
      case 'accepted': {
        const permissions = isSessionPermissions(message.permissions) ? message.permissions : defaultPermissions();
        const monitors = Array.isArray(message.monitors) ? (message.monitors as { id?: unknown }[]) : [];
        const first = monitors[0]?.id;
        const activeMonitorId =
          typeof message.activeMonitorId === 'string' ? message.activeMonitorId : typeof first === 'string' ? first : 'screen:0';
        this.core.patch(session.id, {
          phase: 'connected',
          statusMessage: 'Conectado',
          permissions,
          grantedPermissions: permissions,
          monitors,
          activeMonitorId,
          privacyCurtainActive: message.privacyCurtainActive === true,
          viewerControl: {
            ...(session.viewerControl as ViewerControlState),
            mediaId: activeMonitorId,
            status: session.mode === 'desktop' ? 'active' : 'idle',
            mouseEnabled: permissions.mouse,
            keyboardEnabled: permissions.keyboard,
            adminEnabled: message.elevationEnabled === true,
          },
        });
        // The pin: only a key that proved itself on this connection.
        void this.side.owner()
          .recordRecentPeer(session.targetDeviceId as string, session.targetAlias as string, session.mode as string, connection.hostKey ?? undefined)
          .catch(() => undefined);
        if (this.core.inShell() && permissions.clipboard && session.clipboardSync) {
          void this.core.native.invoke('set_clipboard_watch_enabled', { enabled: true }).catch(() => undefined);
        }
        this.side.admitted(connection, permissions);
        return;
      }
      default:
        return;
    }
  }

  async submitPassword(sessionId: string, password: string, remember = false): Promise<void> {
    const connection = this.core.client(sessionId);
    if (connection === undefined || connection.hostPeerId === null || connection.challenge === null) return;
    const refusal = this.exchangeRefusal(connection);
    if (refusal !== null) {
      this.core.patch(sessionId, { phase: 'error', statusMessage: TEXT_HOST_UNVERIFIED, errorMessage: refusal });
      return;
    }
    const target = this.core.session(sessionId)?.targetDeviceId as string | undefined;
    if (remember && target !== undefined) await this.side.owner().rememberPassword?.(target, password).catch(() => undefined);
    this.core.patch(sessionId, { phase: 'authenticating', statusMessage: 'Verificando senha...' });
    await this.sendAuth(connection, password);
  }
}
