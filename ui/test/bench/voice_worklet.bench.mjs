// The voice worklet rendering 60 s of noise in an OfflineAudioContext in headless
// Chromium, beside a pass-through worklet in the same page and run (alternating
// rounds). Prints each one's rendering rate as a multiple of real time; the target
// for the voice worklet is 20 times real time or faster (the audio thread's budget
// is 2.67 ms per 128-sample block), the pass-through's rate is the baseline. Run
// through bench/page_voice_worklet_bench.sh.
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';

const SECONDS = 60;
const ROUNDS = Number(process.env.PEXOLAN_BENCH_ROUNDS ?? 5);
const TARGET = 20;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`${server.origin}/__test/audio.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  const workers = [
    ['voice worklet', '/audio/voice-processor.worklet.js', 'kimbrask-voice-processor'],
    ['pass-through worklet', '/__test/passthrough.worklet.js', 'pass-through'],
  ];
  const rates = new Map(workers.map(([name]) => [name, []]));
  // One warm-up round, not counted.
  for (let round = -1; round < ROUNDS; round += 1) {
    for (const [name, url, processor] of workers) {
      const { wallMs } = await page.evaluate(
        ([url, processor, seconds]) => window.audioUnderTest.renderThroughWorklet(url, processor, seconds),
        [url, processor, SECONDS],
      );
      if (round >= 0) rates.get(name).push((SECONDS * 1000) / wallMs);
    }
  }
  console.log(`${SECONDS} s of noise at 48000 Hz, ${ROUNDS} rounds each`);
  for (const [name, values] of rates) {
    console.log(`  ${name.padEnd(22)} median ${median(values).toFixed(1)}x real time   (rounds: ${values.map((v) => v.toFixed(1)).join(', ')})`);
  }
  const voice = median(rates.get('voice worklet'));
  console.log(`  voice worklet target ${TARGET}x real time: ${voice >= TARGET ? 'met' : 'not met'}; baseline (pass-through) ${median(rates.get('pass-through worklet')).toFixed(1)}x`);
} finally {
  await browser.close();
  await server.stop();
}
