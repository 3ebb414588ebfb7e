// A burst of 20 showToast calls in headless Chromium, timed until the last toast is
// laid out, against the same 20 elements made with plain DOM calls in the same page
// and run (alternating rounds): once with every call in a task of its own (each
// change renders the list and reads every toast's top) and once with all calls in
// one task. Prints medians, p90s and the ratios (target: within 10 times). Run
// through bench/page_toast_burst_bench.sh.
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';

const BURST = 20;
const ROUNDS = Number(process.env.PEXOLAN_BENCH_ROUNDS ?? 40);
const TARGET_RATIO = 10;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const line = (name, values) => `  ${name.padEnd(26)} median ${quantile(values, 0.5).toFixed(2)} ms   p90 ${quantile(values, 0.9).toFixed(2)} ms`;

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(`${server.origin}/__test/toast_burst.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  console.log(`burst of ${BURST}, ${ROUNDS} rounds each`);
  for (const [mode, separate] of [
    ['each call in its own task', true],
    ['all calls in one task', false],
  ]) {
    const toasts = [];
    const elements = [];
    // Two warm-up rounds, not counted.
    for (let round = -2; round < ROUNDS; round += 1) {
      const [view, plain] = await page.evaluate(
        async ([count, apart]) => [await window.toastBurst.burstOfToasts(count, apart), await window.toastBurst.burstOfElements(count, apart)],
        [BURST, separate],
      );
      if (round >= 0) {
        toasts.push(view);
        elements.push(plain);
      }
    }
    const ratio = quantile(toasts, 0.5) / quantile(elements, 0.5);
    console.log(mode);
    console.log(line('showToast and the view', toasts));
    console.log(line('plain DOM elements', elements));
    console.log(`  ratio of medians ${ratio.toFixed(2)} (target within ${TARGET_RATIO}: ${ratio <= TARGET_RATIO ? 'met' : 'not met'})`);
  }
} finally {
  await browser.close();
  await server.stop();
}
