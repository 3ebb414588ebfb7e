// Join-to-first-action through the signalling manager against the room layer's own
// MQTT join on the same broker, 20 joins each in one run (alternating, each join in
// fresh pages); then the time a lone page takes to fail over to Nostr once its
// broker stops. Prints medians and the ratio; not part of the test suite. Run it
// through bench/room_join_bench.sh (inside a private network namespace).
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';
import { openRoomsPage, randomHostRoomId, roomsSnapshot } from '../netns/rooms_pages.mjs';
import { relayPreferences, startMosquitto, startNostrRelay } from '../netns/servers.mjs';

const JOINS = Number(process.env.PEXOLAN_BENCH_JOINS ?? 20);
const WAIT_MS = 60000;
const browserArgs = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Servers and the browser are ended on an interrupt too, so none outlives the run.
const stoppers = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    for (const stop of stoppers.reverse()) await stop().catch(() => undefined);
    process.exit(130);
  });
}

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser(browserArgs);
const broker = await startMosquitto();
const nostr = await startNostrRelay();
stoppers.push(() => server.stop(), () => browser.close(), () => broker.stop(), () => nostr.stop());
const prefs = relayPreferences({ mqtt: broker });

// One join: a greeting host already in the room, a viewer joining; the viewer's time
// from its join call to the host's greeting.
async function joinOnce(kind) {
  const room = randomHostRoomId();
  const opened = Date.now();
  const [host, viewer] = await Promise.all([
    openRoomsPage(browser, server.origin, prefs),
    openRoomsPage(browser, server.origin, prefs),
  ]);
  const joined = Date.now();
  try {
    const start = (page, greet) =>
      kind === 'manager'
        ? page.evaluate(([id, g]) => window.roomsUnderTest.start(id, undefined, { greet: g }), [room, greet])
        : page.evaluate(([id, url, g]) => window.roomsUnderTest.startBare(id, [url], { greet: g }), [room, broker.url, greet]);
    await start(host, true);
    await start(viewer, false);
    const view = await until(async () => {
      const s = await roomsSnapshot(viewer);
      return s.firstMessageAt > 0 && s;
    }, `a greeting (${kind})`, WAIT_MS);
    if (process.env.PEXOLAN_TEST_VERBOSE) console.error(`${kind}: pages ${joined - opened} ms, join ${(view.firstMessageAt - view.joinedAt).toFixed(0)} ms`);
    return view.firstMessageAt - view.joinedAt;
  } finally {
    const closing = Date.now();
    await Promise.all([host.context().close(), viewer.context().close()]);
    if (process.env.PEXOLAN_TEST_VERBOSE) console.error(`closed in ${Date.now() - closing} ms`);
  }
}

const times = { manager: [], bare: [] };
try {
  for (let i = 0; i < JOINS; i += 1) {
    const order = i % 2 === 0 ? ['manager', 'bare'] : ['bare', 'manager'];
    for (const kind of order) times[kind].push(await joinOnce(kind));
  }
  const managerMedian = median(times.manager);
  const bareMedian = median(times.bare);
  console.log(`join-to-first-action, ${JOINS} joins each, median ms:`);
  console.log(`  signalling manager  ${managerMedian.toFixed(1)}`);
  console.log(`  room layer alone    ${bareMedian.toFixed(1)}`);
  console.log(`  ratio               ${(managerMedian / bareMedian).toFixed(3)} (target <= 1.2)`);

  const alone = await openRoomsPage(browser, server.origin, relayPreferences({ mqtt: broker, nostr }));
  await alone.evaluate((id) => window.roomsUnderTest.start(id), randomHostRoomId());
  await until(async () => (await roomsSnapshot(alone)).relay?.connected > 0, 'the broker connection', WAIT_MS);
  const stoppedAt = Date.now();
  await broker.stop();
  await until(async () => (await roomsSnapshot(alone)).transport === 'nostr', 'the fail-over', WAIT_MS);
  console.log(`fail-over mqtt -> nostr after the broker stopped: ${Date.now() - stoppedAt} ms`);
  await alone.context().close();
} finally {
  await browser.close();
  await broker.stop();
  await nostr.stop();
  await server.stop();
}
