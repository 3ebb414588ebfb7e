// Stand-ins for the session controller's tests: the shell's commands with scripted
// answers and failures and its events on demand; recording payload channels; a host
// daemon and viewer sessions that record what they are asked; and the payload
// frame as the payload channels write it (2-byte big-endian header length, the
// header's JSON, the body).
import type { ShellEvent, Unlisten } from '../../src/core/bridge';
import type { NativeLink } from '../../src/rooms/native_link';
import type { FileBulkPort, PayloadKind, PeerPayloadPort } from '../../src/session/channel_ports';
import type { ControlMessage, SessionPermissions } from '../../src/session/control_protocol';
import type { RemoteControlHostAdapter } from '../../src/session/remote_control_access';
import {
  NoViewerSessions,
  type AdmittedController,
  type ConnectOptions,
  type HostDaemon,
  type HostNativeEvent,
  type RoomBinding,
  type ViewerConnection,
} from '../../src/session/session_seams';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeSessionShell implements NativeLink {
  // Every call, in order, and the shared journal of everything the stand-ins saw.
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly journal: string[];
  private readonly answers = new Map<string, Answer>();
  private readonly failures = new Map<string, string>();
  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();
  private eventId = 0;

  constructor(journal: string[] = []) {
    this.journal = journal;
  }

  answer(command: string, value: Answer): this {
    this.answers.set(command, value);
    return this;
  }

  // Every call of `command` fails with `text` from now on.
  fail(command: string, text: string): this {
    this.failures.set(command, text);
    return this;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  argsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    this.journal.push(`invoke ${command}`);
    const failure = this.failures.get(command);
    if (failure !== undefined) throw new Error(failure);
    const answer = this.answers.get(command);
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
  }

  async listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
    const handlers = this.listeners.get(event) ?? new Set();
    handlers.add(handler);
    this.listeners.set(event, handlers);
    return () => handlers.delete(handler);
  }

  bound(): string[] {
    return [...this.listeners].filter(([, handlers]) => handlers.size > 0).map(([name]) => name);
  }

  // Raises the event as the native side would; handlers run before this returns.
  emit(event: string, payload: unknown): void {
    const shellEvent: ShellEvent = { event, id: (this.eventId += 1), payload };
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(shellEvent);
  }
}

export function encodeTestPayloadFrame(header: Record<string, unknown>, body: Uint8Array = new Uint8Array()): Uint8Array {
  const json = new TextEncoder().encode(JSON.stringify(header));
  const frame = new Uint8Array(2 + json.length + body.length);
  new DataView(frame.buffer).setUint16(0, json.length);
  frame.set(json, 2);
  frame.set(body, 2 + json.length);
  return frame;
}

export function decodeTestPayloadFrame(frame: Uint8Array): { header: unknown; body: string } {
  const length = new DataView(frame.buffer, frame.byteOffset).getUint16(0);
  const decoder = new TextDecoder('utf-8', { fatal: true });
  return { header: JSON.parse(decoder.decode(frame.subarray(2, 2 + length))), body: decoder.decode(frame.subarray(2 + length)) };
}

// Journals its closes; the names tell the channels of bindings and connections apart.
class ClosingChannels {
  constructor(
    protected readonly name: string,
    protected readonly journal: string[],
  ) {}

  close(peerId: string): void {
    this.journal.push(`${this.name} close ${peerId}`);
  }
  closeAll(): void {
    this.journal.push(`${this.name} closeAll`);
  }
}

export class RecordingFileChannels extends ClosingChannels implements FileBulkPort {
  // Set by a test that links a peer: each frame is handed on as the peer gets it.
  deliver: ((peerId: string, bytes: Uint8Array) => void) | null = null;

  async send(peerId: string, bytes: Uint8Array): Promise<void> {
    this.deliver?.(peerId, bytes.slice());
  }
}

export class RecordingPayloadChannels extends ClosingChannels implements PeerPayloadPort {
  readonly sent: { peerId: string; kind: PayloadKind; bytes: Uint8Array; stillWanted: () => boolean }[] = [];

  ensure(): void {}
  available(): boolean {
    return true;
  }
  sendFast(): boolean {
    return false;
  }
  // Set by a test: every queued send ends like this instead (false: not sent; an
  // Error: rejected with it, as a full queue or a closed channel does).
  refuse: false | Error | null = null;

  async send(peerId: string, kind: PayloadKind, bytes: Uint8Array, stillWanted: () => boolean): Promise<boolean> {
    if (this.refuse instanceof Error) throw this.refuse;
    if (this.refuse === false) return false;
    this.sent.push({ peerId, kind, bytes, stillWanted });
    return true;
  }
}

export const allPermissions: SessionPermissions = {
  mouse: true,
  keyboard: true,
  clipboard: true,
  files: true,
  audio: true,
  tunnels: true,
  lockOnDisconnect: false,
};

export class RecordingController implements AdmittedController {
  readonly sentControl: ControlMessage[] = [];
  clipboardSync = true;
  permissions: SessionPermissions = { ...allPermissions };

  constructor(
    readonly peerId: string,
    readonly publicKey: string,
  ) {}

  sendControl(message: ControlMessage): void {
    this.sentControl.push(message);
  }
}

export class RecordingBinding implements RoomBinding {
  readonly payload: RecordingPayloadChannels;
  readonly files: RecordingFileChannels;
  readonly nativeVideo: { close(): void };

  constructor(
    readonly name: string,
    private readonly journal: string[],
  ) {
    this.payload = new RecordingPayloadChannels(`${name} payload`, journal);
    this.files = new RecordingFileChannels(`${name} files`, journal);
    this.nativeVideo = { close: () => void journal.push(`${name} native video close`) };
  }

  leave(): void {
    this.journal.push(`${this.name} leave`);
  }
}

export class RecordingHostDaemon implements HostDaemon {
  tunnelScope = 'hostscope';
  lanToken: string | null = null;
  readonly roomBindings: RecordingBinding[];
  // peer id → the binding it is known through
  readonly peers = new Map<string, RecordingBinding>();
  admitted: RecordingController[] = [];
  readonly nativeEvents: [HostNativeEvent, unknown][] = [];

  constructor(
    private readonly journal: string[],
    private readonly adapter: RemoteControlHostAdapter,
  ) {
    this.roomBindings = [new RecordingBinding('relay', journal), new RecordingBinding('lan', journal)];
  }

  start(): void {
    this.journal.push('host start');
  }
  async leaveRooms(): Promise<void> {
    this.journal.push('host rooms left');
  }
  rejoinRooms(rtc: unknown): void {
    this.journal.push(`host rooms joined ${(rtc as RTCConfiguration).iceTransportPolicy}`);
  }
  bindingOfPeer(peerId: string): RoomBinding | null {
    return this.peers.get(peerId) ?? null;
  }
  bindings(): RoomBinding[] {
    return this.roomBindings;
  }
  controllers(): AdmittedController[] {
    return this.admitted;
  }
  disconnectController(peerId: string): void {
    this.journal.push(`host bye ${peerId}`);
    this.admitted = this.admitted.filter((c) => c.peerId !== peerId);
  }
  disconnectKey(publicKey: string): void {
    for (const c of this.admitted.filter((a) => a.publicKey === publicKey)) this.disconnectController(c.peerId);
  }
  respondIncomingRequest(requestId: string, accept: boolean): void {
    this.journal.push(`host consent ${requestId} ${accept}`);
  }
  updateHostControllerPermissions(peerId: string): void {
    this.journal.push(`host permissions ${peerId}`);
  }
  handleNativeEvent(event: HostNativeEvent, payload: unknown): void {
    this.nativeEvents.push([event, payload]);
  }
  accessAdapter(): RemoteControlHostAdapter {
    return this.adapter;
  }
}

export class RecordingViewerConnection implements ViewerConnection {
  lastSentClipHash = '';
  disposed = false;
  readonly sentControl: ControlMessage[] = [];
  readonly payload: RecordingPayloadChannels;

  constructor(
    readonly sessionId: string,
    readonly tunnelScope: string,
    readonly hostPeerId: string | null,
    journal: string[],
  ) {
    this.payload = new RecordingPayloadChannels(`viewer ${sessionId} payload`, journal);
  }

  hasControl(): boolean {
    return this.hostPeerId !== null;
  }
  sendControl(message: ControlMessage): void {
    this.sentControl.push(message);
  }
}

export class RecordingViewers extends NoViewerSessions {
  readonly byId = new Map<string, RecordingViewerConnection>();
  readonly connected: [string, string, string][] = [];

  constructor(private readonly journal: string[]) {
    super();
  }

  override connection(sessionId: string): ViewerConnection | undefined {
    return this.byId.get(sessionId);
  }
  override connections(): ViewerConnection[] {
    return [...this.byId.values()];
  }
  override closeSession(sessionId: string): void {
    this.journal.push(`viewer close ${sessionId}`);
  }
  // The sessions under way when the rooms are left.
  underWay: string[] = [];
  override async leaveRooms(): Promise<string[]> {
    this.journal.push('viewer rooms left');
    return this.underWay;
  }
  override async reconnectSession(sessionId: string): Promise<void> {
    this.journal.push(`viewer reconnect ${sessionId}`);
  }
  override async connectToDevice(deviceId: string, options: ConnectOptions = {}): Promise<string> {
    this.connected.push([deviceId, options.mode ?? '', options.preferredAlias ?? '']);
    return deviceId;
  }
}
