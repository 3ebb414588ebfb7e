// The rooms test page in a fresh browser context, for the room tests and the
// join benchmark.
import { randomBytes } from 'node:crypto';
import { until, withFakeShell } from '../browser/harness.mjs';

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
