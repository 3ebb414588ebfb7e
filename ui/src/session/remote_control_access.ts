// The host's bookkeeping of who may drive which shared screen: pending requests for
// control, granted controllers with their input rights, pending requests for
// administrator input, and the host-priority state. It answers the viewers'
// "pexolan-rc-v1" messages and reaches the native side only through its adapter.

import {
  normalizeCursorShape,
  type CursorShape,
  type HostRemoteControlMessage,
  type RemoteInputEvent,
  type ViewerRemoteControlMessage,
} from './remote_control_messages';

export interface ScreenStream {
  sessionId: string;
  cursorCaptured: boolean;
}

export interface RemoteInputResult {
  accepted: boolean;
  hostBusy: boolean;
  elevationBlocked?: boolean;
}

export interface InputRights {
  mouseEnabled: boolean;
  keyboardEnabled: boolean;
  gamepadEnabled: boolean;
}

// Supplied by the owner (the host side of the session controller). Calls whose
// result is not awaited have their failures ignored.
export interface RemoteControlHostAdapter {
  isHostSupported(): boolean;
  getScreenStream(mediaId: string): ScreenStream | null | undefined;
  sendToPeer(peerId: string, message: HostRemoteControlMessage): void;
  onChange(): void;
  setMonitorActive(active: boolean): Promise<void> | void;
  // Nothing when the event was only held back.
  applyInput(controllerKey: string, sessionId: string, event: RemoteInputEvent): Promise<RemoteInputResult | null | undefined>;
  releaseInputs(controllerKey: string | null): Promise<void> | void;
  syncNativePeer(
    peerId: string,
    mediaId: string,
    sessionId: string | null,
    authorized: boolean,
    mouseEnabled: boolean,
    keyboardEnabled: boolean,
    gamepadEnabled: boolean,
  ): Promise<void> | void;
  setNativeControllerElevation(peerId: string, mediaId: string, enabled: boolean): Promise<void> | void;
}

export interface PendingRequest {
  id: string;
  peerId: string;
  mediaId: string;
  createdAt: number;
}

export interface ControllerGrant extends InputRights {
  peerId: string;
  mediaId: string;
  adminEnabled: boolean;
  connectedAt: number;
}

export type RevokeReason = 'revoked' | 'stream-ended' | 'unsupported';

// The controller key: peer id, a colon and the media id as the messages name it.
export function controllerKey(peerId: string, mediaId: string): string {
  return `${peerId}:${mediaId}`;
}

const MOUSE_KINDS: ReadonlySet<string> = new Set(['mouseMove', 'mouseDelta', 'mouseButton', 'mouseWheel']);
const GAMEPAD_KINDS: ReadonlySet<string> = new Set(['gamepadState', 'gamepadDisconnect']);

function allowedBy(grant: ControllerGrant, event: RemoteInputEvent): boolean {
  if (MOUSE_KINDS.has(event.kind)) return grant.mouseEnabled;
  if (event.kind === 'key') return grant.keyboardEnabled;
  if (GAMEPAD_KINDS.has(event.kind)) return grant.gamepadEnabled;
  return event.kind === 'releaseAll';
}

// Runs an adapter call whose outcome nobody waits for; a throw or a rejection is dropped.
function ignoringFailure(call: () => Promise<void> | void): void {
  try {
    void Promise.resolve(call()).catch(() => undefined);
  } catch {
    // the native side's failure changes nothing here
  }
}

export class RemoteControlHostManager {
  private readonly pending = new Map<string, PendingRequest>();
  private readonly pendingElevation = new Map<string, PendingRequest>();
  private readonly grants = new Map<string, ControllerGrant>();
  private monitorActive = false;
  private hostBusy = false;
  private elevationBlocked = false;
  private cursorShape: CursorShape = 'default';

  constructor(
    private readonly adapter: RemoteControlHostAdapter,
    private readonly now: () => number = Date.now,
  ) {}

  // ---- what screens read ----

  pendingRequests(): PendingRequest[] {
    return [...this.pending.values()];
  }

  pendingElevationRequests(): PendingRequest[] {
    return [...this.pendingElevation.values()];
  }

  controllerGrants(): ControllerGrant[] {
    return [...this.grants.values()];
  }

  hostState(): { monitorActive: boolean; hostBusy: boolean; elevationBlocked: boolean; cursorShape: CursorShape } {
    return {
      monitorActive: this.monitorActive,
      hostBusy: this.hostBusy,
      elevationBlocked: this.elevationBlocked,
      cursorShape: this.cursorShape,
    };
  }

  // ---- operations ----

  // One valid viewer-to-host message of the peer. Completes when an input event's
  // answer has been applied.
  async receiveClientPacket(message: ViewerRemoteControlMessage, peerId: string): Promise<void> {
    const key = controllerKey(peerId, message.mediaId);
    switch (message.type) {
      case 'request':
        this.onRequest(key, peerId, message.mediaId);
        return;
      case 'cancel':
        if (this.pending.delete(key)) this.adapter.onChange();
        return;
      case 'release':
        this.onRelease(key);
        return;
      case 'requestElevation':
        this.onRequestElevation(key, peerId, message.mediaId);
        return;
      case 'cancelElevation':
        if (this.pendingElevation.delete(key)) this.adapter.onChange();
        return;
      case 'input':
        await this.onInput(key, message.mediaId, message.event);
        return;
      default:
        return;
    }
  }

  answerRequest(key: string, accepted: boolean, rights: InputRights): void {
    const request = this.pending.get(key);
    if (request === undefined) return;
    this.pending.delete(key);
    const { peerId, mediaId } = request;
    if (!accepted) {
      this.adapter.sendToPeer(peerId, { type: 'decline', mediaId });
      this.adapter.onChange();
      return;
    }
    const stream = this.sharedStream(mediaId);
    if (stream === null) {
      this.sendUnavailable(peerId, mediaId);
      this.adapter.onChange();
      return;
    }
    const grant: ControllerGrant = {
      peerId,
      mediaId,
      mouseEnabled: rights.mouseEnabled,
      keyboardEnabled: rights.keyboardEnabled,
      gamepadEnabled: rights.gamepadEnabled,
      adminEnabled: false,
      connectedAt: this.now(),
    };
    this.grants.set(key, grant);
    ignoringFailure(() =>
      this.adapter.syncNativePeer(peerId, mediaId, stream.sessionId, true, grant.mouseEnabled, grant.keyboardEnabled, grant.gamepadEnabled),
    );
    this.updateMonitoring();
    this.adapter.sendToPeer(peerId, this.stateMessage('accept', grant, stream));
    this.adapter.onChange();
  }

  // The host's decision on a pending request for administrator input: granted, the
  // controller's input goes through the elevated path and it is told its new state;
  // refused, it gets "elevationDecline".
  answerElevationRequest(key: string, accepted: boolean): void {
    const request = this.pendingElevation.get(key);
    if (request === undefined) return;
    this.pendingElevation.delete(key);
    const grant = this.grants.get(key);
    const stream = this.sharedStream(request.mediaId);
    if (!accepted || grant === undefined || stream === null) {
      const reason = accepted && grant !== undefined ? 'unsupported' : 'declined';
      this.adapter.sendToPeer(request.peerId, { type: 'elevationDecline', mediaId: request.mediaId, reason });
      this.adapter.onChange();
      return;
    }
    grant.adminEnabled = true;
    ignoringFailure(() => this.adapter.setNativeControllerElevation(grant.peerId, grant.mediaId, true));
    this.adapter.sendToPeer(grant.peerId, this.stateMessage('state', grant, stream));
    this.adapter.onChange();
  }

  // The host changed the controller's input rights: every grant of the peer takes
  // them, and the controller is told its new state.
  updateRights(peerId: string, rights: InputRights): void {
    let changed = false;
    for (const grant of this.grants.values()) {
      if (grant.peerId !== peerId) continue;
      grant.mouseEnabled = rights.mouseEnabled;
      grant.keyboardEnabled = rights.keyboardEnabled;
      grant.gamepadEnabled = rights.gamepadEnabled;
      changed = true;
      const stream = this.sharedStream(grant.mediaId);
      if (stream !== null) this.adapter.sendToPeer(peerId, this.stateMessage('state', grant, stream));
    }
    if (changed) this.adapter.onChange();
  }

  revokeController(peerId: string, mediaId: string, reason: RevokeReason = 'revoked'): void {
    const key = controllerKey(peerId, mediaId);
    const grant = this.grants.get(key);
    const hadPending = this.pending.delete(key);
    const hadElevation = this.pendingElevation.delete(key);
    if (grant !== undefined) {
      this.grants.delete(key);
      this.withdraw(key, grant);
      this.adapter.sendToPeer(peerId, { type: 'revoke', mediaId, reason });
      this.updateMonitoring();
    } else if (hadPending) {
      this.adapter.sendToPeer(peerId, { type: 'decline', mediaId });
    } else if (hadElevation) {
      this.adapter.sendToPeer(peerId, { type: 'elevationDecline', mediaId, reason: 'declined' });
    }
    if (grant !== undefined || hadPending || hadElevation) this.adapter.onChange();
  }

  setHostPriorityState(
    hostBusy: boolean = this.hostBusy,
    cursorShape: string = this.cursorShape,
    elevationBlocked: boolean = this.elevationBlocked,
  ): void {
    const shape = normalizeCursorShape(cursorShape);
    if (hostBusy === this.hostBusy && shape === this.cursorShape && elevationBlocked === this.elevationBlocked) return;
    this.hostBusy = hostBusy;
    this.cursorShape = shape;
    this.elevationBlocked = elevationBlocked;
    for (const grant of this.grants.values()) {
      const stream = this.sharedStream(grant.mediaId);
      if (stream !== null) this.adapter.sendToPeer(grant.peerId, this.stateMessage('state', grant, stream));
    }
    this.adapter.onChange();
  }

  // ---- the steps ----

  // The capture session of a media while it is shared and this page can host.
  private sharedStream(mediaId: string): ScreenStream | null {
    const stream = this.adapter.getScreenStream(mediaId);
    return stream !== null && stream !== undefined && this.adapter.isHostSupported() ? stream : null;
  }

  private sendUnavailable(peerId: string, mediaId: string): void {
    const reason: RevokeReason = this.adapter.getScreenStream(mediaId) ? 'unsupported' : 'stream-ended';
    this.adapter.sendToPeer(peerId, { type: 'revoke', mediaId, reason });
  }

  private onRequest(key: string, peerId: string, mediaId: string): void {
    const stream = this.sharedStream(mediaId);
    if (stream === null) {
      this.sendUnavailable(peerId, mediaId);
      return;
    }
    const grant = this.grants.get(key);
    if (grant !== undefined) {
      this.adapter.sendToPeer(peerId, this.stateMessage('accept', grant, stream));
      return;
    }
    if (this.pending.has(key)) return;
    this.pending.set(key, { id: key, peerId, mediaId, createdAt: this.now() });
    this.adapter.onChange();
  }

  private onRelease(key: string): void {
    const grant = this.grants.get(key);
    const removed = [this.pending.delete(key), this.pendingElevation.delete(key), this.grants.delete(key)].includes(true);
    if (grant !== undefined) {
      this.withdraw(key, grant);
      this.updateMonitoring();
    }
    if (removed) this.adapter.onChange();
  }

  private onRequestElevation(key: string, peerId: string, mediaId: string): void {
    const grant = this.grants.get(key);
    if (grant === undefined) {
      this.adapter.sendToPeer(peerId, { type: 'elevationDecline', mediaId, reason: 'declined' });
      return;
    }
    const stream = this.sharedStream(mediaId);
    if (stream === null) {
      this.adapter.sendToPeer(peerId, { type: 'elevationDecline', mediaId, reason: 'unsupported' });
      return;
    }
    if (grant.adminEnabled) {
      this.adapter.sendToPeer(peerId, this.stateMessage('state', grant, stream));
      return;
    }
    if (this.pendingElevation.has(key)) return;
    this.pendingElevation.set(key, { id: key, peerId, mediaId, createdAt: this.now() });
    this.adapter.onChange();
  }

  private async onInput(key: string, mediaId: string, event: RemoteInputEvent): Promise<void> {
    const grant = this.grants.get(key);
    if (grant === undefined) return;
    const stream = this.adapter.getScreenStream(mediaId);
    if (stream === null || stream === undefined) {
      this.revokeController(grant.peerId, mediaId, 'stream-ended');
      return;
    }
    if (!allowedBy(grant, event)) return;
    let result: RemoteInputResult | null | undefined;
    try {
      result = await this.adapter.applyInput(key, stream.sessionId, event);
    } catch {
      return; // a failed injection changes nothing
    }
    if (result === null || result === undefined) return;
    const elevationBlocked = typeof result.elevationBlocked === 'boolean' ? result.elevationBlocked : this.elevationBlocked;
    if (result.hostBusy !== this.hostBusy || elevationBlocked !== this.elevationBlocked) {
      this.setHostPriorityState(result.hostBusy, this.cursorShape, elevationBlocked);
    }
  }

  private withdraw(key: string, grant: ControllerGrant): void {
    ignoringFailure(() => this.adapter.setNativeControllerElevation(grant.peerId, grant.mediaId, false));
    ignoringFailure(() => this.adapter.syncNativePeer(grant.peerId, grant.mediaId, null, false, false, false, false));
    ignoringFailure(() => this.adapter.releaseInputs(key));
  }

  // Monitoring is on exactly while a grant exists; turning it off resets the host state.
  private updateMonitoring(): void {
    const wanted = this.grants.size > 0;
    if (wanted === this.monitorActive) return;
    this.monitorActive = wanted;
    if (!wanted) {
      this.hostBusy = false;
      this.elevationBlocked = false;
      this.cursorShape = 'default';
    }
    ignoringFailure(() => this.adapter.setMonitorActive(wanted));
  }

  // Keys in the order peers expect; `fastBinary` only on "accept".
  private stateMessage(type: 'accept' | 'state', grant: ControllerGrant, stream: ScreenStream): HostRemoteControlMessage {
    const state = {
      type,
      mediaId: grant.mediaId,
      mouseEnabled: grant.mouseEnabled,
      keyboardEnabled: grant.keyboardEnabled,
      gamepadEnabled: grant.gamepadEnabled,
      adminEnabled: grant.adminEnabled,
      cursorCaptured: stream.cursorCaptured,
      hostBusy: this.hostBusy,
      elevationBlocked: grant.adminEnabled ? false : this.elevationBlocked,
      cursorShape: this.cursorShape,
    };
    return type === 'accept' ? { ...state, type, fastBinary: true } : { ...state, type };
  }
}
