// The translation layer: its own i18next instance, set up synchronously when this
// module loads; translation by key, and reverse translation of texts already
// written out (toasts, error messages) into the current language.
import i18next, { type i18n as I18nInstance } from 'i18next';
import { LANGUAGE_CODES, chooseLanguage, isLanguageCode } from './languages';
import { generalTexts, resources, type TextTable } from './text_tables';
import { buildPattern, matchPattern, sortPatterns, type ScanMeter, type TextPattern } from './text_patterns';

export { languageOptions } from './languages';

export type TranslationValues = Readonly<Record<string, unknown>>;

// Written-out text → key, and the patterns of texts with numbered placeholders.
export interface TextIndex {
  exact: Map<string, string>;
  patterns: TextPattern[];
}

// Indexes the tables in the order given: a later entry with the same text takes its
// key; patterns are sorted after each table.
export function buildTextIndex(tables: readonly TextTable[]): TextIndex {
  const exact = new Map<string, string>();
  const patterns: TextPattern[] = [];
  for (const table of tables) {
    for (const [key, text] of Object.entries(table)) {
      exact.set(text, key);
      const pattern = buildPattern(key, text);
      if (pattern !== null) patterns.push(pattern);
    }
    sortPatterns(patterns);
  }
  return { exact, patterns };
}

export interface ReverseMatch {
  key: string;
  values: Record<string, string>;
}

// The key (and captured values) of a written-out text, or null.
export function lookUpShownText(index: TextIndex, text: string, meter?: ScanMeter): ReverseMatch | null {
  const key = index.exact.get(text);
  if (key !== undefined) return { key, values: {} };
  for (const pattern of index.patterns) {
    const captures = matchPattern(pattern, text, meter);
    if (captures === null) continue;
    const values: Record<string, string> = {};
    pattern.names.forEach((name, i) => {
      values[name] = captures[i] as string;
    });
    return { key: pattern.key, values };
  }
  return null;
}

export interface TextLayer {
  instance: I18nInstance;
  translate: (key: string, values?: TranslationValues) => string;
  translateShownText: (text: string) => string;
  translateError: (error: unknown) => string;
  currentLanguage: () => string;
}

function createInstance(language: string): I18nInstance {
  const instance = i18next.createInstance();
  void instance.init({
    resources,
    lng: language,
    supportedLngs: [...LANGUAGE_CODES],
    fallbackLng: 'en',
    keySeparator: false,
    nsSeparator: false,
    interpolation: { escapeValue: false, skipOnVariables: true },
    initAsync: false,
  });
  return instance;
}

function messageOf(error: unknown): string | null {
  try {
    return error instanceof Error ? error.message : String(error);
  } catch {
    return null;
  }
}

let sharedIndex: TextIndex | null = null;

// The index of the general tables (English first), built once.
export function textIndex(): TextIndex {
  sharedIndex ??= buildTextIndex([generalTexts.en, generalTexts['pt-BR']]);
  return sharedIndex;
}

export function createTextLayer(language: string): TextLayer {
  const instance = createInstance(language);
  const index = textIndex();
  const translate = (key: string, values?: TranslationValues): string =>
    // Values come from peers and pages as they are: never nested lookups.
    String(instance.t(key, { ...values, nest: false }));
  const reverse = (text: string): string | null => {
    const match = lookUpShownText(index, text);
    return match === null ? null : translate(match.key, match.values);
  };
  return {
    instance,
    translate,
    translateShownText: (text) => (typeof text === 'string' ? (reverse(text) ?? text) : text),
    translateError: (error) => {
      const message = messageOf(error);
      return (message === null ? null : reverse(message)) ?? translate('error.unknown');
    },
    currentLanguage: () => (isLanguageCode(instance.language) ? instance.language : 'en'),
  };
}

const layer = createTextLayer(chooseLanguage());

export const i18n = layer.instance;
export const translate = layer.translate;
export const translateShownText = layer.translateShownText;
export const translateError = layer.translateError;
export const currentLanguage = layer.currentLanguage;

export function subscribeLanguage(onChange: () => void): () => void {
  layer.instance.on('languageChanged', onChange);
  return () => layer.instance.off('languageChanged', onChange);
}
