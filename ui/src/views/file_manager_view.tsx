// The "Arquivos" sub-view: this computer's files on the left, the remote computer's
// on the right, the buttons that send and fetch the selected files between them, and
// the queue of the latest transfers. Local work goes to this machine's file commands
// and remote work to the host, both through the controller.
import { memo, useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { showToast } from '../core/toasts';
import { errorText } from '../session/session_values';
import { useLanguage } from './store_hooks';
import {
  clickSelection,
  driveLabel,
  joinFolder,
  PERMISSION_ERROR,
  queueRows,
  readDrives,
  readListing,
  REFRESH_AFTER_TRANSFER_MS,
  rowDate,
  rowSize,
  selectedFiles,
  selectionAfterLoad,
  transferSignature,
  type FmDrive,
  type FmListing,
} from './file_manager';
import type { TransferEntry } from './session_fields';
import type { SessionViewController } from './session_view_controller';
import { ArrowDown, ArrowUp, CornerLeftUp, File, Folder, FolderPlus, HardDrive, RefreshCw, Trash } from './session_icons';

const WARNING_MS = 3000;
const DELETED_MS = 2200;
const ERROR_MS = 3500;

type PaneKind = 'local' | 'remote';

interface PaneState {
  drives: FmDrive[];
  listing: FmListing | null;
  selected: ReadonlySet<string>;
  loading: boolean;
  error: string;
}

const EMPTY_PANE: PaneState = { drives: [], listing: null, selected: new Set(), loading: true, error: '' };

interface PaneSource {
  drives: () => Promise<unknown>;
  list: (path: string) => Promise<unknown>;
  // Null when the pane may ask; else the error it shows instead.
  refusal: string | null;
}

// One pane's state and its loading; later loads win over earlier ones still running.
function usePane(source: PaneSource) {
  const [state, setState] = useState<PaneState>(EMPTY_PANE);
  const generation = useRef(0);
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const stateRef = useRef(state);
  stateRef.current = state;

  const load = useCallback(async (path: string) => {
    const ticket = ++generation.current;
    const { refusal, drives, list } = sourceRef.current;
    setState((s) => ({ ...s, loading: true, error: '' }));
    if (refusal !== null) {
      setState((s) => ({ ...s, loading: false, error: refusal }));
      return;
    }
    try {
      const [rawDrives, rawListing] = await Promise.all([drives(), list(path)]);
      const next = { drives: readDrives(rawDrives), listing: readListing(rawListing) };
      if (ticket === generation.current) {
        setState((s) => ({ ...next, selected: selectionAfterLoad(s.listing, s.selected, next.listing), loading: false, error: '' }));
      }
    } catch (error) {
      if (ticket === generation.current) setState((s) => ({ ...s, loading: false, error: errorText(error) }));
    }
  }, []);

  const reload = useCallback(() => load(stateRef.current.listing?.path ?? ''), [load]);
  const select = useCallback((path: string, toggle: boolean) => setState((s) => ({ ...s, selected: clickSelection(s.selected, path, toggle) })), []);
  return { state, load, reload, select, stateRef };
}

interface PaneViewProps {
  kind: PaneKind;
  title: string;
  state: PaneState;
  language: string;
  mkdirOpen: boolean;
  load: (path: string) => void;
  select: (path: string, toggle: boolean) => void;
  onNewFolder: () => void;
  onDelete: () => void;
  mkdirBar: React.ReactNode;
}

function PaneView({ kind, title, state, language, mkdirOpen, load, select, onNewFolder, onDelete, mkdirBar }: PaneViewProps) {
  const { listing } = state;
  const path = listing?.path ?? '';
  const parent = listing?.parent ?? '';
  return (
    <div className="qvx-fm-pane" data-pane={kind}>
      <div className="qvx-fm-pane-head">
        <strong>{title}</strong>
        <select className="qvx-fm-drive-select" value="" onChange={(event) => event.currentTarget.value !== '' && load(event.currentTarget.value)}>
          <option value="">Ir para unidade / pasta...</option>
          {state.drives.map((drive) => (
            <option key={drive.path} value={drive.path}>
              {driveLabel(drive, language)}
            </option>
          ))}
        </select>
      </div>
      <div className="qvx-fm-toolbar">
        <button type="button" className="qvx-fm-tool" title="Pasta acima" aria-label="Pasta acima" disabled={parent === ''} onClick={() => load(parent)}>
          <CornerLeftUp size={14} />
        </button>
        <button type="button" className="qvx-fm-tool" title="Atualizar" aria-label="Atualizar" onClick={() => load(path)}>
          <RefreshCw size={14} className={state.loading ? 'qvx-spin' : undefined} />
        </button>
        <input className="qvx-fm-path-input" readOnly value={path} title={path} aria-label={title} />
        <button type="button" className="qvx-fm-tool" title="Nova pasta" aria-label="Nova pasta" aria-expanded={mkdirOpen} onClick={onNewFolder}>
          <FolderPlus size={14} />
        </button>
        <button type="button" className="qvx-fm-tool" title="Excluir selecionados" aria-label="Excluir selecionados" disabled={state.selected.size === 0} onClick={onDelete}>
          <Trash size={14} />
        </button>
      </div>
      {mkdirBar}
      <div className="qvx-fm-list" role="listbox" aria-multiselectable="true">
        {state.error !== '' ? (
          <div className="qvx-fm-error">{state.error}</div>
        ) : state.loading && listing === null ? (
          <div className="qvx-directory-empty">Carregando arquivos...</div>
        ) : (
          listing?.entries.map((entry) => (
            <div
              key={entry.path}
              role="option"
              aria-selected={state.selected.has(entry.path)}
              className={state.selected.has(entry.path) ? 'qvx-fm-row is-selected' : 'qvx-fm-row'}
              onClick={(event: ReactMouseEvent) => select(entry.path, event.ctrlKey || event.shiftKey || event.metaKey)}
              onDoubleClick={() => entry.isDir && load(entry.path)}
            >
              <span className={entry.isDir ? 'qvx-fm-icon is-dir' : 'qvx-fm-icon'}>{entry.isDir ? <Folder size={15} /> : <File size={15} />}</span>
              <span className="qvx-fm-name" title={entry.name}>
                {entry.name}
              </span>
              <span className="qvx-fm-size">{rowSize(entry, language)}</span>
              <span className="qvx-fm-date">{rowDate(entry)}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

export interface FileManagerViewProps {
  controller: SessionViewController;
  sessionId: string;
  alias: string;
  filesAllowed: boolean;
  transfers: readonly TransferEntry[];
}

export const FileManagerView = memo(function FileManagerView({ controller, sessionId, alias, filesAllowed, transfers }: FileManagerViewProps) {
  const language = useLanguage();
  const local = usePane({
    drives: () => controller.fmLocalDrives(),
    list: (path) => controller.fmLocalList(path),
    refusal: null,
  });
  const remote = usePane({
    drives: () => controller.fmRemoteDrives(sessionId),
    list: (path) => controller.fmRemoteList(sessionId, path),
    refusal: filesAllowed ? null : PERMISSION_ERROR,
  });
  const panes = { local, remote };
  const [mkdir, setMkdir] = useState<{ pane: PaneKind; name: string } | null>(null);

  const { load: loadLocal, reload: reloadLocal } = local;
  const { load: loadRemote, reload: reloadRemote } = remote;
  useEffect(() => {
    void loadLocal('');
  }, [sessionId, loadLocal]);
  useEffect(() => {
    void loadRemote('');
  }, [sessionId, filesAllowed, loadRemote]);

  // Both panes show the files of finished transfers a moment after they finish.
  const signature = transferSignature(transfers);
  const anyDone = transfers.some((t) => t.status === 'done');
  const lastSignature = useRef(signature);
  useEffect(() => {
    if (signature === lastSignature.current) return undefined;
    lastSignature.current = signature;
    if (!anyDone) return undefined;
    const timer = setTimeout(() => {
      void reloadLocal();
      void reloadRemote();
    }, REFRESH_AFTER_TRANSFER_MS);
    return () => clearTimeout(timer);
  }, [signature, anyDone, reloadLocal, reloadRemote]);

  // Sends the selected files of one pane, one after the other, into the other pane's
  // folder; folders are left out (they have to be opened).
  const copySelected = async (from: PaneKind, warn: () => void, copy: (path: string, folder: string) => Promise<unknown>) => {
    const source = panes[from].stateRef.current;
    const files = selectedFiles(source.listing, source.selected);
    const folder = panes[from === 'local' ? 'remote' : 'local'].stateRef.current.listing?.path;
    if (files.length === 0 || folder === undefined) {
      warn();
      return;
    }
    try {
      for (const file of files) await copy(file.path, folder);
    } catch (error) {
      showToast(errorText(error), ERROR_MS, 'error');
    }
    if (from === 'local') void reloadRemote();
  };
  const send = () =>
    copySelected(
      'local',
      () => showToast('Selecione um ou mais arquivos locais para enviar (pastas precisam ser abertas).', WARNING_MS, 'warning'),
      (path, folder) =>
      controller.uploadLocalFile(sessionId, path, folder),
    );
  const fetchFiles = () =>
    copySelected(
      'remote',
      () => showToast('Selecione um ou mais arquivos remotos para baixar.', WARNING_MS, 'warning'),
      (path, folder) =>
      controller.downloadRemoteFile(sessionId, path, folder),
    );

  const remove = async (kind: PaneKind) => {
    const pane = panes[kind];
    const paths = [...pane.stateRef.current.selected];
    if (paths.length === 0) return;
    try {
      await (kind === 'local' ? controller.fmLocalDelete(paths) : controller.fmRemoteDelete(sessionId, paths));
      void pane.reload();
      showToast(`${paths.length} item(ns) removido(s).`, DELETED_MS, 'success');
    } catch (error) {
      showToast(errorText(error), ERROR_MS, 'error');
    }
  };

  const create = async () => {
    if (mkdir === null) return;
    const name = mkdir.name.trim();
    const pane = panes[mkdir.pane];
    const folder = pane.stateRef.current.listing?.path;
    // Without a listing there is no folder to create it in.
    if (name === '' || folder === undefined) return;
    try {
      const path = joinFolder(folder, name);
      await (mkdir.pane === 'local' ? controller.fmLocalMkdir(path) : controller.fmRemoteMkdir(sessionId, path));
      void pane.reload();
      setMkdir(null);
    } catch (error) {
      showToast(errorText(error), ERROR_MS, 'error');
    }
  };

  const mkdirBar = (kind: PaneKind) =>
    mkdir?.pane === kind ? (
      <form
        className="qvx-fm-mkdir-bar"
        onSubmit={(event) => {
          event.preventDefault();
          void create();
        }}
      >
        <input autoFocus placeholder="Nome da nova pasta..." value={mkdir.name} onChange={(event) => setMkdir({ pane: kind, name: event.currentTarget.value })} />
        <button type="submit" className="btn btn-primary btn-sm">
          Criar
        </button>
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => setMkdir(null)}>
          Cancelar
        </button>
      </form>
    ) : null;

  const localSelected = local.state.selected.size > 0;
  const remoteSelected = remote.state.selected.size > 0;
  const rows = queueRows(transfers, language);
  return (
    <div className="qvx-fm-container">
      <div className="qvx-fm-split">
        <PaneView
          kind="local"
          title="Este Computador (Local)"
          state={local.state}
          language={language}
          mkdirOpen={mkdir?.pane === 'local'}
          load={(path) => void loadLocal(path)}
          select={local.select}
          onNewFolder={() => setMkdir({ pane: 'local', name: '' })}
          onDelete={() => void remove('local')}
          mkdirBar={mkdirBar('local')}
        />
        <div className="qvx-fm-transfer-gutter">
          <button
            type="button"
            className="btn btn-primary"
            title="Enviar arquivos selecionados para o computador remoto"
            disabled={!localSelected || remote.state.listing === null}
            onClick={() => void send()}
          >
            Enviar <ArrowUp size={14} className="qvx-gutter-icon" />
          </button>
          <button
            type="button"
            className="btn btn-secondary"
            title="Baixar arquivos selecionados do computador remoto"
            disabled={!remoteSelected || local.state.listing === null}
            onClick={() => void fetchFiles()}
          >
            <ArrowDown size={14} className="qvx-gutter-icon" /> Baixar
          </button>
        </div>
        <PaneView
          kind="remote"
          title={`${alias} (Remoto)`}
          state={remote.state}
          language={language}
          mkdirOpen={mkdir?.pane === 'remote'}
          load={(path) => void loadRemote(path)}
          select={remote.select}
          onNewFolder={() => setMkdir({ pane: 'remote', name: '' })}
          onDelete={() => void remove('remote')}
          mkdirBar={mkdirBar('remote')}
        />
      </div>
      {rows.length > 0 && (
        <div className="qvx-fm-queue">
          <strong>
            <HardDrive size={14} /> Transferências Recentes
          </strong>
          <div className="qvx-fm-queue-list">
            {rows.map((row) => (
              <div key={row.id} className="qvx-fm-job">
                <span>{row.directionLabel}</span>
                <span className="qvx-fm-name">{row.name}</span>
                <div className="qvx-fm-progress-bar">
                  <div className={`qvx-fm-progress-fill is-${row.status}`} style={{ width: `${row.percent}%` }} />
                </div>
                <span className="qvx-fm-size">{row.caption}</span>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
});
