import { describe, expect, it } from 'vitest';
import { FakePeerConnection } from '../../test/support/fake_data_channels';
import { ConnectedWaits } from './negotiated_channels';

// Each row: the connection's state at `open`, the states it then goes through, how
// often the wait ran its work, and whether it still listens to the connection.
const rows: [string, RTCPeerConnectionState, RTCPeerConnectionState[], number, boolean][] = [
  ['connected already: at once', 'connected', [], 1, false],
  ['connecting, then connected: once it is', 'connecting', ['connected'], 1, false],
  ['new, checking states, then connected', 'new', ['connecting', 'connecting', 'connected'], 1, false],
  ['disconnected, then connected again', 'disconnected', ['connected'], 1, false],
  ['connecting, then failed: never', 'connecting', ['failed', 'connected'], 0, false],
  ['connecting, then closed: never', 'connecting', ['closed'], 0, false],
  ['connecting and still so: not yet', 'connecting', ['connecting'], 0, true],
  ['connected twice after one wait: once', 'connecting', ['connected', 'disconnected', 'connected'], 1, false],
];

describe('ConnectedWaits', () => {
  it.each(rows)('%s', (_name, initial, states, runs, listening) => {
    const waits = new ConnectedWaits();
    const connection = new FakePeerConnection();
    connection.connectionState = initial;
    let ran = 0;
    waits.open('p', connection.asConnection(), () => void (ran += 1));
    for (const state of states) connection.changeState(state);
    expect(ran).toBe(runs);
    expect(connection.stateListenerCount).toBe(listening ? 1 : 0);
  });

  it('keeps one wait per peer: a second open of the same connection adds none, another connection replaces it', () => {
    const waits = new ConnectedWaits();
    const first = new FakePeerConnection();
    const second = new FakePeerConnection();
    first.connectionState = 'connecting';
    second.connectionState = 'connecting';
    const ran: string[] = [];
    waits.open('p', first.asConnection(), () => void ran.push('first'));
    waits.open('p', first.asConnection(), () => void ran.push('first again'));
    expect(first.stateListenerCount).toBe(1);
    waits.open('p', second.asConnection(), () => void ran.push('second'));
    expect(first.stateListenerCount).toBe(0);
    first.changeState('connected');
    second.changeState('connected');
    expect(ran).toEqual(['second']);
  });

  it('runs nothing after a cancel of the peer or of all', () => {
    const waits = new ConnectedWaits();
    const a = new FakePeerConnection();
    const b = new FakePeerConnection();
    a.connectionState = 'connecting';
    b.connectionState = 'connecting';
    const ran: string[] = [];
    waits.open('a', a.asConnection(), () => void ran.push('a'));
    waits.open('b', b.asConnection(), () => void ran.push('b'));
    waits.cancel('a');
    a.changeState('connected');
    waits.cancelAll();
    b.changeState('connected');
    expect(ran).toEqual([]);
    expect(a.stateListenerCount + b.stateListenerCount).toBe(0);
  });
});
