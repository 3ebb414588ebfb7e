// Reverse translation of texts that match nothing (the cost every unknown toast and
// every peer's chat line pays): the linear matcher against the anchored lazy
// expressions over the same pattern list, in the same run. Prints the ratios.
import { it } from 'vitest';
import { textIndex, lookUpShownText } from '../../src/shell/i18n';
import { matchPattern } from '../../src/shell/text_patterns';
import { patternExpression } from '../support/regex_patterns';

const patterns = textIndex().patterns;
const expressions = patterns.map(patternExpression);

function ordinaryText(length: number, seed: number): string {
  const words = ['conexão', 'sala', 'arquivo', 'novo', 'vídeo', 'peer', 'rede', 'host', 'tela', 'controle'];
  let text = '';
  let state = seed;
  while (text.length < length) {
    state = (state * 1103515245 + 12345) % 2147483648;
    text += `${words[state % words.length]} `;
  }
  return `${text.slice(0, length - 1)}!`;
}

// Blanks around the pieces of the two- and four-placeholder texts, ending in a miss.
function hostileText(length: number, piece: string): string {
  return `${piece.repeat(Math.floor(length / piece.length))}#`;
}

function timePerText(texts: string[], run: (text: string) => unknown, rounds: number): number {
  const start = performance.now();
  for (let round = 0; round < rounds; round += 1) for (const text of texts) run(text);
  return (performance.now() - start) / (rounds * texts.length);
}

const linear = (text: string) => {
  for (const pattern of patterns) if (matchPattern(pattern, text) !== null) return true;
  return false;
};
const regex = (text: string) => expressions.some((expression) => expression.test(text));

it('prints the matcher against the expressions on 2 KiB misses', () => {
  const ordinary = Array.from({ length: 64 }, (_, i) => ordinaryText(2048, i + 1));
  const hostile = [' ', ' atrás', ' ago', ' assistindo'].map((piece) => hostileText(2048, piece));
  for (const text of [...ordinary, ...hostile]) {
    if (lookUpShownText(textIndex(), text) !== null || regex(text)) throw new Error('a benchmark text matched');
  }
  timePerText(ordinary, linear, 20);
  timePerText(ordinary, regex, 20);
  const ordinaryLinear = timePerText(ordinary, linear, 200);
  const ordinaryRegex = timePerText(ordinary, regex, 200);
  const hostileLinear = timePerText(hostile, linear, 200);
  const hostileRegex = timePerText(hostile, regex, 5);
  const shown = timePerText(ordinary, (text) => lookUpShownText(textIndex(), text), 200);
  console.log(`patterns: ${patterns.length}`);
  console.log(`ordinary 2 KiB miss: matcher ${(ordinaryLinear * 1000).toFixed(2)} us, expressions ${(ordinaryRegex * 1000).toFixed(2)} us, ratio ${(ordinaryLinear / ordinaryRegex).toFixed(3)} (target <= 0.25)`);
  console.log(`hostile 2 KiB miss: matcher ${(hostileLinear * 1000).toFixed(2)} us, expressions ${(hostileRegex * 1000).toFixed(2)} us, speed-up ${(hostileRegex / hostileLinear).toFixed(0)}x (target >= 100x)`);
  console.log(`translateShownText lookup of an ordinary miss: ${(shown * 1000).toFixed(2)} us`);
});
