// The host's side of its controllers' file transfers: the remote file requests,
// files pushed and dropped onto it, files pulled from it, and the peer update a
// controller asks for or offers. Only admitted controllers with the `files`
// permission get any of it.

import type { ControlMessage } from './control_protocol';
import type { HostController } from './host_records';
import type { RoomBinding } from './session_seams';
import { BlockIntake, BlockIntakes, dropFolder, isFileInfo, isPeerFileInfo, joinFolder, streamFileOverBulk, type TransferNative } from './session_transfers';
import { errorText } from './session_values';

export const TEXT_FILES_BLOCKED = 'Transferência de arquivos bloqueada pelo host.';
export const TEXT_PUSH_PREPARE_FAILED = 'Não foi possível preparar arquivo no destino.';
export const DROP_TOAST_MS = 5000;
const FILE_KINDS = new Set(['fmReq', 'fmFilePush', 'dropNotify', 'p2pUpdateRequest', 'p2pUpdateOffer']);

const FM_OPS: Record<string, (m: ControlMessage) => [string, Record<string, unknown>, (answer: unknown) => Record<string, unknown>]> = {
  drives: () => ['fm_list_drives', {}, (drives) => ({ drives })],
  list: (m) => ['fm_list_directory', { path: m.path ?? '' }, (listing) => ({ listing })],
  mkdir: (m) => ['fm_create_directory', { path: m.path }, () => ({})],
  rename: (m) => ['fm_rename_entry', { from: m.path, to: m.to }, () => ({})],
  delete: (m) => ['fm_delete_entries', { paths: m.paths ?? [] }, (deleted) => ({ deleted })],
  stat: (m) => ['fm_register_file_source', { path: m.path }, (fileInfo) => ({ fileInfo })],
};

export interface HostTransferDeps {
  native: TransferNative;
  controller(peerId: string): HostController | undefined;
  binding(peerId: string): RoomBinding | null;
  sendControl(peerId: string, message: ControlMessage): void;
  randomHex: (bytes: number) => string;
  now: () => number;
  showToast: (message: string, durationMs?: number) => void;
  // File transfers log under "pexolan.fm", the peer update under "pexolan.p2pUpdate".
  log: (level: 'INFO' | 'WARN', target: HostTransferLogTarget, message: string, detail?: Record<string, unknown>) => void;
}

export type HostTransferLogTarget = 'pexolan.fm' | 'pexolan.p2pUpdate';

export class HostTransfers {
  private readonly intakes: BlockIntakes;

  constructor(private readonly deps: HostTransferDeps) {
    this.intakes = new BlockIntakes(deps.native, deps.now);
  }

  static handles(kind: string): boolean {
    return FILE_KINDS.has(kind);
  }

  private intake(peerId: string): BlockIntake {
    return this.intakes.of(peerId);
  }

  // A message of the peer's file channel; only admitted controllers that may move
  // files send them.
  receive(peerId: string, bytes: Uint8Array): void {
    if (this.deps.controller(peerId)?.permissions.files !== true) return;
    this.intake(peerId).receive(bytes);
  }

  peerLeft(peerId: string): void {
    this.intakes.close(peerId);
  }

  // The `files` permission was taken away or the controller went: the peer's
  // uploads end here and their partly written files are removed; its downloads
  // stop at their next block.
  endTransfers(peerId: string): void {
    this.intakes.close(peerId);
  }

  // The peer is still one of this host's controllers and may still move files.
  private admitted(peerId: string): () => boolean {
    return () => this.deps.controller(peerId)?.permissions.files === true;
  }

  async handle(controller: HostController, message: ControlMessage): Promise<void> {
    switch (message.kind) {
      case 'fmReq':
        return this.onFmRequest(controller, message);
      case 'fmFilePush':
        if (controller.permissions.files) await this.onPush(controller, message);
        return;
      case 'dropNotify':
        return this.onDropNotify(controller, message);
      case 'p2pUpdateRequest':
        if (controller.permissions.files) await this.onUpdateRequest(controller, message);
        return;
      case 'p2pUpdateOffer':
        if (controller.permissions.files) await this.onUpdateOffer(controller, message);
        return;
      default:
        return;
    }
  }

  private async onFmRequest(controller: HostController, message: ControlMessage): Promise<void> {
    const peerId = controller.peerId;
    const reqId = message.reqId as string;
    const op = FM_OPS[message.op as string];
    if (op === undefined) return;
    if (!controller.permissions.files) {
      this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: false, error: TEXT_FILES_BLOCKED });
      return;
    }
    const [command, args, shape] = op(message);
    let answer: unknown;
    try {
      answer = await this.deps.native.invoke(command, args);
    } catch (error) {
      this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: false, error: errorText(error) });
      return;
    }
    this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: true, ...shape(answer) });
    const to = typeof message.to === 'string' ? message.to : '';
    if (message.op === 'stat' && to.startsWith('pull:') && isFileInfo(answer)) {
      void this.sendFile(peerId, to.slice('pull:'.length), answer.id, answer.size).catch((error) =>
        this.deps.log('WARN', 'pexolan.fm', 'Host file send failed', { error: errorText(error) }),
      );
    }
  }

  private async sendFile(peerId: string, transferId: string, sourceId: string, size: number): Promise<void> {
    const files = this.deps.binding(peerId)?.files;
    if (!files) return;
    await streamFileOverBulk(files, peerId, transferId, sourceId, size, this.admitted(peerId), () => undefined, this.deps.native, this.deps.now);
  }

  private async desktop(): Promise<string> {
    const folder = await this.deps.native.invoke('get_desktop_drop_dir', {}).catch(() => '');
    return typeof folder === 'string' ? folder : '';
  }

  private async onPush(controller: HostController, message: ControlMessage): Promise<void> {
    const peerId = controller.peerId;
    const id = message.transferId as string;
    const reqId = `push-${id}`;
    const info = message.fileInfo;
    const refuse = () => this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: false, error: TEXT_PUSH_PREPARE_FAILED });
    if (!isPeerFileInfo(info)) return refuse();
    const target = message.targetDir as string;
    const base = target === '__desktop__' ? await this.desktop() : target;
    const directory = dropFolder(base, message.relativePath as string | undefined);
    let prepared: unknown = false;
    try {
      prepared = await this.deps.native.invoke('fm_prepare_download_to_dir', { id, directory, name: info.name, size: info.size, hash: info.hash });
    } catch (error) {
      this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: false, error: errorText(error) });
      return;
    }
    if (prepared !== true) return refuse();
    this.intake(peerId).prepare(id, {
      size: info.size,
      done: (outcome) => {
        if (!outcome.ok) this.deps.log('WARN', 'pexolan.fm', 'Host upload write failed', { error: outcome.error });
      },
    });
    this.deps.sendControl(peerId, { kind: 'fmRes', reqId, ok: true });
  }

  private async onDropNotify(controller: HostController, message: ControlMessage): Promise<void> {
    const named = typeof message.targetDir === 'string' && message.targetDir !== '' ? message.targetDir : '';
    const folder = named || (await this.desktop()) || 'Área de Trabalho';
    this.deps.showToast(`${controller.controllerAlias} enviou ${message.count as number} arquivo(s) para ${folder}`, DROP_TOAST_MS);
  }

  // ---- the peer update ----

  private async onUpdateRequest(controller: HostController, message: ControlMessage): Promise<void> {
    const peerId = controller.peerId;
    try {
      const source = (await this.deps.native.invoke('get_p2p_update_source', { remoteIsPortable: message.remoteIsPortable === true })) as Record<string, unknown> | null;
      if (source === null || typeof source.path !== 'string') throw new Error('no update package');
      const info = await this.deps.native.invoke('fm_register_file_source', { path: source.path });
      if (!isFileInfo(info)) throw new Error('no update package');
      const transferId = `upd-${this.deps.randomHex(8)}`;
      this.deps.sendControl(peerId, {
        kind: 'p2pUpdateOffer',
        version: String(source.version ?? ''),
        changelog: String(source.changelog ?? ''),
        transferId,
        sha256: String(source.sha256 ?? info.hash),
        isInstaller: source.isInstaller === true,
        fileInfo: { ...info },
      });
      await this.sendFile(peerId, transferId, info.id, info.size);
    } catch (error) {
      this.deps.log('WARN', 'pexolan.p2pUpdate', 'Host failed to push P2P update', { error: errorText(error) });
    }
  }

  private async onUpdateOffer(controller: HostController, offer: ControlMessage): Promise<void> {
    const info = offer.fileInfo;
    if (!isFileInfo(info)) return;
    const folder = await this.deps.native.invoke('get_temp_update_dir', {}).catch(() => '');
    const directory = typeof folder === 'string' ? folder : '';
    const name = `pexolan-p2p-${offer.version as string}.exe`;
    const id = offer.transferId as string;
    const prepared = await this.deps.native
      .invoke('fm_prepare_download_to_dir', { id, directory, name, size: info.size, hash: offer.sha256 })
      .catch(() => false);
    if (prepared !== true) return;
    const pkg = { version: offer.version as string, sha256: offer.sha256 as string, isInstaller: offer.isInstaller === true, filePath: joinFolder(directory, name) };
    this.intake(controller.peerId).prepare(id, {
      size: info.size,
      done: (outcome) => {
        if (outcome.ok) void this.applyUpdate(controller.peerId, pkg);
        else this.deps.log('WARN', 'pexolan.fm', 'Host upload write failed', { error: outcome.error });
      },
    });
  }

  private async applyUpdate(peerId: string, pkg: { version: string; sha256: string; isInstaller: boolean; filePath: string }): Promise<void> {
    this.deps.sendControl(peerId, { kind: 'p2pUpdateApplying', version: pkg.version });
    this.deps.showToast(`Aplicando atualização v${pkg.version} recebida via P2P...`);
    await this.deps.native.invoke('apply_p2p_update_file', { ...pkg }).catch(() => undefined);
  }
}
