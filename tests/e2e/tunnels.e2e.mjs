// Port tunnels between two applications, each alone in its network namespace: the
// test carries every packet one page's native side sends to the other page's native
// side, first as "port-tunnel-event" events handed to `receive_port_tunnel`, then as
// payload frames of a subscribed channel handed to `receive_tunnel_payload`. The
// services live on 127.0.0.1 of the exporting side's namespace, so only the tunnel
// reaches them.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { mkdir, open, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { carryTunnelEvents, connectApps, eventually, lines } from './harness/apps.mjs';

const SCOPE = 'c0ffee00'.repeat(4);
const GENERATION = '9e9e9e9e'.repeat(4);
const IPERF_PORT = 5201;
const HTTP_PORT = 8000;
// Every packet of the fetch crosses both pages' scripts, about 3 MB/s on two loaded
// cores, so each 200 MiB fetch takes a minute or so; PEXOLAN_E2E_BIG_MIB sets another size.
const BIG_MIB = Number(process.env.PEXOLAN_E2E_BIG_MIB) > 0 ? Number(process.env.PEXOLAN_E2E_BIG_MIB) : 200;
const BIG_SIZE = BIG_MIB * 1024 * 1024;
const exportOf = (id, port, protocol, name) => ({ id: id.repeat(32), name, port, protocol, generation: GENERATION });
const IPERF_TCP = exportOf('1', IPERF_PORT, 'tcp', 'iperf3');
const IPERF_UDP = exportOf('2', IPERF_PORT, 'udp', 'iperf3 udp');
const HTTP = exportOf('3', HTTP_PORT, 'tcp', 'http');

// The forwarding side (its forwards, its local clients) and the exporting side.
const [A, B] = await connectApps();
const www = path.join(B.info.home, 'www');
const services = [];

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

async function sessions(app) {
  const status = await app.invoke('get_port_tunnel_status', { scope: SCOPE });
  return Object.values(status.counters).reduce((n, c) => n + c.sessions, 0);
}

async function listening(app, port) {
  const r = await app.run(['ss', '-Hltn', `sport = :${port}`]);
  return r.out.trim() !== '';
}

function forward(exp, port = 0) {
  return A.invoke('connect_port_tunnel', { scope: SCOPE, peer: 'peer-b', export: exp, port });
}

// A local reader on the forwarding side: fetches the big file, pauses `pause` seconds
// after the first MiB, then reads until `limit` bytes or the end. Its small receive
// buffer fills at once, so the forward's local writes wait for the whole pause.
const READER = `
import json, socket, sys, time
port, pause, limit = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(('127.0.0.1', port))
s.sendall(b'GET /big.bin HTTP/1.0\\r\\n\\r\\n')
got = 0
while got < 1 << 20:
    b = s.recv(1 << 16)
    if not b: break
    got += len(b)
time.sleep(pause)
s.settimeout(60)
ended = False
try:
    while got < limit:
        b = s.recv(1 << 20)
        if not b:
            ended = True
            break
        got += len(b)
except (ConnectionResetError, socket.timeout):
    ended = True
print(json.dumps({'bytes': got, 'ended': ended}))
`;

// Holds `n` connections through a forward, then on a line of input opens one more and
// tells whether the forward closed it at once.
const HOLDER = `
import json, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(('127.0.0.1', port)) for _ in range(n)]
print('held', flush=True)
sys.stdin.readline()
extra = socket.create_connection(('127.0.0.1', port))
extra.settimeout(30)
try:
    closed = extra.recv(1) == b''
except ConnectionResetError:
    closed = True
except socket.timeout:
    closed = False
print(json.dumps({'closed': closed}), flush=True)
`;

before(async () => {
  await mkdir(www, { recursive: true });
  const big = await open(path.join(www, 'big.bin'), 'w');
  for (let written = 0; written < BIG_SIZE; written += 1 << 20) await big.write(randomBytes(1 << 20));
  await big.close();
  await writeFile(path.join(www, 'small.txt'), 'still listening\n');
  await writeFile(path.join(A.info.home, 'reader.py'), READER);
  await writeFile(path.join(A.info.home, 'holder.py'), HOLDER);
  services.push(B.spawn(['iperf3', '-s', '-B', '127.0.0.1', '-p', String(IPERF_PORT)]));
  services.push(B.spawn(['python3', '-m', 'http.server', String(HTTP_PORT), '--bind', '127.0.0.1', '--directory', www]));
  assert.ok(await eventually(async () => (await listening(B, IPERF_PORT)) && (await listening(B, HTTP_PORT))));

  assert.equal(await B.invoke('configure_port_tunnels', { scope: SCOPE, exports: [IPERF_TCP, IPERF_UDP, HTTP], peers: ['peer-a'] }), null);
  assert.equal(await A.invoke('configure_port_tunnels', { scope: SCOPE, exports: [], peers: ['peer-b'] }), null);
  // Events, as long as no channel is subscribed for the scope.
  await carryTunnelEvents(A, B, 'peer-b', 'peer-a');
});

after(async () => {
  for (const child of services) child.kill('SIGTERM');
  await A.call('stop_port_tunnels', { scope: SCOPE });
  await B.call('stop_port_tunnels', { scope: SCOPE });
  await Promise.all([A.close(), B.close()]);
  await rm(www, { recursive: true, force: true });
});

function trafficCases(carrier) {
  let iperfTcp;
  let iperfUdp;
  let http;

  before(async () => {
    iperfTcp = await forward(IPERF_TCP);
    // One local port: iperf3's control link goes through the TCP forward, its datagrams through the UDP one.
    iperfUdp = await forward(IPERF_UDP, iperfTcp.port);
    http = await forward(HTTP);
    assert.equal(iperfUdp.port, iperfTcp.port);
  });

  after(async () => {
    for (const f of [iperfTcp, iperfUdp, http]) {
      if (f) await A.invoke('disconnect_port_tunnel', { scope: SCOPE, id: f.id });
    }
    assert.ok(await eventually(async () => (await sessions(A)) === 0 && (await sessions(B)) === 0), `${carrier}: sessions left`);
  });

  test(`iperf3 over TCP with four streams (${carrier})`, async () => {
    // Every packet crosses both pages and this harness, a few MB/s on loaded cores.
    // Unpaced, four streams put their whole 4 MiB windows in flight and the control
    // link's packets wait behind 16 MiB, past the relay's acknowledgement limit; at
    // 2 Mbit/s a stream the queue stays a few seconds long.
    const r = await A.run(['iperf3', '-c', '127.0.0.1', '-p', String(iperfTcp.port), '-P', '4', '-b', '2M', '-t', '4', '-J']);
    assert.equal(r.code, 0, r.out + r.err);
    const report = JSON.parse(r.out);
    assert.equal(report.start.connected?.length, 4, r.out);
    assert.equal(report.end.streams?.length, 4, r.out);
    for (const stream of report.end.streams) assert.ok(stream.receiver.bytes > 0, r.out);
  });

  test(`iperf3 over UDP, its control link over TCP on the same port (${carrier})`, async () => {
    // The server takes one test at a time: the last one has ended once its sessions have.
    assert.ok(await eventually(async () => (await sessions(A)) === 0 && (await sessions(B)) === 0, 60_000));
    // A rate the pages carry even on a busy machine; datagrams beyond it may be lost.
    const r = await A.run(['iperf3', '-c', '127.0.0.1', '-p', String(iperfTcp.port), '-u', '-b', '400K', '-l', '1200', '-t', '2', '-J']);
    assert.equal(r.code, 0, r.out + r.err);
    const sum = JSON.parse(r.out).end.sum;
    assert.ok(sum?.packets - sum?.lost_packets > 0, r.out);
  });

  test(`curl fetches ${BIG_MIB} MiB from an HTTP server unchanged (${carrier})`, async () => {
    const copy = path.join(A.info.home, 'big.copy');
    const r = await A.run(['curl', '-sS', '--max-time', '300', '-o', copy, `http://127.0.0.1:${http.port}/big.bin`], {
      timeout: 320_000,
    });
    assert.equal(r.code, 0, r.err);
    assert.equal(await sha256(copy), await sha256(path.join(www, 'big.bin')));
    await rm(copy);
  });

  if (carrier === 'events') {
    test('a local reader paused 3 s keeps its session', async () => {
      const r = await A.run(['python3', path.join(A.info.home, 'reader.py'), String(http.port), '3', String(8 << 20)]);
      assert.equal(r.code, 0, r.err);
      const seen = JSON.parse(r.out);
      assert.equal(seen.ended, false, r.out);
      assert.ok(seen.bytes >= 8 << 20, r.out);
    });

    test('a local reader paused 15 s loses its session', async () => {
      const r = await A.run(['python3', path.join(A.info.home, 'reader.py'), String(http.port), '15', String(BIG_SIZE)]);
      assert.equal(r.code, 0, r.err);
      const seen = JSON.parse(r.out);
      assert.equal(seen.ended, true, r.out);
      assert.ok(seen.bytes < BIG_SIZE, r.out);
    });
  }

  test(`the delivered commands answered (${carrier})`, async () => {
    for (const app of [A, B]) {
      const replies = await app.replies();
      assert.ok(replies.ok > 0, JSON.stringify(replies));
    }
  });
}

describe('carried as events', () => trafficCases('events'));

describe('carried as payload frames', () => {
  before(async () => {
    await A.deliverTo('receive_tunnel_payload', 'payload', 'peer-b');
    await B.deliverTo('receive_tunnel_payload', 'payload', 'peer-a');
    assert.equal(await A.carryChannel('subscribe_tunnel_payloads', { scope: SCOPE }, 'channel'), null);
    assert.equal(await B.carryChannel('subscribe_tunnel_payloads', { scope: SCOPE }, 'channel'), null);
  });
  after(async () => {
    assert.equal(await A.invoke('unsubscribe_tunnel_payloads', { scope: SCOPE }), null);
    assert.equal(await B.invoke('unsubscribe_tunnel_payloads', { scope: SCOPE }), null);
    await A.deliverTo('receive_port_tunnel', 'event', 'peer-b');
    await B.deliverTo('receive_port_tunnel', 'event', 'peer-a');
  });
  trafficCases('payload frames');
});

describe('limits', () => {
  test('the 33rd forward of a scope is refused, and accepted again after a disconnect', async () => {
    const opened = [];
    for (let i = 0; i < 32; i += 1) opened.push(await forward(HTTP));
    const refused = await A.call('connect_port_tunnel', { scope: SCOPE, peer: 'peer-b', export: HTTP, port: 0 });
    assert.deepEqual(refused, { error: 'Peer unavailable or forward limit reached' });
    await A.invoke('disconnect_port_tunnel', { scope: SCOPE, id: opened.pop().id });
    opened.push(await forward(HTTP));
    for (const f of opened) await A.invoke('disconnect_port_tunnel', { scope: SCOPE, id: f.id });
    assert.deepEqual((await A.invoke('get_port_tunnel_status', { scope: SCOPE })).forwards, []);
  });

  test('the 33rd session is refused on both sides while the forward goes on', async () => {
    const http = await forward(HTTP);
    const holder = A.spawn(['python3', path.join(A.info.home, 'holder.py'), String(http.port), '32']);
    const next = lines(holder);
    try {
      assert.equal(await next(), 'held');
      assert.ok(await eventually(async () => (await sessions(A)) === 32 && (await sessions(B)) === 32));
      const open = { kind: 'open', session: 'd'.repeat(32), tunnel: HTTP.id, generation: GENERATION, protocol: 'tcp' };
      assert.deepEqual(await B.call('receive_port_tunnel', { scope: SCOPE, peer: 'peer-a', packet: open }), {
        error: 'Tunnel connection limit reached',
      });
      holder.stdin.write('\n');
      assert.deepEqual(JSON.parse(await next()), { closed: true });
    } finally {
      holder.kill('SIGTERM');
    }
    assert.ok(await eventually(async () => (await sessions(A)) === 0 && (await sessions(B)) === 0));
    const r = await A.run(['curl', '-sS', '--max-time', '30', `http://127.0.0.1:${http.port}/small.txt`]);
    assert.equal(r.out, 'still listening\n', r.err);
    await A.invoke('disconnect_port_tunnel', { scope: SCOPE, id: http.id });
  });
});
