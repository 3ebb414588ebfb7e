// The home tab: banners, the address bar, this device's panel and the directory of
// known devices. Only form and edit state live here; every change goes through the
// callbacks.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { formatHostCode } from '../core/identity';
import type { AppStartupState } from '../session/session_controller';
import type { DeviceVaultView, LanDiscoveredPeer, VaultPatch } from '../session/device_records';
import { errorText } from '../session/session_values';
import {
  Check,
  Copy,
  FolderOpen,
  KeyRound,
  Monitor,
  Pencil,
  Power,
  Shield,
  ShieldCheck,
  Star,
  Trash,
  TriangleExclamationPoint,
  CloudUpload,
  Wifi,
} from '../shell/icons';
import {
  addressHasDigit,
  aliasCommit,
  checkAddress,
  directoryEntries,
  filterEntries,
  filterLabels,
  wakeMac,
  type ConnectMode,
  type DirectoryEntry,
  type DirectoryFilter,
} from './dashboard_model';
import { IconButton } from './icon_button';
import type { FirewallStatus, UpdateStatus } from './root_duties';
import { SwitchRow } from './switch_row';
import { Tooltip } from './tooltip';

export const COPIED_MARK_MS = 1800;

export interface DashboardProps {
  vault: DeviceVaultView;
  startupState: Pick<AppStartupState, 'autostartEnabled'>;
  lanPeers: readonly Pick<LanDiscoveredPeer, 'deviceId' | 'alias' | 'ip'>[];
  firewallStatus: FirewallStatus | null;
  firewallBusy: boolean;
  updateStatus: UpdateStatus | null;
  updateBusy: boolean;
  wolPendingDeviceIds: Readonly<Record<string, boolean>>;
  onConnect: (code: string, mode: ConnectMode, trustDevice: boolean, preferredAlias?: string) => Promise<unknown>;
  onCopyCode: () => unknown;
  onUpdateAlias: (alias: string) => unknown;
  onToggleAutostart: (enabled: boolean) => unknown;
  onUpdateVault: (patch: VaultPatch) => unknown;
  onOpenPassword: () => void;
  onOpenTrusted: () => void;
  onToggleFavorite: (deviceId: string) => unknown;
  onRenamePeer: (deviceId: string, alias: string) => unknown;
  onRemovePeer: (deviceId: string) => unknown;
  onRequestFirewall?: () => unknown;
  onApplyUpdate?: () => unknown;
  onWakePeer?: (deviceId: string, connectWhenUp: boolean) => unknown;
}

function Banners({ firewallStatus, firewallBusy, updateStatus, updateBusy, onRequestFirewall, onApplyUpdate }: DashboardProps) {
  const latest = updateStatus?.updateAvailable === true ? updateStatus.latest : null;
  return (
    <>
      {firewallStatus !== null && !firewallStatus.allowed ? (
        <div className="qvx-banner is-warn" role="status">
          <TriangleExclamationPoint size={18} />
          <div className="qvx-banner-text">
            <strong>Permissão do Firewall do Windows pendente</strong>
            <span>{firewallStatus.message}</span>
          </div>
          {onRequestFirewall ? (
            <button type="button" className="btn btn-secondary btn-sm" disabled={firewallBusy} onClick={() => void onRequestFirewall()}>
              {firewallBusy ? 'Solicitando...' : 'Permitir no Firewall'}
            </button>
          ) : null}
        </div>
      ) : null}
      {latest !== null && latest !== undefined && typeof latest === 'object' ? (
        <div className="qvx-banner is-update" role="status">
          <CloudUpload size={18} />
          <div className="qvx-banner-text">
            <strong>Atualização disponível: v{latest.version}</strong>
            <span>{latest.changelog || updateStatus?.message}</span>
          </div>
          {onApplyUpdate ? (
            <button type="button" className="btn btn-primary btn-sm" disabled={updateBusy} onClick={() => void onApplyUpdate()}>
              {updateBusy ? 'A aplicar atualização...' : 'Atualizar Agora'}
            </button>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

function AddressBar({ onConnect }: Pick<DashboardProps, 'onConnect'>) {
  const [address, setAddress] = useState('');
  const [trustRequested, setTrustRequested] = useState(true);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState('');
  const disabled = connecting || !addressHasDigit(address);

  const connect = async (mode: ConnectMode) => {
    setError('');
    const checked = checkAddress(address);
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    setConnecting(true);
    try {
      await onConnect(checked.digits, mode, trustRequested);
      setAddress('');
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setConnecting(false);
    }
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!disabled) void connect('desktop');
  };

  return (
    <section className="qvx-remote-bar">
      <div>
        <h2 className="qvx-remote-bar-title">Outro Posto de Trabalho</h2>
        <div className="qvx-trusted-sub">Digite o endereço de 9 dígitos para iniciar uma área de trabalho remota ou transferência de arquivos</div>
      </div>
      <form className="qvx-remote-form" onSubmit={submit}>
        <div className="qvx-address-input-wrap">
          <Monitor size={17} className="qvx-address-icon" />
          <input
            className="qvx-address-input"
            value={address}
            placeholder="Digite o ID remoto (ex: 482 193 704)"
            onChange={(event) => {
              setAddress(event.target.value);
              setError('');
            }}
          />
        </div>
        <div className="qvx-connect-buttons">
          <button type="submit" className="btn btn-primary qvx-connect-primary" disabled={disabled}>
            Conectar
          </button>
          <Tooltip content="Abrir somente Gerenciador de Arquivos">
            <button type="button" className="btn btn-secondary" disabled={disabled} onClick={() => void connect('files')}>
              Arquivos
            </button>
          </Tooltip>
          <Tooltip content="Conectar somente em modo visualização">
            <button type="button" className="btn btn-secondary" disabled={disabled} onClick={() => void connect('view')}>
              Só Ver
            </button>
          </Tooltip>
        </div>
      </form>
      <div className="qvx-remote-bar-footer">
        <label className="qvx-inline-check">
          <input type="checkbox" checked={trustRequested} onChange={(event) => setTrustRequested(event.target.checked)} />
          Solicitar confiança permanente na autenticação primária (para futuros acessos automáticos)
        </label>
        {error !== '' ? <span className="qvx-inline-error">{error}</span> : null}
      </div>
    </section>
  );
}

// An input that renames: Enter or leaving it commits the draft, Escape abandons it.
function RenameInput({ initial, label, onCommit, onCancel }: { initial: string; label: string; onCommit: (draft: string) => void; onCancel: () => void }) {
  const [draft, setDraft] = useState(initial);
  const finished = useRef(false);
  const finish = (commit: boolean) => {
    if (finished.current) return;
    finished.current = true;
    if (commit) onCommit(draft);
    else onCancel();
  };
  return (
    <input
      className="qvx-alias-input"
      autoFocus
      aria-label={label}
      value={draft}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key === 'Enter') finish(true);
        if (event.key === 'Escape') finish(false);
      }}
    />
  );
}

function AliasEditor({ alias, onUpdateAlias }: { alias: string; onUpdateAlias: (alias: string) => unknown }) {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return (
      <RenameInput
        initial={alias}
        label="Nome deste posto de trabalho"
        onCommit={(draft) => {
          const next = aliasCommit(draft, alias);
          if (next !== null) void onUpdateAlias(next);
          setEditing(false);
        }}
        onCancel={() => setEditing(false)}
      />
    );
  }
  return (
    <Tooltip content="Clique para renomear este posto de trabalho">
      <button type="button" className="qvx-alias-trigger" onClick={() => setEditing(true)}>
        {alias}
      </button>
    </Tooltip>
  );
}

function LocalPanel(props: DashboardProps) {
  const { vault, startupState, updateStatus } = props;
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = () => {
    void props.onCopyCode();
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), COPIED_MARK_MS);
  };
  return (
    <aside className="qvx-local-panel">
      <div className="qvx-panel-header">
        <Monitor size={16} className="qvx-accent-icon" />
        Este Posto de Trabalho
        {updateStatus?.isPortable === true ? <span className="qvx-badge">Portátil</span> : null}
      </div>
      <div className="qvx-id-hero">
        <span className="qvx-id-caption">Seu Endereço Pexolan</span>
        <div className="qvx-id-row">
          <span className="qvx-id-digits">{formatHostCode(vault.deviceId)}</span>
          <IconButton tooltip="Copiar endereço de 9 dígitos" className="qvx-copy-btn" onClick={copy}>
            {copied ? <Check size={16} /> : <Copy size={16} />}
          </IconButton>
        </div>
        <div className="qvx-alias-row">
          <Pencil size={12} />
          <AliasEditor alias={vault.alias} onUpdateAlias={props.onUpdateAlias} />
        </div>
      </div>
      <div className="qvx-quick-security">
        <div className="qvx-id-caption">Acesso Autônomo &amp; Inicialização</div>
        <SwitchRow
          label="Iniciar minimizado com o Windows"
          explanation="Abre silenciosamente na bandeja ao fazer login no Windows"
          checked={startupState.autostartEnabled}
          onChange={props.onToggleAutostart}
        />
        <SwitchRow
          label="Permitir acesso automático de confiáveis"
          explanation="Autoriza dispositivos já autenticados na 1ª vez sem interação"
          checked={vault.alwaysAllowTrusted}
          onChange={(value) => props.onUpdateVault({ alwaysAllowTrusted: value })}
        />
        <SwitchRow
          label="Habilitar senha para acesso autônomo"
          explanation="Autenticação primária via senha sem precisar clicar no host"
          checked={vault.unattendedEnabled}
          onChange={(value) => props.onUpdateVault({ unattendedEnabled: value })}
        />
        <SwitchRow
          label="Minimizar para bandeja ao fechar janela"
          explanation="Mantém o host acessível pelo ID quando clicar em Fechar"
          checked={vault.minimizeToTray}
          onChange={(value) => props.onUpdateVault({ minimizeToTray: value })}
        />
      </div>
      <div className="qvx-panel-actions">
        <button type="button" className="btn btn-secondary qvx-full-btn" onClick={props.onOpenPassword}>
          <KeyRound size={14} />
          {vault.hasPassword ? 'Alterar Senha Autônoma' : 'Definir Senha Autônoma'}
          {vault.hasPassword ? <span className="qvx-badge is-ok">Ativa</span> : <span className="qvx-badge">Opcional</span>}
        </button>
        <button type="button" className="btn btn-secondary qvx-full-btn" onClick={props.onOpenTrusted}>
          <Shield size={14} />
          Dispositivos Confiáveis
          <span className="qvx-badge">{vault.trustedControllers.length}</span>
        </button>
      </div>
    </aside>
  );
}

interface PeerCardProps {
  entry: DirectoryEntry;
  pending: boolean;
  connectAfterWake: boolean;
  props: DashboardProps;
}

function PeerCard({ entry, pending, connectAfterWake, props }: PeerCardProps) {
  const [renaming, setRenaming] = useState(false);
  const connect = (mode: ConnectMode) => void props.onConnect(entry.deviceId, mode, true, entry.alias).catch(() => undefined);
  const mac = wakeMac(entry, props.onWakePeer !== undefined);
  return (
    <div className="qvx-peer-card" data-device-id={entry.deviceId} onDoubleClick={() => connect('desktop')}>
      <div className="qvx-peer-card-top">
        <div className={entry.isLan ? 'qvx-peer-screen-thumb is-online' : 'qvx-peer-screen-thumb'}>
          <Monitor size={18} />
          {entry.isLan ? <span className="qvx-lan-tag">LAN</span> : null}
          {entry.isTrusted ? (
            <Tooltip content="Dispositivo confiável autenticado">
              <span className="qvx-trust-tag">
                <ShieldCheck size={11} />
              </span>
            </Tooltip>
          ) : null}
        </div>
        <div className="qvx-peer-card-body">
          {renaming ? (
            <RenameInput
              initial={entry.alias}
              label="Novo apelido"
              onCommit={(draft) => {
                setRenaming(false);
                void props.onRenamePeer(entry.deviceId, draft);
              }}
              onCancel={() => setRenaming(false)}
            />
          ) : (
            <span className="qvx-peer-id-line">{entry.alias}</span>
          )}
          <span className="qvx-peer-ip-line">{formatHostCode(entry.deviceId)}</span>
          {entry.ip ? <span className="qvx-peer-ip-line">IP LAN: {entry.ip}</span> : null}
        </div>
        {entry.recent !== null ? (
          <div className="qvx-peer-card-actions">
            <IconButton
              tooltip={entry.favorite ? 'Remover dos favoritos' : 'Marcar como favorito'}
              className={entry.favorite ? 'qvx-star-btn is-fav' : 'qvx-star-btn'}
              onClick={() => void props.onToggleFavorite(entry.deviceId)}
            >
              <Star size={13} fill={entry.favorite ? 'currentColor' : 'none'} />
            </IconButton>
            <IconButton
              tooltip="Renomear apelido"
              className="qvx-mini-icon"
              onClick={() => setRenaming(true)}
            >
              <Pencil size={13} />
            </IconButton>
            <IconButton tooltip="Remover do histórico" className="qvx-mini-icon" onClick={() => void props.onRemovePeer(entry.deviceId)}>
              <Trash size={13} />
            </IconButton>
          </div>
        ) : null}
      </div>
      <div className="qvx-peer-card-footer">
        <IconButton tooltip="Abrir Gerenciador de Arquivos" className="qvx-mini-icon" onClick={() => connect('files')}>
          <FolderOpen size={14} />
        </IconButton>
        {mac !== null ? (
          <Tooltip content={`Enviar pacote Wake-on-LAN para MAC ${mac}`}>
            <button
              type="button"
              className="btn btn-secondary btn-sm qvx-card-connect"
              disabled={pending}
              onClick={() => void props.onWakePeer?.(entry.deviceId, connectAfterWake)}
            >
              <Power size={13} />
              {pending ? 'Ligando...' : 'Ligar (WoL)'}
            </button>
          </Tooltip>
        ) : (
          <button type="button" className="btn btn-primary btn-sm qvx-card-connect" onClick={() => connect('desktop')}>
            Conectar
          </button>
        )}
      </div>
    </div>
  );
}

function Directory(props: DashboardProps) {
  const [filter, setFilter] = useState<DirectoryFilter>('all');
  const [connectAfterWake, setConnectAfterWake] = useState(true);
  const entries = filterEntries(directoryEntries(props.vault, props.lanPeers), filter);
  return (
    <section className="qvx-directory-panel">
      <div className="qvx-directory-header">
        <div className="qvx-filter-pills" role="group" aria-label="Filtro de dispositivos">
          {filterLabels(props.lanPeers.length).map(([value, label]) => (
            <button
              key={value}
              type="button"
              className={filter === value ? 'qvx-filter-pill is-active' : 'qvx-filter-pill'}
              aria-pressed={filter === value}
              onClick={() => setFilter(value)}
            >
              {value === 'lan' ? <Wifi size={11} /> : null} {label}
            </button>
          ))}
        </div>
        <label className="qvx-inline-check">
          <input type="checkbox" checked={connectAfterWake} onChange={(event) => setConnectAfterWake(event.target.checked)} />
          Conectar assim que ligar (WoL)
        </label>
      </div>
      {entries.length === 0 ? (
        <div className="qvx-directory-empty">
          <h3>Nenhum posto de trabalho nesta lista ainda</h3>
          <p>
            Digite um endereço Pexolan de 9 dígitos acima ou abra o Pexolan em outro computador na mesma rede local para que ele apareça
            automaticamente aqui.
          </p>
        </div>
      ) : (
        <div className="qvx-peer-grid">
          {entries.map((entry) => (
            <PeerCard
              key={entry.deviceId}
              entry={entry}
              pending={props.wolPendingDeviceIds[entry.deviceId] === true}
              connectAfterWake={connectAfterWake}
              props={props}
            />
          ))}
        </div>
      )}
    </section>
  );
}

export function Dashboard(props: DashboardProps) {
  return (
    <div className="qvx-dashboard">
      <Banners {...props} />
      <AddressBar onConnect={props.onConnect} />
      <div className="qvx-dashboard-columns">
        <LocalPanel {...props} />
        <Directory {...props} />
      </div>
    </div>
  );
}
