// Screenshots compared with committed reference pictures. A page is shot at its
// viewport and compared pixel by pixel (pixelmatch, threshold 0.1); at most 0.2 % of
// the pixels may differ. PEXOLAN_UPDATE_SCREENSHOTS=1 writes the shots as the new
// references instead; each rewritten picture is to be looked at before it is committed.
// A failed comparison leaves the shot and a difference picture in the artefacts folder.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

export const REFERENCE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'screenshots');
export const MAX_DIFFERING = 0.002;
export const PIXEL_THRESHOLD = 0.1;

const updating = process.env.PEXOLAN_UPDATE_SCREENSHOTS === '1';

// Compares two PNG pictures given as buffers. Returns the share of differing pixels
// and the difference picture; pictures of other sizes differ entirely.
export function comparePictures(actualPng, referencePng) {
  const actual = PNG.sync.read(actualPng);
  const reference = PNG.sync.read(referencePng);
  if (actual.width !== reference.width || actual.height !== reference.height) {
    return { share: 1, diff: null, reason: `size ${actual.width}x${actual.height}, reference ${reference.width}x${reference.height}` };
  }
  const { width, height } = actual;
  const diff = new PNG({ width, height });
  const differing = pixelmatch(actual.data, reference.data, diff.data, width, height, { threshold: PIXEL_THRESHOLD });
  return { share: differing / (width * height), diff: PNG.sync.write(diff), reason: `${differing} pixels differ` };
}

// Shoots the page (or `options.clip`) and compares it with the reference `name`.png.
// Animations are stopped and the caret hidden so the shot is stable.
export async function expectScreenshot(page, name, { artefacts, clip } = {}) {
  assert.match(name, /^[a-z0-9][a-z0-9_.-]*$/, 'screenshot names are lower-case file names');
  const shot = await page.screenshot({ animations: 'disabled', caret: 'hide', clip });
  const referencePath = join(REFERENCE_DIR, `${name}.png`);
  if (updating) {
    mkdirSync(REFERENCE_DIR, { recursive: true });
    writeFileSync(referencePath, shot);
    return;
  }
  assert.ok(existsSync(referencePath), `no reference picture ${referencePath} (PEXOLAN_UPDATE_SCREENSHOTS=1 writes it)`);
  const { share, diff, reason } = comparePictures(shot, readFileSync(referencePath));
  if (share > MAX_DIFFERING && artefacts) {
    mkdirSync(artefacts, { recursive: true });
    writeFileSync(join(artefacts, `${name}.actual.png`), shot);
    if (diff) writeFileSync(join(artefacts, `${name}.diff.png`), diff);
  }
  assert.ok(share <= MAX_DIFFERING, `screenshot ${name}: ${reason} (${(share * 100).toFixed(3)} %, limit ${MAX_DIFFERING * 100} %)`);
}
