// Uses the Requests view of a running `quillmoth up` in Debian's headless Chromium:
//   1. opens the page, goes to the Requests tab and switches inspection on for a tunnel;
//   2. sends a webhook-like JSON POST with curl through the tunnel and sees its row;
//   3. opens its detail (the JSON body pretty-printed), edits the body and replays it,
//      and sees the replay's row with the target's answer;
//   4. downloads the HAR and reads it; writes a screenshot of the view with live data;
//   5. takes 10,000 exchanges from the stream and draws only the rows in sight.
//
//   node requests.mjs --url URL --tunnel NAME --port PUBLIC_PORT --screenshot FILE.png
//                     [--chromium PATH] [--timeout-ms N]
//
// Prints "step: ..." as it goes and "row-seen-ms: N" (from curl's end to the row on the
// page); exits 0 when every step passed, else 1.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    tunnel: { type: 'string' },
    port: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '30000' },
  },
});

function fail(message) {
  console.error(`requests.mjs: ${message}`);
  process.exit(1);
}
for (const name of ['url', 'tunnel', 'port', 'screenshot']) {
  if (!opt[name]) fail(`--${name} is required`);
}
const timeout = Number(opt['timeout-ms']);
const step = (text) => console.log(`step: ${text}`);
const base = `http://127.0.0.1:${opt.port}`;
const curl = (...args) => execFileSync('curl', ['-sS', '--max-time', '20', ...args]).toString();

async function main() {
  const browser = await chromium.launch({
    executablePath: opt.chromium,
    timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
    page.setDefaultTimeout(timeout);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    // 1. The tab and the switch.
    await page.goto(opt.url);
    await page.click('#tab-requests');
    const toggle = page.locator(`#rq-switches input[data-tunnel="${opt.tunnel}"]`);
    await toggle.waitFor();
    if (await toggle.isChecked()) throw new Error('inspection was on before the switch');
    await toggle.check();
    await page.waitForFunction((name) => {
      const box = document.querySelector(`#rq-switches input[data-tunnel="${name}"]`);
      return box && box.checked && !box.disabled;
    }, opt.tunnel);
    step(`inspection on for ${opt.tunnel}`);

    // 2. A webhook through the tunnel: its row.
    const hook = '{"event":"invoice.paid","data":{"id":"in_1","amount":4200}}';
    curl('-H', 'Content-Type: application/json', '-H', 'X-Signature: t=1,v1=abc', '--data', hook, `${base}/webhooks/billing`);
    const sent = Date.now();
    const row = page.locator('#rq-rows .rq-row[data-id]', { hasText: '/webhooks/billing' });
    await row.first().waitFor();
    console.log(`row-seen-ms: ${Date.now() - sent}`);
    await page.locator('#rq-rows .rq-row[data-id]', { hasText: '/webhooks/billing' }).locator('.st', { hasText: '201' }).first().waitFor();
    step('row of the webhook with status 201');

    // 3. Its detail, then edit and replay.
    await row.first().click();
    const detail = page.locator('#rq-detail');
    const pretty = detail.locator('.rq-body.json').first();
    await pretty.waitFor();
    const shown = await pretty.textContent();
    if (!shown.includes('\n  "event": "invoice.paid",')) throw new Error(`request body not pretty JSON: ${shown}`);
    if (!(await detail.textContent()).includes('X-Signature')) throw new Error('request headers missing');
    step('detail with the pretty JSON body');
    await detail.locator('button', { hasText: 'Edit and replay' }).click();
    const edited = '{"event":"invoice.refunded"}';
    await page.fill('#rq-edit-body', edited);
    await page.click('#rq-edit-send');
    const replayRow = page.locator('#rq-rows .rq-row[data-id]', { hasText: '\u21bb' });
    await replayRow.first().waitFor();
    await page.waitForFunction(() => (document.querySelector('#rq-detail .meta') || {}).textContent?.includes('replay of'));
    const answer = await detail.locator('.rq-body').nth(1).textContent();
    if (!answer.includes(`"size": ${edited.length}`)) throw new Error(`the replay's answer: ${answer}`);
    step('edited replay: new row, the target answered for the new body');

    // 4. The HAR, then more traffic and the screenshot.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#rq-har')]);
    const har = JSON.parse(readFileSync(await download.path(), 'utf8'));
    const urls = har.log.entries.map((e) => e.request.url);
    if (har.log.version !== '1.2' || !urls.some((u) => u.endsWith('/webhooks/billing'))) throw new Error(`HAR: ${urls}`);
    step(`HAR downloaded: ${har.log.entries.length} entries`);
    for (const path of ['/', '/api/items?page=2', '/missing', '/error', '/assets/app.js']) curl('-o', '/dev/null', `${base}${path}`);
    curl('-X', 'PUT', '-H', 'Content-Type: application/json', '--data', '{"name":"moth"}', `${base}/api/items/7`);
    await page.locator('#rq-rows .rq-row[data-id]', { hasText: '/api/items/7' }).waitFor();
    await replayRow.first().click();
    await page.waitForTimeout(300);
    const shot = resolve(opt.screenshot);
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);

    // 5. Ten thousand exchanges as the stream brings them: only the rows in sight are
    // drawn, and the oldest is reached by scrolling.
    const began = Date.now();
    await page.evaluate(() => {
      const at = new Date().toISOString();
      for (let i = 0; i < 10000; i++) {
        const r = { id: String(100000 + i), tunnel: 'web', started: at, method: 'GET', host: 'bulk.example',
          path: `/bulk/${i}`, status: 200, reason: 'OK', duration_ms: 1, response_size: 10, note: '', replay_of: null };
        document.dispatchEvent(new CustomEvent('qm:request', { detail: JSON.stringify(r) }));
      }
    });
    await page.waitForFunction(() => document.querySelector('#rq-count').textContent.startsWith('10000 requests'));
    console.log(`bulk-ms: ${Date.now() - began}`);
    const inDocument = await page.locator('#rq-rows .rq-row').count();
    if (inDocument > 60) throw new Error(`${inDocument} rows in the document for 10000`);
    await page.locator('#rq-viewport').evaluate((vp) => { vp.scrollTop = vp.scrollHeight; });
    await page.locator('#rq-rows .rq-row', { hasText: '/bulk/0' }).first().waitFor();
    step(`10000 exchanges, ${inDocument} rows in the document, the oldest reached`);
    if (errors.length) throw new Error(`errors on the page: ${errors.join('; ')}`);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => fail(e.stack || e.message));
