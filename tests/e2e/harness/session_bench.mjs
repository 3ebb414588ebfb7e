// The measured steps of one remote session between two applications, each figure
// against a baseline taken in the same run and the same browsers:
// - glass to glass: a stamped frame's paint on the host (its CLOCK_REALTIME) to its
//   presentation in the viewer's page (performance.timeOrigin + the presentation time
//   of requestVideoFrameCallback, put on the wall clock the instances share), against
//   a second native route of the same capture session, offered through the host
//   page's `create_native_video_offer` and answered by a bare page in the viewer's
//   browser that only shows it, with the share of the painted frames each page
//   showed at all (at least 80 % is the target); on the JPEG route, against a bare
//   pair of pages doing the route's work on the same images (the capture session's
//   JPEG images from the loopback video socket, decoded by ImageDecoder, written to a
//   track generator and sent over a bare RTCPeerConnection to a bare page in the
//   viewer's browser, with the session receiver's settings), with what the route adds
//   to the native route's figure of the same run;
// - pointer to host input: a pointer move's event in the viewer's page to the
//   SendInput record of the host's machine, against a bare RTCDataChannel one way
//   between bare pages of the two browsers, fed by the same kind of events;
// - CPU and RSS of each application and its Chromium, summed over the process tree.
// Each figure is printed with its ratio to the baseline and the target, with the
// load; every figure also goes as a JSON line to PEXOLAN_BENCH_RESULTS when given
// (the JPEG run finds the native run's glass to glass there).
import { once } from 'node:events';
import { appendFile, readFile, readdir, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { cpus, loadavg } from 'node:os';

export const MONITOR = { width: 1920, height: 1080 };
const FRAMES = 600;
const RATE = 60;
const MOVES = 2000;
const MOVE_RATE = 250;
const MOVE_ROUNDS = 4;
const LOAD_SECONDS = 60;
const RESULTS = process.env.PEXOLAN_BENCH_RESULTS;
const TARGETS = {
  'glass to glass, native route': 1.1,
  'glass to glass, JPEG route': 1.2,
  'pointer to host input, native route': 1.5,
  'pointer to host input, payload channel': 2.5,
};

export function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(1)} ms` : 'n/a');
const summary = (values) => ({ count: values.length, median: quantile(values, 0.5), p99: quantile(values, 0.99) });
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

async function record(entry) {
  if (RESULTS === undefined) return;
  await appendFile(RESULTS, `${JSON.stringify({ ...entry, load: loadavg() })}\n`);
}

async function baselineFromResults(name) {
  if (RESULTS === undefined) return undefined;
  const text = await readFile(RESULTS, 'utf8').catch(() => '');
  const lines = text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
  return lines.reverse().find((entry) => entry.figure === name);
}

// One figure against its baseline: both summaries, the ratios of the medians and
// the p99s, and whether the median's ratio is within the target.
async function report(figure, measured, baseline, details = {}) {
  const target = TARGETS[figure];
  const ratio = measured.median / baseline.median;
  const p99Ratio = measured.p99 / baseline.p99;
  console.log(`${figure}: median ${ms(measured.median)}, p99 ${ms(measured.p99)} over ${measured.count}`);
  console.log(`  baseline (${baseline.name}): median ${ms(baseline.median)}, p99 ${ms(baseline.p99)} over ${baseline.count}`);
  console.log(
    `  ratio of medians ${ratio.toFixed(2)}, of p99s ${p99Ratio.toFixed(2)} (target at most ${target}x: ${ratio <= target ? 'met' : 'NOT MET'})` +
      `; load ${load()} on ${cpus().length} cores`,
  );
  for (const [name, value] of Object.entries(details)) console.log(`  ${name}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  await record({ figure, measured, baseline, ratio, p99Ratio, target, details });
}

// ---- pages of their own ----

// A blank page in a window of its own in the application's browser (a tab of the
// main window would hide the main page, and a hidden page presents no frames). It
// comes from http://127.0.0.1 of the application's namespace, the link's port, where
// the harness serves it: a secure context, as the application's own page is, so that
// it has the same browser interfaces.
export async function barePage(app, bounds) {
  await rm(app.info.link.socket, { force: true });
  const server = createServer((_request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><meta charset="utf-8"><title>bench</title><body></body>');
  });
  server.listen(app.info.link.socket);
  await once(server, 'listening');
  const context = app.page.context();
  const cdp = await app.browser.newBrowserCDPSession();
  const opened = context.waitForEvent('page', { timeout: 30_000 });
  await cdp.send('Target.createTarget', { url: `http://127.0.0.1:${app.info.link.port}/`, newWindow: true });
  const page = await opened;
  await cdp.detach();
  await page.waitForLoadState('load');
  page.on('close', () => server.close());
  const session = await context.newCDPSession(page);
  const { windowId } = await session.send('Browser.getWindowForTarget');
  await session.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'normal' } });
  await session.send('Browser.setWindowBounds', { windowId, bounds });
  await session.detach();
  await page.evaluate(() => {
    document.body.style.cssText = 'margin:0;background:#000;overflow:hidden';
    // A connection's local description once its candidates are gathered (at most 5 s).
    window.__benchGathered = (pc) =>
      new Promise((resolve) => {
        const done = () => resolve(pc.localDescription.sdp);
        if (pc.iceGatheringState === 'complete') done();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
        setTimeout(done, 5000);
      });
  });
  return page;
}

// Runs in a page: how far its clock (performance.timeOrigin + now()) is ahead of the
// wall clock, read at the moments Date.now() steps to its next millisecond. A page's
// origin is taken once, so the wall clock's own adjustments since then stand between
// pages made at other times.
function wallClockOffset() {
  const offsets = [];
  for (let k = 0; k < 20; k += 1) {
    const start = Date.now();
    let now = start;
    while (now === start) now = Date.now();
    offsets.push(performance.timeOrigin + performance.now() - now);
  }
  offsets.sort((a, b) => a - b);
  return offsets[Math.floor(offsets.length / 2)];
}

// An init script of the viewer's page: every peer connection it makes is noted
// (weakly), so that the bench reads the session's receiver counters.
export function notePeerConnections() {
  const Native = window.RTCPeerConnection;
  const made = [];
  window.__benchPcs = made;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      made.push(new WeakRef(this));
    }
  };
}

// Runs in the host's page before the session: every peer connection that gets a
// track and every sender whose track is replaced from now on is noted (weakly), so
// that the bench reads the counters of the page's own video sender.
export function noteSenders() {
  const noted = (window.__benchSenders ??= []);
  for (const name of ['addTrack', 'addTransceiver']) {
    const original = RTCPeerConnection.prototype[name];
    RTCPeerConnection.prototype[name] = function noting(...args) {
      noted.push(new WeakRef(this));
      return original.apply(this, args);
    };
  }
  const replace = RTCRtpSender.prototype.replaceTrack;
  RTCRtpSender.prototype.replaceTrack = function noting(...args) {
    noted.push(new WeakRef(this));
    return replace.apply(this, args);
  };
}

// Runs in a page: the counters of the first video stream that moves frames one way
// ("inbound-rtp": decoded, "outbound-rtp": encoded), of the connections and senders
// the page noted in `list` (window.__benchPcs or window.__benchSenders).
async function videoCounters([list, type]) {
  const keys = {
    'inbound-rtp': ['framesReceived', 'framesDecoded', 'framesDropped', 'totalDecodeTime', 'jitterBufferDelay', 'jitterBufferEmittedCount', 'packetsLost', 'nackCount', 'pliCount', 'freezeCount'],
    'outbound-rtp': ['framesEncoded', 'framesSent', 'totalEncodeTime', 'totalPacketSendDelay', 'packetsSent', 'qpSum'],
  }[type];
  const moved = type === 'inbound-rtp' ? 'framesDecoded' : 'framesEncoded';
  for (const ref of window[list] ?? []) {
    const holder = ref.deref();
    if (holder === undefined || holder.connectionState === 'closed') continue;
    const report = [...(await holder.getStats()).values()];
    const r = report.find((x) => x.type === type && x.kind === 'video' && x[moved] > 0);
    if (r === undefined) continue;
    const source = report.find((x) => x.type === 'media-source' && x.kind === 'video') ?? {};
    return {
      at: performance.now(),
      codec: report.find((x) => x.id === r.codecId)?.mimeType ?? '?',
      size: `${r.frameWidth}x${r.frameHeight}`,
      limitation: r.qualityLimitationReason,
      sourceFrames: source.frames ?? 0,
      ...Object.fromEntries(keys.map((k) => [k, r[k] ?? 0])),
    };
  }
  return null;
}
const receiverCounters = (page) => page.evaluate(videoCounters, ['__benchPcs', 'inbound-rtp']);
const senderCounters = (page) => page.evaluate(videoCounters, ['__benchSenders', 'outbound-rtp']);

function senderSummary(before, after) {
  if (before === null || after === null) return 'no encoding sender found';
  const d = (k) => after[k] - before[k];
  const seconds = d('at') / 1000;
  return (
    `${after.codec} ${after.size}, ${(d('sourceFrames') / seconds).toFixed(1)} frames/s in, ${(d('framesEncoded') / seconds).toFixed(1)} encoded, ` +
    `encode ${ms((d('totalEncodeTime') * 1000) / d('framesEncoded'))} a frame, packet send delay ${ms((d('totalPacketSendDelay') * 1000) / d('packetsSent'))}, ` +
    `limited by ${after.limitation}`
  );
}

function receiverSummary(before, after) {
  if (before === null || after === null) return 'no decoding receiver found';
  const d = Object.fromEntries(Object.keys(after).filter((k) => typeof after[k] === 'number').map((k) => [k, after[k] - before[k]]));
  const seconds = d.at / 1000;
  return (
    `${after.codec}, ${(d.framesReceived / seconds).toFixed(1)} frames/s received, ${(d.framesDecoded / seconds).toFixed(1)} decoded, ${d.framesDropped} dropped, ` +
    `decode ${ms((d.totalDecodeTime * 1000) / d.framesDecoded)} a frame, jitter buffer ${ms((d.jitterBufferDelay * 1000) / d.jitterBufferEmittedCount)}, ` +
    `${d.packetsLost} packets lost, ${d.nackCount} NACKs, ${d.pliCount} PLIs, ${d.freezeCount} freezes`
  );
}

// ---- glass to glass ----

// Runs in a page: reads the stamp of every frame the video presents with its
// presentation and receive times. Only the strip of blocks along the top edge is
// copied out of the frame, in the frame's own format (drawing the whole frame on a
// canvas to read it takes longer than a frame lasts).
function watchStamps([selector, monitorWidth]) {
  const video = document.querySelector(selector);
  if (!video) throw new Error(`no ${selector}`);
  const frames = [];
  let watching = true;
  const even = (n) => Math.max(2, 2 * Math.ceil(n / 2));
  // The brightness (0 to 255) at the blocks' centres of the frame's strip.
  async function strip(frame) {
    const { x: left, y: top, width, height } = frame.visibleRect;
    const block = (32 * width) / monitorWidth;
    const rect = { x: left, y: top, width: Math.min(width, even(16 * block)), height: Math.min(height, even(block)) };
    const bytes = new Uint8Array(frame.allocationSize({ rect }));
    const [plane] = await frame.copyTo(bytes, { rect });
    const packed = /^(RGB|BGR)/.test(frame.format);
    const y = Math.floor(block / 2);
    return Array.from({ length: 16 }, (_, i) => {
      const x = Math.floor(i * block + block / 2);
      if (!packed) return bytes[plane.offset + y * plane.stride + x];
      const at = plane.offset + y * plane.stride + x * 4;
      return (bytes[at] + bytes[at + 1] + bytes[at + 2]) / 3;
    });
  }
  const onFrame = (_now, meta) => {
    if (!watching) return;
    video.requestVideoFrameCallback(onFrame);
    const began = performance.now();
    let frame;
    try {
      frame = new VideoFrame(video);
    } catch {
      return;
    }
    const width = frame.visibleRect.width;
    const height = frame.visibleRect.height;
    strip(frame).then(
      (levels) => {
        frame.close();
        // A block between black and white is a picture in change, not a stamp.
        const clean = levels.every((v) => v < 70 || v > 180);
        const stamp = levels.reduce((n, v) => n * 2 + (v > 128 ? 1 : 0), 0);
        frames.push({
          stamp,
          clean,
          width,
          height,
          presentedMs: performance.timeOrigin + meta.presentationTime,
          receivedMs: typeof meta.receiveTime === 'number' ? performance.timeOrigin + meta.receiveTime : null,
          readMs: performance.now() - began,
          presentedFrames: meta.presentedFrames,
        });
      },
      () => frame.close(),
    );
  };
  video.requestVideoFrameCallback(onFrame);
  window.__benchStamps = () => {
    watching = false;
    return frames;
  };
}

// For each painted frame, the first clean presentation of its stamp (the page's times
// put on the wall clock by its offset).
function glassTimes(paints, read, offset) {
  // Read in order of presentation (the reads end out of order).
  const frames = [...read].sort((a, b) => a.presentedMs - b.presentedMs);
  const first = new Map();
  for (const f of frames) {
    if (!f.clean || first.has(f.stamp)) continue;
    first.set(f.stamp, { ...f, presentedMs: f.presentedMs - offset, receivedMs: f.receivedMs === null ? null : f.receivedMs - offset });
  }
  const latencies = [];
  const network = [];
  const viewerSide = [];
  const sizes = new Set();
  for (const p of paints) {
    const f = first.get(p.frame);
    if (f === undefined) continue;
    const painted = p.realtimeNs / 1e6;
    latencies.push(f.presentedMs - painted);
    sizes.add(`${f.width}x${f.height}`);
    if (f.receivedMs !== null) {
      network.push(f.receivedMs - painted);
      viewerSide.push(f.presentedMs - f.receivedMs);
    }
  }
  const painted = new Set(paints.map((p) => p.frame));
  const shown = (list) => new Set(list.filter((f) => painted.has(f.stamp)).map((f) => f.stamp)).size;
  const reads = frames.map((f) => f.readMs);
  const skipped = frames.length > 1 ? frames.at(-1).presentedFrames - frames[0].presentedFrames + 1 - frames.length : 0;
  const presented = `${frames.length} callbacks (${skipped} presented frames between them missed, reading ${ms(quantile(reads, 0.5))} a frame), ` +
    `${frames.filter((f) => f.clean).length} of them clean; ` +
    `${shown(frames.filter((f) => f.clean))} painted stamps read clean, ${shown(frames)} read at all`;
  return { latencies, network, viewerSide, sizes: [...sizes], presented, shown: shown(frames) };
}

// How many of the painted frames the page showed at all, against the target share.
const SHOWN_TARGET = 0.8;
function shownShare(shown, painted) {
  const share = painted > 0 ? shown / painted : 0;
  return `${shown} of ${painted} (${(share * 100).toFixed(1)} %; target at least ${SHOWN_TARGET * 100} %: ${share >= SHOWN_TARGET ? 'met' : 'NOT MET'})`;
}

// The video element of a bare page that shows a bench route, as large as the
// session's picture.
function showBenchVideo(page, box) {
  return page.evaluate(([width, height]) => {
    const video = document.createElement('video');
    video.className = 'bench-video';
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.style.cssText = `width:${width}px;height:${height}px;object-fit:contain;display:block;background:#000`;
    document.body.appendChild(video);
  }, [box.width, box.height]);
}

// The bench's own native route on the host's capture session, answered in `page`.
async function openBareRoute({ host, hostControl, page, box }) {
  const sessions = (await hostControl.request('captureSessions')).filter((id) => id !== 'default');
  if (sessions.length !== 1) throw new Error(`expected one capture session, found ${JSON.stringify(sessions)}`);
  const sessionId = sessions[0];
  const feedbackToken = await hostControl.request('captureToken', { id: sessionId });
  const id = `bench-${Date.now().toString(36)}`;
  const signals = [];
  await host.listen('native-video-signal', (itemsText) => {
    for (const item of JSON.parse(itemsText)) if (item.id === id) signals.push(item);
  });
  await showBenchVideo(page, box);
  await page.evaluate(() => {
    window.__benchCandidates = [];
    const pc = new RTCPeerConnection();
    window.__benchRoute = pc;
    window.__benchPcs = [new WeakRef(pc)];
    pc.onicecandidate = (e) => {
      if (e.candidate !== null) window.__benchCandidates.push(e.candidate.toJSON());
    };
    pc.ontrack = (e) => {
      if (e.track.kind === 'video') document.querySelector('.bench-video').srcObject = new MediaStream([e.track]);
    };
  });
  const offer = await host.invoke('create_native_video_offer', {
    id,
    sessionId,
    feedbackToken,
    streamId: 'bench-0',
    trackId: 'bench-track',
    bitrate: 16_000_000,
    iceServers: [],
    relayOnly: false,
  });
  const answer = await page.evaluate(async (sdp) => {
    const pc = window.__benchRoute;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  }, offer);
  await host.invoke('answer_native_video', { id, feedbackToken, sdp: answer });
  let sent = 0;
  let applied = 0;
  const deadline = Date.now() + 20_000;
  for (;;) {
    const candidates = await page.evaluate(() => window.__benchCandidates);
    for (const candidate of candidates.slice(sent)) await host.invoke('add_native_video_ice', { id, feedbackToken, candidate });
    sent = candidates.length;
    for (const s of signals.slice(applied)) {
      if (s.kind === 'failed') throw new Error(`the bench route failed: ${s.reason}`);
      if (s.kind === 'ice') await page.evaluate((c) => window.__benchRoute.addIceCandidate(c), s.candidate);
    }
    applied = signals.length;
    const width = await page.evaluate(() => document.querySelector('.bench-video').videoWidth);
    if (width > 0) break;
    if (Date.now() > deadline) throw new Error('the bench route shows no picture');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    close: async () => {
      await host.invoke('close_native_video', { id, feedbackToken }).catch(() => undefined);
      await page.evaluate(() => window.__benchRoute.close()).catch(() => undefined);
    },
  };
}

// The receiver settings, the negotiated codec and the video bitrate bounds of the
// session's own connection in the viewer's page, for the bare pair of the JPEG route.
async function sessionVideoSettings(viewer) {
  return viewer.page.evaluate(async () => {
    for (const ref of window.__benchPcs ?? []) {
      const pc = ref.deref();
      if (pc === undefined || pc.connectionState !== 'connected') continue;
      const receiver = pc.getReceivers().find((r) => r.track?.kind === 'video' && r.track.readyState === 'live');
      if (receiver === undefined) continue;
      const report = [...(await pc.getStats()).values()];
      const inbound = report.find((x) => x.type === 'inbound-rtp' && x.kind === 'video' && x.framesDecoded > 0);
      if (inbound === undefined) continue;
      const codec = report.find((x) => x.id === inbound.codecId);
      const video = (pc.remoteDescription?.sdp ?? '').split(/\r\n(?=m=)/).find((m) => m.startsWith('m=video')) ?? '';
      const bounds = (codec?.sdpFmtpLine ?? '').split(';').filter((p) => p.startsWith('x-google-'));
      const bitrates = {
        fmtp: bounds.length === 0 ? null : bounds.join(';'),
        bandwidth: video.split('\r\n').filter((line) => line.startsWith('b=')),
      };
      return {
        jitterBufferTarget: receiver.jitterBufferTarget ?? null,
        playoutDelayHint: receiver.playoutDelayHint ?? null,
        codec: { mimeType: codec?.mimeType ?? '', sdpFmtpLine: codec?.sdpFmtpLine ?? '' },
        bitrates,
      };
    }
    throw new Error("no receiving video connection in the viewer's page");
  });
}

// The bare pair of the JPEG route: a bare page in the host's browser reads the same
// capture session's JPEG images from the loopback video socket, decodes each with
// ImageDecoder, writes it to a track generator and sends that track over a bare
// RTCPeerConnection to `page` in the viewer's browser, which only shows it with the
// session's own receiver settings, codec and bitrate bounds.
async function openBareJpegPair({ host, hostControl, viewer, sender, page, box }) {
  const sessions = (await hostControl.request('captureSessions')).filter((id) => id !== 'default');
  if (sessions.length !== 1) throw new Error(`expected one capture session, found ${JSON.stringify(sessions)}`);
  const socket = { port: await host.invoke('get_video_ws_port'), credential: `${await host.invoke('get_video_ws_token')}:${sessions[0]}` };
  const settings = await sessionVideoSettings(viewer);
  await sender.evaluate(async ({ port, credential }) => {
    const generator = new MediaStreamTrackGenerator({ kind: 'video' });
    generator.contentHint = 'detail';
    const writer = generator.writable.getWriter();
    window.__benchDecoded = 0;
    // The newest image waits while one decodes; an older waiting one is passed over,
    // as a page showing the latest picture does.
    let waiting = null;
    let decoding = false;
    const decodeNext = async () => {
      decoding = true;
      while (waiting !== null) {
        const bytes = waiting;
        waiting = null;
        const decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg', colorSpaceConversion: 'none' });
        try {
          const { image } = await decoder.decode({ frameIndex: 0 });
          const frame = new VideoFrame(image, { timestamp: Math.round(performance.now() * 1000) });
          image.close();
          await writer.write(frame);
          window.__benchDecoded += 1;
        } finally {
          decoder.close();
        }
      }
      decoding = false;
    };
    await new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}`);
      ws.binaryType = 'arraybuffer';
      window.__benchSocket = ws;
      ws.onopen = () => ws.send(credential);
      ws.onclose = () => reject(new Error('the video socket closed'));
      ws.onmessage = (event) => {
        if (event.data === 'auth-ok') return resolve();
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength <= 4) return;
        // JPEG images only: the route's H.264 packets start with "KBNV".
        const head = new Uint8Array(event.data, 0, 2);
        if (head[0] !== 0xff || head[1] !== 0xd8) return;
        waiting = event.data;
        if (!decoding) decodeNext().catch((error) => console.error('bench JPEG pair', error));
      };
    });
    const pc = new RTCPeerConnection();
    window.__benchPairPc = pc;
    window.__benchSenders = [new WeakRef(pc)];
    pc.addTrack(generator, new MediaStream([generator]));
  }, socket);
  await showBenchVideo(page, box);
  const offer = await sender.evaluate(async ({ codec, bitrates }) => {
    const pc = window.__benchPairPc;
    const [transceiver] = pc.getTransceivers();
    const codecs = RTCRtpSender.getCapabilities('video').codecs;
    // The codec's own parameters, without the bitrate bounds the session's rewrite added.
    const own = (line) => (line ?? '').split(';').filter((p) => p !== '' && !p.startsWith('x-google-')).sort().join(';');
    const same = codecs.filter((c) => c.mimeType.toLowerCase() === codec.mimeType.toLowerCase() && own(c.sdpFmtpLine) === own(codec.sdpFmtpLine));
    if (same.length === 0) throw new Error(`the bare sender lacks the session's codec ${codec.mimeType} ${codec.sdpFmtpLine}`);
    transceiver.setCodecPreferences([...same, ...codecs.filter((c) => !same.includes(c))]);
    await pc.setLocalDescription(await pc.createOffer());
    const sdp = await window.__benchGathered(pc);
    // The session's video bandwidth lines and bitrate bounds, these on the preferred
    // codec's parameters.
    return sdp.split(/\r\n(?=m=)/).map((section) => {
      if (!section.startsWith('m=video')) return section;
      const lines = section.split('\r\n');
      const pt = lines[0].split(' ')[3];
      const fmtp = lines.findIndex((line) => line.startsWith(`a=fmtp:${pt} `));
      if (bitrates.fmtp !== null) {
        if (fmtp === -1) lines.splice(lines.length - 1, 0, `a=fmtp:${pt} ${bitrates.fmtp}`);
        else lines[fmtp] += `;${bitrates.fmtp}`;
      }
      lines.splice(lines.findIndex((line) => line.startsWith('a=')), 0, ...bitrates.bandwidth);
      return lines.join('\r\n');
    }).join('\r\n');
  }, settings);
  const answer = await page.evaluate(async ({ sdp, jitterBufferTarget, playoutDelayHint }) => {
    const pc = new RTCPeerConnection();
    window.__benchRoute = pc;
    window.__benchPcs = [new WeakRef(pc)];
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      if (jitterBufferTarget !== null) e.receiver.jitterBufferTarget = jitterBufferTarget;
      if (playoutDelayHint !== null) e.receiver.playoutDelayHint = playoutDelayHint;
      document.querySelector('.bench-video').srcObject = new MediaStream([e.track]);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return window.__benchGathered(pc);
  }, { sdp: offer, jitterBufferTarget: settings.jitterBufferTarget, playoutDelayHint: settings.playoutDelayHint });
  await sender.evaluate((sdp) => window.__benchPairPc.setRemoteDescription({ type: 'answer', sdp }), answer);
  await page.waitForFunction(() => document.querySelector('.bench-video').videoWidth > 0, null, { timeout: 20_000 })
    .catch(() => { throw new Error('the bare JPEG pair shows no picture'); });
  return {
    settings,
    close: async () => {
      await sender.evaluate(() => {
        window.__benchSocket.onclose = null;
        window.__benchSocket.close();
        window.__benchPairPc.close();
      }).catch(() => undefined);
      await page.evaluate(() => {
        window.__benchRoute.close();
        document.querySelector('.bench-video').remove();
      }).catch(() => undefined);
    },
  };
}

// The host's capture session counters (get_capture_metrics), and what changed of
// them over a stretch: where the host's share of the time goes.
async function captureMetrics(host, hostControl) {
  const [sessionId] = (await hostControl.request('captureSessions')).filter((id) => id !== 'default');
  return { at: Date.now(), ...(await host.invoke('get_capture_metrics', { sessionId })) };
}

function captureSummary(before, after) {
  const d = (key) => after[key] - before[key];
  const seconds = (after.at - before.at) / 1000;
  const per = (key, count) => ms(d(key) / 1000 / Math.max(1, count));
  const { load } = after;
  return (
    `${(d('images') / seconds).toFixed(1)} images/s (${(d('nvenc_images') / seconds).toFixed(1)} H.264), ` +
    `processing ${per('processing_us', d('images'))}, readback ${per('readback_us', d('images'))}, ` +
    `H.264 ${per('nvenc_us', d('nvenc_images'))}, JPEG ${per('jpeg_us', d('images'))} an image; ` +
    `${d('missed_deadlines')} deadlines missed, ${d('queue_drops')} queue drops, ${d('repeat_ticks')} repeats, queue age ${per('queue_age_us', d('paced_images'))}; ` +
    `load: ${load.effective_fps} of ${load.requested_fps} fps, ${load.output_width}x${load.output_height}, ` +
    `${load.adjustments - before.load.adjustments} adjustments, reason ${load.reason}`
  );
}

// Paints FRAMES stamped frames at RATE a second (after a second not counted) and
// returns those paints.
async function paintCounted(hostControl) {
  await hostControl.request('paint', { rate: RATE });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const before = await hostControl.request('paints');
  const firstCounted = (before.at(-1)?.frame ?? -1) + 1;
  let paints = [];
  while (paints.length < FRAMES) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    paints = (await hostControl.request('paints')).filter((p) => p.frame >= firstCounted);
  }
  // The last frames get their time to arrive.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await hostControl.request('paint', { rate: 0 });
  return paints.slice(0, FRAMES);
}

export async function sessionVideoBox(viewer) {
  return viewer.page.evaluate(() => {
    const r = document.querySelector('.qvx-remote-video').getBoundingClientRect();
    return { width: Math.round(r.width), height: Math.round(r.height) };
  });
}

// The session's picture in the viewer's page, and with `bare` the bench route's in a
// bare page at the same time, on the same frames.
// With `bareHost` (the JPEG route), the baseline is the bare pair of pages from
// `bareHost` to `bare`; without it, a second native route answered in `bare`.
export async function glassToGlass({ host, viewer, hostControl, bare, bareHost, figure }) {
  let route = null;
  const box = bare === undefined ? undefined : await sessionVideoBox(viewer);
  if (bareHost !== undefined) route = await openBareJpegPair({ host, hostControl, viewer, sender: bareHost, page: bare, box });
  else if (bare !== undefined) route = await openBareRoute({ host, hostControl, page: bare, box });
  await viewer.page.evaluate(watchStamps, ['.qvx-remote-video', MONITOR.width]);
  if (bare !== undefined) await bare.evaluate(watchStamps, ['.bench-video', MONITOR.width]);
  const pages = bare === undefined ? [viewer.page] : [viewer.page, bare];
  const statsBefore = await Promise.all(pages.map(receiverCounters));
  const metricsBefore = await captureMetrics(host, hostControl);
  const senderBefore = await senderCounters(host.page);
  const pairSenderBefore = bareHost === undefined ? null : await senderCounters(bareHost);
  const paints = await paintCounted(hostControl);
  const senderAfter = await senderCounters(host.page);
  const pairSenderAfter = bareHost === undefined ? null : await senderCounters(bareHost);
  const metricsAfter = await captureMetrics(host, hostControl);
  const statsAfter = await Promise.all(pages.map(receiverCounters));
  const offsets = { session: await viewer.page.evaluate(wallClockOffset) };
  const session = glassTimes(paints, await viewer.page.evaluate(() => window.__benchStamps()), offsets.session);
  const legs = (times) => ({
    frames: times.presented,
    'paint to receive': `median ${ms(quantile(times.network, 0.5))}, p99 ${ms(quantile(times.network, 0.99))}`,
    'receive to presentation': `median ${ms(quantile(times.viewerSide, 0.5))}, p99 ${ms(quantile(times.viewerSide, 0.99))}`,
  });
  let baseline;
  let baseDetails = {};
  if (bare !== undefined) {
    offsets.bare = await bare.evaluate(wallClockOffset);
    const times = glassTimes(paints, await bare.evaluate(() => window.__benchStamps()), offsets.bare);
    await route.close();
    baseline = {
      name: bareHost === undefined ? 'bare page, same capture session' : "bare pages: the same JPEG images through ImageDecoder, a track generator and an RTCPeerConnection",
      ...summary(times.latencies),
    };
    baseDetails = Object.fromEntries(Object.entries(legs(times)).map(([k, v]) => [`baseline ${k}`, v]));
    baseDetails['baseline receiver over the paints'] = receiverSummary(statsBefore[1], statsAfter[1]);
    baseDetails['baseline painted frames shown'] = shownShare(times.shown, paints.length);
    if (bareHost !== undefined) {
      baseDetails["baseline sender over the paints"] = senderSummary(pairSenderBefore, pairSenderAfter);
      baseDetails['baseline settings taken from the session'] = route.settings;
    }
  }
  const measured = summary(session.latencies);
  if (bareHost !== undefined) {
    // What the JPEG route adds to the native route's glass to glass of this run.
    const native = await baselineFromResults('glass to glass, native route');
    baseDetails['added to the native route of this run'] = native === undefined
      ? 'no native route figure in this run\'s results'
      : `median +${ms(measured.median - native.measured.median)} (native ${ms(native.measured.median)}), p99 +${ms(measured.p99 - native.measured.p99)} (native ${ms(native.measured.p99)})`;
  }
  const paintSeconds = (paints.at(-1).realtimeNs - paints[0].realtimeNs) / 1e9;
  const details = {
    'frames painted': `${paints.length} at ${((paints.length - 1) / paintSeconds).toFixed(1)} a second`,
    'painted frames shown': shownShare(session.shown, paints.length),
    'picture sizes': session.sizes.join(', '),
    'page clocks ahead of the wall clock (ms)': Object.entries(offsets).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', '),
    'host capture over the paints': captureSummary(metricsBefore, metricsAfter),
    "host page's sender over the paints": senderSummary(senderBefore, senderAfter),
    ...legs(session),
    'receiver over the paints': receiverSummary(statsBefore[0], statsAfter[0]),
    ...baseDetails,
  };
  if (baseline === undefined) {
    console.log(`${figure}: median ${ms(measured.median)}, p99 ${ms(measured.p99)} over ${measured.count}; no baseline in this run's results`);
    for (const [name, value] of Object.entries(details)) console.log(`  ${name}: ${value}`);
    await record({ figure, measured, details });
    return measured;
  }
  await report(figure, measured, baseline, details);
  return measured;
}

// ---- pointer to host input ----

// Runs in a page: notes every pointer move (the coalesced ones too) with its time.
function notePointerMoves() {
  window.__benchMoves = [];
  window.addEventListener(
    'pointermove',
    (e) => {
      const all = typeof e.getCoalescedEvents === 'function' && e.getCoalescedEvents().length > 0 ? e.getCoalescedEvents() : [e];
      for (const c of all) window.__benchMoves.push([c.clientX, c.clientY, performance.timeOrigin + c.timeStamp]);
    },
    { capture: true },
  );
}

// Sends `points` to the page as mouse moves at MOVE_RATE a second, on deadlines.
async function moveMouse(page, points) {
  const session = await page.context().newCDPSession(page);
  const sent = [];
  const start = performance.now() + 50;
  for (let i = 0; i < points.length; i += 1) {
    const due = start + (i * 1000) / MOVE_RATE;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    sent.push(session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: points[i].x, y: points[i].y }));
  }
  await Promise.all(sent);
  await session.detach();
}

// Host points of one round: far enough apart that each record names its move.
function hostPoints(round, count) {
  return Array.from({ length: count }, (_, k) => {
    const i = round * count + k;
    return { x: 200 + ((i * 37) % 1500), y: 150 + ((i * 53) % 800) };
  });
}

// A bare channel from the viewer's bare page to the host's, one message per pointer
// event: the event's time and the position.
async function openBareChannel(viewerBare, hostBare) {
  const offer = await viewerBare.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.__benchChannelPc = pc;
    const channel = pc.createDataChannel('bench', { ordered: false, maxRetransmits: 0 });
    window.__benchChannel = channel;
    window.addEventListener('pointermove', (e) => {
      if (channel.readyState === 'open') channel.send(JSON.stringify([e.clientX, e.clientY, performance.timeOrigin + e.timeStamp]));
    });
    await pc.setLocalDescription(await pc.createOffer());
    return window.__benchGathered(pc);
  });
  const answer = await hostBare.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    window.__benchChannelPc = pc;
    window.__benchArrivals = [];
    pc.ondatachannel = (e) => {
      e.channel.onmessage = (m) => window.__benchArrivals.push([performance.timeOrigin + performance.now(), m.data]);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return window.__benchGathered(pc);
  }, offer);
  await viewerBare.evaluate(async (sdp) => {
    await window.__benchChannelPc.setRemoteDescription({ type: 'answer', sdp });
    const channel = window.__benchChannel;
    if (channel.readyState !== 'open') {
      await new Promise((resolve, reject) => {
        channel.onopen = resolve;
        setTimeout(() => reject(new Error('the bench channel did not open')), 15_000);
      });
    }
  }, answer);
}

// What reached the host's machine of one round's moves: each record's move (by
// its host point) and the time from that move's event.
function matchRecords(records, points, moves, toScreen) {
  const byX = new Map(points.map((p, i) => [p.x, i]));
  const eventAt = new Map();
  for (const [x, y, at] of moves) eventAt.set(`${x},${y}`, at);
  const times = [];
  const seen = new Set();
  for (const r of records) {
    // Absolute moves over the one monitor: 0..65535 spans its pixels.
    if (r.type !== 0 || (r.flags & 0x8001) !== 0x8001) continue;
    const x = Math.round((r.dx * (MONITOR.width - 1)) / 65535);
    const y = Math.round((r.dy * (MONITOR.height - 1)) / 65535);
    let index;
    for (const dx of [0, -1, 1]) index ??= byX.get(x + dx);
    if (index === undefined || seen.has(index) || Math.abs(points[index].y - y) > 1) continue;
    const screen = toScreen[index];
    const at = eventAt.get(`${screen.x},${screen.y}`);
    if (at === undefined) continue;
    seen.add(index);
    times.push(r.realtimeNs / 1e6 - at);
  }
  return times;
}

export async function pointerToHost({ viewer, hostControl, viewerBare, hostBare, pictureToScreen, figure }) {
  await openBareChannel(viewerBare, hostBare);
  await viewer.page.evaluate(notePointerMoves);
  const perRound = MOVES / MOVE_ROUNDS;
  const session = [];
  const bare = [];
  let sessionEvents = 0;
  let bareEvents = 0;
  for (let round = 0; round < MOVE_ROUNDS; round += 1) {
    const points = hostPoints(round, perRound);
    // Whole CSS pixels, as a real pointer gives them.
    const screen = (await pictureToScreen(points.map((p) => [p.x, p.y]))).map((s) => ({ x: Math.round(s.x), y: Math.round(s.y) }));
    await hostControl.request('clearInput');
    await viewer.page.evaluate(() => {
      window.__benchMoves = [];
    });
    await moveMouse(viewer.page, screen);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const offset = await viewer.page.evaluate(wallClockOffset);
    const moves = (await viewer.page.evaluate(() => window.__benchMoves)).map(([x, y, at]) => [x, y, at - offset]);
    sessionEvents += moves.length;
    session.push(...matchRecords(await hostControl.request('input'), points, moves, screen));

    await hostBare.evaluate(() => {
      window.__benchArrivals = [];
    });
    await moveMouse(viewerBare, screen);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const arrivals = await hostBare.evaluate(() => window.__benchArrivals);
    const skew = (await hostBare.evaluate(wallClockOffset)) - (await viewerBare.evaluate(wallClockOffset));
    bareEvents += arrivals.length;
    for (const [at, text] of arrivals) bare.push(at - skew - JSON.parse(text)[2]);
  }
  await report(figure, summary(session), { name: 'bare RTCDataChannel between the browsers', ...summary(bare) }, {
    'moves sent per side': MOVES,
    'pointer events in the viewer page': sessionEvents,
    'pointer events carried by the bare channel': bareEvents,
  });
}

// ---- CPU and RSS ----

async function processTable() {
  const table = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    if (stat === null) continue;
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    table.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
  }
  return table;
}

function descendants(table, root) {
  const children = new Map();
  for (const [pid, p] of table) children.set(p.ppid, [...(children.get(p.ppid) ?? []), pid]);
  const out = [];
  const stack = [...(children.get(root) ?? [])];
  while (stack.length > 0) {
    const pid = stack.pop();
    out.push(pid);
    stack.push(...(children.get(pid) ?? []));
  }
  return out;
}

async function memoryOf(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
    rss += Number(/^Rss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  }
  return { rss, pss };
}

// CPU (per cent of one core) and memory of each application and its Chromium over
// LOAD_SECONDS of stamped frames at 60 a second, sampled every second.
export async function cpuAndMemory({ apps, figure }) {
  const pids = {};
  for (const [role, { control }] of Object.entries(apps)) pids[role] = (await control.request('process')).pid;
  const ticksPerSecond = 100;
  const sample = async () => {
    const table = await processTable();
    const out = {};
    for (const [role, pid] of Object.entries(pids)) {
      const children = descendants(table, pid);
      out[role] = {
        program: { ticks: table.get(pid)?.ticks ?? 0, ...(await memoryOf([pid])) },
        browser: { ticks: children.reduce((sum, c) => sum + (table.get(c)?.ticks ?? 0), 0), processes: children.length, ...(await memoryOf(children)) },
      };
    }
    return out;
  };
  await apps.host.control.request('paint', { rate: RATE });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const first = await sample();
  const started = Date.now();
  const samples = [];
  while (Date.now() - started < LOAD_SECONDS * 1000) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    samples.push(await sample());
  }
  const seconds = (Date.now() - started) / 1000;
  await apps.host.control.request('paint', { rate: 0 });
  const last = samples.at(-1);
  const MiB = (kb) => `${(kb / 1024).toFixed(0)} MiB`;
  console.log(`${figure}: ${seconds.toFixed(0)} s of 1920x1080 frames painted at ${RATE}/s; load ${load()} on ${cpus().length} cores`);
  const figures = {};
  for (const role of Object.keys(pids)) {
    for (const part of ['program', 'browser']) {
      const cpu = ((last[role][part].ticks - first[role][part].ticks) / ticksPerSecond / seconds) * 100;
      const rss = samples.map((s) => s[role][part].rss);
      const mean = rss.reduce((a, b) => a + b, 0) / rss.length;
      const named = part === 'program' ? 'the application' : `its Chromium (${last[role].browser.processes} processes)`;
      console.log(
        `  ${role}, ${named}: CPU ${cpu.toFixed(0)} % of a core; RSS mean ${MiB(mean)}, most ${MiB(Math.max(...rss))}; PSS at the end ${MiB(last[role][part].pss)}`,
      );
      figures[`${role} ${part}`] = { cpuPercent: cpu, rssMeanKb: mean, rssMostKb: Math.max(...rss), pssKb: last[role][part].pss };
    }
  }
  await record({ figure, seconds, figures });
}
