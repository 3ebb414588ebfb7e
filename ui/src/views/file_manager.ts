// The file manager's logic: the records of drives and listings (from this machine's
// native side or from the host, so checked as they arrive), sizes and rates in the
// UI language's number format, the new-folder path, the selection and the rows of
// the transfer queue.

import type { TransferEntry } from './session_fields';
import { isRecord } from '../core/schema';

export interface FmDrive {
  name: string;
  path: string;
  kind: string;
  totalBytes: number;
  freeBytes: number;
}

export interface FmEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedMs: number | null;
  extension: string;
}

export interface FmListing {
  path: string;
  parent: string;
  entries: FmEntry[];
}

type Fields = Record<string, unknown>;


const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function readDrives(value: unknown): FmDrive[] {
  if (!Array.isArray(value)) throw new Error('Resposta inválida: lista de unidades.');
  return value
    .filter((d): d is Fields => isRecord(d) && typeof d.path === 'string')
    .map((d) => ({ name: text(d.name) || text(d.path), path: text(d.path), kind: text(d.kind), totalBytes: finite(d.totalBytes), freeBytes: finite(d.freeBytes) }));
}

export function readListing(value: unknown): FmListing {
  if (!isRecord(value) || typeof value.path !== 'string' || !Array.isArray(value.entries))
    throw new Error('Resposta inválida: conteúdo da pasta.');
  const entries = value.entries
    .filter((e): e is Fields => isRecord(e) && typeof e.name === 'string' && typeof e.path === 'string')
    .map((e) => ({
      name: text(e.name),
      path: text(e.path),
      isDir: e.isDir === true,
      size: finite(e.size),
      modifiedMs: typeof e.modifiedMs === 'number' && Number.isFinite(e.modifiedMs) && e.modifiedMs > 0 ? e.modifiedMs : null,
      extension: text(e.extension),
    }));
  return { path: value.path, parent: text(value.parent), entries };
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatSize(bytes: number, language: string): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(language, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
  return `${number} ${SIZE_UNITS[unit]}`;
}

// Decimal megabytes a second: at least one decimal, two at most below 1.
export function formatRate(bytesPerSecond: number, language: string): string {
  const rate = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  const mb = rate / 1_000_000;
  const number = new Intl.NumberFormat(language, { minimumFractionDigits: 1, maximumFractionDigits: mb < 1 ? 2 : 1 }).format(mb);
  return `${number} MB/s`;
}

// The path of a new folder `name` inside `folder`: directly after a trailing
// separator, else with "\" (Windows hosts) or "/" when the folder holds no "\".
export function joinFolder(folder: string, name: string): string {
  if (folder.endsWith('\\') || folder.endsWith('/')) return folder + name;
  return folder + (folder.includes('\\') ? '\\' : '/') + name;
}

export function driveLabel(drive: FmDrive, language: string): string {
  return drive.totalBytes > 0 ? `${drive.name} (${formatSize(drive.freeBytes, language)} livres)` : drive.name;
}

// A click selects only the row; with Ctrl or Shift it toggles the row.
export function clickSelection(selection: ReadonlySet<string>, path: string, toggle: boolean): Set<string> {
  if (!toggle) return new Set([path]);
  const next = new Set(selection);
  if (next.has(path)) next.delete(path);
  else next.add(path);
  return next;
}

// The selection once a pane has loaded `next`: a reload of the same folder (after a
// transfer, a new folder, a deletion) keeps what the user picked that is still there;
// another folder starts with nothing picked.
export function selectionAfterLoad(previous: FmListing | null, selection: ReadonlySet<string>, next: FmListing): Set<string> {
  if (previous === null || previous.path !== next.path) return new Set();
  return new Set(next.entries.filter((e) => selection.has(e.path)).map((e) => e.path));
}

// The selected entries that are files, in listing order.
export function selectedFiles(listing: FmListing | null, selection: ReadonlySet<string>): FmEntry[] {
  return (listing?.entries ?? []).filter((e) => !e.isDir && selection.has(e.path));
}

export function rowSize(entry: FmEntry, language: string): string {
  return entry.isDir ? 'Pasta' : formatSize(entry.size, language);
}

export function rowDate(entry: FmEntry): string {
  return entry.modifiedMs === null ? '' : new Date(entry.modifiedMs).toLocaleDateString('pt-BR');
}

export interface QueueRow {
  id: string;
  directionLabel: string;
  name: string;
  status: string;
  percent: number;
  caption: string;
}

function queuePercent(t: TransferEntry): number {
  if (t.size > 0) return Math.min(100, Math.round((t.transferred / t.size) * 100));
  return t.status === 'done' ? 100 : 0;
}

export function queueRows(transfers: readonly TransferEntry[], language: string): QueueRow[] {
  return transfers.slice(0, 5).map((t) => {
    const percent = queuePercent(t);
    let caption: string;
    if (t.status === 'done') caption = `Concluído (${formatSize(t.size, language)})`;
    else if (t.status === 'error') caption = t.error || 'Erro';
    else caption = `${percent}% · ${formatRate(t.bytesPerSecond, language)}`;
    return { id: t.id, directionLabel: t.direction === 'upload' ? '↑ Enviar' : '↓ Baixar', name: t.name, status: t.status, percent, caption };
  });
}

// The transfers' ids with their statuses, as one text: the panes reload after a
// change of it when a transfer is done.
export function transferSignature(transfers: readonly TransferEntry[]): string {
  return transfers.map((t) => `${t.id}:${t.status}`).join('|');
}

export const REFRESH_AFTER_TRANSFER_MS = 300;
export const PERMISSION_ERROR = 'Transferência de arquivos desabilitada nas permissões desta sessão.';
