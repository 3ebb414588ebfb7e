// The keys that immersive mode forwards from the native keyboard hook. The hook
// reports each key with the modifier flags of the moment; the host must see those
// modifiers as keys, so a missing one is pressed first ("AltLeft", "ControlLeft",
// "ShiftLeft") and a pressed one that the flags no longer show is let go, for all
// three alike (an Alt or Ctrl made here and never let go would stay held on the host).

import { applyKeyRemap, type KeyRemap } from './input_bindings';

export interface ImmersiveKeyEvent {
  vk: number;
  code: string;
  key: string;
  down: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface ImmersiveKeySend {
  kind: 'key';
  vk?: number;
  code: string;
  key: string;
  down: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
}

interface Modifier {
  flag: 'altKey' | 'ctrlKey' | 'shiftKey';
  codes: readonly [string, string];
  vk: number;
  key: string;
  // The flag the made-up key-down carries.
  carries: 'altKey' | 'ctrlKey' | null;
}

const MODIFIERS: readonly Modifier[] = [
  { flag: 'altKey', codes: ['AltLeft', 'AltRight'], vk: 164, key: 'Alt', carries: 'altKey' },
  { flag: 'ctrlKey', codes: ['ControlLeft', 'ControlRight'], vk: 162, key: 'Control', carries: 'ctrlKey' },
  { flag: 'shiftKey', codes: ['ShiftLeft', 'ShiftRight'], vk: 160, key: 'Shift', carries: null },
];

// What one hook event sends, in order; `held` (codes the host holds) is updated.
export function immersiveKeySends(held: Set<string>, event: ImmersiveKeyEvent, remaps: readonly KeyRemap[]): ImmersiveKeySend[] {
  const sends: ImmersiveKeySend[] = [];
  for (const m of MODIFIERS) {
    const [left] = m.codes;
    const isThis = m.codes.includes(event.code);
    if (event[m.flag]) {
      if (event.down && !isThis && !m.codes.some((c) => held.has(c))) {
        held.add(left);
        sends.push({ kind: 'key', vk: m.vk, code: left, key: m.key, down: true, ...(m.carries ? { [m.carries]: true } : {}) });
      }
    } else if (held.has(left) && event.code !== left) {
      held.delete(left);
      sends.push({ kind: 'key', vk: m.vk, code: left, key: m.key, down: false });
    }
  }
  const mapped = applyKeyRemap(remaps, event.code, event.key, event.vk);
  const code = mapped.code ?? event.code;
  const id = code || (mapped.key ?? event.key);
  if (event.down) held.add(id);
  else held.delete(id);
  sends.push({
    kind: 'key',
    ...(mapped.vk !== undefined ? { vk: mapped.vk } : {}),
    code,
    key: mapped.key ?? event.key,
    down: event.down,
    ctrlKey: event.ctrlKey,
    altKey: event.altKey,
  });
  return sends;
}
