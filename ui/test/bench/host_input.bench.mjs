// The host's input path in headless Chromium: a payload frame of a pointer move from
// one of 4 admitted controllers goes through the host daemon to the answer of
// `apply_remote_control_input` (the application's own command, through the
// dispatcher host), against a bare invoke of the same command in the same run
// (alternating rounds). 10,000 moves at 250 per second; prints medians, p99s and the
// ratio of medians (target: at most 1.2). Run through bench/page_host_input_bench.sh.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startDispatcherHost, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };

const MOVES = Number(process.env.PEXOLAN_BENCH_MOVES ?? 10000);
const PER_SECOND = 250;
const CONTROLLERS = 4;
const ROUND = 1000;
const TARGET_RATIO = 1.2;
const FORWARDED = [
  'apply_remote_control_input',
  'set_remote_control_native_peer',
  'set_remote_control_active',
  'set_remote_control_host_priority_enabled',
  'release_remote_control_inputs',
  'set_remote_control_controller_elevation',
];

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const line = (name, values) =>
  `  ${name.padEnd(34)} median ${(quantile(values, 0.5) * 1000).toFixed(0)} µs   p99 ${(quantile(values, 0.99) * 1000).toFixed(0)} µs   (${values.length})`;

const dispatcher = await startDispatcherHost(process.env.PEXOLAN_DISPATCHER_HOST, mkdtempSync(join(tmpdir(), 'pexolan-bench-')));
const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await withFakeShell(page, {
    answers: {
      load_device_vault: { result: hostVault },
      update_device_vault: (args) => ({ result: { ...hostVault, ...args.patch } }),
      verify_unattended_password: { result: true },
      list_monitors_fast: { result: [{ index: 0, id: 'screen:0', name: 'A', width: 1920, height: 1080, left: 0, top: 0, isPrimary: true }] },
    },
    forward: { host: dispatcher, commands: FORWARDED },
  });
  await page.goto(`${server.origin}/__test/host_input_bench.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  const peers = await page.evaluate((count) => window.hostInputBench.setUp(count), CONTROLLERS);
  if (peers.length !== CONTROLLERS) throw new Error(`only ${peers.length} controllers were admitted`);
  const viaHost = [];
  const bare = [];
  let heldBack = 0;
  // One warm-up round, not counted.
  await page.evaluate(([p, n, rate]) => window.hostInputBench.run(p, n, rate), [peers, 200, PER_SECOND]);
  for (let done = 0; done < MOVES; done += ROUND) {
    const count = Math.min(ROUND, MOVES - done);
    const result = await page.evaluate(([p, n, rate]) => window.hostInputBench.run(p, n, rate), [peers, count, PER_SECOND]);
    viaHost.push(...result.page);
    bare.push(...result.bare);
    heldBack += result.heldBack;
  }
  const failures = await page.evaluate(() => window.hostInputBench.failures());
  if (Object.keys(failures).length > 0) console.log('native failures:', failures);
  const ratio = quantile(viaHost, 0.5) / quantile(bare, 0.5);
  console.log(`${MOVES} moves at ${PER_SECOND}/s from ${CONTROLLERS} controllers; ${heldBack} held back behind a move in flight`);
  console.log(line('payload frame to answered command', viaHost));
  console.log(line('bare invoke', bare));
  console.log(`  ratio of medians ${ratio.toFixed(2)} (target at most ${TARGET_RATIO}: ${ratio <= TARGET_RATIO ? 'met' : 'not met'})`);
} finally {
  await browser.close();
  await server.stop();
  await dispatcher.stop();
}
