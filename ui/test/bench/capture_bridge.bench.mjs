// 1280×720 video through the host capture bridge in headless Chromium: packets from
// the video socket stand-in, each one sent when the page has the previous frame on
// its track (the page asks over a second socket), against the engine's own decoder
// fed the same access units from memory in the same page; then JPEG images the same
// way against a bare ImageDecoder loop. Prints frames per second, the ratios
// (targets: H.264 at least 0.8, JPEG at least 0.7) and the ask-to-written latency
// median and p99. The ask-and-deliver socket hop alone, with the same payloads, is
// printed beside them: the bridge pays it on every frame of this paced run, which
// bounds the ratio whatever the bridge does. Run through bench/page_capture_bridge_bench.sh.
import { randomBytes } from 'node:crypto';
import { makeH264, makeJpeg } from '../../../tests/node/capture_fixtures.mjs';
import { VideoBridgeServer, startAskServer, startReplyServer, videoFramePacket } from '../../../tests/node/video_bridge_server.mjs';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';

const FRAMES = Number(process.env.PEXOLAN_BENCH_FRAMES ?? 600);
const SESSION = 'host-screen-0-0b0b0b0b';
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const describe = (name, round) =>
  `  ${name.padEnd(22)} ${round.fps.toFixed(1).padStart(7)} frames/s   latency median ${quantile(round.latencies, 0.5).toFixed(2)} ms   p99 ${quantile(round.latencies, 0.99).toFixed(2)} ms`;

// Sends the next payload of `payloads` on the bridge socket each time the page asks.
function controlServer(video, payloads) {
  let next = 1;
  return startAskServer(() => void video.send(payloads(next++)));
}

async function hopRun(page, payloads) {
  const reply = await startReplyServer(payloads);
  try {
    return await page.evaluate(([port, frames]) => window.captureBench.hopRound(port, frames), [reply.port, FRAMES]);
  } finally {
    await reply.close();
  }
}

// The per-frame time of `round` beyond the hop's, against `bare`: the bridge's own share.
const beyondHop = (round, hop, bare) => {
  const own = 1000 / round.fps - 1000 / hop.fps;
  return `  per frame ${(1000 / round.fps).toFixed(2)} ms = hop ${(1000 / hop.fps).toFixed(2)} ms + ${own.toFixed(2)} ms (bare ${(1000 / bare.fps).toFixed(2)} ms); ratio bound by the hop ${(1000 / bare.fps / (1000 / bare.fps + 1000 / hop.fps)).toFixed(2)}`;
};

async function bridgeRun(browser, origin, first, payloads, request) {
  const token = randomBytes(32).toString('hex');
  const video = await new VideoBridgeServer({ token, sessions: [SESSION] }).start();
  const control = await controlServer(video, payloads);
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
  const round = page.evaluate(([port, frames, req]) => window.captureBench.bridgeRound(port, frames, req), [control.port, FRAMES, request]);
  await video.authenticatedConnection();
  await video.send(first);
  const result = await round;
  await page.close();
  await control.close();
  await video.stop();
  return { page, result };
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
  console.log(`1280×720, ${FRAMES} frames each`);
  const bridge = (await bridgeRun(browser, server.origin, packet(0), packet, request)).result;
  const page = await browser.newPage();
  await page.goto(`${server.origin}/__test/capture.html`);
  await until(async () => (await page.title()) === 'ready', 'the benchmark page');
  const codec = 'avc1.4d401f';
  const bare = await page.evaluate(
    ([units, keys, frames, c]) => window.captureBench.bareH264Round(units, keys, frames, c),
    [h264.units.map((u) => Buffer.from(u.data).toString('base64')), h264.units.map((u) => u.key), FRAMES, codec],
  );
  console.log('H.264');
  console.log(describe('bridge to the track', bridge));
  console.log(describe('bare VideoDecoder', bare));
  const h264Hop = await hopRun(page, packet);
  console.log(describe('ask-and-deliver hop', h264Hop));
  console.log(`  ratio ${(bridge.fps / bare.fps).toFixed(2)} (target at least 0.8)`);
  console.log(beyondHop(bridge, h264Hop, bare));

  const jpegs = makeJpeg({ width: 1280, height: 720, frames: 30 });
  const jpegBridge = (await bridgeRun(browser, server.origin, jpegs[0], (n) => jpegs[n % jpegs.length], request)).result;
  const jpegBare = await page.evaluate(
    ([images, frames]) => window.captureBench.bareJpegRound(images, frames),
    [jpegs.map((j) => j.toString('base64')), FRAMES],
  );
  console.log('JPEG');
  console.log(describe('bridge to the track', jpegBridge));
  console.log(describe('bare ImageDecoder', jpegBare));
  const jpegHop = await hopRun(page, (n) => jpegs[n % jpegs.length]);
  console.log(describe('ask-and-deliver hop', jpegHop));
  console.log(`  ratio ${(jpegBridge.fps / jpegBare.fps).toFixed(2)} (target at least 0.7)`);
  console.log(beyondHop(jpegBridge, jpegHop, jpegBare));
} finally {
  await browser.close();
  await server.stop();
}
