import { readFileSync } from 'node:fs';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  acceptsCursorSyncSequence,
  decodeCursorSyncFrame,
  decodeRemoteInputFrame,
  encodeCursorSyncFrame,
  encodeRemoteInputFrame,
  isHostRemoteControlMessage,
  isRemoteInputEvent,
  isRemoteInputFrame,
  isViewerRemoteControlMessage,
  normalizeCursorShape,
  type CursorSyncMessage,
  type RemoteInputEvent,
} from './remote_control_messages';

function hex(bytes: Uint8Array | null): string | null {
  return bytes === null ? null : Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function fromHex(text: string): Uint8Array {
  return Uint8Array.from(text.match(/../g) ?? [], (pair) => Number.parseInt(pair, 16));
}

interface VectorCase {
  name: string;
  hex: string;
  page: { mediaId: string; seq: number; event: RemoteInputEvent } | null;
  native: boolean;
  reencodes?: boolean;
}

const vectors = (
  JSON.parse(readFileSync(new URL('../../../tests/remote_control/rc_frames.json', import.meta.url), 'utf8')) as {
    cases: VectorCase[];
  }
).cases;

describe('shared frame vectors', () => {
  it.each(vectors.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(decodeRemoteInputFrame(fromHex(c.hex))).toEqual(c.page);
    if (c.reencodes === true && c.page !== null) {
      expect(hex(encodeRemoteInputFrame(c.page.mediaId, c.page.event, c.page.seq))).toBe(c.hex);
    }
  });

  it('holds the cases where the page and the native parser disagree on purpose', () => {
    const differing = vectors.filter((c) => (c.page !== null) !== c.native).map((c) => c.name);
    expect(differing).toEqual(
      expect.arrayContaining(['wheel_delta_beyond_page_limit', 'delta_10001', 'media_with_blank', 'media_not_ascii']),
    );
  });
});

const header = (type: number, media: string, seq: number) => {
  const id = new TextEncoder().encode(media);
  return [82, 67, 1, type, id.length, ...id, (seq >>> 24) & 255, (seq >>> 16) & 255, (seq >>> 8) & 255, seq & 255];
};

describe('encodeRemoteInputFrame', () => {
  const headerLength = (media: string) => 9 + new TextEncoder().encode(media).length;

  it.each<[string, string, RemoteInputEvent, number, number | null]>([
    ['button with x but no y travels without position', 'screen:0', { kind: 'mouseButton', button: 'left', down: true, x: 0.5 }, 1, 2],
    ['button with both coordinates', 'screen:0', { kind: 'mouseButton', button: 'right', down: false, x: 0.5, y: 0.5 }, 1, 10],
    ['wheel with only y travels without position', 'screen:0', { kind: 'mouseWheel', deltaX: 1, deltaY: 2, y: 0.5 }, 1, 9],
    ['media id of 64 bytes', 'a'.repeat(64), { kind: 'releaseAll' }, 1, 0],
    ['media id of 65 bytes', 'a'.repeat(65), { kind: 'releaseAll' }, 1, null],
    ['media id of 64 three-byte characters', '€'.repeat(64), { kind: 'releaseAll' }, 1, null],
    ['empty media id', '', { kind: 'releaseAll' }, 1, null],
    ['media id with a lone surrogate', 'screen\ud800', { kind: 'releaseAll' }, 1, null],
    ['unknown button', 'm', { kind: 'mouseButton', button: 'back', down: true } as unknown as RemoteInputEvent, 1, null],
    ['unknown kind', 'm', { kind: 'touch' } as unknown as RemoteInputEvent, 1, null],
    ['key code of 65 bytes', 'm', { kind: 'key', code: 'K'.repeat(65), key: 'a', down: true }, 1, null],
    ['key value of 33 two-byte characters', 'm', { kind: 'key', code: 'KeyA', key: 'é'.repeat(33), down: true }, 1, null],
    ['delta that is not a number', 'm', { kind: 'mouseDelta', dx: Number.NaN, dy: 0 }, 1, null],
    ['sequence that is not a number', 'm', { kind: 'releaseAll' }, Number.NaN, null],
  ])('%s', (_name, mediaId, event, seq, payloadLength) => {
    const frame = encodeRemoteInputFrame(mediaId, event, seq);
    expect(frame === null ? null : frame.length - headerLength(mediaId)).toBe(payloadLength);
  });

  it.each<[string, RemoteInputEvent, number, RemoteInputEvent, number]>([
    ['dx of 12000.4 becomes 10000', { kind: 'mouseDelta', dx: 12000.4, dy: -12000.6 }, 1, { kind: 'mouseDelta', dx: 10000, dy: -10000 }, 1],
    ['deltas are rounded', { kind: 'mouseDelta', dx: 2.5, dy: -0.4 }, 1, { kind: 'mouseDelta', dx: 3, dy: 0 }, 1],
    ['sequence taken modulo 2^32', { kind: 'releaseAll' }, 2 ** 32 + 5, { kind: 'releaseAll' }, 5],
    ['negative sequence wraps', { kind: 'releaseAll' }, -1, { kind: 'releaseAll' }, 4294967295],
    ['vk written as its low 8 bits', { kind: 'key', code: 'KeyA', key: 'a', down: true, vk: 0x141 }, 1, { kind: 'key', code: 'KeyA', key: 'a', down: true, vk: 0x41 }, 1],
    [
      'gamepad fields cut to their widths, sticks rounded and clamped',
      { kind: 'gamepadState', padIndex: 259, buttons: 0x1ffff, leftTrigger: 300, rightTrigger: 255, thumbLx: 40000, thumbLy: -40000.4, thumbRx: 1.5, thumbRy: -1.5 },
      1,
      { kind: 'gamepadState', padIndex: 3, buttons: 0xffff, leftTrigger: 44, rightTrigger: 255, thumbLx: 32767, thumbLy: -32768, thumbRx: 2, thumbRy: -1 },
      1,
    ],
    ['disconnect pad index cut to 8 bits', { kind: 'gamepadDisconnect', padIndex: 513 }, 1, { kind: 'gamepadDisconnect', padIndex: 1 }, 1],
    ['false modifiers travel as absent', { kind: 'key', code: 'KeyA', key: 'a', down: false, repeat: false, ctrlKey: false }, 1, { kind: 'key', code: 'KeyA', key: 'a', down: false }, 1],
  ])('%s', (_name, event, seq, decoded, decodedSeq) => {
    expect(decodeRemoteInputFrame(encodeRemoteInputFrame('screen:0', event, seq))).toEqual({
      mediaId: 'screen:0',
      seq: decodedSeq,
      event: decoded,
    });
  });
});

describe('decodeRemoteInputFrame', () => {
  it('takes an ArrayBuffer and a view into a larger buffer alike', () => {
    const frame = encodeRemoteInputFrame('screen:0', { kind: 'mouseMove', x: 0.5, y: 0.5 }, 3) as Uint8Array;
    const padded = new Uint8Array(frame.length + 7);
    padded.set(frame, 3);
    const expected = { mediaId: 'screen:0', seq: 3, event: { kind: 'mouseMove', x: 0.5, y: 0.5 } };
    expect(decodeRemoteInputFrame(frame.slice().buffer)).toEqual(expected);
    expect(decodeRemoteInputFrame(padded.subarray(3, 3 + frame.length))).toEqual(expected);
    expect(decodeRemoteInputFrame(new DataView(padded.buffer, 3, frame.length))).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ['a text', 'RC\u0001'],
    ['nothing', undefined],
    ['a plain array of bytes', [82, 67, 1, 5, 1, 109, 0, 0, 0, 1]],
  ])('refuses %s', (_name, value) => {
    expect(decodeRemoteInputFrame(value)).toBeNull();
    expect(isRemoteInputFrame(value)).toBe(false);
  });

  it('tells frames from other traffic by their first three bytes and length', () => {
    expect(isRemoteInputFrame(new Uint8Array([82, 67, 1, 0, 0, 0, 0, 0, 0]))).toBe(true);
    expect(isRemoteInputFrame(new Uint8Array([82, 67, 1, 0, 0, 0, 0, 0]))).toBe(false);
    expect(isRemoteInputFrame(new Uint8Array([82, 67, 2, 0, 0, 0, 0, 0, 0]))).toBe(false);
    expect(isRemoteInputFrame(new Uint8Array([0, 2, 123, 125, 0, 0, 0, 0, 0]))).toBe(false);
  });
});

describe('isRemoteInputEvent', () => {
  it.each<[unknown, boolean]>([
    [{ kind: 'mouseMove', x: 0, y: 1 }, true],
    [{ kind: 'mouseMove', x: 1.0001, y: 0 }, false],
    [{ kind: 'mouseMove', x: Number.NaN, y: 0 }, false],
    [{ kind: 'mouseMove', x: '0.5', y: 0 }, false],
    [{ kind: 'mouseDelta', dx: -10000, dy: 10000 }, true],
    [{ kind: 'mouseDelta', dx: 10001, dy: 0 }, false],
    [{ kind: 'mouseDelta', dx: 1.5, dy: 0 }, false],
    [{ kind: 'mouseButton', button: 'x2', down: false }, true],
    [{ kind: 'mouseButton', button: 'x2', down: false, x: 0.5 }, true],
    [{ kind: 'mouseButton', button: 'x3', down: false }, false],
    [{ kind: 'mouseButton', button: 'left', down: 1 }, false],
    [{ kind: 'mouseButton', button: 'left', down: true, y: 2 }, false],
    [{ kind: 'mouseButton', button: 'left', down: true, x: null }, false],
    [{ kind: 'mouseWheel', deltaX: -20000, deltaY: 20000 }, true],
    [{ kind: 'mouseWheel', deltaX: 0, deltaY: 20000.5 }, false],
    [{ kind: 'mouseWheel', deltaX: 0, deltaY: Number.POSITIVE_INFINITY }, false],
    [{ kind: 'key', code: '', key: '', down: true }, true],
    [{ kind: 'key', code: 'K'.repeat(64), key: 'a', down: true, repeat: true, vk: 255, ctrlKey: false, altKey: true, metaKey: false }, true],
    [{ kind: 'key', code: 'K'.repeat(65), key: 'a', down: true }, false],
    [{ kind: 'key', code: 'KeyA', key: 'a', down: true, vk: 256 }, false],
    [{ kind: 'key', code: 'KeyA', key: 'a', down: true, vk: 1.5 }, false],
    [{ kind: 'key', code: 'KeyA', key: 'a', down: true, shiftKey: 'ignored' }, true],
    [{ kind: 'key', code: 'KeyA', key: 'a', down: true, metaKey: 'yes' }, false],
    [{ kind: 'key', code: 'KeyA', down: true }, false],
    [{ kind: 'releaseAll' }, true],
    [{ kind: 'gamepadState', padIndex: 255, buttons: 65535, leftTrigger: 0, rightTrigger: 255, thumbLx: -32768, thumbLy: 32767, thumbRx: 0, thumbRy: 0 }, true],
    [{ kind: 'gamepadState', padIndex: 0, buttons: 65536, leftTrigger: 0, rightTrigger: 0, thumbLx: 0, thumbLy: 0, thumbRx: 0, thumbRy: 0 }, false],
    [{ kind: 'gamepadState', padIndex: 0, buttons: 0, leftTrigger: 0, rightTrigger: 0, thumbLx: 0, thumbLy: 32768, thumbRx: 0, thumbRy: 0 }, false],
    [{ kind: 'gamepadDisconnect', padIndex: 256 }, false],
    [{ kind: 'gamepadDisconnect', padIndex: 0 }, true],
    [{ kind: 'toString' }, false],
    [{ kind: 'constructor' }, false],
    [{ x: 0, y: 0 }, false],
    [[], false],
    [null, false],
  ])('%j → %s', (value, valid) => {
    expect(isRemoteInputEvent(value)).toBe(valid);
  });
});

describe('pexolan-rc-v1 messages', () => {
  const state = {
    mediaId: 'screen:0',
    mouseEnabled: true,
    keyboardEnabled: false,
    cursorCaptured: false,
    hostBusy: false,
    cursorShape: 'text',
  };
  const sync = {
    type: 'cursorSync',
    mediaId: 'screen:0',
    active: true,
    visible: true,
    x: 0.5,
    y: 0.25,
    cursorShape: 'pointer',
    hostBusy: false,
    actorPeerId: 'host',
    embeddedInVideo: false,
  };
  const image = { type: 'cursorImage', mediaId: 'screen:0', imageId: 'img-1', width: 32, height: 16, hotX: 31, hotY: 15, pngBase64: 'iVBOR' };

  it.each<[unknown, boolean]>([
    [{ type: 'request', mediaId: 'screen:0' }, true],
    [{ type: 'request', mediaId: 'screen:0', fastBinary: true }, true],
    [{ type: 'request', mediaId: 'screen:0', fastBinary: 'yes' }, false],
    [{ type: 'request', mediaId: '' }, false],
    [{ type: 'request', mediaId: 'm'.repeat(160) }, true],
    [{ type: 'request', mediaId: 'm'.repeat(161) }, false],
    [{ type: 'request' }, false],
    [{ type: 'cancel', mediaId: 'screen:0' }, true],
    [{ type: 'release', mediaId: 'screen:0' }, true],
    [{ type: 'requestElevation', mediaId: 'screen:0' }, true],
    [{ type: 'cancelElevation', mediaId: 'screen:0' }, true],
    [{ type: 'input', mediaId: 'screen:0', event: { kind: 'releaseAll' } }, true],
    [{ type: 'input', mediaId: 'screen:0', event: { kind: 'mouseMove', x: 2, y: 0 } }, false],
    [{ type: 'input', mediaId: 'screen:0' }, false],
    [{ type: 'accept', ...state }, false],
    [{ type: 'hasOwnProperty', mediaId: 'screen:0' }, false],
  ])('viewer to host %j → %s', (value, valid) => {
    expect(isViewerRemoteControlMessage(value)).toBe(valid);
  });

  it.each<[unknown, boolean]>([
    [{ type: 'decline', mediaId: 'screen:0' }, true],
    [{ type: 'elevationDecline', mediaId: 'screen:0' }, true],
    [{ type: 'elevationDecline', mediaId: 'screen:0', reason: 'unsupported' }, true],
    [{ type: 'elevationDecline', mediaId: 'screen:0', reason: 'revoked' }, false],
    [{ type: 'revoke', mediaId: 'screen:0', reason: 'stream-ended' }, true],
    [{ type: 'revoke', mediaId: 'screen:0', reason: 'declined' }, false],
    [{ type: 'accept', ...state }, true],
    [{ type: 'accept', ...state, gamepadEnabled: true, adminEnabled: false, elevationBlocked: true, fastBinary: true }, true],
    [{ type: 'accept', ...state, cursorShape: 'grab' }, false],
    [{ type: 'accept', ...state, hostBusy: undefined }, false],
    [{ type: 'state', ...state }, true],
    [{ type: 'state', ...state, adminEnabled: 1 }, false],
    [sync, true],
    [{ ...sync, imageId: '', mouseLocked: true, elevationBlocked: false }, true],
    [{ ...sync, imageId: 'i'.repeat(65) }, false],
    [{ ...sync, x: 1.5 }, false],
    [{ ...sync, actorPeerId: 'p'.repeat(96) }, true],
    [{ ...sync, actorPeerId: 'p'.repeat(97) }, false],
    [{ ...sync, embeddedInVideo: undefined }, false],
    [image, true],
    [{ ...image, hotX: 32 }, false],
    [{ ...image, width: 129 }, false],
    [{ ...image, imageId: '' }, false],
    [{ ...image, pngBase64: 'A'.repeat(65537) }, false],
    [{ type: 'request', mediaId: 'screen:0' }, false],
  ])('host to viewer %j → %s', (value, valid) => {
    expect(isHostRemoteControlMessage(value)).toBe(valid);
  });

  it('sends an unknown cursor shape as "default"', () => {
    expect(normalizeCursorShape('grab')).toBe('default');
    expect(normalizeCursorShape(undefined)).toBe('default');
    expect(normalizeCursorShape('nesw-resize')).toBe('nesw-resize');
  });
});

describe('cursor-sync frames', () => {
  const message: CursorSyncMessage = {
    type: 'cursorSync',
    mediaId: 'screen:0',
    active: true,
    visible: false,
    x: 0.25,
    y: 0.75,
    cursorShape: 'wait',
    imageId: 'cur-7',
    mouseLocked: true,
    hostBusy: true,
    elevationBlocked: false,
    actorPeerId: 'peer-a',
    embeddedInVideo: true,
  };

  it('carries every field and sequence', () => {
    expect(decodeCursorSyncFrame(encodeCursorSyncFrame(message, 2 ** 32 + 12))).toEqual({ seq: 12, packet: message });
  });

  // Payload: flags, shape, A, x, y, actor, then I and the image id (or nothing).
  const payload = (flags: number, shape: number, actor: number[], x: number, y: number, tail: number[]) => {
    const coords = new Uint8Array(8);
    new DataView(coords.buffer).setFloat32(0, x);
    new DataView(coords.buffer).setFloat32(4, y);
    return [flags, shape, actor.length, ...coords, ...actor, ...tail];
  };
  const actor = [...new TextEncoder().encode('host')];
  const decoded = (bytes: number[]) => decodeCursorSyncFrame(new Uint8Array(bytes));

  it('decodes a frame that ends right after the actor id with an empty image id', () => {
    expect(decoded([...header(6, 'screen:0', 4), ...payload(0x03, 1, actor, 0.5, 0.5, [])])?.packet).toMatchObject({
      imageId: '',
      active: true,
      visible: true,
      hostBusy: false,
      cursorShape: 'pointer',
      actorPeerId: 'host',
    });
  });

  it.each<[string, number[], Partial<CursorSyncMessage> | null]>([
    ['coordinates clamped', [...header(6, 'm', 1), ...payload(0, 0, actor, 1.5, -2, [0])], { x: 1, y: 0 }],
    ['a coordinate that is not a number', [...header(6, 'm', 1), ...payload(0, 0, actor, Number.NaN, 0, [0])], null],
    ['an infinite coordinate', [...header(6, 'm', 1), ...payload(0, 0, actor, 0, Number.POSITIVE_INFINITY, [0])], null],
    ['shape index 12', [...header(6, 'm', 1), ...payload(0, 12, actor, 0, 0, [0])], null],
    ['actor length past the end', [...header(6, 'm', 1), 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2], null],
    ['actor id of 97 bytes', [...header(6, 'm', 1), ...payload(0, 0, new Array(97).fill(97), 0, 0, [])], null],
    ['actor id not UTF-8', [...header(6, 'm', 1), ...payload(0, 0, [0xc3], 0, 0, [])], null],
    ['image id of 65 bytes', [...header(6, 'm', 1), ...payload(0, 0, actor, 0, 0, [65, ...new Array(65).fill(105)])], null],
    ['a byte after the image id', [...header(6, 'm', 1), ...payload(0, 0, actor, 0, 0, [1, 105, 0])], null],
    ['an image-id length byte without its image id', [...header(6, 'm', 1), ...payload(0, 0, actor, 0, 0, [1])], null],
    ['image id shorter than its length', [...header(6, 'm', 1), ...payload(0, 0, actor, 0, 0, [3, 105])], null],
    ['one payload byte short', [...header(6, 'm', 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], null],
    ['a mouse-move frame', [...header(1, 'm', 1), ...new Array(11).fill(0)], null],
  ])('%s', (_name, bytes, expected) => {
    const result = decoded(bytes);
    if (expected === null) expect(result).toBeNull();
    else expect(result?.packet).toMatchObject(expected);
  });

  it('is never decoded as input, and input is never decoded as cursor state', () => {
    const frame = encodeCursorSyncFrame(message, 1);
    expect(frame).not.toBeNull();
    expect(decodeRemoteInputFrame(frame)).toBeNull();
    expect(decodeCursorSyncFrame(encodeRemoteInputFrame('screen:0', { kind: 'mouseMove', x: 0, y: 0 }, 1))).toBeNull();
  });

  it.each<[string, CursorSyncMessage]>([
    ['an unknown shape', { ...message, cursorShape: 'grab' as CursorSyncMessage['cursorShape'] }],
    ['a media id of 65 bytes', { ...message, mediaId: 'm'.repeat(65) }],
    ['an actor id of 96 characters beyond 96 bytes', { ...message, actorPeerId: 'é'.repeat(49) }],
    ['an image id of 64 characters beyond 64 bytes', { ...message, imageId: 'é'.repeat(33) }],
    ['a coordinate out of range', { ...message, x: 1.25 }],
  ])('encodes nothing for %s', (_name, bad) => {
    expect(encodeCursorSyncFrame(bad, 1)).toBeNull();
  });

  it('writes the image-id length byte also without an image', () => {
    const { imageId: _dropped, ...withoutImage } = message;
    const frame = encodeCursorSyncFrame(withoutImage, 1) as Uint8Array;
    expect(frame[frame.length - 1]).toBe(0);
    expect(decodeCursorSyncFrame(frame)?.packet.imageId).toBe('');
  });

  it('accepts sequences that are newer or from a restarted host', () => {
    let last: number | null = null;
    const verdicts = [10, 11, 9, 9000, 100, 99].map((seq) => {
      const accepted = acceptsCursorSyncSequence(last, seq);
      if (accepted) last = seq;
      return accepted;
    });
    expect(verdicts).toEqual([true, true, false, true, true, false]);
  });
});

// Frames that start like real ones, so that the runs reach every payload rule.
const frameLike = fc
  .tuple(fc.integer({ min: 0, max: 10 }), fc.integer({ min: 0, max: 70 }), fc.uint8Array({ maxLength: 120 }))
  .map(([type, n, rest]) => new Uint8Array([82, 67, 1, type, n, ...rest]));
const anyBytes = fc.oneof(frameLike, fc.uint8Array({ maxLength: 40 }));

describe('property runs', () => {
  it('the input decoder never throws, and what it decodes re-encodes to the same frame content', () => {
    fc.assert(
      fc.property(anyBytes, (bytes) => {
        const first = decodeRemoteInputFrame(bytes);
        if (first === null) return;
        const again = decodeRemoteInputFrame(encodeRemoteInputFrame(first.mediaId, first.event, first.seq));
        expect(again).toEqual(first);
      }),
      { numRuns: 3000 },
    );
  });

  it('the cursor-sync decoder never throws, and what it decodes re-encodes to the same packet', () => {
    const cursorLike = fc
      .tuple(fc.integer({ min: 1, max: 8 }), fc.integer({ min: 0, max: 12 }), fc.integer({ min: 0, max: 6 }), fc.uint8Array({ maxLength: 24 }))
      .map(([n, shape, a, rest]) => new Uint8Array([82, 67, 1, 6, n, ...new Array(n + 4).fill(49), 0x3f, shape, a, ...rest]));
    fc.assert(
      fc.property(fc.oneof(cursorLike, anyBytes), (bytes) => {
        const first = decodeCursorSyncFrame(bytes);
        if (first === null) return;
        expect(decodeCursorSyncFrame(encodeCursorSyncFrame(first.packet, first.seq))).toEqual(first);
      }),
      { numRuns: 3000 },
    );
  });

  it('the validators and encoders never throw on any value', () => {
    fc.assert(
      fc.property(fc.anything(), fc.string(), (value, mediaId) => {
        isRemoteInputEvent(value);
        isViewerRemoteControlMessage(value);
        isHostRemoteControlMessage(value);
        encodeRemoteInputFrame(mediaId, value as RemoteInputEvent, 1);
        encodeCursorSyncFrame(value as CursorSyncMessage, 1);
      }),
      { numRuns: 1000 },
    );
  });

  it('every valid event travels as a frame and back unchanged', () => {
    const fraction = fc.double({ min: 0, max: 1, noNaN: true }).map(Math.fround);
    const event: fc.Arbitrary<RemoteInputEvent> = fc.oneof(
      fc.record({ kind: fc.constant('mouseMove' as const), x: fraction, y: fraction }),
      fc.record({ kind: fc.constant('mouseDelta' as const), dx: fc.integer({ min: -10000, max: 10000 }), dy: fc.integer({ min: -10000, max: 10000 }) }),
      fc.record(
        { kind: fc.constant('key' as const), code: fc.string({ unit: 'grapheme', maxLength: 16 }), key: fc.string({ unit: 'grapheme', maxLength: 16 }), down: fc.boolean(), vk: fc.integer({ min: 0, max: 255 }), ctrlKey: fc.constant(true) },
        { requiredKeys: ['kind', 'code', 'key', 'down'] },
      ),
      fc.record({ kind: fc.constant('gamepadDisconnect' as const), padIndex: fc.integer({ min: 0, max: 255 }) }),
    );
    fc.assert(
      fc.property(event, fc.nat(), (e, seq) => {
        const frame = encodeRemoteInputFrame('screen:0', e, seq);
        const encodable = e.kind !== 'key' || (new TextEncoder().encode(e.code).length <= 64 && new TextEncoder().encode(e.key).length <= 64);
        if (!encodable) return;
        expect(decodeRemoteInputFrame(frame)).toEqual({ mediaId: 'screen:0', seq, event: e });
      }),
      { numRuns: 500 },
    );
  });
});
