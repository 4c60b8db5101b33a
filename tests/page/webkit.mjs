// The page in WebKitGTK, the engine of the native window: WebKitWebDriver drives WebKitGTK's
// MiniBrowser on a private virtual X display. Only what differs between engines is checked
// here; the Playwright tests cover the rest in Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { freePort, stop, tempDir } from './harness.mjs';

const DRIVER = '/usr/bin/WebKitWebDriver';
const BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// Why WebKitGTK cannot be driven here; empty when it can.
export function webkitMissing() {
  for (const f of [DRIVER, BROWSER]) if (!fs.existsSync(f)) return `${f} not found (run scripts/setup)`;
  const xvfb = process.env.PATH.split(':').some((d) => fs.existsSync(`${d}/Xvfb`));
  return xvfb ? '' : 'Xvfb not found (run scripts/setup)';
}

async function startDisplay() {
  const dir = tempDir('xvfb');
  const file = `${dir}/display`;
  const fd = fs.openSync(file, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fd] });
  for (let i = 0; i < 100 && !fs.readFileSync(file, 'utf8').trim(); i++) await new Promise((r) => setTimeout(r, 50));
  fs.closeSync(fd);
  const display = fs.readFileSync(file, 'utf8').trim();
  fs.rmSync(dir, { recursive: true, force: true });
  if (!display) throw new Error('Xvfb did not start');
  return { display: `:${display}`, close: () => stop(xvfb) };
}

// One MiniBrowser session; `exec` runs a script in the page (async: it is given a `done`).
export async function openWebKit({ width = 1180, height = 940 } = {}) {
  const x = await startDisplay();
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const r = await fetch(base + path, {
      method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let session;
  for (let i = 0; i < 100 && !session; i++) {
    try {
      session = await call('POST', '/session', { capabilities: { alwaysMatch: {
        'webkitgtk:browserOptions': { binary: BROWSER, args: ['--automation'] } } } });
    } catch (_) { await new Promise((r) => setTimeout(r, 100)); }
  }
  if (!session) throw new Error('WebKitWebDriver did not answer');
  const id = session.sessionId;
  await call('POST', `/session/${id}/window/rect`, { width, height });
  return {
    goto: (url) => call('POST', `/session/${id}/url`, { url }),
    exec: (script, ...args) => call('POST', `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${script} })().then(done, (e) => done({ error: String(e) }));`,
      args,
    }),
    async close() {
      await call('DELETE', `/session/${id}`).catch(() => {});
      await stop(driver);
      await x.close();
    },
  };
}
