// What the title bar shows, worked out from the session records and the update
// status: the dot of a session tab, its label and hint, the version pill's state.
import { formatHostCode } from '../core/identity';
import type { ViewerSession } from '../session/session_controller';
import { offeredVersion, type UpdateStatus } from './root_duties';
import { TEXT_LAN_ONLY, TEXT_OFFLINE, type RelayPillState } from '../rooms/relay_health';

export const FALLBACK_VERSION = '1.2.3';

export type TabDot = 'is-ok' | 'is-err' | 'is-wait';

export function tabDot(phase: unknown): TabDot {
  if (phase === 'connected') return 'is-ok';
  if (phase === 'error' || phase === 'ended') return 'is-err';
  return 'is-wait';
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function tabLabel(session: ViewerSession): string {
  return text(session.targetAlias) || formatHostCode(text(session.targetDeviceId));
}

export function tabHint(session: ViewerSession): string {
  return `${text(session.targetAlias)} (${formatHostCode(text(session.targetDeviceId))})`;
}

export function versionText(status: UpdateStatus | null): string {
  return `v${status?.currentVersion || FALLBACK_VERSION}`;
}

export type VersionPill =
  | { state: 'checking'; hint: string; status: string }
  | { state: 'available'; hint: string; status: string; latest: string }
  | { state: 'current'; hint: string; status: string }
  | { state: 'unknown'; hint: string; status: null };

// First match wins: checking, an update on offer, a status from a reachable server,
// anything else.
export function versionPill(status: UpdateStatus | null, checking: boolean, applying: boolean): VersionPill {
  if (checking) return { state: 'checking', hint: 'Verificando atualizações...', status: 'Verificando...' };
  const latest = offeredVersion(status);
  if (latest !== null && latest !== '') {
    return {
      state: 'available',
      hint: `Clique para atualizar para v${latest}`,
      status: applying ? 'A aplicar...' : 'Atualização disponível',
      latest,
    };
  }
  if (status !== null && status.serverOffline !== true) return { state: 'current', hint: 'Você está na última versão', status: 'Atualizado' };
  return {
    state: 'unknown',
    hint: status?.serverOffline === true ? 'Servidor de atualização offline' : 'Verificar atualizações manualmente',
    status: null,
  };
}

export function connectedPill(count: number): string | null {
  if (count <= 0) return null;
  return `${count} conectado${count > 1 ? 's' : ''}`;
}

// The relay pill: green when an internet relay serves, blue while the local network
// alone serves, amber while connecting or without any relay.
export function relayPillClass(state: RelayPillState): string {
  if (state === 'ready') return 'qvx-pill-ready';
  return state === 'lan-only' ? 'qvx-pill-lan' : 'qvx-pill-offline';
}

export function relayPillLabel(state: RelayPillState): string {
  switch (state) {
    case 'ready':
      return 'Pronto';
    case 'lan-only':
      return TEXT_LAN_ONLY;
    case 'offline':
      return TEXT_OFFLINE;
    default:
      return 'Conectando...';
  }
}
