// The bridge and the front-end log in Chromium, on the embedded page and on a
// test-only page, both under the production content security policy.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from './harness.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];

describe('bridge and front-end log', () => {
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

  const logRecords = (shell) => shell.calls().filter((call) => call.command === 'write_frontend_log').map((c) => c.args);

  it('mirrors the console and the window hooks into write_frontend_log on the embedded page', async () => {
    const page = await browser.newPage();
    const shell = await withFakeShell(page, { answers: { write_frontend_log: { result: null }, disable_browser_shortcuts: { result: null } } });
    await page.goto(`${server.origin}/index.html?pip=1`);
    await until(() => logRecords(shell).some((r) => r.message.startsWith('Frontend diagnostics ready')), 'ready record');
    const ready = logRecords(shell).find((r) => r.message.startsWith('Frontend diagnostics ready'));
    assert.equal(ready.context, 'frontend.startup');
    assert.equal(ready.level, 'INFO');
    assert.match(ready.message, /^Frontend diagnostics ready \{ "surface": pip, "userAgent": .*Chrome/);
    assert.equal(logRecords(shell)[0], ready, 'the diagnostics come first');

    await page.evaluate(() => {
      console.log('[RoomService] joined', { peers: 2 });
      console.log('[Other] not mirrored');
      console.info(1, '[RoomService] number first');
      console.warn('any warning', 0);
      setTimeout(() => {
        throw new TypeError('boom');
      });
      Promise.reject(new Error('nobody waits'));
    });
    await until(() => logRecords(shell).some((r) => r.context === 'window.unhandledrejection'), 'rejection record');
    await until(() => logRecords(shell).some((r) => r.context === 'window.error'), 'error record');
    const records = logRecords(shell);
    const mirrored = records.filter((r) => r.context === 'frontend').map((r) => `${r.level} ${r.message}`);
    assert.deepEqual(mirrored, ['INFO [RoomService] joined { "peers": 2 }', 'WARN any warning 0']);
    const uncaught = records.find((r) => r.context === 'window.error');
    assert.equal(uncaught.level, 'ERROR');
    assert.match(uncaught.message, /^Uncaught JavaScript exception \{ "error": \[TypeError: boom\]/);
    assert.match(uncaught.message, /, "filename": [^,]*, "line": \d+, "column": \d+ \}$/);
    const rejection = records.find((r) => r.context === 'window.unhandledrejection');
    assert.match(rejection.message, /^Unhandled promise rejection \[Error: nobody waits\]/);
    await page.close();
  });

  it('rejects set_remote_control_mouse_lock in English in a plain English page, and logs nothing there', async () => {
    const context = await browser.newContext({ locale: 'en-GB' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
    await page.goto(`${server.origin}/__test/bridge.html`);
    await until(async () => (await page.title()) === 'ready', 'the test page');
    const outcome = await page.evaluate(async () => {
      const test = window.pageUnderTest;
      test.writeFrontendLog('INFO', 'frontend', 'no shell here');
      const error = await test
        .invokeCommand('set_remote_control_mouse_lock', { locked: true })
        .catch((e) => ({ message: e.message, command: e.command }));
      return { error, language: test.currentLanguage(), publicWeb: test.isPublicWebMode() };
    });
    assert.deepEqual(outcome, {
      error: { message: 'This feature requires the Windows app.', command: 'set_remote_control_mouse_lock' },
      language: 'en',
      publicWeb: true,
    });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
