// The page's host daemon in its room over a real MQTT broker, on the fake shell,
// against bare viewer pages that play control messages from a table; the driver
// signs the challenges with Node's crypto (P-256, r and s as the page gives them)
// and checks the host's proof of its key with openssl.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createPublicKey } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { openRoomsPage, roomsSnapshot, sessionShellAnswers, viewerKeys } from './rooms_pages.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { relayPreferences, startMosquitto } from './servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 45000;
const baseVault = { ...hostVault, deviceId: '246813579', alias: 'Sala' };
const HOST_ID = baseVault.deviceId;
const PASSWORD = 'abcd';
const NONCE = '00112233445566778899aabb';

// A P-256 signature as r then s (64 bytes) in DER, as openssl reads it.
function p1363ToDer(signature) {
  const integer = (bytes) => {
    let start = 0;
    while (start < bytes.length - 1 && bytes[start] === 0) start += 1;
    let body = bytes.subarray(start);
    if (body[0] & 0x80) body = Buffer.concat([Buffer.from([0]), body]);
    return Buffer.concat([Buffer.from([0x02, body.length]), body]);
  };
  const parts = Buffer.concat([integer(signature.subarray(0, 32)), integer(signature.subarray(32))]);
  return Buffer.concat([Buffer.from([0x30, parts.length]), parts]);
}

describe('the host page in its room', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  let mqtt;
  let prefs;
  let host;
  let shell;
  const contexts = [];
  const work = mkdtempSync(join(tmpdir(), 'pexolan-host-'));
  const answers = sessionShellAnswers(baseVault, PASSWORD);

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
    prefs = relayPreferences({ mqtt });
    const context = await browser.newContext();
    contexts.push(context);
    host = await context.newPage();
    if (process.env.PEXOLAN_TEST_VERBOSE) host.on('console', (message) => console.error(`[host] ${message.text()}`));
    shell = await withFakeShell(host, { answers });
    await host.addInitScript((text) => localStorage.setItem('kimbrask_rendezvous_servers_v1', text), prefs);
    await host.goto(`${server.origin}/__test/host.html`);
    await until(async () => (await host.title()) === 'ready', 'the host page');
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await mqtt?.stop();
    await server?.stop();
  });

  const hostState = () => host.evaluate(() => window.hostUnderTest.snapshot());
  const calls = (command) => shell.calls().filter((c) => c.command === command).map((c) => c.args);

  // A bare viewer page in the host's room, with its own key; `play` sends one message
  // and waits for the host's next answer of a kind.
  async function joinViewer(tag) {
    const page = await openRoomsPage(browser, server.origin, prefs, {}, tag);
    contexts.push(page.context());
    await page.evaluate((room) => window.roomsUnderTest.start(room), `pexolan-host-v1-${HOST_ID}`);
    const hostPeer = await host.evaluate(() => window.hostUnderTest.peerId);
    const seen = await until(async () => (await roomsSnapshot(page)).peers.find((p) => p === hostPeer), `${tag} to meet the host`, MEET_MS);
    const keys = viewerKeys();
    const received = async () => (await roomsSnapshot(page)).received.filter((r) => r.from === seen).map((r) => r.data);
    const play = async (message, kind, status) => {
      const before = (await received()).length;
      await page.evaluate(([id, data]) => window.roomsUnderTest.sendTo(id, data), [seen, message]);
      if (kind === undefined) return undefined;
      return until(
        async () => (await received()).slice(before).find((m) => m.kind === kind && (status === undefined || m.status === status)),
        `${tag} to get ${kind}`,
      );
    };
    const hello = () =>
      play(
        {
          kind: 'hello',
          controllerDeviceId: '135792468',
          controllerAlias: tag,
          publicKey: keys.spki,
          requestedMode: 'desktop',
          trustRequested: false,
          nonce: NONCE,
          appVersion: '1.2.3',
          isPortable: false,
        },
        'challenge',
      );
    const fingerprint = () => page.evaluate((id) => window.roomsUnderTest.fingerprintOf(id), seen);
    return { page, keys, play, hello, fingerprint };
  }

  it('admits by consent and by password, proves its key, takes tunnel exports and stops everything after the last controller', async () => {
    const first = await joinViewer('viewer-1');
    const challenge = await first.hello();

    // The host's proof: its device key over the nonce, the challenge and the DTLS
    // fingerprint it presents on this connection.
    const proof = `pexolan-host-proof-v1:${NONCE}:${challenge.challenge}:${await first.fingerprint()}`;
    const pem = createPublicKey({ key: Buffer.from(challenge.hostPublicKey, 'base64'), format: 'der', type: 'spki' }).export({ type: 'spki', format: 'pem' });
    writeFileSync(join(work, 'host.pem'), pem);
    writeFileSync(join(work, 'proof.txt'), proof);
    writeFileSync(join(work, 'proof.sig'), p1363ToDer(Buffer.from(challenge.hostSignature, 'base64')));
    const verified = execFileSync('openssl', ['dgst', '-sha256', '-verify', join(work, 'host.pem'), '-signature', join(work, 'proof.sig'), join(work, 'proof.txt')]);
    assert.match(verified.toString(), /Verified OK/);

    const auth = (viewer, text, patch = {}) => ({ kind: 'auth', challenge: text, signature: viewer.keys.sign(text), trustRequested: false, ...patch });
    const rows = [
      { message: { ...auth(first, challenge.challenge), signature: first.keys.sign('other') }, status: 'rejected', reason: 'Assinatura ECDSA inválida.' },
      { message: auth(first, `${HOST_ID}:nobody:00`), status: 'rejected', reason: 'Desafio inválido ou expirado.' },
      { message: auth(first, challenge.challenge, { password: 'wrong' }), status: 'need-password', reason: 'Senha autônoma incorreta.' },
      { message: auth(first, challenge.challenge), status: 'pending-consent' },
    ];
    for (const row of rows) {
      const answer = await first.play(row.message, 'authResult', row.status);
      assert.equal(answer.reason, row.reason);
    }
    assert.deepEqual((await hostState()).hostControllers, []);

    // The consent dialog: tunnels switched off would refuse the export below, so the
    // chips stay as they are and the user accepts.
    const dialog = host.locator('.qvx-incoming-modal');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /viewer-1[\s\S]*ID: 135 792 468[\s\S]*Modo solicitado: Área de Trabalho Completa/);
    const gotAccept = until(async () => {
      const state = await roomsSnapshot(first.page);
      return state.received.find((r) => r.data.kind === 'authResult' && r.data.status === 'accepted')?.data;
    }, 'viewer-1 to be accepted');
    await host.getByRole('button', { name: 'Ouvir Áudio' }).click();
    await host.getByRole('button', { name: 'Aceitar Acesso' }).click();
    const result = await gotAccept;
    assert.equal(result.activeMonitorId, 'screen:0');
    assert.deepEqual(
      { audio: result.permissions.audio, mouse: result.permissions.mouse, tunnels: result.permissions.tunnels },
      { audio: false, mouse: true, tunnels: true },
    );
    await until(async () => (await dialog.count()) === 0, 'the dialog to close');
    const mediaIds = calls('set_remote_control_native_peer').map((a) => `${a.mediaId} ${a.authorized}`);
    assert.ok(mediaIds.includes('screen:0 true') && mediaIds.includes('screen-0 true'), mediaIds.join(','));
    assert.ok(calls('start_capture_session').length >= 1, 'the capture was started');
    assert.deepEqual(calls('configure_port_tunnels').at(-1)?.peers.length, 1);

    const exported = await first.play(
      { kind: 'tunnelExport', reqId: 't1', export: { id: 'a'.repeat(32), name: 'web', port: 8080, protocol: 'tcp', generation: 'b'.repeat(32) } },
      'tunnelExportResult',
    );
    assert.equal(exported.ok, true);
    assert.equal(calls('configure_port_tunnels').at(-1)?.exports.length, 1);

    // A second viewer waits for consent, then is let in by password: the dialog goes.
    const second = await joinViewer('viewer-2');
    const other = await second.hello();
    await second.play(auth(second, other.challenge), 'authResult', 'pending-consent');
    await dialog.waitFor();
    await second.play(auth(second, other.challenge, { password: PASSWORD }), 'authResult', 'accepted');
    await until(async () => (await dialog.count()) === 0, 'the dialog to close after the password admission');
    assert.equal((await hostState()).incomingRequests.length, 0);

    await first.play({ kind: 'bye', reason: 'fim' });
    await until(async () => (await hostState()).hostControllers.length === 1, 'viewer-1 to be gone');
    await until(async () => calls('configure_port_tunnels').at(-1)?.exports.length === 0, 'its export to go');
    assert.equal(calls('stop_port_tunnels').length, 0);

    // Gone as a controller, it asks again; Escape closes the dialog and refuses.
    const again = await first.hello();
    await first.play(auth(first, again.challenge), 'authResult', 'pending-consent');
    await dialog.waitFor();
    const rejections = async () =>
      (await roomsSnapshot(first.page)).received.filter((r) => r.data.kind === 'authResult' && r.data.status === 'rejected').map((r) => r.data);
    const earlier = (await rejections()).length;
    await host.keyboard.press('Escape');
    const refused = await until(async () => (await rejections())[earlier], 'viewer-1 to be refused');
    assert.equal(refused.reason, 'Acesso recusado pelo usuário remoto.');
    await until(async () => (await dialog.count()) === 0, 'the dialog to close on Escape');

    await second.page.evaluate(() => window.roomsUnderTest.leave());
    await until(async () => (await hostState()).hostControllers.length === 0, 'viewer-2 to be gone', MEET_MS);
    await until(async () => calls('stop_port_tunnels').length === 1, 'the tunnels to stop');
    assert.deepEqual(calls('set_remote_control_active').at(-1), { active: false });
    assert.deepEqual(calls('set_clipboard_watch_enabled').at(-1), { enabled: false });
  });

  // The native commands one "auth" leads to, in order, as "command detail". Other
  // calls of the page (its log lines, LAN polling) are left out.
  const DECISION_COMMANDS = new Set([
    'verify_unattended_password',
    'show_main_window',
    'update_device_vault',
    'list_monitors_fast',
    'set_clipboard_watch_enabled',
    'configure_port_tunnels',
    'start_capture_session',
    'set_remote_control_active',
    'set_remote_control_native_peer',
  ]);
  const describeCall = ({ command, args }) => {
    if (command === 'set_remote_control_native_peer') return `${command} ${args.mediaId} ${args.authorized ? 'authorized' : 'withdrawn'}`;
    if (command === 'configure_port_tunnels') return `${command} ${args.peers.length} peer(s)`;
    if (command === 'update_device_vault') return `${command} ${Object.keys(args.patch).sort().join(',')}`;
    return command;
  };
  const decisionCalls = (from) => shell.calls().slice(from).filter((c) => DECISION_COMMANDS.has(c.command)).map(describeCall);

  // "bye" from the only controller; resolves once the host has stopped its tunnels,
  // the last step of letting the last controller go.
  async function leaveAsLastController(viewer, what) {
    const stops = calls('stop_port_tunnels').length;
    await viewer.play({ kind: 'bye', reason: 'fim' });
    await until(async () => calls('stop_port_tunnels').length > stops, `${what}: the controller to be let go`);
    assert.deepEqual((await hostState()).hostControllers, []);
  }

  it('answers every auth row with its reason and makes exactly its native calls; exports follow the tunnel permission', async () => {
    const viewer = await joinViewer('viewer-3');
    const auth = (text, patch = {}) => ({ kind: 'auth', challenge: text, signature: viewer.keys.sign(text), trustRequested: false, ...patch });
    const trusted = (autoAccept) => ({
      publicKey: viewer.keys.spki,
      deviceId: '135792468',
      label: 'viewer-3',
      firstAuthedAt: 1,
      lastSeenAt: 1,
      autoAccept,
      permissions: { mouse: true, keyboard: true, clipboard: false, files: false, audio: false, tunnels: false, lockOnDisconnect: false },
    });
    const admission = (tunnels, clipboard) => [
      'list_monitors_fast',
      ...(clipboard ? ['set_clipboard_watch_enabled'] : []),
      ...(tunnels ? ['configure_port_tunnels 1 peer(s)'] : []),
      'start_capture_session',
      'set_remote_control_active',
      'set_remote_control_native_peer screen:0 authorized',
      'set_remote_control_native_peer screen-0 authorized',
    ];
    const untrusted = { trustedControllers: [], requirePasswordForTrusted: false, autoTrustOnPassword: false };
    const exportTunnel = (n) =>
      viewer.play(
        { kind: 'tunnelExport', reqId: `r${n}`, export: { id: n.toString(16).padStart(32, '0'), name: `svc-${n}`, port: 8000 + n, protocol: 'tcp', generation: 'b'.repeat(32) } },
        'tunnelExportResult',
      );
    const rows = [
      { name: 'an unknown challenge', vault: untrusted, message: (c) => auth(`${HOST_ID}:nobody:00`), status: 'rejected', reason: 'Desafio inválido ou expirado.', calls: [] },
      { name: 'a bad signature', vault: untrusted, message: (c) => ({ ...auth(c), signature: viewer.keys.sign('other') }), status: 'rejected', reason: 'Assinatura ECDSA inválida.', calls: [] },
      { name: 'a wrong password', vault: untrusted, message: (c) => auth(c, { password: 'wrong' }), status: 'need-password', reason: 'Senha autônoma incorreta.', calls: ['verify_unattended_password'] },
      { name: 'no password from a stranger', vault: untrusted, message: (c) => auth(c), status: 'pending-consent', calls: ['show_main_window'] },
      {
        name: 'the right password',
        vault: untrusted,
        message: (c) => auth(c, { password: PASSWORD }),
        status: 'accepted',
        calls: ['verify_unattended_password', ...admission(true, true)],
        // With the tunnel permission: 32 exports, not a 33rd; the held one again is no new one.
        whileAdmitted: async () => {
          for (let n = 1; n <= 32; n += 1) assert.deepEqual(await exportTunnel(n), { kind: 'tunnelExportResult', reqId: `r${n}`, ok: true });
          assert.equal(calls('configure_port_tunnels').at(-1)?.exports.length, 32);
          assert.deepEqual(await exportTunnel(33), { kind: 'tunnelExportResult', reqId: 'r33', ok: false, error: 'Tunnel export limit reached' });
          assert.equal((await exportTunnel(32)).ok, true);
          assert.equal(calls('configure_port_tunnels').at(-1)?.exports.length, 32);
        },
      },
      {
        name: 'the right password with trust asked',
        vault: untrusted,
        message: (c) => auth(c, { password: PASSWORD, trustRequested: true }),
        status: 'accepted',
        calls: ['verify_unattended_password', 'update_device_vault trustedControllers', ...admission(true, true)],
        // The exports of the controller before went with it.
        whileAdmitted: async () => assert.deepEqual(calls('configure_port_tunnels').at(-1)?.exports, []),
      },
      {
        name: 'a trusted key with auto-accept',
        vault: { trustedControllers: [trusted(true)], requirePasswordForTrusted: false },
        message: (c) => auth(c),
        status: 'accepted',
        calls: ['update_device_vault trustedControllers', ...admission(false, false)],
        // Its stored permissions leave tunnels out.
        whileAdmitted: async () =>
          assert.deepEqual(await exportTunnel(34), {
            kind: 'tunnelExportResult',
            reqId: 'r34',
            ok: false,
            error: 'Tunnels are not permitted for this controller',
          }),
      },
      {
        name: 'a trusted key without its password',
        vault: { trustedControllers: [trusted(true)], requirePasswordForTrusted: true },
        message: (c) => auth(c),
        status: 'need-password',
        reason: 'Digite a senha autônoma configurada neste computador.',
        calls: [],
      },
      {
        name: 'a trusted key with a wrong password',
        vault: { trustedControllers: [trusted(true)], requirePasswordForTrusted: true },
        message: (c) => auth(c, { password: 'wrong' }),
        status: 'need-password',
        reason: 'Senha autônoma incorreta.',
        calls: ['verify_unattended_password'],
      },
      {
        name: 'a trusted key with its password',
        vault: { trustedControllers: [trusted(true)], requirePasswordForTrusted: true },
        message: (c) => auth(c, { password: PASSWORD }),
        status: 'accepted',
        calls: ['verify_unattended_password', 'update_device_vault trustedControllers', ...admission(false, false)],
      },
      {
        name: 'a trusted key without auto-accept',
        vault: { trustedControllers: [trusted(false)], requirePasswordForTrusted: false },
        message: (c) => auth(c),
        status: 'pending-consent',
        calls: ['show_main_window'],
      },
    ];
    const seen = [];
    for (const row of rows) {
      await host.evaluate((patch) => window.hostUnderTest.updateVault(patch), row.vault);
      const { challenge } = await viewer.hello();
      const mark = shell.calls().length;
      const answer = await viewer.play(row.message(challenge), 'authResult', row.status);
      seen.push({ name: row.name, reason: answer.reason, calls: decisionCalls(mark) });
      await row.whileAdmitted?.();
      if (row.status === 'accepted') await leaveAsLastController(viewer, row.name);
    }
    assert.deepEqual(
      seen,
      rows.map((row) => ({ name: row.name, reason: row.reason, calls: row.calls })),
    );
    await viewer.page.evaluate(() => window.roomsUnderTest.leave());
  });
});
