// The dashboard page with 10,000 open connections, in Debian's headless Chromium,
// against dashboard_fake_api.py (which knows each connection's values): only the rows in
// sight are in the document, and sorting, filtering, scrolling, a live opening and a
// close from a row's button all work over the whole list.
//
//   node dashboard_many.mjs --url URL --count N --screenshot FILE.png [--chromium PATH]
//
// Prints "step: ..." as it goes; exits 0 when every step passed, else 1.
import { mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    count: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '60000' },
  },
});
for (const name of ['url', 'count', 'screenshot']) {
  if (!opt[name]) {
    console.error(`dashboard_many.mjs: --${name} is required`);
    process.exit(1);
  }
}
const n = Number(opt.count);
const timeout = Number(opt['timeout-ms']);
const step = (text) => console.log(`step: ${text}`);

function expect(what, got, want) {
  if (got !== want) throw new Error(`${what}: ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function main() {
  const browser = await chromium.launch({ executablePath: opt.chromium, timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    page.setDefaultTimeout(timeout);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(opt.url);
    const count = page.locator('#conn-count');
    const rows = page.locator('#rows .grid-row[data-id]');
    const firstId = () => rows.first().getAttribute('data-id');
    // The whole list, and the one opened a second after the page subscribed, on top.
    await page.waitForFunction((t) => document.getElementById('conn-count').textContent === t, `${n + 1} open`);
    await page.waitForFunction((id) => document.querySelector('#rows .grid-row')?.dataset.id === id, String(n + 1));
    const inDocument = await rows.count();
    if (inDocument > 80) throw new Error(`${inDocument} rows in the document for ${n + 1} connections`);
    step(`${n + 1} connections, ${inDocument} rows in the document`);

    // The cards: state colours by class, the retry button where a tunnel waits.
    expect('cards', await page.locator('.card').count(), 3);
    expect('web', await page.locator('.card[data-tunnel="web"]').getAttribute('class'), 'card up');
    expect('api', await page.locator('.card[data-tunnel="api"]').getAttribute('class'), 'card retrying');
    expect('db', await page.locator('.card[data-tunnel="db"]').getAttribute('class'), 'card connecting');
    await page.locator('.card[data-tunnel="api"] button.retry').waitFor();
    // Why the session that was up ended, since when, and the last attempt's error.
    const problem = await page.locator('.card[data-tunnel="api"] .problem').textContent();
    expect('api problem', /^Reconnecting since \d\d:\d\d:\d\d: no reply to keep-alive within 10s \(last attempt: .*refused\)$/.test(problem), true);
    expect('db copy button', await page.locator('.card[data-tunnel="db"] button.copy').isDisabled(), true);

    // Scrolling to the end draws the oldest connection.
    await page.locator('#viewport').evaluate((v) => { v.scrollTop = v.scrollHeight; });
    await page.locator('#rows .grid-row[data-id="1"]').waitFor();
    expect('rows after scrolling', (await rows.count()) <= inDocument + 1, true);
    await page.locator('#viewport').evaluate((v) => { v.scrollTop = 0; });
    step('scrolled to the oldest and back');

    // Sorting by bytes to the public peer: largest first, then smallest first.
    const out = page.locator('#conn-head [data-key="bytes_to_public"]');
    await out.click();
    expect('largest out first', await firstId(), String(n + 1));
    await out.click();
    expect('smallest out first', await firstId(), '1');
    await page.locator('#conn-head [data-key="peer"]').click();
    expect('lowest address first', await firstId(), '1');
    step('sorted by bytes both ways and by address');

    // Filters: by address text, by tunnel.
    await page.fill('#text-filter', '198.18.7.');
    await page.waitForFunction(() => document.getElementById('conn-count').textContent.startsWith('250 of'));
    await page.fill('#text-filter', '');
    await page.selectOption('#tunnel-filter', 'api');
    await page.waitForFunction(() => document.getElementById('conn-count').textContent.startsWith(`1000 of`));
    await page.selectOption('#tunnel-filter', '');
    step('filtered by address and by tunnel');

    // Closing from the row's button.
    await page.locator('#conn-head [data-key="opened"]').click();
    expect('newest first', await firstId(), String(n + 1));
    await rows.first().locator('button.close').click();
    await page.locator(`#rows .grid-row[data-id="${n + 1}"]`).waitFor({ state: 'detached' });
    await page.waitForFunction((t) => document.getElementById('conn-count').textContent === t, `${n} open`);
    step('closed the newest from its row');

    const shot = resolve(opt.screenshot);
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);
    if (errors.length) throw new Error(`errors on the page: ${errors.join('; ')}`);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`dashboard_many.mjs: ${e.stack || e.message}`);
  process.exit(1);
});
