// An admitted controller's input road while strangers flood the host page's room, in
// headless Chromium in a private network namespace over a real MQTT broker: pointer
// moves from the viewer page to the host page's `apply_remote_control_input` (the
// moment the command reaches the shell), for a calm phase and for each flood in turn,
// each flood phase beside a calm one of the same length in the same run. A flood is
// strangers one after another: each joins the host's room, sends until the host drops
// it (unfinished 16 KiB control messages, or frames under a room token the host does
// not have), and the next comes. Prints medians and p99s, the strangers dropped and
// the ratio of each flood's median to the calm one (target: at most 1.5). Run through
// bench/page_hostile_flood_bench.sh; PEXOLAN_BENCH_SMOKE=1 runs 2 s phases,
// PEXOLAN_BENCH_PHASE_S sets their length and PEXOLAN_BENCH_FLOOD_COUNT the most
// messages one stranger tries.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { CAPTURE_COMMANDS, launchBrowser, startDispatcherHost, startPageServer, until } from '../browser/harness.mjs';
import { connectByCode, openRoomsPage, openSessionPage, roomsSnapshot } from '../netns/rooms_pages.mjs';
import { relayPreferences, startMosquitto } from '../netns/servers.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };

const SMOKE = process.env.PEXOLAN_BENCH_SMOKE === '1';
const PHASE_S = Number(process.env.PEXOLAN_BENCH_PHASE_S ?? (SMOKE ? 2 : 30));
const PER_SECOND = 250;
const TARGET_RATIO = 1.5;
// The viewer's picture quality (PEXOLAN_BENCH_QUALITY): the host's capture runs beside
// the moves throughout, and "speed" leaves two cores room for the rest.
const QUALITY = process.env.PEXOLAN_BENCH_QUALITY ?? 'ultra';
const FLOOD_COUNT = Number(process.env.PEXOLAN_BENCH_FLOOD_COUNT ?? 100000);
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const HOST_ID = '246813580';
const CODE = '246-813-580';
const PASSWORD = 'abcd';
const ROOM = `pexolan-host-v1-${HOST_ID}`;
const MEET_MS = 60000;
// The host's capture and input run on the application's own commands (a dispatcher
// host on the simulated machine), so that control is granted on a real capture.
const NATIVE_COMMANDS = [...CAPTURE_COMMANDS, 'set_remote_control_native_peer', 'set_remote_control_active'];
const FLOODS = [
  { name: 'unfinished control messages of 16 KiB', kind: 'unfinished' },
  { name: 'frames under a room token the host does not have', kind: 'unknown-token' },
];

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const line = (name, values) =>
  `  ${name.padEnd(58)} median ${quantile(values, 0.5).toFixed(2)} ms   p99 ${quantile(values, 0.99).toFixed(2)} ms   (${values.length} applied)`;

// Each move's y is a multiple of 2^-16, exact on the binary wire's 32-bit floats, so
// the host's command names the move it applies (moves in flight are coalesced: only
// the applied ones count).
const yOf = (i) => (i + 1) / 65536;

// Run in the host page before its scripts: the page's `apply_remote_control_input`
// is timed and answered in the page itself, so that what is measured is the page's
// own part of the road (a round trip through the test's shell would dominate it;
// the injection behind the command runs in another process, which no room flood
// reaches).
function timeAppliedMoves() {
  window.__applied = {};
  let shell;
  Object.defineProperty(window, '__SHELL__', {
    configurable: true,
    get: () => shell,
    set: (value) => {
      const invoke = value.invoke.bind(value);
      shell = {
        ...value,
        invoke: (command, args, options) => {
          const y = args?.event?.y;
          if (command !== 'apply_remote_control_input' || typeof y !== 'number') return invoke(command, args, options);
          window.__applied[Math.round(y * 65536) - 1] = performance.timeOrigin + performance.now();
          return Promise.resolve({ accepted: true, hostBusy: false, elevationBlocked: false });
        },
      };
    },
  });
}

// With PEXOLAN_BENCH_TRACE=1, run in the host and viewer pages: each browser
// connection's state changes, and each stall of the page's thread over 200 ms, go to
// the console (shown with PEXOLAN_TEST_VERBOSE).
function traceConnections() {
  const Native = window.RTCPeerConnection;
  let made = 0;
  const start = performance.now();
  const at = () => `${((performance.now() - start) / 1000).toFixed(2)} s`;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      const n = (made += 1);
      const log = (what) => console.log(`[trace] ${at()} pc${n} ${what} connection ${this.connectionState} ice ${this.iceConnectionState}`);
      this.addEventListener('connectionstatechange', () => log('connectionstatechange'));
      this.addEventListener('iceconnectionstatechange', () => log('iceconnectionstatechange'));
    }
  };
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (now - last > 300) console.log(`[trace] ${at()} thread stalled ${(now - last - 100).toFixed(0)} ms`);
    last = now;
  }, 100);
}
const TRACE = process.env.PEXOLAN_BENCH_TRACE === '1';
// The strangers' browser runs at this niceness (PEXOLAN_BENCH_STRANGER_NICE, 19): an
// attacker's own sending runs on its own machine, and on the few cores of a bench run
// it would otherwise take the host's share of them, which is not what is measured.
const STRANGER_NICE = Number(process.env.PEXOLAN_BENCH_STRANGER_NICE ?? 19);
// With PEXOLAN_BENCH_PROFILE set to a folder, the host page's thread is sampled by the
// browser's CPU profiler through each counted phase: the profiles are written there
// (open them in DevTools) and each phase's top costs by self time are printed.
const PROFILE_DIR = process.env.PEXOLAN_BENCH_PROFILE;

// CPU time (ms) so far of each group of this run's processes: each browser by its
// profile folder, the dispatcher host and the broker. Read from /proc, so that a
// phase's figures say which process the flood loads.
const TICK_MS = 10;
async function profileFolder(browser) {
  const session = await browser.newBrowserCDPSession();
  const { arguments: args } = await session.send('Browser.getBrowserCommandLine');
  await session.detach();
  return args.find((arg) => arg.startsWith('--user-data-dir='));
}
// The pids of this run's processes whose command line holds `mark`.
function pidsOf(mark) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(mark);
      } catch {
        return false; // ended meanwhile
      }
    });
}
function cpuByGroup(groups) {
  const totals = Object.fromEntries(groups.map(([name]) => [name, 0]));
  for (const pid of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    let cmdline;
    let stat;
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const group = groups.find(([, mark]) => cmdline.includes(mark));
    if (!group) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // Own time and that of children already reaped (a closed page's renderer).
    totals[group[0]] += (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) * TICK_MS;
  }
  return totals;
}

function topCosts(profile, count = 18) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  let total = 0;
  profile.samples.forEach((id, i) => {
    const delta = (profile.timeDeltas[i] ?? 0) / 1000;
    const { functionName, url, lineNumber, columnNumber } = byId.get(id).callFrame;
    const where = url ? `${url.split('/').pop()}:${lineNumber + 1}:${columnNumber + 1}` : '';
    const key = `${functionName || '(anonymous)'} ${where}`;
    self.set(key, (self.get(key) ?? 0) + delta);
    total += delta;
  });
  const busy = total - (self.get('(idle) ') ?? 0);
  return [
    `    sampled ${total.toFixed(0)} ms, busy ${busy.toFixed(0)} ms (${((100 * busy) / total).toFixed(1)}%)`,
    ...[...self.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, count)
      .map(([key, ms]) => `    ${ms.toFixed(0).padStart(7)} ms ${((100 * ms) / total).toFixed(1).padStart(5)}%  ${key}`),
  ];
}

const work = mkdtempSync(join(tmpdir(), 'pexolan-flood-'));
const dispatcher = await startDispatcherHost(process.env.PEXOLAN_DISPATCHER_HOST, work, {
  ...process.env,
  HOME: work,
  TMPDIR: work,
  PEXOLAN_DESKTOP: 'simulated',
});
const server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
const mqtt = await startMosquitto();
const prefs = relayPreferences({ mqtt });
// The host alone in a browser of its own, as a real host page is.
const hostBrowser = await launchBrowser(BROWSER_ARGS);
const browser = await launchBrowser(BROWSER_ARGS);
// The strangers in a third, so that their sending loads neither the host's browser
// nor the viewer's.
const strangerBrowser = await launchBrowser(BROWSER_ARGS);
try {
  const hostVaultHere = { ...hostVault, deviceId: HOST_ID, alias: 'Sala' };
  const host = await openSessionPage(hostBrowser, server.origin, {
    path: 'host.html',
    vault: hostVaultHere,
    password: PASSWORD,
    prefs,
    init: TRACE ? `(${timeAppliedMoves})(); (${traceConnections})();` : timeAppliedMoves,
    forward: { host: dispatcher, commands: NATIVE_COMMANDS },
    tag: 'host',
  });
  const hostPeer = await host.page.evaluate(() => window.hostUnderTest.peerId);
  const viewerVault = { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false };
  const viewer = await openSessionPage(browser, server.origin, {
    path: 'viewer.html',
    vault: viewerVault,
    password: PASSWORD,
    prefs,
    tag: 'viewer',
    ...(TRACE ? { init: traceConnections } : {}),
  });
  const { id } = await connectByCode(viewer, CODE, PASSWORD, MEET_MS);
  await viewer.page.evaluate(([sid, preset]) => window.viewerUnderTest.quality(sid, preset), [id, QUALITY]);

  // Strangers one after another until stop() is called; flood(kind).done answers how
  // many were dropped. Stopping closes the stranger of the moment, whose sends may
  // otherwise wait out the package's drain time-outs one by one.
  function flood(kind) {
    let stopped = false;
    let page;
    const run = async () => {
      let dropped = 0;
      while (!stopped) {
        page = await openRoomsPage(strangerBrowser, server.origin, prefs, {}, 'stranger');
        lowerStrangers();
        try {
          await page.evaluate((room) => window.roomsUnderTest.start(room), ROOM);
          await until(async () => stopped || (await roomsSnapshot(page)).peers.includes(hostPeer), 'a stranger to meet the host', MEET_MS);
          if (stopped) break;
          const sent = await page.evaluate(([peer, k, n]) => window.roomsUnderTest.flood(peer, k, n, 16000), [hostPeer, kind, FLOOD_COUNT]);
          if (sent < FLOOD_COUNT) dropped += 1;
        } catch (error) {
          if (!stopped) throw error;
        } finally {
          await page.context().close();
        }
      }
      return dropped;
    };
    const done = run();
    return {
      done,
      stop: async () => {
        stopped = true;
        await page?.context().close();
        return done;
      },
    };
  }

  const profiler = PROFILE_DIR ? await host.page.context().newCDPSession(host.page) : undefined;
  if (profiler) {
    mkdirSync(PROFILE_DIR, { recursive: true });
    await profiler.send('Profiler.enable');
    await profiler.send('Profiler.setSamplingInterval', { interval: 250 });
  }
  const profiles = [];
  // Runs `body` under the host page's profiler when one is asked for.
  async function profiled(name, body) {
    if (!profiler) return body();
    await profiler.send('Profiler.start');
    try {
      return await body();
    } finally {
      const { profile } = await profiler.send('Profiler.stop');
      const file = join(PROFILE_DIR, `${profiles.length}-${name.replace(/[^a-z0-9]+/gi, '-')}.cpuprofile`);
      writeFileSync(file, JSON.stringify(profile));
      profiles.push([name, topCosts(profile)]);
      console.error([`  host page profile, ${name} (${file}):`, ...profiles.at(-1)[1]].join('\n'));
    }
  }

  // Renderers come from the browser's zygotes and keep their niceness; a page's own
  // is lowered again once it exists.
  const strangerFolder = await profileFolder(strangerBrowser);
  const lowerStrangers = () => {
    const pids = pidsOf(strangerFolder);
    if (STRANGER_NICE !== 0 && pids.length > 0) execFileSync('renice', ['-n', String(STRANGER_NICE), '-p', ...pids], { stdio: 'ignore' });
  };
  lowerStrangers();
  const groups = [
    ['host browser', await profileFolder(hostBrowser)],
    ['viewer browser', await profileFolder(browser)],
    ['stranger browser', strangerFolder],
    ['dispatcher host', 'dispatcher_host'],
    ['broker', 'mosquitto'],
  ];
  // Runs `body` and prints the cores each group used meanwhile.
  async function counted(name, body) {
    const before = cpuByGroup(groups);
    const start = performance.now();
    try {
      return await body();
    } finally {
      const after = cpuByGroup(groups);
      const wall = performance.now() - start;
      cpu.push(`  cores used, ${name}: ${groups.map(([group]) => `${group} ${((after[group] - before[group]) / wall).toFixed(2)}`).join(', ')}`);
      console.error(cpu.at(-1));
    }
  }
  const cpu = [];

  let next = 0;
  // One phase of moves; answers each applied move's time from send to command.
  async function phase() {
    const count = PHASE_S * PER_SECOND;
    const first = next;
    next += count;
    const ys = Array.from({ length: count }, (_, i) => yOf(first + i));
    const sent = await viewer.page.evaluate(([sid, y, rate]) => window.viewerUnderTest.moves(sid, 0.5, y, rate), [id, ys, PER_SECOND]);
    // The last moves' commands.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const applied = await host.page.evaluate(() => window.__applied);
    const times = [];
    sent.forEach((at, i) => {
      const got = applied[first + i];
      if (got !== undefined) times.push(got - at);
    });
    if (times.length === 0) throw new Error('no move reached the host');
    return times;
  }

  await phase(); // warm-up, not counted
  const calm = [];
  const results = [];
  for (const { name, kind } of FLOODS) {
    calm.push(...(await counted(`calm before ${kind}`, () => profiled(`calm before ${kind}`, phase))));
    const flooding = flood(kind);
    let times;
    try {
      times = await counted(`flood ${kind}`, () => profiled(`flood ${kind}`, phase));
    } finally {
      // The strangers stop before anything is closed, so that a failed phase reports
      // its own error rather than the flood's closed browser.
      await flooding.stop().catch(() => {});
    }
    results.push({ name, times, dropped: await flooding.done });
  }
  const calmMedian = quantile(calm, 0.5);
  console.log(
    `hostile flood bench: ${PHASE_S} s phases, moves at ${PER_SECOND}/s, quality ${QUALITY}, strangers at nice ${STRANGER_NICE}, load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`,
  );
  console.log(line('calm (beside each flood)', calm));
  for (const { name, times, dropped } of results) {
    const ratio = quantile(times, 0.5) / calmMedian;
    console.log(line(`under ${name}`, times));
    console.log(`    strangers dropped ${dropped}; ratio of medians ${ratio.toFixed(2)} (target at most ${TARGET_RATIO}: ${ratio <= TARGET_RATIO ? 'met' : 'not met'})`);
  }
  for (const text of cpu) console.log(text);
  for (const [name, costs] of profiles) console.log([`  host page profile, ${name}:`, ...costs].join('\n'));
} finally {
  await strangerBrowser.close();
  await browser.close();
  await hostBrowser.close();
  await mqtt.stop();
  await server.stop();
  await dispatcher.stop();
}
