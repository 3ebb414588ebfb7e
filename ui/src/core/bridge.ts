// The page's one road to the native side: named commands (invoke) and named events
// (listen) of the desktop shell, whose injected script interface is
// window.__SHELL__ = { label, isDesktopShell: true, invoke, listen, Channel }.
// Outside the shell, invokeCommand answers through the browser fallback module.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface InvokeOptions {
  headers?: HeadersInit | Record<string, string>;
}

// What the shell hands an event handler.
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellInterface {
  label?: unknown;
  isDesktopShell?: unknown;
  invoke: (command: string, args?: unknown, options?: InvokeOptions) => Promise<unknown>;
  listen: (event: string, handler: (event: ShellEvent) => void) => Promise<Unlisten>;
}

interface PageGlobal {
  __SHELL__?: unknown;
  QvxAndroidBridge?: unknown;
  location?: { origin?: unknown };
}

function pageGlobal(): PageGlobal | undefined {
  const scope = (globalThis as { window?: unknown }).window;
  return scope !== undefined && scope !== null && typeof scope === 'object' ? (scope as PageGlobal) : undefined;
}

function shellInterface(): ShellInterface | undefined {
  const shell = pageGlobal()?.__SHELL__;
  return shell !== null && typeof shell === 'object' ? (shell as ShellInterface) : undefined;
}

// True when the shell's desktop flag is set on the page's global object.
export function isDesktopShell(): boolean {
  return shellInterface()?.isDesktopShell === true;
}

// True when the shell's injected internals object exists on window.
export function hasShellInternals(): boolean {
  return shellInterface() !== undefined;
}

// True when the page is served from the public web site: it has an origin, no shell
// internals and no embedding bridge.
export function isPublicWebMode(): boolean {
  const scope = pageGlobal();
  if (scope === undefined) return false;
  let origin: unknown;
  try {
    origin = scope.location?.origin;
  } catch {
    return false;
  }
  if (typeof origin !== 'string' || origin === '' || origin === 'null') return false;
  return !hasShellInternals() && (scope.QvxAndroidBridge === undefined || scope.QvxAndroidBridge === null);
}

// The label of the window this page lives in, or null outside the shell.
export function currentWindowLabel(): string | null {
  const label = shellInterface()?.label;
  return typeof label === 'string' ? label : null;
}

function requireShell(): ShellInterface {
  const shell = shellInterface();
  if (shell === undefined) throw new Error('desktop shell interface is not available');
  return shell;
}

// The shell's invoke: command name, JSON arguments (or the raw body as an
// ArrayBuffer), options with `headers`. Rejects with the native error text.
export function invoke<T = unknown>(command: string, args: unknown = {}, options?: InvokeOptions): Promise<T> {
  try {
    return Promise.resolve(requireShell().invoke(command, args, options)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The shell's listen: the handler receives { event, id, payload } for each event;
// resolves to the unsubscribe operation.
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  try {
    return Promise.resolve(requireShell().listen(event, handler as (event: ShellEvent) => void));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Request headers as a plain object of strings, whatever form they were given in.
export function plainHeaders(headers: unknown): Record<string, string> {
  if (headers === undefined || headers === null || typeof headers !== 'object') return {};
  let entries: Iterable<unknown>;
  if (Array.isArray(headers)) entries = headers;
  else if (typeof (headers as { entries?: unknown }).entries === 'function')
    entries = (headers as { entries: () => Iterable<unknown> }).entries();
  else entries = Object.entries(headers);
  const plain: Record<string, string> = {};
  for (const entry of entries) {
    if (!Array.isArray(entry) || entry.length < 2) continue;
    plain[String(entry[0])] = String(entry[1]);
  }
  return plain;
}

type BrowserFallback = typeof import('./web_commands');

let browserFallback: Promise<BrowserFallback> | null = null;

function loadBrowserFallback(): Promise<BrowserFallback> {
  if (browserFallback === null) {
    browserFallback = import('./web_commands').catch((error: unknown) => {
      browserFallback = null;
      throw error;
    });
  }
  return browserFallback;
}

// Forwards to the shell's invoke when its internals are present; otherwise loads the
// browser fallback once and lets it answer.
export async function invokeCommand<T = unknown>(
  command: string,
  args: unknown = {},
  options?: InvokeOptions,
): Promise<T> {
  const shell = shellInterface();
  if (shell !== undefined) return (await shell.invoke(command, args, options)) as T;
  const fallback = await loadBrowserFallback();
  return fallback.invokeBrowser(command, args, { headers: plainHeaders(options?.headers) }) as Promise<T>;
}
