// A viewer session's remote control: the host's remote-control messages (its grant
// and state, the cursor and its images) applied to the session record, and the
// user's input sent over the best carrier the host offers.

import type { ViewerSession } from './model';
import {
  acceptsCursorSyncSequence,
  decodeCursorSyncFrame,
  isHostRemoteControlMessage,
  normalizeCursorShape,
  type CursorImage,
  type CursorSyncMessage,
  type HostRemoteControlMessage,
  type RemoteInputEvent,
} from './remote_control_messages';
import { sendRemoteInput } from './remote_input_carriers';
import { isHostPeer, monotonicNow, type Connection, type CursorSyncState, type ViewerControlState, type ViewerSessionCore } from './viewer_connection';
import { withCursorImage } from './viewer_keeps';

export class ViewerRemoteControl {
  constructor(private readonly core: ViewerSessionCore) {}

  // A message of the host's remote-control action.
  onMessage(connection: Connection, peerId: string, message: unknown): void {
    if (!isHostPeer(connection, peerId) || !isHostRemoteControlMessage(message)) return;
    const session = this.core.session(connection.sessionId);
    if (session === undefined) return;
    this.apply(session, peerId, message);
  }

  private apply(session: ViewerSession, peerId: string, message: HostRemoteControlMessage): void {
    switch (message.type) {
      case 'cursorSync':
        this.applyCursorSync(session.id, peerId, message);
        return;
      case 'cursorImage': {
        const image: CursorImage = {
          imageId: message.imageId,
          width: message.width,
          height: message.height,
          hotX: message.hotX,
          hotY: message.hotY,
          dataUrl: `data:image/png;base64,${message.pngBase64}`,
        };
        this.core.patch(session.id, { cursorImages: withCursorImage(session.cursorImages as Record<string, CursorImage>, image) });
        return;
      }
      case 'accept':
      case 'state': {
        const old = session.viewerControl as ViewerControlState;
        this.core.patch(session.id, {
          viewerControl: {
            ...old,
            status: session.mode === 'desktop' ? 'active' : 'idle',
            mouseEnabled: message.mouseEnabled,
            keyboardEnabled: message.keyboardEnabled,
            gamepadEnabled: message.gamepadEnabled ?? old.gamepadEnabled,
            adminEnabled: message.adminEnabled ?? old.adminEnabled,
            cursorCaptured: message.cursorCaptured,
            hostBusy: message.hostBusy,
            elevationBlocked: message.elevationBlocked ?? old.elevationBlocked,
            cursorShape: message.cursorShape,
          },
        });
        return;
      }
      default:
        return;
    }
  }

  applyCursorSync(sessionId: string, peerId: string, message: CursorSyncMessage): void {
    const session = this.core.session(sessionId);
    if (session === undefined) return;
    const shape = normalizeCursorShape(message.cursorShape);
    const cursorSync: CursorSyncState = {
      mediaId: message.mediaId,
      hostPeerId: peerId,
      active: message.active,
      visible: message.visible,
      x: message.x,
      y: message.y,
      cursorShape: shape,
      imageId: message.imageId ?? '',
      mouseLocked: message.mouseLocked === true,
      hostBusy: message.hostBusy,
      elevationBlocked: message.elevationBlocked === true,
      actorPeerId: message.actorPeerId,
      embeddedInVideo: message.embeddedInVideo,
      updatedAt: monotonicNow(),
    };
    const control = session.viewerControl as ViewerControlState;
    this.core.patch(sessionId, {
      cursorSync,
      viewerControl: { ...control, cursorShape: shape, hostBusy: message.hostBusy, elevationBlocked: message.elevationBlocked === true },
    });
  }

  // A cursor frame on the host's datagram channel, newer than the last one taken.
  onCursorDatagram(connection: Connection, peerId: string, bytes: Uint8Array): void {
    const frame = decodeCursorSyncFrame(bytes);
    if (frame === null || !acceptsCursorSyncSequence(connection.cursorRxSeq, frame.seq)) return;
    connection.cursorRxSeq = frame.seq;
    this.applyCursorSync(connection.sessionId, peerId, frame.packet);
  }

  sendInput(sessionId: string, event: RemoteInputEvent): void {
    const session = this.core.session(sessionId);
    const connection = this.core.hostConnection(sessionId);
    if (session === undefined || connection === undefined || session.phase !== 'connected' || session.mode !== 'desktop') return;
    const seq = connection.rcSeq.next();
    sendRemoteInput(
      {
        nativeRoute: connection.nativeInput(session.activeMonitorId as string),
        payload: connection.payload,
        hostPeerId: connection.hostPeerId,
        sendJson: (m) => connection.sendRc(m),
      },
      session.activeMonitorId as string,
      event,
      seq,
    );
  }

  stop(sessionId: string): void {
    const session = this.core.session(sessionId);
    if (session === undefined) return;
    this.core.patch(sessionId, { viewerControl: { ...(session.viewerControl as ViewerControlState), status: 'idle' } });
  }

  // Switches between control and watching; the host decides on its own record
  // whether input is applied.
  toggleRequest(sessionId: string): void {
    const session = this.core.session(sessionId);
    if (session === undefined) return;
    const mode = session.mode === 'desktop' ? 'view' : 'desktop';
    this.core.patch(sessionId, {
      mode,
      viewerControl: { ...(session.viewerControl as ViewerControlState), status: mode === 'desktop' ? 'active' : 'idle' },
    });
  }
}
