// A viewer page connecting by code to a host page over a real MQTT broker, both on
// fake shells: the viewer finds the host's room, checks the host's proof, is let in
// by the unattended password, reads the connection's route, and asks the host's
// file system through the control channel.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { sessionShellAnswers } from './rooms_pages.mjs';
import { relayPreferences, startMosquitto } from './servers.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 60000;
const HOST_ID = '246813579';
const PASSWORD = 'abcd';


describe('a viewer page connecting by code', { skip: ADDRESS === undefined && 'needs run_in_netns.sh' }, () => {
  let server;
  let browser;
  let mqtt;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await mqtt?.stop();
    await server?.stop();
  });

  async function open(path, vault, tag) {
    const context = await browser.newContext();
    contexts.push(context);
    const page = await context.newPage();
    if (process.env.PEXOLAN_TEST_VERBOSE) page.on('console', (message) => console.error(`[${tag}] ${message.text()}`));
    const answers = sessionShellAnswers(vault, PASSWORD, {
      write_frontend_log: { result: null },
      fm_list_drives: { result: [{ name: 'Área de Trabalho', path: '/home/h/Desktop', kind: 'desktop', totalBytes: 0, freeBytes: 0 }] },
    });
    const shell = await withFakeShell(page, { answers });
    await page.addInitScript((text) => localStorage.setItem('kimbrask_rendezvous_servers_v1', text), relayPreferences({ mqtt }));
    await page.goto(`${server.origin}/__test/${path}`);
    await until(async () => (await page.title()) === 'ready', `the ${tag} page`);
    return { page, shell, context };
  }

  const VIEWER_VAULT = { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false };

  // Connects the viewer page by code with the password; resolves with the connected
  // session, failing at once on an error phase.
  async function connectViewer(viewer) {
    const id = await viewer.page.evaluate(([code, password]) => window.viewerUnderTest.connect(code, password), ['246-813-579', PASSWORD]);
    const session = () => viewer.page.evaluate((sid) => window.viewerUnderTest.sessions().find((s) => s.id === sid), id);
    const connected = await until(async () => {
      const s = await session();
      assert.notEqual(s.phase, 'error', s.errorMessage);
      return s.phase === 'connected' ? s : null;
    }, 'the viewer to be admitted', MEET_MS);
    return { id, session, connected };
  }

  it('is admitted by password over the relay, proves the host, and lists the host drives', async () => {
    const host = await open('host.html', { ...hostVault, deviceId: HOST_ID, alias: 'Sala' }, 'host');
    const viewer = await open('viewer.html', VIEWER_VAULT, 'viewer');
    const { id, session, connected } = await connectViewer(viewer);
    assert.equal(connected.targetAlias, 'Sala');
    assert.equal(connected.transport, 'mqtt');
    // The pin is the key the host proved.
    const pinned = viewer.shell.calls().filter((c) => c.command === 'update_device_vault').map((c) => c.args.patch.recentPeers?.[0]?.publicKey);
    assert.ok(pinned.some((key) => typeof key === 'string' && key.length > 40), 'the host key is pinned');
    const drives = await viewer.page.evaluate((sid) => window.viewerUnderTest.drives(sid), id);
    assert.deepEqual(drives.map((d) => d.path), ['/home/h/Desktop']);
    const routed = await until(async () => {
      const s = await session();
      return s.iceRoute.startsWith('P2P') ? s : null;
    }, 'the statistics to name the route', 15000);
    assert.equal(routed.stats.connectionType, routed.iceRoute);
    assert.ok(host.shell.calls().some((c) => c.command === 'fm_list_drives'));
    await viewer.context.close();
    await host.context.close();
  });
});
