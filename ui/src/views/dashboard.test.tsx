// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { lanPeer, recentPeer, sampleVault, trustedController } from '../../test/support/root_world';
import type { DeviceVaultView, LanDiscoveredPeer } from '../session/device_records';
import { Dashboard, type DashboardProps } from './dashboard';
import { directoryEntries } from './dashboard_model';
import { IncomingSessionPanel } from './incoming_panel';

afterEach(cleanup);

function dashboard(patch: Partial<DashboardProps> = {}, vault: DeviceVaultView = sampleVault()) {
  const props: DashboardProps = {
    vault,
    startupState: { autostartEnabled: false },
    lanPeers: [],
    firewallStatus: null,
    firewallBusy: false,
    updateStatus: null,
    updateBusy: false,
    wolPendingDeviceIds: {},
    onConnect: vi.fn(async () => undefined),
    onCopyCode: vi.fn(),
    onUpdateAlias: vi.fn(),
    onToggleAutostart: vi.fn(),
    onUpdateVault: vi.fn(),
    onOpenPassword: vi.fn(),
    onOpenTrusted: vi.fn(),
    onToggleFavorite: vi.fn(),
    onRenamePeer: vi.fn(),
    onRemovePeer: vi.fn(),
    onRequestFirewall: vi.fn(),
    onApplyUpdate: vi.fn(),
    onWakePeer: vi.fn(),
    ...patch,
  };
  const view = render(<Dashboard {...props} />);
  return { props, view };
}

const addressInput = () => screen.getByPlaceholderText('Digite o ID remoto (ex: 482 193 704)');
const addressButtons = () => [...document.querySelectorAll<HTMLButtonElement>('.qvx-remote-form button')];

describe('the address bar', () => {
  it.each([
    ['empty', '', true],
    ['letters only', 'abc def', true],
    ['one digit', 'x1', false],
    ['a full code', '482 193 704', false],
  ])('buttons with %s are disabled: %s', (_name, text, disabled) => {
    dashboard();
    fireEvent.change(addressInput(), { target: { value: text } });
    for (const button of addressButtons()) expect(button.disabled).toBe(disabled);
  });

  it.each([
    ['eight digits', '48219370', 'Conectar'],
    ['eight digits with blanks', '482 193 70', 'Só Ver'],
  ])('a code of %s shows the inline error and starts nothing', async (_name, text, button) => {
    const { props } = dashboard();
    fireEvent.change(addressInput(), { target: { value: text } });
    fireEvent.click(within(document.querySelector('.qvx-remote-form') as HTMLElement).getByText(button));
    expect(await screen.findByText('Informe um endereço Pexolan válido de 9 dígitos.')).toBeTruthy();
    expect(props.onConnect).not.toHaveBeenCalled();
    fireEvent.change(addressInput(), { target: { value: `${text}4` } });
    expect(screen.queryByText('Informe um endereço Pexolan válido de 9 dígitos.')).toBeNull();
  });

  it.each([
    ['Conectar', 'desktop', true],
    ['Arquivos', 'files', true],
    ['Só Ver', 'view', false],
  ] as const)('%s connects in mode %s with the trust box as set', async (button, mode, trust) => {
    const { props } = dashboard();
    if (!trust) fireEvent.click(screen.getByLabelText(/Solicitar confiança permanente/));
    fireEvent.change(addressInput(), { target: { value: '482-193-704' } });
    fireEvent.click(within(document.querySelector('.qvx-remote-form') as HTMLElement).getByText(button));
    await waitFor(() => expect((addressInput() as HTMLInputElement).value).toBe(''));
    expect(props.onConnect).toHaveBeenCalledWith('482193704', mode, trust);
  });

  it('a failed connection shows its text inline and keeps the address; the buttons wait while connecting', async () => {
    let fail!: (error: Error) => void;
    const { props } = dashboard({ onConnect: vi.fn(() => new Promise((_resolve, reject) => (fail = reject))) });
    fireEvent.change(addressInput(), { target: { value: '111222333' } });
    fireEvent.submit(addressInput());
    await waitFor(() => expect(addressButtons().every((b) => b.disabled)).toBe(true));
    fail(new Error('Este é o ID deste próprio computador.'));
    expect(await screen.findByText('Este é o ID deste próprio computador.')).toBeTruthy();
    expect((addressInput() as HTMLInputElement).value).toBe('111222333');
    expect(props.onConnect).toHaveBeenCalledTimes(1);
  });
});

describe('the directory', () => {
  const lan: LanDiscoveredPeer[] = [lanPeer('100000001', 'Sala', '192.168.0.20'), lanPeer('100000002', 'Notebook', '192.168.0.21')];
  const vault = sampleVault({
    recentPeers: [
      recentPeer('100000001', { alias: 'Sala (recente)', publicKey: 'key-a', favorite: true }),
      recentPeer('100000003', { alias: 'Escritório', macAddress: 'AA:BB:CC:00:11:22' }),
    ],
    trustedControllers: [trustedController('key-a', '100000001')],
  });

  it('merges recent peers and LAN devices: a device in both is listed once with the LAN data and the recent record', () => {
    const entries = directoryEntries(vault, lan);
    expect(entries.map((e) => [e.deviceId, e.alias, e.isLan, e.ip, e.isTrusted, e.recent !== null])).toEqual([
      ['100000001', 'Sala (recente)', true, '192.168.0.20', true, true],
      ['100000003', 'Escritório', false, null, false, true],
      ['100000002', 'Notebook', true, '192.168.0.21', false, false],
    ]);
  });

  it('draws the merged device with the LAN tag, its IP, the trust tag and the recent buttons', () => {
    dashboard({ lanPeers: lan }, vault);
    const card = document.querySelector('[data-device-id="100000001"]') as HTMLElement;
    expect(within(card).getByText('LAN')).toBeTruthy();
    expect(within(card).getByText('IP LAN: 192.168.0.20')).toBeTruthy();
    expect(card.querySelector('.qvx-trust-tag')).not.toBeNull();
    expect(within(card).getByLabelText('Remover dos favoritos')).toBeTruthy();
    const lanOnly = document.querySelector('[data-device-id="100000002"]') as HTMLElement;
    expect(within(lanOnly).queryByLabelText('Marcar como favorito')).toBeNull();
  });

  it.each([
    ['off the LAN with a MAC', [], 'Ligar (WoL)'],
    ['on the LAN', [lanPeer('100000003', 'Escritório', '192.168.0.30')], 'Conectar'],
  ])('a recent peer %s shows %s', (_name, lanPeers, text) => {
    dashboard({ lanPeers }, vault);
    const card = document.querySelector('[data-device-id="100000003"]') as HTMLElement;
    expect(within(card).getByText(text)).toBeTruthy();
  });

  it('without waking available the card connects instead', () => {
    dashboard({ onWakePeer: undefined }, vault);
    const card = document.querySelector('[data-device-id="100000003"]') as HTMLElement;
    expect(within(card).getByText('Conectar')).toBeTruthy();
  });

  it.each([
    ['connects once up by default', false, true],
    ['only wakes with the box cleared', true, false],
  ])('the wake button %s', (_name, clearBox, connect) => {
    const { props } = dashboard({}, vault);
    if (clearBox) fireEvent.click(screen.getByLabelText('Conectar assim que ligar (WoL)'));
    fireEvent.click(screen.getByText('Ligar (WoL)'));
    expect(props.onWakePeer).toHaveBeenCalledWith('100000003', connect);
  });

  it('a pending wake reads "Ligando..." and is disabled', () => {
    dashboard({ wolPendingDeviceIds: { '100000003': true } }, vault);
    expect((screen.getByText('Ligando...').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['all', 'Todos', ['100000001', '100000003', '100000002']],
    ['favorites', 'Favoritos', ['100000001']],
    ['recent', 'Sessões Recentes', ['100000001', '100000003']],
    ['lan', 'Descobertos na LAN (2)', ['100000001', '100000002']],
  ])('the filter %s keeps its entries, and the LAN pill keeps its count', (_name, pill, ids) => {
    dashboard({ lanPeers: lan }, vault);
    fireEvent.click(screen.getByText(pill, { exact: false }));
    expect([...document.querySelectorAll('.qvx-peer-card')].map((e) => e.getAttribute('data-device-id'))).toEqual(ids);
    expect(screen.getByText('Descobertos na LAN (2)', { exact: false })).toBeTruthy();
    expect(screen.getByText(pill, { exact: false }).closest('button')!.className).toContain('is-active');
  });

  it('an empty list shows the empty state', () => {
    dashboard({ lanPeers: lan }, vault);
    fireEvent.click(screen.getByText('Favoritos'));
    expect(screen.queryByText('Nenhum posto de trabalho nesta lista ainda')).toBeNull();
    cleanup();
    dashboard();
    expect(screen.getByText('Nenhum posto de trabalho nesta lista ainda')).toBeTruthy();
  });

  it.each([
    ['Enter commits the draft', 'Enter', 'Novo nome', [['100000003', 'Novo nome']]],
    ['Escape abandons it', 'Escape', 'Novo nome', []],
  ])('renaming a card: %s', (_name, key, text, calls) => {
    const { props } = dashboard({}, vault);
    const card = document.querySelector('[data-device-id="100000003"]') as HTMLElement;
    fireEvent.click(within(card).getByLabelText('Renomear apelido'));
    const input = within(card).getByLabelText('Novo apelido');
    fireEvent.change(input, { target: { value: text } });
    fireEvent.keyDown(input, { key });
    fireEvent.blur(input);
    expect((props.onRenamePeer as ReturnType<typeof vi.fn>).mock.calls).toEqual(calls);
  });
});

describe('this device', () => {
  it.each([
    ['Enter with a new name', 'Casa', 'Enter', ['Casa']],
    ['blur with blanks around', '  Casa  ', 'blur', ['Casa']],
    ['an empty name', '   ', 'Enter', []],
    ['the same name', 'Estação Central', 'Enter', []],
    ['Escape', 'Casa', 'Escape', []],
  ])('renaming with %s', (_name, text, how, calls) => {
    const { props } = dashboard();
    fireEvent.click(screen.getByText('Estação Central'));
    const input = screen.getByLabelText('Nome deste posto de trabalho');
    fireEvent.change(input, { target: { value: text } });
    if (how === 'blur') fireEvent.blur(input);
    else fireEvent.keyDown(input, { key: how });
    expect((props.onUpdateAlias as ReturnType<typeof vi.fn>).mock.calls.map(([alias]) => alias)).toEqual(calls);
    expect(screen.getByText('Estação Central')).toBeTruthy();
  });

  it('shows the formatted code and the password button by the vault', () => {
    dashboard({}, sampleVault({ hasPassword: true, trustedControllers: [trustedController('k', '100000009')] }));
    expect(screen.getByText('482 193 704')).toBeTruthy();
    expect(screen.getByText('Alterar Senha Autônoma')).toBeTruthy();
    expect(screen.getByText('Ativa').className).toContain('is-ok');
  });

  it.each([
    ['Permitir acesso automático de confiáveis', { alwaysAllowTrusted: false }],
    ['Habilitar senha para acesso autônomo', { unattendedEnabled: false }],
    ['Minimizar para bandeja ao fechar janela', { minimizeToTray: false }],
  ])('the switch "%s" patches the vault', (label, patch) => {
    const { props } = dashboard();
    fireEvent.click(screen.getByRole('switch', { name: label }));
    expect(props.onUpdateVault).toHaveBeenCalledWith(patch);
  });
});

describe('the banners', () => {
  it.each([
    ['no status', null, false, []],
    ['allowed', { allowed: true }, false, []],
    ['missing', { allowed: false, message: 'Sem regras de entrada' }, false, ['Permissão do Firewall do Windows pendente', 'Sem regras de entrada', 'Permitir no Firewall']],
    ['missing, requesting', { allowed: false, message: '' }, true, ['Solicitando...']],
  ])('firewall %s', (_name, firewallStatus, firewallBusy, texts) => {
    dashboard({ firewallStatus, firewallBusy });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
    if (texts.length === 0) expect(screen.queryByText('Permissão do Firewall do Windows pendente')).toBeNull();
  });

  it.each([
    ['with a changelog', { updateAvailable: true, latest: { version: '1.4.0', changelog: 'Correções' }, message: 'm' }, false, ['Atualização disponível: v1.4.0', 'Correções', 'Atualizar Agora']],
    ['without one: the message', { updateAvailable: true, latest: { version: '1.4.0' }, message: 'Nova versão pronta' }, false, ['Nova versão pronta']],
    ['while applying', { updateAvailable: true, latest: { version: '1.4.0' } }, true, ['A aplicar atualização...']],
  ])('update %s', (_name, updateStatus, updateBusy, texts) => {
    dashboard({ updateStatus, updateBusy });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
  });
});

describe('the incoming-session panel', () => {
  const controller = (peerId: string, mouse: boolean, keyboard: boolean) => ({
    peerId,
    controllerAlias: `Controlador ${peerId}`,
    controllerDeviceId: '555666777',
    permissions: { mouse, keyboard, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false },
  });

  it.each([
    ['mouse allowed', true, true, 'Desativar mouse remoto', { mouse: false }],
    ['mouse off', false, true, 'Permitir mouse remoto', { mouse: true }],
    ['keyboard allowed', true, true, 'Desativar teclado remoto', { keyboard: false }],
    ['keyboard off', true, false, 'Permitir teclado remoto', { keyboard: true }],
  ])('%s: the button inverts it', (_name, mouse, keyboard, label, patch) => {
    const onUpdatePermissions = vi.fn();
    render(
      <IncomingSessionPanel controllers={[controller('p1', mouse, keyboard)]} privacyActive={false} onUpdatePermissions={onUpdatePermissions} onTogglePrivacy={vi.fn()} onDisconnect={vi.fn()} />,
    );
    fireEvent.click(screen.getByLabelText(label));
    expect(onUpdatePermissions).toHaveBeenCalledWith('p1', patch);
  });

  it('disappears with the last controller', () => {
    const props = { privacyActive: true, onUpdatePermissions: vi.fn(), onTogglePrivacy: vi.fn(), onDisconnect: vi.fn() };
    const view = render(<IncomingSessionPanel controllers={[controller('p1', true, true)]} {...props} />);
    expect(screen.getByRole('region', { name: 'Sessões recebidas ativas' })).toBeTruthy();
    expect(screen.getByLabelText('Alternar tela preta de privacidade local').className).toContain('is-warn');
    fireEvent.click(screen.getByLabelText('Desconectar'));
    expect(props.onDisconnect).toHaveBeenCalledWith('p1');
    view.rerender(<IncomingSessionPanel controllers={[]} {...props} />);
    expect(screen.queryByRole('region', { name: 'Sessões recebidas ativas' })).toBeNull();
  });
});
