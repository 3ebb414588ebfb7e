// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { rootWorld } from '../../test/support/root_world';
import type { ThemeMode } from '../core/state_store';
import type { ViewerSession } from '../session/session_controller';
import { relayPill } from '../rooms/relay_health';
import type { RelayHealth } from '../rooms/signaling_manager';
import { AppRoot, isPrivacyCurtainSurface, nextThemeMode, PrivacyCurtain, resolveTheme } from './app_root';

afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute('data-theme');
});

function session(id: string, patch: Partial<ViewerSession> = {}): ViewerSession {
  return { id, phase: 'connected', clipboardSync: false, grantedPermissions: null, unreadChat: 0, transfers: [], targetAlias: `Host ${id}`, targetDeviceId: '123456789', ...patch };
}

async function mounted(world = rootWorld()) {
  render(<AppRoot controller={world.controller} duties={world.duties} store={world.store} />);
  await screen.findByText('Este Posto de Trabalho');
  return world;
}

describe('the curtain window', () => {
  it.each([
    ['?privacyCurtain=1', true],
    ['?pip=1&privacyCurtain', true],
    ['?pointerOverlay=1', false],
    ['', false],
  ])('the query %s is the curtain: %s', (search, curtain) => {
    expect(isPrivacyCurtainSurface(search)).toBe(curtain);
  });

  it('renders only its notice', () => {
    const { container } = render(<PrivacyCurtain />);
    expect(container.querySelectorAll('.qvx-privacy-curtain-root')).toHaveLength(1);
    expect(container.textContent).toBe('Pexolan — Modo Privacidade AtivoEste monitor está oculto localmente durante a sessão de acesso remoto.');
  });
});

describe('the main window', () => {
  it('shows the loading screen until the vault is loaded, then the dashboard', async () => {
    let release!: () => void;
    const world = rootWorld();
    const loaded = world.vault();
    world.shell.answer('load_device_vault', () => new Promise((resolve) => (release = () => resolve(loaded))));
    render(<AppRoot controller={world.controller} duties={world.duties} store={world.store} />);
    expect(screen.getByText('Inicializando Pexolan...').className).toBe('qvx-loading-screen');
    await waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    expect(await screen.findByText('Este Posto de Trabalho')).toBeTruthy();
  });

  it('runs the start-up checks once after the first render, besides the controller start', async () => {
    const world = await mounted();
    await waitFor(() => expect(world.shell.commands()).toContain('check_local_updates'));
    const commands = world.shell.commands();
    for (const command of ['disable_browser_shortcuts', 'check_firewall_permissions']) expect(commands.filter((c) => c === command)).toHaveLength(1);
  });

  it('the firewall banner appears when the status is missing, and the prompt comes once', async () => {
    const world = rootWorld({ answers: { check_firewall_permissions: { allowed: false, message: 'Sem regras' }, request_firewall_permissions: { allowed: false } } });
    await mounted(world);
    expect(await screen.findByText('Permissão do Firewall do Windows pendente')).toBeTruthy();
    expect(world.shell.commands().filter((c) => c === 'request_firewall_permissions')).toHaveLength(1);
    expect(world.session.items.get('pexolan_fw_prompted')).toBe('1');
  });

  it.each([
    ['dark', 'light', 'light'],
    ['light', 'dark', 'dark'],
    ['system', 'dark', 'dark'],
  ] as [ThemeMode, ThemeMode, string][])('the theme button in mode %s switches to %s', async (mode, next, attribute) => {
    const world = rootWorld();
    world.store.saveThemeMode(mode);
    await mounted(world);
    fireEvent.click(screen.getByLabelText(mode === 'dark' ? 'Alternar para tema claro' : 'Alternar para tema escuro'));
    expect(world.store.currentThemeMode).toBe(next);
    expect(document.documentElement.getAttribute('data-theme')).toBe(attribute);
    expect(nextThemeMode(mode)).toBe(next);
  });

  it.each([
    ['system, light asked', 'system', true, 'light'],
    ['system, nothing asked', 'system', false, 'dark'],
    ['dark', 'dark', true, 'dark'],
  ] as [string, ThemeMode, boolean, string][])('resolves %s', (_name, mode, light, resolved) => {
    expect(resolveTheme(mode, () => light)).toBe(resolved);
  });

  it('shows sessions as tabs; closing one that is not active does not switch tabs', async () => {
    const world = await mounted();
    act(() => {
      world.controller.addSession(session('s1', { phase: 'connected', unreadChat: 2 }));
      world.controller.addSession(session('s2', { phase: 'error', mode: 'files', targetAlias: '', unreadChat: 3 }));
      world.controller.setActiveTab('s1');
    });
    const tabs = [...document.querySelectorAll<HTMLElement>('.qvx-tab-session')];
    expect(tabs.map((t) => [t.textContent, t.querySelector('.qvx-tab-dot')!.className])).toEqual([
      // selecting a tab reads its chat
      ['Host s1', 'qvx-tab-dot is-ok'],
      ['123 456 7893', 'qvx-tab-dot is-err'],
    ]);
    expect(document.querySelector('.qvx-session-shell')?.getAttribute('data-session-id')).toBe('s1');
    fireEvent.click(within(tabs[1]!).getByLabelText('Fechar sessão'));
    expect(world.closed).toEqual(['s2']);
    expect(world.controller.getSnapshot().activeTab).toBe('s1');
    fireEvent.click(screen.getByText('Novo Acesso'));
    expect(world.controller.getSnapshot().activeTab).toBe('dashboard');
  });

  it('shows the access dialog for the first waiting request only', async () => {
    const world = await mounted();
    const request = (id: string, alias: string) => ({
      requestId: id, peerId: `peer-${id}`, challenge: `111222333:peer-${id}:${'0'.repeat(48)}`, controllerDeviceId: '555666777', controllerAlias: alias, controllerPublicKey: 'k', requestedMode: 'desktop' as const,
      trustRequested: false, permissions: { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false },
      alreadyTrusted: false, receivedAt: 0,
    });
    act(() => {
      world.controller.patchHostState({ incomingRequests: [request('r1', 'Primeiro'), request('r2', 'Segundo')] });
      world.controller.notify();
    });
    expect(screen.getByText('Primeiro')).toBeTruthy();
    expect(screen.queryByText('Segundo')).toBeNull();
  });

  it('the privacy toggle of the incoming panel flips the curtain and invokes it', async () => {
    const world = await mounted();
    world.shell.answer('set_privacy_curtain', true);
    act(() => {
      world.controller.patchHostState({
        hostControllers: [{ peerId: 'p', controllerDeviceId: '555666777', controllerAlias: 'Remoto', controllerPublicKey: 'k', mode: 'desktop', trusted: false, activeMonitorId: 'screen:0', elevationEnabled: false, privacyCurtainActive: false, clipboardSync: false, connectedAt: 0, permissions: { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false } }],
      });
      world.controller.notify();
    });
    expect(screen.getByText('1 conectado')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Alternar tela preta de privacidade local'));
    await waitFor(() => expect(world.shell.argsOf('set_privacy_curtain')).toEqual([{ enabled: true }]));
    expect(world.controller.getSnapshot().hostPrivacyCurtainActive).toBe(true);
  });

  // The switch shows what the native side answered once its call ended, never the
  // wish: while the call runs, after a refusal, a failure or an answer that is not
  // true, and outside the desktop shell (where no curtain window exists) it stays off.
  const curtainRows: { name: string; inShell: boolean; answer: 'fail' | unknown; shown: boolean }[] = [
    { name: 'the curtain went up', inShell: true, answer: true, shown: true },
    { name: 'the native side answered false', inShell: true, answer: false, shown: false },
    { name: 'the native side answered something other than true', inShell: true, answer: 'on', shown: false },
    { name: 'the call failed', inShell: true, answer: 'fail', shown: false },
    { name: 'outside the desktop shell', inShell: false, answer: true, shown: false },
  ];
  it.each(curtainRows)('the privacy toggle shows the native answer: $name', async ({ inShell, answer, shown }) => {
    let release!: () => void;
    const world = await mounted(
      rootWorld({
        inShell,
        answers: {
          set_privacy_curtain: () =>
            new Promise((resolve, reject) => {
              release = () => (answer === 'fail' ? reject(new Error('cannot keep the curtain out of the capture')) : resolve(answer));
            }),
        },
      }),
    );
    act(() => {
      world.controller.patchHostState({
        hostControllers: [{ peerId: 'p', controllerDeviceId: '555666777', controllerAlias: 'Remoto', controllerPublicKey: 'k', mode: 'desktop', trusted: false, activeMonitorId: 'screen:0', elevationEnabled: false, privacyCurtainActive: false, clipboardSync: false, connectedAt: 0, permissions: { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false } }],
      });
      world.controller.notify();
    });
    const toggle = () => screen.getByLabelText('Alternar tela preta de privacidade local');
    fireEvent.click(toggle());
    const ended = world.controller.setHostPrivacyCurtain(true);
    if (inShell) {
      await waitFor(() => expect(release).toBeTypeOf('function'));
      expect(toggle().className).not.toContain('is-warn');
      expect(world.controller.getSnapshot().hostPrivacyCurtainActive).toBe(false);
      release();
    } else {
      expect(world.shell.argsOf('set_privacy_curtain')).toEqual([]);
    }
    await act(async () => {
      await ended;
    });
    expect(world.controller.getSnapshot().hostPrivacyCurtainActive).toBe(shown);
    await waitFor(() => expect(toggle().className.includes('is-warn')).toBe(shown));
  });

  it('the security buttons of the settings hand over to the password dialog, which saves through the controller', async () => {
    const world = await mounted();
    fireEvent.click(screen.getByLabelText('Configurações'));
    fireEvent.click(screen.getByText('Segurança e Confiança'));
    fireEvent.click(screen.getByText('Configurar Senha Autônoma'));
    expect(screen.queryByText('Configurações do Pexolan')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Mínimo de 4 caracteres'), { target: { value: 'segredo' } });
    fireEvent.change(screen.getByPlaceholderText('Repita a senha'), { target: { value: 'segredo' } });
    fireEvent.click(screen.getByText('Salvar senha'));
    await waitFor(() => expect(screen.queryByText('Senha de Acesso Autônomo')).toBeNull(), { timeout: 5000 });
    expect(world.shell.argsOf('set_unattended_password')).toEqual([{ password: 'segredo' }]);
    expect(screen.getByText('Alterar Senha Autônoma')).toBeTruthy();
  });

  it('connecting from the dashboard carries the trust request to the viewer sessions', async () => {
    const world = await mounted();
    fireEvent.change(screen.getByPlaceholderText('Digite o ID remoto (ex: 482 193 704)'), { target: { value: '123 456 789' } });
    fireEvent.click(screen.getByText('Conectar', { selector: 'button[type="submit"]' }));
    await waitFor(() => expect(world.connected).toEqual([['123456789', { mode: 'desktop', trustDevice: true, preferredAlias: undefined }]]));
  });
});

// The title bar's relay pill, from the internet relays' health and the LAN room.
describe('the relay pill', () => {
  const rows: { name: string; health: RelayHealth; lan: boolean; label: string; look: string; hint: string }[] = [
    { name: 'a relay answers', health: 'ready', lan: true, label: 'Pronto', look: 'qvx-pill-ready', hint: 'Pronto (MQTT)' },
    { name: 'still connecting', health: 'connecting', lan: true, label: 'Conectando...', look: 'qvx-pill-offline', hint: 'Reconectando sinalização...' },
    {
      name: 'no internet relay, the LAN room serves',
      health: 'unreachable',
      lan: true,
      label: 'Rede local',
      look: 'qvx-pill-lan',
      hint: 'Nenhum relé da internet alcançável. Conexões pela rede local funcionam.',
    },
    { name: 'no relay at all', health: 'unreachable', lan: false, label: 'Sem internet', look: 'qvx-pill-offline', hint: 'Nenhum relé da internet alcançável. Tentando novamente...' },
  ];

  it.each(rows)('$name', async (row) => {
    const world = await mounted();
    const pill = relayPill(row.health, row.lan, 'mqtt');
    expect(pill.hint).toBe(row.hint);
    act(() => {
      world.controller.patchHostState({ hostReady: pill.state === 'ready', hostTransportStatus: pill.hint, hostRelayState: pill.state });
      world.controller.notify();
    });
    const shown = document.querySelector('.qvx-titlebar-actions .qvx-status-led')?.parentElement;
    expect([shown?.textContent, shown?.classList.contains(row.look)]).toEqual([row.label, true]);
  });
});
