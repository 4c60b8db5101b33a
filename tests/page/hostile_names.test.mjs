// Names the page did not write (photo file names, event names from the service) reach the
// markup as text and never as code: an <img onerror> name, quotes and unicode show as they are
// in the strip, the hero, the live view, the journal, the event list and the resume button, and
// no dialog ever opens by itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertNothingRan, chooseFolder, openBrowser, openPage, photoFolder, previewSettled, removeFolder, screenshot,
  signIn, startApp, startFake, until,
} from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>.jpg';
const QUOTES = 'l\'"arrivée" & co.jpg';
const UNICODE = 'été – café 📷 ☃.jpg';
const EVENT = 'Nuit <img src=x onerror=alert(2)> & "amis"';

describe('hostile names', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 5, name: EVENT, date: '2024-07-14' }], eventIds: [5] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder([HOSTILE, QUOTES, UNICODE]);
    page = await openPage(browser.context, app.url);
    await page.addInitScript(() => { window.alert = () => { window.__alerted = true; }; });
    await page.reload();
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('shows photo names as text in the strip and the hero', async () => {
    await chooseFolder(page, folder);
    // Only JPEG files: no RAW/JPEG split.
    assert.equal(await page.textContent('#scan-info'), '3 photo(s) reconnue(s)');
    await previewSettled(page);
    const titles = await page.$$eval('#strip .thumb', (ts) => ts.map((t) => t.title.split(' — ')[0]));
    assert.deepEqual([...titles].sort(), [HOSTILE, QUOTES, UNICODE].sort());
    for (let i = 0; i < titles.length; i++) {
      await page.click(`#strip .thumb >> nth=${i}`);
      assert.equal(await page.textContent('#hero-pos'), `${i + 1} / 3 · ${titles[i]}`);
    }
    await assertNothingRan(page);
  });

  it('shows the event name as text in the list, the summary, the resume button and the question', async () => {
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('event').value === '5');
    const option = `${EVENT} — 14 juillet 2024 (n°5)`;
    assert.equal(await page.textContent('#event option'), option);
    await page.selectOption('#event', '5');
    assert.equal(await page.textContent('#s2-summary-text'), `3 photo(s) → ${option}`);
    assert.equal(await page.textContent('#btn-resume'), `Reprendre ${EVENT} ›`);
    assert.equal(await page.locator('#btn-resume b').textContent(), EVENT);
    const asked = page.log.dialogs.length;
    page.answer = () => false;
    await page.click('#btn-start');
    await until(() => page.log.dialogs.length > asked);
    page.answer = () => true;
    assert.equal(page.log.dialogs[asked].message.split('\n')[0], `Envoyer 3 photo(s) sur « ${option} » ?`);
    await assertNothingRan(page);
  });

  it('shows the names as text in the live view and the journal of a run', async () => {
    // A watching dry run stays up until stopped, so the live view has time to name each photo.
    await page.check('#continuous');
    await page.check('#dry');
    await page.click('#journal-toggle');
    await page.evaluate(() => {
      window.__liveNames = [];
      const el = document.getElementById('live-name');
      new MutationObserver(() => { if (el.textContent) window.__liveNames.push(el.textContent); })
        .observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#btn-start');
    await page.waitForFunction(() => document.getElementById('progress-text').textContent.startsWith('En surveillance'),
      null, { timeout: 180000 });
    await page.waitForFunction(() => window.__liveNames.length > 0);
    const shown = await page.evaluate(() => window.__liveNames);
    for (const name of shown) assert.ok([HOSTILE, QUOTES, UNICODE].includes(name), name);
    await page.waitForFunction(() => (document.getElementById('journal').textContent.match(/✦ développée/g) || []).length === 3);
    const journal = await page.textContent('#journal');
    for (const name of [HOSTILE, QUOTES, UNICODE]) assert.ok(journal.includes(`✦ développée ${name} (`), name);
    await page.click('#btn-stop');
    await page.waitForSelector('#end-card:not([hidden])', { timeout: 120000 });
    await page.waitForTimeout(800);
    assert.equal(await page.innerText('#end-text'),
      '3 prête(s) — vérifie la revue, puis décoche « Tester sans publier » pour envoyer.');
    await screenshot(page, 'hostile', '#s4');
    await assertNothingRan(page);
    assert.deepEqual(page.log.errors, []);
  });
});
