// The capture frame decoders in Chromium: the engine's VideoDecoder and ImageDecoder
// fed with access units and images that Debian's ffmpeg makes for this run.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { makeH264, makeJpeg } from '../../../tests/node/capture_fixtures.mjs';
import { videoFramePacket } from '../../../tests/node/video_bridge_server.mjs';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];

// The engine's decoder with its output withheld while `window.withholdOutput` is
// true: the one way to meet a decoder that takes chunks and never answers.
function withholdOutput(page) {
  return page.evaluate(() => {
    const Engine = (window.engineVideoDecoder ??= window.VideoDecoder);
    window.withholdOutput = true;
    window.VideoDecoder = class extends Engine {
      constructor(init) {
        super({ output: (frame) => (window.withholdOutput ? frame.close() : init.output(frame)), error: init.error });
      }
    };
  });
}

describe('capture frame decoders', () => {
  let server;
  let browser;
  let large;
  let small;
  let jpegs;
  before(async () => {
    server = await startPageServer(program, testPages);
    browser = await launchBrowser();
    large = makeH264({ width: 320, height: 240, frames: 12, gop: 10 });
    small = makeH264({ width: 160, height: 120, frames: 2, gop: 10 });
    jpegs = makeJpeg({ width: 320, height: 240, frames: 1 });
  });
  after(async () => {
    assert.deepEqual(shared?.errors ?? [], []);
    await browser?.close();
    await server?.stop();
  });

  // One page for every case: each case starts with a fresh decoder, the engine's own
  // decoder class and its own count of keyframe requests.
  let shared;
  async function openPage() {
    if (shared === undefined) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const shell = await withFakeShell(page, {
        answers: { control_capture_encoder: { result: null }, write_frontend_log: { result: null } },
      });
      await page.goto(`${server.origin}/__test/capture.html`);
      await until(async () => (await page.title()) === 'ready', 'the test page');
      shared = { page, errors, shell };
    }
    const { page, errors, shell } = shared;
    await page.evaluate(() => {
      window.decoderUnderTest = undefined;
      if (window.engineVideoDecoder) window.VideoDecoder = window.engineVideoDecoder;
    });
    const requests = (c) => c.command === 'control_capture_encoder';
    const before = shell.calls().filter(requests).length;
    const keyRequests = () => shell.calls().filter(requests).slice(before).map((c) => c.args);
    return { page: { evaluate: (...args) => page.evaluate(...args), close: async () => undefined }, errors, keyRequests };
  }

  const packet = (fixture, index, sequence, extra = {}) =>
    videoFramePacket({ ...fixture.units[index], width: fixture.width, height: fixture.height, sequence, timestamp: 1000 + sequence, ...extra }).toString('base64');

  // Decodes the packets one after the other; each outcome is the frame's size, null, or the error text.
  const decodeAll = (page, packets) =>
    page.evaluate(async (list) => {
      const { NativeH264Decoder, fromBase64 } = window.capture;
      const decoder = (window.decoderUnderTest ??= new NativeH264Decoder('host-screen-0-0a0b', 'token-1'));
      const outcomes = [];
      for (const text of list) {
        try {
          const frame = await decoder.decode(fromBase64(text));
          outcomes.push(frame === null ? null : `${frame.displayWidth}x${frame.displayHeight}@${frame.timestamp}`);
          frame?.close();
        } catch (error) {
          outcomes.push(error.message);
        }
      }
      return outcomes;
    }, packets);

  it.each ??= undefined;

  const sequences = [
    ['a delta first is dropped and asks for a key; the keyframe configures', (f) => [packet(f, 1, 0), packet(f, 0, 1), packet(f, 1, 2)],
      [null, '320x240@1001', '320x240@1002'], 1],
    ['a repeated sequence gives nothing and does not disturb decoding', (f) => [packet(f, 0, 1), packet(f, 0, 1), packet(f, 1, 2), packet(f, 1, 2), packet(f, 2, 3)],
      ['320x240@1001', null, '320x240@1002', null, '320x240@1003'], 0],
    ['2^32 - 1 then 0 are consecutive', (f) => [packet(f, 0, 0xffffffff, { timestamp: 7 }), packet(f, 1, 0, { timestamp: 8 })],
      ['320x240@7', '320x240@8'], 0],
    ['5 then 7 is a gap: wait for a keyframe', (f) => [packet(f, 0, 5), packet(f, 1, 7), packet(f, 2, 8), packet(f, 10, 9)],
      ['320x240@1005', null, null, '320x240@1009'], 1],
  ];
  for (const [name, make, expected, requests] of sequences) {
    it(name, async () => {
      const { page, keyRequests } = await openPage();
      assert.deepEqual(await decodeAll(page, make(large)), expected);
      assert.equal(keyRequests().length, requests);
      for (const args of keyRequests()) assert.deepEqual(args, { sessionId: 'host-screen-0-0a0b', feedbackToken: 'token-1', disable: false });
      await page.close();
    });
  }

  it('reconfigures on a keyframe of a new size and drops a delta of a new size until then', async () => {
    const { page } = await openPage();
    const out = await decodeAll(page, [packet(large, 0, 1), packet(small, 1, 2), packet(small, 0, 3), packet(small, 1, 4), packet(large, 1, 5), packet(large, 10, 6)]);
    assert.deepEqual(out, ['320x240@1001', null, '160x120@1003', '160x120@1004', null, '320x240@1006']);
    await page.close();
  });

  it('refuses an empty access unit and flags 2 with the parse texts, and keeps decoding', async () => {
    const { page } = await openPage();
    const empty = videoFramePacket({ key: true, width: 320, height: 240, sequence: 1, timestamp: 1, data: Buffer.alloc(0) }).toString('base64');
    const flags2 = packet(large, 0, 1, { flags: 2 });
    assert.deepEqual(await decodeAll(page, [empty, flags2, packet(large, 0, 1)]), [
      'Invalid native encoded video packet',
      'Unsupported native encoded video packet',
      '320x240@1001',
    ]);
    await page.close();
  });

  it('fails everything as a stall when 8 chunks and 8 packets wait before the first frame', async () => {
    const { page } = await openPage();
    await withholdOutput(page);
    const packets = Array.from({ length: 17 }, (_, i) => packet(large, 0, i + 1));
    const outcome = await page.evaluate(async (list) => {
      const { NativeH264Decoder, fromBase64 } = window.capture;
      const decoder = new NativeH264Decoder('s', 't');
      const results = list.map((text) => decoder.decode(fromBase64(text)).then((f) => (f === null ? null : 'frame'), (e) => e.message));
      const snapshot = decoder.diagnosticSnapshot();
      return { settled: await Promise.all(results), snapshot };
    }, packets);
    assert.deepEqual(outcome.settled, [...Array(16).fill('Native H264 decoder stalled before first output'), null]);
    assert.deepEqual(outcome.snapshot, { pending: 0, queued: 0, waiting_for_key: false, decode_queue_size: outcome.snapshot.decode_queue_size, has_first_output: false });
    await page.close();
  });

  it('after the first frame an overflow resolves everything with nothing and waits for a keyframe', async () => {
    const { page, keyRequests } = await openPage();
    await withholdOutput(page);
    const out = await page.evaluate(async (list) => {
      const { NativeH264Decoder, fromBase64 } = window.capture;
      const decoder = new NativeH264Decoder('s', 't');
      window.withholdOutput = false;
      const first = await decoder.decode(fromBase64(list[0]));
      first.close();
      window.withholdOutput = true;
      const results = list.slice(1, 18).map((text) => decoder.decode(fromBase64(text)).then((f) => (f === null ? null : 'frame'), (e) => e.message));
      const settled = await Promise.all(results);
      const waiting = decoder.diagnosticSnapshot().waiting_for_key;
      window.withholdOutput = false;
      const delta = await decoder.decode(fromBase64(list[18]));
      const key = await decoder.decode(fromBase64(list[19]));
      const after = [delta, key].map((f) => (f === null ? null : `${f.displayWidth}x${f.displayHeight}`));
      key?.close();
      return { settled, waiting, after };
    }, [packet(large, 0, 1), ...Array.from({ length: 17 }, (_, i) => packet(large, 1 + (i % 9), i + 2)), packet(large, 2, 19), packet(large, 10, 20)]);
    assert.deepEqual(out, { settled: Array(17).fill(null), waiting: true, after: [null, '320x240'] });
    assert.ok(keyRequests().length >= 1);
    await page.close();
  });

  it('times out a decoder that never outputs; after a frame, two time-outs reset it and a third fails', async () => {
    const { page, keyRequests } = await openPage();
    await withholdOutput(page);
    const outcome = await page.evaluate(async (list) => {
      const { NativeH264Decoder, fromBase64 } = window.capture;
      const settle = (promise) => promise.then((f) => { const size = f === null ? null : `${f.displayWidth}x${f.displayHeight}`; f?.close(); return size; }, (e) => e.message);
      const never = await settle(new NativeH264Decoder('s', 't').decode(fromBase64(list[0])));
      const decoder = new NativeH264Decoder('s', 't');
      window.withholdOutput = false;
      const steps = [await settle(decoder.decode(fromBase64(list[0])))];
      window.withholdOutput = true;
      for (const text of list.slice(1, 4)) steps.push(await settle(decoder.decode(fromBase64(text))));
      window.withholdOutput = false;
      steps.push(await settle(decoder.decode(fromBase64(list[4]))));
      return { never, steps };
    }, [1, 2, 3, 4, 5].map((sequence) => packet(large, 0, sequence)));
    assert.equal(outcome.never, 'Native H264 decoding timed out');
    assert.deepEqual(outcome.steps, ['320x240', null, null, 'Native H264 decoding timed out', '320x240']);
    assert.ok(keyRequests().length >= 1, 'a reset asks for a keyframe');
    await page.close();
  });

  it('decodes JPEG through ImageDecoder and copies it into frames of their own timing', async () => {
    const { page } = await openPage();
    const outcome = await page.evaluate(async (text) => {
      const { JpegCaptureDecoder, fromBase64 } = window.capture;
      const fallbacks = [];
      const decoder = new JpegCaptureDecoder((error) => fallbacks.push(String(error)));
      const image = await decoder.decode(fromBase64(text));
      const copies = [await decoder.createTrackFrame(image, { timestamp: 5, duration: 10 }), await decoder.createTrackFrame(image, { timestamp: 6 })];
      const pixels = async (frame) => {
        const buffer = new Uint8Array(frame.allocationSize());
        await frame.copyTo(buffer);
        return buffer;
      };
      const original = await pixels(image);
      const same = [];
      for (const copy of copies) same.push((await pixels(copy)).every((value, i) => value === original[i]));
      const result = {
        kind: image.constructor.name,
        format: image.format,
        copies: copies.map((f) => [f.timestamp, f.duration, f.format, f.codedWidth, f.codedHeight, f.displayWidth, f.displayHeight]),
        same,
        fallbacks,
      };
      for (const frame of [image, ...copies]) frame.close();
      decoder.close();
      result.closed = await decoder.decode(fromBase64(text)).then(() => 'decoded', (e) => e.message);
      return result;
    }, jpegs[0].toString('base64'));
    assert.equal(outcome.kind, 'VideoFrame');
    assert.deepEqual(outcome.copies.map((c) => c.slice(0, 2)), [[5, 10], [6, null]]);
    for (const copy of outcome.copies) assert.deepEqual(copy.slice(2, 4), [outcome.format, 320]);
    assert.deepEqual(outcome.same, [true, true]);
    assert.deepEqual(outcome.fallbacks, []);
    assert.equal(outcome.closed, 'JPEG capture decoder is closed');
    await page.close();
  });

  it('without ImageDecoder decodes JPEG through bitmaps from the first frame on, without reporting a fall-back', async () => {
    const { page } = await openPage();
    const outcome = await page.evaluate(async (text) => {
      const engine = window.ImageDecoder;
      delete window.ImageDecoder;
      const { JpegCaptureDecoder, fromBase64 } = window.capture;
      const fallbacks = [];
      const decoder = new JpegCaptureDecoder((error) => fallbacks.push(String(error)));
      const images = [await decoder.decode(fromBase64(text)), await decoder.decode(fromBase64(text))];
      const frame = await decoder.createTrackFrame(images[0], { timestamp: 9, duration: 1 });
      const result = { kinds: images.map((i) => i.constructor.name), frame: [frame.timestamp, frame.displayWidth, frame.displayHeight], fallbacks };
      frame.close();
      for (const image of images) image.close();
      window.ImageDecoder = engine;
      return result;
    }, jpegs[0].toString('base64'));
    assert.deepEqual(outcome, { kinds: ['ImageBitmap', 'ImageBitmap'], frame: [9, 320, 240], fallbacks: [] });
    await page.close();
  });
});
