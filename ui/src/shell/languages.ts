// The offered languages and the choice of the language at load: a stored choice
// when it is exactly one of the codes, else the browser's first preferred language,
// else English.

export const LANGUAGE_STORAGE_KEY = 'kimbrask_language';

export interface LanguageOption {
  value: string;
  label: string;
  flag: string;
}

export const languageOptions: readonly LanguageOption[] = Object.freeze([
  { value: 'en', label: 'English', flag: 'gb' },
  { value: 'pt-BR', label: 'Português Brasil', flag: 'br' },
  { value: 'es', label: 'Español', flag: 'es' },
  { value: 'fr', label: 'Français', flag: 'fr' },
  { value: 'de', label: 'Deutsch', flag: 'de' },
  { value: 'it', label: 'Italiano', flag: 'it' },
  { value: 'zh-CN', label: '简体中文', flag: 'cn' },
  { value: 'zh-TW', label: '繁體中文', flag: 'tw' },
  { value: 'ja', label: '日本語', flag: 'jp' },
  { value: 'ko', label: '한국어', flag: 'kr' },
  { value: 'hi', label: 'हिन्दी', flag: 'in' },
  { value: 'fi', label: 'Suomi', flag: 'fi' },
  { value: 'ru', label: 'Русский', flag: 'ru' },
]);

export const LANGUAGE_CODES: readonly string[] = Object.freeze(languageOptions.map((option) => option.value));

export function isLanguageCode(value: unknown): value is string {
  return typeof value === 'string' && LANGUAGE_CODES.includes(value);
}

// The language code for a browser language tag, or null.
export function detectLanguage(tag: unknown): string | null {
  if (typeof tag !== 'string') return null;
  const [primary, ...subtags] = tag.toLowerCase().replaceAll('_', '-').split('-');
  if (primary === 'pt') return 'pt-BR';
  if (primary === 'zh') {
    if (subtags.includes('hant')) return 'zh-TW';
    if (subtags.includes('hans')) return 'zh-CN';
    if (subtags.some((subtag) => subtag === 'tw' || subtag === 'hk' || subtag === 'mo')) return 'zh-TW';
    return 'zh-CN';
  }
  return isLanguageCode(primary) ? primary : null;
}

export interface LanguageSources {
  // The stored choice; throws when storage is unavailable.
  readStored: () => string | null;
  preferred: () => readonly unknown[] | undefined;
}

function browserSources(): LanguageSources {
  return {
    readStored: () => globalThis.localStorage.getItem(LANGUAGE_STORAGE_KEY),
    preferred: () => (typeof navigator === 'undefined' ? undefined : navigator.languages),
  };
}

export function chooseLanguage(sources: LanguageSources = browserSources()): string {
  let stored: string | null = null;
  try {
    stored = sources.readStored();
  } catch {
    stored = null;
  }
  if (isLanguageCode(stored)) return stored;
  let first: unknown;
  try {
    first = sources.preferred()?.[0];
  } catch {
    first = undefined;
  }
  return detectLanguage(first) ?? 'en';
}
