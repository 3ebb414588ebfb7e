// The device vault as the page sees it and the edits of its two lists (trusted
// controllers, recent peers). Every edit builds a new list; the controller stores it
// with `update_device_vault`.

import type * as v from 'valibot';
import { formatHostCode } from '../core/identity';
import type { deviceVaultSchema, lanDiscoveredPeerSchema, recentPeerSchema, trustedControllerSchema } from '../core/native_commands';
import type { SessionPermissions } from './control_protocol';

// The records as the native side answers them (core/native_commands holds their schemas).
export type TrustedController = v.InferOutput<typeof trustedControllerSchema>;
export type RecentPeer = v.InferOutput<typeof recentPeerSchema>;
export type DeviceVaultView = v.InferOutput<typeof deviceVaultSchema>;
export type LanDiscoveredPeer = v.InferOutput<typeof lanDiscoveredPeerSchema>;

export type VaultPatch = Partial<Omit<DeviceVaultView, 'deviceId' | 'hasPassword' | 'passwordSalt'>>;

export const MAX_RECENT_PEERS = 60;

// The vault used outside the desktop shell.
export function placeholderVault(keys: { publicKeySpki: string; privateKeyPkcs8: string }): DeviceVaultView {
  return {
    deviceId: '000000000',
    alias: 'Navegador Web',
    publicKeySpki: keys.publicKeySpki,
    privateKeyPkcs8: keys.privateKeyPkcs8,
    unattendedEnabled: false,
    alwaysAllowTrusted: false,
    autoTrustOnPassword: false,
    requirePasswordForTrusted: false,
    minimizeToTray: false,
    lanDiscoverable: false,
    hasPassword: false,
    trustedControllers: [],
    recentPeers: [],
  };
}

export function withTrustedController(
  list: readonly TrustedController[],
  entry: { publicKey: string; deviceId: string; label?: string; permissions: SessionPermissions },
  now: number,
): TrustedController[] {
  const old = list.find((item) => item.publicKey === entry.publicKey);
  const saved: TrustedController = {
    publicKey: entry.publicKey,
    deviceId: entry.deviceId,
    label: entry.label ? entry.label : formatHostCode(entry.deviceId),
    firstAuthedAt: old?.firstAuthedAt ?? now,
    lastSeenAt: now,
    autoAccept: true,
    permissions: entry.permissions,
  };
  return [saved, ...list.filter((item) => item.publicKey !== entry.publicKey)];
}

// The list with `change` applied to the entries `matches` picks; null when none matches.
export function editEntries<T>(list: readonly T[], matches: (item: T) => boolean, change: (item: T) => T): T[] | null {
  if (!list.some(matches)) return null;
  return list.map((item) => (matches(item) ? change(item) : item));
}

export interface RecentPeerVisit {
  deviceId: string;
  alias?: string;
  mode: string;
  publicKey?: string;
  macAddress?: string;
  broadcastIp?: string;
}

// The visited peer first (keeping what the old entry knew), the others after it, at
// most 60.
export function withRecentPeer(list: readonly RecentPeer[], visit: RecentPeerVisit, now: number): RecentPeer[] {
  const old = list.find((item) => item.deviceId === visit.deviceId);
  const entry: RecentPeer = {
    deviceId: visit.deviceId,
    alias: visit.alias || old?.alias || formatHostCode(visit.deviceId),
    publicKey: visit.publicKey ?? old?.publicKey ?? null,
    favorite: old?.favorite ?? false,
    lastConnectedAt: now,
    preferredMode: visit.mode,
    notes: old?.notes ?? '',
    rememberedPassword: old?.rememberedPassword ?? null,
    macAddress: visit.macAddress ?? old?.macAddress ?? null,
    lastBroadcastIp: visit.broadcastIp ?? old?.lastBroadcastIp ?? null,
  };
  return [entry, ...list.filter((item) => item.deviceId !== visit.deviceId)].slice(0, MAX_RECENT_PEERS);
}

// Recent peers that LAN discovery sees with a MAC address take its MAC and broadcast
// address (keeping the old broadcast address when the peer reports none); null when
// nothing changed.
export function withLanAddresses(list: readonly RecentPeer[], lanPeers: readonly LanDiscoveredPeer[]): RecentPeer[] | null {
  let changed = false;
  const updated = list.map((peer) => {
    const seen = lanPeers.find((lan) => lan.deviceId === peer.deviceId && typeof lan.macAddress === 'string' && lan.macAddress !== '');
    if (seen === undefined) return peer;
    const broadcast = typeof seen.broadcastIp === 'string' && seen.broadcastIp !== '' ? seen.broadcastIp : peer.lastBroadcastIp;
    if (peer.macAddress === seen.macAddress && peer.lastBroadcastIp === broadcast) return peer;
    changed = true;
    return { ...peer, macAddress: seen.macAddress, lastBroadcastIp: broadcast ?? null };
  });
  return changed ? updated : null;
}
