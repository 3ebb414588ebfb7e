// The toolbar of a connected session: sub-view tabs, monitor pills, and on the
// screen the quality, scale, system actions, privacy and elevation, clipboard, sound
// and full screen; then the connection figures and the end button. Memoised on the
// fields it shows, so cursor records pass it by.
import { memo, useState } from 'react';
import { fire, type SessionViewController } from './session_view_controller';
import { readQualityPreset, type MonitorEntry, type QualityPreset, type ScaleMode, type SessionMode, type SessionStats, type SessionSubView } from './session_fields';
import {
  elevationAction,
  monitorPills,
  QUALITY_OPTIONS,
  soundHint,
  subViewTabs,
  SYSTEM_ACTIONS,
  qualityNote,
  telemetryParts,
} from './session_view_logic';
import { ChevronDown, Clipboard, EyeOff, Lock, Maximize2, PhoneOff, ShieldCheck, Volume2, VolumeX } from './session_icons';

export interface SessionToolbarProps {
  controller: SessionViewController;
  sessionId: string;
  mode: SessionMode;
  subView: SessionSubView;
  unreadChat: number;
  monitors: readonly MonitorEntry[];
  activeMonitorId: string;
  qualityPreset: QualityPreset;
  scaleMode: ScaleMode;
  privacyCurtainActive: boolean;
  adminEnabled: boolean;
  clipboardSync: boolean;
  audioMuted: boolean;
  iceRoute: string;
  stats: SessionStats;
  onFullScreen: () => void;
}

const cls = (...names: (string | false)[]) => names.filter(Boolean).join(' ');

function ActionsMenu({ controller, sessionId }: { controller: SessionViewController; sessionId: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="qvx-dropdown-wrap" onMouseLeave={() => setOpen(false)}>
      <button type="button" className="qvx-tb-btn" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        Ações <ChevronDown size={13} />
      </button>
      {open && (
        <div className="qvx-actions-menu" role="menu">
          {SYSTEM_ACTIONS.map((entry) => (
            <button
              key={entry.action}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                fire(controller.sendSystemAction(sessionId, entry.action));
              }}
            >
              {entry.lockIcon && <Lock size={13} />}
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export const SessionToolbar = memo(function SessionToolbar(props: SessionToolbarProps) {
  const { controller, sessionId, mode, subView } = props;
  const pills = monitorPills(props.monitors, mode);
  const note = qualityNote(props.qualityPreset, props.stats, props.monitors.find((m) => m.id === props.activeMonitorId));
  return (
    <div className="qvx-session-toolbar">
      <div className="qvx-toolbar-group" role="tablist">
        {subViewTabs(mode).map((tab) => (
          <button
            key={tab.view}
            type="button"
            role="tab"
            aria-selected={tab.view === subView}
            className={cls('qvx-tb-tab', tab.view === subView && 'is-active')}
            onClick={() => fire(controller.setSessionSubView(sessionId, tab.view))}
          >
            {tab.label}
            {tab.view === 'chat' && props.unreadChat > 0 && <span className="qvx-tab-unread">{props.unreadChat}</span>}
          </button>
        ))}
      </div>
      {pills.length > 0 && (
        <div className="qvx-toolbar-group">
          {pills.map((pill) => (
            <button
              key={pill.id}
              type="button"
              title={pill.hint}
              className={cls('qvx-mon-pill', pill.id === props.activeMonitorId && 'is-active')}
              onClick={() => fire(controller.switchMonitor(sessionId, pill.id))}
            >
              {pill.label}
            </button>
          ))}
        </div>
      )}
      {subView === 'desktop' && (
        <div className="qvx-toolbar-group">
          <select
            className="qvx-tb-select"
            title="Qualidade de vídeo"
            aria-label="Qualidade de vídeo"
            value={props.qualityPreset}
            onChange={(event) => fire(controller.setSessionQuality(sessionId, readQualityPreset(event.currentTarget.value)))}
          >
            {QUALITY_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="qvx-tb-btn"
            title="Alternar Ajuste / Tamanho Real"
            onClick={() => fire(controller.setSessionScaleMode(sessionId, props.scaleMode === 'fit' ? 'original' : 'fit'))}
          >
            {props.scaleMode === 'fit' ? 'Ajustar' : '1:1'}
          </button>
          <ActionsMenu controller={controller} sessionId={sessionId} />
          {mode === 'desktop' && (
            <>
              <button
                type="button"
                className={cls('qvx-tb-btn', props.privacyCurtainActive && 'is-warn')}
                title="Tela preta no monitor físico remoto (privacidade)"
                aria-pressed={props.privacyCurtainActive}
                onClick={() => fire(controller.sendSystemAction(sessionId, 'privacyCurtain', !props.privacyCurtainActive))}
              >
                <EyeOff size={13} /> Privacidade
              </button>
              <button
                type="button"
                className={cls('qvx-tb-btn', props.adminEnabled && 'is-ok')}
                title="Solicitar elevação UAC / Administrador no computador remoto"
                aria-pressed={props.adminEnabled}
                onClick={() => fire(controller.sendSystemAction(sessionId, elevationAction(props.adminEnabled)))}
              >
                <ShieldCheck size={13} /> UAC Admin
              </button>
            </>
          )}
          <button
            type="button"
            className={cls('qvx-tb-btn', props.clipboardSync && 'is-ok')}
            title="Sincronização automática de área de transferência"
            aria-label="Sincronização automática de área de transferência"
            aria-pressed={props.clipboardSync}
            onClick={() => fire(controller.toggleSessionClipboard(sessionId))}
          >
            <Clipboard size={13} />
          </button>
          <button
            type="button"
            className={cls('qvx-tb-btn', !props.audioMuted && 'is-ok')}
            title={soundHint(props.audioMuted)}
            aria-label={soundHint(props.audioMuted)}
            onClick={() => fire(controller.toggleSessionMute(sessionId))}
          >
            {props.audioMuted ? <VolumeX size={13} /> : <Volume2 size={13} />}
          </button>
          <button type="button" className="qvx-tb-btn" title="Tela Cheia" aria-label="Tela Cheia" onClick={props.onFullScreen}>
            <Maximize2 size={13} />
          </button>
        </div>
      )}
      <span className="qvx-spacer" />
      {note !== null && <span className="qvx-quality-note">{note}</span>}
      <span className="qvx-session-telemetry">{telemetryParts(props.iceRoute, props.stats).join(' · ')}</span>
      <button type="button" className="qvx-tb-btn is-danger" onClick={() => fire(controller.closeSession(sessionId))}>
        <PhoneOff size={13} /> Encerrar
      </button>
    </div>
  );
});
