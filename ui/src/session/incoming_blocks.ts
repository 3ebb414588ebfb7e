// File blocks that arrive from one peer on its ordered bulk channel. Each transfer
// is written in arrival order with one write in flight; a block whose offset is not
// the count received so far fails the transfer (nothing is reordered), and the
// transfer is done when that count reaches its size (an end-of-file mark alone
// finishes only an empty file). Blocks that arrive before their transfer is
// prepared are held in arrival order, at most 5 s, 16 MiB and 1024 blocks for the
// peer, each block charged its data, its id and a fixed cost (empty blocks with long
// ids are not free); past any limit that transfer's blocks are dropped and it fails
// when it is prepared. The ids of dropped transfers are remembered within their own
// bounds: one forgotten still fails, on its first block's offset.

import type { FileBlock } from '../media/file_block';

export const HELD_BLOCKS_MS = 5000;
export const HELD_BLOCKS_BYTES = 16 * 1024 * 1024;
export const HELD_BLOCKS_COUNT = 1024;
export const HELD_BLOCK_COST = 128;
export const DROPPED_IDS_COUNT = 256;
export const DROPPED_IDS_BYTES = 256 * 1024;
// Received blocks of a running transfer that wait for their write. The wire has no
// report of what was written, so the sender cannot be slowed: a transfer whose
// writes fall this far behind the channel fails instead of holding the file in page
// memory.
export const UNWRITTEN_BLOCKS_BYTES = 16 * 1024 * 1024;

export const TEXT_OUT_OF_ORDER = 'Um bloco do arquivo chegou fora de ordem; a transferência foi interrompida.';
export const TEXT_TOO_LONG = 'O arquivo recebido é maior do que o anunciado.';
export const TEXT_SHORT = 'O arquivo chegou incompleto.';
export const TEXT_HELD_DROPPED = 'Os dados do arquivo chegaram antes da transferência e foram descartados.';
export const TEXT_WRITES_BEHIND = 'A gravação do arquivo não acompanhou a chegada dos dados; a transferência foi interrompida.';

export type TransferOutcome = { ok: true } | { ok: false; error: string };

export interface PreparedTransfer {
  size: number;
  write(data: Uint8Array): Promise<void>;
  done(outcome: TransferOutcome): void;
}

interface Running extends PreparedTransfer {
  received: number;
  // Bytes received and not yet written.
  unwritten: number;
  chain: Promise<void>;
  over: boolean;
}

// The held blocks of one transfer, from the arrival of its first.
interface Held {
  blocks: FileBlock[];
  cost: number;
  at: number;
}

// What holding a block or remembering an id costs: a JS string takes two bytes a
// character.
const idCost = (id: string) => 2 * id.length;
const blockCost = (block: FileBlock) => block.data.byteLength + idCost(block.id) + HELD_BLOCK_COST;

export class IncomingBlocks {
  private readonly running = new Map<string, Running>();
  // By transfer, in the order their first blocks came: the oldest first.
  private readonly held = new Map<string, Held>();
  private heldBytes = 0;
  private heldCount = 0;
  // Transfers whose early blocks were dropped: they fail when prepared. Oldest first.
  private readonly dropped = new Set<string>();
  private droppedBytes = 0;
  private sweepTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly now: () => number) {}

  // What is held for the peer, as charged: blocks, their bytes, and the ids of
  // dropped transfers with theirs.
  heldByteCount(): number {
    return this.heldBytes;
  }

  footprint(): { heldBytes: number; heldBlocks: number; droppedIds: number; droppedBytes: number } {
    return { heldBytes: this.heldBytes, heldBlocks: this.heldCount, droppedIds: this.dropped.size, droppedBytes: this.droppedBytes };
  }

  prepare(id: string, transfer: PreparedTransfer): void {
    this.sweep();
    if (this.dropped.delete(id)) {
      this.droppedBytes -= idCost(id);
      transfer.done({ ok: false, error: TEXT_HELD_DROPPED });
      return;
    }
    const run: Running = { ...transfer, received: 0, unwritten: 0, chain: Promise.resolve(), over: false };
    this.running.set(id, run);
    const mine = this.takeHeld(id);
    if (run.size === 0 && mine.length === 0) return;
    for (const block of mine) this.take(id, run, block);
  }

  receive(block: FileBlock): void {
    const run = this.running.get(block.id);
    if (run !== undefined) {
      this.take(block.id, run, block);
      return;
    }
    this.sweep();
    if (this.dropped.has(block.id)) return;
    const cost = blockCost(block);
    if (this.heldBytes + cost > HELD_BLOCKS_BYTES || this.heldCount + 1 > HELD_BLOCKS_COUNT) {
      this.drop(block.id);
      return;
    }
    // The block's data is a view into the channel's message: keep a copy.
    const copy = { ...block, data: block.data.slice() };
    const entry = this.held.get(block.id);
    if (entry === undefined) this.held.set(block.id, { blocks: [copy], cost, at: this.now() });
    else {
      entry.blocks.push(copy);
      entry.cost += cost;
    }
    this.heldBytes += cost;
    this.heldCount += 1;
    this.armSweep();
  }

  private armSweep(): void {
    this.sweepTimer ??= setTimeout(() => {
      this.sweepTimer = null;
      this.sweep();
      if (this.held.size > 0) this.armSweep();
    }, HELD_BLOCKS_MS);
  }

  cancel(id: string): void {
    const run = this.running.get(id);
    if (run !== undefined) run.over = true;
    this.running.delete(id);
    this.takeHeld(id);
  }

  // Stops everything; answers the ids of the transfers that were still running.
  close(): string[] {
    if (this.sweepTimer !== null) clearTimeout(this.sweepTimer);
    this.sweepTimer = null;
    const running = [...this.running.keys()];
    for (const id of running) this.cancel(id);
    this.held.clear();
    this.heldBytes = 0;
    this.heldCount = 0;
    return running;
  }

  private take(id: string, run: Running, block: FileBlock): void {
    if (run.over) return;
    const length = block.data.byteLength;
    if (block.offset !== run.received) return this.fail(id, run, TEXT_OUT_OF_ORDER);
    if (run.received + length > run.size) return this.fail(id, run, TEXT_TOO_LONG);
    if (run.unwritten + length > UNWRITTEN_BLOCKS_BYTES) return this.fail(id, run, TEXT_WRITES_BEHIND);
    run.received += length;
    run.unwritten += length;
    const complete = run.received === run.size;
    if (block.eof && !complete) return this.fail(id, run, TEXT_SHORT);
    const data = block.data.slice();
    run.chain = run.chain.then(async () => {
      if (run.over) return;
      if (length > 0) {
        try {
          await run.write(data);
        } catch (error) {
          return this.fail(id, run, error instanceof Error ? error.message : String(error));
        } finally {
          run.unwritten -= length;
        }
      }
      if (complete && !run.over) {
        run.over = true;
        this.running.delete(id);
        run.done({ ok: true });
      }
    });
  }

  private fail(id: string, run: Running, error: string): void {
    if (run.over) return;
    run.over = true;
    this.running.delete(id);
    run.done({ ok: false, error });
  }

  private drop(id: string): void {
    this.takeHeld(id);
    if (this.dropped.has(id)) return;
    this.dropped.add(id);
    this.droppedBytes += idCost(id);
    for (const oldest of this.dropped) {
      if (this.dropped.size <= DROPPED_IDS_COUNT && this.droppedBytes <= DROPPED_IDS_BYTES) break;
      this.dropped.delete(oldest);
      this.droppedBytes -= idCost(oldest);
    }
  }

  private takeHeld(id: string): FileBlock[] {
    const entry = this.held.get(id);
    if (entry === undefined) return [];
    this.held.delete(id);
    this.heldBytes -= entry.cost;
    this.heldCount -= entry.blocks.length;
    return entry.blocks;
  }

  // Held transfers whose first block is older than 5 s are dropped; they are in
  // arrival order, so the sweep stops at the first younger one.
  private sweep(): void {
    const limit = this.now() - HELD_BLOCKS_MS;
    for (const [id, entry] of this.held) {
      if (entry.at > limit) break;
      this.drop(id);
    }
  }
}
