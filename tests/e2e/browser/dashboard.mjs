// Uses the dashboard of a running `quillmoth up` in Debian's headless Chromium, as a
// person does after `quillmoth status` printed its address:
//   1. opens the one-time link (#token=...) and sees the token leave the address bar,
//      no cookie set, and the tab's session kept in sessionStorage;
//   2. sees one card per tunnel, each up with its public address;
//   3. opens a public connection, moves bytes through it, sees its row, closes it with
//      the row's button and sees the connection end (EOF) and the row go;
//   4. asks the test to drop a tunnel (prints "waiting: drop", reads a line) and sees
//      the log pane follow the drop and the reconnection;
//   5. writes a screenshot with a connection open, then loads the page under a foreign
//      host name that resolves to the listener (DNS rebinding) and gets 403;
//   6. opens the same link again in a new tab and gets the page that says it opens
//      nothing any more, with no session.
//
//   node dashboard.mjs --url URL --tunnels NAME=PUBLIC,... --connect NAME=PORT
//                      --drop NAME --screenshot FILE.png [--chromium PATH] [--timeout-ms N]
//
// Prints "step: ..." as it goes and "row-seen-ms: N" (from the connection's first
// byte to its row on the page); exits 0 when every step passed, else 1.
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import { dirname, resolve } from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    tunnels: { type: 'string' },
    connect: { type: 'string' },
    drop: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '30000' },
  },
});

function fail(message) {
  console.error(`dashboard.mjs: ${message}`);
  process.exit(1);
}
for (const name of ['url', 'tunnels', 'connect', 'drop', 'screenshot']) {
  if (!opt[name]) fail(`--${name} is required`);
}
const timeout = Number(opt['timeout-ms']);
const tunnels = Object.fromEntries(opt.tunnels.split(',').map((p) => p.split('=')));
const [connectName, connectPort] = opt.connect.split('=');
const REBIND_HOST = 'rebind.invalid';
const redact = (u) => u.replace(/(token=)[^&#]+/g, '$1<redacted>');
const SESSION_KEY = 'quillmoth-session';
const step = (text) => console.log(`step: ${text}`);

const stdin = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((ok) => stdin.once('line', ok));

// A public client: sends `size` bytes to the echo target and reads them back.
function publicClient(port, size) {
  return new Promise((ok, bad) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const state = { sock, received: 0, ended: false, firstByteAt: 0 };
    sock.on('error', bad);
    sock.on('end', () => { state.ended = true; });
    sock.on('data', (d) => { state.received += d.length; });
    sock.once('connect', () => {
      state.firstByteAt = Date.now();
      sock.write(Buffer.alloc(size, 0x61));
      ok(state);
    });
  });
}

async function until(what, predicate) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function main() {
  const start = new URL(opt.url);
  const browser = await chromium.launch({
    executablePath: opt.chromium,
    timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${REBIND_HOST} 127.0.0.1`],
  });
  try {
    // One browser profile: the second tab below shares its cookies, not its tab storage.
    const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    const errors = [];
    const late = [];  // failures that do not stop the later steps
    page.on('pageerror', (e) => errors.push(e.message));
    // Nothing but the listener may be asked for anything.
    const foreign = [];
    page.on('request', (r) => { if (new URL(r.url()).host !== start.host) foreign.push(r.url()); });

    // 1. The link's token is traded for the tab's session and leaves the address bar.
    await page.goto(opt.url);
    await page.locator('.card').first().waitFor();
    if (page.url() !== `${start.origin}/`) throw new Error(`address after sign-in: ${redact(page.url())}`);
    const cookies = await page.context().cookies();
    if (cookies.length) throw new Error(`cookies set: ${cookies.map((c) => c.name).join(', ')}`);
    const session = await page.evaluate((k) => sessionStorage.getItem(k), SESSION_KEY);
    if (!/^[0-9a-f]{64}$/.test(session || '') || opt.url.includes(session)) throw new Error('no session in the tab');
    step('signed in, token out of the address bar, no cookie, session in the tab');

    // 2. A card per tunnel, up, with its public address.
    for (const [name, address] of Object.entries(tunnels)) {
      const card = page.locator(`.card[data-tunnel="${name}"]`);
      await card.locator('.state', { hasText: /^up$/ }).waitFor();
      const shown = await card.locator('.public code').textContent();
      if (shown !== address) throw new Error(`${name}: public address ${shown}, want ${address}`);
    }
    if ((await page.locator('.card').count()) !== Object.keys(tunnels).length) throw new Error('card count');
    step(`cards: ${Object.keys(tunnels).join(', ')}`);

    // 3. A public connection: its row, its bytes, its Close button.
    const size = 100000;
    const client = await publicClient(Number(connectPort), size);
    // The tunnel's one open connection. The server's channel open names only the
    // target, not the public peer: the row shows none rather than a guess.
    await page.selectOption('#tunnel-filter', connectName);
    const row = page.locator('#rows .grid-row[data-id]');
    await row.waitFor();
    console.log(`row-seen-ms: ${Date.now() - client.firstByteAt}`);
    const shownPeer = await row.locator('div').nth(2).textContent();
    if (shownPeer !== '–') late.push(`the row's public peer is ${shownPeer}, want –`);
    await until('the echo', () => client.received >= size);
    await until('the row\'s byte counts', async () =>
      (await row.locator('div').nth(6).textContent()) === '100 kB' && (await row.locator('div').nth(7).textContent()) === '100 kB');
    step('row with 100 kB each way');
    await row.locator('button.close').click();
    await until('EOF at the public client', () => client.ended);
    await row.waitFor({ state: 'detached' });
    step('closed from the page: EOF at the public client, row gone');
    await page.selectOption('#tunnel-filter', '');

    // 4. A dropped tunnel: the log pane follows the drop and the reconnection.
    const log = page.locator('#log');
    const reconnectsBefore = Number(await page.locator(`.card[data-tunnel="${opt.drop}"] dd`).nth(3).textContent());
    console.log('waiting: drop');
    await nextLine();
    await log.locator('.line', { hasText: `${opt.drop}: client: Retrying in` }).first().waitFor();
    // The card's button cuts the back-off wait short.
    const dropped = page.locator(`.card[data-tunnel="${opt.drop}"]`);
    await dropped.locator('.state', { hasText: /^retrying/ }).waitFor();
    await dropped.locator('button.retry').click();
    await until(`${opt.drop} back up`, async () => {
      const card = page.locator(`.card[data-tunnel="${opt.drop}"]`);
      return (await card.locator('.state').textContent()) === 'up' &&
        Number(await card.locator('dd').nth(3).textContent()) > reconnectsBefore;
    });
    const lines = await log.locator('.line', { hasText: `${opt.drop}: client: ` }).allTextContents();
    step(`log pane followed the drop: ${lines.slice(-3).map((l) => l.replace(/^\S+ /, '')).join(' | ')}`);

    // 5. The page with live data, then the rebinding attempt.
    const keep = await publicClient(Number(connectPort), 4096);
    await page.locator('#rows .grid-row[data-id]').first().waitFor();
    await until('the echo', () => keep.received >= 4096);
    await page.waitForTimeout(1500);  // a few ticks for the rates and the sparklines
    const shot = resolve(opt.screenshot);
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
    keep.sock.destroy();

    const rebound = await page.goto(`http://${REBIND_HOST}:${start.port}/`);
    if (rebound.status() !== 403) throw new Error(`page under ${REBIND_HOST}: status ${rebound.status()}`);
    step(`page under a foreign host name: ${rebound.status()}`);

    // 6. The printed link a second time: it opens nothing, and says what to do.
    const again = await context.newPage();
    await again.goto(opt.url);
    const title = again.locator('#signed-out:not([hidden]) #signed-out-title');
    await title.waitFor();
    const said = await again.locator('#signed-out').textContent();
    if (!/opens nothing/.test(await title.textContent()) || !said.includes('quillmoth status --open')) {
      throw new Error(`second use of the link: ${said}`);
    }
    if (await again.evaluate((k) => sessionStorage.getItem(k), SESSION_KEY)) throw new Error('second use got a session');
    if (again.url().includes('#')) throw new Error(`address after the second use: ${redact(again.url())}`);
    step(`link used again: ${(await title.textContent()).trim()}`);
    if (errors.length) throw new Error(`errors on the page: ${errors.join('; ')}`);
    if (late.length) throw new Error(late.join('; '));
    if (foreign.some((u) => !u.includes(REBIND_HOST))) throw new Error(`requests elsewhere: ${foreign.join(', ')}`);
  } finally {
    await browser.close();
    stdin.close();
  }
}

main().then(() => process.exit(0), (e) => fail(e.stack || e.message));
