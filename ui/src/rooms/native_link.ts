// The two shell operations the room transports use, as one seam so tests can hand
// in the fake shell's.
import { invokeCommand, listen, type ShellEvent, type Unlisten } from '../core/bridge';

export interface NativeLink {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (event: ShellEvent) => void) => Promise<Unlisten>;
}

export const shellLink: NativeLink = {
  invoke: (command, args) => invokeCommand(command, args),
  listen: (event, handler) => listen(event, handler),
};

// Timers as the page has them; tests pass fake ones.
export interface TimerApi {
  setTimeout: (handler: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export const pageTimers: TimerApi = {
  setTimeout: (handler, ms) => globalThis.setTimeout(handler, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};
