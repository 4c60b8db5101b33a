// Section 5 and its full-window viewer against one real dry run of the agent inside the
// application, on a folder holding a sharp photo, a photo with a hostile name, two photos out
// of focus and a corrupt file: the grid filling while the run goes, what each card says, filters
// and counts, the press that shows the source with its kept frame, the viewer driven by the
// keyboard and the pointer, sending blurred photos anyway, retrying an error until it develops,
// reprocessing; then a long listing played back for the paging.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  assertNothingRan, chooseFolder, openBrowser, openPage, photoFolder, QUICK, removeFolder,
  screenshot, setSwitches, startApp, startFake, until, writePhotos,
} from './harness.mjs';

const SHARP = 'arrivée.jpg';
const HOSTILE = '<img src=x onerror=alert(1)>.jpg';
const SOFT = 'flou.jpg';
const SOFT2 = 'flou aussi.jpg';
const BROKEN = 'l\'"étape" & <b>2.jpg';
// The kept frame written into the sharp photo's row: these test machines run without the
// detector models, so no run of theirs ever crops or levels a photo.
const FRAME = [0.2, 0.1, 0.6, 0.8];
const HORIZON = 1.4;

async function cards(page) {
  return page.$$eval('#review-grid .rv-card', (cs) => cs.map((c) => {
    const img = c.querySelector('.rv-img img');
    const src = new URL(img.src);
    const flag = c.querySelector('.rv-flag .rv-badge');
    return {
      name: c.querySelector('.rv-name').textContent,
      tooltip: c.querySelector('.rv-name').title,
      badges: [...c.querySelectorAll('.rv-badges .rv-badge')].map((b) => b.textContent),
      flag: flag ? [flag.textContent, flag.title] : null,
      error: c.querySelector('.rv-error')?.textContent ?? null,
      image: [src.pathname, src.searchParams.get('path'), src.searchParams.get('name')],
      send: c.querySelector('.rv-send')?.textContent ?? null,
    };
  }));
}

async function chipCounts(page) {
  return page.$$eval('#review-chips .chip', (cs) => Object.fromEntries(
    cs.filter((c) => !c.hidden).map((c) => [c.dataset.key, Number(c.querySelector('.n').textContent)])));
}

async function cardCount(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll('#review-grid .rv-card').length === k, n,
    { timeout: 120000 });
}

function cardImage(page, name) {
  return page.locator('#review-grid .rv-card', { has: page.getByText(name, { exact: true }) }).locator('.rv-img');
}

async function imageShows(page, selector, route) {
  await page.waitForFunction(([sel, r]) => {
    const img = document.querySelector(sel);
    return img && new URL(img.src).pathname === r && img.complete && img.naturalWidth > 0;
  }, [selector, route]);
}

// RGB at pixel positions of a loaded image, read back through a canvas (same origin).
async function pixels(page, img, points) {
  return img.evaluate((el, pts) => {
    const c = document.createElement('canvas');
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(el, 0, 0);
    return { size: [c.width, c.height], rgb: pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)]) };
  }, points);
}

async function reviewAnswer(page, folder) {
  return page.evaluate(async (p) => (await fetch(`/api/review?path=${encodeURIComponent(p)}`)).json(), folder);
}

function sessionDatabase(home) {
  const found = fs.readdirSync(home, { recursive: true }).filter((f) => String(f).endsWith('_trevane.db'));
  assert.equal(found.length, 1, `one session database under ${home}: ${found}`);
  return path.join(home, String(found[0]));
}

function recordFrame(db, name, frame, horizon) {
  const [x, y, w, h] = frame;
  const sql = `UPDATE photos SET crop_x = ${x}, crop_y = ${y}, crop_w = ${w}, crop_h = ${h}, horizon = ${horizon} `
    + `WHERE src LIKE '%/${name}'`;
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, `sqlite3 (installed by scripts/setup): ${r.error ?? r.stderr}`);
}

function viewerState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $('lb-title').textContent,
      chips: [...$('lb-chips').children].map((c) => c.textContent),
      release: !$('lb-release').hidden,
      prev: !$('lb-prev').hidden,
      next: !$('lb-next').hidden,
      image: $('lb-img').src ? new URL($('lb-img').src).pathname : '',
    };
  });
}

describe('review', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 3, name: 'Trail des crêtes', date: '2024-10-06' }], eventIds: [3] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder([SHARP, HOSTILE, `soft:${SOFT}`, `soft:${SOFT2}`, `broken:${BROKEN}`]);
    page = await openPage(browser.context);
    await page.addInitScript(() => { window.alert = () => { window.__alerted = true; }; });
    await page.goto(app.url);
    await chooseFolder(page, folder);
    // The blur check holds back the photo out of focus; nothing else slows the run down.
    await setSwitches(page, { ...QUICK, blur_check: true });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  async function assertNothingRanHere() {
    await assertNothingRan(page);
    // The one bold text of the section is its own lead line.
    assert.equal(await page.locator('#s5 b, #viewer b').count(), 1);
    assert.deepEqual(page.log.errors, []);
  }

  it('says a folder was never processed, then fills the grid while a dry run goes', async () => {
    assert.equal(await page.textContent('#btn-review'), 'Afficher');
    assert.equal(await page.isVisible('#review-bar'), false);
    assert.equal(await page.textContent('.rv-lead'),
      'Le résultat réellement envoyé. Maintiens le clic = original avec le cadre · ⤢ = plein écran.');
    await page.click('#btn-review');
    await page.waitForFunction(() => document.querySelector('#review-grid .rv-empty')?.textContent
      === 'Aucun traitement trouvé dans ce dossier');
    assert.equal(await page.textContent('#btn-review'), 'Masquer');
    assert.equal(await page.isVisible('#review-bar'), true);
    assert.equal(await page.isVisible('#btn-retry'), false);
    await page.click('#btn-review');
    assert.equal(await page.textContent('#review-grid'), '');

    await page.check('#dry');
    await page.click('#btn-start');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'envoi en cours');
    // Shown while running: read at once, then again every few seconds until all five are there.
    await page.click('#btn-review');
    await cardCount(page, 5);
    await page.waitForSelector('#end-card:not([hidden])', { timeout: 240000 });
    assert.deepEqual((await cards(page)).map((c) => c.name).sort(), [SHARP, HOSTILE, SOFT, SOFT2, BROKEN].sort());
    assert.equal(await page.textContent('#review-stats'), '5 photo(s) · 1 erreur(s) · 2 écartée(s)');
    assert.deepEqual(await chipCounts(page), { all: 5, crop: 0, horizon: 0, blur: 2, errors: 1, plain: 2 });
    assert.equal(await page.isVisible('#btn-retry'), true);
    assert.equal(await page.isVisible('#review-more'), false);

    await page.click('#review-sizes button:text-is("S")');
    assert.equal(await page.evaluate(() => localStorage.getItem('trevane.rvw')), 'S');
    assert.equal(await page.$eval('#review-grid', (g) => g.style.getPropertyValue('--rv-col')), '160px');
    await assertNothingRanHere();
  });

  it('shows on each card what became of its photo, in the review\'s order, names and errors as text', async () => {
    recordFrame(sessionDatabase(app.home), SHARP, FRAME, HORIZON);
    // A new page lists every photo afresh (a listed photo keeps the data of its first listing).
    await page.reload();
    await page.waitForFunction(() => document.getElementById('scan-info').textContent !== '');
    assert.equal(await page.isVisible('#review-bar'), false);
    assert.equal(await page.$eval('#review-sizes .on', (b) => b.textContent), 'S');
    assert.equal(await page.$eval('#review-grid', (g) => g.style.getPropertyValue('--rv-col')), '160px');
    await page.click('#btn-review');
    await page.click('#review-sizes button:text-is("M")');
    await cardCount(page, 5);

    const listed = (await reviewAnswer(page, folder)).items;
    const error = listed.find((it) => it.name === BROKEN).error;
    assert.ok(error.includes(BROKEN), error);
    const shown = await cards(page);
    // Failures first, then the photos held back, then the rest.
    assert.deepEqual(shown.map((c) => c.name), listed.map((it) => it.name));
    assert.equal(shown[0].name, BROKEN);
    assert.deepEqual(shown.slice(1, 3).map((c) => c.name).sort(), [SOFT, SOFT2].sort());
    const byName = Object.fromEntries(shown.map((c) => [c.name, c]));
    const thumb = (name) => ['/api/review-thumb', folder, name];
    const after = (name) => ['/api/review-after', folder, name];
    assert.deepEqual(byName[BROKEN], {
      name: BROKEN, tooltip: BROKEN, badges: [], flag: ['✗ erreur', error], error,
      image: thumb(BROKEN), send: null,
    });
    for (const name of [SOFT, SOFT2]) {
      assert.deepEqual(byName[name], {
        name, tooltip: name, badges: ['plein cadre'], flag: ['⚠ floue', ''], error: null,
        image: thumb(name), send: 'Envoyer quand même',
      });
    }
    assert.deepEqual(byName[SHARP], {
      name: SHARP, tooltip: SHARP, badges: ['✂ 60 %', '⟲ +1,4°'], flag: null, error: null,
      image: after(SHARP), send: null,
    });
    assert.deepEqual(byName[HOSTILE], {
      name: HOSTILE, tooltip: HOSTILE, badges: ['plein cadre'], flag: null, error: null,
      image: after(HOSTILE), send: null,
    });
    assert.deepEqual(await chipCounts(page), { all: 5, crop: 1, horizon: 1, blur: 2, errors: 1, plain: 1 });

    await page.$eval('#s5', (s) => s.scrollIntoView());
    for (const name of [SHARP, HOSTILE, SOFT, SOFT2]) {
      await page.waitForFunction((n) => [...document.querySelectorAll('#review-grid .rv-card')]
        .find((c) => c.querySelector('.rv-name').textContent === n)?.querySelector('img').naturalWidth > 0, name);
    }
    // The corrupt file has no picture to show: its image stays empty.
    assert.equal(await cardImage(page, BROKEN).locator('img').evaluate((i) => i.naturalWidth), 0);

    await page.route('**/api/reveal', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
    await page.locator('#review-grid .rv-card', { has: page.getByText(HOSTILE, { exact: true }) }).locator('.rv-reveal').click();
    await until(() => page.log.requests.some((r) => r.url.endsWith('/api/reveal')));
    await page.unroute('**/api/reveal');
    assert.deepEqual(JSON.parse(page.log.requests.find((r) => r.url.endsWith('/api/reveal')).body),
      { path: folder, name: HOSTILE });
    await screenshot(page, 'review-grid', '#s5');
    await assertNothingRanHere();
  });

  it('filters the loaded photos without asking the server', async () => {
    const listings = () => page.log.requests.filter((r) => r.url.includes('/api/review?')).length;
    const asked = listings();
    const table = [
      ['blur', [SOFT, SOFT2], true],
      ['errors', [BROKEN], false],
      ['crop', [SHARP], false],
      ['horizon', [SHARP], false],
      ['plain', [HOSTILE], false],
      ['all', [BROKEN, SOFT, SOFT2, SHARP, HOSTILE], false],
    ];
    for (const [key, names, releaseAll] of table) {
      await page.click(`#review-chips .chip[data-key="${key}"]`);
      assert.equal(await page.$eval('#review-chips .on', (c) => c.dataset.key), key);
      assert.deepEqual((await cards(page)).map((c) => c.name).sort(), [...names].sort(), key);
      assert.equal(await page.isVisible('#btn-release-all'), releaseAll, key);
    }
    await page.click('#review-chips .chip[data-key="blur"]');
    assert.equal(await page.textContent('#btn-release-all'), 'Tout renvoyer (2)');
    await page.click('#review-chips .chip[data-key="all"]');
    assert.ok(listings() - asked <= 1, 'at most the automatic refresh asked meanwhile');
  });

  it('shows the source with the kept frame while a card is pressed', async () => {
    const area = cardImage(page, SHARP);
    const img = area.locator('img');
    const box = await area.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForFunction((el) => new URL(el.src).pathname === '/api/review-thumb' && el.complete
      && el.naturalWidth > 0, await img.elementHandle());
    // 900 × 600 source, frame from (180, 60) to (720, 540): darkened outside, white outline.
    const { size, rgb } = await pixels(page, img, [[60, 300], [840, 300], [450, 20], [450, 300], [181, 300], [450, 61]]);
    assert.deepEqual(size, [900, 600]);
    const [left, right, top, inside, leftEdge, topEdge] = rgb;
    for (const outside of [left, right, top]) assert.ok(Math.max(...outside) <= 95, `darkened: ${outside}`);
    assert.ok(Math.max(...inside) > 100, `kept as it is: ${inside}`);
    for (const edge of [leftEdge, topEdge]) assert.ok(Math.min(...edge) >= 200, `outline: ${edge}`);
    await page.mouse.up();
    assert.equal(new URL(await img.evaluate((el) => el.src)).pathname, '/api/review-after');
    await page.mouse.move(0, 0);
  });

  it('pages through the photos with the keyboard, compares before and after, zooms and holds', async () => {
    await page.locator('#review-grid .rv-card').first().hover();
    await page.locator('#review-grid .rv-card').first().locator('.rv-zoom').click();
    assert.equal(await page.isVisible('#viewer'), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('locked')), true);
    const error = (await reviewAnswer(page, folder)).items.find((it) => it.name === BROKEN).error;
    assert.deepEqual(await viewerState(page), {
      title: `1 / 5 · ${BROKEN}`, chips: [`✗ ${error}`], release: false, prev: false, next: true,
      image: '/api/review-thumb',
    });
    await page.keyboard.press('ArrowLeft');
    assert.equal((await viewerState(page)).title, `1 / 5 · ${BROKEN}`, 'no wrap-around');
    const order = (await cards(page)).map((c) => c.name);
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await viewerState(page), {
      title: `2 / 5 · ${order[1]}`, chips: ['⚠ floue'], release: true, prev: true, next: true,
      image: '/api/review-thumb',
    });
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    const last = await viewerState(page);
    assert.equal(last.next, false);
    await page.keyboard.press('ArrowRight');
    assert.equal((await viewerState(page)).title, last.title, 'no wrap-around');
    const sharpAt = order.indexOf(SHARP);
    for (let i = 4; i > sharpAt; i--) await page.keyboard.press('ArrowLeft');
    assert.equal((await viewerState(page)).title, `${sharpAt + 1} / 5 · ${SHARP}`);
    assert.deepEqual((await viewerState(page)).chips, ['✂ 60 %', '⟲ +1,4°']);
    await imageShows(page, '#lb-img', '/api/review-after');

    // Before and after side by side, and back.
    await page.keyboard.press('c');
    assert.equal(await page.isVisible('#lb-pair'), true);
    assert.equal(await page.isVisible('#lb-single'), false);
    assert.equal(await page.$eval('#lb-sbs', (b) => b.classList.contains('on')), true);
    await imageShows(page, '#lb-before', '/api/review-thumb');
    await imageShows(page, '#lb-after', '/api/review-after');
    assert.deepEqual(await page.$$eval('#lb-pair figcaption', (fs) => fs.map((f) => f.textContent)),
      ['Avant — original avec le cadre', 'Après — le résultat envoyé']);
    await screenshot(page, 'review-viewer-compare');
    await page.keyboard.press('C');
    assert.equal(await page.isVisible('#lb-pair'), false);

    // A quick click zooms around the pressed point; a second one zooms out.
    const stage = await page.locator('#lb-stage').boundingBox();
    const at = { x: stage.x + stage.width * 0.3, y: stage.y + stage.height * 0.4 };
    await page.mouse.click(at.x, at.y);
    const zoomed = await page.$eval('#lb-img', (i) => i.style.transform);
    const [tx, ty] = zoomed.match(/-?[\d.]+/g).map(Number);
    assert.match(zoomed, /scale\(2\.2\)$/);
    assert.ok(Math.abs(tx - (at.x - (stage.x + stage.width / 2)) * (1 - 2.2)) < 0.5, zoomed);
    assert.ok(Math.abs(ty - (at.y - (stage.y + stage.height / 2)) * (1 - 2.2)) < 0.5, zoomed);
    await page.mouse.click(at.x, at.y);
    assert.equal(await page.$eval('#lb-img', (i) => i.style.transform), '');

    // Held, the source; released, the result again. The space bar does the same.
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await imageShows(page, '#lb-img', '/api/review-thumb');
    await page.mouse.up();
    assert.equal((await viewerState(page)).image, '/api/review-after');
    assert.equal(await page.$eval('#lb-img', (i) => i.style.transform), '', 'a hold does not zoom');
    await page.keyboard.down('Space');
    assert.equal((await viewerState(page)).image, '/api/review-thumb');
    await page.keyboard.up('Space');
    assert.equal((await viewerState(page)).image, '/api/review-after');
    await imageShows(page, '#lb-img', '/api/review-after');
    await screenshot(page, 'review-viewer');

    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#viewer'), false);
    assert.equal(await page.evaluate(() => document.body.classList.contains('locked')), false);

    // Opened under "Erreurs", the viewer pages through the failed photos alone.
    await page.click('#review-chips .chip[data-key="errors"]');
    await page.locator('#review-grid .rv-card').first().hover();
    await page.locator('#review-grid .rv-card .rv-zoom').first().click();
    assert.deepEqual(await viewerState(page), {
      title: `1 / 1 · ${BROKEN}`, chips: [`✗ ${error}`], release: false, prev: false, next: false,
      image: '/api/review-thumb',
    });
    await page.click('#lb-close');
    assert.equal(await page.isVisible('#viewer'), false);
    await assertNothingRanHere();
  });

  it('sends blurred photos anyway, one from the viewer and then all: they leave the filter and its counts', async () => {
    await page.click('#review-chips .chip[data-key="blur"]');
    const [first, second] = (await cards(page)).map((c) => c.name);
    await page.locator('#review-grid .rv-card').first().hover();
    await page.locator('#review-grid .rv-card .rv-zoom').first().click();
    assert.equal((await viewerState(page)).title, `1 / 2 · ${first}`);
    await page.click('#lb-release');
    // The viewer stays open on the photo now at that place.
    await page.waitForFunction((t) => document.getElementById('lb-title').textContent === t, `1 / 1 · ${second}`);
    assert.deepEqual(JSON.parse(page.log.requests.findLast((r) => r.url.endsWith('/api/release')).body),
      { path: folder, name: first });
    assert.equal(await page.textContent('#run-msg'), `${first} repart en file.`);
    assert.equal(await page.$eval('#run-msg', (m) => m.classList.contains('ok')), true);
    await page.keyboard.press('Escape');
    assert.deepEqual((await cards(page)).map((c) => c.name), [second]);
    assert.equal(await page.textContent('#review-stats'), '4 photo(s) · 1 erreur(s) · 1 écartée(s)');
    assert.deepEqual(await chipCounts(page), { all: 4, crop: 1, horizon: 1, blur: 1, errors: 1, plain: 1 });
    assert.equal(await page.textContent('#btn-release-all'), 'Tout renvoyer (1)');

    const asked = page.log.dialogs.length;
    await page.click('#btn-release-all');
    await page.waitForFunction(() => document.getElementById('run-msg').textContent.includes('renvoyée(s) en file'));
    assert.equal(page.log.dialogs[asked].message, 'Renvoyer toutes les photos écartées pour flou dans la file d\'envoi ?');
    assert.equal(await page.textContent('#run-msg'), '1 photo(s) renvoyée(s) en file — clique ▶ Démarrer pour les traiter');
    // Listed again from the server: both are developed photos now, still under review.
    await page.waitForFunction(() => document.getElementById('review-grid').textContent === 'Aucune photo écartée pour flou.');
    await page.waitForFunction(() => document.getElementById('review-stats').textContent === '5 photo(s) · 1 erreur(s)');
    assert.deepEqual(await chipCounts(page), { all: 5, crop: 1, horizon: 1, blur: 0, errors: 1, plain: 3 });
    assert.equal(await page.isVisible('#btn-release-all'), false);
    await page.click('#review-chips .chip[data-key="all"]');
  });

  it('retries a failed photo: back in the queue, then developed by the next run', async () => {
    writePhotos(folder, [BROKEN]);  // the card is read again, whole this time
    await page.click('#btn-retry');
    await page.waitForFunction(() => document.getElementById('run-msg').textContent.includes('remises en file'));
    assert.equal(await page.textContent('#run-msg'),
      '1 photo(s) en erreur remises en file — clique ▶ Démarrer pour les relancer');
    await page.waitForFunction(() => document.querySelectorAll('#review-grid .rv-card').length === 4);
    assert.ok(!(await cards(page)).some((c) => c.name === BROKEN), 'waiting in the queue, not listed');
    assert.equal(await page.isVisible('#btn-retry'), false);
    assert.equal(await page.textContent('#review-stats'), '4 photo(s)');

    const status = () => page.evaluate(async () => (await fetch('/api/status')).json());
    const before = (await status()).last_run.started;
    await page.check('#dry');  // unchecked again since the page was reloaded
    await page.click('#btn-start');
    await until(async () => {
      const run = (await status()).last_run;
      return run.started !== before && run.exit !== null && run.exit !== undefined;
    }, { timeout: 240000, what: 'the second run to end' });
    // The page's own poll sees the end later and clears the sending message with its end card;
    // the next test's message must come after that.
    await page.waitForSelector('#end-card', { state: 'visible' });
    // Shown again: listed at once rather than at the next automatic refresh.
    await page.click('#btn-review');
    await page.click('#btn-review');
    await cardCount(page, 5);
    const retried = (await cards(page)).find((c) => c.name === BROKEN);
    assert.deepEqual(retried, {
      name: BROKEN, tooltip: BROKEN, badges: ['plein cadre'], flag: null, error: null,
      image: ['/api/review-after', folder, BROKEN], send: null,
    });
    assert.deepEqual(await chipCounts(page), { all: 5, crop: 1, horizon: 1, blur: 0, errors: 0, plain: 4 });
    await assertNothingRanHere();
  });

  it('reprocesses the folder only once asked, and starts the list again', async () => {
    const asked = page.log.dialogs.length;
    page.answer = () => false;
    await page.click('#btn-reprocess');
    await until(() => page.log.dialogs.length > asked);
    page.answer = () => true;
    assert.equal(page.log.dialogs[asked].message, 'Retraiter ce dossier ?\n\n'
      + 'Kovira fait le point entre ton dossier et l\'event :\n'
      + '• il régénère et renvoie ce qui manque (jamais envoyé ou supprimé)\n'
      + '• il laisse en place ce qui est déjà en ligne\n\n'
      + 'Jamais de doublon, dans tous les cas.');
    assert.equal(page.log.requests.filter((r) => r.url.endsWith('/api/reprocess')).length, 0);

    await page.click('#btn-reprocess');
    await page.waitForFunction(() => document.getElementById('run-msg').textContent.includes('prête(s) à renvoyer'));
    assert.deepEqual(JSON.parse(page.log.requests.find((r) => r.url.endsWith('/api/reprocess')).body),
      { path: folder, event_id: 0 });
    assert.equal(await page.textContent('#run-msg'), '5 photo(s) prête(s) à renvoyer — clique ▶ Démarrer pour les envoyer.');
    assert.equal(await page.locator('#review-grid .rv-card').count(), 0);
    assert.equal(await page.textContent('#review-stats'), '');
  });

  it('pages a long listing: 120 cards first, the next 120 when scrolled near the end', async () => {
    // Three hundred processed photos are played back; their images are not needed here.
    const names = Array.from({ length: 300 }, (_, i) => `p${String(i).padStart(3, '0')}.jpg`);
    await page.route('**/api/review?*', (route) => {
      const q = new URL(route.request().url()).searchParams;
      const offset = Number(q.get('offset')), limit = Number(q.get('limit'));
      const items = names.slice(offset, offset + limit).map((name) => ({
        name, status: 'developed', keep: null, blurry: false, failed: false, horizon: null, sharpness: null,
      }));
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({
        total: 300, counts: { developed: 300 }, items, offset, limit,
        fcounts: { all: 300, crop: 0, horizon: 0, blur: 0, errors: 0, plain: 300 },
      }) });
    });
    await page.route('**/api/review-after?*', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{}' }));
    const first = page.log.requests.length;
    // A folder change starts the list again.
    await page.fill('#watch', '');
    await page.press('#watch', 'Enter');
    await chooseFolder(page, folder);
    await cardCount(page, 120);
    assert.equal(await page.textContent('#review-more'), 'Charger plus (120 / 300 affichées)');
    assert.equal(await page.textContent('#review-stats'), '300 photo(s)');

    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await cardCount(page, 240);
    assert.equal(await page.textContent('#review-more'), 'Charger plus (240 / 300 affichées)');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await cardCount(page, 300);
    assert.equal(await page.isVisible('#review-more'), false);
    assert.deepEqual((await cards(page)).map((c) => c.name), names);
    const offsets = page.log.requests.slice(first).filter((r) => r.url.includes('/api/review?'))
      .map((r) => Number(new URL(r.url).searchParams.get('offset'))).filter((o) => o > 0);
    assert.deepEqual(offsets, [120, 240]);
    await page.unroute('**/api/review?*');
    await page.unroute('**/api/review-after?*');
    await assertNothingRanHere();
  });
});
