// A tunnel card whose target refuses its dials, in Debian's headless Chromium, against
// dashboard_fake_api.py --target-failing:
//   1. the card of "web" (up) is marked as failing: its warning names the reason, the
//      time it began, the number of failed dials and the last error; the other cards
//      carry no warning;
//   2. a screenshot of the cards is written;
//   3. the stand-in API sends the recovery (a tunnel event) and the warning goes.
//
//   node target_health.mjs --url URL --screenshot FILE.png [--chromium PATH]
//
// Prints "step: ..." as it goes; exits 0 when every check passed, else 1.
import { mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '30000' },
  },
});
for (const name of ['url', 'screenshot']) {
  if (!opt[name]) {
    console.error(`target_health.mjs: --${name} is required`);
    process.exit(1);
  }
}
const timeout = Number(opt['timeout-ms']);
const step = (text) => console.log(`step: ${text}`);
const SESSION = 'fake-session';  // what the stand-in API trades every link for

async function main() {
  const browser = await chromium.launch({ executablePath: opt.chromium, timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const problems = [];
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.setDefaultTimeout(timeout);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(opt.url);
    const web = page.locator('.card[data-tunnel="web"]');
    await page.locator('.card.target-failing[data-tunnel="web"]').waitFor();

    const warning = (await web.locator('.health').innerText()).replace(/\s+/g, ' ').trim();
    if (!/^\u26a0 Target refusing since \d{1,2}:\d\d:\d\d \u00b7 12 failed dials dial tcp localhost:8080: connect: Connection refused$/.test(warning)) {
      problems.push(`warning of web: ${JSON.stringify(warning)}`);
    }
    if (await web.locator('.state').textContent() !== 'up') problems.push('web is not shown up');
    const marked = await page.locator('.card.target-failing').evaluateAll((cards) => cards.map((c) => c.dataset.tunnel));
    if (marked.join() !== 'web') problems.push(`cards marked failing: ${marked.join()}`);
    const shown = await page.locator('.card .health:not([hidden])').count();
    if (shown !== 1) problems.push(`${shown} warnings shown`);
    // The warning stands out: the card's stripe is the failure colour, not the up one.
    const stripe = await web.evaluate((c) => getComputedStyle(c).borderLeftColor);
    const upStripe = await page.locator('.card.up:not(.target-failing)').first()
      .evaluate((c) => getComputedStyle(c).borderLeftColor).catch(() => null);
    if (upStripe !== null && stripe === upStripe) problems.push(`the failing card's stripe is the up colour ${stripe}`);
    step(`web warns: ${warning}`);

    const shot = resolve(opt.screenshot);
    mkdirSync(dirname(shot), { recursive: true });
    await page.locator('#cards').screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);

    const res = await fetch(new URL('/test/target-recovered', opt.url), {
      method: 'POST', headers: { Authorization: `Bearer ${SESSION}` } });
    if (res.status !== 204) throw new Error(`the stand-in API answered ${res.status} to the recovery`);
    await page.locator('.card.target-failing').waitFor({ state: 'detached' });
    if (await web.locator('.health').isVisible()) problems.push('the warning stays after the recovery');
    step('the warning went with the recovery');
    if (errors.length) problems.push(`errors on the page: ${errors.join('; ')}`);
  } finally {
    await browser.close();
  }
  if (problems.length) throw new Error(problems.join('\n'));
}

main().then(() => process.exit(0), (e) => {
  console.error(`target_health.mjs: ${e.stack || e.message}`);
  process.exit(1);
});
