import { describe, expect, it } from 'vitest';
import { clickSelection, driveLabel, formatRate, formatSize, joinFolder, queueRows, readListing, selectedFiles, selectionAfterLoad } from './file_manager';
import type { TransferEntry } from './session_fields';

const transfer = (patch: Partial<TransferEntry>): TransferEntry => ({
  id: 't', name: 'a.bin', size: 0, transferred: 0, status: 'active', direction: 'upload', bytesPerSecond: 0, error: '', ...patch,
});

describe('file manager formats', () => {
  it.each([
    [1536, 'en', '1.5 KB'],
    [1536, 'pt-BR', '1,5 KB'],
    [10240, 'en', '10 KB'],
    [10240, 'pt-BR', '10 KB'],
    [1023, 'pt-BR', '1.023 B'],
    [1023, 'en', '1,023 B'],
    [5 * 1024 ** 4, 'en', '5,120 GB'],
    [-1, 'en', '0 B'],
    [Number.NaN, 'en', '0 B'],
  ])('%s bytes in %s read %s', (bytes, language, expected) => {
    expect(formatSize(bytes, language)).toBe(expected);
  });

  it.each([
    [3_000_000, 'pt-BR', '3,0 MB/s'],
    [3_000_000, 'en', '3.0 MB/s'],
    [125_000, 'pt-BR', '0,13 MB/s'],
    [500_000, 'en', '0.5 MB/s'],
    [-5, 'en', '0.0 MB/s'],
  ])('%s bytes a second in %s read %s', (rate, language, expected) => {
    expect(formatRate(rate, language)).toBe(expected);
  });

  it.each([
    ['C:\\', 'C:\\x'],
    ['C:\\Users', 'C:\\Users\\x'],
    ['/home/u', '/home/u/x'],
    ['/', '/x'],
    ['\\\\server\\share\\', '\\\\server\\share\\x'],
  ])('a new folder x in %s is %s', (folder, expected) => {
    expect(joinFolder(folder, 'x')).toBe(expected);
  });

  it.each([
    [{ name: 'C:', path: 'C:\\', kind: 'fixed', totalBytes: 0, freeBytes: 0 }, 'C:'],
    [{ name: 'D:', path: 'D:\\', kind: 'fixed', totalBytes: 100, freeBytes: 1536 }, 'D: (1,5 KB livres)'],
  ])('lists drive %o as %s', (drive, label) => {
    expect(driveLabel(drive, 'pt-BR')).toBe(label);
  });
});

describe('file manager selection and queue', () => {
  it.each([
    [['a'], 'b', false, ['b']],
    [['a'], 'b', true, ['a', 'b']],
    [['a', 'b'], 'a', true, ['b']],
  ])('clicking with %o on %s (toggle %s) leaves %o', (before, path, toggle, after) => {
    expect([...clickSelection(new Set(before), path, toggle)]).toEqual(after);
  });

  it.each([
    ['a reload of the same folder keeps what is still there', 'C:\\d', ['C:\\d\\a', 'C:\\d\\b'], ['C:\\d\\a']],
    ['a reload where the picked file has gone drops only it', 'C:\\d', ['C:\\d\\gone'], []],
    ['another folder starts with nothing picked', 'C:\\e', ['C:\\d\\a'], []],
  ])('%s', (_, nextPath, picked, kept) => {
    const before = readListing({ path: 'C:\\d', parent: 'C:\\', entries: [] });
    const next = readListing({
      path: nextPath, parent: 'C:\\', entries: [
        { name: 'a', path: `${nextPath}\\a`, isDir: false, size: 3 },
        { name: 'c', path: `${nextPath}\\c`, isDir: false, size: 3 },
      ],
    });
    expect([...selectionAfterLoad(before, new Set(picked), next)]).toEqual(kept);
    expect([...selectionAfterLoad(null, new Set(picked), next)]).toEqual([]);
  });

  it('sends only the selected files, not folders', () => {
    const listing = readListing({
      path: 'C:\\d', parent: 'C:\\', entries: [
        { name: 'f', path: 'C:\\d\\f', isDir: true, size: 0 },
        { name: 'a', path: 'C:\\d\\a', isDir: false, size: 3 },
        { name: 'b', path: 'C:\\d\\b', isDir: false, size: 3 },
      ],
    });
    expect(selectedFiles(listing, new Set(['C:\\d\\f', 'C:\\d\\b'])).map((e) => e.name)).toEqual(['b']);
    expect(selectedFiles(listing, new Set(['C:\\d\\f']))).toEqual([]);
  });

  it.each([
    [transfer({ size: 200, transferred: 50, bytesPerSecond: 3_000_000 }), 25, '25% · 3,0 MB/s'],
    [transfer({ size: 200, transferred: 900 }), 100, '100% · 0,0 MB/s'],
    [transfer({ size: 0, status: 'done' }), 100, 'Concluído (0 B)'],
    [transfer({ size: 0, status: 'pending' }), 0, '0% · 0,0 MB/s'],
    [transfer({ size: 10240, status: 'done', transferred: 10240 }), 100, 'Concluído (10 KB)'],
    [transfer({ status: 'error', error: 'Disco cheio' }), 0, 'Disco cheio'],
    [transfer({ status: 'error' }), 0, 'Erro'],
  ])('queue row of %o: %s %%, %s', (t, percent, caption) => {
    const [row] = queueRows([t], 'pt-BR');
    expect([row?.percent, row?.caption]).toEqual([percent, caption]);
  });

  it('shows the first five transfers with their directions', () => {
    const rows = queueRows(['1', '2', '3', '4', '5', '6'].map((id, i) => transfer({ id, direction: i % 2 ? 'download' : 'upload' })), 'en');
    expect(rows.map((r) => `${r.id}${r.directionLabel}`)).toEqual(['1↑ Enviar', '2↓ Baixar', '3↑ Enviar', '4↓ Baixar', '5↑ Enviar']);
  });

  it.each([
    ['no entries list', { path: 'C:\\' }],
    ['not a record', 'C:\\'],
  ])('refuses a listing with %s', (_name, value) => {
    expect(() => readListing(value)).toThrow();
  });
});
