// Native tunnel peers between two applications of the harness, negotiated as the web
// UI does it: A offers, B answers, and every local candidate either side announces in
// "native-tunnel-event" goes to the other side as a signal of kind "ice". A's
// candidates wait until B has answered (before that B has no peer to add them to).
// Also the helpers the native tunnel scripts share: forwards, sessions, listening
// sockets and iperf3 over TCP.
import assert from 'node:assert/strict';

import { carryTunnelEvents } from './apps.mjs';

export class NativeTunnelPeers {
  // `a` and `b` are apps of ./apps.mjs; A knows B as "peer-b", B knows A as "peer-a".
  constructor(a, b, { scope, iceServers = [], relayOnly = false }) {
    this.a = a;
    this.b = b;
    this.scope = scope;
    this.iceServers = iceServers;
    this.relayOnly = relayOnly;
    this.id = null;
    this.toB = [];
    this.bAnswered = false;
    this.relayed = { toA: 0, toB: 0 };
    this.relayError = null;
    this.raised = { A: 0, B: 0 };
    // Every signal each side produced: the offer or answer and its candidates.
    this.signals = { A: [], B: [] };
  }

  connectArgs() {
    return { scope: this.scope, peer: 'peer-b', iceServers: this.iceServers, relayOnly: this.relayOnly };
  }

  signalArgs(peer, signal) {
    return { scope: this.scope, peer, signal, iceServers: this.iceServers, relayOnly: this.relayOnly };
  }

  // B exports `exports` to A; packets that no native peer carries go to the other side
  // as "port-tunnel-event" events, counted per side in `raised`; and the candidate
  // relay. Once per pair of apps.
  async setUp(exports) {
    assert.equal(await this.b.invoke('configure_port_tunnels', { scope: this.scope, exports, peers: ['peer-a'] }), null);
    assert.equal(await this.a.invoke('configure_port_tunnels', { scope: this.scope, exports: [], peers: ['peer-b'] }), null);
    await carryTunnelEvents(this.a, this.b, 'peer-b', 'peer-a');
    await this.a.listen('port-tunnel-event', (items) => (this.raised.A += JSON.parse(items).length));
    await this.b.listen('port-tunnel-event', (items) => (this.raised.B += JSON.parse(items).length));
    await this.#listen();
  }

  async #listen() {
    await this.a.listen('native-tunnel-event', (items) => {
      for (const event of JSON.parse(items)) {
        if (event.scope !== this.scope) continue;
        assert.equal(event.peer, 'peer-b');
        this.signals.A.push(event.signal);
        if (this.bAnswered) this.#relay(this.b, 'peer-a', event.signal);
        else this.toB.push(event.signal);
      }
    });
    await this.b.listen('native-tunnel-event', (items) => {
      for (const event of JSON.parse(items)) {
        if (event.scope !== this.scope) continue;
        this.signals.B.push(event.signal);
        this.#relay(this.a, 'peer-b', event.signal);
      }
    });
  }

  async #relay(to, peer, signal) {
    this.relayed[to === this.a ? 'toA' : 'toB'] += 1;
    const r = await to.call('signal_native_tunnel_peer', this.signalArgs(peer, signal));
    if (r.error) this.relayError = r.error;
  }

  // A's connect: an offer while no open peer is registered, null once both channels are open.
  connect() {
    return this.a.invoke('connect_native_tunnel_peer', this.connectArgs());
  }

  async negotiate() {
    this.bAnswered = false;
    this.toB = [];
    const offer = await this.connect();
    assert.equal(offer?.kind, 'offer');
    this.id = offer.id;
    this.signals.A.push(offer);
    const answer = await this.b.invoke('signal_native_tunnel_peer', this.signalArgs('peer-a', offer));
    assert.deepEqual([answer.id, answer.kind], [offer.id, 'answer']);
    this.signals.B.push(answer);
    this.bAnswered = true;
    for (const signal of this.toB.splice(0)) await this.#relay(this.b, 'peer-a', signal);
    assert.equal(await this.a.invoke('signal_native_tunnel_peer', this.signalArgs('peer-b', answer)), null);
  }

  // Null from connect means both of A's channels are open; anything else changes nothing.
  async open() {
    return (await this.connect()) === null;
  }

  // The candidate lines a side announced, in its description and trickled.
  candidates(side) {
    const lines = [];
    for (const signal of this.signals[side]) {
      for (const line of (signal.sdp ?? '').split(/\r?\n/)) {
        if (line.startsWith('a=candidate:')) lines.push(line.slice(2));
      }
      if (signal.candidate?.candidate) lines.push(signal.candidate.candidate);
    }
    return lines;
  }

  describe() {
    return JSON.stringify({ id: this.id, relayed: this.relayed, relayError: this.relayError, signals: this.signals });
  }
}

// The sessions of every export and peer of `scope` on `app`.
export async function sessions(app, scope) {
  const status = await app.invoke('get_port_tunnel_status', { scope });
  return Object.values(status.counters).reduce((n, c) => n + c.sessions, 0);
}

export async function listening(app, port, udp = false) {
  const r = await app.run(['ss', udp ? '-Hlun' : '-Hltn', `sport = :${port}`]);
  return r.out.trim() !== '';
}

// iperf3 over TCP from `app` to 127.0.0.1:`port` of its namespace; the JSON report.
export async function iperfTcp(app, port, streams, seconds) {
  const r = await app.run(['iperf3', '-c', '127.0.0.1', '-p', String(port), '-P', String(streams), '-t', String(seconds), '-J'], {
    timeout: (seconds + 60) * 1000,
  });
  assert.equal(r.code, 0, r.out + r.err);
  const report = JSON.parse(r.out);
  assert.equal(report.end.streams?.length, streams, r.out);
  for (const stream of report.end.streams) assert.ok(stream.receiver.bytes > 0, r.out);
  return report;
}
