// The Node side of the end-to-end harness: the applications that the C++ fixture
// (tests/e2e/apps_in_namespaces.h) started, each alone in a network namespace, reached
// through their DevTools socket files with playwright-core. A test invokes commands in
// an application's own main page, hears its events, joins two pages' links so that
// what one page sends reaches the other page's commands without awaiting the replies,
// and runs programs inside an application's namespace.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';

const uiDir = process.env.PEXOLAN_UI_DIR ?? path.resolve(import.meta.dirname, '../../../ui');
const peersDir = process.env.PEXOLAN_NODE_PEERS_DIR ?? path.resolve(import.meta.dirname, '../../node');
const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');
const { WebSocket, WebSocketServer } = createRequire(path.join(peersDir, 'package.json'))('ws');

// What the page runs: heard events go out through one binding call per macrotask;
// the link (a WebSocket to the harness) carries heavy traffic both ways, and what
// arrives on it becomes commands whose replies are only counted.
function installPageHelpers() {
  if (window.__e2e) return;
  const batches = new Map();
  const tick = new MessageChannel();
  let scheduled = false;
  tick.port1.onmessage = () => {
    scheduled = false;
    for (const [name, items] of batches) {
      if (items.length > 0) window.__e2eHeard(name, JSON.stringify(items.splice(0)));
    }
  };
  const push = (name, item) => {
    let items = batches.get(name);
    if (!items) batches.set(name, (items = []));
    items.push(item);
    if (!scheduled) {
      scheduled = true;
      tick.port2.postMessage(0);
    }
  };
  const replies = { ok: 0, errors: {} };
  const count = (promise) =>
    promise.then(
      () => {
        replies.ok += 1;
      },
      (error) => {
        const text = String(error);
        replies.errors[text] = (replies.errors[text] ?? 0) + 1;
      },
    );
  // How an item arriving on the link becomes the command's argument.
  const rewrites = {
    // An outgoing {scope, peer, packet} (JSON text) arrives as coming from `sender`.
    event: (text, sender) => {
      const item = JSON.parse(text);
      return { scope: item.scope, peer: sender, packet: item.packet };
    },
    // A payload message arrives with `sender` as its header's peer, as raw bytes.
    payload: (buffer, sender) => {
      const bytes = new Uint8Array(buffer);
      const length = (bytes[0] << 8) | bytes[1];
      const header = JSON.parse(new TextDecoder().decode(bytes.subarray(2, 2 + length)));
      header.peer = sender;
      const head = new TextEncoder().encode(JSON.stringify(header));
      const out = new Uint8Array(2 + head.length + bytes.length - 2 - length);
      out[0] = head.length >> 8;
      out[1] = head.length & 0xff;
      out.set(head, 2);
      out.set(bytes.subarray(2 + length), 2 + head.length);
      return out;
    },
  };
  let link = null;
  let inbound = null;
  // Raw download writes arrive in order and are written in order, each at the offset
  // the previous ones reached.
  let downloadChain = Promise.resolve();
  let downloadOffset = 0;
  window.__e2e = {
    replies,
    hear(event) {
      return window.__SHELL__.listen(event, (e) => push(event, e.payload));
    },
    openLink(port) {
      return new Promise((resolve, reject) => {
        const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
        socket.binaryType = 'arraybuffer';
        socket.onopen = () => {
          link = socket;
          resolve();
        };
        socket.onerror = () => reject(new Error('the link did not open'));
        socket.onmessage = (m) => {
          if (!inbound) return;
          if (inbound.kind === 'download') {
            const { command, sender } = inbound;
            const offset = downloadOffset;
            downloadOffset += m.data.byteLength;
            const headers = { 'x-chat-download-id': sender, 'x-chat-offset': String(offset) };
            downloadChain = downloadChain.then(() => window.__SHELL__.invoke(command, new Uint8Array(m.data), { headers }));
            count(downloadChain);
            return;
          }
          count(window.__SHELL__.invoke(inbound.command, rewrites[inbound.kind](m.data, inbound.sender)));
        };
      });
    },
    deliverTo(command, kind, sender) {
      inbound = { command, kind, sender };
    },
    carryEvent(event) {
      return window.__SHELL__.listen(event, (e) => link.send(JSON.stringify(e.payload)));
    },
    carryChannel(command, args, key) {
      const channel = new window.__SHELL__.Channel((message) => link.send(message));
      return window.__SHELL__.invoke(command, { ...args, [key]: channel });
    },
    // Reads a chat source in ranges with `read_chat_file_bytes` and sends each range on
    // the link, keeping at most 32 MiB queued; resolves with the number of ranges.
    async sendSource(id, size, range) {
      let sent = 0;
      for (let offset = 0; offset < size; offset += range) {
        const reply = await window.__SHELL__.invoke('read_chat_file_bytes', { id, offset, length: range });
        const bytes = reply instanceof ArrayBuffer ? new Uint8Array(reply) : reply;
        if (bytes.byteLength !== Math.min(range, size - offset)) throw new Error(`short range at ${offset}`);
        while (link.bufferedAmount > 32 * 1024 * 1024) await new Promise((resolve) => setTimeout(resolve, 10));
        link.send(bytes);
        sent += 1;
      }
      return sent;
    },
  };
}

// A loopback port here for the socket file that reaches the namespace's DevTools,
// relaying one CDP message at a time. "Network.enable" is answered here and never
// reaches the browser: with the domain on, Chromium copies every WebSocket frame of a
// page, base64-encoded, into an event for the client, so every byte a page exchanges
// with its shell or the link crossed DevTools once more and was parsed here (a chat
// file moved at about 1.4 MB/s that way, at over 10 MB/s without). The harness reads
// no network events.
async function devtoolsRelay(socketFile) {
  const server = createServer();
  const relay = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 0 });
  relay.on('connection', (client, request) => {
    const upstream = new WebSocket(`ws+unix://${socketFile}:${request.url}`, { perMessageDeflate: false, maxPayload: 0 });
    const pending = [];
    const toBrowser = (text) => {
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else pending.push(text);
    };
    client.on('message', (data) => {
      const text = data.toString();
      if (text.includes('"Network.enable"')) {
        const { id, method, sessionId } = JSON.parse(text);
        if (method === 'Network.enable') {
          client.send(JSON.stringify(sessionId === undefined ? { id, result: {} } : { id, result: {}, sessionId }));
          return;
        }
      }
      toBrowser(text);
    });
    upstream.on('open', () => {
      for (const text of pending.splice(0)) upstream.send(text);
    });
    upstream.on('message', (data, binary) => client.send(data, { binary }));
    const end = () => {
      client.terminate();
      upstream.terminate();
    };
    client.on('close', end);
    upstream.on('close', end);
    client.on('error', end);
    upstream.on('error', end);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

export class App {
  constructor(info, server, browser, page) {
    this.info = info;
    this.server = server;
    this.browser = browser;
    this.page = page;
    this.hearers = new Map();
  }

  // Connects to the application's browser and finds its main page, once its shell is ready.
  static async connect(info) {
    const server = await devtoolsRelay(info.devtools);
    const deadline = Date.now() + 90_000;
    // The endpoint file names the browser's path; a browser started anew writes it again
    // (an application started again has none until its browser listens).
    let browser;
    while (!browser) {
      browser = await readFile(info.endpoint, 'utf8')
        .then((text) => chromium.connectOverCDP(`ws://127.0.0.1:${server.address().port}${text.split('\n')[1]}`, { timeout: 30_000 }))
        .catch((error) => {
          if (Date.now() > deadline) throw error;
          return new Promise((resolve) => setTimeout(() => resolve(undefined), 200));
        });
    }
    // The shell answers every page's leave question itself: the driver only watches
    // those (without a listener it would answer them too, and the second answer
    // fails). Other dialogs it dismisses, as it does without a listener.
    const watchDialogs = (page) =>
      page.on('dialog', (dialog) => {
        if (dialog.type() !== 'beforeunload') dialog.dismiss().catch(() => undefined);
      });
    for (const context of browser.contexts()) {
      context.pages().forEach(watchDialogs);
      context.on('page', watchDialogs);
    }
    for (;;) {
      for (const context of browser.contexts()) {
        for (const page of context.pages()) {
          const label = await page.evaluate(() => window.__SHELL__?.label).catch(() => undefined);
          if (label === 'main') {
            await page.evaluate(() => window.__SHELL__.ready);
            const app = new App(info, server, browser, page);
            await page.exposeBinding('__e2eHeard', (_source, name, itemsText) => app.#heard(name, itemsText));
            await page.evaluate(installPageHelpers);
            return app;
          }
        }
      }
      if (Date.now() > deadline) throw new Error(`no main page in the browser of ${info.namespace}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  // Loads the main page again, with the harness's helpers and the events it heard.
  async reload() {
    await this.page.reload();
    await this.page.evaluate(() => window.__SHELL__.ready);
    await this.page.evaluate(installPageHelpers);
    for (const event of this.hearers.keys()) await this.page.evaluate((e) => window.__e2e.hear(e), event);
  }

  #heard(name, itemsText) {
    for (const handler of this.hearers.get(name) ?? []) handler(itemsText);
  }

  // The command's result; a refusal rejects with the native error text.
  invoke(command, args = {}) {
    return this.page.evaluate(([c, a]) => window.__SHELL__.invoke(c, a), [command, args]);
  }

  // {value} or {error: the native error text}, never a rejection.
  call(command, args = {}) {
    return this.page.evaluate(
      async ([c, a]) => {
        try {
          return { value: await window.__SHELL__.invoke(c, a) };
        } catch (error) {
          return { error: String(error) };
        }
      },
      [command, args],
    );
  }

  // `handler` gets each batch of the event's payloads as JSON text of an array.
  async listen(event, handler) {
    const handlers = this.hearers.get(event) ?? [];
    this.hearers.set(event, [...handlers, handler]);
    if (handlers.length === 0) await this.page.evaluate((e) => window.__e2e.hear(e), event);
  }

  // Opens the page's link to the harness; `this.link` is the harness's end (a ws socket).
  async openLink() {
    await rm(this.info.link.socket, { force: true });
    const server = createServer();
    const sockets = new WebSocketServer({ server });
    server.listen(this.info.link.socket);
    await once(server, 'listening');
    const connected = once(sockets, 'connection');
    await this.page.evaluate((port) => window.__e2e.openLink(port), this.info.link.port);
    [this.link] = await connected;
    this.linkServer = server;
  }

  // Every payload of `event` goes out on the link as JSON text.
  carryEvent(event) {
    return this.page.evaluate((e) => window.__e2e.carryEvent(e), event);
  }

  // `command` subscribes a channel (argument `key`) whose messages go out on the link.
  carryChannel(command, args, key) {
    return this.page.evaluate(([c, a, k]) => window.__e2e.carryChannel(c, a, k), [command, args, key]);
  }

  // What arrives on the link becomes `command`, not waiting for replies: "event" makes
  // {scope, peer: sender, packet} of an event's JSON, "payload" a payload message whose
  // header names `sender`, "download" a raw-body write of the download `sender` at the
  // offset the earlier ones reached (one at a time, in arrival order).
  deliverTo(command, kind, sender) {
    return this.page.evaluate(([c, k, s]) => window.__e2e.deliverTo(c, k, s), [command, kind, sender]);
  }

  // Reads the chat source `id` of `size` bytes in ranges and sends them on the link.
  sendSource(id, size, range) {
    return this.page.evaluate(([i, s, r]) => window.__e2e.sendSource(i, s, r), [id, size, range]);
  }

  // How the delivered commands answered so far: {ok, errors: {text: count}}.
  replies() {
    return this.page.evaluate(() => structuredClone(window.__e2e.replies));
  }

  // Runs a program inside the application's namespace.
  run(argv, options = {}) {
    return runIn(this.info.namespace, argv, options);
  }

  spawn(argv) {
    return spawn('ip', ['netns', 'exec', this.info.namespace, ...argv], { stdio: ['pipe', 'pipe', 'pipe'] });
  }

  // Once; later calls do nothing (a killed application's was closed when it went).
  async close() {
    if (this.closed) return;
    this.closed = true;
    this.link?.terminate();
    this.linkServer?.close();
    await this.browser.close().catch(() => undefined);
    this.server.close();
  }
}

// Runs argv in a namespace; resolves {code, out, err}. Killed after `timeout` ms.
export async function runIn(namespace, argv, { timeout = 120_000, input } = {}) {
  const child = spawn('ip', ['netns', 'exec', namespace, ...argv], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  if (input !== undefined) child.stdin.end(input);
  else child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  const [code] = await once(child, 'close');
  clearTimeout(timer);
  return { code, out, err };
}

// The lines a child prints, one at a time.
export function lines(child) {
  const reader = createInterface({ input: child.stdout });
  const iterator = reader[Symbol.asyncIterator]();
  return async () => (await iterator.next()).value;
}

// Whatever one app's page sends on its link reaches the other's, both ways.
export function joinLinks(a, b) {
  a.link.on('message', (data, binary) => b.link.send(data, { binary }));
  b.link.on('message', (data, binary) => a.link.send(data, { binary }));
}

// Tunnel packets as the web UI carries them without a channel: each side's
// "port-tunnel-event" events reach the other side's `receive_port_tunnel`, where the
// far side is named `aPeer` on A and `bPeer` on B.
export async function carryTunnelEvents(a, b, aPeer, bPeer) {
  await Promise.all([a.openLink(), b.openLink()]);
  joinLinks(a, b);
  await a.carryEvent('port-tunnel-event');
  await b.carryEvent('port-tunnel-event');
  await a.deliverTo('receive_port_tunnel', 'event', aPeer);
  await b.deliverTo('receive_port_tunnel', 'event', bPeer);
}

export function appsFromEnvironment() {
  return JSON.parse(process.env.PEXOLAN_E2E_APPS ?? '[]');
}

export async function connectApps() {
  return Promise.all(appsFromEnvironment().map((info) => App.connect(info)));
}

// Polls `condition` (async) every 20 ms until it holds or `limit` ms pass; its last value.
export async function eventually(condition, limit = 20_000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value || Date.now() > deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
