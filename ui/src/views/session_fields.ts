// The fields of a viewer session record that the session view reads, checked as they
// are read: the record is the controller's open map, filled by the viewer sessions
// from what the host sent, so every field is unknown until it has its expected form.
// A field of the wrong form reads as its default.

import type { CachedCursorImage } from '../session/host_screen';
import { isCursorShape, type CursorShape } from '../session/remote_control_messages';
import { isRecord } from '../core/schema';

export type SessionSubView = 'desktop' | 'files' | 'chat' | 'tunnels';
export type SessionMode = 'desktop' | 'view' | 'files';
export type QualityPreset = 'original' | 'ultra' | 'balanced' | 'speed';
export type ScaleMode = 'fit' | 'original';
export type SystemAction =
  | 'ctrlAltDel'
  | 'taskManager'
  | 'winRun'
  | 'lockWorkstation'
  | 'releaseKeys'
  | 'privacyCurtain'
  | 'requestElevation'
  | 'cancelElevation';

export interface MonitorEntry {
  id: string;
  name: string;
  width: number;
  height: number;
}

export interface TransferEntry {
  id: string;
  name: string;
  size: number;
  transferred: number;
  status: string;
  direction: string;
  bytesPerSecond: number;
  error: string;
}

export interface PeerUpdateOffer {
  status: string;
  version: string;
  progressPct: number | null;
  error: string;
  direction: string;
}

export interface SessionStats {
  pingMs: number | null;
  fps: number | null;
  // The size of the picture received.
  width: number | null;
  height: number | null;
  bitrateKbps: number | null;
}

export interface ChatMessage {
  id: string;
  sender: 'local' | 'remote';
  authorName: string;
  text: string;
  timestamp: number;
}

export interface TunnelEntry {
  id: string;
  name: string;
  localPort: number;
  remotePort: number;
}

export interface CursorSyncState {
  active: boolean;
  x: number;
  y: number;
  cursorShape: CursorShape;
  imageId: string;
}

// A received cursor image as the session keeps it.
export type CursorImage = Omit<CachedCursorImage, 'pngBase64'>;

type Fields = Record<string, unknown>;


export function textField(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

export function numberField(value: unknown, fallback = 0): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function optionalNumber(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function oneOf<T extends string>(values: readonly T[], value: unknown, fallback: T): T {
  return typeof value === 'string' && (values as readonly string[]).includes(value) ? (value as T) : fallback;
}

export const SUB_VIEWS: readonly SessionSubView[] = ['desktop', 'files', 'chat', 'tunnels'];

export function readMode(value: unknown): SessionMode {
  return oneOf<SessionMode>(['desktop', 'view', 'files'], value, 'desktop');
}

export function readSubView(value: unknown): SessionSubView {
  return oneOf(SUB_VIEWS, value, 'desktop');
}

export function readScaleMode(value: unknown): ScaleMode {
  return oneOf<ScaleMode>(['fit', 'original'], value, 'fit');
}

export function readQualityPreset(value: unknown): QualityPreset {
  return oneOf<QualityPreset>(['original', 'ultra', 'balanced', 'speed'], value, 'ultra');
}

// Entries of a list that have their form; the others are left out.
function readList<T>(value: unknown, read: (entry: Fields) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const entry of value) {
    if (!isRecord(entry)) continue;
    const item = read(entry);
    if (item !== null) out.push(item);
  }
  return out;
}

export function readMonitors(value: unknown): MonitorEntry[] {
  return readList(value, (m) =>
    typeof m.id === 'string' ? { id: m.id, name: textField(m.name, m.id), width: numberField(m.width), height: numberField(m.height) } : null,
  );
}

export function readTransfers(value: unknown): TransferEntry[] {
  return readList(value, (t) =>
    typeof t.id === 'string'
      ? {
          id: t.id,
          name: textField(t.name),
          size: numberField(t.size),
          transferred: numberField(t.transferred),
          status: textField(t.status),
          direction: textField(t.direction),
          bytesPerSecond: numberField(t.bytesPerSecond),
          error: textField(t.error),
        }
      : null,
  );
}

export function readPeerUpdate(value: unknown): PeerUpdateOffer | null {
  if (!isRecord(value)) return null;
  return {
    status: textField(value.status, 'idle'),
    version: textField(value.version),
    progressPct: optionalNumber(value.progressPct),
    error: textField(value.error),
    direction: textField(value.direction),
  };
}

export function readStats(value: unknown): SessionStats {
  const stats = isRecord(value) ? value : {};
  return {
    pingMs: optionalNumber(stats.pingMs),
    fps: optionalNumber(stats.fps),
    width: optionalNumber(stats.width),
    height: optionalNumber(stats.height),
    bitrateKbps: optionalNumber(stats.bitrateKbps),
  };
}

export function readChatMessages(value: unknown): ChatMessage[] {
  return readList(value, (m) =>
    typeof m.id === 'string' && typeof m.text === 'string'
      ? {
          id: m.id,
          sender: m.sender === 'local' ? 'local' : 'remote',
          authorName: textField(m.authorName),
          text: m.text,
          timestamp: numberField(m.timestamp),
        }
      : null,
  );
}

export function readTunnels(value: unknown): TunnelEntry[] {
  return readList(value, (t) =>
    typeof t.id === 'string'
      ? { id: t.id, name: textField(t.name), localPort: numberField(t.localPort), remotePort: numberField(t.remotePort) }
      : null,
  );
}

export function readCursorSync(value: unknown): CursorSyncState | null {
  if (!isRecord(value)) return null;
  const x = optionalNumber(value.x);
  const y = optionalNumber(value.y);
  if (x === null || y === null) return null;
  return {
    active: value.active === true,
    x,
    y,
    cursorShape: isCursorShape(value.cursorShape) ? value.cursorShape : 'default',
    imageId: textField(value.imageId),
  };
}

// Cursor images by id; the session keeps them as a plain map or a Map.
export function readCursorImage(images: unknown, imageId: string): CursorImage | null {
  if (imageId === '') return null;
  const raw = images instanceof Map ? (images.get(imageId) as unknown) : isRecord(images) ? images[imageId] : undefined;
  if (!isRecord(raw) || typeof raw.dataUrl !== 'string' || !raw.dataUrl.startsWith('data:image/')) return null;
  return {
    imageId,
    width: numberField(raw.width),
    height: numberField(raw.height),
    hotX: numberField(raw.hotX),
    hotY: numberField(raw.hotY),
    dataUrl: raw.dataUrl,
  };
}

export interface SessionPermissionFlags {
  files: boolean;
  audio: boolean;
  tunnels: boolean;
}

export function readPermissions(value: unknown): SessionPermissionFlags {
  const p = isRecord(value) ? value : {};
  return { files: p.files === true, audio: p.audio === true, tunnels: p.tunnels === true };
}

export function readAdminEnabled(viewerControl: unknown): boolean {
  return isRecord(viewerControl) && viewerControl.adminEnabled === true;
}

export function isMediaStream(value: unknown): value is MediaStream {
  return typeof MediaStream !== 'undefined' && value instanceof MediaStream;
}
