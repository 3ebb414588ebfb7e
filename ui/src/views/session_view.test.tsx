// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { memo, useSyncExternalStore, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toastStore } from '../core/toasts';
import { i18n } from '../shell/i18n';
import { sampleSession, ScriptedSessionController } from '../../test/support/scripted_session_controller';
import type { ViewerSession } from '../session/session_controller';
import { SessionView } from './session_view';

// Each memoised part counts its renders, with the comparison it really has.
const renders = vi.hoisted(() => ({ toolbar: 0, screen: 0, files: 0 }));
function counted<P extends object>(part: unknown, name: keyof typeof renders) {
  const inner = (part as { type: ComponentType<P> }).type as (props: P) => React.ReactNode;
  return memo((props: P) => {
    renders[name] += 1;
    return inner(props);
  });
}
vi.mock('./session_toolbar', async (load) => {
  const real = await load<typeof import('./session_toolbar')>();
  return { ...real, SessionToolbar: counted(real.SessionToolbar, 'toolbar') };
});
vi.mock('./session_screen', async (load) => {
  const real = await load<typeof import('./session_screen')>();
  return { ...real, SessionScreen: counted(real.SessionScreen, 'screen') };
});
vi.mock('./file_manager_view', async (load) => {
  const real = await load<typeof import('./file_manager_view')>();
  return { ...real, FileManagerView: counted(real.FileManagerView, 'files') };
});

function Mounted({ controller }: { controller: ScriptedSessionController }) {
  const session = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return <SessionView controller={controller} session={session} />;
}

function mount(patch: Partial<ViewerSession> = {}) {
  const controller = new ScriptedSessionController(sampleSession(patch));
  const view = render(<Mounted controller={controller} />);
  return { controller, view };
}

const settle = () => act(async () => {});

beforeEach(() => {
  for (const key of Object.keys(renders) as (keyof typeof renders)[]) renders[key] = 0;
});
afterEach(() => {
  cleanup();
  for (const toast of toastStore.getSnapshot()) toastStore.remove(toast.id);
  delete (globalThis as { __SHELL__?: unknown }).__SHELL__;
});

describe('session view before the connection', () => {
  it.each([
    ['awaiting-password', 'wrong-password', ['Autenticação Necessária', 'Senha autônoma incorreta. Tente novamente.']],
    ['awaiting-password', 'password-required', ['Autenticação Necessária']],
    ['connecting', null, ['Localizando computador remoto...', 'Fechar Aba']],
    ['awaiting-consent', null, ['Se o posto remoto tiver senha autônoma configurada:', 'Entrar com Senha']],
    ['error', null, ['Acesso recusado pelo host', 'Tentar Novamente', 'Fechar Aba']],
    ['ended', null, ['Tentar Novamente']],
  ])('phase %s (%s) shows %o', (phase, reason, texts) => {
    mount({ phase, authPromptReason: reason, statusMessage: 'Localizando computador remoto...', errorMessage: phase === 'error' ? 'Acesso recusado pelo host' : null });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
    if (reason !== 'wrong-password') expect(screen.queryByText('Senha autônoma incorreta. Tente novamente.')).toBeNull();
    const failed = phase === 'error' || phase === 'ended';
    expect(document.querySelector('.qvx-pulse-ring.is-err') !== null).toBe(failed);
    if (!failed) expect(screen.queryByText('Tentar Novamente')).toBeNull();
  });

  it('submits the password with the remember flag only once something is typed', () => {
    const { controller } = mount({ phase: 'awaiting-password', authPromptReason: 'wrong-password' });
    expect(screen.getByText(/123 456 789/)).toBeTruthy();
    const submit = screen.getByRole('button', { name: 'Autenticar e Conectar' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Digite a senha de acesso autônomo...'), { target: { value: 'segredo' } });
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(submit);
    expect(controller.callsOf('submitSessionPassword')).toEqual([['s1', 'segredo', true]]);
  });

  it('the consent fallback sends the password without remembering it', () => {
    const { controller } = mount({ phase: 'awaiting-consent' });
    fireEvent.change(screen.getByPlaceholderText('Senha autônoma...'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Entrar com Senha' }));
    fireEvent.click(screen.getByRole('button', { name: 'Fechar Aba' }));
    expect(controller.calls.map((c) => [c.op, ...c.args])).toEqual([
      ['submitSessionPassword', 's1', 'abc', false],
      ['closeSession', 's1'],
    ]);
  });
});

describe('session toolbar', () => {
  const monitors = [
    { id: 'screen:1', name: 'DELL U2720Q', width: 3840, height: 2160 },
    { id: 'screen:0', name: 'Monitor Genérico', width: 1920, height: 1080 },
    { id: 'screen:2', name: 'TV', width: 1280, height: 720 },
  ];

  it.each([
    ['desktop', ['Tela', 'Arquivos', 'Chat', 'Túneis TCP'], ['M1', 'M2', 'M3']],
    ['view', ['Tela', 'Arquivos', 'Chat', 'Túneis TCP'], ['M1', 'M2', 'M3']],
    ['files', ['Arquivos', 'Chat', 'Túneis TCP'], []],
  ])('mode %s has the tabs %o and the pills %o', (mode, tabs, pills) => {
    mount({ mode, subView: mode === 'files' ? 'files' : 'desktop', monitors });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(tabs);
    expect([...document.querySelectorAll('.qvx-mon-pill')].map((p) => [p.textContent, p.getAttribute('title')])).toEqual(
      pills.map((label, i) => [label, `${monitors[i]!.name} (${monitors[i]!.width}x${monitors[i]!.height})`]),
    );
  });

  it('switches monitors, sub-views and actions through the controller', () => {
    const { controller } = mount({ monitors, activeMonitorId: 'screen:0', unreadChat: 4, privacyCurtainActive: true, viewerControl: { adminEnabled: true } });
    expect(document.querySelector('.qvx-mon-pill.is-active')?.textContent).toBe('M2');
    expect(within(screen.getByRole('tab', { name: /Chat/ })).getByText('4')).toBeTruthy();
    fireEvent.click(screen.getByText('M3'));
    fireEvent.click(screen.getByText('Ações'));
    fireEvent.click(screen.getByText('Soltar Teclas Presas'));
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByTitle('Tela preta no monitor físico remoto (privacidade)'));
    fireEvent.click(screen.getByTitle('Solicitar elevação UAC / Administrador no computador remoto'));
    fireEvent.change(screen.getByTitle('Qualidade de vídeo'), { target: { value: 'speed' } });
    expect(controller.calls.map((c) => [c.op, ...c.args])).toEqual([
      ['switchMonitor', 's1', 'screen:2'],
      ['sendSystemAction', 's1', 'releaseKeys', undefined],
      ['sendSystemAction', 's1', 'privacyCurtain', false],
      ['sendSystemAction', 's1', 'cancelElevation', undefined],
      ['setSessionQuality', 's1', 'speed'],
    ]);
  });

  it('lists the five system actions and closes the menu when the pointer leaves', () => {
    mount();
    fireEvent.click(screen.getByText('Ações'));
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual([
      'Enviar Ctrl + Alt + Del',
      'Abrir Gerenciador de Tarefas (Ctrl+Shift+Esc)',
      'Abrir Executar (Win + R)',
      ' Bloquear Windows Remoto',
      'Soltar Teclas Presas',
    ]);
    fireEvent.mouseLeave(document.querySelector('.qvx-dropdown-wrap')!);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  // The picture the host sends against the preset asked for, on a monitor of that size.
  const lowered: { name: string; preset: string; monitor: string; size: [number, number]; note: string | null }[] = [
    { name: 'the load control lowered 1080p', preset: 'ultra', monitor: 'screen:0', size: [1056, 594], note: 'Imagem reduzida pelo computador remoto: 1056×594, abaixo de 1080p' },
    { name: '1080p delivered, rounded to whole blocks', preset: 'ultra', monitor: 'screen:1', size: [1920, 1088], note: null },
    { name: 'original lowered on a 4K monitor', preset: 'original', monitor: 'screen:1', size: [1920, 1080], note: 'Imagem reduzida pelo computador remoto: 1920×1080, abaixo de 3840×2160' },
    { name: 'original delivered', preset: 'original', monitor: 'screen:0', size: [1920, 1080], note: null },
    { name: 'a 720p monitor cannot give 900p', preset: 'balanced', monitor: 'screen:2', size: [1280, 720], note: null },
    { name: 'speed lowered', preset: 'speed', monitor: 'screen:0', size: [854, 480], note: 'Imagem reduzida pelo computador remoto: 854×480, abaixo de 720p' },
  ];

  it.each(lowered)('$name', ({ preset, monitor, size, note }) => {
    mount({ monitors, activeMonitorId: monitor, qualityPreset: preset, stats: { pingMs: 1, fps: 24, width: size[0], height: size[1], bitrateKbps: null } });
    expect(document.querySelector('.qvx-session-telemetry')?.textContent).toBe(`P2P Direto · 1 ms · ${size[0]}×${size[1]} · 24 fps`);
    expect(document.querySelector('.qvx-quality-note')?.textContent ?? null).toBe(note);
  });

  it('writes only the figures present and hides screen controls off the screen', () => {
    mount({ subView: 'chat', stats: { pingMs: 23, fps: null, bitrateKbps: 4500 } });
    expect(document.querySelector('.qvx-session-telemetry')?.textContent).toBe('P2P Direto · 23 ms · 4500 kbps');
    expect(screen.queryByTitle('Qualidade de vídeo')).toBeNull();
  });
});

describe('session screen', () => {
  it.each([
    [false, true, false, true],
    [false, false, true, false],
    [true, true, true, true],
  ])('sound muted %s with the audio permission %s: element muted %s, playing %s', (audioMuted, audio, muted, attached) => {
    const audioStream = new MediaStream();
    mount({ audioMuted, audioStream, permissions: { ...sampleSession().permissions as object, audio } });
    const element = document.querySelector('audio') as HTMLAudioElement;
    expect(element.muted).toBe(muted);
    expect(element.srcObject === audioStream).toBe(attached);
  });

  it('shows the running transfers with the rate in megabytes of 1048576 bytes, and cancels one', () => {
    const transfers = [
      { id: 't1', name: 'relatorio.pdf', size: 1000, transferred: 250, status: 'active', direction: 'upload', bytesPerSecond: 3_000_000 },
      { id: 't2', name: 'feito.zip', size: 10, transferred: 10, status: 'done', direction: 'upload', bytesPerSecond: 0 },
      { id: 't3', name: 'fila.iso', size: 0, transferred: 0, status: 'pending', direction: 'download', bytesPerSecond: 2048 },
    ];
    const { controller } = mount({ transfers });
    const items = [...document.querySelectorAll('.qvx-transfer-item')].map((i) => i.textContent);
    expect(items).toEqual(['relatorio.pdf25%2.9 MB/s', 'fila.iso0%2 KB/s']);
    fireEvent.click(screen.getAllByTitle('Cancelar transferência')[0]!);
    expect(controller.callsOf('cancelTransfer')).toEqual([['s1', 't1']]);
  });

  it('the update banner dismissed in idle stays away for the view, and comes back in a new one', () => {
    const { controller, view } = mount({ p2pUpdate: { status: 'idle', version: '1.4.0', direction: 'pull-from-remote' } });
    expect(screen.getByText('Versão mais nova disponível (v1.4.0). Atualizar este computador agora?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Atualizar Agora' }));
    fireEvent.click(screen.getByTitle('Fechar aviso'));
    expect(document.querySelector('.qvx-update-banner')).toBeNull();
    act(() => controller.patch({ p2pUpdate: { status: 'error', version: '1.4.0', error: '' } }));
    expect(document.querySelector('.qvx-update-banner')).toBeNull();
    expect(controller.callsOf('triggerP2pUpdate')).toEqual([['s1']]);
    view.unmount();
    render(<Mounted controller={controller} />);
    expect(screen.getByText('Erro na atualização P2P: falha na transferência')).toBeTruthy();
  });

  it('waits for the first frame without a stream', () => {
    mount();
    expect(screen.getByText('Aguardando primeiro quadro H.264 de vídeo...')).toBeTruthy();
  });

  it('a cursor record renders neither the toolbar, the screen stage nor the file panes again', async () => {
    const { controller } = mount({ stream: new MediaStream(), monitors: [{ id: 'screen:0', name: 'A', width: 800, height: 600 }] });
    await settle();
    const before = { ...renders };
    for (let i = 0; i < 5; i += 1) act(() => controller.patch({ cursorSync: { active: true, x: i / 10, y: 0.5, cursorShape: 'default', imageId: '' } }));
    expect(renders).toEqual(before);
    // A field the toolbar shows does render it.
    act(() => controller.patch({ unreadChat: 1 }));
    expect(renders.toolbar).toBe(before.toolbar + 1);

    act(() => controller.patch({ subView: 'files' }));
    await settle();
    const withFiles = { ...renders };
    for (let i = 0; i < 5; i += 1) act(() => controller.patch({ cursorSync: { active: true, x: i / 10, y: 0.2, cursorShape: 'text', imageId: '' }, stats: { pingMs: 5 } }));
    expect(renders.files).toBe(withFiles.files);
  });
});

describe('shell drops', () => {
  function fakeShell() {
    const handlers: ((event: unknown) => void)[] = [];
    (globalThis as { __SHELL__?: unknown }).__SHELL__ = {
      onDragDropEvent: (handler: (event: unknown) => void) => {
        handlers.push(handler);
        return Promise.resolve(() => handlers.splice(handlers.indexOf(handler), 1));
      },
    };
    return { emit: (payload: unknown) => act(() => [...handlers].forEach((h) => h({ event: 'shell://drag', id: 1, payload }))), handlers };
  }

  it('shows the drop zone while files are dragged and hands the dropped paths over', async () => {
    const shell = fakeShell();
    const { controller } = mount();
    await settle();
    shell.emit({ type: 'enter', paths: [] });
    expect(screen.getByText('Solte os arquivos aqui para enviar para Servidor do Escritório')).toBeTruthy();
    shell.emit({ type: 'leave', paths: [] });
    expect(document.querySelector('.qvx-drop-overlay')).toBeNull();
    shell.emit({ type: 'over', paths: [] });
    shell.emit({ type: 'drop', paths: ['/home/u/a.txt', '/home/u/pasta', 7] });
    expect(document.querySelector('.qvx-drop-overlay')).toBeNull();
    expect(controller.callsOf('dropFilesToSession')).toEqual([['s1', ['/home/u/a.txt', '/home/u/pasta']]]);
  });

  it.each([
    ['another sub-view', { subView: 'chat' }],
    ['a session not connected', { phase: 'connecting' }],
  ])('does not listen on %s', async (_name, patch) => {
    const shell = fakeShell();
    mount(patch);
    await settle();
    expect(shell.handlers).toHaveLength(0);
  });
});

describe('language of the formats', () => {
  afterEach(async () => {
    await act(async () => {
      await i18n.changeLanguage('en');
    });
  });

  it('the overlay writes 2.9 MB/s while the queue writes 3,0 MB/s in Portuguese', async () => {
    await act(async () => {
      await i18n.changeLanguage('pt-BR');
    });
    const transfers = [{ id: 't1', name: 'a.bin', size: 100, transferred: 10, status: 'active', direction: 'upload', bytesPerSecond: 3_000_000 }];
    const { controller } = mount({ transfers });
    expect(document.querySelector('.qvx-transfer-overlay')?.textContent).toContain('2.9 MB/s');
    act(() => controller.patch({ subView: 'files' }));
    await settle();
    expect(document.querySelector('.qvx-fm-queue')?.textContent).toContain('10% · 3,0 MB/s');
  });
});
