// The native video negotiation between a host page and a viewer page inside the
// private namespace: the host's native sender is the fake native route (a second
// peer connection in the host page, sending its canvas as H.264 with both
// remote-control channels); room messages go through this driver, which can copy,
// hold or add to them.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startDispatcherHost, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const HOST_PEER = 'host-peer';
const VIEWER_PEER = 'viewer-peer';
const DISPATCHER_HOST = process.env.PEXOLAN_DISPATCHER_HOST;
const CONNECT_MS = 30000;
const NATIVE_ROUTE_COMMANDS = [
  'create_native_video_offer',
  'answer_native_video',
  'add_native_video_ice',
  'close_native_video',
  'set_native_video_bitrate',
];

const snapshot = (page) => page.evaluate(() => window.nativeRoute.snapshot());
const logsOf = (shell) => shell.calls().filter((c) => c.command === 'write_frontend_log').map((c) => c.args);
const warnReasons = (shell) =>
  logsOf(shell)
    .filter((r) => r.level === 'WARN')
    .map((r) => /"reason": ([a-z_]+)/.exec(r.message)?.[1]);
const syntheticCandidate = (n) => ({ candidate: `candidate:${9000 + n} 1 udp 2122260223 10.99.0.200 ${41000 + n} typ host generation 0`, sdpMid: '0', sdpMLineIndex: 0 });

describe('native video negotiation over the fake native route', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
  });
  // Each case's pages go with it: pages left streaming would take the processor from
  // the next case's route, whose setup has a deadline.
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close().catch(() => undefined);
  });
  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await server?.stop();
  });

  async function openPage(query, deliver, shellOptions = {}) {
    const context = await browser.newContext();
    contexts.push(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    if (process.env.PEXOLAN_TEST_VERBOSE) page.on('console', (message) => console.error(`[${query}] ${message.text()}`));
    await page.exposeFunction('__roomSend', (peer, message) => deliver(peer, message));
    const shell = await withFakeShell(page, { answers: { write_frontend_log: { result: null } }, ...shellOptions });
    await page.goto(`${server.origin}/__test/native_route.html?${query}`);
    await until(async () => (await page.title()) === 'ready', 'the native route page');
    return { page, shell, errors };
  }

  // A host and a viewer page joined by an in-order relay. `tap(direction, message)`
  // answers how many copies to deliver now (0 holds nothing back: it drops), or
  // 'hold' to keep the message until release().
  async function openPair({ viewerQuery = '', hostQuery = '', hostShell = {}, tap = () => 1 } = {}) {
    const sent = { toViewer: [], toHost: [] };
    const held = [];
    const chains = { toViewer: Promise.resolve(), toHost: Promise.resolve() };
    let host;
    let viewer;
    const deliverTo = (direction, message, copies) => {
      const [target, from] = direction === 'toViewer' ? [viewer, HOST_PEER] : [host, VIEWER_PEER];
      for (let n = 0; n < copies; n += 1) {
        chains[direction] = chains[direction]
          .then(() => target.page.evaluate(([peer, body]) => window.nativeRoute.signal(peer, body), [from, message]))
          .catch(() => undefined);
      }
      return chains[direction];
    };
    const relay = (direction) => (peer, message) => {
      sent[direction].push(message);
      const answer = tap(direction, message);
      if (answer === 'hold') held.push([direction, message]);
      else deliverTo(direction, message, answer);
    };
    host = await openPage(`role=host&${hostQuery}`, relay('toViewer'), hostShell);
    viewer = await openPage(`role=viewer&${viewerQuery}`, relay('toHost'));
    return {
      host,
      viewer,
      sent,
      inject: (direction, message) => deliverTo(direction, message, 1),
      release: () => {
        for (const [direction, message] of held.splice(0)) deliverTo(direction, message, 1);
      },
    };
  }

  // Until the host hears "ready"; a route that failed instead ends the wait with its reasons.
  const waitReady = (pair, between = async () => undefined) =>
    until(async () => {
      await between();
      const { events } = await snapshot(pair.host.page);
      if (events.some((e) => e.startsWith('fallback')))
        assert.fail(`the route failed: host ${warnReasons(pair.host.shell)}, viewer ${warnReasons(pair.viewer.shell)}`);
      return events.includes(`ready ${VIEWER_PEER} screen-0`);
    }, 'the host to hear "ready"', CONNECT_MS);

  it('answers three copies of each offer with one connection, verifies frames, and carries input on both channels', async () => {
    const pair = await openPair({ tap: (direction, message) => (direction === 'toViewer' && message.kind === 'offer' ? 3 : 1) });
    assert.equal(await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER), true);
    await waitReady(pair);
    await until(async () => (await snapshot(pair.viewer.page)).frames >= 3, 'frames of the verified stream', CONNECT_MS);
    const viewerView = await snapshot(pair.viewer.page);
    assert.equal(viewerView.connections.length, 1);
    assert.equal(viewerView.receiving, true);
    assert.equal(viewerView.probes, 0, 'the probe element is gone');
    const answers = pair.sent.toHost.filter((m) => m.kind === 'answer');
    assert.ok(answers.length >= 1);
    assert.equal(new Set(answers.map((m) => m.sdp)).size, 1, 'every copy got the same answer');
    // The viewer's answer went through the page's description rewrite.
    const h264 = /a=rtpmap:(\d+) H264\/90000/.exec(answers[0].sdp)?.[1];
    assert.match(answers[0].sdp, new RegExp(`a=fmtp:${h264} [^\r]*x-google-max-bitrate=25000`));
    const hostView = await snapshot(pair.host.page);
    assert.equal(hostView.calls.filter((c) => c.command === 'answer_native_video').length, 1);
    assert.equal(hostView.calls.filter((c) => c.command === 'create_native_video_offer').length, 1);

    const sentFrames = await pair.viewer.page.evaluate((peer) => [
      window.nativeRoute.send(peer, 'datagram', [0x52, 0x43, 1]),
      window.nativeRoute.send(peer, 'key', [0x52, 0x43, 2]),
    ], HOST_PEER);
    assert.deepEqual(sentFrames, [true, true]);
    const received = await until(async () => {
      const route = (await snapshot(pair.host.page)).routes[0];
      return route.received.kb_rc_datagram.length > 0 && route.received.kb_rc_input.length > 0 && route.received;
    }, 'the input frames at the native side');
    assert.deepEqual(received, { kb_rc_datagram: [[0x52, 0x43, 1]], kb_rc_input: [[0x52, 0x43, 2]] });
    assert.deepEqual([...pair.host.errors, ...pair.viewer.errors], []);
  });

  it('applies 64 viewer candidates that came before the answer, in order, and drops the 65th', async () => {
    let holding = true;
    const pair = await openPair({ tap: (direction) => (direction === 'toHost' && holding ? 'hold' : 1) });
    await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER);
    await until(() => pair.sent.toHost.some((m) => m.kind === 'answer'), 'the viewer answer', CONNECT_MS);
    const { id } = pair.sent.toHost.find((m) => m.kind === 'answer');
    for (let n = 1; n <= 65; n += 1) await pair.inject('toHost', { id, mediaId: 'screen-0', kind: 'ice', candidate: syntheticCandidate(n) });
    holding = false;
    pair.release();
    await waitReady(pair);
    // The route may turn ready before every held candidate reached the native side.
    const added = await until(async () => {
      const calls = (await snapshot(pair.host.page)).calls.filter((c) => c.command === 'add_native_video_ice').map((c) => c.candidate);
      return calls.length >= 64 && calls;
    }, 'the 64 candidates applied');
    const expected = Array.from({ length: 64 }, (_, n) => syntheticCandidate(n + 1).candidate);
    assert.deepEqual(added.slice(0, 64), expected);
    assert.ok(!added.includes(syntheticCandidate(65).candidate), 'the 65th is dropped');
  });

  it('falls back on a native failure: blocked, the viewer route stopped, the next dispatch refused', async () => {
    const pair = await openPair();
    await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER);
    await waitReady(pair);
    const routeId = (await snapshot(pair.host.page)).routes[0].id;
    await pair.host.page.evaluate((id) => window.nativeRoute.failRoute(id, 'transport closed'), routeId);
    const hostView = await until(async () => {
      const view = await snapshot(pair.host.page);
      return view.events.includes(`fallback ${VIEWER_PEER} screen-0`) && view;
    }, 'the browser fall-back');
    assert.deepEqual(hostView.routes, [], 'the native route is closed');
    assert.deepEqual(warnReasons(pair.host.shell), ['native_sender_failure']);
    await until(async () => !(await snapshot(pair.viewer.page)).receiving, 'the viewer route to stop');
    assert.equal(await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER), false);
  });

  // The host's screen goes still after the route is verified: its track sends
  // nothing more. The viewer asks for a picture; a host that paints one on each
  // request keeps the route (asked again and again), one that does not is left for
  // the browser's video once.
  const stillRows = [
    { name: 'a still screen whose host answers each request for a picture keeps the native route', hostQuery: 'answers=1', fallsBack: false },
    { name: 'a still screen whose host does not answer falls back to the browser route once', hostQuery: '', fallsBack: true },
  ];
  for (const row of stillRows) {
    it(row.name, async () => {
      const pair = await openPair({ hostQuery: row.hostQuery });
      await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER);
      await waitReady(pair);
      await until(async () => (await snapshot(pair.viewer.page)).frames >= 3, 'frames of the verified stream', CONNECT_MS);
      await pair.host.page.evaluate(() => window.nativeRoute.still());
      const refreshes = (events) => events.filter((e) => e === `refresh ${VIEWER_PEER} screen-0`).length;
      const fallbacks = (events) => events.filter((e) => e.startsWith('fallback')).length;
      if (row.fallsBack) {
        await until(async () => fallbacks((await snapshot(pair.host.page)).events) > 0, 'the fall-back', CONNECT_MS);
        const { events } = await snapshot(pair.host.page);
        assert.deepEqual(events, [`ready ${VIEWER_PEER} screen-0`, `refresh ${VIEWER_PEER} screen-0`, `fallback ${VIEWER_PEER} screen-0`]);
        assert.deepEqual(warnReasons(pair.viewer.shell), ['no_video_after_refresh']);
        assert.equal(pair.sent.toHost.at(-1).reason, 'no_video_after_refresh');
        assert.equal((await snapshot(pair.viewer.page)).receiving, false);
      } else {
        // Three requests, each answered in time: the third only comes after the
        // picture that answered the second.
        await until(async () => {
          const { events } = await snapshot(pair.host.page);
          if (fallbacks(events) > 0) assert.fail(`the route fell back: viewer ${warnReasons(pair.viewer.shell)}`);
          return refreshes(events) >= 3;
        }, 'three answered requests', 4 * CONNECT_MS);
        assert.deepEqual(warnReasons(pair.viewer.shell), []);
        assert.equal((await snapshot(pair.viewer.page)).receiving, true);
      }
      assert.deepEqual(pair.viewer.errors, []);
      assert.deepEqual(pair.host.errors, []);
    });
  }

  it('stop with only a media id closes the host route and leaves the page\'s own incoming route', async () => {
    const pair = await openPair();
    await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER);
    await waitReady(pair);
    await pair.viewer.page.evaluate(() => window.nativeRoute.transport.stop('screen-0'));
    assert.equal((await snapshot(pair.viewer.page)).receiving, true);
    await pair.host.page.evaluate(() => window.nativeRoute.transport.stop('screen-0'));
    assert.deepEqual((await snapshot(pair.host.page)).routes, []);
    await until(async () => !(await snapshot(pair.viewer.page)).receiving, 'the viewer route to close on "stop"');
    assert.deepEqual((await snapshot(pair.host.page)).events, [`ready ${VIEWER_PEER} screen-0`], 'no fall-back');
  });

  // The driver plays the host against the fake native route directly: a host
  // transport would end the route at its own 10 s setup deadline.
  it('keeps a hidden viewer\'s undecoded route past 6 s; visible, it rejects for no first frame', async () => {
    const toHost = [];
    let viewer;
    let host;
    const route = { id: 'driven-route', feedbackToken: 'feedback-token-1' };
    const native = (command, args) => host.page.evaluate(([c, a]) => window.nativeRoute.native(c, a), [command, args]);
    const toViewer = (message) => viewer.page.evaluate(([peer, m]) => window.nativeRoute.signal(peer, m), [HOST_PEER, message]);
    host = await openPage('role=host', async () => undefined);
    await host.page.exposeFunction('__nativeSignal', (signal) =>
      signal.kind === 'ice' ? toViewer({ id: route.id, mediaId: 'screen-0', kind: 'ice', candidate: signal.candidate }) : undefined,
    );
    // In order, and candidates only once the answer is applied.
    let chain = Promise.resolve();
    const early = [];
    let answered = false;
    const apply = async (message) => {
      if (message.kind === 'answer') {
        await native('answer_native_video', { ...route, sdp: message.sdp });
        answered = true;
        for (const candidate of early.splice(0)) await native('add_native_video_ice', { ...route, candidate });
      } else if (message.kind === 'ice') {
        if (answered) await native('add_native_video_ice', { ...route, candidate: message.candidate });
        else early.push(message.candidate);
      }
    };
    viewer = await openPage('role=viewer&undecodable=1', (_peer, message) => {
      toHost.push(message);
      chain = chain.then(() => apply(message)).catch(() => undefined);
    });
    await viewer.page.evaluate(() => window.nativeRoute.setHidden(true));
    const trackId = await host.page.evaluate(() => window.nativeRoute.trackId());
    const sdp = await native('create_native_video_offer', {
      ...route,
      sessionId: 'host-screen-0-0c0c0c0c',
      peerId: VIEWER_PEER,
      streamId: 'screen-0',
      trackId,
      bitrate: 2000000,
      iceServers: [],
      relayOnly: false,
    });
    const descriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: '', fps: 30, bitrate: 2000 };
    await toViewer({ id: route.id, mediaId: 'screen-0', kind: 'offer', descriptor, sdp });
    await until(async () => (await snapshot(viewer.page)).connections[0] === 'connected', 'the viewer connection', CONNECT_MS);
    const connectedAt = await viewer.page.evaluate(() => performance.now());
    // Two checks past the first 6 s deadline by the page's clock: still up.
    await until(
      async () => (await viewer.page.evaluate(() => performance.now())) - connectedAt > 6000 + 2 * 500,
      'the first receiver deadline to pass',
      CONNECT_MS,
    );
    assert.deepEqual(warnReasons(viewer.shell), []);
    assert.deepEqual(toHost.map((m) => m.kind).filter((k) => k !== 'ice'), ['answer']);
    await viewer.page.evaluate(() => window.nativeRoute.setHidden(false));
    await until(() => toHost.some((m) => m.kind === 'reject'), 'the rejection', CONNECT_MS);
    assert.deepEqual(warnReasons(viewer.shell), ['no_video_before_receiver_deadline']);
    assert.equal(toHost.find((m) => m.kind === 'reject').reason, 'no_video_before_receiver_deadline');
    assert.equal((await snapshot(viewer.page)).connections[0], 'closed');
    // Blocked: a later offer for the same medium is refused at once.
    await toViewer({ id: 'a-later-route', mediaId: 'screen-0', kind: 'offer', descriptor, sdp });
    assert.deepEqual(toHost.at(-1), { id: 'a-later-route', mediaId: 'screen-0', kind: 'reject', reason: 'already_blocked' });
  });

  it('connects the application\'s own native route: "ready" before the setup deadline, and a key frame reaches SendInput', unlessMissing(DISPATCHER_HOST === undefined && 'PEXOLAN_DISPATCHER_HOST is not set'), async () => {
    const work = mkdtempSync(join(tmpdir(), 'pexolan-native-route-'));
    const app = await startDispatcherHost(DISPATCHER_HOST, work, { ...process.env, HOME: work, TMPDIR: work });
    const session = 'host-screen-0-0d0d0d0d';
    const token = 'feedback-token-app';
    try {
      const call = async (command, args) => {
        const answer = await app.invoke('main', command, args);
        assert.ok(!('error' in answer), `${command}: ${answer.error}`);
        return answer.result;
      };
      assert.equal(
        await call('start_capture_session', { sessionId: session, sourceId: 'screen:0', targetFps: 15, feedbackToken: token, targetWidth: 320, targetHeight: 180 }),
        true,
      );
      await call('set_remote_control_host_priority_enabled', { enabled: false });
      await call('set_remote_control_active', { active: true });
      await call('set_remote_control_native_peer', {
        peerId: VIEWER_PEER,
        mediaId: 'screen-0',
        sessionId: session,
        authorized: true,
        mouseEnabled: false,
        keyboardEnabled: true,
        gamepadEnabled: false,
      });
      // Both transports on the pages' slowed clock: the route's deadlines lie beyond
      // this case's own waits, which a route that never comes up still fails.
      const pair = await openPair({
        hostQuery: `session=${session}&token=${token}&clock=slow`,
        viewerQuery: 'clock=slow',
        hostShell: { forward: { host: app, commands: NATIVE_ROUTE_COMMANDS } },
      });
      let shade = 0;
      const repaint = () => app.repaint(0, [(shade = (shade + 41) % 256), 128, 255 - shade]);
      await repaint();
      assert.equal(await pair.host.page.evaluate((peer) => window.nativeRoute.dispatch(peer), VIEWER_PEER), true);
      await waitReady(pair, repaint);
      // "ready" came before the setup deadline: the route was never failed.
      assert.deepEqual(warnReasons(pair.host.shell), []);
      assert.equal((await snapshot(pair.viewer.page)).receiving, true);
      const answer = pair.sent.toHost.find((m) => m.kind === 'answer');
      const h264 = /a=rtpmap:(\d+) H264\/90000/.exec(answer.sdp)?.[1];
      assert.match(answer.sdp, new RegExp(`a=fmtp:${h264} [^\r]*x-google-max-bitrate=25000`), 'the answer was rewritten');

      // A key press of the viewer's medium on "kb_rc_input": one keyboard record for "A".
      const press = { kind: 'key', code: 'KeyA', key: 'a', down: true };
      assert.equal(await pair.viewer.page.evaluate(([peer, event]) => window.nativeRoute.sendEvent(peer, event, 1), [HOST_PEER, press]), true);
      const records = await until(async () => {
        const sent = await app.sentInput();
        return sent.length > 0 && sent;
      }, 'the SendInput record');
      assert.deepEqual(records.map(({ type, vk, scan, flags }) => ({ type, vk, scan, flags })), [{ type: 1, vk: 0x41, scan: 0x1e, flags: 0 }]);
      await pair.host.page.evaluate(() => window.nativeRoute.transport.close());
    } finally {
      // The session and remote control end before the application does, whatever failed.
      await app.invoke('main', 'set_remote_control_active', { active: false });
      await app.invoke('main', 'stop_capture_session', { sessionId: session });
      await app.stop();
    }
  });
});
