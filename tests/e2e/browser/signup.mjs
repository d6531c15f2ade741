// Signs up through the account web site in Debian's headless Chromium, the way a
// person does after `quillmoth signup`: opens the printed address, fills in the
// form, submits it and follows the browser to the local return server until its
// confirmation shows. Writes a screenshot of the final page.
//
//   node signup.mjs --url URL --email EMAIL --password PASSWORD --screenshot FILE.png
//                   [--ca CA.pem] [--chromium /usr/bin/chromium] [--timeout-ms 60000]
//
// With --ca, the HTTPS server's certificate is first verified against CA.pem here,
// and Chromium is told to accept that one server key (by its SPKI hash) instead of
// ignoring certificate errors. Exits 0 once the confirmation is on the page; else
// prints what went wrong and exits 1.
import { X509Certificate, createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { isIP } from 'node:net';
import tls from 'node:tls';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const CONFIRMATION = 'Successfully created account. Please login using "quillmoth login"';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    email: { type: 'string' },
    password: { type: 'string' },
    screenshot: { type: 'string' },
    ca: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '60000' },
  },
});

function fail(message) {
  console.error(`signup.mjs: ${message}`);
  process.exit(1);
}

for (const name of ['url', 'email', 'password', 'screenshot']) {
  if (!opt[name]) fail(`--${name} is required`);
}
const timeout = Number(opt['timeout-ms']);
const screenshot = resolve(opt.screenshot);

// Addresses for messages, without the tokens they carry.
const redact = (u) => u.replace(/((?:id_|access_)?token(?:_id)?=)[^&#]+/g, '$1<redacted>');

// The base64 SHA-256 of the server's SubjectPublicKeyInfo, after checking that
// the certificate it presents chains to the given CA and names the host.
function pinnedKey(address, caFile) {
  const ca = readFileSync(caFile);
  const port = Number(address.port || 443);
  return new Promise((ok, bad) => {
    const host = address.hostname.replace(/^\[|\]$/g, '');
    // The name is checked either way; only a DNS name goes into SNI.
    const socket = tls.connect({ host, port, ca, ...(isIP(host) ? {} : { servername: host }) });
    socket.setTimeout(10000, () => socket.destroy(new Error(`no TLS answer from ${address.host}`)));
    socket.once('secureConnect', () => {
      const leaf = new X509Certificate(socket.getPeerCertificate().raw);
      const spki = leaf.publicKey.export({ type: 'spki', format: 'der' });
      socket.end();
      ok(createHash('sha256').update(spki).digest('base64'));
    });
    socket.once('error', (e) => bad(new Error(`TLS check of ${address.host} against ${caFile}: ${e.message}`)));
  });
}

async function main() {
  const start = new URL(opt.url);
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  if (opt.ca && start.protocol === 'https:') {
    args.push(`--ignore-certificate-errors-spki-list=${await pinnedKey(start, opt.ca)}`);
  }
  // Playwright gives every launch a fresh temporary profile (--user-data-dir) and
  // removes it on close.
  const browser = await chromium.launch({ executablePath: opt.chromium, headless: true, args, timeout });
  const visited = [];
  let page;
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
    page = await context.newPage();
    page.setDefaultTimeout(timeout);
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) visited.push(frame.url());
    });
    // Fragments never reach a server, so the page itself tells where it was sent.
    await page.exposeFunction('__recordLocation', (href) => visited.push(href));
    await page.addInitScript(() => window.__recordLocation(location.href));

    const first = await page.goto(opt.url, { waitUntil: 'load' });
    if (!first || first.status() !== 200) {
      throw new Error(`sign-up page answered ${first ? first.status() : 'nothing'}: ${await page.innerText('body').catch(() => '')}`);
    }
    await page.fill('input[name="email"]', opt.email);
    await page.fill('input[name="password"]', opt.password);
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/token' && u.searchParams.has('token_id'), { waitUntil: 'load' }),
      page.click('button[type="submit"]'),
    ]);
    await page.waitForFunction((text) => document.body && document.body.innerText.includes(text), CONFIRMATION);

    const callback = visited.find((u) => u.startsWith('http://localhost:8099/callback#'));
    if (!callback || !new URLSearchParams(callback.split('#')[1]).get('id_token')) {
      throw new Error(`the browser did not pass /callback with an id_token; it went: ${visited.map(redact).join(' -> ')}`);
    }
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`confirmation shown at ${page.url().split('?')[0]}`);
    console.log(`screenshot: ${screenshot}`);
  } catch (e) {
    let where = '';
    if (page) {
      where = `\npage: ${redact(page.url())}\ntext: ${await page.innerText('body', { timeout: 2000 }).catch(() => '(none)')}`;
      mkdirSync(dirname(screenshot), { recursive: true });
      await page.screenshot({ path: screenshot, timeout: 5000 }).then(() => {
        where += `\nscreenshot of the failure: ${screenshot}`;
      }, () => {});
    }
    throw new Error(`${redact(e.message.split('\n')[0])}${where}`);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => fail(e.message));
