// What the page's browser tests stand on: the real application (`trevane`) with a temporary
// application folder, the fake Kovira service as its own process, photo folders written by
// `page-photos`, and Debian's chromium driven by playwright-core with a fresh profile. Every
// process and folder started here is ended by the `close` functions the tests call in `after`.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const TOKEN = 'page-test-token-0123456789abcdefghij';
export const ACCOUNT = { email: 'photographe@example.com', password: 'mot-de-passe-du-test' };
const ANON_KEY = 'fake-anon-key';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the tests through run.sh)`);
  return v;
};

export function artefact(name) {
  return path.join(env('PAGE_ARTEFACTS'), name);
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `trevane-page-${prefix}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves with the first stdout line matching `pattern`; rejects if the process ends first.
function waitForLine(child, pattern, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no "${pattern}" after ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = seen.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}) before "${pattern}":\n${seen}`));
    });
  });
}

export function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const hard = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => { clearTimeout(hard); resolve(); });
    child.kill('SIGTERM');
  });
}

// The fake service: `events` is what GET /events answers; uploads are accepted for `eventIds`;
// `stall` ("upload=3") makes every request of a route wait that many seconds.
export async function startFake({ events, eventIds, stall }) {
  const dir = tempDir('fake');
  const eventsFile = path.join(dir, 'events.json');
  const logFile = path.join(dir, 'requests.jsonl');
  fs.writeFileSync(eventsFile, JSON.stringify(events));
  const args = ['--port', '0', '--email', ACCOUNT.email, '--password', ACCOUNT.password,
    '--anon-key', ANON_KEY, '--events-json', eventsFile, '--log', logFile];
  for (const id of eventIds) args.push('--event', String(id));
  if (stall) args.push('--stall', stall);
  const child = spawn(env('KOVIRA_FAKE_BIN'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, port] = await waitForLine(child, /listening on (\d+)/, 'kovira-fake');
  return {
    url: `http://127.0.0.1:${port}`,
    requests() {
      if (!fs.existsSync(logFile)) return [];
      return fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    uploads() {
      return this.requests().filter((r) => /\/upload$/.test(r.path) && r.status === 200);
    },
    async close() { await stop(child); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// One application process with its own application folder. Its update feed is a closed port on
// loopback unless `extraEnv` names one, so no test ever asks the real web site. `again` (the
// object an earlier startApp returned) relaunches on that one's port and application folder,
// as a photographer relaunching the application does.
export async function startApp(fake, extraEnv = {}, again = null) {
  const home = again ? again.home : tempDir('app');
  const port = again ? again.port : await freePort();
  const childEnv = { ...process.env };
  for (const k of ['KOVIRA_EMAIL', 'KOVIRA_PASSWORD', 'TREVANE_UI', 'DISPLAY', 'WAYLAND_DISPLAY']) delete childEnv[k];
  Object.assign(childEnv, {
    TREVANE_NO_BROWSER: '1', TREVANE_PORT: String(port), TREVANE_HOME: home, TREVANE_TOKEN: TOKEN,
    KOVIRA_API: fake.url, KOVIRA_SUPABASE_URL: fake.url, KOVIRA_SUPABASE_ANON_KEY: ANON_KEY,
    TREVANE_UPDATE_CHECK_URL: 'http://127.0.0.1:9/version.json',
  }, extraEnv);
  const child = spawn(env('TREVANE_BIN'), ['--no-reload'], { env: childEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  await waitForLine(child, /Interface : /, 'trevane');
  return {
    url: `http://127.0.0.1:${port}/`,
    port,
    home,
    settingsFile: path.join(home, 'settings.json'),
    output: () => output,
    // Ends the process at once, as a crash or a kill does: nothing of it gets to tidy up.
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      await new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGKILL'); });
    },
    async close() { await stop(child); fs.rmSync(home, { recursive: true, force: true }); },
  };
}

// Writes photos into `dir` (created when missing), replacing files of the same name; see
// page_photos.cpp for the name syntax.
export function writePhotos(dir, names, { size } = {}) {
  const args = [dir, ...(size ? ['--size', size] : []), ...names];
  const r = spawnSync(env('PAGE_PHOTOS_BIN'), args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`page-photos failed: ${r.stderr}`);
}

// A folder of photos.
export function photoFolder(names, options) {
  const dir = path.join(tempDir('photos'), 'shoot');
  writePhotos(dir, names, options);
  return dir;
}

export function removeFolder(dir) {
  fs.rmSync(path.dirname(dir), { recursive: true, force: true });
}

// Debian's chromium, headless, with a new empty profile; the window's size.
export async function openBrowser() {
  const profile = tempDir('profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1180, height: 940 },
  });
  return {
    context,
    async close() { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}

// A page that records its dialogs (answered by `answer`, accepting by default), its errors and
// every request it sends.
export async function openPage(context, url) {
  const page = context.pages()[0] || await context.newPage();
  // The whole suite runs beside the other test programs, and under sanitizers: patience.
  page.setDefaultTimeout(90000);
  const log = { dialogs: [], errors: [], requests: [], responses: [] };
  page.answer = () => true;
  page.on('dialog', async (d) => {
    log.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'alert') await d.dismiss(); else if (page.answer(d)) await d.accept(); else await d.dismiss();
  });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('request', (r) => log.requests.push({ url: r.url(), method: r.method(), body: r.postData(), at: Date.now() }));
  page.on('response', (r) => log.responses.push({ url: r.url(), status: r.status(), at: Date.now() }));
  page.log = log;
  if (url) await page.goto(url);
  return page;
}

// What a failed wait leaves to read in the test's output: the page's last exchanges, its errors
// and its cookies.
export async function explainFailure(page, context, error) {
  const since = page.log.responses.slice(-25).map((r) => `${r.at % 100000} ${r.status} ${r.url}`);
  const cookies = (await context.cookies()).map((c) => `${c.name}=${c.value.slice(0, 6)}… path=${c.path}`);
  console.log(['-- last responses', ...since, '-- page errors', ...page.log.errors,
    '-- cookies', ...cookies].join('\n'));
  throw error;
}

export function renderRequests(page) {
  return page.log.requests.filter((r) => r.url.includes('/api/preview-render'));
}

// Signs in through the form.
export async function signIn(page, { remember = false } = {}) {
  await page.fill('#email', ACCOUNT.email);
  await page.fill('#password', ACCOUNT.password);
  await page.setChecked('#remember', remember);
  await page.click('#btn-login');
  await page.waitForSelector('#connected-line:not([hidden])');
}

// Types a photo folder as a user would (the field's change runs the scan).
export async function chooseFolder(page, dir) {
  await page.$eval('#scan-info', (e) => { e.textContent = ''; });
  await page.fill('#watch', dir);
  await page.press('#watch', 'Enter');
  await page.waitForFunction(() => document.getElementById('scan-info').textContent !== '');
}

// Sets the settings switches named to the states given ({ crop_enabled: false, ... }), clicking
// only those that differ, as a photographer would.
export async function setSwitches(page, states) {
  for (const [id, on] of Object.entries(states)) {
    if (await page.isChecked(`#${id}`) !== on) await page.click(`.switch:has(#${id})`);
  }
}

// The quickest development for tests that watch a run rather than its pictures: no crop, no
// straightening, no blur check.
export const QUICK = { crop_enabled: false, straighten_enabled: false, blur_check: false };

// Waits until no preview render is under way.
export async function previewSettled(page) {
  await page.waitForFunction(() => document.getElementById('prev-status').textContent === ''
    && document.querySelectorAll('#strip .thumb').length > 0
    && [...document.querySelectorAll('#strip .thumb')].every((t) => t.classList.contains('failed') || !t.querySelector('img').classList.contains('dim')),
  null, { timeout: 120000 });
}

export async function setSlider(page, id, value) {
  await page.evaluate(([i, v]) => {
    const el = document.getElementById(i);
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, value]);
}

// The window's view, with `focus` (a selector) scrolled to the top when given.
export async function screenshot(page, name, focus) {
  if (focus) {
    await page.$eval(focus, (e) => window.scrollTo(0, e.getBoundingClientRect().top + window.scrollY - 70));
    await page.waitForTimeout(150);
  }
  await page.screenshot({ path: artefact(`page-${name}.png`) });
}

// Polls a condition on the test's side (requests seen, files written).
export async function until(condition, { timeout = 60000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs a settings change and waits for the burst of renders it causes; returns their bodies.
export async function rendersAfter(page, action) {
  const before = renderRequests(page).length;
  await action();
  await until(() => renderRequests(page).length > before, { what: 'a render request' });
  await previewSettled(page);
  return renderRequests(page).slice(before).map((r) => JSON.parse(r.body));
}

// A hostile name shown as text runs nothing: no alert, no flag set by a handler, no injected image.
export async function assertNothingRan(page) {
  assert.deepEqual(page.log.dialogs.filter((d) => d.type === 'alert'), []);
  assert.equal(await page.evaluate(() => window.__alerted === true), false);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
}
