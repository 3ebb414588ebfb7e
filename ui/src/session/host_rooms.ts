// The rooms the host daemon sits in: this device's room on the internet relays and,
// when the vault allows it, a LAN room served by the native LAN room server. Each
// room is a binding with its three actions, payload and file channels; the binding
// through which a peer last spoke is the one its answers go through.

import type { JsonValue, MessageAction, Room } from '@trystero-p2p/core';
import { MediaCoordinator } from '../media/media_coordinator';
import { FileBulkChannels } from '../media/file_bulk_channels';
import type { MediaDescriptor } from '../media/native_video_messages';
import type { NativeVideoTransport } from '../media/native_video_transport';
import type { NativeLink } from '../rooms/native_link';
import { roomConfiguration } from '../rooms/room_config';
import { hostRoomId, lanEndpoint, lanRoomId } from '../rooms/room_naming';
import { SignalingManager } from '../rooms/signaling_manager';
import { relayPill } from '../rooms/relay_health';
import type { PeerPayloadPort } from './channel_ports';
import { CTRL_ACTION, descriptionFingerprint, type ControlMessage } from './control_protocol';
import type { HostRoomHandlers, HostRooms } from './host_daemon';
import { hostNativeVideo } from './host_native_video';
import type { HostContext } from './host_records';
import type { HostStream } from './host_screen';
import { tunnelPacketOf } from './peer_payload';
import { PeerPayloadChannels } from './peer_payload_channels';
import { RC_ACTION, type HostRemoteControlMessage } from './remote_control_messages';
import type { RoomBinding } from './session_seams';
import { errorText } from './session_values';
import { NVID_ACTION } from './model';

export { NVID_ACTION };

export interface LanInterface {
  name: string;
  address: string;
}

const VIRTUAL_ADAPTER = /vethernet|virtualbox|vmware|wsl|loopback|tailscale|zerotier|hyper-v|docker/i;
const DOTTED_IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function isPrivateIpv4(address: string): boolean {
  const parts = DOTTED_IPV4.exec(address);
  if (parts === null) return false;
  const [a, b] = [Number(parts[1]), Number(parts[2])];
  return (a === 192 && b === 168) || a === 10 || (a === 172 && b >= 16 && b <= 31);
}

// The interface the LAN room listens on: a private IPv4 address of a real adapter,
// else any IPv4 one of a real adapter, else any IPv4 one, else the first at all.
export function chooseLanInterface(interfaces: readonly LanInterface[]): LanInterface | null {
  const ipv4 = interfaces.filter((i) => DOTTED_IPV4.test(i.address));
  const real = (i: LanInterface) => !VIRTUAL_ADAPTER.test(i.name);
  return ipv4.find((i) => isPrivateIpv4(i.address) && real(i)) ?? ipv4.find(real) ?? ipv4[0] ?? interfaces[0] ?? null;
}

function readInterfaces(value: unknown): LanInterface[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (i): i is LanInterface => typeof i === 'object' && i !== null && typeof i.name === 'string' && typeof i.address === 'string',
  );
}

interface HostRoomBinding extends RoomBinding {
  manager: SignalingManager;
  isLan: boolean;
  roomId: string;
  room: Room;
  ctrl: MessageAction<JsonValue>;
  rc: MessageAction<JsonValue>;
  payload: PeerPayloadChannels;
  files: FileBulkChannels;
  nativeVideo: NativeVideoTransport;
}

// Which peers of one room the receive gate trusts: an admitted controller, and one
// that was admitted over its present link until it leaves the room. A session ends
// on the host while the viewer's last messages of it (the native video route's
// closing signals) are still on their way; refusing the peer for them would close
// its link and refuse it again for a minute, so the viewer, coming back at once
// under the same peer id, would meet a host that never completes the room's
// handshake with it. Those messages are dropped by their handlers, which check the
// controller themselves.
export class LinkTrust {
  private readonly admitted = new Set<string>();

  constructor(private readonly isController: (peerId: string) => boolean) {}

  trusted(peerId: string): boolean {
    if (this.isController(peerId)) this.admitted.add(peerId);
    return this.admitted.has(peerId);
  }

  left(peerId: string): void {
    this.admitted.delete(peerId);
  }
}

export interface PageHostRoomsDeps {
  context: HostContext;
  native: NativeLink;
  inShell: () => boolean;
  buildRtc: () => Promise<RTCConfiguration>;
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  randomHex: (bytes: number) => string;
  tunnelScope: string;
  // The vault's LAN setting and identity at start-up.
  lanDiscoverable: () => boolean;
  deviceId: () => string;
  alias: () => string;
}

export class PageHostRooms implements HostRooms {
  readonly lanToken: string;
  private readonly all: HostRoomBinding[] = [];
  private readonly peerBindings = new Map<string, HostRoomBinding>();
  private handlers: HostRoomHandlers | null = null;
  private rtc: RTCConfiguration = { iceServers: [] };
  private rebuilds = 0;
  private roomId = '';
  private stopped = false;
  // The two rooms' managers, for the relay pill: the internet room's, and the LAN
  // room's once it listens.
  private internet: SignalingManager | null = null;
  private lan: SignalingManager | null = null;

  constructor(private readonly deps: PageHostRoomsDeps) {
    this.lanToken = deps.randomHex(32);
  }

  async start(handlers: HostRoomHandlers): Promise<void> {
    this.handlers = handlers;
    // Rooms rebuilt meanwhile (new network settings) hold the newer configuration.
    const rebuilds = this.rebuilds;
    const rtc = (await this.deps.buildRtc()) as RTCConfiguration;
    if (this.rebuilds === rebuilds) this.rtc = rtc;
    this.roomId = hostRoomId(this.deps.deviceId());
    const manager = new SignalingManager();
    this.internet = manager;
    manager.onStatusChange(() => this.showRelay());
    const internet = this.bind(manager, false, this.roomId, null);
    manager.setRoomReconnectionHandler(() => {
      if (!this.stopped) this.bind(manager, false, this.roomId, internet);
    });
    if (this.deps.inShell() && this.deps.lanDiscoverable()) void this.startLan();
  }

  // Rooms are left for an update; nothing joins again afterwards.
  stop(): void {
    this.stopped = true;
  }

  // New network settings, first half: every room is left, and its peers with it
  // (their sessions end here); the LAN room server and the relay choice stay.
  async leaveRooms(): Promise<void> {
    await Promise.all(
      this.all.map(async (binding) => {
        for (const peerId of Object.keys(binding.room.getPeers())) this.peerLeft(binding, peerId);
        binding.payload.closeAll();
        binding.files.closeAll();
        binding.nativeVideo.close();
        await binding.manager.leaveActiveRoom();
      }),
    );
  }

  // Second half, once every room of the page has been left: the same rooms are
  // joined again with the new configuration.
  rejoinRooms(rtc: unknown): void {
    this.rtc = rtc as RTCConfiguration;
    this.rebuilds += 1;
    if (this.stopped) return;
    for (const binding of [...this.all]) this.bind(binding.manager, binding.isLan, binding.roomId, binding);
  }

  private showRelay(): void {
    const internet = this.internet;
    if (internet === null) return;
    const lanReady = this.lan !== null && this.lan.getRelayStatus('lan').connected > 0;
    const pill = relayPill(internet.relayHealth(), lanReady, internet.transport);
    this.deps.context.patchHostState({ hostReady: pill.state === 'ready', hostTransportStatus: pill.hint, hostRelayState: pill.state });
  }

  private async startLan(): Promise<void> {
    try {
      const listed = await this.deps.native.invoke('list_lan_interfaces', {}).catch(() => []);
      const chosen = chooseLanInterface(readInterfaces(listed));
      if (chosen === null || this.stopped) return;
      const room = await lanRoomId(this.roomId);
      const endpoint = lanEndpoint(chosen.address);
      const manager = new SignalingManager();
      await manager.prepareLan({ mode: 'lan', endpoint, token: this.lanToken }, room, true, () => this.showRelay());
      if (this.stopped) {
        await manager.leaveRoom();
        return;
      }
      this.lan = manager;
      this.bind(manager, true, room, null);
      this.showRelay();
      await this.deps.native
        // The switch as it is now: the user may have turned discovery off meanwhile.
        .invoke('configure_lan_discovery', {
          enabled: this.deps.lanDiscoverable(),
          deviceId: this.deps.deviceId(),
          alias: this.deps.alias(),
          lanToken: this.lanToken,
        })
        .catch(() => undefined);
      this.deps.log('INFO', 'Direct LAN signaling listening', { endpoint });
    } catch (error) {
      this.deps.log('WARN', 'Direct LAN signaling unavailable', { error: errorText(error) });
    }
  }

  private bind(manager: SignalingManager, isLan: boolean, roomId: string, reuse: HostRoomBinding | null): HostRoomBinding {
    const room = manager.joinRoom(roomConfiguration(false, this.rtc, isLan ? 'lan' : 'internet'), roomId, {
      onJoinError: (details) => this.deps.log('WARN', isLan ? 'LAN signaling notice' : 'Signaling join notice', { error: details.error }),
    });
    reuse?.payload.closeAll();
    reuse?.files.closeAll();
    reuse?.nativeVideo.close();
    const connection = (peerId: string) => room.getPeers()[peerId];
    // The room id is public: anyone may join and send before a hello. Until a peer is
    // an admitted controller the room holds only a small budget of its control
    // messages for it; past that, or on any other action, it is dropped.
    const trust = new LinkTrust((peerId) => this.handlers?.isController(peerId) === true);
    room.setReceiveGate({
      trusted: (peerId) => trust.trusted(peerId),
      untrustedTypes: [CTRL_ACTION],
      onRefused: (peerId, reason) => this.deps.log('WARN', 'Room peer dropped', { peerId, reason }),
    });
    const nvid = room.makeAction<JsonValue>(NVID_ACTION);
    const binding: HostRoomBinding = Object.assign(reuse ?? ({} as HostRoomBinding), {
      manager,
      isLan,
      roomId,
      room,
      ctrl: room.makeAction<JsonValue>(CTRL_ACTION),
      rc: room.makeAction<JsonValue>(RC_ACTION),
      payload: new PeerPayloadChannels(connection, (peerId, kind, bytes) => this.onPayload(peerId, kind, bytes)),
      files: new FileBulkChannels(connection, (peerId, bytes) => this.handlers?.fileBlock?.(peerId, bytes)),
      nativeVideo: hostNativeVideo({
        rtc: () => this.rtc,
        send: (peerId, message) => void nvid.send(message as unknown as JsonValue, { target: peerId }).catch(() => undefined),
        isController: (peerId) => this.handlers?.isController(peerId) === true,
        fallback: (peerId, mediaId) => this.handlers?.nativeFallback(peerId, mediaId),
        refresh: (peerId, mediaId) => this.handlers?.nativeRefresh(peerId, mediaId),
        log: this.deps.log,
      }),
      leave: () => manager.leaveRoom(),
    });
    const heard = (peerId: string) => this.peerBindings.set(peerId, binding);
    // The peer's channels on the connection the room gives for it now: a transfer or
    // a tunnel is announced by a control message before its bytes come.
    const openChannels = (peerId: string) => {
      binding.payload.open(peerId);
      binding.files.open(peerId);
    };
    binding.ctrl.onMessage = (data, { peerId }) => {
      heard(peerId);
      openChannels(peerId);
      this.handlers?.control(peerId, data);
    };
    binding.rc.onMessage = (data, { peerId }) => {
      heard(peerId);
      this.handlers?.rc(peerId, data);
    };
    nvid.onMessage = (data, { peerId }) => {
      heard(peerId);
      binding.nativeVideo.signal(peerId, data);
    };
    room.onPeerJoin = (peerId) => {
      heard(peerId);
      manager.setPeerConnected(peerId);
      openChannels(peerId);
      const peer = connection(peerId);
      if (peer !== undefined) MediaCoordinator.tuneReceiverJitterBuffer(peer, true);
    };
    room.onPeerLeave = (peerId) => {
      trust.left(peerId);
      this.peerLeft(binding, peerId);
    };
    if (reuse === null) {
      if (isLan) this.all.push(binding);
      else this.all.unshift(binding);
    }
    return binding;
  }

  private peerLeft(binding: HostRoomBinding, peerId: string): void {
    binding.manager.setPeerDisconnected(peerId);
    if (this.peerBindings.get(peerId) === binding) this.peerBindings.delete(peerId);
    binding.payload.close(peerId);
    binding.files.close(peerId);
    binding.nativeVideo.forgetPeer(peerId);
    this.handlers?.peerLeft(peerId);
  }

  private onPayload(peerId: string, kind: string, bytes: Uint8Array): void {
    if (kind === 'input' || kind === 'datagram') {
      this.handlers?.binaryInput(peerId, bytes);
      return;
    }
    if (kind !== 'tunnel') return;
    const packet = tunnelPacketOf(bytes);
    if (packet === undefined) return;
    void this.deps.native.invoke('receive_port_tunnel', { scope: this.deps.tunnelScope, peer: peerId, packet }).catch(() => undefined);
  }

  private of(peerId: string): HostRoomBinding | undefined {
    return this.peerBindings.get(peerId) ?? this.all[0];
  }

  bindingOfPeer(peerId: string): RoomBinding | null {
    return this.of(peerId) ?? null;
  }

  bindings(): RoomBinding[] {
    return [...this.all];
  }

  hasControl(peerId: string): boolean {
    return this.of(peerId) !== undefined;
  }

  sendControl(peerId: string, message: ControlMessage): void {
    void this.of(peerId)
      ?.ctrl.send(message as unknown as JsonValue, { target: peerId })
      .catch(() => undefined);
  }

  sendRc(peerId: string, message: HostRemoteControlMessage): void {
    void this.of(peerId)
      ?.rc.send(message as unknown as JsonValue, { target: peerId })
      .catch(() => undefined);
  }

  localFingerprint(peerId: string): string | null {
    const sdp = this.of(peerId)?.room.getPeers()[peerId]?.localDescription?.sdp;
    return typeof sdp === 'string' ? descriptionFingerprint(sdp) : null;
  }

  payloadOf(peerId: string): PeerPayloadPort | null {
    return this.of(peerId)?.payload ?? null;
  }

  offerNativeVideo(peerId: string, stream: HostStream, descriptor: MediaDescriptor): boolean {
    return this.of(peerId)?.nativeVideo.dispatch(peerId, stream as unknown as MediaStream, descriptor, true) ?? false;
  }

  // On every binding: the peer may have spoken through another one since.
  stopNativeVideo(peerId: string): void {
    for (const binding of this.all) binding.nativeVideo.stop(undefined, peerId);
  }

  forgetNativeVideo(peerId: string): void {
    for (const binding of this.all) binding.nativeVideo.forgetPeer(peerId);
  }

  setNativeBitrate(mediaId: string, bitrateKbps: number): void {
    for (const binding of this.all) binding.nativeVideo.update(mediaId, bitrateKbps);
  }

  addStream(peerId: string, stream: HostStream, withAudio: boolean): void {
    const room = this.of(peerId)?.room;
    if (room === undefined) return;
    const media = stream as unknown as MediaStream;
    // Always as a stream: the peer takes the media it is sent as streams, and a track
    // added alone reaches it as no stream at all.
    const added = room.addStream(withAudio ? media : new MediaStream(media.getVideoTracks() as MediaStreamTrack[]), { target: peerId });
    for (const pending of added) pending.catch(() => undefined);
  }

  addSound(peerId: string, track: unknown): void {
    const room = this.of(peerId)?.room;
    if (room === undefined) return;
    for (const pending of room.addStream(new MediaStream([track as MediaStreamTrack]), { target: peerId })) pending.catch(() => undefined);
  }

  removeTrack(peerId: string, track: unknown): void {
    this.of(peerId)?.room.removeTrack(track as MediaStreamTrack, { target: peerId });
  }

  removeStream(peerId: string, stream: HostStream): void {
    this.of(peerId)?.room.removeStream(stream as unknown as MediaStream, { target: peerId });
  }
}
