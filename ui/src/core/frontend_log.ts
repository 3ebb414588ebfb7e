// The page's diagnostics in the native session log: fire-and-forget records through
// write_frontend_log, the text form of logged values, and the console mirror and
// window hooks installed once at module start.
import { invoke } from './bridge';
import { diagnosticsSurface } from '../surface';

export type FrontendLogLevel = 'INFO' | 'WARN' | 'ERROR';

const DEPTH_LIMIT = 5;

function formatError(value: Record<string, unknown>, depth: number, path: Set<object>): string {
  const name = value.name === undefined || value.name === null || value.name === '' ? 'Error' : String(value.name);
  const message = value.message === undefined || value.message === null ? '' : String(value.message);
  let text = `[${name}: ${message}]`;
  if (value.constraint !== undefined && value.constraint !== null && value.constraint !== '')
    text += `\n  Constraint: ${String(value.constraint)}`;
  if (value.code !== undefined) text += `\n  Code: ${String(value.code)}`;
  if (value.stack !== undefined && value.stack !== null && value.stack !== '') text += `\n  Stack: ${String(value.stack)}`;
  if (value.cause !== undefined) text += `\n  Cause: ${formatAt(value.cause, depth + 1, path)}`;
  return text;
}

function formatAt(value: unknown, depth: number, path: Set<object>): string {
  if (value === null || value === undefined || (typeof value !== 'object' && typeof value !== 'function'))
    return String(value);
  if (typeof value === 'function') return `[Function: ${value.name === '' ? 'anonymous' : value.name}]`;
  const object = value as Record<string, unknown>;
  if (path.has(object)) return '[Circular]';
  if (depth > DEPTH_LIMIT) return '[Depth limit]';
  path.add(object);
  try {
    if (object instanceof Error || ('message' in object && 'name' in object)) return formatError(object, depth, path);
    if (Array.isArray(object)) return `[${object.map((item) => formatAt(item, depth + 1, path)).join(', ')}]`;
    const entries = Object.entries(object).map(
      ([key, item]) => `${JSON.stringify(key)}: ${formatAt(item, depth + 1, path)}`,
    );
    return `{ ${entries.join(', ')} }`;
  } catch {
    return '[Unserializable object]';
  } finally {
    path.delete(object);
  }
}

// The text form of any value for a log line.
export function formatLogValue(value: unknown): string {
  try {
    return formatAt(value, 0, new Set());
  } catch {
    return '[Unserializable object]';
  }
}

// Writes one record to the session log; never waits and never throws.
export function writeFrontendLog(level: FrontendLogLevel, target: string, message: string, detail?: unknown): void {
  try {
    const text = detail === undefined ? message : `${message} ${formatLogValue(detail)}`;
    invoke('write_frontend_log', { level, message: text, context: target }).catch(() => undefined);
  } catch {
    // logging never reaches its caller
  }
}

const MIRRORED_PREFIXES = [
  '[P2P] Joining',
  '[P2P] Direct WebRTC peer',
  '[P2P] Peer left',
  '[SignalingManager] Joining',
  '[RoomService]',
  '[NativeVideoBridge]',
  '[Video]',
] as const;

function isMirroredText(first: unknown): boolean {
  return typeof first === 'string' && MIRRORED_PREFIXES.some((prefix) => first.startsWith(prefix));
}

type ConsoleMethod = 'log' | 'info' | 'warn' | 'error';

const MIRROR_LEVELS: Record<ConsoleMethod, FrontendLogLevel> = {
  log: 'INFO',
  info: 'INFO',
  warn: 'WARN',
  error: 'ERROR',
};

let installed = false;

function mirrorConsole(): void {
  for (const method of Object.keys(MIRROR_LEVELS) as ConsoleMethod[]) {
    const previous = console[method];
    const level = MIRROR_LEVELS[method];
    const always = method === 'warn' || method === 'error';
    console[method] = (...args: unknown[]) => {
      previous.apply(console, args);
      if (always || isMirroredText(args[0])) writeFrontendLog(level, 'frontend', args.map(formatLogValue).join(' '));
    };
  }
}

interface DiagnosticsWindow {
  addEventListener: (type: string, listener: (event: never) => void) => void;
  location?: { search?: string };
  navigator?: { userAgent?: string };
}

function installWindowHooks(scope: DiagnosticsWindow): void {
  scope.addEventListener('error', (event: ErrorEvent) => {
    writeFrontendLog('ERROR', 'window.error', 'Uncaught JavaScript exception', {
      error: event.error ?? event.message,
      filename: event.filename,
      line: event.lineno,
      column: event.colno,
    });
  });
  scope.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    writeFrontendLog('ERROR', 'window.unhandledrejection', 'Unhandled promise rejection', event.reason);
  });
}

// Installs the console mirror and the window hooks once per page.
export function installFrontendDiagnostics(): void {
  if (installed) return;
  installed = true;
  mirrorConsole();
  const scope = (globalThis as unknown as { window?: DiagnosticsWindow }).window;
  if (scope !== undefined && typeof scope.addEventListener === 'function') installWindowHooks(scope);
  writeFrontendLog('INFO', 'frontend.startup', 'Frontend diagnostics ready', {
    surface: diagnosticsSurface(scope?.location?.search),
    userAgent: scope?.navigator?.userAgent ?? globalThis.navigator?.userAgent ?? '',
  });
}
