// The manager page: pairs this machine, changes the device's auth password and controls the agent
// service, all through the native commands behind the window's command bridge.

const WORKSPACE_HOST = '@CORV_WORKSPACE_HOST@';
const PAIRING_CODE_PREFIX = '@CORV_PAIRING_CODE_PREFIX@';
const NOT_INSTALLED_MESSAGE = 'Corvalinth service is not installed. Please install Corvalinth Agent first.';

const ids = [
  'paired-view',
  'paired-note',
  'paired-no-service',
  'paired-workspace-link',
  'repair-btn',
  'change-srp-btn',
  'srp-form',
  'srp-password',
  'srp-confirm',
  'srp-submit-btn',
  'srp-cancel-btn',
  'pair-form',
  'workspace-link',
  'pair-code',
  'auth-password',
  'confirm-password',
  'pair-btn',
  'pair-back-btn',
  'pair-msg',
  'status-value',
  'refresh-btn',
  'action-btn',
  'stop-btn',
  'service-msg',
];

const el = {};
for (const id of ids) {
  const node = document.getElementById(id);
  if (!node) throw new Error('missing element #' + id);
  el[id] = node;
}

let serviceActionMode = 'start';
// Service actions are page-wide: the card's buttons, and pairing and the password change with the
// restart that ends each of them. While any is under way the card's buttons stay disabled, even
// when a status query started meanwhile (Refresh) comes back: a second elevated copy beside the
// first would spoil both waits. A restart asked for while a card action still runs waits for it.
let serviceBusy = 0;
let serviceQueue = Promise.resolve();

function invokeCommand(name, args = {}) {
  return new Promise((resolve, reject) => {
    const bridge = window.corvalinthBridge;
    if (!bridge || typeof bridge.invoke !== 'function') {
      reject('The command bridge is not available.');
      return;
    }
    bridge.invoke(name, args).then(resolve, reject);
  });
}

// The native side rejects with the command's one sentence; show exactly that.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Focus never stays on a control that can no longer take it: WebKit then leaves the keyboard with
// nowhere to go, and Tab does nothing. It moves to the next control that can take it, else to the
// nearest one before.
function canTakeFocus(node) {
  return !node.disabled && node.getClientRects().length > 0;
}

function focusables() {
  return [...document.querySelectorAll('a[href], button, input')];
}

function moveFocusOn(from) {
  const all = focusables();
  const i = all.indexOf(from);
  const next = all.slice(i + 1).find(canTakeFocus) ?? all.slice(0, i).reverse().find(canTakeFocus);
  if (next) next.focus();
}

// Focus moves before the control is disabled, while it still has it: WebKit draws the focus ring
// where a keyboard user left it only when focus passes from control to control.
function setDisabled(node, disabled) {
  if (disabled && document.activeElement === node) moveFocusOn(node);
  node.disabled = disabled;
}

// Runs change (which hides or shows parts of the page) and moves focus on when it hid the focused
// control.
function keepingFocus(change) {
  const active = document.activeElement;
  change();
  if (active && active !== document.body && !canTakeFocus(active)) moveFocusOn(active);
}

function setMessage(line, text, kind) {
  line.textContent = text;
  line.className = 'msg msg--' + kind;
}

function clearMessage(line) {
  line.textContent = '';
  line.className = 'msg';
}

const serviceStates = {
  Running: { text: 'Running', suffix: 'running', mode: 'restart', label: 'Restart Service', action: true, stop: true },
  Stopped: { text: 'Stopped', suffix: 'stopped', mode: 'start', label: 'Start Service', action: true, stop: false },
  NotInstalled: {
    text: 'Not installed',
    suffix: 'notinstalled',
    mode: 'start',
    label: 'Start Service',
    action: false,
    stop: false,
  },
};
const unknownState = { text: 'Unknown', suffix: 'unknown', mode: 'start', label: 'Start Service', action: true, stop: true };
// What the native side answers while a service action runs: a restart passes through Stopped, and
// the card must not read as settled before it ends.
const progressStates = {
  Starting: { text: 'Starting…', progress: 'Starting service…', label: 'Start Service' },
  Stopping: { text: 'Stopping…', progress: 'Stopping service…', label: 'Restart Service' },
  Restarting: { text: 'Restarting…', progress: 'Restarting service…', label: 'Restart Service' },
};
// The state last shown, which the action buttons follow once no service action is under way.
let serviceState = unknownState;

function updateServiceButtons() {
  setDisabled(el['action-btn'], serviceBusy > 0 || !serviceState.action);
  setDisabled(el['stop-btn'], serviceBusy > 0 || !serviceState.stop);
}

// The pairing card runs one thing at a time: a pairing or a password change, each up to the end of
// the restart that follows it. Meanwhile every button of the card is disabled: the other form's
// submit would start a second agent on the same agent.json, and Re-Pair, Back, Cancel and Change
// SRP Password would leave or empty the form whose progress the line shows.
const pairCardButtons = ['pair-btn', 'pair-back-btn', 'repair-btn', 'change-srp-btn', 'srp-submit-btn', 'srp-cancel-btn'];

function holdPairCard(busy) {
  for (const id of pairCardButtons) setDisabled(el[id], busy);
}

function holdServiceActions() {
  serviceBusy++;
  updateServiceButtons();
}

// The caller refreshes the status next, or calls updateServiceButtons.
function releaseServiceActions() {
  serviceBusy--;
}

function runServiceCommand(command) {
  const run = serviceQueue.then(() => invokeCommand(command));
  serviceQueue = run.then(
    () => {},
    () => {},
  );
  return run;
}

function ownProperty(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// keepMessage is set by the refresh that follows a service action: the action's own result stays in
// the line; only the not-installed notice replaces it. While an action runs the line is its
// progress and nothing replaces it.
function applyServiceStatus(value, keepMessage = false) {
  const progress = ownProperty(progressStates, value);
  if (progress) {
    el['status-value'].textContent = progress.text;
    el['status-value'].className = 'status__value status__value--unknown';
    el['action-btn'].textContent = progress.label;
    setDisabled(el['action-btn'], true);
    setDisabled(el['stop-btn'], true);
    return;
  }
  const state = ownProperty(serviceStates, value) ?? unknownState;
  el['status-value'].textContent = state.text;
  el['status-value'].className = 'status__value status__value--' + state.suffix;
  serviceActionMode = state.mode;
  serviceState = state;
  el['action-btn'].textContent = state.label;
  updateServiceButtons();
  // Remote access needs the service: the paired view claims it only while one is installed.
  el['paired-note'].hidden = value === 'NotInstalled';
  el['paired-no-service'].hidden = value !== 'NotInstalled';
  if (serviceBusy > 0) return;
  if (value === 'NotInstalled') {
    setMessage(el['service-msg'], NOT_INSTALLED_MESSAGE, 'info');
  } else if (!keepMessage) {
    clearMessage(el['service-msg']);
  }
}

function closeSrpForm() {
  keepingFocus(() => {
    el['srp-form'].hidden = true;
    el['srp-password'].value = '';
    el['srp-confirm'].value = '';
  });
}

function showPairedView() {
  keepingFocus(() => {
    el['paired-view'].hidden = false;
    el['pair-form'].hidden = true;
    el['pair-back-btn'].hidden = true;
    closeSrpForm();
  });
}

function showPairForm() {
  keepingFocus(() => {
    el['paired-view'].hidden = true;
    el['pair-form'].hidden = false;
    closeSrpForm();
  });
}

async function loadPairingStatus() {
  try {
    const value = await invokeCommand('get_pairing_status');
    if (value === 'Paired') {
      showPairedView();
    } else {
      showPairForm();
    }
  } catch {
    showPairForm();
  }
}

async function refreshServiceStatus(keepMessage = false) {
  setDisabled(el['refresh-btn'], true);
  try {
    const value = await invokeCommand('get_service_status');
    applyServiceStatus(value, keepMessage);
    // An action this page did not start: the page before a reload did. It is followed to its end.
    const progress = ownProperty(progressStates, value);
    if (progress && serviceBusy === 0) followServiceAction(progress);
  } catch (err) {
    applyServiceStatus('Unknown', keepMessage);
    if (!keepMessage && serviceBusy === 0) setMessage(el['service-msg'], errorText(err), 'err');
  } finally {
    setDisabled(el['refresh-btn'], false);
  }
}

// Shows a running service action's progress and, once the native side answers that it has ended,
// its result, as if this page had started it.
async function followServiceAction(progress) {
  const msg = el['service-msg'];
  holdServiceActions();
  setMessage(msg, progress.progress, 'info');
  let keep = true;
  try {
    const value = await invokeCommand('wait_service_action');
    // null: it ended before the wait began; its result went to the page that asked for it.
    if (value === null) keep = false;
    else setMessage(msg, value, 'ok');
  } catch (err) {
    setMessage(msg, errorText(err), 'err');
  } finally {
    releaseServiceActions();
    await refreshServiceStatus(keep);
  }
}

function parsePairingCode(text) {
  const invalid = 'Pairing code is not valid. Copy it again from ' + WORKSPACE_HOST + '.';
  let code = text.trim();
  if (code.startsWith(PAIRING_CODE_PREFIX)) code = code.slice(PAIRING_CODE_PREFIX.length);
  if (code === '') return { ok: false, message: 'Pairing code is empty.' };
  code = code.replace(/-/g, '+').replace(/_/g, '/');
  while (code.length % 4 !== 0) code += '=';
  let decoded;
  try {
    const binary = atob(code);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    decoded = new TextDecoder('utf-8').decode(bytes);
  } catch {
    return { ok: false, message: invalid };
  }
  const lf = decoded.indexOf('\n');
  if (lf < 0) return { ok: false, message: invalid };
  const deviceId = decoded.slice(0, lf).trim();
  const pairingToken = decoded.slice(lf + 1).trim();
  if (deviceId === '' || pairingToken === '') return { ok: false, message: invalid };
  // Both travel as program arguments: a NUL would cut them short, other controls change them.
  // Direction controls would make the agent's echo of them read as another text.
  const refused = /[\u0000-\u001f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
  if (refused.test(deviceId) || refused.test(pairingToken)) return { ok: false, message: invalid };
  return { ok: true, deviceId, pairingToken };
}

// lead + ": " + text, saying what failed once when the native text already opens with it:
// "Service restart failed (exit 3)." after "Device paired, but service restart failed".
function failureText(lead, repeated, text) {
  return text.startsWith(repeated) ? lead + text.slice(repeated.length) : lead + ': ' + text;
}

function failCheck(line, message, field) {
  setMessage(line, message, 'err');
  field.focus();
}

async function submitPairing() {
  const msg = el['pair-msg'];
  const password = el['auth-password'].value;
  const confirm = el['confirm-password'].value;
  const codeText = el['pair-code'].value;
  if (codeText.trim() === '') return failCheck(msg, 'Pairing code is required.', el['pair-code']);
  const code = parsePairingCode(codeText);
  if (!code.ok) return failCheck(msg, code.message, el['pair-code']);
  if (password.trim() === '') return failCheck(msg, 'Auth password is required.', el['auth-password']);
  if (password !== confirm) return failCheck(msg, 'Passwords do not match.', el['confirm-password']);

  holdPairCard(true);
  setMessage(msg, 'Pairing…', 'info');
  // The agent rewrites the configuration the service reads, and a restart follows.
  holdServiceActions();
  try {
    let paired = false;
    try {
      await invokeCommand('pair_device', {
        deviceId: code.deviceId,
        pairingToken: code.pairingToken,
        authPassword: password,
      });
      paired = true;
    } catch (err) {
      setMessage(msg, errorText(err), 'err');
    }
    if (paired) {
      showPairedView();
      setMessage(msg, 'Device paired. Restarting service…', 'info');
      try {
        const value = await runServiceCommand('restart_service');
        setMessage(msg, 'Device paired. ' + value, 'ok');
      } catch (err) {
        if (errorText(err) === NOT_INSTALLED_MESSAGE) {
          setMessage(msg, 'Device paired. ' + NOT_INSTALLED_MESSAGE, 'info');
        } else {
          setMessage(
            msg,
            failureText('Device paired, but service restart failed', 'Service restart failed', errorText(err)),
            'err',
          );
        }
      }
      releaseServiceActions();
      await refreshServiceStatus();
    } else {
      releaseServiceActions();
      updateServiceButtons();
    }
  } finally {
    el['pair-code'].value = '';
    el['auth-password'].value = '';
    el['confirm-password'].value = '';
    holdPairCard(false);
  }
}

async function submitPasswordChange() {
  const msg = el['pair-msg'];
  const password = el['srp-password'].value;
  const confirm = el['srp-confirm'].value;
  if (password.trim() === '') return failCheck(msg, 'New auth password is required.', el['srp-password']);
  if (password !== confirm) return failCheck(msg, 'Passwords do not match.', el['srp-confirm']);

  holdPairCard(true);
  setMessage(msg, 'Changing password…', 'info');
  holdServiceActions();
  try {
    let changed = false;
    try {
      await invokeCommand('change_srp_password', { authPassword: password });
      changed = true;
    } catch (err) {
      setMessage(msg, errorText(err), 'err');
    }
    if (changed) {
      setMessage(msg, 'Password changed. Restarting service…', 'info');
      try {
        const value = await runServiceCommand('restart_service');
        setMessage(msg, 'Password changed. ' + value, 'ok');
      } catch (err) {
        setMessage(
          msg,
          failureText('Password changed, but service restart failed', 'Service restart failed', errorText(err)),
          'err',
        );
      }
      closeSrpForm();
      releaseServiceActions();
      await refreshServiceStatus();
    } else {
      releaseServiceActions();
      updateServiceButtons();
    }
  } finally {
    el['srp-password'].value = '';
    el['srp-confirm'].value = '';
    holdPairCard(false);
  }
}

async function runServiceAction(command, progress) {
  const msg = el['service-msg'];
  holdServiceActions();
  setMessage(msg, progress, 'info');
  try {
    const value = await runServiceCommand(command);
    setMessage(msg, value, 'ok');
  } catch (err) {
    setMessage(msg, errorText(err), 'err');
  } finally {
    releaseServiceActions();
    await refreshServiceStatus(true);
  }
}

function bindExternalLink(link) {
  link.addEventListener('click', (event) => {
    event.preventDefault();
    invokeCommand('open_url', { url: link.href }).catch((err) => {
      setMessage(el['pair-msg'], failureText('Could not open the browser', 'Failed to open the browser', errorText(err)), 'err');
    });
  });
}

// Enter in a confirmation field is a click on its form's submit button, and like a click it does
// nothing while that button is disabled.
function submitOnEnter(input, button) {
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    if (!button.disabled) button.click();
  });
}

// Enter in the other fields moves on to the next one, as a form's fields do.
function nextOnEnter(input, next) {
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    next.focus();
  });
}

// Tab past the last control comes back to the first, and Shift+Tab before the first to the last;
// with no control focused (a click on text) Tab goes to the first and Shift+Tab to the last. The
// web view is all the window holds: focus leaving it would leave Tab with nowhere to go.
document.addEventListener('keydown', (event) => {
  // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) apart; its code is the Tab key's.
  const tab = event.key === 'Tab' || event.code === 'Tab';
  if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
  const all = focusables().filter(canTakeFocus);
  if (all.length === 0) return;
  const first = all[0];
  const last = all[all.length - 1];
  const active = document.activeElement;
  const nowhere = !all.includes(active);
  if (nowhere || (event.shiftKey ? active === first : active === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
});

el['pair-btn'].addEventListener('click', () => {
  submitPairing();
});
el['repair-btn'].addEventListener('click', () => {
  showPairForm();
  el['pair-back-btn'].hidden = false;
  clearMessage(el['pair-msg']);
  el['pair-code'].focus();
});
el['pair-back-btn'].addEventListener('click', () => {
  showPairedView();
  clearMessage(el['pair-msg']);
});
el['change-srp-btn'].addEventListener('click', () => {
  if (el['srp-form'].hidden) {
    el['srp-form'].hidden = false;
    clearMessage(el['pair-msg']);
    el['srp-password'].focus();
  } else {
    closeSrpForm();
  }
});
el['srp-submit-btn'].addEventListener('click', () => {
  submitPasswordChange();
});
el['srp-cancel-btn'].addEventListener('click', () => {
  closeSrpForm();
  clearMessage(el['pair-msg']);
});
submitOnEnter(el['srp-confirm'], el['srp-submit-btn']);
submitOnEnter(el['confirm-password'], el['pair-btn']);
nextOnEnter(el['pair-code'], el['auth-password']);
nextOnEnter(el['auth-password'], el['confirm-password']);
nextOnEnter(el['srp-password'], el['srp-confirm']);
bindExternalLink(el['workspace-link']);
bindExternalLink(el['paired-workspace-link']);
el['refresh-btn'].addEventListener('click', () => {
  refreshServiceStatus();
});
el['action-btn'].addEventListener('click', () => {
  if (serviceActionMode === 'restart') {
    runServiceAction('restart_service', 'Restarting service…');
  } else {
    runServiceAction('start_service', 'Starting service…');
  }
});
el['stop-btn'].addEventListener('click', () => {
  runServiceAction('stop_service', 'Stopping service…');
});

loadPairingStatus();
refreshServiceStatus();
