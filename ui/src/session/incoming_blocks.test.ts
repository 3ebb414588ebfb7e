import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import {
  DROPPED_IDS_BYTES,
  DROPPED_IDS_COUNT,
  HELD_BLOCK_COST,
  HELD_BLOCKS_BYTES,
  HELD_BLOCKS_COUNT,
  HELD_BLOCKS_MS,
  IncomingBlocks,
  TEXT_OUT_OF_ORDER,
  TEXT_HELD_DROPPED,
  TEXT_TOO_LONG,
  TEXT_WRITES_BEHIND,
  UNWRITTEN_BLOCKS_BYTES,
  type TransferOutcome,
} from './incoming_blocks';

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
const sha = (parts: Uint8Array[]) => createHash('sha256').update(Buffer.concat(parts)).digest('hex');

// A file written through writes that finish one event-loop turn later, so that a
// second write started before the first ended would be seen.
function sink(size: number) {
  const written: Uint8Array[] = [];
  let inFlight = 0;
  let most = 0;
  let outcome: TransferOutcome | null = null;
  const transfer = {
    size,
    write: async (data: Uint8Array) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((r) => setImmediate(r));
      written.push(data);
      inFlight -= 1;
    },
    done: (o: TransferOutcome) => void (outcome = o),
  };
  return { transfer, written, most: () => most, outcome: () => outcome };
}

// Steps: "p" prepare, "b<offset>:<len>" a block, "e<offset>:<len>" the last block.
async function run(size: number, steps: string[]) {
  const blocks = new IncomingBlocks(() => Date.now());
  const file = sink(size);
  const sent: Uint8Array[] = [];
  for (const step of steps) {
    if (step === 'p') {
      blocks.prepare('t', file.transfer);
      continue;
    }
    const [offset, length] = step.slice(1).split(':').map(Number) as [number, number];
    const data = bytes(length, offset);
    sent.push(data);
    blocks.receive({ id: 't', offset, eof: step.startsWith('e'), data });
  }
  await vi.waitFor(() => expect(file.outcome()).not.toBeNull());
  return { outcome: file.outcome(), file, sentHash: sha(sent), writtenHash: sha(file.written) };
}

describe('incoming file blocks', () => {
  it.each<[string, number, string[], TransferOutcome]>([
    ['prepared first, in order', 300, ['p', 'b0:100', 'b100:100', 'e200:100'], { ok: true }],
    ['blocks before the prepare are written after it', 300, ['b0:100', 'b100:100', 'p', 'e200:100'], { ok: true }],
    ['done when the count reaches the size, without eof', 200, ['p', 'b0:100', 'b100:100'], { ok: true }],
    ['an empty file ends on eof', 0, ['p', 'e0:0'], { ok: true }],
    ['an empty file held before the prepare', 0, ['e0:0', 'p'], { ok: true }],
    ['eof first on a non-empty file', 300, ['p', 'e0:0'], { ok: false, error: 'O arquivo chegou incompleto.' }],
    ['eof before the size is reached', 300, ['p', 'b0:100', 'e100:100'], { ok: false, error: 'O arquivo chegou incompleto.' }],
    ['a block out of order', 300, ['p', 'b0:100', 'b200:100', 'b100:100'], { ok: false, error: 'Um bloco do arquivo chegou fora de ordem; a transferência foi interrompida.' }],
    ['a held block out of order', 300, ['b100:100', 'p'], { ok: false, error: 'Um bloco do arquivo chegou fora de ordem; a transferência foi interrompida.' }],
    ['more than announced', 150, ['p', 'b0:100', 'b100:100'], { ok: false, error: TEXT_TOO_LONG }],
  ])('%s', async (_name, size, steps, outcome) => {
    const r = await run(size, steps);
    expect(r.outcome).toEqual(outcome);
    expect(r.file.most()).toBeLessThanOrEqual(1);
    if (outcome.ok) expect(r.writtenHash).toBe(r.sentHash);
  });
});

describe('writes that fall behind the channel', () => {
  // A disk that takes each write only when the test lets it.
  function slowDisk(size: number) {
    const waiting: (() => void)[] = [];
    const outcomes: TransferOutcome[] = [];
    let written = 0;
    const transfer = {
      size,
      write: (data: Uint8Array) =>
        new Promise<void>((resolve) =>
          waiting.push(() => {
            written += data.byteLength;
            resolve();
          }),
        ),
      done: (o: TransferOutcome) => void outcomes.push(o),
    };
    const tick = () => new Promise((r) => setImmediate(r));
    // Each write is asked for a turn after the one before it ended.
    const release = async () => {
      for (await tick(); waiting.length > 0; await tick()) waiting.shift()?.();
    };
    return { transfer, outcomes, release, written: () => written };
  }
  const block = 65536;
  const send = (blocks: IncomingBlocks, from: number, to: number, size: number) => {
    for (let offset = from; offset < to; offset += block) blocks.receive({ id: 't', offset, eof: offset + block >= size, data: new Uint8Array(block) });
  };

  it('fail the transfer once more than the bound waits unwritten: the announced size is never held', async () => {
    const size = 64 * 1024 * 1024;
    const blocks = new IncomingBlocks(() => Date.now());
    const disk = slowDisk(size);
    blocks.prepare('t', disk.transfer);
    send(blocks, 0, size, size);
    expect(disk.outcomes).toEqual([{ ok: false, error: TEXT_WRITES_BEHIND }]);
    await disk.release();
    expect(disk.written()).toBeLessThanOrEqual(UNWRITTEN_BLOCKS_BYTES);
  });

  it('a disk that keeps up within the bound finishes the file', async () => {
    const size = 3 * UNWRITTEN_BLOCKS_BYTES;
    const blocks = new IncomingBlocks(() => Date.now());
    const disk = slowDisk(size);
    blocks.prepare('t', disk.transfer);
    for (let at = 0; at < size; at += UNWRITTEN_BLOCKS_BYTES) {
      send(blocks, at, at + UNWRITTEN_BLOCKS_BYTES, size);
      await disk.release();
    }
    await vi.waitFor(() => expect(disk.outcomes).toEqual([{ ok: true }]));
    expect(disk.written()).toBe(size);
  });
});

describe('blocks held before their transfer', () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: 1000 }));
  afterEach(() => void vi.useRealTimers());

  it.each([
    ['5 s pass', (b: IncomingBlocks) => (b.receive({ id: 't', offset: 0, eof: false, data: bytes(10, 0) }), vi.advanceTimersByTime(5000))],
    ['more than 16 MiB arrive', (b: IncomingBlocks) => {
      for (let offset = 0; offset <= HELD_BLOCKS_BYTES; offset += 65536) b.receive({ id: 't', offset, eof: false, data: new Uint8Array(65536) });
    }],
  ])('are dropped when %s, and the transfer fails', (_name, arrive) => {
    const blocks = new IncomingBlocks(() => Date.now());
    arrive(blocks);
    expect(blocks.heldByteCount()).toBe(0);
    const outcomes: TransferOutcome[] = [];
    blocks.prepare('t', { size: 10, write: async () => undefined, done: (o) => void outcomes.push(o) });
    expect(outcomes).toEqual([{ ok: false, error: TEXT_HELD_DROPPED }]);
  });

  it('other transfers are not held back by a dropped one', () => {
    const blocks = new IncomingBlocks(() => Date.now());
    blocks.receive({ id: 'old', offset: 0, eof: false, data: bytes(10, 0) });
    vi.advanceTimersByTime(4000);
    blocks.receive({ id: 'new', offset: 0, eof: false, data: bytes(10, 0) });
    vi.advanceTimersByTime(1000);
    expect(blocks.heldByteCount()).toBe(10 + 2 * 'new'.length + HELD_BLOCK_COST);
  });

  const withinBounds = (blocks: IncomingBlocks) => {
    const f = blocks.footprint();
    const within = f.heldBytes <= HELD_BLOCKS_BYTES && f.heldBlocks <= HELD_BLOCKS_COUNT && f.droppedIds <= DROPPED_IDS_COUNT && f.droppedBytes <= DROPPED_IDS_BYTES;
    if (!within) expect(f).toEqual({ heldBytes: `<= ${HELD_BLOCKS_BYTES}`, heldBlocks: `<= ${HELD_BLOCKS_COUNT}`, droppedIds: `<= ${DROPPED_IDS_COUNT}`, droppedBytes: `<= ${DROPPED_IDS_BYTES}` });
  };
  const longId = (i: number) => `${i}:`.padEnd(60_000, 'x');

  // Frames of about 40 bytes each that no transfer was announced for: every one is
  // charged, held or dropped, and what is kept stays within the bounds.
  it.each<[string, (i: number) => { id: string; offset: number }, number]>([
    ['empty blocks of one transfer', () => ({ id: 't', offset: 0 }), 20_000],
    ['empty blocks of ever new transfers', (i) => ({ id: `t${i}`, offset: 0 }), 20_000],
    ['empty blocks with ids of 60,000 characters', (i) => ({ id: longId(i), offset: 0 }), 2_000],
    ['ever new transfers, 5 s apart in tens', (i) => ({ id: `t${i}`, offset: i }), 20_000],
  ])('%s stay within the held and dropped bounds', (_name, block, count) => {
    const blocks = new IncomingBlocks(() => Date.now());
    for (let i = 0; i < count; i++) {
      blocks.receive({ ...block(i), eof: false, data: new Uint8Array() });
      if (i % 10 === 9) vi.advanceTimersByTime(HELD_BLOCKS_MS);
      withinBounds(blocks);
    }
    blocks.close();
  });

  it('a transfer whose dropped id was forgotten still fails, on its next block', async () => {
    const blocks = new IncomingBlocks(() => Date.now());
    blocks.receive({ id: 'first', offset: 0, eof: false, data: bytes(10, 0) });
    vi.advanceTimersByTime(HELD_BLOCKS_MS);
    for (let i = 0; i < DROPPED_IDS_COUNT + 1; i++) {
      blocks.receive({ id: `later${i}`, offset: 0, eof: false, data: bytes(1, 0) });
      vi.advanceTimersByTime(HELD_BLOCKS_MS);
    }
    const outcomes: TransferOutcome[] = [];
    blocks.prepare('first', { size: 20, write: async () => undefined, done: (o) => void outcomes.push(o) });
    blocks.receive({ id: 'first', offset: 10, eof: true, data: bytes(10, 1) });
    expect(outcomes).toEqual([{ ok: false, error: TEXT_OUT_OF_ORDER }]);
  });

  it('never throws and stays within its bounds under arbitrary frame sequences', () => {
    const step = fc.oneof(
      fc.record({ kind: fc.constant('block' as const), id: fc.string({ maxLength: 3000 }), offset: fc.integer({ min: -1, max: 1 << 20 }), eof: fc.boolean(), size: fc.integer({ min: 0, max: 65536 }) }),
      fc.record({ kind: fc.constant('prepare' as const), id: fc.string({ maxLength: 4 }), size: fc.integer({ min: 0, max: 1 << 20 }) }),
      fc.record({ kind: fc.constant('cancel' as const), id: fc.string({ maxLength: 4 }) }),
      fc.record({ kind: fc.constant('wait' as const), ms: fc.integer({ min: 0, max: 6000 }) }),
    );
    fc.assert(
      fc.property(fc.array(step, { maxLength: 400 }), (steps) => {
        const blocks = new IncomingBlocks(() => Date.now());
        for (const s of steps) {
          if (s.kind === 'block') blocks.receive({ id: s.id, offset: s.offset, eof: s.eof, data: new Uint8Array(s.size) });
          else if (s.kind === 'prepare') blocks.prepare(s.id, { size: s.size, write: async () => undefined, done: () => undefined });
          else if (s.kind === 'cancel') blocks.cancel(s.id);
          else vi.advanceTimersByTime(s.ms);
          withinBounds(blocks);
        }
        blocks.close();
      }),
      { numRuns: 60 },
    );
  });
});
