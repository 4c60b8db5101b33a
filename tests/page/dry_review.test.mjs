// A test run and its review: the end card names the photos set aside as blurred beside those
// ready; a card whose developed file was removed says so instead of staying black, and
// "Retraiter" then a new run develop it again; a photo already on sale says it stays on sale and
// is never sent a second time.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  artefact, chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder, screenshot,
  setSwitches, signIn, startApp, startFake,
} from './harness.mjs';

async function endCardText(page) {
  await page.waitForSelector('#end-card:not([hidden])', { timeout: 240000 });
  await page.waitForTimeout(800);  // its entrance, for the screenshot
  return { title: await page.textContent('#end-title'), text: await page.innerText('#end-text') };
}

async function dryRun(page) {
  await page.$eval('#end-card', (c) => { c.hidden = true; });
  await page.click('#btn-start');
  return endCardText(page);
}

async function card(page, name) {
  return page.evaluate((n) => {
    const c = [...document.querySelectorAll('#review-grid .rv-card')].find((e) => e.querySelector('.rv-name').textContent === n);
    if (!c) return null;
    const note = c.querySelector('.rv-missing');
    return { loaded: c.querySelector('img').naturalWidth > 0, note: note.hidden ? null : note.textContent };
  }, name);
}

describe('a test run and its review', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 12, name: 'Cross des écoles', date: '2025-04-06' }], eventIds: [12] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(['nette.jpg', 'soft:floue.jpg']);
    page = await openPage(browser.context, app.url);
    await signIn(page);
    await chooseFolder(page, folder);
    await setSwitches(page, { ...QUICK, blur_check: true });
    await page.uncheck('#continuous');
    await page.check('#dry');
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('names the photos set aside as blurred on the end card', async () => {
    const end = await dryRun(page);
    assert.equal(end.title, 'Test terminé');
    assert.equal(end.text, '1 prête(s) · 1 écartée(s) flou — vérifie la revue, puis décoche « Tester sans publier » pour envoyer.');
    await screenshot(page, 'dry-end-blurred', '#s4');
  });

  it('says a developed file is missing, and develops it again on "Retraiter" then "Démarrer"', async () => {
    await page.click('#btn-review');
    await page.waitForFunction(() => document.querySelectorAll('#review-grid .rv-card').length === 2);
    await page.waitForFunction(() => [...document.querySelectorAll('#review-grid .rv-card img')].every((i) => i.complete));
    assert.deepEqual(await card(page, 'nette.jpg'), { loaded: true, note: null });
    // The photographer tidies the export folder, and comes back to the application another day.
    const developed = path.join(folder, '_developed');
    for (const f of fs.readdirSync(developed)) if (f.startsWith('nette')) fs.rmSync(path.join(developed, f));
    await app.kill();
    app = await startApp(fake, {}, app);
    await page.goto(app.url);
    // The folder comes back from the browser's memory.
    await page.waitForFunction(() => document.getElementById('scan-info').textContent === '2 photo(s) reconnue(s)');
    await page.uncheck('#continuous');
    await page.check('#dry');
    await page.click('#btn-review');
    await page.waitForFunction(() => [...document.querySelectorAll('#review-grid .rv-missing')].some((n) => !n.hidden));
    assert.deepEqual(await card(page, 'nette.jpg'), { loaded: false, note: 'Fichier développé introuvable' });
    await screenshot(page, 'review-developed-missing', '#s5');
    // The viewer says it too, rather than a black stage.
    await page.evaluate(() => openViewer('nette.jpg'));
    await page.waitForSelector('#lb-img-missing:not([hidden])');
    assert.equal(await page.textContent('#lb-img-missing'), 'Fichier développé introuvable');
    await page.screenshot({ path: artefact('page-viewer-developed-missing.png') });
    await page.click('#lb-close');

    await page.click('#btn-reprocess');
    await page.waitForFunction(() => /prête\(s\) à renvoyer/.test(document.getElementById('run-msg').textContent));
    assert.equal(await page.textContent('#run-msg'), '1 photo(s) prête(s) à renvoyer — clique ▶ Démarrer pour les envoyer.');
    const end = await dryRun(page);
    assert.equal(end.text, '1 prête(s) · 1 écartée(s) flou — vérifie la revue, puis décoche « Tester sans publier » pour envoyer.');
    await page.waitForFunction(() => document.querySelectorAll('#review-grid .rv-card').length === 2, null, { timeout: 60000 });
    await page.waitForFunction(() => {
      const c = [...document.querySelectorAll('#review-grid .rv-card')].find((e) => e.querySelector('.rv-name').textContent === 'nette.jpg');
      return c && c.querySelector('img').naturalWidth > 0;
    }, null, { timeout: 60000 });
    assert.deepEqual(await card(page, 'nette.jpg'), { loaded: true, note: null });
    assert.ok(fs.readdirSync(developed).some((f) => f.startsWith('nette')));
    await screenshot(page, 'review-developed-again', '#s5');
    assert.deepEqual(page.log.errors, []);
  });

  it('a photo on sale whose developed file was removed says it stays on sale, and is never sent twice', async () => {
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('event').value === '12');
    await page.uncheck('#dry');
    const end = await dryRun(page);
    assert.equal(end.title, 'Terminé');
    assert.equal(fake.uploads().length, 1);
    const developed = path.join(folder, '_developed');
    for (const f of fs.readdirSync(developed)) if (f.startsWith('nette')) fs.rmSync(path.join(developed, f));
    await app.kill();
    app = await startApp(fake, {}, app);
    await page.goto(app.url);
    await page.waitForFunction(() => document.getElementById('scan-info').textContent === '2 photo(s) reconnue(s)');
    await page.click('#btn-review');
    await page.waitForFunction(() => [...document.querySelectorAll('#review-grid .rv-missing')].some((n) => !n.hidden));
    assert.deepEqual(await card(page, 'nette.jpg'), { loaded: false, note: 'Fichier développé introuvable — la photo reste en vente' });
    await screenshot(page, 'review-sent-file-missing', '#s5');
    await page.click('#btn-reprocess');
    await page.waitForFunction(() => /prête\(s\) à renvoyer/.test(document.getElementById('run-msg').textContent));
    assert.equal(await page.textContent('#run-msg'), '0 photo(s) prête(s) à renvoyer — clique ▶ Démarrer pour les envoyer.');
    assert.equal(fake.uploads().length, 1);
    assert.deepEqual(page.log.errors, []);
  });
});
