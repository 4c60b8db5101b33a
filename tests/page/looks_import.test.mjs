// Importing a look through the desktop's file dialog (a stand-in zenity answers with the paths
// the test queues): a look saved the way Windows editors save it is imported, not refused; a
// refused file says why in red, and the good import or the look chosen next replaces that.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  chooseFolder, openBrowser, openPage, photoFolder, previewSettled, removeFolder, screenshot, startApp,
  startFake, tempDir,
} from './harness.mjs';

// A zenity that answers each dialog with the next line of its queue.
function answeringDialog() {
  const dir = tempDir('zenity');
  const queue = path.join(dir, 'answers.txt');
  fs.writeFileSync(queue, '');
  fs.writeFileSync(path.join(dir, 'zenity'),
    `#!/bin/sh\nfirst=$(head -n 1 '${queue}')\nsed -i 1d '${queue}'\n[ -n "$first" ] || exit 1\nprintf '%s\\n' "$first"\n`,
    { mode: 0o755 });
  return { dir, answer: (p) => fs.appendFileSync(queue, `${p}\n`), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Written as a Windows editor saves it: a byte-order mark first, Windows line ends, a comment
// closing the size line.
function warmCube(size) {
  const lines = ['\ufeffTITLE "Chaud"', `LUT_3D_SIZE ${size} # grille`];
  for (let b = 0; b < size; b++) for (let g = 0; g < size; g++) for (let r = 0; r < size; r++)
    lines.push([r, g, b].map((v) => (Math.min(1, v / (size - 1) * 1.1)).toFixed(6)).join(' '));
  return lines.join('\r\n') + '\r\n';
}

async function importLook(page) {
  await page.click('#btn-lut-import');
  await page.waitForFunction(() => document.getElementById('lut-msg').textContent !== 'sélection du fichier…');
  return page.evaluate(() => {
    const m = document.getElementById('lut-msg');
    return { text: m.textContent, err: m.classList.contains('err'), ok: m.classList.contains('ok'), lut: document.getElementById('lut').value };
  });
}

describe('look import', () => {
  let fake, app, browser, page, folder, dialog, files;

  before(async () => {
    dialog = answeringDialog();
    files = tempDir('looks');
    fs.writeFileSync(path.join(files, 'abime.cube'), 'LUT_3D_SIZE 2\n0 0 0\n');
    fs.writeFileSync(path.join(files, 'Chaud.cube'), warmCube(4));
    fake = await startFake({ events: [], eventIds: [1] });
    app = await startApp(fake, { PATH: `${dialog.dir}:${process.env.PATH}` });
    browser = await openBrowser();
    folder = photoFolder(['p1.jpg']);
    page = await openPage(browser.context, app.url);
    await chooseFolder(page, folder);
    await previewSettled(page);
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await fake?.close();
    dialog?.remove();
    if (files) fs.rmSync(files, { recursive: true, force: true });
    if (folder) removeFolder(folder);
  });

  it('replaces a refusal by the good import that follows', async () => {
    dialog.answer(path.join(files, 'abime.cube'));
    const refused = await importLook(page);
    assert.match(refused.text, /^Import impossible : /);
    assert.equal(refused.err, true);
    await page.$eval('#card-look', (c) => c.scrollIntoView({ block: 'center' }));
    await screenshot(page, 'look-import-refused');

    dialog.answer(path.join(files, 'Chaud.cube'));
    const imported = await importLook(page);
    assert.deepEqual(imported, { text: 'Filtre « Chaud.cube » importé et sélectionné.', err: false, ok: true, lut: 'Chaud.cube' });
    await previewSettled(page);
    // Nothing comes back to say otherwise once the preview has followed.
    assert.equal(await page.textContent('#lut-msg'), 'Filtre « Chaud.cube » importé et sélectionné.');
    assert.equal(await page.$eval('#lut-msg', (m) => m.classList.contains('err')), false);
    await page.$eval('#card-look', (c) => c.scrollIntoView({ block: 'center' }));
    await screenshot(page, 'look-import-done');
    assert.deepEqual(page.log.errors, []);
  });

  it('a cancelled dialog leaves no earlier refusal in red', async () => {
    dialog.answer(path.join(files, 'abime.cube'));
    assert.equal((await importLook(page)).err, true);
    const cancelled = await importLook(page);  // empty queue: the dialog is closed without a choice
    assert.deepEqual([cancelled.text, cancelled.err], ['annulé.', false]);
    // Refused again, then another choice in the list (no look): the refusal goes with it.
    dialog.answer(path.join(files, 'abime.cube'));
    assert.equal((await importLook(page)).err, true);
    await page.selectOption('#lut', '');
    assert.equal(await page.textContent('#lut-msg'), '');
  });
});
