import { afterEach, describe, expect, it } from 'vitest';
import { formatLogValue, writeFrontendLog } from './frontend_log';

function nested(levels: number): Record<string, unknown> {
  let value: Record<string, unknown> = {};
  for (let i = 1; i < levels; i += 1) value = { n: value };
  return value;
}

describe('formatLogValue', () => {
  const cycle: Record<string, unknown> = { name: 'room', peers: [1, 2] };
  cycle.self = cycle;
  const shared = { id: 7 };
  const coded = Object.assign(new Error('denied'), { code: 0, cause: undefined });
  coded.stack = undefined;
  const withCause = Object.assign(new TypeError('outer'), { cause: { reason: 'inner' } });
  withCause.stack = 'at x';
  const throwing = {
    get bad(): never {
      throw new Error('no');
    },
  };

  it.each([
    ['a string, unquoted', 'text', 'text'],
    ['null and undefined', [null, undefined], '[null, undefined]'],
    ['a named function', function named() {}, '[Function: named]'],
    ['an anonymous function', [() => {}][0], '[Function: anonymous]'],
    ['a cycle', cycle, '{ "name": room, "peers": [1, 2], "self": [Circular] }'],
    ['a double reference', { a: shared, b: shared }, '{ "a": { "id": 7 }, "b": { "id": 7 } }'],
    ['an empty object', {}, '{  }'],
    ['depth 7', nested(7), '{ "n": { "n": { "n": { "n": { "n": { "n": [Depth limit] } } } } } }'],
    ['depth 6', nested(6), '{ "n": { "n": { "n": { "n": { "n": {  } } } } } }'],
    ['an error with code 0 and an undefined cause', coded, '[Error: denied]\n  Code: 0'],
    ['an error with a cause', withCause, '[TypeError: outer]\n  Stack: at x\n  Cause: { "reason": inner }'],
    ['an error-like record', { name: '', message: 'm', constraint: 'width' }, '[Error: m]\n  Constraint: width'],
    ['a throwing getter', throwing, '[Unserializable object]'],
  ])('%s', (_name, value, text) => {
    expect(formatLogValue(value)).toBe(text);
  });
});

describe('writeFrontendLog', () => {
  const scope = globalThis as { window?: unknown };
  afterEach(() => {
    delete scope.window;
  });

  it('sends the message with its detail and swallows every failure', async () => {
    const calls: unknown[] = [];
    scope.window = {
      __SHELL__: {
        isDesktopShell: true,
        invoke: (command: string, args: unknown) => {
          calls.push({ command, args });
          return Promise.reject('refused');
        },
      },
    };
    expect(writeFrontendLog('WARN', 'p2p.turn', 'relay', { port: 3478 })).toBeUndefined();
    expect(writeFrontendLog('INFO', 'frontend', 'plain')).toBeUndefined();
    expect(calls).toEqual([
      { command: 'write_frontend_log', args: { level: 'WARN', message: 'relay { "port": 3478 }', context: 'p2p.turn' } },
      { command: 'write_frontend_log', args: { level: 'INFO', message: 'plain', context: 'frontend' } },
    ]);
    scope.window = { __SHELL__: { invoke: () => { throw new Error('sync'); } } };
    expect(() => writeFrontendLog('ERROR', 'frontend', 'x')).not.toThrow();
    delete scope.window;
    expect(() => writeFrontendLog('ERROR', 'frontend', 'x')).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
