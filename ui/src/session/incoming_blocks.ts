// File blocks that arrive from one peer on its ordered bulk channel. Each transfer
// is written in arrival order with one write in flight; a block whose offset is not
// the count received so far fails the transfer (nothing is reordered), and the
// transfer is done when that count reaches its size (an end-of-file mark alone
// finishes only an empty file). Blocks that arrive before their transfer is
// prepared are held in arrival order, at most 5 s and 16 MiB for the peer; past
// either limit they are dropped and that transfer fails when it is prepared.

import type { FileBlock } from '../media/file_block';

export const HELD_BLOCKS_MS = 5000;
export const HELD_BLOCKS_BYTES = 16 * 1024 * 1024;

export const TEXT_OUT_OF_ORDER = 'Um bloco do arquivo chegou fora de ordem; a transferência foi interrompida.';
export const TEXT_TOO_LONG = 'O arquivo recebido é maior do que o anunciado.';
export const TEXT_SHORT = 'O arquivo chegou incompleto.';
export const TEXT_HELD_DROPPED = 'Os dados do arquivo chegaram antes da transferência e foram descartados.';

export type TransferOutcome = { ok: true } | { ok: false; error: string };

export interface PreparedTransfer {
  size: number;
  write(data: Uint8Array): Promise<void>;
  done(outcome: TransferOutcome): void;
}

interface Running extends PreparedTransfer {
  received: number;
  chain: Promise<void>;
  over: boolean;
}

interface Held {
  block: FileBlock;
  at: number;
}

export class IncomingBlocks {
  private readonly running = new Map<string, Running>();
  private held: Held[] = [];
  private heldBytes = 0;
  // Transfers whose early blocks were dropped: they fail when prepared.
  private readonly dropped = new Set<string>();
  private sweepTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly now: () => number) {}

  heldByteCount(): number {
    return this.heldBytes;
  }

  prepare(id: string, transfer: PreparedTransfer): void {
    this.sweep();
    if (this.dropped.delete(id)) {
      transfer.done({ ok: false, error: TEXT_HELD_DROPPED });
      return;
    }
    const run: Running = { ...transfer, received: 0, chain: Promise.resolve(), over: false };
    this.running.set(id, run);
    const mine = this.held.filter((h) => h.block.id === id);
    this.held = this.held.filter((h) => h.block.id !== id);
    for (const h of mine) this.heldBytes -= h.block.data.byteLength;
    if (run.size === 0 && mine.length === 0) return;
    for (const h of mine) this.take(id, run, h.block);
  }

  receive(block: FileBlock): void {
    const run = this.running.get(block.id);
    if (run !== undefined) {
      this.take(block.id, run, block);
      return;
    }
    this.sweep();
    if (this.dropped.has(block.id)) return;
    if (this.heldBytes + block.data.byteLength > HELD_BLOCKS_BYTES) {
      this.drop(block.id);
      return;
    }
    // The block's data is a view into the channel's message: keep a copy.
    this.held.push({ block: { ...block, data: block.data.slice() }, at: this.now() });
    this.heldBytes += block.data.byteLength;
    this.armSweep();
  }

  private armSweep(): void {
    this.sweepTimer ??= setTimeout(() => {
      this.sweepTimer = null;
      this.sweep();
      if (this.held.length > 0) this.armSweep();
    }, HELD_BLOCKS_MS);
  }

  cancel(id: string): void {
    const run = this.running.get(id);
    if (run !== undefined) run.over = true;
    this.running.delete(id);
    this.dropHeld(id);
  }

  // Stops everything; answers the ids of the transfers that were still running.
  close(): string[] {
    if (this.sweepTimer !== null) clearTimeout(this.sweepTimer);
    this.sweepTimer = null;
    const running = [...this.running.keys()];
    for (const id of running) this.cancel(id);
    this.held = [];
    this.heldBytes = 0;
    return running;
  }

  private take(id: string, run: Running, block: FileBlock): void {
    if (run.over) return;
    const length = block.data.byteLength;
    if (block.offset !== run.received) return this.fail(id, run, TEXT_OUT_OF_ORDER);
    if (run.received + length > run.size) return this.fail(id, run, TEXT_TOO_LONG);
    run.received += length;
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
    this.dropped.add(id);
    this.dropHeld(id);
  }

  private dropHeld(id: string): void {
    for (const h of this.held) if (h.block.id === id) this.heldBytes -= h.block.data.byteLength;
    this.held = this.held.filter((h) => h.block.id !== id);
  }

  // Held blocks older than 5 s are dropped with their transfers.
  private sweep(): void {
    const limit = this.now() - HELD_BLOCKS_MS;
    for (const h of [...this.held]) if (h.at <= limit) this.drop(h.block.id);
  }
}
