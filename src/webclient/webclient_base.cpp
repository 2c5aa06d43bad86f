/*
 * Turns JSON request texts into changes of an upload list, messages for the page and requests for
 * the proxy. A UTF-16 request is checked and converted, then takes the path of a UTF-8 one: parse,
 * test the type, find the code in a table, call the handler. Adding and deleting change the list
 * first and notify afterwards in batches, so a batch that fails has to be undone. Uploads and
 * downloads extend the parsed request in place before it is serialised again and passed on. Error
 * messages of the core take the same way to the page as the assistant's notifications.
 */
#include "webclient/webclient_base.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <string_view>
#include <string>
#include <vector>

#include "webclient/webclient_strings.h"

// ---- Construction

CVDWebClientBase::CVDWebClientBase() = default;
CVDWebClientBase::~CVDWebClientBase() = default;

// ---- Trace lines

#define VD_CORE_TRACE(Name, Level)                       \
    void CVDWebClientBase::Name(const char* format, ...) \
    {                                                    \
        if (!mLogger) return;                            \
        va_list args;                                    \
        va_start(args, format);                          \
        mLogger->LogV(Level, format, args);              \
        va_end(args);                                    \
    }
// With no logger the function returns before va_start, so no va_end is owed on that path.
VD_CORE_TRACE(TraceError, "ERROR")
VD_CORE_TRACE(TraceWarning, "WARNING")
VD_CORE_TRACE(TraceInfo, "INFO")
#undef VD_CORE_TRACE

void CVDWebClientBase::TraceDebug(const char* text)
{
    if (mLogger) mLogger->DebugText(text);
}

// ---- Requests and notifications

bool CVDWebClientBase::Initialize(xwstring&)
{
    return false;
}

namespace {

// Steps over proper pairs as a whole: D83D DE00 passes, while DE00 by itself or D83D at the end of
// the text is reported.
bool HasLoneSurrogate(std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A low surrogate met here has no high one before it, because the loop skips the second
        // half of each proper pair.
        if (c >= 0xDC00 && c <= 0xDFFF) return true;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
            ++i;
        }
    }
    return false;
}

// The value of the JSON escape "\uXXXX" at `at` (just past the backslash),
// or -1.
long EscapedUnit(std::string_view text, size_t at)
{
    // Five characters are needed, the u and four digits. The length test must come first: after a
    // backslash that ends the text, `at` equals the size and there is no character to read.
    if (at + 5 > text.size() || text[at] != 'u') return -1;
    long value = 0;
    for (size_t i = at + 1; i < at + 5; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return -1;
        // For "D83D" the value grows 13, 216, 3459, 55357, which is 0xD83D.
        value = value * 16 + digit;
    }
    return value;
}

// Whether a JSON text escapes a lone surrogate (which a parser would replace).
bool EscapesLoneSurrogate(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const long unit = EscapedUnit(text, i + 1);
        // With two backslashes before "ud800" the first escapes the second and the rest is plain
        // letters. Skipping both keeps the second from being read as the start of an escape.
        if (unit < 0) {
            ++i;  // another escape: its character is not a backslash of ours
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // An escape fills i to i + 5, so its partner needs a backslash at i + 6 and the u at i
            // + 7. A missing partner gives -1, which is below 0xDC00 and fails the same test as a
            // wrong value.
            const long next = i + 6 < text.size() && text[i + 6] == '\\' ? EscapedUnit(text, i + 7) : -1;
            if (next < 0xDC00 || next > 0xDFFF) return true;
            // With the 5 below and the loop's own step this passes the 12 characters of a pair; a
            // single escape passes 6.
            i += 6;
        }
        i += 5;
    }
    return false;
}

}  // namespace

bool CVDWebClientBase::ExecuteRequest(const char16_t* text)
{
    // A null text must not reach the surrogate check, which would build a view from it. The UTF-8
    // path traces and refuses it.
    if (!text) return ExecuteRequestUtf8(nullptr, 0);
    // ExecuteRequestUtf8 looks only for escaped surrogates, so raw ones have to be caught here,
    // while the text is still UTF-16.
    if (HasLoneSurrogate(text)) {
        TraceError("Invalid request: not Unicode text");
        SendError(kErrNotUnicode);
        return false;
    }
    try {
        const xwstring utf8(text, -1);
        const char* bytes = utf8.get_utf8() ? utf8.get_utf8() : "";
        return ExecuteRequestUtf8(bytes, std::strlen(bytes));
    } catch (const std::exception& e) {
        TraceError("ExecuteRequest: %s", e.what());
        return false;
    }
}

bool CVDWebClientBase::ExecuteRequestUtf8(const char* text, size_t length)
{
    TraceDebug("CVDWebClientBase::ExecuteRequest");
    try {
        // The raw text is checked before parsing, because afterwards a replaced surrogate could
        // not be told from a character the page really sent.
        if (text && EscapesLoneSurrogate(std::string_view(text, length))) {
            TraceError("Invalid request: not Unicode text");
            SendError(kErrNotUnicode);
            return false;
        }
        // The parsed object lives until the handler has returned. Handlers borrow it: they may add
        // keys to it but must not release it.
        JsonPtr request(text ? ParseJsonMessage(text, length) : nullptr);
        if (!request || json_msg_param<char*>(request.get(), "type") != "Request") {
            TraceDebug("Invalid request");
            return false;
        }

        using Handler = bool (*)(CVDWebClientBase & core, json_object * request);
        // One row of the dispatch table. A plain function pointer is enough because the lambdas
        // capture nothing and get the core as an argument.
        struct Route {
            const char* code;
            Handler handler;
        };
        // The handlers are virtual, so a call through `core` reaches a host's override. The table
        // is shared by all instances and must hold no state of one.
        static const Route kRoutes[] = {
            {"SelectFilesToUpload", [](CVDWebClientBase& core, json_object*) { return core.SelectFilesToUpload(); }},
            {"DeleteFilesFromUploadList",
             [](CVDWebClientBase& core, json_object* r) { return core.DeleteFilesFromUploadList(r); }},
            {"SelectDownloadLocation",
             [](CVDWebClientBase& core, json_object*) { return core.SelectDownloadLocation(); }},
            {"QueueFilesForUpload", [](CVDWebClientBase& core, json_object* r) { return core.QueueFilesForUpload(r); }},
            {"StartUpload", [](CVDWebClientBase& core, json_object* r) { return core.StartUpload(r); }},
            {"StartDownload", [](CVDWebClientBase& core, json_object* r) { return core.StartDownload(r); }},
            {"SetParameter", [](CVDWebClientBase& core, json_object* r) { return core.SetParameter(r); }},
            {"Reset", [](CVDWebClientBase& core, json_object*) { return core.Reset(); }},
        };
        const json_msg_param<char*> code(request.get(), "code");
        // A code that matches no row gives false without a trace line or an error for the page.
        for (const Route& route : kRoutes)
            if (code == route.code) return route.handler(*this, request.get());
        return false;
    } catch (const std::exception& e) {
        TraceError("ExecuteRequestUtf8: %s", e.what());
        return false;
    }
}

bool CVDWebClientBase::HandleNotification(const char* text)
{
    TraceDebug("CVDWebClientBase::HandleNotification");
    try {
        JsonPtr notification(text ? ParseJsonMessage(text, std::strlen(text)) : nullptr);
        if (!notification) {
            TraceWarning("Invalid notification message");
            return false;
        }
        if (json_msg_param<char*>(notification.get(), "type") != "Notification") {
            TraceWarning("Wrong message type");
            return false;
        }
        // The page does not see "FileSent" itself, only the deletion that follows from it. When
        // none of its files is in the list any more, for instance after a reset, the result is
        // false and the warning is traced.
        if (json_msg_param<char*>(notification.get(), "code") == "FileSent") {
            const bool deleted = DeleteFilesFromUploadList(notification.get());
            if (!deleted)
                TraceWarning("Failed to delete files from upload list while processing Assistant notification");
            return deleted;
        }
        const bool notified = NotifyBrowser(text);
        if (!notified) TraceWarning("Failed to notify browser");
        return notified;
    } catch (const std::exception& e) {
        TraceError("HandleNotification: %s", e.what());
        return false;
    }
}

// ---- Notifications in batches

template <class Undo>
bool CVDWebClientBase::NotifyInBatches(const char* code, const std::vector<const FileListEntry*>& entries,
                                       size_t perBatch, Undo undo)
{
    // A batch's text is built from its entries' texts: in the compact form
    // the message is the empty message's text with the entries, separated by
    // commas, inside its "[]".
    JsonPtr empty(NewMessage("Notification", code));
    // Once added, the array belongs to `empty` and is released with it.
    json_object* emptyArray = json_object_new_array();
    if (!empty || !emptyArray || json_object_object_add(empty.get(), "files_ul", emptyArray) != 0) {
        TraceWarning("Failed to create JSON message");
        return false;
    }
    const std::string envelope = JsonTextOf(empty.get());
    const std::string suffix = "]}";
    // Entries can be glued in only when the text really ends this way; a space before the closing
    // brace, for instance, ends the call here.
    if (envelope.size() < suffix.size() ||
        envelope.compare(envelope.size() - suffix.size(), suffix.size(), suffix) != 0) {
        TraceWarning("Failed to create JSON message");
        return false;
    }
    // The prefix ends just after the opening bracket. It is a view into `envelope`, which must
    // stay unchanged while batches are built.
    const std::string_view prefix(envelope.data(), envelope.size() - suffix.size());
    const size_t limit = MaxMessageBytes();

    // Stays false when there are no entries. Each batch overwrites it, so an early failure
    // followed by a success gives true.
    bool result = false;
    size_t next = 0;
    std::string text;
    std::vector<const FileListEntry*> batch;
    while (next < entries.size()) {
        text.assign(prefix);
        batch.clear();
        // An entry that breaks off the batch does not advance `next` and is serialised again as
        // the first of the next one. `perBatch` must be at least 1, or the outer loop would never
        // end.
        while (next < entries.size() && batch.size() < perBatch) {
            const JsonPtr object(FileListEntryToJson(*entries[next]));
            if (!object) {
                TraceWarning("Failed to create JSON message");
                return false;
            }
            const std::string entry = JsonTextOf(object.get());
            // The extra 1 is the comma. With a limit of 100, a prefix of 60 and entries of 20
            // bytes, the first makes 80; the second would make 80 + 21 + 2 = 103, so the first is
            // sent alone in 82 bytes.
            const size_t added = entry.size() + (batch.empty() ? 0 : 1);
            // An entry that does not fit beside the others opens the next
            // batch; one that does not fit even alone is sent alone and fails.
            if (!batch.empty() && text.size() + added + suffix.size() > limit) break;
            if (!batch.empty()) text += ',';
            text += entry;
            batch.push_back(entries[next++]);
        }
        text += suffix;
        // The size test comes first, so a message over the limit never reaches NotifyBrowser. Its
        // batch is undone like a refused one, and the loop goes on.
        result = text.size() <= limit && NotifyBrowser(text.c_str());
        if (!result) {
            TraceWarning("Failed to notify browser");
            undo(batch);
        }
    }
    return result;
}

// ---- The upload list

bool CVDWebClientBase::IsFileNameLengthValid(const FileListEntry& entry)
{
    const char* path = entry.file_path.get_utf8();
    if (!path) return true;
    const char* slash = std::strrchr(path, '/');
    // For "/home/a/b.txt" this measures "b.txt", 5 bytes. Bytes count, not characters: 100
    // characters of three bytes each make 300 and are refused.
    const char* name = slash ? slash + 1 : path;
    return std::strlen(name) <= kMaxFileNameBytes;
}

bool CVDWebClientBase::AddFiles(SentFileList& entries)
{
    TraceDebug("CVDWebClientBase::AddFiles");
    // Remembered rather than reported at once, so that the page gets one limit error however many
    // entries are dropped, and gets it after the added files.
    bool limitReached = false;
    std::vector<const FileListEntry*> added;
    // Both vectors point into `entries`, so the set must not change during the walk or the
    // notifications; dropped entries are collected here and removed at the end.
    std::vector<const FileListEntry*> dropped;
    for (const FileListEntry& entry : entries) {
        // The list grows during this loop: with a limit of 3 and 2 files in the list, one new
        // entry gets in and the rest are dropped. The cast is sound because SetParameter takes
        // only positive limits.
        if (mUploadList.size() >= static_cast<size_t>(mFileLimit)) {
            limitReached = true;
            dropped.push_back(&entry);
            continue;
        }
        if (!IsFileNameLengthValid(entry)) {
            SendError(kErrNameTooLong, entry.file_path.get_utf8() ? entry.file_path.get_utf8() : "",
                      static_cast<int>(kMaxFileNameBytes));
            dropped.push_back(&entry);
            continue;
        }
        if (!IsFolderLengthValid(entry)) {
            SendError(kErrFolderTooLong, entry.file_path.get_utf8() ? entry.file_path.get_utf8() : "",
                      static_cast<int>(kMaxFolderUnits));
            dropped.push_back(&entry);
            continue;
        }
        (mUploadList.Insert(entry) ? added : dropped).push_back(&entry);
    }

    bool result = false;
    if (added.empty()) {
        TraceDebug("No files to add");
    } else {
        // The entries are already in the list here. The undo step also puts a failed batch among
        // the dropped ones, so the caller's set loses it too.
        result = NotifyInBatches("FilesAddedToUploadList", added, kFilesPerNotification,
                                 [&](const std::vector<const FileListEntry*>& batch) {
                                     for (const FileListEntry* entry : batch) {
                                         mUploadList.Remove(*entry);
                                         dropped.push_back(entry);
                                     }
                                 });
    }
    // The given set is trimmed to the entries added.
    for (const FileListEntry* entry : dropped)
        entries.Remove(*entry);
    if (limitReached) SendError(kErrFileLimit, mFileLimit);
    return result;
}

bool CVDWebClientBase::IsFolderLengthValid(const FileListEntry& entry)
{
    const std::u16string_view path = entry.file_path.get_wide() ? entry.file_path.get_wide() : u"";
    const std::u16string_view relative = entry.relative_path.get_wide() ? entry.relative_path.get_wide() : u"";
    const size_t slash = path.find_last_of(u'/');
    // The folder part includes its slash: "/a/b.txt" has its last one at index 2 and gives 3
    // units.
    const size_t folder = slash == std::u16string_view::npos ? 0 : slash + 1;
    // A missing final slash is counted as if present, so "docs" and "docs/" both give 5; an empty
    // relative path gives 0.
    const size_t relativeUnits = relative.empty() || relative.back() == u'/' ? relative.size() : relative.size() + 1;
    return folder <= kMaxFolderUnits && relativeUnits <= kMaxFolderUnits;
}

bool CVDWebClientBase::DeleteFiles(SentFileList& entries)
{
    TraceDebug("CVDWebClientBase::DeleteFiles");
    SentFileList given;    // the page's (or assistant's) entries that matched
    SentFileList removed;  // the list's own entries, as they were
    for (const FileListEntry& entry : entries) {
        // The list's entry may carry other values than the given one with the same key. It is
        // saved in `removed` before the list drops it, since `inList` points into the list.
        const FileListEntry* inList = mUploadList.Find(entry);
        if (!inList) continue;
        (void)removed.Insert(*inList);
        mUploadList.Remove(entry);
        (void)given.Insert(entry);
    }
    entries = std::move(given);
    if (entries.empty()) {
        TraceDebug("No files to delete");
        return false;
    }
    // The pointers are collected only now, because the move above gave `entries` new content. The
    // batches below are cut by message size alone.
    std::vector<const FileListEntry*> order;
    order.reserve(entries.size());
    for (const FileListEntry& entry : entries)
        order.push_back(&entry);
    // A failed batch puts back exactly what was taken out for it.
    return NotifyInBatches("FilesDeletedFromUploadList", order, std::numeric_limits<size_t>::max(),
                           [&](const std::vector<const FileListEntry*>& batch) {
                               // The lookup in `removed` brings back the list's former entry, not
                               // the values that came with the request.
                               for (const FileListEntry* entry : batch)
                                   if (const FileListEntry* original = removed.Find(*entry))
                                       (void)mUploadList.Insert(*original);
                           });
}

namespace {

// The entries of a message's "files_ul": false when it is not a non-empty
// array with at least one entry.
bool ReadMessageFiles(json_object* message, SentFileList& entries)
{
    const json_msg_param_array files(message, "files_ul");
    return files.size() > 0 && ReadFileListArray(files.Value(), entries) && !entries.empty();
}

}  // namespace

// Serves the page's request and the assistant's "FileSent" alike, so it reads only "files_ul" and
// leaves type and code to its callers.
bool CVDWebClientBase::DeleteFilesFromUploadList(json_object* request)
{
    TraceDebug("CVDWebClientBase::DeleteFilesFromUploadList");
    SentFileList entries;
    if (!ReadMessageFiles(request, entries)) {
        TraceWarning("Invalid request / no files to delete");
        return false;
    }
    return DeleteFiles(entries);
}

bool CVDWebClientBase::QueueFilesForUpload(json_object* request)
{
    TraceDebug("CVDWebClientBase::QueueFilesForUpload");
    SentFileList entries;
    if (!ReadMessageFiles(request, entries)) {
        TraceWarning("Invalid request / no files to queue");
        return false;
    }
    json_xwstringset paths;
    for (const FileListEntry& entry : entries)
        (void)paths.Insert(entry.file_path);
    // Files enter the upload list only through the choosers and dropping:
    // the page cannot name files of its own.
    if (AcceptsPageFiles(paths)) (void)AddFilesWithChecks(paths);
    // True says that the request was well formed, not that a file was added.
    return true;
}

bool CVDWebClientBase::AcceptsPageFiles(json_xwstringset&)
{
    // An override that answers true would let the page put paths of its own naming into the upload
    // list.
    return false;
}

bool CVDWebClientBase::SelectFilesToUpload()
{
    return false;
}

bool CVDWebClientBase::SelectDownloadLocation()
{
    return false;
}

// ---- Transfers

bool CVDWebClientBase::ForwardRequest(json_object* request)
{
    bool passed = false;
    try {
        const std::string text = JsonTextOf(request);
        const xwstring wide(text.c_str(), static_cast<int>(text.size()));
        // The chain stops before the proxy is called when there is no text or no UTF-16 form of
        // it.
        passed = !text.empty() && wide.get_wide() && PassRequestToProxy(wide.get_wide());
    } catch (const std::exception& e) {
        TraceError("ForwardRequest: %s", e.what());
        passed = false;
    }
    // An exception and a plain refusal both end up here, so this line is traced in either case.
    if (!passed) TraceError("Failed to pass request to file transfer proxy");
    return passed;
}

bool CVDWebClientBase::StartUpload(json_object* request)
{
    TraceDebug("CVDWebClientBase::StartUpload");
    // After ToJson succeeds the array belongs to this method until the request takes it over.
    json_object* files = nullptr;
    if (!mUploadList.ToJson(&files)) {
        TraceError("Failed to convert list of files to JSON");
        return false;
    }
    // The whole upload list, whatever the page sent under this key.
    if (json_object_object_add(request, "files_ul", files) != 0) {
        // The request did not take the array, so it has to be released here.
        json_object_put(files);
        TraceError("Failed to convert list of files to JSON");
        return false;
    }
    // The entries stay in the upload list; a later "FileSent" takes them out.
    return ForwardRequest(request);
}

bool CVDWebClientBase::StartDownload(json_object* request)
{
    TraceDebug("CVDWebClientBase::StartDownload");
    if (mDownloadFolder.IsEmpty()) {
        TraceError("Download location not specified");
        return false;
    }
    // json-c replaces an existing key, so a "dest_path" sent by the page gives way to the chosen
    // folder.
    json_object* folder = json_object_new_string(mDownloadFolder.get_utf8());
    if (!folder || json_object_object_add(request, "dest_path", folder) != 0) {
        // json_object_put accepts null, so this covers a string that was not made as well as one
        // that was not added.
        json_object_put(folder);
        TraceError("Failed to pass request to file transfer proxy");
        return false;
    }
    // After a failure the folder is kept, and the page can try again without choosing anew.
    if (!ForwardRequest(request)) return false;
    // Each download needs a folder chosen for it.
    mDownloadFolder = xwstring();
    return true;
}

// ---- Parameters and reset

bool CVDWebClientBase::SetParameter(json_object* request)
{
    TraceDebug("CVDWebClientBase::SetParameter");
    const json_msg_param<char*> name(request, "name");
    if (name == "FileTransferLimit") {
        const int value = json_msg_param<int>(request, "value");
        if (value <= 0) {
            TraceWarning("Invalid upload limit specified: %d", value);
            return false;
        }
        // A lower limit does not shorten the list: with 10 files and a new limit of 5 nothing is
        // removed, but AddFiles takes no more until fewer than 5 are left.
        mFileLimit = value;
        return true;
    }
    TraceError("Invalid plug-in parameter: %s", name.c_str());
    return false;
}

bool CVDWebClientBase::Reset()
{
    TraceDebug("CVDWebClientBase::Reset");
    mFileLimit = kDefaultFileLimit;
    mDownloadFolder = xwstring();
    // Nothing is sent to the proxy, so transfers already handed over are not cancelled by this.
    mUploadList.clear();
    return true;
}

// ---- Errors for the page

void CVDWebClientBase::SendError(int number, ...)
{
    xwstring format;
    if (!GetResourceString(number, format) || !format.get_utf8()) {
        TraceError("Failed to retrieve error string %d", number);
        return;
    }
    // The arguments must match the conversions of the resource string in number and type, which
    // the compiler cannot check. Starting only now leaves the return above without a va_end to
    // make.
    va_list args;
    va_start(args, number);
    const std::string text = FormatLine(format.get_utf8(), args);
    va_end(args);

    // The message goes through HandleNotification, so a host's override sees the core's own errors
    // too. Its code is not "FileSent", so it goes on to NotifyBrowser.
    JsonPtr message(NewMessage("Notification", "Error"));
    json_object* value = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    if (!message || !value || json_object_object_add(message.get(), "text", value) != 0) {
        // Reached with `value` either null or still owned here; `message` releases itself.
        json_object_put(value);
        TraceError("Failed to create notification object");
        return;
    }
    (void)HandleNotification(JsonTextOf(message.get()).c_str());
}
