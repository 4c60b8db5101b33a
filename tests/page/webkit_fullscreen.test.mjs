// Full screen in WebKitGTK, the native window's engine: the preview's photo fills the view, and
// the live view's layer is not trapped inside its card.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { photoFolder, removeFolder, startApp, startFake } from './harness.mjs';
import { openWebKit, webkitMissing } from './webkit.mjs';

const missing = webkitMissing();

describe('full screen in WebKitGTK', { skip: missing || false }, () => {
  let fake, app, wk, folder;

  before(async () => {
    fake = await startFake({ events: [], eventIds: [1] });
    app = await startApp(fake);
    folder = photoFolder(['wk1.jpg', 'wk2.jpg']);
    wk = await openWebKit();
    await wk.goto(app.url);
  });
  after(async () => {
    await wk?.close();
    await app?.close();
    await fake?.close();
    if (folder) removeFolder(folder);
  });

  const until = `async function until(f, what) {
    for (let i = 0; i < 1200; i++) { if (f()) return; await new Promise((r) => setTimeout(r, 100)); }
    throw new Error('timed out waiting for ' + what);
  }`;

  it('shows the preview at the size of the view', async () => {
    const r = await wk.exec(`${until}
      await until(() => document.getElementById('watch'), 'the page');
      const watch = document.getElementById('watch');
      watch.value = arguments[0];
      watch.dispatchEvent(new Event('change', { bubbles: true }));
      await until(() => document.getElementById('hero-after').naturalWidth > 0, 'the preview');
      window.scrollTo(0, document.body.scrollHeight);
      document.getElementById('hero-fs').click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const b = document.getElementById('hero').getBoundingClientRect();
      return { w: innerWidth, h: innerHeight, x: b.x, y: b.y, bw: b.width, bh: b.height };`, folder);
    assert.equal(r.error, undefined, r.error);
    assert.ok(r.x >= 0 && r.y >= 0 && r.bw >= r.w - 60 && r.bh >= r.h - 120, JSON.stringify(r));
  });

  it('lays the live view over the whole view', async () => {
    // Read in the same task as the change: the page's next status poll hides the live view
    // again, since no run is going.
    const r = await wk.exec(`
      const live = document.getElementById('live');
      const stage = document.getElementById('live-stage');
      live.hidden = false;
      stage.classList.add('fs');
      const b = stage.getBoundingClientRect();
      stage.classList.remove('fs');
      live.hidden = true;
      return { w: innerWidth, h: innerHeight, x: b.x, y: b.y, bw: b.width, bh: b.height };`);
    assert.equal(r.error, undefined, r.error);
    assert.deepEqual([r.x, r.y, r.bw, r.bh].map(Math.round), [0, 0, r.w, r.h], JSON.stringify(r));
  });
});
