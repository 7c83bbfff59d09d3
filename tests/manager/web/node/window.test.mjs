// The real corvalinth_manager under Xvfb: its window against the file-backed stand-in service
// manager, the stand-in elevation (the copy runs as a second process) and the fixture agent.
// Clicks land where the same page, laid out in Chromium at the window's size, has its buttons; what
// the window shows is read back from screenshots.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  LAYOUT_VIEWS,
  LONG_AGENT_OUTPUT,
  NOT_INSTALLED_MESSAGE,
  launchBrowser,
  layoutOf,
  openTab,
  pairingCode,
  startPageServer,
} from './harness.mjs';

const env = process.env;
const SERVICE = 'corvalinth-agent';

let tmp;
let xvfb;
let display;
const children = [];
// The same page in Chromium at the window's size, one browser and tab for every measurement.
let pageServer;
let browser;
let tab;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The promise's value, or fallback once ms have passed; the timer goes with the race, so a test
// that is done does not keep the run alive until it fires.
async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((r) => (timer = setTimeout(() => r(fallback), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

function x(cmd, args) {
  return execFileSync(cmd, args, { env: { ...env, DISPLAY: display }, maxBuffer: 64 << 20 });
}

async function startXvfb() {
  xvfb = spawn(env.CORV_XVFB, ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  xvfb.stdio[3].on('data', (d) => (out += d));
  xvfb.stderr.on('data', (d) => (err += d));
  try {
    await until('Xvfb', () => out.includes('\n'), 20000);
  } catch (e) {
    throw new Error(`${e.message}: ${err}`);
  }
  display = ':' + out.trim();
}

function managerEnv(extra = {}) {
  const e = {
    PATH: `${join(tmp, 'bin')}:${env.PATH}`,
    HOME: join(tmp, 'home'),
    DISPLAY: display,
    XDG_CACHE_HOME: join(tmp, 'home', 'cache'),
    XDG_DATA_HOME: join(tmp, 'home', 'data'),
    XDG_CONFIG_HOME: join(tmp, 'home', 'config'),
    XDG_RUNTIME_DIR: join(tmp, 'run'),
    CORVALINTH_SERVICE_MANAGER: `file:${join(tmp, 'services')}`,
    CORVALINTH_ELEVATION: 'direct',
    CORVALINTH_URL_OPENER: join(tmp, 'bin', 'open-link'),
    PROGRAMDATA: join(tmp, 'programdata'),
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    // Under the sanitizers: what the window's libraries keep to the end on purpose is listed apart.
    LSAN_OPTIONS: `suppressions=${join(dirname(fileURLToPath(import.meta.url)), '..', 'gui-lsan.supp')}:print_suppressions=0`,
    ...extra,
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) if (env[k]) e[k] = env[k];
  return e;
}

function startManager(extra) {
  const child = spawn(env.CORV_MANAGER_EXE, [], { env: managerEnv(extra), stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  children.push(child);
  return child;
}

function visibleWindows() {
  try {
    return x(env.CORV_XDOTOOL, ['search', '--onlyvisible', '--name', '^Corvalinth Manager$'])
      .toString()
      .trim()
      .split('\n')
      .filter(Boolean);
  } catch {
    return [];
  }
}

function geometry(win) {
  const text = x(env.CORV_XDOTOOL, ['getwindowgeometry', win]).toString();
  const [, px, py] = text.match(/Position: (\d+),(\d+)/);
  const [, w, h] = text.match(/Geometry: (\d+)x(\d+)/);
  return { x: +px, y: +py, width: +w, height: +h };
}

function grab(win, width) {
  const rgb = x(env.CORV_IMPORT, ['-window', win, '-depth', '8', 'rgb:-']);
  return { rgb, width, height: rgb.length / 3 / width };
}

// Pixels of the box (page coordinates) within tol of the colour.
function countColour(shot, box, hex, tol = 24) {
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  let n = 0;
  for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(shot.height, box.y + box.height); y++) {
    for (let xx = Math.max(0, Math.floor(box.x)); xx < Math.min(shot.width, box.x + box.width); xx++) {
      const o = (y * shot.width + xx) * 3;
      if (want.every((c, i) => Math.abs(shot.rgb[o + i] - c) <= tol)) n++;
    }
  }
  return n;
}

function click(win, box) {
  const g = geometry(win);
  x(env.CORV_XDOTOOL, ['mousemove', String(Math.round(g.x + box.x + box.width / 2)), String(Math.round(g.y + box.y + box.height / 2))]);
  x(env.CORV_XDOTOOL, ['click', '1']);
}

// The link the stand-in browser was asked to open, once it has been.
function linkOpened(what) {
  return until(what, () => {
    try {
      return readFileSync(join(tmp, 'bin', 'opened-link'), 'utf8');
    } catch {
      return null;
    }
  });
}

function serviceFile() {
  return join(tmp, 'services', `${SERVICE}.json`);
}

function serviceState() {
  return JSON.parse(readFileSync(serviceFile(), 'utf8')).state;
}

// Where the page, laid out by Chromium at the window's size, puts each element in each state.
async function measureLayout() {
  {
    const p = await tab.load(pageServer, {
      auto: { get_pairing_status: { value: 'Paired' }, get_service_status: { value: 'Stopped' } },
    });
    await p.page.waitForFunction(() => document.getElementById('status-value').textContent === 'Stopped');
    const box = (id) => p.page.locator('#' + id).boundingBox();
    const layout = {
      action: await box('action-btn'),
      stop: await box('stop-btn'),
      status: await box('status-value'),
      link: await box('paired-workspace-link'),
    };
    layout.changeSrp = await box('change-srp-btn');
    await p.page.click('#change-srp-btn');
    layout.srpPassword = await box('srp-password');
    layout.srpConfirm = await box('srp-confirm');
    const card = await p.page.locator('.card').nth(1).boundingBox();
    // The service line sits under the action buttons, inside the service card.
    layout.serviceMsg = { x: card.x + 8, y: layout.action.y + layout.action.height + 6, width: card.width - 16, height: 36 };
    // The pairing line, once the password form has closed again, sits under the paired view's buttons.
    layout.pairMsg = { x: card.x + 8, y: layout.changeSrp.y + layout.changeSrp.height + 6, width: card.width - 16, height: 30 };
    await p.close();
    return layout;
  }
}

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'corv-window-'));
  for (const d of ['bin', 'home', 'services', 'programdata/corvalinth', 'run']) mkdirSync(join(tmp, d), { recursive: true });
  chmodSync(join(tmp, 'run'), 0o700);
  writeFileSync(join(tmp, 'programdata', 'corvalinth', 'agent.json'), '{"enrollment": {"enrolled": true}}');
  copyFileSync(env.CORV_FIXTURE_AGENT, join(tmp, 'bin', 'corvalinth'));
  chmodSync(join(tmp, 'bin', 'corvalinth'), 0o755);
  writeFileSync(join(tmp, 'bin', 'corvalinth.mode'), JSON.stringify({ record: join(tmp, 'agent-run.json') }));
  // Stands in for the desktop's browser: notes the link it was asked to open.
  writeFileSync(join(tmp, 'bin', 'open-link'), '#!/bin/sh\nprintf "%s" "$1" > "$(dirname "$0")/opened-link"\n');
  chmodSync(join(tmp, 'bin', 'open-link'), 0o755);
  pageServer = await startPageServer();
  browser = await launchBrowser();
  tab = await openTab(browser);
  await startXvfb();
});

// A failed test leaves no window behind for the next one.
async function killAll() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) {
      c.kill('SIGKILL');
      await c.exited;
    }
  }
}

after(async () => {
  await killAll();
  await tab?.close();
  await browser?.close();
  await pageServer?.close();
  xvfb?.kill('SIGTERM');
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('without a display the program reports it at once and fails', async () => {
  const started = Date.now();
  const child = startManager({ DISPLAY: '', WAYLAND_DISPLAY: '' });
  const { code } = await child.exited;
  assert.equal(code, 1);
  assert.equal(child.stderrText, 'error while running Corvalinth Manager: cannot open display: \n');
  assert.ok(Date.now() - started < 15000);
});

test('a click on a service action goes through the bridge, the elevated copy and the service manager', async () => {
  await killAll();
  const layout = await measureLayout();
  writeFileSync(serviceFile(), JSON.stringify({ state: 'stopped' }));
  const manager = startManager();
  const [win] = await until('the window', () => (visibleWindows().length ? visibleWindows() : null));

  // The window: title, size, centred on the 1024x768 screen, and its minimum size.
  const g = geometry(win);
  assert.deepEqual(g, { x: (1024 - 420) / 2, y: (768 - 620) / 2, width: 420, height: 620 });
  const hints = x(env.CORV_XPROP, ['-id', win, 'WM_NORMAL_HINTS', 'WM_WINDOW_ROLE', '_NET_WM_ICON']).toString();
  assert.match(hints, /program specified minimum size: 380 by 540/);
  assert.match(hints, /WM_WINDOW_ROLE\(STRING\) = "main"/);
  assert.match(hints, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(16 x 16\)/);

  // The page came up through the bridge: the service's state is shown.
  await until('Stopped on the page', () => countColour(grab(win, g.width), layout.status, '#b42318') > 10);
  assert.equal(countColour(grab(win, g.width), layout.status, '#1a7f37'), 0);

  // The workspace link opens in the browser through open_url; the window keeps the page.
  click(win, layout.link);
  assert.equal(await linkOpened('the link opened'), `https://${env.CORV_WORKSPACE_HOST}/workspace`);
  await sleep(500);
  assert.ok(countColour(grab(win, g.width), layout.status, '#b42318') > 10, 'the page still shown');

  click(win, layout.action);
  await until('the service running', () => serviceState() === 'running');
  await until('Running on the page', () => countColour(grab(win, g.width), layout.status, '#1a7f37') > 10);
  const shot = grab(win, g.width);
  assert.equal(countColour(shot, layout.status, '#b42318'), 0);
  assert.ok(countColour(shot, layout.serviceMsg, '#e7f5ec', 2) > 1000, 'the start shown as ok');

  // A failed stop keeps its message after the refresh that follows it.
  writeFileSync(serviceFile(), JSON.stringify({ state: 'running', stopError: 1051 }));
  click(win, layout.stop);
  await until('the stop error', () => countColour(grab(win, g.width), layout.serviceMsg, '#fdeceb', 2) > 1000);
  await sleep(1500);
  const afterRefresh = grab(win, g.width);
  assert.ok(countColour(afterRefresh, layout.serviceMsg, '#fdeceb', 2) > 1000, 'the error still shown');
  assert.ok(countColour(afterRefresh, layout.status, '#1a7f37') > 10, 'still Running');
  assert.equal(serviceState(), 'running');
  mkdirSync(env.CORV_ARTIFACT_DIR, { recursive: true });
  x(env.CORV_IMPORT, ['-window', win, join(env.CORV_ARTIFACT_DIR, 'manager-window-stop-failed.png')]);

  // Password change: the fixture agent gets the password on its standard input, then the service
  // restarts through the elevated copy.
  writeFileSync(serviceFile(), JSON.stringify({ state: 'running' }));
  click(win, layout.changeSrp);
  await sleep(500);
  click(win, layout.srpPassword);
  x(env.CORV_XDOTOOL, ['type', '--delay', '20', 's3cret pw']);
  click(win, layout.srpConfirm);
  x(env.CORV_XDOTOOL, ['type', '--delay', '20', 's3cret pw']);
  x(env.CORV_XDOTOOL, ['key', 'Return']);
  const run = await until('the agent run', () => {
    try {
      return JSON.parse(readFileSync(join(tmp, 'agent-run.json'), 'utf8'));
    } catch {
      return null;
    }
  });
  assert.deepEqual(run.argv.slice(1), ['-c', join(tmp, 'programdata', 'corvalinth', 'agent.json'), '-s']);
  assert.equal(run.stdin, 's3cret pw\ns3cret pw\n');
  await until('the restart shown as ok', () => countColour(grab(win, g.width), layout.pairMsg, '#e7f5ec', 2) > 1000);

  x(env.CORV_IMPORT, ['-window', win, join(env.CORV_ARTIFACT_DIR, 'manager-window.png')]);

  // Closing the window ends the program.
  execFileSync(env.CORV_X11_CLOSE, [win], { env: { ...env, DISPLAY: display } });
  const { code, signal } = await within(manager.exited, 20000, { code: 'still running' });
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, manager.stderrText);
});

function windowOf(child) {
  try {
    const ids = x(env.CORV_XDOTOOL, ['search', '--all', '--onlyvisible', '--pid', String(child.pid), '--name', '^Corvalinth Manager$'])
      .toString()
      .trim()
      .split('\n')
      .filter(Boolean);
    return ids.length === 1 ? ids[0] : null;
  } catch {
    return null;
  }
}

test('a second start opens a second, independent window; each follows the desktop theme', async () => {
  await killAll();
  writeFileSync(serviceFile(), JSON.stringify({ state: 'stopped' }));
  const light = startManager();
  const lightWin = await until('the first window', () => windowOf(light));
  // The page's background: the light token, and the dark one under a dark desktop theme. The
  // second window opens on top of the first (same place), so each is read while it is on top.
  const corner = { x: 2, y: 2, width: 4, height: 4 };
  await until('the light page', () => countColour(grab(lightWin, 420), corner, '#f4f5f7', 2) === 16);
  const dark = startManager({ GTK_THEME: 'Adwaita:dark' });
  const darkWin = await until('the second window', () => windowOf(dark));
  assert.notEqual(lightWin, darkWin);
  assert.equal(visibleWindows().length, 2);
  await until('the dark page', () => countColour(grab(darkWin, 420), corner, '#1a1d23', 2) === 16);

  execFileSync(env.CORV_X11_CLOSE, [lightWin], { env: { ...env, DISPLAY: display } });
  assert.equal((await light.exited).code, 0);
  await sleep(300);
  assert.equal(dark.exitCode, null, 'the second window is independent of the first');
  execFileSync(env.CORV_X11_CLOSE, [darkWin], { env: { ...env, DISPLAY: display } });
  assert.equal((await dark.exited).code, 0);
});

// Where the page, in Chromium at the window's size, puts each control in a view: boxes by id,
// the service card, the document's scroll size.
function byId(layout) {
  const boxes = Object.fromEntries(layout.controls.filter((c) => c.id).map((c) => [c.id, c]));
  return { ...boxes, serviceCard: layout.serviceCard, layout };
}

async function viewLayout(view) {
  const p = await tab.load(pageServer, {
    auto: {
      get_pairing_status: { value: view.paired ? 'Paired' : 'Unpaired' },
      get_service_status: { value: 'NotInstalled' },
      ...view.auto,
    },
  });
  const idle = () => p.page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
  await p.page.waitForFunction((want) => document.getElementById('paired-view').hidden === !want, view.paired);
  await idle();
  const before = byId(await layoutOf(p.page));
  await view.drive(p.page);
  await p.page.waitForFunction((t) => document.getElementById('pair-msg').textContent === t, view.message);
  await idle();
  return { ...byId(await layoutOf(p.page)), before };
}

// The states of a pairing whose agent and restart both take a while: the agent running, the
// restart running, and done.
async function slowPairingLayouts() {
  const p = await tab.load(pageServer, {
    auto: { get_pairing_status: { value: 'Unpaired' }, get_service_status: { value: 'Running' } },
  });
  const text = (t) => p.page.waitForFunction((w) => document.getElementById('pair-msg').textContent === w, t);
  await p.page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
  await p.page.fill('#pair-code', pairingCode('dev-1\ntok-1'));
  await p.page.fill('#auth-password', 'pw');
  await p.page.fill('#confirm-password', 'pw');
  await p.page.click('#pair-btn');
  await text('Pairing…');
  const agent = byId(await layoutOf(p.page));
  await p.answer('pair_device', { value: 'Device paired successfully.' });
  await text('Device paired. Restarting service…');
  const restart = byId(await layoutOf(p.page));
  await p.answer('restart_service', { value: 'Corvalinth service restarted.' });
  await text('Device paired. Corvalinth service restarted.');
  await p.page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
  const done = byId(await layoutOf(p.page));
  return { agent, restart, done };
}

// A button's label in the enabled text colour; a disabled one is drawn at half opacity.
function enabledLabel(shot, box) {
  return countColour(shot, box, '#1c2330', 40) > 15;
}

// The lowest row of the screenshot where the service card's bottom border runs across the card.
function serviceCardBottomRow(shot, card) {
  const x0 = Math.round(card.x + 12);
  const width = Math.round(card.width - 24);
  for (let y = shot.height - 1; y >= 0; y--) {
    if (countColour(shot, { x: x0, y, width, height: 1 }, '#d7dbe0', 6) >= width * 0.9) return y;
  }
  return -1;
}

// A home of its own under the test's directory: the fixture agent in bin/, the stand-in service
// manager's files and the agent's configuration folder.
function makeHome(name) {
  const home = join(tmp, name);
  for (const d of ['bin', 'services', 'programdata/corvalinth']) mkdirSync(join(home, d), { recursive: true });
  copyFileSync(env.CORV_FIXTURE_AGENT, join(home, 'bin', 'corvalinth'));
  chmodSync(join(home, 'bin', 'corvalinth'), 0o755);
  return home;
}

function startManagerIn(home) {
  return startManager({
    PATH: `${join(home, 'bin')}:${env.PATH}`,
    CORVALINTH_SERVICE_MANAGER: `file:${join(home, 'services')}`,
    PROGRAMDATA: join(home, 'programdata'),
  });
}

// WebKit may take a click before the keys typed ahead of it: each step waits a little for the one
// before.
async function typeInto(win, box, text) {
  click(win, box);
  await sleep(300);
  x(env.CORV_XDOTOOL, ['type', '--delay', '10', text]);
  await sleep(300);
}

test('pairing keeps the service buttons disabled until its restart ends; every view keeps its controls inside the window', async () => {
  await killAll();
  const home = makeHome('second');
  const record = join(home, 'agent-run.json');
  const agentMode = (mode) => writeFileSync(join(home, 'bin', 'corvalinth.mode'), JSON.stringify({ record, ...mode }));
  const service = join(home, 'services', `${SERVICE}.json`);
  const views = {};
  for (const view of LAYOUT_VIEWS) views[view.name] = await viewLayout(view);
  const slow = await slowPairingLayouts();
  // The agent's forty lines grow the page past the window, which then scrolls; every other view
  // fits in it whole.
  const grows = (name) => ['start', 'password', 'repair'].includes(name);
  for (const [name, l] of Object.entries({ ...views, ...slow })) {
    const outside = l.layout.controls.filter((c) => c.x < 0 || c.right > 420 || (!grows(name) && (c.y < 0 || c.bottom > 620)));
    assert.deepEqual(outside, [], `${name}: controls outside the window`);
    assert.ok(l.layout.scrollWidth <= 420, `${name}: the page scrolls sideways`);
    assert.equal(l.layout.scrollHeight > 620, grows(name), `${name}: ${l.layout.scrollHeight}`);
  }

  agentMode({ exit: 2, stderr: LONG_AGENT_OUTPUT });
  const manager = startManagerIn(home);
  const win = await until('the window', () => windowOf(manager));
  const shot = () => grab(win, 420);
  const code = pairingCode('dev-1\ntok-1');
  mkdirSync(env.CORV_ARTIFACT_DIR, { recursive: true });
  // Keeps the window as it is now, and checks that the service card, the last thing on the page,
  // ends where Chromium puts it: inside the window; or, where a long message grows the page past
  // the window, that the message runs on to the window's lower edge, no box cutting it short.
  const keep = (name, l) => {
    x(env.CORV_IMPORT, ['-window', win, join(env.CORV_ARTIFACT_DIR, `manager-window-${name}.png`)]);
    const s = shot();
    assert.deepEqual(geometry(win), { x: (1024 - 420) / 2, y: (768 - 620) / 2, width: 420, height: 620 }, name);
    if (l.serviceCard.bottom > 620) {
      const m = l['pair-msg'];
      const edge = { x: m.x + 4, y: 600, width: m.width - 24, height: 20 };
      assert.ok(countColour(s, edge, '#fdeceb', 2) > edge.width * 10, `${name}: the message ends before the window's edge`);
      return;
    }
    // WebKit's form controls come out a few pixels shorter than Chromium's.
    const row = serviceCardBottomRow(s, l.serviceCard);
    assert.ok(Math.abs(row - (l.serviceCard.bottom - 1)) <= 12, `${name}: the service card ends at ${row}, not ${l.serviceCard.bottom - 1}`);
    assert.ok(row > 0 && row < 620, name);
  };
  const submitPairing = async (l) => {
    await typeInto(win, l['pair-code'], code);
    await typeInto(win, l['auth-password'], 'pw');
    await typeInto(win, l['confirm-password'], 'pw');
    x(env.CORV_XDOTOOL, ['key', 'Return']);
  };

  try {
    await pairingAndViews();
  } catch (e) {
    // What the window showed when the test gave up.
    x(env.CORV_IMPORT, ['-window', win, join(env.CORV_ARTIFACT_DIR, 'manager-window-failed.png')]);
    throw e;
  }

  execFileSync(env.CORV_X11_CLOSE, [win], { env: { ...env, DISPLAY: display } });
  assert.equal((await within(manager.exited, 20000, { code: 'still running' })).code, 0, manager.stderrText);

  async function pairingAndViews() {
    // The start view, the service not installed, an agent that fails with a long output.
    await until('the not-installed status', () => countColour(shot(), views.start.before['status-value'], '#8a6d00') > 10);
    // The service comes up, with a stop and a start that take 1.5 s each for the restart below
    // (Refresh first: the long failure next pushes the service card below the window).
    writeFileSync(service, JSON.stringify({ state: 'running', stopMs: 1500, startMs: 1500 }));
    click(win, views.start.before['refresh-btn']);
    await until('Running', () => countColour(shot(), views.start.before['status-value'], '#1a7f37') > 10);
    await submitPairing(views.start);
    await until('the pairing failure', () => countColour(shot(), views.start['pair-msg'], '#fdeceb', 2) > 1000);
    keep('start', views.start);

    // Pairing with an agent that takes 2 s, then the restart.
    agentMode({ sleepMs: 2000 });
    rmSync(record, { force: true });
    await submitPairing(slow.agent);
    const seen = { agent: 0, restart: 0 };
    let ended = false;
    const deadline = Date.now() + 30000;
    while (!ended) {
      assert.ok(Date.now() < deadline, 'the restart did not end');
      const s = shot();
      ended = countColour(s, slow.done['pair-msg'], '#e7f5ec', 2) > 1000;
      if (ended) break;
      const restarting = countColour(s, slow.restart['paired-note'], '#e7f5ec', 2) > 1000;
      const l = restarting ? slow.restart : slow.agent;
      // Until the Pair button is drawn disabled (the page fades buttons over 0.12 s), the frame may
      // still show the form as it was before the submit.
      if (!restarting && countColour(s, l['pair-btn'], '#92b1f5', 12) < 1000) continue;
      if (!restarting && !existsSync(record)) continue;
      seen[restarting ? 'restart' : 'agent']++;
      assert.deepEqual([enabledLabel(s, l['action-btn']), enabledLabel(s, l['stop-btn'])], [false, false], restarting ? 'during the restart' : 'while the agent runs');
    }
    assert.ok(seen.agent > 0 && seen.restart > 0, JSON.stringify(seen));
    await until('the buttons back', () => {
      const s = shot();
      return enabledLabel(s, slow.done['action-btn']) && enabledLabel(s, slow.done['stop-btn']);
    });
    assert.ok(countColour(shot(), slow.done['status-value'], '#1a7f37') > 10, 'Running after the restart');

    // The service goes away: its notice is the longest the service card shows.
    rmSync(service);
    click(win, slow.done['refresh-btn']);
    // The card moves up as the paired view's note changes with it: look for the status anywhere below.
    const lower = { x: 0, y: 200, width: 420, height: 420 };
    await until('not installed', () => countColour(shot(), lower, '#8a6d00') > 30);

    // The password form with the agent's long failure.
    agentMode({ exit: 2, stderr: LONG_AGENT_OUTPUT });
    click(win, views.password['change-srp-btn']);
    await sleep(300);
    await typeInto(win, views.password['srp-password'], 'pw');
    await typeInto(win, views.password['srp-confirm'], 'pw');
    x(env.CORV_XDOTOOL, ['key', 'Return']);
    await until('the password change failure', () => countColour(shot(), views.password['pair-msg'], '#fdeceb', 2) > 1000);
    keep('password', views.password);

    // Re-Pair, with the long failure again.
    click(win, views.password['repair-btn']);
    await sleep(300);
    await submitPairing(views.repair);
    await until('the second pairing failure', () => countColour(shot(), views.repair['pair-msg'], '#fdeceb', 2) > 1000);
    keep('repair', views.repair);

    // A pairing that succeeds with no service to restart: the paired view with its notice.
    agentMode({});
    await submitPairing(views.repair);
    await until('the paired view', () => {
      const s = shot();
      return countColour(s, views.paired['paired-no-service'], '#5b6472', 40) > 50 && countColour(s, views.paired['pair-msg'], '#5b6472', 40) > 50;
    });
    await until('the service notice', () => countColour(shot(), views.paired['service-msg'], '#5b6472', 40) > 50);
    keep('paired', views.paired);
  }
});

// Every window shown on the display: the managers', and a menu while one is open.
function shownWindows() {
  try {
    return x(env.CORV_XDOTOOL, ['search', '--onlyvisible', '--name', '']).toString().trim().split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
}

// Every process below pid (its children, theirs, ...), from /proc.
function descendants(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(+d, { ppid: +fields[1], comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, info] of parent) {
      if (info.ppid === p) {
        out.push({ pid: child, comm: info.comm });
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function webProcessOf(manager) {
  return descendants(manager.pid).find((p) => p.comm.startsWith('WebKitWebProces'))?.pid ?? null;
}

// The page is loaded again when its web process is lost: the test ends the window's web process
// (a descendant of the manager it started) and waits for the next one.
async function reloadPage(manager) {
  const before = webProcessOf(manager);
  assert.ok(before, 'the web process');
  process.kill(before, 'SIGKILL');
  return until('the page loaded again', () => {
    const now = webProcessOf(manager);
    return now && now !== before ? now : null;
  });
}

// Where the page, in Chromium at the window's size, puts the paired view's controls with the
// service running, and the pairing form opened from it by Re-Pair.
async function pairedLayout() {
  const p = await tab.load(pageServer, {
    auto: { get_pairing_status: { value: 'Paired' }, get_service_status: { value: 'Running' } },
  });
  await p.page.waitForFunction(() => document.getElementById('status-value').textContent === 'Running');
  const l = byId(await layoutOf(p.page));
  await p.page.click('#repair-btn');
  l.repairForm = byId(await layoutOf(p.page));
  await p.close();
  return l;
}

test('one agent run at a time, a keyboard that moves on, a restart whose progress outlives a reload', async () => {
  await killAll();
  const home = makeHome('third');
  writeFileSync(join(home, 'programdata', 'corvalinth', 'agent.json'), '{"enrollment": {"enrolled": true}}');
  const runs = join(home, 'agent-runs.log');
  writeFileSync(join(home, 'bin', 'corvalinth.mode'), JSON.stringify({ log: runs, sleepMs: 12000 }));
  const service = join(home, 'services', `${SERVICE}.json`);
  writeFileSync(service, JSON.stringify({ state: 'running' }));
  const l = await pairedLayout();
  const manager = startManagerIn(home);
  const win = await until('the window', () => windowOf(manager));
  const shot = () => grab(win, 420);
  const keep = (name) => x(env.CORV_IMPORT, ['-window', win, join(env.CORV_ARTIFACT_DIR, `manager-window-${name}.png`)]);
  mkdirSync(env.CORV_ARTIFACT_DIR, { recursive: true });
  const running = () => countColour(shot(), l['status-value'], '#1a7f37') > 10;
  const agentLog = () => (existsSync(runs) ? readFileSync(runs, 'utf8').split('\n').filter(Boolean) : []);

  try {
    await steps();
  } catch (e) {
    keep('third-failed');
    throw e;
  }
  execFileSync(env.CORV_X11_CLOSE, [win], { env: { ...env, DISPLAY: display } });
  assert.equal((await within(manager.exited, 20000, { code: 'still running' })).code, 0, manager.stderrText);

  async function steps() {
    await until('Running on the page', running);

    // No browser menu (Back, Forward, Stop, Reload) on the page; a field keeps its editing menu.
    const alone = shownWindows();
    click(win, { x: 200, y: 560, width: 1, height: 1 });
    x(env.CORV_XDOTOOL, ['click', '3']);
    await sleep(800);
    assert.equal(shownWindows(), alone, 'a menu opened on the page');
    x(env.CORV_XDOTOOL, ['key', 'Escape']);

    // A password change whose agent takes 12 s.
    click(win, l['change-srp-btn']);
    await sleep(300);
    await typeInto(win, (await srpBoxes()).password, 'new pw');
    await typeInto(win, (await srpBoxes()).confirm, 'new pw');
    // The field's own menu: Cut, Copy, Paste, Delete, Select All.
    x(env.CORV_XDOTOOL, ['click', '3']);
    await until('the field menu', () => shownWindows() > alone, 5000);
    x(env.CORV_XDOTOOL, ['key', 'Escape']);
    await until('the field menu closed', () => shownWindows() === alone, 5000);
    x(env.CORV_XDOTOOL, ['key', 'Return']);
    await until('the password change agent', () => agentLog().length === 1);
    assert.match(agentLog()[0], / -s$/);
    // Re-Pair would leave the running form: it is disabled, and a click on it changes nothing.
    // (The page fades a button out over 0.12 s.)
    await until('Re-Pair drawn disabled', () => !enabledLabel(shot(), l['repair-btn']));
    click(win, l['repair-btn']);
    await sleep(500);
    assert.ok(!enabledLabel(shot(), l['repair-btn']), 'Re-Pair disabled');
    assert.ok(countColour(shot(), (await srpBoxes()).password, '#f4f5f7', 2) > 1000, 'the password form still open');
    keep('agent-running');

    // The page loaded again while the agent runs knows nothing of it: a pairing started there is
    // refused by the native side, and no second agent starts.
    await reloadPage(manager);
    await until('Running on the page again', running);
    click(win, l['repair-btn']);
    await sleep(300);
    const f = l.repairForm;
    // By keyboard alone: Return in the code and in the password moves on, in the confirmation submits.
    await typeInto(win, f['pair-code'], pairingCode('dev-1\ntok-1'));
    for (const key of ['Return', 'p', 'w', 'Return', 'p', 'w', 'Return']) x(env.CORV_XDOTOOL, ['key', key]);
    // The refusal takes two lines where a failed local check ("Passwords do not match.") takes one.
    const secondLine = { x: f['pair-btn'].x + 4, y: f['pair-btn'].bottom + 8 + 30, width: f['pair-btn'].width * 2 - 8, height: 12 };
    await until('the pairing refused', () => countColour(shot(), secondLine, '#fdeceb', 2) > 1000);
    keep('pairing-refused');
    assert.deepEqual(agentLog().filter((line) => line !== 'end').length, 1, agentLog().join('|'));
    await until('the password change agent ended', () => agentLog().includes('end'), 20000);
    assert.deepEqual(agentLog().map((line) => line.replace(/^-c \S+ /, '')), ['-s', 'end']);
    click(win, l.repairForm['pair-back-btn']);
    await sleep(300);

    // Stop Service by keyboard: focus nowhere, Shift+Tab to the last control, Return. The stop
    // takes 3 s; meanwhile focus has moved on to Refresh and Tab moves on from there: round to the
    // workspace link, whose Return opens it.
    writeFileSync(service, JSON.stringify({ state: 'running', stopMs: 3000 }));
    rmSync(join(tmp, 'bin', 'opened-link'), { force: true });
    click(win, { x: 2, y: 2, width: 4, height: 4 });
    await sleep(300);
    x(env.CORV_XDOTOOL, ['key', 'shift+Tab']);
    await sleep(300);
    x(env.CORV_XDOTOOL, ['key', 'Return']);
    await until('the stop under way', () => !enabledLabel(shot(), l['action-btn']));
    keep('stop-by-keyboard');
    // Each Tab moves the focus ring: the window changes.
    let frame = shot().rgb;
    for (const n of [1, 2, 3]) {
      x(env.CORV_XDOTOOL, ['key', 'Tab']);
      frame = await until(`Tab ${n} moving on`, () => {
        const now = shot().rgb;
        return now.equals(frame) ? null : now;
      }, 5000);
    }
    x(env.CORV_XDOTOOL, ['key', 'shift+Tab', 'shift+Tab']);
    x(env.CORV_XDOTOOL, ['key', 'Return']);
    assert.equal(await linkOpened('the link opened by keyboard'), `https://${env.CORV_WORKSPACE_HOST}/workspace`);
    await until('Stopped on the page', () => countColour(shot(), l['status-value'], '#b42318') > 10);

    // A restart whose stop and start take 2.5 s each; the page is loaded again in the middle. The
    // new page shows the restart under way (no Stopped, no enabled Start Service) and then its
    // result, which the restart's own reply brings.
    writeFileSync(service, JSON.stringify({ state: 'running', stopMs: 2500, startMs: 2500 }));
    click(win, l['refresh-btn']);
    await until('Running again', running);
    click(win, l['action-btn']);
    await until('the restart under way', () => !enabledLabel(shot(), l['action-btn']));
    await sleep(500);
    await reloadPage(manager);
    const serviceLine = { x: l.serviceCard.x + 8, y: l['action-btn'].bottom + 6, width: l.serviceCard.width - 16, height: 24 };
    await until('the progress on the new page', () => {
      const s = shot();
      return countColour(s, serviceLine, '#5b6472', 40) > 50 && countColour(s, l['status-value'], '#8a6d00') > 10;
    });
    keep('restart-after-reload');
    let settled = false;
    const deadline = Date.now() + 30000;
    while (!settled) {
      assert.ok(Date.now() < deadline, 'the restart did not end');
      const s = shot();
      settled = countColour(s, serviceLine, '#e7f5ec', 2) > 1000;
      if (settled) break;
      assert.equal(countColour(s, l['status-value'], '#b42318'), 0, 'Stopped shown during the restart');
      assert.ok(!enabledLabel(s, l['action-btn']) && !enabledLabel(s, l['stop-btn']), 'a service button enabled during the restart');
      await sleep(100);
    }
    await until('Running after the restart', running);
    keep('restart-done');
  }

  async function srpBoxes() {
    if (!srpBoxes.cache) {
      const p = await tab.load(pageServer, {
        auto: { get_pairing_status: { value: 'Paired' }, get_service_status: { value: 'Running' } },
      });
      await p.page.waitForFunction(() => document.getElementById('status-value').textContent === 'Running');
      await p.page.click('#change-srp-btn');
      srpBoxes.cache = {
        password: await p.page.locator('#srp-password').boundingBox(),
        confirm: await p.page.locator('#srp-confirm').boundingBox(),
      };
      await p.close();
    }
    return srpBoxes.cache;
  }
});
