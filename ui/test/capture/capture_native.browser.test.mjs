// The host capture bridge against the application's own capture commands and video
// socket (through the dispatcher host), on a simulated monitor that the test repaints.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CAPTURE_COMMANDS, launchBrowser, startDispatcherHost, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const HOST = process.env.PEXOLAN_DISPATCHER_HOST;

describe('host capture bridge on the native capture', unlessMissing(HOST === undefined && 'PEXOLAN_DISPATCHER_HOST is not set'), () => {
  let server;
  let browser;
  let host;
  before(async () => {
    const work = mkdtempSync(join(tmpdir(), 'pexolan-capture-'));
    host = await startDispatcherHost(HOST, work, { ...process.env, HOME: work, TMPDIR: work });
    server = await startPageServer(program, testPages);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await host?.stop();
  });

  it('starts a screen, delivers frames of the repainted monitor to the track, and stops', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const shell = await withFakeShell(page, {
      answers: { write_frontend_log: { result: null } },
      forward: { host, commands: CAPTURE_COMMANDS },
    });
    await page.goto(`${server.origin}/__test/capture.html`);
    await until(async () => (await page.title()) === 'ready', 'the test page');
    await page.evaluate(() => {
      const { NativeVideoBridge, countFrames } = window.capture;
      window.bridge = new NativeVideoBridge('host-screen-0-01020304');
      window.outcome = window.bridge
        .startCapture({ sourceId: 'screen:0', frameRate: 30, resolution: { width: 640, height: 360 }, cursor: false, quality: 80 })
        .then((stream) => {
          window.stream = stream;
          window.count = countFrames(stream.getVideoTracks()[0]);
          return 'started';
        }, (error) => error.message);
    });
    let shade = 0;
    const repaintAndRead = async (read) => {
      shade = (shade + 37) % 256;
      await host.repaint(0, [shade, 255 - shade, 90]);
      return read();
    };
    const started = await until(
      () => repaintAndRead(() => page.evaluate(() => Promise.race([window.outcome, new Promise((r) => setTimeout(() => r(null), 100))]))),
      'the start',
      30000,
    );
    assert.equal(started, 'started');
    await until(() => repaintAndRead(() => page.evaluate(() => window.count.frames >= 3)), 'three frames on the track', 30000);
    const sizes = await page.evaluate(() => [...new Set(window.count.sizes)]);
    assert.equal(sizes.length >= 1, true);
    for (const size of sizes) assert.match(size, /^\d+x\d+$/);

    const callsOf = (name) => shell.calls().filter((c) => c.command === name);
    const token = callsOf('start_capture_session')[0].args.feedbackToken;
    const logs = callsOf('write_frontend_log').map((c) => c.args);
    assert.ok(logs.some((r) => r.context === 'capture.websocket' && r.message.startsWith('Native video bridge authenticated')));
    const observed = logs.find((r) => r.context === 'capture.encoder' && r.message.startsWith('Observed native video payload'));
    assert.ok(observed, 'the payload kind is logged');
    const tag = await page.evaluate(() => window.capture.nativeSourceOf(window.stream.getVideoTracks()[0]));
    // Only an H.264 session can feed the native route, so only it tags the track.
    if (observed.message.includes('"encoder": native/H264')) assert.deepEqual(tag, { sessionId: 'host-screen-0-01020304', feedbackToken: token });
    else assert.equal(tag, null);
    await page.evaluate(() => window.bridge.stopCapture());
    assert.equal(await page.evaluate(() => window.stream.getVideoTracks()[0].readyState), 'ended');
    // The session is gone on the native side: its feedback is refused.
    const refused = await host.invoke('main', 'control_capture_encoder', { sessionId: 'host-screen-0-01020304', feedbackToken: token, disable: false });
    assert.equal(refused.error, 'Capture session is no longer active');
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Two controllers on one capture in a page whose engine cannot decode H.264 (the
  // local preview fails, so a browser-route viewer can only be fed JPEG): while one
  // controller still takes the native route, the capture stays H.264 for it; once no
  // native route is left and a browser viewer remains, it switches to JPEG, and that
  // viewer's track gets the pictures. Each step is a controller arriving with its
  // native route open or declined, its route breaking, or a controller leaving.
  const rows = [
    {
      name: 'a declined viewer beside a native one switches the capture only when the native one leaves',
      steps: [['admit', 'a', true], ['admit', 'b', false], ['leave', 'a', 'jpeg'], ['leave', 'b']],
    },
    {
      name: 'a native route that breaks beside another one waits for the other to leave',
      steps: [['admit', 'a', true], ['admit', 'b', true], ['fails', 'b'], ['leave', 'a', 'jpeg'], ['leave', 'b']],
    },
    {
      name: 'a browser viewer that left first takes its consumer along: the native one leaves on H.264',
      steps: [['admit', 'a', true], ['admit', 'b', false], ['leave', 'b'], ['leave', 'a']],
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const shell = await withFakeShell(page, {
        answers: { write_frontend_log: { result: null } },
        forward: { host, commands: CAPTURE_COMMANDS },
      });
      await page.addInitScript(() => {
        delete window.VideoDecoder;
      });
      await page.goto(`${server.origin}/__test/capture.html`);
      await until(async () => (await page.title()) === 'ready', 'the test page');
      await page.evaluate(() => {
        window.screenSide = window.capture.hostScreenOnCapture('screen:0');
      });
      let shade = 0;
      const repaint = async () => {
        shade = (shade + 37) % 256;
        await host.repaint(0, [shade, 255 - shade, 90]);
      };
      const logs = () => shell.calls().filter((c) => c.command === 'write_frontend_log').map((c) => c.args);
      const disables = () => shell.calls().filter((c) => c.command === 'control_capture_encoder' && c.args.disable === true);
      let marks = 0;
      // Everything the page sent for the steps so far has reached the shell.
      const settled = async () => {
        marks += 1;
        const text = `mark ${marks}`;
        await page.evaluate((t) => window.screenSide.mark(t.slice(5)), text);
        await until(() => logs().some((r) => r.context === 'test' && r.message === text), text);
      };
      for (const [index, [action, peer, option]] of row.steps.entries()) {
        const step = `step ${index + 1} (${action} ${peer})`;
        if (action === 'admit') {
          await page.evaluate(([p, native]) => {
            window.admitted = window.screenSide.admit(p, native).then(() => 'done', (error) => error.message);
          }, [peer, option]);
          await until(async () => {
            await repaint();
            return page.evaluate(() => Promise.race([window.admitted, new Promise((r) => setTimeout(() => r(null), 100))]));
          }, step, 30000);
          if (index === 0) await page.evaluate(() => (window.count = window.capture.countFrames(window.screenSide.track())));
        } else if (action === 'fails') {
          await page.evaluate((p) => window.screenSide.routeFails(p), peer);
        } else {
          await page.evaluate((p) => window.screenSide.leave(p), peer);
        }
        if (option === 'jpeg') {
          await until(() => disables().length === 1, `${step}: the switch to JPEG`);
          const framesBefore = await page.evaluate(() => window.count.frames);
          await until(async () => {
            await repaint();
            return page.evaluate((n) => window.count.frames >= n + 3, framesBefore);
          }, `${step}: JPEG pictures on the browser viewer's track`, 30000);
          assert.ok(logs().some((r) => r.context === 'capture.encoder' && r.message.includes('"encoder": libjpeg-turbo/JPEG')));
        } else {
          await settled();
          assert.equal(disables().length, row.steps.slice(0, index + 1).filter((s) => s[2] === 'jpeg').length, `${step}: no switch to JPEG`);
        }
      }
      // A start first clears whatever the bridge held, so only stops after it count.
      const lifecycle = shell.calls().filter((c) => c.command === 'start_capture_session' || c.command === 'stop_capture_session').map((c) => c.command);
      assert.deepEqual(lifecycle.slice(lifecycle.indexOf('start_capture_session')), ['start_capture_session', 'stop_capture_session'], 'one shared capture, stopped after the last controller');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
