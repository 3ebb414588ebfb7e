// The viewer's file transfers inside its sessions: pulling a file from the host,
// pushing files and dropped folders to it, cancelling, and the peer update in either
// direction. Requests and answers travel as control messages, file contents as file
// blocks on the session's file channel, and the native side reads, writes and
// checks the files.

import type { FileBulkPort } from './channel_ports';
import type { ControlMessage } from './control_protocol';
import type { TransferOutcome } from './incoming_blocks';
import type { SessionTransfer, ViewerSession } from './model';
import { TEXT_SESSION_DISCONNECTED, type RemoteFmAnswer, type RemoteFmRequest } from './session_seams';
import {
  BlockIntake,
  BlockIntakes,
  baseName,
  isFileInfo,
  isPeerFileInfo,
  isPlainFileName,
  isSha256Hex,
  joinFolder,
  rate,
  streamFileOverBulk,
  TEXT_TRANSFER_CANCELLED,
  type FileInfo,
  type TransferNative,
} from './session_transfers';
import { errorText } from './session_values';

export const PUSH_CONFIRM_MS = 12000;
export const TEXT_PREPARE_FAILED = 'Arquivo já existe ou pasta de destino inacessível.';
export const TEXT_PUSH_UNCONFIRMED = 'Host não confirmou recebimento do arquivo.';
export const TEXT_PUSH_FAILED = 'Falha ao iniciar upload no host';
export const TEXT_DROP_FAILED = 'Falha ao iniciar envio';
export const TEXT_NO_FILE_INFO = 'Erro no sistema de arquivos remoto';
export const DESKTOP_TARGET = '__desktop__';
export const DESKTOP_SHOWN = 'Área de Trabalho';

// The host end of one session, while it is live.
export interface TransferHost {
  peerId: string;
  files: FileBulkPort | null;
  sendControl(message: ControlMessage): void;
  alive(): boolean;
}

export interface ViewerTransferLinks {
  host(sessionId: string): TransferHost | null;
  requestRemoteFm(sessionId: string, request: RemoteFmRequest): Promise<RemoteFmAnswer>;
  // Waits for the "fmRes" with this request id; fails with `timeoutText` after `ms`.
  awaitAnswer(sessionId: string, reqId: string, ms: number, timeoutText: string): Promise<ControlMessage>;
}

export interface ViewerTransferOwner {
  session(sessionId: string): ViewerSession | undefined;
  updateSession(id: string, patch: Partial<ViewerSession>): void;
  upsertTransfer(id: string, transfer: SessionTransfer): void;
  patchTransfer(id: string, transferId: string, patch: Partial<SessionTransfer>): void;
  localIsPortable(): boolean;
}

export interface ViewerTransferDeps {
  owner: ViewerTransferOwner;
  links: ViewerTransferLinks;
  native: TransferNative;
  now: () => number;
  randomHex: (bytes: number) => string;
  showToast: (message: string, durationMs?: number, type?: 'success' | 'error' | 'info' | 'warning') => void;
  log: (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => void;
}

interface UploadExtra {
  name?: string;
  remotePath?: string;
  relativePath?: string;
  isDrop?: boolean;
  startFailed?: string;
}

interface P2pUpdateRecord {
  version: string;
  changelog: string;
  direction: 'push-to-remote' | 'pull-from-remote';
  status: string;
  progressPct?: number;
  error?: string;
}

export class ViewerTransfers {
  // Per session: the blocks from its host, running downloads, upload cancel flags,
  // and whether this side asked the host for its update.
  private readonly intakes: BlockIntakes;
  private readonly downloads = new Map<string, Set<string>>();
  private readonly uploads = new Map<string, { sessionId: string; cancelled: boolean }>();
  private readonly pulling = new Set<string>();

  constructor(private readonly deps: ViewerTransferDeps) {
    this.intakes = new BlockIntakes(deps.native, deps.now);
  }

  private intake(sessionId: string): BlockIntake {
    return this.intakes.of(sessionId);
  }

  // ---- from the host ----

  receive(sessionId: string, bytes: Uint8Array): void {
    this.intake(sessionId).receive(bytes);
  }

  control(sessionId: string, message: ControlMessage): void {
    if (message.kind === 'p2pUpdateOffer') void this.onUpdateOffer(sessionId, message);
    else if (message.kind === 'p2pUpdateApplying') this.patchUpdate(sessionId, { status: 'applying', progressPct: 100 });
  }

  forget(sessionId: string): void {
    this.intakes.close(sessionId);
    for (const id of this.downloads.get(sessionId) ?? []) void this.deps.native.invoke('cancel_chat_download', { id }).catch(() => undefined);
    this.downloads.delete(sessionId);
    this.pulling.delete(sessionId);
  }

  // ---- pulling ----

  async downloadRemoteFile(sessionId: string, remotePath: string, localFolder: string): Promise<void> {
    const { owner } = this.deps;
    const id = this.deps.randomHex(10);
    const name = baseName(remotePath);
    owner.upsertTransfer(sessionId, this.record(id, 'download', name, localFolder, remotePath));
    try {
      const answer = await this.deps.links.requestRemoteFm(sessionId, { op: 'stat', path: remotePath, to: `pull:${id}` });
      const info = answer.fileInfo;
      if (!isPeerFileInfo(info)) throw new Error(TEXT_NO_FILE_INFO);
      await this.prepareDownload(id, localFolder, info.name, info.size, info.hash);
      owner.patchTransfer(sessionId, id, { status: 'active', name: info.name, size: info.size });
      this.track(sessionId, id);
      const startedAt = this.deps.now();
      this.intake(sessionId).prepare(id, {
        size: info.size,
        onWritten: (count) => owner.patchTransfer(sessionId, id, { transferred: count, bytesPerSecond: rate(count, startedAt, this.deps.now()) }),
        done: (outcome) => this.downloadEnded(sessionId, id, info.size, outcome),
      });
    } catch (error) {
      owner.patchTransfer(sessionId, id, { status: 'error', error: errorText(error) });
    }
  }

  private async prepareDownload(id: string, directory: string, name: string, size: number, hash: string): Promise<void> {
    const prepared = await this.deps.native.invoke('fm_prepare_download_to_dir', { id, directory, name, size, hash });
    if (prepared !== true) throw new Error(TEXT_PREPARE_FAILED);
  }

  private track(sessionId: string, id: string): void {
    const set = this.downloads.get(sessionId) ?? new Set<string>();
    set.add(id);
    this.downloads.set(sessionId, set);
  }

  private downloadEnded(sessionId: string, id: string, size: number, outcome: TransferOutcome): void {
    this.downloads.get(sessionId)?.delete(id);
    const current = this.deps.owner.session(sessionId)?.transfers.find((t) => t.id === id);
    if (current?.status === 'cancelled') return;
    if (outcome.ok) this.deps.owner.patchTransfer(sessionId, id, { status: 'done', transferred: size });
    else this.deps.owner.patchTransfer(sessionId, id, { status: 'error', error: outcome.error });
  }

  private record(id: string, direction: 'download' | 'upload', name: string, localPath: string, remotePath: string): SessionTransfer {
    return { id, direction, name, localPath, remotePath, size: 0, transferred: 0, bytesPerSecond: 0, status: 'pending' };
  }

  // ---- pushing ----

  async uploadLocalFile(sessionId: string, localPath: string, remoteFolder: string): Promise<void> {
    await this.sendUpload(sessionId, localPath, remoteFolder, {});
  }

  // True when the file was sent; the record says why not otherwise.
  private async sendUpload(sessionId: string, localPath: string, targetDir: string, extra: UploadExtra): Promise<boolean> {
    const { owner } = this.deps;
    const host = this.deps.links.host(sessionId);
    if (host === null || host.files === null) throw new Error(TEXT_SESSION_DISCONNECTED);
    const files = host.files;
    const id = this.deps.randomHex(10);
    const flag = { sessionId, cancelled: false };
    this.uploads.set(id, flag);
    owner.upsertTransfer(sessionId, this.record(id, 'upload', extra.name ?? baseName(localPath), localPath, extra.remotePath ?? targetDir));
    try {
      const info = await this.deps.native.invoke('fm_register_file_source', { path: localPath });
      if (!isFileInfo(info)) throw new Error(extra.startFailed ?? TEXT_PUSH_FAILED);
      owner.patchTransfer(sessionId, id, { status: 'active', size: info.size });
      const reqId = `push-${id}`;
      const confirmed = this.deps.links.awaitAnswer(sessionId, reqId, PUSH_CONFIRM_MS, TEXT_PUSH_UNCONFIRMED);
      const { name: _shown, remotePath: _remote, startFailed, ...wire } = extra;
      host.sendControl({ kind: 'fmFilePush', transferId: id, targetDir, fileInfo: { ...info }, ...wire });
      const answer = await confirmed;
      if (answer.ok !== true) throw new Error(typeof answer.error === 'string' && answer.error !== '' ? answer.error : (startFailed ?? TEXT_PUSH_FAILED));
      await streamFileOverBulk(
        files,
        host.peerId,
        id,
        info.id,
        info.size,
        () => host.alive() && !flag.cancelled,
        (sent, bytesPerSecond) => owner.patchTransfer(sessionId, id, { transferred: sent, bytesPerSecond }),
        this.deps.native,
        this.deps.now,
      );
      owner.patchTransfer(sessionId, id, { status: 'done', transferred: info.size });
      return true;
    } catch (error) {
      owner.patchTransfer(sessionId, id, flag.cancelled ? { status: 'cancelled' } : { status: 'error', error: errorText(error) });
      return false;
    } finally {
      this.uploads.delete(id);
    }
  }

  async dropFilesToSession(sessionId: string, paths: string[]): Promise<void> {
    const host = this.deps.links.host(sessionId);
    if (host === null || host.files === null || paths.length === 0) return;
    const expanded = await this.deps.native.invoke('expand_drop_paths', { paths }).catch(() => []);
    const entries = (Array.isArray(expanded) ? expanded : []).filter(
      (e): e is { localPath: string; relativePath: string } => typeof e?.localPath === 'string' && typeof e?.relativePath === 'string',
    );
    if (entries.length === 0) return;
    const names: string[] = [];
    for (const entry of entries) {
      const name = entry.relativePath || baseName(entry.localPath);
      names.push(name);
      await this.sendUpload(sessionId, entry.localPath, DESKTOP_TARGET, {
        name,
        remotePath: DESKTOP_SHOWN,
        relativePath: entry.relativePath,
        isDrop: true,
        startFailed: TEXT_DROP_FAILED,
      }).catch(() => false);
    }
    this.deps.links.host(sessionId)?.sendControl({ kind: 'dropNotify', count: names.length, names: names.slice(0, 5) });
    this.deps.showToast(`${names.length} arquivo(s) enviado(s) para o host.`, undefined, 'success');
  }

  async cancelTransfer(sessionId: string, transferId: string): Promise<void> {
    const upload = this.uploads.get(transferId);
    if (upload !== undefined) {
      upload.cancelled = true;
      this.deps.owner.patchTransfer(sessionId, transferId, { status: 'cancelled' });
      return;
    }
    if (this.downloads.get(sessionId)?.delete(transferId) === true) {
      this.deps.owner.patchTransfer(sessionId, transferId, { status: 'cancelled' });
      this.intakes.existing(sessionId)?.cancel(transferId);
      await this.deps.native.invoke('cancel_chat_download', { id: transferId }).catch(() => undefined);
    }
  }

  // The host took the `files` permission away or ended the session: every transfer
  // of the session ends as cancelled, partly received files are removed, and an
  // update under way fails.
  async endTransfers(sessionId: string): Promise<void> {
    const uploads = [...this.uploads].filter(([, upload]) => upload.sessionId === sessionId).map(([id]) => id);
    const downloads = [...(this.downloads.get(sessionId) ?? [])];
    for (const id of [...uploads, ...downloads]) await this.cancelTransfer(sessionId, id);
    this.pulling.delete(sessionId);
    this.intakes.close(sessionId);
    if (this.update(sessionId)?.status === 'transferring') this.patchUpdate(sessionId, { status: 'error', error: TEXT_TRANSFER_CANCELLED });
  }

  // ---- the peer update ----

  private update(sessionId: string): P2pUpdateRecord | null {
    return (this.deps.owner.session(sessionId)?.p2pUpdate as P2pUpdateRecord | null | undefined) ?? null;
  }

  private patchUpdate(sessionId: string, patch: Partial<P2pUpdateRecord>): void {
    const current = this.update(sessionId);
    if (current !== null) this.deps.owner.updateSession(sessionId, { p2pUpdate: { ...current, ...patch } });
  }

  async triggerP2pUpdate(sessionId: string): Promise<void> {
    const update = this.update(sessionId);
    const host = this.deps.links.host(sessionId);
    if (update === null || host === null || host.files === null) return;
    this.patchUpdate(sessionId, { status: 'transferring', progressPct: 0, error: undefined });
    if (update.direction === 'pull-from-remote') {
      this.pulling.add(sessionId);
      host.sendControl({ kind: 'p2pUpdateRequest', remoteIsPortable: this.deps.owner.localIsPortable() });
      return;
    }
    try {
      const remoteIsPortable = this.deps.owner.session(sessionId)?.remoteIsPortable === true;
      const source = (await this.deps.native.invoke('get_p2p_update_source', { remoteIsPortable })) as Record<string, unknown> | null;
      if (source === null || typeof source.path !== 'string') throw new Error(TEXT_PUSH_FAILED);
      const info = await this.deps.native.invoke('fm_register_file_source', { path: source.path });
      if (!isFileInfo(info)) throw new Error(TEXT_PUSH_FAILED);
      const transferId = `upd-${this.deps.randomHex(8)}`;
      host.sendControl({
        kind: 'p2pUpdateOffer',
        version: String(source.version ?? update.version),
        changelog: String(source.changelog ?? update.changelog),
        transferId,
        sha256: String(source.sha256 ?? info.hash),
        isInstaller: source.isInstaller === true,
        fileInfo: { ...info },
      });
      await streamFileOverBulk(
        host.files,
        host.peerId,
        transferId,
        info.id,
        info.size,
        host.alive,
        (sent) => this.patchUpdate(sessionId, { progressPct: info.size === 0 ? 100 : Math.min(100, Math.round((sent / info.size) * 100)) }),
        this.deps.native,
        this.deps.now,
      );
      this.patchUpdate(sessionId, { status: 'applying', progressPct: 100 });
    } catch (error) {
      this.patchUpdate(sessionId, { status: 'error', error: errorText(error) });
    }
  }

  // The host's package, taken only while this side's own pull is under way.
  private async onUpdateOffer(sessionId: string, offer: ControlMessage): Promise<void> {
    if (!this.pulling.delete(sessionId)) return;
    const info = offer.fileInfo;
    const version = offer.version as string;
    const name = `pexolan-p2p-${version}.exe`;
    // The pull this offer answers ends here either way: a malformed one fails it.
    if (!isPeerFileInfo(info) || !isPlainFileName(name) || !isSha256Hex(offer.sha256)) {
      this.patchUpdate(sessionId, { status: 'error', error: TEXT_NO_FILE_INFO });
      return;
    }
    try {
      const folder = await this.deps.native.invoke('get_temp_update_dir', {}).catch(() => '');
      const directory = typeof folder === 'string' ? folder : '';
      const transferId = offer.transferId as string;
      await this.prepareDownload(transferId, directory, name, info.size, offer.sha256 as string);
      const filePath = joinFolder(directory, name);
      this.intake(sessionId).prepare(transferId, {
        size: info.size,
        onWritten: (count) => this.patchUpdate(sessionId, { progressPct: info.size === 0 ? 100 : Math.min(100, Math.round((count / info.size) * 100)) }),
        done: (outcome) => void this.updateReceived(sessionId, outcome, { version, filePath, sha256: offer.sha256 as string, isInstaller: offer.isInstaller === true }),
      });
    } catch (error) {
      this.patchUpdate(sessionId, { status: 'error', error: errorText(error) });
    }
  }

  private async updateReceived(sessionId: string, outcome: TransferOutcome, pkg: { version: string; filePath: string; sha256: string; isInstaller: boolean }): Promise<void> {
    if (!outcome.ok) {
      this.patchUpdate(sessionId, { status: 'error', error: outcome.error });
      return;
    }
    this.patchUpdate(sessionId, { status: 'applying', progressPct: 100 });
    this.deps.showToast(`Aplicando atualização v${pkg.version} recebida via P2P...`);
    await this.deps.native.invoke('apply_p2p_update_file', { ...pkg }).catch((error) => {
      this.deps.log('WARN', 'P2P update could not be applied', { error: errorText(error) });
    });
  }
}

export type { FileInfo };
