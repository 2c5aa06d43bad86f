// The service worker holds the native-messaging port for each page that
// connects, as the system's extension does for its pages: it starts
// nmVDWebClient and relays messages both ways, unchanged.
'use strict';

const HOST = 'com.vondrel.vdwebclient';

chrome.runtime.onConnect.addListener((page) => {
  if (page.name !== 'vdwebclient') return;
  let open = true;
  const host = chrome.runtime.connectNative(HOST);
  host.onMessage.addListener((message) => {
    if (open) page.postMessage(message);
  });
  host.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : '';
    if (open) {
      page.postMessage({type: 'HostDisconnected', code: 'HostDisconnected', text: error});
      page.disconnect();
      open = false;
    }
  });
  page.onMessage.addListener((request) => host.postMessage(request));
  page.onDisconnect.addListener(() => {
    open = false;
    host.disconnect();
  });
});
