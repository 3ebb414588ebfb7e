import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { isValidMediaDescriptor, isValidMediaDescriptorList, isValidNativeVideoMessage } from './native_video_messages';

const descriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: 'a'.repeat(36), fps: 60, bitrate: 8000 };
const route = { id: '123e4567-e89b-42d3-a456-426614174000', mediaId: 'screen-0' };
const with_ = (base: object, change: Record<string, unknown>) => ({ ...base, ...change });
const without = (base: Record<string, unknown>, key: string) => Object.fromEntries(Object.entries(base).filter(([k]) => k !== key));

describe('media descriptor', () => {
  it.each<[string, unknown, boolean]>([
    ['a screen', descriptor, true],
    ['a camera with audio', with_(descriptor, { kind: 'camera', hasAudio: true }), true],
    ['the longest id, label and track id', with_(descriptor, { id: 'A_z-9'.repeat(20), label: 'x'.repeat(200), videoTrackId: 'y'.repeat(100) }), true],
    ['the bounds of rate and bitrate', with_(descriptor, { fps: 1, bitrate: 100 }), true],
    ['the upper bounds', with_(descriptor, { fps: 120, bitrate: 50000 }), true],
    ['an empty label and track id', with_(descriptor, { label: '', videoTrackId: '' }), true],
    ['an id of 101', with_(descriptor, { id: 'a'.repeat(101) }), false],
    ['an empty id', with_(descriptor, { id: '' }), false],
    ['the unsanitised media id', with_(descriptor, { id: 'screen:0' }), false],
    ['another kind', with_(descriptor, { kind: 'window' }), false],
    ['a label of 201', with_(descriptor, { label: 'x'.repeat(201) }), false],
    ['a track id of 101', with_(descriptor, { videoTrackId: 'y'.repeat(101) }), false],
    ['a rate of 0', with_(descriptor, { fps: 0 }), false],
    ['a rate of 121', with_(descriptor, { fps: 121 }), false],
    ['a rate that is not a number', with_(descriptor, { fps: Number.NaN }), false],
    ['a rate as text', with_(descriptor, { fps: '60' }), false],
    ['a bitrate of 99', with_(descriptor, { bitrate: 99 }), false],
    ['an endless bitrate', with_(descriptor, { bitrate: Infinity }), false],
    ['audio as text', with_(descriptor, { hasAudio: 'yes' }), false],
    ['no label', without(descriptor, 'label'), false],
    ['no track id', without(descriptor, 'videoTrackId'), false],
    ['an array', [descriptor], false],
    ['null', null, false],
  ])('%s: %s', (_name, value, expected) => {
    expect(isValidMediaDescriptor(value)).toBe(expected);
  });

  it.each<[string, unknown, boolean]>([
    ['no descriptors', [], true],
    ['16 distinct', Array.from({ length: 16 }, (_, i) => with_(descriptor, { id: `screen-${i}` })), true],
    ['17', Array.from({ length: 17 }, (_, i) => with_(descriptor, { id: `screen-${i}` })), false],
    ['a repeated id', [descriptor, with_(descriptor, { kind: 'camera' })], false],
    ['one invalid entry', [descriptor, with_(descriptor, { id: 'screen-1', fps: 0 })], false],
    ['not an array', descriptor, false],
  ])('list with %s', (_name, value, expected) => {
    expect(isValidMediaDescriptorList(value)).toBe(expected);
  });
});

describe('native video message', () => {
  const sdp = 'v=0\r\n';
  it.each<[string, unknown, boolean]>([
    ['an offer', { ...route, kind: 'offer', descriptor, sdp }, true],
    ['an offer of the largest description', { ...route, kind: 'offer', descriptor, sdp: 's'.repeat(131072) }, true],
    ['an offer of a description too large', { ...route, kind: 'offer', descriptor, sdp: 's'.repeat(131073) }, false],
    ['an offer for another medium', { ...route, mediaId: 'screen-1', kind: 'offer', descriptor, sdp }, false],
    ['an offer without a descriptor', { ...route, kind: 'offer', sdp }, false],
    ['an offer with an invalid descriptor', { ...route, kind: 'offer', descriptor: with_(descriptor, { fps: 500 }), sdp }, false],
    ['an offer without a description', { ...route, kind: 'offer', descriptor }, false],
    ['an answer', { ...route, kind: 'answer', sdp }, true],
    ['an answer of a description too large', { ...route, kind: 'answer', sdp: 's'.repeat(131073) }, false],
    ['an answer as an object', { ...route, kind: 'answer', sdp: { type: 'answer', sdp } }, false],
    ['a candidate', { ...route, kind: 'ice', candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0' } }, true],
    ['the end-of-candidates mark', { ...route, kind: 'ice', candidate: { candidate: '' } }, true],
    ['a candidate of 4096', { ...route, kind: 'ice', candidate: { candidate: 'c'.repeat(4096) } }, true],
    ['a candidate of 4097', { ...route, kind: 'ice', candidate: { candidate: 'c'.repeat(4097) } }, false],
    ['a candidate without its text', { ...route, kind: 'ice', candidate: { sdpMid: '0' } }, false],
    ['a candidate as text', { ...route, kind: 'ice', candidate: 'candidate:1' }, false],
    ['ready', { ...route, kind: 'ready' }, true],
    ['stop', { ...route, kind: 'stop' }, true],
    ['a reject without reason', { ...route, kind: 'reject' }, true],
    ['a reject with a reason', { ...route, kind: 'reject', reason: 'no_video_before_receiver_deadline' }, true],
    ['a reject with an upper-case reason', { ...route, kind: 'reject', reason: 'Failed' }, false],
    ['a reject with an empty reason', { ...route, kind: 'reject', reason: '' }, false],
    ['a reject with a reason of 101', { ...route, kind: 'reject', reason: 'a'.repeat(101) }, false],
    ['a reject with a null reason', { ...route, kind: 'reject', reason: null }, false],
    ['an unknown kind', { ...route, kind: 'renegotiate' }, false],
    ['no kind', { ...route }, false],
    ['a route id of 101', { ...route, id: 'a'.repeat(101), kind: 'stop' }, false],
    ['a route id with a space', { ...route, id: 'a b', kind: 'stop' }, false],
    ['no media id', { id: route.id, kind: 'stop' }, false],
    ['a number', 5, false],
    ['an array', [route], false],
  ])('%s', (_name, value, expected) => {
    expect(isValidNativeVideoMessage(value)).toBe(expected);
  });

  it('never throws, and what it accepts has its kind and ids', () => {
    const id = fc.oneof(fc.constant(route.id), fc.constant('screen-0'), fc.string({ maxLength: 110 }));
    const message = fc.record(
      {
        id,
        mediaId: id,
        kind: fc.constantFrom('offer', 'answer', 'ice', 'ready', 'reject', 'stop', 'other'),
        sdp: fc.oneof(fc.string(), fc.jsonValue()),
        descriptor: fc.oneof(fc.constant(descriptor), fc.jsonValue()),
        candidate: fc.oneof(fc.record({ candidate: fc.string() }), fc.jsonValue()),
        reason: fc.oneof(fc.constant('receiver_failed'), fc.jsonValue()),
      },
      { requiredKeys: [] },
    );
    fc.assert(
      fc.property(fc.oneof(message, fc.jsonValue(), fc.anything()), (value) => {
        if (isValidNativeVideoMessage(value)) {
          expect(['offer', 'answer', 'ice', 'ready', 'reject', 'stop']).toContain(value.kind);
          expect(value.id).toMatch(/^[A-Za-z0-9_-]{1,100}$/);
        }
        isValidMediaDescriptorList(value);
        isValidMediaDescriptor(value);
      }),
      { numRuns: 1000 },
    );
  });
});
