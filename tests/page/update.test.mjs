// The update banner against the real application and a local feed server on loopback, which the
// application's web-domain setting names: a newer version shows the banner at the top of the
// page, the download's progress fills its bar, and "Installer maintenant" hands the verified
// package to the desktop (a stand-in xdg-open records what it was asked to open). A feed without
// a digest ends on the manual download link instead.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  openBrowser, openPage, screenshot, startApp, startFake, tempDir, until,
} from './harness.mjs';

const PACKAGE = crypto.randomBytes(512 * 1024);
const CHUNKS = 8;
const UNFINISHED = 'Le téléchargement de la mise à jour n\'a pas abouti — passe par le lien ci-dessous.';
const HOSTILE_VERSION = '2.0.0<img src=x onerror=alert(1)>';

// The feed and the package, sent in chunks 250 ms apart so the page sees the progress.
async function startFeed(feedFor) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    if (req.url === '/version.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(feedFor(`http://127.0.0.1:${server.address().port}`)));
      return;
    }
    if (req.url.startsWith('/pkg/')) {
      res.writeHead(200, { 'Content-Length': PACKAGE.length, 'Content-Type': 'application/vnd.debian.binary-package' });
      const size = PACKAGE.length / CHUNKS;
      let i = 0;
      const next = () => {
        if (res.destroyed) return;
        res.write(PACKAGE.subarray(i * size, (i + 1) * size));
        i += 1;
        if (i < CHUNKS) setTimeout(next, 250); else res.end();
      };
      next();
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// An xdg-open that only writes down its argument.
function recordingOpener() {
  const dir = tempDir('opener');
  const log = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return {
    dir,
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

function updateEnv(feed, opener) {
  return {
    TREVANE_UPDATE_CHECK_URL: `${feed.url}/version.json`,
    TREVANE_DOWNLOAD_PAGE_URL: 'https://kovira.app/trevane',
    TREVANE_WEB_DOMAIN: '127.0.0.1',
    TREVANE_UPDATE_LOOPBACK_HTTP: '1',
    PATH: `${opener.dir}:${process.env.PATH}`,
  };
}

describe('update banner', () => {
  let fake, browser;

  before(async () => {
    fake = await startFake({ events: [], eventIds: [1] });
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
    await fake?.close();
  });

  it('shows a newer version, fills its bar and opens the verified package on "Installer maintenant"', async () => {
    const digest = crypto.createHash('sha256').update(PACKAGE).digest('hex').toUpperCase();
    const feed = await startFeed((base) => ({
      version: HOSTILE_VERSION, url: 'https://kovira.app/trevane', deb: `${base}/pkg/kovira-trevane.deb`, sha256: digest,
      notes: 'Recadrage plus sûr.\n<b>Envoi</b> plus rapide.',
    }));
    const opener = recordingOpener();
    const app = await startApp(fake, updateEnv(feed, opener));
    try {
      const page = await openPage(browser.context, app.url);
      await page.waitForSelector('#upd-banner');
      // Above the top bar, and the feed's text shown as text.
      assert.equal(await page.evaluate(() => document.querySelector('main').firstElementChild.id), 'upd-banner');
      assert.equal(await page.textContent('#upd-banner b'), `Nouvelle version v${HOSTILE_VERSION}`);
      assert.equal(await page.locator('#upd-banner img').count(), 0);
      // The release notes are shown, as text.
      assert.equal(await page.textContent('#upd-notes'), 'Recadrage plus sûr.\n<b>Envoi</b> plus rapide.');

      await page.waitForFunction(() => /^téléchargement… [1-9]\d? %$/.test(document.getElementById('upd-status').textContent));
      const width = await page.$eval('#upd-fill', (e) => parseFloat(e.style.width));
      assert.ok(width > 0 && width < 100, `progress bar at ${width} %`);
      assert.equal(await page.isVisible('#upd-install'), false);
      await screenshot(page, 'update-progress');

      await page.waitForSelector('#upd-row:not([hidden])');
      assert.match(await page.textContent('#upd-status'), /^prête ✓ — clique Installer/);
      assert.equal(await page.$eval('#upd-fill', (e) => e.style.width), '100%');
      assert.equal(await page.getAttribute('#upd-manual', 'href'), 'https://kovira.app/trevane');
      assert.equal(await page.getAttribute('#upd-manual', 'target'), '_blank');
      await screenshot(page, 'update-ready');

      await page.click('#upd-install');
      await page.waitForFunction(() => document.getElementById('upd-install').textContent === 'installeur ouvert ✓');
      assert.ok(page.log.requests.some((r) => r.method === 'POST' && r.url.endsWith('/api/update-install')));
      await until(() => opener.opened().length > 0, { what: 'xdg-open' });
      const [opened] = opener.opened();
      assert.equal(path.dirname(opened), path.join(app.home, 'updates'));
      assert.deepEqual(fs.readFileSync(opened), PACKAGE);
      assert.equal(feed.seen.filter((u) => u.startsWith('/pkg/')).length, 1);
      assert.deepEqual(page.log.errors, []);
      assert.deepEqual(page.log.dialogs, []);
    } finally {
      await app.close();
      await feed.close();
      opener.remove();
    }
  });

  it('ends on the manual link when the feed gives no digest, and shows nothing when up to date', async () => {
    let version = '1.0.69';
    const feed = await startFeed((base) => ({ version, url: `${base}/trevane`, deb: `${base}/pkg/kovira-trevane.deb` }));
    const opener = recordingOpener();
    const app = await startApp(fake, updateEnv(feed, opener));
    try {
      const page = await openPage(browser.context, app.url);
      await page.waitForSelector('#upd-row:not([hidden])');
      assert.equal(await page.textContent('#upd-status'), UNFINISHED);
      assert.match(await page.getAttribute('#upd-status', 'title'), /^Échec du téléchargement : aucune empreinte SHA-256.*téléchargement manuel$/);
      assert.equal(await page.isVisible('#upd-install'), false);
      assert.equal(await page.isVisible('#upd-bar'), false);
      assert.equal(await page.getAttribute('#upd-manual', 'href'), `${feed.url}/trevane`);
      assert.equal(feed.seen.filter((u) => u.startsWith('/pkg/')).length, 0);
      await screenshot(page, 'update-no-digest');
    } finally {
      await app.close();
      await feed.close();
      opener.remove();
    }

    // An older version than the application's own: no banner at all at start-up; the window's
    // menu item (a check asked for) says it is up to date, and the banner can be closed.
    
    version = '0.9';
    const current = await startFeed(() => ({ version }));
    const upToDate = await startApp(fake, updateEnv(current, opener));
    try {
      const page = await openPage(browser.context, upToDate.url);
      await until(() => current.seen.includes('/version.json'), { what: 'the update check' });
      await page.waitForTimeout(500);
      assert.equal(await page.locator('#upd-banner').count(), 0);
      await page.evaluate(() => hooks.updateCheck(true));
      await page.waitForSelector('#upd-banner');
      assert.match(await page.textContent('#upd-banner'), /^Kovira Trevane est à jour \(v1\.0\.68\)\./);
      await page.click('#upd-close');
      assert.equal(await page.locator('#upd-banner').count(), 0);
    } finally {
      await upToDate.close();
      await current.close();
    }
  });

  it('says in plain French that the package could not be had, curl\'s words kept under the pointer', async () => {
    const digest = crypto.createHash('sha256').update(PACKAGE).digest('hex');
    // The feed answers; the package's address is a port where nobody listens.
    const feed = await startFeed(() => ({
      version: '1.0.69', url: 'https://kovira.app/trevane', deb: 'http://127.0.0.1:1/pkg/kovira-trevane.deb', sha256: digest,
    }));
    const opener = recordingOpener();
    const app = await startApp(fake, updateEnv(feed, opener));
    try {
      const page = await openPage(browser.context, app.url);
      await page.waitForSelector('#upd-row:not([hidden])');
      assert.equal(await page.textContent('#upd-status'), UNFINISHED);
      const detail = await page.getAttribute('#upd-status', 'title');
      assert.match(detail, /^Échec du téléchargement : ./);
      assert.notEqual(detail.replace(/^Échec du téléchargement : /, ''), '');
      assert.equal(await page.isVisible('#upd-install'), false);
      assert.equal(await page.isVisible('#upd-manual'), true);
      await screenshot(page, 'update-download-failed');
      assert.deepEqual(page.log.errors, []);
    } finally {
      await app.close();
      await feed.close();
      opener.remove();
    }
  });

  it('says it could not check when the feed cannot be reached', async () => {
    const opener = recordingOpener();
    // A feed address where nobody answers.
    const gone = { url: 'http://127.0.0.1:1' };
    const app = await startApp(fake, updateEnv(gone, opener));
    try {
      const page = await openPage(browser.context, app.url);
      await page.waitForTimeout(500);
      assert.equal(await page.locator('#upd-banner').count(), 0, 'a failed start-up check stays silent');
      await page.evaluate(() => hooks.updateCheck(true));
      await page.waitForSelector('#upd-banner');
      assert.match(await page.textContent('#upd-banner'), /^Impossible de vérifier les mises à jour \(réseau\)\./);
      assert.doesNotMatch(await page.textContent('#upd-banner'), /à jour \(v/);
      await screenshot(page, 'update-unreachable');
      assert.deepEqual(page.log.errors, []);
    } finally {
      await app.close();
      opener.remove();
    }
  });
});
