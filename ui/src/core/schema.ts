// The page's one vocabulary for what crosses an edge (peers, the native side): the
// valibot schemas, and the two plain questions asked before or beside them.
import * as v from 'valibot';

// The entries of a list that fit the schema; the others are left out.
export function entriesOf<S extends v.GenericSchema>(schema: S, list: unknown): v.InferOutput<S>[] {
  if (!Array.isArray(list)) return [];
  const kept: v.InferOutput<S>[] = [];
  for (const entry of list) {
    const result = v.safeParse(schema, entry);
    if (result.success) kept.push(result.output);
  }
  return kept;
}

// A plain object (not null, not an array): the first question about outside input.
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
