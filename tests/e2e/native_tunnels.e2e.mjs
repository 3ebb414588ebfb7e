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

import { connectApps, eventually } from './harness/apps.mjs';
import { NativeTunnelPeers, iperfTcp, listening, sessions } from './harness/native_tunnel.mjs';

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

const native = new NativeTunnelPeers(A, B, { scope: SCOPE });
// What the UDP sink on B has seen, and the far process while it is stopped.
const state = { sinkSeen: {}, stopped: null };

// What both sides saw, for a failure's message: the sink's counts, the events each side
// raised, how the delivered events were answered and each side's tunnel counters.
async function seen() {
  const [repliesA, repliesB, statusA, statusB] = await Promise.all([
    A.replies(),
    B.replies(),
    A.invoke('get_port_tunnel_status', { scope: SCOPE }),
    B.invoke('get_port_tunnel_status', { scope: SCOPE }),
  ]);
  return JSON.stringify({ sink: state.sinkSeen, raised: native.raised, repliesA, repliesB, statusA, statusB });
}

function forward(exp, port = 0) {
  return A.invoke('connect_port_tunnel', { scope: SCOPE, peer: 'peer-b', export: exp, port });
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
    b, sender = s.recvfrom(70000)
    seen[len(b)] = seen.get(len(b), 0) + 1
    if b == b'ping':
        s.sendto(b'pong', sender)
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
// Sends "ping" to a forward of the sink and waits for its "pong".
const PING_SCRIPT = `
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(30)
s.sendto(b'ping', ('127.0.0.1', int(sys.argv[1])))
sys.exit(0 if s.recv(16) == b'pong' else 1)
`;

before(async () => {
  services.push(B.spawn(['iperf3', '-s', '-B', '127.0.0.1', '-p', String(IPERF_PORT)]));
  const sink = B.spawn(['python3', '-c', SINK_SCRIPT, String(UDP_SINK_PORT)]);
  services.push(sink);
  state.sinkSeen = {};
  sink.stdout.on('data', (d) => {
    const last = d.toString().trim().split('\n').pop();
    if (last.startsWith('{')) state.sinkSeen = JSON.parse(last);
  });
  assert.ok(await eventually(async () => (await listening(B, IPERF_PORT)) && (await listening(B, UDP_SINK_PORT, true))));

  await native.setUp([IPERF_TCP, IPERF_UDP, UDP_SINK]);
});

after(async () => {
  if (state.stopped) process.kill(state.stopped, 'SIGCONT');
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
    const transfer = iperfTcp(A, tcp.port, 2, 6);
    // Some of the transfer goes through the events first.
    assert.ok(await eventually(async () => native.raised.A > 100));
    await native.negotiate();
    assert.ok(await eventually(() => native.open(), 30_000), `the native peer did not open: ${native.describe()}`);
    await transfer;
    assert.ok(await eventually(async () => (await sessions(A, SCOPE)) === 0 && (await sessions(B, SCOPE)) === 0, 60_000));
  });

  test('iperf3 over TCP with eight streams raises no event while the peer is open', async () => {
    assert.ok(await native.open());
    const before = { ...native.raised };
    await iperfTcp(A, tcp.port, 8, 3);
    assert.ok(await native.open());
    assert.deepEqual(native.raised, before);
    assert.ok(await eventually(async () => (await sessions(A, SCOPE)) === 0 && (await sessions(B, SCOPE)) === 0, 60_000));
  });

  test('iperf3 over UDP raises no event while the peer is open', async () => {
    const before = { ...native.raised };
    const r = await A.run(['iperf3', '-c', '127.0.0.1', '-p', String(tcp.port), '-u', '-b', '20M', '-l', '1200', '-t', '2', '-J']);
    assert.equal(r.code, 0, r.out + r.err);
    const sum = JSON.parse(r.out).end.sum;
    assert.ok(sum?.packets - sum?.lost_packets > 0, r.out);
    assert.ok(await native.open());
    assert.deepEqual(native.raised, before);
    assert.ok(udp);
  });

  test('65507-byte datagrams take the events while the channel stays open', async () => {
    const before = native.raised.A;
    const r = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '65507', '20']);
    assert.equal(r.code, 0, r.err);
    assert.ok(await eventually(async () => (state.sinkSeen['65507'] ?? 0) > 0), await seen());
    // The harness counts heard events in batches, so the count can follow the delivery.
    assert.ok(await eventually(async () => native.raised.A > before), 'no event carried the large datagrams');
    assert.ok(await native.open());
    // Small ones still go natively, once every large one has been counted.
    assert.ok(await eventually(async () => native.raised.A - before >= (state.sinkSeen['65507'] ?? 0)));
    const small = { ...native.raised };
    const s = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '1000', '20']);
    assert.equal(s.code, 0, s.err);
    assert.ok(await eventually(async () => (state.sinkSeen['1000'] ?? 0) > 0), JSON.stringify(state.sinkSeen));
    assert.equal(native.raised.A, small.A);
  });

  test('the far side stopped: flags false 3 s after its last packet, the entry gone after 8 s', async () => {
    const pid = await appPid(B);
    // B answers through the open peer, so A hears B after `heard`: neither of A's
    // deadlines can pass before `heard` plus its length, however late A looks. (From
    // the stop alone they count from B's last packet, up to a keep-alive period before.)
    const raisedB = native.raised.B;
    const heard = performance.now();
    const ping = await A.run(['python3', '-c', PING_SCRIPT, String(sink.port)]);
    assert.equal(ping.code, 0, ping.err);
    assert.ok(await native.open());
    assert.equal(native.raised.B, raisedB, 'the answer took the events');
    process.kill(pid, 'SIGSTOP');
    state.stopped = pid;
    // Flags false: connect hands back the registered peer's own offer.
    let offer = null;
    assert.ok(await eventually(async () => {
      offer = await native.connect();
      return offer !== null;
    }, 30_000));
    const flagsFalse = performance.now() - heard;
    assert.equal(offer.id, native.id, 'the entry is still the negotiated peer');
    assert.ok(flagsFalse >= 3000, `flags went false ${flagsFalse} ms after B was last heard`);
    // Packets take the events now.
    const before = native.raised.A;
    const s = await A.run(['python3', '-c', SENDER_SCRIPT, String(sink.port), '100', '5']);
    assert.equal(s.code, 0, s.err);
    assert.ok(await eventually(async () => native.raised.A > before));
    // Entry gone: the next connect makes a new peer with a new id.
    assert.ok(await eventually(async () => {
      offer = await native.connect();
      return offer?.id !== native.id;
    }, 30_000));
    const gone = performance.now() - heard;
    assert.ok(gone >= 8000, `the entry went ${gone} ms after B was last heard`);
    process.kill(pid, 'SIGCONT');
    state.stopped = null;
  });
});
