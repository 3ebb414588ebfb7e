import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { avcCodecFromAnnexB, isVideoFramePacket, parseVideoFramePacket } from './video_frame_packet';

interface Header {
  magic?: string;
  version?: number;
  flags?: number;
  reserved?: number;
  width?: number;
  height?: number;
  sequence?: number;
  timestamp?: bigint;
}

const SPS = [0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xac];

function packet(header: Header = {}, payload: ArrayLike<number> = [0, 0, 0, 1, 0x65, 0x88]): Uint8Array {
  const bytes = new Uint8Array(28 + payload.length);
  const view = new DataView(bytes.buffer);
  const magic = header.magic ?? 'KBNV';
  for (let i = 0; i < 4; i += 1) bytes[i] = magic.charCodeAt(i);
  view.setUint8(4, header.version ?? 1);
  view.setUint8(5, header.flags ?? 1);
  view.setUint16(6, header.reserved ?? 0, true);
  view.setUint32(8, header.width ?? 1280, true);
  view.setUint32(12, header.height ?? 720, true);
  view.setUint32(16, header.sequence ?? 7, true);
  view.setBigUint64(20, header.timestamp ?? 33_000n, true);
  bytes.set(payload, 28);
  return bytes;
}

const INVALID = 'Invalid native encoded video packet';
const UNSUPPORTED = 'Unsupported native encoded video packet';
const DIMENSIONS = 'Invalid native encoded video dimensions or timestamp';

describe('packet parse', () => {
  it.each<[string, Uint8Array, string]>([
    ['28 bytes: empty access unit', packet({}, []), INVALID],
    ['other magic', packet({ magic: 'KBNW' }), INVALID],
    ['3 bytes of magic', new Uint8Array([0x4b, 0x42, 0x4e]), INVALID],
    ['more than 16 MiB of access unit', packet({}, new Uint8Array(16 * 1024 * 1024 + 1)), INVALID],
    ['version 0', packet({ version: 0 }), UNSUPPORTED],
    ['version 2', packet({ version: 2 }), UNSUPPORTED],
    ['flags 2', packet({ flags: 2 }), UNSUPPORTED],
    ['reserved 1', packet({ reserved: 1 }), UNSUPPORTED],
    ['reserved in the high byte', packet({ reserved: 0x100 }), UNSUPPORTED],
    ['width 0', packet({ width: 0 }), DIMENSIONS],
    ['width 8193', packet({ width: 8193 }), DIMENSIONS],
    ['height 0', packet({ height: 0 }), DIMENSIONS],
    ['height 8193', packet({ height: 8193 }), DIMENSIONS],
    ['width 2^32 - 1', packet({ width: 0xffffffff }), DIMENSIONS],
    ['timestamp 2^53', packet({ timestamp: 2n ** 53n }), DIMENSIONS],
    ['timestamp 2^64 - 1', packet({ timestamp: 2n ** 64n - 1n }), DIMENSIONS],
  ])('refuses %s', (_name, bytes, text) => {
    expect(() => parseVideoFramePacket(bytes)).toThrow(new Error(text));
  });

  it.each<[string, Header, ArrayLike<number>, object]>([
    ['a keyframe', { flags: 1 }, [9], { key: true, width: 1280, height: 720, sequence: 7, timestamp: 33000 }],
    ['a delta', { flags: 0 }, [9], { key: false }],
    ['the largest size and timestamp', { width: 8192, height: 8192, timestamp: 2n ** 53n - 1n, sequence: 0xffffffff }, [9],
      { width: 8192, height: 8192, timestamp: Number.MAX_SAFE_INTEGER, sequence: 0xffffffff }],
    ['1 × 1', { width: 1, height: 1 }, [9], { width: 1, height: 1 }],
  ])('reads %s', (_name, header, payload, expected) => {
    const parsed = parseVideoFramePacket(packet(header, payload));
    expect(parsed).toMatchObject(expected);
    expect([...parsed.data]).toEqual([...Array.from(payload)]);
  });

  it('takes exactly 16 MiB of access unit as a view of the message, from any offset of a larger buffer', () => {
    const inner = packet({}, new Uint8Array(16 * 1024 * 1024));
    const outer = new Uint8Array(inner.length + 10);
    outer.set(inner, 5);
    const view = outer.subarray(5, 5 + inner.length);
    const parsed = parseVideoFramePacket(view);
    expect(parsed.data.length).toBe(16 * 1024 * 1024);
    expect(parsed.data.buffer).toBe(outer.buffer);
    expect(parsed.data.byteOffset).toBe(5 + 28);
    expect(parseVideoFramePacket(inner.buffer as ArrayBuffer).width).toBe(1280);
  });

  it.each<[string, ArrayLike<number>, boolean]>([
    ['the bare magic', [0x4b, 0x42, 0x4e, 0x56], true],
    ['a JPEG start', [0xff, 0xd8, 0xff, 0xe0, 0], false],
    ['a one-byte tick', [1], false],
    ['nothing', [], false],
  ])('recognises %s', (_name, bytes, expected) => {
    expect(isVideoFramePacket(new Uint8Array(bytes))).toBe(expected);
  });

  it('never throws anything but its three errors, and reads back what it was given', () => {
    const texts = new Set([INVALID, UNSUPPORTED, DIMENSIONS]);
    fc.assert(
      fc.property(
        fc.oneof(
          fc.uint8Array({ maxLength: 64 }),
          fc.record({
            version: fc.integer({ min: 0, max: 255 }),
            flags: fc.integer({ min: 0, max: 255 }),
            reserved: fc.integer({ min: 0, max: 0xffff }),
            width: fc.integer({ min: 0, max: 0xffffffff }),
            height: fc.integer({ min: 0, max: 0xffffffff }),
            sequence: fc.integer({ min: 0, max: 0xffffffff }),
            timestamp: fc.bigInt({ min: 0n, max: 2n ** 64n - 1n }),
          }, { requiredKeys: [] }).chain((header) => fc.uint8Array({ maxLength: 16 }).map((payload) => ({ header, bytes: packet(header, payload) }))),
        ),
        (input) => {
          const bytes = input instanceof Uint8Array ? input : input.bytes;
          try {
            const parsed = parseVideoFramePacket(bytes);
            expect(parsed.data.length).toBe(bytes.length - 28);
            if (!(input instanceof Uint8Array) && input.header.sequence !== undefined)
              expect(parsed.sequence).toBe(input.header.sequence);
          } catch (error) {
            expect(error).toBeInstanceOf(Error);
            expect(texts.has((error as Error).message)).toBe(true);
          }
        },
      ),
      { numRuns: 500 },
    );
  });
});

describe('codec string', () => {
  it.each<[string, number[], string | undefined]>([
    ['a four-byte start code', [...SPS, 0, 0, 0], 'avc1.42e01f'],
    ['a three-byte start code', [0, 0, 1, 0x67, 0x4d, 0x00, 0x1f, 0, 0], 'avc1.4d001f'],
    ['the NAL reference bits ignored', [0, 0, 1, 0x27, 0x64, 0x00, 0x33, 0, 0], 'avc1.640033'],
    ['the first of two parameter sets', [...SPS, 0, 0, 0, 1, 0x67, 0x64, 0, 0x33, 0], 'avc1.42e01f'],
    ['after a picture parameter set and a slice', [0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, ...SPS, 0], 'avc1.42e01f'],
    ['no parameter set', [0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0], undefined],
    ['a parameter set cut before its level byte', [9, 0, 0, 0, 1, 0x67, 0x42, 0xe0], undefined],
    ['seven bytes', [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f], undefined],
    ['nothing', [], undefined],
    ['a four-byte start code and exactly its three bytes', [0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f], 'avc1.42e01f'],
    ['a three-byte start code, its three bytes and one more', [0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0], 'avc1.42e01f'],
  ])('%s', (_name, bytes, expected) => {
    expect(avcCodecFromAnnexB(new Uint8Array(bytes))).toBe(expected);
  });

  it('never throws and always names an avc1 string or nothing', () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 256 }), fc.nat(8), (bytes, offset) => {
        const codec = avcCodecFromAnnexB(bytes.subarray(Math.min(offset, bytes.length)));
        if (codec !== undefined) expect(codec).toMatch(/^avc1\.[0-9a-f]{6}$/);
      }),
      { numRuns: 1000 },
    );
  });
});
