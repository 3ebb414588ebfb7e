import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { applyVoiceSettingsMessage, defaultVoiceSettings, type VoiceSettings } from './voice_settings';

describe('voice settings messages', () => {
  it.each<[string, unknown, Partial<VoiceSettings>, boolean]>([
    ['every key at once', { noiseSuppressionMode: 'high', autoSensitivity: false, sensitivityDb: -20, muted: true, inputGain: 1.5 },
      { noiseSuppressionMode: 'high', autoSensitivity: false, sensitivityDb: -20, muted: true, inputGain: 1.5 }, true],
    ['a subset', { muted: true }, { muted: true }, true],
    ['clamped numbers', { sensitivityDb: 10, inputGain: 3 }, { sensitivityDb: 0, inputGain: 2 }, true],
    ['clamped from below', { sensitivityDb: -150, inputGain: -1 }, { sensitivityDb: -100, inputGain: 0 }, true],
    ['numbers that are not finite', { sensitivityDb: Number.NaN, inputGain: -Infinity }, {}, false],
    ['values of other types', { noiseSuppressionMode: 2, autoSensitivity: 'no', sensitivityDb: '-20', muted: 0, inputGain: null }, {}, false],
    ['a mode outside the three', { noiseSuppressionMode: 'Off' }, {}, false],
    ['null', null, {}, false],
    ['an array', [{ muted: true }], {}, false],
    ['a text', 'muted', {}, false],
    ['unknown keys only', { volume: 1 }, {}, false],
  ])('%s', (_name, message, changes, applied) => {
    const settings = defaultVoiceSettings();
    expect(applyVoiceSettingsMessage(settings, message)).toBe(applied);
    expect(settings).toEqual({ ...defaultVoiceSettings(), ...changes });
  });

  it('never throws and keeps every setting within its type and range (bounded)', () => {
    const value = fc.oneof(fc.anything(), fc.double(), fc.constantFrom('off', 'standard', 'high'), fc.boolean());
    const message = fc.oneof(
      fc.anything(),
      fc.record({ noiseSuppressionMode: value, autoSensitivity: value, sensitivityDb: value, muted: value, inputGain: value }, { requiredKeys: [] }),
    );
    fc.assert(
      fc.property(fc.array(message, { maxLength: 8 }), (messages) => {
        const settings = defaultVoiceSettings();
        for (const m of messages) applyVoiceSettingsMessage(settings, m);
        expect(['off', 'standard', 'high']).toContain(settings.noiseSuppressionMode);
        expect(typeof settings.autoSensitivity).toBe('boolean');
        expect(typeof settings.muted).toBe('boolean');
        expect(settings.sensitivityDb >= -100 && settings.sensitivityDb <= 0).toBe(true);
        expect(settings.inputGain >= 0 && settings.inputGain <= 2).toBe(true);
      }),
      { numRuns: 300 },
    );
  });
});
