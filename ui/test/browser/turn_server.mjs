// Debian's coturn for browser tests, on 127.0.0.1 unless another local `address` is
// given (a namespace's veth address, so that relayed and direct candidates share one
// network): a free UDP port, long-term credentials, loopback peers allowed; ready
// once it answers a STUN binding request.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createSocket } from 'node:dgram';
import { randomBytes } from 'node:crypto';
import { access, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const TURNSERVER = '/usr/bin/turnserver';

export async function hasTurnServer() {
  return access(TURNSERVER).then(
    () => true,
    () => false,
  );
}

async function freeUdpPort(address) {
  const socket = createSocket('udp4');
  socket.bind(0, address);
  await once(socket, 'listening');
  const { port } = socket.address();
  socket.close();
  return port;
}

// Sends STUN binding requests until one is answered, within `timeoutMs`.
async function answersStun(address, port, timeoutMs) {
  const socket = createSocket('udp4');
  const request = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), randomBytes(12)]);
  const answered = once(socket, 'message');
  const deadline = Date.now() + timeoutMs;
  try {
    for (;;) {
      socket.send(request, port, address);
      const tick = new Promise((resolve) => setTimeout(() => resolve(false), 100));
      if (await Promise.race([answered.then(() => true), tick])) return true;
      if (Date.now() > deadline) return false;
    }
  } finally {
    socket.close();
  }
}

export async function startTurnServer({ user = 'pex', password = 'secret', address = '127.0.0.1' } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'pexolan-turn-'));
  const port = await freeUdpPort(address);
  const child = spawn(
    TURNSERVER,
    [
      '--listening-ip', address,
      '--relay-ip', address,
      '--listening-port', String(port),
      '--lt-cred-mech', '--user', `${user}:${password}`, '--realm', 'pexolan.test',
      '--no-tls', '--no-dtls', '--no-cli', '--allow-loopback-peers',
      '--pidfile', join(dir, 'turn.pid'), '--userdb', join(dir, 'turn.db'),
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    await rm(dir, { recursive: true, force: true });
  };
  if (!(await answersStun(address, port, 10_000))) {
    await stop();
    throw new Error(`turnserver did not answer on ${port}: ${errors}`);
  }
  return { url: `turn:${address}:${port}?transport=udp`, user, password, stop };
}
