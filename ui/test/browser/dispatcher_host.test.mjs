// The dispatcher host the page tests forward commands to: its JSON-line answers are
// the dispatcher's own, window guards and argument errors included.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startDispatcherHost } from './harness.mjs';

const PROGRAM = process.env.PEXOLAN_DISPATCHER_HOST;

describe('dispatcher host', { skip: PROGRAM === undefined && 'PEXOLAN_DISPATCHER_HOST is not set' }, () => {
  let host;

  before(async () => {
    const work = mkdtempSync(join(tmpdir(), 'pexolan-host-'));
    host = await startDispatcherHost(PROGRAM, work, { ...process.env, HOME: work, TMPDIR: work });
  });

  after(async () => {
    await host?.stop();
  });

  it('answers each call with its result or the dispatcher\'s error text, concurrent calls each with their own', async () => {
    const id = 'a'.repeat(32);
    const answers = await Promise.all([
      host.invoke('main', 'disconnect_lan_signaling', { id }),
      host.invoke('main', 'disconnect_lan_signaling', {}),
      host.invoke('pip-1', 'stop_lan_signaling', { room: '0'.repeat(32) }),
      host.invoke('main', 'send_lan_signaling', { id, data: '{"kind":"subscribe","topic":"t"}' }),
      host.invoke('main', 'no_such_command', {}),
    ]);
    assert.deepEqual(answers[0], { result: null });
    assert.match(answers[1].error, /^invalid args `id` for command `disconnect_lan_signaling`/);
    assert.deepEqual(answers[2], { error: 'Only the main window can manage LAN rooms' });
    assert.ok(typeof answers[3].error === 'string' && answers[3].error !== '', 'a send without a session fails');
    assert.match(answers[4].error, /no_such_command/);
  });
});
