// The browser-test harness: the page server program on a free loopback port, Debian's
// Chromium through playwright-core with the shell's flags, and a recording fake of
// the shell's script interface answering from a per-test table.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.PEXOLAN_CHROMIUM ?? '/usr/lib/chromium/chromium';

// The flags of the shell's browser command line that a test browser takes too (the
// profile and headless mode are playwright's).
export const SHELL_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--no-default-browser-check',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--test-type',
  '--password-store=basic',
  ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
];

export async function startPageServer(program, testPages) {
  const child = spawn(program, testPages ? [testPages] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`page server ended with ${code}`);
    }),
  ]);
  const origin = /^origin (http:\/\/127\.0\.0\.1:\d+)$/.exec(first)?.[1];
  if (!origin) throw new Error(`page server said: ${first}`);
  return {
    origin,
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

// The real web-view shell (tests/ui/shell_page_host) with one window on `page` of its
// asset origin; resolves once its browser's DevTools port is known. connect() attaches
// playwright to that browser (closing the answer only disconnects).
export async function startShellPageHost(program, testPages, page) {
  const child = spawn(program, [testPages, page], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Read through the iterator, which keeps the lines that come in one piece.
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const said = [];
  const ended = once(child, 'exit').then(([code]) => {
    throw new Error(`shell page host ended with ${code}: ${said.join(' / ')}`);
  });
  const read = async () => {
    const { value } = await Promise.race([lines.next(), ended]);
    said.push(value);
    return value ?? '';
  };
  const port = /^devtools (\d+)$/.exec(await read())?.[1];
  const origin = /^origin (http:\/\/127\.0\.0\.1:\d+)$/.exec(await read())?.[1];
  if (!port || !origin) throw new Error(`shell page host said: ${said.join(' / ')}`);
  return {
    origin,
    connect: () => chromium.connectOverCDP(`http://127.0.0.1:${port}`),
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

export function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...SHELL_FLAGS, ...extraArgs] });
}

// Installs window.__SHELL__ before the page's scripts run. `answers` maps a command
// to { result } or { error } (the native text); unknown commands are rejected as the
// dispatcher does. With `forward` ({ host, commands }), the named commands are
// answered by that dispatcher host instead, and the host's events reach the page's
// listeners. Calls are recorded in order and read with calls().
//
// As in the shell, an ArrayBuffer or typed array in place of the arguments is a raw
// body sent with `options.headers` (names lower-cased); it travels as base64 and an
// answer function gets it as (null, { body: Buffer, headers }). The call is recorded
// with `headers` and `bodyLength` (not the bytes). A binary answer ({ bytes: base64 },
// as the dispatcher host gives one) reaches the page as an ArrayBuffer.
export async function withFakeShell(page, { label = 'main', answers = {}, forward } = {}) {
  const calls = [];
  const forwarded = new Set(forward?.commands ?? []);
  await page.exposeFunction('__recordShellCall', async (command, args, raw) => {
    // Forwarded bodies stay base64; only an answer function gets the bytes.
    calls.push(raw ? { command, args: null, headers: raw.headers, bodyLength: Buffer.byteLength(raw.body, 'base64') } : { command, args });
    if (forward && forwarded.has(command)) return forward.host.invoke(label, command, args ?? {}, raw ?? undefined);
    const answer = answers[command];
    // An answer may be worked out from the call's arguments.
    if (typeof answer === 'function') return raw ? answer(null, { body: Buffer.from(raw.body, 'base64'), headers: raw.headers }) : answer(args ?? {});
    return answer ?? { error: `Command ${command} not found` };
  });
  await page.addInitScript(
    ({ label }) => {
      const listeners = new Map();
      let eventId = 0;
      window.__shellEmit = (event, payload) => {
        eventId += 1;
        for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: eventId, payload });
      };
      const toBase64 = (bytes) => {
        if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
        let text = '';
        for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        return btoa(text);
      };
      const fromBase64 = (text) =>
        typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(text).buffer : Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;
      const headerObject = (headers) => {
        const out = {};
        if (!headers) return out;
        const entries = headers instanceof Headers || Array.isArray(headers) ? [...headers] : Object.entries(headers);
        for (const [name, value] of entries) out[String(name).toLowerCase()] = String(value);
        return out;
      };
      window.__SHELL__ = {
        label,
        isDesktopShell: true,
        ready: Promise.resolve(),
        async invoke(command, args, options) {
          let answer;
          if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
            const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
            answer = await window.__recordShellCall(command, null, { body: toBase64(bytes), headers: headerObject(options?.headers) });
          } else {
            answer = await window.__recordShellCall(command, args ?? null);
          }
          if ('error' in answer) throw answer.error;
          if ('bytes' in answer) return fromBase64(answer.bytes);
          return answer.result;
        },
        async listen(event, handler) {
          const set = listeners.get(event) ?? new Set();
          set.add(handler);
          listeners.set(event, set);
          return () => set.delete(handler);
        },
        onDragDropEvent: async () => () => {},
        Channel: class {},
      };
    },
    { label },
  );
  if (forward) {
    forward.host.onEvent(({ event, label: target, payload }) => {
      if (target !== null && target !== label) return;
      page.evaluate(([name, body]) => window.__shellEmit?.(name, body), [event, payload]).catch(() => undefined);
    });
  }
  return { calls: () => calls.slice() };
}

// The application's capture commands, as a page's capture bridge calls them (for a
// fake shell that forwards them to a dispatcher host).
export const CAPTURE_COMMANDS = [
  'start_capture_session',
  'stop_capture_session',
  'get_video_ws_port',
  'get_video_ws_token',
  'control_capture_encoder',
  'report_capture_load',
  'update_capture_profile',
  'update_stream_pointer_overlay',
];

// The dispatcher host program (tests/ui/dispatcher_host.cpp): the application's
// commands on JSON lines. invoke() answers { result }, { bytes } (base64 of a binary
// reply) or { error } as the fake shell expects; with `raw` ({ body: base64, headers })
// the call carries that raw body in place of its arguments. onEvent() hears every
// event the commands emit; repaint() gives a simulated monitor new content;
// sentInput() reads what reached the machine's SendInput.
// `options` are its switches after the work folder ("--lan-discovery").
export async function startDispatcherHost(program, workDir, env = process.env, options = []) {
  // The host scripts the simulated machine (repaint, sentInput), whatever display the
  // browser of the test has.
  const child = spawn(program, [workDir, ...options], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...env, PEXOLAN_DESKTOP: 'simulated' } });
  const lines = createInterface({ input: child.stdout });
  const pending = new Map();
  const eventHandlers = [];
  let nextId = 1;
  let readyResolve;
  const ready = new Promise((resolve) => (readyResolve = resolve));
  lines.on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    if (line.ready === true) readyResolve();
    else if (typeof line.event === 'string') for (const handler of eventHandlers) handler(line);
    else if (pending.has(line.id)) {
      const resolve = pending.get(line.id);
      pending.delete(line.id);
      if ('error' in line) resolve({ error: line.error });
      else if (typeof line.bytes === 'string') resolve({ bytes: line.bytes });
      else resolve({ result: line.result ?? null });
    }
  });
  const exited = once(child, 'exit');
  await Promise.race([
    ready,
    exited.then(([code]) => {
      throw new Error(`dispatcher host ended with ${code}`);
    }),
  ]);
  return {
    pid: child.pid,
    invoke(window, command, args, raw) {
      const id = nextId++;
      const request = raw ? { id, window, command, body: raw.body, headers: raw.headers ?? {} } : { id, window, command, args };
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify(request)}\n`);
      });
    },
    // Fills simulated monitor `monitor` with one colour: new content for a capture.
    repaint(monitor, rgb) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, repaint: monitor, rgb })}\n`);
      });
    },
    // Every SendInput record the simulated machine keeps, decoded, oldest first.
    sentInput() {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, sentInput: true })}\n`);
      }).then((answer) => answer.result ?? []);
    },
    onEvent(handler) {
      eventHandlers.push(handler);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      await exited;
    },
  };
}

// Waits (bounded) until `check` holds, looking again every `everyMs` (a check that
// reads peer connection statistics is worth a longer pause).
export async function until(check, what, timeoutMs = 15000, everyMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

// The page server and a browser for the tests of the current suite: started before
// them, stopped after them. Read `server` and `browser` of the answer inside tests.
export function pageServerAndBrowser(extraArgs = []) {
  const context = { server: null, browser: null };
  before(async () => {
    context.server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    context.browser = await launchBrowser(extraArgs);
  });
  after(async () => {
    await context.browser?.close();
    await context.server?.stop();
  });
  return context;
}
