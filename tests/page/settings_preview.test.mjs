// Section 3 against the real preview engine: the sample strip and the hero, one debounced burst
// of renders per settings change, before/after and the kept frame, a photo that cannot be
// developed, the histogram, and the settings file written for the agent. Also prints the time
// from a slider's change to the new hero image on screen.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import {
  artefact, chooseFolder, openBrowser, openPage, photoFolder, previewSettled, removeFolder, renderRequests,
  rendersAfter, screenshot, setSlider, startApp, startFake, until,
} from './harness.mjs';

const NAMES = ['p1.jpg', 'p2.jpg', 'p3.dng', 'p4.jpg', 'p5.webp', 'broken:p6.jpg'];

describe('settings and live preview', () => {
  let fake, app, browser, page, folder;

  before(async () => {
    fake = await startFake({ events: [{ id: 3, name: 'Course', date: '2024-05-01' }], eventIds: [3] });
    app = await startApp(fake);
    browser = await openBrowser();
    folder = photoFolder(NAMES);
    page = await openPage(browser.context, app.url);
    await chooseFolder(page, folder);
    await previewSettled(page);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  it('renders every sample photo once, hero first, and marks the one that fails', async () => {
    const sent = renderRequests(page).map((r) => JSON.parse(r.body));
    assert.deepEqual(sent.map((b) => b.name).sort(), NAMES.map((n) => n.replace('broken:', '')).sort());
    assert.equal(sent[0].name, 'p1.jpg');
    assert.deepEqual(sent[0].want, ['after', 'frame']);
    assert.ok(sent.slice(1).every((b) => b.want.length === 1 && b.want[0] === 'after'));
    // Each picture is developed at the size it is shown: the hero at its box, a thumbnail at its
    // width times 1.5 (a portrait photo covering the 3:2 box), in device pixels.
    const [heroSide, thumbSide] = await page.evaluate(() => {
      const h = document.getElementById('hero'), t = document.querySelector('#strip .thumb');
      const dpr = window.devicePixelRatio || 1;
      return [Math.round(Math.max(h.clientWidth, h.clientHeight) * dpr), Math.round(t.clientWidth * 1.5 * dpr)];
    });
    assert.ok(thumbSide < heroSide && heroSide < 900, `hero ${heroSide}, thumbnails ${thumbSide}`);
    assert.deepEqual([sent[0].side, sent[0].hero], [heroSide, true]);
    assert.ok(sent.slice(1).every((b) => b.side === thumbSide && b.hero === false));
    // The 900 x 600 photos arrive at that size, not at 1400 px.
    assert.equal(await page.$eval('#hero-after', (i) => i.naturalWidth), heroSide);
    assert.equal(await page.$eval('#pt_p2_jpg img', (i) => i.naturalWidth), thumbSide);
    // The hero leaves alone; the strip follows one photo at a time, each after the last answer,
    // so a new settings change always finds the processor free for its hero.
    const renders = renderRequests(page);
    const answers = page.log.responses.filter((r) => r.url.includes('/api/preview-render'));
    assert.equal(answers.length, renders.length);
    for (let i = 1; i < renders.length; i++)
      assert.ok(renders[i].at >= answers[i - 1].at, `render ${i} left before render ${i - 1} was answered`);
    // Renders go out uncompressed: compressing base64 JPEG costs more than it saves on loopback.
    const encoding = await page.evaluate(async (body) => {
      const r = await fetch('/api/preview-render', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'x-trevane-token': TOKEN }, body,
      });
      await r.json();
      return [r.status, r.headers.get('content-encoding')];
    }, renders[0].body);
    assert.deepEqual(encoding, [200, null]);
    assert.equal(await page.textContent('#hero-pos'), '1 / 6 · p1.jpg');
    assert.match(await page.getAttribute('#hero-after', 'src'), /^data:image\/jpeg;base64,/);
    assert.equal(await page.textContent('#hero-badge'), 'plein cadre');
    assert.equal(await page.textContent('#hero-details'), 'plein cadre');

    const broken = page.locator('#pt_p6_jpg');
    assert.equal(await broken.evaluate((t) => t.classList.contains('failed')), true);
    assert.match(await broken.getAttribute('title'), /^p6\.jpg — aperçu impossible \(.+\)$/);
    const good = page.locator('#pt_p3_dng');
    assert.equal(await good.evaluate((t) => t.classList.contains('failed')), false);
    assert.match(await good.getAttribute('title'), /^p3\.dng — plein cadre$/);

    await broken.click();
    await page.waitForFunction(() => document.getElementById('hero-hint').textContent.startsWith('aperçu impossible pour cette photo — '));
    assert.equal(await page.getAttribute('#hero-after', 'src'), null);
    await page.click('#pt_p1_jpg');
    await page.waitForFunction(() => document.getElementById('hero-pos').textContent === '1 / 6 · p1.jpg');
  });

  it('the hint says when before and after cannot differ', async () => {
    // Retouching is off and no look is chosen at first.
    await page.click('#mode-compare');
    assert.equal(await page.textContent('#hero-hint'), 'avant = après ici : active la retouche ou une LUT pour voir une différence');
    await page.click('#mode-after');
    assert.equal(await page.textContent('#hero-hint'), 'maintiens = voir le recadrage');
  });

  it('a burst of slider moves sends one render per photo after the pause, with the last value', async () => {
    assert.equal(await page.textContent('#hero-details'), 'plein cadre');
    await rendersAfter(page, () => page.click('#card-adjust .switch'));  // retouching on
    // The exposure change joins the details once retouching is on.
    assert.match(await page.textContent('#hero-details'), /^[+-]\d,\d IL · plein cadre$/);
    assert.equal(await page.getAttribute('#hero-badge', 'title'), await page.textContent('#hero-details'));
    await page.click('#card-adjust [data-more]');
    const heroBefore = await page.getAttribute('#hero-after', 'src');
    const before = renderRequests(page).length;
    // Ten moves 40 ms apart: the pause must swallow all but the last.
    await page.evaluate(() => new Promise((resolve) => {
      const el = document.getElementById('s_warm');
      let p = 55;
      const step = () => {
        el.value = String(p);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        p += 5;
        if (p <= 100) setTimeout(step, 40); else resolve();
      };
      step();
    }));
    assert.equal(renderRequests(page).length, before, 'a render left during the burst');
    await until(() => renderRequests(page).length >= before + 6);
    await previewSettled(page);
    const burst = renderRequests(page).slice(before).map((r) => JSON.parse(r.body));
    assert.equal(burst.length, 6);
    assert.equal(burst[0].name, 'p1.jpg');
    assert.ok(burst.every((b) => b.options.warmth === 1 && b.options.adjust_enabled === true));
    assert.equal(await page.textContent('label[for=s_warm] output'), '+50 %');
    assert.notEqual(await page.getAttribute('#hero-after', 'src'), heroBefore);
    await screenshot(page, 'preview', '#s3');
  });

  it('relative sliders send the default at the middle and their ends at the ends', async () => {
    const cases = [
      // slider, position, field sent, value, label
      ['s_lum', 0, 'target_median', 0.3, '-50 %'],
      ['s_sat', 75, 'saturation', 1.19, '+25 %'],
      ['s_warm', 0, 'warmth', -1, '-50 %'],
      ['s_clar', 100, 'clarity', 0.25, '+50 %'],
    ];
    const [body] = await rendersAfter(page, async () => {
      for (const [id, pos] of cases) await setSlider(page, id, pos);
    });
    for (const [id, pos, field, value, label] of cases) {
      assert.equal(body.options[field], value, `${id} at ${pos}`);
      assert.equal(await page.textContent(`label[for=${id}] output`), label);
    }
    const [middle] = await rendersAfter(page, () => setSlider(page, 's_lum', 50));
    assert.equal(middle.options.target_median, 0.38);
    assert.equal(await page.textContent('label[for=s_lum] output'), 'défaut');
    // Decimals as French writes them, the value sent unchanged.
    const [french] = await rendersAfter(page, async () => {
      await setSlider(page, 'blur_threshold', 1.4);
      await setSlider(page, 'straighten_max_deg', 4.5);
    });
    assert.equal(french.options.blur_threshold, 1.4);
    assert.equal(french.options.straighten_max_deg, 4.5);
    assert.equal(await page.textContent('label[for=blur_threshold] output'), '1,4');
    assert.equal(await page.textContent('label[for=straighten_max_deg] output'), '4,5°');
  });

  it('before/after shows the untouched picture under a draggable divider; pressing shows the frame', async () => {
    await page.click('#mode-compare');
    await page.waitForSelector('#hero-before-wrap:not([hidden])');
    await page.waitForFunction(() => (document.getElementById('hero-before').getAttribute('src') || '').startsWith('data:image/jpeg'));
    assert.equal(await page.isVisible('#hero-divider'), true);
    assert.equal(await page.textContent('#tag-before'), 'Avant');
    assert.equal(await page.textContent('#tag-after'), 'Après');
    assert.equal(await page.textContent('#hero-hint'), 'glisse la ligne pour comparer avant / après · maintiens = recadrage');
    const sent = renderRequests(page).map((r) => JSON.parse(r.body)).pop();
    assert.deepEqual(sent.want, ['after', 'before', 'frame']);
    assert.notEqual(await page.getAttribute('#hero-before', 'src'), await page.getAttribute('#hero-after', 'src'));

    const box = await page.locator('#hero').boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.6);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.6);
    await page.mouse.up();
    const clip = await page.$eval('#hero-before-wrap', (e) => e.style.clipPath);
    assert.match(clip, /^inset\(0(px)? 70%/);
    await screenshot(page, 'preview-compare', '#s3');

    await page.click('#mode-after');
    const after = await page.getAttribute('#hero-after', 'src');
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.6);
    await page.mouse.down();
    const pressed = await page.getAttribute('#hero-after', 'src');
    assert.notEqual(pressed, after);
    assert.match(pressed, /^data:image\/jpeg;base64,/);
    await page.mouse.up();
    assert.equal(await page.getAttribute('#hero-after', 'src'), after);
  });

  it('the histogram draws the hero and the chevrons walk the strip', async () => {
    await page.click('#hero-hist');
    await page.waitForFunction(() => {
      const c = document.getElementById('hist');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
      return false;
    });
    assert.equal(await page.evaluate(() => document.getElementById('hero-hist').classList.contains('on')), true);
    await screenshot(page, 'preview-histogram', '#s3');
    await page.click('#hero-hist');
    await page.hover('#hero');
    await page.click('#hero-prev');
    assert.equal(await page.textContent('#hero-pos'), '6 / 6 · p6.jpg');
    await page.click('#hero-next');
    await page.click('#hero-next');
    assert.equal(await page.textContent('#hero-pos'), '2 / 6 · p2.jpg');
    await page.click('#hero-prev');
  });

  it('full screen shows the photo at the size of the window, and Escape brings it back', async () => {
    const viewport = page.viewportSize();
    // Scrolled down first: a card's entrance animation must not trap the full-screen layer.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    const small = await page.$eval('#hero-after', (i) => i.naturalWidth);
    const sentBefore = renderRequests(page).length;
    await page.click('#hero-fs');
    // The larger box asks for a larger hero (the 900 px photo whole), which replaces the small one.
    await until(() => renderRequests(page).length > sentBefore, { what: 'the full-screen hero render' });
    const big = JSON.parse(renderRequests(page)[sentBefore].body);
    assert.deepEqual([big.name, big.hero], ['p1.jpg', true]);
    assert.ok(big.side > small, `full screen asked ${big.side} px, the card had ${small}`);
    await page.waitForFunction(() => document.getElementById('hero-after').naturalWidth === 900);
    const box = await page.locator('#hero').boundingBox();
    assert.ok(box.width >= viewport.width - 60 && box.height >= viewport.height - 160,
      `hero at ${box.width} x ${box.height} in a ${viewport.width} x ${viewport.height} window`);
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 1);
    const img = await page.locator('#hero-after').boundingBox();
    assert.ok(img.width >= box.width - 4 && img.height >= box.height - 4);
    await screenshot(page, 'preview-fullscreen');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('studio').classList.contains('fs')), false);
    const back = await page.locator('#hero').boundingBox();
    assert.ok(back.width < viewport.width - 100, 'the hero is back in its card');
  });

  it('keeping the settings writes the file the agent reads, and a reload brings them back', async () => {
    await rendersAfter(page, async () => {
      await setSlider(page, 's_lum', 100);
      await setSlider(page, 'crop_margin', 0.2);
    });
    await page.click('#btn-save');
    await page.waitForFunction(() => document.getElementById('save-msg').textContent !== '');
    assert.equal(await page.textContent('#save-msg'), '✓ Gardés — ils reviendront à la prochaine ouverture.');
    const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
    assert.equal(saved.target_median, 0.5);
    assert.equal(saved.crop_margin, 0.2);
    assert.equal(saved.adjust_enabled, true);
    assert.equal(saved.crop_lead_room > 0, await page.isChecked('#crop_lead'));
    assert.equal(saved.lut_path, null);

    await page.reload();
    await previewSettled(page);
    assert.equal(await page.inputValue('#s_lum'), '100');
    assert.equal(await page.isChecked('#adjust_enabled'), true);
    assert.equal(await page.inputValue('#crop_margin'), '0.2');
    // Sent again exactly as saved.
    const body = JSON.parse(renderRequests(page).pop().body);
    assert.equal(body.options.target_median, 0.5);
    assert.equal(body.options.max_gain, saved.max_gain);
    assert.equal(body.options.crop_margin, 0.2);

    page.answer = () => true;
    await rendersAfter(page, () => page.click('#btn-reset'));
    assert.equal(await page.inputValue('#s_lum'), '50');
    assert.equal(await page.isChecked('#adjust_enabled'), false);
    // Reset is for the page only: the file keeps the saved settings.
    assert.equal(JSON.parse(fs.readFileSync(app.settingsFile, 'utf8')).target_median, 0.5);
  });

  it('measures the slider-to-hero latency with warm caches (printed, not asserted)', {
    skip: process.env.PAGE_SANITIZED ? 'sanitizer build: timings mean nothing here' : false,
  }, async () => {
    await rendersAfter(page, () => page.click('#card-adjust .switch'));
    const times = [], requests = [];
    for (let i = 0; i < 10; i++) {
      const ms = await page.evaluate((pos) => new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error('the hero never changed')), 30000);
        const hero = document.getElementById('hero-after');
        const old = hero.src;
        const t0 = performance.now();
        const seen = new MutationObserver(async () => {
          if (hero.src === old) return;
          seen.disconnect();
          await hero.decode().catch(() => {});
          const request = performance.getEntriesByType('resource')
            .filter((e) => e.name.includes('/api/preview-render')).pop();
          requestAnimationFrame(() => resolve([performance.now() - t0, request ? request.duration : NaN]));
        });
        seen.observe(hero, { attributes: true, attributeFilter: ['src'] });
        const el = document.getElementById('s_warm');
        el.value = String(pos);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }), 30 + (i % 2) * 40);
      times.push(ms[0]);
      requests.push(ms[1]);
      await previewSettled(page);
    }
    const median = (list) => {
      const v = [...list].sort((a, b) => a - b);
      return (v[4] + v[5]) / 2;
    };
    times.sort((a, b) => a - b);
    const figure = `slider change to new hero image: median ${median(times).toFixed(0)} ms over 10 `
      + `(min ${times[0].toFixed(0)}, max ${times[9].toFixed(0)}; includes the 300 ms pause and the `
      + `hero's render request, median ${median(requests).toFixed(0)} ms; `
      + `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores)`;
    console.log(`# ${figure}`);
    fs.writeFileSync(artefact('page-latency.txt'), figure + '\n');
    assert.deepEqual(page.log.errors, []);
  });
});
