// The viewer's own input bindings: shortcuts for its remote-control modes, key
// remaps applied before keys reach the host, and per-model gamepad profiles that map
// a browser gamepad onto the controller layout the host emulates. Stored as JSON in
// local storage; everything read from there goes through `normalizeInputBindings`,
// which never throws.

import type { RemoteInputEvent } from './remote_control_messages';

export const INPUT_BINDINGS_KEY = 'kimbrask_input_bindings_v1';
export const DEFAULT_PROFILE_ID = '__default__';
const MAX_CODE_CHARS = 48;
const MAX_LABEL_CHARS = 120;
const MAX_DEADZONE = 0.45;

export interface Shortcut {
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export const SHORTCUT_NAMES = ['toggleMouseLock', 'toggleImmersive', 'exitRemoteControl', 'toggleVoiceMute', 'toggleVoiceDeafen'] as const;
export type ShortcutName = (typeof SHORTCUT_NAMES)[number];

export interface KeyRemap {
  id: string;
  fromCode: string;
  toCode: string;
}

export type Binding =
  | { kind: 'button'; index: number }
  | { kind: 'axis'; index: number; dir: 1 | -1; rest: number }
  | { kind: 'hat'; index: number; dir: 'up' | 'down' | 'left' | 'right' };

// Controls with their default bindings (the browser's standard layout) and their
// bits in the "gamepadState" button set (0 for sticks and triggers).
const CONTROL_TABLE = {
  lxNeg: [{ kind: 'axis', index: 0, dir: -1, rest: 0 }, 0],
  lxPos: [{ kind: 'axis', index: 0, dir: 1, rest: 0 }, 0],
  lyPos: [{ kind: 'axis', index: 1, dir: -1, rest: 0 }, 0],
  lyNeg: [{ kind: 'axis', index: 1, dir: 1, rest: 0 }, 0],
  rxNeg: [{ kind: 'axis', index: 2, dir: -1, rest: 0 }, 0],
  rxPos: [{ kind: 'axis', index: 2, dir: 1, rest: 0 }, 0],
  ryPos: [{ kind: 'axis', index: 3, dir: -1, rest: 0 }, 0],
  ryNeg: [{ kind: 'axis', index: 3, dir: 1, rest: 0 }, 0],
  leftTrigger: [{ kind: 'button', index: 6 }, 0],
  rightTrigger: [{ kind: 'button', index: 7 }, 0],
  dpadUp: [{ kind: 'button', index: 12 }, 1],
  dpadDown: [{ kind: 'button', index: 13 }, 2],
  dpadLeft: [{ kind: 'button', index: 14 }, 4],
  dpadRight: [{ kind: 'button', index: 15 }, 8],
  start: [{ kind: 'button', index: 9 }, 16],
  back: [{ kind: 'button', index: 8 }, 32],
  ls: [{ kind: 'button', index: 10 }, 64],
  rs: [{ kind: 'button', index: 11 }, 128],
  lb: [{ kind: 'button', index: 4 }, 256],
  rb: [{ kind: 'button', index: 5 }, 512],
  guide: [{ kind: 'button', index: 16 }, 1024],
  a: [{ kind: 'button', index: 0 }, 4096],
  b: [{ kind: 'button', index: 1 }, 8192],
  x: [{ kind: 'button', index: 2 }, 16384],
  y: [{ kind: 'button', index: 3 }, 32768],
} as const satisfies Record<string, readonly [Binding, number]>;

export type ControlName = keyof typeof CONTROL_TABLE;
export const CONTROL_NAMES = Object.keys(CONTROL_TABLE) as ControlName[];
const BIT_CONTROLS = CONTROL_NAMES.filter((name) => CONTROL_TABLE[name][1] !== 0);
const STICK_CONTROLS = CONTROL_NAMES.filter((name) => CONTROL_TABLE[name][0].kind === 'axis');

export interface GamepadProfile {
  id: string;
  label: string;
  deadzone: number;
  bindings: Partial<Record<ControlName, Binding | null>>;
}

export interface InputBindings {
  shortcuts: Record<ShortcutName, Shortcut | null>;
  keyRemaps: KeyRemap[];
  gamepadProfiles: Record<string, GamepadProfile>;
}

function defaultBindings(): Record<ControlName, Binding> {
  const out = {} as Record<ControlName, Binding>;
  for (const name of CONTROL_NAMES) out[name] = { ...CONTROL_TABLE[name][0] } as Binding;
  return out;
}

function builtInProfile(id = DEFAULT_PROFILE_ID, label = 'Default'): GamepadProfile {
  return { id, label, deadzone: 0, bindings: defaultBindings() };
}

export function defaultInputBindings(): InputBindings {
  return {
    shortcuts: {
      toggleMouseLock: { code: 'KeyM', ctrlKey: true, shiftKey: true, altKey: false },
      toggleImmersive: null,
      exitRemoteControl: null,
      toggleVoiceMute: null,
      toggleVoiceDeafen: null,
    },
    keyRemaps: [],
    gamepadProfiles: { [DEFAULT_PROFILE_ID]: builtInProfile() },
  };
}

// ---- normalising a stored value ----

type Loose = Record<string, unknown>;

function isObject(value: unknown): value is Loose {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const own = (object: Loose, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);
const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));
const isIndex = (value: unknown, max: number): value is number => Number.isInteger(value) && (value as number) >= 0 && (value as number) <= max;

function shortcutOf(value: unknown): Shortcut | null {
  if (!isObject(value) || typeof value.code !== 'string') return null;
  if (value.code.trim() === '' || value.code.length > MAX_CODE_CHARS) return null;
  return { code: value.code, ctrlKey: value.ctrlKey === true, shiftKey: value.shiftKey === true, altKey: value.altKey === true };
}

function remapsOf(value: unknown[]): KeyRemap[] {
  const out: KeyRemap[] = [];
  for (const entry of value) {
    if (!isObject(entry) || typeof entry.fromCode !== 'string' || typeof entry.toCode !== 'string') continue;
    const fromCode = entry.fromCode.trim();
    const toCode = entry.toCode.trim();
    if (fromCode === '' || toCode === '' || fromCode.length > MAX_CODE_CHARS || toCode.length > MAX_CODE_CHARS) continue;
    if (out.some((r) => r.fromCode === fromCode)) continue;
    const id = typeof entry.id === 'string' && entry.id.trim() !== '' ? entry.id : `remap-${fromCode}`;
    out.push({ id, fromCode, toCode });
  }
  return out;
}

function bindingOfStored(value: unknown): Binding | undefined {
  if (!isObject(value)) return undefined;
  if (value.kind === 'button' && isIndex(value.index, 64)) return { kind: 'button', index: value.index };
  if (value.kind === 'axis' && isIndex(value.index, 32) && (value.dir === 1 || value.dir === -1)) {
    const rest = typeof value.rest === 'number' && Number.isFinite(value.rest) ? clamp(value.rest, -1, 1) : 0;
    return { kind: 'axis', index: value.index, dir: value.dir, rest };
  }
  if (value.kind === 'hat' && isIndex(value.index, 32) && (value.dir === 'up' || value.dir === 'down' || value.dir === 'left' || value.dir === 'right')) {
    return { kind: 'hat', index: value.index, dir: value.dir };
  }
  return undefined;
}

function profileOf(id: string, value: Loose): GamepadProfile {
  const profile = builtInProfile(id, id);
  if (typeof value.label === 'string' && value.label.trim() !== '') profile.label = value.label.slice(0, MAX_LABEL_CHARS);
  if (typeof value.deadzone === 'number' && Number.isFinite(value.deadzone)) profile.deadzone = clamp(value.deadzone, 0, MAX_DEADZONE);
  const stored = isObject(value.bindings) ? value.bindings : {};
  for (const name of CONTROL_NAMES) {
    if (!own(stored, name)) continue;
    const binding = stored[name];
    if (binding === null) profile.bindings[name] = null;
    else profile.bindings[name] = bindingOfStored(binding) ?? profile.bindings[name];
  }
  return profile;
}

export function normalizeInputBindings(value: unknown): InputBindings {
  const out = defaultInputBindings();
  if (!isObject(value)) return out;
  if (isObject(value.shortcuts)) {
    for (const name of SHORTCUT_NAMES) if (own(value.shortcuts, name)) out.shortcuts[name] = shortcutOf(value.shortcuts[name]);
  }
  if (Array.isArray(value.keyRemaps)) out.keyRemaps = remapsOf(value.keyRemaps);
  if (isObject(value.gamepadProfiles)) {
    for (const [id, stored] of Object.entries(value.gamepadProfiles)) {
      if (id === '' || !isObject(stored)) continue;
      out.gamepadProfiles[id] = profileOf(id, stored);
    }
  }
  return out;
}

// ---- the kept record ----

let kept: InputBindings | null = null;
const listeners = new Set<(bindings: InputBindings) => void>();

export function loadInputBindings(storage: Pick<Storage, 'getItem'> | null = typeof localStorage === 'undefined' ? null : localStorage): InputBindings {
  if (kept !== null) return kept;
  let stored: unknown = null;
  try {
    const text = storage?.getItem(INPUT_BINDINGS_KEY) ?? null;
    stored = text === null ? null : JSON.parse(text);
  } catch {
    stored = null;
  }
  kept = normalizeInputBindings(stored);
  return kept;
}

export function subscribeInputBindings(listener: (bindings: InputBindings) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function publishInputBindings(bindings: InputBindings): void {
  kept = bindings;
  for (const listener of [...listeners]) listener(bindings);
}

// ---- lookups ----

export function profileForGamepad(bindings: InputBindings, gamepadId: string): GamepadProfile {
  return bindings.gamepadProfiles[gamepadId] ?? bindings.gamepadProfiles[DEFAULT_PROFILE_ID] ?? builtInProfile();
}

export function bindingOf(profile: GamepadProfile, control: ControlName): Binding | null {
  const stored = own(profile.bindings as Loose, control) ? profile.bindings[control] : undefined;
  return stored === undefined ? ({ ...CONTROL_TABLE[control][0] } as Binding) : stored;
}

export interface KeyLike {
  code?: string;
  ctrlKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
}

export function matchesShortcut(event: KeyLike, shortcut: Shortcut | null | undefined): boolean {
  if (!shortcut || !shortcut.code) return false;
  return (
    event.code === shortcut.code &&
    (event.ctrlKey === true) === shortcut.ctrlKey &&
    (event.shiftKey === true) === shortcut.shiftKey &&
    (event.altKey === true) === shortcut.altKey
  );
}

const SAME_NAMED = new Set([
  'Tab', 'Backspace', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Delete', 'Insert', 'Home', 'End',
  'PageUp', 'PageDown', 'CapsLock', 'ContextMenu',
]);
const NAMED: Record<string, string> = {
  Space: ' ', Enter: 'Enter', NumpadEnter: 'Enter', ShiftLeft: 'Shift', ShiftRight: 'Shift', ControlLeft: 'Control',
  ControlRight: 'Control', AltLeft: 'Alt', AltRight: 'Alt', MetaLeft: 'Meta', MetaRight: 'Meta', OSLeft: 'Meta', OSRight: 'Meta',
};

export function keyForCode(code: string, fallback: string): string {
  let match = /^Key([A-Za-z])$/.exec(code);
  if (match) return (match[1] as string).toLowerCase();
  match = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (match) return match[1] as string;
  if (own(NAMED, code)) return NAMED[code] as string;
  if (SAME_NAMED.has(code)) return code;
  match = /^F([1-9][0-9]?)$/.exec(code);
  if (match && Number(match[1]) <= 24) return code;
  return fallback;
}

export interface RemappedKey {
  code: string | undefined;
  key: string | undefined;
  vk: number | undefined;
  remapped: boolean;
}

export function applyKeyRemap(remaps: readonly KeyRemap[] | null | undefined, code: string | undefined, key: string | undefined, vk: number | undefined): RemappedKey {
  const same = { code, key, vk, remapped: false };
  if (!code || !remaps || remaps.length === 0) return same;
  const remap = remaps.find((r) => r.fromCode === code);
  if (remap === undefined || remap.toCode === '' || remap.toCode === code) return same;
  return { code: remap.toCode, key: keyForCode(remap.toCode, ''), vk: undefined, remapped: true };
}

// ---- gamepads ----

export interface PadButton {
  pressed?: boolean;
  value?: number;
}

export interface PadSnapshot {
  buttons: readonly (PadButton | undefined)[];
  axes: readonly number[];
}

const HAT_POSITIONS: Record<'up' | 'down' | 'left' | 'right', readonly number[]> = {
  up: [7, 0, 1],
  right: [1, 2, 3],
  down: [3, 4, 5],
  left: [5, 6, 7],
};

function buttonValue(pad: PadSnapshot, index: number): number {
  const button = pad.buttons[index];
  if (button === undefined || button === null) return 0;
  if (typeof button.value === 'number' && Number.isFinite(button.value)) return clamp(button.value, 0, 1);
  return button.pressed === true ? 1 : 0;
}

function hatActive(pad: PadSnapshot, binding: Extract<Binding, { kind: 'hat' }>): boolean {
  const value = pad.axes[binding.index];
  if (typeof value !== 'number' || !Number.isFinite(value) || value < -1.08 || value > 1.08) return false;
  const position = Math.round(((value + 1) * 7) / 2);
  return position >= 0 && position <= 7 && HAT_POSITIONS[binding.dir].includes(position);
}

function axisValue(pad: PadSnapshot, binding: Extract<Binding, { kind: 'axis' }>): number {
  const raw = pad.axes[binding.index];
  const value = typeof raw === 'number' && Number.isFinite(raw) ? raw : 0;
  const rest = clamp(Number.isFinite(binding.rest) ? binding.rest : 0, -1, 1);
  if (Math.abs(rest) < 0.35) return clamp(value * binding.dir, 0, 1);
  const span = binding.dir === 1 ? Math.max(0.25, 1 - rest) : Math.max(0.25, rest + 1);
  return clamp(((value - rest) * binding.dir) / span, 0, 1);
}

export function controlValue(pad: PadSnapshot, binding: Binding | null, deadzone: number, applyDeadzone = true): number {
  if (binding === null) return 0;
  const v = binding.kind === 'button' ? buttonValue(pad, binding.index) : binding.kind === 'hat' ? (hatActive(pad, binding) ? 1 : 0) : axisValue(pad, binding);
  const d = clamp(Number.isFinite(deadzone) ? deadzone : 0, 0, MAX_DEADZONE);
  if (!applyDeadzone || d <= 0) return v;
  return v <= d ? 0 : clamp((v - d) / (1 - d), 0, 1);
}

export function controlPressed(pad: PadSnapshot, binding: Binding | null): boolean {
  if (binding === null) return false;
  if (binding.kind === 'button') {
    const button = pad.buttons[binding.index];
    return button?.pressed === true || (typeof button?.value === 'number' && button.value > 0.5);
  }
  if (binding.kind === 'hat') return hatActive(pad, binding);
  return axisValue(pad, binding) > 0.5;
}

// The fields of a "gamepadState" event without its pad index.
export type GamepadState = Omit<Extract<RemoteInputEvent, { kind: 'gamepadState' }>, 'kind' | 'padIndex'>;

// A stick value as the host's signed 16-bit axis. The value is first rounded to nine
// decimals so that float noise does not decide a half step ((0.6 - 0.2) / 0.8 is
// 0.49999999999999994 in doubles and must be sent as the half, 16384).
function thumb(v: number): number {
  const c = clamp(Math.round(v * 1e9) / 1e9, -1, 1);
  return c < 0 ? Math.round(c * 32768) : Math.round(c * 32767);
}

export function gamepadStateOf(pad: PadSnapshot, profile: GamepadProfile): GamepadState {
  const value = (name: ControlName, dead = true) => controlValue(pad, bindingOf(profile, name), profile.deadzone, dead);
  let buttons = 0;
  for (const name of BIT_CONTROLS) if (controlPressed(pad, bindingOf(profile, name))) buttons += CONTROL_TABLE[name][1];
  const trigger = (name: ControlName) => clamp(Math.round(value(name, false) * 255), 0, 255);
  return {
    buttons,
    leftTrigger: trigger('leftTrigger'),
    rightTrigger: trigger('rightTrigger'),
    thumbLx: thumb(value('lxPos') - value('lxNeg')),
    thumbLy: thumb(value('lyPos') - value('lyNeg')),
    thumbRx: thumb(value('rxPos') - value('rxNeg')),
    thumbRy: thumb(value('ryPos') - value('ryNeg')),
  };
}

export function gamepadEngaged(pad: PadSnapshot, profile: GamepadProfile): boolean {
  if (BIT_CONTROLS.some((name) => controlPressed(pad, bindingOf(profile, name)))) return true;
  const raw = (name: ControlName) => controlValue(pad, bindingOf(profile, name), 0, false);
  if (raw('leftTrigger') >= 0.1 || raw('rightTrigger') >= 0.1) return true;
  const threshold = Math.max(0.18, profile.deadzone);
  return STICK_CONTROLS.some((name) => raw(name) >= threshold);
}

// For tests: forget the kept record.
export function forgetInputBindings(): void {
  kept = null;
}
