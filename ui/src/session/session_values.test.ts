import { describe, expect, it } from 'vitest';
import { errorText, randomId, sanitizeMediaId, viewerTunnelScope } from './session_values';

describe('session values', () => {
  it.each<[string, string]>([
    ['screen:0', 'screen-0'],
    ['', 'screen-0'],
    ['window:0x1A2b', 'window-0x1A2b'],
    ['tela é/1', 'tela---1'],
    ['a_b-C9', 'a_b-C9'],
    ['x'.repeat(81), 'x'.repeat(80)],
    ['😀', '--'],
  ])('sanitises the media id %j as %j', (mediaId, sanitized) => {
    expect(sanitizeMediaId(mediaId)).toBe(sanitized);
  });

  it.each<[string, string]>([
    ['0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0', '0f1e2d3c4b5a69788796a5b4c3d2e1f0'],
    ['0f1e2d3c4b5a69788796a5b4c3d2e1f0ff', '0f1e2d3c4b5a69788796a5b4c3d2e1f0'],
  ])('takes the tunnel scope of session %j', (sessionId, scope) => {
    expect(viewerTunnelScope(sessionId)).toBe(scope);
  });

  it('writes n random bytes as 2n lower-case hexadecimal digits', () => {
    expect(randomId()).toMatch(/^[0-9a-f]{32}$/);
    expect(randomId(8)).toMatch(/^[0-9a-f]{16}$/);
    expect(randomId()).not.toBe(randomId());
  });

  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ['an error', new Error('Peer unavailable'), 'Peer unavailable'],
    ['a text', 'File data channel unavailable', 'File data channel unavailable'],
    ['a record', { code: 5 }, '{"code":5}'],
    ['nothing', undefined, 'undefined'],
    ['a record that has no JSON form', cyclic, '[object Object]'],
  ])('turns %s into a text', (_name, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
