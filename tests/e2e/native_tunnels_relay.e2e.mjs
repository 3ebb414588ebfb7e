// Relay-only native tunnel peers between two applications, each alone in its network
// namespace: Debian's coturn runs in A's namespace on A's address, both sides are
// given it as their only ICE server with relayOnly, so every candidate either side
// announces is a relay candidate and the packets go A -> coturn -> B. Once the peer
// is open, iperf3 over TCP goes through it and no "port-tunnel-event" is raised.
import assert from 'node:assert/strict';
import { access } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connectApps, eventually } from './harness/apps.mjs';
import { NativeTunnelPeers, iperfTcp, listening, sessions } from './harness/native_tunnel.mjs';

const TURNSERVER = '/usr/bin/turnserver';
const TURN_PORT = 3478;
const SCOPE = 'fade0000'.repeat(4);
const GENERATION = '5b5b5b5b'.repeat(4);
const IPERF_PORT = 5201;
const IPERF_TCP = { id: '4'.repeat(32), name: 'iperf3', port: IPERF_PORT, protocol: 'tcp', generation: GENERATION };

await access(TURNSERVER);
const [A, B] = await connectApps();
const services = [];
const turnUrl = `turn:${A.info.address}:${TURN_PORT}?transport=udp`;
const native = new NativeTunnelPeers(A, B, {
  scope: SCOPE,
  iceServers: [{ urls: [turnUrl], username: 'pex', credential: 'secret' }],
  relayOnly: true,
});
let turnOutput = '';

before(async () => {
  const turn = A.spawn([
    TURNSERVER, '--listening-ip', A.info.address, '--relay-ip', A.info.address, '--listening-port', String(TURN_PORT),
    '--lt-cred-mech', '--user', 'pex:secret', '--realm', 'pexolan.test', '--no-tls', '--no-dtls', '--no-cli',
    '--log-file', 'stdout', '--simple-log',
    '--pidfile', path.join(A.info.home, 'turn.pid'), '--userdb', path.join(A.info.home, 'turn.db'),
  ]);
  turn.stdout.on('data', (d) => (turnOutput += d));
  turn.stderr.on('data', (d) => (turnOutput += d));
  services.push(turn);
  services.push(B.spawn(['iperf3', '-s', '-B', '127.0.0.1', '-p', String(IPERF_PORT)]));
  assert.ok(await eventually(async () => (await listening(A, TURN_PORT, true)) && (await listening(B, IPERF_PORT))), turnOutput);

  await native.setUp([IPERF_TCP]);
});

after(async () => {
  for (const child of services) child.kill('SIGTERM');
  await A.call('stop_port_tunnels', { scope: SCOPE });
  await B.call('stop_port_tunnels', { scope: SCOPE });
  await Promise.all([A.close(), B.close()]);
});

describe('relay-only native tunnel peer', () => {
  test('both sides announce only relay candidates, and iperf3 over TCP raises no event', async () => {
    const tcp = await A.invoke('connect_port_tunnel', { scope: SCOPE, peer: 'peer-b', export: IPERF_TCP, port: 0 });
    await native.negotiate();
    assert.ok(await eventually(() => native.open(), 30_000), `the peer did not open: ${native.describe()}\n${turnOutput}`);
    for (const side of ['A', 'B']) {
      const candidates = native.candidates(side);
      assert.ok(candidates.length > 0, `${side} announced no candidate: ${native.describe()}`);
      for (const line of candidates) assert.match(line, / typ relay( |$)/, `${side}: ${line}`);
      // The relayed address is coturn's, on A's address.
      for (const line of candidates) assert.ok(line.includes(` ${A.info.address} `), `${side}: ${line}`);
    }
    const before = { ...native.raised };
    const report = await iperfTcp(A, tcp.port, 4, 3);
    assert.ok(report.end.sum_received.bytes > 0, JSON.stringify(report.end));
    assert.ok(await native.open());
    assert.deepEqual(native.raised, before);
    assert.ok(await eventually(async () => (await sessions(A, SCOPE)) === 0 && (await sessions(B, SCOPE)) === 0, 60_000));
  });
});
