// The rooms test page in a fresh browser context, for the room tests and the
// join benchmark.
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDispatcherHost, until, withFakeShell } from '../browser/harness.mjs';
import { passwordExchangeCommands } from '../support/password_verifier.mjs';

// A host room id with a random nine-digit device id.
export function randomHostRoomId() {
  return `pexolan-host-v1-${String(randomBytes(4).readUInt32BE() % 1e9).padStart(9, '0')}`;
}

// The page with the stored relay preferences `prefs` (JSON text); `shellOptions` go to
// the fake shell. Page console lines go to stderr with PEXOLAN_TEST_VERBOSE set.
export async function openRoomsPage(browser, origin, prefs, shellOptions = {}, tag = 'page') {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (process.env.PEXOLAN_TEST_VERBOSE) page.on('console', (message) => console.error(`[${tag}] ${message.text()}`));
  await withFakeShell(page, shellOptions);
  await page.addInitScript((text) => localStorage.setItem('kimbrask_rendezvous_servers_v1', text), prefs);
  await page.goto(`${origin}/__test/rooms.html`);
  await until(async () => (await page.title()) === 'ready', 'the rooms page');
  return page;
}

export function roomsSnapshot(page) {
  return page.evaluate(() => window.roomsUnderTest.snapshot());
}

// The fake shell's answers for a page running the session controller: a vault the
// shell keeps like the native side, the unattended password, one monitor, and the
// commands the host daemon calls on admission and after the last controller.
export function sessionShellAnswers(initialVault, password, extra = {}) {
  let vault = { ...initialVault };
  const exchanges = passwordExchangeCommands(password, () => vault);
  return {
    start_password_exchange: (args) => exchanges.start(args).then((result) => ({ result }), (error) => ({ error: String(error.message) })),
    finish_password_exchange: async (args) => ({ result: await exchanges.finish(args) }),
    load_device_vault: () => ({ result: vault }),
    update_device_vault: (args) => ({ result: (vault = { ...vault, ...args.patch }) }),
    verify_unattended_password: (args) => ({ result: args.password === password }),
    list_monitors_fast: { result: [{ index: 0, id: 'screen:0', name: 'A', width: 1920, height: 1080, left: 0, top: 0, isPrimary: true }] },
    get_lan_discovered_peers: { result: [] },
    configure_port_tunnels: { result: null },
    stop_port_tunnels: { result: null },
    set_remote_control_native_peer: { result: null },
    set_remote_control_active: { result: null },
    set_clipboard_watch_enabled: { result: null },
    show_main_window: { result: null },
    ...extra,
  };
}

// A session page (`path`: "host.html" or "viewer.html") in a fresh context of
// `browser`, on a fake shell answering from sessionShellAnswers(vault, password,
// extra), joining the relays of the stored preferences `prefs`, with the further
// local-storage entries `storage`; `forward` as the fake shell takes it, and `init` a
// script run in the page before its own (as page.addInitScript takes it). Resolves
// once the page is ready with { page, shell, context }.
export async function openSessionPage(browser, origin, { path, vault, password, prefs, extra = {}, storage = {}, forward, init, tag = path }) {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (process.env.PEXOLAN_TEST_VERBOSE) page.on('console', (message) => console.error(`[${tag}] ${message.text()}`));
  if (init !== undefined) await page.addInitScript(init);
  const shell = await withFakeShell(page, { answers: sessionShellAnswers(vault, password, extra), forward });
  await page.addInitScript((entries) => {
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, [['kimbrask_rendezvous_servers_v1', prefs], ...Object.entries(storage)]);
  await page.goto(`${origin}/__test/${path}`);
  await until(async () => (await page.title()) === 'ready', `the ${tag} page`);
  return { page, shell, context };
}

// Connects a viewer page by `code` with `password`; resolves with { id, session,
// connected } (session() reads the record again), failing at once on an error phase.
export async function connectByCode(viewer, code, password, timeoutMs) {
  const id = await viewer.page.evaluate(([c, p]) => window.viewerUnderTest.connect(c, p), [code, password]);
  const session = () => viewer.page.evaluate((sid) => window.viewerUnderTest.sessions().find((s) => s.id === sid), id);
  const connected = await until(async () => {
    const s = await session();
    if (s.phase === 'error') throw new Error(`the session ended in error: ${s.errorMessage}`);
    return s.phase === 'connected' ? s : null;
  }, 'the viewer to be admitted', timeoutMs);
  return { id, session, connected };
}

// The application's commands a session's file transfers use (through a dispatcher host).
export const TRANSFER_COMMANDS = [
  'fm_register_file_source',
  'read_chat_file_bytes',
  'fm_prepare_download_to_dir',
  'write_chat_download_bytes',
  'finish_chat_download',
  'cancel_chat_download',
];

// A fresh folder to serve as one side's HOME, with Desktop, Downloads and Documents,
// and the environment of a dispatcher host that lives there.
export function makeHome(tag) {
  const home = mkdtempSync(join(tmpdir(), `pexolan-${tag}-`));
  for (const folder of ['Desktop', 'Downloads', 'Documents']) mkdirSync(join(home, folder));
  return home;
}

export function homeEnv(home) {
  return { ...process.env, HOME: home, TMPDIR: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local') };
}

// The application's LAN room commands, which a page reaches through a dispatcher host.
export const LAN_COMMANDS = ['start_lan_signaling', 'stop_lan_signaling', 'connect_lan_signaling', 'send_lan_signaling', 'disconnect_lan_signaling'];

// A dispatcher host living in a fresh home of its own, for one page's LAN commands;
// stop() ends it.
export async function lanDispatcherHost(program, tag) {
  const home = makeHome(tag);
  return startDispatcherHost(program, home, homeEnv(home));
}

// The LAN room of a host room id, as the host names it on its LAN room server.
export function lanRoomOf(hostRoom) {
  return createHash('sha256').update(hostRoom).digest('hex').slice(0, 32);
}

// The host as a viewer's native LAN discovery lists it: at `address`, with `token`.
export function lanPeer(deviceId, address, token) {
  return { deviceId, alias: 'Sala', os: 'linux', ip: address, lanToken: token, updatePort: 0, macAddress: '', broadcastIp: '', lastSeenMs: 1 };
}

// A device key of a controller: its SPKI (base64) and its P-256 signature of a text
// (r then s, base64), as the page makes them.
export function viewerKeys() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return {
    spki: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'),
    sign: (text) => sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64'),
  };
}
