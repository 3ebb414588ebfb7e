// The host page in its room over a real MQTT broker, against a stranger that never
// says hello and floods it as an attacker would: unfinished control messages, and
// frames under a room token the host does not have. The host's JS heap is read over
// CDP before and after each attack; the stranger is to be dropped, and a
// well-behaved viewer that joins meanwhile still gets its challenge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { openRoomsPage, roomsSnapshot, sessionShellAnswers } from './rooms_pages.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { relayPreferences, startMosquitto } from './servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 45000;
const vault = { ...hostVault, deviceId: '246813580', alias: 'Sala' };
const ROOM = `pexolan-host-v1-${vault.deviceId}`;
const HEAP_GROWTH_LIMIT = 64 * 1024 * 1024;

describe('the host page under a hostile stranger', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  let mqtt;
  let prefs;
  let host;
  let cdp;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
    prefs = relayPreferences({ mqtt });
    const context = await browser.newContext();
    contexts.push(context);
    host = await context.newPage();
    if (process.env.PEXOLAN_TEST_VERBOSE) host.on('console', (message) => console.error(`[host] ${message.text()}`));
    await withFakeShell(host, { answers: sessionShellAnswers(vault, 'abcd') });
    await host.addInitScript((text) => localStorage.setItem('kimbrask_rendezvous_servers_v1', text), prefs);
    await host.goto(`${server.origin}/__test/host.html`);
    await until(async () => (await host.title()) === 'ready', 'the host page');
    cdp = await context.newCDPSession(host);
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await mqtt?.stop();
    await server?.stop();
  });

  // The host's heap after a full collection, so that garbage is not counted.
  const heapUsed = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };

  async function joinRoom(tag) {
    const page = await openRoomsPage(browser, server.origin, prefs, {}, tag);
    contexts.push(page.context());
    await page.evaluate((room) => window.roomsUnderTest.start(room), ROOM);
    const hostPeer = await host.evaluate(() => window.hostUnderTest.peerId);
    await until(async () => (await roomsSnapshot(page)).peers.includes(hostPeer), `${tag} to meet the host`, MEET_MS);
    return { page, hostPeer };
  }

  // A viewer that says hello as the application does and is answered a challenge.
  async function wellBehavedHello(tag) {
    const { page, hostPeer } = await joinRoom(tag);
    const hello = {
      kind: 'hello',
      controllerDeviceId: '135792468',
      controllerAlias: tag,
      publicKey: 'AAAA',
      requestedMode: 'desktop',
      trustRequested: false,
      nonce: '00112233445566778899aabb',
      appVersion: '1.2.3',
      isPortable: false,
    };
    await page.evaluate(([id, data]) => window.roomsUnderTest.sendTo(id, data), [hostPeer, hello]);
    return until(
      async () => (await roomsSnapshot(page)).received.find((r) => r.from === hostPeer && r.data?.kind === 'challenge'),
      `${tag} to get its challenge`,
      MEET_MS,
    );
  }

  const attacks = [
    { name: 'unfinished control messages of 16 KiB', kind: 'unfinished', count: 5000, bytes: 16000 },
    { name: 'frames under a room token the host does not have', kind: 'unknown-token', count: 5000, bytes: 16000 },
  ];

  for (const attack of attacks) {
    it(`keeps its heap and lets a viewer in under ${attack.name}`, async () => {
      const idle = await heapUsed();
      const stranger = await joinRoom(`stranger-${attack.kind}`);
      const meanwhile = wellBehavedHello(`viewer-${attack.kind}`);
      const sent = await stranger.page.evaluate(
        ([id, kind, count, bytes]) => window.roomsUnderTest.flood(id, kind, count, bytes),
        [stranger.hostPeer, attack.kind, attack.count, attack.bytes],
      );
      assert.ok(await meanwhile, 'the viewer got its challenge');
      assert.ok(sent < attack.count, `the stranger was dropped (it sent ${sent} of ${attack.count})`);
      await until(async () => !(await roomsSnapshot(stranger.page)).peers.includes(stranger.hostPeer), 'the host to close the stranger', MEET_MS);
      const grown = (await heapUsed()) - idle;
      assert.ok(grown < HEAP_GROWTH_LIMIT, `the host heap grew ${grown} bytes`);
      await stranger.page.context().close();
    });
  }
});
