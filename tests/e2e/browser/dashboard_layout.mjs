// The dashboard page at a phone's, a tablet's, a laptop's and a wide desktop's width,
// in Debian's headless Chromium, against dashboard_fake_api.py --long (tunnels with
// long names, addresses and errors). At each width:
//   - the page does not scroll sideways (the document is no wider than the window);
//   - nothing in a tunnel card (badge, address, Copy button, figures) reaches out of
//     its card, and no two cards overlap;
//   - the header and the toolbars keep their contents inside;
// and a screenshot is written. Then the Reload button, against a failed reload: the
// page says it failed (never "Reloaded") and lists each tunnel's outcome.
//
//   node dashboard_layout.mjs --url URL --screens DIR [--chromium PATH]
//
// Prints "screenshot: FILE" per width and "step: ..." as it goes; exits 0 when every
// check passed, else 1 with every overflow found.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    screens: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '30000' },
  },
});
for (const name of ['url', 'screens']) {
  if (!opt[name]) {
    console.error(`dashboard_layout.mjs: --${name} is required`);
    process.exit(1);
  }
}
const timeout = Number(opt['timeout-ms']);
const WIDTHS = [390, 820, 1400, 1920];

// Runs in the page: every way the layout spills, as texts.
function overflows() {
  const found = [];
  const doc = document.documentElement;
  if (doc.scrollWidth > doc.clientWidth) found.push(`page scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
  const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
    inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
  const name = (e) => e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '');
  const boxes = [...document.querySelectorAll('.card'), document.querySelector('header.top'),
    ...document.querySelectorAll('.toolbar'), document.querySelector('nav.tabs')];
  for (const box of boxes) {
    const outer = box.getBoundingClientRect();
    for (const e of box.querySelectorAll('*')) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;  // not shown
      if (!inside(r, outer)) {
        found.push(`${name(e)} "${(e.textContent || '').slice(0, 30)}" out of ${name(box)}` +
          ` ${box.dataset.tunnel || ''}: [${r.left.toFixed(0)}..${r.right.toFixed(0)}] in [${outer.left.toFixed(0)}..${outer.right.toFixed(0)}]`);
      }
    }
  }
  const cards = [...document.querySelectorAll('.card')].map((c) => c.getBoundingClientRect());
  for (let i = 0; i < cards.length; i++) {
    for (let j = i + 1; j < cards.length; j++) {
      const a = cards[i]; const b = cards[j];
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
        found.push(`cards ${i} and ${j} overlap`);
      }
    }
  }
  return found;
}

async function main() {
  const browser = await chromium.launch({ executablePath: opt.chromium, timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const problems = [];
  try {
    const page = await browser.newPage({ viewport: { width: WIDTHS[0], height: 900 } });
    page.setDefaultTimeout(timeout);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(opt.url);
    await page.locator('.card').first().waitFor();
    await page.locator('#rows .grid-row[data-id]').first().waitFor();
    step('signed in, cards and rows drawn');
    mkdirSync(resolve(opt.screens), { recursive: true });
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(300);  // a frame or two for the new layout
      for (const p of await page.evaluate(overflows)) problems.push(`${width}px: ${p}`);
      const shot = resolve(opt.screens, `dash-${width}.png`);
      await page.screenshot({ path: shot, fullPage: true });
      console.log(`screenshot: ${shot}`);
    }

    // A failed reload shows as a failure, with each tunnel's outcome.
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.locator('#reload-btn').click();
    await page.locator('#reload-report:not([hidden])').waitFor();
    const header = await page.locator('#reload').textContent();
    const toastText = await page.locator('#toast').textContent();
    const outcomes = await page.locator('#reload-tunnels li').allTextContents();
    const failedItems = await page.locator('#reload-tunnels li.failed').allTextContents();
    if (!/^Reload failed/.test(header)) problems.push(`reload header: ${header}`);
    if (/Reloaded/.test(toastText) || !/failed/.test(toastText)) problems.push(`reload toast: ${toastText}`);
    if (outcomes.length !== 2 || failedItems.length !== 1 || !/^db: added .* failed: proxy refused/.test(failedItems[0])) {
      problems.push(`reload outcomes: ${JSON.stringify(outcomes)}, failed: ${JSON.stringify(failedItems)}`);
    }
    step(`failed reload shown: ${header} | ${outcomes.join(' | ')}`);
    const shot = resolve(opt.screens, 'dash-reload-failed.png');
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);
    // The status the page fetches now and then carries the same reload: it stays shown.
    await page.evaluate(async () => applyStatus(await api('/api/status')));
    const later = await page.locator('#reload').textContent();
    if (!/^Reload failed/.test(later) || await page.locator('#reload-report').isHidden()) {
      problems.push(`reload after a status refresh: ${later}`);
    }
    if (errors.length) problems.push(`errors on the page: ${errors.join('; ')}`);
  } finally {
    await browser.close();
  }
  if (problems.length) throw new Error(problems.join('\n'));
}

function step(text) { console.log(`step: ${text}`); }

main().then(() => process.exit(0), (e) => {
  console.error(`dashboard_layout.mjs: ${e.stack || e.message}`);
  process.exit(1);
});
