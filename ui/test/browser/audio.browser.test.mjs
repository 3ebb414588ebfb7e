// The native audio bridge in Chromium: blocks emitted by the fake shell on
// "pexolan://audio-stream" are scheduled on a real 48 kHz audio context; the track is
// recorded with MediaRecorder and measured by Debian's ffmpeg against sox's tone.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from './harness.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const RAW_STEREO = ['-r', '48000', '-c', '2', '-b', '32', '-e', 'floating-point', '-t', 'raw'];

// The frequency in each 100 ms window that carries the tone at half its RMS or more,
// from the first and last rising zero crossings (interpolated).
function toneWindows(samples, rate, toneRms) {
  const size = rate / 10;
  const found = [];
  for (let at = 0; at + size <= samples.length; at += size) {
    let sum = 0;
    for (let i = at; i < at + size; i++) sum += samples[i] * samples[i];
    if (Math.sqrt(sum / size) < toneRms / 2) continue;
    const crossings = [];
    for (let i = at + 1; i < at + size; i++) {
      if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i - 1 + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
    if (crossings.length > 2) found.push(((crossings.length - 1) * rate) / (crossings.at(-1) - crossings[0]));
  }
  return found;
}

// ffmpeg's astats: the overall RMS and peak levels in dB.
function levelsDb(input, filter) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', ...input, ...filter, '-f', 'null', '-'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const last = (name) => {
    const found = [...run.stderr.matchAll(new RegExp(`${name} level dB: (-?[\\d.]+)`, 'g'))].map((m) => Number(m[1]));
    assert.ok(found.length > 0, run.stderr);
    return found.at(-1);
  };
  return { rms: last('RMS'), peak: last('Peak') };
}

// The RMS and peak levels in dB of the 10 ms windows of interleaved stereo that carry
// the tone at half its RMS or more, leaving out the first and last 100 ms of them. A page whose main thread
// stalls for longer than the bridge may hold queued (200 ms) plays nothing until the
// next block comes, as the host's page would; that silence is not the tone's level.
function carriedLevelsDb(samples, rate, toneRms) {
  const size = (2 * rate) / 100;
  const carried = [];
  for (let at = 0; at + size <= samples.length; at += size) {
    let sum = 0;
    let peak = 0;
    for (let i = at; i < at + size; i++) {
      sum += samples[i] * samples[i];
      peak = Math.max(peak, Math.abs(samples[i]));
    }
    if (Math.sqrt(sum / size) >= toneRms / 2) carried.push({ sum, peak });
  }
  const middle = carried.slice(10, -10);
  assert.ok(middle.length > 0, `only ${carried.length} windows of 10 ms carry the tone`);
  const sum = middle.reduce((total, w) => total + w.sum, 0);
  const peak = Math.max(...middle.map((w) => w.peak));
  return { rms: 10 * Math.log10(sum / (middle.length * size)), peak: 20 * Math.log10(peak) };
}

const EXPECTED_CONFIG = {
  config: { mode: 'exclude', target_pids: [], target_names: ['pexolan', 'pexolan.exe'], target_sub_keys: [], sample_rate: 48000 },
};

describe('native audio bridge', () => {
  let server;
  let browser;
  let work;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pexolan-audio-'));
    server = await startPageServer(program, testPages);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function openPage(answers = {}, { keepStaleListeners = false } = {}) {
    const page = await browser.newPage();
    const console = [];
    page.on('console', (message) => console.push(`${message.type()} ${message.text()}`));
    const shell = await withFakeShell(page, {
      answers: { write_frontend_log: { result: null }, start_audio_capture: { result: true }, ...answers },
    });
    if (keepStaleListeners) {
      // A shell whose removal of a listener has not taken effect yet.
      await page.addInitScript(() => {
        const listen = window.__SHELL__.listen.bind(window.__SHELL__);
        window.__SHELL__.listen = async (event, handler) => {
          await listen(event, handler);
          return () => undefined;
        };
      });
    }
    await page.goto(`${server.origin}/__test/audio.html`);
    await until(async () => (await page.title()) === 'ready', 'the test page');
    return { page, shell, console };
  }

  // Starts the bridge as the host session does and waits for its context to run.
  const startBridge = (page) =>
    page.evaluate(async () => {
      const { AudioBridge } = window.audioUnderTest;
      window.bridge = new AudioBridge();
      const track = await window.bridge.startCapture('exclude', [], ['pexolan', 'pexolan.exe'], []);
      window.bridgeTrack = track;
      const context = window.bridge.audioContext;
      if (context.state !== 'running') await new Promise((resolve) => context.addEventListener('statechange', resolve, { once: true }));
      return { kind: track?.kind, readyState: track?.readyState, state: context.state, rate: context.sampleRate };
    });

  it('schedules the first block 50 ms ahead, and raises the lead to 60 ms after a gap', async () => {
    const { page, shell } = await openPage();
    assert.deepEqual(await startBridge(page), { kind: 'audio', readyState: 'live', state: 'running', rate: 48000 });
    assert.deepEqual(shell.calls().filter((c) => c.command === 'start_audio_capture').map((c) => c.args), [EXPECTED_CONFIG]);

    // Within one task: the context time read before and after each delivery brackets
    // the "now" the bridge used.
    const deliver = (count) =>
      page.evaluate((count) => {
        const { block, emit } = window.audioUnderTest;
        const context = window.bridge.audioContext;
        const states = [];
        for (let i = 0; i < count; i++) {
          const before = context.currentTime;
          emit(block());
          const after = context.currentTime;
          states.push({ before, after, ...window.bridge.schedulingState() });
        }
        return states;
      }, count);
    const startedWithLead = (state, lead) => {
      const start = state.nextPlayTime - 0.01;
      return start >= state.before + lead - 1e-9 && start <= state.after + lead + 1e-9;
    };
    const [first] = await deliver(1);
    assert.equal(first.targetLead, 0.05);
    assert.ok(startedWithLead(first, 0.05), JSON.stringify(first));

    // Let the context's clock pass the end of what was queued: the next block is late.
    await page.evaluate(async () => {
      const context = window.bridge.audioContext;
      const end = window.bridge.schedulingState().nextPlayTime;
      while (context.currentTime < end + 0.01) await new Promise((resolve) => setTimeout(resolve, 5));
    });
    const [late, steady] = await deliver(2);
    assert.ok(Math.abs(late.targetLead - 0.06) < 1e-12, String(late.targetLead));
    assert.ok(startedWithLead(late, late.targetLead), JSON.stringify(late));
    assert.equal(late.stableChunks, 0);
    // The block right behind it is in time: it follows on and counts as stable.
    assert.ok(Math.abs(steady.nextPlayTime - late.nextPlayTime - 0.01) < 1e-9);
    assert.equal(steady.stableChunks, 1);
    assert.ok(Math.abs(steady.targetLead - 0.06) < 1e-12);

    const logs = shell.calls().filter((c) => c.command === 'write_frontend_log').map((c) => c.args);
    const firstPcm = logs.filter((r) => r.context === 'audio.capture');
    assert.equal(firstPcm.length, 1);
    assert.equal(firstPcm[0].level, 'INFO');
    assert.match(firstPcm[0].message, /^First native PCM received \{ "channels": 2, "sampleRate": 48000, "contextState": running \}$/);
    const states = logs.filter((r) => r.context === 'audio.context').map((r) => r.message);
    assert.ok(states.includes('Audio context state changed { "direction": capture, "state": running }'), states.join('\n'));
    await page.close();
  });

  it('drops broken blocks and blocks beyond 200 ms of queue, and keeps good ones', async () => {
    const { page, console } = await openPage();
    await startBridge(page);
    const outcome = await page.evaluate(() => {
      const { block, emit } = window.audioUnderTest;
      const bridge = window.bridge;
      const context = bridge.audioContext;
      const cases = [
        ['stereo bytes not a multiple of 8', block({ byteCount: 3844 }), false],
        ['channels 0', block({ channels: 0, frames: 0, byteCount: 3840 }), false],
        ['channels 9', block({ channels: 9, frames: 480 }), false],
        ['a rate of 4000', block({ sampleRate: 4000 }), false],
        ['no samples', { pcm_base64: '' }, false],
        ['no pcm_base64', { channels: 2, sample_rate: 48000 }, false],
        ['pcm_base64 that is not text', { pcm_base64: 5 }, false],
        ['not base64', { pcm_base64: '@@@@' }, false],
        ['no payload', null, false],
        ['mono at 8000 Hz', block({ channels: 1, sampleRate: 8000 }), true],
        ['eight channels', block({ channels: 8, frames: 48 }), true],
        ['fields left to their defaults', { pcm_base64: block().pcm_base64 }, true],
      ];
      emit(block());
      const results = [];
      for (const [name, payload, accepted] of cases) {
        const before = bridge.schedulingState().nextPlayTime;
        emit(payload);
        const advanced = bridge.schedulingState().nextPlayTime - before;
        results.push([name, accepted ? advanced > 0 : advanced === 0]);
      }
      // A 500 ms block is taken while less than 200 ms are queued; the next block
      // then finds about 550 ms ahead of the clock, far past the limit even when a
      // busy machine lets the clock run on between the two.
      const long = block({ frames: 24000 });
      emit(long);
      const queued = bridge.schedulingState().nextPlayTime - context.currentTime;
      const before = bridge.schedulingState().nextPlayTime;
      emit(block());
      results.push(['a block while 550 ms are queued', queued > 0.2 && bridge.schedulingState().nextPlayTime === before]);
      return results;
    });
    assert.deepEqual(
      outcome.filter(([, ok]) => !ok),
      [],
    );
    assert.ok(console.some((line) => line.startsWith('error Error playing PCM chunk in AudioBridge:')), console.join('\n'));
    await page.close();
  });

  it('ignores a delivery of an old listener after stop, and returns the track when the native start fails', async () => {
    const { page, shell, console } = await openPage({ start_audio_capture: { error: 'Falha ao iniciar a captura' } }, { keepStaleListeners: true });
    const first = await startBridge(page);
    assert.equal(first.kind, 'audio');
    assert.ok(console.some((line) => line.startsWith('warning [AudioBridge] start_audio_capture failed:')), console.join('\n'));
    const outcome = await page.evaluate(async () => {
      const { block, emit } = window.audioUnderTest;
      const bridge = window.bridge;
      bridge.stop();
      emit(block());
      const stopped = bridge.schedulingState();
      // The stopped bridge, started again: its first listener still hears the event.
      await bridge.startCapture();
      const context = bridge.audioContext;
      if (context.state !== 'running') await new Promise((resolve) => context.addEventListener('statechange', resolve, { once: true }));
      const before = context.currentTime;
      emit(block());
      const after = context.currentTime;
      return { stopped, before, after, restarted: bridge.schedulingState() };
    });
    assert.deepEqual(outcome.stopped, { isCapturing: false, nextPlayTime: 0, targetLead: 0.05, stableChunks: 0 });
    // One block scheduled once: 50 ms ahead and 10 ms long, not twice.
    const start = outcome.restarted.nextPlayTime - 0.01;
    assert.ok(start >= outcome.before + 0.05 - 1e-9 && start <= outcome.after + 0.05 + 1e-9, JSON.stringify(outcome));
    assert.equal(outcome.restarted.stableChunks, 0);
    assert.equal(shell.calls().filter((c) => c.command === 'stop_audio_capture').length, 0);
    await page.close();
  });

  it("carries sox's tone into the track: MediaRecorder's recording has its frequency and level", async () => {
    const tone = execFileSync('sox', ['-n', ...RAW_STEREO, '-', 'synth', '1.5', 'sine', '440', 'vol', '0.5']);
    const tonePath = join(work, 'tone.raw');
    writeFileSync(tonePath, tone);
    const blocks = [];
    for (let at = 0; at + 3840 <= tone.length; at += 3840) blocks.push(tone.subarray(at, at + 3840).toString('base64'));

    const { page } = await openPage();
    await startBridge(page);
    const recording = await page.evaluate(async (pcm) => {
      const { base64, emit } = window.audioUnderTest;
      const recorder = new MediaRecorder(new MediaStream([window.bridgeTrack]), { mimeType: 'audio/webm;codecs=opus' });
      const chunks = [];
      recorder.ondataavailable = (event) => chunks.push(event.data);
      const stopped = new Promise((resolve) => (recorder.onstop = resolve));
      recorder.start();
      // A native side that keeps about 150 ms queued ahead of the context's clock, so
      // that a late page timer on a loaded machine leaves no gap in the tone (a longer
      // stall of the page's main thread does, and the levels are read around it).
      const context = window.bridge.audioContext;
      let sent = 0;
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          while (sent < pcm.length && window.bridge.schedulingState().nextPlayTime - context.currentTime < 0.15) {
            emit({ pcm_base64: pcm[sent++], sample_rate: 48000, channels: 2, rms_level: 0.35, timestamp_us: sent * 10000 });
          }
          if (sent === pcm.length) {
            clearInterval(timer);
            resolve();
          }
        }, 5);
      });
      const end = window.bridge.schedulingState().nextPlayTime;
      while (context.currentTime < end + 0.1) await new Promise((resolve) => setTimeout(resolve, 10));
      recorder.stop();
      await stopped;
      return base64(new Uint8Array(await new Blob(chunks).arrayBuffer()));
    }, blocks);
    await page.close();
    const recordingPath = join(work, 'recording.webm');
    writeFileSync(recordingPath, Buffer.from(recording, 'base64'));

    const decoded = execFileSync('ffmpeg', ['-v', 'error', '-i', recordingPath, '-f', 'f32le', '-ac', '1', '-ar', '48000', '-'], { maxBuffer: 64 << 20 });
    const samples = new Float32Array(decoded.buffer, decoded.byteOffset, decoded.byteLength / 4);
    const frequencies = toneWindows(samples, 48000, 0.5 / Math.SQRT2);
    assert.ok(frequencies.length >= 5, `only ${frequencies.length} windows carry the tone`);
    const median = frequencies.sort((a, b) => a - b)[Math.floor(frequencies.length / 2)];
    assert.ok(Math.abs(median - 440) < 2, `median frequency ${median}`);

    // The levels of the middle of the tone, and of what carried it in the recording.
    const middle = ['-af', 'atrim=start=0.3:duration=0.9,astats'];
    const toneLevels = levelsDb(['-f', 'f32le', '-ar', '48000', '-ac', '2', '-i', tonePath], middle);
    const stereo = execFileSync('ffmpeg', ['-v', 'error', '-i', recordingPath, '-f', 'f32le', '-ac', '2', '-ar', '48000', '-'], { maxBuffer: 64 << 20 });
    const recordedLevels = carriedLevelsDb(new Float32Array(stereo.buffer, stereo.byteOffset, stereo.byteLength / 4), 48000, 0.5 / Math.SQRT2);
    const shown = `recorded ${JSON.stringify(recordedLevels)} against ${JSON.stringify(toneLevels)}`;
    assert.ok(Math.abs(toneLevels.rms - -9.03) < 0.1 && Math.abs(toneLevels.peak - -6.02) < 0.1, shown);
    assert.ok(Math.abs(recordedLevels.rms - toneLevels.rms) < 1, shown);
    assert.ok(Math.abs(recordedLevels.peak - toneLevels.peak) < 1, shown);
  });

  it('runs the embedded voice worklet in an OfflineAudioContext under the page policy', async () => {
    const { page, console } = await openPage();
    // One second: 375 blocks, a meter message every 19 of them.
    const outcome = await page.evaluate(() =>
      window.audioUnderTest.renderThroughWorklet('/audio/voice-processor.worklet.js', 'kimbrask-voice-processor', 1, 19),
    );
    assert.equal(outcome.messages.length, 19);
    const input = 20 * Math.log10(0.1 / Math.sqrt(3));
    // Standard suppression takes the learnt noise out at first; the meter reads it
    // within its range, with the automatic threshold within -72..-24 dB.
    assert.ok(outcome.messages[0].levelDb < input - 10, JSON.stringify(outcome.messages[0]));
    for (const meter of outcome.messages) {
      assert.deepEqual(Object.keys(meter), ['levelDb', 'gateOpen', 'thresholdDb']);
      assert.ok(meter.levelDb >= -100 && meter.levelDb <= 0 && meter.thresholdDb >= -72 && meter.thresholdDb <= -24, JSON.stringify(meter));
    }
    assert.ok(outcome.peak <= 0.96);
    assert.deepEqual(console.filter((line) => line.startsWith('error')), []);
    await page.close();
  });
});
