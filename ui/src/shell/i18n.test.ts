import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { buildTextIndex, createTextLayer, lookUpShownText, textIndex } from './i18n';
import { chooseLanguage, detectLanguage, languageOptions } from './languages';
import { generalTexts } from './text_tables';
import { buildPattern, matchPattern, type ScanMeter } from './text_patterns';
import { patternExpression, regexCaptures } from '../../test/support/regex_patterns';

const english = createTextLayer('en');
const portuguese = createTextLayer('pt-BR');

describe('choosing the language', () => {
  const stored = (value: string | null) => ({ readStored: () => value, preferred: () => ['de-DE'] });
  it.each([
    ['pt-PT', 'pt-BR'],
    ['zh-HK', 'zh-TW'],
    ['zh-Hant', 'zh-TW'],
    ['zh-Hans-HK', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['en_GB', 'en'],
    ['nl', null],
    [42, null],
  ])('browser language %s', (tag, expected) => {
    expect(detectLanguage(tag)).toBe(expected);
  });

  it.each([
    ['a stored code', stored('es'), 'es'],
    ['stored "pt", not a code', stored('pt'), 'de'],
    ['stored "PT-BR" in capitals', stored('PT-BR'), 'de'],
    ['unreadable storage', { readStored: () => { throw new Error('denied'); }, preferred: () => ['fi'] }, 'fi'],
    ['no preferred languages', { readStored: () => null, preferred: () => [] }, 'en'],
    ['no browser environment', { readStored: () => null, preferred: () => undefined }, 'en'],
    ['a language without a code', { readStored: () => null, preferred: () => ['nl'] }, 'en'],
  ])('%s', (_name, sources, expected) => {
    expect(chooseLanguage(sources)).toBe(expected);
  });

  it('offers the thirteen languages in order', () => {
    expect(languageOptions.map((o) => `${o.value}/${o.flag}`).join(' ')).toBe(
      'en/gb pt-BR/br es/es fr/fr de/de it/it zh-CN/cn zh-TW/tw ja/jp ko/kr hi/in fi/fi ru/ru',
    );
  });

  it('shows English texts in a language without texts, and reports that language', () => {
    const spanish = createTextLayer('es');
    expect(spanish.currentLanguage()).toBe('es');
    expect(spanish.translate('common.reset')).toBe('Reset');
    expect(createTextLayer('nl').currentLanguage()).toBe('en');
  });
});

describe('translate', () => {
  it.each([
    ['en', 'audio.detectedApps', 0, 'No apps detected'],
    ['pt-BR', 'audio.detectedApps', 0, 'Nenhum aplicativo detectado'],
    ['en', 'chat.unread', 1, '1 unread message'],
    ['en', 'chat.unread', 0, '0 unread messages'],
    ['pt-BR', 'chat.unread', 0, '0 mensagem não lida'],
    ['pt-BR', 'chat.unread', 1, '1 mensagem não lida'],
    ['pt-BR', 'chat.unread', 1e6, '1000000 de mensagens não lidas'],
    ['en', 'tunnels.connections', 3, '3 connections'],
  ])('%s %s with count %d', (language, key, count, text) => {
    expect(createTextLayer(language).translate(key, { count })).toBe(text);
  });

  it('fills placeholders unescaped and returns a missing key itself', () => {
    expect(english.translate('message.879ac52b7cbf', { v0: '<b>&' })).toBe(
      'Could not start sharing the screen or window: <b>&',
    );
    expect(english.translate('no.such.key')).toBe('no.such.key');
    expect(portuguese.translate('no.such.key', { count: 2 })).toBe('no.such.key');
  });
});

describe('reverse translation', () => {
  it.each([
    ['en', 'Fechar', 'Close'],
    ['pt-BR', 'Fechar', 'Fechar'],
    ['en', 'Close', 'Close'],
    ['en', 'Arquivo de Maria', 'Arquivo of Maria'],
    ['pt-BR', 'Arquivo de Maria', 'Arquivo de Maria'],
    ['en', 'URL inválida em MQTT. Use wss://.', 'Invalid URL in MQTT. Use wss://.'],
    ['pt-BR', 'Peer unavailable', 'Participante indisponível'],
    ['en', 'Something nobody wrote', 'Something nobody wrote'],
    ['en', 'Erro: $t(error.unknown) {{v0}}', 'Error: $t(error.unknown) {{v0}}'],
  ])('%s page shows "%s" as "%s"', (language, text, shown) => {
    expect(createTextLayer(language).translateShownText(text)).toBe(shown);
  });

  it('gives the unknown-error text for an error not in the tables', () => {
    expect(english.translateError(new Error('Something nobody wrote'))).toBe(
      'The operation could not be completed. Please try again.',
    );
    expect(portuguese.translateError('Peer unavailable')).toBe('Participante indisponível');
    expect(english.translateError(new Error('Falha ao iniciar transmissão da tela ou janela: x'))).toBe(
      'Could not start sharing the screen or window: x',
    );
    const hostile = { toString: () => { throw new Error('no'); } };
    expect(english.translateError(hostile)).toBe('The operation could not be completed. Please try again.');
  });

  it('tries patterns by expression length, longest first, English first on ties', () => {
    const index = buildTextIndex([
      { 'message.a': 'A {{v0}}', 'message.b': 'Bb {{v0}}' },
      { 'message.c': 'C {{v0}}', 'message.d': 'Dddd {{v0}}' },
    ]);
    expect(index.patterns.map((p) => p.key)).toEqual(['message.d', 'message.b', 'message.a', 'message.c']);
    for (const pattern of index.patterns) expect(pattern.sortLength).toBe(patternExpression(pattern).source.length);
    const shortest = new Set(textIndex().patterns.slice(-20).map((p) => p.key));
    expect([...shortest].sort()).toEqual(
      ['13028932018d', '361277a73f56', 'bc7431b85054', '1d56d35310c9', 'c0a6f99cb765', '36e48c875542',
        '0e100ffcab6e', 'f444097e68ef', '338e7425455d', 'd405ba08b2df', 'fc21d4fa1c62'].map((hex) => `message.${hex}`).sort(),
    );
    const keys = textIndex().patterns.map((p) => p.key);
    expect(keys.indexOf('message.f92a9ab89649')).toBeLessThan(keys.indexOf('message.f444097e68ef'));
  });

  it('maps a text in both languages to the Portuguese entry', () => {
    const index = buildTextIndex([{ 'a.en': 'Same' }, { 'a.pt': 'Same' }]);
    expect(lookUpShownText(index, 'Same')?.key).toBe('a.pt');
  });
});

const allPatterns = [...Object.entries(generalTexts.en), ...Object.entries(generalTexts['pt-BR'])]
  .map(([key, text]) => buildPattern(key, text))
  .filter((pattern) => pattern !== null);

const extraPatterns = ['{{v0}}{{v1}}', 'a{{v0}}a{{v1}}a', '{{v0}} x {{v1}} x {{v2}} x {{v3}}', 'ab{{v0}}ba{{v1}}ab']
  .map((text, i) => buildPattern(`extra.${i}`, text))
  .filter((pattern) => pattern !== null);

describe('the linear matcher', () => {
  const patterns = [...allPatterns, ...extraPatterns];
  const pieces = [...new Set(patterns.flatMap((p) => p.pieces))];
  // Short texts built from the patterns' own pieces, so matches are frequent.
  const shortText = fc
    .array(fc.oneof(fc.constantFrom(...pieces), fc.string({ maxLength: 3 }), fc.constantFrom('a', ' ', '\n', 'x')), {
      maxLength: 8,
    })
    .map((parts) => parts.join(''));

  it('captures what the anchored lazy expressions capture', () => {
    fc.assert(
      fc.property(fc.constantFrom(...patterns), shortText, (pattern, text) => {
        expect(matchPattern(pattern, text)).toEqual(regexCaptures(patternExpression(pattern), text));
      }),
      { numRuns: 3000 },
    );
  });

  it('looks at a number of characters linear in the length of hostile texts', () => {
    const hostile = fc.record({
      unit: fc.constantFrom(' ', ' x ', 'a', ' de ', ' atrás'),
      repeat: fc.integer({ min: 1000, max: 20000 }),
      tail: fc.string({ maxLength: 4 }),
    });
    fc.assert(
      fc.property(hostile, ({ unit, repeat, tail }) => {
        const text = unit.repeat(repeat) + tail;
        const meter: ScanMeter = { steps: 0 };
        for (const pattern of patterns) matchPattern(pattern, text, meter);
        // each pattern looks at the text at most twice (once from each side), plus
        // its pieces
        expect(meter.steps).toBeLessThanOrEqual(patterns.length * (2 * text.length + 200));
      }),
      { numRuns: 30 },
    );
  });

  it('answers the printed four-placeholder and two-placeholder misses', () => {
    const four = buildPattern('k', '{{v0}} x {{v1}} x {{v2}} x {{v3}}.');
    const ago = buildPattern('k', '{{v0}} {{v1}} atrás');
    expect(four && matchPattern(four, ' '.repeat(301))).toBeNull();
    expect(ago && matchPattern(ago, ' '.repeat(20000))).toBeNull();
  });
});
