// The viewer half of the control protocol: each message of the host a session
// settled on applied to the session (its monitors, the permissions it grants, the
// clipboard, file-system answers, chat, tunnel answers, the end of the session);
// the handshake's messages go to the authentication.

import { isControlMessageFor, isSessionPermissions, type ControlMessage } from './control_protocol';
import type { ViewerOwner } from './session_seams';
import type { ViewerAuthentication } from './viewer_authentication';
import { TEXT_TUNNEL_NOT_ACCEPTED, type ViewerControlState, type ViewerSessionCore } from './viewer_connection';
import { withChatMessage } from './viewer_keeps';
import type { ViewerTunnels } from './viewer_tunnels';

// What the host's messages reach besides the session record.
export interface ViewerHostMessagesSide {
  readonly authentication: ViewerAuthentication;
  readonly tunnels: ViewerTunnels;
  owner(): ViewerOwner;
  files(): { endTransfers(sessionId: string): Promise<void>; control(sessionId: string, message: ControlMessage): void } | null;
  endReconnect(sessionId: string): void;
}

export class ViewerHostMessages {
  constructor(
    private readonly core: ViewerSessionCore,
    private readonly side: ViewerHostMessagesSide,
  ) {}

  async handle(sessionId: string, peerId: string, message: unknown): Promise<void> {
    const connection = this.core.client(sessionId);
    const session = this.core.session(sessionId);
    if (connection === undefined || connection.disposed || session === undefined || connection.room === null) return;
    if (!isControlMessageFor('viewer', message)) return;
    if (connection.hostPeerId === null) {
      if (message.kind === 'challenge' && connection.nonces.has(peerId)) await this.side.authentication.onCandidateChallenge(connection, session, peerId, message);
      return;
    }
    if (peerId !== connection.hostPeerId) return;
    switch (message.kind) {
      case 'challenge':
        // The host asks again (a new "hello" was not sent): nothing to answer.
        return;
      case 'authResult':
        return this.side.authentication.onAuthResult(connection, session, message);
      case 'passwordExchange':
        return this.side.authentication.onPasswordExchange(connection, message);
      case 'monitors': {
        const activeMonitorId = String(message.activeMonitorId ?? 'screen:0');
        this.core.patch(sessionId, {
          monitors: message.monitors as unknown[],
          activeMonitorId,
          viewerControl: { ...(session.viewerControl as ViewerControlState), mediaId: activeMonitorId },
        });
        return;
      }
      case 'permissions':
        if (isSessionPermissions(message.permissions)) {
          const granted = session.grantedPermissions;
          if (granted?.files === true && !message.permissions.files) void this.side.files()?.endTransfers(sessionId);
          const tunnelsChanged = granted !== null && granted.tunnels !== message.permissions.tunnels;
          if (tunnelsChanged) this.side.tunnels.allowFromHost(connection, message.permissions.tunnels);
          const control = session.viewerControl as ViewerControlState;
          this.core.patch(sessionId, {
            ...(tunnelsChanged && !message.permissions.tunnels ? { tunnels: [] } : {}),
            permissions: message.permissions,
            grantedPermissions: message.permissions,
            ...(typeof message.privacyCurtainActive === 'boolean' ? { privacyCurtainActive: message.privacyCurtainActive } : {}),
            viewerControl: {
              ...control,
              mouseEnabled: message.permissions.mouse,
              keyboardEnabled: message.permissions.keyboard,
              adminEnabled: typeof message.elevationEnabled === 'boolean' ? message.elevationEnabled : control.adminEnabled,
            },
          });
        }
        return;
      case 'clipboard':
        if (session.clipboardSync && session.grantedPermissions?.clipboard === true) {
          const hash = message.hash as string;
          this.side.owner().noteClipboardWritten(hash);
          connection.lastSentClipHash = hash;
          void this.core.native.invoke('write_remote_clipboard_text', { text: message.text }).catch(() => undefined);
        }
        return;
      case 'fmRes':
        connection.pendingFm.get(message.reqId as string)?.settle(message);
        return;
      case 'p2pUpdateOffer':
      case 'p2pUpdateApplying':
        this.side.files()?.control(sessionId, message);
        return;
      case 'chat':
        this.core.patch(sessionId, {
          chatMessages: withChatMessage(session.chatMessages as unknown[], {
            id: message.id,
            sender: 'remote',
            authorName: message.authorName,
            text: message.text,
            timestamp: message.timestamp,
          }),
          unreadChat: this.side.owner().getSnapshot().activeTab === sessionId && session.subView === 'chat' ? 0 : session.unreadChat + 1,
        });
        return;
      case 'tunnelExportResult':
        connection.pendingExports.get(message.reqId as string)?.(message.ok === true ? null : typeof message.error === 'string' && message.error !== '' ? message.error : TEXT_TUNNEL_NOT_ACCEPTED);
        return;
      case 'bye':
        this.side.endReconnect(sessionId);
        connection.stopAll();
        void this.side.files()?.endTransfers(sessionId);
        this.core.patch(sessionId, { phase: 'ended', statusMessage: typeof message.reason === 'string' && message.reason !== '' ? message.reason : 'Sessão encerrada.' });
        return;
      default:
        return;
    }
  }
}
