import { describe, expect, it } from 'vitest';
import { memoryStorage } from '../../test/support/root_world';
import { RootDuties, type RootDutyDeps } from './root_duties';
import { versionPill } from './title_bar_model';

type Answer = { result: unknown } | { error: string } | (() => Promise<unknown>);

// The root's duties over scripted native answers, recording calls and toasts.
function world(answers: Record<string, Answer>, { inShell = true, session = memoryStorage() } = {}) {
  const calls: string[] = [];
  const toasts: [string, string | undefined][] = [];
  let shutdowns = 0;
  const deps: RootDutyDeps = {
    inShell: () => inShell,
    invoke: async (command) => {
      calls.push(command);
      const answer = answers[command];
      if (answer === undefined) throw new Error(`Command ${command} not found`);
      if (typeof answer === 'function') return answer();
      if ('error' in answer) throw new Error(answer.error);
      return answer.result;
    },
    session,
    showToast: (message, _duration, type) => void toasts.push([message, type]),
    shutdownSessions: async () => {
      shutdowns += 1;
    },
  };
  return { duties: new RootDuties(deps), calls, toasts, session, shutdowns: () => shutdowns };
}

const notAllowed = { result: { allowed: false, message: 'Regras ausentes' } };
const allowed = { result: { allowed: true, message: 'ok' } };

describe('the firewall check', () => {
  it.each([
    ['allowed: no prompt', allowed, true, allowed, ['check_firewall_permissions'], []],
    ['missing, prompting: one request and the granted toast', notAllowed, true, allowed,
      ['check_firewall_permissions', 'request_firewall_permissions'], ['Permissões do Firewall concedidas com sucesso.']],
    ['missing, prompting, still refused: no toast', notAllowed, true, notAllowed,
      ['check_firewall_permissions', 'request_firewall_permissions'], []],
    ['missing, prompting, the request fails: ignored', notAllowed, true, { error: 'UAC recusado' },
      ['check_firewall_permissions', 'request_firewall_permissions'], []],
    ['missing, the settings refresh: never prompts', notAllowed, false, allowed, ['check_firewall_permissions'], []],
  ] as const)('%s', async (_name, check, prompt, request, calls, toasts) => {
    const w = world({ check_firewall_permissions: check, request_firewall_permissions: request });
    await w.duties.checkFirewall(prompt);
    expect(w.calls).toEqual(calls);
    expect(w.toasts.map(([text]) => text)).toEqual(toasts);
    expect(w.duties.getSnapshot().firewallBusy).toBe(false);
  });

  it('prompts at most once per window run while the status stays not allowed', async () => {
    const session = memoryStorage();
    const first = world({ check_firewall_permissions: notAllowed, request_firewall_permissions: notAllowed }, { session });
    await first.duties.checkFirewall(true);
    await first.duties.checkFirewall(true);
    // a second root in the same window (a reload of the view) shares the flag
    const again = world({ check_firewall_permissions: notAllowed, request_firewall_permissions: notAllowed }, { session });
    await again.duties.checkFirewall(true);
    expect([...first.calls, ...again.calls].filter((c) => c === 'request_firewall_permissions')).toHaveLength(1);
    expect(session.items.get('pexolan_fw_prompted')).toBe('1');
  });

  it('a failed check is silent and keeps the unknown status', async () => {
    const w = world({ check_firewall_permissions: { error: 'netsh falhou' } });
    await w.duties.checkFirewall(true);
    expect(w.duties.getSnapshot().firewallStatus).toBeNull();
    expect(w.toasts).toEqual([]);
  });

  it.each([
    ['granted', allowed, 'Regras do Firewall adicionadas com sucesso.'],
    ['still pending', notAllowed, 'Permissão do Firewall ainda pendente.'],
    ['failed', { error: 'Acesso negado. (0x80070005)' }, 'Acesso negado. (0x80070005)'],
  ] as const)('the user request toasts when %s', async (_name, answer, toast) => {
    const w = world({ request_firewall_permissions: answer });
    await w.duties.requestFirewall();
    expect(w.toasts.map(([text]) => text)).toEqual([toast]);
  });
});

describe('updates', () => {
  const offer = (extra: object = {}) => ({
    result: { currentVersion: '1.2.3', updateAvailable: true, autoInstall: true, latest: { version: '1.3.0' }, ...extra },
  });

  it.each([
    ['applies when auto-install and an update', true, offer(), 1],
    ['not without auto-install', true, offer({ autoInstall: false }), 0],
    ['not without an update', true, offer({ updateAvailable: false }), 0],
    ['not when automatic application was not asked', false, offer(), 0],
  ] as const)('the check %s', async (_name, automatic, answer, applications) => {
    const w = world({ check_local_updates: answer, apply_local_update: { result: null } });
    await w.duties.checkUpdates(automatic);
    expect(w.calls.filter((c) => c === 'apply_local_update')).toHaveLength(applications);
    expect(w.shutdowns()).toBe(applications);
    if (applications > 0) expect(w.toasts[0]?.[0]).toBe('Aplicando atualização automática v1.3.0...');
  });

  it('two quick clicks start one application, and it closes the sessions first', async () => {
    let finish!: () => void;
    const w = world({ apply_local_update: () => new Promise<void>((resolve) => (finish = resolve)) });
    const first = w.duties.applyUpdate();
    const second = w.duties.applyUpdate();
    expect(second).toBe(first);
    await Promise.resolve();
    await Promise.resolve();
    expect(w.duties.getSnapshot().updateBusy).toBe(true);
    finish();
    await first;
    expect(w.calls).toEqual(['apply_local_update']);
    expect(w.shutdowns()).toBe(1);
    expect(w.duties.getSnapshot().updateBusy).toBe(true);
  });

  it('a failed application toasts the native text, clears busy and may be started again', async () => {
    const w = world({ apply_local_update: { error: 'Update installation is not available in this build yet' } });
    await w.duties.applyUpdate();
    expect(w.toasts).toEqual([['Update installation is not available in this build yet', 'error']]);
    expect(w.duties.getSnapshot().updateBusy).toBe(false);
    await w.duties.applyUpdate();
    expect(w.calls).toEqual(['apply_local_update', 'apply_local_update']);
  });

  it('a check that fails at start leaves the pill asking for a manual check', async () => {
    const w = world({ check_local_updates: { error: 'offline' } });
    await w.duties.checkUpdates(true);
    const state = w.duties.getSnapshot();
    expect(versionPill(state.updateStatus, state.checkingUpdates, state.updateBusy)).toMatchObject({
      state: 'unknown',
      hint: 'Verificar atualizações manualmente',
    });
  });

  it('marks a user check as running until it ends', async () => {
    let finish!: (value: unknown) => void;
    const w = world({ check_local_updates: () => new Promise((resolve) => (finish = resolve)) });
    const running = w.duties.checkUpdates(false, true);
    expect(w.duties.getSnapshot().checkingUpdates).toBe(true);
    finish({ currentVersion: '2.0.0' });
    await running;
    expect(w.duties.getSnapshot()).toMatchObject({ checkingUpdates: false, updateStatus: { currentVersion: '2.0.0' } });
  });
});

describe('outside the desktop shell and at start-up', () => {
  it('none of the four duties invokes anything outside the shell', async () => {
    const w = world({}, { inShell: false });
    await w.duties.runStartupChecks();
    await w.duties.checkFirewall(true);
    await w.duties.requestFirewall();
    await w.duties.checkUpdates(true, true);
    await w.duties.applyUpdate();
    expect(w.calls).toEqual([]);
  });

  it('the start-up checks run once even when the root mounts twice', async () => {
    const w = world({ disable_browser_shortcuts: { result: null }, check_firewall_permissions: allowed, check_local_updates: { result: {} } });
    await Promise.all([w.duties.runStartupChecks(), w.duties.runStartupChecks()]);
    expect([...w.calls].sort()).toEqual(['check_firewall_permissions', 'check_local_updates', 'disable_browser_shortcuts']);
  });
});

describe('the version pill', () => {
  it.each([
    ['no status yet', null, false, false, { state: 'unknown', hint: 'Verificar atualizações manualmente', status: null }],
    ['checking wins', { updateAvailable: true, latest: { version: '2.0.0' } }, true, false, { state: 'checking', status: 'Verificando...' }],
    ['an update', { updateAvailable: true, latest: { version: '2.0.0' } }, false, false,
      { state: 'available', hint: 'Clique para atualizar para v2.0.0', status: 'Atualização disponível' }],
    ['applying', { updateAvailable: true, latest: { version: '2.0.0' } }, false, true, { state: 'available', status: 'A aplicar...' }],
    ['up to date', { updateAvailable: false }, false, false, { state: 'current', hint: 'Você está na última versão', status: 'Atualizado' }],
    ['server offline', { serverOffline: true }, false, false, { state: 'unknown', hint: 'Servidor de atualização offline' }],
  ] as const)('%s', (_name, status, checking, applying, expected) => {
    expect(versionPill(status, checking, applying)).toMatchObject(expected);
  });
});
