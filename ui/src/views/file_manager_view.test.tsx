// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { toastStore } from '../core/toasts';
import { i18n } from '../shell/i18n';
import { ScriptedSessionController, sampleSession } from '../../test/support/scripted_session_controller';
import { FileManagerView } from './file_manager_view';
import { readTransfers } from './session_fields';

const entry = (folder: string, name: string, isDir: boolean, size = 0, sep = '\\') => ({
  name,
  path: `${folder}${folder.endsWith(sep) ? '' : sep}${name}`,
  isDir,
  size,
  modifiedMs: Date.UTC(2026, 2, 5, 12),
  extension: '',
});

function windowsSide(root: string) {
  const home = { path: root, parent: root === 'C:\\' ? '' : 'C:\\', entries: [entry(root, 'Documentos', true), entry(root, 'nota.txt', false, 1536), entry(root, 'foto.png', false, 10240)] };
  return {
    drives: [
      { name: 'C:', path: 'C:\\', kind: 'fixed', totalBytes: 1e12, freeBytes: 1536 },
      { name: 'E:', path: 'E:\\', kind: 'removable', totalBytes: 0, freeBytes: 0 },
    ],
    listings: {
      'C:\\': { path: 'C:\\', parent: '', entries: [entry('C:\\', 'Users', true)] },
      '': home,
      [root]: home,
      'C:\\Users\\Documentos': { path: 'C:\\Users\\Documentos', parent: 'C:\\Users', entries: [] },
    } as Record<string, unknown>,
  };
}

function setup({ files = true, localRoot = 'C:\\Users', remote = windowsSide('C:\\Users') } = {}) {
  const controller = new ScriptedSessionController(sampleSession());
  controller.local = windowsSide(localRoot);
  controller.remote = remote;
  const view = render(<FileManagerView controller={controller} sessionId="s1" alias="Servidor" filesAllowed={files} transfers={[]} />);
  return { controller, view };
}

const pane = (kind: 'local' | 'remote') => document.querySelector(`[data-pane="${kind}"]`) as HTMLElement;
const rows = (kind: 'local' | 'remote') => [...pane(kind).querySelectorAll('.qvx-fm-row')].map((r) => r.querySelector('.qvx-fm-name')?.textContent);
const toasts = () => toastStore.getSnapshot().map((t) => [t.message, t.durationMs, t.type]);

afterEach(async () => {
  cleanup();
  for (const toast of toastStore.getSnapshot()) toastStore.remove(toast.id);
  await act(async () => {
    await i18n.changeLanguage('en');
  });
});

describe('file manager view', () => {
  it('without the files permission the remote pane never asks the host, while the local pane works', async () => {
    const { controller } = setup({ files: false });
    await waitFor(() => expect(rows('local')).toEqual(['Documentos', 'nota.txt', 'foto.png']));
    expect(within(pane('remote')).getByText('Transferência de arquivos desabilitada nas permissões desta sessão.')).toBeTruthy();
    fireEvent.click(within(pane('remote')).getByTitle('Atualizar'));
    await act(async () => {});
    expect(controller.calls.filter((c) => c.op.startsWith('fmRemote'))).toEqual([]);
  });

  it('keeps the old listing and shows the error when a load fails', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
    controller.remote.error = 'Host sem resposta';
    fireEvent.click(within(pane('remote')).getByTitle('Atualizar'));
    await waitFor(() => expect(within(pane('remote')).getByText('Host sem resposta')).toBeTruthy());
    expect(controller.callsOf('fmRemoteList')).toEqual([['s1', ''], ['s1', 'C:\\Users']]);
    controller.remote.error = undefined;
    fireEvent.click(within(pane('remote')).getByTitle('Atualizar'));
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
  });

  it.each([
    ['pt-BR', ['Pasta', '1,5 KB', '10 KB'], 'C: (1,5 KB livres)'],
    ['en', ['Pasta', '1.5 KB', '10 KB'], 'C: (1.5 KB livres)'],
  ])('in %s the sizes read %o and the drive %s; a drive without a size shows its name only', async (language, sizes, drive) => {
    await act(async () => {
      await i18n.changeLanguage(language);
    });
    setup();
    await waitFor(() => expect(rows('local')).toHaveLength(3));
    expect([...pane('local').querySelectorAll('.qvx-fm-size')].map((s) => s.textContent)).toEqual(sizes);
    const options = [...pane('local').querySelectorAll('.qvx-fm-drive-select option')].map((o) => o.textContent);
    expect(options).toEqual(['Ir para unidade / pasta...', drive, 'E:']);
    expect(pane('local').querySelector('.qvx-fm-date')?.textContent).toBe('05/03/2026');
  });

  it.each([
    ['C:\\', 'C:\\x'],
    ['C:\\Users', 'C:\\Users\\x'],
    ['/home/u', '/home/u/x'],
  ])('a new folder x in %s is created as %s and the bar closes', async (folder, expected) => {
    const sep = folder.includes('\\') ? '\\' : '/';
    const remote = { drives: [], listings: { '': { path: folder, parent: '', entries: [entry(folder, 'a', false, 1, sep)] } } as Record<string, unknown> };
    const { controller } = setup({ remote });
    await waitFor(() => expect(rows('remote')).toEqual(['a']));
    fireEvent.click(within(pane('remote')).getByTitle('Nova pasta'));
    const input = within(pane('remote')).getByPlaceholderText('Nome da nova pasta...');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.click(within(pane('remote')).getByText('Criar'));
    fireEvent.change(input, { target: { value: ' x ' } });
    fireEvent.click(within(pane('remote')).getByText('Criar'));
    await waitFor(() => expect(pane('remote').querySelector('.qvx-fm-mkdir-bar')).toBeNull());
    expect(controller.callsOf('fmRemoteMkdir')).toEqual([['s1', expected]]);
  });

  it('a failed new folder shows its message and keeps the bar', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('local')).toHaveLength(3));
    fireEvent.click(within(pane('local')).getByTitle('Nova pasta'));
    controller.local.error = 'Acesso negado.';
    fireEvent.change(within(pane('local')).getByPlaceholderText('Nome da nova pasta...'), { target: { value: 'x' } });
    fireEvent.click(within(pane('local')).getByText('Criar'));
    await waitFor(() => expect(toasts()).toEqual([['Acesso negado.', 3500, 'error']]));
    expect(pane('local').querySelector('.qvx-fm-mkdir-bar')).not.toBeNull();
  });

  it('selecting only folders and sending shows the warning and sends nothing', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
    fireEvent.click(within(pane('local')).getByText('Documentos'));
    fireEvent.click(screen.getByTitle('Enviar arquivos selecionados para o computador remoto'));
    await act(async () => {});
    expect(toasts()).toEqual([['Selecione um ou mais arquivos locais para enviar (pastas precisam ser abertas).', 3000, 'warning']]);
    expect(controller.callsOf('uploadLocalFile')).toEqual([]);
  });

  it('sends the selected files one after the other into the remote folder, then fetches back', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
    const download = screen.getByTitle('Baixar arquivos selecionados do computador remoto') as HTMLButtonElement;
    expect(download.disabled).toBe(true);
    fireEvent.click(within(pane('local')).getByText('nota.txt'));
    fireEvent.click(within(pane('local')).getByText('foto.png'), { ctrlKey: true });
    fireEvent.click(within(pane('local')).getByText('Documentos'), { shiftKey: true });
    fireEvent.click(screen.getByTitle('Enviar arquivos selecionados para o computador remoto'));
    await waitFor(() => expect(controller.callsOf('uploadLocalFile')).toHaveLength(2));
    expect(controller.callsOf('uploadLocalFile')).toEqual([
      ['s1', 'C:\\Users\\nota.txt', 'C:\\Users'],
      ['s1', 'C:\\Users\\foto.png', 'C:\\Users'],
    ]);
    fireEvent.click(within(pane('remote')).getByText('foto.png'));
    fireEvent.click(download);
    await waitFor(() => expect(controller.callsOf('downloadRemoteFile')).toEqual([['s1', 'C:\\Users\\foto.png', 'C:\\Users']]));
  });

  it('deletes every selected path in one call and names the count', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
    const remove = within(pane('remote')).getByTitle('Excluir selecionados') as HTMLButtonElement;
    expect(remove.disabled).toBe(true);
    fireEvent.click(within(pane('remote')).getByText('Documentos'));
    fireEvent.click(within(pane('remote')).getByText('nota.txt'), { ctrlKey: true });
    fireEvent.click(remove);
    await waitFor(() => expect(toasts()).toEqual([['2 item(ns) removido(s).', 2200, 'success']]));
    expect(controller.callsOf('fmRemoteDelete')).toEqual([['s1', ['C:\\Users\\Documentos', 'C:\\Users\\nota.txt']]]);
  });

  it('opens folders by double click and goes up to the parent', async () => {
    const { controller } = setup();
    await waitFor(() => expect(rows('local')).toHaveLength(3));
    fireEvent.doubleClick(within(pane('local')).getByText('nota.txt'));
    fireEvent.doubleClick(within(pane('local')).getByText('Documentos'));
    await waitFor(() => expect((pane('local').querySelector('.qvx-fm-path-input') as HTMLInputElement).value).toBe('C:\\Users\\Documentos'));
    fireEvent.click(within(pane('local')).getByTitle('Pasta acima'));
    await waitFor(() => expect((pane('local').querySelector('.qvx-fm-path-input') as HTMLInputElement).value).toBe('C:\\Users'));
    expect(controller.callsOf('fmLocalList')).toEqual([[''], ['C:\\Users\\Documentos'], ['C:\\Users']]);
  });

  it('reloads both panes once after transfers finish', async () => {
    const { controller, view } = setup();
    await waitFor(() => expect(rows('remote')).toHaveLength(3));
    const lists = () => controller.callsOf('fmLocalList').length + controller.callsOf('fmRemoteList').length;
    const before = lists();
    const transfers = (status: string) => readTransfers([{ id: 't1', name: 'a', size: 1, transferred: 1, status, direction: 'upload', bytesPerSecond: 0 }]);
    const rerender = (status: string) =>
      view.rerender(<FileManagerView controller={controller} sessionId="s1" alias="Servidor" filesAllowed transfers={transfers(status)} />);
    rerender('active');
    rerender('done');
    await waitFor(() => expect(lists()).toBe(before + 2));
    rerender('done');
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(lists()).toBe(before + 2);
  });
});
