// What both ends of a session's file transfers share: sending one registered file
// as file blocks over the peer's file channel, writing received blocks through the
// native side one write at a time, the receiving side's per-peer block intake, and
// the folder texts of drops and update packages (Windows hosts join with "\",
// others with "/").

import { invokeCommand } from '../core/bridge';
import { FILE_BLOCK_DATA_BYTES, decodeFileBlock, encodeFileBlock } from '../media/file_block';
import type { FileBulkPort } from './channel_ports';
import { IncomingBlocks, type TransferOutcome } from './incoming_blocks';

export const TEXT_TRANSFER_CANCELLED = 'Transferência cancelada';
export const TEXT_READ_EMPTY = 'Falha ao ler o arquivo de origem.';

// `ChatFileInfo` of a registered file.
export interface FileInfo {
  id: string;
  name: string;
  path: string;
  size: number;
  hash: string;
  isImage?: boolean;
}

export function isFileInfo(value: unknown): value is FileInfo {
  const v = value as Partial<FileInfo> | null;
  return (
    typeof v === 'object' &&
    v !== null &&
    typeof v.id === 'string' &&
    typeof v.name === 'string' &&
    typeof v.hash === 'string' &&
    typeof v.size === 'number' &&
    Number.isSafeInteger(v.size) &&
    v.size >= 0
  );
}

const SHA256_HEX = /^[0-9a-fA-F]{64}$/;
// Separators, a drive's colon, the characters no Windows name may hold, and control
// characters.
const NOT_IN_NAMES = /[\\/:*?"<>|\u0000-\u001f\u007f-\u009f]/;
const MAX_NAME_BYTES = 180;
const utf8 = new TextEncoder();

// One plain file name, as the native side writes it into a folder: never a path.
export function isPlainFileName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !NOT_IN_NAMES.test(name) && utf8.encode(name).byteLength <= MAX_NAME_BYTES;
}

export function isSha256Hex(value: unknown): value is string {
  return typeof value === 'string' && SHA256_HEX.test(value);
}

// A file the peer announces: its name becomes a file here, its hash checks the
// received bytes, so neither is taken as it comes.
export function isPeerFileInfo(value: unknown): value is FileInfo {
  return isFileInfo(value) && isPlainFileName(value.name) && isSha256Hex(value.hash);
}

// The native side's file commands the transfers use.
export interface TransferNative {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // `write_chat_download_bytes` with the raw body: the count written so far.
  writeBytes(id: string, offset: number, data: Uint8Array): Promise<number>;
}

// `write_chat_download_bytes` with the bytes as raw body, through the shell.
export async function writeChatBytes(id: string, offset: number, data: Uint8Array): Promise<number> {
  const body = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  const count = await invokeCommand('write_chat_download_bytes', body, { headers: { 'x-chat-download-id': id, 'x-chat-offset': String(offset) } });
  return typeof count === 'number' ? count : offset + data.byteLength;
}

export type Progress = (sent: number, bytesPerSecond: number) => void;

export const rate = (bytes: number, startedAt: number, now: number): number =>
  Math.round(bytes / Math.max(0.05, (now - startedAt) / 1000));

function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

// Sends a registered file under a transfer id; fails with the read's or channel's
// error, or "Transferência cancelada" when `alive` says stop. The next block is read
// while the current one is being sent (reads stay one after the other, in order).
export async function streamFileOverBulk(
  files: FileBulkPort,
  peerId: string,
  transferId: string,
  sourceId: string,
  size: number,
  alive: () => boolean,
  progress: Progress,
  native: TransferNative,
  now: () => number,
): Promise<void> {
  const startedAt = now();
  if (size === 0) {
    await files.send(peerId, encodeFileBlock({ id: transferId, offset: 0, eof: true }), alive);
    progress(0, 0);
    return;
  }
  const read = (at: number): Promise<Uint8Array> =>
    native.invoke('read_chat_file_bytes', { id: sourceId, offset: at, length: Math.min(FILE_BLOCK_DATA_BYTES, size - at) }).then(asBytes);
  let offset = 0;
  let next: Promise<Uint8Array> | null = null;
  while (offset < size) {
    if (!alive()) throw new Error(TEXT_TRANSFER_CANCELLED);
    const data = await (next ?? read(offset));
    next = null;
    // A read can take long; the transfer may have ended while it ran.
    if (!alive()) throw new Error(TEXT_TRANSFER_CANCELLED);
    if (data.byteLength === 0) throw new Error(TEXT_READ_EMPTY);
    const end = offset + data.byteLength;
    if (end < size && alive()) {
      next = read(end);
      // Its failure is met when it is awaited, or not at all when the send fails first.
      next.catch(() => undefined);
    }
    await files.send(peerId, encodeFileBlock({ id: transferId, offset, eof: end >= size }, data), alive);
    offset = end;
    progress(offset, rate(offset, startedAt, now()));
  }
}

export interface ReceivingTransfer {
  size: number;
  // The count written so far, after each write.
  onWritten?(count: number): void;
  done(outcome: TransferOutcome): void;
}

// The blocks one peer sends: each prepared transfer is written in order through
// the native side, finished (the native side checks size and hash) or cancelled.
export class BlockIntake {
  private readonly blocks: IncomingBlocks;

  constructor(
    private readonly native: TransferNative,
    now: () => number,
  ) {
    this.blocks = new IncomingBlocks(now);
  }

  // A message of the file channel; a frame that does not decode is dropped.
  receive(bytes: Uint8Array): void {
    const block = decodeFileBlock(bytes);
    if (block !== undefined) this.blocks.receive(block);
  }

  prepare(id: string, transfer: ReceivingTransfer): void {
    let written = 0;
    this.blocks.prepare(id, {
      size: transfer.size,
      write: async (data) => {
        const count = await this.native.writeBytes(id, written, data);
        written += data.byteLength;
        transfer.onWritten?.(typeof count === 'number' && Number.isFinite(count) ? count : written);
      },
      done: (outcome) => void this.settle(id, outcome, transfer),
    });
  }

  private async settle(id: string, outcome: TransferOutcome, transfer: ReceivingTransfer): Promise<void> {
    if (outcome.ok) {
      try {
        await this.native.invoke('finish_chat_download', { id });
      } catch (error) {
        await this.native.invoke('cancel_chat_download', { id }).catch(() => undefined);
        transfer.done({ ok: false, error: error instanceof Error ? error.message : String(error) });
        return;
      }
      transfer.done(outcome);
      return;
    }
    await this.native.invoke('cancel_chat_download', { id }).catch(() => undefined);
    transfer.done(outcome);
  }

  cancel(id: string): void {
    this.blocks.cancel(id);
  }

  // Transfers still running are cancelled on the native side too, so that their
  // partly written files and open handles do not stay behind.
  close(): void {
    for (const id of this.blocks.close()) void this.native.invoke('cancel_chat_download', { id }).catch(() => undefined);
  }
}

// One block intake per sending peer (or per session), made when first needed.
export class BlockIntakes {
  private readonly byKey = new Map<string, BlockIntake>();

  constructor(
    private readonly native: TransferNative,
    private readonly now: () => number,
  ) {}

  of(key: string): BlockIntake {
    let intake = this.byKey.get(key);
    if (intake === undefined) {
      intake = new BlockIntake(this.native, this.now);
      this.byKey.set(key, intake);
    }
    return intake;
  }

  existing(key: string): BlockIntake | undefined {
    return this.byKey.get(key);
  }

  close(key: string): void {
    this.byKey.get(key)?.close();
    this.byKey.delete(key);
  }
}

// ---- folder texts ----

// A folder and a name joined as the folder's own system writes paths.
export function joinFolder(folder: string, name: string): string {
  if (folder === '') return name;
  const separator = folder.includes('\\') ? '\\' : '/';
  return folder.endsWith(separator) ? folder + name : folder + separator + name;
}

// The folder a dropped file lands in: the desktop folder extended by the folder part
// of its relative path ("/"-separated), with every ".." removed.
export function dropFolder(desktop: string, relativePath: string | undefined): string {
  const cut = (relativePath ?? '').lastIndexOf('/');
  if (cut <= 0) return desktop;
  const parts = (relativePath as string)
    .slice(0, cut)
    .split('/')
    .filter((p) => p !== '' && p !== '..' && p !== '.');
  if (parts.length === 0) return desktop;
  const windows = desktop.includes('\\');
  const tail = parts.join(windows ? '\\' : '/');
  if (desktop === '') return tail;
  const separator = windows ? '\\' : '/';
  return desktop.endsWith(separator) ? desktop + tail : desktop + separator + tail;
}

// The last component of a path written with either separator.
export function baseName(path: string, fallback = 'arquivo'): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.at(-1) ?? fallback;
}
