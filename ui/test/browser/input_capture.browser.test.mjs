// The viewer's input capture in Chromium, at a recording stand-in of the session
// controller: the browser pointer lock (headless Chromium refuses the unadjusted one
// and grants the plain one), relative motion under it, keys that are let go, and the
// native keyboard hook's keys in the shell's immersive mode.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageServerAndBrowser, until, withFakeShell } from './harness.mjs';

// Every key still held after the events: downs without their up.
function stillHeld(sent) {
  const held = new Set();
  for (const e of sent) {
    if (e.kind === 'releaseAll') held.clear();
    if (e.kind !== 'key') continue;
    if (e.down) held.add(e.code);
    else held.delete(e.code);
  }
  return [...held];
}

describe('viewer input capture', () => {
  const run = pageServerAndBrowser();

  async function open(prepare) {
    const page = await run.browser.newPage({ viewport: { width: 600, height: 400 } });
    const shell = prepare ? await prepare(page) : null;
    await page.goto(`${run.server.origin}/__test/input_capture.html`);
    // The capture marks its viewport once it is bound.
    await until(() => page.evaluate(() => document.querySelector('#viewport.is-remote-control-active') !== null), 'the capture');
    return { page, shell, sent: () => page.evaluate(() => window.__sent) };
  }

  it('locks the pointer on the shortcut, retrying without unadjusted movement, and sends relative motion', async () => {
    const { page, sent } = await open();
    await page.mouse.move(200, 100);
    await until(async () => (await sent()).some((e) => e.kind === 'mouseMove'), 'the first move');
    await page.keyboard.press('Control+Shift+KeyM');
    await until(() => page.evaluate(() => document.pointerLockElement?.id === 'viewport'), 'the pointer lock');
    assert.deepEqual(await page.evaluate(() => window.__lockRequests), ['unadjusted', 'plain']);
    // The cursor is hidden once the page has heard of the lock (its change event).
    await until(
      () => page.evaluate(() => getComputedStyle(document.getElementById('viewport')).cursor === 'none'),
      'the hidden cursor',
    );
    await page.mouse.move(230, 90);
    const delta = await until(async () => (await sent()).find((e) => e.kind === 'mouseDelta'), 'a relative move');
    assert.ok(delta.dx !== 0 || delta.dy !== 0);
    assert.ok(!(await sent()).some((e) => e.kind === 'key' && e.code === 'KeyM' && e.down), 'the shortcut is not sent');
    await page.close();
  });

  it('in a text field the lock shortcut does nothing', async () => {
    const { page, sent } = await open();
    await page.mouse.move(200, 100);
    await page.click('#field');
    await page.keyboard.press('Control+Shift+KeyM');
    await page.keyboard.type('ok');
    assert.deepEqual(await page.evaluate(() => window.__lockRequests), []);
    assert.ok(!(await sent()).some((e) => e.kind === 'key'), 'typing in the field stays local');
    await page.close();
  });

  it('releasing AltRight after Alt+Tab leaves nothing held', async () => {
    const { page, sent } = await open();
    await page.mouse.move(200, 100);
    await page.keyboard.down('AltRight');
    await page.keyboard.press('Tab');
    await page.keyboard.up('AltRight');
    await until(async () => (await sent()).some((e) => e.kind === 'key' && e.code === 'AltRight' && !e.down), 'the release');
    assert.deepEqual(stillHeld(await sent()), []);
    await page.close();
  });

  it('in the shell, immersive keys with Alt set and no Alt held send AltLeft first, and releasing AltRight leaves nothing held', async () => {
    const bindings = {
      shortcuts: { toggleMouseLock: null, toggleImmersive: { code: 'KeyI', ctrlKey: true, shiftKey: true, altKey: false }, exitRemoteControl: null },
      keyRemaps: [],
      gamepadProfiles: {},
    };
    const { page, sent, shell } = await open(async (p) => {
      await p.addInitScript((stored) => localStorage.setItem('kimbrask_input_bindings_v1', stored), JSON.stringify(bindings));
      return withFakeShell(p, {
        answers: {
          set_remote_control_immersive: { result: null },
          set_remote_control_mouse_lock: { result: false },
          set_remote_control_cursor_clip: { result: null },
          write_frontend_log: { result: null },
        },
      });
    });
    await page.mouse.move(200, 100);
    await page.keyboard.press('Control+Shift+KeyI');
    await until(() => shell.calls().some((c) => c.command === 'set_remote_control_immersive' && c.args.enabled === true), 'immersive mode on');
    const before = (await sent()).length;
    const key = (code, k, down, altKey) => ({ vk: 0, code, key: k, down, ctrlKey: false, altKey, shiftKey: false });
    for (const event of [key('Tab', 'Tab', true, true), key('Tab', 'Tab', false, true), key('AltRight', 'Alt', false, false)]) {
      await page.evaluate((payload) => window.__shellEmit('remote-control-immersive-key', payload), event);
    }
    await until(async () => (await sent()).some((e) => e.kind === 'key' && e.code === 'AltRight'), 'the last key');
    const keys = (await sent()).slice(before).filter((e) => e.kind === 'key').map((e) => `${e.code} ${e.down ? 'down' : 'up'}`);
    assert.deepEqual(keys, ['AltLeft down', 'Tab down', 'Tab up', 'AltLeft up', 'AltRight up']);
    assert.deepEqual(stillHeld(await sent()), []);
    await page.close();
  });
});
