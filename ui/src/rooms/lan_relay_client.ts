// A topic relay over the LAN room server of one peer's native side, spoken through
// the shell's LAN signalling commands: subscribe, unsubscribe and publish frames go
// out through one write chain, relayed messages come back as the event
// "lan-signaling-" + the client's id. A dropped link is reopened every 2 s, with
// every topic subscribed again before the status turns true.
import type { ShellEvent, Unlisten } from '../core/bridge';
import { pageTimers, shellLink, type NativeLink, type TimerApi } from './native_link';
import { randomHex } from './room_naming';

export const LAN_RETRY_INTERVAL_MS = 2000;
export const LAN_MESSAGE_LIMIT = 65536;

// The record the native LAN commands take.
export interface LanConnection {
  mode: 'lan';
  endpoint: string;
  token: string;
}

export type LanTopicHandler = (topic: string, data: string) => void | Promise<void>;
export type LanStatusCallback = (connected: boolean) => void;

export interface LanRelayOptions {
  link?: NativeLink;
  timers?: TimerApi;
  id?: string;
}

type Frame =
  | { kind: 'subscribe'; topic: string }
  | { kind: 'unsubscribe'; topic: string }
  | { kind: 'publish'; topic: string; data: string };

// A relayed message as the native side sends it, or null for anything else.
export type LanEvent = { kind: 'closed' } | { kind: 'message'; topic: string; data: string };

export function readLanEvent(payload: unknown): LanEvent | null {
  if (payload === null || typeof payload !== 'object') return null;
  const record = payload as { kind?: unknown; topic?: unknown; data?: unknown };
  if (record.kind === 'closed') return { kind: 'closed' };
  if (record.kind !== 'message') return null;
  if (typeof record.topic !== 'string' || typeof record.data !== 'string') return null;
  if (record.data.length > LAN_MESSAGE_LIMIT) return null;
  return { kind: 'message', topic: record.topic, data: record.data };
}

function ignore(): void {}

export class LanRelayClient {
  readonly id: string;
  private connectedFlag = false;
  private stopped = false;
  private readonly handlers = new Map<string, LanTopicHandler>();
  private reconnectTimer: unknown = null;
  private opening: Promise<void> | null = null;
  private writeTail: Promise<unknown> = Promise.resolve();
  private unlisten: Unlisten | null = null;
  private readonly link: NativeLink;
  private readonly timers: TimerApi;

  constructor(
    private readonly connection: LanConnection,
    private readonly room: string,
    private readonly onStatus: LanStatusCallback = ignore,
    options: LanRelayOptions = {},
  ) {
    this.id = options.id ?? randomHex(16);
    this.link = options.link ?? shellLink;
    this.timers = options.timers ?? pageTimers;
  }

  get connected(): boolean {
    return this.connectedFlag;
  }

  async start(): Promise<void> {
    const unlisten = await this.link.listen(`lan-signaling-${this.id}`, (event) => this.onEvent(event));
    if (this.stopped) {
      unlisten();
      return;
    }
    this.unlisten = unlisten;
    await this.open();
  }

  // Registers the handler (replacing one for the same topic) and subscribes.
  async subscribe(topic: string, handler: LanTopicHandler): Promise<() => void> {
    if (this.stopped) return ignore;
    this.handlers.set(topic, handler);
    await this.send({ kind: 'subscribe', topic });
    return () => {
      if (this.handlers.get(topic) !== handler) return;
      this.handlers.delete(topic);
      this.send({ kind: 'unsubscribe', topic }).catch(ignore);
    };
  }

  publish(topic: string, data: unknown): Promise<void> {
    const text = typeof data === 'string' ? data : JSON.stringify(data);
    return this.send({ kind: 'publish', topic, data: text });
  }

  async close(): Promise<void> {
    this.stopped = true;
    this.connectedFlag = false;
    if (this.reconnectTimer !== null) {
      this.timers.clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    this.unlisten?.();
    this.unlisten = null;
    this.handlers.clear();
    await this.opening?.catch(ignore);
    await this.writeTail.catch(ignore);
    await this.link.invoke('disconnect_lan_signaling', { id: this.id }).catch(ignore);
  }

  private onEvent(event: ShellEvent): void {
    if (this.stopped) return;
    const payload = readLanEvent(event.payload);
    if (payload === null) return;
    if (payload.kind === 'closed') {
      this.connectedFlag = false;
      this.onStatus(false);
      this.scheduleReconnect();
      return;
    }
    const handler = this.handlers.get(payload.topic);
    if (handler === undefined) return;
    this.timers.setTimeout(() => {
      if (this.stopped) return;
      try {
        Promise.resolve(handler(payload.topic, payload.data)).catch(() => {
          console.warn('[LAN] Could not process a signaling message');
        });
      } catch {
        console.warn('[LAN] Could not process a signaling message');
      }
    }, 0);
  }

  private open(): Promise<void> {
    if (this.opening !== null) return this.opening;
    const run = (async () => {
      await this.link.invoke('disconnect_lan_signaling', { id: this.id });
      if (this.stopped) return;
      await this.link.invoke('connect_lan_signaling', {
        id: this.id,
        room: this.room,
        mode: this.connection.mode,
        endpoint: this.connection.endpoint,
        token: this.connection.token,
      });
      if (this.stopped) {
        await this.link.invoke('disconnect_lan_signaling', { id: this.id }).catch(ignore);
        return;
      }
      this.connectedFlag = true;
      for (const topic of [...this.handlers.keys()]) await this.send({ kind: 'subscribe', topic });
      this.onStatus(true);
    })();
    this.opening = run;
    const clear = (): void => {
      if (this.opening === run) this.opening = null;
    };
    run.then(clear, clear);
    return run;
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null || this.stopped) return;
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      this.open().catch(() => {
        if (this.stopped) return;
        this.connectedFlag = false;
        this.onStatus(false);
        this.scheduleReconnect();
      });
    }, LAN_RETRY_INTERVAL_MS);
  }

  // Frames leave in call order; each is sent only while the link is up, else dropped.
  private send(frame: Frame): Promise<void> {
    const next = this.writeTail.catch(ignore).then(async () => {
      if (this.stopped || !this.connectedFlag) return;
      await this.link.invoke('send_lan_signaling', { id: this.id, data: JSON.stringify(frame) });
    });
    this.writeTail = next;
    return next;
  }
}
