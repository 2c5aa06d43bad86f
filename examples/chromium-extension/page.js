// Sends the page's requests to nmVDWebClient (through the service worker)
// and shows every message that comes back (the newest 1,000 of them).
'use strict';

const port = chrome.runtime.connect();
const log = document.getElementById('log');
const value = (id) => document.getElementById(id).value.trim();

// The log keeps the newest lines only, each an entry of its own added at
// the end (the oldest goes once there are more): an answer costs the same
// however long the page has run. It scrolls to its end once a frame.
const LOG_LINES = 1000;
let scrollWanted = false;

function show(line, kind) {
  const entry = document.createElement('div');
  entry.textContent = line;
  if (kind) entry.className = kind;
  log.append(entry);
  while (log.childElementCount > LOG_LINES) log.firstElementChild.remove();
  if (scrollWanted) return;
  scrollWanted = true;
  requestAnimationFrame(() => {
    scrollWanted = false;
    log.scrollTop = log.scrollHeight;
  });
}

function send(code, keys = {}) {
  const request = Object.assign({type: 'Request', code}, keys);
  show('> ' + JSON.stringify(request));
  port.postMessage(request);
}

function server() {
  return {who: value('who'), who_plus: value('who_plus'), host_addr: value('host_addr'), host_port: value('host_port')};
}

// Every message is shown. The host's DEBUG records are its trace lines, one
// or two for each request, and also what a request that changed nothing
// answers ("No files selected" when a chooser is cancelled): they are shown
// dimmed.
port.onMessage.addListener((message) => {
  const debug = message.type === 'Log' && message.code === 'DEBUG';
  show('< ' + JSON.stringify(message), debug ? 'debug' : '');
});

document.getElementById('choose').onclick = () => send('SelectFilesToUpload');
document.getElementById('reset').onclick = () => send('Reset');
document.getElementById('upload').onclick = () => send('StartUpload', server());
document.getElementById('folder').onclick = () => send('SelectDownloadLocation');
// A file id is a whole number: another text ("x:docs") would go as null,
// which names no file, so nothing is sent and the log says why.
document.getElementById('download').onclick = () => {
  const items = value('files_dl').split(',').filter((s) => s.includes(':')).map((item) => item.split(':'));
  const wrong = items.find(([id]) => !/^\d{1,10}$/.test(id.trim()));
  if (wrong) {
    show('! Not sent: the file id "' + wrong[0].trim() + '" is not a whole number', 'error');
    return;
  }
  const files = items.map(([id, path]) => ({file_id: Number(id), file_path: path.trim()}));
  send('StartDownload', Object.assign(server(), {files_dl: files}));
};
