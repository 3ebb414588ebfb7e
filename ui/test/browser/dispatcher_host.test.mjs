// The dispatcher host the page tests forward commands to: its JSON-line answers are
// the dispatcher's own, window guards and argument errors included.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startDispatcherHost } from './harness.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const PROGRAM = process.env.PEXOLAN_DISPATCHER_HOST;

describe('dispatcher host', unlessMissing(PROGRAM === undefined && 'PEXOLAN_DISPATCHER_HOST is not set'), () => {
  let host;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pexolan-host-'));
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

  it('carries raw bodies with their headers and binary replies: a file read and written back block by block is equal', async () => {
    const source = join(work, 'source.bin');
    const content = randomBytes(3 * 65536 + 123);
    writeFileSync(source, content);
    const sha = createHash('sha256').update(content).digest('hex');
    const info = (await host.invoke('main', 'fm_register_file_source', { path: source })).result;
    assert.equal(info.size, content.length);
    const into = join(work, 'into');
    mkdirSync(into);
    const id = 'd'.repeat(20);
    assert.deepEqual(await host.invoke('main', 'fm_prepare_download_to_dir', { id, directory: into, name: 'copy.bin', size: info.size, hash: info.hash }), { result: true });
    const counts = [];
    for (let offset = 0; offset < content.length; offset += 65536) {
      const read = await host.invoke('main', 'read_chat_file_bytes', { id: info.id, offset, length: Math.min(65536, content.length - offset) });
      assert.equal(typeof read.bytes, 'string', JSON.stringify(read));
      // Header names in any case reach the native side lower-cased, as from the shell.
      const written = await host.invoke('main', 'write_chat_download_bytes', null, { body: read.bytes, headers: { 'X-Chat-Download-Id': id, 'x-chat-offset': String(offset) } });
      counts.push(written.result);
    }
    assert.deepEqual(counts, [65536, 131072, 196608, content.length]);
    const finished = await host.invoke('main', 'finish_chat_download', { id });
    assert.equal(createHash('sha256').update(readFileSync(finished.result)).digest('hex'), sha);
    // The native side's own refusals come back as they are.
    const refusals = await Promise.all([
      host.invoke('main', 'write_chat_download_bytes', null, { body: 'AAAA', headers: { 'x-chat-offset': '0' } }),
      host.invoke('main', 'write_chat_download_bytes', null, { body: 'AAAA', headers: { 'x-chat-download-id': id, 'x-chat-offset': '0' } }),
      host.invoke('main', 'write_chat_download_bytes', null, { body: 'not base64!', headers: {} }),
    ]);
    assert.deepEqual(refusals.map((r) => r.error), ['Missing download ID', 'Download unavailable', 'invalid request']);
  });
});
