// Records what Debian's Chromium produces for two loopback peer connections in one
// page: the raw offers and answers (no rewrite installed), the video send
// capabilities, and both sides' statistics once connected. The tests read the
// files this writes into test/fixtures/webrtc/.
//
//   node scripts/record-webrtc-fixtures.mjs
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';

const out = resolve(import.meta.dirname, '../test/fixtures/webrtc');
const executablePath = process.env.PEXOLAN_CHROMIUM ?? '/usr/lib/chromium/chromium';

// One run in a fresh browser; `extraArgs` lets a run show raw host addresses.
async function record(extraArgs) {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), ...extraArgs],
  });
  const page = await browser.newPage();
  await page.setContent('<canvas width="320" height="240"></canvas>');
  const result = await page.evaluate(recordInPage);
  await browser.close();
  return result;
}

async function recordInPage() {
  const canvas = document.querySelector('canvas');
  const paint = canvas.getContext('2d');
  const tick = setInterval(() => {
    paint.fillStyle = `hsl(${Date.now() % 360} 60% 50%)`;
    paint.fillRect(0, 0, 320, 240);
  }, 30);
  const audio = new AudioContext();
  const tone = audio.createOscillator();
  const sink = audio.createMediaStreamDestination();
  tone.connect(sink);
  tone.start();
  const stream = new MediaStream([...canvas.captureStream(30).getVideoTracks(), ...sink.stream.getAudioTracks()]);

  async function negotiate(setUp) {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    setUp(a, b);
    const offer = await a.createOffer();
    await a.setLocalDescription(offer);
    await b.setRemoteDescription(offer);
    const answer = await b.createAnswer();
    await b.setLocalDescription(answer);
    await a.setRemoteDescription(answer);
    return { a, b, offer: offer.sdp, answer: answer.sdp };
  }

  const media = await negotiate((a, b) => {
    for (const track of stream.getTracks()) a.addTrack(track, stream);
    a.createDataChannel('data');
    b.ontrack = () => undefined;
  });
  const receiveOnly = await negotiate((a) => {
    a.addTransceiver('video', { direction: 'recvonly' });
    a.addTransceiver('audio', { direction: 'recvonly' });
  });
  const dataOnly = await negotiate((a) => a.createDataChannel('data'));

  const connected = (pc) =>
    new Promise((done, fail) => {
      const check = () => {
        if (pc.connectionState === 'connected') done();
        if (pc.connectionState === 'failed') fail(new Error('failed'));
      };
      pc.addEventListener('connectionstatechange', check);
      check();
    });
  await Promise.all([connected(media.a), connected(media.b)]);
  // Let some media flow so the counters are not all zero.
  await new Promise((done) => setTimeout(done, 1500));
  const plain = async (pc) => [...(await pc.getStats()).values()].map((record) => ({ ...record }));
  const stats = { offerer: await plain(media.a), answerer: await plain(media.b) };
  const gatheredOffer = media.a.localDescription.sdp;
  const gatheredAnswer = media.b.localDescription.sdp;
  clearInterval(tick);
  for (const pc of [media.a, media.b, receiveOnly.a, receiveOnly.b, dataOnly.a, dataOnly.b]) pc.close();
  return {
    sdp: {
      chromium: navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? 'unknown',
      mediaOffer: media.offer,
      mediaAnswer: media.answer,
      receiveOnlyOffer: receiveOnly.offer,
      receiveOnlyAnswer: receiveOnly.answer,
      dataOnlyOffer: dataOnly.offer,
      dataOnlyAnswer: dataOnly.answer,
      gatheredOffer,
      gatheredAnswer,
    },
    capabilities: RTCRtpSender.getCapabilities('video').codecs,
    stats,
  };
}

const recorded = await record([]);
const raw = await record(['--disable-features=WebRtcHideLocalIpsWithMdns']);

writeFileSync(resolve(out, 'chromium-sdp.json'), `${JSON.stringify(recorded.sdp, null, 2)}\n`);
writeFileSync(resolve(out, 'chromium-video-capabilities.json'), `${JSON.stringify(recorded.capabilities, null, 2)}\n`);
writeFileSync(resolve(out, 'chromium-stats.json'), `${JSON.stringify(recorded.stats, null, 2)}\n`);
writeFileSync(resolve(out, 'chromium-stats-addresses.json'), `${JSON.stringify(raw.stats, null, 2)}\n`);
console.log(`recorded from ${recorded.sdp.chromium} into ${out}`);
