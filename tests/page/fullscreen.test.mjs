// The live view's full screen during a watching dry run: the newest photo fills the window, not
// its card (an entrance animation's transform once trapped the layer inside the card), and
// Escape brings it back. The preview's full screen is checked with the settings section.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder, screenshot, setSwitches,
  signIn, startApp, startFake,
} from './harness.mjs';

describe('live view full screen', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 5, name: 'Trail', date: '2024-06-02' }], eventIds: [5] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(['fs1.jpg', 'fs2.jpg']);
    page = await openPage(browser.context, app.url);
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('event').value === '5');
    await chooseFolder(page, folder);
    await setSwitches(page, QUICK);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('fills the window with the newest photo and leaves it on Escape', async () => {
    await page.check('#continuous');
    await page.check('#dry');
    await page.click('#btn-start');
    await page.waitForFunction(() => {
      const on = document.querySelector('.live-img.on');
      return on?.naturalWidth > 0 && document.getElementById('live-ph').hidden;
    }, null, { timeout: 180000 });
    const viewport = page.viewportSize();
    await page.click('#live-fs');
    const box = await page.locator('#live-stage').boundingBox();
    assert.deepEqual([Math.round(box.x), Math.round(box.y), Math.round(box.width), Math.round(box.height)],
      [0, 0, viewport.width, viewport.height]);
    const img = await page.locator('.live-img.on').boundingBox();
    assert.ok(img.width >= viewport.width - 2 || img.height >= viewport.height - 2,
      `photo at ${img.width} x ${img.height}`);
    await screenshot(page, 'live-fullscreen');
    await page.keyboard.press('Escape');
    const back = await page.locator('#live-stage').boundingBox();
    assert.ok(back.width < viewport.width - 40, 'the live view is back in its card');
    await page.click('#btn-stop');
    await page.waitForSelector('#end-card:not([hidden])', { timeout: 240000 });
  });
});
