import { afterEach, describe, expect, it } from 'vitest';
import {
  currentWindowLabel,
  hasShellInternals,
  invoke,
  invokeCommand,
  isDesktopShell,
  listen,
} from './bridge';
import { translate } from '../shell/i18n';

const DESKTOP_ONLY_TEXT = translate('web.desktopOnly');

// A stand-in for the shell's injected interface: records calls, answers from a table
// of handlers, and delivers events to the page's listeners.
type Handler = (args: unknown, options: unknown) => unknown;
interface Call {
  command: string;
  args: unknown;
  options: unknown;
}
type Listener = (event: { event: string; id: number; payload: unknown }) => void;

function fakeShell(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<Listener>>();
  return {
    label: 'main',
    isDesktopShell: true,
    calls,
    invoke(command: string, args: unknown, options: unknown) {
      calls.push({ command, args, options });
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args, options));
      } catch (text) {
        return Promise.reject(text);
      }
    },
    listen(event: string, handler: Listener) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: 1, payload });
    },
  };
}

const scope = globalThis as { window?: unknown };

function installWindow(shell?: object) {
  scope.window = shell === undefined ? {} : { __SHELL__: shell };
}

afterEach(() => {
  delete scope.window;
});

describe('mode tests', () => {
  it.each([
    ['no window object', undefined, false, false],
    ['a window without the shell', {}, false, false],
    ['the shell with its desktop flag', { __SHELL__: { isDesktopShell: true } }, true, true],
    ['shell internals without the flag', { __SHELL__: {} }, false, true],
    ['a flag that is not exactly true', { __SHELL__: { isDesktopShell: 'yes' } }, false, true],
    ['a null internals object', { __SHELL__: null }, false, false],
  ] as [string, object | undefined, boolean, boolean][])('%s', (_name, window, desktop, internals) => {
    if (window !== undefined) scope.window = window;
    expect(isDesktopShell()).toBe(desktop);
    expect(hasShellInternals()).toBe(internals);
  });

  it('reads the window label only from the shell', () => {
    expect(currentWindowLabel()).toBeNull();
    installWindow({ ...fakeShell(), label: 'pip-1' });
    expect(currentWindowLabel()).toBe('pip-1');
  });
});

describe('invokeCommand inside the shell', () => {
  it('forwards command, arguments and options unchanged and resolves with the result', async () => {
    const shell = fakeShell({ get_lan_discovered_peers: () => [{ deviceId: '123456789' }] });
    installWindow(shell);
    const args = { includeSelf: false };
    const options = { headers: { 'x-chat-offset': '0' } };
    await expect(invokeCommand('get_lan_discovered_peers', args, options)).resolves.toEqual([
      { deviceId: '123456789' },
    ]);
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0]?.command).toBe('get_lan_discovered_peers');
    expect(shell.calls[0]?.args).toBe(args);
    expect(shell.calls[0]?.options).toBe(options);
  });

  it('passes a raw body through as it is', async () => {
    const shell = fakeShell({ write_chat_download_bytes: (body) => (body as ArrayBuffer).byteLength });
    installWindow(shell);
    const body = new Uint8Array([1, 2, 3]).buffer;
    await expect(
      invokeCommand('write_chat_download_bytes', body, { headers: { 'x-chat-download-id': 'd1' } }),
    ).resolves.toBe(3);
    expect(shell.calls[0]?.args).toBe(body);
  });

  it('rejects with the native error text', async () => {
    installWindow(fakeShell({ set_remote_control_mouse_lock: () => { throw 'Only the main window may lock the mouse'; } }));
    await expect(invokeCommand('set_remote_control_mouse_lock', { locked: true })).rejects.toBe(
      'Only the main window may lock the mouse',
    );
    await expect(invokeCommand('no_such_command')).rejects.toBe('Command no_such_command not found');
  });
});

describe('invokeCommand outside the shell', () => {
  it('loads the browser fallback, which refuses every command with the desktop-only text', async () => {
    for (const command of ['set_remote_control_mouse_lock', 'write_chat_download_bytes']) {
      const error = (await invokeCommand(command, {}, { headers: new Headers([['x-chat-offset', '7']]) }).catch(
        (e: unknown) => e,
      )) as Error & { command?: string };
      expect(error).toBeInstanceOf(Error);
      expect(error.message).toBe(DESKTOP_ONLY_TEXT);
      expect(error.command).toBe(command);
    }
  });

  it('never reaches a shell that appears only later for calls already made', async () => {
    const pending = invokeCommand('set_remote_control_immersive', { enabled: true });
    const shell = fakeShell({ set_remote_control_immersive: () => null });
    installWindow(shell);
    await expect(pending).rejects.toThrow(DESKTOP_ONLY_TEXT);
    await expect(invokeCommand('set_remote_control_immersive', { enabled: true })).resolves.toBeNull();
    expect(shell.calls).toHaveLength(1);
  });
});

describe('invoke and listen', () => {
  it('delivers event payloads until the subscriber unsubscribes', async () => {
    const shell = fakeShell();
    installWindow(shell);
    const seen: unknown[] = [];
    const unlisten = await listen('pexolan://lan-peers', (event) => seen.push(event.payload));
    shell.emit('pexolan://lan-peers', { peers: 1 });
    shell.emit('native-video-signal', { other: true });
    unlisten();
    shell.emit('pexolan://lan-peers', { peers: 2 });
    expect(seen).toEqual([{ peers: 1 }]);
  });

  it('rejects instead of throwing when there is no shell', async () => {
    await expect(listen('pexolan://lan-peers', () => {})).rejects.toThrow();
    await expect(invoke('write_frontend_log', {})).rejects.toThrow();
  });
});
