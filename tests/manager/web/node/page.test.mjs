import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  LAYOUT_VIEWS,
  PAIRING_CODE_PREFIX,
  WORKSPACE_HOST,
  launchBrowser,
  layoutOf,
  openPage,
  openTab,
  pairingCode,
  startPageServer,
} from './harness.mjs';

const NOT_INSTALLED = 'Corvalinth service is not installed. Please install Corvalinth Agent first.';
const INVALID_CODE = `Pairing code is not valid. Copy it again from ${WORKSPACE_HOST}.`;

let server;
let browser;
let tab;
let opened = [];

// One browser and one tab for every case: each case loads the page afresh in the tab.
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  tab = await openTab(browser);
});

after(async () => {
  await tab?.close();
  await browser?.close();
  await server?.close();
});

// Every test ends with a page that logged nothing and broke no rule of the content security policy.
afterEach(async () => {
  for (const p of opened) {
    if (!p.allowViolations) {
      assert.deepEqual(await p.violations(), [], 'content security policy violations');
      assert.deepEqual(p.problems, [], 'console errors');
    }
    await p.close();
  }
  opened = [];
});

async function open(options = {}) {
  const p = await tab.load(server, {
    ...options,
    auto: { get_pairing_status: { value: 'Unpaired' }, get_service_status: { value: 'Stopped' }, ...options.auto },
  });
  opened.push(p);
  await p.page.waitForFunction(() => window.__bridge.calls.length >= 2);
  return p;
}

async function state(page, id) {
  return page.evaluate((i) => {
    const e = document.getElementById(i);
    return {
      text: e.textContent,
      className: e.className,
      hidden: e.hidden,
      disabled: e.disabled ?? null,
      value: e.value ?? null,
      focused: document.activeElement === e,
      children: e.children.length,
    };
  }, id);
}

async function waitText(page, id, text) {
  await page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
}

async function waitIdle(page) {
  await page.waitForFunction(() => !document.getElementById('refresh-btn').disabled);
}

describe('page as served', () => {
  test('arrives with the policy header and the MIME types the module script needs', async () => {
    const res = await fetch(server.origin + '/');
    assert.equal(res.headers.get('content-security-policy'), "default-src 'self'; style-src 'self' 'unsafe-inline'");
    assert.equal(res.headers.get('content-type'), 'text/html');
    const types = Object.fromEntries(Object.entries(server.manifest.files).map(([k, v]) => [k, v.type]));
    assert.deepEqual(types, {
      '/index.html': 'text/html',
      '/assets/index.js': 'text/javascript',
      '/assets/index.css': 'text/css',
    });
  });

  test('shows every text, class and attribute of its structure at load', async () => {
    const p = await open();
    const { page } = p;
    await waitIdle(page);
    assert.equal(await page.title(), 'Corvalinth Manager');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(
      await page.getAttribute('meta[name=viewport]', 'content'),
      'width=device-width, initial-scale=1.0',
    );
    const rows = [
      ['pair-heading', 'card__title', 'Pair Device'],
      ['paired-view', '', null, true],
      ['repair-btn', 'btn', 'Re-Pair'],
      ['change-srp-btn', 'btn', 'Change SRP Password'],
      ['srp-form', '', null, true],
      ['srp-submit-btn', 'btn btn--primary', 'Update Password'],
      ['srp-cancel-btn', 'btn', 'Cancel'],
      ['pair-form', '', null, false],
      ['pair-btn', 'btn btn--primary', 'Pair Device'],
      ['pair-back-btn', 'btn', 'Back', true],
      ['pair-msg', 'msg', ''],
      ['service-heading', 'card__title', 'Service'],
      ['status-value', 'status__value status__value--stopped', 'Stopped'],
      ['refresh-btn', 'btn btn--ghost btn--small', 'Refresh'],
      ['action-btn', 'btn', 'Start Service'],
      ['stop-btn', 'btn', 'Stop Service'],
      ['service-msg', 'msg', ''],
      ['workspace-link', 'link', `${WORKSPACE_HOST}/workspace`],
      ['paired-workspace-link', 'link', `${WORKSPACE_HOST}/workspace`],
    ];
    for (const [id, cls, text, hidden] of rows) {
      const s = await state(page, id);
      assert.equal(s.className, cls, id);
      if (text !== null) assert.equal(s.text, text, id);
      if (hidden !== undefined) assert.equal(s.hidden, hidden, id);
    }
    const fixed = await page.evaluate(() => ({
      app: document.querySelector('.app > .app__header > h1.app__title').textContent,
      cards: [...document.querySelectorAll('.card')].map((c) => c.getAttribute('aria-labelledby')),
      paired: document.querySelector('#paired-view > .msg.msg--ok').textContent,
      hint: document.querySelector('#pair-form .field__hint').textContent,
      statusLabel: document.querySelector('.status > .status__label').textContent,
      refreshTitle: document.getElementById('refresh-btn').title,
      linkTarget: document.getElementById('workspace-link').href,
      pairedTarget: document.getElementById('paired-workspace-link').href,
      live: ['pair-msg', 'service-msg'].map((i) => [
        document.getElementById(i).getAttribute('role'),
        document.getElementById(i).getAttribute('aria-live'),
      ]),
      inputs: [...document.querySelectorAll('input')].map((i) => ({
        id: i.id,
        type: i.type,
        cls: i.className,
        label: i.labels[0]?.querySelector('.field__label')?.textContent,
        placeholder: i.placeholder,
        autocomplete: i.getAttribute('autocomplete'),
        spellcheck: i.spellcheck,
      })),
      buttons: [...document.querySelectorAll('button')].map((b) => b.type),
      forms: document.querySelectorAll('form').length,
    }));
    assert.equal(fixed.app, 'Corvalinth Manager');
    assert.deepEqual(fixed.cards, ['pair-heading', 'service-heading']);
    assert.equal(fixed.paired, `Device is paired. You can now access it remotely at ${WORKSPACE_HOST}/workspace.`);
    assert.equal(fixed.hint, `Add a device at ${WORKSPACE_HOST}/workspace to get a pairing code.`);
    assert.equal(fixed.statusLabel, 'Status:');
    assert.equal(fixed.refreshTitle, 'Refresh status');
    assert.equal(fixed.linkTarget, `https://${WORKSPACE_HOST}/workspace`);
    assert.equal(fixed.pairedTarget, `https://${WORKSPACE_HOST}/workspace`);
    assert.deepEqual(fixed.live, [
      ['status', 'polite'],
      ['status', 'polite'],
    ]);
    const input = (id, type, label, placeholder) => ({
      id,
      type,
      cls: 'field__input',
      label,
      placeholder,
      autocomplete: 'off',
      spellcheck: false,
    });
    assert.deepEqual(fixed.inputs, [
      input('srp-password', 'password', 'New Auth Password', 'set a new device auth password'),
      input('srp-confirm', 'password', 'Confirm Password', 're-enter new auth password'),
      input('pair-code', 'text', 'Pairing Code', `paste the ${PAIRING_CODE_PREFIX}… code from ${WORKSPACE_HOST}`),
      input('auth-password', 'password', 'Auth Password', 'set a device auth password'),
      input('confirm-password', 'password', 'Confirm Password', 're-enter auth password'),
    ]);
    assert.ok(fixed.buttons.every((t) => t === 'button'));
    assert.equal(fixed.forms, 0);
    // Both queries start together at load, neither waiting for the other.
    assert.deepEqual(
      (await p.calls()).map((c) => [c.name, c.args]),
      [
        ['get_pairing_status', {}],
        ['get_service_status', {}],
      ],
    );
  });

  test('stops with the missing element named when the markup lacks one', async () => {
    const p = await openPage(browser, server, {
      route: (page) =>
        page.route((url) => url.pathname === '/', async (route) => {
          const res = await route.fetch();
          const body = (await res.text()).replace(/<button id="stop-btn"[^>]*>[^<]*<\/button>/, '');
          await route.fulfill({ response: res, body });
        }),
    });
    opened.push(p);
    p.allowViolations = true;
    await p.page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(p.problems, ['page error: missing element #stop-btn']);
    assert.deepEqual(await p.calls(), []);
  });

  test('enforces the policy: an injected inline script is refused', async () => {
    const p = await open();
    p.allowViolations = true;
    const ran = await p.page.evaluate(async () => {
      window.__ran = false;
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.head.append(s);
      await new Promise((r) => setTimeout(r, 100));
      return window.__ran;
    });
    assert.equal(ran, false);
    assert.equal((await p.violations()).length, 1);
    assert.match((await p.violations())[0], /^script-src-elem inline/);
  });
});

describe('pairing status at load', () => {
  for (const [reply, paired] of [
    [{ value: 'Paired' }, true],
    [{ value: 'Unpaired' }, false],
    [{ value: 'Unknown' }, false],
    [{ value: 'paired' }, false],
    [{ error: 'bridge down' }, false],
  ]) {
    test(`${JSON.stringify(reply)} shows the ${paired ? 'paired view' : 'pairing form'}`, async () => {
      const p = await open({ auto: { get_pairing_status: reply } });
      await p.page.waitForFunction(
        (want) => document.getElementById('paired-view').hidden === !want && document.getElementById('pair-form').hidden === want,
        paired,
      );
      assert.equal((await state(p.page, 'pair-msg')).text, '');
    });
  }
});

describe('service status', () => {
  const table = [
    // reply, text, suffix, action label, action disabled, stop disabled, message, message class
    [{ value: 'Running' }, 'Running', 'running', 'Restart Service', false, false, '', 'msg'],
    [{ value: 'Stopped' }, 'Stopped', 'stopped', 'Start Service', false, true, '', 'msg'],
    [{ value: 'NotInstalled' }, 'Not installed', 'notinstalled', 'Start Service', true, true, NOT_INSTALLED, 'msg msg--info'],
    [{ value: 'Unknown' }, 'Unknown', 'unknown', 'Start Service', false, false, '', 'msg'],
    [{ value: 'running' }, 'Unknown', 'unknown', 'Start Service', false, false, '', 'msg'],
    [{ value: 'toString' }, 'Unknown', 'unknown', 'Start Service', false, false, '', 'msg'],
    [{ error: 'Query failed <b>badly</b>\nsecond line' }, 'Unknown', 'unknown', 'Start Service', false, false, 'Query failed <b>badly</b>\nsecond line', 'msg msg--err'],
  ];
  for (const [reply, text, suffix, label, actionOff, stopOff, msg, msgClass] of table) {
    test(`${JSON.stringify(reply)} shows ${text}`, async () => {
      const p = await open({ auto: { get_service_status: reply } });
      await waitIdle(p.page);
      const status = await state(p.page, 'status-value');
      assert.equal(status.text, text);
      assert.equal(status.className, `status__value status__value--${suffix}`);
      const action = await state(p.page, 'action-btn');
      assert.equal(action.text, label);
      assert.equal(action.disabled, actionOff);
      assert.equal((await state(p.page, 'stop-btn')).disabled, stopOff);
      const line = await state(p.page, 'service-msg');
      assert.equal(line.text, msg);
      assert.equal(line.className, msgClass);
      assert.equal(line.children, 0, 'error text inserted as text, never as markup');
    });
  }

  test('Refresh is disabled while its query runs and clears the line', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'NotInstalled' }] } });
    await waitText(p.page, 'service-msg', NOT_INSTALLED);
    await p.page.click('#refresh-btn');
    assert.equal((await state(p.page, 'refresh-btn')).disabled, true);
    await p.answer('get_service_status', { value: 'Running' });
    await waitIdle(p.page);
    assert.equal((await state(p.page, 'status-value')).text, 'Running');
    assert.equal((await state(p.page, 'service-msg')).className, 'msg');
    assert.equal((await state(p.page, 'service-msg')).text, '');
  });
});

describe('service actions', () => {
  const actions = [
    // status before, button, command, progress text
    ['Stopped', 'action-btn', 'start_service', 'Starting service…'],
    ['Running', 'action-btn', 'restart_service', 'Restarting service…'],
    ['Unknown', 'action-btn', 'start_service', 'Starting service…'],
    ['Running', 'stop-btn', 'stop_service', 'Stopping service…'],
  ];
  for (const [before, button, command, progress] of actions) {
    test(`${button} while ${before} runs ${command} with its buttons disabled`, async () => {
      const p = await open({ auto: { get_service_status: [{ value: before }] } });
      await waitText(p.page, 'status-value', before);
      await waitIdle(p.page);
      await p.page.click(`#${button}`);
      assert.deepEqual(await p.pendingNames(), [command]);
      assert.equal((await state(p.page, 'action-btn')).disabled, true);
      assert.equal((await state(p.page, 'stop-btn')).disabled, true);
      assert.equal((await state(p.page, 'service-msg')).text, progress);
      assert.equal((await state(p.page, 'service-msg')).className, 'msg msg--info');
      // A click on a disabled button does nothing.
      await p.page.click(`#${button}`, { force: true });
      assert.deepEqual(await p.pendingNames(), [command]);
      await p.answer(command, { value: 'Corvalinth service done.' });
      await p.answer('get_service_status', { value: 'Running' });
      await waitIdle(p.page);
      const names = (await p.calls()).map((c) => c.name);
      assert.deepEqual(names.slice(2), [command, 'get_service_status']);
    });
  }

  // The refresh after an action keeps the action's result in the line; before, a failed action
  // looked as if nothing had happened.
  const results = [
    [{ value: 'Corvalinth service started.' }, 'Running', 'Corvalinth service started.', 'msg msg--ok'],
    [{ error: 'Service start failed (exit -1).' }, 'Stopped', 'Service start failed (exit -1).', 'msg msg--err'],
    [{ error: 'Access denied.' }, 'Stopped', 'Access denied.', 'msg msg--err'],
    [{ error: 'Service control timed out.' }, 'Unknown', 'Service control timed out.', 'msg msg--err'],
    [{ error: NOT_INSTALLED }, 'NotInstalled', NOT_INSTALLED, 'msg msg--info'],
    [{ value: 'Corvalinth service started.' }, 'NotInstalled', NOT_INSTALLED, 'msg msg--info'],
  ];
  for (const [reply, after, text, cls] of results) {
    test(`KeepsActionMessageAfterRefresh: ${JSON.stringify(reply)} then ${after}`, async () => {
      const p = await open({ auto: { get_service_status: [{ value: 'Stopped' }] } });
      await waitText(p.page, 'status-value', 'Stopped');
      await p.page.click('#action-btn');
      await p.answer('start_service', reply);
      await p.answer('get_service_status', { value: after });
      await waitIdle(p.page);
      // Long after the refresh the result is still there.
      await new Promise((r) => setTimeout(r, 100));
      const line = await state(p.page, 'service-msg');
      assert.equal(line.text, text);
      assert.equal(line.className, cls);
      assert.equal((await state(p.page, 'status-value')).text, after === 'NotInstalled' ? 'Not installed' : after);
    });
  }

  test('a Refresh during an action leaves the action buttons disabled until it ends', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Stopped' }] } });
    await waitText(p.page, 'status-value', 'Stopped');
    await p.page.click('#action-btn');
    await p.page.click('#refresh-btn');
    await p.answer('get_service_status', { value: 'Running' });
    await waitIdle(p.page);
    assert.equal((await state(p.page, 'status-value')).text, 'Running');
    assert.equal((await state(p.page, 'action-btn')).disabled, true);
    assert.equal((await state(p.page, 'stop-btn')).disabled, true);
    await p.answer('start_service', { value: 'Corvalinth service started.' });
    await p.answer('get_service_status', { value: 'Running' });
    await waitIdle(p.page);
    assert.equal((await state(p.page, 'action-btn')).disabled, false);
    assert.equal((await state(p.page, 'stop-btn')).disabled, false);
    assert.equal((await state(p.page, 'service-msg')).text, 'Corvalinth service started.');
  });
});

// One service action at a time across the page: the card's buttons stay disabled while pairing or
// a password change runs up to the end of its restart, and a restart asked for while a card action
// runs waits for it (the native side would refuse it).
describe('one service action at a time', () => {
  async function serviceButtons(page) {
    return [(await state(page, 'action-btn')).disabled, (await state(page, 'stop-btn')).disabled];
  }
  const flows = [
    [
      'pairing',
      { get_pairing_status: { value: 'Unpaired' } },
      async (page) => {
        await fillPairing(page, pairingCode('dev-1\ntok-1'), 'pw');
        await page.click('#pair-btn');
      },
      'pair_device',
    ],
    [
      'a password change',
      { get_pairing_status: { value: 'Paired' } },
      async (page) => {
        await page.waitForFunction(() => !document.getElementById('paired-view').hidden);
        await page.click('#change-srp-btn');
        await page.fill('#srp-password', 'pw');
        await page.fill('#srp-confirm', 'pw');
        await page.click('#srp-submit-btn');
      },
      'change_srp_password',
    ],
  ];
  for (const [name, auto, start, command] of flows) {
    test(`the card's buttons are disabled during ${name} and its restart`, async () => {
      const p = await open({ auto: { ...auto, get_service_status: [{ value: 'Running' }] } });
      const { page } = p;
      await waitIdle(page);
      assert.deepEqual(await serviceButtons(page), [false, false]);
      await start(page);
      assert.deepEqual(await p.pendingNames(), [command]);
      assert.deepEqual(await serviceButtons(page), [true, true], 'while the agent runs');
      // A Refresh meanwhile does not give them back.
      await page.click('#refresh-btn');
      await p.answer('get_service_status', { value: 'Running' });
      await waitIdle(page);
      assert.deepEqual(await serviceButtons(page), [true, true], 'after a Refresh');
      await p.answer(command, { value: 'done' });
      await page.waitForFunction(() => /Restarting service/.test(document.getElementById('pair-msg').textContent));
      assert.deepEqual(await serviceButtons(page), [true, true], 'while the restart runs');
      await page.click('#action-btn', { force: true });
      await page.click('#stop-btn', { force: true });
      assert.deepEqual(await p.pendingNames(), ['restart_service']);
      await p.answer('restart_service', { value: 'Corvalinth service restarted.' });
      await p.answer('get_service_status', { value: 'Running' });
      await waitIdle(page);
      assert.deepEqual(await serviceButtons(page), [false, false], 'after the restart');
      const names = (await p.calls()).map((c) => c.name);
      assert.equal(names.filter((n) => /_service$/.test(n)).length, 1, names.join());
    });

    test(`the card's buttons come back when ${name} fails, with no restart`, async () => {
      const p = await open({ auto: { ...auto, get_service_status: [{ value: 'Stopped' }] } });
      const { page } = p;
      await waitIdle(page);
      await start(page);
      assert.deepEqual(await serviceButtons(page), [true, true]);
      await p.answer(command, { error: 'agent failed' });
      await waitText(page, 'pair-msg', 'agent failed');
      // Stopped: Start enabled, Stop disabled, as before.
      assert.deepEqual(await serviceButtons(page), [false, true]);
      assert.deepEqual(await p.pendingNames(), []);
    });
  }

  test('a restart after pairing waits for a card action that still runs', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Running' }] } });
    const { page } = p;
    await waitIdle(page);
    await page.click('#stop-btn');
    assert.deepEqual(await p.pendingNames(), ['stop_service']);
    await fillPairing(page, pairingCode('dev-1\ntok-1'), 'pw');
    await page.click('#pair-btn');
    await p.answer('pair_device', { value: 'Device paired successfully.' });
    await waitText(page, 'pair-msg', 'Device paired. Restarting service…');
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await p.pendingNames(), ['stop_service'], 'the restart waits');
    await p.answer('stop_service', { value: 'Corvalinth service stop requested.' });
    await p.answer('get_service_status', { value: 'Stopped' });
    await waitIdle(page);
    assert.deepEqual(await serviceButtons(page), [true, true], 'the restart is still to come');
    await p.answer('restart_service', { value: 'Corvalinth service restarted.' });
    await waitText(page, 'pair-msg', 'Device paired. Corvalinth service restarted.');
    await p.answer('get_service_status', { value: 'Running' });
    await waitIdle(page);
    assert.deepEqual(await serviceButtons(page), [false, false]);
    const names = (await p.calls()).map((c) => c.name).slice(2);
    assert.deepEqual(names.slice(0, 2), ['stop_service', 'pair_device']);
    // The card's refresh and the restart start together once the stop has answered.
    assert.deepEqual(names.slice(2).sort(), ['get_service_status', 'get_service_status', 'restart_service']);
    assert.equal(names.at(-1), 'get_service_status');
  });
});

async function fillPairing(page, code, password, confirm = password) {
  await page.fill('#pair-code', code);
  await page.fill('#auth-password', password);
  await page.fill('#confirm-password', confirm);
}

describe('pairing code', () => {
  const ok = (id, token) => ({ id, token });
  const cases = [
    ['plain code with prefix', pairingCode('dev-1\ntok-1'), ok('dev-1', 'tok-1')],
    ['without the prefix', pairingCode('dev-1\ntok-1', { prefix: false }), ok('dev-1', 'tok-1')],
    ['with padding', pairingCode('dev-12\ntok', { pad: true }), ok('dev-12', 'tok')],
    ['blanks and line ends around', ` \r\n\t${pairingCode('dev-1\ntok-1')}\r\n  `, ok('dev-1', 'tok-1')],
    ['id and token trimmed', pairingCode('  dev-1 \n\ttok-1  '), ok('dev-1', 'tok-1')],
    // The token is the rest after the first line feed, trimmed; one that still holds a line feed
    // (or any other C0 control) is refused like a NUL.
    ['more line feeds: token is the rest', pairingCode('dev-1\n tok\nmore\n '), INVALID_CODE],
    ['more line feeds only at the end', pairingCode('dev-1\n tok-1\n\n '), ok('dev-1', 'tok-1')],
    ['NUL in the id', PAIRING_CODE_PREFIX + 'ZGV2AC1ldmlsCnRvaw', INVALID_CODE],
    ['NUL in the token', pairingCode('dev-1\ntok\u0000x'), INVALID_CODE],
    ['tab inside the token', pairingCode('dev-1\nto\tk'), INVALID_CODE],
    ['escape inside the id', pairingCode('de\u001bv\ntok'), INVALID_CODE],
    ['unit separator in the id', pairingCode('de\u001fv\ntok'), INVALID_CODE],
    ['blank and DEL inside are no C0 controls', pairingCode('de v\u007f\nt k'), ok('de v\u007f', 't k')],
    ['url-safe alphabet', pairingCode('\u00ff\u00fe>?\n~~~???'), ok('\u00ff\u00fe>?', '~~~???')],
    ['standard alphabet accepted too', Buffer.from('dev\n>>>?').toString('base64'), ok('dev', '>>>?')],
    ['invalid UTF-8 replaced', PAIRING_CODE_PREFIX + Buffer.from([0x64, 0xff, 0x0a, 0x74]).toString('base64url'), ok('d\ufffd', 't')],
    ['only the prefix', PAIRING_CODE_PREFIX, 'Pairing code is empty.'],
    ['prefix and blanks', `  ${PAIRING_CODE_PREFIX}  `, 'Pairing code is empty.'],
    ['no line feed', pairingCode('dev-1 tok-1'), INVALID_CODE],
    ['empty id', pairingCode('  \ntok-1'), INVALID_CODE],
    ['empty token', pairingCode('dev-1\n  \n '), INVALID_CODE],
    ['character outside the alphabet', pairingCode('dev-1\ntok-1') + '*', INVALID_CODE],
    ['one more than a multiple of four', 'AAAAB', INVALID_CODE],
    ['blank inside', PAIRING_CODE_PREFIX + 'ZGV2 CnRvaw', INVALID_CODE],
    // Direction controls would turn the agent's echo of the code around.
    ['right-to-left mark in the id', pairingCode('dev\u200f-1\ntok'), INVALID_CODE],
    ['right-to-left override in the token', pairingCode('dev-1\ntok\u202eabc'), INVALID_CODE],
    ['left-to-right embedding in the token', pairingCode('dev-1\n\u202atok'), INVALID_CODE],
    ['right-to-left isolate in the id', pairingCode('d\u2067ev\ntok'), INVALID_CODE],
    ['pop directional isolate in the token', pairingCode('dev\nto\u2069k'), INVALID_CODE],
    ['Arabic letter mark in the id', pairingCode('d\u061cev\ntok'), INVALID_CODE],
    ['right-to-left letters themselves are text', pairingCode('\u05d0\u05d1\ntok'), ok('\u05d0\u05d1', 'tok')],
  ];
  test('each code gives the id and token or its message, driven through the form', async () => {
    const p = await open();
    const { page } = p;
    for (const [name, code, want] of cases) {
      await fillPairing(page, code, 'pw', 'pw');
      await page.click('#pair-btn');
      if (typeof want === 'string') {
        const line = await state(page, 'pair-msg');
        assert.equal(line.text, want, name);
        assert.equal(line.className, 'msg msg--err', name);
        assert.equal((await state(page, 'pair-code')).focused, true, name);
        // A failed check keeps every field.
        assert.equal((await state(page, 'pair-code')).value, code, name);
        assert.equal((await state(page, 'auth-password')).value, 'pw', name);
        assert.equal((await state(page, 'confirm-password')).value, 'pw', name);
        assert.deepEqual(await p.pendingNames(), [], name);
      } else {
        await p.answer('pair_device', { error: 'stop here' });
        const calls = await p.calls();
        assert.deepEqual(
          calls[calls.length - 1],
          { name: 'pair_device', args: { deviceId: want.id, pairingToken: want.token, authPassword: 'pw' } },
          name,
        );
        await waitText(page, 'pair-msg', 'stop here');
      }
    }
  });
});

describe('pairing', () => {
  const code = () => pairingCode('dev-1\ntok-1');
  const checks = [
    // code, password, confirm, message, field focused
    ['', 'pw', 'pw', 'Pairing code is required.', 'pair-code'],
    [' \n ', '', '', 'Pairing code is required.', 'pair-code'],
    ['garbage!', '', 'x', INVALID_CODE, 'pair-code'],
    [null, '', '', 'Auth password is required.', 'auth-password'],
    [null, '   ', '   ', 'Auth password is required.', 'auth-password'],
    [null, 'pw', '', 'Passwords do not match.', 'confirm-password'],
    [null, 'pw', 'pw ', 'Passwords do not match.', 'confirm-password'],
    [null, 'pw', 'PW', 'Passwords do not match.', 'confirm-password'],
  ];
  test('checks in order: code, password, confirmation; fields kept', async () => {
    const p = await open();
    for (const [c, pw, confirm, message, field] of checks) {
      const codeText = c ?? code();
      await fillPairing(p.page, codeText, pw, confirm);
      await p.page.click('#pair-btn');
      const line = await state(p.page, 'pair-msg');
      assert.equal(line.text, message, message);
      assert.equal(line.className, 'msg msg--err');
      assert.equal((await state(p.page, field)).focused, true, field);
      assert.equal((await state(p.page, 'auth-password')).value, pw);
      assert.equal((await state(p.page, 'confirm-password')).value, confirm);
    }
    assert.deepEqual(await p.pendingNames(), []);
    assert.equal((await p.calls()).length, 2);
  });

  test('success: pending with the button disabled and Enter ignored, then restart and refresh', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Stopped' }] } });
    const { page } = p;
    await fillPairing(page, code(), '  pass word  ');
    await page.press('#confirm-password', 'Enter');
    assert.deepEqual(await p.pendingNames(), ['pair_device']);
    assert.equal((await state(page, 'pair-btn')).disabled, true);
    assert.equal((await state(page, 'pair-msg')).text, 'Pairing…');
    assert.equal((await state(page, 'pair-msg')).className, 'msg msg--info');
    await page.press('#confirm-password', 'Enter');
    await page.click('#pair-btn', { force: true });
    assert.deepEqual(await p.pendingNames(), ['pair_device']);
    await p.answer('pair_device', { value: 'Device paired successfully.' });
    await waitText(page, 'pair-msg', 'Device paired. Restarting service…');
    assert.equal((await state(page, 'paired-view')).hidden, false);
    assert.equal((await state(page, 'pair-form')).hidden, true);
    await p.answer('restart_service', { value: 'Corvalinth service restarted.' });
    await waitText(page, 'pair-msg', 'Device paired. Corvalinth service restarted.');
    assert.equal((await state(page, 'pair-msg')).className, 'msg msg--ok');
    await p.answer('get_service_status', { value: 'Running' });
    await page.waitForFunction(() => !document.getElementById('pair-btn').disabled);
    assert.equal((await state(page, 'status-value')).text, 'Running');
    for (const id of ['pair-code', 'auth-password', 'confirm-password']) {
      assert.equal((await state(page, id)).value, '', id);
    }
    const calls = (await p.calls()).slice(2);
    assert.deepEqual(calls, [
      { name: 'pair_device', args: { deviceId: 'dev-1', pairingToken: 'tok-1', authPassword: '  pass word  ' } },
      { name: 'restart_service', args: {} },
      { name: 'get_service_status', args: {} },
    ]);
  });

  test('restart failure after pairing shows the paired view with its error', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Running' }] } });
    await fillPairing(p.page, code(), 'pw');
    await p.page.click('#pair-btn');
    await p.answer('pair_device', { value: 'Device paired successfully.' });
    await p.answer('restart_service', { error: 'Service restart failed (exit 1058).' });
    // "failed" once: the native text already says what failed.
    await waitText(p.page, 'pair-msg', 'Device paired, but service restart failed (exit 1058).');
    await p.answer('get_service_status', { value: 'Stopped' });
    await p.page.waitForFunction(() => !document.getElementById('pair-btn').disabled);
    assert.equal((await state(p.page, 'pair-msg')).className, 'msg msg--err');
    assert.equal((await state(p.page, 'paired-view')).hidden, false);
  });

  test('pairing without an installed service claims no remote access', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'NotInstalled' }] } });
    await fillPairing(p.page, code(), 'pw');
    await p.page.click('#pair-btn');
    await p.answer('pair_device', { value: 'Device paired successfully.' });
    await p.answer('restart_service', { error: NOT_INSTALLED });
    await waitText(p.page, 'pair-msg', 'Device paired. ' + NOT_INSTALLED);
    await p.answer('get_service_status', { value: 'NotInstalled' });
    await p.page.waitForFunction(() => !document.getElementById('pair-btn').disabled);
    assert.equal((await state(p.page, 'pair-msg')).className, 'msg msg--info');
    assert.equal((await state(p.page, 'paired-view')).hidden, false);
    assert.equal((await state(p.page, 'paired-note')).hidden, true);
    assert.equal((await state(p.page, 'paired-no-service')).hidden, false);
    assert.equal(
      (await state(p.page, 'paired-no-service')).text,
      'Device is paired. Remote access starts once the Corvalinth service is installed and running.',
    );
  });

  // The agent's own failure, and a run the manager gave up on (it was killed at the time limit).
  for (const text of [
    'Pairing failed: <img src=x onerror=alert(1)> &amp;\nline two',
    'The pairing did not finish within 60 seconds.',
  ]) test(`a rejected pairing (${text.slice(0, 24)}) shows the text literally, empties the fields, restarts nothing`, async () => {
    const p = await open({ auto: { pair_device: { error: text } } });
    await fillPairing(p.page, code(), 'pw');
    await p.page.click('#pair-btn');
    await waitText(p.page, 'pair-msg', text);
    await p.page.waitForFunction(() => !document.getElementById('pair-btn').disabled);
    const line = await state(p.page, 'pair-msg');
    assert.equal(line.className, 'msg msg--err');
    assert.equal(line.children, 0);
    for (const id of ['pair-code', 'auth-password', 'confirm-password']) {
      assert.equal((await state(p.page, id)).value, '', id);
    }
    assert.equal((await state(p.page, 'pair-form')).hidden, false);
    assert.deepEqual(
      (await p.calls()).map((c) => c.name),
      ['get_pairing_status', 'get_service_status', 'pair_device'],
    );
  });

  test('Re-Pair opens the form with Back; Back returns to the paired view', async () => {
    const p = await open({ auto: { get_pairing_status: { value: 'Paired' } } });
    const { page } = p;
    await page.waitForFunction(() => !document.getElementById('paired-view').hidden);
    await page.click('#change-srp-btn');
    await page.fill('#srp-password', 'x');
    await page.evaluate(() => {
      const m = document.getElementById('pair-msg');
      m.textContent = 'old';
      m.className = 'msg msg--err';
    });
    await page.click('#repair-btn');
    assert.equal((await state(page, 'paired-view')).hidden, true);
    assert.equal((await state(page, 'pair-form')).hidden, false);
    assert.equal((await state(page, 'pair-back-btn')).hidden, false);
    assert.equal((await state(page, 'srp-form')).hidden, true);
    assert.equal((await state(page, 'srp-password')).value, '');
    assert.equal((await state(page, 'pair-code')).focused, true);
    assert.equal((await state(page, 'pair-msg')).text, '');
    assert.equal((await state(page, 'pair-msg')).className, 'msg');
    await page.click('#pair-back-btn');
    assert.equal((await state(page, 'paired-view')).hidden, false);
    assert.equal((await state(page, 'pair-form')).hidden, true);
    assert.equal((await state(page, 'pair-back-btn')).hidden, true);
  });
});

describe('password change', () => {
  async function openPaired(auto = {}) {
    const p = await open({ auto: { get_pairing_status: { value: 'Paired' }, ...auto } });
    await p.page.waitForFunction(() => !document.getElementById('paired-view').hidden);
    return p;
  }

  test('Change SRP Password toggles the form; Cancel closes and empties it', async () => {
    const p = await openPaired();
    const { page } = p;
    await page.click('#change-srp-btn');
    assert.equal((await state(page, 'srp-form')).hidden, false);
    assert.equal((await state(page, 'srp-password')).focused, true);
    await page.fill('#srp-password', 'a');
    await page.fill('#srp-confirm', 'b');
    await page.click('#change-srp-btn');
    assert.equal((await state(page, 'srp-form')).hidden, true);
    assert.equal((await state(page, 'srp-password')).value, '');
    assert.equal((await state(page, 'srp-confirm')).value, '');
    await page.click('#change-srp-btn');
    await page.fill('#srp-password', 'a');
    await page.click('#srp-cancel-btn');
    assert.equal((await state(page, 'srp-form')).hidden, true);
    assert.equal((await state(page, 'srp-password')).value, '');
  });

  test('checks: blank password, then exact confirmation', async () => {
    const p = await openPaired();
    const { page } = p;
    await page.click('#change-srp-btn');
    for (const [pw, confirm, message, field] of [
      ['', '', 'New auth password is required.', 'srp-password'],
      [' \t ', ' \t ', 'New auth password is required.', 'srp-password'],
      ['pw', 'pw ', 'Passwords do not match.', 'srp-confirm'],
    ]) {
      await page.fill('#srp-password', pw);
      await page.fill('#srp-confirm', confirm);
      await page.press('#srp-confirm', 'Enter');
      assert.equal((await state(page, 'pair-msg')).text, message);
      assert.equal((await state(page, field)).focused, true);
      assert.equal((await state(page, 'srp-password')).value, pw);
    }
    assert.deepEqual(await p.pendingNames(), []);
  });

  test('success: Enter ignored while pending, then restart, form closed, refresh', async () => {
    const p = await openPaired({ get_service_status: [{ value: 'Running' }] });
    const { page } = p;
    await page.click('#change-srp-btn');
    await page.fill('#srp-password', ' new pw ');
    await page.fill('#srp-confirm', ' new pw ');
    await page.press('#srp-confirm', 'Enter');
    assert.equal((await state(page, 'srp-submit-btn')).disabled, true);
    assert.equal((await state(page, 'pair-msg')).text, 'Changing password…');
    await page.press('#srp-confirm', 'Enter');
    assert.deepEqual(await p.pendingNames(), ['change_srp_password']);
    await p.answer('change_srp_password', { value: 'Auth password changed.' });
    await waitText(page, 'pair-msg', 'Password changed. Restarting service…');
    await p.answer('restart_service', { error: 'Access denied.' });
    await waitText(page, 'pair-msg', 'Password changed, but service restart failed: Access denied.');
    assert.equal((await state(page, 'srp-form')).hidden, true);
    await p.answer('get_service_status', { value: 'Running' });
    await page.waitForFunction(() => !document.getElementById('srp-submit-btn').disabled);
    assert.deepEqual((await p.calls()).slice(2), [
      { name: 'change_srp_password', args: { authPassword: ' new pw ' } },
      { name: 'restart_service', args: {} },
      { name: 'get_service_status', args: {} },
    ]);
  });

  test('success with restart shows the restart sentence', async () => {
    const p = await openPaired({ change_srp_password: { value: 'Auth password changed.' }, restart_service: { value: 'Corvalinth service restarted.' } });
    await p.page.click('#change-srp-btn');
    await p.page.fill('#srp-password', 'pw');
    await p.page.fill('#srp-confirm', 'pw');
    await p.page.click('#srp-submit-btn');
    await waitText(p.page, 'pair-msg', 'Password changed. Corvalinth service restarted.');
    assert.equal((await state(p.page, 'pair-msg')).className, 'msg msg--ok');
  });

  test('a rejection keeps the form open, empties its fields and shows the text', async () => {
    const p = await openPaired({ change_srp_password: { error: 'Password change failed (exit 3).' } });
    const { page } = p;
    await page.click('#change-srp-btn');
    await page.fill('#srp-password', 'pw');
    await page.fill('#srp-confirm', 'pw');
    await page.click('#srp-submit-btn');
    await waitText(page, 'pair-msg', 'Password change failed (exit 3).');
    await page.waitForFunction(() => !document.getElementById('srp-submit-btn').disabled);
    assert.equal((await state(page, 'srp-form')).hidden, false);
    assert.equal((await state(page, 'srp-password')).value, '');
    assert.equal((await state(page, 'srp-confirm')).value, '');
    assert.deepEqual(
      (await p.calls()).map((c) => c.name).slice(2),
      ['change_srp_password'],
    );
  });
});

// One thing at a time in the pairing card: while a pairing or a password change runs, up to the
// end of its restart, the other form's submit and every control that would leave or empty the
// running form are disabled, and a forced click on them does nothing.
describe('one agent run at a time', () => {
  const CARD_BUTTONS = ['pair-btn', 'pair-back-btn', 'repair-btn', 'change-srp-btn', 'srp-submit-btn', 'srp-cancel-btn'];
  async function cardButtons(page) {
    return page.evaluate((ids) => ids.filter((i) => !document.getElementById(i).disabled), CARD_BUTTONS);
  }
  const flows = [
    [
      'a pairing from Re-Pair',
      async (page) => {
        await page.click('#repair-btn');
        await fillPairing(page, pairingCode('dev-1\ntok-1'), 'pw');
        await page.click('#pair-btn');
      },
      'pair_device',
      'Pairing…',
      'Device paired. Restarting service…',
    ],
    [
      'a password change',
      async (page) => {
        await page.click('#change-srp-btn');
        await page.fill('#srp-password', 'pw');
        await page.fill('#srp-confirm', 'pw');
        await page.click('#srp-submit-btn');
      },
      'change_srp_password',
      'Changing password…',
      'Password changed. Restarting service…',
    ],
  ];
  for (const [name, start, command, progress, restarting] of flows) {
    test(`during ${name} and its restart the card's buttons are disabled and its line kept`, async () => {
      const p = await open({ auto: { get_pairing_status: { value: 'Paired' }, get_service_status: [{ value: 'Running' }] } });
      const { page } = p;
      await page.waitForFunction(() => !document.getElementById('paired-view').hidden);
      await waitIdle(page);
      await start(page);
      assert.deepEqual(await p.pendingNames(), [command]);
      const views = async () => [(await state(page, 'pair-form')).hidden, (await state(page, 'srp-form')).hidden];
      const viewsBefore = await views();
      for (const phase of ['agent', 'restart']) {
        assert.deepEqual(await cardButtons(page), [], phase);
        for (const id of CARD_BUTTONS) {
          if (await page.locator('#' + id).isVisible()) await page.click('#' + id, { force: true });
        }
        // Enter in either confirmation, the hidden one too, starts nothing.
        await page.evaluate(() => {
          for (const id of ['confirm-password', 'srp-confirm']) {
            document.getElementById(id).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
          }
        });
        assert.equal((await state(page, 'pair-msg')).text, phase === 'agent' ? progress : restarting, phase);
        if (phase === 'agent') {
          assert.deepEqual(await views(), viewsBefore, 'the running form stays');
          assert.deepEqual(await p.pendingNames(), [command]);
          await p.answer(command, { value: 'done' });
          await waitText(page, 'pair-msg', restarting);
        }
      }
      assert.deepEqual(await p.pendingNames(), ['restart_service']);
      await p.answer('restart_service', { value: 'Corvalinth service restarted.' });
      await p.answer('get_service_status', { value: 'Running' });
      await page.waitForFunction(() => !document.getElementById('repair-btn').disabled);
      assert.deepEqual(await cardButtons(page), CARD_BUTTONS);
      const names = (await p.calls()).map((c) => c.name).slice(2);
      assert.deepEqual(names, [command, 'restart_service', 'get_service_status']);
    });
  }

  test('a failed run gives the buttons back at once', async () => {
    const p = await open({ auto: { get_pairing_status: { value: 'Paired' } } });
    const { page } = p;
    await page.waitForFunction(() => !document.getElementById('paired-view').hidden);
    await flows[1][1](page);
    await p.answer('change_srp_password', { error: 'Another pairing or password change is still running. Try again when it has finished.' });
    await waitText(page, 'pair-msg', 'Another pairing or password change is still running. Try again when it has finished.');
    assert.deepEqual(await cardButtons(page), CARD_BUTTONS);
    assert.equal((await state(page, 'srp-form')).hidden, false);
  });
});

// The keyboard never gets stuck: a control that becomes disabled or hidden while it has focus
// hands focus on, Tab wraps round the page, and Enter in a field moves on to the next one.
describe('keyboard', () => {
  async function focused(page) {
    return page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
  }
  test('Stop Service pressed by keyboard hands focus on, and Tab moves from there', async () => {
    const p = await open({ auto: { get_pairing_status: { value: 'Paired' }, get_service_status: [{ value: 'Running' }] } });
    const { page } = p;
    await waitIdle(page);
    await page.focus('#stop-btn');
    await page.keyboard.press('Enter');
    assert.deepEqual(await p.pendingNames(), ['stop_service']);
    // Nothing after it can take focus: the nearest before it does.
    assert.equal(await focused(page), 'refresh-btn');
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused(page));
    }
    assert.ok(!seen.includes('BODY') && !seen.includes('stop-btn') && !seen.includes('action-btn'), seen.join());
    assert.equal(new Set(seen).size > 3, true, seen.join());
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), seen[6]);
    await p.answer('stop_service', { value: 'Corvalinth service stop requested.' });
    await p.answer('get_service_status', { value: 'Stopped' });
    await waitIdle(page);
    assert.notEqual(await focused(page), 'BODY');
  });

  test('Tab past the last control comes back to the first, Shift+Tab the other way', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Running' }] } });
    const { page } = p;
    await waitIdle(page);
    await page.focus('#stop-btn');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'workspace-link');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'stop-btn');
    // From no control at all (a click on text): Shift+Tab to the last, Tab to the first.
    for (const [key, want] of [
      ['Shift+Tab', 'stop-btn'],
      ['Tab', 'workspace-link'],
    ]) {
      await page.click('.status__label');
      assert.equal(await focused(page), 'BODY');
      await page.keyboard.press(key);
      assert.equal(await focused(page), want, key);
    }
  });

  test('a hidden control hands focus on: the Pair button after a pairing', async () => {
    const p = await open({ auto: { pair_device: { value: 'ok' }, restart_service: { value: 'Corvalinth service restarted.' } } });
    const { page } = p;
    await waitIdle(page);
    await fillPairing(page, pairingCode('dev-1\ntok-1'), 'pw');
    await page.focus('#pair-btn');
    await page.keyboard.press('Enter');
    await waitText(page, 'pair-msg', 'Device paired. Corvalinth service restarted.');
    await waitIdle(page);
    const f = await focused(page);
    assert.ok(!['BODY', 'pair-btn'].includes(f), f);
    await page.keyboard.press('Tab');
    assert.notEqual(await focused(page), f);
  });

  test('Enter moves on from the code and the first password field; the confirmation submits', async () => {
    const p = await open({ auto: { get_pairing_status: { value: 'Unpaired' } } });
    const { page } = p;
    await page.fill('#pair-code', pairingCode('dev-1\ntok-1'));
    await page.press('#pair-code', 'Enter');
    assert.equal(await focused(page), 'auth-password');
    await page.keyboard.type('pw');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'confirm-password');
    await page.keyboard.type('pw');
    assert.deepEqual(await p.pendingNames(), []);
    await page.keyboard.press('Enter');
    assert.deepEqual(await p.pendingNames(), ['pair_device']);
    await p.answer('pair_device', { error: 'stop here' });
    await waitText(page, 'pair-msg', 'stop here');
  });

  test('Enter in the new password moves on to its confirmation', async () => {
    const p = await open({ auto: { get_pairing_status: { value: 'Paired' } } });
    const { page } = p;
    await page.waitForFunction(() => !document.getElementById('paired-view').hidden);
    await page.click('#change-srp-btn');
    await page.keyboard.type('pw');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'srp-confirm');
    assert.deepEqual(await p.pendingNames(), []);
  });
});

// The progress of a running action belongs to it: a Refresh keeps it, a status query during a
// restart shows no settled state, and a page loaded again meanwhile takes the action up.
describe('progress of a running action', () => {
  for (const [word, text, before, button, command] of [
    ['Restarting', 'Restarting…', 'Running', 'action-btn', 'restart_service'],
    ['Stopping', 'Stopping…', 'Running', 'stop-btn', 'stop_service'],
    ['Starting', 'Starting…', 'Stopped', 'action-btn', 'start_service'],
  ]) {
    test(`a Refresh during the action keeps its line; ${word} shows ${text}`, async () => {
      const p = await open({ auto: { get_service_status: [{ value: before }] } });
      const { page } = p;
      await waitIdle(page);
      await page.click('#' + button);
      const line = await state(page, 'service-msg');
      await page.click('#refresh-btn');
      await p.answer('get_service_status', { value: word });
      await waitIdle(page);
      assert.deepEqual(await state(page, 'service-msg'), line);
      const status = await state(page, 'status-value');
      assert.deepEqual([status.text, status.className], [text, 'status__value status__value--unknown']);
      assert.deepEqual([(await state(page, 'action-btn')).disabled, (await state(page, 'stop-btn')).disabled], [true, true]);
      assert.deepEqual(await p.pendingNames(), [command], 'nothing else is waited for: the page runs the action itself');
      await p.answer(command, { value: 'Corvalinth service done.' });
      await p.answer('get_service_status', { value: 'Running' });
      await waitIdle(page);
      assert.equal((await state(page, 'status-value')).text, 'Running');
      assert.equal((await state(page, 'service-msg')).text, 'Corvalinth service done.');
    });
  }

  test('a Refresh that fails during an action keeps its line', async () => {
    const p = await open({ auto: { get_service_status: [{ value: 'Running' }] } });
    const { page } = p;
    await waitIdle(page);
    await page.click('#action-btn');
    await page.click('#refresh-btn');
    await p.answer('get_service_status', { error: 'query failed' });
    await waitIdle(page);
    assert.equal((await state(page, 'service-msg')).text, 'Restarting service…');
  });

  const reloads = [
    ['its result', { value: 'Corvalinth service restarted.' }, 'Corvalinth service restarted.', 'msg msg--ok'],
    ['its failure', { error: 'Service control timed out.' }, 'Service control timed out.', 'msg msg--err'],
    ['nothing, when it ended before the wait', { value: null }, '', 'msg'],
  ];
  for (const [name, reply, text, cls] of reloads) {
    test(`a page loaded during a restart shows its progress, then ${name}`, async () => {
      const p = await open({ auto: { get_service_status: [{ value: 'Restarting' }] } });
      const { page } = p;
      await page.waitForFunction(() => window.__bridge.pending.some((c) => c.name === 'wait_service_action'));
      await waitIdle(page);
      assert.equal((await state(page, 'status-value')).text, 'Restarting…');
      assert.equal((await state(page, 'action-btn')).text, 'Restart Service');
      const line = await state(page, 'service-msg');
      assert.deepEqual([line.text, line.className], ['Restarting service…', 'msg msg--info']);
      assert.deepEqual([(await state(page, 'action-btn')).disabled, (await state(page, 'stop-btn')).disabled], [true, true]);
      // A Refresh meanwhile finds the restart still running and keeps it all.
      await page.click('#refresh-btn');
      await p.answer('get_service_status', { value: 'Restarting' });
      await waitIdle(page);
      assert.equal((await state(page, 'service-msg')).text, 'Restarting service…');
      assert.deepEqual(await p.pendingNames(), ['wait_service_action']);
      await p.answer('wait_service_action', reply);
      await p.answer('get_service_status', { value: 'Running' });
      await waitIdle(page);
      assert.equal((await state(page, 'status-value')).text, 'Running');
      assert.deepEqual([(await state(page, 'action-btn')).disabled, (await state(page, 'stop-btn')).disabled], [false, false]);
      const done = await state(page, 'service-msg');
      assert.deepEqual([done.text, done.className], [text, cls]);
      const names = (await p.calls()).map((c) => c.name);
      assert.equal(names.filter((n) => /_service$/.test(n)).length, 0, 'no action started: ' + names.join());
    });
  }
});

// Message lines take their direction from their own text and cannot turn the text around them.
describe('message lines', () => {
  test('are isolated for direction and grow instead of scrolling', async () => {
    const p = await open();
    const got = await p.page.evaluate(() =>
      ['pair-msg', 'service-msg'].map((i) => {
        const e = document.getElementById(i);
        const cs = getComputedStyle(e);
        return [e.getAttribute('dir'), cs.unicodeBidi, cs.overflowY, cs.maxHeight];
      }),
    );
    assert.deepEqual(got, [
      ['auto', 'plaintext', 'visible', 'none'],
      ['auto', 'plaintext', 'visible', 'none'],
    ]);
  });
});

describe('workspace links', () => {
  for (const id of ['workspace-link', 'paired-workspace-link']) {
    test(`${id} calls open_url without navigating`, async () => {
      const paired = id === 'paired-workspace-link';
      const p = await open({ auto: { get_pairing_status: { value: paired ? 'Paired' : 'Unpaired' } } });
      const { page } = p;
      await page.waitForFunction((want) => document.getElementById('paired-view').hidden === !want, paired);
      const url = page.url();
      const before = p.navigations.length;
      await page.click(`#${id}`);
      await p.answer('open_url', { value: null });
      await page.click(`#${id}`, { modifiers: ['Control'] });
      await p.answer('open_url', { error: 'Failed to open the browser (xdg-open error 3).' });
      // "failed" once: the native text already says what failed.
      await waitText(page, 'pair-msg', 'Could not open the browser (xdg-open error 3).');
      assert.equal((await state(page, 'pair-msg')).className, 'msg msg--err');
      assert.equal(page.url(), url);
      assert.equal(p.navigations.length, before);
      assert.equal(p.context.pages().length, 1);
      const calls = (await p.calls()).filter((c) => c.name === 'open_url');
      assert.deepEqual(calls, [
        { name: 'open_url', args: { url: `https://${WORKSPACE_HOST}/workspace` } },
        { name: 'open_url', args: { url: `https://${WORKSPACE_HOST}/workspace` } },
      ]);
    });
  }
});

describe('colour scheme', () => {
  const tokens = {
    '--bg': ['#f4f5f7', '#1a1d23'],
    '--card-bg': ['#ffffff', '#23272f'],
    '--border': ['#d7dbe0', '#353b45'],
    '--text': ['#1c2330', '#e8eaed'],
    '--muted': ['#5b6472', '#9aa3b2'],
    '--primary': ['#2563eb', '#2563eb'],
    '--primary-hover': ['#1d4ed8', '#1d4ed8'],
    '--ok': ['#1a7f37', '#1a7f37'],
    '--ok-bg': ['#e7f5ec', '#143523'],
    '--err': ['#b42318', '#b42318'],
    '--err-bg': ['#fdeceb', '#3a1816'],
    '--running': ['#1a7f37', '#1a7f37'],
    '--stopped': ['#b42318', '#b42318'],
    '--unknown': ['#8a6d00', '#8a6d00'],
    '--radius': ['10px', '10px'],
  };
  for (const [scheme, column] of [
    ['light', 0],
    ['dark', 1],
  ]) {
    test(`${scheme} scheme sets the tokens and paints the page with them`, async () => {
      const p = await open({ colorScheme: scheme });
      const got = await p.page.evaluate((names) => {
        const s = getComputedStyle(document.documentElement);
        return {
          tokens: Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()])),
          body: getComputedStyle(document.body).backgroundColor,
          text: getComputedStyle(document.body).color,
          card: getComputedStyle(document.querySelector('.card')).backgroundColor,
        };
      }, Object.keys(tokens));
      assert.deepEqual(got.tokens, Object.fromEntries(Object.entries(tokens).map(([k, v]) => [k, v[column]])));
      const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
      assert.equal(got.body, rgb(tokens['--bg'][column]));
      assert.equal(got.text, rgb(tokens['--text'][column]));
      assert.equal(got.card, rgb(tokens['--card-bg'][column]));
      // A placeholder reads as a hint: the muted colour, never the typed text's.
      const placeholder = await p.page.evaluate(() => getComputedStyle(document.getElementById('pair-code'), '::placeholder').color);
      const muted = tokens['--muted'][column];
      assert.match(placeholder, new RegExp(`^rgba?\\(${[1, 3, 5].map((i) => parseInt(muted.slice(i, i + 2), 16)).join(', ')}`));
    });
  }

  test('an empty message line takes no space; hidden elements are never shown', async () => {
    const p = await open();
    const got = await p.page.evaluate(() => ({
      msg: document.getElementById('pair-msg').getBoundingClientRect().height,
      back: getComputedStyle(document.getElementById('pair-back-btn')).display,
      view: getComputedStyle(document.getElementById('paired-view')).display,
    }));
    assert.deepEqual(got, { msg: 0, back: 'none', view: 'none' });
  });
});

// The window keeps its specified 420 x 620: in every view, with the longest message it can show
// in both lines, nothing runs out at the sides; each message is whole and grows with the page,
// which scrolls to the service card's buttons, instead of scrolling inside a box that cuts a line.
describe('the window at 420 x 620', () => {
  const LONG_SERVICE_ERROR = 'Could not locate Corvalinth Manager executable: ' + 'No such file or directory '.repeat(20);
  for (const view of LAYOUT_VIEWS) {
    test(`the ${view.name} view shows its longest messages whole and reaches every control`, async () => {
      const p = await open({
        auto: {
          get_pairing_status: { value: view.paired ? 'Paired' : 'Unpaired' },
          get_service_status: [{ error: LONG_SERVICE_ERROR }, { error: LONG_SERVICE_ERROR }],
          ...view.auto,
        },
      });
      const { page } = p;
      await page.waitForFunction((want) => document.getElementById('paired-view').hidden === !want, view.paired);
      await view.drive(page);
      await waitText(page, 'pair-msg', view.message);
      await waitIdle(page);
      assert.equal((await state(page, 'service-msg')).text, LONG_SERVICE_ERROR);
      const layout = await layoutOf(page);
      const outside = layout.controls.filter((c) => c.x < 0 || c.right > 420);
      assert.deepEqual(outside, [], 'controls outside the window at the sides');
      assert.ok(layout.scrollWidth <= 420, JSON.stringify(layout));
      const lines = await page.evaluate(() =>
        ['pair-msg', 'service-msg'].map((i) => {
          const e = document.getElementById(i);
          return { scrolls: e.scrollHeight > e.clientHeight, text: e.textContent, height: e.clientHeight };
        }),
      );
      assert.deepEqual(lines.map((l) => [l.text, l.scrolls]), [
        [view.message, false],
        [LONG_SERVICE_ERROR, false],
      ]);
      // The agent's forty lines: the page grows past the window and scrolls down to the buttons.
      const long = view.message.length > 200;
      assert.equal(lines[0].height > 40 * 13, long, `${lines[0].height}`);
      assert.equal(layout.scrollHeight > 620, long, `${layout.scrollHeight}`);
      await page.locator('#stop-btn').scrollIntoViewIfNeeded();
      const stop = await page.locator('#stop-btn').boundingBox();
      assert.ok(stop.y >= 0 && stop.y + stop.height <= 620, JSON.stringify(stop));
    });
  }
});

// The window's own bridge script (the text the program injects) over a stand-in for WebKit's
// handler. The stand-in copies each message by the structured clone, and like WebKit never answers
// a message it cannot copy: a call the bridge let through with such an argument would never settle.
describe('command bridge of the window', () => {
  let context;
  let page;
  before(async () => {
    context = await browser.newContext({ viewport: { width: 420, height: 620 } });
    page = await context.newPage();
    await page.addInitScript(() => {
      window.__posts = [];
      const answers = { get_pairing_status: 'Unpaired', get_service_status: 'Stopped' };
      const handler = {
        postMessage(message) {
          let copy;
          try {
            copy = structuredClone(message);
          } catch {
            return new Promise(() => {});
          }
          window.__posts.push(copy);
          if (copy.cmd in answers) return Promise.resolve(answers[copy.cmd]);
          return Promise.reject(new Error('command ' + copy.cmd + ' answered by the stand-in'));
        },
      };
      window.webkit = { messageHandlers: { corvalinth: handler } };
    });
    await page.addInitScript({ content: readFileSync(process.env.CORV_BRIDGE_SCRIPT, 'utf8') });
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => document.getElementById('status-value').textContent === 'Stopped');
  });
  after(async () => {
    await context?.close();
  });

  test("carries the page's calls as name and argument object", async () => {
    const posts = await page.evaluate(() => window.__posts);
    assert.deepEqual(posts, [
      { cmd: 'get_pairing_status', args: {} },
      { cmd: 'get_service_status', args: {} },
    ]);
    const reply = await page.evaluate(() =>
      window.corvalinthBridge.invoke('open_url', { url: 'https://x/' }).then(
        (v) => ['resolved', v],
        (e) => ['rejected', e],
      ),
    );
    assert.deepEqual(reply, ['rejected', 'command open_url answered by the stand-in']);
  });

  const arg = (key) => (command) => `invalid args \`${key}\` for command \`${command}\`: not a value the bridge can pass`;
  const cases = [
    // name, how the page script builds the call, the rejection (or null: posted)
    ['a function', 'invoke("open_url", { url: () => 1 })', arg('url')],
    ['an argument 100,000 deep', 'invoke("pair_device", { deviceId: deep(100000) })', arg('deviceId')],
    ['an argument of 33 nested objects', 'invoke("pair_device", { deviceId: deep(33) })', arg('deviceId')],
    ['an array that holds itself', '(() => { const a = []; a.push(a, a); return invoke("open_url", { url: a }); })()', arg('url')],
    ['a getter', 'invoke("open_url", Object.defineProperty({}, "url", { get: () => "https://x", enumerable: true }))', arg('url')],
    ['a date', 'invoke("open_url", { url: new Date(0) })', arg('url')],
    ['a symbol', 'invoke("open_url", { url: Symbol("s") })', arg('url')],
    ['a BigInt', 'invoke("open_url", { url: 10n })', arg('url')],
    ['arguments that are a function', 'invoke("open_url", () => 1)', (c) => `invalid args for command \`${c}\`: not an object`],
    ['arguments that are an array', 'invoke("open_url", ["https://x"])', (c) => `invalid args for command \`${c}\`: not an object`],
    ['arguments that are null', 'invoke("open_url", null)', (c) => `invalid args for command \`${c}\`: not an object`],
    ['a name that is no string', 'invoke({ toString() { throw new Error("x"); } }, {})', () => 'invalid command name: not a string'],
    ['an argument of 32 nested objects', 'invoke("pair_device", { deviceId: deep(32) })', null],
    ['strings, numbers, booleans and null', 'invoke("open_url", { url: "https://x", n: 1.5, b: true, z: null, list: ["a", { k: "v" }] })', null],
  ];
  for (const [name, call, want] of cases) {
    test(`${name} is ${want ? 'refused at once, nothing posted' : 'posted'}`, async () => {
      const result = await page.evaluate(async (source) => {
        const before = window.__posts.length;
        const invoke = (n, a) => window.corvalinthBridge.invoke(n, a);
        // A chain of objects, the innermost a string: deep(1) is { next: "end" }.
        const deep = (n) => {
          let v = 'end';
          for (let i = 0; i < n; i++) v = { next: v };
          return v;
        };
        void invoke;
        void deep;
        const settled = new Promise((resolve) => {
          // eslint-disable-next-line no-eval
          Promise.resolve(eval(source)).then(
            (v) => resolve(['resolved', v]),
            (e) => resolve(['rejected', typeof e === 'string' ? e : String(e)]),
          );
        });
        const outcome = await Promise.race([settled, new Promise((r) => setTimeout(() => r(['never settled']), 1000))]);
        return { outcome, posted: window.__posts.length - before };
      }, call);
      const command = /invoke\("(\w+)"/.exec(call)?.[1];
      if (want) {
        assert.deepEqual(result, { outcome: ['rejected', want(command)], posted: 0 });
      } else {
        assert.equal(result.posted, 1);
        assert.deepEqual(result.outcome, ['rejected', `command ${command} answered by the stand-in`]);
      }
    });
  }
});
