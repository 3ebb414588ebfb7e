// Two session pages, each on a dispatcher host of its own (own HOME, the
// application's real file and tunnel commands), meeting by code over a real MQTT
// broker in a private network namespace: files pushed, pulled, dropped and cancelled
// land (or do not) on the other side's disk with the same `sha256sum`, and a port
// forward carries a curl download byte for byte.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startDispatcherHost, startPageServer, until } from '../browser/harness.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { TRANSFER_COMMANDS, connectByCode, homeEnv, makeHome, openSessionPage } from '../netns/rooms_pages.mjs';
import { freePort, relayPreferences, startMosquitto } from '../netns/servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const DISPATCHER_HOST = process.env.PEXOLAN_DISPATCHER_HOST;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 60000;
// Generous: 64 MiB through two pages and two dispatcher hosts on a loaded machine.
const BIG_MS = 240000;
const HOST_ID = '246813579';
const PASSWORD = 'abcd';
const BIG = 64 * 1024 * 1024;
// Tunnel sessions at once (a side's whole allowance) and the bytes each downloads.
const SESSIONS = 32;
const PER_SESSION = 1024 * 1024 + 3;

// The application's commands the pages' transfers, drops and forwards use.
const FORWARDED = [
  ...TRANSFER_COMMANDS,
  'fm_list_drives',
  'fm_list_directory',
  'get_desktop_drop_dir',
  'expand_drop_paths',
  'configure_port_tunnels',
  'connect_port_tunnel',
  'receive_port_tunnel',
  'disconnect_port_tunnel',
  'get_port_tunnel_status',
  'stop_port_tunnels',
];

const sha256sum = (path) => execFileSync('sha256sum', ['-b', path], { encoding: 'utf8' }).split(' ')[0];

// The viewer marks an upload "done" once it sent the last block; the host finishes
// (checks and renames) the file after writing it. Waits for the file there.
const landed = (path, timeoutMs = MEET_MS) => until(() => existsSync(path), `${path} to be finished on the host`, timeoutMs).then(() => sha256sum(path));

// A file of `size` random bytes (written in 1 MiB pieces).
function randomFile(path, size) {
  const piece = randomBytes(Math.min(size, 1 << 20));
  writeFileSync(path, '');
  for (let at = 0; at < size; at += piece.length) writeFileSync(path, piece.subarray(0, Math.min(piece.length, size - at)), { flag: 'a' });
  return path;
}

describe('file transfers and forwards between two pages on their own dispatcher hosts', unlessMissing(
  (ADDRESS === undefined && 'needs run_in_netns.sh') || (DISPATCHER_HOST === undefined && 'PEXOLAN_DISPATCHER_HOST is not set'),
), () => {
  let server;
  let browser;
  let mqtt;
  let hostSide;
  let viewerSide;
  let host;
  let viewer;
  let sessionId;
  let session;
  // Relative paths that expand_drop_paths answers on the viewer are rewritten by
  // this when set: a hostile viewer's climbing parts.
  let dropRewrite = null;

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
    const hostHome = makeHome('host');
    const viewerHome = makeHome('viewer');
    hostSide = { home: hostHome, dispatcher: await startDispatcherHost(DISPATCHER_HOST, join(hostHome, '.work'), homeEnv(hostHome)) };
    viewerSide = { home: viewerHome, dispatcher: await startDispatcherHost(DISPATCHER_HOST, join(viewerHome, '.work'), homeEnv(viewerHome)) };
    const prefs = relayPreferences({ mqtt });
    host = await openSessionPage(browser, server.origin, {
      path: 'host.html',
      vault: { ...hostVault, deviceId: HOST_ID, alias: 'Sala' },
      password: PASSWORD,
      prefs,
      extra: { write_frontend_log: { result: null } },
      forward: { host: hostSide.dispatcher, commands: FORWARDED },
      tag: 'host',
    });
    const viewerDispatcher = viewerSide.dispatcher;
    viewer = await openSessionPage(browser, server.origin, {
      path: 'viewer.html',
      vault: { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false },
      password: PASSWORD,
      prefs,
      extra: {
        write_frontend_log: { result: null },
        expand_drop_paths: async (args) => {
          const answer = await viewerDispatcher.invoke('main', 'expand_drop_paths', args);
          if (dropRewrite === null || !Array.isArray(answer.result)) return answer;
          return { result: answer.result.map((entry) => ({ ...entry, relativePath: dropRewrite(entry.relativePath) })) };
        },
      },
      forward: { host: viewerDispatcher, commands: FORWARDED.filter((c) => c !== 'expand_drop_paths') },
      tag: 'viewer',
    });
    ({ id: sessionId, session } = await connectByCode(viewer, '246-813-579', PASSWORD, MEET_MS));
  });

  after(async () => {
    await viewer?.context.close().catch(() => undefined);
    await host?.context.close().catch(() => undefined);
    await browser?.close();
    await viewerSide?.dispatcher.stop();
    await hostSide?.dispatcher.stop();
    await mqtt?.stop();
    await server?.stop();
    // Several 64 MiB files live there.
    for (const side of [hostSide, viewerSide]) if (side) rmSync(side.home, { recursive: true, force: true });
  });

  const call = (name, ...args) => viewer.page.evaluate(([n, a]) => window.viewerUnderTest[n](...a), [name, args]);
  const transfers = async () => (await session()).transfers;

  // Waits until every transfer named (by its shown name) is out of "pending" and
  // "active"; resolves with them by name.
  async function settled(names, timeoutMs) {
    return until(async () => {
      const list = await transfers();
      const found = names.map((name) => list.find((t) => t.name === name));
      if (found.some((t) => t === undefined || t.status === 'pending' || t.status === 'active')) return null;
      return Object.fromEntries(found.map((t) => [t.name, t]));
    }, `the transfers ${names.join(', ')}`, timeoutMs);
  }

  it('pushes an empty, a small and a 64 MiB file into a host folder, each equal there', async () => {
    const folder = join(viewerSide.home, 'Documents');
    const sources = {
      'vazio.txt': randomFile(join(folder, 'vazio.txt'), 0),
      'nota.bin': randomFile(join(folder, 'nota.bin'), 65536 + 17),
      'grande.bin': randomFile(join(folder, 'grande.bin'), BIG),
    };
    const target = join(hostSide.home, 'Documents');
    await Promise.all(Object.values(sources).map((path) => call('upload', sessionId, path, target)));
    const done = await settled(Object.keys(sources), BIG_MS);
    for (const [name, path] of Object.entries(sources)) {
      assert.equal(done[name].status, 'done', `${name}: ${done[name].error}`);
      assert.equal(await landed(join(target, name)), sha256sum(path), name);
    }
    assert.equal(done['grande.bin'].transferred, BIG);
  });

  it('pulls an empty and a 64 MiB file from the host, each equal here; an existing name gets a free numbered one', async () => {
    const remote = join(hostSide.home, 'Downloads');
    const sources = { 'remoto-vazio.txt': randomFile(join(remote, 'remoto-vazio.txt'), 0), 'remoto.bin': randomFile(join(remote, 'remoto.bin'), BIG) };
    const here = join(viewerSide.home, 'Downloads');
    writeFileSync(join(here, 'remoto-vazio.txt'), 'already here');
    for (const path of Object.values(sources)) await call('download', sessionId, path, here);
    const done = await settled(Object.keys(sources), BIG_MS);
    for (const name of Object.keys(sources)) assert.equal(done[name].status, 'done', `${name}: ${done[name].error}`);
    assert.equal(sha256sum(join(here, 'remoto.bin')), sha256sum(sources['remoto.bin']));
    const numbered = readdirSync(here).filter((n) => n !== 'remoto-vazio.txt' && n.startsWith('remoto-vazio'));
    assert.equal(numbered.length, 1, readdirSync(here).join(', '));
    assert.equal(sha256sum(join(here, numbered[0])), sha256sum(sources['remoto-vazio.txt']));
  });

  it('drops a folder onto the host desktop: folders kept, climbing parts removed, nothing outside the desktop', async () => {
    const dropped = join(viewerSide.home, 'arrastar', 'Fotos');
    mkdirSync(join(dropped, 'Viagem'), { recursive: true });
    const files = { 'a.jpg': randomFile(join(dropped, 'a.jpg'), 3000), 'b.jpg': randomFile(join(dropped, 'Viagem', 'b.jpg'), 70000) };
    dropRewrite = (relative) => `../../${relative}`;
    try {
      await call('drop', sessionId, [dropped]);
    } finally {
      dropRewrite = null;
    }
    const done = await settled(['../../Fotos/a.jpg', '../../Fotos/Viagem/b.jpg'], MEET_MS);
    for (const t of Object.values(done)) assert.equal(t.status, 'done', `${t.name}: ${t.error}`);
    const desktop = join(hostSide.home, 'Desktop');
    assert.equal(await landed(join(desktop, 'Fotos', 'a.jpg')), sha256sum(files['a.jpg']));
    assert.equal(await landed(join(desktop, 'Fotos', 'Viagem', 'b.jpg')), sha256sum(files['b.jpg']));
    assert.ok(!existsSync(join(hostSide.home, 'Fotos')) && !existsSync(join(hostSide.home, '..', 'Fotos')), 'nothing climbed out of the desktop');
  });

  it('cancels an upload and a download under way: both end "cancelled" and no file appears under their names', async () => {
    const upload = randomFile(join(viewerSide.home, 'Documents', 'cancelar-envio.bin'), BIG);
    const download = randomFile(join(hostSide.home, 'Downloads', 'cancelar-baixa.bin'), BIG);
    const target = join(hostSide.home, 'Desktop');
    const here = join(viewerSide.home, 'Desktop');
    void call('upload', sessionId, upload, target);
    void call('download', sessionId, download, here);
    for (const name of ['cancelar-envio.bin', 'cancelar-baixa.bin']) {
      const running = await until(async () => {
        const t = (await transfers()).find((x) => x.name === name);
        assert.ok(t === undefined || t.status === 'pending' || t.status === 'active', `${name} ended before its cancel: ${t?.status} ${t?.error}`);
        return t?.status === 'active' && t.transferred > 0 ? t : null;
      }, `${name} to be under way`, BIG_MS);
      await call('cancel', sessionId, running.id);
    }
    const ended = await settled(['cancelar-envio.bin', 'cancelar-baixa.bin'], MEET_MS);
    assert.equal(ended['cancelar-envio.bin'].status, 'cancelled');
    assert.equal(ended['cancelar-baixa.bin'].status, 'cancelled');
    assert.ok(!existsSync(join(here, 'cancelar-baixa.bin')), 'the cancelled download left no file');
    // The host stops receiving once the viewer stops sending: the name is never filled.
    assert.ok(!existsSync(join(target, 'cancelar-envio.bin')), 'the cancelled upload left no finished file');
  });

  it('carries 32 sessions of bulk data at once through the pages, each download byte for byte', async () => {
    // As many sessions as a side may hold, each with more data than its page queue
    // share: the pages carry them all without losing a packet.
    const bodies = Array.from({ length: SESSIONS }, () => randomBytes(PER_SESSION));
    const service = createServer((request, response) => {
      const body = bodies[Number(request.url.slice(1))];
      if (body === undefined) return void response.writeHead(404).end();
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      response.end(body);
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    try {
      const localPort = await freePort();
      assert.equal(await call('forward', sessionId, service.address().port, localPort), null);
      const outs = bodies.map((_, i) => join(viewerSide.home, `sessao-${i}.bin`));
      const results = await Promise.allSettled(outs.map((out, i) =>
        promisify(execFile)('curl', ['-sS', '--fail', '--max-time', '200', '-o', out, `http://127.0.0.1:${localPort}/${i}`])));
      const failed = results.flatMap((r, i) => (r.status === 'rejected' ? [`${i}: ${r.reason.stderr ?? r.reason.message}`] : []));
      assert.deepEqual(failed, []);
      for (const [i, out] of outs.entries()) {
        assert.equal(sha256sum(out), createHash('sha256').update(bodies[i]).digest('hex'), `session ${i}`);
      }
    } finally {
      await new Promise((resolve) => service.close(resolve));
    }
  });

  it('forwards a local port to a host service: curl downloads the same bytes; a refused export shows the host\'s error', async () => {
    const body = randomBytes(3 * 1024 * 1024 + 5);
    const service = createServer((request, response) => {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      response.end(body);
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    try {
      const remotePort = service.address().port;
      const localPort = await freePort();
      assert.equal(await call('forward', sessionId, remotePort, localPort), null);
      const out = join(viewerSide.home, 'curl.bin');
      const source = join(viewerSide.home, 'served.bin');
      writeFileSync(source, body);
      // Not synchronously: this process carries the pages' shell calls and events.
      await promisify(execFile)('curl', ['-sS', '--fail', '--max-time', '120', '-o', out, `http://127.0.0.1:${localPort}/`]);
      assert.equal(sha256sum(out), sha256sum(source));
      // The host takes the tunnel permission away: its refusal is the forward's error.
      const viewerPeer = await until(async () => {
        const snapshot = await host.page.evaluate(() => window.hostUnderTest.snapshot());
        return snapshot.hostControllers[0]?.peerId;
      }, 'the host to list its controller');
      await host.page.evaluate((peer) => window.hostUnderTest.setPermissions(peer, { tunnels: false }), viewerPeer);
      await until(async () => (await session()).permissions?.tunnels === false, 'the viewer to learn the new permissions');
      assert.equal(await call('forward', sessionId, remotePort, await freePort()), 'Tunnels are not permitted for this controller');
    } finally {
      await new Promise((resolve) => service.close(resolve));
    }
  });
});
