// The application root's views in Chromium at 1220 × 780, in both themes, compared
// with the committed pictures: the dashboard (empty, and with cards and banners), the
// incoming-session panel, the access dialog, the five settings sections, the trusted
// devices and password dialogs and the version pill's states; and the curtain window
// (the same in both themes).
// The test page runs the root on the fake shell of the component tests; the curtain
// window is the embedded page itself. Time zone and language are fixed.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { expectScreenshot } from '../browser/screenshots.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const artefacts = process.env.PEXOLAN_TEST_ARTEFACTS ?? join(testPages ?? '.', '..', 'artefacts');
const VIEWPORT = { width: 1220, height: 780 };
const THEMES = ['dark', 'light'];

describe('application root views', () => {
  let server;
  let browser;
  before(async () => {
    server = await startPageServer(program, testPages);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const newContext = () => browser.newContext({ viewport: VIEWPORT, locale: 'pt-BR', timezoneId: 'America/Sao_Paulo', reducedMotion: 'reduce' });

  // The pointer rests where it hovers nothing and no button keeps the focus, so no
  // hint is left open.
  async function settle(page) {
    await page.mouse.move(610, 775);
    await page.evaluate(() => {
      if (document.activeElement instanceof HTMLButtonElement) document.activeElement.blur();
    });
    await page.waitForFunction(() => document.querySelectorAll('[role="tooltip"]').length === 0);
    await page.evaluate(() => document.fonts.ready);
  }

  async function openScene(scene, theme, waitFor = '.qvx-dashboard') {
    const context = await newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${server.origin}/__test/views.html?scene=${scene}&theme=${theme}`);
    await page.waitForSelector(waitFor);
    await settle(page);
    return { context, page, errors };
  }

  const commands = (page) => page.evaluate(() => window.views.commands());

  async function shoot(page, name) {
    await settle(page);
    await expectScreenshot(page, name, { artefacts });
  }

  for (const theme of THEMES) {
    it(`the dashboard, its banners and the incoming panel (${theme})`, async () => {
      {
        const { context, page, errors } = await openScene('empty', theme);
        await page.getByText('Nenhum posto de trabalho nesta lista ainda').waitFor();
        assert.equal(await page.getAttribute('html', 'data-theme'), theme);
        await shoot(page, `dashboard-empty-${theme}`);
        assert.deepEqual(errors, []);
        await context.close();
      }
      {
        const { context, page } = await openScene('cards', theme);
        await page.getByText('Atualização disponível: v1.3.0').waitFor();
        await page.getByText('Permissão do Firewall do Windows pendente').waitFor();
        await shoot(page, `dashboard-cards-${theme}`);
        await context.close();
      }
      {
        const { context, page } = await openScene('incoming', theme, '.qvx-host-hud');
        await shoot(page, `incoming-panel-${theme}`);
        await context.close();
      }
      {
        const { context, page } = await openScene('access', theme, '.qvx-incoming-modal');
        await shoot(page, `access-dialog-${theme}`);
        await context.close();
      }
    });

    it(`the settings sections and the trusted devices and password dialogs (${theme})`, async () => {
      const { context, page, errors } = await openScene('cards', theme);
      await page.getByText('Atualização disponível: v1.3.0').waitFor();
      await page.getByRole('button', { name: 'Configurações' }).click();
      const nav = page.locator('.qvx-settings-nav');
      for (const [label, name, ready] of [
        ['Geral e Inicialização', 'general', 'Animações de interface'],
        ['Segurança e Confiança', 'security', 'Gerenciar Dispositivos Confiáveis (2)'],
        ['Vídeo e GPU', 'video', 'Preferência de Codificador H.264'],
        ['Rede MQTT e TURN', 'network', 'Aplicar configurações de rede'],
        ['Atualizações e Firewall', 'updates', 'Instalado (Parado)'],
      ]) {
        await nav.getByText(label).click();
        await page.getByText(ready).waitFor();
        await shoot(page, `settings-${name}-${theme}`);
      }
      assert.equal((await commands(page)).filter((c) => c === 'get_windows_service_status').length, 1);
      await page.locator('.modal-header .btn-close').click();
      await page.waitForSelector('.qvx-settings-modal', { state: 'detached' });

      await page.getByRole('button', { name: /Dispositivos Confiáveis/ }).click();
      await page.getByText('Impressão:', { exact: false }).first().waitFor();
      await shoot(page, `settings-trusted-${theme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.qvx-modal-wide', { state: 'detached' });

      await page.getByRole('button', { name: /Alterar Senha Autônoma/ }).click();
      await page.getByPlaceholder('Mínimo de 4 caracteres').fill('abc');
      await page.getByPlaceholder('Repita a senha').fill('abc');
      await page.getByRole('button', { name: 'Salvar senha' }).click();
      await page.getByText('A senha deve ter entre 4 e 128 caracteres.').waitFor();
      await shoot(page, `settings-password-${theme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`the version pill's states (${theme})`, async () => {
      for (const [scene, name, text] of [
        ['update-current', 'current', 'Atualizado'],
        ['update-offline', 'offline', 'v1.2.3'],
        ['update-available', 'available', 'Atualização disponível'],
      ]) {
        const { context, page } = await openScene(scene, theme);
        await page.locator('.qvx-titlebar').getByText(text, { exact: false }).first().waitFor();
        await shoot(page, `update-${name}-${theme}`);
        if (scene === 'update-current') {
          await page.getByRole('button', { name: 'Buscar atualizações' }).click();
          await page.getByText('Verificando...').waitFor();
          await shoot(page, `update-checking-${theme}`);
        }
        if (scene === 'update-available') {
          const pill = page.locator('.qvx-pill-update-avail');
          await pill.dblclick();
          await page.getByText('A aplicar...', { exact: false }).waitFor();
          assert.equal((await commands(page)).filter((c) => c === 'apply_local_update').length, 1, 'two quick clicks apply once');
          await shoot(page, `update-applying-${theme}`);
        }
        await context.close();
      }
    });
  }

  it(`the curtain window shows only its notice and starts nothing`, async () => {
    const context = await newContext();
    const page = await context.newPage();
    const shell = await withFakeShell(page, {
      label: 'privacy-curtain',
      answers: {
        write_frontend_log: { result: null },
        disable_browser_shortcuts: { result: null },
        load_protected_secret: { result: null },
        media_diagnostics_enabled: { result: false },
      },
    });
    await page.goto(`${server.origin}/index.html?privacyCurtain=1`);
    await page.waitForSelector('.qvx-privacy-curtain-root');
    await shoot(page, 'curtain-window');
    // No session, rooms, TURN request, shortcut configuration or diagnostics: at most
    // its own log lines.
    const invoked = shell.calls().map((c) => c.command);
    assert.deepEqual(invoked.filter((c) => c !== 'write_frontend_log'), [], `only log lines: ${invoked}`);
    assert.equal(await page.locator('#root > *').count(), 1);
    await context.close();
  });
});
