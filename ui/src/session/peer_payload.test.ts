import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { decodePeerPayload, encodePeerPayload, PEER_PAYLOAD_MAX_FRAME_BYTES } from './peer_payload';

const text = new TextEncoder();

// A frame from its parts: the length field as given (the header's byte length by
// default), the header bytes and the body.
function frame(header: Uint8Array | string, body = new Uint8Array(0), lengthField?: number): Uint8Array {
  const headerBytes = typeof header === 'string' ? text.encode(header) : header;
  const length = lengthField ?? headerBytes.byteLength;
  const bytes = new Uint8Array(2 + headerBytes.byteLength + body.byteLength);
  bytes[0] = length >> 8;
  bytes[1] = length & 0xff;
  bytes.set(headerBytes, 2);
  bytes.set(body, 2 + headerBytes.byteLength);
  return bytes;
}

// A JSON object whose UTF-8 text is exactly `bytes` long.
function headerOfBytes(bytes: number): Record<string, unknown> {
  const base = JSON.stringify({ p: '' }).length;
  return { p: 'x'.repeat(bytes - base) };
}

describe('encodePeerPayload', () => {
  it('writes the header length big-endian, the compact header, then the body', () => {
    const encoded = encodePeerPayload({ type: 'tunnel', scope: 'ab' }, new Uint8Array([1, 2, 3]));
    const header = '{"type":"tunnel","scope":"ab"}';
    expect([...encoded.subarray(0, 2)]).toEqual([0, header.length]);
    expect(new TextDecoder().decode(encoded.subarray(2, 2 + header.length))).toBe(header);
    expect([...encoded.subarray(2 + header.length)]).toEqual([1, 2, 3]);
  });

  it('takes an empty body by default', () => {
    expect(encodePeerPayload({ a: 1 }).byteLength).toBe(2 + '{"a":1}'.length);
  });

  it.each([
    ['a header of 2048 UTF-8 bytes', headerOfBytes(2048), 0, true],
    ['a header of 2049 UTF-8 bytes', headerOfBytes(2049), 0, false],
    ['a header counted in UTF-8 bytes, not characters', { p: 'é'.repeat(1021) }, 0, false],
    ['a body of 65507 bytes', { a: 1 }, 65507, true],
    ['a body of 65508 bytes', { a: 1 }, 65508, false],
  ])('%s', (_name, header, bodyBytes, accepted) => {
    const encode = () => encodePeerPayload(header, new Uint8Array(bodyBytes));
    if (accepted) expect(decodePeerPayload(encode())?.bytes.byteLength).toBe(bodyBytes);
    else expect(encode).toThrow('Peer payload exceeds limit');
  });
});

describe('decodePeerPayload', () => {
  const longest = frame(JSON.stringify(headerOfBytes(2048)), new Uint8Array(65507));

  it.each([
    ['a single byte', new Uint8Array([0])],
    ['nothing', new Uint8Array(0)],
    ['a header length of 0', frame('', new Uint8Array([1]), 0)],
    ['a header length of 0 before a valid header', frame('{"a":1}', new Uint8Array(0), 0)],
    ['a header length above 2048', frame(JSON.stringify(headerOfBytes(2049)))],
    ['a header running past the end', frame('{"a":1}', new Uint8Array(0), 8)],
    ['a frame of 67558 bytes with a valid header', frame('{"a":1}', new Uint8Array(PEER_PAYLOAD_MAX_FRAME_BYTES + 1 - 9))],
    ['a frame one byte over the longest', frame(JSON.stringify(headerOfBytes(2048)), new Uint8Array(65508))],
    ['an array header', frame('[1,2]')],
    ['a null header', frame('null')],
    ['a text header', frame('"a"')],
    ['a number header', frame('5')],
    ['a header that is not JSON', frame('{a:1}')],
    ['a header with a lone continuation byte', frame(new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0x80, 0x22, 0x7d]))],
    ['a header with an overlong encoding', frame(new Uint8Array([0x7b, 0x22, 0xc0, 0xaf, 0x22, 0x3a, 0x31, 0x7d]))],
    ['a header with an encoded surrogate', frame(new Uint8Array([0x7b, 0x22, 0xed, 0xa0, 0x80, 0x22, 0x3a, 0x31, 0x7d]))],
    ['a header cut inside a sequence', frame(new Uint8Array([0x7b, 0x22, 0xe2, 0x82, 0x22, 0x3a, 0x31, 0x7d]))],
    ['a header behind a byte order mark', frame(new Uint8Array([0xef, 0xbb, 0xbf, ...text.encode('{"a":1}')]))],
  ])('gives nothing for %s', (_name, bytes) => {
    expect(decodePeerPayload(bytes)).toBeUndefined();
  });

  it('takes the longest frame, 67557 bytes', () => {
    expect(longest.byteLength).toBe(67557);
    expect(decodePeerPayload(longest)?.bytes.byteLength).toBe(65507);
  });

  it('takes a frame of the header alone with an empty body', () => {
    expect(decodePeerPayload(frame('{}'))).toEqual({ header: {}, bytes: new Uint8Array(0) });
  });

  it('takes multi-byte UTF-8 in the header', () => {
    expect(decodePeerPayload(frame('{"nome":"câmera ✓ 😀"}'))?.header).toEqual({ nome: 'câmera ✓ 😀' });
  });

  it('gives the body as a view into the frame', () => {
    const bytes = frame('{"a":1}', new Uint8Array([9, 8]));
    const decoded = decodePeerPayload(bytes);
    expect(decoded?.bytes.buffer).toBe(bytes.buffer);
    expect(decoded?.bytes.byteOffset).toBe(9);
  });

  it('reads a frame that is a view into a larger buffer', () => {
    const inner = frame('{"a":1}', new Uint8Array([7]));
    const outer = new Uint8Array(inner.byteLength + 6);
    outer.set(inner, 3);
    expect(decodePeerPayload(outer.subarray(3, 3 + inner.byteLength))).toEqual({ header: { a: 1 }, bytes: new Uint8Array([7]) });
  });
});

describe('payload frame properties', () => {
  it('never throws on any bytes, and what decodes re-encodes to a frame that decodes the same', () => {
    const bytes = fc.oneof(
      fc.uint8Array({ maxLength: 96 }),
      fc.tuple(fc.integer({ min: 0, max: 0xffff }), fc.uint8Array({ maxLength: 64 })).map(([length, rest]) =>
        frame(rest, new Uint8Array(0), length),
      ),
      fc.tuple(fc.json({ maxDepth: 2 }), fc.uint8Array({ maxLength: 32 })).map(([json, body]) => frame(json, body)),
    );
    fc.assert(
      fc.property(bytes, (input) => {
        const decoded = decodePeerPayload(input);
        if (decoded === undefined) return;
        const again = decodePeerPayload(encodePeerPayload(decoded.header, decoded.bytes));
        expect(again).toEqual(decoded);
      }),
      { numRuns: 2000 },
    );
  });

  it('decodes what it encodes', () => {
    const header = fc.dictionary(fc.string({ unit: 'binary', maxLength: 12 }), fc.jsonValue({ maxDepth: 2 }), { maxKeys: 6 });
    fc.assert(
      fc.property(header, fc.uint8Array({ maxLength: 256 }), (value, body) => {
        const decoded = decodePeerPayload(encodePeerPayload(value, body));
        expect(decoded?.header).toEqual(JSON.parse(JSON.stringify(value)));
        expect(decoded?.bytes).toEqual(body);
      }),
      { numRuns: 500 },
    );
  });
});
