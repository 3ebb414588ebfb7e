// A drop through the real web-view shell: the application root's page in the shell's
// own window (tests/ui/shell_page_host), a session connected from the dashboard, and
// a file and a folder dragged onto its screen through DevTools' Input.dispatchDragEvent.
// The shell's script turns the page's drop into its drag events with the paths (the
// folder arriving as one file); the session view shows the drop zone while dragging
// and hands both paths to the controller's dropFilesToSession.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startShellPageHost, until } from '../browser/harness.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const [hostProgram, testPages] = [process.env.PEXOLAN_SHELL_PAGE_HOST, process.env.PEXOLAN_TEST_PAGES];
const ALIAS = 'Servidor do Escritório';

describe('a drop through the real shell', unlessMissing(hostProgram === undefined && 'needs PEXOLAN_SHELL_PAGE_HOST'), () => {
  let host;
  let browser;
  let folder;
  before(async () => {
    folder = await mkdtemp(join(tmpdir(), 'shell-drop-'));
    host = await startShellPageHost(hostProgram, testPages, '__test/shell_drop.html');
    browser = await host.connect();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  it('hands a dropped file and folder to dropFilesToSession of the connected session', async () => {
    const file = join(folder, 'relatório 2026.pdf');
    const directory = join(folder, 'pasta');
    await writeFile(file, 'x');
    await mkdir(directory);
    await writeFile(join(directory, 'dentro.txt'), 'y');

    const page = await until(
      () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('/__test/shell_drop.html')),
      'the shell window',
      30000,
    );
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.waitForSelector('.qvx-dashboard', { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.shellDrop.inShell()), true, 'the page runs in the shell');

    await page.getByPlaceholder('Digite o ID remoto (ex: 482 193 704)').fill('123456789', { timeout: 15000 });
    await page.getByRole('button', { name: 'Conectar', exact: true }).first().click({ timeout: 15000 });
    await page.waitForSelector('.qvx-screen-stage', { timeout: 30000 });

    const devtools = await page.context().newCDPSession(page);
    const stage = await page.locator('.qvx-screen-stage').boundingBox();
    const at = { x: Math.round(stage.x + stage.width / 2), y: Math.round(stage.y + stage.height / 2) };
    const data = { items: [], files: [file, directory], dragOperationsMask: 1 };
    const drag = (type) => devtools.send('Input.dispatchDragEvent', { type, ...at, data });

    await drag('dragEnter');
    await drag('dragOver');
    await page.getByText(`Solte os arquivos aqui para enviar para ${ALIAS}`).waitFor({ timeout: 15000 });
    await drag('drop');
    const drops = await until(async () => {
      const seen = await page.evaluate(() => window.shellDrop.drops());
      return seen.length > 0 ? seen : null;
    }, 'the drop to reach the controller', 15000);
    assert.deepEqual(drops, [['session-123456789', [file, directory]]]);
    await page.waitForSelector('.qvx-drop-overlay', { state: 'detached', timeout: 15000 });
    await devtools.detach();
    assert.deepEqual(errors, []);
  });
});
