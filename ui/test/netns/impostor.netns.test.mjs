// A viewer page with no key pinned for the host, in the host's room over a real MQTT
// broker, where a bare page answers first: it proves a key of its own over its own
// connection, offers the host's salt and answers the viewer's share with an exchange
// over a guessed password. Whether the password was typed when asked, remembered, or
// typed in the consent fall-back, nothing that reveals it reaches that page, the
// viewer ends with its error and pins nothing; the real host page then admits the
// same viewer with the same password.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from '../browser/harness.mjs';
import hostVault from '../fixtures/host-vault.json' with { type: 'json' };
import { vaultScalars, verifierAnswer } from '../support/password_verifier.mjs';
import { unlessMissing } from '../support/requirements.mjs';
import { connectByCode, openRoomsPage, openSessionPage, roomsSnapshot } from './rooms_pages.mjs';
import { relayPreferences, startMosquitto } from './servers.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 60000;
const HOST_ID = '246813579';
const CODE = '246-813-579';
const VIEWER_ID = '135792468';
const PASSWORD = 'abcd';
const SALT = hostVault.passwordSalt;
const TEXT_PASSWORD_UNPROVEN =
  'Este dispositivo não comprovou conhecer a senha: a senha está incorreta ou este não é o computador esperado. A conexão foi encerrada por segurança.';

const HOST_VAULT = { ...hostVault, deviceId: HOST_ID, alias: 'Sala' };
const VIEWER_VAULT = { ...hostVault, deviceId: VIEWER_ID, alias: 'Notebook', unattendedEnabled: false, hasPassword: false };
const REMEMBERED = {
  deviceId: HOST_ID,
  alias: 'Sala',
  publicKey: null,
  favorite: false,
  lastConnectedAt: 1,
  preferredMode: 'desktop',
  notes: '',
  rememberedPassword: PASSWORD,
};

// What would give the password away: itself, its PBKDF2 output and the two scalars
// derived from it, in the encodings a page might use.
async function secretsOf(password) {
  const { key, w0, w1 } = await vaultScalars(password, SALT, VIEWER_ID, HOST_ID);
  const scalar = (v) => Buffer.from(v.toString(16).padStart(64, '0'), 'hex');
  return [
    password,
    Buffer.from(key).toString('base64'),
    Buffer.from(key).toString('hex'),
    ...[w0, w1].flatMap((v) => [v.toString(16), v.toString(), scalar(v).toString('base64'), scalar(v).toString('hex')]),
  ];
}

describe('an impostor answering a viewer with no pinned key', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  let mqtt;
  let prefs;
  const contexts = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    mqtt = await startMosquitto();
    prefs = relayPreferences({ mqtt });
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await mqtt?.stop();
    await server?.stop();
  });

  const open = async (path, vault, tag) => {
    const opened = await openSessionPage(browser, server.origin, { path, vault, tag, password: PASSWORD, prefs, extra: { write_frontend_log: { result: null } } });
    contexts.push(opened.context);
    return opened;
  };

  // The host keys the viewer pinned, in order.
  const pinsOf = (viewer) =>
    viewer.shell
      .calls()
      .filter((c) => c.command === 'update_device_vault')
      .flatMap((c) => c.args.patch.recentPeers ?? [])
      .filter((p) => p.deviceId === HOST_ID && typeof p.publicKey === 'string' && p.publicKey !== '')
      .map((p) => p.publicKey);

  // A bare page in the host's room that answers every message of the viewer as an
  // impostor would, keeping everything it received; `withoutShare` is its answer to an
  // "auth" that carries no share. stop() ends the answering; it stays in the room.
  async function startImpostor(withoutShare) {
    const page = await openRoomsPage(browser, server.origin, prefs, {}, 'impostor');
    contexts.push(page.context());
    await page.evaluate((room) => window.roomsUnderTest.start(room), `pexolan-host-v1-${HOST_ID}`);
    const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const ownKey = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
    const signed = (text) => sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64');
    const answer = async (from, message) => {
      if (message?.kind === 'hello') {
        const challenge = `${HOST_ID}:${from}:${randomBytes(24).toString('hex')}`;
        const fingerprint = await page.evaluate((id) => window.roomsUnderTest.localFingerprintOf(id), from);
        return {
          kind: 'challenge',
          challenge,
          hostDeviceId: HOST_ID,
          hostAlias: 'Sala',
          hostPublicKey: ownKey,
          hostSignature: signed(`pexolan-host-proof-v1:${message.nonce}:${challenge}:${fingerprint}`),
          trustedAlready: false,
          requirePassword: false,
          unattendedEnabled: true,
          appVersion: '1.2.3',
          isPortable: false,
          passwordSalt: SALT,
        };
      }
      if (message?.kind !== 'auth') return null;
      if (typeof message.passwordShare !== 'string') return { kind: 'authResult', status: withoutShare, reason: 'Digite a senha.' };
      const guess = await verifierAnswer({
        password: 'guess',
        salt: SALT,
        proverId: VIEWER_ID,
        verifierId: HOST_ID,
        context: String(message.challenge),
        share: message.passwordShare,
      });
      return guess === null ? null : { kind: 'passwordExchange', share: guess.share, confirm: guess.confirm };
    };
    let stopped = false;
    let handled = 0;
    // Each message is answered once, in order; a hang guard bounds each wait.
    const serving = (async () => {
      while (!stopped) {
        const received = await until(
          async () => {
            if (stopped) return [];
            const all = (await roomsSnapshot(page)).received;
            return all.length > handled ? all : null;
          },
          'a message to the impostor',
          5 * MEET_MS,
        );
        for (const { from, data } of received.slice(handled)) {
          handled += 1;
          const reply = await answer(from, data);
          if (reply !== null && !stopped) await page.evaluate(([id, m]) => window.roomsUnderTest.sendTo(id, m), [from, reply]);
        }
      }
    })();
    return {
      ownKey,
      received: async () => (await roomsSnapshot(page)).received.map((r) => r.data),
      stop: async () => {
        stopped = true;
        await serving;
      },
    };
  }

  const rows = [
    { name: 'a password typed when asked', withoutShare: 'need-password', typedAt: 'awaiting-password' },
    { name: 'a remembered password', withoutShare: 'need-password', remembered: true },
    { name: 'a password typed in the consent fall-back', withoutShare: 'pending-consent', typedAt: 'awaiting-consent' },
  ];

  for (const row of rows) {
    it(`${row.name}: the impostor learns nothing of it, and the real host admits the viewer after`, async () => {
      const impostor = await startImpostor(row.withoutShare);
      const viewer = await open('viewer.html', { ...VIEWER_VAULT, recentPeers: row.remembered ? [REMEMBERED] : [] }, 'viewer');
      const id = await viewer.page.evaluate((code) => window.viewerUnderTest.connect(code), CODE);
      const session = () => viewer.page.evaluate((sid) => window.viewerUnderTest.sessions().find((s) => s.id === sid), id);
      if (row.typedAt !== undefined) {
        await until(async () => (await session()).phase === row.typedAt, `the viewer to reach ${row.typedAt}`, MEET_MS);
        await viewer.page.evaluate(([sid, p]) => window.viewerUnderTest.submitPassword(sid, p), [id, PASSWORD]);
      }
      const failed = await until(async () => {
        const s = await session();
        return s.phase === 'error' ? s : null;
      }, 'the viewer to give up on the impostor', MEET_MS);
      await impostor.stop();

      assert.equal(failed.errorMessage, TEXT_PASSWORD_UNPROVEN);
      assert.deepEqual(pinsOf(viewer), [], 'no key is pinned');
      const received = await impostor.received();
      assert.deepEqual(
        received.map((m) => m.kind),
        ['hello', 'auth', ...(row.typedAt ? ['auth'] : [])],
      );
      assert.equal(received.filter((m) => typeof m.passwordShare === 'string').length, 1, 'one share for the one password tried');
      assert.ok(received.every((m) => !('password' in m)), 'no password field');
      const wire = JSON.stringify(received);
      for (const secret of await secretsOf(PASSWORD)) assert.ok(!wire.includes(secret), `the impostor received ${secret}`);

      // The impostor stays in the room, silent; the real host comes and admits the viewer.
      const host = await open('host.html', HOST_VAULT, 'host');
      const { connected } = await connectByCode(viewer, CODE, PASSWORD, MEET_MS);
      assert.equal(connected.targetAlias, 'Sala');
      const pinnedNow = await until(() => pinsOf(viewer).at(-1), 'the real host key to be pinned');
      assert.notEqual(pinnedNow, impostor.ownKey);
      await viewer.context.close();
      await host.context.close();
    });
  }
});
