// The capture session's encoded frames as the loopback video socket delivers them:
// a "KBNV" header (little-endian) followed by one H.264 Annex B access unit.

export const PACKET_HEADER_BYTES = 28;
export const MAX_ACCESS_UNIT_BYTES = 16 * 1024 * 1024;
export const MAX_PACKET_DIMENSION = 8192;
export const DEFAULT_AVC_CODEC = 'avc1.640033';

const MAGIC = [0x4b, 0x42, 0x4e, 0x56]; // "KBNV"

export interface VideoFramePacket {
  key: boolean;
  width: number;
  height: number;
  sequence: number;
  timestamp: number;
  data: Uint8Array;
}

function asBytes(bytes: ArrayBuffer | ArrayBufferView): Uint8Array {
  if (bytes instanceof Uint8Array) return bytes;
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return new Uint8Array(bytes);
}

// True when the message has at least 4 bytes and starts with the packet magic.
export function isVideoFramePacket(bytes: ArrayBuffer | ArrayBufferView): boolean {
  const view = asBytes(bytes);
  return view.length >= 4 && MAGIC.every((value, index) => view[index] === value);
}

// Reads the header; throws an Error with the text of the first rule the message breaks.
export function parseVideoFramePacket(bytes: ArrayBuffer | ArrayBufferView): VideoFramePacket {
  const view = asBytes(bytes);
  if (!isVideoFramePacket(view) || view.length <= PACKET_HEADER_BYTES || view.length > MAX_ACCESS_UNIT_BYTES + PACKET_HEADER_BYTES)
    throw new Error('Invalid native encoded video packet');
  const fields = new DataView(view.buffer, view.byteOffset, view.byteLength);
  const version = fields.getUint8(4);
  const flags = fields.getUint8(5);
  if (version !== 1 || flags > 1 || fields.getUint16(6, true) !== 0)
    throw new Error('Unsupported native encoded video packet');
  const width = fields.getUint32(8, true);
  const height = fields.getUint32(12, true);
  const timestamp = fields.getBigUint64(20, true);
  if (width === 0 || width > MAX_PACKET_DIMENSION || height === 0 || height > MAX_PACKET_DIMENSION ||
      timestamp > BigInt(Number.MAX_SAFE_INTEGER))
    throw new Error('Invalid native encoded video dimensions or timestamp');
  return {
    key: flags === 1,
    width,
    height,
    sequence: fields.getUint32(16, true),
    timestamp: Number(timestamp),
    data: view.subarray(PACKET_HEADER_BYTES),
  };
}

function hex2(value: number): string {
  return value.toString(16).padStart(2, '0');
}

// The "avc1.PPCCLL" string of the access unit's first sequence parameter set, or
// undefined when the unit carries none.
export function avcCodecFromAnnexB(bytes: ArrayBuffer | ArrayBufferView): string | undefined {
  const view = asBytes(bytes);
  for (let at = 0; at + 8 <= view.length; at += 1) {
    let header: number;
    if (view[at] === 0 && view[at + 1] === 0 && view[at + 2] === 1) header = at + 3;
    else if (view[at] === 0 && view[at + 1] === 0 && view[at + 2] === 0 && view[at + 3] === 1) header = at + 4;
    else continue;
    const nal = view[header];
    if (nal === undefined || (nal & 0x1f) !== 7 || header + 3 >= view.length) continue;
    return `avc1.${hex2(view[header + 1] ?? 0)}${hex2(view[header + 2] ?? 0)}${hex2(view[header + 3] ?? 0)}`;
  }
  return undefined;
}
