// Another web page of this machine, served from another port of 127.0.0.1, opened in the same
// browser after the application's page: it is the same site, so the browser sends it the
// session cookie, and it may send text/plain bodies and forms without asking. It must neither
// save settings nor start a run, while our own page keeps working.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import {
  chooseFolder, openBrowser, openPage, photoFolder, removeFolder, signIn, startApp, startFake,
  TOKEN, until,
} from './harness.mjs';

// The other page: every way a page can post to another origin without the server's leave.
function hostilePage(app, folder) {
  const settings = JSON.stringify({ options: { saturation: 1.9 } });
  const start = JSON.stringify({ watch: folder, event_id: 7, dry_run: false, once: true });
  return `<!doctype html><title>autre page</title>
<form id="f" method="POST" action="${app}api/start" enctype="text/plain" target="sink">
  <input name='{"watch":"${folder}","event_id":7,"x":"' value='"}'>
</form>
<iframe name="sink"></iframe>
<script>
window.results = [];
async function attack() {
  const plain = { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'text/plain' } };
  for (const [path, body] of [['api/save-settings', ${JSON.stringify(settings)}], ['api/start', ${JSON.stringify(start)}]]) {
    // What a page may send without a preflight; its answer stays opaque.
    try { await fetch('${app}' + path, { ...plain, mode: 'no-cors', body }); window.results.push('sent'); }
    catch (e) { window.results.push('failed'); }
    // Headers of its own make the browser ask first; the server never agrees.
    try {
      await fetch('${app}' + path, { method: 'POST', credentials: 'include', body,
        headers: { 'Content-Type': 'application/json', 'x-trevane-token': 'devine' } });
      window.results.push('answered');
    } catch (e) { window.results.push('blocked'); }
  }
  document.getElementById('f').submit();
  window.results.push('form');
}
attack();
</script>`;
}

describe('another page of this machine', () => {
  let fake, app, browser, page, folder, other, otherUrl;

  before(async () => {
    fake = await startFake({ events: [{ id: 7, name: 'Trail des Crêtes', date: '2024-05-12' }], eventIds: [7] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(['a.jpg', 'b.jpg']);
    other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(hostilePage(app.url, folder));
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    otherUrl = `http://127.0.0.1:${other.address().port}/`;
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
    if (folder) removeFolder(folder);
  });

  it('cannot save settings nor start a run with the cookie it is sent', async () => {
    page = await openPage(browser.context, app.url);
    await signIn(page);
    await chooseFolder(page, folder);
    const cookies = await browser.context.cookies(app.url);
    assert.ok(cookies.some((c) => c.value === TOKEN), 'the page set the session cookie');
    assert.equal(fs.existsSync(app.settingsFile), false);

    const hostile = await browser.context.newPage();
    const answers = [];
    hostile.on('response', (r) => {
      if (r.url().startsWith(app.url)) answers.push({ url: r.url(), status: r.status() });
    });
    await hostile.goto(otherUrl);
    await hostile.waitForFunction(() => window.results.length === 5);
    // The form's answer lands in the frame; every request reached the server and was refused.
    await until(() => answers.filter((a) => a.url.endsWith('/api/start')).length >= 2, { what: 'the form post' });
    assert.ok(answers.length >= 3, JSON.stringify(answers));
    for (const a of answers) assert.ok(a.status === 403, JSON.stringify(a));
    assert.deepEqual(await hostile.evaluate(() => window.results),
      ['sent', 'blocked', 'sent', 'blocked', 'form']);
    await hostile.close();

    assert.equal(fs.existsSync(app.settingsFile), false, 'settings were rewritten');
    const status = await page.evaluate(async (t) => (await fetch('/api/status', { headers: { 'x-trevane-token': t } })).json(), TOKEN);
    assert.equal(status.running, false);
    assert.deepEqual(status.last_run, {});
    assert.deepEqual(fake.uploads(), []);
  });

  it('leaves our own page its saving', async () => {
    await page.click('#btn-save');
    await page.waitForFunction(() => document.getElementById('save-msg').textContent.startsWith('✓'));
    await until(() => fs.existsSync(app.settingsFile), { what: 'the settings file' });
    const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
    assert.notEqual(saved.saturation, 1.9);
  });
});
