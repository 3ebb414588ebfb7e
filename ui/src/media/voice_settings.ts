// The voice processor's settings and the reading of a settings message from its port.

export type NoiseSuppressionMode = 'off' | 'standard' | 'high';

export interface VoiceSettings {
  noiseSuppressionMode: NoiseSuppressionMode;
  autoSensitivity: boolean;
  sensitivityDb: number;
  muted: boolean;
  inputGain: number;
}

export function defaultVoiceSettings(): VoiceSettings {
  return { noiseSuppressionMode: 'standard', autoSensitivity: true, sensitivityDb: -50, muted: false, inputGain: 1 };
}

const MODES: readonly string[] = ['off', 'standard', 'high'];

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

type Reader<T> = (value: unknown) => T | undefined;

const asBoolean: Reader<boolean> = (value) => (typeof value === 'boolean' ? value : undefined);
const clampedTo =
  (low: number, high: number): Reader<number> =>
  (value) =>
    isFiniteNumber(value) ? clamp(value, low, high) : undefined;

const READERS: { [K in keyof VoiceSettings]: Reader<VoiceSettings[K]> } = {
  noiseSuppressionMode: (value) =>
    typeof value === 'string' && MODES.includes(value) ? (value as NoiseSuppressionMode) : undefined,
  autoSensitivity: asBoolean,
  sensitivityDb: clampedTo(-100, 0),
  muted: asBoolean,
  inputGain: clampedTo(0, 2),
};

// Applies the keys of `message` that hold a value of their type; a value outside its
// type (a number that is not finite, a mode outside the three) and every non-object
// leave the settings as they are. Returns whether anything was applied.
export function applyVoiceSettingsMessage(settings: VoiceSettings, message: unknown): boolean {
  if (typeof message !== 'object' || message === null || Array.isArray(message)) return false;
  let applied = false;
  const take = <K extends keyof VoiceSettings>(key: K) => {
    if (!Object.hasOwn(message, key)) return;
    const value = READERS[key]((message as Record<string, unknown>)[key]);
    if (value === undefined) return;
    settings[key] = value;
    applied = true;
  };
  take('noiseSuppressionMode');
  take('autoSensitivity');
  take('sensitivityDb');
  take('muted');
  take('inputGain');
  return applied;
}
