// The reference form of text patterns: one anchored expression per pattern with a
// lazy capture per placeholder and "." matching line breaks. Tests and the
// benchmark compare the linear matcher against it.
import { escapeForExpression, type TextPattern } from '../../src/shell/text_patterns';

export function patternExpression(pattern: TextPattern): RegExp {
  return new RegExp(`^${pattern.pieces.map(escapeForExpression).join('(.*?)')}$`, 's');
}

export function regexCaptures(expression: RegExp, text: string): string[] | null {
  const match = expression.exec(text);
  return match === null ? null : match.slice(1).map((capture) => capture ?? '');
}
