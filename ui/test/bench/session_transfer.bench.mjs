// A 64 MiB pull between two session pages, each in a headless Chromium and on a
// dispatcher host of its own (the application's file commands), over a real MQTT
// broker and a page data channel in a private network namespace, against its raw
// legs in the same run: 64 KiB `read_chat_file_bytes` one after the other on the
// sending page, and 64 KiB raw-body `write_chat_download_bytes` one after the other
// on the receiving page, through the same shell interface the transfer uses; and a
// bare ordered data channel between two blank pages of the same two browsers, 64 MiB
// in 64 KiB messages (what the network between them carries with nothing of ours on
// it). Alternating rounds; prints MB/s per round, the medians, the machine's load,
// which leg bounds the transfer, and the ratio of the transfer's median to its
// slowest leg's (target: at least 0.7). Run through bench/page_session_transfer_bench.sh.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startDispatcherHost, startPageServer, until } from '../browser/harness.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { TRANSFER_COMMANDS, connectByCode, homeEnv, makeHome, openSessionPage } from '../netns/rooms_pages.mjs';
import { relayPreferences, startMosquitto } from '../netns/servers.mjs';

const SIZE = 64 * 1024 * 1024;
const BLOCK = 65536;
const ROUNDS = Number(process.env.PEXOLAN_BENCH_ROUNDS ?? 3);
const TARGET_RATIO = 0.7;
const PASSWORD = 'abcd';
const FORWARDED = TRANSFER_COMMANDS;

if (process.env.PEXOLAN_NETNS_ADDRESS === undefined) {
  console.error('session_transfer.bench: run it through bench/page_session_transfer_bench.sh (needs a network namespace)');
  process.exit(2);
}
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MB = 1024 * 1024;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rate = (ms) => SIZE / MB / (ms / 1000);

// Sequential 64 KiB reads of a registered file through the page's shell interface.
function readLeg(page, path) {
  return page.evaluate(
    async ([p, size, block]) => {
      const shell = window.__SHELL__;
      const info = await shell.invoke('fm_register_file_source', { path: p });
      const started = performance.now();
      for (let offset = 0; offset < size; offset += block) {
        const bytes = await shell.invoke('read_chat_file_bytes', { id: info.id, offset, length: Math.min(block, size - offset) });
        if (bytes.byteLength === 0) throw new Error(`empty read at ${offset}`);
      }
      return performance.now() - started;
    },
    [path, SIZE, BLOCK],
  );
}

// Sequential 64 KiB raw-body writes of a prepared download, then its finish (the
// hash check), through the page's shell interface.
function writeLeg(page, folder, name, info) {
  return page.evaluate(
    async ([dir, n, hash, size, block, id]) => {
      const shell = window.__SHELL__;
      await shell.invoke('fm_prepare_download_to_dir', { id, directory: dir, name: n, size, hash });
      // The same bytes as the file the hash belongs to: its first MiB, repeated.
      const piece = Uint8Array.from(atob(window.__benchPiece), (c) => c.charCodeAt(0));
      const started = performance.now();
      for (let offset = 0; offset < size; offset += block) {
        const at = offset % piece.length;
        const body = piece.slice(at, at + Math.min(block, size - offset));
        await shell.invoke('write_chat_download_bytes', body, { headers: { 'x-chat-download-id': id, 'x-chat-offset': String(offset) } });
      }
      await shell.invoke('finish_chat_download', { id });
      return performance.now() - started;
    },
    [folder, name, info.hash, SIZE, BLOCK, randomBytes(10).toString('hex')],
  );
}

// A bare data channel between two blank pages, one in each browser: the offer and
// answer go through this process once gathering is complete; the sender keeps at most
// 4 MiB buffered, as a careful sender does. Resolves with the milliseconds from the
// first message sent to the last byte received.
async function channelLeg(sending, receiving) {
  const offer = await sending.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const channel = pc.createDataChannel('bench', { ordered: true });
    window.__bench = { pc, channel };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    });
    return pc.localDescription.toJSON();
  });
  const answer = await receiving.evaluate(async ([description, size]) => {
    const pc = new RTCPeerConnection();
    window.__benchDone = new Promise((resolve) => {
      pc.addEventListener('datachannel', ({ channel }) => {
        channel.binaryType = 'arraybuffer';
        let received = 0;
        channel.addEventListener('message', ({ data }) => {
          received += data.byteLength;
          if (received >= size) resolve(performance.now());
        });
      });
    });
    window.__benchPc = pc;
    await pc.setRemoteDescription(description);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    });
    return pc.localDescription.toJSON();
  }, [offer, SIZE]);
  await sending.evaluate(async (description) => {
    const { pc, channel } = window.__bench;
    await pc.setRemoteDescription(description);
    if (channel.readyState !== 'open') await new Promise((resolve) => channel.addEventListener('open', resolve, { once: true }));
  }, answer);
  const started = Date.now();
  const sent = sending.evaluate(
    async ([size, block]) => {
      const { channel } = window.__bench;
      const message = new Uint8Array(block);
      channel.bufferedAmountLowThreshold = 1024 * 1024;
      for (let offset = 0; offset < size; offset += block) {
        if (channel.bufferedAmount > 4 * 1024 * 1024) {
          await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
        }
        channel.send(message);
      }
    },
    [SIZE, BLOCK],
  );
  await receiving.evaluate(() => window.__benchDone);
  const ms = Date.now() - started;
  await sent;
  await sending.evaluate(() => window.__bench.pc.close());
  await receiving.evaluate(() => window.__benchPc.close());
  return ms;
}

const mqtt = await startMosquitto();
const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
// One browser a side, as on two machines: the sides' shell calls do not queue in one
// browser process.
const browsers = [await launchBrowser(BROWSER_ARGS), await launchBrowser(BROWSER_ARGS)];
const homes = [makeHome('bench-host'), makeHome('bench-viewer')];
const dispatchers = [];
try {
  for (const home of homes) dispatchers.push(await startDispatcherHost(process.env.PEXOLAN_DISPATCHER_HOST, join(home, '.work'), homeEnv(home)));
  const [hostHome, viewerHome] = homes;
  const prefs = relayPreferences({ mqtt });
  const host = await openSessionPage(browsers[0], server.origin, {
    path: 'host.html',
    vault: { ...hostVault, deviceId: '246813579', alias: 'Sala' },
    password: PASSWORD,
    prefs,
    extra: { write_frontend_log: { result: null } },
    forward: { host: dispatchers[0], commands: FORWARDED },
    tag: 'host',
  });
  const viewer = await openSessionPage(browsers[1], server.origin, {
    path: 'viewer.html',
    vault: { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false },
    password: PASSWORD,
    prefs,
    extra: { write_frontend_log: { result: null } },
    forward: { host: dispatchers[1], commands: FORWARDED },
    tag: 'viewer',
  });
  const { id, session } = await connectByCode(viewer, '246-813-579', PASSWORD, 60000);

  // One 64 MiB file on the host: a random MiB repeated (the write leg sends the same).
  const piece = randomBytes(MB);
  const source = join(hostHome, 'Downloads', 'bench.bin');
  writeFileSync(source, '');
  for (let at = 0; at < SIZE; at += MB) writeFileSync(source, piece, { flag: 'a' });
  await viewer.page.evaluate((text) => void (window.__benchPiece = text), piece.toString('base64'));
  const info = (await dispatchers[0].invoke('main', 'fm_register_file_source', { path: source })).result;

  const rounds = { read: [], write: [], channel: [], transfer: [] };
  const blanks = [await browsers[0].newPage(), await browsers[1].newPage()];
  console.log(`64 MiB in 64 KiB blocks, ${ROUNDS} rounds (ms, MB/s):`);
  for (let round = 1; round <= ROUNDS; round += 1) {
    // This process carries every shell call of both pages: its own CPU time per phase
    // tells how much of a phase it was busy.
    let cpu = process.cpuUsage();
    const read = await readLeg(host.page, source);
    const readCpu = process.cpuUsage(cpu);
    cpu = process.cpuUsage();
    const write = await writeLeg(viewer.page, join(viewerHome, 'Documents'), `leg-${round}.bin`, info);
    const writeCpu = process.cpuUsage(cpu);
    const channel = await channelLeg(blanks[0], blanks[1]);
    cpu = process.cpuUsage();
    const earlier = new Set((await session()).transfers.map((t) => t.id));
    const started = Date.now();
    await viewer.page.evaluate(([sid, path, dir]) => window.viewerUnderTest.download(sid, path, dir), [id, source, join(viewerHome, 'Desktop')]);
    const pulled = await until(async () => {
      const t = (await session()).transfers.find((x) => !earlier.has(x.id) && x.status !== 'pending' && x.status !== 'active');
      return t ?? null;
    }, 'the pull', 600000);
    const transfer = Date.now() - started;
    const transferCpu = process.cpuUsage(cpu);
    if (pulled.status !== 'done') throw new Error(`the pull ended ${pulled.status}: ${pulled.error}`);
    rmSync(join(viewerHome, 'Desktop', 'bench.bin'));
    rmSync(join(viewerHome, 'Documents', `leg-${round}.bin`));
    rounds.read.push(read);
    rounds.write.push(write);
    rounds.channel.push(channel);
    rounds.transfer.push(transfer);
    const busy = (usage, ms) => `${Math.round(((usage.user + usage.system) / 1000 / ms) * 100)}%`;
    console.log(
      `  round ${round}: read leg ${read.toFixed(0)} (${rate(read).toFixed(1)})   write leg ${write.toFixed(0)} (${rate(write).toFixed(1)})   channel leg ${channel} (${rate(channel).toFixed(1)})   transfer ${transfer} (${rate(transfer).toFixed(1)})` +
        `   driver busy ${busy(readCpu, read)} / ${busy(writeCpu, write)} / ${busy(transferCpu, transfer)}`,
    );
  }
  const legs = { read: rate(median(rounds.read)), write: rate(median(rounds.write)), channel: rate(median(rounds.channel)) };
  const [bound, slowest] = Object.entries(legs).sort((a, b) => a[1] - b[1])[0];
  const transfer = rate(median(rounds.transfer));
  const ratio = transfer / slowest;
  console.log(
    `median MB/s: read leg ${legs.read.toFixed(1)}, write leg ${legs.write.toFixed(1)}, channel leg ${legs.channel.toFixed(1)}, transfer ${transfer.toFixed(1)}; the slowest leg: ${bound}`,
  );
  console.log(`load: ${loadavg().map((l) => l.toFixed(2)).join(' ')} on ${cpus().length} cores; taskset: ${execFileSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).trim()}`);
  console.log(`ratio transfer / slowest leg: ${ratio.toFixed(2)} (target at least ${TARGET_RATIO}) ${ratio >= TARGET_RATIO ? 'met' : 'NOT MET'}`);
  for (const blank of blanks) await blank.close();
  await viewer.context.close();
  await host.context.close();
} finally {
  for (const browser of browsers) await browser.close();
  for (const dispatcher of dispatchers) await dispatcher.stop();
  await server.stop();
  await mqtt.stop();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
