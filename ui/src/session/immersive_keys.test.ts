import { describe, expect, it } from 'vitest';
import { immersiveKeySends, type ImmersiveKeyEvent } from './immersive_keys';

const VK: Record<string, number> = { Tab: 9, AltLeft: 164, AltRight: 165, ControlLeft: 162, ControlRight: 163, ShiftLeft: 160, ShiftRight: 161, KeyA: 65 };
const KEY: Record<string, string> = { Tab: 'Tab', AltLeft: 'Alt', AltRight: 'Alt', ControlLeft: 'Control', ControlRight: 'Control', ShiftLeft: 'Shift', ShiftRight: 'Shift', KeyA: 'a' };

// "+Tab/alt" is Tab down with Alt set, "-AltRight" AltRight up with no flags.
function hook(step: string): ImmersiveKeyEvent {
  const [head, flags = ''] = step.split('/');
  const code = (head as string).slice(1);
  return {
    vk: VK[code] ?? 0,
    code,
    key: KEY[code] ?? code,
    down: head!.startsWith('+'),
    altKey: flags.includes('alt'),
    ctrlKey: flags.includes('ctrl'),
    shiftKey: flags.includes('shift'),
  };
}

function run(steps: string[]): { sent: string[]; held: string[] } {
  const held = new Set<string>();
  const sent = steps.flatMap((s) => immersiveKeySends(held, hook(s), []).map((k) => `${k.down ? '+' : '-'}${k.code}`));
  return { sent, held: [...held].sort() };
}

describe('immersive keys', () => {
  it.each([
    ['Tab with Alt set and no Alt held', ['+Tab/alt'], ['+AltLeft', '+Tab'], ['AltLeft', 'Tab']],
    ['Alt let go on AltRight: nothing stays held', ['+Tab/alt', '-Tab/alt', '-AltRight'], ['+AltLeft', '+Tab', '-Tab', '-AltLeft', '-AltRight'], []],
    ['Ctrl let go on ControlRight', ['+KeyA/ctrl', '-KeyA/ctrl', '-ControlRight'], ['+ControlLeft', '+KeyA', '-KeyA', '-ControlLeft', '-ControlRight'], []],
    ['Shift let go by the next key', ['+KeyA/shift', '-KeyA'], ['+ShiftLeft', '+KeyA', '-ShiftLeft', '-KeyA'], []],
    ['a held AltRight makes no AltLeft', ['+AltRight/alt', '+Tab/alt'], ['+AltRight', '+Tab'], ['AltRight', 'Tab']],
    ['a real AltLeft is let go once', ['+AltLeft/alt', '+Tab/alt', '-Tab/alt', '-AltLeft'], ['+AltLeft', '+Tab', '-Tab', '-AltLeft'], []],
    ['all three at once, then all gone', ['+KeyA/alt,ctrl,shift', '-KeyA'], ['+AltLeft', '+ControlLeft', '+ShiftLeft', '+KeyA', '-AltLeft', '-ControlLeft', '-ShiftLeft', '-KeyA'], []],
  ])('%s', (_name, steps, sent, held) => {
    expect(run(steps)).toEqual({ sent, held });
  });

  it('the made-up Alt carries its flag and virtual key', () => {
    expect(immersiveKeySends(new Set(), hook('+Tab/alt'), [])[0]).toEqual({ kind: 'key', vk: 164, code: 'AltLeft', key: 'Alt', down: true, altKey: true });
  });

  it('a remapped key goes with its code and no virtual key', () => {
    const [sent] = immersiveKeySends(new Set(), hook('+KeyA'), [{ id: 'r', fromCode: 'KeyA', toCode: 'Digit5' }]);
    expect(sent).toEqual({ kind: 'key', code: 'Digit5', key: '5', down: true, ctrlKey: false, altKey: false });
  });
});
