// CVDWebClientBase: the host-independent core of the browser side.
//
// A host (the native-messaging program, the ActiveX-style control, the
// NPAPI plug-in) hands it one JSON request text at a time. The core answers
// the requests that stay on the browser side (choosing files, the upload
// list, the download folder, a parameter, a reset), forwards "StartUpload"
// and "StartDownload" to the assistant proxy, and passes the assistant's
// notifications on to the page. It keeps the upload list, the chosen
// download folder and the file limit.
//
//   class Host : public CVDWebClientBaseWin { ... NotifyBrowser, CreateLogger ... };
//   Host host;
//   host.CreateLogger();
//   xwstring answer;
//   if (host.Initialize(answer)) host.NotifyBrowser(answer.get_utf8());
//   host.ExecuteRequest(u"{\"type\":\"Request\",\"code\":\"SelectFilesToUpload\"}");
//
// Requests are JSON objects {"type":"Request","code":...}; "type" and "code"
// compare ignoring case. Every message the core builds starts with
// "version":"8.2.0x431", "type" and "code". The core never throws to its host:
// failures show as the boolean result, a trace line and, where the request
// calls for it, an "Error" notification to the page.
//
// Threads: the core takes no lock. Its host never runs two of its operations
// at the same time (the native-messaging host hands the proxy's
// notifications to its main thread).
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "runtime/json_params.h"
#include "runtime/xwstring.h"
#include "webclient/logger.h"
#include "webclient/webclient_json.h"

// The file limit at construction and after "Reset".
inline constexpr int32_t kDefaultFileLimit = std::numeric_limits<int32_t>::max();
// "FilesAddedToUploadList" carries at most this many entries.
inline constexpr size_t kFilesPerNotification = 1000;
// The longest file name (the part after the last '/'), in UTF-8 bytes.
inline constexpr size_t kMaxFileNameBytes = 255;
// The longest folder part of a file path (up to its last '/') and relative
// path (with a final '/'), in UTF-16 units: what the assistant's file record
// holds, so that nothing the list takes is refused there.
inline constexpr size_t kMaxFolderUnits = 1023;

class CVDWebClientBase {
public:
    CVDWebClientBase();
    CVDWebClientBase(const CVDWebClientBase&) = delete;
    CVDWebClientBase& operator=(const CVDWebClientBase&) = delete;
    virtual ~CVDWebClientBase();

    // ---- Host entry points

    // One notification of the assistant (UTF-8 JSON). "FileSent" takes its
    // "files_ul" out of the upload list (the page hears
    // "FilesDeletedFromUploadList"); any other notification goes to the page
    // unchanged. False for a null or malformed text, a "type" other than
    // "Notification", or when the page could not be told.
    virtual bool HandleNotification(const char* text);
    // Passes a UTF-8 text to the page (valid only during the call).
    virtual bool NotifyBrowser(const char* text) = 0;
    // Builds the answer to the page's Initialize; false here.
    virtual bool Initialize(xwstring& response);
    // One request of the page (UTF-16 JSON); the handler's result, false for a
    // null or malformed text, a "type" other than "Request", or an unknown code.
    // A text with a lone surrogate (or a JSON escape of one) is refused with
    // error 6, never passed on altered.
    virtual bool ExecuteRequest(const char16_t* text);
    // The same for a request that arrives as UTF-8 bytes (which must be
    // standard UTF-8), as it does from a native-messaging browser: no
    // conversion on the way. A null text is refused like a null UTF-16 one.
    bool ExecuteRequestUtf8(const char* text, size_t length);
    // Makes a new logger and makes it the core's (SetLogger).
    virtual void CreateLogger() = 0;
    // Hands a request (UTF-16 JSON) to the assistant proxy.
    virtual bool PassRequestToProxy(const char16_t* text) = 0;

    // ---- The upload list

    // Adds the entries (in their order) while the list holds fewer than the
    // file limit, refusing names longer than 255 bytes (error 3), folders
    // longer than kMaxFolderUnits (error 9) and entries
    // already in the list, then tells the page in "FilesAddedToUploadList"
    // batches of at most 1,000 entries that each fit MaxMessageBytes(). A batch
    // the page could not be told of leaves the list again. `entries` is
    // trimmed to the entries added. The result is that of the last batch;
    // false when nothing was new. Hitting the limit sends error 2 afterwards.
    virtual bool AddFiles(SentFileList& entries);
    // Expands chosen files and folders into entries and adds them.
    virtual bool AddFilesWithChecks(json_xwstringset& paths) = 0;
    virtual bool QueueFilesForUpload(json_object* request);
    // False when the file name (after the last '/') is longer than 255 bytes.
    virtual bool IsFileNameLengthValid(const FileListEntry& entry);
    // False when the path's folder part or the relative path (each with its
    // final '/') is longer than kMaxFolderUnits.
    static bool IsFolderLengthValid(const FileListEntry& entry);
    // Removes the entries' keys from the list and tells the page which (with
    // the given values). When the page cannot be told, exactly the removed
    // entries go back. `entries` is trimmed to those that were in the list;
    // false when none was.
    virtual bool DeleteFiles(SentFileList& entries);
    virtual bool SelectFilesToUpload();
    virtual bool DeleteFilesFromUploadList(json_object* request);
    virtual bool SelectDownloadLocation();
    // Whether files named by the page itself may enter the upload list: never.
    virtual bool AcceptsPageFiles(json_xwstringset& paths);
    virtual bool StartUpload(json_object* request);
    virtual bool StartDownload(json_object* request);
    virtual bool SetParameter(json_object* request);
    // Sends the "Error" notification of string 10000 + number, formatted by
    // printf rules with the arguments (at most 1,023 bytes).
    void SendError(int number, ...);
    // The text of string 10000 + number; false when there is none.
    virtual bool GetResourceString(int number, xwstring& text) = 0;
    // The limit back to its default, no download folder, an empty upload
    // list; the page is not told.
    virtual bool Reset();

    // The largest message NotifyBrowser can carry, in bytes; batches of the
    // upload list are cut to fit it. No limit here.
    virtual size_t MaxMessageBytes() const { return std::numeric_limits<size_t>::max(); }

    // ---- State, for hosts and tests

    const SentFileList& UploadList() const { return mUploadList; }
    const xwstring& DownloadFolder() const { return mDownloadFolder; }
    int32_t FileLimit() const { return mFileLimit; }
    CLoggerWin* Logger() const { return mLogger.get(); }

protected:
    // Replaces the logger (the old one is no longer used).
    void SetLogger(std::unique_ptr<CLoggerWin> logger) { mLogger = std::move(logger); }
    void SetDownloadFolder(const xwstring& folder) { mDownloadFolder = folder; }

    // Trace lines through the logger; dropped while there is none.
    void TraceError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceDebug(const char* text);

private:
    // Serialises the request and passes it on; "Failed to pass request to file
    // transfer proxy" when that fails.
    bool ForwardRequest(json_object* request);
    // Sends `entries` (in order) as notifications of `code`, cut into batches
    // of at most `perBatch` entries that fit MaxMessageBytes(). For each batch
    // the page could not be told of, `undo` runs with the batch's entries.
    // The result is the last batch's; false when a batch cannot be built.
    template <class Undo>
    bool NotifyInBatches(const char* code, const std::vector<const FileListEntry*>& entries, size_t perBatch,
                         Undo undo);

    std::unique_ptr<CLoggerWin> mLogger;
    SentFileList mUploadList;
    xwstring mDownloadFolder;
    int32_t mFileLimit = kDefaultFileLimit;
};
