// How long the application takes from its start to the dashboard ("Novo Acesso"):
// the first start of a new user (no device vault yet), then later starts of the same
// user, in one run. Each start is the installed program with a home of its own; the
// page is watched over the browser's DevTools port.
//   node bench/first_start_bench.mjs PROGRAM [LATER_STARTS]
// Without DISPLAY the browser runs headless; with it, the window opens there. Each
// round runs twice: as the machine is, and with an update server that takes the
// connection and never answers (a network that drops the update check's request),
// so that what start-up waits for shows.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as delay } from 'node:timers/promises';

const require = createRequire(resolve(import.meta.dirname, '../ui/package.json'));
const { chromium } = require('playwright-core');

const program = process.argv[2];
const laterStarts = Number(process.argv[3] ?? 3);
if (!program || !existsSync(program)) {
  console.error('usage: first_start_bench.mjs PROGRAM [LATER_STARTS]');
  process.exit(2);
}

// Takes connections and answers nothing.
const silent = createServer(() => undefined);
await new Promise((resolvePort) => silent.listen(0, '127.0.0.1', resolvePort));
const silentUrl = `http://127.0.0.1:${silent.address().port}/version.json`;

const home = mkdtempSync(join(tmpdir(), 'pexolan-first-start-'));
const installed = join(home, 'Program Files', 'Pexolan', 'pexolan');
mkdirSync(dirname(installed), { recursive: true });
copyFileSync(program, installed);
chmodSync(installed, 0o755);
for (const folder of ['tmp', 'run']) mkdirSync(join(home, folder), { mode: 0o700 });
const profile = join(home, 'roaming', 'Pexolan', 'webview');

const env = {
  ...process.env,
  APPDATA: join(home, 'roaming'),
  LOCALAPPDATA: join(home, 'local'),
  HOME: home,
  TMPDIR: join(home, 'tmp'),
  XDG_RUNTIME_DIR: join(home, 'run'),
  XDG_CONFIG_HOME: join(home, 'config'),
  WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: '--remote-debugging-port=0',
};

// The DevTools port of the browser this start runs (the file was removed before it).
async function devtoolsPort(child) {
  const file = join(profile, 'DevToolsActivePort');
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the application ended with ${child.exitCode}`);
    if (existsSync(file)) {
      const port = readFileSync(file, 'utf8').split('\n')[0];
      if (port) return port;
    }
    await delay(10);
  }
}

async function oneStart() {
  rmSync(join(profile, 'DevToolsActivePort'), { force: true });
  const started = performance.now();
  const child = spawn(installed, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  try {
    const port = await devtoolsPort(child);
    const browserUp = performance.now() - started;
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 60_000 });
    try {
      let page;
      while (!page) {
        page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('index.html') && !p.url().includes('privacyCurtain'));
        if (!page) await delay(10);
      }
      await page.waitForSelector('.qvx-app-shell', { state: 'attached', timeout: 60_000 });
      const pageUp = performance.now() - started;
      await page.waitForSelector('.qvx-dashboard', { state: 'attached', timeout: 60_000 });
      return { dashboard: performance.now() - started, browserUp, pageUp };
    } finally {
      await browser.close().catch(() => undefined);
    }
  } finally {
    child.kill('SIGTERM');
    if (child.exitCode === null) await once(child, 'exit');
  }
}

// The updater's settings with the silent server as the release manifest's address.
function useSilentUpdateServer() {
  const data = join(home, 'roaming', 'Pexolan');
  mkdirSync(data, { recursive: true });
  const settings = { updateDir: join(home, 'updates'), hostUrl: '', externalUrl: silentUrl, hostServerEnabled: false, autoCheck: true, autoInstall: false };
  writeFileSync(join(data, 'updater.json'), JSON.stringify(settings, null, 2));
}

async function round(label, prepare) {
  rmSync(join(home, 'roaming'), { recursive: true, force: true });
  rmSync(join(home, 'local'), { recursive: true, force: true });
  prepare();
  const first = await oneStart();
  const later = [];
  for (let i = 0; i < laterStarts; i += 1) later.push(await oneStart());
  return { label, first, later };
}

const rounds = [await round('as this machine is', () => undefined), await round('the update server does not answer', useSilentUpdateServer)];
silent.close();
rmSync(home, { recursive: true, force: true });
const ms = (value) => `${Math.round(value)} ms`;
const told = (start) => `${ms(start.dashboard)} (browser up ${ms(start.browserUp)}, page shown ${ms(start.pageUp)})`;
for (const { label, first, later } of rounds) {
  console.log(`${label}:`);
  console.log(`  first start to the dashboard: ${told(first)}`);
  for (const start of later) console.log(`  later start to the dashboard: ${told(start)}`);
}
