// 1280×720 video through the host capture bridge in headless Chromium: packets from
// the video socket stand-in, paced by the send clock (one packet per frame period of
// the capture rate) with at most a window of packets on their way (a packet is off
// the way once the page took its frame, or a newer one, from its track), against the
// engine's own decoder fed the same access units from memory in the same page on the
// same clock and window; then JPEG images the same way against a bare ImageDecoder. Prints frames per second, the
// ratios (targets: H.264 at least 0.8, JPEG at least 0.7) and the packet-to-written
// latency median and p99 (from the packet handed to the socket to the frame showing it
// at the track's reader; the bridge shows the newest decoded image, so a payload it
// passes over is counted, not timed). The delivery alone, the same payloads over the
// same kind of socket and window, is printed beside them. Run through
// bench/page_capture_bridge_bench.sh.
//   PEXOLAN_BENCH_FRAMES (default 600), PEXOLAN_BENCH_WINDOW (packets on their way at
//   most, default 8), PEXOLAN_BENCH_FPS (the send clock, default 60)
import { randomBytes } from 'node:crypto';
import { makeH264, makeJpeg } from '../../../tests/node/capture_fixtures.mjs';
import { VideoBridgeServer, startPacedServer, videoFramePacket } from '../../../tests/node/video_bridge_server.mjs';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';

const FRAMES = Number(process.env.PEXOLAN_BENCH_FRAMES ?? 600);
const WINDOW = Number(process.env.PEXOLAN_BENCH_WINDOW ?? 8);
const FPS = Number(process.env.PEXOLAN_BENCH_FPS ?? 60);
const INTERVAL_MS = 1000 / FPS;
// Payloads beyond the frames taken: the window, and those the bridge passes over.
const LIMIT = 4 * FRAMES;
const SESSION = 'host-screen-0-0b0b0b0b';
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => value.toFixed(2);

// Frames per second and packet-to-written latencies of a paced round; for the bridge
// also where the time goes (medians) and how many payloads it passed over (the newest
// decoded image wins).
function describe(name, round, sentAt) {
  const latencies = round.latencies ?? round.written.map((w) => w.at - sentAt[w.payload]);
  const lines = [
    `  ${name.padEnd(22)} ${round.fps.toFixed(1).padStart(7)} frames/s   latency median ${ms(quantile(latencies, 0.5))} ms   p99 ${ms(quantile(latencies, 0.99))} ms`,
  ];
  if (round.written?.[0]?.called !== undefined) {
    const median = (f) => ms(quantile(round.written.map(f), 0.5));
    const shown = round.written.map((w) => w.payload);
    const passed = shown[shown.length - 1] - shown[0] + 1 - new Set(shown).size;
    lines.push(
      `    median: socket to the decoder ${median((w) => w.called - sentAt[w.payload])} ms, decoder ${median((w) => w.answered - w.called)} ms, ` +
        `decoded to the track's reader ${median((w) => w.at - w.answered)} ms; ${passed} payloads passed over`,
    );
  }
  return lines.join('\n');
}

async function deliveryRun(page, payloads) {
  const paced = await startPacedServer({
    window: WINDOW,
    intervalMs: INTERVAL_MS,
    limit: LIMIT,
    send: (n, socket) => new Promise((resolve) => socket.send(payloads(n), { binary: true }, resolve)),
  });
  try {
    const result = await page.evaluate(([port, frames]) => window.captureBench.deliveryRound(port, frames), [paced.port, FRAMES]);
    return { result, sentAt: paced.state.sentAt };
  } finally {
    await paced.close();
  }
}

async function bridgeRun(browser, origin, payloads, request) {
  const token = randomBytes(32).toString('hex');
  const video = await new VideoBridgeServer({ token, sessions: [SESSION] }).start();
  // Payload 0 lets the capture start; the paced ones follow it.
  const paced = await startPacedServer({ window: WINDOW, intervalMs: INTERVAL_MS, first: 1, limit: LIMIT, send: (n) => video.send(payloads(n)) });
  const page = await browser.newPage();
  await withFakeShell(page, {
    answers: {
      write_frontend_log: { result: null },
      start_capture_session: { result: true },
      stop_capture_session: { result: true },
      get_video_ws_port: { result: video.port },
      get_video_ws_token: { result: token },
      control_capture_encoder: { result: null },
      report_capture_load: { result: 60 },
      update_stream_pointer_overlay: { result: null },
    },
  });
  await page.goto(`${origin}/__test/capture.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  const round = page.evaluate(([port, frames, req]) => window.captureBench.bridgeRound(port, frames, req), [paced.port, FRAMES, request]);
  await video.authenticatedConnection();
  await video.send(payloads(0));
  const result = await round;
  await page.close();
  await paced.close();
  await video.stop();
  return { result, sentAt: paced.state.sentAt };
}

// The bridge's packet-to-written latency against the bare decoder's, median and p99.
function latencyAgainst(run, bare) {
  const bridged = run.result.written.map((w) => w.at - run.sentAt[w.payload]);
  const line = (q, label) => {
    const added = quantile(bridged, q) - quantile(bare.latencies, q);
    return `${label} ${ms(quantile(bridged, q))} ms against ${ms(quantile(bare.latencies, q))} ms (${added >= 0 ? '+' : ''}${ms(added)})`;
  };
  return `  latency ${line(0.5, 'median')}, ${line(0.99, 'p99')}`;
}

function report(name, run) {
  console.log(describe(name, run.result, run.sentAt));
}

const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const browser = await launchBrowser();
try {
  const h264 = makeH264({ width: 1280, height: 720, frames: 120, gop: 60, profile: 'main', rate: 60 });
  const packet = (n) => {
    const unit = h264.units[n % h264.units.length];
    return videoFramePacket({ ...unit, width: 1280, height: 720, sequence: n, timestamp: n * 16667 });
  };
  const request = { sourceId: 'screen:0', frameRate: 60, resolution: { width: 1280, height: 720 } };
  console.log(`1280×720, ${FRAMES} frames each, sent at ${FPS} frames/s with at most ${WINDOW} packets on their way`);
  const bridge = await bridgeRun(browser, server.origin, packet, request);
  const page = await browser.newPage();
  await page.goto(`${server.origin}/__test/capture.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  const codec = 'avc1.4d401f';
  const bare = await page.evaluate(
    ([units, keys, frames, c, w, i]) => window.captureBench.bareH264Round(units, keys, frames, c, w, i),
    [h264.units.map((u) => Buffer.from(u.data).toString('base64')), h264.units.map((u) => u.key), FRAMES, codec, WINDOW, INTERVAL_MS],
  );
  console.log('H.264');
  report('bridge to the track', bridge);
  report('bare VideoDecoder', { result: bare });
  report('delivery alone', await deliveryRun(page, packet));
  console.log(`  ratio ${(bridge.result.fps / bare.fps).toFixed(2)} (target at least 0.8)`);
  console.log(latencyAgainst(bridge, bare));

  const jpegs = makeJpeg({ width: 1280, height: 720, frames: 30 });
  // Each image carries its payload number in four bytes after its end.
  const jpeg = (n) => {
    const number = Buffer.alloc(4);
    number.writeUInt32LE(n);
    return Buffer.concat([jpegs[n % jpegs.length], number]);
  };
  const jpegBridge = await bridgeRun(browser, server.origin, jpeg, request);
  const jpegBare = await page.evaluate(
    ([images, frames, w, i]) => window.captureBench.bareJpegRound(images, frames, w, i),
    [jpegs.map((j) => j.toString('base64')), FRAMES, WINDOW, INTERVAL_MS],
  );
  console.log('JPEG');
  report('bridge to the track', jpegBridge);
  report('bare ImageDecoder', { result: jpegBare });
  report('delivery alone', await deliveryRun(page, jpeg));
  console.log(`  ratio ${(jpegBridge.result.fps / jpegBare.fps).toFixed(2)} (target at least 0.7)`);
  console.log(latencyAgainst(jpegBridge, jpegBare));
} finally {
  await browser.close();
  await server.stop();
}
