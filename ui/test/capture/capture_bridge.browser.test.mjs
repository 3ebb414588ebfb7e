// The host capture bridge in Chromium against a stand-in of the native side's
// loopback video socket, fed with ffmpeg-made access units and images; the frames
// that reach the output track are counted by the engine's track processor.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { makeH264, makeJpeg } from '../../../tests/node/capture_fixtures.mjs';
import { VideoBridgeServer, videoFramePacket } from '../../../tests/node/video_bridge_server.mjs';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const SESSION = 'host-screen-0-0a0b0c0d';

const TEXTS = {
  notAuthenticated: 'A conexão com a captura de vídeo local não foi autenticada.',
  noFrames: 'A fonte selecionada não forneceu quadros de vídeo.',
  noToken: 'Não foi possível autenticar a captura de vídeo local.',
  unknown: 'Não foi possível concluir a operação. Tente novamente.',
};

// An image whose size names it.
const sized = (width, height) => makeJpeg({ width, height, frames: 1 })[0];

describe('host capture bridge', () => {
  let server;
  let browser;
  let h264;
  let jpegs;
  let marker;
  const open = [];
  before(async () => {
    server = await startPageServer(program, testPages);
    browser = await launchBrowser();
    h264 = makeH264({ width: 320, height: 240, frames: 12, gop: 10 });
    jpegs = makeJpeg({ width: 320, height: 240, frames: 2 });
    marker = sized(80, 60);
  });
  after(async () => {
    for (const item of open) await item.stop().catch(() => undefined);
    await browser?.close();
    await server?.stop();
  });

  // A page in Portuguese with the bridge, and a video socket stand-in that the fake
  // shell names as the capture's socket.
  async function setUp({ video = {}, answers = {}, storage = {} } = {}) {
    const token = randomBytes(32).toString('hex');
    const socket = await new VideoBridgeServer({ token, sessions: [SESSION], ...video }).start();
    open.push(socket);
    const context = await browser.newContext({ locale: 'pt-BR' });
    open.push({ stop: () => context.close() });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const shell = await withFakeShell(page, {
      answers: {
        write_frontend_log: { result: null },
        start_capture_session: { result: true },
        stop_capture_session: { result: true },
        get_video_ws_port: { result: socket.port },
        get_video_ws_token: { result: token },
        control_capture_encoder: { result: null },
        report_capture_load: { result: 30 },
        update_stream_pointer_overlay: { error: 'update_stream_pointer_overlay is not available in this build' },
        get_native_encoder_support: { result: { driver_api_available: false, experimental_enabled: false, reason: 'no driver', transport: 'none' } },
        ...answers,
      },
    });
    await page.addInitScript((entries) => {
      for (const [key, value] of entries) localStorage.setItem(key, value);
    }, Object.entries(storage));
    await page.goto(`${server.origin}/__test/capture.html`);
    await until(async () => (await page.title()) === 'ready', 'the test page');
    const calls = (command) => shell.calls().filter((c) => c.command === command).map((c) => c.args);
    return { page, socket, shell, calls, errors, token };
  }

  // Starts the bridge in the page; the outcome is read later with startOutcome().
  const start = (page, request) =>
    page.evaluate((req) => {
      const { NativeVideoBridge, countFrames } = window.capture;
      window.bridge ??= new NativeVideoBridge('host-screen-0-0a0b0c0d');
      window.outcome = window.bridge.startCapture(req).then(
        (stream) => {
          window.stream = stream;
          const track = stream.getVideoTracks()[0];
          if (track !== undefined) window.count = countFrames(track);
          return 'started';
        },
        (error) => error.message,
      );
    }, request);
  const startOutcome = (page) => page.evaluate(() => window.outcome);
  const state = (page) =>
    page.evaluate(() => {
      const track = window.stream?.getVideoTracks()[0];
      return {
        frames: window.count?.frames ?? 0,
        timestamps: window.count?.timestamps ?? [],
        sizes: window.count?.sizes ?? [],
        trackState: track?.readyState ?? null,
        tag: track ? window.capture.nativeSourceOf(track) : null,
        failure: window.bridge?.captureFailure ?? null,
        capturing: window.bridge?.isCapturing ?? false,
        canvases: document.querySelectorAll('canvas').length,
      };
    });
  const framesAtLeast = (page, n, what) => until(async () => (await state(page)).frames >= n && state(page), what);
  // The page clock in microseconds, as the bridge's frame clock reads it.
  const clockUs = (page) => page.evaluate(() => Math.round(performance.now() * 1000));
  // Every frame at the track's reader carries a timestamp of the frame clock taken
  // between `from` and `to`, strictly increasing.
  const assertClockStamped = (timestamps, from, to) => {
    for (const [i, timestamp] of timestamps.entries()) {
      assert.ok(timestamp >= from && timestamp <= to, `frame ${i}: ${timestamp} outside ${from}..${to}`);
      if (i > 0) assert.ok(timestamp > timestamps[i - 1], `frame ${i} not after frame ${i - 1}`);
    }
  };

  // The start returns once the first image has arrived, and its frame may reach the
  // track before or after the frame counter began reading it. An image of a size no
  // case sends otherwise, shown after the start, is always counted and ends what the
  // start wrote. The frames counted so far, the marker's last.
  const settled = async (page, socket) => {
    await socket.send(marker);
    return (await until(async () => (await state(page)).sizes.at(-1) === '80x60' && state(page), 'the image after the start')).frames;
  };

  const packet = (index, sequence) =>
    videoFramePacket({ ...h264.units[index], width: h264.width, height: h264.height, sequence, timestamp: 1000 * sequence });

  it('starts a screen on H.264, tags the track, shows each frame once, and stops everything', async () => {
    const { page, socket, calls, errors } = await setUp();
    await start(page, { sourceId: 'screen:0', frameRate: 30, resolution: { width: 320, height: 240 }, cursor: false, quality: 70 });
    const connection = await socket.authenticatedConnection();
    await socket.send(packet(0, 1));
    assert.equal(await startOutcome(page), 'started');
    const [startArgs] = calls('start_capture_session');
    assert.deepEqual({ ...startArgs, feedbackToken: typeof startArgs.feedbackToken }, {
      sessionId: SESSION, sourceId: 'screen:0', targetFps: 30, targetWidth: 320, targetHeight: 240,
      captureMouse: false, quality: 70, feedbackToken: 'string', encoderPreference: 'auto',
    });
    assert.match(startArgs.feedbackToken, /^[0-9a-f-]{36}$/);
    // The keyframe was written before the stream was returned: the count starts with the next packet.
    for (let i = 1; i <= 5; i += 1) {
      await socket.send(packet(i, i + 1));
      await framesAtLeast(page, i, `frame ${i + 1}`);
    }
    // Ticks never repeat an H.264 frame: after three of them the next packet is the next frame.
    for (let i = 0; i < 3; i += 1) await socket.send(Buffer.from([1]));
    await socket.send(packet(6, 7));
    await framesAtLeast(page, 6, 'the frame after the ticks');
    const shown = await state(page);
    assert.equal(shown.frames, 6);
    assert.deepEqual(shown.sizes, Array(6).fill('320x240'));
    for (let i = 1; i < shown.timestamps.length; i += 1) assert.ok(shown.timestamps[i] > shown.timestamps[i - 1]);
    assert.deepEqual(shown.tag, { sessionId: SESSION, feedbackToken: startArgs.feedbackToken });

    await page.evaluate(() => window.bridge.stopCapture());
    await until(() => connection.closed, 'the socket closed');
    assert.equal(connection.closeCode, 1000);
    const stopped = await state(page);
    assert.deepEqual([stopped.trackState, stopped.tag, stopped.capturing, stopped.canvases], ['ended', null, false, 0]);
    assert.deepEqual(calls('stop_capture_session').at(-1), { sessionId: SESSION });
    assert.deepEqual(calls('update_stream_pointer_overlay').at(-1), { sessionId: SESSION, visuals: [] });
    assert.deepEqual(errors, []);
  });

  it('repeats the last JPEG image on every tick with fresh timestamps and never tags a JPEG-only track', async () => {
    const { page, socket, errors } = await setUp();
    await start(page, { sourceId: 'screen:1', frameRate: 30, resolution: { width: 320, height: 240 } });
    await socket.authenticatedConnection();
    await socket.send(jpegs[0]);
    assert.equal(await startOutcome(page), 'started');
    const from = await clockUs(page);
    const counted = await settled(page, socket);
    for (let i = 1; i <= 3; i += 1) {
      await socket.send(Buffer.from([1]));
      await framesAtLeast(page, counted + i, `tick ${i}`);
    }
    await socket.send(jpegs[1]);
    await framesAtLeast(page, counted + 4, 'the second image');
    const shown = await state(page);
    // From the marker on: the marker, each tick showing it again, the next image.
    assert.deepEqual(shown.sizes.slice(counted - 1), ['80x60', '80x60', '80x60', '80x60', '320x240']);
    assertClockStamped(shown.timestamps.slice(counted - 1), from, await clockUs(page));
    assert.equal(shown.tag, null);
    await page.evaluate(() => window.bridge.stop());
    assert.deepEqual(errors, []);
  });

  it('shows a burst of JPEG images newest first and in order, never an image older than one already shown', async () => {
    const { page, socket, errors } = await setUp();
    // Each image's size names it: two sizes take turns through the burst, a third ends it.
    const [big, small, last] = [sized(320, 240), sized(160, 120), sized(240, 180)];
    await start(page, { sourceId: 'screen:0', frameRate: 30, resolution: { width: 320, height: 240 } });
    await socket.authenticatedConnection();
    await socket.send(big);
    assert.equal(await startOutcome(page), 'started');
    const counted = await settled(page, socket);
    const burst = [...Array(12).keys()].map((i) => (i % 2 === 0 ? small : big)).concat([last]);
    await Promise.all(burst.map((image) => socket.send(image)));
    await until(async () => (await state(page)).sizes.at(-1) === '240x180', 'the last image of the burst');
    // A tick shows the newest image again: nothing older may follow it.
    const count = (await state(page)).frames;
    await socket.send(Buffer.from([1]));
    const shown = await framesAtLeast(page, count + 1, 'the tick');
    const names = burst.map((image) => (image === big ? '320x240' : image === small ? '160x120' : '240x180'));
    // The frames between the two ticks are images of the burst in the order sent.
    let at = -1;
    for (const size of shown.sizes.slice(counted, -1)) {
      at = names.indexOf(size, at + 1);
      assert.ok(at >= 0, `${size} out of order in ${shown.sizes.join(' ')}`);
    }
    assert.deepEqual(shown.sizes.slice(-2), ['240x180', '240x180']);
    await page.evaluate(() => window.bridge.stop());
    assert.deepEqual(errors, []);
  });

  it('shows the newest JPEG image after one that arrived while a frame was written and was then replaced', async () => {
    const { page, socket, errors } = await setUp();
    const [first, held, replaced, newest] = [sized(320, 240), sized(160, 120), sized(240, 180), sized(200, 150)];
    // Pixel copies wait while the test holds them: the pump stays inside a write.
    await page.evaluate(() => {
      const copyTo = VideoFrame.prototype.copyTo;
      window.copies = { hold: false, waiting: [] };
      VideoFrame.prototype.copyTo = async function (...args) {
        if (window.copies.hold) await new Promise((resolve) => window.copies.waiting.push(resolve));
        return copyTo.apply(this, args);
      };
    });
    await start(page, { sourceId: 'screen:0', frameRate: 30, resolution: { width: 320, height: 240 } });
    await socket.authenticatedConnection();
    await socket.send(first);
    assert.equal(await startOutcome(page), 'started');
    const counted = await settled(page, socket);
    await page.evaluate(() => (window.copies.hold = true));
    await socket.send(held);
    await until(() => page.evaluate(() => window.copies.waiting.length === 1), 'the write of the held image');
    // The next image starts decoding during that write; the newest one replaces it.
    await socket.send(replaced);
    await socket.send(newest);
    await until(() => page.evaluate((n) => window.bridge.pendingPayload?.byteLength === n, newest.length), 'the newest image waiting');
    await page.evaluate(() => {
      window.copies.hold = false;
      for (const resume of window.copies.waiting.splice(0)) resume();
    });
    const shown = await until(async () => (await state(page)).sizes.at(-1) === '200x150' && state(page), 'the newest image');
    assert.deepEqual(shown.sizes.slice(counted), ['160x120', '200x150']);
    await page.evaluate(() => window.bridge.stop());
    assert.deepEqual(errors, []);
  });

  it('gives up a start whose socket never authenticates, holding nothing afterwards', async () => {
    const { page, calls } = await setUp({ video: { silent: true } });
    await start(page, { sourceId: 'screen:0', frameRate: 30 });
    assert.equal(await startOutcome(page), TEXTS.notAuthenticated);
    const after = await state(page);
    assert.deepEqual([after.capturing, after.canvases], [false, 0]);
    assert.equal(calls('start_capture_session').length, 1);
    assert.equal(calls('stop_capture_session').length, 2, 'the stop before the start and the one after the failure');
  });

  const failedStarts = [
    ['a refused start shows the native text inside its own', { start_capture_session: { error: 'Capture session lock poisoned' } },
      `Falha ao iniciar transmissão da tela ou janela: ${TEXTS.unknown}`],
    ['a missing video token', { get_video_ws_token: { error: 'no token' } }, TEXTS.noToken],
  ];
  for (const [name, answers, text] of failedStarts) {
    it(name, async () => {
      const { page, socket } = await setUp({ answers });
      await start(page, { sourceId: 'screen:0' });
      assert.equal(await startOutcome(page), text);
      assert.equal(socket.connections.length, 0);
      assert.equal((await state(page)).capturing, false);
    });
  }

  it('ends a screen start at once when the native side failed before the page connected', async () => {
    const { page } = await setUp({ video: { failure: JSON.stringify({ type: 'fallback', reason: 'monitor_not_found' }) } });
    await start(page, { sourceId: 'screen:5' });
    assert.equal(await startOutcome(page), TEXTS.noFrames);
    assert.equal((await state(page)).failure, 'monitor_not_found');
  });

  it('returns a window at once; ignores "window_minimized"; "window_closed" ends the track; "nvenc" without a driver runs as "auto"', async () => {
    const { page, socket, calls } = await setUp({ storage: { kimbrask_video_encoder: 'nvenc' } });
    await start(page, { sourceId: 'window:4242', frameRate: 60 });
    assert.equal(await startOutcome(page), 'started');
    assert.equal(calls('start_capture_session')[0].encoderPreference, 'auto');
    assert.equal(await page.evaluate(() => localStorage.getItem('kimbrask_video_encoder')), 'auto');
    const connection = await socket.authenticatedConnection();
    await socket.send(JSON.stringify({ type: 'fallback', reason: 'window_minimized' }));
    await socket.send(jpegs[0]);
    await framesAtLeast(page, 1, 'a frame after the minimised signal');
    assert.equal((await state(page)).trackState, 'live');
    await socket.send(JSON.stringify({ type: 'fallback', reason: 'window_closed' }));
    await until(async () => (await state(page)).trackState === 'ended', 'the track ended');
    await until(() => connection.closed, 'the socket closed');
    assert.equal((await state(page)).failure, 'window_closed');
    assert.deepEqual(calls('stop_capture_session').at(-1), { sessionId: SESSION });
  });

  it('stops the first session of a bridge started twice before the second begins', async () => {
    const { page, socket, shell } = await setUp();
    await start(page, { sourceId: 'window:1' });
    assert.equal(await startOutcome(page), 'started');
    const first = await socket.authenticatedConnection();
    await start(page, { sourceId: 'window:2' });
    assert.equal(await startOutcome(page), 'started');
    assert.equal(first.closed || (await until(() => first.closed, 'the first socket closed')), true);
    const order = shell.calls().map((c) => c.command).filter((c) => c === 'start_capture_session' || c === 'stop_capture_session');
    assert.deepEqual(order, ['stop_capture_session', 'start_capture_session', 'stop_capture_session', 'start_capture_session']);
    const tokens = shell.calls().filter((c) => c.command === 'start_capture_session').map((c) => c.args.feedbackToken);
    assert.notEqual(tokens[0], tokens[1]);
    assert.equal(socket.connections.filter((c) => !c.closed).length, 1);
  });
});
