// The outside servers of the page tests, started on 127.0.0.1 inside the test's
// private network namespace and ended by their process id: an MQTT broker
// (mosquitto with a WebSocket listener), a WebTorrent tracker and a Nostr relay
// (the scripts in tests/node).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const TEST_PEERS = resolve(import.meta.dirname, '../../../tests/node');

// A port nothing listens on now (the namespace is ours alone, so it stays free).
export async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function handle(child, port, name) {
  const exited = once(child, 'exit');
  return {
    name,
    port,
    pid: child.pid,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, 'SIGTERM');
      await exited;
    },
  };
}

// Resolves once a TCP connection to the port succeeds; bounded by `timeoutMs`.
async function untilListening(port, child, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`server ended with ${child.exitCode}`);
    const ok = await new Promise((done) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        done(true);
      });
      socket.once('error', () => done(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on ${port}`);
    await new Promise((next) => setTimeout(next, 25));
  }
}

// mosquitto with a plain listener on 127.0.0.1 (the WebSocket listener needs one)
// and a WebSocket listener; its URL is ws://127.0.0.1:<port>/mqtt.
export async function startMosquitto() {
  const plain = await freePort();
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'pexolan-mqtt-'));
  const conf = join(dir, 'mosquitto.conf');
  writeFileSync(
    conf,
    [`listener ${plain} 127.0.0.1`, `listener ${port}`, 'protocol websockets', 'allow_anonymous true', ''].join('\n'),
  );
  const child = spawn('mosquitto', ['-c', conf], { stdio: ['ignore', 'ignore', 'inherit'] });
  await untilListening(port, child);
  return { ...handle(child, port, 'mqtt'), url: `ws://127.0.0.1:${port}/mqtt` };
}

async function startNodeServer(script, name) {
  const child = spawn(process.execPath, [join(TEST_PEERS, script), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`${name} ended with ${code}`);
    }),
  ]);
  const port = Number(/^listening (\d+)$/.exec(first)?.[1]);
  if (!port) throw new Error(`${name} said: ${first}`);
  return { ...handle(child, port, name), url: `ws://127.0.0.1:${port}` };
}

export function startTracker() {
  return startNodeServer('tracker_server.mjs', 'torrent');
}

export function startNostrRelay() {
  return startNodeServer('nostr_relay.mjs', 'nostr');
}

export async function startRelays() {
  const [mqtt, nostr, torrent] = await Promise.all([startMosquitto(), startNostrRelay(), startTracker()]);
  return {
    mqtt,
    nostr,
    torrent,
    async stop() {
      await Promise.all([mqtt.stop(), nostr.stop(), torrent.stop()]);
    },
  };
}

// The stored relay preferences naming only the given servers.
export function relayPreferences(servers) {
  const entry = (server) => (server ? [{ url: server.url, enabled: true }] : []);
  return JSON.stringify({ mqtt: entry(servers.mqtt), nostr: entry(servers.nostr), torrent: entry(servers.torrent) });
}
