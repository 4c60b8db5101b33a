// What the photographer waits for on the settings screen: from a move of the "Luminosité"
// slider to the new hero picture decoded and painted, the page's 300 ms pause included. The
// application and the fake service run pinned to cores 0 and 1 (`taskset -c 0,1`), Chromium
// wherever the system puts it. Ten moves on idle cores, then ten more while a dry run develops
// the same folder on those two cores.
//
// Builds nothing: it runs the programs of `build/`, or of the folder named by BUILD_DIR.
// Photos: the race JPEGs and one RAW of /work/shared/fixtures (FIXTURES overrides), copied
// COPIES times (8) so the dry run lasts through the moves; generated photos when absent.
// Prints a line per move, the breakdown, then the figure under the run and, last, the idle one:
//   slider-to-preview median N ms over 10
// Usage: node bench/page_latency.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);
const build = path.resolve(process.env.BUILD_DIR || path.join(root, 'build'));
const fixtures = process.env.FIXTURES || '/work/shared/fixtures';
const COPIES = Number(process.env.COPIES || 8);
const MOVES = 10;
const CORES = '0,1';
// The photographer looks at the new picture a moment before moving the slider again.
const LOOK_MS = 150;

function program(rel) {
  const p = path.join(build, rel);
  if (!fs.existsSync(p)) throw new Error(`${p} is missing: build first (cmake --build build)`);
  return p;
}

// The harness starts programs by path; a wrapper pins them without changing it.
function pinned(bin, dir) {
  const wrapper = path.join(dir, path.basename(bin) + '-pinned');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${CORES} '${bin}' "$@"\n`, { mode: 0o755 });
  return wrapper;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trevane-latency-'));
process.env.TREVANE_BIN = pinned(program('src/panel/trevane'), work);
process.env.KOVIRA_FAKE_BIN = pinned(program('tests/kovira-fake'), work);
process.env.PAGE_PHOTOS_BIN = program('tests/page-photos');
process.env.PAGE_ARTEFACTS = process.env.PAGE_ARTEFACTS || path.join(build, 'artefacts');
fs.mkdirSync(process.env.PAGE_ARTEFACTS, { recursive: true });

// playwright-core lives in tests/page/node_modules, beside the harness that imports it.
const harness = await import(path.join(root, 'tests/page/harness.mjs'));
const { chooseFolder, openBrowser, openPage, previewSettled, screenshot, startApp, startFake, writePhotos } = harness;

// The sample of six is evenly spaced through the sorted names: the first (a race JPEG) is the
// hero, and the RAW takes the place of the second so the strip develops one.
function fillFolder(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const race = path.join(fixtures, 'race');
  const raw = path.join(fixtures, 'raw', 'Canon_EOS30D_hilltop_horizon.CR2');
  const jpegs = fs.existsSync(race) ? fs.readdirSync(race).filter((n) => /\.jpe?g$/i.test(n)).sort() : [];
  let what;
  if (jpegs.length === 0) {
    const names = Array.from({ length: 11 }, (_, i) => `race${String(i).padStart(2, '0')}.jpg`);
    for (let c = 1; c <= COPIES; c++) writePhotos(dir, names.map((n) => (c > 1 ? `r${c}_${n}` : n)), { size: '2048x1365' });
    what = `generated photos (no fixtures in ${fixtures}): 11 JPEGs × ${COPIES} and one DNG`;
  } else {
    for (let c = 1; c <= COPIES; c++)
      for (const n of jpegs) {
        const bytes = fs.readFileSync(path.join(race, n));
        // Each copy carries its own JPEG comment: the agent takes identical files for one photo,
        // and the run under the moves must have a folder's worth of photos to develop.
        const note = Buffer.from(`copy ${c}`);
        const comment = Buffer.concat([Buffer.from([0xff, 0xfe, 0, note.length + 2]), note]);
        const copy = c > 1 ? Buffer.concat([bytes.subarray(0, 2), comment, bytes.subarray(2)]) : bytes;
        fs.writeFileSync(path.join(dir, c > 1 ? `r${c}_${n}` : n), copy);
      }
    what = `${jpegs.length} race JPEGs × ${COPIES} and one RAW from ${fixtures}`;
  }
  const names = fs.readdirSync(dir).sort();
  const second = names[Math.floor((names.length - 1) / 5)];
  fs.rmSync(path.join(dir, second));
  const base = second.replace(/\.[^.]+$/, '');
  if (jpegs.length && fs.existsSync(raw)) fs.copyFileSync(raw, path.join(dir, `${base}.CR2`));
  else writePhotos(dir, [`${base}.dng`], { size: '3504x2336' });
  return what;
}

// The hero's render requests (those that ask for the frame) as the browser saw them: when sent,
// how long until the first byte and the last, and the answer's size.
const heroRequests = [];
function watchHeroRequests(page) {
  page.on('requestfinished', async (r) => {
    if (!r.url().includes('/api/preview-render') || !(r.postData() || '').includes('"frame"')) return;
    const t = r.timing();
    let bytes = NaN;
    try { bytes = (await r.sizes()).responseBodySize; } catch (_) { /* gone with the page */ }
    heroRequests.push({ at: t.startTime, ttfb: t.responseStart - t.requestStart, request: t.responseEnd, bytes });
  });
}

// One move: the slider's input event, then the time until the hero shows a new picture, decoded,
// and the next frame is painted; with the hero request that brought it.
async function move(page, pos) {
  const seen = heroRequests.length;
  const r = await moveOnly(page, pos);
  await new Promise((res) => setTimeout(res, 30));
  const req = heroRequests[seen] || {};
  return { ...r, request: req.request ?? NaN, ttfb: req.ttfb ?? NaN, bytes: req.bytes ?? NaN };
}

async function moveOnly(page, pos) {
  return page.evaluate((p) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the hero never changed')), 60000);
    const hero = document.getElementById('hero-after');
    const old = hero.src;
    const t0 = performance.now();
    const seen = new MutationObserver(async () => {
      if (!hero.src || hero.src === old) return;
      seen.disconnect();
      const srcAt = performance.now();
      await hero.decode().catch(() => {});
      requestAnimationFrame(() => requestAnimationFrame(() => {
        clearTimeout(timer);
        const done = performance.now();
        resolve({ total: done - t0, decode: done - srcAt, width: hero.naturalWidth });
      }));
    });
    seen.observe(hero, { attributes: true, attributeFilter: ['src'] });
    const el = document.getElementById('s_lum');
    el.value = String(p);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }), pos);
}

const median = (list) => {
  const v = [...list].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

async function series(page, label, stillRunning) {
  const rows = [];
  for (let i = 0; i < MOVES; i++) {
    if (stillRunning && !(await stillRunning())) {
      console.log(`# ${label}: the run ended after ${i} moves`);
      break;
    }
    const r = await move(page, i % 2 ? 30 + i * 4 : 70 - i * 3);
    rows.push(r);
    console.log(`# ${label} move ${i + 1}: ${r.total.toFixed(0)} ms (request ${r.request.toFixed(0)} ms, `
      + `first byte ${r.ttfb.toFixed(0)} ms, ${(r.bytes / 1024).toFixed(0)} KiB; decode+paint ${r.decode.toFixed(0)} ms; `
      + `hero ${r.width} px)`);
    await page.waitForTimeout(LOOK_MS);
  }
  const pick = (k) => median(rows.map((r) => r[k]));
  console.log(`# ${label}: median ${pick('total').toFixed(0)} ms (request ${pick('request').toFixed(0)}, `
    + `decode+paint ${pick('decode').toFixed(0)}, answer ${(pick('bytes') / 1024).toFixed(0)} KiB) over ${rows.length}; `
    + `min ${Math.min(...rows.map((r) => r.total)).toFixed(0)}, max ${Math.max(...rows.map((r) => r.total)).toFixed(0)}`);
  return { median: pick('total'), n: rows.length };
}

async function runStatus(page) {
  return page.evaluate(async () => {
    const st = await api('/api/status');
    return { running: !!st.running, pending: Number(st.counts?.pending) || 0, counts: st.counts };
  });
}

let fake, app, browser;
const folder = path.join(work, 'shoot');
try {
  const what = fillFolder(folder);
  fake = await startFake({ events: [{ id: 7, name: 'Trail des crêtes', date: '2025-04-06' }], eventIds: [7] });
  app = await startApp(fake);
  browser = await openBrowser();
  const page = await openPage(browser.context, app.url);
  watchHeroRequests(page);
  await chooseFolder(page, folder);
  await previewSettled(page);
  // The photographer turns retouching on and opens its details, where "Luminosité" is.
  await page.click('#card-adjust .switch');
  await page.click('#card-adjust [data-more]');
  await previewSettled(page);
  // Warm: every sample photo decoded, detected and levelled once, as after the first look.
  for (let i = 0; i < 2; i++) { await move(page, 50 + i); await previewSettled(page); }
  console.log(`# ${what}; ${fs.readdirSync(folder).length} photos; application and fake service on cores ${CORES}; `
    + `debounce 300 ms; ${LOOK_MS} ms look between moves; hero box ${await page.$eval('#hero', (h) => `${h.clientWidth}x${h.clientHeight}`)} px`);

  const idle = await series(page, 'idle', null);
  await previewSettled(page);
  await screenshot(page, 'latency-idle', '#s3');

  await page.setChecked('#continuous', false);
  await page.setChecked('#dry', true);
  await page.click('#btn-start');
  const startAt = Date.now();
  for (;;) {
    const st = await runStatus(page);
    if (st.running && (st.counts?.developed || 0) + (st.counts?.error_dev || 0) >= 1) break;
    if (Date.now() - startAt > 120000) throw new Error(`the dry run did not start developing: ${JSON.stringify(st)}`);
    await page.waitForTimeout(200);
  }
  const loaded = await series(page, 'during dry run', async () => {
    const st = await runStatus(page);
    return st.running && st.pending > 0;
  });
  const after = await runStatus(page);
  console.log(`# the run after the moves: ${JSON.stringify(after.counts)}, load average ${os.loadavg()[0].toFixed(1)}`);
  await screenshot(page, 'latency-run', '#s3');
  if (page.log.errors.length) console.log(`# page errors: ${page.log.errors.join(' | ')}`);
  try { await page.evaluate(() => api('/api/stop', {})); } catch (_) { /* ended already */ }

  console.log(`slider-to-preview during a dry run median ${loaded.median.toFixed(0)} ms over ${loaded.n}`);
  console.log(`slider-to-preview median ${idle.median.toFixed(0)} ms over ${idle.n}`);
} finally {
  await browser?.close();
  await app?.close();
  await fake?.close();
  fs.rmSync(work, { recursive: true, force: true });
}
