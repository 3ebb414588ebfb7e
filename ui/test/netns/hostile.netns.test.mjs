// The host page in its rooms, over a real MQTT broker and in its LAN room on the
// application's LAN room server, against hostile pages as an attacker would run them:
// a stranger that never says hello and floods it (unfinished control messages, frames
// under a room token the host does not have), a peer that says hello again while its
// first request waits for the host user's consent, and a third member of the room
// that sends a connected viewer video offers and control messages. Around each flood
// the host page's JS heap and its renderer's resident memory are read; the stranger
// is to be dropped, and a well-behaved viewer that asks meanwhile is admitted and
// gets its session.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';
import {
  LAN_COMMANDS,
  lanDispatcherHost,
  lanPeer,
  lanRoomOf,
  openRoomsPage,
  openSessionPage,
  roomsSnapshot,
  viewerKeys,
} from './rooms_pages.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { relayPreferences, startMosquitto } from './servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const DISPATCHER_HOST = process.env.PEXOLAN_DISPATCHER_HOST;
const MEET_MS = 60000;
const HOST_ID = '246813580';
const CODE = '246-813-580';
const PASSWORD = 'abcd';
const ROOM = `pexolan-host-v1-${HOST_ID}`;
const LAN_ROOM = lanRoomOf(ROOM);
const LAN_ENDPOINT = `ws://${ADDRESS}:49154/`;
const HOST_VAULT = { ...hostVault, deviceId: HOST_ID, alias: 'Sala', lanDiscoverable: true };
const VIEWER_VAULT = { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false };
// Above the host's idle level, for its JS heap and for its renderer's resident memory.
const GROWTH_LIMIT = 64 * 1024 * 1024;
const CTRL_ACTION = 'pexolan-ctrl-v1';
const NVID_ACTION = 'pexolan-nvid-v1';

// Keeps every remote description the page's peer connections take (run before the
// page's own scripts). The room's pool builds connections of its own whenever it
// likes, so a count of connections does not tell whether an offer was taken; the ICE
// user fragment of the offer in a remote description does.
function recordRemoteDescriptions() {
  window.__remoteDescriptions = [];
  const take = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (description, ...rest) {
    window.__remoteDescriptions.push(description?.sdp ?? '');
    return take.call(this, description, ...rest);
  };
}

const iceUfrag = (sdp) => /^a=ice-ufrag:(\S+)/m.exec(sdp)?.[1];

describe('the host page under hostile peers', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  // The host page alone in a browser of its own, so that its renderers are its own.
  let hostBrowser;
  let mqtt;
  let prefs;
  let host;
  let hostLan;
  let lanToken;
  let heapCdp;
  let processCdp;
  const contexts = [];
  const dispatchers = [];

  before(async () => {
    assert.ok(DISPATCHER_HOST, 'PEXOLAN_DISPATCHER_HOST names the dispatcher host');
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    hostBrowser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
    prefs = relayPreferences({ mqtt });
    hostLan = await lanDispatcherHost(DISPATCHER_HOST, 'host');
    host = await openSessionPage(hostBrowser, server.origin, {
      path: 'host.html',
      vault: HOST_VAULT,
      password: PASSWORD,
      prefs,
      extra: { list_lan_interfaces: { result: [{ name: 'v0', address: ADDRESS }] }, configure_lan_discovery: { result: null } },
      forward: { host: hostLan, commands: LAN_COMMANDS },
      tag: 'host',
    });
    lanToken = await until(
      () => host.shell.calls().find((c) => c.command === 'configure_lan_discovery' && c.args.lanToken)?.args.lanToken,
      'the host to serve its LAN room',
    );
    heapCdp = await host.context.newCDPSession(host.page);
    processCdp = await hostBrowser.newBrowserCDPSession();
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await host?.context.close().catch(() => undefined);
    await hostBrowser?.close();
    await browser?.close();
    for (const dispatcher of [...dispatchers, hostLan]) await dispatcher?.stop();
    await mqtt?.stop();
    await server?.stop();
  });

  const hostState = () => host.page.evaluate(() => window.hostUnderTest.snapshot());
  const hostPeerId = () => host.page.evaluate(() => window.hostUnderTest.peerId);

  // The host's JS heap after a full collection (garbage is not counted), and the
  // resident memory of its browser's renderers, read from /proc.
  async function hostMemory() {
    await heapCdp.send('HeapProfiler.collectGarbage');
    const heap = (await heapCdp.send('Runtime.getHeapUsage')).usedSize;
    const { processInfo } = await processCdp.send('SystemInfo.getProcessInfo');
    let rss = 0;
    for (const { type, id } of processInfo) {
      if (type !== 'renderer') continue;
      const status = await readFile(`/proc/${id}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+) kB/.exec(status)?.[1] ?? NaN) * 1024;
    }
    assert.ok(rss > 0, 'the host renderer\'s resident memory is read');
    return { heap, rss };
  }

  // A dispatcher host for one page's LAN commands, ended after the suite.
  async function lanCommands(tag) {
    const dispatcher = await lanDispatcherHost(DISPATCHER_HOST, tag);
    dispatchers.push(dispatcher);
    return { host: dispatcher, commands: LAN_COMMANDS };
  }

  // A bare page in the host's room over `transport` ("mqtt", or "lan": the host's LAN
  // room, with the token its announcements carry), once it has met the host.
  async function joinRoom(transport, tag) {
    const lan = transport === 'lan';
    const nowhere = relayPreferences({ mqtt: { url: 'ws://127.0.0.1:9/mqtt' } });
    const page = await openRoomsPage(browser, server.origin, lan ? nowhere : prefs, lan ? { forward: await lanCommands(tag) } : {}, tag);
    contexts.push(page.context());
    if (lan) {
      const connection = { mode: 'lan', endpoint: LAN_ENDPOINT, token: lanToken };
      await page.evaluate(([room, lanJoin]) => window.roomsUnderTest.start(room, lanJoin), [LAN_ROOM, { connection, room: LAN_ROOM, hosting: false }]);
    } else {
      await page.evaluate((room) => window.roomsUnderTest.start(room), ROOM);
    }
    const hostPeer = await hostPeerId();
    await until(async () => (await roomsSnapshot(page)).peers.includes(hostPeer), `${tag} to meet the host`, MEET_MS);
    const received = async () => (await roomsSnapshot(page)).received.filter((r) => r.from === hostPeer).map((r) => r.data);
    return { page, hostPeer, received };
  }

  // A viewer page as the application runs it, reaching the host over `transport` (on
  // the LAN it has found the host with its token); `init` runs before its scripts.
  async function openViewer(transport, tag, init) {
    const lan = transport === 'lan';
    const viewer = await openSessionPage(browser, server.origin, {
      path: 'viewer.html',
      vault: VIEWER_VAULT,
      password: PASSWORD,
      prefs,
      extra: lan ? { get_lan_discovered_peers: { result: [lanPeer(HOST_ID, ADDRESS, lanToken)] } } : {},
      forward: lan ? await lanCommands(tag) : undefined,
      init,
      tag,
    });
    contexts.push(viewer.context);
    const session = (id) => viewer.page.evaluate((sid) => window.viewerUnderTest.sessions().find((s) => s.id === sid), id);
    const phase = async (id, wanted, what) =>
      until(async () => {
        const s = await session(id);
        if (s.phase === 'error') throw new Error(`${tag}'s session ended in error: ${s.errorMessage}`);
        return s.phase === wanted ? s : null;
      }, what, MEET_MS);
    return { ...viewer, session, phase };
  }

  // The viewer's session admitted, as the host lists it; the host's list empty again
  // once its page is gone.
  async function admittedThenGone(viewer, id, tag) {
    const connected = await viewer.phase(id, 'connected', `${tag} to be admitted`);
    assert.equal(connected.targetAlias, 'Sala');
    assert.equal((await hostState()).hostControllers.length, 1, 'the host lists the viewer as its controller');
    await viewer.context.close();
    await until(async () => (await hostState()).hostControllers.length === 0, `the host to let ${tag} go`, MEET_MS);
  }

  const attacks = [
    { name: 'unfinished control messages of 16 KiB', kind: 'unfinished', count: 5000, bytes: 16000 },
    { name: 'frames under a room token the host does not have', kind: 'unknown-token', count: 5000, bytes: 16000 },
  ];

  for (const transport of ['mqtt', 'lan']) {
    for (const attack of attacks) {
      it(`over ${transport}: keeps its memory and admits a viewer under ${attack.name}`, async (t) => {
        const idle = await hostMemory();
        // The viewer has met the host and waits for consent, its password ready for
        // the fall-back; it gives it as the flood starts.
        const viewer = await openViewer(transport, `viewer-${transport}-${attack.kind}`);
        const id = await viewer.page.evaluate((code) => window.viewerUnderTest.connect(code), CODE);
        await viewer.phase(id, 'awaiting-consent', 'the viewer to wait for consent');
        const stranger = await joinRoom(transport, `stranger-${transport}-${attack.kind}`);
        const [sent] = await Promise.all([
          stranger.page.evaluate(
            ([peer, kind, count, bytes]) => window.roomsUnderTest.flood(peer, kind, count, bytes),
            [stranger.hostPeer, attack.kind, attack.count, attack.bytes],
          ),
          viewer.page.evaluate(([sid, p]) => window.viewerUnderTest.submitPassword(sid, p), [id, PASSWORD]),
        ]);
        assert.ok(sent < attack.count, `the stranger was dropped (it sent ${sent} of ${attack.count})`);
        await until(async () => !(await roomsSnapshot(stranger.page)).peers.includes(stranger.hostPeer), 'the host to close the stranger', MEET_MS);
        assert.equal((await viewer.session(id)).transport, transport, 'the viewer reached the host over the attacked room');
        const during = await hostMemory();
        const grown = { heap: during.heap - idle.heap, rss: during.rss - idle.rss };
        const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
        t.diagnostic(`heap ${mib(idle.heap)} -> ${mib(during.heap)} MiB, renderer RSS ${mib(idle.rss)} -> ${mib(during.rss)} MiB; the stranger sent ${sent}`);
        assert.ok(grown.heap < GROWTH_LIMIT, `the host heap grew ${grown.heap} bytes (${idle.heap} idle)`);
        assert.ok(grown.rss < GROWTH_LIMIT, `the host renderer grew ${grown.rss} bytes (${idle.rss} idle)`);
        await admittedThenGone(viewer, id, 'the viewer');
        await stranger.page.context().close();
      });
    }
  }

  it('a second "hello" while the first request waits cancels it: the host user\'s "Aceitar" then admits nothing', async () => {
    const attacker = await joinRoom('mqtt', 'second-hello');
    const send = (message) => attacker.page.evaluate(([peer, m]) => window.roomsUnderTest.sendTo(peer, m), [attacker.hostPeer, message]);
    const hello = (keys, alias, requestedMode, nonce) => ({
      kind: 'hello',
      controllerDeviceId: '135792468',
      controllerAlias: alias,
      publicKey: keys.spki,
      requestedMode,
      trustRequested: false,
      nonce,
      appVersion: '1.2.3',
      isPortable: false,
    });
    const answered = async (kind, status, earlier) =>
      until(async () => (await attacker.received()).slice(earlier).find((m) => m.kind === kind && (status === undefined || m.status === status)), `the host's ${kind}`);
    const seen = async () => (await attacker.received()).length;

    const shown = viewerKeys();
    await send(hello(shown, 'Visitante', 'view', '00112233445566778899aabb'));
    const { challenge } = await answered('challenge', undefined, 0);
    let earlier = await seen();
    await send({ kind: 'auth', challenge, signature: shown.sign(challenge), trustRequested: false });
    await answered('authResult', 'pending-consent', earlier);
    const dialog = host.page.locator('.qvx-incoming-modal');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Visitante[\s\S]*Modo solicitado: Somente Visualizar/);
    const [request] = (await hostState()).incomingRequests;

    // Another mode, key and alias, never signed: the request the user saw goes.
    earlier = await seen();
    await send(hello(viewerKeys(), 'Outro', 'desktop', 'ffeeddccbbaa998877665544'));
    await answered('challenge', undefined, earlier);
    await until(async () => (await hostState()).incomingRequests.length === 0, 'the pending request to be cancelled');
    await dialog.waitFor({ state: 'detached' });

    const before = host.shell.calls().length;
    await host.page.evaluate((requestId) => window.hostUnderTest.respond(requestId, true), request.requestId);
    const state = await hostState();
    assert.deepEqual(state.hostControllers, [], 'nobody was admitted');
    const started = host.shell.calls().slice(before).map((c) => c.command);
    assert.deepEqual(started.filter((c) => ['start_capture_session', 'set_remote_control_native_peer', 'set_remote_control_active'].includes(c)), []);
    assert.ok(!(await attacker.received()).some((m) => m.kind === 'authResult' && m.status === 'accepted'), 'the attacker was never accepted');
    await attacker.page.context().close();
  });

  it('a third member of the room gets no connection and no say from a connected viewer', async () => {
    const viewer = await openViewer('mqtt', 'watched-viewer', recordRemoteDescriptions);
    const id = await viewer.page.evaluate(([code, p]) => window.viewerUnderTest.connect(code, p), [CODE, PASSWORD]);
    const connected = await viewer.phase(id, 'connected', 'the viewer to be admitted');
    const viewerPeer = await viewer.page.evaluate(() => window.viewerUnderTest.peerId);
    const third = await joinRoom('mqtt', 'third-peer');
    await until(async () => (await roomsSnapshot(third.page)).peers.includes(viewerPeer), 'the third peer to meet the viewer', MEET_MS);
    const view = (s) => ({
      phase: s.phase,
      statusMessage: s.statusMessage,
      grantedPermissions: s.grantedPermissions,
      viewerControl: s.viewerControl,
      monitors: s.monitors,
      activeMonitorId: s.activeMonitorId,
      chatMessages: s.chatMessages,
      privacyCurtainActive: s.privacyCurtainActive,
    });
    const untouched = view(await viewer.session(id));
    const withdrawn = Object.fromEntries(Object.keys(connected.grantedPermissions).map((k) => [k, false]));
    const controls = [
      { kind: 'permissions', permissions: withdrawn, privacyCurtainActive: true },
      { kind: 'monitors', monitors: [], activeMonitorId: 'screen:9' },
      { kind: 'chat', id: 'c1', authorName: 'Intruso', text: 'olá', timestamp: 1 },
      { kind: 'authResult', status: 'rejected', reason: 'Acesso negado.' },
      { kind: 'bye', reason: 'Sessão encerrada.' },
    ];
    for (const message of controls) await third.page.evaluate(([peer, m, type]) => window.roomsUnderTest.sendOn(type, peer, m), [viewerPeer, message, CTRL_ACTION]);
    // A real offer of a video route, as the host would send one.
    const sdp = await third.page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'sendonly' });
      const offer = await pc.createOffer();
      pc.close();
      return offer.sdp;
    });
    const descriptor = { id: 'screen-0', kind: 'screen', label: 'Tela 1', videoTrackId: 'v0', fps: 30, bitrate: 4000 };
    const offer = { id: 'route-1', mediaId: 'screen-0', kind: 'offer', descriptor, sdp };
    await third.page.evaluate(([peer, m, type]) => window.roomsUnderTest.sendOn(type, peer, m), [viewerPeer, offer, NVID_ACTION]);
    // The viewer holds the messages of a peer that is not its host to its small
    // budget and drops a peer that sends on any other action: once it says so (or
    // once one of its connections has taken the offer), everything the third peer
    // sent has arrived.
    const ufrag = iceUfrag(sdp);
    assert.ok(ufrag, sdp);
    const taken = () =>
      viewer.page.evaluate((u) => window.__remoteDescriptions.some((d) => d.includes(`a=ice-ufrag:${u}`)), ufrag);
    const dropped = () =>
      viewer.shell
        .calls()
        .some((c) => c.command === 'write_frontend_log' && c.args.message.startsWith('Room peer dropped') && c.args.message.includes(NVID_ACTION));
    await until(async () => dropped() || (await taken()), 'the viewer to drop the third peer', MEET_MS);
    assert.equal(await taken(), false, 'no connection took the third peer\'s offer');
    assert.ok(dropped(), 'the viewer dropped the third peer for its video offer');
    assert.deepEqual(view(await viewer.session(id)), untouched, 'the session is as it was');
    // The dropped peer's connection is closed with it, not kept for the pool's idle time.
    await until(async () => !(await roomsSnapshot(third.page)).peers.includes(viewerPeer), 'the viewer to close the third peer\'s connection', MEET_MS);
    await third.page.context().close();
    await admittedThenGone(viewer, id, 'the watched viewer');
  });
});
