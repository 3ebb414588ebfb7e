// The host daemon: this device waiting for controllers in its rooms. It joins the
// rooms through its room side, hands each peer's control, remote-control and input
// traffic to the admission and the screen side, and is the session controller's
// `HostDaemon`.

import type { NativeLink } from '../rooms/native_link';
import { HostAdmission, type HostPeerLinks } from './host_admission';
import type { HostContext } from './host_records';
import { HostScreen, type HostCapture, type HostScreenLinks } from './host_screen';
import type { RemoteControlHostAdapter } from './remote_control_access';
import { isViewerRemoteControlMessage } from './remote_control_messages';
import type { AdmittedController, ConsentOptions, HostDaemon, HostNativeEvent, RoomBinding } from './session_seams';
import { isControlMessageFor, type SessionPermissions } from './control_protocol';
import { HostTransfers } from './host_transfers';

// What the room side calls when a peer speaks or leaves.
export interface HostRoomHandlers {
  control(peerId: string, message: unknown): void;
  rc(peerId: string, message: unknown): void;
  // Payload kinds "input" and "datagram".
  binaryInput(peerId: string, bytes: Uint8Array): void;
  // A message of the peer's file channel.
  fileBlock?(peerId: string, bytes: Uint8Array): void;
  peerLeft(peerId: string): void;
  isController(peerId: string): boolean;
  // The native video route to a controller gave up.
  nativeFallback(peerId: string, mediaId: string): void;
  // A controller on the native route asks for a picture of a still screen.
  nativeRefresh(peerId: string, mediaId: string): void;
}

// The rooms the host sits in (internet relays and, when allowed, the LAN room).
export interface HostRooms extends HostPeerLinks, HostScreenLinks {
  readonly lanToken: string | null;
  start(handlers: HostRoomHandlers): Promise<void>;
  bindingOfPeer(peerId: string): RoomBinding | null;
  bindings(): RoomBinding[];
  // New network settings: every room left, then joined again with `rtc`.
  leaveRooms(): Promise<void>;
  rejoinRooms(rtc: unknown): void;
}

export interface HostDaemonDeps {
  native: NativeLink;
  inShell: () => boolean;
  rooms: HostRooms;
  capture: HostCapture;
  now: () => number;
  randomHex: (bytes: number) => string;
  showToast: (message: string, durationMs?: number) => void;
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  // A log line under a target of its own (the file transfers' and the peer update's).
  logTo: (target: string, level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  tunnelScope: string;
  // The native side's raw-body write of received file bytes: the count written so far.
  writeBytes?: (id: string, offset: number, data: Uint8Array) => Promise<number>;
}

export class PageHostDaemon implements HostDaemon {
  readonly admission: HostAdmission;
  readonly screen: HostScreen;
  readonly transfers: HostTransfers;
  private running = true;

  constructor(
    private readonly context: HostContext,
    private readonly deps: HostDaemonDeps,
  ) {
    this.screen = new HostScreen({
      context,
      native: deps.native,
      inShell: deps.inShell,
      links: deps.rooms,
      capture: deps.capture,
      randomHex: deps.randomHex,
      showToast: deps.showToast,
      log: deps.log,
      alive: () => this.running,
    });
    this.admission = new HostAdmission({
      context,
      native: deps.native,
      inShell: deps.inShell,
      links: deps.rooms,
      screen: this.screen,
      now: deps.now,
      randomHex: deps.randomHex,
      tunnelScope: deps.tunnelScope,
      endTransfers: (peerId) => this.transfers.endTransfers(peerId),
    });
    this.transfers = new HostTransfers({
      native: {
        invoke: (command, args) => deps.native.invoke(command, args),
        writeBytes: deps.writeBytes ?? (async () => Promise.reject(new Error('File writes are not available'))),
      },
      controller: (peerId) => this.admission.controller(peerId),
      binding: (peerId) => deps.rooms.bindingOfPeer(peerId),
      sendControl: (peerId, message) => deps.rooms.sendControl(peerId, message),
      randomHex: deps.randomHex,
      now: deps.now,
      showToast: deps.showToast,
      log: (level, target, message, detail) => deps.logTo(target, level, message, detail),
    });
  }

  get tunnelScope(): string {
    return this.deps.tunnelScope;
  }

  get lanToken(): string | null {
    return this.deps.rooms.lanToken;
  }

  async start(): Promise<void> {
    await this.deps.rooms.start({
      control: (peerId, message) => void this.handleHostControlMessage(peerId, message),
      rc: (peerId, message) => void this.onRc(peerId, message),
      binaryInput: (peerId, bytes) => void this.screen.handleHostBinaryRc(peerId, bytes),
      fileBlock: (peerId, bytes) => this.transfers.receive(peerId, bytes),
      peerLeft: (peerId) => {
        this.transfers.peerLeft(peerId);
        void this.admission.onPeerLeave(peerId);
      },
      isController: (peerId) => this.admission.controller(peerId) !== undefined,
      nativeFallback: (peerId, mediaId) => this.screen.fallBackToBrowserVideo(peerId, mediaId),
      nativeRefresh: (peerId) => this.screen.refreshNativeVideo(peerId),
    });
  }

  // The daemon no longer acts (its rooms are shut down for an update).
  stop(): void {
    this.running = false;
  }

  async handleHostControlMessage(peerId: string, message: unknown): Promise<void> {
    if (isControlMessageFor('host', message) && HostTransfers.handles(message.kind)) {
      const controller = this.admission.controller(peerId);
      if (controller !== undefined) await this.transfers.handle(controller, message).catch(() => undefined);
      return;
    }
    return this.admission.handleHostControlMessage(peerId, message);
  }

  handleHostBinaryRc(peerId: string, bytes: unknown): Promise<void> {
    return this.screen.handleHostBinaryRc(peerId, bytes);
  }

  private async onRc(peerId: string, message: unknown): Promise<void> {
    try {
      const controller = this.admission.controller(peerId);
      if (controller === undefined || !isViewerRemoteControlMessage(message)) return;
      await this.screen.handleHostRcPacket(peerId, controller, message);
    } catch {
      // a peer's message never takes the host down
    }
  }

  bindingOfPeer(peerId: string): RoomBinding | null {
    return this.deps.rooms.bindingOfPeer(peerId);
  }

  bindings(): RoomBinding[] {
    return this.deps.rooms.bindings();
  }

  leaveRooms(): Promise<void> {
    return this.deps.rooms.leaveRooms();
  }

  rejoinRooms(rtc: unknown): void {
    this.deps.rooms.rejoinRooms(rtc);
  }

  controllers(): AdmittedController[] {
    return this.context.getSnapshot().hostControllers.map((c) => ({
      peerId: c.peerId,
      publicKey: c.controllerPublicKey,
      clipboardSync: c.clipboardSync,
      permissions: c.permissions,
      sendControl: (message) => this.deps.rooms.sendControl(c.peerId, message),
    }));
  }

  disconnectController(peerId: string): Promise<void> {
    return this.admission.disconnectHostController(peerId, true);
  }

  disconnectKey(publicKey: string): Promise<void> {
    return this.admission.disconnectKey(publicKey);
  }

  respondIncomingRequest(requestId: string, accept: boolean, options: ConsentOptions): Promise<void> {
    return this.admission.respondIncomingRequest(requestId, accept, options);
  }

  updateHostControllerPermissions(peerId: string, patch: Partial<SessionPermissions>): Promise<void> {
    return this.admission.updateHostControllerPermissions(peerId, patch);
  }

  handleNativeEvent(event: HostNativeEvent, payload: unknown): void {
    if (!this.running) return;
    if (event === 'remote-control-cursor-image') this.screen.onCursorImage(payload);
    else if (event === 'remote-control-cursor-sync') this.screen.onCursorSync(payload);
    else this.screen.onHostPriority(payload);
  }

  accessAdapter(): RemoteControlHostAdapter {
    return this.screen.accessAdapter();
  }
}
