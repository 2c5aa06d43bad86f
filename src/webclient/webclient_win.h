// CVDWebClientBaseWin: the web client core bound to its platform: it makes
// the assistant proxy and registers the core's notification function with
// it, passes requests to it, loads the error texts from the browser side's
// string table, keeps the host's window, expands chosen paths into upload
// entries and builds the answer to Initialize.
//
//   {"version":"8.2.0x431","type":"Response","code":"Initialize","support_dragdrop":false}
//
// Life: no proxy until the first successful Initialize, which makes it once
// and registers the callback on every call; the destructor withdraws the
// callback (so a late notification reaches neither the page nor the freed
// object) and then releases the proxy.
//
// Threads: every operation runs on the host's thread. The proxy may deliver
// notifications on a thread of its own; they enter the core through
// DeliverNotification, which a host whose core lives on another thread
// overrides to hand them over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui_types.h"
#include "webclient/proxy_link.h"
#include "webclient/webclient_base.h"

// The host's window (the window model's handle); null for none.
using WebClientWindow = plat::ui::HWND;

class CVDWebClientBaseWin : public CVDWebClientBase {
public:
    explicit CVDWebClientBaseWin(AssistantProxyFactory factory = CreateAssistantProxy);
    ~CVDWebClientBaseWin() override;

    // Makes the proxy when there is none, registers the callback and builds
    // the answer. False (with an ERROR trace) when either fails.
    bool Initialize(xwstring& response) override;
    // True when the proxy took the request; otherwise the page gets error 1
    // ("Failed to launch Vondrel Assistant"), followed by the reason where it
    // is known (the proxy's, or why the proxy could not be made).
    bool PassRequestToProxy(const char16_t* text) override;
    // Walks every chosen path (ChosenPathWalker) and adds what it found; a
    // path that fails gives error 4 with the path and the system error, and
    // the others still count.
    bool AddFilesWithChecks(json_xwstringset& paths) override;
    // The upload chooser (owned by GetWindow()): what it gives, and what the
    // desktop's chooser picked but could not hand to it, goes through
    // AddFilesWithChecks. False, "No files selected", when it gives nothing.
    bool SelectFilesToUpload() override;
    // The folder picker: its folder becomes the download folder. False,
    // "Selection cancelled", when it gives none (the earlier one stays); a
    // folder the desktop's chooser picked but could not hand to it is named
    // in a WARNING first.
    bool SelectDownloadLocation() override;
    bool GetResourceString(int number, xwstring& text) override;

    virtual WebClientWindow GetWindow() { return mWindow; }
    virtual void SetWindow(WebClientWindow window) { mWindow = window; }
    // Whether files dropped on the host's window reach the upload list.
    virtual bool SupportsDragDrop() { return false; }

    // The function registered with the proxy; `cookie` is the object. 1 when
    // the notification was handled, 0 otherwise or for a null argument.
    static int NotificationCallback(const char* text, void* cookie);

    bool HasProxy() const { return static_cast<bool>(mProxy); }

protected:
    // A notification of the assistant on its way into the core; here it is
    // handled at once. A host that overrides it calls ReleaseProxy in its own
    // destructor, so that no notification reaches a half-destroyed object.
    virtual bool DeliverNotification(const char* text) { return HandleNotification(text); }
    // Withdraws the callback (the proxy is not inside it once this returns)
    // and releases the proxy; nothing when there is none.
    void ReleaseProxy();

private:
    // AddFilesWithChecks on UTF-8 paths as the file system has them.
    bool AddPathsWithChecks(const std::vector<std::string>& paths);

    AssistantProxyFactory mFactory;
    std::unique_ptr<AssistantProxyLink> mProxy;
    std::string mProxyTrouble;  // why the last try to make the proxy failed, when known
    WebClientWindow mWindow{};
};
