// What the title bar's relay pill says about this device's reachability: ready on
// an internet relay, still connecting to one, no internet relay reachable while the
// LAN room serves, or no relay reachable at all. A missing internet relay does not
// read as broken while sessions on the local network work.
import type { RelayHealth } from './signaling_manager';

export type RelayPillState = 'ready' | 'connecting' | 'lan-only' | 'offline';

export interface RelayPill {
  state: RelayPillState;
  label: string;
  hint: string;
}

export const TEXT_RELAY_CONNECTING = 'Reconectando sinalização...';
export const TEXT_LAN_ONLY = 'Rede local';
export const TEXT_LAN_ONLY_HINT = 'Nenhum relé da internet alcançável. Conexões pela rede local funcionam.';
export const TEXT_OFFLINE = 'Sem internet';
export const TEXT_OFFLINE_HINT = 'Nenhum relé da internet alcançável. Tentando novamente...';

export function relayPill(internet: RelayHealth, lanReady: boolean, transport: string): RelayPill {
  if (internet === 'ready') return { state: 'ready', label: 'Pronto', hint: `Pronto (${transport.toUpperCase()})` };
  if (internet === 'unreachable') {
    return lanReady
      ? { state: 'lan-only', label: TEXT_LAN_ONLY, hint: TEXT_LAN_ONLY_HINT }
      : { state: 'offline', label: TEXT_OFFLINE, hint: TEXT_OFFLINE_HINT };
  }
  return { state: 'connecting', label: 'Conectando...', hint: TEXT_RELAY_CONNECTING };
}
