/*
 * Ties the web client core to the assistant proxy, the choosers and the string table. Initialize
 * must come first, as it makes the proxy that PassRequestToProxy uses; without one a request ends
 * as an error sent to the page. Notifications travel the other way, from the proxy through the
 * static callback, whose cookie is this object, into DeliverNotification. Chosen paths meet in
 * AddPathsWithChecks, which walks them into one list before handing it to AddFiles.
 */
#include "webclient/webclient_win.h"

#include <exception>

#include "platform/com/com_runtime.h"

#include <json-c/json.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/file_dialog.h"
#include "platform/win32/plat_error.h"
#include "webclient/choosers.h"
#include "webclient/path_expansion.h"
#include "webclient/webclient_strings.h"

CVDWebClientBaseWin::CVDWebClientBaseWin(AssistantProxyFactory factory) : mFactory(std::move(factory)) {}

CVDWebClientBaseWin::~CVDWebClientBaseWin()
{
    ReleaseProxy();
}

// Registers the same function with a null cookie, which NotificationCallback answers with 0,
// before the proxy is let go. Because reset leaves mProxy null, a derived destructor may call this
// first and the base destructor's call then does nothing.
void CVDWebClientBaseWin::ReleaseProxy()
{
    if (mProxy) {
        // The proxy delivers nothing more to this object once this returns.
        (void)mProxy->SetNotificationCallback(&NotificationCallback, nullptr);
        mProxy.reset();
    }
}

int CVDWebClientBaseWin::NotificationCallback(const char* text, void* cookie)
{
    if (!text || !cookie) return 0;
    auto* client = static_cast<CVDWebClientBaseWin*>(cookie);
    // An exception derived from std::exception is traced and answered with 0 instead of unwinding
    // into the proxy's calling code.
    try {
        return client->DeliverNotification(text) ? 1 : 0;
    } catch (const std::exception& e) {
        client->TraceError("NotificationCallback: %s", e.what());
        return 0;
    }
}

bool CVDWebClientBaseWin::Initialize(xwstring& response)
{
    TraceDebug("CVDWebClientBaseWin::Initialize");
    if (!mProxy) {
        int32_t code = AssistantProxyLink::kFail;
        std::unique_ptr<AssistantProxyLink> proxy;
        std::string why;
        try {
            if (mFactory) code = mFactory(proxy, why);
        } catch (const std::exception& e) {
            TraceError("Initialize: %s", e.what());
            code = AssistantProxyLink::kFail;
        }
        // A code of 0 or more without a proxy is a failure as well, which also covers an empty
        // factory. The reason is kept in mProxyTrouble, since PassRequestToProxy then has no proxy
        // to ask for it.
        if (code < 0 || !proxy) {
            mProxyTrouble = why;
            if (why.empty())
                TraceError("Failed to instantiate file transfer proxy (0x%08x)", static_cast<unsigned>(code));
            else
                TraceError("Failed to instantiate file transfer proxy (0x%08x): %s", static_cast<unsigned>(code),
                           why.c_str());
            return false;
        }
        mProxyTrouble.clear();
        mProxy = std::move(proxy);
    }

    int32_t code = AssistantProxyLink::kFail;
    try {
        code = mProxy->SetNotificationCallback(&NotificationCallback, this);
    } catch (const std::exception& e) {
        TraceError("Initialize: %s", e.what());
        code = AssistantProxyLink::kFail;
    }
    // The proxy is kept when only the registration fails, so the next Initialize skips the factory
    // and tries the registration again.
    if (code < 0) {
        TraceError("Failed to set up file proxy notification callback (0x%08x)", static_cast<unsigned>(code));
        return false;
    }

    JsonPtr answer(NewMessage("Response", "Initialize"));
    json_object* dragDrop = json_object_new_boolean(SupportsDragDrop());
    // Until the add succeeds the boolean belongs to this function, so each of the three failures
    // frees it here; response is written only on success.
    if (!answer || !dragDrop || json_object_object_add(answer.get(), "support_dragdrop", dragDrop) != 0) {
        json_object_put(dragDrop);
        return false;
    }
    const std::string text = JsonTextOf(answer.get());
    response = xwstring(text.c_str(), static_cast<int>(text.size()));
    return true;
}

bool CVDWebClientBaseWin::PassRequestToProxy(const char16_t* text)
{
    // Without a proxy this value stands, has no case of its own below, and so ends in the default
    // branch with mProxyTrouble as the reason.
    int32_t result = AssistantProxyLink::kFail;
    try {
        if (mProxy) result = mProxy->ExecuteRequest(text);
    } catch (const std::exception& e) {
        TraceError("PassRequestToProxy: %s", e.what());
        result = AssistantProxyLink::kFail;
    }
    if (result >= 0) return true;
    // Each failure the page can act on has its own text, with what keeps the
    // assistant from answering when that can be seen from here: without a
    // proxy, why it could not be made.
    const auto why = [this] { return mProxy ? mProxy->FailureReason() : mProxyTrouble; };
    switch (result) {
    case AssistantProxyLink::kRequestTooLong:
        SendError(kErrRequestTooLong, static_cast<int>(AssistantProxyLink::kMaxRequestUnits));
        break;
    case AssistantProxyLink::kNotUnicode:
        SendError(kErrNotUnicode);
        break;
    case AssistantProxyLink::kNoAnswer:
        // CallTimeout is in milliseconds and the text wants whole seconds: 30000 becomes 30 and
        // 1500 becomes 1. The seconds go before the reason, the order of %d and %s in the text.
        if (const std::string reason = why(); !reason.empty())
            SendError(kErrNoAnswerBecause, static_cast<int>(com::CallTimeout() / 1000), reason.c_str());
        else
            SendError(kErrNoAnswer, static_cast<int>(com::CallTimeout() / 1000));
        break;
    case AssistantProxyLink::kDisconnected:
        SendError(kErrConnectionLost);
        break;
    case AssistantProxyLink::kAssistantOutOfDescriptors:
        SendError(kErrAssistantOutOfDescriptors);
        break;
    default:
        if (const std::string reason = why(); !reason.empty())
            SendError(kErrLaunchAssistantBecause, reason.c_str());
        else
            SendError(kErrLaunchAssistant);
        break;
    }
    return false;
}

bool CVDWebClientBaseWin::GetResourceString(int number, xwstring& text)
{
    // Number 2 reads string 10002; a number the table lacks, such as 15, gives false and leaves
    // text as it was.
    const char* found = WebClientString(kWebClientErrorBase + number);
    if (!found) return false;
    text = xwstring(found);
    return true;
}

namespace {

// Appends the chosen paths, as UTF-8, to `out`.
void AppendUtf8Paths(const json_xwstringset& chosen, std::vector<std::string>& out)
{
    for (const xwstring& path : chosen)
        out.emplace_back(path.get_utf8() ? path.get_utf8() : "");
}

}  // namespace

bool CVDWebClientBaseWin::AddFilesWithChecks(json_xwstringset& paths)
{
    std::vector<std::string> chosen;
    AppendUtf8Paths(paths, chosen);
    return AddPathsWithChecks(chosen);
}

bool CVDWebClientBaseWin::AddPathsWithChecks(const std::vector<std::string>& paths)
{
    // One list gathers the finds of every path, so entries with the same key collapse across
    // picks, and AddFiles runs once even when some or all paths failed.
    SentFileList collected;
    // Names that are not UTF-8 and untrusted links are told to the page; hidden files and link
    // loops reach only the trace.
    ChosenPathWalker walker(
        [&](const std::string& path, const std::string& relative, uint64_t size) {
            return collected.Insert(FileListEntry(path.c_str(), relative.c_str(), static_cast<double>(size)));
        },
        [&](ChosenPathWalker::Skip why, const std::string& path) {
            if (why == ChosenPathWalker::Skip::NotUtf8)
                SendError(kErrSystemError, path.c_str(), static_cast<int>(plat::ERROR_NO_UNICODE_TRANSLATION));
            else if (why == ChosenPathWalker::Skip::Hidden)
                TraceWarning("Skipped '%s': hidden files are left out", path.c_str());
            else if (why == ChosenPathWalker::Skip::UntrustedLink)
                SendError(kErrUntrustedLink, path.c_str());
            else
                TraceWarning("Skipped '%s': the link leads back into a folder being added", path.c_str());
        });
    for (const std::string& path : paths) {
        std::string errorPath;
        if (walker.Walk(path, errorPath)) continue;
        // Read straight after the failed walk, before another call can change the last error.
        // errorPath names the entry that failed; when it is empty the chosen path itself is
        // reported.
        const uint32_t error = plat::GetLastError();
        const std::string& failed = errorPath.empty() ? path : errorPath;
        // A folder the user may not read is told in words; other failures
        // with the system's number.
        if (error == plat::ERROR_ACCESS_DENIED)
            SendError(kErrNotReadable, failed.c_str());
        else
            SendError(kErrSystemError, failed.c_str(), static_cast<int>(error));
    }
    return AddFiles(collected);
}

bool CVDWebClientBaseWin::SelectFilesToUpload()
{
    CUploadDlg chooser(GetWindow());
    TraceDebug("CVDWebClientBaseWin::SelectFilesToUpload");
    json_xwstringset chosen;
    const bool picked = chooser.DoModal(chosen);
    // What the desktop's chooser picked but could not hand to the dialog is
    // judged as a pick: the page hears why it is not added.
    std::vector<std::string> paths = plat::ui::TakeLeftOutPicks();
    if (!picked && paths.empty()) {
        TraceDebug("No files selected");
        return false;
    }
    // The left-out picks are walked first, then the chosen paths in the set's byte order.
    AppendUtf8Paths(chosen, paths);
    return AddPathsWithChecks(paths);
}

bool CVDWebClientBaseWin::SelectDownloadLocation()
{
    CDownloadDlg chooser(GetWindow());
    TraceDebug("CVDWebClientBaseWin::SelectDownloadLocation");
    xwstring folder;
    if (!chooser.DoModal(folder)) {
        for (const std::string& path : plat::ui::TakeLeftOutPicks())
            TraceWarning("Could not choose '%s' as the download folder", path.c_str());
        TraceDebug("Selection cancelled");
        return false;
    }
    SetDownloadFolder(folder);
    return true;
}
