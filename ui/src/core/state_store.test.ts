import { describe, expect, it, vi } from 'vitest';
import { memorySecrets, type ProtectedSecrets } from './protected_secrets';
import {
  STORAGE_KEYS,
  StateStore,
  normalizeEncoderPreference,
  readEncoderPreference,
  reducedMotion,
  type KeyValueStorage,
} from './state_store';

class MapStorage implements KeyValueStorage {
  readonly values: Map<string, string>;
  constructor(entries: Record<string, string> = {}) {
    this.values = new Map(Object.entries(entries));
  }
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
}

function storeWith(entries: Record<string, string>, secrets: ProtectedSecrets = memorySecrets()) {
  const storage = new MapStorage(entries);
  return { storage, store: new StateStore({ storage, secrets }) };
}

describe('fields loaded from storage', () => {
  it.each([
    [{}, 'dark', true, true, 'auto'],
    [{ pexolan_theme_mode: 'light', pexolan_animations: 'false' }, 'light', false, true, 'auto'],
    [{ pexolan_theme_mode: 'sepia', pexolan_animations: '0' }, 'dark', true, true, 'auto'],
    [{ pexolan_theme_mode: 'system', pexolan_turn_fallback: 'false' }, 'system', true, false, 'auto'],
    [{ kimbrask_video_encoder: 'nvenc' }, 'dark', true, true, 'nvenc'],
    [{ kimbrask_video_encoder: 'generic', pexolan_animations: 'FALSE' }, 'dark', true, true, 'generic'],
  ])('%j', (entries, theme, animations, fallback, encoder) => {
    const { store } = storeWith(entries);
    expect([store.currentThemeMode, store.animationsEnabled, store.turnFallbackEnabled, store.encoderPreference]).toEqual([
      theme,
      animations,
      fallback,
      encoder,
    ]);
  });

  it('keeps the defaults without storage and saves into memory only', () => {
    const store = new StateStore({ storage: null, secrets: memorySecrets() });
    store.saveThemeMode('light');
    store.saveEncoder('nvenc');
    expect([store.currentThemeMode, store.encoderPreference]).toEqual(['light', 'nvenc']);
    expect(store.getTurnConfig()).toEqual({ enabled: false, forceRelay: false, fallbackEnabled: true });
    expect(readEncoderPreference(undefined, null)).toBe('auto');
  });
});

describe('encoder preference', () => {
  it.each([
    ['generic', undefined, 'generic'],
    ['nvenc', undefined, 'nvenc'],
    ['nvenc', true, 'nvenc'],
    ['nvenc', false, 'auto'],
    ['NVENC', true, 'auto'],
    [undefined, true, 'auto'],
  ])('%s with NVENC allowed %s', (value, allowed, expected) => {
    expect(normalizeEncoderPreference(value, allowed)).toBe(expected);
  });

  it('writes a stored value back when it differs from its normal form, and only then', () => {
    const storage = new MapStorage({ kimbrask_video_encoder: 'hevc' });
    const writes = vi.spyOn(storage, 'setItem');
    expect(readEncoderPreference(undefined, storage)).toBe('auto');
    expect(storage.getItem(STORAGE_KEYS.videoEncoder)).toBe('auto');
    storage.setItem(STORAGE_KEYS.videoEncoder, 'nvenc');
    writes.mockClear();
    expect(readEncoderPreference(true, storage)).toBe('nvenc');
    expect(writes).not.toHaveBeenCalled();
    expect(readEncoderPreference(false, storage)).toBe('auto');
    expect(storage.getItem(STORAGE_KEYS.videoEncoder)).toBe('auto');
    storage.removeItem(STORAGE_KEYS.videoEncoder);
    writes.mockClear();
    expect(readEncoderPreference(undefined, storage)).toBe('auto');
    expect(writes).not.toHaveBeenCalled();
  });
});

describe('TURN settings', () => {
  it.each([
    [
      'two URLs on one line',
      { pexolan_turn_enabled: 'true', pexolan_turn_url: 'relay.example:3478, turns:relay.example:5349' },
      { enabled: true, url: 'turn:relay.example:3478\nturns:relay.example:5349', forceRelay: false, fallbackEnabled: true },
    ],
    [
      'repeats and blanks',
      { pexolan_turn_enabled: 'true', pexolan_turn_url: ' a \n\nturn:a\r\nb,,a', pexolan_turn_user: 'u' },
      { enabled: true, url: 'turn:a\nturn:b', username: 'u', forceRelay: false, fallbackEnabled: true },
    ],
    [
      'switched on with no URL',
      { pexolan_turn_enabled: 'true', pexolan_turn_user: 'u', pexolan_turn_force_relay: 'true' },
      { enabled: false, url: '', username: 'u', forceRelay: true, fallbackEnabled: true },
    ],
    [
      'switched off',
      { pexolan_turn_enabled: 'yes', pexolan_turn_url: 'a', pexolan_turn_user: 'u', pexolan_turn_fallback: 'false' },
      { enabled: false, forceRelay: false, fallbackEnabled: false },
    ],
  ])('%s', (_name, entries, expected) => {
    expect(storeWith(entries).store.getTurnConfig()).toEqual(expected);
  });

  it('keeps the credential in protected storage, never in local storage', async () => {
    const secrets = memorySecrets();
    const { store, storage } = storeWith({}, secrets);
    await store.ready;
    await store.saveTurnSettings({ enabled: true, url: 'a', username: 'u', credential: 's3cret', forceRelay: false, fallbackEnabled: true });
    expect([...storage.values.values()]).not.toContain('s3cret');
    expect(await secrets.load('turnCredential')).toBe('s3cret');
    const reloaded = new StateStore({ storage, secrets });
    await reloaded.ready;
    expect(reloaded.getTurnConfig().credential).toBe('s3cret');
  });

  it('moves a clear-text credential into protected storage and removes it only after the save', async () => {
    const secrets = memorySecrets();
    const moved = storeWith({ pexolan_turn_enabled: 'true', pexolan_turn_url: 'a', pexolan_turn_cred: 'old' }, secrets);
    await moved.store.ready;
    expect(moved.storage.getItem(STORAGE_KEYS.legacyTurnCredential)).toBeNull();
    expect(await secrets.load('turnCredential')).toBe('old');

    const failing: ProtectedSecrets = {
      save: () => Promise.reject('Only the main window can manage protected secrets'),
      load: () => Promise.resolve(null),
    };
    const kept = storeWith({ pexolan_turn_enabled: 'true', pexolan_turn_url: 'a', pexolan_turn_cred: 'old' }, failing);
    await kept.store.ready;
    expect(kept.storage.getItem(STORAGE_KEYS.legacyTurnCredential)).toBe('old');
    expect(kept.store.getTurnConfig().credential).toBe('old');
  });

  it('lets a save made while loading win over the stored credential', async () => {
    let release: (value: string) => void = () => undefined;
    const secrets: ProtectedSecrets = {
      save: () => Promise.resolve(),
      load: () => new Promise<string>((resolve) => { release = resolve; }),
    };
    const { store } = storeWith({ pexolan_turn_enabled: 'true', pexolan_turn_url: 'a' }, secrets);
    void store.saveTurnSettings({ enabled: true, url: 'a', forceRelay: false, fallbackEnabled: true });
    release('stale');
    await store.ready;
    expect(store.getTurnConfig().credential).toBeUndefined();
  });
});

describe('listeners', () => {
  it('run in order; a throwing one is reported and the others still run', () => {
    const { store } = storeWith({});
    const seen: string[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    store.subscribe(() => seen.push('first'));
    const stop = store.subscribe(() => {
      throw new Error('view gone');
    });
    store.subscribe(() => seen.push('third'));
    store.saveAppearancePreferences({ animations: false });
    expect(seen).toEqual(['first', 'third']);
    expect(errors).toHaveBeenCalledWith('StateStore listener error:', expect.any(Error));
    stop();
    store.saveThemeMode('light');
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it('reduced motion follows the animations setting and the system preference', () => {
    const { store } = storeWith({});
    expect(reducedMotion(store, { matches: false })).toBe(false);
    expect(reducedMotion(store, { matches: true })).toBe(true);
    store.saveAppearancePreferences({ animations: false });
    expect(reducedMotion(store, null)).toBe(true);
  });
});
