// The application gone mid-run: the page says so within seconds and stops showing the run; the
// application relaunched, the page takes its state back by itself. The run before it names its
// photo exactly, brackets and all, as the events give it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder, screenshot, setSwitches,
  signIn, startApp, startFake,
} from './harness.mjs';

const NAME = 'IMG_12 (2).jpg';
const LOST = 'Kovira Trevane ne répond plus — relance l\'application ; les photos déjà reçues ne sont pas perdues.';

describe('the application gone', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 31, name: 'Trail des crêtes', date: '2024-10-06' }], eventIds: [31] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder([NAME]);
    page = await openPage(browser.context, app.url);
    await signIn(page, { remember: true });
    await page.waitForFunction(() => document.getElementById('event').value === '31');
    await chooseFolder(page, folder);
    await setSwitches(page, QUICK);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('names a photo with brackets exactly in the live view', async () => {
    await page.check('#continuous');
    await page.check('#dry');
    await page.click('#btn-start');
    await page.waitForFunction((name) => {
      const on = document.querySelector('.live-img.on');
      return document.getElementById('live-name').textContent === name && on?.naturalWidth > 0
        && new URL(on.src).searchParams.get('name') === name;
    }, NAME, { timeout: 180000 });
    assert.equal(await page.innerText('#live-count'), '1 prête');
    await screenshot(page, 'live-exact-name', '#s4');
  });

  it('says within 5 s that the application no longer answers, and shows no run as active', async () => {
    assert.equal(await page.textContent('#status-text'), 'envoi en cours');
    await app.kill();
    // The bound the photographer is promised, not a measure of speed: two polls 1.2 s apart.
    await page.waitForSelector('#app-lost:not([hidden])', { timeout: 5000 });
    assert.equal(await page.textContent('#app-lost'), LOST);
    assert.equal(await page.textContent('#status-text'), 'ne répond plus');
    assert.equal(await page.textContent('#status-progress'), '');
    assert.equal(await page.isVisible('#live'), false);
    assert.equal(await page.isVisible('#progress'), false);
    assert.equal(await page.isDisabled('#btn-stop'), true);
    assert.equal(await page.isDisabled('#btn-start'), true);
    assert.equal(await page.isVisible('#empty-state'), false, 'no "Prêt à envoyer" while nothing answers');
    await screenshot(page, 'app-lost');
    // The banner stays at the top of the window wherever the page is scrolled.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForTimeout(200);
    const box = await page.locator('#app-lost').boundingBox();
    assert.ok(box && box.y >= 0 && box.y < 140, JSON.stringify(box));
    await screenshot(page, 'app-lost-scrolled');
  });

  it('takes the state back once the application is relaunched', async () => {
    app = await startApp(fake, {}, app);
    await page.waitForSelector('#app-lost', { state: 'hidden', timeout: 60000 });
    // Signed in again from the remembered account, events and folder read again.
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'prêt', null, { timeout: 60000 });
    await page.waitForSelector('#connected-line:not([hidden])');
    assert.equal(await page.inputValue('#event'), '31');
    assert.equal(await page.textContent('#scan-info'), '1 photo(s) reconnue(s)');
    assert.equal(await page.isEnabled('#btn-start'), true);
    assert.equal(await page.isVisible('#empty-state'), true);
    await screenshot(page, 'app-back', '#s4');
    assert.deepEqual(page.log.errors, []);
  });

  it('offers the watching it was doing when it went, and resumes it in one click, never by itself', async () => {
    // Nothing restarted on its own: the offer waits for the photographer.
    assert.equal(await page.isVisible('#resume-note'), true);
    assert.equal(await page.textContent('#btn-resume'), 'Reprendre Trail des crêtes ›');
    const idle = await page.evaluate(async () => (await fetch('/api/status')).json());
    assert.equal(idle.running, false);
    await screenshot(page, 'resume-offer', '#s4');
    // The boxes changed since: the click brings back the run as it was, watching, as a test.
    await page.uncheck('#continuous');
    await page.uncheck('#dry');
    const asked = page.log.dialogs.length;
    await page.click('#btn-resume');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours');
    assert.equal(page.log.dialogs.length, asked, 'a test run asks nothing');
    const st = await page.evaluate(async () => (await fetch('/api/status')).json());
    assert.equal(st.last_run.watch, folder);
    assert.equal(st.last_run.once, false);
    assert.equal(st.last_run.dry_run, true);
    assert.equal(await page.isChecked('#continuous'), true);
    assert.equal(await page.isChecked('#dry'), true);
    // Stopped by the photographer: nothing left to resume.
    await page.click('#btn-stop');
    await page.waitForSelector('#end-card:not([hidden])', { timeout: 120000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('trevane.watchRun')), null);
    assert.deepEqual(page.log.errors, []);
  });
});
