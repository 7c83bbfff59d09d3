// Serves the manager page exactly as the program embeds it (decoded by the program's own table, with
// its MIME types and content security policy) and opens it in headless Chromium with a recording
// command bridge in place of the native one.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const WORKSPACE_HOST = process.env.CORV_WORKSPACE_HOST;
export const PAIRING_CODE_PREFIX = process.env.CORV_PAIRING_CODE_PREFIX;

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function startPageServer() {
  const dir = mkdtempSync(join(tmpdir(), 'corv-page-'));
  execFileSync(process.env.CORV_DUMP_ASSETS, [dir], { stdio: 'inherit' });
  const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push(path);
    // The program serves "/" as "/index.html" and nothing outside its table.
    const entry = manifest.files[path === '/' ? '/index.html' : path];
    if (!entry) {
      res.writeHead(404, { 'Content-Security-Policy': manifest.csp });
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': entry.type,
      'Content-Security-Policy': manifest.csp,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(join(dir, entry.file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    manifest,
    requests,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CORV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

// The recording bridge. `auto` answers a command at once: {value} resolves, {error} rejects with that
// text, and a list answers successive calls in turn; a command with no answer (or an exhausted list)
// stays pending until the test answers it with `answer`. A page loaded in a shared tab takes its
// answers from the "bridge" query parameter of its address (the page itself reads no address).
function installBridge(given) {
  let auto = given;
  if (auto === null) {
    const param = new URLSearchParams(location.search).get('bridge');
    auto = param === null ? {} : JSON.parse(param);
  }
  const state = { calls: [], pending: [], auto, violations: [], errors: [] };
  window.__bridge = state;
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.corvalinthBridge = Object.freeze({
    invoke(name, args) {
      state.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        let reply = state.auto[name];
        if (Array.isArray(reply)) reply = reply.shift();
        if (reply === undefined) {
          state.pending.push({ name, resolve, reject });
        } else if ('error' in reply) {
          setTimeout(() => reject(reply.error), 0);
        } else {
          setTimeout(() => resolve(reply.value), 0);
        }
      });
    },
  });
}

// What a test drives and reads on one loaded page.
function pageHandle(page, context, record, close) {
  return {
    page,
    context,
    problems: record.problems,
    navigations: record.navigations,
    async calls() {
      return page.evaluate(() => window.__bridge.calls);
    },
    async violations() {
      return page.evaluate(() => window.__bridge.violations);
    },
    async setAuto(more) {
      await page.evaluate((m) => Object.assign(window.__bridge.auto, m), more);
    },
    // Waits for a pending call of `name` and answers it.
    async answer(name, reply) {
      await page.waitForFunction((n) => window.__bridge.pending.some((p) => p.name === n), name);
      await page.evaluate(
        ([n, r]) => {
          const i = window.__bridge.pending.findIndex((p) => p.name === n);
          const [p] = window.__bridge.pending.splice(i, 1);
          if ('error' in r) p.reject(r.error);
          else p.resolve(r.value);
        },
        [name, reply],
      );
    },
    async pendingNames() {
      return page.evaluate(() => window.__bridge.pending.map((p) => p.name));
    },
    close,
  };
}

// Console errors and warnings, page errors and navigations of the page, into record (read afresh
// on every event, so a shared tab can hand each case a record of its own).
function watch(page, recordOf) {
  page.on('console', (msg) => {
    // Chromium asks every page for /favicon.ico on its own; the web view of the program does not.
    if (msg.location().url.endsWith('/favicon.ico')) return;
    if (msg.type() === 'error' || msg.type() === 'warning') recordOf().problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => recordOf().problems.push(`page error: ${err.message}`));
  page.on('framenavigated', (frame) => recordOf().navigations.push(frame.url()));
}

// A page in a context of its own, for a case that changes how the page is served (route).
export async function openPage(browser, server, { auto = {}, colorScheme = 'light', route } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 420, height: 620 } });
  const page = await context.newPage();
  const record = { problems: [], navigations: [] };
  watch(page, () => record);
  if (route) await route(page);
  await page.addInitScript(installBridge, auto);
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => document.readyState === 'complete');
  return pageHandle(page, context, record, () => context.close());
}

// One tab that many cases share: each load is a fresh document with its own bridge answers and
// records, without the cost of a new context and renderer per case.
export async function openTab(browser) {
  const context = await browser.newContext({ viewport: { width: 420, height: 620 } });
  const page = await context.newPage();
  let record = { problems: [], navigations: [] };
  watch(page, () => record);
  await page.addInitScript(installBridge, null);
  return {
    async load(server, { auto = {}, colorScheme = 'light' } = {}) {
      await page.emulateMedia({ colorScheme });
      record = { problems: [], navigations: [] };
      await page.goto(`${server.origin}/?bridge=${encodeURIComponent(JSON.stringify(auto))}`);
      await page.waitForFunction(() => document.readyState === 'complete');
      return pageHandle(page, context, record, async () => {});
    },
    async close() {
      await context.close();
    },
  };
}

// Base64url of "id LF token", without padding, as the web workspace issues it.
export function pairingCode(text, { prefix = true, pad = false } = {}) {
  let b64 = Buffer.from(text, 'utf8').toString('base64url');
  if (pad) while (b64.length % 4) b64 += '=';
  return (prefix ? PAIRING_CODE_PREFIX : '') + b64;
}

export const NOT_INSTALLED_MESSAGE = 'Corvalinth service is not installed. Please install Corvalinth Agent first.';

// What an agent may print when it fails: no bound but the runner's, far more than the window
// holds (the message grows with the page, which scrolls).
export const LONG_AGENT_OUTPUT = Array.from(
  { length: 40 },
  (_, i) => `line ${i + 1}: the relay refused the enrollment request for this device and workspace`,
).join('\n');

// Each view of the page with the longest message it can show, driven through the page's own
// controls. `auto` is what the bridge answers (the window test gets the same texts from the real
// commands); `drive` brings the loaded page into the view.
export const LAYOUT_VIEWS = [
  {
    name: 'start',
    paired: false,
    message: `Pairing failed: ${LONG_AGENT_OUTPUT}`,
    auto: { pair_device: { error: `Pairing failed: ${LONG_AGENT_OUTPUT}` } },
    async drive(page) {
      await fillPairingForm(page, pairingCode('dev-1\ntok-1'), 'pw');
      await page.click('#pair-btn');
    },
  },
  {
    name: 'paired',
    paired: false,
    message: `Device paired. ${NOT_INSTALLED_MESSAGE}`,
    auto: {
      pair_device: { value: 'Device paired successfully.' },
      restart_service: { error: NOT_INSTALLED_MESSAGE },
    },
    async drive(page) {
      await fillPairingForm(page, pairingCode('dev-1\ntok-1'), 'pw');
      await page.click('#pair-btn');
    },
  },
  {
    name: 'password',
    paired: true,
    message: `Password change failed: ${LONG_AGENT_OUTPUT}`,
    auto: { change_srp_password: { error: `Password change failed: ${LONG_AGENT_OUTPUT}` } },
    async drive(page) {
      await page.click('#change-srp-btn');
      await page.fill('#srp-password', 'pw');
      await page.fill('#srp-confirm', 'pw');
      await page.click('#srp-submit-btn');
    },
  },
  {
    name: 'repair',
    paired: true,
    message: `Pairing failed: ${LONG_AGENT_OUTPUT}`,
    auto: { pair_device: { error: `Pairing failed: ${LONG_AGENT_OUTPUT}` } },
    async drive(page) {
      await page.click('#repair-btn');
      await fillPairingForm(page, pairingCode('dev-1\ntok-1'), 'pw');
      await page.click('#pair-btn');
    },
  },
];

export async function fillPairingForm(page, code, password, confirm = password) {
  await page.fill('#pair-code', code);
  await page.fill('#auth-password', password);
  await page.fill('#confirm-password', confirm);
}

// Boxes of everything shown that a user reads or works (buttons, fields, links, the status and
// the message lines), the service card, and the document's scroll size.
export async function layoutOf(page) {
  return page.evaluate(() => {
    const box = (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.x, y: b.y, width: b.width, height: b.height, right: b.right, bottom: b.bottom };
    };
    const controls = [];
    for (const e of document.querySelectorAll('button, input, a, .msg, #status-value')) {
      const b = box(e);
      if (b.width > 0 && b.height > 0) controls.push({ id: e.id || e.className, ...b });
    }
    return {
      controls,
      serviceCard: box(document.querySelectorAll('.card')[1]),
      scrollWidth: document.documentElement.scrollWidth,
      scrollHeight: document.documentElement.scrollHeight,
    };
  });
}
