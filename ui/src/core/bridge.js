// The page's one road to the native side: named commands (invoke) and named events
// (listen) of the desktop shell, whose injected script interface is
// window.__SHELL__ = { label, isDesktopShell: true, invoke, listen, Channel }.
// Outside the shell, invokeCommand answers through the browser fallback module.

function shellInterface() {
  const scope = globalThis.window;
  if (scope === undefined || scope === null) return undefined;
  const shell = scope.__SHELL__;
  return shell !== null && typeof shell === 'object' ? shell : undefined;
}

// True when the shell's desktop flag is set on the page's global object.
export function isDesktopShell() {
  return shellInterface()?.isDesktopShell === true;
}

// True when the shell's injected internals object exists on window.
export function hasShellInternals() {
  return shellInterface() !== undefined;
}

// The label of the window this page lives in, or null outside the shell.
export function currentWindowLabel() {
  const label = shellInterface()?.label;
  return typeof label === 'string' ? label : null;
}

function requireShell() {
  const shell = shellInterface();
  if (shell === undefined) throw new Error('desktop shell interface is not available');
  return shell;
}

// The shell's invoke: command name, JSON arguments (or the raw body as an
// ArrayBuffer), options with `headers`. Rejects with the native error text.
export function invoke(command, args = {}, options = undefined) {
  try {
    return Promise.resolve(requireShell().invoke(command, args, options));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The shell's listen: the handler receives { event, id, payload } for each event;
// resolves to the unsubscribe operation.
export function listen(event, handler) {
  try {
    return Promise.resolve(requireShell().listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Request headers as a plain object of strings, whatever form they were given in.
function plainHeaders(headers) {
  if (headers === undefined || headers === null) return {};
  const entries =
    typeof headers.entries === 'function' && !Array.isArray(headers)
      ? Array.from(headers.entries())
      : Array.isArray(headers)
        ? headers
        : Object.entries(headers);
  const plain = {};
  for (const [name, value] of entries) plain[name] = String(value);
  return plain;
}

let browserFallback = null;

function loadBrowserFallback() {
  if (browserFallback === null) {
    browserFallback = import('./web_commands.js').catch((error) => {
      browserFallback = null;
      throw error;
    });
  }
  return browserFallback;
}

// Forwards to the shell's invoke when its internals are present; otherwise loads the
// browser fallback once and lets it answer.
export async function invokeCommand(command, args = {}, options = undefined) {
  const shell = shellInterface();
  if (shell !== undefined) return shell.invoke(command, args, options);
  const fallback = await loadBrowserFallback();
  return fallback.invokeBrowser(command, args, { headers: plainHeaders(options?.headers) });
}
