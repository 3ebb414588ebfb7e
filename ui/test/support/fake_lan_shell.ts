// The shell's five LAN signalling commands over an in-memory topic bus: hosted rooms,
// sessions that authenticate with the room's token, subscribe/publish fan-out to the
// other subscribers of a topic, "closed" on demand and injected failures.
import type { ShellEvent, Unlisten } from '../../src/core/bridge';
import type { NativeLink } from '../../src/rooms/native_link';

interface Session {
  room: string;
  topics: Set<string>;
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export class FakeLanShell implements NativeLink {
  readonly calls: RecordedCall[] = [];
  private readonly hosted = new Map<string, string>();
  private readonly sessions = new Map<string, Session>();
  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();
  private readonly failures = new Map<string, string[]>();
  private eventId = 0;

  // The next call of `command` fails with `text` (queued: one text per call).
  failNext(command: string, text: string, times = 1): void {
    const queue = this.failures.get(command) ?? [];
    for (let i = 0; i < times; i += 1) queue.push(text);
    this.failures.set(command, queue);
  }

  // A room hosted elsewhere on the LAN, reachable with `token`.
  hostRoom(room: string, token: string): void {
    this.hosted.set(room, token);
  }

  // Ends the session's link as a dropped WebSocket would.
  closeSession(id: string): void {
    this.sessions.delete(id);
    this.emit(id, { kind: 'closed' });
  }

  // Raises an event for the session as the native side would (any payload).
  emit(id: string, payload: unknown): void {
    const handlers = this.listeners.get(`lan-signaling-${id}`);
    if (handlers === undefined) return;
    const event: ShellEvent = { event: `lan-signaling-${id}`, id: (this.eventId += 1), payload };
    queueMicrotask(() => {
      for (const handler of [...handlers]) handler(event);
    });
  }

  isConnected(id: string): boolean {
    return this.sessions.has(id);
  }

  subscribers(room: string, topic: string): string[] {
    return [...this.sessions].filter(([, s]) => s.room === room && s.topics.has(topic)).map(([id]) => id);
  }

  isHosted(room: string): boolean {
    return this.hosted.has(room);
  }

  listenerCount(id: string): number {
    return this.listeners.get(`lan-signaling-${id}`)?.size ?? 0;
  }

  // The frames a session sent, parsed.
  frames(id?: string): unknown[] {
    return this.calls
      .filter((call) => call.command === 'send_lan_signaling' && (id === undefined || call.args.id === id))
      .map((call) => JSON.parse(String(call.args.data)));
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: { ...args } });
    await Promise.resolve();
    const failure = this.failures.get(command)?.shift();
    if (failure !== undefined) throw failure;
    switch (command) {
      case 'start_lan_signaling': {
        const room = String(args.room);
        if (this.hosted.has(room)) throw 'A LAN room is already hosted';
        this.hosted.set(room, String(args.token));
        return null;
      }
      case 'stop_lan_signaling':
        this.hosted.delete(String(args.room));
        return null;
      case 'connect_lan_signaling': {
        const id = String(args.id);
        const room = String(args.room);
        if (this.sessions.size >= 4) throw 'Too many LAN signaling sessions';
        if (this.hosted.get(room) !== args.token) throw 'LAN signaling authentication failed';
        this.sessions.set(id, { room, topics: new Set() });
        return null;
      }
      case 'disconnect_lan_signaling':
        this.sessions.delete(String(args.id));
        return null;
      case 'send_lan_signaling':
        this.send(String(args.id), String(args.data));
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  private send(id: string, data: string): void {
    const session = this.sessions.get(id);
    if (session === undefined) throw 'LAN signaling queue is unavailable';
    const frame = JSON.parse(data) as { kind: string; topic: string; data?: string };
    if (frame.kind === 'subscribe') session.topics.add(frame.topic);
    else if (frame.kind === 'unsubscribe') session.topics.delete(frame.topic);
    else if (frame.kind === 'publish') {
      for (const other of this.subscribers(session.room, frame.topic)) {
        if (other !== id) this.emit(other, { kind: 'message', topic: frame.topic, data: frame.data });
      }
    } else throw 'Invalid LAN signal';
  }
}
