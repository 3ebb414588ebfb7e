// Cursor records at 120 a second for 10 s through a controller into a mounted session
// view in headless Chromium, against a bare element moved by translate3d at the same
// rate in the same page and run (alternating halves). Prints the main-thread time per
// update (notification to the end of the next frame's work), medians and p90s, the
// ratio of medians (target: at most 4) and the layouts and style recalculations per
// update from the DevTools protocol's counters. Run through
// bench/page_session_cursor_bench.sh.
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';

const RATE = 120;
const SECONDS = Number(process.env.PEXOLAN_BENCH_SECONDS ?? 10);
const TARGET_RATIO = 4;
const HALVES = 2;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const line = (name, values) => `  ${name.padEnd(30)} median ${quantile(values, 0.5).toFixed(3)} ms   p90 ${quantile(values, 0.9).toFixed(3)} ms`;

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1220, height: 780 } });
  await page.goto(`${server.origin}/__test/session_bench.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  await until(() => page.evaluate(() => window.sessionBench.ready()), 'the cursor overlay');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const counters = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { layouts: get('LayoutCount'), styles: get('RecalcStyleCount') };
  };
  const count = (RATE * SECONDS) / HALVES;
  const results = { view: [], bare: [] };
  const layouts = { view: 0, bare: 0 };
  const styles = { view: 0, bare: 0 };
  // A short warm-up of each, not counted.
  await page.evaluate(() => window.sessionBench.view(60, 120));
  await page.evaluate(() => window.sessionBench.bare(60, 120));
  for (let half = 0; half < HALVES; half += 1) {
    for (const kind of ['view', 'bare']) {
      const before = await counters();
      const times = await page.evaluate(([k, n, r]) => window.sessionBench[k](n, r), [kind, count, RATE]);
      const after = await counters();
      results[kind].push(...times);
      layouts[kind] += after.layouts - before.layouts;
      styles[kind] += after.styles - before.styles;
    }
  }
  const updates = count * HALVES;
  console.log(`${updates} cursor records at ${RATE}/s per kind`);
  console.log(line('session view (controller)', results.view));
  console.log(line('bare element (translate3d)', results.bare));
  for (const kind of ['view', 'bare']) {
    console.log(`  ${kind.padEnd(5)} layouts per update ${(layouts[kind] / updates).toFixed(3)}, style recalculations per update ${(styles[kind] / updates).toFixed(3)}`);
  }
  const ratio = quantile(results.view, 0.5) / quantile(results.bare, 0.5);
  console.log(`  ratio of medians ${ratio.toFixed(2)} (target at most ${TARGET_RATIO}: ${ratio <= TARGET_RATIO ? 'met' : 'not met'})`);
} finally {
  await browser.close();
  await server.stop();
}
