// Holds the native-messaging port for each open page of the extension and
// relays messages both ways, unchanged; the toolbar button opens the page.
'use strict';

const HOST = 'com.vondrel.vdwebclient';

chrome.action.onClicked.addListener(() => chrome.tabs.create({url: 'page.html'}));

chrome.runtime.onConnect.addListener((page) => {
  let open = true;
  const host = chrome.runtime.connectNative(HOST);
  host.onMessage.addListener((message) => {
    if (open) page.postMessage(message);
  });
  host.onDisconnect.addListener(() => {
    if (!open) return;
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'the host ended';
    page.postMessage({type: 'Notification', code: 'HostDisconnected', text: reason});
    page.disconnect();
    open = false;
  });
  page.onMessage.addListener((request) => host.postMessage(request));
  page.onDisconnect.addListener(() => {
    open = false;
    host.disconnect();
  });
});
