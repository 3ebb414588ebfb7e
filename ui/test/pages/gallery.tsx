// Test page: the style sheet's vocabulary on sample surfaces, the toast view with
// buttons that raise toasts, tooltips (one inside an element that can go full
// screen) and dialogs (plain, busy, stacked, tall, headerless, remote keyboard).
// The browser tests drive it through the buttons and window.gallery.
import { StrictMode, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import { showToast, toastStore, type ToastType } from '../../src/core/toasts';
import {
  Activity,
  Copy,
  Folder,
  File,
  Monitor,
  RefreshCw,
  Settings,
  Shield,
  Star,
  Wifi,
  X,
} from '../../src/shell/icons';
import { IconButton } from '../../src/views/icon_button';
import { Modal } from '../../src/views/modal';
import { ToastView } from '../../src/views/toast_view';
import { Tooltip } from '../../src/views/tooltip';
import { i18n } from '../../src/shell/i18n';

type DialogKind = 'plain' | 'busy' | 'stacked' | 'tall' | 'headerless' | 'remote' | 'outside';

const tooltipEvents: string[] = [];
const tabRecords: { defaultPrevented: boolean; from: string }[] = [];
window.addEventListener('keydown', (event) => {
  if (event.key === 'Tab') tabRecords.push({ defaultPrevented: event.defaultPrevented, from: (event.target as HTMLElement).id });
});

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
      <h2 style={{ margin: 0, fontSize: 13, color: 'var(--text-muted)', textTransform: 'uppercase', letterSpacing: '.06em' }}>{title}</h2>
      {children}
    </section>
  );
}

function TitleBar() {
  return (
    <header className="qvx-titlebar">
      <div className="qvx-titlebar-brand">
        <span className="qvx-logo-badge">P</span>
        <span className="qvx-brand-name">Pexolan</span>
      </div>
      <div className="qvx-tabs-strip">
        <button type="button" className="qvx-tab is-active">
          <Monitor size={14} /> Início
        </button>
        <button type="button" className="qvx-tab qvx-tab-session">
          <span className="qvx-tab-dot is-ok" />
          <span className="qvx-tab-label">Estação de trabalho do escritório central</span>
          <span className="qvx-tab-unread">3</span>
          <span className="qvx-tab-close">
            <X size={12} />
          </span>
        </button>
      </div>
      <div className="qvx-titlebar-drag-spacer" />
      <div className="qvx-titlebar-actions">
        <span className="qvx-pill qvx-pill-ready">
          <span className="qvx-status-led" /> Pronto
        </span>
        <span className="qvx-pill qvx-pill-update-avail">Atualização disponível</span>
        <span className="qvx-pill qvx-pill-version">v1.2.3</span>
        <IconButton tooltip="Configurações" className="qvx-icon-btn" id="titlebar-settings">
          <Settings size={16} />
        </IconButton>
      </div>
      <div className="qvx-window-controls">
        <button type="button" className="qvx-win-btn">
          —
        </button>
        <button type="button" className="qvx-win-btn qvx-win-close">
          <X size={14} />
        </button>
      </div>
    </header>
  );
}

function Dashboard() {
  return (
    <div className="qvx-dashboard-columns" id="dashboard-columns">
      <div className="qvx-local-panel">
        <div className="qvx-panel-header">
          <Shield size={16} className="qvx-accent-icon" /> Este dispositivo
        </div>
        <div className="qvx-id-hero">
          <span className="qvx-id-caption">Seu ID</span>
          <div className="qvx-id-row">
            <span className="qvx-id-digits">482 913 075</span>
            <button type="button" className="qvx-copy-btn">
              <Copy size={16} />
            </button>
          </div>
        </div>
        <div className="qvx-switch-row">
          Acesso não assistido <button type="button" className="qvx-mini-switch is-on" aria-label="ligado" />
        </div>
        <div className="qvx-panel-actions">
          <button type="button" className="btn btn-secondary qvx-full-btn">
            Dispositivos confiáveis
          </button>
        </div>
      </div>
      <div className="qvx-directory-panel">
        <div className="qvx-directory-header">
          <div className="qvx-panel-header">Dispositivos</div>
          <div className="qvx-filter-pills">
            <button type="button" className="qvx-filter-pill is-active">
              Todos
            </button>
            <button type="button" className="qvx-filter-pill">
              Favoritos
            </button>
          </div>
        </div>
        <div className="qvx-peer-grid">
          {['Notebook da Ana', 'Servidor de arquivos', 'Sala de reuniões'].map((name, index) => (
            <div className="qvx-peer-card" key={name}>
              <div className="qvx-peer-card-top">
                <div className={index === 1 ? 'qvx-peer-screen-thumb' : 'qvx-peer-screen-thumb is-online'}>
                  <Monitor size={18} />
                  {index === 0 ? <span className="qvx-lan-tag">LAN</span> : null}
                  {index === 2 ? <span className="qvx-trust-tag">
                    <Shield size={10} />
                  </span> : null}
                </div>
                <div className="qvx-peer-card-body">
                  <span className="qvx-peer-id-line">{name}</span>
                  <span className="qvx-peer-ip-line">{`${300 + index} 551 90${index}`}</span>
                </div>
              </div>
              <div className="qvx-peer-card-footer">
                <button type="button" className={index === 0 ? 'qvx-star-btn is-fav' : 'qvx-star-btn'}>
                  <Star size={14} />
                </button>
                <button type="button" className="btn btn-primary btn-sm qvx-card-connect">
                  Conectar
                </button>
              </div>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

function SettingsSample() {
  return (
    <div className="qvx-settings-shell" id="settings-shell" style={{ border: '1px solid var(--border-subtle)', borderRadius: 'var(--radius-lg)', background: 'var(--bg-surface)' }}>
      <nav className="qvx-settings-nav" id="settings-nav">
        <button type="button" className="is-active">
          <Settings size={14} /> Geral
        </button>
        <button type="button">
          <Shield size={14} /> Segurança
        </button>
        <button type="button">
          <Wifi size={14} /> Rede
        </button>
      </nav>
      <div className="qvx-settings-body">
        <div className="qvx-two-col">
          <label className="qvx-field">
            Nome do dispositivo
            <input defaultValue="Estação 7" />
          </label>
          <label className="qvx-field">
            Idioma
            <select defaultValue="pt-BR">
              <option value="pt-BR">Português</option>
            </select>
          </label>
        </div>
        <div className="qvx-settings-buttons">
          <button type="button" className="btn btn-primary">
            Salvar
          </button>
          <button type="button" className="btn btn-secondary">
            Cancelar
          </button>
          <button type="button" className="btn btn-danger">
            Remover
          </button>
          <button type="button" className="btn btn-primary" disabled>
            Desativado
          </button>
        </div>
      </div>
    </div>
  );
}

function SessionSample() {
  return (
    <div className="qvx-session-shell" style={{ height: 220, border: '1px solid var(--border-subtle)', borderRadius: 'var(--radius-lg)', overflow: 'hidden' }}>
      <div className="qvx-session-toolbar">
        <div className="qvx-toolbar-group">
          <button type="button" className="qvx-tb-tab is-active">
            Tela
          </button>
          <button type="button" className="qvx-tb-tab">
            Arquivos
          </button>
          <button type="button" className="qvx-mon-pill is-active">
            M1
          </button>
          <button type="button" className="qvx-mon-pill">
            M2
          </button>
        </div>
        <button type="button" className="qvx-tb-btn is-ok">
          <Activity size={14} /> Controle
        </button>
        <button type="button" className="qvx-tb-btn is-warn">
          UAC
        </button>
        <span className="qvx-session-telemetry">60 fps · 12,4 Mbps · 18 ms</span>
      </div>
      <div className="qvx-video-viewport">
        <div className="qvx-video-waiting">
          <RefreshCw size={18} className="is-spin" /> Aguardando vídeo…
        </div>
        <div className="stream-zoom-bar">
          <button type="button" className="btn-zoom-step">
            −
          </button>
          <span className="stream-zoom-badge">100%</span>
          <button type="button" className="btn-zoom-step">
            +
          </button>
        </div>
      </div>
    </div>
  );
}

function FilesAndChat() {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1fr)', gap: 12 }}>
      <div className="qvx-fm-pane">
        <div className="qvx-fm-pane-head">Este computador</div>
        <div className="qvx-fm-list">
          <div className="qvx-fm-row is-selected">
            <span className="qvx-fm-icon is-dir">
              <Folder size={15} />
            </span>
            <span className="qvx-fm-name">Documentos</span>
            <span className="qvx-fm-size">—</span>
            <span className="qvx-fm-date">12/03/2026</span>
          </div>
          <div className="qvx-fm-row">
            <span className="qvx-fm-icon">
              <File size={15} />
            </span>
            <span className="qvx-fm-name">relatorio-anual-final.pdf</span>
            <span className="qvx-fm-size">2,4 MB</span>
            <span className="qvx-fm-date">11/03/2026</span>
          </div>
        </div>
        <div className="qvx-fm-job">
          <span>Enviando</span>
          <span className="qvx-fm-name">relatorio.pdf</span>
          <div className="qvx-fm-progress-bar">
            <div className="qvx-fm-progress-fill" style={{ width: '62%' }} />
          </div>
          <span>1,5 de 2,4 MB</span>
        </div>
      </div>
      <div className="qvx-chat-panel" style={{ borderRadius: 'var(--radius-lg)', border: '1px solid var(--border-subtle)' }}>
        <div className="qvx-chat-header">Chat</div>
        <div className="qvx-chat-messages">
          <div className="qvx-chat-bubble">
            Oi! Pode ver a tela agora?
            <div className="qvx-chat-meta">Ana · 10:02</div>
          </div>
          <div className="qvx-chat-bubble is-local">
            Sim, conectando.
            <div className="qvx-chat-meta">Você · 10:03</div>
          </div>
        </div>
      </div>
    </div>
  );
}

function AuthSample() {
  return (
    <div className="qvx-auth-card">
      <div className="qvx-pulse-ring">
        <Monitor size={24} />
      </div>
      <strong>Aguardando aprovação</strong>
      <span className="qvx-auth-error">Senha incorreta.</span>
      <div className="qvx-auth-buttons">
        <button type="button" className="btn btn-secondary">
          Cancelar
        </button>
      </div>
    </div>
  );
}

const TOAST_SAMPLES: [ToastType, string][] = [
  ['success', 'Regras do Firewall adicionadas com sucesso.'],
  ['error', 'Falha ao conectar ao dispositivo.'],
  ['warning', 'A conexão está instável.'],
  ['info', 'Código copiado.'],
];

function DialogHost({ kind, onDone }: { kind: DialogKind; onDone: () => void }) {
  const [busy, setBusy] = useState(kind === 'busy');
  const [inner, setInner] = useState(false);
  const closed = (name: string) => () => {
    tooltipEvents.push(`closed ${name}`);
    onDone();
  };
  if (kind === 'headerless') {
    return (
      <Modal headerless title="Visualização" onClose={closed(kind)}>
        <p>Conteúdo sem cabeçalho.</p>
      </Modal>
    );
  }
  if (kind === 'tall') {
    return (
      <Modal title="Registro" subtitle="Muitas linhas" onClose={closed(kind)} className="qvx-modal-wide">
        <div id="tall-content">
          {Array.from({ length: 120 }, (_, i) => (
            <p key={i}>Linha {i + 1} do registro de eventos.</p>
          ))}
        </div>
      </Modal>
    );
  }
  if (kind === 'remote') {
    return (
      <Modal title="Teclado remoto" onClose={closed(kind)}>
        <button type="button" id="remote-first">
          Primeiro
        </button>
        <div data-remote-keyboard="true" tabIndex={0} id="remote-surface" style={{ marginTop: 10, padding: 20, background: 'var(--bg-input)' }}>
          Área de teclado remoto
        </div>
      </Modal>
    );
  }
  return (
    <>
      <Modal
        title={kind === 'stacked' ? 'Primeira janela' : kind === 'busy' ? 'Salvando' : 'Diálogo'}
        subtitle="Um exemplo de diálogo"
        icon={<Settings size={18} />}
        busy={busy}
        closeOnOutside={kind === 'outside'}
        onClose={closed(kind === 'stacked' ? 'first' : kind)}
        footer={(close) => (
          <div className="qvx-modal-actions">
            {kind === 'busy' ? (
              <button type="button" className="btn btn-secondary" id="end-busy" onClick={() => setBusy(false)}>
                Terminar
              </button>
            ) : null}
            {kind === 'stacked' ? (
              <button type="button" className="btn btn-secondary" id="open-inner" onClick={() => setInner(true)}>
                Abrir outra
              </button>
            ) : null}
            <button type="button" className="btn btn-primary" id="footer-close" onClick={close}>
              Fechar
            </button>
          </div>
        )}
      >
        <div className="qvx-modal-form">
          <label className="qvx-field">
            Nome
            <input id="dialog-input" defaultValue="Estação 7" data-autofocus={kind === 'plain' ? true : undefined} />
          </label>
          <div className="qvx-info-callout">Alterações valem na próxima conexão.</div>
        </div>
      </Modal>
      {inner ? (
        <Modal title="Segunda janela" onClose={() => { tooltipEvents.push('closed second'); setInner(false); }}>
          <button type="button" id="inner-button">
            Dentro
          </button>
        </Modal>
      ) : null}
    </>
  );
}

function Gallery() {
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const openers: [DialogKind, string][] = [
    ['plain', 'Diálogo'],
    ['busy', 'Diálogo ocupado'],
    ['stacked', 'Diálogos empilhados'],
    ['tall', 'Diálogo alto'],
    ['headerless', 'Sem cabeçalho'],
    ['remote', 'Teclado remoto'],
    ['outside', 'Fecha ao clicar fora'],
  ];
  return (
    <div className="qvx-app-shell">
      <TitleBar />
      <main className="qvx-main-stage" style={{ overflowY: 'auto' }} id="gallery-stage">
        <div className="qvx-dashboard" style={{ height: 'auto', overflow: 'visible' }}>
          <div className="qvx-remote-bar">
            <h1 className="qvx-remote-bar-title">Acessar outro dispositivo</h1>
            <div className="qvx-remote-form">
              <div className="qvx-address-input-wrap">
                <span className="qvx-address-icon">
                  <Monitor size={16} />
                </span>
                <input className="qvx-address-input" placeholder="ID do parceiro" defaultValue="123 456 789" />
              </div>
              <div className="qvx-connect-buttons">
                <button type="button" className="btn btn-primary qvx-connect-primary">
                  Conectar
                </button>
              </div>
            </div>
          </div>
          <Dashboard />
          <Section title="Avisos e dicas">
            <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
              {TOAST_SAMPLES.map(([type, text]) => (
                <button key={type} type="button" className="btn btn-secondary" id={`toast-${type}`} onClick={() => showToast(text, 3500, type)}>
                  Aviso {type}
                </button>
              ))}
              <button
                type="button"
                className="btn btn-secondary"
                id="toast-action"
                onClick={() =>
                  showToast('Arquivo recebido.', 60000, 'info', {
                    action: {
                      label: 'Abrir',
                      onAction: () => {
                        throw new Error('the folder cannot be opened');
                      },
                    },
                  })
                }
              >
                Aviso com ação
              </button>
              <Tooltip content="Uma dica curta" onOpenChange={(open) => tooltipEvents.push(open ? 'open' : 'close')}>
                <button type="button" className="btn btn-secondary" id="tooltip-trigger">
                  Com dica
                </button>
              </Tooltip>
              <IconButton tooltip="Copiar código" className="qvx-icon-btn" id="icon-button">
                <Copy size={16} />
              </IconButton>
            </div>
            <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
              {openers.map(([kind, label]) => (
                <button key={kind} type="button" className="btn btn-secondary" id={`open-${kind}`} onClick={() => setDialog(kind)}>
                  {label}
                </button>
              ))}
            </div>
            <div id="fullscreen-host" style={{ display: 'flex', alignItems: 'center', gap: 10, padding: 12, background: '#07080a', borderRadius: 'var(--radius-md)' }}>
              <button type="button" className="btn btn-secondary" id="go-fullscreen" onClick={() => void document.getElementById('fullscreen-host')?.requestFullscreen()}>
                Tela cheia
              </button>
              <Tooltip content="Dica em tela cheia">
                <button type="button" className="btn btn-secondary" id="fullscreen-trigger">
                  Dica aqui
                </button>
              </Tooltip>
            </div>
          </Section>
          <Section title="Configurações">
            <SettingsSample />
          </Section>
          <Section title="Sessão">
            <SessionSample />
          </Section>
          <Section title="Arquivos e chat">
            <FilesAndChat />
          </Section>
          <Section title="Autenticação">
            <div className="qvx-center-stage" style={{ height: 'auto' }}>
              <AuthSample />
            </div>
          </Section>
        </div>
      </main>
      {dialog ? <DialogHost kind={dialog} onDone={() => setDialog(null)} /> : null}
      <ToastView />
    </div>
  );
}

Object.assign(window, {
  gallery: {
    showToast,
    pauseToast: (id: string) => toastStore.pause(id),
    toasts: () => toastStore.getSnapshot().map((t) => ({ id: t.id, message: t.message, paused: t.paused })),
    tooltipEvents: () => tooltipEvents.slice(),
    tabRecords: () => tabRecords.slice(),
    setLanguage: (language: string) => i18n.changeLanguage(language),
  },
});

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Gallery />
    </StrictMode>,
  );
}
document.title = 'ready';
