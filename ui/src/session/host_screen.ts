// What an admitted controller gets from the host: one screen capture shared by
// every controller (with the host's sound), the monitor and quality changes, remote
// input applied through the access manager and the native side, the host's cursor
// images and state, system actions and the remaining control requests.

import type { NativeLink } from '../rooms/native_link';
import type { CaptureRequest } from '../media/native_video_bridge';
import type { MediaDescriptor } from '../media/native_video_messages';
import type { PeerPayloadPort } from './channel_ports';
import type { ControlMessage } from './control_protocol';
import type { HostScreenSide } from './host_admission';
import { HostInputQueues, NOT_ACCEPTED } from './host_input';
import type { HostContext, HostController, HostMonitor } from './host_records';
import { askShell } from './host_records';
import {
  controllerKey,
  type RemoteControlHostAdapter,
  type RemoteControlHostManager,
  type RemoteInputResult,
} from './remote_control_access';
import {
  decodeRemoteInputFrame,
  isRemoteInputFrame,
  isViewerRemoteControlMessage,
  normalizeCursorShape,
  type CursorImage,
  type CursorImageMessage,
  type CursorSyncMessage,
  type HostRemoteControlMessage,
  type RemoteInputEvent,
  type ViewerRemoteControlMessage,
} from './remote_control_messages';
import { sendHostCursorSync } from './remote_input_carriers';
import { sanitizeMediaId } from './session_values';
import { MAX_CURSOR_IMAGES } from './model';
import { isRecord } from '../core/schema';

export type QualityPreset = 'original' | 'ultra' | 'balanced' | 'speed';

export interface QualityProfile {
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
  quality: number;
}

// A width or height of 0 means the monitor's own size.
export const QUALITY_PRESETS: Readonly<Record<QualityPreset, QualityProfile>> = {
  original: { width: 0, height: 0, fps: 60, bitrateKbps: 25000, quality: 95 },
  ultra: { width: 1920, height: 1080, fps: 60, bitrateKbps: 16000, quality: 92 },
  balanced: { width: 1600, height: 900, fps: 45, bitrateKbps: 8000, quality: 82 },
  speed: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500, quality: 70 },
};

export function isQualityPreset(value: unknown): value is QualityPreset {
  return typeof value === 'string' && Object.hasOwn(QUALITY_PRESETS, value);
}

const UNKNOWN_MONITOR = { width: 1920, height: 1080 };

function positive(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

// The capture size of a preset on a monitor: the preset's, never larger than the
// monitor's; a monitor of unknown size counts as 1920 x 1080.
export function captureSize(preset: QualityPreset, monitor: { width?: unknown; height?: unknown } | undefined): { width: number; height: number } {
  const width = positive(monitor?.width) ?? UNKNOWN_MONITOR.width;
  const height = positive(monitor?.height) ?? UNKNOWN_MONITOR.height;
  const profile = QUALITY_PRESETS[preset];
  return {
    width: profile.width === 0 ? width : Math.min(profile.width, width),
    height: profile.height === 0 ? height : Math.min(profile.height, height),
  };
}

// ---- cursor images ----

export { MAX_CURSOR_IMAGES };

export interface CachedCursorImage extends CursorImage {
  pngBase64: string;
}

export class CursorImageCache {
  // Insertion order is age: the first entry is the oldest.
  private readonly images = new Map<string, CachedCursorImage>();

  get size(): number {
    return this.images.size;
  }

  get(imageId: string): CachedCursorImage | undefined {
    return this.images.get(imageId);
  }

  has(imageId: string): boolean {
    return this.images.has(imageId);
  }

  put(image: CachedCursorImage): void {
    if (!this.images.has(image.imageId) && this.images.size >= MAX_CURSOR_IMAGES) {
      const oldest = this.images.keys().next().value;
      if (oldest !== undefined) this.images.delete(oldest);
    }
    this.images.set(image.imageId, image);
  }
}

function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function fraction(value: unknown): number {
  return Math.min(1, Math.max(0, finiteOr(value, 0)));
}

export const MAX_ACTOR_CHARS = 96;

// The peer part of a native controller id ("host" for the local user).
export function actorPeerId(actorControllerId: unknown): string {
  if (typeof actorControllerId !== 'string') return 'host';
  const colon = actorControllerId.indexOf(':');
  return (colon < 0 ? actorControllerId : actorControllerId.slice(0, colon)).slice(0, MAX_ACTOR_CHARS);
}

// The "cursorSync" message of a native cursor-state event.
export function hostCursorSyncMessage(state: Record<string, unknown>, mediaId: string): CursorSyncMessage {
  return {
    type: 'cursorSync',
    mediaId,
    active: state.active === true,
    visible: state.visible === true,
    x: fraction(state.x),
    y: fraction(state.y),
    cursorShape: normalizeCursorShape(state.cursorShape),
    imageId: typeof state.imageId === 'string' ? state.imageId : '',
    mouseLocked: state.mouseLocked === true,
    hostBusy: state.hostBusy === true,
    elevationBlocked: state.elevationBlocked === true,
    actorPeerId: actorPeerId(state.actorControllerId),
    embeddedInVideo: state.embeddedInVideo === true,
  };
}

// ---- system actions ----

export interface ChordKey {
  code: string;
  key: string;
  vk: number;
}

export const KEY_CHORDS: Readonly<Record<'ctrlAltDel' | 'taskManager' | 'winRun', readonly ChordKey[]>> = {
  ctrlAltDel: [
    { code: 'ControlLeft', key: 'Control', vk: 17 },
    { code: 'AltLeft', key: 'Alt', vk: 18 },
    { code: 'Delete', key: 'Delete', vk: 46 },
  ],
  taskManager: [
    { code: 'ControlLeft', key: 'Control', vk: 17 },
    { code: 'ShiftLeft', key: 'Shift', vk: 16 },
    { code: 'Escape', key: 'Escape', vk: 27 },
  ],
  winRun: [
    { code: 'MetaLeft', key: 'Meta', vk: 91 },
    { code: 'KeyR', key: 'r', vk: 82 },
  ],
};

// ---- the ports ----

export interface HostVideoBridge {
  readonly sessionId: string;
  setConsumerActive(id: string, active: boolean): void;
  // Whether some controller takes the capture's H.264 over a native route: while
  // one does, the capture is never switched to JPEG for a browser-route viewer.
  setNativeRoutesActive(active: boolean): void;
  // A browser-route receiver starts or comes back, or a native-route viewer saw no
  // frame for a while: the picture goes out again even when the screen is still.
  repaint(): void;
  updateProfile(frameRate: number, width: number, height: number): Promise<void>;
  stopCapture(): Promise<void>;
}

// The capture stream as the host uses it (a MediaStream in the page).
export interface HostStream {
  getVideoTracks(): { id: string }[];
  getAudioTracks(): unknown[];
  addTrack(track: never): void;
}

export interface HostAudio {
  readonly track: unknown;
  stop(): void;
}

export interface HostCapture {
  // Null when the capture could not start.
  startVideo(sessionId: string, request: CaptureRequest): Promise<{ bridge: HostVideoBridge; stream: HostStream } | null>;
  // The host's sound without this program's own; null when there is none.
  startAudio(): Promise<HostAudio | null>;
}

// The host's ways to its peers, per peer's room binding.
export interface HostScreenLinks {
  sendControl(peerId: string, message: ControlMessage): void;
  sendRc(peerId: string, message: HostRemoteControlMessage): void;
  payloadOf(peerId: string): PeerPayloadPort | null;
  // True when a native route to the peer was opened for the stream; false: it
  // declined. A route that fails later calls the daemon's fallback.
  offerNativeVideo(peerId: string, stream: HostStream, descriptor: MediaDescriptor): boolean;
  stopNativeVideo(peerId: string): void;
  // The controller's session ended: its routes close and what failed for it is
  // forgotten, so its next session (often from the same page, in the same room)
  // tries the native route again.
  forgetNativeVideo(peerId: string): void;
  setNativeBitrate(mediaId: string, bitrateKbps: number): void;
  // The stream to the peer through the room; without audio, its video tracks only.
  addStream(peerId: string, stream: HostStream, withAudio: boolean): void;
  // The sound track alone to the peer through the room, as a stream of its own (the
  // peer takes the media it is sent as streams).
  addSound(peerId: string, track: unknown): void;
  removeStream(peerId: string, stream: HostStream): void;
  // One track of a stream taken off the peer's connection.
  removeTrack(peerId: string, track: unknown): void;
}

export interface HostScreenDeps {
  context: HostContext;
  native: NativeLink;
  inShell: () => boolean;
  links: HostScreenLinks;
  capture: HostCapture;
  randomHex: (bytes: number) => string;
  showToast: (message: string, durationMs?: number) => void;
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
  // False once this host daemon has been replaced.
  alive: () => boolean;
}

const CHAT_TOAST_MS = 4500;
const MOUSE_KINDS: ReadonlySet<string> = new Set(['mouseMove', 'mouseButton', 'mouseWheel', 'mouseDelta']);


export class HostScreen implements HostScreenSide {
  private videoBridge: HostVideoBridge | null = null;
  private sharedSteps: Promise<void> = Promise.resolve();
  private stream: HostStream | null = null;
  private captureMonitorId: string | null = null;
  private audio: HostAudio | null = null;
  // The peers whose connection carries the sound track.
  private readonly soundPeers = new Set<string>();
  private monitorId: string | null = null;
  private preset: QualityPreset = 'ultra';
  private cursorSeq = 0;
  private readonly cursorImages = new CursorImageCache();
  private readonly seenCursorImages = new Map<string, Set<string>>();
  // The controllers on each route of the current capture.
  private readonly nativePeers = new Set<string>();
  private readonly browserPeers = new Set<string>();
  readonly input: HostInputQueues;

  constructor(private readonly deps: HostScreenDeps) {
    this.input = new HostInputQueues((key, event) => this.applyInput(key, event), deps.alive);
  }

  private view() {
    return this.deps.context.getSnapshot();
  }

  private rc(): RemoteControlHostManager | null {
    return this.deps.context.rcHostManager;
  }

  private controllers(): HostController[] {
    return this.view().hostControllers;
  }

  private quietly(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return askShell(this.deps.native, this.deps.inShell, command, args);
  }

  private sendControl(peerId: string, message: ControlMessage): void {
    try {
      this.deps.links.sendControl(peerId, message);
    } catch {
      // a peer that is gone is noticed by its leave event
    }
  }

  private sendRc(peerId: string, message: HostRemoteControlMessage): void {
    try {
      this.deps.links.sendRc(peerId, message);
    } catch {
      // as above
    }
  }

  private updateController(peerId: string, patch: Partial<HostController>): HostController | undefined {
    let changed: HostController | undefined;
    this.deps.context.patchHostState({
      hostControllers: this.controllers().map((c) => (c.peerId === peerId ? (changed = { ...c, ...patch }) : c)),
    });
    return changed;
  }

  sessionId(): string | null {
    return this.videoBridge?.sessionId ?? null;
  }

  activeMonitorId(): string | null {
    return this.monitorId;
  }

  setActiveMonitor(monitorId: string): void {
    this.monitorId = monitorId;
  }

  activeQuality(): QualityPreset {
    return this.preset;
  }

  private monitor(monitorId: string): HostMonitor | undefined {
    return this.view().localMonitors.find((m) => m.id === monitorId);
  }

  // ---- capture ----

  async ensureHostCaptureRunning(monitorId: string, preset: QualityPreset): Promise<void> {
    if (this.videoBridge !== null && this.stream !== null && this.captureMonitorId === monitorId) return;
    const old = this.videoBridge;
    this.videoBridge = null;
    this.stream = null;
    if (old !== null) await old.stopCapture().catch(() => undefined);
    const profile = QUALITY_PRESETS[preset];
    const size = captureSize(preset, this.monitor(monitorId));
    const sessionId = `host-${monitorId.replace(/:/g, '-')}-${this.deps.randomHex(4)}`;
    const started = await this.deps.capture
      .startVideo(sessionId, { mode: 'native_monitor', sourceId: monitorId, frameRate: profile.fps, resolution: size, cursor: false, quality: profile.quality })
      .catch(() => null);
    if (started === null) return;
    const { bridge, stream } = started;
    const wantsSound = this.controllers().some((c) => c.mode !== 'files' && c.permissions.audio);
    if (this.audio === null && wantsSound) {
      const audio = await this.deps.capture.startAudio().catch(() => null);
      if (audio !== null && audio.track !== null && audio.track !== undefined) {
        stream.addTrack(audio.track as never);
        this.audio = audio;
      } else {
        audio?.stop();
      }
    } else if (this.audio !== null && stream.getAudioTracks().length === 0) {
      stream.addTrack(this.audio.track as never);
    }
    this.nativePeers.clear();
    this.browserPeers.clear();
    this.videoBridge = bridge;
    this.stream = stream;
    this.captureMonitorId = monitorId;
    this.monitorId = monitorId;
    this.preset = preset;
  }

  // The native route, else the page's own WebRTC track for this peer. The shared
  // capture keeps its native encoding: the other controllers' native routes go on.
  async offerVideo(peerId: string): Promise<void> {
    const stream = this.stream;
    const monitorId = this.monitorId ?? 'screen:0';
    if (stream === null) return;
    const profile = QUALITY_PRESETS[this.preset];
    const mediaId = sanitizeMediaId(monitorId);
    const descriptor: MediaDescriptor = {
      id: mediaId,
      label: mediaId,
      kind: 'screen',
      videoTrackId: stream.getVideoTracks()[0]?.id ?? '',
      fps: profile.fps,
      bitrate: profile.bitrateKbps,
      hasAudio: this.audio !== null,
    };
    let native = false;
    try {
      native = this.deps.links.offerNativeVideo(peerId, stream, descriptor);
    } catch {
      // no route: the browser's track below
    }
    if (!native) {
      this.fallBackToBrowserVideo(peerId, mediaId);
      return;
    }
    this.nativePeers.add(peerId);
    this.videoBridge?.setNativeRoutesActive(true);
    if (this.browserPeers.delete(peerId) && this.browserPeers.size === 0) this.videoBridge?.setConsumerActive('webrtc-peer', false);
    // The native route carries the picture only: the sound still goes to the peer
    // through the room, or a controller allowed to hear the host hears nothing.
    const controller = this.controllers().find((c) => c.peerId === peerId);
    if (this.audio === null || controller === undefined || !controller.permissions.audio || this.soundPeers.has(peerId)) return;
    try {
      this.deps.links.addSound(peerId, this.audio.track);
      this.soundPeers.add(peerId);
    } catch {
      // the peer's connection is gone
    }
  }

  // The peer takes no video of the capture any more (it left, or is offered anew):
  // the browser consumer goes with its last viewer, and a viewer waiting on the
  // browser route gets JPEG once the last native route is gone.
  private leaveRoutes(peerId: string): void {
    const bridge = this.videoBridge;
    if (this.browserPeers.delete(peerId) && this.browserPeers.size === 0) bridge?.setConsumerActive('webrtc-peer', false);
    if (this.nativePeers.delete(peerId) && this.nativePeers.size === 0) bridge?.setNativeRoutesActive(false);
  }

  // A controller's native route brought it no frame for a while (a still screen
  // sends none): a fresh key frame shows it the route still works.
  refreshNativeVideo(peerId: string): void {
    if (this.nativePeers.has(peerId)) this.videoBridge?.repaint();
  }

  fallBackToBrowserVideo(peerId: string, mediaId: string): void {
    const stream = this.stream;
    const controller = this.controllers().find((c) => c.peerId === peerId);
    if (stream === null || this.videoBridge === null || controller === undefined) return;
    // Consumer first, routes after: a bridge that can only feed the browser track
    // from JPEG switches once no native route is left, never while one is.
    this.browserPeers.add(peerId);
    this.videoBridge.setConsumerActive('webrtc-peer', true);
    if (this.nativePeers.delete(peerId) && this.nativePeers.size === 0) this.videoBridge.setNativeRoutesActive(false);
    // The host's sound only reaches a controller allowed to hear it, and only once:
    // a peer whose native route failed already has it.
    const withAudio = controller.permissions.audio && !this.soundPeers.has(peerId);
    try {
      this.deps.links.addStream(peerId, stream, withAudio);
      if (withAudio && stream.getAudioTracks().length > 0) this.soundPeers.add(peerId);
    } catch {
      // the peer's connection is gone
    }
    // The consumer may have been on for another controller (or for this one before
    // its route broke): the new receiver still needs a picture of a screen that does
    // not change.
    this.videoBridge.repaint();
    this.deps.log('WARN', 'NativeVideo fallback to WebRTC stream', { peerId, mediaId });
  }

  // ---- admission and disconnection ----

  // Setting up for a controller and tearing down after the last one change the same
  // shared capture over several native calls: they run one after the other, so a
  // controller admitted during a tear-down gets a capture of its own afterwards
  // instead of losing the one it was given to the tear-down's later steps.
  private serially(step: () => Promise<void>): Promise<void> {
    const run = this.sharedSteps.then(step, step);
    this.sharedSteps = run.catch(() => undefined);
    return run;
  }

  // Each step reads the controller again: `current` answers undefined once its
  // admission is over (the peer left, was revoked or disconnected), and then
  // nothing more is started; what already was is undone by the admission.
  prepareController(current: () => HostController | undefined): Promise<void> {
    return this.serially(() => this.prepareNow(current));
  }

  private async prepareNow(current: () => HostController | undefined): Promise<void> {
    const first = current();
    if (first === undefined) return;
    const monitorId = this.monitorId ?? first.activeMonitorId;
    await this.ensureHostCaptureRunning(monitorId, this.preset);
    const offered = current();
    if (offered === undefined) return;
    await this.offerVideo(offered.peerId);
    if (current()?.mode !== 'desktop') return;
    await this.quietly('set_remote_control_active', { active: true });
    const registered = current();
    if (registered === undefined) return;
    await this.registerNative(registered);
    const granted = current();
    if (granted !== undefined) this.grant(granted, this.monitorId ?? monitorId);
  }

  // A request for the monitor from the controller, accepted at once.
  private grant(controller: HostController, mediaId: string): void {
    const rc = this.rc();
    if (rc === null) return;
    void rc.receiveClientPacket({ type: 'request', mediaId }, controller.peerId);
    rc.answerRequest(controllerKey(controller.peerId, mediaId), true, {
      mouseEnabled: controller.permissions.mouse,
      keyboardEnabled: controller.permissions.keyboard,
      gamepadEnabled: false,
    });
  }

  private async syncNative(controller: HostController, mediaId: string, authorized: boolean, mouse: boolean, keyboard: boolean, session: string | null): Promise<void> {
    const ids = [mediaId, sanitizeMediaId(mediaId)].filter((id, i, all) => all.indexOf(id) === i);
    // Both forms are sent before either answers: a later registration of the same
    // peer is then always sent after this one, for both forms.
    await Promise.all(
      ids.map((id) =>
        this.quietly('set_remote_control_native_peer', {
          peerId: controller.peerId,
          mediaId: id,
          sessionId: session,
          authorized,
          mouseEnabled: mouse,
          keyboardEnabled: keyboard,
          gamepadEnabled: false,
        }),
      ),
    );
  }

  async registerNative(controller: HostController, mediaId: string = this.monitorId ?? controller.activeMonitorId): Promise<void> {
    await this.syncNative(
      controller,
      mediaId,
      controller.mode === 'desktop',
      controller.permissions.mouse,
      controller.permissions.keyboard,
      this.sessionId(),
    );
  }

  async withdrawController(controller: HostController): Promise<void> {
    this.leaveRoutes(controller.peerId);
    this.soundPeers.delete(controller.peerId);
    try {
      this.deps.links.forgetNativeVideo(controller.peerId);
    } catch {
      // nothing was running
    }
    const mediaId = this.monitorId ?? controller.activeMonitorId;
    await this.syncNative(controller, mediaId, false, false, false, null);
    this.rc()?.revokeController(controller.peerId, mediaId);
  }

  stopShared(): Promise<void> {
    return this.serially(() => this.stopSharedNow());
  }

  private async stopSharedNow(): Promise<void> {
    // A controller admitted since the last one left keeps what is shared.
    if (this.controllers().length > 0) return;
    const bridge = this.videoBridge;
    this.videoBridge = null;
    this.stream = null;
    this.captureMonitorId = null;
    if (bridge !== null) await bridge.stopCapture().catch(() => undefined);
    const audio = this.audio;
    this.audio = null;
    this.soundPeers.clear();
    try {
      audio?.stop();
    } catch {
      // already stopped
    }
    // Whatever the page last heard: a switch-on still running is overtaken too.
    await this.deps.context.privacyCurtain.request(false);
    await this.quietly('set_remote_control_active', { active: false });
    await this.quietly('set_clipboard_watch_enabled', { enabled: false });
  }

  // A permission taken away stops what it allowed at once: the sound track leaves
  // the peer's connection, keys and buttons it holds down are released, and the
  // access manager's grant carries the new input rights.
  async permissionsChanged(before: HostController, after: HostController): Promise<void> {
    if (before.permissions.audio && !after.permissions.audio && this.audio !== null) {
      this.soundPeers.delete(after.peerId);
      try {
        this.deps.links.removeTrack(after.peerId, this.audio.track);
      } catch {
        // the peer's connection is gone
      }
    }
    const { mouse, keyboard } = after.permissions;
    if (mouse !== before.permissions.mouse || keyboard !== before.permissions.keyboard) {
      this.rc()?.updateRights(after.peerId, { mouseEnabled: mouse, keyboardEnabled: keyboard, gamepadEnabled: false });
    }
    if ((before.permissions.mouse && !mouse) || (before.permissions.keyboard && !keyboard)) await this.releaseHeldInput(after);
  }

  // Keys are held under the peer id (chords), the controller key (page input) and
  // the key with the sanitised media id (native-route input).
  private async releaseHeldInput(controller: HostController): Promise<void> {
    const peerId = controller.peerId;
    const mediaId = this.monitorId ?? controller.activeMonitorId;
    const ids = [peerId, controllerKey(peerId, mediaId), controllerKey(peerId, sanitizeMediaId(mediaId))];
    for (const id of ids.filter((v, i, all) => all.indexOf(v) === i)) {
      await this.quietly('release_remote_control_inputs', { controllerId: id });
    }
  }

  forgetPeer(peerId: string): void {
    this.seenCursorImages.delete(peerId);
  }

  // ---- monitor and quality ----

  async switchHostMonitor(monitorId: string): Promise<void> {
    const previous = this.monitorId;
    const oldStream = this.stream;
    this.monitorId = monitorId;
    await this.ensureHostCaptureRunning(monitorId, this.preset);
    if (this.stream !== null) {
      for (const controller of this.controllers()) {
        if (controller.mode === 'files') continue;
        if (oldStream !== null && oldStream !== this.stream) {
          // The old stream's tracks leave, the sound with them.
          this.soundPeers.delete(controller.peerId);
          try {
            this.deps.links.removeStream(controller.peerId, oldStream);
          } catch {
            // the peer never had it
          }
        }
        try {
          this.deps.links.stopNativeVideo(controller.peerId);
        } catch {
          // nothing was running
        }
        await this.offerVideo(controller.peerId);
        const moved = this.updateController(controller.peerId, { activeMonitorId: monitorId }) ?? controller;
        await this.registerNative(moved, monitorId);
        if (moved.mode === 'desktop' && previous !== null && previous !== monitorId) this.moveGrant(moved, previous, monitorId);
        this.sendControl(controller.peerId, { kind: 'monitors', monitors: this.view().localMonitors, activeMonitorId: monitorId });
      }
    }
    this.deps.context.notify();
  }

  // Page-carried input names the new monitor after a switch; the grant follows it.
  private moveGrant(controller: HostController, from: string, to: string): void {
    const rc = this.rc();
    if (rc === null) return;
    const key = controllerKey(controller.peerId, from);
    if (!rc.controllerGrants().some((g) => controllerKey(g.peerId, g.mediaId) === key)) return;
    rc.revokeController(controller.peerId, from);
    this.grant(controller, to);
  }

  async applyHostQuality(preset: unknown, fps?: unknown, bitrateKbps?: unknown): Promise<void> {
    const bridge = this.videoBridge;
    if (bridge === null || !isQualityPreset(preset)) return;
    this.preset = preset;
    const profile = QUALITY_PRESETS[preset];
    const monitorId = this.monitorId ?? 'screen:0';
    const size = captureSize(preset, this.monitor(monitorId));
    const frameRate = positive(fps) ?? profile.fps;
    await bridge.updateProfile(frameRate, size.width, size.height).catch(() => undefined);
    try {
      this.deps.links.setNativeBitrate(sanitizeMediaId(monitorId), positive(bitrateKbps) ?? profile.bitrateKbps);
    } catch {
      // no native route
    }
  }

  // ---- the access manager's adapter ----

  accessAdapter(): RemoteControlHostAdapter {
    return {
      isHostSupported: () => this.deps.inShell(),
      getScreenStream: () => (this.videoBridge !== null ? { sessionId: this.videoBridge.sessionId, cursorCaptured: true } : null),
      sendToPeer: (peerId, message) => this.sendRc(peerId, message),
      onChange: () => this.deps.context.notify(),
      setMonitorActive: async (active) => {
        if (!this.deps.inShell()) return;
        if (active) await this.quietly('set_remote_control_host_priority_enabled', { enabled: true });
        await this.quietly('set_remote_control_active', { active });
      },
      applyInput: (key, _sessionId, event) => this.dispatchHostInput(key, event),
      releaseInputs: async (key) => void (await this.quietly('release_remote_control_inputs', { controllerId: key })),
      syncNativePeer: async (peerId, mediaId, sessionId, authorized, mouseEnabled, keyboardEnabled, gamepadEnabled) =>
        void (await this.quietly('set_remote_control_native_peer', {
          peerId,
          mediaId,
          sessionId,
          authorized,
          mouseEnabled,
          keyboardEnabled,
          gamepadEnabled,
        })),
      setNativeControllerElevation: async (peerId, mediaId, enabled) =>
        void (await this.quietly('set_remote_control_controller_elevation', { controllerId: controllerKey(peerId, mediaId), enabled })),
    };
  }

  // ---- input ----

  async dispatchHostInput(key: string, event: RemoteInputEvent): Promise<RemoteInputResult | null> {
    if (!this.deps.inShell() || !this.deps.alive()) return { ...NOT_ACCEPTED };
    return this.input.dispatch(key, event);
  }

  private applyInput(key: string, event: RemoteInputEvent): Promise<unknown> {
    return this.deps.native.invoke('apply_remote_control_input', { controllerId: key, sessionId: this.sessionId(), event });
  }

  // Bytes on the payload channels "input" and "datagram".
  async handleHostBinaryRc(peerId: string, bytes: unknown): Promise<void> {
    try {
      const controller = this.controllers().find((c) => c.peerId === peerId);
      if (controller === undefined || controller.mode !== 'desktop' || !isRemoteInputFrame(bytes)) return;
      const frame = decodeRemoteInputFrame(bytes);
      if (frame === null) return;
      await this.handleHostRcPacket(peerId, controller, { type: 'input', mediaId: frame.mediaId, event: frame.event });
    } catch {
      // a peer's bytes never take the host down
    }
  }

  // A validated "pexolan-rc-v1" message of an admitted controller.
  async handleHostRcPacket(peerId: string, controller: HostController, message: ViewerRemoteControlMessage): Promise<void> {
    if (controller.mode !== 'desktop' || !isViewerRemoteControlMessage(message)) return;
    if (message.type === 'input') {
      if (MOUSE_KINDS.has(message.event.kind) && !controller.permissions.mouse) return;
      if (message.event.kind === 'key' && !controller.permissions.keyboard) return;
    }
    await this.rc()?.receiveClientPacket(message, peerId);
  }

  // ---- cursor ----

  onCursorImage(payload: unknown): void {
    if (!this.deps.alive() || !isRecord(payload)) return;
    const { imageId, pngBase64, width, height } = payload;
    if (typeof imageId !== 'string' || imageId === '' || typeof pngBase64 !== 'string' || pngBase64 === '') return;
    if (positive(width) === null || positive(height) === null) return;
    const image: CachedCursorImage = {
      imageId,
      width: width as number,
      height: height as number,
      hotX: finiteOr(payload.hotX, 0),
      hotY: finiteOr(payload.hotY, 0),
      dataUrl: `data:image/png;base64,${pngBase64}`,
      pngBase64,
    };
    this.cursorImages.put(image);
    this.sendHostCursorImageToControllers(image);
  }

  sendHostCursorImageToControllers(image: CachedCursorImage): void {
    const mediaId = this.monitorId ?? 'screen:0';
    for (const controller of this.controllers()) {
      if (controller.mode === 'files') continue;
      const seen = this.seenCursorImages.get(controller.peerId) ?? new Set<string>();
      if (seen.has(image.imageId)) continue;
      seen.add(image.imageId);
      this.seenCursorImages.set(controller.peerId, seen);
      const message: CursorImageMessage = {
        type: 'cursorImage',
        mediaId,
        imageId: image.imageId,
        width: image.width,
        height: image.height,
        hotX: image.hotX,
        hotY: image.hotY,
        pngBase64: image.pngBase64,
      };
      this.sendRc(controller.peerId, message);
    }
  }

  cachedCursorImage(imageId: string): CachedCursorImage | undefined {
    return this.cursorImages.get(imageId);
  }

  onCursorSync(payload: unknown): void {
    if (!this.deps.alive() || !isRecord(payload) || this.controllers().length === 0) return;
    if (payload.active === true && typeof payload.imageId === 'string') {
      const image = this.cursorImages.get(payload.imageId);
      if (image !== undefined) this.sendHostCursorImageToControllers(image);
    }
    this.broadcastHostCursorSync(hostCursorSyncMessage(payload, this.monitorId ?? 'screen:0'));
  }

  broadcastHostCursorSync(message: CursorSyncMessage): void {
    this.cursorSeq = (this.cursorSeq + 1) % 4294967296;
    for (const controller of this.controllers()) {
      if (controller.mode === 'files') continue;
      sendHostCursorSync(this.deps.links.payloadOf(controller.peerId), controller.peerId, message, this.cursorSeq, (json) =>
        this.deps.links.sendRc(controller.peerId, json),
      );
    }
  }

  onHostPriority(payload: unknown): void {
    if (!isRecord(payload)) return;
    this.rc()?.setHostPriorityState(payload.hostBusy === true, normalizeCursorShape(payload.cursorShape), payload.elevationBlocked === true);
  }

  // ---- control messages ----

  async handleControl(controller: HostController, message: ControlMessage): Promise<void> {
    const peerId = controller.peerId;
    switch (message.kind) {
      case 'sysAction':
        return this.handleHostSystemAction(controller, message.action as string, message.enabled as boolean | undefined);
      case 'switchMonitor':
        return this.switchHostMonitor(message.monitorId as string);
      case 'quality':
        return this.applyHostQuality(message.preset, message.fps, message.bitrateKbps);
      case 'clipboard':
        if (!controller.permissions.clipboard || !controller.clipboardSync) return;
        this.deps.context.noteClipboardWritten(message.hash as string);
        await this.quietly('write_remote_clipboard_text', { text: message.text });
        return;
      case 'chat':
      {
        // The peer's own words, shown as they came.
        const line = [controller.controllerAlias, message.text as string].join(': ');
        this.deps.showToast(line, CHAT_TOAST_MS);
      }
        return;
      case 'wolRelay':
        await this.quietly('send_wol_packet', { macAddress: message.macAddress, broadcastIp: message.broadcastIp ?? null });
        return;
      case 'systemVolume': {
        // Only a controller that drives the desktop changes the host's sound.
        if (controller.mode !== 'desktop') return;
        const state = await this.quietly('system_volume_control', { action: message.action, level: message.level ?? null });
        if (isRecord(state)) this.sendControl(peerId, { kind: 'systemVolumeState', level: state.level, muted: state.muted });
        return;
      }
      case 'powerTimer': {
        // A forced shutdown or restart is a desktop controller's action only.
        if (controller.mode !== 'desktop') return;
        const state = await this.quietly('schedule_system_power', { action: message.action, delaySeconds: message.delaySeconds ?? null });
        if (isRecord(state)) {
          this.sendControl(peerId, {
            kind: 'powerTimerState',
            active: state.active === true,
            action: state.action ?? null,
            remainingSeconds: state.remainingSeconds ?? null,
            targetEpochMs: state.targetEpochMs ?? null,
          });
        }
        return;
      }
      default:
        return;
    }
  }

  async handleHostSystemAction(controller: HostController, action: string, enabled?: boolean): Promise<void> {
    if (!this.deps.inShell() || controller.mode !== 'desktop') return;
    const peerId = controller.peerId;
    const elevationId = controllerKey(peerId, this.monitorId ?? 'screen:0');
    switch (action) {
      case 'lockWorkstation':
        await this.quietly('lock_windows_workstation');
        return;
      case 'privacyCurtain': {
        const curtain = this.deps.context.privacyCurtain;
        const wanted = typeof enabled === 'boolean' ? enabled : !curtain.wanted;
        // A controller that left meanwhile asks for nothing any more.
        if (wanted && !this.controllers().some((c) => c.peerId === peerId)) return;
        const result = await curtain.request(wanted);
        const current = this.controllers().find((c) => c.peerId === peerId);
        if (current === undefined) return;
        this.sendControl(peerId, {
          kind: 'permissions',
          permissions: { ...current.permissions },
          privacyCurtainActive: result,
          elevationEnabled: this.view().startupState.isElevated || current.elevationEnabled,
        });
        this.deps.context.notify();
        return;
      }
      case 'requestElevation': {
        const ready = (await this.quietly('enable_remote_control_elevation')) === true;
        const changed = this.updateController(peerId, { elevationEnabled: ready }) ?? controller;
        if (ready) await this.quietly('set_remote_control_controller_elevation', { controllerId: elevationId, enabled: true });
        this.sendControl(peerId, { kind: 'permissions', permissions: { ...changed.permissions }, elevationEnabled: ready });
        this.deps.context.notify();
        return;
      }
      case 'cancelElevation':
        this.updateController(peerId, { elevationEnabled: false });
        await this.quietly('set_remote_control_controller_elevation', { controllerId: elevationId, enabled: false });
        return;
      case 'releaseKeys':
        return this.releaseHeldInput(controller);
      case 'ctrlAltDel':
      case 'taskManager':
      case 'winRun':
        return this.pressChord(controller, KEY_CHORDS[action]);
      default:
        return;
    }
  }

  private async pressChord(controller: HostController, keys: readonly ChordKey[]): Promise<void> {
    if (!controller.permissions.keyboard) return;
    const steps = [...keys.map((k) => ({ ...k, down: true })), ...[...keys].reverse().map((k) => ({ ...k, down: false }))];
    for (const step of steps) {
      await this.quietly('apply_remote_control_input', {
        controllerId: controller.peerId,
        sessionId: this.sessionId(),
        event: { kind: 'key', code: step.code, key: step.key, vk: step.vk, down: step.down },
      });
    }
  }
}
