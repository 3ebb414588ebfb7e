// A chat file between two applications, each alone in its network namespace: A offers
// a local file and its page reads it in 4 MiB ranges with `read_chat_file_bytes`; the
// ranges travel over the pages' links to B, whose page writes them with
// `write_chat_download_bytes` into the download it prepared; B's finish checks size
// and SHA-256 and names the file. The two files match.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { open } from 'node:fs/promises';
import path from 'node:path';
import { after, test } from 'node:test';

import { connectApps, eventually, joinLinks } from './harness/apps.mjs';

// PEXOLAN_E2E_CHAT_MIB sets another size.
const MIB = Number(process.env.PEXOLAN_E2E_CHAT_MIB) > 0 ? Number(process.env.PEXOLAN_E2E_CHAT_MIB) : 300;
const SIZE = MIB * 1024 * 1024 + 12345;
const RANGE = 4 * 1024 * 1024;

const [A, B] = await connectApps();
after(async () => {
  await Promise.all([A.close(), B.close()]);
});

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

async function writeRandomFile(file, size) {
  const handle = await open(file, 'w');
  for (let written = 0; written < size; ) {
    const piece = randomBytes(Math.min(1 << 20, size - written));
    await handle.write(piece);
    written += piece.length;
  }
  await handle.close();
}

test('a file offered by one application arrives whole at the other', { timeout: 1_000_000 }, async () => {
  const source = path.join(A.info.home, 'offered.bin');
  await writeRandomFile(source, SIZE);
  const started = Date.now();
  const [info] = await A.invoke('import_chat_files', { paths: [source] });
  assert.equal(info.size, SIZE);
  assert.equal(info.hash, await sha256(source));

  assert.equal(
    await B.invoke('choose_chat_download', { id: 'dl-1', name: 'offered.bin', size: SIZE, hash: info.hash, saveAs: false }),
    true,
  );
  await Promise.all([A.openLink(), B.openLink()]);
  joinLinks(A, B);
  await B.deliverTo('write_chat_download_bytes', 'download', 'dl-1');
  const ranges = await A.sendSource(info.id, SIZE, RANGE);
  assert.equal(ranges, Math.ceil(SIZE / RANGE));
  const replies = await eventually(async () => {
    const r = await B.replies();
    return r.ok + Object.keys(r.errors).length >= ranges ? r : undefined;
  }, 900_000);
  assert.deepEqual(replies, { ok: ranges, errors: {} });

  const finished = await B.invoke('finish_chat_download', { id: 'dl-1' });
  assert.equal(finished, path.join(B.info.home, 'Downloads', 'Kimbrask Downloads', 'offered.bin'));
  assert.equal(await sha256(finished), info.hash);
  console.log(`# ${MIB} MiB offered, read, carried and finished in ${((Date.now() - started) / 1000).toFixed(1)} s`);
});
