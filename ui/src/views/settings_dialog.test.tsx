// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { memorySecrets } from '../core/protected_secrets';
import { StateStore, STORAGE_KEYS } from '../core/state_store';
import { toastStore } from '../core/toasts';
import { NATIVE_PASSWORD_TEXT, rootWorld, trustedController } from '../../test/support/root_world';
import { loadRendezvousServers } from '../rooms/relay_preferences';
import { UnattendedPasswordDialog } from './password_dialog';
import { SettingsDialog, type SettingsDialogProps } from './settings_dialog';
import { TrustedDevicesDialog } from './trusted_devices_dialog';
import { checkNewPassword } from './password_rules';

afterEach(() => {
  cleanup();
  for (const toast of toastStore.getSnapshot()) toastStore.remove(toast.id);
  localStorage.clear();
});

const toastTexts = () => toastStore.getSnapshot().map((t) => t.message);
const CLOSE_WAIT = { timeout: 5000 };

function settings(patch: Partial<SettingsDialogProps> = {}, answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const store = new StateStore({ storage: localStorage, secrets: memorySecrets() });
  const props: SettingsDialogProps = {
    vault: { minimizeToTray: true, lanDiscoverable: false, alwaysAllowTrusted: true, autoTrustOnPassword: false, requirePasswordForTrusted: false, trustedControllers: [] },
    startupState: { autostartEnabled: false },
    firewallStatus: null,
    firewallBusy: false,
    updateStatus: null,
    updateBusy: false,
    store,
    native: {
      inShell: () => true,
      invoke: async (command) => {
        calls.push(command);
        const answer = answers[command];
        if (answer instanceof Error) throw answer;
        return answer;
      },
    },
    onUpdateVault: vi.fn(),
    onToggleAutostart: vi.fn(),
    onOpenPassword: vi.fn(),
    onOpenTrusted: vi.fn(),
    onRefreshFirewall: vi.fn(),
    onRequestFirewall: vi.fn(),
    onCheckUpdates: vi.fn(),
    onApplyUpdate: vi.fn(),
    onNetworkApplied: vi.fn(),
    onClose: vi.fn(),
    ...patch,
  };
  render(<SettingsDialog {...props} />);
  const open = (label: string) => fireEvent.click(within(document.querySelector('.qvx-settings-nav') as HTMLElement).getByText(label));
  return { props, calls, store, open };
}

describe('the settings sections', () => {
  it('opens on the general section and marks the shown one', () => {
    const { open } = settings();
    expect(screen.getByText('Geral e Inicialização').closest('button')!.className).toBe('is-active');
    open('Vídeo e GPU');
    expect(screen.getByText('Vídeo e GPU').closest('button')!.className).toBe('is-active');
    expect(screen.getByText('Preferência de Codificador H.264')).toBeTruthy();
  });

  it.each([
    ['Geral e Inicialização', 'Minimizar para a bandeja ao clicar em Fechar (X)', { minimizeToTray: false }],
    ['Geral e Inicialização', 'Descoberta automática na rede local (LAN)', { lanDiscoverable: true }],
    ['Segurança e Confiança', 'Sempre permitir acesso de dispositivos confiáveis', { alwaysAllowTrusted: false }],
    ['Segurança e Confiança', 'Confiar automaticamente ao acertar a senha autônoma', { autoTrustOnPassword: true }],
    ['Segurança e Confiança', 'Exigir senha mesmo para dispositivos confiáveis', { requirePasswordForTrusted: true }],
  ])('in %s the switch "%s" patches the vault at once', (section, label, patch) => {
    const { props, open } = settings();
    open(section);
    fireEvent.click(screen.getByRole('switch', { name: label }));
    expect(props.onUpdateVault).toHaveBeenCalledWith(patch);
  });

  it('the autostart switch toggles autostart and the animations switch saves the preference', () => {
    const { props, store } = settings();
    fireEvent.click(screen.getByRole('switch', { name: 'Iniciar minimizado automaticamente com o Windows' }));
    expect(props.onToggleAutostart).toHaveBeenCalledWith(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Animações de interface' }));
    expect(store.animationsEnabled).toBe(false);
    expect(screen.getByRole('switch', { name: 'Animações de interface' }).getAttribute('aria-checked')).toBe('false');
  });

  it('the encoder choice is saved at once', () => {
    const { store, open } = settings();
    open('Vídeo e GPU');
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'generic' } });
    expect(store.encoderPreference).toBe('generic');
  });
});

describe('the network section', () => {
  const relayText = () => screen.getByLabelText('Brokers WebSocket MQTT de sinalização P2P') as HTMLTextAreaElement;

  it.each([
    ['empty', ''],
    ['no WebSocket line', 'mqtt://broker.exemplo:1883\nhttp://x'],
  ])('relay text %s: the TURN settings are applied and the relay lists stay', async (_name, text) => {
    const { props, store, open } = settings();
    const before = JSON.stringify(loadRendezvousServers());
    open('Rede MQTT e TURN');
    fireEvent.change(relayText(), { target: { value: text } });
    fireEvent.click(screen.getByRole('switch', { name: 'Usar fallback automático TURN quando NAT bloquear P2P' }));
    fireEvent.click(screen.getByText('Aplicar configurações de rede'));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled(), CLOSE_WAIT);
    expect(store.turnFallbackEnabled).toBe(false);
    expect(JSON.stringify(loadRendezvousServers())).toBe(before);
  });

  it('WebSocket lines replace the MQTT list, trimmed and enabled; other lines are dropped', async () => {
    const { props, open } = settings();
    open('Rede MQTT e TURN');
    fireEvent.change(relayText(), { target: { value: '  wss://a.exemplo/mqtt \nlixo\nws://localhost:9001/mqtt' } });
    fireEvent.click(screen.getByText('Aplicar configurações de rede'));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled(), CLOSE_WAIT);
    expect(props.onNetworkApplied).toHaveBeenCalledTimes(1);
    expect(loadRendezvousServers().mqtt).toEqual([
      { url: 'wss://a.exemplo/mqtt', enabled: true },
      { url: 'ws://localhost:9001/mqtt', enabled: true },
    ]);
  });

  it('an insecure relay to a remote host is refused in a toast, the dialog stays and the TURN settings stay saved', async () => {
    const { props, store, open } = settings();
    open('Rede MQTT e TURN');
    fireEvent.change(relayText(), { target: { value: 'ws://broker.exemplo.com/mqtt' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Usar servidor TURN próprio (Coturn)' }));
    fireEvent.change(screen.getByLabelText(/URL do servidor TURN/), { target: { value: ' turn:turn.exemplo.com.br:3478 ' } });
    fireEvent.click(screen.getByText('Aplicar configurações de rede'));
    await waitFor(() => expect(toastTexts()).toEqual(['URL inválida em MQTT. Use wss://.']));
    expect(props.onClose).not.toHaveBeenCalled();
    expect(props.onNetworkApplied).toHaveBeenCalledTimes(1);
    expect(store.getTurnConfig()).toMatchObject({ enabled: true, url: 'turn:turn.exemplo.com.br:3478' });
  });

  it('what was typed stays when another section is shown in between', () => {
    const { open } = settings();
    open('Rede MQTT e TURN');
    fireEvent.change(relayText(), { target: { value: 'wss://digitado.exemplo/mqtt' } });
    open('Geral e Inicialização');
    open('Rede MQTT e TURN');
    expect(relayText().value).toBe('wss://digitado.exemplo/mqtt');
  });

  it('a TURN URL typed with the own server off is saved but the server stays off', async () => {
    const { props, store, open } = settings();
    open('Rede MQTT e TURN');
    fireEvent.click(screen.getByRole('switch', { name: 'Usar servidor TURN próprio (Coturn)' }));
    fireEvent.change(screen.getByLabelText(/URL do servidor TURN/), { target: { value: 'turn:turn.exemplo.com.br:3478' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Usar servidor TURN próprio (Coturn)' }));
    fireEvent.click(screen.getByText('Aplicar configurações de rede'));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled(), CLOSE_WAIT);
    expect(localStorage.getItem(STORAGE_KEYS.turnUrl)).toBe('turn:turn.exemplo.com.br:3478');
    expect(store.getTurnConfig().enabled).toBe(false);
  });
});

describe('the updates section', () => {
  it('asks for the service status each time it is opened', async () => {
    const { calls, open } = settings({}, { get_windows_service_status: { installed: true, running: false, message: '' } });
    open('Atualizações e Firewall');
    expect(await screen.findByText('Instalado (Parado)')).toBeTruthy();
    open('Geral e Inicialização');
    open('Atualizações e Firewall');
    expect(calls.filter((c) => c === 'get_windows_service_status')).toHaveLength(2);
  });

  it.each([
    ['unknown', undefined, 'Não instalado', 'Instalar Serviço (LocalSystem)', false],
    ['running', { installed: true, running: true }, 'Ativo (LocalSystem)', 'Reinstalar / Iniciar Serviço', true],
    ['a failed status: unknown', new Error('sc falhou'), 'Não instalado', 'Instalar Serviço (LocalSystem)', false],
  ])('the service box with a status %s', async (_name, answer, state, main, removable) => {
    const { open } = settings({}, { get_windows_service_status: answer });
    open('Atualizações e Firewall');
    expect(await screen.findByText(state)).toBeTruthy();
    expect(screen.getByText(main)).toBeTruthy();
    expect(screen.queryByText('Remover Serviço') !== null).toBe(removable);
  });

  it('installing shows the returned message; a failure toasts the native text', async () => {
    const { open } = settings({}, { install_windows_service: { installed: true, running: true, message: 'Serviço instalado.' } });
    open('Atualizações e Firewall');
    fireEvent.click(await screen.findByText('Instalar Serviço (LocalSystem)'));
    await waitFor(() => expect(toastTexts()).toEqual(['Serviço instalado.']));
    expect(screen.getByText('Ativo (LocalSystem)')).toBeTruthy();
    cleanup();
    const failing = settings({}, { install_windows_service: new Error('Not available on this system') });
    failing.open('Atualizações e Firewall');
    fireEvent.click(await screen.findByText('Instalar Serviço (LocalSystem)'));
    await waitFor(() => expect(toastTexts()).toContain('Not available on this system'));
  });

  it('without an external address the field shows the maker manifest address, and saving stores it and checks', async () => {
    const { props, calls, open } = settings({ updateStatus: { currentVersion: '1.2.3', externalUrl: '  ', autoInstall: true } });
    open('Atualizações e Firewall');
    const field = screen.getByLabelText('Endpoint Externo / Servidor Web (prioritário)') as HTMLInputElement;
    expect(field.value).toMatch(/^https:\/\/.+\/version\.json$/);
    let config: unknown;
    props.native.invoke = async (command, args) => {
      calls.push(command);
      if (command === 'set_updater_config') config = args;
      return null;
    };
    fireEvent.click(screen.getByText('Salvar e Verificar'));
    await waitFor(() => expect(toastTexts()).toEqual(['Configurações de atualização salvas.']));
    expect(config).toMatchObject({ externalUrl: field.value, hostServerEnabled: true, autoCheck: true, autoInstall: true });
    expect(props.onCheckUpdates).toHaveBeenCalled();
  });

  it.each([
    ['allowed', { allowed: true, message: '' }, 'Liberado (Entrada e Saída)', false],
    ['pending', { allowed: false, message: '' }, 'Pendente', true],
  ])('the firewall box when %s', (_name, firewallStatus, state, requestable) => {
    const { props, open } = settings({ firewallStatus });
    open('Atualizações e Firewall');
    expect(screen.getByText(state)).toBeTruthy();
    fireEvent.click(screen.getByText('Verificar'));
    expect(props.onRefreshFirewall).toHaveBeenCalled();
    expect(screen.queryByText('Solicitar Permissões') !== null).toBe(requestable);
  });

  it('outside the desktop shell the service and updater actions do nothing', async () => {
    const { props, calls, open } = settings();
    props.native.inShell = () => false;
    open('Atualizações e Firewall');
    fireEvent.click(screen.getByText('Instalar Serviço (LocalSystem)'));
    fireEvent.click(screen.getByText('Salvar e Verificar'));
    await act(async () => undefined);
    expect(calls).toEqual([]);
  });
});

describe('the password dialog', () => {
  it.each([
    ['3 characters', 'abc', 'A senha deve ter entre 4 e 128 caracteres.'],
    ['4 characters', 'abcd', null],
    ['128 characters', 'a'.repeat(128), null],
    ['129 characters', 'a'.repeat(129), 'A senha deve ter entre 4 e 128 caracteres.'],
    ['128 accented letters (256 bytes)', 'é'.repeat(128), null],
    ['4 emoji (counted as typed)', '🙂🙂🙂🙂', null],
  ])('the dialog rule for %s', (_name, password, error) => {
    expect(checkNewPassword(password, password)).toBe(error);
  });

  function passwordDialog(hasPassword = false) {
    const world = rootWorld();
    const onClose = vi.fn();
    const save = vi.fn(async (password: string) => {
      await world.controller.init();
      await world.controller.setUnattendedPassword(password);
    });
    render(<UnattendedPasswordDialog hasPassword={hasPassword} onSave={save} onClose={onClose} />);
    const type = (password: string, confirmation = password) => {
      fireEvent.change(screen.getByPlaceholderText('Mínimo de 4 caracteres'), { target: { value: password } });
      fireEvent.change(screen.getByPlaceholderText('Repita a senha'), { target: { value: confirmation } });
      fireEvent.click(screen.getByText('Salvar senha'));
    };
    return { world, onClose, save, type };
  }

  it.each([
    ['3 characters', 'abc', 'abc', 'A senha deve ter entre 4 e 128 caracteres.'],
    ['129 characters', 'x'.repeat(129), 'x'.repeat(129), 'A senha deve ter entre 4 e 128 caracteres.'],
    ['a different confirmation', 'abcd', 'abce', 'As senhas digitadas não conferem.'],
  ])('refuses %s without saving', async (_name, password, confirmation, error) => {
    const { save, type } = passwordDialog();
    type(password, confirmation);
    expect(await screen.findByText(error)).toBeTruthy();
    expect(save).not.toHaveBeenCalled();
  });

  it.each([
    ['4 characters', 'abcd'],
    ['128 characters', 'y'.repeat(128)],
  ])('saves %s and closes', async (_name, password) => {
    const { world, onClose, type } = passwordDialog();
    type(password);
    await waitFor(() => expect(onClose).toHaveBeenCalled(), CLOSE_WAIT);
    expect(world.shell.argsOf('set_unattended_password')).toEqual([{ password }]);
    expect(world.controller.getSnapshot().vault?.hasPassword).toBe(true);
  });

  it('a long password of accented letters passes the dialog and the native refusal is shown in it', async () => {
    const { world, onClose, type } = passwordDialog();
    type('ã'.repeat(100));
    expect(await screen.findByText(NATIVE_PASSWORD_TEXT)).toBeTruthy();
    expect(document.querySelector('.qvx-form-error')?.textContent).toBe(NATIVE_PASSWORD_TEXT);
    expect(world.shell.argsOf('set_unattended_password')).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByText('Salvar senha').closest('button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('while saving every button is disabled and the text reads "Salvando..."', async () => {
    let finish!: () => void;
    const onClose = vi.fn();
    render(<UnattendedPasswordDialog hasPassword onSave={() => new Promise<void>((resolve) => (finish = resolve))} onClose={onClose} />);
    fireEvent.change(screen.getByPlaceholderText('Mínimo de 4 caracteres'), { target: { value: 'abcd' } });
    fireEvent.change(screen.getByPlaceholderText('Repita a senha'), { target: { value: 'abcd' } });
    fireEvent.click(screen.getByText('Salvar senha'));
    expect(await screen.findByText('Salvando...')).toBeTruthy();
    for (const name of ['Remover senha', 'Cancelar', 'Salvando...']) expect((screen.getByText(name).closest('button') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    finish();
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1), CLOSE_WAIT);
  });

  it('"Remover senha" saves the empty text and closes', async () => {
    const { world, onClose } = passwordDialog(true);
    fireEvent.click(screen.getByText('Remover senha'));
    await waitFor(() => expect(onClose).toHaveBeenCalled(), CLOSE_WAIT);
    expect(world.shell.argsOf('set_unattended_password')).toEqual([{ password: '' }]);
  });
});

describe('the trusted devices dialog', () => {
  it('lists each device with its label or code, fingerprint and last access, and wires its switch and revocation', () => {
    const onToggleAutoAccept = vi.fn();
    const onRevoke = vi.fn();
    render(
      <TrustedDevicesDialog
        trustedControllers={[trustedController('MFkwEwYHKoZIzj0CAQ-key-one', '123456789', { label: 'Notebook', autoAccept: true }), trustedController('key-two', '987654321')]}
        alwaysAllowTrusted
        requirePasswordForTrusted={false}
        onToggleAlwaysAllow={vi.fn()}
        onToggleRequirePassword={vi.fn()}
        onToggleAutoAccept={onToggleAutoAccept}
        onRevoke={onRevoke}
        onClose={vi.fn()}
      />,
    );
    const [first, second] = [...document.querySelectorAll<HTMLElement>('.qvx-trusted-item')];
    expect(within(first!).getByText('Notebook')).toBeTruthy();
    expect(within(second!).getAllByText('987 654 321')).toHaveLength(2);
    expect(within(first!).getByText(/^Impressão: [0-9A-F]{8}-/)).toBeTruthy();
    expect(within(first!).getByText(/^Último acesso: /)).toBeTruthy();
    fireEvent.click(within(first!).getByRole('switch', { name: 'Acesso automático' }));
    expect(onToggleAutoAccept).toHaveBeenCalledWith('MFkwEwYHKoZIzj0CAQ-key-one', false);
    fireEvent.click(within(second!).getByLabelText('Revogar confiança'));
    expect(onRevoke).toHaveBeenCalledWith('key-two');
  });
});
