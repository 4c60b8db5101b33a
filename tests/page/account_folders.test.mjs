// The page's first steps against the real application: the sign-in form, silent sign-in with a
// password remembered in a real (throwaway) Secret Service, the events as the account lists
// them, the photo folder's scan and the folding of section 2, what survives a reload, the
// page's weight and the reload on a stale session token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACCOUNT, chooseFolder, explainFailure, openBrowser, openPage, photoFolder, removeFolder,
  screenshot, signIn, startApp, startFake,
} from './harness.mjs';

// Service order on purpose: the page must show them latest first, undated last, ties in
// service order, a missing name as "Event {id}", a time stamp cut to its date.
const EVENTS = [
  { id: 7, name: 'Trail des Crêtes', date: '2024-05-12' },
  { id: 9, name: '', date: '' },
  { id: 152, name: 'Course du lac', event_date: '2024-06-01T08:00:00' },
  { id: 11, name: 'Semi de nuit', date: '2024-06-01' },
];

describe('account and folders', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: EVENTS, eventIds: [7, 9, 11, 152] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(['a.jpg', 'b.jpg', 'c.png', 'd.dng', 'e.dng', 'broken:.hidden.jpg', '_x.jpg']);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('first paint needs only the page itself, which stays small', async () => {
    page = await openPage(browser.context);
    const response = await page.goto(app.url);
    const body = await response.body();
    assert.ok(body.length <= 150 * 1024, `page is ${body.length} bytes`);
    const head = body.subarray(0, 4000).toString('utf8');
    assert.match(head, /<title>Kovira Trevane<\/title>/);
    await page.waitForLoadState('load');
    const origin = new URL(app.url).origin;
    for (const r of page.log.requests) {
      if (r.url.startsWith('data:')) continue;
      const u = new URL(r.url);
      assert.equal(u.origin, origin, `request to another host: ${r.url}`);
      assert.ok(u.pathname === '/' || u.pathname.startsWith('/api/'), `static request: ${r.url}`);
    }
  });

  it('with nothing stored shows the form, offline pill, empty state and an open section 2', async () => {
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'hors ligne');
    assert.equal(await page.isVisible('#login-form'), true);
    assert.equal(await page.isVisible('#connected-line'), false);
    assert.equal(await page.isChecked('#remember'), true);
    assert.equal(await page.textContent('label.check:has(#remember)').then((t) => t.trim()), 'Mémoriser sur cet ordinateur');
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await page.isVisible('#s2-body'), true);
    assert.equal(await page.textContent('#studio-empty'), 'Choisis un dossier pour voir l\'aperçu.');
    assert.match(await page.textContent('#app-version'), /^Kovira Trevane v\d+\.\d+\.\d+$/);
    await screenshot(page, 'signed-out');
  });

  it('a wrong password shows the refusal and keeps the form', async () => {
    await page.fill('#email', ACCOUNT.email);
    await page.fill('#password', 'pas-le-bon');
    await page.click('#btn-login');
    await page.waitForFunction(() => document.getElementById('login-msg').classList.contains('err'));
    assert.equal(await page.textContent('#login-msg'),
      'Connexion refusée : vérifie l\'email et le mot de passe de ton compte Kovira.');
    assert.equal(await page.isVisible('#login-form'), true);
  });

  it('signing in shows the account and its events, latest first', async () => {
    await signIn(page, { remember: true });
    assert.equal(await page.textContent('#connected-email'), ACCOUNT.email);
    assert.match(await page.textContent('#app-ver'), /^v\d/);
    await page.waitForFunction(() => document.querySelectorAll('#event option').length === 4);
    const options = await page.$$eval('#event option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['152', 'Course du lac — 1 juin 2024 (n°152)'],
      ['11', 'Semi de nuit — 1 juin 2024 (n°11)'],
      ['7', 'Trail des Crêtes — 12 mai 2024 (n°7)'],
      ['9', 'Event 9 (n°9)'],
    ]);
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'connecté');
  });

  it('scans the folder, counts RAW and JPEG apart, and folds section 2 once complete', async () => {
    await chooseFolder(page, folder);
    assert.equal(await page.textContent('#scan-info'), '5 photo(s) reconnue(s) (2 RAW + 3 JPEG)');
    // A folder change holds the section open although it is complete.
    assert.equal(await page.isVisible('#s2-check'), true);
    assert.equal(await page.isVisible('#s2-done'), true);
    assert.equal(await page.textContent('#s2-fold'), '✓ terminé — replier');
    await page.selectOption('#event', '11');
    assert.equal(await page.isVisible('#s2-body'), false);
    assert.equal(await page.textContent('#s2-summary-text'), '5 photo(s) → Semi de nuit — 1 juin 2024 (n°11)');
    assert.equal(await page.textContent('#status-text'), 'prêt');
    await screenshot(page, 'folders-folded');
    await page.click('#s2-edit');
    assert.equal(await page.isVisible('#s2-body'), true);
    await page.click('#s2-fold');
    assert.equal(await page.isVisible('#s2-summary'), true);
    await page.click('#s2-summary');
    assert.equal(await page.isVisible('#s2-body'), true);

    await page.fill('#export', '/tmp/ailleurs');
    assert.equal(await page.textContent('#export-info'), 'Les photos développées iront ici.');
    assert.equal(await page.isVisible('#btn-export-reset'), true);
    await page.selectOption('#event', '152');
    const keys = await page.evaluate(() => ({ ...localStorage }));
    assert.equal(keys['trevane.watch'], folder);
    assert.equal(keys['trevane.event'], '152');
    assert.equal(keys['trevane.eventName'], 'Course du lac');
    assert.equal(keys['trevane.export'], '/tmp/ailleurs');
    assert.equal(await page.textContent('#btn-resume'), 'Reprendre Course du lac ›');
  });

  it('the "Choisir…" buttons fill the fields with the folders the desktop dialog returns', async () => {
    await page.click('#s2-summary');
    const chosen = [];
    // The desktop's folder dialog cannot open here; its answers are played back.
    await page.route('**/api/pick-folder', async (route) => {
      const prompt = JSON.parse(route.request().postData()).prompt;
      chosen.push(prompt);
      await route.fulfill({ contentType: 'application/json',
        body: JSON.stringify(prompt ? { path: '/tmp/export-choisi/' } : { path: folder + '/' }) });
    });
    await page.$eval('#scan-info', (e) => { e.textContent = ''; });
    await page.click('#btn-pick');
    await page.waitForFunction(() => document.getElementById('scan-info').textContent !== '');
    assert.equal(await page.inputValue('#watch'), folder + '/');
    assert.equal(await page.textContent('#scan-info'), '5 photo(s) reconnue(s) (2 RAW + 3 JPEG)');
    await page.click('#btn-pick-export');
    await page.waitForFunction(() => document.getElementById('export').value !== '/tmp/ailleurs');
    assert.equal(await page.inputValue('#export'), '/tmp/export-choisi/');
    assert.equal(await page.evaluate(() => localStorage.getItem('trevane.export')), '/tmp/export-choisi/');
    assert.deepEqual(chosen, [undefined, 'Dossier d\'export des photos développées']);
    await page.unroute('**/api/pick-folder');
    await page.fill('#export', '/tmp/ailleurs');
    await chooseFolder(page, folder);
  });

  it('a missing folder says so and keeps the section open', async () => {
    await chooseFolder(page, folder + '-absent');
    assert.equal(await page.textContent('#scan-info'), 'Dossier introuvable');
    assert.equal(await page.isVisible('#s2-check'), false);
    // The sample is asked for after the scan, so its answer may still be on its way.
    await page.waitForFunction(() => document.getElementById('studio-empty').textContent === 'Aucune photo à prévisualiser.');
    await chooseFolder(page, folder);
    assert.equal(await page.textContent('#scan-info'), '5 photo(s) reconnue(s) (2 RAW + 3 JPEG)');
  });

  it('a reload signs in silently and restores folder, export and event', async () => {
    await page.reload();
    await page.waitForSelector('#connected-line:not([hidden])');
    assert.equal(await page.isVisible('#login-form'), false);
    assert.equal(await page.textContent('#connected-email'), ACCOUNT.email);
    await page.waitForFunction(() => document.getElementById('event').value === '152');
    assert.equal(await page.inputValue('#watch'), folder);
    assert.equal(await page.inputValue('#export'), '/tmp/ailleurs');
    // The scan of the restored folder runs beside the sign-in; either may answer first.
    await page.waitForFunction(() => document.getElementById('scan-info').textContent !== '');
    assert.equal(await page.textContent('#scan-info'), '5 photo(s) reconnue(s) (2 RAW + 3 JPEG)');
    // Restored at load: complete, held open, ready.
    assert.equal(await page.isVisible('#s2-check'), true);
    assert.equal(await page.isVisible('#s2-done'), true);
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'prêt');
    await page.click('#btn-export-reset');
    assert.equal(await page.inputValue('#export'), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('trevane.export')), null);
  });

  it('a stale session token reloads the page exactly once', async () => {
    let loads = 0;
    page.on('load', () => { loads += 1; });
    // The application restarted with a new token: the cookie this page holds is refused. The
    // stale value replaces the good one in one step, so no poll ever goes out without a cookie.
    const reloaded = page.waitForEvent('load', { timeout: 15000 });
    await browser.context.addCookies([{ name: 'trevane_token', value: 'ancien', url: app.url }]);
    await reloaded;
    await page.waitForSelector('#connected-line:not([hidden])')
      .catch((e) => explainFailure(page, browser.context, e));
    await page.waitForTimeout(4000);  // two more polls on the fresh token
    assert.equal(loads, 1);
  });

  it('signing out forgets the account for the next load', async () => {
    await page.click('#btn-logout');
    await page.waitForSelector('#login-form:not([hidden])');
    assert.equal(await page.textContent('#login-msg'), 'Déconnecté.');
    assert.equal(await page.inputValue('#password'), '');
    assert.deepEqual(await page.$$eval('#event option', (os) => os.map((o) => o.textContent)),
      ['— connecte-toi pour voir tes events —']);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'hors ligne');
    await page.waitForTimeout(500);
    assert.equal(await page.isVisible('#login-form'), true);
    assert.deepEqual(page.log.errors, []);
  });

  it('"Mémoriser" without a Secret Service signs in and says the password was not kept', async () => {
    const lonely = await startApp(fake, { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' });
    try {
      const tab = await openPage(browser.context, lonely.url);
      await signIn(tab, { remember: true });
      assert.equal(await tab.isVisible('#remember-msg'), true);
      assert.match(await tab.textContent('#remember-msg'), /^Mot de passe non mémorisé : /);
      await tab.click('#btn-logout');
      await tab.waitForSelector('#login-form:not([hidden])');
      assert.equal(await tab.isVisible('#remember-msg'), false);
    } finally {
      await lonely.close();
    }
  });
});
