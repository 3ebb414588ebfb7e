// The file-block frame, one per message on the file channel: "S", "F", version 1,
// a 16-bit big-endian header length H (at least 1), H bytes of UTF-8 JSON
// {id, offset, eof}, then the block's data (at most 65536 bytes, possibly none).
import { parseJsonObject } from '../core/strict_json';

export const FILE_BLOCK_DATA_BYTES = 65536;
const MAGIC = [83, 70, 1] as const;
const PREFIX_BYTES = 5;

export interface FileBlockHeader {
  // The transfer's id.
  id: string;
  // Where the data lies in the file.
  offset: number;
  // The last block of the file.
  eof: boolean;
}

export interface FileBlock extends FileBlockHeader {
  // A view into the decoded frame's memory.
  data: Uint8Array;
}

const encoder = new TextEncoder();

export function encodeFileBlock(header: FileBlockHeader, data: Uint8Array = new Uint8Array(0)): Uint8Array {
  const text = encoder.encode(JSON.stringify({ id: header.id, offset: header.offset, eof: header.eof }));
  if (text.byteLength > 0xffff) throw new Error('File block header too long');
  const frame = new Uint8Array(PREFIX_BYTES + text.byteLength + data.byteLength);
  frame.set(MAGIC, 0);
  frame[3] = text.byteLength >> 8;
  frame[4] = text.byteLength & 0xff;
  frame.set(text, PREFIX_BYTES);
  frame.set(data, PREFIX_BYTES + text.byteLength);
  return frame;
}

export function decodeFileBlock(frame: Uint8Array): FileBlock | undefined {
  if (frame.byteLength < PREFIX_BYTES + 1) return undefined;
  if (MAGIC.some((byte, index) => frame[index] !== byte)) return undefined;
  const headerLength = ((frame[3] ?? 0) << 8) | (frame[4] ?? 0);
  if (headerLength === 0 || PREFIX_BYTES + headerLength > frame.byteLength) return undefined;
  const header = parseJsonObject(frame.subarray(PREFIX_BYTES, PREFIX_BYTES + headerLength));
  if (header === undefined) return undefined;
  const { id, offset, eof } = header;
  if (typeof id !== 'string' || typeof offset !== 'number' || !Number.isSafeInteger(offset)) return undefined;
  return { id, offset, eof: eof === true, data: frame.subarray(PREFIX_BYTES + headerLength) };
}
