// One remote session between two applications, each alone in its network namespace
// (the first the host, the second the viewer), driven through their own pages as a
// user would: the host's code typed into the viewer's dashboard, the host's consent,
// the stamped picture read in the viewer, pointer and keys applied on the host, and
// the session's other services. Prints one JSON line per check; exits 1 when a step
// fails (its screenshots and log tails are saved under PEXOLAN_E2E_ARTEFACTS).
//
// PEXOLAN_E2E_RUN chooses the run: "lan" (the host found in the local network),
// "relay" (the viewer meets the host over the MQTT broker and a TURN relay),
// "fallback" (the host's video without hardware or system encoders), "rejoin" (a
// viewer that left comes back), "faults" (the viewer's link down for a moment, then
// one packet in twenty lost, then a partition: after each the same viewer and a new
// session of it get pictures again), "long-outage" (the viewer's link down for 30 s),
// "vanish" (the viewer's page loaded again while its link is down, then the link
// back), "curtain" (the curtain asked for twice, then the end), "withdraw" (the host takes
// the tunnels away during a fetch through a forward, then the files during a push),
// "delay" (the two joined only through a wire that delays every frame), "soak" (a
// long session with link drops and viewer restarts, bench/e2e_soak_bench.cpp) or
// "killed" (the viewer's application and browser killed mid-session: a third
// application as a new viewer, then the killed one started again, get pictures, and
// the host still takes a files-only session).
// "bench-lan" and "bench-fallback" measure the session of "lan" and "fallback"
// (harness/session_bench.mjs).
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, openSync } from 'node:fs';
import { mkdir, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { App, connectApps, eventually } from './harness/apps.mjs';
import { Checks, Control, logText } from './harness/session.mjs';
import { MONITOR, barePage, cpuAndMemory, glassToGlass, notePeerConnections, noteSenders, pointerToHost } from './harness/session_bench.mjs';

const RUN = process.env.PEXOLAN_E2E_RUN ?? 'lan';
const ARTEFACTS = process.env.PEXOLAN_E2E_ARTEFACTS ?? path.join(tmpdir(), 'pexolan-e2e-artefacts');
// The measured runs show a full-size monitor on X screens wide enough for a second window.
const BENCH = RUN.startsWith('bench-');
const WIDTH = BENCH ? MONITOR.width : 1280;
const HEIGHT = BENCH ? MONITOR.height : 720;
// Top left, top right, bottom left, bottom right (e2e_control.cpp).
const QUADRANTS = [
  [220, 40, 40],
  [40, 190, 70],
  [40, 80, 220],
  [230, 200, 40],
];

// A third application, when the test starts one, is a second viewer (the "killed" run).
const [host, firstViewer, third] = await connectApps();
// The viewer the steps drive: the second application, or another for a while.
let viewer = firstViewer;
// Every application the driver reached (a restarted one anew), for the end.
const driven = new Set([host, firstViewer, third].filter(Boolean));
const hostControl = await Control.open(host.info.control);
const viewerControl = await Control.open(viewer.info.control);
const checks = new Checks({ apps: { host, viewer }, artefacts: ARTEFACTS, run: RUN });
const check = (...args) => checks.check(...args);

// The page records whether a text was ever shown, even for a moment.
function watchTexts(texts) {
  window.__e2eSeen ??= {};
  const look = () => {
    const shown = document.body.innerText;
    for (const text of texts) if (shown.includes(text)) window.__e2eSeen[text] = true;
  };
  look();
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
}

async function seen(page, text) {
  return page.evaluate((t) => window.__e2eSeen?.[t] === true, text);
}

async function shows(page, text, limit = 30_000) {
  return page
    .getByText(text, { exact: false })
    .first()
    .waitFor({ state: 'visible', timeout: limit })
    .then(() => true, () => false);
}

let hostCode = '';
let viewerAlias = '';

// The viewer lists the host as found in the local network, with its LAN room's token.
async function hostFoundInLan() {
  const card = viewer.page.locator(`.qvx-peer-card[data-device-id="${hostCode}"] .qvx-lan-tag`);
  check(
    'the viewer found the host in the local network',
    await card.waitFor({ timeout: 60_000 }).then(() => true, () => false),
  );
  // The host is listed before its LAN room is up; a session tries the LAN only once
  // the host's announcements carry the room's token.
  const token = await eventually(
    () =>
      viewer.page.evaluate(async (code) => {
        const peers = await window.__SHELL__.invoke('get_lan_discovered_peers', {});
        const lanToken = (Array.isArray(peers) ? peers : []).find((p) => p?.deviceId === code)?.lanToken;
        return typeof lanToken === 'string' && /^[0-9a-f]{64}$/.test(lanToken) ? true : undefined;
      }, hostCode),
    30_000,
  );
  check('the viewer knows the host\'s LAN room', token === true);
}

async function connectByCode() {
  const grouped = (await host.page.locator('.qvx-id-digits').first().textContent()).trim();
  hostCode = grouped.replace(/\D/g, '');
  viewerAlias = (await viewer.page.locator('.qvx-alias-trigger').first().textContent()).trim();
  check('the host shows its code in groups', /^\d{3} \d{3} \d{3}$/.test(grouped), { grouped });
  if (RUN !== 'relay') await hostFoundInLan();
  await viewer.page.evaluate(watchTexts, ['Conectando direto na rede local...']);
  await viewer.page.locator('.qvx-address-input').fill(grouped);
  await viewer.page.locator('.qvx-connect-primary').click();
  const accept = host.page.getByRole('button', { name: 'Aceitar Acesso' });
  check('the host asks for consent', await accept.waitFor({ timeout: 60_000 }).then(() => true, () => false));
  if (RUN !== 'relay') {
    check('the viewer said it connects in the local network', await seen(viewer.page, 'Conectando direto na rede local...'));
  }
  const trust = host.page.locator('.qvx-trust-box input[type=checkbox]');
  check('trust is ticked', await trust.isChecked());
  await accept.click();
}

async function connected(route) {
  const telemetry = viewer.page.locator('.qvx-session-telemetry');
  const shown = await eventually(async () => {
    const text = (await telemetry.first().textContent({ timeout: 1000 }).catch(() => '')) ?? '';
    return text.includes(route) ? text : undefined;
  }, 60_000);
  check(`connected over "${route}"`, shown !== undefined, { telemetry: shown });
}

// The viewer page reads every presented frame of the remote video for `ms`:
// quadrant colours and the stamp, with the wall-clock time of presentation.
function readFrames([ms, width]) {
  const video = document.querySelector('.qvx-remote-video');
  if (!video) return Promise.reject(new Error('no remote video'));
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const frames = [];
  return new Promise((resolve) => {
    const end = performance.now() + ms;
    const onFrame = (_now, meta) => {
      const w = video.videoWidth;
      const h = video.videoHeight;
      if (w > 0 && h > 0) {
        canvas.width = w;
        canvas.height = h;
        context.drawImage(video, 0, 0, w, h);
        const pixel = (x, y) => Array.from(context.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
        // Blocks of 32 px at the picture's own scale.
        const block = (32 * w) / width;
        let stamp = 0;
        for (let i = 0; i < 16; i += 1) {
          const [r, g, b] = pixel(i * block + block / 2, block / 2);
          stamp = stamp * 2 + (r + g + b > 3 * 128 ? 1 : 0);
        }
        frames.push({
          stamp,
          width: w,
          height: h,
          quadrants: [pixel(w / 4, h * 0.3), pixel((3 * w) / 4, h * 0.3), pixel(w / 4, (3 * h) / 4), pixel((3 * w) / 4, (3 * h) / 4)],
          presentedMs: performance.timeOrigin + meta.presentationTime,
        });
      }
      if (performance.now() < end) video.requestVideoFrameCallback(onFrame);
      else resolve(frames);
    };
    video.requestVideoFrameCallback(onFrame);
    setTimeout(() => resolve(frames), ms + 5000);
  });
}

async function video(seconds) {
  const rate = 5;
  await viewer.page.locator('.qvx-remote-video').waitFor({ timeout: 60_000 });
  // The route is set up once the first picture is shown.
  const showing = await viewer.page
    .waitForFunction(() => (document.querySelector('.qvx-remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 60_000 })
    .then(() => true, () => false);
  check('the viewer shows the host\'s picture', showing);
  const reading = viewer.page.evaluate(readFrames, [seconds * 1000 + 1500, WIDTH]);
  await hostControl.request('paint', { rate });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  await hostControl.request('paint', { rate: 0 });
  const read = await reading;
  const paints = await hostControl.request('paints');
  const painted = paints.map((p) => p.frame);
  const paintedAt = new Map(paints.map((p) => [p.frame, p.realtimeNs / 1e6]));
  const firstPaint = paints[0]?.realtimeNs / 1e6;
  // What was shown before the first stamped picture arrived (a route that repeats its
  // last picture shows the monitor as it was before the painting) is not judged, as
  // long as the first stamped picture comes within 3 s of its paint (the JPEG route's
  // first picture on loaded cores can take more than a second; the count of frames
  // shown below still finds a route that lags).
  const stamped = (f) => f.quadrants.every((p, q) => p.every((c, k) => Math.abs(c - QUADRANTS[q][k]) <= 16));
  const start = read.findIndex((f) => stamped(f));
  const frames = start >= 0 && read[start].presentedMs - firstPaint <= 3000 ? read.slice(start) : read;
  const timeline = frames
    .filter((f, i) => i === 0 || f.stamp !== frames[i - 1].stamp)
    .map((f) => [f.stamp, Math.round(f.presentedMs - firstPaint), Math.round(f.presentedMs - (paintedAt.get(f.stamp) ?? NaN))]);
  const paintedSet = new Set(painted);
  const stamps = [];
  for (const f of frames) if (stamps.at(-1) !== f.stamp) stamps.push(f.stamp);
  const worst = frames.reduce(
    (most, f) => Math.max(most, ...f.quadrants.flatMap((p, q) => p.map((c, k) => Math.abs(c - QUADRANTS[q][k])))),
    0,
  );
  // A route under load may send fewer pixels; the picture keeps the monitor's shape.
  const sizes = [...new Set(frames.map((f) => `${f.width}x${f.height}`))];
  check('the picture has the host monitor\'s shape', frames.length > 0 && frames.every((f) => Math.abs(f.width * HEIGHT - f.height * WIDTH) <= WIDTH), {
    sizes,
  });
  const firstStampedMs = start >= 0 ? Math.round(read[start].presentedMs - firstPaint) : null;
  check('the quadrants are within 16 per channel', worst <= 16, { worst, firstStampedMs, judged: frames.length, read: read.length });
  const shown = stamps.filter((s) => paintedSet.has(s));
  check('every stamp read was painted', shown.length === stamps.length, { stamps: stamps.slice(0, 80), painted: painted.length });
  check('the stamps rise strictly', stamps.every((s, i) => i === 0 || s > stamps[i - 1]));
  // Painted frames are shown at all; how many of them (against the frames really
  // painted) is a figure of bench/e2e_session_bench.
  const minimum = Math.min(3, painted.length);
  check(`painted frames are shown (at least ${minimum})`, stamps.length >= minimum, {
    shown: stamps.length,
    painted: painted.length,
    callbacks: frames.length,
    // [stamp, ms since the first paint, ms since its own paint]
    timeline: timeline.slice(0, 12),
  });
  const lastPainted = Math.max(...painted);
  check('the last shown is within 2 of the last painted', lastPainted - stamps.at(-1) <= 2, { last: stamps.at(-1), lastPainted });
  return frames;
}

// Where a point of the host's monitor is on the viewer's screen.
async function pictureToScreen(points) {
  return viewer.page.evaluate(
    ([list, width, height]) => {
      const video = document.querySelector('.qvx-remote-video');
      const box = video.getBoundingClientRect();
      const scale = Math.min(box.width / width, box.height / height);
      const left = box.left + (box.width - width * scale) / 2;
      const top = box.top + (box.height - height * scale) / 2;
      return list.map(([x, y]) => ({ x: left + (x + 0.5) * scale, y: top + (y + 0.5) * scale, scale }));
    },
    [points, WIDTH, HEIGHT],
  );
}

// The viewer's overlay of the host cursor: its top left corner on the screen.
async function overlayCorner() {
  return viewer.page.evaluate(() => {
    const overlay = document.querySelector('.remote-cursor-overlay');
    const moved = overlay && /translate3d\(([-\d.e]+)px, ([-\d.e]+)px/.exec(overlay.style.transform);
    if (!moved) return undefined;
    const viewport = overlay.parentElement.getBoundingClientRect();
    return { x: viewport.left + Number(moved[1]), y: viewport.top + Number(moved[2]) };
  });
}

async function pointer() {
  const points = [
    [0, 0],
    [WIDTH - 1, 0],
    [0, HEIGHT - 1],
    [WIDTH - 1, HEIGHT - 1],
    [640, 360],
  ];
  const screen = await pictureToScreen(points);
  const offsets = [];
  for (let i = 0; i < points.length; i += 1) {
    await viewer.page.mouse.move(screen[i].x, screen[i].y, { steps: 4 });
    const [x, y] = points[i];
    const cursor = await eventually(async () => {
      const c = await hostControl.request('cursor');
      return Math.abs(c.x - x) <= 1 && Math.abs(c.y - y) <= 1 ? c : undefined;
    }, 10_000);
    check(`the host cursor follows to (${x}, ${y})`, cursor !== undefined, { cursor: await hostControl.request('cursor') });
    // The overlay's corner sits the cursor's hot spot (under 32 px) before the point,
    // the same offset at every point.
    const placed = await eventually(async () => {
      const at = await overlayCorner();
      if (at === undefined) return undefined;
      const offset = { x: screen[i].x - at.x, y: screen[i].y - at.y };
      if (offsets.length > 0 && (Math.abs(offset.x - offsets[0].x) > 2 || Math.abs(offset.y - offsets[0].y) > 2)) return undefined;
      return offset.x >= -2 && offset.y >= -2 && offset.x <= 32 && offset.y <= 32 ? offset : undefined;
    }, 10_000);
    check(`the overlay follows to (${x}, ${y}) within 2 px`, placed !== undefined, { overlay: await overlayCorner(), mouse: screen[i], first: offsets[0] });
    offsets.push(placed);
  }
  await clickHere();
  const cursor = await hostControl.request('cursor');
  check('the click is where the pointer was', Math.abs(cursor.x - 640) <= 1 && Math.abs(cursor.y - 360) <= 1, { cursor });
}

// The text and the chords the host's keyboard records make: KEYEVENTF_UNICODE records
// carry their character, virtual-key records are read with the shift and control
// keys held at the time.
const SHIFTED = { 0x31: '!', 0x32: '@', 0x33: '#', 0xbc: '<', 0xbe: '>' };
const PLAIN = { 0x20: ' ', 0xbc: ',', 0xbe: '.', 0xbd: '-', 0xbf: '/' };
function decodeKeys(records) {
  let text = '';
  const chords = [];
  const held = new Set();
  for (const r of records.filter((x) => x.type === 1)) {
    const up = (r.flags & 0x2) !== 0;
    if ((r.flags & 0x4) !== 0) {
      if (!up) text += String.fromCharCode(r.scan);
      continue;
    }
    const vk = r.vk;
    const shiftKey = [0x10, 0xa0, 0xa1].includes(vk);
    const controlKey = [0x11, 0xa2, 0xa3].includes(vk);
    if (shiftKey || controlKey) {
      if (up) held.delete(shiftKey ? 'shift' : 'control');
      else held.add(shiftKey ? 'shift' : 'control');
      continue;
    }
    if (up) continue;
    if (held.has('control')) {
      chords.push(`Control+${String.fromCharCode(vk)}`);
      continue;
    }
    const shift = held.has('shift');
    if (vk >= 0x41 && vk <= 0x5a) text += shift ? String.fromCharCode(vk) : String.fromCharCode(vk + 32);
    else if (vk >= 0x30 && vk <= 0x39) text += shift ? (SHIFTED[vk] ?? '?') : String.fromCharCode(vk);
    else text += (shift ? SHIFTED[vk] : PLAIN[vk]) ?? `<${vk}>`;
  }
  return { text, chords };
}

// Types as a user does, with Shift held for capitals and shifted signs: the key events
// of a page carry no Shift state, so the host types a key's character by its virtual
// key and the Shift it holds (page.keyboard.type alone, which presses no Shift, gives
// "hello, 1231" there).
const SHIFTED_KEYS = { '!': 'Digit1', '@': 'Digit2', '#': 'Digit3' };
async function typeLikeUser(page, text) {
  for (const c of text) {
    if (c >= 'A' && c <= 'Z') await page.keyboard.press(`Shift+Key${c}`);
    else if (SHIFTED_KEYS[c]) await page.keyboard.press(`Shift+${SHIFTED_KEYS[c]}`);
    else await page.keyboard.type(c);
  }
}

async function keys() {
  await hostControl.request('clearInput');
  const typed = 'Hello, 123!';
  await typeLikeUser(viewer.page, typed);
  await viewer.page.keyboard.press('Control+A');
  const decoded = await eventually(async () => {
    const d = decodeKeys(await hostControl.request('input'));
    return d.text === typed && d.chords.includes('Control+A') ? d : undefined;
  }, 15_000);
  check('the host typed the text and the chord', decoded !== undefined, decodeKeys(await hostControl.request('input')));
  const released = await eventually(async () => ((await hostControl.request('keys')).down.length === 0 ? true : undefined), 10_000);
  check('no key is left down on the host', released === true, await hostControl.request('keys'));
}

// ---- sound and gamepads ----

// Another program on the host plays this sine; what the viewer hears of the host must
// carry the same frequency at its level (a sine of peak 0.5 is -9.03 dBFS RMS).
const TONE = { frequency: 660, amplitude: 0.5 };
const TONE_RMS_DB = 20 * Math.log10(TONE.amplitude / Math.SQRT2);

// The viewer page records the host's sound track for `ms` with MediaRecorder; the
// recording, base64-encoded.
function recordSound(ms) {
  const track = [...document.querySelectorAll('audio')]
    .flatMap((a) => (a.srcObject instanceof MediaStream ? a.srcObject.getAudioTracks() : []))
    .find((t) => t.readyState === 'live');
  if (!track) return Promise.reject(new Error('no live sound track'));
  const recorder = new MediaRecorder(new MediaStream([track]), { mimeType: 'audio/webm;codecs=opus' });
  const parts = [];
  recorder.ondataavailable = (e) => parts.push(e.data);
  return new Promise((resolve, reject) => {
    recorder.onerror = (e) => reject(e.error ?? new Error('the recorder failed'));
    recorder.onstop = async () => {
      const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      resolve(btoa(text));
    };
    recorder.start();
    setTimeout(() => recorder.stop(), ms);
  });
}

function runProgram(argv, options = {}) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('close', (code) => resolve({ code, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() }));
  });
}

// The strongest frequency of mono samples: a Hann-windowed FFT over the first power of
// two of them, refined between the peak's neighbours (a fraction of a bin for a sine).
function dominantFrequency(samples, rate) {
  let n = 1;
  while (n * 2 <= samples.length) n *= 2;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let i = 0; i < n; i += 1) re[i] = samples[i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)));
  for (let i = 1, j = 0; i < n; i += 1) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size *= 2) {
    const step = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; k += 1) {
        const wr = Math.cos(step * k);
        const wi = Math.sin(step * k);
        const a = start + k;
        const b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  const power = (k) => Math.log(re[k] * re[k] + im[k] * im[k] + 1e-30);
  let peak = 1;
  for (let k = 2; k < n / 2 - 1; k += 1) if (power(k) > power(peak)) peak = k;
  const [l, c, r] = [power(peak - 1), power(peak), power(peak + 1)];
  const shift = (0.5 * (l - r)) / (l - 2 * c + r);
  return ((peak + (Number.isFinite(shift) ? shift : 0)) * rate) / n;
}

// The host's own tone, on its simulated endpoint.
const ENDPOINT_TONE = {
  start: () => hostControl.request('tone', TONE),
  stop: () => hostControl.request('tone', { frequency: TONE.frequency, amplitude: 0 }),
};

async function sound(tone = ENDPOINT_TONE) {
  await tone.start();
  try {
    // The viewer's sound is on: its toolbar offers to silence it.
    const unmute = viewer.page.getByRole('button', { name: 'Ativar áudio remoto' });
    if ((await unmute.count()) > 0) await unmute.first().click();
    const on = await viewer.page
      .getByRole('button', { name: 'Silenciar áudio remoto' })
      .first()
      .waitFor({ timeout: 10_000 })
      .then(() => true, () => false);
    check('the viewer\'s sound is on', on);
    const track = await viewer.page
      .waitForFunction(
        () =>
          [...document.querySelectorAll('audio')].some(
            (a) => !a.muted && a.srcObject instanceof MediaStream && a.srcObject.getAudioTracks().some((t) => t.readyState === 'live'),
          ),
        null,
        { timeout: 60_000 },
      )
      .then(() => true, () => false);
    check('the viewer plays a live sound track of the host', track);
    // Four seconds are recorded and the last two and a half judged: what came before
    // the tone reached the viewer is not.
    const recording = Buffer.from(await viewer.page.evaluate(recordSound, 4000), 'base64');
    const folder = path.join(viewer.info.home, 'sound');
    await mkdir(folder, { recursive: true });
    const file = path.join(folder, 'host-sound.webm');
    await writeFile(file, recording);
    const rate = 48000;
    const decoded = await runProgram(['ffmpeg', '-v', 'error', '-i', file, '-ss', '1.5', '-ac', '1', '-ar', String(rate), '-f', 'f32le', '-']);
    check('ffmpeg decodes the recording', decoded.code === 0 && decoded.stdout.length > 0, { code: decoded.code, stderr: decoded.stderr, bytes: recording.length });
    const pcm = new Float32Array(decoded.stdout.buffer, decoded.stdout.byteOffset, Math.floor(decoded.stdout.length / 4));
    const stats = await runProgram(['ffmpeg', '-v', 'info', '-i', file, '-ss', '1.5', '-ac', '1', '-af', 'astats=measure_overall=RMS_level+Peak_level:measure_perchannel=none', '-f', 'null', '-']);
    const rms = Number(/RMS level dB: (-?[\d.]+|-inf)/.exec(stats.stderr)?.[1] ?? NaN);
    const seconds = pcm.length / rate;
    check('two seconds and more of the host\'s sound are judged', seconds >= 2, { seconds });
    // The median over windows of a third of a second: a gap the host's sound had under
    // load (a late block is skipped) moves the peak of the window it falls in only.
    const estimates = [];
    for (let at = 0; at + 16384 <= pcm.length; at += 8192) estimates.push(dominantFrequency(pcm.subarray(at, at + 16384), rate));
    estimates.sort((a, b) => a - b);
    const frequency = estimates[Math.floor(estimates.length / 2)];
    check(`the host's tone arrives at ${TONE.frequency} Hz within 3 Hz`, Math.abs(frequency - TONE.frequency) <= 3, {
      frequency,
      estimates: estimates.map((f) => Math.round(f * 10) / 10),
    });
    check(`its level is ${TONE_RMS_DB.toFixed(1)} dBFS RMS within 3 dB`, Math.abs(rms - TONE_RMS_DB) <= 3, { rms });
  } finally {
    await tone.stop();
  }
}

// The viewer's page reads its gamepads through navigator.getGamepads(); the driver
// gives it pads of its own (Chromium here has none). Each is a standard-mapping pad.
function setPads(pads) {
  Object.defineProperty(navigator, 'getGamepads', { configurable: true, value: () => window.__e2ePads });
  window.__e2ePads = pads.map((p, index) => ({
    index,
    id: 'Xbox 360 Controller (XInput STANDARD GAMEPAD)',
    connected: true,
    mapping: 'standard',
    timestamp: performance.now(),
    axes: p.axes,
    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: (p.pressed ?? []).includes(i), value: p.values?.[i] ?? ((p.pressed ?? []).includes(i) ? 1 : 0), touched: false })),
  }));
}

// Pads a viewer could press, with the report a wired pad would carry for each.
const XUSB = { a: 0x1000, y: 0x8000, dpadRight: 0x0008, lb: 0x0100 };
const PAD_CASES = [
  {
    name: 'A, Y and right, the left trigger half-way, the right one full, the sticks leaning',
    pad: { axes: [0.5, -1, -0.25, 0], pressed: [0, 3, 15, 7], values: { 6: 0.5, 7: 1 } },
    report: { buttons: XUSB.a | XUSB.y | XUSB.dpadRight, leftTrigger: 128, rightTrigger: 255, thumbLx: 16384, thumbLy: 32767, thumbRx: -8192, thumbRy: 0 },
  },
  {
    name: 'only the left bumper, the sticks the other way',
    pad: { axes: [-1, 0.5, 1, -0.75], pressed: [4] },
    report: { buttons: XUSB.lb, leftTrigger: 0, rightTrigger: 0, thumbLx: -32768, thumbLy: -16384, thumbRx: 32767, thumbRy: 24575 },
  },
];

const animationFrames = (n) =>
  viewer.page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
        next(count);
      }),
    n,
  );

// The host grants every controller mouse and keyboard but never gamepads: whatever the
// viewer presses on a pad, no virtual pad is plugged on the host. Each pad is held
// over several of the page's polls, then a key is typed: the key reaching the host
// comes after anything the polls sent on the same ordered input channel, and the
// host's gamepad worker answers its status only after the commands queued before.
async function gamepadsStayOff() {
  const report = (p) => p && Object.fromEntries(Object.keys(PAD_CASES[0].report).map((k) => [k, p[k]]));
  try {
    for (const { name, pad, report: couldBe } of PAD_CASES) {
      await hostControl.request('clearInput');
      await viewer.page.evaluate(setPads, [pad]);
      await animationFrames(4);
      await viewer.page.keyboard.press('KeyG');
      const typed = await eventually(async () => (decodeKeys(await hostControl.request('input')).text === 'g' ? true : undefined), 15_000);
      check(`${name}: a key typed after it reaches the host`, typed === true, decodeKeys(await hostControl.request('input')));
      const status = await host.invoke('get_remote_control_gamepads', {});
      const plugged = await hostControl.request('gamepads');
      check(`${name}: no virtual pad on the host`, plugged.length === 0 && (status?.gamepads ?? []).length === 0, {
        plugged: plugged.map(report),
        couldBe,
        status,
      });
    }
  } finally {
    await viewer.page.evaluate(setPads, []);
  }
}

// Text set on one side's clipboard reaches the other's once, and never comes back.
async function clipboard(viewerControl) {
  const cases = [
    ['host to viewer', hostControl, viewerControl, `da máquina remota ${Date.now()}`],
    ['viewer to host', viewerControl, hostControl, `do controlador ${Date.now()}`],
  ];
  for (const [name, from, to, text] of cases) {
    const fromBefore = await from.request('clipboardSequence');
    const toBefore = await to.request('clipboardSequence');
    await from.request('setClipboard', { text });
    // A hang guard only: how fast the text crosses is not judged here.
    const arrived = await eventually(async () => ((await to.request('clipboard')) === text ? true : undefined), 30_000);
    check(`${name}: the text arrives`, arrived === true, { there: await to.request('clipboard') });
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const writes = (await to.request('clipboardSequence')) - toBefore;
    const echoes = (await from.request('clipboardSequence')) - fromBefore - 1;
    check(`${name}: written once, no echo after 5 s`, writes === 1 && echoes === 0 && (await from.request('clipboard')) === text, {
      writes,
      echoes,
    });
  }
}

async function openTab(label) {
  await viewer.page.getByRole('tab', { name: label }).or(viewer.page.locator('.qvx-toolbar-group button', { hasText: label })).first().click();
}

// A folder of the host's served over HTTP on 127.0.0.1 of its namespace (so only a
// tunnel reaches it) by a child that the caller stops.
async function serveOnHost(folder, port) {
  const server = host.spawn(['python3', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', folder, String(port)]);
  const up = await eventually(async () => (await host.run(['curl', '-s', '-o', '/dev/null', `http://127.0.0.1:${port}/`])).code === 0, 20_000);
  check('the host namespace serves the folder', up);
  return server;
}

// A forward to the host's port made in the viewer's tunnel tab; its local port.
async function openForward(port) {
  await openTab('Túneis TCP');
  const form = viewer.page.locator('.qvx-tunnel-form');
  await form.locator('input[type=number]').nth(0).fill(String(port));
  await form.locator('input[type=number]').nth(1).fill('0');
  await form.getByRole('button', { name: 'Criar Túnel' }).click();
  const route = viewer.page.locator('.qvx-tunnel-row span', { hasText: `Remoto 127.0.0.1:${port}` });
  const listed = await route.first().textContent({ timeout: 20_000 }).catch(() => '');
  const local = Number(/Local 127\.0\.0\.1:(\d+)/.exec(listed ?? '')?.[1] ?? 0);
  check('the tunnel lists a local port', local > 0, { listed });
  return local;
}

// Whether the local port refuses connections (curl's exit code 7) within 10 s, with
// curl's last exit code.
async function refuses(local) {
  let code = null;
  const refused = await eventually(async () => {
    code = (await viewer.run(['curl', '-s', '--max-time', '10', `http://127.0.0.1:${local}/`, '-o', '/dev/null'])).code;
    return code === 7;
  }, 10_000);
  return { refused, code };
}

async function tunnel() {
  const folder = path.join(host.info.home, 'served');
  await mkdir(folder, { recursive: true });
  const body = randomBytes(1024 * 1024);
  await writeFile(path.join(folder, 'file.bin'), body);
  const port = 18080;
  const server = await serveOnHost(folder, port);
  try {
    const local = await openForward(port);
    const fetched = await viewer.run(['curl', '-s', '--max-time', '60', `http://127.0.0.1:${local}/file.bin`, '-o', path.join(viewer.info.home, 'fetched.bin')]);
    const got = await readFile(path.join(viewer.info.home, 'fetched.bin')).catch(() => Buffer.alloc(0));
    check('curl in the viewer namespace gets the file byte for byte', fetched.code === 0 && got.equals(body), { code: fetched.code, bytes: got.length });
    await viewer.page.locator('.qvx-tunnel-row', { hasText: `Remoto 127.0.0.1:${port}` }).getByRole('button', { name: 'Fechar' }).click();
    const { refused, code } = await refuses(local);
    check('after "Fechar" curl is refused', refused, { code });
  } finally {
    server.kill('SIGTERM');
  }
}

async function chat() {
  const alias = viewerAlias;
  await openTab('Chat');
  await viewer.page.getByPlaceholder('Digite uma mensagem rápida para o computador remoto...').fill('Olá');
  await viewer.page.locator('.qvx-chat-panel, form').getByRole('button', { name: 'Enviar' }).first().click();
  const toast = host.page.locator('.toast-message', { hasText: `${alias}: Olá` });
  check('the host shows the toast "<alias>: Olá"', await toast.first().waitFor({ timeout: 15_000 }).then(() => true, () => false), { alias });
  await openTab('Tela');
}

async function sha256(file) {
  return createHash('sha256').update(await readFile(file)).digest('hex');
}

// Opens a pane's folder through its drive list (the start list holds the Desktop).
async function paneFolder(pane, folder) {
  const select = viewer.page.locator(`.qvx-fm-pane[data-pane="${pane}"] .qvx-fm-drive-select`);
  const has = await eventually(async () => (await select.locator('option', { hasText: '' }).evaluateAll((options, f) => options.some((o) => o.value === f), folder)) || undefined, 20_000);
  check(`the ${pane} pane offers ${folder}`, has === true, {
    options: await select.locator('option').evaluateAll((options) => options.map((o) => o.value)),
  });
  await select.selectOption(folder);
  await viewer.page.locator(`.qvx-fm-pane[data-pane="${pane}"] .qvx-fm-path-input`).and(viewer.page.locator(`[value="${folder}"]`)).waitFor({ timeout: 20_000 });
}

// Selects the files of a pane (Ctrl adds) and presses the button, which puts a
// transfer in the queue (one file's: the others follow it one by one). A pane that
// reloads meanwhile (as both do a moment after a transfer ends) keeps the selection.
async function pickAndPress(pane, names, button) {
  const exactly = (name) => new RegExp(`^${name.replace('.', '\\.')}$`);
  const rows = viewer.page.locator(`.qvx-fm-pane[data-pane="${pane}"] .qvx-fm-row`);
  const row = (name) => rows.filter({ has: viewer.page.locator('.qvx-fm-name', { hasText: exactly(name) }) });
  const jobs = (name) => viewer.page.locator('.qvx-fm-queue-list .qvx-fm-job .qvx-fm-name', { hasText: exactly(name) }).count();
  for (const [index, name] of names.entries()) await row(name).click({ modifiers: index === 0 ? [] : ['Control'], timeout: 10_000 });
  const selected = await eventually(async () => ((await rows.and(viewer.page.locator('[aria-selected="true"]')).count()) === names.length && (await button.isEnabled()) ? true : undefined), 10_000);
  check(`${names.join(', ')} selected in the ${pane} pane`, selected === true);
  const queuedJobs = async () => (await Promise.all(names.map(jobs))).reduce((a, b) => a + b, 0);
  const before = await queuedJobs();
  await button.click({ timeout: 10_000 });
  const pressed = await eventually(async () => ((await queuedJobs()) > before ? true : undefined), 10_000);
  check(`${names.join(', ')} picked in the ${pane} pane`, pressed === true);
}

async function finished(count) {
  const done = await eventually(async () => {
    const n = await viewer.page.getByText(/Concluído/).count();
    return n >= count ? n : undefined;
  }, 120_000);
  check(`${count} transfers say "Concluído"`, done !== undefined, { done: await viewer.page.getByText(/Concluído/).count() });
}

async function files() {
  const viewerDesktop = path.join(viewer.info.home, 'Desktop');
  const hostDesktop = path.join(host.info.home, 'Desktop');
  const names = { big: 'enviado-8mib.bin', empty: 'vazio.bin', fetched: 'baixado-3mib.bin' };
  await writeFile(path.join(viewerDesktop, names.big), randomBytes(8 * 1024 * 1024));
  await writeFile(path.join(viewerDesktop, names.empty), Buffer.alloc(0));
  await writeFile(path.join(hostDesktop, names.fetched), randomBytes(3 * 1024 * 1024));
  await openTab('Arquivos');
  await paneFolder('local', viewerDesktop);
  await paneFolder('remote', hostDesktop);
  await pickAndPress('local', [names.big, names.empty], viewer.page.getByRole('button', { name: /^Enviar/ }));
  await finished(2);
  // The far side may still be renaming its file into place when this side says done.
  const sameFile = async (from, to) => {
    const want = await sha256(from);
    const same = await eventually(async () => ((await sha256(to).catch(() => '')) === want ? true : undefined), 20_000);
    return { same: same === true, bytes: (await stat(to).catch(() => null))?.size ?? null, files: await readdir(path.dirname(to)) };
  };
  for (const name of [names.big, names.empty]) {
    const { same, ...details } = await sameFile(path.join(viewerDesktop, name), path.join(hostDesktop, name));
    check(`"Enviar" ${name}: the same bytes on the host`, same, details);
  }
  await pickAndPress('remote', [names.fetched], viewer.page.getByRole('button', { name: /Baixar$/ }));
  await finished(3);
  const { same, ...details } = await sameFile(path.join(hostDesktop, names.fetched), path.join(viewerDesktop, names.fetched));
  check(`"Baixar" ${names.fetched}: the same bytes here`, same, details);
  await openTab('Tela');
  await dropFolder(sameFile, hostDesktop);
}

// A folder with a subfolder, dragged from this machine onto the picture through the
// shell's own drop (DevTools' Input.dispatchDragEvent, as the window gets a drop from
// the desktop), lands on the host's desktop with its structure.
async function dropFolder(sameFile, hostDesktop) {
  const folder = path.join(viewer.info.home, 'Documents', 'pasta-solta');
  const files = { 'raiz.bin': 300 * 1024, 'sub/dentro.bin': 700 * 1024, 'sub/vazio.txt': 0 };
  for (const [name, size] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(folder, name)), { recursive: true });
    await writeFile(path.join(folder, name), randomBytes(size));
  }
  const stage = await viewer.page.locator('.qvx-screen-stage').boundingBox();
  const at = { x: Math.round(stage.x + stage.width / 2), y: Math.round(stage.y + stage.height / 2) };
  const devtools = await viewer.page.context().newCDPSession(viewer.page);
  const data = { items: [], files: [folder], dragOperationsMask: 1 };
  const drag = (type) => devtools.send('Input.dispatchDragEvent', { type, ...at, data });
  try {
    await drag('dragEnter');
    await drag('dragOver');
    const zone = await shows(viewer.page, 'Solte os arquivos aqui para enviar para', 15_000);
    check('dragging over the picture shows the drop zone', zone);
    await drag('drop');
  } finally {
    await devtools.detach();
  }
  for (const name of Object.keys(files)) {
    const { same: landed, ...details } = await sameFile(path.join(folder, name), path.join(hostDesktop, 'pasta-solta', name));
    check(`the dropped pasta-solta/${name} has the same bytes on the host's desktop`, landed, details);
  }
}

// Ends the viewer's session from its tab strip.
async function closeTab() {
  await viewer.page.getByRole('button', { name: 'Fechar sessão' }).first().click();
  await viewer.page.locator('.qvx-remote-video').waitFor({ state: 'detached', timeout: 20_000 }).catch(() => undefined);
}

async function connectAgain() {
  await viewer.page.locator('.qvx-id-digits').first().waitFor({ timeout: 20_000 });
  await viewer.page.locator('.qvx-address-input').fill(hostCode);
  await viewer.page.locator('.qvx-connect-primary').click();
}

async function trustedReconnect() {
  await closeTab();
  const hudGone = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 30_000 }).then(() => true, () => false);
  check('the host\'s incoming panel goes with the tab', hudGone);
  await host.page.evaluate(watchTexts, ['Solicitação de Acesso Remoto']);
  await host.page.evaluate(() => {
    window.__e2eSeen['Solicitação de Acesso Remoto'] = false;
  });
  await connectAgain();
  await connected('P2P');
  check('the trusted viewer was admitted without the dialog', !(await seen(host.page, 'Solicitação de Acesso Remoto')));
}

const PASSWORD = 'senha-certa-42';

async function passwordFallback() {
  // Revoking the viewer's trust ends its session.
  await host.page.getByRole('button', { name: /Dispositivos Confiáveis/ }).click();
  await host.page.getByRole('button', { name: 'Revogar' }).first().click();
  const ended = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 30_000 }).then(() => true, () => false);
  check('"Revogar" ends the session', ended);
  await host.page.keyboard.press('Escape');
  await host.page.getByRole('button', { name: /Definir Senha Autônoma/ }).click();
  const fields = host.page.locator('input[type=password]');
  await fields.nth(0).fill(PASSWORD);
  await fields.nth(1).fill(PASSWORD);
  await host.page.getByRole('button', { name: 'Salvar senha' }).click();
  await host.page.getByRole('button', { name: /Alterar Senha Autônoma/ }).waitFor({ timeout: 20_000 });
  const unattended = host.page.getByRole('switch', { name: 'Habilitar senha para acesso autônomo' });
  if (!(await unattended.isChecked())) await unattended.click();
  check('unattended access is on', await eventually(() => unattended.isChecked(), 10_000));

  await closeTab();
  await connectAgain();
  const accept = host.page.getByRole('button', { name: 'Aceitar Acesso' });
  check('the host asks for consent again', await accept.waitFor({ timeout: 60_000 }).then(() => true, () => false));
  const fallback = viewer.page.locator('.qvx-consent-fallback input');
  await fallback.waitFor({ timeout: 30_000 });
  await fallback.fill('senha-errada');
  await viewer.page.locator('.qvx-consent-fallback button[type=submit]').click();
  check(
    'a wrong password is refused',
    await shows(viewer.page, 'Senha autônoma incorreta. Tente novamente.', 30_000),
  );
  const input = viewer.page.locator('.qvx-consent-fallback input, .qvx-auth-input').first();
  await input.fill(PASSWORD);
  await viewer.page.locator('.qvx-consent-fallback button[type=submit], .qvx-auth-form button[type=submit]').first().click();
  await connected('P2P');
  const dialogGone = await accept.waitFor({ state: 'detached', timeout: 20_000 }).then(() => true, () => false);
  check('the host\'s dialog goes without a click', dialogGone);
  // Both guesses went through the password exchange (the wrong one ended on the viewer,
  // which found the host's proof wrong and confirmed nothing): the host's vault says so
  // line by line, and no password reached the host in any form its logs could show.
  const vaultLines = (text) => text.split('\n').filter((l) => /Password exchange|Unattended password checked/.test(l));
  const exchanged = await eventually(async () => {
    const lines = vaultLines(await logText(host.info.logs));
    return lines.some((l) => l.includes('Password exchange finished')) ? lines : undefined;
  }, 20_000);
  const kinds = (exchanged ?? []).map((l) => (l.includes('Password exchange started') ? 'started' : l.includes('finished: the password is right') ? 'right' : l));
  check('the host checked both passwords through the exchange', JSON.stringify(kinds) === JSON.stringify(['started', 'started', 'right']), { lines: exchanged });
  const hostLogs = await logText(host.info.logs);
  const viewerLogs = await logText(viewer.info.logs);
  check('neither log holds a password', ![PASSWORD, 'senha-errada'].some((p) => hostLogs.includes(p) || viewerLogs.includes(p)));
}

// ---- permissions withdrawn on the host ----

// The host's incoming panel changes a controller's permissions through the callback
// its mouse and keyboard switches call; the panel has no switch for the others, so
// the driver finds that callback on the panel's React component (the one road the
// page's own controls take) and hands it the patch. Resolves once the host's page
// has done what the change asks.
async function withdrawOnHost(patch) {
  return host.page.evaluate(async (p) => {
    const panel = document.querySelector('.qvx-host-hud');
    const key = panel && Object.keys(panel).find((k) => k.startsWith('__reactFiber$'));
    for (let fiber = key ? panel[key] : null; fiber; fiber = fiber.return) {
      const props = fiber.memoizedProps;
      if (typeof props?.onUpdatePermissions === 'function' && props.controllers?.length === 1) {
        await props.onUpdatePermissions(props.controllers[0].peerId, p);
        return props.controllers[0].peerId;
      }
    }
    throw new Error('no incoming panel with one controller');
  }, patch);
}

// Resolves with curl's exit code, or null when it has not ended within `ms`.
function exitWithin(child, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// Curl in the viewer's namespace reads a file through a forward at 128 kB/s (two
// minutes for the whole); once bytes arrive, the host takes the tunnels away: the
// fetch breaks off short, and the forward's port refuses connections afterwards.
async function tunnelsWithdrawn() {
  const folder = path.join(host.info.home, 'served-long');
  await mkdir(folder, { recursive: true });
  const size = 16 * 1024 * 1024;
  await writeFile(path.join(folder, 'long.bin'), randomBytes(size));
  const port = 18081;
  const server = await serveOnHost(folder, port);
  try {
    const local = await openForward(port);
    const out = path.join(viewer.info.home, 'long.bin');
    const curl = viewer.spawn(['curl', '-sS', '--limit-rate', '128k', '--max-time', '150', '-o', out, `http://127.0.0.1:${local}/long.bin`]);
    const ended = exitWithin(curl, 160_000);
    const received = async () => (await stat(out).catch(() => null))?.size ?? 0;
    check('curl receives through the forward', await eventually(async () => (await received()) > 0, 30_000));
    await withdrawOnHost({ tunnels: false });
    // A hang guard only: the fetch is to break off at once, long before curl's own limit.
    const code = await ended;
    const got = await received();
    check('the fetch breaks off short', code !== null && code !== 0 && code !== 28 && got < size, { code, got, size });
    const { refused, code: later } = await refuses(local);
    check('the forward\'s port refuses connections', refused, { code: later });
    const row = viewer.page.locator('.qvx-tunnel-row', { hasText: `Remoto 127.0.0.1:${port}` });
    check('the viewer no longer lists the forward', await eventually(async () => (await row.count()) === 0, 10_000));
  } finally {
    server.kill('SIGTERM');
  }
}

// An 8 MiB file pushed from the viewer's file manager while the viewer's link carries
// at most 256 kB/s outwards (half a minute for the whole); once the host has written
// part of it, the host takes the files permission away: the transfer ends as
// cancelled on the viewer, and nothing is left on the host under the file's name,
// neither the file nor its partial copy.
async function filesWithdrawn() {
  const viewerDesktop = path.join(viewer.info.home, 'Desktop');
  const hostDesktop = path.join(host.info.home, 'Desktop');
  const name = 'retirado-8mib.bin';
  const stem = 'retirado-8mib.';
  await writeFile(path.join(viewerDesktop, name), randomBytes(8 * 1024 * 1024));
  const onHost = async () => (await readdir(hostDesktop)).filter((n) => n.startsWith(stem));
  await openTab('Arquivos');
  await paneFolder('local', viewerDesktop);
  await paneFolder('remote', hostDesktop);
  const job = viewer.page.locator('.qvx-fm-queue-list .qvx-fm-job', { has: viewer.page.locator('.qvx-fm-name', { hasText: name }) });
  await withViewerRules('a slow push', 'meta l4proto udp limit rate over 256 kbytes/second drop', async () => {
    await pickAndPress('local', [name], viewer.page.getByRole('button', { name: /^Enviar/ }));
    const partial = await eventually(async () => {
      for (const n of await onHost()) {
        const bytes = (await stat(path.join(hostDesktop, n)).catch(() => null))?.size ?? 0;
        if (n.endsWith('.part') && bytes > 0) return { name: n, bytes };
      }
      return undefined;
    }, 30_000);
    check('the host writes part of the file', partial !== undefined, { files: await onHost() });
    await withdrawOnHost({ files: false });
    const cancelled = await eventually(async () => (await job.locator('.is-cancelled').count()) > 0, 20_000);
    check('the viewer\'s transfer ends as cancelled', cancelled, { job: await job.first().innerText().catch(() => '') });
    const gone = await eventually(async () => (await onHost()).length === 0, 20_000);
    check('nothing is left on the host under its name', gone, { files: await onHost() });
  }, ['out']);
  // The blocks still under way when the rules went reach a host that keeps none.
  check('still nothing on the host once the link is free', (await onHost()).length === 0, { files: await onHost() });
  await openTab('Tela');
}

async function end() {
  await viewer.page.getByRole('button', { name: 'Encerrar' }).click();
  const hudGone = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 30_000 }).then(() => true, () => false);
  check('the host\'s incoming panel goes', hudGone);
  const sessions = await eventually(async () => ((await hostControl.request('captureSessions')).length === 0 ? true : undefined), 20_000);
  check('no capture session is left', sessions === true, { sessions: await hostControl.request('captureSessions') });
  const off = await eventually(async () => ((await hostControl.request('remoteControl')).active ? undefined : true), 20_000);
  check('remote control is off', off === true);
}

const LAN = [
  ['1 connect by code', async () => {
    await connectByCode();
    await connected('P2P Direto / LAN');
  }],
  ['2 video', async () => {
    await video(10);
    const logs = await logText(host.info.logs);
    check('the host says its native H.264 stream is active', logs.includes('Native H.264 stream active for controller'));
  }],
  ['3 pointer', pointer],
  ['4 keys', keys],
  ['4b gamepads stay off', gamepadsStayOff],
  ['4c sound', sound],
  ['5 clipboard', () => clipboard(viewerControl)],
  ['6 files', files],
  ['7 tunnel', tunnel],
  ['8 chat', chat],
  ['11 end', end],
];

// A viewer that left comes back: trusted, and then, its trust revoked, by the
// unattended password.
const REJOIN = [
  LAN[0],
  ['9 trusted reconnect', trustedReconnect],
  ['10 password fallback', passwordFallback],
  ['11 end', end],
];

// ---- faults between the two namespaces ----

// The length of a fault is the fault itself, not a wait for an event.
const hold = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The viewer's link down for `ms`, then up again with its default route (a link going
// down takes the routes through it with it).
async function linkDown(ms) {
  await takeLinkDown();
  await hold(ms);
  await bringLinkUp();
}

async function takeLinkDown() {
  const down = await viewer.run(['ip', 'link', 'set', 'eth0', 'down']);
  check('the viewer\'s link goes down', down.code === 0, { err: down.err });
}

async function bringLinkUp() {
  const up = await viewer.run(['ip', 'link', 'set', 'eth0', 'up']);
  const route = await viewer.run(['ip', 'route', 'replace', 'default', 'dev', 'eth0']);
  check('the viewer\'s link is up again', up.code === 0 && route.code === 0, { err: up.err + route.err });
}

// A table of nftables rules on the viewer's own link (eth0, never its loopback, where
// its page talks to its native side and the driver to its browser), for what comes in
// and what goes out (or the `directions` named), in force while `during` runs and
// removed afterwards whatever happened.
const FAULT_TABLE = 'pexolan_e2e_fault';
async function withViewerRules(label, rule, during, directions = ['in', 'out']) {
  const chains = {
    in: `  chain in { type filter hook input priority -10; policy accept; iifname "eth0" ${rule}; }`,
    out: `  chain out { type filter hook output priority -10; policy accept; oifname "eth0" ${rule}; }`,
  };
  const script = [`table inet ${FAULT_TABLE} {`, ...directions.map((d) => chains[d]), '}'].join('\n');
  const added = await viewer.run(['nft', '-f', '-'], { input: script });
  check(`${label}: the viewer's rules are in force`, added.code === 0, { err: added.err });
  try {
    await during();
  } finally {
    const removed = await viewer.run(['nft', 'delete', 'table', 'inet', FAULT_TABLE]);
    const left = await viewer.run(['nft', 'list', 'tables']);
    check(`${label}: the viewer's rules are gone`, removed.code === 0 && !left.out.includes(FAULT_TABLE), {
      err: removed.err,
      tables: left.out,
    });
  }
}

// Runs in the host's page: every peer connection that negotiates from now on is
// noted (a description set on it), so that the driver can ask which of them the page
// still keeps open.
function notePeerNegotiations() {
  if (window.__e2eNegotiated !== undefined) return;
  const noted = (window.__e2eNegotiated = new Set());
  for (const name of ['setLocalDescription', 'setRemoteDescription']) {
    const original = RTCPeerConnection.prototype[name];
    RTCPeerConnection.prototype[name] = function noting(...args) {
      noted.add(this);
      return original.apply(this, args);
    };
  }
}

// Marks the host's connections that reached a peer and are still open with `tag`;
// how many were marked.
const markOpenConnections = (tag) =>
  host.page.evaluate((t) => {
    let marked = 0;
    for (const connection of window.__e2eNegotiated ?? []) {
      if (connection.remoteDescription === null || connection.connectionState === 'closed') continue;
      connection.__e2eTag = t;
      marked += 1;
    }
    return marked;
  }, tag);

// The states of the host's connections marked with `tag` that are not closed.
const openWithTag = (tag) =>
  host.page.evaluate(
    (t) => [...(window.__e2eNegotiated ?? [])].filter((c) => c.__e2eTag === t && c.connectionState !== 'closed').map((c) => c.connectionState),
    tag,
  );

// The host's log from `offset` on.
async function hostLogSince(offset) {
  return (await logText(host.info.logs)).slice(offset);
}

// Whether the viewer's video shows a live picture: a size and a track that is not
// muted (a browser track that is sent nothing stays muted, its video 0 wide).
const showsLivePicture = () =>
  viewer.page
    .evaluate(() => {
      const video = document.querySelector('.qvx-remote-video');
      const track = video?.srcObject?.getVideoTracks?.()[0];
      return (video?.videoWidth ?? 0) > 0 && track !== undefined && !track.muted && track.readyState === 'live';
    })
    .catch(() => false);

// The session comes back by itself or through "Tentar Novamente" (clicked whenever
// it is shown). When the host gave the viewer the browser's track instead of the
// native route, that track shows the still screen before anything moves; then
// painted pictures reach the viewer again.
async function pictureAgain(label, offset) {
  const retryWhenShown = async () => {
    const retry = viewer.page.getByRole('button', { name: 'Tentar Novamente' });
    if (await retry.isVisible().catch(() => false)) await retry.click().catch(() => undefined);
  };
  // The native route either outlives the outage or is given up within its setup
  // deadline; a fallback shows in the host's log.
  const fellBack = await eventually(async () => {
    await retryWhenShown();
    return (await hostLogSince(offset)).includes('NativeVideo fallback to WebRTC stream') ? true : undefined;
  }, 30_000);
  if (fellBack) {
    const still = await eventually(async () => {
      await retryWhenShown();
      return (await showsLivePicture()) ? true : undefined;
    }, 60_000);
    check(`${label}: the browser track shows the still screen`, still === true);
  }
  // Only pictures painted from now on count: the still screen carries an older stamp.
  const before = Math.max(-1, ...(await hostControl.request('paints')).map((p) => p.frame));
  await hostControl.request('paint', { rate: 5 });
  const back = await eventually(async () => {
    await retryWhenShown();
    const frames = await viewer.page.evaluate(readFrames, [1000, WIDTH]).catch(() => []);
    const painted = new Set((await hostControl.request('paints')).map((p) => p.frame));
    return frames.some((f) => f.stamp > before && painted.has(f.stamp)) ? true : undefined;
  }, 120_000);
  await hostControl.request('paint', { rate: 0 });
  check(`${label}: painted pictures reach the viewer again`, back === true, { fellBack: fellBack === true });
  await video(3);
}

// Whether the host's log since `offset` ends on the native route: its stream to the
// controller confirmed active after the last fall-back to the browser's video (a
// route that never fell back stayed native). The lines that tell, for the report.
async function onNativeRoute(offset) {
  const logs = await hostLogSince(offset);
  const fell = logs.lastIndexOf('NativeVideo fallback to WebRTC stream');
  const active = logs.lastIndexOf('Native H.264 stream active for controller');
  const lines = logs.split('\n').filter((l) => /NativeVideo fallback|Native H.264 stream active|Native sender failed/.test(l)).slice(-4);
  return { native: fell < 0 || active > fell, active: active >= 0, lines };
}

// A new session of the same viewer from a new tab: admitted (trusted), shown, and
// on the native route again (whatever the old session fell back to).
async function freshSession(label) {
  await closeTab();
  const hudGone = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 60_000 }).then(() => true, () => false);
  check(`${label}: the host lets the old session go`, hudGone);
  const offset = (await logText(host.info.logs)).length;
  await connectAgain();
  await connected('P2P');
  await video(3);
  const route = await eventually(async () => {
    const now = await onNativeRoute(offset);
    return now.native && now.active ? now : undefined;
  }, 30_000);
  check(`${label}: the new session starts on the native route`, route !== undefined, await onNativeRoute(offset));
}

// After a fault: no bridge refusal, no connection the host still waits on, and only
// the new session's capture left (the old peer's went with it).
async function hostIsClean(label, offset) {
  const logs = await hostLogSince(offset);
  const linesWith = (text) => logs.split('\n').filter((l) => l.includes(text)).slice(0, 3);
  check(`${label}: the host's video bridge answered every page`, !logs.includes('authentication_timeout'), {
    lines: linesWith('authentication_timeout'),
  });
  check(`${label}: the host waits on no stale peer`, !logs.includes('could not connect to peer'), {
    lines: linesWith('could not connect to peer'),
  });
  const sessions = await hostControl.request('captureSessions');
  check(`${label}: the host captures for the new session only`, sessions.length === 1, { sessions });
}

// A session of the third application, when the test runs one, beside the viewer's
// own: admitted (asked for the first time, trusted after), shown, and ended.
async function thirdViewerSession(label) {
  if (!third) return;
  viewer = third;
  try {
    await hostFoundInLan();
    await connectAgain();
    const accept = host.page.getByRole('button', { name: 'Aceitar Acesso' });
    const telemetry = viewer.page.locator('.qvx-session-telemetry');
    const admitted = await eventually(async () => {
      if (await accept.isVisible().catch(() => false)) await accept.click().catch(() => undefined);
      const text = (await telemetry.first().textContent({ timeout: 1000 }).catch(() => '')) ?? '';
      return text.includes('P2P Direto / LAN') ? true : undefined;
    }, 90_000);
    check(`${label}: a new viewer is admitted in the local network`, admitted === true);
    await video(3);
    await closeTab();
    const one = await eventually(async () => ((await hostControl.request('captureSessions')).length === 1 ? true : undefined), 60_000);
    check(`${label}: the host lets the new viewer's session go`, one === true, { sessions: await hostControl.request('captureSessions') });
  } finally {
    viewer = firstViewer;
  }
}

// A fault between the namespaces (`fault` applies it and returns once it is lifted):
// the same viewer gets its picture back, a new session of it is shown (the old one's
// connections closed on the host), a new viewer is shown too when the test runs one,
// and the host is left clean.
function faultStep(label, fault, { nativeAgain = false } = {}) {
  return [`${label}`, async () => {
    const offset = (await logText(host.info.logs)).length;
    const tag = `before ${label}`;
    await markOpenConnections(tag);
    await fault();
    await pictureAgain(label, offset);
    if (nativeAgain) {
      const route = await eventually(async () => ((await onNativeRoute(offset)).native ? true : undefined), 30_000);
      check(`${label}: the session is on the native route again`, route === true, await onNativeRoute(offset));
    }
    await freshSession(label);
    const kept = await eventually(async () => ((await openWithTag(tag)).length === 0 ? true : undefined), 60_000);
    check(`${label}: the host keeps no connection of the old session`, kept === true, { open: await openWithTag(tag) });
    await thirdViewerSession(label);
    await hostIsClean(label, offset);
  }];
}

// A short outage costs the native route nothing: it comes through, or comes back.
const outage = (label, ms) => faultStep(label, () => linkDown(ms), { nativeAgain: ms <= 10_000 });

// One packet in twenty dropped each way on the viewer's link while the host paints.
const lossy = (label, ms) =>
  faultStep(label, () =>
    withViewerRules(label, 'numgen random mod 100 < 5 drop', async () => {
      await hostControl.request('paint', { rate: 5 });
      await hold(ms);
      await hostControl.request('paint', { rate: 0 });
    }),
  );

// Every packet of the viewer's link dropped for `ms`, the link itself staying up.
const partition = (label, ms) => faultStep(label, () => withViewerRules(label, 'drop', () => hold(ms)));

const FAULTS = [
  ['the host notes its connections', () => host.page.evaluate(notePeerNegotiations)],
  LAN[0],
  ['video before', () => video(3)],
  outage('link down 4 s', 4_000),
  lossy('5 % loss for 15 s', 15_000),
  partition('partition for 8 s', 8_000),
  ['11 end', end],
];

// The viewer's page loaded again while its link is down: nothing of the old page
// reaches the host, which lets it go on its own. Once the link is back, the page
// loaded again is a new peer that finds the host in the local network, is admitted
// (trusted) and shown, and the host is left clean.
async function viewerVanishes() {
  const offset = (await logText(host.info.logs)).length;
  const marked = await markOpenConnections('vanished');
  check('the host\'s connections to the viewer are known', marked > 0, { marked });
  await takeLinkDown();
  try {
    await viewer.reload();
    await hostLetsGo('the host lets the vanished viewer go');
    const kept = await eventually(async () => ((await openWithTag('vanished')).length === 0 ? true : undefined), 60_000);
    check('the host keeps no connection to the vanished page', kept === true, { open: await openWithTag('vanished') });
  } finally {
    await bringLinkUp();
  }
  await hostFoundInLan();
  await connectAgain();
  await connected('P2P Direto / LAN');
  await video(3);
  await hostIsClean('after the viewer vanished', offset);
}

const VANISH = [
  ['the host notes its connections', () => host.page.evaluate(notePeerNegotiations)],
  LAN[0],
  ['video before', () => video(3)],
  ['the viewer vanishes', viewerVanishes],
  ['11 end', end],
];

// The host takes permissions away from a live session: what they allowed stops.
const WITHDRAW = [
  LAN[0],
  ['tunnels withdrawn during a fetch', tunnelsWithdrawn],
  ['files withdrawn during a push', filesWithdrawn],
  ['11 end', end],
];

// An outage long enough for both sides to give the connection up.
const LONG_OUTAGE = [['the host notes its connections', () => host.page.evaluate(notePeerNegotiations)], LAN[0], ['video before', () => video(3)], outage('link down 30 s', 30_000), ['11 end', end]];

// Over the wire that delays each frame by 50 ms +- 10 ms each way (the test's
// switches): the round trip the session shows proves the wire is in the path.
async function slowWire() {
  const telemetry = viewer.page.locator('.qvx-session-telemetry');
  let text = '';
  const rtt = await eventually(async () => {
    text = (await telemetry.first().textContent({ timeout: 1000 }).catch(() => '')) ?? '';
    const ms = Number(/(\d+) ms/.exec(text)?.[1] ?? 0);
    return ms >= 80 ? ms : undefined;
  }, 30_000);
  check('the session\'s round trip is the slow wire\'s', rtt !== undefined, { telemetry: text });
}

const DELAY = [LAN[0], ['slow wire', slowWire], LAN[1], LAN[2], LAN[3], ['11 end', end]];

// ---- a viewer page started again, again and again ----

// The viewer's page loaded again three times in a row, each time from a session that
// shows the picture: each new page joins the host's LAN room, is admitted (trusted)
// and shown a picture painted after its start, its application has room for its LAN
// signalling every time, and the host keeps nothing of the pages before.
async function viewerRestarts() {
  await hostControl.request('paint', { rate: 5 });
  try {
    for (let n = 1; n <= 3; n += 1) {
      const hostOffset = (await logText(host.info.logs)).length;
      const viewerOffset = (await logText(viewer.info.logs)).length;
      const tag = `restart ${n}`;
      check(`${tag}: the host's connections to the viewer are known`, (await markOpenConnections(tag)) > 0);
      const since = Date.now();
      await viewer.reload();
      await hostFoundInLan();
      const foundMs = Date.now() - since;
      await connectAgain();
      await connected('P2P Direto / LAN');
      const connectedMs = Date.now() - since;
      const ms = await pictureBackAfter(since);
      // Where a restart's time goes, for the soak's figures (nothing is judged by it).
      console.log(JSON.stringify({ restart: n, hostFoundMs: foundMs, connectedMs, pictureBackMs: ms }));
      check(`${tag}: the picture comes back`, ms !== null);
      const viewerLogs = (await logText(viewer.info.logs)).slice(viewerOffset);
      for (const text of ['Too many LAN signaling sessions', 'Another LAN room is still hosted by this app']) {
        const lines = viewerLogs.split('\n').filter((l) => l.includes(text)).slice(0, 3);
        check(`${tag}: the viewer's log has no "${text}"`, lines.length === 0, { lines });
      }
      const kept = await eventually(async () => ((await openWithTag(tag)).length === 0 ? true : undefined), 60_000);
      check(`${tag}: the host keeps no connection to the page before`, kept === true, { open: await openWithTag(tag) });
      await hostIsClean(tag, hostOffset);
    }
  } finally {
    await hostControl.request('paint', { rate: 0 });
  }
}

const RESTARTS = [
  ['the host notes its connections', () => host.page.evaluate(notePeerNegotiations)],
  LAN[0],
  ['video before', () => video(3)],
  ['the viewer restarts three times', viewerRestarts],
  ['11 end', end],
];

// ---- the soak (bench/e2e_soak_bench.cpp) ----

// PEXOLAN_E2E_SOAK: {seconds, dropEvery, restartEvery, sampleEvery, warmup (all in
// seconds), pids: [host, viewer]}.
const SOAK = JSON.parse(process.env.PEXOLAN_E2E_SOAK ?? '{}');

// The pids of a process and of all its descendants (its browser), the process first.
async function processTree(root) {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // The name in parentheses may hold spaces; the parent is the second field after it.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (Number.isInteger(ppid)) parents.set(Number(entry), ppid);
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

// RSS (kB) and open descriptors of a process and of all its descendants (its
// browser); the process's own figures beside the whole tree's.
async function treeUsage(root) {
  const tree = await processTree(root);
  const usage = async (pid) => {
    const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
    const fds = await readdir(`/proc/${pid}/fd`).catch(() => []);
    return { rss: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0), fds: fds.length };
  };
  const own = await usage(root);
  let rss = 0;
  let fds = 0;
  for (const pid of tree) {
    const u = await usage(pid);
    rss += u.rss;
    fds += u.fds;
  }
  return { own, tree: { rss, fds, processes: tree.length } };
}

// Milliseconds from `since` until a picture painted after `since` is shown on the
// viewer ("Tentar Novamente" clicked whenever shown); null past the hang guard.
async function pictureBackAfter(since) {
  const before = Math.max(-1, ...(await hostControl.request('paints')).map((p) => p.frame));
  const back = await eventually(async () => {
    const retry = viewer.page.getByRole('button', { name: 'Tentar Novamente' });
    if (await retry.isVisible().catch(() => false)) await retry.click().catch(() => undefined);
    const frames = await viewer.page.evaluate(readFrames, [500, WIDTH]).catch(() => []);
    const painted = new Set((await hostControl.request('paints')).map((p) => p.frame));
    return frames.some((f) => f.stamp > before && painted.has(f.stamp)) ? Date.now() : undefined;
  }, 180_000);
  return back === undefined ? null : back - since;
}

async function soak() {
  const start = Date.now();
  const samples = [];
  const sample = async () => {
    const at = Math.round((Date.now() - start) / 1000);
    const [h, v] = await Promise.all(SOAK.pids.map((pid) => treeUsage(pid)));
    samples.push({ at, host: h, viewer: v });
    console.log(JSON.stringify({ soak: 'sample', at, host: h, viewer: v }));
  };
  await sample();
  const sampler = setInterval(() => sample().catch(() => undefined), SOAK.sampleEvery * 1000);
  // Pictures all along, as a session with something moving on the host's screen.
  await hostControl.request('paint', { rate: 5 });
  const reconnections = [];
  const ends = start + SOAK.seconds * 1000;
  try {
    for (let n = 1; ; n += 1) {
      const at = start + n * SOAK.dropEvery * 1000;
      if (at > ends) break;
      await hold(at - Date.now());
      const restart = SOAK.restartEvery > 0 && (n * SOAK.dropEvery) % SOAK.restartEvery === 0;
      let since;
      if (restart) {
        // The viewer's page started again: a new peer, admitted as trusted.
        since = Date.now();
        await viewer.reload();
        await hostFoundInLan();
        await connectAgain();
      } else {
        await viewer.run(['ip', 'link', 'set', 'eth0', 'down']);
        await hold(4_000);
        await viewer.run(['ip', 'link', 'set', 'eth0', 'up']);
        await viewer.run(['ip', 'route', 'replace', 'default', 'dev', 'eth0']);
        since = Date.now();
      }
      const ms = await pictureBackAfter(since);
      // A restart counts from the reload, a drop from the link's return.
      const kind = restart ? 'viewer restart' : 'link drop 4 s';
      reconnections.push({ kind, at: Math.round((since - start) / 1000), ms });
      console.log(JSON.stringify({ soak: 'reconnection', kind, at: Math.round((since - start) / 1000), ms }));
    }
    await hold(ends - Date.now());
    await sample();
  } finally {
    clearInterval(sampler);
    await hostControl.request('paint', { rate: 0 });
  }
  // Growth from the first sample past the warm-up to the last.
  const base = samples.find((x) => x.at >= SOAK.warmup) ?? samples.at(-1);
  const last = samples.at(-1);
  const growth = (a, b) => (a > 0 ? Math.round((1000 * (b - a)) / a) / 10 : null);
  const lines = [];
  for (const who of ['host', 'viewer']) {
    for (const part of ['own', 'tree']) {
      for (const figure of ['rss', 'fds']) {
        const g = growth(base[who][part][figure], last[who][part][figure]);
        lines.push(
          `${who} ${part === 'own' ? 'process' : 'process tree'} ${figure === 'rss' ? 'RSS kB' : 'fds'}: ` +
            `${base[who][part][figure]} at ${base.at} s -> ${last[who][part][figure]} at ${last.at} s, ` +
            `${g} % (target within 10 %: ${g !== null && Math.abs(g) <= 10 ? 'met' : 'missed'})`,
        );
      }
    }
  }
  for (const r of reconnections) {
    lines.push(`${r.kind} at ${r.at} s: picture back in ${r.ms} ms (target 10000 ms: ${r.ms !== null && r.ms <= 10_000 ? 'met' : 'missed'})`);
  }
  console.log(['soak figures:', ...lines.map((l) => `  ${l}`)].join('\n'));
  // Judged once the figures are out, so that a lost session still shows them.
  for (const r of reconnections) check(`${r.kind} at ${r.at} s: the picture comes back`, r.ms !== null);
}

const SOAK_RUN = [LAN[0], ['video before', () => video(3)], ['soak', soak], ['11 end', end]];

// ---- a viewer whose process is killed ----

// Whether a process is gone (a zombie its parent has not reaped yet counts).
async function gone(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  return stat === '' || stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
}

// Applications this script started again, stopped when it ends.
const restarted = [];

// SIGKILL of the viewer's application and of its browser at once, mid-session: nothing
// of it says goodbye to the host.
async function killViewer() {
  const tree = await processTree(viewer.info.pid);
  check('the viewer runs a browser', tree.length > 1, { tree });
  for (const pid of tree) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone already.
    }
  }
  const ended = await eventually(async () => ((await Promise.all(tree.map(gone))).every(Boolean) ? true : undefined), 30_000);
  check('the viewer\'s application and browser are gone', ended === true, { tree });
  await viewer.close();
}

// The killed viewer's application started again as it was (the same user and
// folders, its namespace and display); the driver reaches its new browser.
async function restartViewer() {
  const info = viewer.info;
  // The killed browser's endpoint file names a port nobody listens on any more.
  await rm(info.endpoint, { force: true });
  const output = openSync(path.join(info.home, 'restarted.log'), 'a');
  const child = spawn('ip', ['netns', 'exec', info.namespace, ...info.start], { stdio: ['ignore', output, output] });
  closeSync(output);
  restarted.push(child);
  viewer = await App.connect({ ...info, pid: child.pid });
  driven.add(viewer);
  await viewer.page.locator('.qvx-id-digits').first().waitFor({ timeout: 60_000 });
}

async function stopRestarted() {
  for (const child of restarted) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    await ended;
    clearTimeout(timer);
  }
}

// The host's incoming panel goes once no session is left on it.
async function hostLetsGo(label) {
  const hudGone = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 120_000 }).then(() => true, () => false);
  check(label, hudGone);
}

// The current viewer shows the host's picture in a session of its own, then ends it.
async function sessionWithPicture(label, connect) {
  await connect();
  await connected('P2P Direto / LAN');
  await video(3);
  await closeTab();
  await hostLetsGo(`${label}: the host lets the session go`);
}

// A files-only session of the current viewer (consent given if asked): the host's
// folders are listed in the remote pane, and the session ends.
async function filesOnly() {
  await viewer.page.locator('.qvx-id-digits').first().waitFor({ timeout: 20_000 });
  await viewer.page.locator('.qvx-address-input').fill(hostCode);
  await viewer.page.locator('.qvx-connect-buttons button', { hasText: 'Arquivos' }).click();
  const hostDesktop = path.join(host.info.home, 'Desktop');
  const select = viewer.page.locator('.qvx-fm-pane[data-pane="remote"] .qvx-fm-drive-select');
  const listed = await eventually(async () => {
    const accept = host.page.getByRole('button', { name: 'Aceitar Acesso' });
    if (await accept.isVisible().catch(() => false)) await accept.click().catch(() => undefined);
    const values = await select.locator('option').evaluateAll((options) => options.map((o) => o.value)).catch(() => []);
    return values.includes(hostDesktop) ? true : undefined;
  }, 90_000);
  check('a files-only session lists the host\'s folders', listed === true);
  await closeTab();
  await hostLetsGo('the host lets the files-only session go');
}

async function viewerKilled() {
  const offset = (await logText(host.info.logs)).length;
  const marked = await markOpenConnections('killed');
  check('the host\'s connections to the viewer are known', marked > 0, { marked });
  await killViewer();
  await hostLetsGo('the host lets the killed viewer go');
  // Whatever the host still keeps of the killed viewer goes with its session: no
  // connection to it is left open, not even a failed one.
  const kept = await eventually(async () => ((await openWithTag('killed')).length === 0 ? true : undefined), 60_000);
  check('the host keeps no connection to the killed viewer', kept === true, { open: await openWithTag('killed') });
  // A viewer the host never met: asked for, admitted and shown.
  viewer = third;
  await sessionWithPicture('a new viewer', connectByCode);
  // The killed viewer started again: trusted, admitted and shown.
  viewer = firstViewer;
  await restartViewer();
  await sessionWithPicture('the viewer started again', async () => {
    await hostFoundInLan();
    await connectAgain();
  });
  viewer = third;
  await filesOnly();
  const logs = await hostLogSince(offset);
  const linesWith = (text) => logs.split('\n').filter((l) => l.includes(text)).slice(0, 3);
  for (const text of ['authentication_timeout', 'could not connect to peer']) {
    check(`the host's log has no "${text}"`, !logs.includes(text), { lines: linesWith(text) });
  }
  const sessions = await hostControl.request('captureSessions');
  check('no capture session is left', sessions.length === 0, { sessions });
}

const KILLED = [
  ['the host notes its connections', () => host.page.evaluate(notePeerNegotiations)],
  LAN[0],
  ['video before', () => video(3)],
  ['the viewer killed', viewerKilled],
];

// The viewer asks for the curtain twice before the host has answered the first, then
// ends the session at once: once the host has let the session go, no curtain is left.
async function curtainOnOnEnd() {
  const privacy = viewer.page.getByRole('button', { name: 'Privacidade' });
  await privacy.waitFor({ timeout: 30_000 });
  await privacy.click();
  await privacy.click();
  await viewer.page.getByRole('button', { name: 'Encerrar' }).click();
  const hudGone = await host.page.locator('.qvx-host-hud').waitFor({ state: 'detached', timeout: 30_000 }).then(() => true, () => false);
  check('the host\'s incoming panel goes', hudGone);
  const curtainWindows = () =>
    host.browser.contexts().flatMap((context) => context.pages()).filter((page) => page.url().includes('privacyCurtain')).length;
  const gone = await eventually(async () => ((await host.invoke('is_privacy_curtain_active')) === false && curtainWindows() === 0 ? true : undefined), 30_000);
  check('no curtain is left on the host', gone === true, { active: await host.invoke('is_privacy_curtain_active'), windows: curtainWindows() });
  const state = await host.page.evaluate(() => document.body.innerText.includes('Pexolan — Modo Privacidade Ativo'));
  check('the host\'s own window shows no curtain notice', !state);
}

const CURTAIN = [
  LAN[0],
  ['the picture comes', async () => {
    const shown = await viewer.page
      .waitForFunction(() => (document.querySelector('.qvx-remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 60_000 })
      .then(() => true, () => false);
    check('the viewer shows the host\'s picture', shown);
  }],
  ['curtain on, on, end', curtainOnOnEnd],
];

// ---- over relays ----

// The rendezvous servers every page uses: the broker at its namespace's 127.0.0.1,
// and a closed port for each of the other two kinds.
async function seedRelays(app, relays) {
  const servers = {
    mqtt: [{ url: relays.mqtt, enabled: true }],
    nostr: [{ url: 'ws://127.0.0.1:47191', enabled: true }],
    torrent: [{ url: 'ws://127.0.0.1:47192', enabled: true }],
  };
  await app.page.evaluate((text) => localStorage.setItem('kimbrask_rendezvous_servers_v1', text), JSON.stringify(servers));
  await app.page.reload();
  await app.page.locator('.qvx-id-digits').first().waitFor({ timeout: 60_000 });
}

async function openSettings(app, section) {
  await app.page.getByRole('button', { name: 'Configurações' }).first().click();
  await app.page.locator('.qvx-settings-nav button', { hasText: section }).click();
}

async function closeDialog(app) {
  await app.page.keyboard.press('Escape');
  await app.page.locator('.qvx-settings-nav').waitFor({ state: 'detached', timeout: 10_000 }).catch(() => undefined);
}

async function relaySetUp() {
  const relays = JSON.parse(process.env.PEXOLAN_E2E_RELAYS ?? '{}');
  check('the relays are given', typeof relays.mqtt === 'string' && typeof relays.turn === 'string');
  await seedRelays(host, relays);
  await seedRelays(viewer, relays);
  await openSettings(host, 'Geral e Inicialização');
  const discovery = host.page.getByRole('switch', { name: 'Descoberta automática na rede local (LAN)' });
  if (await discovery.isChecked()) await discovery.click();
  check('the host no longer announces itself in the local network', await eventually(async () => !(await discovery.isChecked()), 10_000));
  await closeDialog(host);

  await openSettings(viewer, 'Rede MQTT e TURN');
  const own = viewer.page.getByRole('switch', { name: 'Usar servidor TURN próprio (Coturn)' });
  if (!(await own.isChecked())) await own.click();
  const body = viewer.page.locator('.qvx-settings-body');
  await body.getByLabel(/URL do servidor TURN/).fill(relays.turn);
  await body.getByLabel('Usuário TURN').fill(relays.username);
  await body.getByLabel('Credencial / Senha').fill(relays.credential);
  const force = body.getByLabel(/Forçar tráfego 100% via relay/);
  if (!(await force.isChecked())) await force.check();
  await viewer.page.getByRole('button', { name: 'Aplicar configurações de rede' }).click();
  await viewer.page.locator('.qvx-settings-nav').waitFor({ state: 'detached', timeout: 10_000 }).catch(() => undefined);

  // The viewer heard the host's announcements before they stopped and keeps the host
  // as a LAN peer until its entry expires; a connect before then goes over the host's
  // LAN room, never over the broker. The run connects once the host's card lost its tag.
  const code = (await host.page.locator('.qvx-id-digits').first().textContent()).replace(/\D/g, '');
  const lanTag = viewer.page.locator(`.qvx-peer-card[data-device-id="${code}"] .qvx-lan-tag`);
  check('the viewer no longer lists the host in the local network', await eventually(async () => (await lanTag.count()) === 0, 60_000));
}

async function overMqtt() {
  const logs = await eventually(async () => {
    const text = await logText(viewer.info.logs);
    // The viewer's own host room joins too: only the join of the host's room counts.
    return text.includes(`Joining room on transport "mqtt" (topic: pexolan-host-v1-${hostCode})`) ? text : undefined;
  }, 10_000);
  check('the viewer joined the host\'s room over "mqtt"', logs !== undefined);
}

// A click where the pointer is: the host's records hold a left press, then its release.
async function clickHere() {
  await hostControl.request('clearInput');
  await viewer.page.mouse.down();
  await viewer.page.mouse.up();
  // SendInput records: type 0 is the mouse; flag 0x2 a left press, 0x4 its release.
  const presses = async () =>
    (await hostControl.request('input')).filter((r) => r.type === 0 && (r.flags & 0x6) !== 0).map((r) => (r.flags & 0x2 ? 'down' : 'up'));
  const buttons = await eventually(async () => ((await presses()).length >= 2 ? presses() : undefined), 10_000);
  check('a click reached the host, down before up', buttons?.join() === 'down,up', { buttons: await presses() });
}

async function oneClick() {
  const [centre] = await pictureToScreen([[640, 360]]);
  await viewer.page.mouse.move(centre.x, centre.y, { steps: 4 });
  await clickHere();
}

const RELAY = [
  ['relay set-up', relaySetUp],
  ['connect over the relay', async () => {
    await connectByCode();
    await connected('TURN Relay');
    await overMqtt();
  }],
  ['video', () => video(5)],
  ['click', oneClick],
];

// The messages the viewer page sent on its payload input channel ("peer_input_v1"),
// counted by the connections' own statistics. The connections are those the page made
// channels on, seen by a script the driver puts in the page before it loads.
// In the page as it is, not by loading it again: a reload asks the page's leave
// question, which the shell and Playwright would both answer (the second answer throws
// outside any step), and the shell refuses it as a close of the main window.
async function watchViewerChannels() {
  const watch = () => {
    if (window.__e2eConnections !== undefined) return;
    const connections = (window.__e2eConnections = new Set());
    const make = RTCPeerConnection.prototype.createDataChannel;
    RTCPeerConnection.prototype.createDataChannel = function (...args) {
      connections.add(this);
      return make.apply(this, args);
    };
  };
  await viewer.page.addInitScript(watch);
  await viewer.page.evaluate(watch);
}

const payloadInputSent = () =>
  viewer.page.evaluate(async () => {
    let sent = 0;
    for (const connection of window.__e2eConnections ?? []) {
      if (connection.connectionState === 'closed') continue;
      const stats = await connection.getStats();
      stats.forEach((entry) => {
        if (entry.type === 'data-channel' && entry.label === 'peer_input_v1') sent += entry.messagesSent ?? 0;
      });
    }
    return sent;
  });

const FALLBACK = [
  ['watch the viewer\'s channels', watchViewerChannels],
  ['connect by code', async () => {
    await connectByCode();
    await connected('P2P Direto / LAN');
  }],
  ['video', async () => {
    await video(5);
    const logs = await logText(host.info.logs);
    check('the host observed JPEG payloads', /Observed native video payload[^\n]*libjpeg-turbo\/JPEG/.test(logs));
    check('no native H.264 stream', !logs.includes('Native H.264 stream active for controller'));
  }],
  ['sound', sound],
  ['click over the payload channel', async () => {
    const [centre] = await pictureToScreen([[640, 360]]);
    await viewer.page.mouse.move(centre.x, centre.y, { steps: 4 });
    const before = await payloadInputSent();
    await clickHere();
    const after = await payloadInputSent();
    check('the press and the release went over the payload input channel', after - before >= 2, { before, after });
  }],
];

// ---- measured runs ----

// The bare pages of the baselines, each in a window beside its application's.
const bare = {};
const BARE_LAN = { native: true, glass: 'glass to glass, native route', pointer: 'pointer to host input, native route' };
const BARE_FALLBACK = { native: false, glass: 'glass to glass, JPEG route', pointer: 'pointer to host input, payload channel' };

function benchSteps(kind) {
  const picture = async () => {
    const shown = await viewer.page
      .waitForFunction(() => (document.querySelector('.qvx-remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 60_000 })
      .then(() => true, () => false);
    check('the viewer shows the host\'s picture', shown);
    // The route settles (the native receiver verified, the browser's video retired).
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const logs = await logText(host.info.logs);
    if (kind.native) check('the host says its native H.264 stream is active', logs.includes('Native H.264 stream active for controller'));
    else check('no native H.264 stream', !logs.includes('Native H.264 stream active for controller'));
  };
  return [
    ['connect by code', async () => {
      // The viewer's page notes its peer connections from its start, the host's its
      // senders from now on (for the receiver's and the sender's counters).
      await viewer.page.addInitScript(notePeerConnections);
      await viewer.reload();
      await viewer.page.locator('.qvx-id-digits').first().waitFor({ timeout: 60_000 });
      await host.page.evaluate(noteSenders);
      await connectByCode();
      await connected('P2P Direto / LAN');
      await picture();
    }],
    ['bare pages', async () => {
      bare.viewer = await barePage(viewer, { left: 1920, top: 0, width: 1900, height: 1040 });
      bare.host = await barePage(host, { left: 3160, top: 0, width: 600, height: 400 });
    }],
    ['glass to glass', () => glassToGlass({ host, viewer, hostControl, bare: bare.viewer, bareHost: kind.native ? undefined : bare.host, figure: kind.glass })],
    ['pointer to host input', () =>
      pointerToHost({ viewer, hostControl, viewerBare: bare.viewer, hostBare: bare.host, pictureToScreen, figure: kind.pointer })],
    ['bare pages closed', async () => {
      await bare.viewer.close();
      await bare.host.close();
    }],
    ['CPU and RSS', () =>
      cpuAndMemory({
        apps: { host: { control: hostControl }, viewer: { control: viewerControl } },
        figure: `CPU and RSS, ${kind.native ? 'native' : 'JPEG'} route`,
      })],
  ];
}

// ---- the host on its own X server ----

// The keys of a Brazilian ABNT2 keyboard as the viewer's browser reports them: each
// character its key (code, key value, key code), Shift held for the signs above a key,
// and a dead key ahead of an accented letter (the browser gives "Dead" for the dead
// key and the composed letter for the key after it).
const SHIFT = { code: 'ShiftLeft', key: 'Shift', keyCode: 16 };
const ABNT2 = {
  ' ': { code: 'Space', key: ' ', keyCode: 32 },
  '/': { code: 'IntlRo', key: '/', keyCode: 0xc1 },
  '?': { code: 'IntlRo', key: '?', keyCode: 0xc1, shift: true },
  '<': { code: 'Comma', key: '<', keyCode: 0xbc, shift: true },
  '>': { code: 'Period', key: '>', keyCode: 0xbe, shift: true },
  '[': { code: 'BracketRight', key: '[', keyCode: 0xdd },
  ']': { code: 'Backslash', key: ']', keyCode: 0xdc },
  'ç': { code: 'Semicolon', key: 'ç', keyCode: 0xba },
  'ã': { code: 'KeyA', key: 'ã', keyCode: 65, dead: { code: 'Quote', key: 'Dead', keyCode: 0xde } },
  'é': { code: 'KeyE', key: 'é', keyCode: 69, dead: { code: 'BracketLeft', key: 'Dead', keyCode: 0xdb } },
  '\n': { code: 'Enter', key: 'Enter', keyCode: 13, text: '\r' },
};
function abnt2Key(c) {
  if (ABNT2[c]) return ABNT2[c];
  if (/^[a-z]$/.test(c)) return { code: `Key${c.toUpperCase()}`, key: c, keyCode: c.toUpperCase().charCodeAt(0) };
  if (/^[0-9]$/.test(c)) return { code: `Digit${c}`, key: c, keyCode: c.charCodeAt(0) };
  throw new Error(`no ABNT2 key for ${JSON.stringify(c)}`);
}

// Presses and lets go of keys in the page through DevTools' key events (as the
// browser's own keyboard input would), the text of `text` on a Brazilian keyboard.
async function typeOnAbnt2(page, text) {
  const session = await page.context().newCDPSession(page);
  const send = async ({ code, key, keyCode, text: typed }, down, modifiers) => {
    const value = typed ?? (key.length === 1 ? key : undefined);
    await session.send('Input.dispatchKeyEvent', {
      type: down ? (value === undefined ? 'rawKeyDown' : 'keyDown') : 'keyUp',
      code,
      key,
      windowsVirtualKeyCode: keyCode,
      modifiers,
      ...(down && value !== undefined ? { text: value, unmodifiedText: value } : {}),
    });
  };
  try {
    for (const c of text) {
      const k = abnt2Key(c);
      if (k.dead) {
        await send(k.dead, true, 0);
        await send(k.dead, false, 0);
      }
      if (k.shift) await send(SHIFT, true, 8);
      await send(k, true, k.shift ? 8 : 0);
      await send(k, false, k.shift ? 8 : 0);
      if (k.shift) await send(SHIFT, false, 0);
    }
  } finally {
    await session.detach();
  }
}

// A program run on the host's X display, outside every namespace (the display's
// socket file is the way in); what it printed.
function onHostDisplay(argv, extra = {}) {
  return runProgram(argv, { env: { ...process.env, DISPLAY: host.info.display, ...extra } });
}

const TYPED = 'echo ação/é? <x> [1]';

// An xterm on the host's screen, focused, whose shell writes what it reads to a file:
// the line the viewer types reaches that file byte for byte once Enter is pressed.
async function xtermTyping() {
  const folder = path.join(host.info.home, 'xterm');
  await mkdir(folder, { recursive: true });
  const typed = path.join(folder, 'typed.txt');
  const windowFile = path.join(folder, 'window');
  const shell = `echo "$WINDOWID" > '${windowFile}'; exec cat > '${typed}'`;
  const xterm = spawn('xterm', ['-title', 'pexolan-typed', '-geometry', '80x10+100+100', '-e', 'sh', '-c', shell], {
    env: { ...process.env, DISPLAY: host.info.display, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    stdio: 'ignore',
  });
  try {
    const window = await eventually(async () => (await readFile(windowFile, 'utf8').catch(() => '')).trim() || undefined, 30_000);
    check('the xterm\'s shell runs', window !== undefined);
    const id = Number(window);
    // The xterm is the active window of the host's screen: the keys go to it.
    const active = await eventually(async () => {
      await onHostDisplay(['wmctrl', '-i', '-a', `0x${id.toString(16)}`]);
      const shown = await onHostDisplay(['xprop', '-root', '_NET_ACTIVE_WINDOW']);
      const at = /# (0x[0-9a-f]+)/.exec(shown.stdout.toString())?.[1];
      return at !== undefined && Number(at) === id ? true : undefined;
    }, 20_000);
    check('the xterm is the host\'s active window', active === true);
    // The viewer's keys reach the host while its pointer is on the picture.
    const box = await viewer.page.locator('.qvx-remote-video').boundingBox();
    await viewer.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 4 });
    await typeOnAbnt2(viewer.page, `${TYPED}\n`);
    const expected = Buffer.from(`${TYPED}\n`, 'utf8');
    const got = await eventually(async () => {
      const bytes = await readFile(typed).catch(() => Buffer.alloc(0));
      return bytes.includes(0x0a) ? bytes : undefined;
    }, 20_000);
    const received = got ?? (await readFile(typed).catch(() => Buffer.alloc(0)));
    check('the host\'s xterm received the Brazilian line byte for byte', received.equals(expected), {
      received: received.toString('utf8'),
      bytes: received.toString('hex'),
      expected: expected.toString('hex'),
    });
  } finally {
    xterm.kill();
  }
}

// A sox process on the host's sound server plays the tone.
function soxTone() {
  let player;
  return {
    start: async () => {
      const env = Object.fromEntries(JSON.parse(process.env.PEXOLAN_E2E_PULSE ?? '[]').map((v) => [v.slice(0, v.indexOf('=')), v.slice(v.indexOf('=') + 1)]));
      player = spawn('sox', ['-q', '-r', '48000', '-c', '2', '-n', '-t', 'pulseaudio', 'default', 'synth', '120', 'sine', String(TONE.frequency), 'vol', String(TONE.amplitude)], {
        env: { ...process.env, ...env },
        stdio: 'ignore',
      });
    },
    stop: async () => {
      player?.kill();
    },
  };
}

const X_DESKTOP = [
  LAN[0],
  ['2 the host\'s screen', async () => {
    const logs = await logText(host.info.logs);
    check('the host shares its X server and its sound server', logs.includes('Desktop: the X server at') && logs.includes('Audio: the sound server'), {
      lines: logs.split('\n').filter((l) => /Desktop: |Audio: /.test(l)),
    });
    await viewer.page.locator('.qvx-remote-video').waitFor({ timeout: 60_000 });
    const showing = await viewer.page
      .waitForFunction(() => (document.querySelector('.qvx-remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 60_000 })
      .then(() => true, () => false);
    check('the viewer shows the host\'s picture', showing);
  }],
  ['3 keys into the host\'s xterm', xtermTyping],
  ['4 the host\'s tone', () => sound(soxTone())],
  LAN.at(-1),
];

// The host's window goes beside the simulated monitor (its X screen is wider), so
// what the viewer sees of the host is the painted picture and not the host's own
// window over it.
async function moveWindow(app, bounds) {
  const session = await app.page.context().newCDPSession(app.page);
  const { windowId } = await session.send('Browser.getWindowForTarget');
  await session.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'normal' } });
  await session.send('Browser.setWindowBounds', { windowId, bounds });
  await session.detach();
}
if (BENCH) {
  await moveWindow(host, { left: WIDTH + 10, top: 0, width: 1220, height: 780 });
  // The viewer's window as large as its half of the screen.
  await moveWindow(viewer, { left: 0, top: 0, width: 1900, height: 1040 });
} else {
  await moveWindow(host, { left: WIDTH + 10, top: 0, width: 1900 - WIDTH - 10, height: 1040 });
}

// The monitor has its size before any capture starts; both users have a desktop folder.
// (The X server's screen is the host's own: nothing to size.)
if (RUN !== 'x-desktop') await hostControl.request('monitor', { width: WIDTH, height: HEIGHT });
for (const app of driven) await mkdir(path.join(app.info.home, 'Desktop'), { recursive: true });
const runs = { restarts: RESTARTS, killed: KILLED, vanish: VANISH, withdraw: WITHDRAW, soak: SOAK_RUN, delay: DELAY, lan: LAN, rejoin: REJOIN, faults: FAULTS, 'long-outage': LONG_OUTAGE, relay: RELAY, fallback: FALLBACK, curtain: CURTAIN, 'x-desktop': X_DESKTOP };
if (RUN === 'bench-lan') runs[RUN] = benchSteps(BARE_LAN);
if (RUN === 'bench-fallback') runs[RUN] = benchSteps(BARE_FALLBACK);
const ok = await checks.steps(runs[RUN]);
hostControl.close();
viewerControl.close();
await Promise.all([...driven].map((app) => app.close()));
await stopRestarted();
process.exit(ok ? 0 : 1);
