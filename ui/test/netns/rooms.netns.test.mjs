// Two pages meet in a room through the signalling manager over real relays (an MQTT
// broker, a Nostr relay, a WebTorrent tracker) and over the LAN room server through
// the application's own LAN commands, inside the private namespace made by
// run_in_netns.sh; and a page alone in its room fails over when its relays stop.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';
import { LAN_COMMANDS, lanDispatcherHost, lanRoomOf, openRoomsPage, randomHostRoomId, roomsSnapshot } from './rooms_pages.mjs';
import { relayPreferences, startMosquitto, startNostrRelay, startRelays, startTracker } from './servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const DISPATCHER_HOST = process.env.PEXOLAN_DISPATCHER_HOST;
const MEET_MS = 45000;

const roomId = randomHostRoomId;

describe('rooms in a private network', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await server?.stop();
  });

  async function openPage(prefs, shellOptions = {}) {
    const page = await openRoomsPage(browser, server.origin, prefs, shellOptions, `page ${contexts.length + 1}`);
    contexts.push(page.context());
    return page;
  }

  const snapshot = roomsSnapshot;

  // Both pages see each other and a targeted action from the host reaches the viewer
  // (`earlier`: the actions the viewer had received before).
  async function meetAndMessage(host, viewer, earlier = 0) {
    const [hostView, viewerView] = await Promise.all([
      until(async () => (await snapshot(host)).peers.length > 0 && snapshot(host), 'the host to see the viewer', MEET_MS),
      until(async () => (await snapshot(viewer)).peers.length > 0 && snapshot(viewer), 'the viewer to see the host', MEET_MS),
    ]);
    const viewerId = hostView.peers[0];
    const hostId = viewerView.peers[0];
    await host.evaluate(([id]) => window.roomsUnderTest.sendTo(id, 'hello viewer'), [viewerId]);
    const got = await until(async () => (await snapshot(viewer)).received[earlier], 'the targeted action', MEET_MS);
    assert.deepEqual(got, { from: hostId, data: 'hello viewer' });
    return { hostId, viewerId };
  }

  for (const kind of ['mqtt', 'nostr', 'torrent']) {
    it(`two pages meet over ${kind} and a targeted action arrives`, async () => {
      const start = { mqtt: startMosquitto, nostr: startNostrRelay, torrent: startTracker }[kind];
      const relay = await start();
      try {
        const prefs = relayPreferences({ [kind]: relay });
        const room = roomId();
        const host = await openPage(prefs);
        const viewer = await openPage(prefs);
        await host.evaluate((id) => window.roomsUnderTest.start(id), room);
        await viewer.evaluate((id) => window.roomsUnderTest.start(id), room);
        await meetAndMessage(host, viewer);
        const view = await snapshot(host);
        assert.equal(view.transport, kind);
        assert.equal(view.relay.connected, 1);
        await host.context().close();
        await viewer.context().close();
      } finally {
        await relay.stop();
      }
    });
  }

  // Two pages in a LAN room served through the application's LAN commands (the one
  // opened first by `opener`) meet, `then` runs, and the host page leaves: its server
  // stops, so a new host may start one.
  async function inLanRoom(opener, then) {
    assert.ok(DISPATCHER_HOST, 'PEXOLAN_DISPATCHER_HOST names the dispatcher host');
    const host = await lanDispatcherHost(DISPATCHER_HOST, 'host');
    try {
      const forward = { host, commands: LAN_COMMANDS };
      // Relay lists that reach nothing: only the LAN may carry the room.
      const prefs = relayPreferences({ mqtt: { url: 'ws://127.0.0.1:9/mqtt' } });
      const opened = [await openPage(prefs, { forward }), await openPage(prefs, { forward })];
      const [hostPage, viewerPage] = opener === 'host' ? opened : opened.reverse();
      const hostRoom = roomId();
      const lanRoom = lanRoomOf(hostRoom);
      const connection = { mode: 'lan', endpoint: `ws://${ADDRESS}:49154/`, token: randomBytes(32).toString('hex') };
      const join = (page, hosting) => page.evaluate((lan) => window.roomsUnderTest.start('lan-room', lan), { connection, room: lanRoom, hosting });
      await join(hostPage, true);
      await join(viewerPage, false);
      const first = await meetAndMessage(hostPage, viewerPage);
      const view = await snapshot(hostPage);
      assert.equal(view.transport, 'lan');
      assert.deepEqual(view.relay, { total: 1, connected: 1, ratio: 1 });
      await then({ hostPage, viewerPage, first, rejoin: () => join(viewerPage, false) });
      await hostPage.evaluate(() => window.roomsUnderTest.leave());
      const restarted = await host.invoke('main', 'start_lan_signaling', { room: lanRoom, mode: 'lan', ...connection });
      assert.deepEqual(restarted, { result: null });
      await host.invoke('main', 'stop_lan_signaling', { room: lanRoom });
    } finally {
      await host.stop();
    }
  }

  it('two pages meet over the LAN room server through the application\'s LAN commands', () => inLanRoom('host', async () => undefined));

  // Which page opens first decides, more often than not, which of the two peer ids is
  // the lower one, and with it which side offers: both orders are met.
  for (const opener of ['host', 'viewer']) {
    it(`two pages meet over the LAN room server again after the viewer left (the ${opener} page opened first)`, () =>
      inLanRoom(opener, async ({ hostPage, viewerPage, first, rejoin }) => {
        // The viewer leaves and joins again from the same page (the same peer id): the
        // host meets it again, over a new connection and not the one the viewer left.
        const viewerKey = () => hostPage.evaluate((id) => window.roomsUnderTest.fingerprintOf(id), first.viewerId);
        const oldKey = await viewerKey();
        assert.ok(oldKey !== null, 'the host holds a connection to the viewer');
        await viewerPage.evaluate(() => window.roomsUnderTest.leave());
        await until(async () => (await snapshot(hostPage)).peers.length === 0, 'the host to see the viewer leave', MEET_MS);
        await rejoin();
        assert.deepEqual(await meetAndMessage(hostPage, viewerPage, 1), first);
        const newKey = await viewerKey();
        assert.ok(newKey !== null && newKey !== oldKey, `a new connection (${oldKey} then ${newKey})`);
      }));
  }

  it('a page alone fails over when its broker stops, a later page meets it on Nostr, and it moves on to the trackers', async () => {
    const relays = await startRelays();
    try {
      const prefs = relayPreferences(relays);
      const room = roomId();
      const alone = await openPage(prefs);
      await alone.evaluate((id) => window.roomsUnderTest.start(id), room);
      await until(async () => (await snapshot(alone)).relay?.connected > 0, 'the broker connection', MEET_MS);
      assert.equal((await snapshot(alone)).transport, 'mqtt');

      await relays.mqtt.stop();
      const moved = await until(async () => {
        const view = await snapshot(alone);
        return view.transport === 'nostr' && view.handlerCalls.length > 0 && view;
      }, 'the fail-over to Nostr', MEET_MS);
      assert.deepEqual(moved.handlerCalls, [['nostr', 'mqtt']]);

      const later = await openPage(prefs);
      await later.evaluate((id) => window.roomsUnderTest.start(id), room);
      await meetAndMessage(alone, later);
      assert.equal((await snapshot(later)).transport, 'nostr');
      await later.context().close();

      await relays.nostr.stop();
      const last = await until(async () => {
        const view = await snapshot(alone);
        return view.transport === 'torrent' && view;
      }, 'the fail-over to the trackers', MEET_MS);
      assert.deepEqual(last.handlerCalls.at(-1), ['torrent', 'nostr']);
    } finally {
      await relays.stop();
    }
  });
});
