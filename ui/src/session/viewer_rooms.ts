// The rooms a viewer session joins to reach its host: the host's room on the
// internet relays, or its LAN room on the host's native LAN room server. One join
// gives one room with its three actions, the payload and file channels to the host
// peer and the media the host sends; a relay fail-over joins the same room again on
// the next transport and the session's handlers follow the new room.

import { selfId, type JsonValue, type MessageAction, type Room } from '@trystero-p2p/core';
import { FileBulkChannels } from '../media/file_bulk_channels';
import { MediaCoordinator } from '../media/media_coordinator';
import type { NativeVideoMessage } from '../media/native_video_messages';
import { NativeVideoTransport, pageSurroundings, type NativeVideoSurroundings } from '../media/native_video_transport';
import { roomConfiguration } from '../rooms/room_config';
import { SignalingManager } from '../rooms/signaling_manager';
import { CTRL_ACTION, descriptionFingerprint, type ControlMessage } from './control_protocol';
import { NVID_ACTION } from './model';
import { PeerPayloadChannels } from './peer_payload_channels';
import { RC_ACTION } from './remote_control_messages';
import type { ViewerRoom, ViewerRoomHandlers, ViewerRoomRequest, ViewerRoomSide } from './viewer_sessions';

export interface PageViewerRoomsDeps {
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  // A fresh signalling manager (tests hand in one over a fake room layer).
  manager?: () => SignalingManager;
  // The surroundings of the native video receiver (tests hand in their own).
  nativeVideo?: () => NativeVideoSurroundings;
}

interface Joined {
  room: Room;
  ctrl: MessageAction<JsonValue>;
  rc: MessageAction<JsonValue>;
  payload: PeerPayloadChannels;
  files: FileBulkChannels;
  // Answers the host's native H.264 offers; the stream goes on once frames decode.
  nativeVideo: NativeVideoTransport;
}

export class PageViewerRooms implements ViewerRoomSide {
  constructor(private readonly deps: PageViewerRoomsDeps) {}

  async join(request: ViewerRoomRequest, handlers: ViewerRoomHandlers): Promise<ViewerRoom> {
    const manager = this.deps.manager?.() ?? new SignalingManager();
    const isLan = request.lan !== null;
    const topic = request.lan?.roomId ?? request.roomName;
    if (request.lan !== null) {
      try {
        await manager.prepareLan({ mode: 'lan', endpoint: request.lan.endpoint, token: request.lan.token }, topic, false, () => undefined);
      } catch (error) {
        await manager.leaveRoom().catch(() => undefined);
        manager.dispose();
        throw error;
      }
    }
    const rtc = (await request.rtc()) as RTCConfiguration;
    let current: Joined | null = null;
    let left = false;
    // The session's host, once it has taken one: the only peer whose video is answered.
    let hostPeer: string | null = null;
    const bind = (): Joined => {
      const room = manager.joinRoom(roomConfiguration(false, rtc, isLan ? 'lan' : 'internet'), topic, {
        onJoinError: (details) => this.deps.log('WARN', isLan ? 'LAN client notice' : 'Signaling client notice', { error: details.error }),
      });
      current?.payload.closeAll();
      current?.files.closeAll();
      current?.nativeVideo.close();
      const connection = (peerId: string) => room.getPeers()[peerId];
      // Until a peer has proved itself the session's host, the room holds only a
      // small budget of its control messages; past that it is dropped.
      room.setReceiveGate({
        trusted: (peerId) => peerId === hostPeer,
        untrustedTypes: [CTRL_ACTION],
        onRefused: (peerId, reason) => this.deps.log('WARN', 'Room peer dropped', { peerId, reason }),
      });
      const nvid = room.makeAction<JsonValue>(NVID_ACTION);
      const joined: Joined = {
        room,
        ctrl: room.makeAction<JsonValue>(CTRL_ACTION),
        rc: room.makeAction<JsonValue>(RC_ACTION),
        payload: new PeerPayloadChannels(connection, (peerId, kind, bytes) => void (current === joined && handlers.payload(peerId, kind, bytes))),
        files: new FileBulkChannels(connection, (peerId, bytes) => void (current === joined && handlers.fileBlock(peerId, bytes))),
        nativeVideo: new NativeVideoTransport(
          {
            rtc: async () => rtc,
            send: (peerId: string, message: NativeVideoMessage) =>
              void nvid.send(message as unknown as JsonValue, { target: peerId }).catch(() => undefined),
            // Only the session's host, while it is a peer of this room: another member
            // (a second viewer, an impostor) gets no connection built for its offers.
            permitted: (peerId) => peerId === hostPeer && room.getPeers()[peerId] !== undefined,
            receive: (peerId, stream) => void (current === joined && !left && handlers.media(peerId, stream)),
            fallback: () => undefined,
          },
          this.deps.nativeVideo?.() ?? pageSurroundings(),
        ),
      };
      // Only the room joined last speaks: a room left on a fail-over is quiet.
      const live = () => current === joined && !left;
      joined.ctrl.onMessage = (data, { peerId }) => void (live() && handlers.control(peerId, data));
      joined.rc.onMessage = (data, { peerId }) => void (live() && handlers.rc(peerId, data));
      nvid.onMessage = (data, { peerId }) => void (live() && joined.nativeVideo.signal(peerId, data));
      room.onPeerJoin = (peerId) => {
        if (!live()) return;
        manager.setPeerConnected(peerId);
        handlers.peerJoined(peerId);
      };
      room.onPeerLeave = (peerId) => {
        joined.payload.close(peerId);
        joined.files.close(peerId);
        joined.nativeVideo.stop(undefined, peerId);
        if (!live()) return;
        manager.setPeerDisconnected(peerId);
        handlers.peerLeft(peerId);
      };
      room.onPeerStream = (stream, peerId) => {
        // The receivers of the host's video exist only now; the tuning when the peer
        // joined found none.
        const peer = room.getPeers()[peerId];
        if (peer !== undefined) MediaCoordinator.tuneReceiverJitterBuffer(peer, true);
        if (live()) handlers.media(peerId, stream);
      };
      current = joined;
      return joined;
    };
    bind();
    let shown = manager.transport;
    const unwatch = manager.onStatusChange(() => {
      if (left || manager.transport === shown) return;
      shown = manager.transport;
      handlers.transport?.(shown);
    });
    manager.setRoomReconnectionHandler(() => {
      if (!left) bind();
    });
    const now = (): Joined => current as Joined;
    return {
      selfId,
      get transport() {
        return manager.transport;
      },
      sendControl: (peerId, message: ControlMessage) => {
        void now().ctrl.send(message as unknown as JsonValue, { target: peerId }).catch(() => undefined);
      },
      sendRc: (peerId, message) => {
        void now().rc.send(message as unknown as JsonValue, { target: peerId }).catch(() => undefined);
      },
      remoteFingerprint: (peerId) => {
        const sdp = now().room.getPeers()[peerId]?.remoteDescription?.sdp;
        return typeof sdp === 'string' ? descriptionFingerprint(sdp) : null;
      },
      payload: () => now().payload,
      files: () => now().files,
      openChannels: (peerId) => {
        hostPeer = peerId;
        const joined = now();
        joined.payload.open(peerId);
        joined.files.open(peerId);
        const peer = joined.room.getPeers()[peerId];
        if (peer !== undefined) MediaCoordinator.tuneReceiverJitterBuffer(peer, true);
      },
      nativeInput: (peerId, mediaId) => {
        const video = now().nativeVideo;
        if (!video.receiving(peerId, mediaId)) return null;
        return {
          sendInput: (channel, bytes) =>
            video.sendRemoteControlFrame(peerId, mediaId, channel === 'kb_rc_datagram' ? 'datagram' : 'input', bytes),
        };
      },
      peerConnection: (peerId) => now().room.getPeers()[peerId] ?? null,
      nativeReceiver: (peerId, mediaId) => now().nativeVideo.receiver(peerId, mediaId) ?? null,
      leave: async (closing = false) => {
        left = true;
        unwatch();
        now().payload.closeAll();
        now().files.closeAll();
        now().nativeVideo.close();
        if (closing) await manager.leaveActiveRoom().catch(() => undefined);
        await manager.leaveRoom().catch(() => undefined);
        manager.dispose();
      },
    };
  }
}
