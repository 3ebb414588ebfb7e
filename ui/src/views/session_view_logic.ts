// What the session view shows, worked out from the session record's fields: the
// stage before the connection, the toolbar's tabs, pills and switches, the update
// banner, the transfer overlay and the connection figures.

import type { MonitorEntry, PeerUpdateOffer, QualityPreset, SessionMode, SessionStats, SessionSubView, SystemAction, TransferEntry } from './session_fields';

export type SessionStage = 'password' | 'status' | 'connected';

export function sessionStage(phase: string): SessionStage {
  if (phase === 'connected') return 'connected';
  return phase === 'awaiting-password' ? 'password' : 'status';
}

export function isFailedPhase(phase: string): boolean {
  return phase === 'error' || phase === 'ended';
}

// Controlling: connected on the screen of a desktop-mode session with a picture.
// Zoom and pan serve only a watcher.
export function isControlling(phase: string, subView: SessionSubView, mode: SessionMode, hasStream: boolean): boolean {
  return phase === 'connected' && subView === 'desktop' && mode === 'desktop' && hasStream;
}

export function zoomEnabled(phase: string, subView: SessionSubView, controlling: boolean): boolean {
  return phase === 'connected' && subView === 'desktop' && !controlling;
}

export interface SubViewTab {
  view: SessionSubView;
  label: string;
}

const TABS: readonly SubViewTab[] = [
  { view: 'desktop', label: 'Tela' },
  { view: 'files', label: 'Arquivos' },
  { view: 'chat', label: 'Chat' },
  { view: 'tunnels', label: 'Túneis TCP' },
];

export function subViewTabs(mode: SessionMode): readonly SubViewTab[] {
  return mode === 'files' ? TABS.slice(1) : TABS;
}

export interface MonitorPill {
  id: string;
  label: string;
  hint: string;
}

export function monitorPills(monitors: readonly MonitorEntry[], mode: SessionMode): MonitorPill[] {
  if (mode === 'files') return [];
  return monitors.map((m, index) => ({ id: m.id, label: `M${index + 1}`, hint: `${m.name} (${m.width}x${m.height})` }));
}

export const QUALITY_OPTIONS: readonly { value: QualityPreset; label: string }[] = [
  { value: 'original', label: 'Original (60 FPS)' },
  { value: 'ultra', label: 'Qualidade Alta (1080p)' },
  { value: 'balanced', label: 'Equilibrada (900p)' },
  { value: 'speed', label: 'Velocidade (720p30)' },
];

export interface MenuAction {
  action: SystemAction;
  label: string;
  lockIcon: boolean;
}

export const SYSTEM_ACTIONS: readonly MenuAction[] = [
  { action: 'ctrlAltDel', label: 'Enviar Ctrl + Alt + Del', lockIcon: false },
  { action: 'taskManager', label: 'Abrir Gerenciador de Tarefas (Ctrl+Shift+Esc)', lockIcon: false },
  { action: 'winRun', label: 'Abrir Executar (Win + R)', lockIcon: false },
  { action: 'lockWorkstation', label: ' Bloquear Windows Remoto', lockIcon: true },
  { action: 'releaseKeys', label: 'Soltar Teclas Presas', lockIcon: false },
];

// The elevation switch asks for administrator input or gives it up.
export function elevationAction(adminEnabled: boolean): SystemAction {
  return adminEnabled ? 'cancelElevation' : 'requestElevation';
}

export interface BannerModel {
  text: string;
  showUpdateButton: boolean;
  showClose: boolean;
}

export function updateBanner(update: PeerUpdateOffer): BannerModel {
  const { status, version } = update;
  let text: string;
  if (status === 'transferring') text = `Enviando atualização para o par remoto (v${version})... ${update.progressPct ?? 0}%`;
  else if (status === 'applying') text = `Aplicando atualização v${version} no par remoto...`;
  else if (status === 'reconnecting') text = 'Reiniciando par remoto e reconectando...';
  else if (status === 'error') text = `Erro na atualização P2P: ${update.error || 'falha na transferência'}`;
  else
    text = `Versão mais nova disponível (v${version}). ${
      update.direction === 'push-to-remote' ? 'Atualizar par remoto agora?' : 'Atualizar este computador agora?'
    }`;
  return { text, showUpdateButton: status === 'idle' || status === 'error', showClose: status === 'idle' };
}

const MIB = 1048576;

// The overlay's rate: megabytes of 1048576 bytes with one decimal above 1048576
// bytes a second (always a decimal point, whatever the language), else kilobytes.
export function overlayRate(bytesPerSecond: number): string {
  const rate = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (rate > MIB) return `${(rate / MIB).toFixed(1)} MB/s`;
  return `${Math.round(rate / 1024)} KB/s`;
}

export function transferPercent(transferred: number, size: number): number {
  if (!(size > 0)) return 0;
  return Math.min(100, Math.round((transferred / size) * 100));
}

export function runningTransfers(transfers: readonly TransferEntry[]): TransferEntry[] {
  return transfers.filter((t) => t.status === 'active' || t.status === 'pending').slice(0, 3);
}

export function telemetryParts(iceRoute: string, stats: SessionStats): string[] {
  const parts = [iceRoute];
  if (stats.pingMs !== null) parts.push(`${stats.pingMs} ms`);
  if (stats.width !== null && stats.height !== null) parts.push(`${stats.width}×${stats.height}`);
  if (stats.fps !== null) parts.push(`${stats.fps} fps`);
  if (stats.bitrateKbps !== null) parts.push(`${stats.bitrateKbps} kbps`);
  return parts;
}

export function soundHint(muted: boolean): string {
  return muted ? 'Ativar áudio remoto' : 'Silenciar áudio remoto';
}

// The audio element: muted unless the user unmuted and the host grants sound; it
// plays the session's sound only while granted.
export function audioPlayback(audioMuted: boolean, audioAllowed: boolean, hasAudio: boolean): { muted: boolean; attach: boolean } {
  return { muted: audioMuted || !audioAllowed, attach: hasAudio && audioAllowed };
}

// The picture height each preset asks for; "original" asks for the monitor's own.
const PRESET_HEIGHTS: Record<Exclude<QualityPreset, 'original'>, number> = { ultra: 1080, balanced: 900, speed: 720 };
// Encoders round sizes to whole blocks: a picture this close to the asked height
// counts as delivered.
const DELIVERED_SHARE = 0.95;

// A short note when the host sends a smaller picture than the preset asks for (its
// load control lowered it); null while the picture is as asked or its size unknown.
export function qualityNote(preset: QualityPreset, stats: SessionStats, monitor: MonitorEntry | undefined): string | null {
  const { width, height } = stats;
  if (width === null || height === null || width <= 0 || height <= 0) return null;
  const monitorHeight = monitor !== undefined && monitor.height > 0 ? monitor.height : null;
  let asked: number;
  let askedText: string;
  if (preset === 'original') {
    if (monitor === undefined || monitorHeight === null || monitor.width <= 0) return null;
    asked = monitorHeight;
    askedText = `${monitor.width}×${monitorHeight}`;
  } else {
    // A monitor smaller than the preset cannot give more than its own size.
    asked = Math.min(PRESET_HEIGHTS[preset], monitorHeight ?? Infinity);
    askedText = `${asked}p`;
  }
  if (height >= asked * DELIVERED_SHARE) return null;
  return `Imagem reduzida pelo computador remoto: ${width}×${height}, abaixo de ${askedText}`;
}
