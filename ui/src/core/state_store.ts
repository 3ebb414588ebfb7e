// The user's local preferences in the web view's local storage: one store, loaded
// when the page's script loads, written back at once, with subscribers for views.
// The TURN credential is the one secret among them and lives in protected storage.
import { writeFrontendLog } from './frontend_log';
import { parseTurnUrls, type TurnSettings } from './ice';
import { pageSecrets, type ProtectedSecrets } from './protected_secrets';

export const STORAGE_KEYS = {
  themeMode: 'pexolan_theme_mode',
  animations: 'pexolan_animations',
  turnEnabled: 'pexolan_turn_enabled',
  turnUrl: 'pexolan_turn_url',
  turnUser: 'pexolan_turn_user',
  legacyTurnCredential: 'pexolan_turn_cred',
  turnForceRelay: 'pexolan_turn_force_relay',
  turnFallback: 'pexolan_turn_fallback',
  videoEncoder: 'kimbrask_video_encoder',
  iceDiagnosticKey: 'kimbrask_ice_diagnostic_key_v1',
  language: 'kimbrask_language',
  inputBindings: 'kimbrask_input_bindings_v1',
  rendezvousServers: 'kimbrask_rendezvous_servers_v1',
} as const;

export const SESSION_STORAGE_KEYS = { firewallPrompted: 'pexolan_fw_prompted' } as const;

export type ThemeMode = 'dark' | 'light' | 'system';
export type EncoderPreference = 'auto' | 'nvenc' | 'generic';

export type { TurnSettings };

export type TurnSettingsInput = Omit<TurnSettings, 'automatic'>;

// The part of Storage the store uses.
export interface KeyValueStorage {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

// The page's local storage, or null when there is none (or it refuses access).
export function pageStorage(): KeyValueStorage | null {
  try {
    const storage = (globalThis as { localStorage?: KeyValueStorage }).localStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

function readKey(storage: KeyValueStorage | null, key: string): string | null {
  if (storage === null) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function writeKey(storage: KeyValueStorage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // a full or refused storage keeps the in-memory value only
  }
}

function removeKey(storage: KeyValueStorage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // as above
  }
}

export function normalizeEncoderPreference(value: unknown, nvencAllowed?: boolean): EncoderPreference {
  if (value === 'generic') return 'generic';
  if (value === 'nvenc' && nvencAllowed !== false) return 'nvenc';
  return 'auto';
}

// The stored preference, normalised; a stored value that differs from its normal
// form is rewritten.
export function readEncoderPreference(
  nvencAllowed?: boolean,
  storage: KeyValueStorage | null = pageStorage(),
): EncoderPreference {
  if (storage === null) return 'auto';
  const stored = readKey(storage, STORAGE_KEYS.videoEncoder);
  const normalized = normalizeEncoderPreference(stored, nvencAllowed);
  if (stored !== null && stored !== normalized) writeKey(storage, STORAGE_KEYS.videoEncoder, normalized);
  return normalized;
}

export function saveEncoderPreference(value: unknown, storage: KeyValueStorage | null = pageStorage()): void {
  writeKey(storage, STORAGE_KEYS.videoEncoder, normalizeEncoderPreference(value, true));
}

function themeModeOf(value: unknown): ThemeMode {
  return value === 'light' || value === 'system' || value === 'dark' ? value : 'dark';
}

// Typed TURN URLs: split at line breaks and commas, trimmed, "turn:" put in front
// of a piece without a TURN scheme, repeats dropped; joined with line breaks.
export function normalizeTurnUrls(text: string | null): string {
  return parseTurnUrls(text ?? '').join('\n');
}

export type StoreListener = () => void;

export interface StateStoreOptions {
  storage?: KeyValueStorage | null;
  secrets?: ProtectedSecrets;
}

export class StateStore {
  private static instance: StateStore | null = null;

  currentThemeMode: ThemeMode = 'dark';
  animationsEnabled = true;
  turnFallbackEnabled = true;
  encoderPreference: EncoderPreference = 'auto';
  // Resolves once the TURN credential has been loaded (and a stored clear-text one
  // moved into protected storage); ICE servers are built after it.
  readonly ready: Promise<void>;

  private readonly listeners = new Set<StoreListener>();
  private readonly storage: KeyValueStorage | null;
  private readonly secrets: ProtectedSecrets;
  private turnCredential = '';
  private turnCredentialSaved = false;
  // Secret writes in the order they were asked for.
  private secretWrites: Promise<unknown> = Promise.resolve();

  constructor(options: StateStoreOptions = {}) {
    this.storage = options.storage === undefined ? pageStorage() : options.storage;
    this.secrets = options.secrets ?? pageSecrets();
    this.loadFromStorage();
    this.ready = this.loadTurnCredential();
  }

  static getInstance(): StateStore {
    StateStore.instance ??= new StateStore();
    return StateStore.instance;
  }

  subscribe(listener: StoreListener): () => void {
    // Each subscription is its own entry, so one listener added twice is removed once.
    const entry: StoreListener = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error('StateStore listener error:', error);
      }
    }
  }

  loadFromStorage(): void {
    if (this.storage === null) return;
    this.currentThemeMode = themeModeOf(readKey(this.storage, STORAGE_KEYS.themeMode));
    this.animationsEnabled = readKey(this.storage, STORAGE_KEYS.animations) !== 'false';
    this.turnFallbackEnabled = readKey(this.storage, STORAGE_KEYS.turnFallback) !== 'false';
    this.encoderPreference = readEncoderPreference(undefined, this.storage);
  }

  saveThemeMode(mode: ThemeMode): void {
    this.currentThemeMode = themeModeOf(mode);
    writeKey(this.storage, STORAGE_KEYS.themeMode, this.currentThemeMode);
    this.notify();
  }

  saveAppearancePreferences(preferences: { animations: boolean }): void {
    this.animationsEnabled = preferences.animations === true;
    writeKey(this.storage, STORAGE_KEYS.animations, this.animationsEnabled ? 'true' : 'false');
    this.notify();
  }

  saveEncoder(preference: EncoderPreference): void {
    saveEncoderPreference(preference, this.storage);
    this.encoderPreference =
      this.storage === null ? normalizeEncoderPreference(preference, true) : readEncoderPreference(undefined, this.storage);
    this.notify();
  }

  // Resolves once the credential is in protected storage; rejects with the native
  // text when it could not be put there (the settings themselves are saved).
  saveTurnSettings(settings: TurnSettingsInput): Promise<void> {
    writeKey(this.storage, STORAGE_KEYS.turnEnabled, settings.enabled ? 'true' : 'false');
    writeKey(this.storage, STORAGE_KEYS.turnUrl, settings.url ?? '');
    writeKey(this.storage, STORAGE_KEYS.turnUser, settings.username ?? '');
    writeKey(this.storage, STORAGE_KEYS.turnForceRelay, settings.forceRelay ? 'true' : 'false');
    writeKey(this.storage, STORAGE_KEYS.turnFallback, settings.fallbackEnabled ? 'true' : 'false');
    this.turnCredential = settings.credential ?? '';
    this.turnCredentialSaved = true;
    this.turnFallbackEnabled = settings.fallbackEnabled;
    const saved = this.writeSecret(this.turnCredential);
    this.notify();
    return saved;
  }

  getTurnConfig(): TurnSettings {
    if (this.storage === null) return { enabled: false, forceRelay: false, fallbackEnabled: true };
    const fallbackEnabled = readKey(this.storage, STORAGE_KEYS.turnFallback) !== 'false';
    const switchedOn = readKey(this.storage, STORAGE_KEYS.turnEnabled) === 'true';
    const url = normalizeTurnUrls(readKey(this.storage, STORAGE_KEYS.turnUrl));
    const settings: TurnSettings = {
      enabled: switchedOn && url !== '',
      forceRelay: switchedOn && readKey(this.storage, STORAGE_KEYS.turnForceRelay) === 'true',
      fallbackEnabled,
    };
    if (switchedOn) {
      settings.url = url;
      const username = readKey(this.storage, STORAGE_KEYS.turnUser) ?? '';
      if (username !== '') settings.username = username;
      if (this.turnCredential !== '') settings.credential = this.turnCredential;
    }
    return settings;
  }

  private writeSecret(value: string): Promise<void> {
    const write = this.secretWrites.then(() => this.secrets.save('turnCredential', value));
    this.secretWrites = write.catch(() => undefined);
    return write;
  }

  // A credential still kept in clear text is moved into protected storage; the key
  // is removed only after that save succeeded, so a failure loses nothing.
  private async loadTurnCredential(): Promise<void> {
    const legacy = readKey(this.storage, STORAGE_KEYS.legacyTurnCredential);
    if (legacy !== null) {
      this.turnCredential = legacy;
      try {
        await this.writeSecret(legacy);
        removeKey(this.storage, STORAGE_KEYS.legacyTurnCredential);
      } catch (error) {
        writeFrontendLog('WARN', 'p2p.turn', 'TURN credential could not be moved to protected storage', error);
      }
      return;
    }
    try {
      const stored = await this.secrets.load('turnCredential');
      // A save made while loading is newer than what was stored.
      if (!this.turnCredentialSaved) this.turnCredential = stored ?? '';
    } catch (error) {
      writeFrontendLog('WARN', 'p2p.turn', 'TURN credential could not be loaded', error);
    }
  }
}

export interface MotionQuery {
  matches: boolean;
  addEventListener?: (type: 'change', listener: () => void) => void;
  removeEventListener?: (type: 'change', listener: () => void) => void;
}

const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

export function motionQuery(): MotionQuery | null {
  try {
    const match = (globalThis as { matchMedia?: (query: string) => MotionQuery }).matchMedia;
    return typeof match === 'function' ? match(REDUCED_MOTION_QUERY) : null;
  } catch {
    return null;
  }
}

export function reducedMotion(store: StateStore = StateStore.getInstance(), query = motionQuery()): boolean {
  return !store.animationsEnabled || query?.matches === true;
}
