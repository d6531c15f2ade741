// "Copy as curl" and secret values in the Requests view, in Debian's headless Chromium,
// against a running `quillmoth up` whose tunnel is inspected:
//   1. sends hostile requests through the tunnel (a method of shell syntax, quotes
//      and command substitutions in the path, headers and body, control characters,
//      a body that starts with "@");
//   2. for each, opens its detail, presses "Copy as curl", and runs the copied text in
//      bash inside --workdir with `curl` replaced by a function that records its
//      arguments: nothing else may run, and the arguments must be the request's own;
//   3. a request with credentials: masked in the detail, the copied curl and the HAR;
//      "Show" reveals the one value, and the HAR has it only with "with secrets".
//
//   node requests_hostile.mjs --url URL --port PUBLIC_PORT --workdir DIR --screenshot FILE.png
//                             [--chromium PATH] [--timeout-ms N]
//
// Prints "step: ..." as it goes; exits 0 when every step passed, else 1.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    url: { type: 'string' },
    port: { type: 'string' },
    workdir: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'timeout-ms': { type: 'string', default: '30000' },
  },
});

function fail(message) {
  console.error(`requests_hostile.mjs: ${message}`);
  process.exit(1);
}
for (const name of ['url', 'port', 'workdir', 'screenshot']) {
  if (!opt[name]) fail(`--${name} is required`);
}
const timeout = Number(opt['timeout-ms']);
const step = (text) => console.log(`step: ${text}`);

// One request on a connection of its own, read until the target closes.
function send(wire) {
  return new Promise((done, failed) => {
    const s = connect(Number(opt.port), '127.0.0.1', () => s.end(Buffer.from(wire, 'latin1')));
    s.setTimeout(20000, () => s.destroy(new Error('no answer')));
    s.on('data', () => {});
    s.on('close', done);
    s.on('error', failed);
  });
}

// The hostile requests: what goes on the wire and the arguments curl must get.
const host = 'app.example';
const cases = [
  { name: 'method', method: "`touch$IFS'x'`", path: '/m1', headers: [], body: '' },
  { name: 'path', method: 'GET', path: "/q?a=$(touch${IFS}y)'&b=;touch${IFS}z;`id`", headers: [], body: '' },
  { name: 'header', method: 'GET', path: '/h1', headers: [['X-Note', "it's $(touch w) `touch w2` \"q\""]], body: '' },
  { name: 'body', method: 'POST', path: '/b1', headers: [['Content-Type', 'text/plain']],
    body: "@/etc/hostname'; touch v; echo '\n$(touch u)\ntab\there esc\u001b[31m red" },
];

function wireOf(c) {
  let head = `${c.method} ${c.path} HTTP/1.1\r\nHost: ${host}\r\n`;
  for (const [n, v] of c.headers) head += `${n}: ${v}\r\n`;
  if (c.body) head += `Content-Length: ${Buffer.byteLength(c.body)}\r\n`;
  return `${head}Connection: close\r\n\r\n${c.body}`;
}

function expectedArgs(c) {
  const args = ['-X', c.method, `http://${host}${c.path}`];
  for (const [n, v] of c.headers) args.push('-H', `${n}: ${v}`);
  if (c.body) args.push('--data-raw', c.body);
  return args;
}

// Runs `command` in bash in the work folder with curl as a recorder: its arguments.
const record = mkdtempSync(join(tmpdir(), 'qm-curl-args-'));
function runPasted(command) {
  const file = join(record, 'args');
  rmSync(file, { force: true });
  const script = `curl() { printf '%s\\0' "$@" > "$QM_ARGS"; }\n${command}\n`;
  execFileSync('bash', ['--norc', '--noprofile', '-c', script], { cwd: opt.workdir, env: { PATH: process.env.PATH, QM_ARGS: file } });
  const left = readdirSync(opt.workdir);
  if (left.length) throw new Error(`the pasted command made files: ${left.join(', ')}\n${command}`);
  const raw = readFileSync(file, 'utf8');
  return raw.split('\0').slice(0, -1);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: opt.chromium,
    timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(opt.url).origin });
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(opt.url);
    await page.click('#tab-requests');

    // Rows are drawn anew as exchanges come: wait until `count` are in and answered,
    // so that the row clicked still shows the exchange it was found for.
    const settled = (count) => page.waitForFunction((n) => {
      const rows = [...document.querySelectorAll('#rq-rows .rq-row[data-id]')];
      return rows.length >= n && rows.every((r) => r.querySelector('.st')?.textContent === '200');
    }, count);
    const open = async (path) => {
      const row = page.locator('#rq-rows .rq-row[data-id]').filter({ has: page.locator('.rq-path', { hasText: path }) });
      await row.first().click();
      await page.locator('#rq-detail .title', { hasText: path }).waitFor();
    };
    const copied = async () => {
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.locator('#rq-detail button', { hasText: 'Copy as curl' }).click();
      await page.waitForFunction(async () => (await navigator.clipboard.readText()).length > 0);
      return page.evaluate(() => navigator.clipboard.readText());
    };

    // 1-2. Hostile exchanges, copied and pasted.
    for (const c of cases) await send(wireOf(c));
    await settled(cases.length);
    for (const c of cases) {
      await open(c.path);
      const command = await copied();
      const args = runPasted(command);
      const want = expectedArgs(c);
      if (JSON.stringify(args) !== JSON.stringify(want)) {
        throw new Error(`${c.name}: curl got ${JSON.stringify(args)}, want ${JSON.stringify(want)}\n${command}`);
      }
      step(`${c.name}: the pasted curl ran nothing else and got the request's own arguments`);
    }

    // 3. Credentials: masked until shown, in the HAR only when asked.
    const token = 'sk_live_4eC39HqLyjWDarjtT1zdp7dc';
    await send(`GET /account HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${token}\r\nCookie: session=c00k1e\r\nConnection: close\r\n\r\n`);
    await settled(cases.length + 1);
    await open('/account');
    const detail = page.locator('#rq-detail');
    const text = await detail.textContent();
    if (text.includes(token) || text.includes('c00k1e')) throw new Error('a secret value is on screen');
    if (!text.includes('Bearer \u2022')) throw new Error(`no masked Authorization in the detail: ${text}`);
    let args = runPasted(await copied());
    if (args.some((a) => a.includes(token) || a.includes('c00k1e'))) throw new Error(`secret in the copied curl: ${args}`);
    const shot = resolve(opt.screenshot);
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
    step('secret values masked in the detail and the copied curl');
    const har = async (secrets) => {
      await page.setChecked('#rq-har-secrets', secrets);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#rq-har')]);
      return readFileSync(await download.path(), 'utf8');
    };
    const masked = await har(false);
    JSON.parse(masked);
    if (masked.includes(token) || masked.includes('c00k1e')) throw new Error('a secret value in the HAR');
    if (!(await har(true)).includes(token)) throw new Error('the HAR with secrets lacks the token');
    step('HAR: masked by default, whole with "with secrets"');
    const authRow = detail.locator('.rq-hdrs .v', { hasText: 'Bearer' });
    await authRow.locator('button', { hasText: 'Show' }).click();
    await detail.locator('.rq-hdrs .v', { hasText: token }).waitFor();
    if ((await detail.textContent()).includes('c00k1e')) throw new Error('"Show" revealed more than its value');
    args = runPasted(await copied());
    if (!args.includes(`Authorization: Bearer ${token}`)) throw new Error(`the shown value is not in the curl: ${args}`);
    step('"Show" reveals one value, and the copied curl then holds it');
    if (errors.length) throw new Error(`errors on the page: ${errors.join('; ')}`);
  } finally {
    await browser.close();
    rmSync(record, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => fail(e.stack || e.message));
