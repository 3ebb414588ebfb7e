// The style sheet, the toasts, the tooltip and the dialogs in Chromium, on the
// gallery test page under the production content security policy. Timers run on
// playwright's clock; the move animation is sampled by seeking it. The gallery's
// pictures are compared with the committed references (screenshots.mjs).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from './harness.mjs';
import { expectScreenshot } from './screenshots.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const CLOCK_START = Date.parse('2026-01-01T10:00:00Z');
const artefacts = process.env.PEXOLAN_TEST_ARTEFACTS ?? join(testPages ?? '.', '..', 'artefacts');

describe('page foundations gallery', () => {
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

  async function openGallery({ width = 1200, height = 800, reducedMotion = false, animationsOff = false, clock = true, locale = 'pt-BR' } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, locale, reducedMotion: reducedMotion ? 'reduce' : 'no-preference' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    if (animationsOff) await page.addInitScript(() => localStorage.setItem('pexolan_animations', 'false'));
    // The clock flows from CLOCK_START once installed; pausing it a minute later
    // leaves room for a slow page load, and from there on only the test moves it.
    if (clock) await page.clock.install({ time: CLOCK_START });
    await page.goto(`${server.origin}/__test/gallery.html`);
    await until(async () => (await page.title()) === 'ready', 'the gallery');
    if (clock) await page.clock.pauseAt(CLOCK_START + 60000);
    await page.mouse.move(600, 5);
    return { page, context, errors };
  }

  const stackTops = (page) =>
    page.evaluate(() => [...document.querySelectorAll('.toast-stack-item')].map((e) => e.getBoundingClientRect().top));
  const stackCount = (page) => page.locator('.toast-stack-item').count();
  const showThree = async (page) => {
    await page.evaluate(() => ['um', 'dois', 'três'].forEach((m) => window.gallery.showToast(m, 60000)));
    await until(async () => (await stackCount(page)) === 3, 'three toasts');
  };

  it('closing the bottom toast of three slides the two above over 220 ms; closing the top one moves none', async () => {
    const { page, context, errors } = await openGallery();
    await showThree(page);
    const before = await stackTops(page);
    await page.locator('.toast-stack-item').nth(2).locator('.toast-close').click();
    assert.deepEqual(await page.evaluate(() => window.gallery.toasts().map((t) => t.message)), ['um', 'dois']);
    await page.clock.runFor(149);
    assert.equal(await stackCount(page), 3, 'the closed toast stays for its exit time');
    assert.equal(await page.locator('.toast.is-exiting').count(), 1);
    await page.clock.runFor(1);
    await until(async () => (await stackCount(page)) === 2, 'the exit to end');
    const moves = await page.evaluate(() =>
      [...document.querySelectorAll('.toast-stack-item')].map((element) => {
        const animations = element.getAnimations();
        const [move] = animations;
        const timing = move.effect.getTiming();
        move.pause();
        const tops = [0, 44, 88, 132, 176, 219].map((t) => {
          move.currentTime = t;
          return element.getBoundingClientRect().top;
        });
        move.finish();
        return { count: animations.length, duration: timing.duration, easing: timing.easing, tops, rest: element.getBoundingClientRect().top };
      }),
    );
    for (const [index, move] of moves.entries()) {
      assert.equal(move.count, 1);
      assert.equal(move.duration, 220);
      assert.equal(move.easing.replaceAll(' ', ''), 'cubic-bezier(0.16,1,0.3,1)');
      assert.ok(Math.abs(move.tops[0] - before[index]) < 1, `starts where it was: ${move.tops[0]} ${before[index]}`);
      assert.ok(move.rest > before[index] + 20, 'it moved by the closed toast');
      for (let i = 1; i < move.tops.length; i += 1) assert.ok(move.tops[i] >= move.tops[i - 1], `moves one way: ${move.tops}`);
      assert.ok(move.tops[2] > move.tops[0] && move.tops[2] < move.rest, `in between halfway: ${move.tops}`);
    }

    const resting = await stackTops(page);
    await page.locator('.toast-stack-item').nth(0).locator('.toast-close').click();
    await page.clock.runFor(150);
    await until(async () => (await stackCount(page)) === 1, 'the top toast to go');
    const [still] = await page.evaluate(() =>
      [...document.querySelectorAll('.toast-stack-item')].map((e) => ({ animations: e.getAnimations().length, top: e.getBoundingClientRect().top })),
    );
    assert.equal(still.animations, 0);
    assert.ok(Math.abs(still.top - resting[1]) < 0.5);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [name, options] of [
    ['the system asks for reduced motion', { reducedMotion: true }],
    ['the animations preference is off', { animationsOff: true }],
  ]) {
    it(`closes a toast at once and moves the others without animation when ${name}`, async () => {
      const { page, context } = await openGallery(options);
      await showThree(page);
      const before = await stackTops(page);
      await page.locator('.toast-stack-item').nth(2).locator('.toast-close').click();
      await until(async () => (await stackCount(page)) === 2, 'the toast to go');
      assert.equal(await page.locator('.toast.is-exiting').count(), 0);
      const after = await page.evaluate(() =>
        [...document.querySelectorAll('.toast-stack-item')].map((e) => ({ animations: e.getAnimations().length, top: e.getBoundingClientRect().top })),
      );
      for (const [index, item] of after.entries()) {
        assert.equal(item.animations, 0);
        assert.ok(item.top > before[index] + 20, 'already in its new place');
      }
      await context.close();
    });
  }

  it('an action that throws still closes its toast, and the failure reaches the page error', async () => {
    const { page, context, errors } = await openGallery();
    await page.click('#toast-action');
    await until(async () => (await page.locator('.toast-action-btn').count()) === 1, 'the toast with its action');
    assert.equal(await page.locator('.toast').getAttribute('role'), 'status');
    await page.click('.toast-action-btn');
    assert.deepEqual(await page.evaluate(() => window.gallery.toasts()), []);
    await until(() => errors.some((e) => e.includes('the folder cannot be opened')), 'the error');
    await page.clock.runFor(150);
    await until(async () => (await stackCount(page)) === 0, 'the toast to go');
    await context.close();
  });

  it('pauses a toast under the pointer and keeps only the rest of its countdown after', async () => {
    const { page, context } = await openGallery();
    await page.click('#toast-error');
    await until(async () => (await stackCount(page)) === 1, 'the toast');
    assert.equal(await page.locator('.toast').getAttribute('role'), 'alert');
    await page.clock.runFor(1000);
    await page.hover('.toast-message');
    assert.equal((await page.evaluate(() => window.gallery.toasts()))[0].paused, true);
    await page.clock.runFor(10000);
    await page.mouse.move(600, 5);
    assert.equal((await page.evaluate(() => window.gallery.toasts()))[0].paused, false);
    await page.clock.runFor(2400);
    assert.equal((await page.evaluate(() => window.gallery.toasts())).length, 1);
    await page.clock.runFor(100);
    assert.equal((await page.evaluate(() => window.gallery.toasts())).length, 0);
    await context.close();
  });

  it('shows toast texts and the close hint in the current language and follows a change of it', async () => {
    const { page, context } = await openGallery();
    await page.evaluate(() => window.gallery.showToast('Close', 60000));
    await until(async () => (await stackCount(page)) === 1, 'the toast');
    assert.equal(await page.locator('.toast-message').textContent(), 'Fechar');
    await page.hover('.toast-close');
    await page.clock.runFor(80);
    await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 1, 'the close hint');
    assert.equal(await page.locator('.custom-tooltip').textContent(), 'Fechar');
    assert.equal(await page.locator('.toast-close').getAttribute('aria-label'), 'Fechar');
    await page.evaluate(() => window.gallery.setLanguage('en'));
    await until(async () => (await page.locator('.toast-message').textContent()) === 'Close', 'the English text');
    assert.equal(await page.locator('.toast-close').getAttribute('aria-label'), 'Close');
    await context.close();
  });

  it('never opens a tooltip when the pointer leaves within 80 ms, and opens it when the pointer stays', async () => {
    const { page, context } = await openGallery();
    const trigger = page.locator('#tooltip-trigger');
    await trigger.hover();
    await page.clock.runFor(60);
    await page.mouse.move(600, 5);
    await page.clock.runFor(500);
    assert.deepEqual(await page.evaluate(() => window.gallery.tooltipEvents()), []);
    assert.equal(await page.locator('.custom-tooltip.visible').count(), 0);

    await trigger.hover();
    await page.clock.runFor(80);
    await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 1, 'the hint');
    const hint = page.locator('.custom-tooltip');
    assert.equal(await hint.getAttribute('role'), 'tooltip');
    assert.equal(await trigger.getAttribute('aria-describedby'), await hint.getAttribute('id'));
    assert.match(await hint.getAttribute('class'), /tooltip-compact/);
    await page.mouse.move(600, 5);
    await page.clock.runFor(100);
    await until(async () => (await page.locator('.custom-tooltip.is-exiting').count()) === 1, 'the exit');
    await page.clock.runFor(140);
    await until(async () => (await page.locator('.custom-tooltip').count()) === 0, 'the hint to go');
    assert.deepEqual(await page.evaluate(() => window.gallery.tooltipEvents()), ['open', 'close']);
    await context.close();
  });

  it('opens a tooltip on keyboard focus and not on a click that focuses the trigger', async () => {
    const { page, context } = await openGallery();
    await page.click('#icon-button');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'tooltip-trigger');
    await page.clock.runFor(80);
    await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 1, 'the hint on focus');
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 0, 'Escape to hide');

    await page.click('.qvx-address-input');
    await page.click('#tooltip-trigger');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'tooltip-trigger');
    await page.clock.runFor(500);
    assert.equal(await page.locator('.custom-tooltip.visible').count(), 0);
    assert.deepEqual(await page.evaluate(() => window.gallery.tooltipEvents()), ['open', 'close']);
    await context.close();
  });

  it('draws the tooltip inside the full-screen element', async () => {
    const { page, context } = await openGallery();
    await page.click('#go-fullscreen');
    await until(() => page.evaluate(() => document.fullscreenElement?.id === 'fullscreen-host'), 'full screen');
    await page.hover('#fullscreen-trigger');
    await page.clock.runFor(80);
    await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 1, 'the hint');
    assert.equal(await page.evaluate(() => document.querySelector('.custom-tooltip')?.parentElement?.id), 'fullscreen-host');
    await context.close();
  });

  it('ignores Escape while busy and carries out a close asked for while busy when busy ends', async () => {
    const { page, context } = await openGallery();
    await page.click('#open-busy');
    const dialogs = page.locator('[role="dialog"]');
    await until(async () => (await dialogs.count()) === 1, 'the dialog');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'dialog-input');
    assert.equal(await page.locator('.modal-header .btn-close').isDisabled(), true);
    await page.keyboard.press('Escape');
    await page.clock.runFor(1000);
    await page.click('#footer-close');
    await page.clock.runFor(1000);
    assert.equal(await dialogs.count(), 1);
    assert.equal(await page.locator('.modal-overlay.closing').count(), 0);
    await page.click('#end-busy');
    await until(async () => (await page.locator('.modal-overlay.closing').count()) === 1, 'closing');
    await page.clock.runFor(239);
    assert.equal(await dialogs.count(), 1);
    await page.clock.runFor(1);
    await until(async () => (await dialogs.count()) === 0, 'the dialog to close');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-busy');
    await context.close();
  });

  it('closes two stacked dialogs one at a time, handing the focus back each time', async () => {
    const { page, context } = await openGallery();
    await page.click('#open-stacked');
    await page.click('#open-inner');
    const dialogs = page.locator('[role="dialog"]');
    await until(async () => (await dialogs.count()) === 2, 'two dialogs');
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute('aria-labelledby') !== null), true);
    await page.keyboard.press('Escape');
    await page.clock.runFor(240);
    await until(async () => (await dialogs.count()) === 1, 'the top dialog to close');
    assert.equal(await dialogs.locator('h2').textContent(), 'Primeira janela');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-inner');
    await page.keyboard.press('Escape');
    await page.clock.runFor(240);
    await until(async () => (await dialogs.count()) === 0, 'the first dialog to close');
    assert.deepEqual(await page.evaluate(() => window.gallery.tooltipEvents()), ['closed second', 'closed first']);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-stacked');
    await context.close();
  });

  it('traps Tab in the dialog except inside a remote keyboard area', async () => {
    const { page, context } = await openGallery();
    await page.click('#open-remote');
    await until(async () => (await page.locator('[role="dialog"]').count()) === 1, 'the dialog');
    await page.focus('.modal-header .btn-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'remote-surface', 'Shift+Tab on the first goes to the last');
    await page.keyboard.press('Tab');
    const records = await page.evaluate(() => window.gallery.tabRecords());
    assert.deepEqual(records.slice(-2), [
      { defaultPrevented: true, from: '' },
      { defaultPrevented: false, from: 'remote-surface' },
    ]);
    await context.close();
  });

  it('closes on a press outside only when asked, and headerless dialogs are labelled by their title', async () => {
    const { page, context } = await openGallery();
    await page.click('#open-plain');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'dialog-input', 'the field marked for focus');
    await page.mouse.click(5, 400);
    await page.clock.runFor(500);
    assert.equal(await page.locator('[role="dialog"]').count(), 1);
    await page.keyboard.press('Escape');
    await page.clock.runFor(240);
    await until(async () => (await page.locator('[role="dialog"]').count()) === 0, 'Escape to close');

    await page.click('#open-outside');
    await page.mouse.click(5, 400);
    await page.clock.runFor(240);
    await until(async () => (await page.locator('[role="dialog"]').count()) === 0, 'the outside press to close');

    await page.click('#open-headerless');
    const dialog = page.locator('[role="dialog"]');
    assert.equal(await dialog.getAttribute('aria-label'), 'Visualização');
    assert.equal(await page.locator('.modal-overlay-actions .modal-overlay-close').count(), 1);
    await context.close();
  });

  it('keys its colours on data-theme alone and keeps the accent in the light theme', async () => {
    const { page, context } = await openGallery({ clock: false });
    const tokens = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(['--bg-app', '--text-primary', '--accent-color', '--success-color', '--radius-md'].map((n) => [n, style.getPropertyValue(n).trim()]));
      });
    const dark = { '--bg-app': '#101216', '--text-primary': '#f2f4f8', '--accent-color': '#ef4435', '--success-color': '#22c55e', '--radius-md': '10px' };
    assert.deepEqual(await tokens(), dark);
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    assert.deepEqual(await tokens(), dark);
    await page.evaluate(() => {
      const root = document.documentElement;
      root.setAttribute('data-accent', 'blue');
      root.setAttribute('data-reduced-motion', 'true');
      root.setAttribute('data-reduced-effects', 'true');
    });
    assert.deepEqual(await tokens(), dark);
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    assert.deepEqual(await tokens(), { ...dark, '--bg-app': '#f3f4f6', '--text-primary': '#141820' });
    const selectors = await page.evaluate(() =>
      [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((rule) => rule.cssText)).filter((t) => /data-(accent|reduced)/.test(t)),
    );
    assert.deepEqual(selectors, []);
    // Classes that their components style inline, or leave to the browser.
    const unstyled = ['custom-tooltip', 'custom-tooltip-portal', 'modal-footer', 'modal-overlay-actions', 'modal-overlay-close',
      'toast-icon', 'toast-message', 'toast-actions', 'toast-action-btn', 'toast-close', 'toast-progress', 'toast-stack-item',
      'is-exiting', 'stream-zoom-range', 'stream-zoom-slider-container', 'btn-zoom-in', 'btn-zoom-out', 'stream-ended',
      'is-remote-control-active', 'qvx-auth-icon', 'qvx-help-text', 'qvx-id-sub', 'qvx-incoming-modal', 'qvx-rename-input',
      'qvx-session-stage', 'qvx-status-copy', 'qvx-trusted-meta', 'qvx-tunnels-header', 'qvx-fm-error', 'qvx-fm-loading',
      'qvx-fm-job-dir', 'qvx-fm-job-name', 'qvx-fm-job-stats'];
    const styled = await page.evaluate((names) => {
      const selectors = [];
      const walk = (rules) => {
        for (const rule of rules) {
          if (rule.selectorText) selectors.push(rule.selectorText);
          if (rule.cssRules) walk(rule.cssRules);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules);
      return names.filter((name) => selectors.some((selector) => new RegExp(`\\.${name}(?![\\w-])`).test(selector)));
    }, unstyled);
    assert.deepEqual(styled, []);
    const layers = await page.evaluate(() =>
      ['remote-cursor-overlay', 'stream-zoom-bar', 'qvx-actions-menu', 'qvx-host-hud', 'modal-overlay', 'toast-container'].map((name) => {
        const element = document.createElement('div');
        element.className = name;
        document.body.append(element);
        const layer = getComputedStyle(element).zIndex;
        element.remove();
        return layer;
      }),
    );
    assert.deepEqual(layers, ['25', '30', '60', '1200', '2500', '9999']);
    const animations = await page.evaluate(() =>
      ['.qvx-pulse-ring', '.is-spin'].map((selector) => {
        const style = getComputedStyle(document.querySelector(selector));
        return [style.animationName, style.animationDuration, style.animationTimingFunction, style.animationIterationCount].join(' ');
      }),
    );
    assert.deepEqual(animations, ['qvxPulse 1.8s ease-in-out infinite', 'spin 1s linear infinite']);
    const base = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return { size: style.fontSize, line: style.lineHeight, family: style.fontFamily, overflow: style.overflow, sizing: getComputedStyle(document.querySelector('.qvx-dashboard')).boxSizing };
    });
    assert.ok(Math.abs(parseFloat(base.line) - 13 * 1.45) < 0.01, base.line);
    assert.deepEqual({ ...base, line: undefined }, { size: '13px', line: undefined, family: '"Segoe UI", Inter, system-ui, -apple-system, sans-serif', overflow: 'hidden', sizing: 'border-box' });
    await context.close();
  });

  it('shows one dashboard column at 900 px and two at 901, and the settings navigation on top at 640', async () => {
    const { page, context } = await openGallery({ clock: false });
    const layout = () =>
      page.evaluate(() => {
        const columns = getComputedStyle(document.getElementById('dashboard-columns')).gridTemplateColumns.split(' ');
        const nav = document.getElementById('settings-nav').getBoundingClientRect();
        const body = document.querySelector('.qvx-settings-body').getBoundingClientRect();
        return { columns: columns.length, first: columns[0], navOnTop: nav.bottom <= body.top + 0.5, navFullWidth: Math.abs(nav.width - document.getElementById('settings-shell').clientWidth) < 1 };
      });
    const cases = [
      [900, { columns: 1, navOnTop: false, navFullWidth: false }],
      [901, { columns: 2, first: '330px', navOnTop: false, navFullWidth: false }],
      [641, { columns: 1, navOnTop: false, navFullWidth: false }],
      [640, { columns: 1, navOnTop: true, navFullWidth: true }],
    ];
    for (const [width, expected] of cases) {
      await page.setViewportSize({ width, height: 800 });
      const seen = await layout();
      const { first, ...rest } = seen;
      assert.deepEqual(expected.first === undefined ? rest : seen, expected, `at ${width} px`);
    }
    await context.close();
  });

  it('scrolls a tall dialog inside its body with the header fixed', async () => {
    const { page, context } = await openGallery({ width: 1000, height: 600 });
    await page.click('#open-tall');
    const measure = () =>
      page.evaluate(() => {
        const card = document.querySelector('.modal-card').getBoundingClientRect();
        const header = document.querySelector('.modal-header').getBoundingClientRect();
        const body = document.querySelector('.modal-body');
        return { card: card.height, header: header.top, scrolls: body.scrollHeight > body.clientHeight, scrollTop: body.scrollTop };
      });
    const before = await measure();
    assert.ok(before.card <= 600 * 0.88 + 0.5, `card ${before.card}`);
    assert.equal(before.scrolls, true);
    await page.evaluate(() => {
      document.querySelector('.modal-body').scrollTop = 600;
    });
    const after = await measure();
    assert.ok(after.scrollTop > 0);
    assert.equal(after.header, before.header);
    await context.close();
  });

  it('keeps a toast within 360 px and within the window less 40 px', async () => {
    const { page, context } = await openGallery({ clock: false });
    const long = 'Uma mensagem bem longa que certamente ocuparia mais do que trezentos e sessenta pixels de largura se pudesse.';
    await page.evaluate((text) => window.gallery.showToast(text, 60000), long);
    for (const [width, limit] of [
      [1200, 360],
      [320, 280],
    ]) {
      await page.setViewportSize({ width, height: 700 });
      const box = await page.evaluate(() => {
        // The resize slides the toast to its new place; measure where it rests.
        for (const item of document.querySelectorAll('.toast-stack-item')) for (const move of item.getAnimations()) move.finish();
        const rect = document.querySelector('.toast').getBoundingClientRect();
        return { width: rect.width, right: window.innerWidth - rect.right, bottom: window.innerHeight - rect.bottom };
      });
      assert.ok(box.width <= limit + 0.5 && box.width > limit - 2, `at ${width}: ${box.width}`);
      assert.ok(Math.abs(box.right - 20) < 0.5 && Math.abs(box.bottom - 20) < 0.5, `at ${width}: ${JSON.stringify(box)}`);
    }
    await context.close();
  });

  it('matches the reference screenshots of the gallery in both themes at 900, 901 and 640 px and of its dialog', async () => {
    const height = 1700;
    const { page, context } = await openGallery({ clock: false, height });
    await page.mouse.move(40, 20);
    await page.evaluate(() => {
      window.gallery.showToast('Regras do Firewall adicionadas com sucesso.', 600000, 'success');
      window.gallery.showToast('Falha ao conectar ao dispositivo.', 600000, 'error');
    });
    await until(async () => (await stackCount(page)) === 2, 'the toasts');
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const width of [900, 901, 640]) {
        await page.setViewportSize({ width, height });
        await expectScreenshot(page, `gallery-${theme}-${width}`, { artefacts });
      }
      await page.setViewportSize({ width: 901, height: 800 });
      await page.click('#open-plain');
      await page.hover('.modal-header .btn-close');
      await until(async () => (await page.locator('.custom-tooltip.visible').count()) === 1, 'the close hint');
      await expectScreenshot(page, `gallery-${theme}-dialog`, { artefacts });
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('[role="dialog"]').count()) === 0, 'the dialog to close');
      await page.mouse.move(40, 20);
    }
    await context.close();
  });
});
