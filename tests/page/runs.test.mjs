// Section 4 against real runs of the agent inside the application: the disk pre-flight, a
// watching dry run with its pill, progress, live view and journal, stopped by the user, then
// "Tout envoyer maintenant" sending the prepared photos to the fake service for real.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder, screenshot, setSwitches,
  signIn, startApp, startFake, until,
} from './harness.mjs';

const NAMES = ['run1.jpg', 'run2.jpg', 'run3.jpg', 'run4.jpg', 'run5.jpg'];

async function waitForEndCard(page) {
  await page.waitForSelector('#end-card:not([hidden])', { timeout: 240000 });
  await page.waitForTimeout(800);  // its entrance, for the screenshots
}

describe('sending', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 21, name: 'Foulées du port', date: '2024-09-08' }], eventIds: [21] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(NAMES);
    page = await openPage(browser.context, app.url);
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('event').value === '21');
    await chooseFolder(page, folder);
    // The quickest development: no retouching, no crop, no straightening, no blur check.
    await setSwitches(page, QUICK);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('refuses to start without a folder, and asks before filling a nearly full disk', async () => {
    await page.fill('#watch', '');
    await page.click('#btn-start');
    assert.equal(await page.textContent('#run-msg'), 'Choisis d\'abord un dossier de photos (étape 2).');
    await chooseFolder(page, folder);

    await page.route('**/api/disk?*', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ ok: true, free_gb: 0.8, total_gb: 100 }),
    }));
    const asked = page.log.dialogs.length;
    page.answer = () => false;
    await page.click('#btn-start');
    await until(() => page.log.dialogs.length > asked);
    await page.unroute('**/api/disk?*');
    page.answer = () => true;
    assert.equal(page.log.dialogs[asked].message,
      '⚠ Espace disque faible : 0,8 Go libres (≈ 1 Go nécessaires pour 5 photos).\n\n'
      + 'Libère de la place pour éviter que l\'envoi s\'arrête en cours de route. Continuer quand même ?');
    await page.waitForTimeout(300);
    assert.equal(page.log.requests.filter((r) => r.url.includes('/api/start')).length, 0);
  });

  it('a watching dry run moves the pill, progress, live view and journal; a stop ends it with its card', async () => {
    // Continuous, so the run stays up however quickly the photos develop, until "Arrêter".
    await page.check('#continuous');
    await page.check('#dry');
    await page.click('#journal-toggle');
    assert.equal(await page.textContent('#journal-toggle'), 'Masquer le journal');
    const dialogs = page.log.dialogs.length;
    await page.click('#btn-start');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours');
    assert.equal(page.log.dialogs.length, dialogs, 'a dry run asks nothing');
    const start = JSON.parse(page.log.requests.find((r) => r.url.includes('/api/start')).body);
    assert.equal(start.dry_run, true);
    assert.equal(start.once, false);
    assert.equal(start.event_id, 21);
    assert.equal(start.watch, folder);
    assert.equal(start.options.crop_enabled, false);
    assert.equal(await page.isDisabled('#btn-start'), true);
    assert.equal(await page.isEnabled('#btn-stop'), true);
    assert.equal(await page.isVisible('#live'), true);
    assert.equal(await page.isVisible('#empty-state'), false);

    await page.waitForSelector('#progress:not([hidden])', { timeout: 120000 });
    assert.match(await page.textContent('#progress-text'), /^(\d+ \/ 5 photos · |En surveillance)/);
    await page.waitForFunction(() => document.getElementById('progress-text').textContent.startsWith('En surveillance'),
      null, { timeout: 180000 });
    assert.equal(await page.textContent('#progress-text'),
      'En surveillance — 5 photo(s) développée(s) · prêt pour les prochaines…');
    assert.equal(await page.$eval('#progress-fill', (f) => [f.style.width, f.classList.contains('moving')].join()), '100%,false');
    assert.ok(NAMES.includes(await page.textContent('#live-name')));
    assert.equal(await page.innerText('#live-count'), '5 prêtes');
    // The newest developed photo fades in over the placeholder, fetched from the review route.
    // Its name is shown at once, its picture once loaded: slow under sanitizers, so wait for it.
    await page.waitForFunction(() => {
      const on = document.querySelector('.live-img.on');
      return on?.naturalWidth > 0 && document.getElementById('live-ph').hidden
        && new URL(on.src).searchParams.get('name') === document.getElementById('live-name').textContent;
    });
    const src = new URL(await page.$eval('.live-img.on', (i) => i.src));
    assert.equal(src.pathname, '/api/review-after');
    assert.equal(src.searchParams.get('path'), folder);
    assert.equal(src.searchParams.get('name'), await page.textContent('#live-name'));
    await page.waitForFunction(() => document.getElementById('journal').textContent.includes('✦ développée'));
    await screenshot(page, 'dry-run', '#s4');

    // Read in the same task as the click: the run may end, and a poll say so, a moment later.
    const stopping = await page.evaluate(() => {
      const b = document.getElementById('btn-stop');
      b.click();
      return [b.textContent, b.disabled, document.getElementById('run-msg').textContent,
        document.getElementById('status-text').textContent];
    });
    assert.deepEqual(stopping, ['Arrêt en cours…', true,
      'Arrêt en cours — les photos déjà en traitement se terminent…', 'arrêt en cours…']);
    await waitForEndCard(page);
    assert.equal(await page.textContent('#end-title'), 'Test arrêté');
    assert.equal(await page.innerText('#end-text'),
      '5 prête(s) — vérifie la revue, puis décoche « Tester sans publier » pour envoyer.');
    assert.equal(await page.$eval('#end-card', (c) => c.classList.contains('stopped')), true);
    assert.equal(await page.textContent('#btn-stop'), 'Arrêter');
    assert.equal(await page.textContent('#run-msg'), '');
    assert.equal(await page.isVisible('#live'), false);
    assert.equal(await page.isVisible('#progress'), false);
    assert.equal(await page.isVisible('#empty-state'), false);
    assert.equal(await page.isEnabled('#btn-start'), true);
    assert.equal(await page.textContent('#status-text'), 'prêt');
    const lines = await page.$$eval('#journal > div', (ds) => ds.map((d) => [d.className, d.textContent]));
    assert.ok(lines.some(([c, t]) => c === 'j-info' && t.includes('✦ développée run')));
    await page.check('#errors-only');
    assert.equal(await page.textContent('#journal'), 'Aucune erreur pour l\'instant ✓');
    await page.uncheck('#errors-only');
    await screenshot(page, 'dry-run-end', '#s4');
  });

  it('"Tout envoyer maintenant" sends the prepared photos for real', async () => {
    assert.equal(await page.isVisible('#btn-send-now'), false, 'offered while the dry box is checked');
    await page.uncheck('#continuous');
    await page.uncheck('#dry');
    assert.equal(await page.isVisible('#btn-send-now'), true);
    const asked = page.log.dialogs.length;
    await page.click('#btn-send-now');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours', null, { timeout: 60000 });
    const questions = page.log.dialogs.slice(asked).map((d) => d.message);
    // One question, not one per button on the way.
    assert.deepEqual(questions, [
      'Envoyer 5 photo(s) sur « Foulées du port — 8 septembre 2024 (n°21) » ?\nElles seront mises en vente sur Kovira.\n\n'
      + '💡 Garde ton ordinateur branché et ouvert : l\'envoi s\'arrête si l\'ordinateur se met en veille.',
    ]);
    assert.equal(await page.isVisible('#btn-send-now'), false);
    await waitForEndCard(page);
    assert.equal(await page.textContent('#end-title'), 'Terminé');
    assert.match(await page.innerText('#end-text'), /^5 en vente · \d+ s$/);
    const uploaded = fake.uploads().map((r) => r.parts.find((p) => p.name === 'file')?.filename).sort();
    assert.deepEqual(uploaded, NAMES);
    assert.ok(fake.uploads().every((r) => r.path === '/events/21/upload'));
    await screenshot(page, 'sent', '#s4');
    assert.deepEqual(page.log.errors, []);
  });

  it('raises the connection and disk alerts from what a run reports, and drops them when it recovers', async () => {
    // A run in trouble is hard to stage for real; its status answers are played back instead.
    // The page reads the events; the lines only fill the journal.
    const ev = (kind, photo, detail, text) => ({ time: 1.7e9, kind, photo, detail, text });
    let events = [
      ev('uploaded', 'a.jpg', { photo_id: 1 }, '↑ uploadée a.jpg → photo 1'),
      ev('retry', 'b.jpg', { try: 1, delay: 5, network: true, message: 'HTTP 503' },
        '↻ upload b.jpg raté (HTTP 503) — retente dans 5s'),
      // A retry the machine caused, newer still, is no sign of a bad connection: it keeps the alert.
      ev('retry', 'c.jpg', { try: 1, delay: 5, network: false, message: 'fichier introuvable' },
        '⚠ upload c.jpg interrompu : fichier introuvable — nouvel essai dans 5s'),
      ev('summary', '', { counts: { pending: 2, developed: 1, uploaded: 1, processed: 0, errors: 0, blurred: 0, duplicates: 0 } },
        '— 2 en attente · 1 à uploader · 1 à analyser · 0 en vente'),
    ];
    const status = () => ({
      connected: true, email: 'photographe@example.com', running: true,
      counts: { pending: 2, developed: 1, uploaded: 1 }, events,
      logs: events.map((e) => `12:00:00 · ${e.text}`),
      current: { developing: [], uploading: ['b.jpg'] },
      last_run: { event_id: 21, watch: folder, out: '/tmp/ailleurs', dry_run: false, once: true, exit: null, started: '12:00:00' },
    });
    await page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(status()) }));
    await page.route('**/api/disk?*', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ ok: true, free_gb: 1.2, total_gb: 100 }),
    }));
    await page.waitForSelector('#alert-net:not([hidden])', { timeout: 10000 });
    assert.equal(await page.textContent('#alert-net'),
      'Connexion instable — les photos patientent et repartiront automatiquement dès le retour du réseau.');
    await page.waitForSelector('#alert-disk:not([hidden])', { timeout: 10000 });
    assert.equal(await page.textContent('#alert-disk'),
      'Disque presque plein (moins de 2 Go) — libère de l\'espace, sinon l\'envoi risque de s\'arrêter.');
    assert.equal(await page.innerText('#progress-text'), '1 / 4 photos · estimation du temps…');
    assert.equal(await page.innerText('#live-count'), '1 en vente · 3 en cours');
    assert.equal(await page.textContent('#status-text'), 'envoi en cours');
    // The pill carries the progress's own numbers, wherever the page is scrolled.
    assert.equal(await page.textContent('#status-progress'), ' · 1 / 4');

    events = [...events, ev('uploaded', 'b.jpg', { photo_id: 2 }, '↑ uploadée b.jpg → photo 2')];
    await page.waitForSelector('#alert-net', { state: 'hidden', timeout: 10000 });
    await page.unroute('**/api/status');
    await page.unroute('**/api/disk?*');
    await page.waitForSelector('#alert-disk', { state: 'hidden', timeout: 10000 });
  });
});
