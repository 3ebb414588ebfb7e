// The settings dialog: general and start-up, security and trust, video, network
// relays and TURN, updates with firewall and service. Vault switches act at once;
// the network section saves only on its apply button; the service status is asked
// each time the updates section is opened.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { EncoderPreference, StateStore } from '../core/state_store';
import { showToast } from '../core/toasts';
import { defaultRendezvousServers, loadRendezvousServers, saveRendezvousServers } from '../rooms/relay_preferences';
import type { DeviceVaultView, VaultPatch } from '../session/device_records';
import type { AppStartupState } from '../session/session_controller';
import { errorText } from '../session/session_values';
import { Cpu, CloudUpload, Globe, Network, Settings, Shield, ShieldCheck, SlidersHorizontal } from '../shell/icons';
import { Modal, type CloseRequest } from './modal';
import type { FirewallStatus, NativeCommands, UpdateStatus } from './root_duties';
import { offeredVersion } from './root_duties';
import {
  SETTINGS_SECTIONS,
  serviceStatusOf,
  serviceTexts,
  turnFormOf,
  turnSettingsOf,
  updaterFormOf,
  withMqttRelays,
  type ServiceStatus,
  type SettingsSection,
  type TurnForm,
  type UpdaterForm,
} from './settings_model';
import { SwitchList } from './switch_row';

const OK_COLOUR = '#22c55e';
const PENDING_COLOUR = '#f59e0b';

export interface SettingsDialogProps {
  vault: Pick<
    DeviceVaultView,
    'minimizeToTray' | 'lanDiscoverable' | 'alwaysAllowTrusted' | 'autoTrustOnPassword' | 'requirePasswordForTrusted' | 'trustedControllers'
  >;
  startupState: Pick<AppStartupState, 'autostartEnabled'>;
  firewallStatus: FirewallStatus | null;
  firewallBusy: boolean;
  updateStatus: UpdateStatus | null;
  updateBusy: boolean;
  store: StateStore;
  native: NativeCommands;
  onUpdateVault: (patch: VaultPatch) => unknown;
  onToggleAutostart: (enabled: boolean) => unknown;
  onOpenPassword: () => void;
  onOpenTrusted: () => void;
  onRefreshFirewall: () => unknown;
  onRequestFirewall: () => unknown;
  onCheckUpdates: () => unknown;
  onApplyUpdate: () => unknown;
  // The network settings were saved: the rooms take them up.
  onNetworkApplied: () => unknown;
  onClose: () => void;
}

const SECTION_ICONS: Record<SettingsSection, ReactNode> = {
  general: <SlidersHorizontal size={15} />,
  security: <Shield size={15} />,
  video: <Cpu size={15} />,
  network: <Globe size={15} />,
  updates: <CloudUpload size={15} />,
};

function useStoreValue<T>(store: StateStore, read: () => T): T {
  const [value, setValue] = useState(read);
  useEffect(() => store.subscribe(() => setValue(read)), [store]); // eslint-disable-line react-hooks/exhaustive-deps
  return value;
}

function GeneralSection({ props }: { props: SettingsDialogProps }) {
  const animations = useStoreValue(props.store, () => props.store.animationsEnabled);
  const autostartExplanation = (
    <>
      Adiciona Pexolan na inicialização do usuário (<code>--minimized</code>) direto na bandeja do sistema.
    </>
  );
  return (
    <SwitchList
      rows={[
        { label: 'Iniciar minimizado automaticamente com o Windows', explanation: autostartExplanation, checked: props.startupState.autostartEnabled, onChange: props.onToggleAutostart },
        {
          label: 'Minimizar para a bandeja ao clicar em Fechar (X)',
          explanation: 'Mantém o agente ativo em segundo plano para receber acessos remotos a qualquer hora.',
          checked: props.vault.minimizeToTray,
          onChange: (value) => props.onUpdateVault({ minimizeToTray: value }),
        },
        {
          label: 'Descoberta automática na rede local (LAN)',
          explanation: 'Anuncia este dispositivo via UDP na porta 49155 para outros computadores Pexolan da mesma rede.',
          checked: props.vault.lanDiscoverable,
          onChange: (value) => props.onUpdateVault({ lanDiscoverable: value }),
        },
        {
          label: 'Animações de interface',
          explanation: 'Ativa transições suaves em abas e janelas.',
          checked: animations,
          onChange: (value) => props.store.saveAppearancePreferences({ animations: value }),
        },
      ]}
    />
  );
}

// Its two buttons hand over to the password and trusted devices dialogs, which the
// root shows in this dialog's place.
function SecuritySection({ props }: { props: SettingsDialogProps }) {
  const rows: ['alwaysAllowTrusted' | 'autoTrustOnPassword' | 'requirePasswordForTrusted', string, string][] = [
    ['alwaysAllowTrusted', 'Sempre permitir acesso de dispositivos confiáveis', 'Após a primeira autenticação, controladores confiáveis conectam direto sem prompt manual.'],
    ['autoTrustOnPassword', 'Confiar automaticamente ao acertar a senha autônoma', 'Vincula a chave pública ECDSA do controlador no primeiro acesso bem-sucedido por senha.'],
    ['requirePasswordForTrusted', 'Exigir senha mesmo para dispositivos confiáveis', 'Camada extra para exigir senha autônoma em toda nova sessão mesmo após já ter sido autorizado.'],
  ];
  return (
    <>
      <SwitchList
        rows={rows.map(([key, label, explanation]) => ({
          label,
          explanation,
          checked: props.vault[key],
          onChange: (value: boolean) => props.onUpdateVault({ [key]: value }),
        }))}
      />
      <div className="qvx-settings-buttons">
        <button type="button" className="btn btn-secondary" onClick={props.onOpenPassword}>
          Configurar Senha Autônoma
        </button>
        <button type="button" className="btn btn-secondary" onClick={props.onOpenTrusted}>
          Gerenciar Dispositivos Confiáveis ({props.vault.trustedControllers.length})
        </button>
      </div>
    </>
  );
}

function VideoSection({ store }: { store: StateStore }) {
  const encoder = useStoreValue(store, () => store.encoderPreference);
  return (
    <>
      <div className="qvx-info-callout">
        O Pexolan utiliza captura nativa DXGI Desktop Duplication / Windows Graphics Capture e transporte H.264 RTP nativo de baixíssima latência.
      </div>
      <label className="qvx-field">
        Preferência de Codificador H.264
        <select value={encoder} onChange={(event) => store.saveEncoder(event.target.value as EncoderPreference)}>
          <option value="auto">Automático (Media Foundation GPU / Hardware)</option>
          <option value="nvenc">Forçar NVIDIA NVENC Hardware</option>
          <option value="generic">Compatibilidade / Genérico WebRTC</option>
        </select>
      </label>
    </>
  );
}

function NetworkSection({ store, close, onApplied }: { store: StateStore; close: CloseRequest; onApplied: () => unknown }) {
  const [turn, setTurn] = useState<TurnForm>(() => turnFormOf(store.getTurnConfig()));
  const [mqttText, setMqttText] = useState(() => loadRendezvousServers().mqtt.map((entry) => entry.url).join('\n'));
  const placeholder = defaultRendezvousServers().mqtt.map((entry) => entry.url).join('\n');
  const edit = (patch: Partial<TurnForm>) => setTurn((form) => ({ ...form, ...patch }));

  const apply = async () => {
    try {
      await store.saveTurnSettings(turnSettingsOf(turn));
    } catch (error) {
      showToast(errorText(error), undefined, 'error');
    }
    const relays = withMqttRelays(loadRendezvousServers(), mqttText);
    if (relays !== null) {
      try {
        saveRendezvousServers(relays);
      } catch (error) {
        showToast(errorText(error), undefined, 'error');
        onApplied();
        return;
      }
    }
    onApplied();
    close();
  };

  return (
    <>
      <label className="qvx-field">
        Brokers WebSocket MQTT de sinalização P2P
        <textarea rows={3} value={mqttText} placeholder={placeholder} onChange={(event) => setMqttText(event.target.value)} />
      </label>
      <SwitchList
        rows={[
          {
            label: 'Usar fallback automático TURN quando NAT bloquear P2P',
            explanation: 'Melhora taxa de conexão atrás de CGNAT ou firewalls corporativos restritivos.',
            checked: turn.fallbackEnabled,
            onChange: (value) => edit({ fallbackEnabled: value }),
          },
          {
            label: 'Usar servidor TURN próprio (Coturn)',
            explanation: 'Permite apontar seu próprio servidor TURN/TURNS em infraestrutura privada.',
            checked: turn.enabled,
            onChange: (value) => edit({ enabled: value }),
          },
        ]}
      />
      {turn.enabled ? (
        <>
          <label className="qvx-field">
            URL do servidor TURN (uma por linha, ex: turn:turn.exemplo.com.br:3478)
            <input value={turn.url} onChange={(event) => edit({ url: event.target.value })} />
          </label>
          <div className="qvx-two-col">
            <label className="qvx-field">
              Usuário TURN
              <input value={turn.username} onChange={(event) => edit({ username: event.target.value })} />
            </label>
            <label className="qvx-field">
              Credencial / Senha
              <input type="password" value={turn.credential} onChange={(event) => edit({ credential: event.target.value })} />
            </label>
          </div>
          <label className="qvx-inline-check">
            <input type="checkbox" checked={turn.forceRelay} onChange={(event) => edit({ forceRelay: event.target.checked })} />
            Forçar tráfego 100% via relay (ocultar IP direto)
          </label>
        </>
      ) : null}
      <div className="qvx-settings-buttons">
        <button type="button" className="btn btn-primary" onClick={() => void apply()}>
          <Network size={14} />
          Aplicar configurações de rede
        </button>
      </div>
    </>
  );
}

function StatusBox({ title, ok, state, text, children }: { title: string; ok: boolean; state: string; text: string; children: ReactNode }) {
  const colour = ok ? OK_COLOUR : PENDING_COLOUR;
  return (
    <div className="qvx-info-callout qvx-settings-box">
      <div className="qvx-trusted-title">
        <ShieldCheck size={16} color={colour} />
        {title}
        <span style={{ color: colour }}>{state}</span>
      </div>
      <div className="qvx-trusted-sub">{text}</div>
      <div className="qvx-settings-buttons">{children}</div>
    </div>
  );
}

function UpdatesSection({ props, service, serviceBusy, onService }: { props: SettingsDialogProps; service: ServiceStatus | null; serviceBusy: boolean; onService: (command: 'install_windows_service' | 'uninstall_windows_service') => void }) {
  const { firewallStatus, firewallBusy, updateStatus, updateBusy } = props;
  const [form, setForm] = useState<UpdaterForm>(() => updaterFormOf(updateStatus));
  useEffect(() => setForm(updaterFormOf(updateStatus)), [updateStatus]);
  const edit = (patch: Partial<UpdaterForm>) => setForm((current) => ({ ...current, ...patch }));
  const allowed = firewallStatus?.allowed === true;
  const texts = serviceTexts(service, serviceBusy);
  const latest = offeredVersion(updateStatus);

  const save = async () => {
    if (!props.native.inShell()) return;
    try {
      await props.native.invoke('set_updater_config', { ...form });
      void props.onCheckUpdates();
      showToast('Configurações de atualização salvas.', undefined, 'success');
    } catch (error) {
      showToast(errorText(error), undefined, 'error');
    }
  };

  return (
    <>
      <StatusBox
        title="Firewall do Windows"
        ok={allowed}
        state={allowed ? 'Liberado (Entrada e Saída)' : 'Pendente'}
        text={firewallStatus?.message || 'Verifique se o Pexolan possui regras liberadas no Firewall do Windows.'}
      >
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void props.onRefreshFirewall()}>
          Verificar
        </button>
        {!allowed ? (
          <button type="button" className="btn btn-primary btn-sm" disabled={firewallBusy} onClick={() => void props.onRequestFirewall()}>
            {firewallBusy ? 'Solicitando...' : 'Solicitar Permissões'}
          </button>
        ) : null}
      </StatusBox>
      <StatusBox
        title="Serviço do Windows (Acesso Pré-Login / Winlogon)"
        ok={texts.ok}
        state={texts.state}
        text={service?.message || 'Registra o Pexolan como serviço LocalSystem para capturar a tela de login do Windows e UAC.'}
      >
        <button type="button" className="btn btn-secondary btn-sm" disabled={serviceBusy} onClick={() => onService('install_windows_service')}>
          {texts.main}
        </button>
        {service?.installed === true ? (
          <button type="button" className="btn btn-danger btn-sm" disabled={serviceBusy} onClick={() => onService('uninstall_windows_service')}>
            Remover Serviço
          </button>
        ) : null}
      </StatusBox>
      <div className="qvx-info-callout qvx-settings-box">
        <div className="qvx-trusted-title">
          <CloudUpload size={16} />
          Atualização Automática Local
          <span className="qvx-id-chip">Versão atual: v{updateStatus?.currentVersion || '1.2.3'}</span>
        </div>
        <div className="qvx-trusted-sub">{updateStatus?.message || 'Monitora o manifesto version.json no servidor web ou na rede local.'}</div>
        <label className="qvx-field">
          IP / Hostname do Servidor de Atualizações LAN (opcional, fallback secundário)
          <input value={form.hostUrl} placeholder="192.168.0.10 ou http://192.168.0.10:49156" onChange={(event) => edit({ hostUrl: event.target.value })} />
        </label>
        <label className="qvx-field">
          Endpoint Externo / Servidor Web (prioritário)
          <input value={form.externalUrl} placeholder={updaterFormOf(null).externalUrl} onChange={(event) => edit({ externalUrl: event.target.value })} />
        </label>
        <label className="qvx-field">
          Pasta local de builds (para servir version.json na porta {updateStatus?.hostServerPort ?? 49156})
          <input value={form.updateDir} placeholder="C:\Builds\Pexolan" onChange={(event) => edit({ updateDir: event.target.value })} />
        </label>
        <label className="qvx-inline-check">
          <input type="checkbox" checked={form.hostServerEnabled} onChange={(event) => edit({ hostServerEnabled: event.target.checked })} />
          Ativar micro-servidor HTTP de atualizações LAN nesta máquina (porta 49156)
        </label>
        <label className="qvx-inline-check">
          <input type="checkbox" checked={form.autoCheck} onChange={(event) => edit({ autoCheck: event.target.checked })} />
          Verificar atualizações automaticamente ao iniciar
        </label>
        <label className="qvx-inline-check">
          <input type="checkbox" checked={form.autoInstall} onChange={(event) => edit({ autoInstall: event.target.checked })} />
          Instalar automaticamente quando houver nova versão
        </label>
        <div className="qvx-settings-buttons">
          <button type="button" className="btn btn-primary btn-sm" onClick={() => void save()}>
            Salvar e Verificar
          </button>
          {latest !== null && latest !== '' ? (
            <button type="button" className="btn btn-secondary btn-sm" disabled={updateBusy} onClick={() => void props.onApplyUpdate()}>
              {updateBusy ? 'A aplicar atualização...' : `Atualizar para v${latest}`}
            </button>
          ) : null}
        </div>
      </div>
    </>
  );
}

export function SettingsDialog(props: SettingsDialogProps) {
  const [section, setSection] = useState<SettingsSection>('general');
  const [service, setService] = useState<ServiceStatus | null>(null);
  const [serviceBusy, setServiceBusy] = useState(false);
  const closeRequest = useRef<CloseRequest>(() => undefined);

  const open = (next: SettingsSection) => {
    setSection(next);
    if (next !== 'updates' || !props.native.inShell()) return;
    props.native.invoke('get_windows_service_status', {}).then(
      (answer) => {
        const status = serviceStatusOf(answer);
        if (status !== null) setService(status);
      },
      () => undefined,
    );
  };
  const runService = async (command: 'install_windows_service' | 'uninstall_windows_service') => {
    if (!props.native.inShell() || serviceBusy) return;
    setServiceBusy(true);
    try {
      const status = serviceStatusOf(await props.native.invoke(command, {}));
      if (status !== null) setService(status);
      if (status?.message) showToast(status.message, undefined, 'info');
    } catch (error) {
      showToast(errorText(error), undefined, 'error');
    } finally {
      setServiceBusy(false);
    }
  };

  return (
    <Modal
      className="qvx-settings-modal"
      title="Configurações do Pexolan"
      subtitle="Inicialização com Windows, Segurança P2P, Codificador de Hardware e Rede."
      icon={<Settings size={20} />}
      onClose={props.onClose}
      footer={(close) => {
        closeRequest.current = close;
        return null;
      }}
    >
      <SettingsBody
        section={section}
        onOpen={open}
        close={() => closeRequest.current()}
        props={props}
        service={service}
        serviceBusy={serviceBusy}
        onService={(command) => void runService(command)}
      />
    </Modal>
  );
}

function SectionPane({ shown, children }: { shown: boolean; children: ReactNode }) {
  return (
    <div className="qvx-settings-section" hidden={!shown}>
      {children}
    </div>
  );
}

function SettingsBody({ section, onOpen, close, props, service, serviceBusy, onService }: { section: SettingsSection; onOpen: (s: SettingsSection) => void; close: CloseRequest; props: SettingsDialogProps; service: ServiceStatus | null; serviceBusy: boolean; onService: (command: 'install_windows_service' | 'uninstall_windows_service') => void }) {
  return (
    <div className="qvx-settings-shell">
      <nav className="qvx-settings-nav" aria-label="Seções">
        {SETTINGS_SECTIONS.map(([value, label]) => (
          <button key={value} type="button" className={section === value ? 'is-active' : undefined} aria-pressed={section === value} onClick={() => onOpen(value)}>
            {SECTION_ICONS[value]}
            {label}
          </button>
        ))}
      </nav>
      <div className="qvx-settings-body" data-section={section}>
        {/* Every section stays mounted while the dialog is open, so its form keeps
            what was typed when another section is shown. */}
        <SectionPane shown={section === 'general'}>
          <GeneralSection props={props} />
        </SectionPane>
        <SectionPane shown={section === 'security'}>
          <SecuritySection props={props} />
        </SectionPane>
        <SectionPane shown={section === 'video'}>
          <VideoSection store={props.store} />
        </SectionPane>
        <SectionPane shown={section === 'network'}>
          <NetworkSection store={props.store} close={close} onApplied={props.onNetworkApplied} />
        </SectionPane>
        <SectionPane shown={section === 'updates'}>
          <UpdatesSection props={props} service={service} serviceBusy={serviceBusy} onService={onService} />
        </SectionPane>
      </div>
    </div>
  );
}
