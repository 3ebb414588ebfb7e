// Patterns of written-out texts with numbered placeholders ("Invalid URL in {{v0}}.
// Use wss://."), and the matcher that recognises a shown text as one of them.
//
// A pattern is the list of its literal pieces around the placeholders. A text
// matches when it begins with the first piece and ends with the last; each inner
// piece is placed at its earliest occurrence that still leaves room for the pieces
// after it, so every capture is as short as it can be, left to right (the captures
// an anchored expression with lazy groups would give). The latest start of each
// inner piece is found once, scanning from the right, so a match or a miss costs
// time linear in the text's length whatever the number of placeholders: shown texts
// come from peers (a controller's chat becomes a host toast) and have no size limit.

const PLACEHOLDER = /\{\{(v\d+)\}\}/g;

export interface TextPattern {
  key: string;
  // Literal pieces: one more than there are placeholders.
  pieces: string[];
  names: string[];
  // The length of the anchored expression this pattern stands for; patterns are
  // tried longest first.
  sortLength: number;
}

// Counts the characters the matcher looks at, for tests of its cost.
export interface ScanMeter {
  steps: number;
}

const EXPRESSION_SPECIALS = /[\\^$.*+?()[\]{}|]/g;
const LAZY_CAPTURE = '(.*?)';

export function escapeForExpression(text: string): string {
  return text.replace(EXPRESSION_SPECIALS, '\\$&');
}

// The pattern of a text, or null when it has no numbered placeholder.
export function buildPattern(key: string, text: string): TextPattern | null {
  const pieces: string[] = [];
  const names: string[] = [];
  let last = 0;
  for (const match of text.matchAll(PLACEHOLDER)) {
    pieces.push(text.slice(last, match.index));
    names.push(match[1] as string);
    last = match.index + match[0].length;
  }
  if (names.length === 0) return null;
  pieces.push(text.slice(last));
  const literal = pieces.reduce((sum, piece) => sum + escapeForExpression(piece).length, 0);
  return { key, pieces, names, sortLength: 2 + literal + LAZY_CAPTURE.length * names.length };
}

// Longest expression first; equal lengths keep their order (Array.prototype.sort
// is stable).
export function sortPatterns(patterns: TextPattern[]): void {
  patterns.sort((a, b) => b.sortLength - a.sortLength);
}

function charge(meter: ScanMeter | undefined, steps: number): void {
  if (meter !== undefined) meter.steps += steps;
}

// The captured texts in placeholder order, or null when the text is not of this
// pattern.
export function matchPattern(pattern: TextPattern, text: string, meter?: ScanMeter): string[] | null {
  const { pieces } = pattern;
  const count = pieces.length - 1;
  const head = pieces[0] as string;
  const tail = pieces[count] as string;
  charge(meter, head.length + tail.length);
  if (text.length < head.length + tail.length) return null;
  if (!text.startsWith(head) || !text.endsWith(tail)) return null;
  const end = text.length - tail.length;

  // latest[i]: the last start of inner piece i that leaves room for the pieces
  // after it, found from the right.
  const latest: number[] = new Array<number>(count + 1);
  latest[count] = end;
  for (let i = count - 1; i >= 1; i -= 1) {
    const piece = pieces[i] as string;
    const limit = (latest[i + 1] as number) - piece.length;
    if (limit < head.length) return null;
    const start = text.lastIndexOf(piece, limit);
    charge(meter, limit - Math.max(start, head.length) + piece.length + 1);
    if (start < head.length) return null;
    latest[i] = start;
  }

  const captures: string[] = [];
  let position = head.length;
  for (let i = 1; i < count; i += 1) {
    const piece = pieces[i] as string;
    const start = text.indexOf(piece, position);
    const bound = latest[i] as number;
    charge(meter, (start === -1 || start > bound ? bound : start) - position + piece.length + 1);
    if (start === -1 || start > bound) return null;
    captures.push(text.slice(position, start));
    position = start + piece.length;
  }
  if (position > end) return null;
  captures.push(text.slice(position, end));
  return captures;
}
