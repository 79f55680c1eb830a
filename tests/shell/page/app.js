// Test page: speaks the window transport by hand and reports what it saw through the host's Report
// operation, which the tests read back from a file.
const handler = window.webkit.messageHandlers.brenvo;
let seq = 0;

function settle(reply) {
  const env = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (env.error !== undefined && env.error !== null) throw env.error;
  return env.result === undefined ? null : env.result;
}

async function call(method, ...args) {
  return settle(await handler.postMessage({ id: ++seq, method, args }));
}

function report(key, value) {
  return call('Report', key, typeof value === 'string' ? value : JSON.stringify(value));
}

window.__brenvoEmit = (name, ...args) => {
  report('event', [name, args]);
};

async function attempt(fn) {
  try {
    return { ok: await fn() };
  } catch (e) {
    return { rejected: e, type: typeof e };
  }
}

async function main() {
  const echoed = await call('Echo', 'ping', 42, { a: [1, null] });
  document.body.classList.add('ok');
  document.getElementById('status').textContent = 'bridge ok';
  await report('roundtrip', echoed);
  await report('inline', String(window.inlineRan === true));
  let evalAllowed = false;
  try {
    evalAllowed = eval('true');
  } catch (e) {
    evalAllowed = false;
  }
  await report('eval', String(evalAllowed));
  const visits = Number(localStorage.getItem('visits') || '0') + 1;
  localStorage.setItem('visits', String(visits));
  await report('visits', String(visits));
  await report('rejected', await attempt(() => call('Fail', 'publicRequestID is empty')));
  await report('malformed', await attempt(async () => settle(await handler.postMessage('garbage'))));
  await report('unknown_runtime', await attempt(() => call('runtime.Nothing')));
  // Four calls that can only all return when they run at the same time.
  await report('concurrent', await attempt(() => Promise.all([1, 2, 3, 4].map(() => call('Barrier', 4)))));
  await call('Emit', 'update_progress', ['copy', 30]);
  await call('Emit', 'awg_blocked', []);
  const extra = await call('Scenario');
  if (extra.includes('browser')) {
    const urls = ['https://example.test/a?b=1', 'mailto:help@example.test', 'file:///etc/passwd', 'javascript:alert(1)'];
    for (const url of urls) await report('open', { url, ...(await attempt(() => call('runtime.BrowserOpenURL', url))) });
  }
  if (extra.includes('clipboard')) await report('clipboard', await attempt(() => call('Clipboard', 'copied — text')));
  await report('ready', 'true');
}

document.getElementById('titlebar').addEventListener('mousedown', (e) => {
  if (e.button === 0) call('runtime.WindowStartDrag');
});
document.getElementById('go').addEventListener('click', () => {
  report('clicked', 'go');
});
window.brenvoTest = { call, report };

main().catch((e) => report('failure', String(e)));
