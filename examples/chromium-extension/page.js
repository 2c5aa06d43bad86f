// Sends the page's requests to nmVDWebClient (through the service worker)
// and shows every message that comes back.
'use strict';

const port = chrome.runtime.connect();
const log = document.getElementById('log');
const value = (id) => document.getElementById(id).value.trim();

function show(line) {
  log.textContent += line + '\n';
  log.scrollTop = log.scrollHeight;
}

function send(code, keys = {}) {
  const request = Object.assign({type: 'Request', code}, keys);
  show('> ' + JSON.stringify(request));
  port.postMessage(request);
}

function server() {
  return {who: value('who'), who_plus: value('who_plus'), host_addr: value('host_addr'), host_port: value('host_port')};
}

port.onMessage.addListener((message) => {
  if (message.type === 'Log' && message.code === 'DEBUG') return;
  show('< ' + JSON.stringify(message));
});

document.getElementById('choose').onclick = () => send('SelectFilesToUpload');
document.getElementById('reset').onclick = () => send('Reset');
document.getElementById('upload').onclick = () => send('StartUpload', server());
document.getElementById('folder').onclick = () => send('SelectDownloadLocation');
document.getElementById('download').onclick = () => {
  const files = value('files_dl').split(',').filter((s) => s.includes(':')).map((item) => {
    const [id, path] = item.split(':');
    return {file_id: Number(id), file_path: path.trim()};
  });
  send('StartDownload', Object.assign(server(), {files_dl: files}));
};
