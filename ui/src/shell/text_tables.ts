// The text tables: general texts and emoji names of the two languages that have
// texts, merged per language into one resource map.
import en from './texts/en.json';
import emojiEn from './texts/emoji-en.json';
import emojiPt from './texts/emoji-pt-BR.json';
import pt from './texts/pt-BR.json';

export type TextTable = Readonly<Record<string, string>>;

export const generalTexts: { readonly en: TextTable; readonly 'pt-BR': TextTable } = { en, 'pt-BR': pt };

export const resources = {
  en: { translation: { ...en, ...emojiEn } as TextTable },
  'pt-BR': { translation: { ...pt, ...emojiPt } as TextTable },
};
