// The dashboard's logic outside React: the device directory (recent peers merged
// with the LAN devices), its filters, the code check of the address bar, and which
// main button a peer card shows.
import { hostCodeDigits, isValidHostCode } from '../core/identity';
import type { DeviceVaultView, LanDiscoveredPeer, RecentPeer } from '../session/device_records';

export type DirectoryFilter = 'all' | 'favorites' | 'recent' | 'lan';
export type ConnectMode = 'desktop' | 'files' | 'view';

export const TEXT_INVALID_CODE = 'Informe um endereço Pexolan válido de 9 dígitos.';

export interface DirectoryEntry {
  deviceId: string;
  alias: string;
  favorite: boolean;
  isLan: boolean;
  ip: string | null;
  isTrusted: boolean;
  recent: RecentPeer | null;
}

type DirectoryVault = Pick<DeviceVaultView, 'recentPeers' | 'trustedControllers'>;
type LanPeer = Pick<LanDiscoveredPeer, 'deviceId' | 'alias' | 'ip'>;

export function directoryEntries(vault: DirectoryVault, lanPeers: readonly LanPeer[]): DirectoryEntry[] {
  const trustedKeys = new Set(vault.trustedControllers.map((t) => t.publicKey));
  const lanById = new Map(lanPeers.map((peer) => [peer.deviceId, peer]));
  const entries: DirectoryEntry[] = vault.recentPeers.map((recent) => {
    const lan = lanById.get(recent.deviceId);
    return {
      deviceId: recent.deviceId,
      alias: recent.alias,
      favorite: recent.favorite === true,
      isLan: lan !== undefined,
      ip: lan?.ip ?? null,
      isTrusted: typeof recent.publicKey === 'string' && recent.publicKey !== '' && trustedKeys.has(recent.publicKey),
      recent,
    };
  });
  const recentIds = new Set(vault.recentPeers.map((p) => p.deviceId));
  for (const lan of lanPeers) {
    if (recentIds.has(lan.deviceId)) continue;
    entries.push({ deviceId: lan.deviceId, alias: lan.alias, favorite: false, isLan: true, ip: lan.ip, isTrusted: false, recent: null });
  }
  return entries;
}

export function filterEntries(entries: readonly DirectoryEntry[], filter: DirectoryFilter): DirectoryEntry[] {
  switch (filter) {
    case 'favorites':
      return entries.filter((e) => e.favorite);
    case 'recent':
      return entries.filter((e) => e.recent !== null);
    case 'lan':
      return entries.filter((e) => e.isLan);
    default:
      return [...entries];
  }
}

export function filterLabels(lanCount: number): [DirectoryFilter, string][] {
  return [
    ['all', 'Todos'],
    ['favorites', 'Favoritos'],
    ['recent', 'Sessões Recentes'],
    ['lan', `Descobertos na LAN (${lanCount})`],
  ];
}

// The address bar's buttons work only with at least one digit typed.
export function addressHasDigit(text: string): boolean {
  return /[0-9]/.test(text);
}

// The digits to connect to, or the inline error.
export function checkAddress(text: string): { digits: string } | { error: string } {
  return isValidHostCode(text) ? { digits: hostCodeDigits(text) } : { error: TEXT_INVALID_CODE };
}

// The wake button replaces "Conectar" for a device off the LAN whose MAC address is
// known, when waking is available.
export function wakeMac(entry: DirectoryEntry, canWake: boolean): string | null {
  const mac = entry.recent?.macAddress;
  if (!canWake || entry.isLan || typeof mac !== 'string' || mac === '') return null;
  return mac;
}

// What Enter or leaving the alias input does: the trimmed text when it is a change.
export function aliasCommit(draft: string, alias: string): string | null {
  const trimmed = draft.trim();
  return trimmed === '' || trimmed === alias ? null : trimmed;
}
