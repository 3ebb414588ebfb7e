// The page's peer connection layer in Chromium: two peer connections in one page,
// the prototype patch, the ICE monitor's log records, relay-only routes through
// coturn, automatic TURN credentials from a routed "/api/turn", and the shell
// commands the layer asks (interface STUN servers, media diagnostics).
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, SHELL_FLAGS, startPageServer, until, withFakeShell } from './harness.mjs';
import { hasTurnServer, startTurnServer } from './turn_server.mjs';
import { MEDIA_SHELL_ANSWERS } from './media_shell_answers.mjs';
import { skipOrFail } from '../support/requirements.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];

// No host name resolves, so the default public STUN servers are never reached; the
// peers' own mDNS names (".local") still resolve inside the browser.
const NO_PUBLIC_HOSTS = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE *.local';

const logRecords = (shell) => shell.calls().filter((c) => c.command === 'write_frontend_log').map((c) => c.args);
const recordId = (record) => Number(/"id": (\d+)/.exec(record.message)?.[1]);

describe('page peer connections', () => {
  let server;
  let browser;
  before(async () => {
    server = await startPageServer(program, testPages);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...SHELL_FLAGS, NO_PUBLIC_HOSTS] });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function openPage(answers = {}, { clock = false } = {}) {
    const page = await browser.newPage();
    // The page's timers run only as the case moves its clock on.
    if (clock) await page.clock.install();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const shell = await withFakeShell(page, { answers: { write_frontend_log: { result: null }, ...answers } });
    await page.goto(`${server.origin}/__test/webrtc.html`);
    await until(async () => (await page.title()) === 'ready', 'the test page');
    return { page, shell, errors };
  }

  it('applies the rewrite to every description of a room connection pair negotiated implicitly', async () => {
    const { page, shell, errors } = await openPage();
    const index = await page.evaluate(() => window.pageUnderTest.pair({ room: true, media: true }));
    assert.equal(await page.evaluate((i) => window.pageUnderTest.connected(i), index), 'connected connected');
    const sdp = await page.evaluate((i) => window.pageUnderTest.descriptions(i), index);
    // The engine writes applied descriptions in its own form (parameters sorted,
    // only the TIAS bandwidth line), so each part of the rewrite is looked for alone.
    const fmtp = (text, pt) => new RegExp(`\r\na=fmtp:${pt} ([^\r]*)`).exec(text)?.[1].split(';') ?? [];
    for (const [name, text] of Object.entries(sdp)) {
      const video = text.slice(text.indexOf('\r\nm=video '), text.indexOf('\r\nm=application '));
      assert.match(video, /\r\nb=TIAS:25000000\r\n/, name);
      for (const parameter of ['stereo=1', 'sprop-stereo=1', 'useinbandfec=1'])
        assert.ok(fmtp(text, 111).includes(parameter), `${name}: opus ${parameter}`);
      const vp8 = /\r\na=rtpmap:(\d+) VP8\/90000/.exec(video)?.[1];
      for (const parameter of ['x-google-min-bitrate=500', 'x-google-start-bitrate=750', 'x-google-max-bitrate=25000'])
        assert.ok(fmtp(video, vp8).includes(parameter), `${name}: VP8 ${parameter}`);
    }
    // The codec order: the offer's first video payload type is H.264.
    const firstVideo = /\r\nm=video \d+ \S+ (\d+)/.exec(sdp.offerApplied)?.[1];
    assert.match(sdp.offerApplied, new RegExp(`a=rtpmap:${firstVideo} H264/90000`));
    assert.ok(!logRecords(shell).some((r) => r.message.includes('[MediaCoordinator]')), 'no codec warnings');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('logs only the connected summary for a pair that connects, and both warnings for withheld candidates', async () => {
    const { page, shell } = await openPage();
    const fast = await page.evaluate(() => window.pageUnderTest.pair({ room: true }));
    const slow = await page.evaluate(() => window.pageUnderTest.pair({ room: true, withholdCandidates: true }));
    await page.evaluate((i) => window.pageUnderTest.connected(i), fast);
    // The withheld pair negotiated after the connected one, so its 12 s warning comes
    // after every timer of the connected pair would have fired.
    await until(
      () => logRecords(shell).filter((r) => r.message.startsWith('[P2P/ICE] Pending connection route summary')).length === 2,
      'the route summaries of the withheld pair',
      30_000,
    );
    const monitor = logRecords(shell).filter((r) => /^\[P2P(\/ICE)?\] /.test(r.message));
    const byId = (ids) => monitor.filter((r) => ids.includes(recordId(r))).map((r) => `${r.level} ${r.message.split(' {')[0]}`);
    assert.deepEqual(byId([1, 2]).sort(), ['INFO [P2P] Direct WebRTC peer ICE summary', 'INFO [P2P] Direct WebRTC peer ICE summary']);
    assert.deepEqual(byId([3, 4]).sort(), [
      'WARN [P2P/ICE] Pending connection candidate summary',
      'WARN [P2P/ICE] Pending connection candidate summary',
      'WARN [P2P/ICE] Pending connection route summary',
      'WARN [P2P/ICE] Pending connection route summary',
    ]);
    const connected = monitor.find((r) => recordId(r) === 1);
    assert.equal(connected.context, 'frontend');
    assert.match(connected.message, /"connection": connected/);
    assert.match(connected.message, /"status": available/);
    const addresses = [
      ...(await page.evaluate((i) => window.pageUnderTest.addresses(i), fast)),
      ...(await page.evaluate((i) => window.pageUnderTest.addresses(i), slow)),
    ];
    assert.ok(addresses.length > 0, 'candidates were gathered');
    for (const address of addresses)
      assert.ok(!monitor.some((r) => r.message.includes(address)), `no record names ${address}`);
    await page.close();
  });

  it('meets through the candidates in the descriptions alone: setting an offer or answer waits for them', async () => {
    // The room layer loses the candidates found before its handler for the peer is
    // in place; a description read as soon as its setting returned must hold them.
    const { page, errors } = await openPage();
    const index = await page.evaluate(() => window.pageUnderTest.pair({ room: true, descriptionsOnly: true }));
    const sdp = await page.evaluate((i) => window.pageUnderTest.descriptions(i), index);
    for (const name of ['offerReceived', 'answerReceived']) assert.match(sdp[name], /\r\na=candidate:/, name);
    assert.equal(await page.evaluate((i) => window.pageUnderTest.connected(i), index), 'connected connected');
    await page.evaluate((i) => window.pageUnderTest.close(i), index);
    // A pooled offer is read as soon as the connection shows one: it never shows one
    // without its candidates.
    const { during, after } = await page.evaluate(() => window.pageUnderTest.heldDescription());
    assert.equal(during, null, 'no description while its candidates are gathered');
    assert.match(after, /\r\na=candidate:/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('hands on a LAN room offer once it holds a host candidate, not after a STUN server off the LAN', async (t) => {
    // A STUN server that takes the binding requests and never answers, as the public
    // ones in a LAN without internet: the gathering stays under way.
    const address = process.env.PEXOLAN_NETNS_ADDRESS;
    if (address === undefined) return skipOrFail(t, 'needs run_in_netns.sh');
    const silent = createSocket('udp4');
    let asked = 0;
    silent.on('message', () => void (asked += 1));
    await new Promise((resolve) => silent.bind(0, address, resolve));
    t.after(() => silent.close());
    const url = `stun:${address}:${silent.address().port}`;
    const { page, errors } = await openPage({}, { clock: true });
    const [lan, internet] = await page.evaluate((u) => ['lan', 'internet'].map((mode) => window.pageUnderTest.holdOffer(mode, u)), url);
    const held = () => page.evaluate((ids) => ids.map((i) => window.pageUnderTest.heldOffer(i)), [lan, internet]);
    await until(async () => asked > 0 && (await held()).every((h) => h.hostCandidate), 'host candidates and the STUN server asked');
    // Past the LAN connection's short wait, long before the bound of the gathering.
    await page.clock.runFor(300);
    const [lanHeld, internetHeld] = await held();
    assert.deepEqual(
      { returned: lanHeld.returned, withHost: lanHeld.withHost, gathering: lanHeld.gatheringWhenReturned },
      { returned: true, withHost: true, gathering: 'gathering' },
      'the LAN offer goes with its host candidate while the server has not answered',
    );
    assert.equal(internetHeld.returned, false, 'an internet room offer still waits for the server');
    await page.clock.runFor(1000);
    assert.equal((await held())[1].returned, true, 'and goes at the bound of its wait');
    await page.evaluate(() => window.pageUnderTest.closeHeldOffers());
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('selects a relay/relay pair through coturn when relay is forced', async (t) => {
    if (!(await hasTurnServer())) return skipOrFail(t, 'coturn is not installed');
    const turn = await startTurnServer();
    try {
      const { page, shell } = await openPage();
      const { url, user, password } = turn;
      const configuration = await page.evaluate(
        (turn) =>
          window.pageUnderTest.buildRtcConfiguration({
            enabled: true,
            url: turn.url,
            username: turn.user,
            credential: turn.password,
            forceRelay: true,
            fallbackEnabled: true,
          }),
        { url, user, password },
      );
      assert.equal(configuration.iceTransportPolicy, 'relay');
      const index = await page.evaluate((configuration) => window.pageUnderTest.pair({ room: true, configuration }), configuration);
      assert.equal(await page.evaluate((i) => window.pageUnderTest.connected(i), index), 'connected connected');
      assert.deepEqual(await page.evaluate((i) => window.pageUnderTest.selectedTypes(i), index), ['relay', 'relay']);
      await until(() => logRecords(shell).some((r) => r.message === '[P2P/ICE] Relay candidate gathered'), 'the relay warning');
      assert.equal(logRecords(shell).filter((r) => r.message === '[P2P/ICE] Relay candidate gathered').length, 1);
      await page.evaluate((i) => window.pageUnderTest.close(i), index);
      await page.close();
    } finally {
      await turn.stop();
    }
  });

  it('uses automatic TURN credentials from the routed "/api/turn"', async (t) => {
    if (!(await hasTurnServer())) return skipOrFail(t, 'coturn is not installed');
    const turn = await startTurnServer({ user: 'auto', password: 'short-lived-secret' });
    try {
      const { page, shell } = await openPage();
      const requests = [];
      await page.route('**/api/turn', async (route) => {
        requests.push({ method: route.request().method(), headers: route.request().headers() });
        await route.fulfill({
          status: 200,
          contentType: 'application/json',
          headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'X-Kimbrask-Client' },
          body: JSON.stringify({ enabled: true, urls: [turn.url], username: turn.user, credential: turn.password, ttl: 600 }),
        });
      });
      const configuration = await page.evaluate(() =>
        window.pageUnderTest.automaticConfiguration({ enabled: false, forceRelay: true, fallbackEnabled: true }),
      );
      assert.equal(configuration.iceTransportPolicy, 'all', 'automatic credentials never force relay');
      assert.deepEqual(configuration.iceServers[1], { urls: [turn.url], username: 'auto', credential: 'short-lived-secret' });
      const get = requests.find((r) => r.method === 'GET');
      assert.equal(get?.headers['x-kimbrask-client'], '1');
      const resolved = logRecords(shell).find((r) => r.context === 'p2p.turn');
      assert.equal(resolved.level, 'INFO');
      assert.match(resolved.message, /^Automatic TURN fallback credentials resolved \{ "serverCount": 1, "ttlSeconds": 600, "elapsedMs": \d+ \}$/);
      assert.ok(!logRecords(shell).some((r) => r.message.includes('short-lived-secret')), 'the credential is never logged');
      // The credentials work: forced to relay through the automatic server, the pair
      // meets over relay candidates. (Against coturn on loopback, Chromium gathers only
      // the server-reflexive candidate while every candidate type is allowed.)
      const relayOnly = { ...configuration, iceServers: configuration.iceServers.slice(1), iceTransportPolicy: 'relay' };
      const index = await page.evaluate((configuration) => window.pageUnderTest.pair({ room: true, configuration }), relayOnly);
      assert.equal(await page.evaluate((i) => window.pageUnderTest.connected(i), index), 'connected connected');
      assert.deepEqual(await page.evaluate((i) => window.pageUnderTest.selectedTypes(i), index), ['relay', 'relay']);
      await page.evaluate((i) => window.pageUnderTest.close(i), index);
      await page.close();
    } finally {
      await turn.stop();
    }
  });

  it('adds the interface STUN servers and samples media diagnostics when the shell says so', async () => {
    const interfaces = ['stun:127.0.0.1:3478'];
    const { page, shell } = await openPage(MEDIA_SHELL_ANSWERS({ interfaces, diagnostics: true }));
    assert.equal(await page.evaluate(() => window.pageUnderTest.diagnostics()), true);
    const base = { iceServers: [{ urls: ['stun:s.example:3478'] }], iceTransportPolicy: 'all' };
    const added = await page.evaluate((c) => window.pageUnderTest.withInterfaceStunServers(c), base);
    assert.deepEqual(added.iceServers, [...base.iceServers, { urls: interfaces }]);
    const relay = await page.evaluate((c) => window.pageUnderTest.withInterfaceStunServers(c), { ...base, iceTransportPolicy: 'relay' });
    assert.deepEqual(relay, { ...base, iceTransportPolicy: 'relay' });
    assert.equal(shell.calls().filter((c) => c.command === 'get_interface_stun_servers').length, 1);

    const index = await page.evaluate(() => window.pageUnderTest.pair({ media: true }));
    await page.evaluate((i) => window.pageUnderTest.connected(i), index);
    const records = () => shell.calls().filter((c) => c.command === 'write_media_diagnostics').map((c) => c.args.record);
    const full = await until(
      () => records().find((r) => 'interval_ms' in r && r.peers.length === 2 && r.peers.every((p) => p.peers?.length > 0)),
      'a full record with both peers sampled',
    );
    assert.deepEqual(Object.keys(full), ['renderer', 'surface', 'visibility', 'interval_ms', 'peers', 'videos', 'bridges', 'failed']);
    assert.equal(full.surface, 0);
    assert.ok(full.peers.some((p) => p.peers.some((entry) => entry.type === 1 && entry.bytesSent > 0)), 'outbound video counted');
    assert.ok(records().some((r) => !('interval_ms' in r) && r.peers.length === 1 && r.peers[0].state === 2), 'a connected state change');
    await page.evaluate((i) => window.pageUnderTest.close(i), index);
    await page.close();
  });
});
