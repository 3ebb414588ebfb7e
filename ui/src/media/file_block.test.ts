import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { decodeFileBlock, encodeFileBlock } from './file_block';

const text = new TextEncoder();

function frame(header: Uint8Array | string, data = new Uint8Array(0), options: { lengthField?: number; start?: number[] } = {}) {
  const headerBytes = typeof header === 'string' ? text.encode(header) : header;
  const length = options.lengthField ?? headerBytes.byteLength;
  const start = options.start ?? [83, 70, 1];
  const bytes = new Uint8Array(5 + headerBytes.byteLength + data.byteLength);
  bytes.set(start, 0);
  bytes[3] = length >> 8;
  bytes[4] = length & 0xff;
  bytes.set(headerBytes, 5);
  bytes.set(data, 5 + headerBytes.byteLength);
  return bytes;
}

describe('file-block frame', () => {
  it('writes "SF", version 1, the header length big-endian, the header and the data', () => {
    const encoded = encodeFileBlock({ id: 'ab12', offset: 65536, eof: true }, new Uint8Array([5, 6]));
    const header = '{"id":"ab12","offset":65536,"eof":true}';
    expect([...encoded.subarray(0, 5)]).toEqual([83, 70, 1, 0, header.length]);
    expect(new TextDecoder().decode(encoded.subarray(5, 5 + header.length))).toBe(header);
    expect([...encoded.subarray(5 + header.length)]).toEqual([5, 6]);
  });

  it.each([
    ['an empty last block', { id: 'a', offset: 0, eof: true }, 0],
    ['a full block', { id: 'f00d', offset: 2 ** 40, eof: false }, 65536],
    ['the largest safe offset', { id: '', offset: Number.MAX_SAFE_INTEGER, eof: false }, 1],
  ])('decodes what it encodes: %s', (_name, header, size) => {
    const data = new Uint8Array(size).map((_, index) => index & 0xff);
    expect(decodeFileBlock(encodeFileBlock(header, data))).toEqual({ ...header, data });
  });

  it.each([
    ['five bytes', new Uint8Array([83, 70, 1, 0, 1])],
    ['another start', frame('{"id":"a","offset":0,"eof":false}', undefined, { start: [83, 71, 1] })],
    ['another version', frame('{"id":"a","offset":0,"eof":false}', undefined, { start: [83, 70, 2] })],
    ['a header length of 0', frame('{"id":"a","offset":0,"eof":false}', undefined, { lengthField: 0 })],
    ['a header longer than the frame', frame('{"id":"a","offset":0}', undefined, { lengthField: 22 })],
    ['a header that is not JSON', frame('{id:"a",offset:0}')],
    ['a header that is an array', frame('["a",0]')],
    ['a header of invalid UTF-8', frame(new Uint8Array([0x7b, 0x22, 0x69, 0x64, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x2c, ...text.encode('"offset":0}')]))],
    ['an id that is a number', frame('{"id":5,"offset":0,"eof":false}')],
    ['no id', frame('{"offset":0,"eof":false}')],
    ['an offset that is text', frame('{"id":"a","offset":"0","eof":false}')],
    ['a fractional offset', frame('{"id":"a","offset":1.5,"eof":false}')],
    ['an offset beyond the safe integers', frame('{"id":"a","offset":9007199254740992,"eof":false}')],
  ])('rejects %s', (_name, bytes) => {
    expect(decodeFileBlock(bytes)).toBeUndefined();
  });

  it('reads eof as true only when it is the boolean true', () => {
    expect(decodeFileBlock(frame('{"id":"a","offset":0,"eof":1}'))?.eof).toBe(false);
    expect(decodeFileBlock(frame('{"id":"a","offset":0}'))?.eof).toBe(false);
  });

  it('never throws on any bytes, and what decodes re-encodes to a frame that decodes the same', () => {
    const header = fc.record({
      id: fc.oneof(fc.string({ unit: 'binary', maxLength: 24 }), fc.integer()),
      offset: fc.oneof(fc.maxSafeInteger(), fc.double(), fc.string({ maxLength: 3 })),
      eof: fc.oneof(fc.boolean(), fc.constant(null)),
    });
    const bytes = fc.oneof(
      fc.uint8Array({ maxLength: 80 }),
      fc.tuple(fc.integer({ min: 0, max: 0xffff }), fc.uint8Array({ maxLength: 48 })).map(([length, rest]) =>
        frame(rest, new Uint8Array(0), { lengthField: length }),
      ),
      fc.tuple(header, fc.uint8Array({ maxLength: 32 })).map(([value, data]) => frame(JSON.stringify(value), data)),
    );
    fc.assert(
      fc.property(bytes, (input) => {
        const decoded = decodeFileBlock(input);
        if (decoded === undefined) return;
        expect(decodeFileBlock(encodeFileBlock(decoded, decoded.data))).toEqual(decoded);
      }),
      { numRuns: 2000 },
    );
  });
});
