// The input capture of one viewer session on the shown video: it decides when the
// viewer's pointer, wheel, keys and gamepads drive the host, turns their events
// into remote input events, paces pointer motion, locks the mouse (the browser's
// pointer lock, or in the desktop shell the native raw mouse lock), confines the
// local cursor to the video while a drag is under way (shell), forwards the
// native keyboard hook's keys in immersive mode, and lets go of everything held
// when capture ends. The page's elements and the shell are reached through
// `CaptureEnv`, so that the rules run the same under tests and in the page.

import { immersiveKeySends, type ImmersiveKeyEvent } from './immersive_keys';
import { GamepadForwarder, type PolledPad } from './gamepad_forwarder';
import { applyKeyRemap, matchesShortcut, type InputBindings } from './input_bindings';
import { PointerPacer } from './pointer_pacer';
import type { CursorImage, MouseButtonName, RemoteInputEvent } from './remote_control_messages';
import type { CursorSyncState, ViewerControlState } from './viewer_sessions';

export const OVERLAY_CLASSES = ['remote-control-floating-overlay', 'remote-control-elevation-banner', 'modal-backdrop', 'chat-file-toasts'];
const OVERLAY_ONLY = ['remote-control-floating-overlay', 'remote-control-elevation-banner'];
const BUTTONS: readonly MouseButtonName[] = ['left', 'middle', 'right', 'x1', 'x2'];
const WHEEL_UNITS = [1, 32, 400];
// Pointer pacing and native raw motion are summarised in the log at most this often.
export const INPUT_SUMMARY_INTERVAL_MS = 10_000;

// The five operations of the session controller the capture needs.
export interface RemoteControlInterface {
  sendRemoteControlInput(sessionId: string, event: RemoteInputEvent): void;
  toggleRemoteControlRequest(sessionId: string): void;
  requestRemoteControlElevation(sessionId: string): void;
  cancelRemoteControlElevation(sessionId: string): void;
  stopRemoteControlViewer(sessionId: string): void;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// An event target as the rules look at it: an element answers `closest`.
export type TargetLike = unknown;

function closest(target: TargetLike, selector: string): boolean {
  const element = target as { closest?: unknown } | null;
  if (element === null || typeof element !== 'object' || typeof element.closest !== 'function') return false;
  return (element.closest as (s: string) => unknown).call(element, selector) != null;
}

export interface CaptureEnv {
  inShell: boolean;
  now(): number;
  bindings(): InputBindings;
  // The video's natural size fitted into its element's box, in client pixels.
  videoBox(): { box: Rect; naturalWidth: number; naturalHeight: number } | null;
  // The target lies inside the container.
  inContainer(target: TargetLike): boolean;
  pageVisible(): boolean;
  focusContainer(): void;
  // Browser pointer lock of the container.
  holdsPointerLock(): boolean;
  requestPointerLock(options?: { unadjustedMovement: boolean }): Promise<void>;
  exitPointerLock(): void;
  setPointerCapture(pointerId: number): void;
  releasePointerCapture(pointerId: number): void;
  // Shell commands (only used in the shell).
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // The document is shown in full screen.
  fullscreen(): boolean;
  // Takes (true) or gives back (false) the key "Escape" through the browser's
  // keyboard lock, so that in full screen it reaches the host instead of ending it.
  lockEscapeKey(lock: boolean): void;
  // An INFO log line of the page.
  logInfo(target: string, message: string, detail: Record<string, unknown>): void;
  // Changes that the view shows (cursor, flags).
  changed(): void;
}

export interface CaptureInputs {
  sessionId: string;
  controlling: boolean;
  viewerControl: ViewerControlState;
  cursorSync: CursorSyncState | null;
  cursorImages: Record<string, CursorImage>;
}

export interface PointerLike {
  clientX: number;
  clientY: number;
  movementX?: number;
  movementY?: number;
  pointerId?: number;
  button?: number;
  target: TargetLike;
  preventDefault?(): void;
  stopPropagation?(): void;
}

export interface WheelLike extends PointerLike {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
}

export interface KeyEventLike {
  code: string;
  key: string;
  repeat?: boolean;
  ctrlKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  target: TargetLike;
  preventDefault?(): void;
  stopPropagation?(): void;
}

export type LockMode = 'auto' | 'locked' | 'unlocked';

const inside = (target: TargetLike, classes: readonly string[]): boolean => classes.some((c) => closest(target, `.${c}`));

const TEXT_FIELDS = 'input:not([type="checkbox"]):not([type="radio"]):not([type="range"]), textarea, select, [contenteditable="true"]';

export function isTextField(target: TargetLike): boolean {
  return closest(target, TEXT_FIELDS);
}

const isTextFieldOrOverlay = (target: TargetLike): boolean => isTextField(target) || inside(target, OVERLAY_ONLY);

const stop = (event: { preventDefault?(): void; stopPropagation?(): void }): void => {
  event.preventDefault?.();
  event.stopPropagation?.();
};

// The shown video inside its element (object-fit contain), none when too small.
export function shownVideoRect(box: Rect, naturalWidth: number, naturalHeight: number): Rect | null {
  let rect = box;
  if (naturalWidth > 0 && naturalHeight > 0 && box.width > 0 && box.height > 0) {
    const scale = Math.min(box.width / naturalWidth, box.height / naturalHeight);
    const width = naturalWidth * scale;
    const height = naturalHeight * scale;
    rect = { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
  }
  return rect.width < 2 || rect.height < 2 ? null : rect;
}

// Per session slot: whether immersive mode was on, and the forwarded gamepads.
const immersiveSlots = new Set<string>();
const gamepadSlots = new Map<string, GamepadForwarder>();
// The immersive registrations of live instances, and the last aggregate sent.
const immersiveRegistry = new Map<number, { engaged: boolean; hoverActive: boolean }>();
let immersiveSent = { enabled: false, hoverActive: false };
let immersiveChain: Promise<unknown> = Promise.resolve();
let nextInstance = 1;

export function cursorCssFor(inputs: CaptureInputs): string {
  const sync = inputs.cursorSync;
  const shape = sync !== null && sync.active ? sync.cursorShape : inputs.viewerControl.cursorShape;
  const image = sync !== null && sync.imageId !== '' ? inputs.cursorImages[sync.imageId] : undefined;
  return image === undefined ? shape : `url("${image.dataUrl}") ${image.hotX} ${image.hotY}, ${shape}`;
}

export class InputCapture {
  private inputs: CaptureInputs;
  private readonly instance = nextInstance++;
  immersive = false;
  pointerLocked = false;
  pointerInside = false;
  hovered = false;
  overlayHovered = false;
  menuOpen = false;
  textFocused = false;
  windowFocused = true;
  mode: LockMode = 'auto';
  readonly heldButtons = new Set<MouseButtonName>();
  readonly heldKeys = new Set<string>();
  private sentSinceRelease = false;
  private clipSet = false;
  private pointerCaptureId: number | null = null;
  private suppressRelock = false;
  private selfExit = false;
  private lockGeneration = 0;
  private lockRequested = false;
  // A browser pointer-lock request (with its retry) is under way.
  private browserRequest = false;
  private wasActive = false;
  private escapeLocked = false;
  private pointerSummaryAt: number;
  private rawSummaryAt: number;
  private rawMovesSent = 0;
  private readonly pacer: PointerPacer;

  constructor(
    private readonly env: CaptureEnv,
    private readonly controller: RemoteControlInterface,
    inputs: CaptureInputs,
  ) {
    this.inputs = inputs;
    this.pacer = new PointerPacer({
      now: () => env.now(),
      sendMove: (p) => this.send({ kind: 'mouseMove', x: p.x, y: p.y }),
      sendDelta: (dx, dy) => this.send({ kind: 'mouseDelta', dx, dy }),
    });
    this.pointerSummaryAt = env.now();
    this.rawSummaryAt = env.now();
    this.immersive = immersiveSlots.has(inputs.sessionId);
    this.update(inputs);
  }

  // ---- derived flags ----

  get active(): boolean {
    return this.inputs.controlling && this.inputs.viewerControl.status === 'active';
  }

  get hostBusy(): boolean {
    return this.active && (this.inputs.viewerControl.hostBusy || this.inputs.cursorSync?.hostBusy === true);
  }

  get elevationBlocked(): boolean {
    const vc = this.inputs.viewerControl;
    return this.active && !vc.adminEnabled && (vc.elevationBlocked || this.inputs.cursorSync?.elevationBlocked === true);
  }

  get hostMouseLocked(): boolean {
    const sync = this.inputs.cursorSync;
    return sync !== null && sync.active && sync.mouseLocked;
  }

  get lockWanted(): boolean {
    return this.mode === 'locked' || (this.mode === 'auto' && this.hostMouseLocked);
  }

  get mouseEnabled(): boolean {
    return this.inputs.viewerControl.mouseEnabled;
  }

  get keyboardEnabled(): boolean {
    return this.inputs.viewerControl.keyboardEnabled;
  }

  lockAllowed(withOverlay = true): boolean {
    return (
      this.active &&
      !this.hostBusy &&
      this.mouseEnabled &&
      this.windowFocused &&
      (!withOverlay || (!this.overlayHovered && !this.menuOpen)) &&
      this.lockWanted
    );
  }

  private get holding(): boolean {
    return this.heldButtons.size > 0 || this.heldKeys.size > 0;
  }

  get cursorCss(): string {
    const vc = this.inputs.viewerControl;
    if (!this.active || this.hostBusy || this.overlayHovered || this.menuOpen || !vc.mouseEnabled) return '';
    if (this.pointerLocked) return 'none';
    return this.pointerInside || this.holding ? cursorCssFor(this.inputs) : '';
  }

  // ---- inputs from the view ----

  update(inputs: CaptureInputs): void {
    const hostWasBusy = this.hostBusy;
    const hostHeld = this.hostMouseLocked;
    this.inputs = inputs;
    if (this.wasActive && !this.active) this.deactivate();
    this.wasActive = this.active;
    if (!this.active) return;
    if (hostHeld && !this.hostMouseLocked && this.mode === 'unlocked') this.mode = 'auto';
    if (this.hostBusy && !hostWasBusy) this.releaseEverything();
    this.gamepadsAllowed();
    this.followLock();
    this.syncImmersive();
  }

  private send(event: RemoteInputEvent): void {
    if (event.kind !== 'releaseAll') this.sentSinceRelease = true;
    this.controller.sendRemoteControlInput(this.inputs.sessionId, event);
  }

  // ---- positions ----

  private videoRect(): Rect | null {
    const video = this.env.videoBox();
    return video === null ? null : shownVideoRect(video.box, video.naturalWidth, video.naturalHeight);
  }

  private position(event: { clientX: number; clientY: number }, clamped: boolean): { x: number; y: number } | null {
    const rect = this.videoRect();
    if (rect === null) return null;
    let x = (event.clientX - rect.left) / rect.width;
    let y = (event.clientY - rect.top) / rect.height;
    if (clamped) {
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    } else if (x < 0 || x > 1 || y < 0 || y > 1) {
      return null;
    }
    return { x, y };
  }

  private onSurface(target: TargetLike): boolean {
    return this.env.inContainer(target) && !inside(target, OVERLAY_CLASSES);
  }

  // ---- the lock ----

  private engageLock(): void {
    if (!this.lockAllowed()) return;
    if (this.env.inShell) {
      const rect = this.videoRect();
      if (rect === null) return;
      const generation = ++this.lockGeneration;
      this.lockRequested = true;
      void this.env
        .invoke('set_remote_control_mouse_lock', { enabled: true, rect: { left: rect.left, top: rect.top, width: rect.width, height: rect.height } })
        .then((answer) => {
          if (generation !== this.lockGeneration || !this.lockRequested) {
            if (answer === true) void this.env.invoke('set_remote_control_mouse_lock', { enabled: false, rect: null }).catch(() => undefined);
            return;
          }
          this.pointerLocked = answer === true;
          if (this.pointerLocked) {
            this.pointerInside = true;
            this.clipSet = false;
            this.pacer.reset();
          }
          this.syncEscapeLock();
          this.env.changed();
        })
        .catch(() => undefined);
      return;
    }
    if (this.suppressRelock || this.env.holdsPointerLock() || this.browserRequest) return;
    this.browserRequest = true;
    void this.env
      .requestPointerLock({ unadjustedMovement: true })
      .catch(() => {
        if (this.lockAllowed() && !this.suppressRelock && !this.env.holdsPointerLock()) {
          return this.env.requestPointerLock().catch(() => undefined);
        }
        return undefined;
      })
      .finally(() => void (this.browserRequest = false));
  }

  releaseLock(): void {
    if (this.env.inShell) {
      const had = this.lockRequested || this.pointerLocked;
      this.lockRequested = false;
      this.lockGeneration += 1;
      this.pointerLocked = false;
      this.pacer.reset();
      if (had) void this.env.invoke('set_remote_control_mouse_lock', { enabled: false, rect: null }).catch(() => undefined);
      this.syncEscapeLock();
      return;
    }
    if (this.env.holdsPointerLock()) {
      this.selfExit = true;
      this.env.exitPointerLock();
    }
  }

  private followLock(): void {
    if (!this.lockAllowed()) {
      if (!this.hostMouseLocked && this.mode !== 'locked') this.suppressRelock = false;
      if (this.pointerLocked || this.lockRequested || this.env.holdsPointerLock()) this.releaseLock();
      return;
    }
    if (this.env.inShell) {
      if (!this.lockRequested && !this.pointerLocked) this.engageLock();
      return;
    }
    if (!this.suppressRelock && !this.pointerLocked && (this.pointerInside || this.mode === 'locked')) this.engageLock();
  }

  // The video element or the window changed size: the native lock takes the new
  // rectangle.
  onResize(): void {
    if (this.env.inShell && this.pointerLocked && this.lockAllowed()) this.engageLock();
  }

  // The browser's pointer lock came or went.
  onPointerLockChange(): void {
    const locked = this.env.holdsPointerLock();
    const had = this.pointerLocked;
    this.pointerLocked = locked;
    if (locked) {
      this.suppressRelock = false;
      this.pointerInside = true;
    } else if (had) {
      if (this.selfExit) this.selfExit = false;
      else {
        this.suppressRelock = true;
        if (this.mode === 'locked' && !this.hostMouseLocked) this.mode = 'auto';
      }
    }
    this.pacer.reset();
    this.updateClip();
    this.env.changed();
  }

  // ---- releasing ----

  releaseEverything(): void {
    this.heldButtons.clear();
    this.heldKeys.clear();
    this.releaseCapture();
    this.removeClip();
    if (this.sentSinceRelease) {
      this.pacer.reset();
      this.sentSinceRelease = false;
      this.send({ kind: 'releaseAll' });
    } else {
      this.pacer.reset();
    }
    this.env.changed();
  }

  private releaseCapture(): void {
    if (this.pointerCaptureId === null) return;
    const id = this.pointerCaptureId;
    this.pointerCaptureId = null;
    try {
      this.env.releasePointerCapture(id);
    } catch {
      // already released by the browser
    }
  }

  // ---- cursor clip (shell) ----

  private updateClip(): void {
    if (!this.env.inShell) return;
    const wanted =
      this.active && !this.pointerLocked && !this.hostBusy && this.windowFocused && this.env.pageVisible() && !this.overlayHovered && this.holding;
    const rect = wanted ? this.videoRect() : null;
    if (rect !== null && !this.clipSet) {
      this.clipSet = true;
      void this.env.invoke('set_remote_control_cursor_clip', { rect }).catch(() => undefined);
    } else if (rect === null) {
      this.removeClip();
    }
  }

  private removeClip(): void {
    if (!this.clipSet) return;
    this.clipSet = false;
    void this.env.invoke('set_remote_control_cursor_clip', { rect: null }).catch(() => undefined);
  }

  // ---- pointer ----

  onPointerMove(event: PointerLike): void {
    if (!this.active) return;
    const visible = this.env.pageVisible();
    this.hovered = this.onSurface(event.target) && visible && !this.overlayHovered;
    if (this.pointerLocked) {
      if (this.env.inShell || !this.windowFocused || !visible) return;
      this.pointerInside = true;
      if (this.hostBusy || !this.mouseEnabled || this.overlayHovered) return;
      this.pacer.delta(event.movementX ?? 0, event.movementY ?? 0);
      this.summarisePointer();
      return;
    }
    let position: { x: number; y: number } | null;
    if (this.holding) {
      if (!this.windowFocused) return;
      position = this.position(event, true);
    } else {
      if (!this.hovered) {
        this.pointerOut();
        return;
      }
      position = this.position(event, false);
      if (position === null) {
        this.pointerInside = false;
        this.env.changed();
        return;
      }
    }
    if (position === null) return;
    const entered = !this.pointerInside;
    this.pointerInside = true;
    if (entered) this.env.changed();
    if (this.env.inShell) this.followLock();
    if (this.hostBusy || !this.mouseEnabled) return;
    this.pacer.move(position);
    this.summarisePointer();
  }

  private summarisePointer(): void {
    const now = this.env.now();
    if (now - this.pointerSummaryAt < INPUT_SUMMARY_INTERVAL_MS) return;
    if (this.pacer.movesSent === 0 && this.pacer.movesCoalesced === 0) return;
    this.env.logInfo('remoteControl.inputPerf', 'Viewer pointer pacing summary', {
      slotPeerId: this.inputs.sessionId,
      movesSent: this.pacer.movesSent,
      movesCoalesced: this.pacer.movesCoalesced,
    });
    this.pacer.movesSent = 0;
    this.pacer.movesCoalesced = 0;
    this.pointerSummaryAt = now;
  }

  // The pointer left the capture surface.
  onPointerLeave(): void {
    this.hovered = false;
    this.pointerOut();
  }

  private pointerOut(): void {
    if (this.holding) return;
    const was = this.pointerInside;
    this.pointerInside = false;
    if (!this.pointerLocked) this.releaseEverything();
    else if (was) this.env.changed();
  }

  onPointerDown(event: PointerLike): void {
    if (!this.active) return;
    if (this.pointerLocked) {
      if (this.lockAllowed()) this.suppressRelock = false;
      return;
    }
    if (!this.onSurface(event.target) || this.overlayHovered || this.position(event, false) === null) return;
    if (this.lockAllowed()) {
      this.suppressRelock = false;
      this.engageLock();
    }
    if (!this.pointerLocked && event.pointerId !== undefined) {
      try {
        this.env.setPointerCapture(event.pointerId);
        this.pointerCaptureId = event.pointerId;
      } catch {
        // the pointer is gone
      }
    }
  }

  onMouseDown(event: PointerLike): void {
    if (!this.active) return;
    const button = BUTTONS[event.button ?? -1];
    let position: { x: number; y: number } | null = null;
    if (!this.pointerLocked) {
      if (!this.onSurface(event.target) || this.overlayHovered) return;
      position = this.position(event, false);
      if (position === null) return;
      this.engageLock();
    }
    stop(event);
    this.env.focusContainer();
    this.pointerInside = true;
    if (this.hostBusy || !this.mouseEnabled || button === undefined) return;
    this.pacer.flush();
    this.heldButtons.add(button);
    this.updateClip();
    this.send(position === null || this.pointerLocked ? { kind: 'mouseButton', button, down: true } : { kind: 'mouseButton', button, down: true, ...position });
    this.env.changed();
  }

  onMouseUp(event: PointerLike): void {
    if (!this.active) return;
    const button = BUTTONS[event.button ?? -1];
    const held = button !== undefined && this.heldButtons.delete(button);
    if (this.heldButtons.size === 0) this.releaseCapture();
    this.updateClip();
    const over = this.onSurface(event.target) && !this.overlayHovered;
    if ((held || over || this.pointerLocked) && button !== undefined && !this.hostBusy && this.mouseEnabled) {
      stop(event);
      this.pacer.flush();
      const position = this.pointerLocked ? null : this.position(event, held);
      this.send(position === null ? { kind: 'mouseButton', button, down: false } : { kind: 'mouseButton', button, down: false, ...position });
    }
    if (!this.pointerLocked && !this.holding && this.position(event, false) === null) {
      this.pointerInside = false;
      this.env.changed();
    }
  }

  onContextMenu(event: PointerLike): void {
    if (!this.active) return;
    if (this.pointerLocked || (this.onSurface(event.target) && !this.overlayHovered) || this.holding) event.preventDefault?.();
  }

  onWheel(event: WheelLike): void {
    if (!this.active) return;
    let position: { x: number; y: number } | null = null;
    if (!this.pointerLocked) {
      if (!this.onSurface(event.target) || this.overlayHovered) return;
      position = this.position(event, false);
      if (position === null) return;
    }
    stop(event);
    if (this.hostBusy || !this.mouseEnabled) return;
    const unit = WHEEL_UNITS[event.deltaMode] ?? 1;
    const wheel = { kind: 'mouseWheel' as const, deltaX: event.deltaX * unit, deltaY: event.deltaY * unit };
    this.send(position === null ? wheel : { ...wheel, ...position });
  }

  // ---- keys ----

  onKey(event: KeyEventLike, down: boolean): void {
    if (!this.active) return;
    const bindings = this.env.bindings();
    const mapped = applyKeyRemap(bindings.keyRemaps, event.code, event.key, undefined);
    const code = mapped.code ?? event.code;
    const key = mapped.key ?? event.key;
    const id = code || key;
    const textField = isTextField(event.target);
    if (down && !event.repeat && this.windowFocused && !textField && (this.pointerLocked || this.pointerInside || this.immersive)) {
      if (this.shortcut(event)) {
        stop(event);
        return;
      }
    }
    if (!this.keyboardEnabled || this.hostBusy || !this.windowFocused) return;
    const releaseOfHeld = !down && this.heldKeys.has(id);
    const engagedHere = this.pointerLocked || this.pointerInside || this.holding || (this.immersive && !textField);
    const overlayOnly = this.overlayHovered && !this.immersive && !this.holding && !this.pointerLocked;
    const targetFree = this.immersive ? !textField : !isTextFieldOrOverlay(event.target);
    if (!releaseOfHeld && !(engagedHere && !overlayOnly && targetFree)) return;
    stop(event);
    if (down && code !== 'Escape' && !this.suppressRelock && !this.pointerLocked && !isTextFieldOrOverlay(event.target)) this.engageLock();
    if (down) this.heldKeys.add(id);
    else this.heldKeys.delete(id);
    this.updateClip();
    this.send({
      kind: 'key',
      code,
      key,
      down,
      repeat: event.repeat === true,
      ctrlKey: event.ctrlKey === true,
      altKey: event.altKey === true,
      metaKey: event.metaKey === true,
    });
  }

  private shortcut(event: { code: string; ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean }): boolean {
    const { shortcuts } = this.env.bindings();
    if (matchesShortcut(event, shortcuts.toggleMouseLock)) {
      if (this.pointerLocked) this.releaseEverything();
      this.toggleManualMouseLock();
      return true;
    }
    if (matchesShortcut(event, shortcuts.toggleImmersive)) {
      this.toggleImmersive();
      return true;
    }
    if (matchesShortcut(event, shortcuts.exitRemoteControl)) {
      this.exit();
      return true;
    }
    return false;
  }

  // A key from the native keyboard hook (shell, immersive mode).
  onImmersiveKey(event: ImmersiveKeyEvent): void {
    if (!this.active || !this.keyboardEnabled || this.hostBusy || this.textFocused) return;
    if (!(this.immersive || this.pointerInside || this.hovered || this.holding)) return;
    if (event.down && this.shortcut(event)) return;
    for (const send of immersiveKeySends(this.heldKeys, event, this.env.bindings().keyRemaps)) this.send(send);
    this.updateClip();
  }

  // A raw mouse delta from the native mouse lock (shell).
  onRawDelta(payload: { dx?: unknown; dy?: unknown }): void {
    if (!this.active || !this.pointerLocked || this.hostBusy || !this.mouseEnabled) return;
    if (!this.windowFocused || !this.env.pageVisible() || this.overlayHovered || this.menuOpen) return;
    const whole = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0);
    const dx = whole(payload.dx);
    const dy = whole(payload.dy);
    if (dx === 0 && dy === 0) return;
    this.send({ kind: 'mouseDelta', dx, dy });
    this.rawMovesSent += 1;
    const now = this.env.now();
    if (now - this.rawSummaryAt < INPUT_SUMMARY_INTERVAL_MS) return;
    this.env.logInfo('remoteControl.rawDelta', 'Native raw mouse delta summary', { slotPeerId: this.inputs.sessionId, rawMovesSent: this.rawMovesSent });
    this.rawMovesSent = 0;
    this.rawSummaryAt = now;
  }

  onRawLockLost(): void {
    this.lockRequested = false;
    this.lockGeneration += 1;
    this.pointerLocked = false;
    this.pacer.reset();
    if (!this.hostMouseLocked && this.mode === 'locked') this.mode = 'auto';
    this.updateClip();
    this.syncEscapeLock();
    this.env.changed();
  }

  // The document entered or left full screen.
  onFullscreenChange(): void {
    this.syncEscapeLock();
  }

  // ---- window ----

  onBlur(): void {
    this.windowFocused = false;
    this.hovered = false;
    this.pointerInside = false;
    this.releaseLock();
    this.releaseEverything();
    this.gamepadsAllowed();
    this.syncImmersive();
  }

  onFocus(): void {
    this.windowFocused = this.env.pageVisible();
    this.followLock();
    this.syncImmersive();
    this.env.changed();
  }

  onVisibilityChange(focused: boolean): void {
    if (this.env.pageVisible() && focused) this.onFocus();
    else this.onBlur();
  }

  setTextFocused(focused: boolean): void {
    this.textFocused = focused;
    this.gamepadsAllowed();
    this.syncImmersive();
  }

  // ---- the view's actions ----

  toggleRequest(): void {
    if (this.inputs.controlling) this.controller.toggleRemoteControlRequest(this.inputs.sessionId);
  }

  requestAdmin(): void {
    if (this.active) this.controller.requestRemoteControlElevation(this.inputs.sessionId);
  }

  cancelAdmin(): void {
    if (this.active) this.controller.cancelRemoteControlElevation(this.inputs.sessionId);
  }

  exit(): void {
    this.releaseLock();
    this.releaseEverything();
    immersiveSlots.delete(this.inputs.sessionId);
    this.immersive = false;
    this.mode = 'auto';
    this.menuOpen = false;
    this.pointerInside = false;
    this.overlayHovered = false;
    this.syncImmersive();
    this.controller.stopRemoteControlViewer(this.inputs.sessionId);
    this.env.changed();
  }

  toggleImmersive(): void {
    this.immersive = !this.immersive;
    if (this.immersive) {
      immersiveSlots.add(this.inputs.sessionId);
      this.env.focusContainer();
    } else {
      immersiveSlots.delete(this.inputs.sessionId);
    }
    this.syncImmersive();
    this.env.changed();
  }

  toggleManualMouseLock(): void {
    const wanted = this.lockWanted;
    this.mode = wanted && this.hostMouseLocked ? 'unlocked' : wanted ? 'auto' : 'locked';
    if (this.mode === 'locked') {
      this.suppressRelock = false;
      this.menuOpen = false;
      this.overlayHovered = false;
      this.pointerInside = true;
      this.env.focusContainer();
      if (this.lockAllowed(false)) this.engageLock();
    } else {
      this.releaseLock();
    }
    this.env.changed();
  }

  setOverlayHovered(hovered: boolean): void {
    this.overlayHovered = hovered;
    if (hovered) this.releaseEverything();
    this.followLock();
    this.env.changed();
  }

  setOverlayMenuOpen(open: boolean): void {
    this.menuOpen = open;
    this.gamepadsAllowed();
    this.followLock();
    this.syncImmersive();
    this.env.changed();
  }

  // ---- gamepads ----

  private gamepads(): GamepadForwarder {
    let forwarder = gamepadSlots.get(this.inputs.sessionId);
    if (forwarder === undefined) {
      const sessionId = this.inputs.sessionId;
      forwarder = new GamepadForwarder((event) => this.controller.sendRemoteControlInput(sessionId, event));
      gamepadSlots.set(sessionId, forwarder);
    }
    return forwarder;
  }

  // Whether gamepads are forwarded now; stops or pauses them otherwise.
  private gamepadsAllowed(): boolean {
    if (!this.active || !this.inputs.viewerControl.gamepadEnabled) {
      gamepadSlots.get(this.inputs.sessionId)?.stop();
      gamepadSlots.delete(this.inputs.sessionId);
      return false;
    }
    if (!this.windowFocused || this.textFocused || this.menuOpen) {
      gamepadSlots.get(this.inputs.sessionId)?.pause();
      return false;
    }
    return true;
  }

  // One animation frame's poll of the browser's pads.
  pollGamepads(pads: readonly (PolledPad | null)[]): void {
    if (this.gamepadsAllowed()) this.gamepads().poll(pads, this.env.bindings());
  }

  onGamepadDisconnected(index: number): void {
    gamepadSlots.get(this.inputs.sessionId)?.disconnect(index);
  }

  // ---- immersive mode (shell) ----

  get immersiveEngaged(): boolean {
    return (
      this.active &&
      this.immersive &&
      !this.menuOpen &&
      !this.textFocused &&
      (this.windowFocused || ((this.hovered || this.pointerInside) && !this.overlayHovered))
    );
  }

  private syncImmersive(): void {
    if (!this.env.inShell) return;
    const engaged = this.immersiveEngaged;
    const hoverActive = engaged && (this.hovered || this.pointerInside) && !this.overlayHovered;
    immersiveRegistry.set(this.instance, { engaged, hoverActive });
    this.sendImmersive();
    this.syncEscapeLock();
  }

  // In full screen, while immersive mode is engaged or the native lock holds the
  // mouse of a focused active session, "Escape" is the host's, not the browser's.
  private syncEscapeLock(ending = false): void {
    if (!this.env.inShell) return;
    const wanted =
      !ending && this.env.fullscreen() && (this.immersiveEngaged || (this.active && this.windowFocused && this.pointerLocked));
    if (wanted === this.escapeLocked) return;
    this.escapeLocked = wanted;
    this.env.lockEscapeKey(wanted);
  }

  private sendImmersive(): void {
    const all = [...immersiveRegistry.values()];
    const next = { enabled: all.some((r) => r.engaged), hoverActive: all.some((r) => r.engaged && r.hoverActive) };
    if (next.enabled === immersiveSent.enabled && next.hoverActive === immersiveSent.hoverActive) return;
    immersiveSent = next;
    const env = this.env;
    immersiveChain = immersiveChain.then(() => env.invoke('set_remote_control_immersive', next)).catch(() => undefined);
  }

  // ---- ending ----

  // Active turned off: no "releaseAll" on this path.
  private deactivate(): void {
    this.releaseLock();
    immersiveSlots.delete(this.inputs.sessionId);
    this.immersive = false;
    this.heldButtons.clear();
    this.heldKeys.clear();
    this.releaseCapture();
    this.pacer.reset();
    this.removeClip();
    this.pointerInside = false;
    this.hovered = false;
    this.overlayHovered = false;
    this.menuOpen = false;
    this.mode = 'auto';
    this.suppressRelock = false;
    this.sentSinceRelease = false;
    this.gamepadsAllowed();
    this.syncImmersive();
  }

  // The instance ends (the view goes away).
  dispose(): void {
    if (this.active) {
      this.releaseLock();
      this.releaseEverything();
    }
    this.removeClip();
    this.pacer.cancel();
    immersiveRegistry.delete(this.instance);
    if (this.env.inShell) this.sendImmersive();
    this.syncEscapeLock(true);
  }
}
