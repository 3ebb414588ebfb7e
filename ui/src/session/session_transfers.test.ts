import { describe, expect, it, vi } from 'vitest';
import { encodeFileBlock } from '../media/file_block';
import type { ControlMessage } from './control_protocol';
import { HostTransfers, TEXT_FILES_BLOCKED, TEXT_PUSH_PREPARE_FAILED } from './host_transfers';
import type { HostController } from './host_records';
import { defaultPermissions } from './host_records';
import type { SessionTransfer, ViewerSession } from './session_controller';
import { dropFolder, joinFolder, streamFileOverBulk } from './session_transfers';
import { decodeFileBlock } from '../media/file_block';
import { FakeFiles, sha } from '../../test/support/fake_files';
import { ViewerTransfers, type TransferHost } from './viewer_transfers';

const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff);

// One viewer session against a scripted host: the host answers requests from
// `answer`, and its file blocks are handed to the viewer as `deliver` orders them.
function viewer(options: { answer?: (m: ControlMessage) => ControlMessage | null; p2pUpdate?: Record<string, unknown>; channelGate?: Promise<void> } = {}) {
  const files = new FakeFiles();
  const transfers: SessionTransfer[] = [];
  const sent: ControlMessage[] = [];
  const frames: Uint8Array[] = [];
  const session = { id: 's', transfers, p2pUpdate: options.p2pUpdate ?? null } as unknown as ViewerSession;
  const waiting = new Map<string, (m: ControlMessage) => void>();
  const host: TransferHost = {
    peerId: 'host',
    files: {
      // A full channel holds the sender until `channelGate` opens.
      send: async (_peer, frame) => {
        frames.push(frame.slice());
        await options.channelGate;
      },
      close: () => undefined,
      closeAll: () => undefined,
    },
    sendControl: (m) => {
      sent.push(m);
      const reply = options.answer?.(m) ?? null;
      if (reply !== null) queueMicrotask(() => waiting.get(reply.reqId as string)?.(reply));
    },
    alive: () => true,
  };
  let hex = 0;
  const t = new ViewerTransfers({
    owner: {
      session: () => session,
      updateSession: (_id, patch) => Object.assign(session, patch),
      upsertTransfer: (_id, transfer) => void transfers.unshift(transfer),
      patchTransfer: (_id, id, patch) => {
        const i = transfers.findIndex((x) => x.id === id);
        if (i >= 0) transfers[i] = { ...transfers[i], ...patch, id } as SessionTransfer;
      },
      localIsPortable: () => false,
    },
    links: {
      host: () => host,
      requestRemoteFm: async (_s, request) => {
        const reply = options.answer?.({ kind: 'fmReq', reqId: 'r', ...request }) ?? null;
        if (reply === null || reply.ok !== true) throw new Error(String(reply?.error ?? 'none'));
        return reply;
      },
      awaitAnswer: (_s, reqId, ms, text) =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(text)), ms);
          waiting.set(reqId, (m) => {
            clearTimeout(timer);
            resolve(m);
          });
        }),
    },
    native: files,
    now: () => Date.now(),
    randomHex: (n) => String(hex++).padStart(n * 2, '0'),
    showToast: () => undefined,
    log: () => undefined,
  });
  return { t, files, transfers, sent, frames, session, record: () => transfers[0] as SessionTransfer };
}

// The blocks of a file as a sender makes them, 64 KiB each.
function blocksOf(id: string, data: Uint8Array): Uint8Array[] {
  if (data.byteLength === 0) return [encodeFileBlock({ id, offset: 0, eof: true })];
  const out: Uint8Array[] = [];
  for (let offset = 0; offset < data.byteLength; offset += 65536) {
    const part = data.subarray(offset, offset + 65536);
    out.push(encodeFileBlock({ id, offset, eof: offset + part.byteLength >= data.byteLength }, part));
  }
  return out;
}

const hash = sha(bytes(4));
const good = { id: 'h1', name: 'f.bin', path: '/h/f.bin', size: 4, hash };
// fileInfo records a peer may send that no file may come of.
const malformedFileInfos: [string, unknown][] = [
  ['no fileInfo at all', undefined],
  ['fileInfo null', null],
  ['fileInfo a text', 'f.bin'],
  ['fileInfo a list', [good]],
  ['fileInfo nested one level deeper', { fileInfo: good }],
  ['the name missing', { ...good, name: undefined }],
  ['the size missing', { ...good, size: undefined }],
  ['the hash missing', { ...good, hash: undefined }],
  ['the id missing', { ...good, id: undefined }],
  ['the name an object', { ...good, name: { name: 'f.bin' } }],
  ['the size a text', { ...good, size: '4' }],
  ['a negative size', { ...good, size: -1 }],
  ['a fractional size', { ...good, size: 1.5 }],
  ['a size past exact integers', { ...good, size: 2 ** 53 }],
  ['an infinite size', { ...good, size: Infinity }],
  ['a name climbing out of the folder', { ...good, name: '../x' }],
  ['a name with a Windows separator', { ...good, name: '..\\x' }],
  ['an absolute name', { ...good, name: '/etc/passwd' }],
  ['a drive-relative name', { ...good, name: 'C:x' }],
  ['the name ..', { ...good, name: '..' }],
  ['an empty name', { ...good, name: '' }],
  ['a name with a control character', { ...good, name: 'a\nb' }],
  ['a name too long for a file system', { ...good, name: `${'a'.repeat(181)}` }],
  ['a hash that is no SHA-256', { ...good, hash: 'x' }],
  ['a hash of the wrong type', { ...good, hash: 123 }],
];

describe('pulling a file from the host', () => {
  const cases: { name: string; size: number; order: (blocks: Uint8Array[]) => Uint8Array[]; status: string; error?: string }[] = [
    { name: 'every block before the transfer is prepared', size: 200_000, order: (b) => b, status: 'done' },
    { name: 'an empty file, its single end mark', size: 0, order: (b) => b, status: 'done' },
    { name: 'the end mark first', size: 200_000, order: (b) => [b.at(-1) as Uint8Array, ...b.slice(0, -1)], status: 'error', error: 'Um bloco do arquivo chegou fora de ordem; a transferência foi interrompida.' },
    { name: 'an end mark alone for a file with content', size: 200_000, order: () => [encodeFileBlock({ id: '00000000000000000000', offset: 0, eof: true })], status: 'error', error: 'O arquivo chegou incompleto.' },
  ];

  it.each(cases)('$name', async (c) => {
    const content = bytes(c.size);
    const w = viewer({
      answer: (m) =>
        m.kind === 'fmReq' && m.op === 'stat'
          ? { kind: 'fmRes', reqId: m.reqId, ok: true, fileInfo: { id: 'h1', name: 'f.bin', path: '/h/f.bin', size: c.size, hash: sha(content) } }
          : null,
    });
    const pulled = w.t.downloadRemoteFile('s', 'C:\\Dados\\f.bin', '/home/v/Downloads');
    // The host sends at once: the blocks arrive while the viewer still prepares.
    for (const frame of c.order(blocksOf('00000000000000000000', content))) w.t.receive('s', frame);
    await pulled;
    await vi.waitFor(() => expect(w.record().status).not.toMatch(/pending|active/));
    expect(w.record()).toMatchObject({ status: c.status, ...(c.error ? { error: c.error } : { transferred: c.size }) });
    const finished = w.files.finished.get('/home/v/Downloads/f.bin');
    if (c.status === 'done') expect(sha(finished as Uint8Array)).toBe(sha(content));
    else expect(finished).toBeUndefined();
  });

  it('a folder that cannot take the file fails visibly', async () => {
    const w = viewer({ answer: (m) => ({ kind: 'fmRes', reqId: m.reqId, ok: true, fileInfo: { id: 'h', name: 'a', path: 'a', size: 1, hash: sha(bytes(1)) } }) });
    w.files.prepareAnswer = false;
    await w.t.downloadRemoteFile('s', '/x/a', '/v');
    expect(w.record()).toMatchObject({ status: 'error', error: 'Arquivo já existe ou pasta de destino inacessível.', name: 'a' });
  });
});

describe('pushing a file to the host', () => {
  it('sends the blocks once the host confirms, and they rebuild the file', async () => {
    const w = viewer({ answer: (m) => (m.kind === 'fmFilePush' ? { kind: 'fmRes', reqId: `push-${m.transferId as string}`, ok: true } : null) });
    const content = bytes(150_000);
    w.files.sources.set('/v/foto.jpg', content);
    await w.t.uploadLocalFile('s', '/v/foto.jpg', 'C:\\Users\\h');
    expect(w.record()).toMatchObject({ status: 'done', transferred: 150_000, name: 'foto.jpg', remotePath: 'C:\\Users\\h' });
    expect(w.frames).toHaveLength(3);
  });

  it.each([
    ['refuses', (m: ControlMessage) => ({ kind: 'fmRes', reqId: `push-${m.transferId as string}`, ok: false, error: 'Disco cheio' }), 'Disco cheio'],
    ['stays silent for 12 s', () => null, 'Host não confirmou recebimento do arquivo.'],
  ])('a host that %s fails the upload with its text', async (_name, answer, error) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = viewer({ answer: (m) => (m.kind === 'fmFilePush' ? (answer(m) as ControlMessage | null) : null) });
    w.files.sources.set('/v/a', bytes(10));
    const push = w.t.uploadLocalFile('s', '/v/a', 'C:\\');
    await vi.advanceTimersByTimeAsync(12000);
    await push;
    vi.useRealTimers();
    expect(w.record()).toMatchObject({ status: 'error', error });
    expect(w.frames).toEqual([]);
  });

  it('cancelling during the send ends it as cancelled', async () => {
    let open: () => void = () => undefined;
    const channelGate = new Promise<void>((resolve) => (open = resolve));
    const w = viewer({ channelGate, answer: (m) => (m.kind === 'fmFilePush' ? { kind: 'fmRes', reqId: `push-${m.transferId as string}`, ok: true } : null) });
    w.files.sources.set('/v/big', bytes(65536 * 8));
    const push = w.t.uploadLocalFile('s', '/v/big', '/h');
    await vi.waitFor(() => expect(w.frames).toHaveLength(1));
    await w.t.cancelTransfer('s', w.record().id);
    open();
    await push;
    expect(w.record().status).toBe('cancelled');
    expect(w.frames.length).toBeLessThan(8);
  });

  it('a drop sends each file to the host desktop with its relative path and tells the host', async () => {
    const w = viewer({ answer: (m) => (m.kind === 'fmFilePush' ? { kind: 'fmRes', reqId: `push-${m.transferId as string}`, ok: true } : null) });
    w.files.sources.set('/v/Fotos/a.jpg', bytes(3));
    w.files.sources.set('/v/b.txt', bytes(0));
    w.files.answers.expand_drop_paths = [
      { localPath: '/v/Fotos/a.jpg', relativePath: 'Fotos/a.jpg' },
      { localPath: '/v/b.txt', relativePath: 'b.txt' },
    ];
    await w.t.dropFilesToSession('s', ['/v/Fotos', '/v/b.txt']);
    const pushes = w.sent.filter((m) => m.kind === 'fmFilePush');
    expect(pushes.map((m) => [m.targetDir, m.relativePath, m.isDrop])).toEqual([
      ['__desktop__', 'Fotos/a.jpg', true],
      ['__desktop__', 'b.txt', true],
    ]);
    expect(w.sent.at(-1)).toEqual({ kind: 'dropNotify', count: 2, names: ['Fotos/a.jpg', 'b.txt'] });
    expect(w.transfers.map((t) => [t.name, t.remotePath, t.status])).toEqual([
      ['b.txt', 'Área de Trabalho', 'done'],
      ['Fotos/a.jpg', 'Área de Trabalho', 'done'],
    ]);
  });
});

describe('sending a file', () => {
  // A source of `size` bytes whose reads are logged with how many were in flight, and
  // a channel whose sends wait for `release()`.
  function sender(size: number, failRead?: number) {
    const data = bytes(size);
    const log: string[] = [];
    let reading = 0;
    const held: (() => void)[] = [];
    const native = {
      invoke: async (_command: string, args: Record<string, unknown>) => {
        const offset = args.offset as number;
        reading += 1;
        log.push(`read ${offset} (${reading} in flight)`);
        await Promise.resolve();
        reading -= 1;
        if (offset === failRead) throw new Error('read failed');
        return data.slice(offset, offset + (args.length as number));
      },
      writeBytes: async () => 0,
    };
    const frames: Uint8Array[] = [];
    const files = {
      send: (_peer: string, frame: Uint8Array) => {
        frames.push(frame.slice());
        log.push(`send ${decodeFileBlock(frame)?.offset}`);
        return new Promise<void>((resolve) => held.push(resolve));
      },
      close: () => undefined,
      closeAll: () => undefined,
    };
    const release = async () => {
      await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
      held.shift()?.();
    };
    return { data, log, frames, native, files, release };
  }

  it('reads the next block while the current one is sent, one read at a time, blocks in order', async () => {
    const s = sender(3 * 65536 + 5);
    const sent = streamFileOverBulk(s.files, 'p', 't', 'src', s.data.byteLength, () => true, () => undefined, s.native, () => 0);
    for (let i = 0; i < 4; i += 1) await s.release();
    await sent;
    expect(s.log).toEqual([
      'read 0 (1 in flight)',
      'read 65536 (1 in flight)',
      'send 0',
      'read 131072 (1 in flight)',
      'send 65536',
      'read 196608 (1 in flight)',
      'send 131072',
      'send 196608',
    ]);
    const rebuilt = s.frames.map((f) => decodeFileBlock(f));
    expect(rebuilt.map((b) => b?.eof)).toEqual([false, false, false, true]);
    expect(sha(new Uint8Array(rebuilt.flatMap((b) => [...(b?.data ?? [])])))).toBe(sha(s.data));
  });

  it('a read that fails ahead of a send ends the transfer with the read error, after that send', async () => {
    const s = sender(2 * 65536, 65536);
    const sent = streamFileOverBulk(s.files, 'p', 't', 'src', s.data.byteLength, () => true, () => undefined, s.native, () => 0);
    const failed = expect(sent).rejects.toThrow('read failed');
    await s.release();
    await failed;
    expect(s.frames).toHaveLength(1);
  });
});

describe('folder texts', () => {
  it.each([
    ['a Windows desktop', 'C:\\Users\\ana\\Desktop', '../../Fotos/Praia/a.jpg', 'C:\\Users\\ana\\Desktop\\Fotos\\Praia'],
    ['a Linux desktop', '/home/ana/Desktop', '../Fotos/Praia/a.jpg', '/home/ana/Desktop/Fotos/Praia'],
    ['a file at the top', '/home/ana/Desktop', 'a.jpg', '/home/ana/Desktop'],
    ['only climbing parts', '/home/ana/Desktop', '../../a.jpg', '/home/ana/Desktop'],
  ])('a drop onto %s', (_name, desktop, relative, folder) => {
    expect(dropFolder(desktop, relative)).toBe(folder);
  });

  it.each([
    ['C:\\Temp', 'pexolan-p2p-2.0.0.exe', 'C:\\Temp\\pexolan-p2p-2.0.0.exe'],
    ['/tmp', 'pexolan-p2p-2.0.0.exe', '/tmp/pexolan-p2p-2.0.0.exe'],
    ['/tmp/', 'x', '/tmp/x'],
    ['', 'x', 'x'],
  ])('%s joined with %s', (folder, name, path) => {
    expect(joinFolder(folder, name)).toBe(path);
  });
});

describe('the host side', () => {
  const controller = (files: boolean): HostController => ({
    peerId: 'v',
    controllerDeviceId: '444555666',
    controllerAlias: 'Notebook',
    controllerPublicKey: 'k',
    mode: 'desktop',
    permissions: { ...defaultPermissions(), files },
    trusted: false,
    activeMonitorId: 'screen:0',
    elevationEnabled: false,
    privacyCurtainActive: false,
    clipboardSync: true,
    connectedAt: 0,
  });

  function host(files = true) {
    const native = new FakeFiles();
    const sent: ControlMessage[] = [];
    const toasts: string[] = [];
    const logs: string[] = [];
    const c = controller(files);
    const h = new HostTransfers({
      native,
      controller: () => c,
      binding: () => null,
      sendControl: (_p, m) => void sent.push(m),
      randomHex: (n) => 'a'.repeat(n * 2),
      now: () => Date.now(),
      showToast: (m) => void toasts.push(m),
      log: (level, target, message, detail) => void logs.push(`${level} ${target} ${message} ${JSON.stringify(detail)}`),
    });
    return { h, native, sent, toasts, c, logs };
  }

  it('answers file requests only with the files permission, and never calls the native side without it', async () => {
    const blocked = host(false);
    await blocked.h.handle(blocked.c, { kind: 'fmReq', reqId: 'q', op: 'drives' });
    expect(blocked.sent).toEqual([{ kind: 'fmRes', reqId: 'q', ok: false, error: TEXT_FILES_BLOCKED }]);
    expect(blocked.native.calls).toEqual([]);
    const allowed = host();
    allowed.native.answers.fm_delete_entries = 2;
    await allowed.h.handle(allowed.c, { kind: 'fmReq', reqId: 'q', op: 'delete', paths: ['a', 'b'] });
    allowed.native.failures.fm_list_directory = 'Access denied';
    await allowed.h.handle(allowed.c, { kind: 'fmReq', reqId: 'r', op: 'list' });
    expect(allowed.sent).toEqual([
      { kind: 'fmRes', reqId: 'q', ok: true, deleted: 2 },
      { kind: 'fmRes', reqId: 'r', ok: false, error: 'Access denied' },
    ]);
  });

  it.each(malformedFileInfos)('a push announcing %s is refused with its text and nothing is prepared', async (_name, fileInfo) => {
    const h = host();
    await h.h.handle(h.c, { kind: 'fmFilePush', transferId: 't1', targetDir: '/home/h', fileInfo });
    expect(h.sent).toEqual([{ kind: 'fmRes', reqId: 'push-t1', ok: false, error: TEXT_PUSH_PREPARE_FAILED }]);
    expect(h.native.calls.map(([command]) => command)).not.toContain('fm_prepare_download_to_dir');
    expect(h.native.prepared.size).toBe(0);
  });

  it('a drop climbing with ".." lands in its folder under the desktop and is written', async () => {
    const h = host();
    h.native.answers.get_desktop_drop_dir = '/home/h/Desktop';
    const content = bytes(70_000);
    await h.h.handle(h.c, {
      kind: 'fmFilePush',
      transferId: 't1',
      targetDir: '__desktop__',
      relativePath: '../../Fotos/a.jpg',
      isDrop: true,
      fileInfo: { id: 'x', name: 'a.jpg', path: '/v/a.jpg', size: content.byteLength, hash: sha(content) },
    });
    expect(h.sent).toEqual([{ kind: 'fmRes', reqId: 'push-t1', ok: true }]);
    for (const frame of blocksOf('t1', content)) h.h.receive('v', frame);
    await vi.waitFor(() => expect(h.native.finished.has('/home/h/Desktop/Fotos/a.jpg')).toBe(true));
    await h.h.handle(h.c, { kind: 'dropNotify', count: 1, names: ['Fotos/a.jpg'] });
    expect(h.toasts).toEqual(['Notebook enviou 1 arquivo(s) para /home/h/Desktop']);
  });

  it('a controller that leaves in the middle of a push leaves no half-written download behind', async () => {
    const h = host();
    const content = bytes(3 * 65536);
    await h.h.handle(h.c, {
      kind: 'fmFilePush',
      transferId: 't2',
      targetDir: '/home/h/Documents',
      fileInfo: { id: 'x', name: 'b.bin', path: '/v/b.bin', size: content.byteLength, hash: sha(content) },
    });
    h.h.receive('v', blocksOf('t2', content)[0] as Uint8Array);
    await vi.waitFor(() => expect(h.native.prepared.get('t2')?.data).toHaveLength(1));
    h.h.peerLeft('v');
    await vi.waitFor(() => expect(h.native.prepared.has('t2')).toBe(false));
    expect(h.native.calls.filter(([c]) => c === 'cancel_chat_download')).toEqual([['cancel_chat_download', { id: 't2' }]]);
    expect(h.native.finished.size).toBe(0);
  });

  // Each failure is logged under the target of its own work.
  const failureRows: { name: string; run: (h: ReturnType<typeof host>) => Promise<void>; log: string }[] = [
    {
      name: 'an upload whose bytes do not match its signature',
      run: async (h) => {
        const content = bytes(1000);
        await h.h.handle(h.c, {
          kind: 'fmFilePush',
          transferId: 't3',
          targetDir: '/home/h/Documents',
          fileInfo: { id: 'x', name: 'c.bin', path: '/v/c.bin', size: content.byteLength, hash: sha(bytes(999)) },
        });
        for (const frame of blocksOf('t3', content)) h.h.receive('v', frame);
        await vi.waitFor(() => expect(h.logs).toHaveLength(1));
      },
      log: 'WARN pexolan.fm Host upload write failed {"error":"File signature mismatch"}',
    },
    {
      name: 'an update asked for while its package is not available',
      run: async (h) => {
        h.native.failures.get_p2p_update_source = 'not available';
        await h.h.handle(h.c, { kind: 'p2pUpdateRequest', remoteIsPortable: false });
      },
      log: 'WARN pexolan.p2pUpdate Host failed to push P2P update {"error":"not available"}',
    },
  ];
  it.each(failureRows)('logs $name under its own target', async ({ run, log }) => {
    const h = host();
    await run(h);
    expect(h.logs).toEqual([log]);
  });

  it('a controller asking for the update while the package is not available gets no offer', async () => {
    const h = host();
    h.native.failures.get_p2p_update_source = 'not available';
    await h.h.handle(h.c, { kind: 'p2pUpdateRequest', remoteIsPortable: false });
    expect(h.sent).toEqual([]);
  });
});

describe('the peer update on the viewer', () => {
  it.each([
    ['push-to-remote', 'get_p2p_update_source'],
    ['pull-from-remote', null],
  ])('%s: a package that is not available shows the error, a pull asks the host', async (direction, failing) => {
    const w = viewer({ p2pUpdate: { version: '2.0.0', changelog: '', direction, status: 'idle' } });
    if (failing !== null) w.files.failures[failing] = 'not available';
    await w.t.triggerP2pUpdate('s');
    if (failing !== null) expect(w.session.p2pUpdate).toMatchObject({ status: 'error', error: 'not available' });
    else {
      expect(w.session.p2pUpdate).toMatchObject({ status: 'transferring', progressPct: 0 });
      expect(w.sent).toEqual([{ kind: 'p2pUpdateRequest', remoteIsPortable: false }]);
    }
  });

  it('an offer the viewer did not ask for is ignored', async () => {
    const w = viewer({ p2pUpdate: { version: '2.0.0', changelog: '', direction: 'pull-from-remote', status: 'idle' } });
    w.t.control('s', { kind: 'p2pUpdateOffer', version: '2.0.0', changelog: '', transferId: 'upd-1', sha256: 'x', isInstaller: false, fileInfo: { id: 'a', name: 'a', path: 'a', size: 1, hash: 'x' } });
    await Promise.resolve();
    expect(w.files.calls).toEqual([]);
  });
});

describe('a malformed fileInfo from the host', () => {

  it.each(malformedFileInfos)('in the answer to a pull, %s: the pull fails with its text and nothing is prepared', async (_name, fileInfo) => {
    const w = viewer({ answer: (m) => (m.kind === 'fmReq' ? { kind: 'fmRes', reqId: m.reqId, ok: true, fileInfo } : null) });
    await w.t.downloadRemoteFile('s', '/h/f.bin', '/home/v/Downloads');
    expect(w.transfers).toHaveLength(1);
    expect(w.record()).toMatchObject({ status: 'error', error: 'Erro no sistema de arquivos remoto', name: 'f.bin', size: 0 });
    expect(w.files.calls.map(([command]) => command)).not.toContain('fm_prepare_download_to_dir');
    expect(w.files.prepared.size).toBe(0);
    expect(w.files.finished.size).toBe(0);
  });

  const offer = (fileInfo: unknown, extra: Record<string, unknown> = {}): ControlMessage =>
    ({ kind: 'p2pUpdateOffer', version: '2.0.0', changelog: '', transferId: 'upd-1', sha256: hash, isInstaller: false, fileInfo, ...extra }) as ControlMessage;
  const offers: [string, ControlMessage][] = [
    ...malformedFileInfos.map(([name, fileInfo]): [string, ControlMessage] => [name, offer(fileInfo)]),
    ['a version that makes a path of the file name', offer(good, { version: '../../x' })],
    ['a package hash that is no SHA-256', offer(good, { sha256: 'x' })],
  ];

  it.each(offers)('in the update offer of a pull, %s: the update fails with its text and nothing is prepared', async (_name, message) => {
    const w = viewer({ p2pUpdate: { version: '2.0.0', changelog: '', direction: 'pull-from-remote', status: 'idle' } });
    await w.t.triggerP2pUpdate('s');
    w.t.control('s', message);
    await vi.waitFor(() => expect(w.session.p2pUpdate).toMatchObject({ status: 'error', error: 'Erro no sistema de arquivos remoto' }));
    expect(w.files.calls.map(([command]) => command)).not.toContain('fm_prepare_download_to_dir');
    expect(w.files.prepared.size).toBe(0);
    // The offer was this pull's only one: a second is ignored.
    w.t.control('s', offer(good));
    await Promise.resolve();
    expect(w.files.prepared.size).toBe(0);
  });

  it('the same pull with a well-formed fileInfo prepares the download', async () => {
    const w = viewer({ answer: (m) => (m.kind === 'fmReq' ? { kind: 'fmRes', reqId: m.reqId, ok: true, fileInfo: good } : null) });
    await w.t.downloadRemoteFile('s', '/h/f.bin', '/home/v/Downloads');
    expect(w.record()).toMatchObject({ status: 'active', name: 'f.bin', size: 4 });
    expect([...w.files.prepared.values()]).toMatchObject([{ directory: '/home/v/Downloads', name: 'f.bin', size: 4, hash }]);
  });
});
