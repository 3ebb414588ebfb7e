// The application as a host with two viewers of its LAN room; this script runs inside
// the viewers' namespace (host_lan_viewers_test.cpp). A dispatcher host here hears the
// host's LAN announcement, which names its device (and so its LAN room), its address
// and the room's token. Two bare viewer pages join that room through the shell's LAN
// commands, sign in with the unattended password (the driver signs the challenges
// with Node's crypto) and answer the host's native video offer as their row of the
// table says: one takes it, the other refuses it. The refusing viewer is sent the
// browser's track through the room, and the other one's native frames go on being
// decoded meanwhile. The host's screen is painted by the driver's controls.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { once } from 'node:events';
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { appsFromEnvironment } from './harness/apps.mjs';

const uiDir = process.env.PEXOLAN_UI_DIR ?? path.resolve(import.meta.dirname, '../../ui');
const { launchBrowser, startDispatcherHost, startPageServer, until, withFakeShell } = await import(
  pathToFileURL(path.join(uiDir, 'test', 'browser', 'harness.mjs')).href
);

const [HOST] = appsFromEnvironment();
const PASSWORD = process.env.PEXOLAN_HOST_PASSWORD;
const HOST_ADDRESS = process.env.PEXOLAN_HOST_ADDRESS;
const TEST_PAGES = process.env.PEXOLAN_TEST_PAGES;
const LAN_COMMANDS = ['start_lan_signaling', 'stop_lan_signaling', 'connect_lan_signaling', 'send_lan_signaling', 'disconnect_lan_signaling'];
// Bounds for what takes seconds on an idle machine.
const SETUP_MS = 90_000;
const MEDIA_MS = 60_000;
// Between looks at a page's statistics: the pages share the processor with the video.
const LOOK_MS = 250;
// The viewers, in the order they sign in, and how each answers the native offer.
const VIEWERS = [
  { tag: 'viewer-native', deviceId: '111111111', native: 'take' },
  { tag: 'viewer-refusing', deviceId: '222222222', native: 'reject' },
];

async function buildTestPages() {
  const child = spawn('npx', ['--no-install', 'vite', 'build', '--config', 'vite.test.config.ts', '--outDir', TEST_PAGES], {
    cwd: uiDir,
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, NO_COLOR: '1', FORCE_COLOR: '0' },
  });
  const [code] = await once(child, 'exit');
  assert.equal(code, 0, 'the test pages were built');
}

// The driver's controls of the host program (tests/e2e/e2e_app/e2e_control.h).
async function openControls(home) {
  const socket = connect(path.join(home, 'run', 'pexolan-e2e.sock'));
  await once(socket, 'connect');
  const answers = createInterface({ input: socket })[Symbol.asyncIterator]();
  return {
    async ask(request) {
      socket.write(`${JSON.stringify(request)}\n`);
      const answer = JSON.parse((await answers.next()).value);
      assert.ok(!('error' in answer), `${request.op}: ${answer.error}`);
      return answer.result;
    },
    close: () => socket.destroy(),
  };
}

function hostLogs() {
  const dir = path.join(HOST.home, 'roaming', 'Pexolan', 'logs');
  return readdirSync(dir)
    .map((name) => readFileSync(path.join(dir, name), 'utf8'))
    .join('');
}

function viewerKeys() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return {
    spki: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'),
    sign: (text) => sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64'),
  };
}

// A viewer whose native route decodes frames. The host gives a route 10 s from its
// offer to the viewer's first decoded frame; on a machine too busy for that it stops
// the route and falls back, and the viewer signs in anew as another peer (at most
// three times).
async function nativeViewer(row, lanRoom, others) {
  for (let attempt = 1; ; attempt += 1) {
    const viewer = await signIn(row, lanRoom, others);
    const outcome = await until(async () => {
      const view = await snapshot(viewer.page);
      if (view.nativeFramesDecoded > 0) return 'decoding';
      if (view.nativeIn.includes('stop screen-0') && !view.nativeReceiving) return 'stopped';
      return undefined;
    }, `${row.tag}: decoded native frames`, MEDIA_MS, LOOK_MS);
    if (outcome === 'decoding') return viewer;
    assert.ok(attempt < 3, `${row.tag}: the host stopped the native route before a frame was decoded, ${attempt} times`);
    console.log(`# ${row.tag}: the host stopped the native route before a frame was decoded; signing in again`);
    await viewer.page.evaluate(() => window.lanViewer.leave());
    await viewer.page.context().close();
  }
}

let server;
let browser;
let lan;
let controls;
const contexts = [];
// Each viewer's fake shell, whose recorded log lines are printed when the case fails.
const shells = new Map();

function printViewerLogs() {
  for (const [tag, shell] of shells) {
    for (const { command, args } of shell.calls()) {
      if (command === 'write_frontend_log') console.log(`# [${tag}] ${args.level} ${args.context} ${String(args.message).slice(0, 600)}`);
    }
  }
}

before(async () => {
  await buildTestPages();
  server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, TEST_PAGES);
  browser = await launchBrowser(['--disable-features=WebRtcHideLocalIpsWithMdns']);
  const work = mkdtempSync(path.join(tmpdir(), 'pexolan-viewers-'));
  lan = await startDispatcherHost(process.env.PEXOLAN_DISPATCHER_HOST, work, { ...process.env, HOME: work, TMPDIR: work }, ['--lan-discovery']);
  controls = await openControls(HOST.home);
  // A small screen that changes all the time: every captured frame is a new one.
  await controls.ask({ op: 'monitor', width: 640, height: 360 });
  await controls.ask({ op: 'paint', rate: 15 });
});

after(async () => {
  for (const context of contexts) await context.close().catch(() => undefined);
  await browser?.close();
  await server?.stop();
  await lan?.stop();
  await controls?.ask({ op: 'paint', rate: 0 }).catch(() => undefined);
  controls?.close();
});

const snapshot = (page) => page.evaluate(() => window.lanViewer.snapshot());

// A viewer page in the host's LAN room, signed in with the password; resolves with
// the page and the host's peer id as the page knows it.
async function signIn(row, lanRoom, others) {
  const context = await browser.newContext();
  contexts.push(context);
  const page = await context.newPage();
  if (process.env.PEXOLAN_TEST_VERBOSE) page.on('console', (message) => console.error(`[${row.tag}] ${message.text()}`));
  const shell = await withFakeShell(page, { answers: { write_frontend_log: { result: null } }, forward: { host: lan, commands: LAN_COMMANDS } });
  shells.set(row.tag, shell);
  await page.goto(`${server.origin}/__test/lan_viewer.html`);
  await until(async () => (await page.title()) === 'ready', `the page of ${row.tag}`);
  await page.evaluate(([room, native]) => window.lanViewer.start(room, native), [lanRoom, row.native]);
  // The host is the peer of the room that is none of the other viewers.
  const hostPeer = await until(
    async () => (await snapshot(page)).peers.find((peer) => !others.includes(peer)),
    `${row.tag} to meet the host`,
    SETUP_MS,
    LOOK_MS,
  );
  const keys = viewerKeys();
  const answer = async (kind) =>
    until(async () => (await snapshot(page)).control.find((m) => m.from === hostPeer && m.data.kind === kind)?.data, `${row.tag} to get ${kind}`, SETUP_MS, LOOK_MS);
  await page.evaluate(([peer, message]) => window.lanViewer.sendControl(peer, message), [
    hostPeer,
    {
      kind: 'hello',
      controllerDeviceId: row.deviceId,
      controllerAlias: row.tag,
      publicKey: keys.spki,
      requestedMode: 'desktop',
      trustRequested: false,
      nonce: createHash('sha256').update(row.tag).digest('hex').slice(0, 24),
      appVersion: '1.0.0',
      isPortable: false,
    },
  ]);
  const { challenge } = await answer('challenge');
  await page.evaluate(([peer, message]) => window.lanViewer.sendControl(peer, message), [
    hostPeer,
    { kind: 'auth', challenge, signature: keys.sign(challenge), password: PASSWORD, trustRequested: false },
  ]);
  const result = await answer('authResult');
  assert.equal(result.status, 'accepted', `${row.tag}: ${result.reason}`);
  const self = (await snapshot(page)).self;
  return { row, page, hostPeer, self };
}

test('a viewer that refuses the native video gets the browser track while the other keeps decoding natively', { timeout: 480_000 }, async () => {
  try {
    await twoViewers();
  } catch (error) {
    printViewerLogs();
    throw error;
  }
});

async function twoViewers() {
  // The room and its token from the host's LAN announcement.
  const announced = await until(async () => {
    const peers = (await lan.invoke('main', 'get_lan_discovered_peers', {})).result ?? [];
    return peers.find((peer) => peer.ip === HOST_ADDRESS && /^[0-9a-f]{64}$/.test(peer.lanToken));
  }, 'the host\'s LAN announcement', SETUP_MS, LOOK_MS);
  const lanRoom = {
    room: createHash('sha256').update(`pexolan-host-v1-${announced.deviceId}`).digest('hex').slice(0, 32),
    connection: { mode: 'lan', endpoint: `ws://${announced.ip}:49154/`, token: announced.lanToken },
  };

  const viewers = [];
  for (const row of VIEWERS) {
    const others = viewers.map((v) => v.self);
    if (row.native === 'take') {
      viewers.push(await nativeViewer(row, lanRoom, others));
    } else {
      const viewer = await signIn(row, lanRoom, others);
      viewers.push(viewer);
      await until(async () => {
        const view = await snapshot(viewer.page);
        return view.browserStreams.some((s) => s.from === viewer.hostPeer && s.video === 1) && view.browserFramesDecoded > 0;
      }, `${row.tag}: decoded frames of the browser track`, MEDIA_MS, LOOK_MS);
    }
  }
  const [native, refusing] = viewers;

  // After the fall-back, the native route goes on.
  const before = (await snapshot(native.page)).nativeFramesDecoded;
  await until(async () => (await snapshot(native.page)).nativeFramesDecoded >= before + 30, `${native.row.tag}: native frames after the fall-back`, MEDIA_MS, LOOK_MS);

  const nativeView = await snapshot(native.page);
  // The host's sound goes beside the native route as a stream without video; no
  // stream it was sent carries the picture.
  assert.deepEqual(
    nativeView.browserStreams.filter((s) => s.video > 0),
    [],
    'the native viewer was never sent the browser track',
  );
  assert.ok(nativeView.nativeOut.includes('ready screen-0'), nativeView.nativeOut.join(','));
  assert.ok(!nativeView.nativeOut.some((m) => m.startsWith('reject')), nativeView.nativeOut.join(','));
  const refusingView = await snapshot(refusing.page);
  assert.equal(refusingView.nativeReceiving, false);
  assert.ok(refusingView.nativeIn.includes('offer screen-0'), refusingView.nativeIn.join(','));
  assert.ok(refusingView.nativeOut.includes('reject screen-0'), refusingView.nativeOut.join(','));

  const logs = hostLogs().split('\n');
  const line = (message, peer) => logs.some((l) => l.includes(message) && l.includes(peer));
  assert.ok(line('NativeVideo fallback to WebRTC stream', refusing.self), 'the host fell back for the refusing viewer');
  assert.ok(!line('NativeVideo fallback to WebRTC stream', native.self), 'and only for it');
  assert.ok(line('Native H.264 stream active for controller', native.self), 'the host heard "ready" from the native viewer');

  for (const viewer of viewers) await viewer.page.evaluate(() => window.lanViewer.leave());
}
