// The page's prover against the host's own verifier: the viewer's half of the password
// exchange (this page's module) talks to start_password_exchange and
// finish_password_exchange of the real dispatcher, through the dispatcher host, with a
// vault whose password was set by set_unattended_password.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { exchangeContext, startProverExchange } from '../../src/session/password_exchange';
// @ts-expect-error: the browser tests' harness is plain JavaScript.
import { startDispatcherHost } from '../browser/harness.mjs';

interface Answer {
  result?: unknown;
  error?: string;
}
interface DispatcherHost {
  invoke(window: string, command: string, args: unknown): Promise<Answer>;
  stop(): Promise<void>;
}

const PROGRAM = process.env.PEXOLAN_DISPATCHER_HOST;
const PASSWORD = 'senha-da-casa-1';
const VIEWER_ID = '987654321';

describe('the page prover and the native verifier', () => {
  let host: DispatcherHost;
  let work: string;
  let vault: { deviceId: string; passwordSalt: string };

  beforeAll(async () => {
    if (PROGRAM === undefined) throw new Error('PEXOLAN_DISPATCHER_HOST is not set');
    work = mkdtempSync(join(tmpdir(), 'pexolan-exchange-'));
    host = (await startDispatcherHost(PROGRAM, work, { ...process.env, HOME: work, TMPDIR: work })) as DispatcherHost;
    expect((await host.invoke('main', 'set_unattended_password', { password: PASSWORD })).error).toBeUndefined();
    const updated = await host.invoke('main', 'update_device_vault', { patch: { unattendedEnabled: true } });
    expect(updated.error).toBeUndefined();
    vault = updated.result as { deviceId: string; passwordSalt: string };
    expect(typeof vault.passwordSalt).toBe('string');
  });

  afterAll(async () => {
    await host?.stop();
    if (work !== undefined) rmSync(work, { recursive: true, force: true });
  });

  const context = (challenge: string) =>
    exchangeContext({ challenge, viewerPublicKey: 'viewer-spki', hostPublicKey: 'host-spki', fingerprint: 'sha-256 AA:BB' });

  it.each([
    { name: 'the right password: each side accepts the other', password: PASSWORD, admitted: true },
    { name: 'a wrong password: the viewer refuses the host, the host refuses the viewer', password: 'outra-senha', admitted: false },
  ])('$name', async ({ password, admitted }) => {
    const text = context(`desafio ${password}`);
    const exchange = await startProverExchange({ password, passwordSalt: vault.passwordSalt, idProver: VIEWER_ID, idVerifier: vault.deviceId, context: text });
    expect(exchange).not.toBeNull();
    const started = await host.invoke('main', 'start_password_exchange', { context: text, proverId: VIEWER_ID, verifierId: vault.deviceId, share: exchange!.share });
    expect(started.error).toBeUndefined();
    const answer = started.result as { exchangeId: string; share: string; confirm: string };
    const confirm = await exchange!.answer(answer.share, answer.confirm);
    expect(confirm !== null).toBe(admitted);
    // What a viewer that went on anyway could send: its own confirmation, or garbage.
    const sent = confirm ?? Buffer.alloc(32, 7).toString('base64');
    expect(await host.invoke('main', 'finish_password_exchange', { exchangeId: answer.exchangeId, confirm: sent })).toEqual({ result: admitted });
    // One finish per exchange.
    expect(await host.invoke('main', 'finish_password_exchange', { exchangeId: answer.exchangeId, confirm: sent })).toEqual({ result: false });
  });

  it('a context that differs on the two sides admits nobody', async () => {
    const exchange = await startProverExchange({ password: PASSWORD, passwordSalt: vault.passwordSalt, idProver: VIEWER_ID, idVerifier: vault.deviceId, context: context('a') });
    const started = await host.invoke('main', 'start_password_exchange', { context: context('b'), proverId: VIEWER_ID, verifierId: vault.deviceId, share: exchange!.share });
    const answer = started.result as { exchangeId: string; share: string; confirm: string };
    expect(await exchange!.answer(answer.share, answer.confirm)).toBeNull();
  });
});
