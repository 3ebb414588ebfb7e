// Native tunnel peers between two applications, each alone in its network namespace:
// the test carries the offer, the answer and every candidate between the pages, as the
// web UI does, and the packets both sides send as "port-tunnel-event" events while no
// native peer carries them. Once the peer is open, traffic goes straight between the
// two native sides and no event is raised; what the peer cannot carry (datagrams above
// its message size) takes the events while it stays open; a far side that stops
// answering leaves the peer's flags false after 3 s and its entry gone after 8 s.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readlink } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { carryTunnelEvents, connectApps, eventually } from './harness/apps.mjs';

const SCOPE = 'feed0000'.repeat(4);
const GENERATION = '7a7a7a7a'.repeat(4);
const IPERF_PORT = 5201;
const UDP_SINK_PORT = 5300;
const exportOf = (id, port, protocol, name) => ({ id: id.repeat(32), name, port, protocol, generation: GENERATION });
const IPERF_TCP = exportOf('1', IPERF_PORT, 'tcp', 'iperf3');
const IPERF_UDP = exportOf('2', IPERF_PORT, 'udp', 'iperf3 udp');
const UDP_SINK = exportOf('3', UDP_SINK_PORT, 'udp', 'udp sink');

const [A, B] = await connectApps();
const services = [];
// Events each side raised, counted as they are heard.
const raised = { A: 0, B: 0 };

// Native negotiation as the web UI carries it: A offers, B answers, candidates both
// ways. A's candidates wait until B has answered (before that B has no peer to add
// them to).
const native = { id: null, toB: [], bAnswered: false, relayed: { toA: 0, toB: 0 } };

function signalArgs(peer, signal) {
  return { scope: SCOPE, peer, signal, iceServers: [], relayOnly: false };
}

async function relayCandidate(to, peer, signal) {
  native.relayed[to === A ? 'toA' : 'toB'] += 1;
  const r = await to.call('signal_native_tunnel_peer', signalArgs(peer, signal));
  if (r.error) native.relayError = r.error;
}

async function negotiate() {
  native.bAnswered = false;
  native.toB = [];
  const offer = await A.invoke('connect_native_tunnel_peer', { scope: SCOPE, peer: 'peer-b', iceServers: [], relayOnly: false });
  assert.equal(offer?.kind, 'offer');
  native.id = offer.id;
  const answer = await B.invoke('signal_native_tunnel_peer', signalArgs('peer-a', offer));
  assert.deepEqual([answer.id, answer.kind], [offer.id, 'answer']);
  native.bAnswered = true;
  for (const signal of native.toB.splice(0)) await relayCandidate(B, 'peer-a', signal);
  assert.equal(await A.invoke('signal_native_tunnel_peer', signalArgs('peer-b', answer)), null);
}

// Null from connect means both of A's channels are open; anything else changes nothing.
async function nativeOpen() {
  return (await A.invoke('connect_native_tunnel_peer', { scope: SCOPE, peer: 'peer-b', iceServers: [], relayOnly: false })) === null;
}

async function sessions(app) {
  const status = await app.invoke('get_port_tunnel_status', { scope: SCOPE });
  return Object.values(status.counters).reduce((n, c) => n + c.sessions, 0);
}

async function listening(app, port, udp = false) {
  const r = await app.run(['ss', udp ? '-Hlun' : '-Hltn', `sport = :${port}`]);
  return r.out.trim() !== '';
}

function forward(exp, port = 0) {
  return A.invoke('connect_port_tunnel', { scope: SCOPE, peer: 'peer-b', export: exp, port });
}

async function iperfTcp(port, streams, seconds) {
  const r = await A.run(['iperf3', '-c', '127.0.0.1', '-p', String(port), '-P', String(streams), '-t', String(seconds), '-J'], {
    timeout: (seconds + 60) * 1000,
  });
  assert.equal(r.code, 0, r.out + r.err);
  const report = JSON.parse(r.out);
  assert.equal(report.end.streams?.length, streams, r.out);
  for (const stream of report.end.streams) assert.ok(stream.receiver.bytes > 0, r.out);
  return report;
}

// The pid of the application's own process (not its browser's) in its namespace.
async function appPid(app) {
  const pids = execFileSync('ip', ['netns', 'pids', app.info.namespace]).toString().trim().split('\n');
  for (const pid of pids) {
    const exe = await readlink(`/proc/${pid}/exe`).catch(() => '');
    if (exe === app.info.program) return Number(pid);
  }
  throw new Error(`no process of ${app.info.program} in ${app.info.namespace}`);
}

// A UDP sink on B's side that counts datagrams and their largest size; and a sender on
// A's side that sends `count` datagrams of `size` bytes to a forward.
const SINK_SCRIPT = `
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(('127.0.0.1', int(sys.argv[1])))
seen = {}
print('ready', flush=True)
while True:
    b, _ = s.recvfrom(70000)
    seen[len(b)] = seen.get(len(b), 0) + 1
    print(json.dumps(seen), flush=True)
`;
const SENDER_SCRIPT = `
import socket, sys, time
port, size, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
for i in range(count):
    s.sendto(bytes([i % 251]) * size, ('127.0.0.1', port))
`;

before(async () => {
  services.push(B.spawn(['iperf3', '-s', '-B', '127.0.0.1', '-p', String(IPERF_PORT)]));
  const sink = B.spawn(['python3', '-c', SINK_SCRIPT, String(UDP_SINK_PORT)]);
  services.push(sink);
  native.sinkSeen = {};
  sink.stdout.on('data', (d) => {
    const last = d.toString().trim().split('\n').pop();
    if (last.startsWith('{')) native.sinkSeen = JSON.parse(last);
  });
  assert.ok(await eventually(async () => (await listening(B, IPERF_PORT)) && (await listening(B, UDP_SINK_PORT, true))));

  assert.equal(await B.invoke('configure_port_tunnels', { scope: SCOPE, exports: [IPERF_TCP, IPERF_UDP, UDP_SINK], peers: ['peer-a'] }), null);
  assert.equal(await A.invoke('configure_port_tunnels', { scope: SCOPE, exports: [], peers: ['peer-b'] }), null);
  await carryTunnelEvents(A, B, 'peer-b', 'peer-a');
  await A.listen('port-tunnel-event', (items) => (raised.A += JSON.parse(items).length));
  await B.listen('port-tunnel-event', (items) => (raised.B += JSON.parse(items).length));
  // Local candidates, one event each, go to the other side as signals of kind "ice".
  await A.listen('native-tunnel-event', (items) => {
    for (const event of JSON.parse(items)) {
      assert.equal(event.peer, 'peer-b');
      if (native.bAnswered) relayCandidate(B, 'peer-a', event.signal);
      else native.toB.push(event.signal);
    }
  });
  await B.listen('native-tunnel-event', (items) => {
    for (const event of JSON.parse(items)) relayCandidate(A, 'peer-b', event.signal);
  });
});

after(async () => {
  if (native.stopped) process.kill(native.stopped, 'SIGCONT');
  for (const child of services) child.kill('SIGTERM');
  await A.call('stop_port_tunnels', { scope: SCOPE });
  await B.call('stop_port_tunnels', { scope: SCOPE });
  await Promise.all([A.close(), B.close()]);
});

describe('native tunnel peer', () => {
  let tcp;
  let udp;
  let sink;

  before(async () => {
    tcp = await forward(IPERF_TCP);
    udp = await forward(IPERF_UDP, tcp.port);
    sink = await forward(UDP_SINK);
  });

  test('a peer opened during a TCP transfer: the transfer completes', async () => {
    const transfer = iperfTcp(tcp.port, 2, 6);
    // Some of the transfer goes through the events first.
    assert.ok(await eventually(async () => raised.A > 100));
    await negotiate();
    assert.ok(await eventually(nativeOpen, 30_000), `the native peer did not open: ${JSON.stringify(native)}`);
    await transfer;
    assert.ok(await eventually(async () => (await sessions(A)) === 0 && (await sessions(B)) === 0, 60_000));
  });

  test('iperf3 over TCP with eight streams raises no event while the peer is open', async () => {
    assert.ok(await nativeOpen());
    const before = { ...raised };
    await iperfTcp(tcp.port, 8, 3);
    assert.ok(await nativeOpen());
    assert.deepEqual(raised, before);
    assert.ok(await eventually(async () => (await sessions(A)) === 0 && (await sessions(B)) === 0, 60_000));
  });

  test('iperf3 over UDP raises no event while the peer is open', async () => {
    const before = { ...raised };
    const r = await A.run(['iperf3', '-c', '127.0.0.1', '-p', String(tcp.port), '-u', '-b', '20M', '-l', '1200', '-t', '2', '-J']);
    assert.equal(r.code, 0, r.out + r.err);
    const sum = JSON.parse(r.out).end.sum;
    assert.ok(sum?.packets - sum?.lost_packets > 0, r.out);
    assert.ok(await nativeOpen());
    assert.deepEqual(raised, before);
    assert.ok(udp);
  });

  test('65507-byte datagrams take the events while the channel stays open', async () => {
    const before = raised.A;
    const r = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '65507', '20']);
    assert.equal(r.code, 0, r.err);
    assert.ok(await eventually(async () => (native.sinkSeen['65507'] ?? 0) > 0), JSON.stringify(native.sinkSeen));
    // The harness counts heard events in batches, so the count can follow the delivery.
    assert.ok(await eventually(async () => raised.A > before), 'no event carried the large datagrams');
    assert.ok(await nativeOpen());
    // Small ones still go natively, once every large one has been counted.
    assert.ok(await eventually(async () => raised.A - before >= (native.sinkSeen['65507'] ?? 0)));
    const small = { ...raised };
    const s = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '1000', '20']);
    assert.equal(s.code, 0, s.err);
    assert.ok(await eventually(async () => (native.sinkSeen['1000'] ?? 0) > 0), JSON.stringify(native.sinkSeen));
    assert.equal(raised.A, small.A);
  });

  test('the far side stopped: flags false after 3 s, the entry gone after 8 s', async () => {
    const pid = await appPid(B);
    process.kill(pid, 'SIGSTOP');
    native.stopped = pid;
    const stoppedAt = Date.now();
    // Flags false: connect hands back the registered peer's own offer.
    let offer = null;
    assert.ok(await eventually(async () => {
      offer = await A.invoke('connect_native_tunnel_peer', { scope: SCOPE, peer: 'peer-b', iceServers: [], relayOnly: false });
      return offer !== null;
    }, 30_000));
    const flagsFalse = Date.now() - stoppedAt;
    assert.equal(offer.id, native.id, 'the entry is still the negotiated peer');
    assert.ok(flagsFalse >= 2500, `flags went false after ${flagsFalse} ms`);
    // Packets take the events now.
    const before = raised.A;
    const s = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '100', '5']);
    assert.equal(s.code, 0, s.err);
    assert.ok(await eventually(async () => raised.A > before));
    // Entry gone: the next connect makes a new peer with a new id.
    assert.ok(await eventually(async () => {
      offer = await A.invoke('connect_native_tunnel_peer', { scope: SCOPE, peer: 'peer-b', iceServers: [], relayOnly: false });
      return offer?.id !== native.id;
    }, 30_000));
    const gone = Date.now() - stoppedAt;
    assert.ok(gone >= 7500, `the entry went after ${gone} ms`);
    process.kill(pid, 'SIGCONT');
    native.stopped = null;
  });
});
