// The main window's own title bar: brand, session tabs, status pills, theme and
// settings buttons and, in the desktop shell, the window buttons. The brand and the
// spacer move the window; a right click opens the window menu.
import { memo, type MouseEvent } from 'react';
import { invoke, isDesktopShell } from '../core/bridge';
import type { ThemeMode } from '../core/state_store';
import type { ViewerSession } from '../session/session_controller';
import { Check, FolderOpen, Minus, Monitor, Moon, RefreshCw, Settings, Square, Sun, X } from '../shell/icons';
import { IconButton } from './icon_button';
import type { UpdateStatus } from './root_duties';
import { connectedPill, relayPillClass, relayPillLabel, tabDot, tabHint, tabLabel, versionPill, versionText } from './title_bar_model';
import type { RelayPillState } from '../rooms/relay_health';
import { Tooltip } from './tooltip';

export interface TitleBarProps {
  activeTab: string;
  sessionOrder: readonly string[];
  sessions: Readonly<Record<string, ViewerSession>>;
  hostRelayState: RelayPillState;
  hostTransportStatus: string;
  connectedControllers: number;
  themeMode: ThemeMode;
  updateStatus: UpdateStatus | null;
  checkingUpdates: boolean;
  updateBusy: boolean;
  onCheckUpdates: () => void;
  onApplyUpdate: () => void;
  onSelectTab: (id: string) => void;
  onCloseTab: (id: string) => void;
  onToggleTheme: () => void;
  onOpenSettings: () => void;
  onHideToTray: () => void;
}

function windowCommand(command: string): void {
  if (isDesktopShell()) void invoke(command, {}).catch(() => undefined);
}

// A press on a drag region (not on one of its controls) moves the window.
function startDragging(event: MouseEvent): void {
  if (event.button !== 0 || (event.target as Element).closest('button, input') !== null) return;
  windowCommand('plugin:window|start_dragging');
}

function LogoBadge() {
  return (
    <span className="qvx-logo-badge">
      <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round">
        <title>Pexolan</title>
        <path d="M7 20V4h6.5a4.5 4.5 0 0 1 0 9H7" />
        <path d="M14 16l3 3 3-3" />
      </svg>
    </span>
  );
}

function SessionTab({ session, active, onSelect, onClose }: { session: ViewerSession; active: boolean; onSelect: () => void; onClose: () => void }) {
  const unread = typeof session.unreadChat === 'number' ? session.unreadChat : 0;
  return (
    <Tooltip content={tabHint(session)}>
      <div
        role="tab"
        tabIndex={0}
        aria-selected={active}
        className={`qvx-tab qvx-tab-session${active ? ' is-active' : ''}`}
        data-session-id={session.id}
        onClick={onSelect}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') onSelect();
        }}
      >
        <span className={`qvx-tab-dot ${tabDot(session.phase)}`} />
        {session.mode === 'files' ? <FolderOpen size={14} /> : <Monitor size={14} />}
        <span className="qvx-tab-label">{tabLabel(session)}</span>
        {unread > 0 ? <span className="qvx-tab-unread">{unread}</span> : null}
        <button
          type="button"
          className="qvx-tab-close"
          aria-label="Fechar sessão"
          onClick={(event) => {
            event.stopPropagation();
            onClose();
          }}
        >
          <X size={12} />
        </button>
      </div>
    </Tooltip>
  );
}

function VersionPillView({ status, checking, applying, onCheck, onApply }: { status: UpdateStatus | null; checking: boolean; applying: boolean; onCheck: () => void; onApply: () => void }) {
  const pill = versionPill(status, checking, applying);
  const version = versionText(status);
  const reload = (
    <IconButton
      tooltip="Buscar atualizações"
      className="qvx-pill-reload-btn"
      disabled={checking}
      onClick={(event) => {
        event.stopPropagation();
        onCheck();
      }}
    >
      <RefreshCw size={12} className={checking ? 'is-spin' : undefined} />
    </IconButton>
  );
  if (pill.state === 'available') {
    return (
      <>
        <Tooltip content={pill.hint}>
          <button type="button" className="qvx-pill qvx-pill-update-avail" disabled={applying} onClick={onApply}>
            {version} · {pill.status}
          </button>
        </Tooltip>
        <IconButton tooltip="Buscar atualizações" className="qvx-icon-btn" onClick={onCheck}>
          <RefreshCw size={14} />
        </IconButton>
      </>
    );
  }
  return (
    <Tooltip content={pill.hint}>
      <span className="qvx-pill qvx-pill-version" data-state={pill.state}>
        {version}
        {pill.state === 'current' ? <Check size={12} /> : null}
        {pill.status !== null ? <span className="qvx-version-status">{pill.status}</span> : null}
        {reload}
      </span>
    </Tooltip>
  );
}

function TitleBarView(props: TitleBarProps) {
  const { activeTab, sessionOrder, sessions, themeMode } = props;
  const connected = connectedPill(props.connectedControllers);
  const shell = isDesktopShell();
  return (
    <header
      className="qvx-titlebar"
      onContextMenu={(event) => {
        if (!shell) return;
        event.preventDefault();
        windowCommand('show_window_menu');
      }}
    >
      <div className="qvx-titlebar-brand" data-shell-drag-region="" onMouseDown={startDragging}>
        <LogoBadge />
        <span className="qvx-brand-name">Pexolan</span>
      </div>
      <nav className="qvx-tabs-strip" role="tablist" aria-label="Sessões abertas">
        <button
          type="button"
          role="tab"
          aria-selected={activeTab === 'dashboard' || sessions[activeTab] === undefined}
          className={`qvx-tab${activeTab === 'dashboard' || sessions[activeTab] === undefined ? ' is-active' : ''}`}
          onClick={() => props.onSelectTab('dashboard')}
        >
          <Monitor size={14} /> Novo Acesso
        </button>
        {sessionOrder.map((id) => {
          const session = sessions[id];
          if (session === undefined) return null;
          return (
            <SessionTab
              key={id}
              session={session}
              active={activeTab === id}
              onSelect={() => props.onSelectTab(id)}
              onClose={() => props.onCloseTab(id)}
            />
          );
        })}
      </nav>
      <div
        className="qvx-titlebar-drag-spacer"
        data-shell-drag-region=""
        onMouseDown={startDragging}
        onDoubleClick={() => windowCommand('plugin:window|toggle_maximize')}
      />
      <div className="qvx-titlebar-actions">
        {connected !== null ? (
          <Tooltip content="Dispositivo remoto conectado a este computador">
            <span className="qvx-pill qvx-pill-incoming">{connected}</span>
          </Tooltip>
        ) : null}
        <VersionPillView
          status={props.updateStatus}
          checking={props.checkingUpdates}
          applying={props.updateBusy}
          onCheck={props.onCheckUpdates}
          onApply={props.onApplyUpdate}
        />
        <Tooltip content={props.hostTransportStatus}>
          <span className={`qvx-pill ${relayPillClass(props.hostRelayState)}`} data-state={props.hostRelayState}>
            <span className="qvx-status-led" />
            {relayPillLabel(props.hostRelayState)}
          </span>
        </Tooltip>
        <IconButton
          tooltip={themeMode === 'dark' ? 'Alternar para tema claro' : 'Alternar para tema escuro'}
          className="qvx-icon-btn"
          onClick={props.onToggleTheme}
        >
          {themeMode === 'dark' ? <Sun size={16} /> : <Moon size={16} />}
        </IconButton>
        <IconButton tooltip="Configurações" className="qvx-icon-btn" onClick={props.onOpenSettings}>
          <Settings size={16} />
        </IconButton>
      </div>
      {shell ? (
        <div className="qvx-window-controls">
          <IconButton tooltip="Minimizar" className="qvx-win-btn" onClick={() => windowCommand('plugin:window|minimize')}>
            <Minus size={14} />
          </IconButton>
          <IconButton tooltip="Maximizar / Restaurar" className="qvx-win-btn" onClick={() => windowCommand('plugin:window|toggle_maximize')}>
            <Square size={12} />
          </IconButton>
          <IconButton tooltip="Ocultar para a bandeja (acesso segundo plano ativo)" className="qvx-win-btn qvx-win-close" onClick={props.onHideToTray}>
            <X size={15} />
          </IconButton>
        </div>
      ) : null}
    </header>
  );
}

export const TitleBar = memo(TitleBarView);
