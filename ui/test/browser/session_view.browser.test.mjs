// The session view in Chromium on the session test page: zoom by wheel, slider,
// pinch and double tap (the DevTools protocol's touch events), pan limits, the remote
// cursor on a letterboxed picture, full screen, the shell's drops, and screenshots of
// its states in both themes.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until } from './harness.mjs';
import { expectScreenshot } from './screenshots.mjs';

const [program, testPages] = [process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES];
const artefacts = process.env.PEXOLAN_TEST_ARTEFACTS ?? join(testPages ?? '.', '..', 'artefacts');

// A fixed 1000 x 600 picture area, whatever the toolbar's height.
const FIXED_VIEWPORT = '.qvx-video-viewport { flex: none !important; width: 1000px !important; height: 600px !important; }';

describe('session view', () => {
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

  async function openSession(patch = {}, { width = 1220, height = 780, touch = false, files, theme = 'dark' } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, locale: 'pt-BR', timezoneId: 'America/Sao_Paulo', hasTouch: touch });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${server.origin}/__test/session.html`);
    await until(async () => (await page.title()) === 'ready', 'the session page');
    await page.evaluate(([p, f, t]) => {
      window.sessionPage.theme(t);
      window.sessionPage.load(p, f);
    }, [patch, files, theme]);
    return { page, context, errors };
  }

  async function withPicture(page, width, height) {
    await page.evaluate(([w, h]) => window.sessionPage.showPicture(w, h), [width, height]);
    await until(() => page.evaluate(() => (document.querySelector('video.qvx-remote-video')?.videoWidth ?? 0) > 0), 'the picture');
    // A frame has been handed to the compositor, and one more frame has been drawn.
    await page.evaluate(
      () =>
        new Promise((resolve) =>
          document.querySelector('video.qvx-remote-video').requestVideoFrameCallback(() => requestAnimationFrame(() => requestAnimationFrame(resolve))),
        ),
    );
  }

  const zoomBadge = (page) => page.evaluate(() => document.querySelector('.stream-zoom-badge')?.textContent ?? null);
  const videoTransform = (page) => page.evaluate(() => document.querySelector('video.qvx-remote-video').style.transform);
  const viewportCentre = (page) =>
    page.evaluate(() => {
      const r = document.querySelector('.qvx-video-viewport').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });

  it('the wheel zooms to 1.15 about the pointer, and back to 1.0005, which snaps to 1', async () => {
    const { page, context, errors } = await openSession({ mode: 'view' });
    await withPicture(page, 1600, 900);
    const centre = await viewportCentre(page);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.wheel(0, -100);
    await until(async () => (await zoomBadge(page)) === '115%', 'level 1.15');
    assert.equal(await videoTransform(page), 'translate(0px, 0px) scale(1.15)');
    await page.mouse.wheel(0, 100);
    await until(async () => (await zoomBadge(page)) === null, 'the zoom bar to hide at level 1');
    assert.equal(await videoTransform(page), '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a controlled screen does not zoom', async () => {
    const { page, context } = await openSession({ mode: 'desktop' });
    await withPicture(page, 1600, 900);
    const centre = await viewportCentre(page);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.wheel(0, -100);
    // The wheel's event has been handled once a frame has passed after it.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await zoomBadge(page), null);
    await context.close();
  });

  it('at level 2 in a 1000 x 600 viewport the pan stops at ±500 by ±300', async () => {
    const { page, context } = await openSession({ mode: 'view' });
    await page.addStyleTag({ content: FIXED_VIEWPORT });
    await withPicture(page, 1600, 900);
    const centre = await viewportCentre(page);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.wheel(0, -100);
    await until(async () => (await zoomBadge(page)) === '115%', 'the zoom bar');
    await page.locator('.stream-zoom-range').fill('200');
    await until(async () => (await zoomBadge(page)) === '200%', 'level 2');
    const drag = async (dx, dy) => {
      await page.mouse.move(centre.x, centre.y);
      await page.mouse.down();
      await page.mouse.move(centre.x + dx, centre.y + dy, { steps: 4 });
      await page.mouse.up();
    };
    await drag(300, 200);
    await drag(300, 200);
    assert.equal(await videoTransform(page), 'translate(500px, 300px) scale(2)');
    for (let i = 0; i < 4; i += 1) await drag(-300, -200);
    assert.equal(await videoTransform(page), 'translate(-500px, -300px) scale(2)');
    await page.locator('.stream-zoom-range').fill('100');
    await until(async () => (await zoomBadge(page)) === null, 'the slider at 100 to reset');
    assert.equal(await videoTransform(page), '');
    await context.close();
  });

  it('pinches to level 3 and a double tap resets; at level 1 a double tap does nothing', async () => {
    const { page, context } = await openSession({ mode: 'view' }, { touch: true });
    await withPicture(page, 1600, 900);
    const c = await viewportCentre(page);
    const cdp = await context.newCDPSession(page);
    const base = Date.now() / 1000;
    const touch = (type, points, at) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points, timestamp: base + at });
    const tap = async (at) => {
      await touch('touchStart', [{ x: c.x, y: c.y, id: 7 }], at);
      await touch('touchEnd', [], at + 0.02);
    };
    await tap(0);
    await tap(0.1);
    assert.equal(await zoomBadge(page), null, 'a double tap at level 1 does nothing');

    await touch('touchStart', [{ x: c.x - 50, y: c.y, id: 1 }, { x: c.x + 50, y: c.y, id: 2 }], 1);
    await touch('touchMove', [{ x: c.x - 100, y: c.y, id: 1 }, { x: c.x + 100, y: c.y, id: 2 }], 1.05);
    await touch('touchMove', [{ x: c.x - 150, y: c.y, id: 1 }, { x: c.x + 150, y: c.y, id: 2 }], 1.1);
    await touch('touchEnd', [], 1.15);
    await until(async () => (await zoomBadge(page)) === '300%', 'level 3 from the pinch');
    assert.equal(await videoTransform(page), 'translate(0px, 0px) scale(3)', 'the pinch about the centre keeps the pan');

    await tap(2);
    await tap(2.1);
    await until(async () => (await zoomBadge(page)) === null, 'the double tap to reset');
    await context.close();
  });

  it('draws the cursor at (1, 1) at the corner of the letterboxed picture, not of the element', async () => {
    const { page, context } = await openSession({ mode: 'desktop' });
    await page.addStyleTag({ content: FIXED_VIEWPORT });
    await withPicture(page, 1600, 400);
    await page.evaluate(() => window.sessionPage.patch({ cursorSync: { active: true, visible: true, x: 1, y: 1, cursorShape: 'text', imageId: '' } }));
    await until(() => page.evaluate(() => document.querySelector('.remote-cursor-overlay') !== null), 'the cursor overlay');
    const placed = await page.evaluate(() => {
      const video = document.querySelector('video.qvx-remote-video').getBoundingClientRect();
      const cursor = document.querySelector('.remote-cursor-overlay');
      const rect = cursor.getBoundingClientRect();
      return { video: { left: video.left, top: video.top, width: video.width, height: video.height }, hot: { x: rect.left + 12, y: rect.top + 12 }, transform: cursor.style.transform, hidden: cursor.getAttribute('aria-hidden') };
    });
    // 1600 x 400 in 1000 x 600: 1000 x 250, 175 px from the top.
    assert.deepEqual(placed.video, { ...placed.video, width: 1000, height: 600 });
    assert.ok(Math.abs(placed.hot.x - (placed.video.left + 1000)) < 0.01, `x ${placed.hot.x}`);
    assert.ok(Math.abs(placed.hot.y - (placed.video.top + 175 + 250)) < 0.01, `y ${placed.hot.y}`);
    assert.match(placed.transform, /^translate3d\(/);
    assert.equal(placed.hidden, 'true');
    await context.close();
  });

  it('the cursor follows the zoomed picture of a watched screen', async () => {
    const { page, context } = await openSession({ mode: 'view' });
    await page.addStyleTag({ content: FIXED_VIEWPORT });
    await withPicture(page, 1600, 900);
    await page.evaluate(() => window.sessionPage.patch({ cursorSync: { active: true, visible: true, x: 0.6, y: 0.6, cursorShape: 'default', imageId: '' } }));
    const hotSpot = () =>
      page.evaluate(() => {
        const viewport = document.querySelector('.qvx-video-viewport').getBoundingClientRect();
        const rect = document.querySelector('.remote-cursor-overlay')?.getBoundingClientRect();
        return rect === undefined ? null : { x: rect.left + 4 - viewport.left, y: rect.top + 3 - viewport.top };
      });
    const near = (a, b) => a !== null && Math.abs(a.x - b.x) < 0.01 && Math.abs(a.y - b.y) < 0.01;
    // 1600 x 900 in 1000 x 600: 1000 x 562.5, 18.75 px from the top.
    await until(async () => near(await hotSpot(), { x: 600, y: 18.75 + 0.6 * 562.5 }), 'the cursor on the picture');
    const centre = await viewportCentre(page);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.wheel(0, -100);
    await page.locator('.stream-zoom-range').fill('200');
    await until(async () => (await zoomBadge(page)) === '200%', 'level 2');
    // Doubled about the centre: 2000 x 1125 from (-500, -262.5).
    await until(async () => near(await hotSpot(), { x: -500 + 0.6 * 2000, y: -262.5 + 0.6 * 1125 }), 'the cursor on the zoomed picture');
    await context.close();
  });

  it('goes full screen with the viewport and leaves it again', async () => {
    const { page, context } = await openSession({ mode: 'desktop' });
    await page.getByTitle('Tela Cheia').click();
    await until(() => page.evaluate(() => document.fullscreenElement?.classList.contains('qvx-video-viewport') === true), 'full screen');
    await page.evaluate(() => document.querySelector('[title="Tela Cheia"]').click());
    await until(() => page.evaluate(() => document.fullscreenElement === null), 'full screen to end');
    await context.close();
  });

  it('a drop through the shell reaches the controller with its paths', async () => {
    const { page, context } = await openSession({ mode: 'desktop' });
    await until(() => page.evaluate(() => window.sessionPage.listeningForDrags() === 1), 'the drag listener');
    await page.evaluate(() => window.sessionPage.shellDrag({ type: 'enter', paths: [] }));
    await until(() => page.evaluate(() => document.querySelector('.qvx-drop-overlay') !== null), 'the drop zone');
    await page.evaluate(() => window.sessionPage.shellDrag({ type: 'drop', paths: ['/srv/a.txt', '/srv/pasta'] }));
    await until(() => page.evaluate(() => document.querySelector('.qvx-drop-overlay') === null), 'the drop zone to close');
    const drops = await page.evaluate(() => window.sessionPage.calls().filter((c) => c.op === 'dropFilesToSession').map((c) => c.args));
    assert.deepEqual(drops, [['s1', ['/srv/a.txt', '/srv/pasta']]]);
    await context.close();
  });

  describe('screenshots at 1220 x 780', () => {
    const monitors = [
      { id: 'screen:0', name: 'Monitor Principal', width: 1920, height: 1080 },
      { id: 'screen:1', name: 'DELL U2720Q', width: 3840, height: 2160 },
      { id: 'screen:2', name: 'TV Sala', width: 1280, height: 720 },
    ];
    const connected = { monitors, stats: { pingMs: 18, fps: 60, bitrateKbps: 8400 }, iceRoute: 'P2P Direto (UDP)', unreadChat: 2 };
    const at = Date.UTC(2026, 4, 12, 13, 41);
    const entry = (folder, name, isDir, size, minutes) => ({ name, path: `${folder}\\${name}`, isDir, size, modifiedMs: at - minutes * 86400000, extension: '' });
    const side = (root, names) => ({
      drives: [
        { name: 'C:', path: 'C:\\', kind: 'fixed', totalBytes: 512e9, freeBytes: 187.4 * 1024 ** 3 },
        { name: 'D:', path: 'D:\\', kind: 'fixed', totalBytes: 0, freeBytes: 0 },
      ],
      listings: { '': { path: root, parent: 'C:\\Users', entries: names.map(([n, d, s], i) => entry(root, n, d, s, i * 3)) } },
    });
    const files = {
      local: side('C:\\Users\\ana', [['Documentos', true, 0], ['Downloads', true, 0], ['orcamento-2026.xlsx', false, 48230], ['foto-equipe.jpg', false, 3.4 * 1024 ** 2], ['notas.txt', false, 1536]]),
      remote: side('C:\\Users\\servidor', [['Projetos', true, 0], ['backup.zip', false, 1.8 * 1024 ** 3], ['leia-me.md', false, 10240]]),
    };
    const transfers = [
      { id: 't1', name: 'relatorio-trimestral.pdf', size: 8e6, transferred: 5.2e6, status: 'active', direction: 'upload', bytesPerSecond: 3e6 },
      { id: 't2', name: 'planilha.xlsx', size: 2e6, transferred: 0, status: 'pending', direction: 'upload', bytesPerSecond: 0 },
      { id: 't3', name: 'fotos.zip', size: 4e6, transferred: 4e6, status: 'done', direction: 'download', bytesPerSecond: 0 },
      { id: 't4', name: 'video.mp4', size: 9e6, transferred: 1e6, status: 'error', direction: 'download', bytesPerSecond: 0, error: 'Canal de transferência de arquivo fechado' },
    ];
    const chatMessages = [
      { id: 'm1', sender: 'remote', authorName: 'Servidor do Escritório', text: 'Bom dia! Pode verificar o relatório?', timestamp: at },
      { id: 'm2', sender: 'local', authorName: 'Você', text: 'Claro, estou abrindo agora.', timestamp: at + 60000 },
      { id: 'm3', sender: 'remote', authorName: 'Servidor do Escritório', text: 'Obrigado!', timestamp: at + 120000 },
    ];
    const tunnels = [
      { id: 'k1', name: 'Porta 5432', localPort: 15432, remotePort: 5432 },
      { id: 'k2', name: 'Painel Web', localPort: 8080, remotePort: 80 },
    ];

    const STATES = [
      ['session-password', { phase: 'awaiting-password', authPromptReason: 'wrong-password' }],
      ['session-connecting', { phase: 'connecting', statusMessage: 'Localizando computador remoto...' }],
      ['session-error', { phase: 'error', statusMessage: 'Acesso recusado', errorMessage: 'Conexão recusada pelo computador remoto.' }],
      ['session-connected-actions', { ...connected, p2pUpdate: { status: 'idle', version: '1.3.0', direction: 'push-to-remote' } }, { picture: true, actions: true }],
      ['zoom-bar', { ...connected, mode: 'view' }, { picture: true, zoom: '250' }],
      ['transfer-overlay', { ...connected, transfers }, { picture: true }],
      ['session-drop-overlay', connected, { picture: true, drag: true }],
      ['files-panes', { ...connected, subView: 'files', transfers }, { files: true }],
      ['chat-panel', { ...connected, subView: 'chat', chatMessages }],
      ['tunnels-panel', { ...connected, subView: 'tunnels', tunnels }],
    ];

    for (const theme of ['dark', 'light']) {
      for (const [name, patch, how = {}] of STATES) {
        it(`${name} in the ${theme} theme`, async () => {
          const { page, context, errors } = await openSession(patch, { theme, files: how.files ? files : undefined });
          if (how.picture) await withPicture(page, 1920, 1080);
          if (how.zoom) {
            const centre = await viewportCentre(page);
            await page.mouse.move(centre.x, centre.y);
            await page.mouse.wheel(0, -100);
            await page.locator('.stream-zoom-range').fill(how.zoom);
            await until(async () => (await zoomBadge(page)) === `${how.zoom}%`, 'the zoom level');
          }
          if (how.drag) {
            await page.evaluate(() => window.sessionPage.shellDrag({ type: 'enter', paths: [] }));
            await until(() => page.evaluate(() => document.querySelector('.qvx-drop-overlay') !== null), 'the drop zone');
          }
          if (how.files) await until(() => page.evaluate(() => document.querySelectorAll('.qvx-fm-row').length === 8), 'both listings');
          // Away from every control, so no hover state is in the picture.
          if (!how.zoom) await page.mouse.move(1219, 779);
          if (how.actions) await page.getByText('Ações').click();
          await page.evaluate(() => document.fonts.ready);
          await expectScreenshot(page, `${name}-${theme}`, { artefacts });
          assert.deepEqual(errors, []);
          await context.close();
        });
      }
    }
  });
});
