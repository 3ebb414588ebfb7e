// A viewer page connecting by code to a host page over a real MQTT broker, both on
// fake shells: the viewer finds the host's room, checks the host's proof, is let in
// by the unattended password, reads the connection's route, and asks the host's
// file system through the control channel. Over the application's LAN room server
// (the dispatcher hosts' LAN commands) when the host was found on the LAN with a
// well-formed token, and over coturn alone when relay is forced.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';
import { hasTurnServer, startTurnServer } from '../browser/turn_server.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { LAN_COMMANDS, connectByCode, lanDispatcherHost, lanPeer as listedPeer, lanRoomOf, openSessionPage } from './rooms_pages.mjs';
import { relayPreferences, startMosquitto } from './servers.mjs';
import { skipOrFail, unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 60000;
const DISPATCHER_HOST = process.env.PEXOLAN_DISPATCHER_HOST;
const LAN_ENDPOINT = `ws://${ADDRESS}:49154/`;
const HOST_ID = '246813579';
const PASSWORD = 'abcd';


describe('a viewer page connecting by code', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  let mqtt;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await mqtt?.stop();
    await server?.stop();
  });

  const open = (path, vault, tag, { extra = {}, forward, storage } = {}) =>
    openSessionPage(browser, server.origin, {
      path,
      vault,
      tag,
      password: PASSWORD,
      prefs: relayPreferences({ mqtt }),
      extra: {
        write_frontend_log: { result: null },
        fm_list_drives: { result: [{ name: 'Área de Trabalho', path: '/home/h/Desktop', kind: 'desktop', totalBytes: 0, freeBytes: 0 }] },
        ...extra,
      },
      forward,
      storage,
    }).then((opened) => {
      contexts.push(opened.context);
      return opened;
    });

  const VIEWER_VAULT = { ...hostVault, deviceId: '135792468', alias: 'Notebook', unattendedEnabled: false, hasPassword: false };
  const connectViewer = (viewer) => connectByCode(viewer, '246-813-579', PASSWORD, MEET_MS);

  it('is admitted by password over the relay, proves the host, and lists the host drives', async () => {
    const host = await open('host.html', { ...hostVault, deviceId: HOST_ID, alias: 'Sala' }, 'host');
    const viewer = await open('viewer.html', VIEWER_VAULT, 'viewer');
    const { id, session, connected } = await connectViewer(viewer);
    assert.equal(connected.targetAlias, 'Sala');
    assert.equal(connected.transport, 'mqtt');
    // The pin is the key the host proved.
    const pinned = viewer.shell.calls().filter((c) => c.command === 'update_device_vault').map((c) => c.args.patch.recentPeers?.[0]?.publicKey);
    assert.ok(pinned.some((key) => typeof key === 'string' && key.length > 40), 'the host key is pinned');
    const drives = await viewer.page.evaluate((sid) => window.viewerUnderTest.drives(sid), id);
    assert.deepEqual(drives.map((d) => d.path), ['/home/h/Desktop']);
    const routed = await until(async () => {
      const s = await session();
      return s.iceRoute.startsWith('P2P') ? s : null;
    }, 'the statistics to name the route', 15000);
    assert.equal(routed.stats.connectionType, routed.iceRoute);
    assert.ok(host.shell.calls().some((c) => c.command === 'fm_list_drives'));
    await viewer.context.close();
    await host.context.close();
  });

  // A dispatcher host in a fresh work folder (its own HOME), stopped after the case.
  async function dispatcherHost(t) {
    assert.ok(DISPATCHER_HOST, 'PEXOLAN_DISPATCHER_HOST names the dispatcher host');
    const host = await lanDispatcherHost(DISPATCHER_HOST, 'lan');
    t.after(() => host.stop());
    return host;
  }

  const lanPeer = (token) => listedPeer(HOST_ID, ADDRESS, token);
  const calls = (side, command) => side.shell.calls().filter((c) => c.command === command);
  const logged = (side, message) => calls(side, 'write_frontend_log').some((c) => c.args.message.startsWith(message));

  for (const [name, token, transport] of [
    ['is found on the LAN with its 64-digit token: the session runs over the LAN room server', (t) => t, 'lan'],
    ['leaves a 63-digit token untried, even with the LAN room server there, and meets over the relay', (t) => t.slice(1), 'mqtt'],
  ]) {
    it(name, async (t) => {
      const hostLan = await dispatcherHost(t);
      const viewerLan = await dispatcherHost(t);
      const host = await open('host.html', { ...hostVault, deviceId: HOST_ID, alias: 'Sala', lanDiscoverable: true }, 'host', {
        extra: { list_lan_interfaces: { result: [{ name: 'v0', address: ADDRESS }] }, configure_lan_discovery: { result: null } },
        forward: { host: hostLan, commands: LAN_COMMANDS },
      });
      const announced = await until(() => calls(host, 'configure_lan_discovery').find((c) => c.args.lanToken)?.args.lanToken, 'the host to serve its LAN room');
      assert.match(announced, /^[0-9a-f]{64}$/);
      const viewer = await open('viewer.html', VIEWER_VAULT, 'viewer', {
        extra: { get_lan_discovered_peers: { result: [lanPeer(token(announced))] } },
        forward: { host: viewerLan, commands: LAN_COMMANDS },
      });
      const { connected } = await connectViewer(viewer);
      assert.equal(connected.transport, transport);
      const tried = calls(viewer, 'connect_lan_signaling');
      if (transport === 'lan') {
        assert.equal(tried.length, 1);
        assert.equal(tried[0].args.endpoint, LAN_ENDPOINT);
        assert.ok(logged(viewer, 'Connecting via direct LAN signaling'));
      } else {
        assert.deepEqual(tried, [], 'the LAN room is not tried');
      }
      await viewer.context.close();
      await host.context.close();
    });
  }

  it('leaves a LAN room where the host never answers and meets it over the relay', async (t) => {
    // A LAN room server with the host's LAN room and token, but the host is not in it.
    const silent = await dispatcherHost(t);
    const viewerLan = await dispatcherHost(t);
    const token = randomBytes(32).toString('hex');
    const room = lanRoomOf(`pexolan-host-v1-${HOST_ID}`);
    assert.deepEqual(await silent.invoke('main', 'start_lan_signaling', { room, mode: 'lan', endpoint: LAN_ENDPOINT, token }), { result: null });
    const host = await open('host.html', { ...hostVault, deviceId: HOST_ID, alias: 'Sala' }, 'host');
    const viewer = await open('viewer.html', VIEWER_VAULT, 'viewer', {
      extra: { get_lan_discovered_peers: { result: [lanPeer(token)] } },
      forward: { host: viewerLan, commands: LAN_COMMANDS },
    });
    const { connected } = await connectViewer(viewer);
    assert.equal(connected.transport, 'mqtt');
    assert.equal(calls(viewer, 'connect_lan_signaling').length, 1, 'the LAN room was joined first');
    assert.ok(logged(viewer, 'Direct LAN handshake timed out; falling back to Internet signaling'));
    assert.ok(calls(viewer, 'disconnect_lan_signaling').length >= 1, 'the LAN room was left');
    await viewer.context.close();
    await host.context.close();
  });

  it('runs over coturn alone when the viewer forces relay, and names the route "TURN Relay"', async (t) => {
    if (!(await hasTurnServer())) return skipOrFail(t, 'coturn is not installed');
    const turn = await startTurnServer({ address: ADDRESS });
    t.after(() => turn.stop());
    const host = await open('host.html', { ...hostVault, deviceId: HOST_ID, alias: 'Sala' }, 'host');
    const viewer = await open('viewer.html', VIEWER_VAULT, 'viewer', {
      extra: { save_protected_secret: { result: null }, load_protected_secret: { result: null } },
      storage: {
        pexolan_turn_enabled: 'true',
        pexolan_turn_url: turn.url,
        pexolan_turn_user: turn.user,
        pexolan_turn_cred: turn.password,
        pexolan_turn_force_relay: 'true',
      },
    });
    const { session } = await connectViewer(viewer);
    const routed = await until(async () => {
      const s = await session();
      return s.iceRoute !== 'Conectando...' ? s : null;
    }, 'the statistics to name the route', 15000);
    assert.equal(routed.iceRoute, 'TURN Relay');
    assert.equal(routed.stats.connectionType, 'TURN Relay');
    await viewer.context.close();
    await host.context.close();
  });
});
