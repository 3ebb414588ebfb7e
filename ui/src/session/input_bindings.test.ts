import fc from 'fast-check';
import { afterEach, describe, expect, it } from 'vitest';
import {
  DEFAULT_PROFILE_ID,
  INPUT_BINDINGS_KEY,
  applyKeyRemap,
  bindingOf,
  controlValue,
  defaultInputBindings,
  forgetInputBindings,
  gamepadEngaged,
  gamepadStateOf,
  keyForCode,
  loadInputBindings,
  matchesShortcut,
  normalizeInputBindings,
  profileForGamepad,
  type Binding,
  type PadSnapshot,
} from './input_bindings';

const pad = (axes: number[] = [0, 0, 0, 0], pressed: number[] = [], values: Record<number, number> = {}): PadSnapshot => ({
  axes,
  buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: values[i] ?? (pressed.includes(i) ? 1 : 0) })),
});
const profile = (deadzone = 0, bindings: Record<string, unknown> = {}) =>
  normalizeInputBindings({ gamepadProfiles: { p: { deadzone, bindings } } }).gamepadProfiles.p!;

afterEach(() => forgetInputBindings());

describe('normalising stored bindings', () => {
  it.each<[string, unknown, (b: ReturnType<typeof normalizeInputBindings>) => unknown, unknown]>([
    ['a 49-character code becomes null', { shortcuts: { toggleMouseLock: { code: 'K'.repeat(49) } } }, (b) => b.shortcuts.toggleMouseLock, null],
    ['48 characters are kept', { shortcuts: { toggleImmersive: { code: 'K'.repeat(48), altKey: 1 } } }, (b) => b.shortcuts.toggleImmersive, { code: 'K'.repeat(48), ctrlKey: false, shiftKey: false, altKey: false }],
    ['a blank code becomes null', { shortcuts: { toggleMouseLock: { code: '  ' } } }, (b) => b.shortcuts.toggleMouseLock, null],
    ['a missing shortcut keeps the default', { shortcuts: { toggleImmersive: null } }, (b) => b.shortcuts.toggleMouseLock, { code: 'KeyM', ctrlKey: true, shiftKey: true, altKey: false }],
    ['two remaps from CapsLock keep the first', { keyRemaps: [{ fromCode: 'CapsLock', toCode: 'Escape' }, { fromCode: ' CapsLock ', toCode: 'Tab' }] }, (b) => b.keyRemaps, [{ id: 'remap-CapsLock', fromCode: 'CapsLock', toCode: 'Escape' }]],
    ['an empty target drops the remap', { keyRemaps: [{ id: 'r', fromCode: 'KeyA', toCode: ' ' }] }, (b) => b.keyRemaps, []],
    ['a stored id is kept', { keyRemaps: [{ id: 'mine', fromCode: 'KeyA', toCode: 'KeyB' }] }, (b) => b.keyRemaps[0]?.id, 'mine'],
    ['dead zone 0.9 is clamped to 0.45', { gamepadProfiles: { p: { deadzone: 0.9 } } }, (b) => b.gamepadProfiles.p?.deadzone, 0.45],
    ['a non-finite dead zone stays 0', { gamepadProfiles: { p: { deadzone: 'x' } } }, (b) => b.gamepadProfiles.p?.deadzone, 0],
    ['button 65 keeps the default', { gamepadProfiles: { p: { bindings: { a: { kind: 'button', index: 65 } } } } }, (b) => bindingOf(b.gamepadProfiles.p!, 'a'), { kind: 'button', index: 0 }],
    ['null unbinds', { gamepadProfiles: { p: { bindings: { a: null } } } }, (b) => bindingOf(b.gamepadProfiles.p!, 'a'), null],
    ['an axis rest is clamped', { gamepadProfiles: { p: { bindings: { leftTrigger: { kind: 'axis', index: 5, dir: 1, rest: -3 } } } } }, (b) => bindingOf(b.gamepadProfiles.p!, 'leftTrigger'), { kind: 'axis', index: 5, dir: 1, rest: -1 }],
    ['a missing rest is 0', { gamepadProfiles: { p: { bindings: { a: { kind: 'axis', index: 5, dir: -1 } } } } }, (b) => bindingOf(b.gamepadProfiles.p!, 'a'), { kind: 'axis', index: 5, dir: -1, rest: 0 }],
    ['the label is the id when blank', { gamepadProfiles: { p: { label: ' ' } } }, (b) => b.gamepadProfiles.p?.label, 'p'],
    ['a long label is cut to 120', { gamepadProfiles: { p: { label: 'x'.repeat(200) } } }, (b) => b.gamepadProfiles.p?.label.length, 120],
    ['a stored default profile replaces the built-in', { gamepadProfiles: { [DEFAULT_PROFILE_ID]: { deadzone: 0.1 } } }, (b) => b.gamepadProfiles[DEFAULT_PROFILE_ID]?.deadzone, 0.1],
    ['not an object gives the defaults', [1, 2], (b) => b, defaultInputBindings()],
  ])('%s', (_name, stored, pick, expected) => {
    expect(pick(normalizeInputBindings(stored))).toEqual(expected);
  });

  it('never throws and always gives a whole record', () => {
    fc.assert(
      fc.property(fc.oneof(fc.anything(), fc.record({ shortcuts: fc.anything(), keyRemaps: fc.array(fc.anything()), gamepadProfiles: fc.dictionary(fc.string(), fc.anything()) })), (value) => {
        const b = normalizeInputBindings(value);
        expect(Object.keys(b.shortcuts)).toHaveLength(5);
        expect(profileForGamepad(b, 'any')).toBeDefined();
      }),
      { numRuns: 500 },
    );
  });

  it.each([
    ['no stored value', null],
    ['text that is not JSON', '{nope'],
  ])('loads the defaults from %s, once', (_name, text) => {
    let reads = 0;
    const storage = { getItem: (key: string) => (reads++, key === INPUT_BINDINGS_KEY ? text : null) };
    expect(loadInputBindings(storage)).toEqual(defaultInputBindings());
    loadInputBindings(storage);
    expect(reads).toBe(1);
  });
});

describe('keys', () => {
  it.each([
    [{ code: 'KeyM', ctrlKey: true, shiftKey: true }, true],
    [{ code: 'KeyM', ctrlKey: true, shiftKey: true, altKey: true }, false],
    [{ code: 'KeyM', ctrlKey: true }, false],
    [{ code: 'KeyN', ctrlKey: true, shiftKey: true }, false],
  ])('the lock shortcut against %o', (event, match) => {
    expect(matchesShortcut(event, defaultInputBindings().shortcuts.toggleMouseLock)).toBe(match);
  });

  const remaps = normalizeInputBindings({ keyRemaps: [{ fromCode: 'KeyA', toCode: 'KeyA' }, { fromCode: 'KeyB', toCode: 'Digit5' }, { fromCode: 'KeyC', toCode: 'MediaPlayPause' }] }).keyRemaps;
  it.each([
    ['KeyA', { code: 'KeyA', key: 'a', vk: 65, remapped: false }],
    ['KeyB', { code: 'Digit5', key: '5', vk: undefined, remapped: true }],
    ['KeyC', { code: 'MediaPlayPause', key: '', vk: undefined, remapped: true }],
    ['KeyD', { code: 'KeyD', key: 'a', vk: 65, remapped: false }],
  ])('remapping %s', (code, expected) => {
    expect(applyKeyRemap(remaps, code, 'a', 65)).toEqual(expected);
  });

  it.each([
    ['KeyQ', 'q'], ['Digit0', '0'], ['Numpad7', '7'], ['Space', ' '], ['NumpadEnter', 'Enter'], ['AltRight', 'Alt'],
    ['OSLeft', 'Meta'], ['F24', 'F24'], ['F25', '?'], ['PageDown', 'PageDown'], ['IntlBackslash', '?'],
  ])('the key of %s', (code, key) => {
    expect(keyForCode(code, '?')).toBe(key);
  });
});

describe('gamepads', () => {
  const trigger: Binding = { kind: 'axis', index: 4, dir: 1, rest: -1 };
  const hatUp: Binding = { kind: 'hat', index: 9, dir: 'up' };
  it.each<[string, PadSnapshot, Binding, number, number]>([
    ['a trigger on an axis at rest', pad([0, 0, 0, 0, -1]), trigger, 0, 0],
    ['a trigger on an axis half way', pad([0, 0, 0, 0, 0]), trigger, 0, 0.5],
    ['a trigger on an axis fully', pad([0, 0, 0, 0, 1]), trigger, 0, 1],
    ['a stick at 0.6 with dead zone 0.2', pad([0.6]), { kind: 'axis', index: 0, dir: 1, rest: 0 }, 0.2, 0.5],
    ['a stick inside the dead zone', pad([0.2]), { kind: 'axis', index: 0, dir: 1, rest: 0 }, 0.2, 0],
    ['a hat at 1.0 is up', pad(Array(10).fill(0).map((_, i) => (i === 9 ? 1 : 0))), hatUp, 0, 1],
    ['a hat at 1.2 is no direction', pad(Array(10).fill(0).map((_, i) => (i === 9 ? 1.2 : 0))), hatUp, 0, 0],
    ['a missing axis is 0', pad([]), { kind: 'axis', index: 7, dir: 1, rest: 0 }, 0, 0],
    ['a button value is clamped', pad([], [], { 3: 7 }), { kind: 'button', index: 3 }, 0, 1],
  ])('%s', (_name, snapshot, binding, deadzone, expected) => {
    expect(controlValue(snapshot, binding, deadzone)).toBeCloseTo(expected, 10);
  });

  it.each([
    ['full left', pad([-1, 0, 0, 0]), 0, { thumbLx: -32768 }],
    ['full right', pad([1, 0, 0, 0]), 0, { thumbLx: 32767 }],
    ['0.6 with dead zone 0.2 is half scale', pad([0.6, 0, 0, 0]), 0.2, { thumbLx: 16384 }],
    ['stick up is positive y', pad([0, -1, 0, 0]), 0, { thumbLy: 32767 }],
    ['A and dpad up', pad([0, 0, 0, 0], [0, 12]), 0, { buttons: 4096 + 1 }],
    ['a half-pulled trigger', pad([0, 0, 0, 0], [], { 6: 0.5 }), 0.3, { leftTrigger: 128 }],
  ])('state: %s', (_name, snapshot, deadzone, expected) => {
    expect(gamepadStateOf(snapshot, profile(deadzone))).toMatchObject(expected);
  });

  it.each([
    ['sticks resting at 0.15', pad([0.15, 0.15, 0.15, 0.15]), 0, false],
    ['a stick at 0.18', pad([0.18]), 0, true],
    ['a stick at 0.3 under dead zone 0.4', pad([0.3]), 0.4, false],
    ['a trigger at 0.1', pad([0, 0, 0, 0], [], { 7: 0.1 }), 0, true],
    ['a pressed button', pad([0, 0, 0, 0], [3]), 0, true],
  ])('engaged: %s', (_name, snapshot, deadzone, engaged) => {
    expect(gamepadEngaged(snapshot, profile(deadzone))).toBe(engaged);
  });

  it('an unbound control never counts', () => {
    expect(gamepadStateOf(pad([0, 0, 0, 0], [0]), profile(0, { a: null })).buttons).toBe(0);
  });
});
