// A page of the system, as the tests drive it: it fetches its script of
// requests from the test's loopback listener, sends them to nmVDWebClient
// through the service worker, shows every message it receives, and reports
// each one (and the end of the script) back to the listener.
//
// page.html?listener=<port>
// Script: {"steps": [{"send": <request>}, {"wait": "<code>", "timeout": ms},
//                    {"waitCount": "<code>", "count": n}, {"pause": ms},
//                    {"next": true}],
//          "timeout": ms}   (the waits' default)
// "next" asks the listener for more steps, again and again while it
// answers {"again": true}, until the test has given them; they run after
// the ones already there.
'use strict';

const listener = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('listener');
const received = [];
const waiters = [];

function report(path, body) {
  return fetch(listener + path, {method: 'POST', body: JSON.stringify(body)}).catch(() => {});
}

function show(message) {
  const row = document.createElement('tr');
  row.className = message.type === 'Log' ? 'Log' : message.code;
  let details = message.text || message.file_name || '';
  if (message.files_ul) details = message.files_ul.length + ' file(s): ' +
      message.files_ul.slice(0, 3).map((f) => f.relative_path + f.file_path.split('/').pop()).join(', ');
  if (message.code === 'ProgressUpdated') {
    details = 'file ' + message.current_file + ' of ' + message.total_files + ', ' + message.data_progress;
    document.getElementById('bar').style.width = (message.progress_bar || 0) + '%';
  }
  if (message.code === 'Initialize') details = 'support_dragdrop: ' + message.support_dragdrop;
  for (const text of [received.length, message.type, message.code, details]) {
    const cell = document.createElement('td');
    cell.textContent = String(text);
    row.appendChild(cell);
  }
  row.children[2].className = 'code';
  document.getElementById('messages').appendChild(row);
  row.scrollIntoView({block: 'end'});
  if (message.type !== 'Log') document.getElementById('state').textContent = 'Last: ' + message.code;
}

function count(code) {
  return received.filter((m) => m.code === code).length;
}

function waitFor(code, wanted, timeout) {
  return new Promise((resolve, reject) => {
    const waiter = {check: () => count(code) >= wanted, resolve};
    if (waiter.check()) return resolve();
    waiters.push(waiter);
    setTimeout(() => reject(new Error('timed out waiting for ' + wanted + ' x ' + code)), timeout);
  });
}

async function nextSteps() {
  for (;;) {
    const answer = await (await fetch(listener + '/next')).json();
    if (!answer.again) return answer.steps;
  }
}

async function main() {
  const script = await (await fetch(listener + '/script')).json();
  const port = chrome.runtime.connect({name: 'vdwebclient'});
  port.onMessage.addListener((message) => {
    received.push(message);
    show(message);
    report('/event', {seq: received.length - 1, message});
    for (const w of waiters.splice(0)) (w.check() ? w.resolve() : waiters.push(w));
  });
  const steps = script.steps;
  const wait = script.timeout || 60000;
  for (let i = 0; i < steps.length; ++i) {
    const step = steps[i];
    if (step.next) steps.push(...(await nextSteps()));
    else if (step.send) port.postMessage(step.send);
    else if (step.wait) await waitFor(step.wait, 1, step.timeout || wait);
    else if (step.waitCount) await waitFor(step.waitCount, step.count, step.timeout || wait);
    else if (step.pause) await new Promise((r) => setTimeout(r, step.pause));
  }
  document.getElementById('state').textContent = 'Done';
  await report('/done', {ok: true, messages: received});
}

main().catch((error) => report('/done', {ok: false, error: String(error), messages: received}));
