// The page's data channels in one page with two directly connected peers: 65536-byte
// blocks through the file channel set, as they are and in file-block frames, against
// a bare send loop with the same water marks (MB/s, target ratio >= 0.9), and
// remote-input frames encoded and sent with the payload channels' fast send against
// prebuilt bytes sent the same way (one-way latency median and p99, target median
// ratio <= 1.2). Rounds take turns; prints medians and ratios; not part of the test
// suite. Run it through bench/page_channels_bench.sh (inside a private network
// namespace).
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';

const ROUNDS = Number(process.env.PEXOLAN_BENCH_ROUNDS ?? 8);
const BLOCKS = Number(process.env.PEXOLAN_BENCH_BLOCKS ?? 256);
const FRAMES = Number(process.env.PEXOLAN_BENCH_FRAMES ?? 1000);
const browserArgs = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  const high = Math.ceil(at);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
}
const median = (values) => quantile(values, 0.5);
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;

const stoppers = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    for (const stop of stoppers.reverse()) await stop().catch(() => undefined);
    process.exit(130);
  });
}

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser(browserArgs);
stoppers.push(() => server.stop(), () => browser.close());
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${server.origin}/__test/channels_bench.html`);
  await until(async () => (await page.title()) === 'ready', 'the bench page');
  await page.evaluate(() => window.channelsBench.prepare());
  const bench = (name, ...args) => page.evaluate(([fn, list]) => window.channelsBench[fn](...list), [name, args]);

  // One warm-up of each, then alternating rounds.
  const kinds = ['files', 'framed', 'bare'];
  for (const kind of kinds) await bench('throughput', kind, 128);
  const rates = { files: [], framed: [], bare: [] };
  for (let round = 0; round < ROUNDS; round += 1) {
    // Each kind takes each place in the order in turn.
    const order = kinds.map((_, place) => kinds[(place + round) % kinds.length]);
    for (const kind of order) rates[kind].push(await bench('throughput', kind, BLOCKS));
  }
  const files = median(rates.files);
  const framed = median(rates.framed);
  const bare = median(rates.bare);
  console.log(`file blocks of 65536 bytes, ${ROUNDS} rounds of ${BLOCKS} blocks, median MB/s of data:`);
  console.log(`  FileBulkChannels.send  ${files.toFixed(1)}`);
  console.log(`  the same in frames     ${framed.toFixed(1)}  (encoded per block, decoded on arrival)`);
  console.log(`  bare send loop         ${bare.toFixed(1)}`);
  console.log(`  ratio                  ${(files / bare).toFixed(3)} (target >= 0.9)`);
  console.log(`  ratio in frames        ${(framed / bare).toFixed(3)}`);

  await bench('inputLatency', 50);
  const latency = { encode: [], prebuilt: [] };
  for (let round = 0; round < ROUNDS; round += 1) {
    const measured = await bench('inputLatency', FRAMES);
    latency.encode.push(...measured.encode);
    latency.prebuilt.push(...measured.prebuilt);
  }
  console.log(`input frames, ${ROUNDS} rounds of ${FRAMES} taking turns, one-way latency ms (median / p99):`);
  for (const kind of ['encode', 'prebuilt']) {
    const label = kind === 'encode' ? 'encode + sendFast' : 'prebuilt + sendFast';
    const [mid, p99, average] = [median(latency[kind]), quantile(latency[kind], 0.99), mean(latency[kind])];
    console.log(`  ${label.padEnd(22)} ${mid.toFixed(3)} / ${p99.toFixed(3)}  (mean ${average.toFixed(3)})`);
  }
  console.log(`  median ratio           ${(median(latency.encode) / median(latency.prebuilt)).toFixed(3)} (target <= 1.2)`);
  // The page's clock moves in steps of 0.1 ms (no cross-origin isolation), so the
  // medians do too; the means are not stepped.
  console.log(`  mean ratio             ${(mean(latency.encode) / mean(latency.prebuilt)).toFixed(3)}`);
} finally {
  await browser.close();
  await server.stop();
}
