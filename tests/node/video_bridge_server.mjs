// A stand-in for the native side's loopback video socket, scripted by the test: it
// checks the first text message (token, ":" and session id; the token alone means
// "default"), answers "auth-ok" (unless told to stay silent), and then sends what the
// test hands it: KBNV packets, bare JPEG images, ticks and capture signals.
import { once } from 'node:events';
import { WebSocketServer } from 'ws';

export const PACKET_HEADER_BYTES = 28;

// One VideoFramePacket around an H.264 access unit (numbers little-endian).
export function videoFramePacket({ key, width, height, sequence, timestamp, data, flags, version = 1 }) {
  const bytes = Buffer.alloc(PACKET_HEADER_BYTES + data.length);
  bytes.write('KBNV', 0, 'latin1');
  bytes.writeUInt8(version, 4);
  bytes.writeUInt8(flags ?? (key ? 1 : 0), 5);
  bytes.writeUInt32LE(width, 8);
  bytes.writeUInt32LE(height, 12);
  bytes.writeUInt32LE(sequence >>> 0, 16);
  bytes.writeBigUInt64LE(BigInt(timestamp), 20);
  Buffer.from(data).copy(bytes, PACKET_HEADER_BYTES);
  return bytes;
}

export class VideoBridgeServer {
  #server;
  #sessions = new Set();
  #waiters = [];
  connections = [];

  // `silent`: never answer "auth-ok"; `failure`: a text sent right after "auth-ok".
  constructor({ token, sessions = ['default'], silent = false, failure = null } = {}) {
    this.token = token;
    this.silent = silent;
    this.failure = failure;
    for (const id of sessions) this.#sessions.add(id);
  }

  async start() {
    this.#server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    this.#server.on('connection', (socket) => this.#accept(socket));
    await once(this.#server, 'listening');
    this.port = this.#server.address().port;
    return this;
  }

  #accept(socket) {
    const connection = { socket, sessionId: null, closed: false, closeCode: null };
    this.connections.push(connection);
    socket.on('close', (code) => {
      connection.closed = true;
      connection.closeCode = code;
    });
    socket.once('message', (data, binary) => {
      const text = binary ? '' : data.toString();
      const split = text.indexOf(':');
      const token = split < 0 ? text : text.slice(0, split);
      const sessionId = split < 0 ? 'default' : text.slice(split + 1);
      if (token !== this.token || !this.#sessions.has(sessionId)) {
        socket.close();
        return;
      }
      connection.sessionId = sessionId;
      if (this.silent) return;
      socket.send('auth-ok');
      if (this.failure !== null) socket.send(this.failure);
      this.authenticated = connection;
      for (const wake of this.#waiters.splice(0)) wake(connection);
    });
  }

  // The next connection that authenticates (or the current one).
  authenticatedConnection() {
    const open = this.connections.find((c) => c.sessionId !== null && !c.closed && !this.silent);
    if (open) return Promise.resolve(open);
    return new Promise((resolve) => this.#waiters.push(resolve));
  }

  // Sends to every open, authenticated connection; resolves once the bytes are written.
  async send(data) {
    const targets = this.connections.filter((c) => c.sessionId !== null && !c.closed);
    await Promise.all(targets.map((c) => new Promise((resolve) => c.socket.send(data, { binary: typeof data !== 'string' }, resolve))));
    return targets.length;
  }

  closeAll() {
    for (const c of this.connections) if (!c.closed) c.socket.close(1000);
  }

  async stop() {
    for (const c of this.connections) c.socket.terminate();
    await new Promise((resolve) => this.#server.close(resolve));
  }
}

// Paced delivery for benchmarks: a page opens a socket here and sends "go" to begin,
// then the number of each payload it has taken (the newest one, when it takes only the
// latest of several). Payloads are numbered from `first` and go out through
// `send(n, socket)` (socket: the page's socket here) on the send clock: payload n is
// due `intervalMs` after payload n - 1, counted from "go", and goes out when due unless
// `window` payloads beyond the newest one taken are already on their way; it then
// waits for the next one taken (and a payload the page passed over leaves no hole in
// the window). `sentAt[n]` is the epoch time, in milliseconds, payload n was handed to
// the socket.
export async function startPacedServer({ window, intervalMs, first = 0, limit, send }) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(server, 'listening');
  const state = { sentAt: [] };
  let next = first;
  let taken = first - 1;
  let begun = null;
  let timer = null;
  const pump = (socket) => {
    clearTimeout(timer);
    timer = null;
    if (begun === null) return;
    for (; next <= limit && next - taken <= window; next += 1) {
      const due = begun + (next - first) * intervalMs;
      const wait = due - performance.now();
      if (wait > 0) {
        timer = setTimeout(() => pump(socket), wait);
        return;
      }
      state.sentAt[next] = performance.timeOrigin + performance.now();
      void send(next, socket);
    }
  };
  server.on('connection', (socket) =>
    socket.on('message', (data) => {
      const text = data.toString();
      if (text === 'go') begun = performance.now();
      else taken = Math.max(taken, Number(text));
      pump(socket);
    }),
  );
  return {
    port: server.address().port,
    state,
    close: () => {
      clearTimeout(timer);
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
