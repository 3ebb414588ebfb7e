// The payload frame of the peer payload channels (and of the native tunnel payload
// bridge): a 16-bit big-endian header length H, H bytes of UTF-8 JSON text of an
// object, then the raw body.
//
//   offset 0   2 bytes  H, 1 to 2048
//   offset 2   H bytes  header
//   offset 2+H rest     body, at most 65507 bytes

import { parseJsonObject } from '../core/strict_json';
import type { PeerPayloadEncoder } from './channel_ports';

export const PEER_PAYLOAD_MAX_HEADER_BYTES = 2048;
export const PEER_PAYLOAD_MAX_BODY_BYTES = 65507;
export const PEER_PAYLOAD_MAX_FRAME_BYTES = 2 + PEER_PAYLOAD_MAX_HEADER_BYTES + PEER_PAYLOAD_MAX_BODY_BYTES;

export type PeerPayloadHeader = Record<string, unknown>;

export interface PeerPayload {
  header: PeerPayloadHeader;
  // The body, a view into the decoded frame's memory.
  bytes: Uint8Array;
}

const encoder = new TextEncoder();

export const encodePeerPayload: PeerPayloadEncoder = (header: PeerPayloadHeader, body: Uint8Array = new Uint8Array(0)) => {
  const text = encoder.encode(JSON.stringify(header));
  if (text.byteLength > PEER_PAYLOAD_MAX_HEADER_BYTES || body.byteLength > PEER_PAYLOAD_MAX_BODY_BYTES) {
    throw new Error('Peer payload exceeds limit');
  }
  const frame = new Uint8Array(2 + text.byteLength + body.byteLength);
  frame[0] = text.byteLength >> 8;
  frame[1] = text.byteLength & 0xff;
  frame.set(text, 2);
  frame.set(body, 2 + text.byteLength);
  return frame;
};

export function decodePeerPayload(frame: Uint8Array): PeerPayload | undefined {
  if (frame.byteLength < 2 || frame.byteLength > PEER_PAYLOAD_MAX_FRAME_BYTES) return undefined;
  const headerLength = ((frame[0] ?? 0) << 8) | (frame[1] ?? 0);
  if (headerLength === 0 || headerLength > PEER_PAYLOAD_MAX_HEADER_BYTES || 2 + headerLength > frame.byteLength) {
    return undefined;
  }
  const header = parseJsonObject(frame.subarray(2, 2 + headerLength));
  if (header === undefined) return undefined;
  return { header, bytes: frame.subarray(2 + headerLength) };
}

// The tunnel packet a frame of the payload channel "tunnel" carries: a header of
// type "tunnel" and the packet's UTF-8 JSON as body; undefined when it is not one.
export function tunnelPacketOf(bytes: Uint8Array): unknown {
  const frame = decodePeerPayload(bytes);
  if (frame === undefined || frame.header.type !== 'tunnel') return undefined;
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(frame.bytes));
  } catch {
    return undefined;
  }
}
