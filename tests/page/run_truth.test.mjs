// One truth for a run: the pill, the progress, the live view and the end card read the same
// numbers, errors and blurred photos counted while the run goes on; a stop asked in one tab ends
// the run the same way in every tab, with the photos left unsent.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder, screenshot, setSwitches,
  signIn, startApp, startFake, writePhotos,
} from './harness.mjs';

async function endCard(page) {
  await page.waitForSelector('#end-card:not([hidden])', { timeout: 240000 });
  await page.waitForTimeout(800);  // its entrance, for the screenshots
  return {
    title: await page.textContent('#end-title'),
    text: await page.innerText('#end-text'),
    stopped: await page.$eval('#end-card', (c) => c.classList.contains('stopped')),
  };
}

async function prepare(page, folder, { blur }) {
  await chooseFolder(page, folder);
  await setSwitches(page, { ...QUICK, blur_check: blur });
}

describe('one truth for the run', () => {
  let fake, app, browser, browserB, pageA, pageB;
  const folders = [];

  before(async () => {
    // Every upload takes 3 s, so a stop finds photos still waiting to leave.
    fake = await startFake({ events: [{ id: 44, name: 'Semi de la baie', date: '2024-11-17' }], eventIds: [44], stall: 'upload=3' });
    app = await startApp(fake);
    browser = await openBrowser();
    pageA = await openPage(browser.context, app.url);
    await signIn(pageA);
    await pageA.waitForFunction(() => document.getElementById('event').value === '44');
  });
  after(async () => {
    await browser?.close();
    await browserB?.close();
    await app?.close();
    await fake?.close();
    for (const f of folders) removeFolder(f);
  });

  it('counts unreadable and blurred photos during the run, the same in the progress, the pill, the live view and the end card', async () => {
    const folder = photoFolder(['ok1.jpg', 'ok2.jpg', 'ok3.jpg', 'broken:abime.jpg', 'soft:flou.jpg']);
    folders.push(folder);
    await prepare(pageA, folder, { blur: true });
    // One more lands after the folder was chosen: the question counts it.
    writePhotos(folder, ['tardive.jpg']);
    await pageA.check('#continuous');
    await pageA.uncheck('#dry');
    const asked = pageA.log.dialogs.length;
    await pageA.click('#btn-start');
    await pageA.waitForFunction(() => document.getElementById('progress-text').textContent.startsWith('En surveillance'),
      null, { timeout: 180000 });
    assert.match(pageA.log.dialogs[asked].message, /^Envoyer 6 photo\(s\) sur /);
    assert.equal(await pageA.textContent('#scan-info'), '6 photo(s) reconnue(s)');
    assert.equal(await pageA.innerText('#progress-text'),
      'En surveillance — 4 photo(s) envoyée(s) · 1 écartée(s) flou · 1 erreur(s) · prêt pour les prochaines…');
    assert.equal(await pageA.textContent('#status-progress'), ' · 4 en vente');
    assert.equal(await pageA.innerText('#live-count'), '4 en vente · 1 erreur(s)');
    await screenshot(pageA, 'truth-watching', '#s4');
    // A tab opened mid-run (or the same one reloaded) shows the run as it goes: watching.
    const late = await browser.context.newPage();
    await late.goto(app.url);
    await late.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours');
    assert.equal(await late.isChecked('#continuous'), true);
    assert.equal(await late.isChecked('#dry'), false);
    await late.close();
    await pageA.click('#btn-stop');
    const card = await endCard(pageA);
    assert.equal(card.title, 'Arrêté');
    assert.match(card.text, /^4 en vente · 1 écartée\(s\) flou · 1 erreur\(s\) · \d+ s$/);
    await screenshot(pageA, 'truth-end', '#s4');
  });

  it('a stop from another tab ends the run the same way in both, with the photos left unsent', async () => {
    const names = Array.from({ length: 12 }, (_, i) => `arrivee_${String(i + 1).padStart(2, '0')}.jpg`);
    const folder = photoFolder(names);
    folders.push(folder);
    await prepare(pageA, folder, { blur: false });
    await pageA.uncheck('#continuous');
    await pageA.click('#btn-start');
    // Some photos on sale, the others still on their way.
    await pageA.waitForFunction(() => !document.getElementById('live').hidden
      && /^[1-9]\d* en vente/.test(document.getElementById('live-count').innerText), null, { timeout: 180000 });

    // A second window on the same application, as a photographer opening the page twice.
    browserB = await openBrowser();
    pageB = await openPage(browserB.context, app.url);
    await pageB.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours');
    await pageB.click('#btn-stop');
    // The tab that started the run learns of the stop from the application, not from a click.
    await pageA.waitForFunction(() => document.getElementById('status-text').textContent === 'arrêt en cours…'
      || !document.getElementById('end-card').hidden);
    const [a, b] = [await endCard(pageA), await endCard(pageB)];
    const status = await pageA.evaluate(async () => (await fetch('/api/status')).json());
    const sent = (status.counts.uploaded || 0) + (status.counts.processed || 0);
    const unsent = status.last_run.unsent;
    // Every photo of the folder is either on sale or said to be left: nothing unaccounted for.
    assert.equal(sent + unsent, names.length, JSON.stringify(status));
    assert.ok(sent > 0 && unsent > 0, JSON.stringify(status.counts));
    assert.equal(status.last_run.stopped, true);
    for (const card of [a, b]) {
      assert.equal(card.title, `Arrêté — ${unsent} photo(s) restent à envoyer`);
      assert.equal(card.stopped, true);
    }
    // Only the tab that started the run knows how long it took.
    assert.match(a.text, new RegExp(`^${sent} en vente · \\d+ s$`));
    assert.equal(b.text, `${sent} en vente`);
    await screenshot(pageA, 'stopped-tab-a', '#s4');
    await screenshot(pageB, 'stopped-tab-b', '#s4');
    assert.deepEqual([...pageA.log.errors, ...pageB.log.errors], []);
  });
});
