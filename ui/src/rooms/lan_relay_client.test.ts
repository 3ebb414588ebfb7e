import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLanShell } from '../../test/support/fake_lan_shell';
import { prepareLanRoom } from './lan_room';
import { LAN_RETRY_INTERVAL_MS, LanRelayClient, readLanEvent, type LanConnection } from './lan_relay_client';

const ROOM = '0123456789abcdef0123456789abcdef';
const TOKEN = 'ab'.repeat(32);
const CONNECTION: LanConnection = { mode: 'lan', endpoint: 'ws://10.99.0.1:49154/', token: TOKEN };

interface Harness {
  shell: FakeLanShell;
  statuses: boolean[];
  client: LanRelayClient;
}

function makeClient(shell: FakeLanShell, id: string): Harness {
  const statuses: boolean[] = [];
  const client = new LanRelayClient(CONNECTION, ROOM, (connected) => statuses.push(connected), { link: shell, id });
  return { shell, statuses, client };
}

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

describe('LanRelayClient on the LAN bus', () => {
  let shell: FakeLanShell;

  beforeEach(() => {
    vi.useFakeTimers();
    shell = new FakeLanShell();
    shell.hostRoom(ROOM, TOKEN);
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it('start drops any old session of its id, connects with the room and record, then reports true', async () => {
    const { client, statuses } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ['disconnect_lan_signaling', { id: 'a'.repeat(32) }],
      ['connect_lan_signaling', { id: 'a'.repeat(32), room: ROOM, mode: 'lan', endpoint: CONNECTION.endpoint, token: TOKEN }],
    ]);
    expect(client.connected).toBe(true);
    expect(statuses).toEqual([true]);
  });

  it('a made-up id is 32 lower-case hexadecimal digits, new for each client', () => {
    const first = new LanRelayClient(CONNECTION, ROOM, undefined, { link: shell });
    const second = new LanRelayClient(CONNECTION, ROOM, undefined, { link: shell });
    expect(first.id).toMatch(/^[0-9a-f]{32}$/);
    expect(second.id).not.toBe(first.id);
  });

  it('a failed first open fails the start with the native text', async () => {
    shell.failNext('connect_lan_signaling', 'LAN signaling authentication failed');
    const { client, statuses } = makeClient(shell, 'a'.repeat(32));
    await expect(client.start()).rejects.toBe('LAN signaling authentication failed');
    expect(client.connected).toBe(false);
    expect(statuses).toEqual([]);
  });

  it('publish reaches the other subscribers of the topic in a later task, as text in frames of fixed key order', async () => {
    const a = makeClient(shell, 'a'.repeat(32));
    const b = makeClient(shell, 'b'.repeat(32));
    await a.client.start();
    await b.client.start();
    const received: [string, string][] = [];
    await b.client.subscribe('topic1', (topic, data) => {
      received.push([topic, data]);
    });
    await a.client.subscribe('topic1', () => {
      throw new Error('a publisher does not hear itself');
    });
    await a.client.publish('topic1', { offer: 'x' });
    await a.client.publish('topic1', 'plain');
    expect(received).toEqual([]);
    await settle();
    expect(received).toEqual([
      ['topic1', '{"offer":"x"}'],
      ['topic1', 'plain'],
    ]);
    expect(shell.calls.filter((c) => c.args.id === 'a'.repeat(32) && c.command === 'send_lan_signaling').map((c) => c.args.data)).toEqual([
      '{"kind":"subscribe","topic":"topic1"}',
      '{"kind":"publish","topic":"topic1","data":"{\\"offer\\":\\"x\\"}"}',
      '{"kind":"publish","topic":"topic1","data":"plain"}',
    ]);
  });

  it('after "closed" it reconnects every 2 s, subscribing every topic again in first-registered order before reporting true', async () => {
    const { client, statuses } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    await client.subscribe('t2', () => undefined);
    await client.subscribe('t1', () => undefined);
    await client.subscribe('t2', () => undefined); // replaces the handler, keeps the place
    shell.failNext('connect_lan_signaling', 'connect refused');
    shell.closeSession(client.id);
    await settle();
    expect(client.connected).toBe(false);
    expect(statuses).toEqual([true, false]);

    const before = shell.calls.length;
    await client.publish('t1', 'lost');
    expect(shell.calls.length).toBe(before); // dropped silently while down

    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS - 1);
    expect(shell.calls.length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses).toEqual([true, false, false]); // the failed retry
    expect(shell.isConnected(client.id)).toBe(false);

    const retry = shell.calls.length;
    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS);
    const framesWhenTrue = shell.frames(client.id).slice(-2);
    expect(shell.calls.slice(retry).map((c) => c.command)).toEqual([
      'disconnect_lan_signaling',
      'connect_lan_signaling',
      'send_lan_signaling',
      'send_lan_signaling',
    ]);
    expect(framesWhenTrue).toEqual([
      { kind: 'subscribe', topic: 't2' },
      { kind: 'subscribe', topic: 't1' },
    ]);
    expect(statuses).toEqual([true, false, false, true]);
    expect(shell.subscribers(ROOM, 't1')).toEqual([client.id]);
  });

  it('status turns true only after the re-subscriptions went out', async () => {
    const frameCounts: number[] = [];
    const client = new LanRelayClient(CONNECTION, ROOM, (connected) => {
      if (connected) frameCounts.push(shell.frames(client.id).length);
    }, { link: shell, id: 'c'.repeat(32) });
    await client.start();
    await client.subscribe('t1', () => undefined);
    shell.closeSession(client.id);
    await settle();
    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS);
    expect(frameCounts).toEqual([0, 2]);
  });

  it('two "closed" events schedule one reconnect', async () => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    shell.emit(client.id, { kind: 'closed' });
    shell.emit(client.id, { kind: 'closed' });
    await settle();
    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS);
    expect(shell.commands().filter((c) => c === 'connect_lan_signaling')).toHaveLength(2);
  });

  it('closing while a reconnect is pending cancels it: no connect afterwards', async () => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    shell.closeSession(client.id);
    await settle();
    await client.close();
    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS * 3);
    expect(shell.commands().filter((c) => c === 'connect_lan_signaling')).toHaveLength(1);
    expect(shell.listenerCount(client.id)).toBe(0);
  });

  it('a closed client ignores events, never reconnects, and subscribes to nothing', async () => {
    const { client, statuses } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    await client.close();
    expect(shell.commands().at(-1)).toBe('disconnect_lan_signaling');
    shell.emit(client.id, { kind: 'closed' });
    await settle();
    const unsubscribe = await client.subscribe('t1', () => undefined);
    unsubscribe();
    await vi.advanceTimersByTimeAsync(LAN_RETRY_INTERVAL_MS * 2);
    expect(statuses).toEqual([true]);
    expect(shell.frames(client.id)).toEqual([]);
  });

  it('closing during the start stops it before it connects', async () => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    const started = client.start();
    await client.close();
    await started;
    expect(shell.commands()).not.toContain('connect_lan_signaling');
    expect(shell.listenerCount(client.id)).toBe(0);
  });

  it('unsubscribe sends its frame only while the topic still maps to the same handler', async () => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    const first = await client.subscribe('t1', () => undefined);
    await client.subscribe('t1', () => undefined);
    first();
    await settle();
    expect(shell.frames(client.id)).toEqual([
      { kind: 'subscribe', topic: 't1' },
      { kind: 'subscribe', topic: 't1' },
    ]);
    const again = await client.subscribe('t2', () => undefined);
    again();
    await settle();
    expect(shell.frames(client.id).at(-1)).toEqual({ kind: 'unsubscribe', topic: 't2' });
  });

  it('a send failure fails that frame only; later frames still go', async () => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    shell.failNext('send_lan_signaling', 'LAN signaling queue is unavailable');
    await expect(client.publish('t1', 'x')).rejects.toBe('LAN signaling queue is unavailable');
    await expect(client.publish('t1', 'y')).resolves.toBeUndefined();
  });

  it('a failing handler is reported and the next message is still delivered', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    const seen: string[] = [];
    await client.subscribe('t1', async (_, data) => {
      seen.push(data);
      if (data === 'bad') throw new Error('boom');
    });
    shell.emit(client.id, { kind: 'message', topic: 't1', data: 'bad' });
    shell.emit(client.id, { kind: 'message', topic: 't1', data: 'good' });
    await settle();
    expect(seen).toEqual(['bad', 'good']);
    expect(warn).toHaveBeenCalledWith('[LAN] Could not process a signaling message');
    warn.mockRestore();
  });

  it.each<[string, unknown, boolean]>([
    ['data of 65536 characters', { kind: 'message', topic: 't1', data: 'x'.repeat(65536) }, true],
    ['data of 65537 characters', { kind: 'message', topic: 't1', data: 'x'.repeat(65537) }, false],
    ['a non-string topic', { kind: 'message', topic: 7, data: 'x' }, false],
    ['non-string data', { kind: 'message', topic: 't1', data: { x: 1 } }, false],
    ['an unknown kind', { kind: 'hello', topic: 't1', data: 'x' }, false],
    ['a topic nobody subscribed', { kind: 'message', topic: 'other', data: 'x' }, false],
    ['not an object', 'message', false],
  ])('a payload with %s is %s delivered', async (_, payload, delivered) => {
    const { client } = makeClient(shell, 'a'.repeat(32));
    await client.start();
    const seen: string[] = [];
    await client.subscribe('t1', (_topic, data) => {
      seen.push(data);
    });
    shell.emit(client.id, payload);
    await settle();
    expect(seen.length).toBe(delivered ? 1 : 0);
    expect(client.connected).toBe(true);
  });
});

describe('prepareLanRoom', () => {
  let shell: FakeLanShell;

  beforeEach(() => {
    shell = new FakeLanShell();
  });

  it('hosting starts the room server first and stops it on close', async () => {
    const room = await prepareLanRoom(CONNECTION, ROOM, true, () => undefined, { link: shell, id: 'a'.repeat(32) });
    expect(shell.calls[0]).toEqual({ command: 'start_lan_signaling', args: { room: ROOM, mode: 'lan', endpoint: CONNECTION.endpoint, token: TOKEN } });
    expect(room.relay.connected).toBe(true);
    expect(typeof room.join).toBe('function');
    await room.close();
    expect(shell.commands().slice(-2)).toEqual(['disconnect_lan_signaling', 'stop_lan_signaling']);
    expect(shell.isHosted(ROOM)).toBe(false);
  });

  it('a viewer never starts or stops a server', async () => {
    shell.hostRoom(ROOM, TOKEN);
    const room = await prepareLanRoom(CONNECTION, ROOM, false, () => undefined, { link: shell });
    await room.close();
    expect(shell.commands()).not.toContain('start_lan_signaling');
    expect(shell.commands()).not.toContain('stop_lan_signaling');
    expect(shell.isHosted(ROOM)).toBe(true);
  });

  it('a failed connect after starting the server closes the client, stops the server and fails with the same text', async () => {
    shell.failNext('connect_lan_signaling', 'Too many LAN signaling sessions');
    await expect(prepareLanRoom(CONNECTION, ROOM, true, () => undefined, { link: shell })).rejects.toBe('Too many LAN signaling sessions');
    expect(shell.commands().slice(-2)).toEqual(['disconnect_lan_signaling', 'stop_lan_signaling']);
    expect(shell.isHosted(ROOM)).toBe(false);
  });

  it('a refused server start fails with the native text and stops nothing', async () => {
    shell.failNext('start_lan_signaling', 'Invalid LAN endpoint');
    await expect(prepareLanRoom(CONNECTION, ROOM, true, () => undefined, { link: shell })).rejects.toBe('Invalid LAN endpoint');
    expect(shell.commands()).not.toContain('stop_lan_signaling');
    expect(shell.commands()).not.toContain('connect_lan_signaling');
  });
});

describe('LAN event payloads (property runs)', () => {
  it('readLanEvent never throws and passes only closed or bounded string messages', () => {
    const payload = fc.oneof(
      fc.jsonValue(),
      fc.record({ kind: fc.constantFrom('message', 'closed', 'other'), topic: fc.oneof(fc.string(), fc.integer()), data: fc.oneof(fc.string({ maxLength: 70000 }), fc.jsonValue()) }, { requiredKeys: [] }),
    );
    fc.assert(
      fc.property(payload, (value) => {
        const event = readLanEvent(value);
        if (event === null || event.kind === 'closed') return;
        expect(typeof event.topic).toBe('string');
        expect(event.data.length).toBeLessThanOrEqual(65536);
      }),
      { numRuns: 300 },
    );
  });
});
