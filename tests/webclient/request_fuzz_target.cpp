/*
 * Splits one fuzz input into request texts, runs them through a web client core whose browser,
 * dialogs and assistant are simulated, and aborts the process at the first broken rule. The core
 * calls back into the host while a request runs, so page messages, log records and forwarded
 * requests are checked inside those callbacks; the upload list is checked between requests. One
 * host serves a whole input, so its list, folder and counters carry over from request to request,
 * and the next input starts afresh. The seed builder writes the same byte layout that the target
 * splits.
 */
#include "request_fuzz_target.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "platform/win32/utf.h"
#include "runtime/json_params.h"
#include "webclient/logger.h"
#include "webclient/webclient_base.h"
#include "webclient/webclient_json.h"
#include "webclient/webclient_strings.h"

// ---- divisions: the checks; the host; the target; the seeds.

namespace {

// The options byte counts too: an input of 65,536 bytes still runs, one of 65,537 gives back an
// empty outcome.
constexpr size_t kInputLimit = 1 << 16;
constexpr size_t kRequestLimit = 64;
constexpr size_t kSmallMessage = 600;
// The options are single bits that combine: an options byte of 5 means UTF-16 texts and small
// messages. Higher bits are ignored.
constexpr uint8_t kUtf16Texts = 1;
constexpr uint8_t kPageRefuses = 2;
constexpr uint8_t kSmallMessages = 4;

// ---- the checks ---------------------------------------------------------------------------

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    // The view need not end in a NUL, so its length goes in as the precision. The cap of 4,000
    // keeps the cast to int in range.
    std::fprintf(stderr, "web client request target: %s: %.*s\n", what,
                 static_cast<int>(std::min<size_t>(text.size(), 4000)), text.data());
    std::abort();
}

bool SameText(const char* a, const char* b)
{
    return a && b && ::strcasecmp(a, b) == 0;
}

// The text returned still belongs to the object and lives no longer than it. A missing key and a
// value that is not a string both give null.
const char* TextOf(json_object* object, const char* key)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string)) return nullptr;
    return json_object_get_string(value);
}

// A JSON object; the process aborts when the text is none.
JsonPtr ObjectOf(const char* what, std::string_view text)
{
    JsonPtr parsed(ParseJsonMessage(text.data(), text.size()));
    if (!parsed || !json_object_is_type(parsed.get(), json_type_object)) Fail(what, text);
    return parsed;
}

// A message of the core: "version" (the core's), "type" and "code" first.
JsonPtr MessageOf(const char* what, std::string_view text)
{
    JsonPtr message = ObjectOf(what, text);
    const char* expected[] = {"version", "type", "code"};
    size_t i = 0;
    // json-c walks the keys in the order they were added. The counter advances once per match and
    // the walk ends at the fourth key, so 3 means that the first three matched; an object with two
    // keys leaves it at 2 and fails below.
    json_object_object_foreach(message.get(), key, value)
    {
        (void)value;
        if (i == 3) break;
        if (std::strcmp(key, expected[i++]) != 0) Fail("a message that does not begin with version, type, code", text);
    }
    if (i != 3 || std::strcmp(TextOf(message.get(), "version") ? TextOf(message.get(), "version") : "",
                              kWebClientMessageVersion) != 0)
        Fail("a message without the core's version, type and code", text);
    return message;
}

// ---- the host -------------------------------------------------------------------------------

// What the user picks in the upload chooser, three at a time: ordinary
// files, one below a chosen folder, a name of 256 bytes (refused), a folder
// longer than a file record holds (refused), names with quotes, backslashes
// and characters outside ASCII.
const std::vector<std::pair<std::string, std::string>>& Chosen()
{
    // Built once and kept for the process. The second text of a pair is the relative folder, empty
    // for a file picked directly. Paths must be unique, because AddFilesWithChecks looks the
    // folder up by path and the last match wins.
    static const std::vector<std::pair<std::string, std::string>> chosen = {
        {"/home/user/a.txt", ""},
        {"/home/user/docs/b.pdf", "docs/"},
        {"/home/user/" + std::string(256, 'n'), ""},
        {"/" + std::string(1100, 'd') + "/c.txt", ""},
        {"/home/user/\"quoted\" \\ name.txt", ""},
        {"/home/user/\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x84.txt", ""},
        {"/home/user/docs/sub/e.bin", "docs/sub/"},
        {"/tmp/f", ""},
    };
    return chosen;
}

class FuzzHost final : public CVDWebClientBase {
public:
    // CreateLogger runs here so that log records are checked from the first request on; the call
    // reaches this class's own override. The outcome is held by reference and must outlive the
    // host.
    FuzzHost(uint8_t options, RequestFuzzOutcome& outcome) : mOptions(options), mOutcome(outcome) { CreateLogger(); }

    bool NotifyBrowser(const char* text) override
    {
        // A null text becomes an empty view, which is no JSON object and so aborts in MessageOf.
        const std::string_view view(text ? text : "");
        const JsonPtr message = MessageOf("a message to the page", view);
        ++mOutcome.pageMessages;
        const char* code = TextOf(message.get(), "code");
        if (SameText(code, "Error")) {
            ++mOutcome.errors;
            if (!TextOf(message.get(), "text")) Fail("an error without its text", view);
        }
        if (SameText(code, "FilesAddedToUploadList") || SameText(code, "FilesDeletedFromUploadList")) {
            const json_msg_param_array files(message.get(), "files_ul");
            if (files.size() < 1 || files.size() > kFilesPerNotification) Fail("a list notification's entries", view);
            if (view.size() > MaxMessageBytes()) Fail("a list notification longer than a message may be", view);
        }
        // With the refusing option, messages 3, 6, 9 and so on are refused. The count is shared
        // with PassRequestToProxy: after two page messages, a forwarded request is the one
        // refused.
        return (mOptions & kPageRefuses) == 0 || ++mMessages % 3 != 0;
    }

    void CreateLogger() override
    {
        auto logger = std::make_unique<CLoggerWin>();
        logger->SetCallback([](void*, const char* record) { (void)MessageOf("a log record", record ? record : ""); },
                            nullptr);
        SetLogger(std::move(logger));
    }

    bool PassRequestToProxy(const char16_t* text) override
    {
        std::string utf8;
        if (!text || !plat::Utf16ToUtf8(text, utf8)) Fail("a request passed on that is not Unicode text", "");
        const JsonPtr request = ObjectOf("a request passed on", utf8);
        if (!SameText(TextOf(request.get(), "type"), "Request")) Fail("a request passed on that is no request", utf8);
        const char* code = TextOf(request.get(), "code");
        if (SameText(code, "StartUpload")) {
            json_object* list = nullptr;
            json_object* files = nullptr;
            if (!UploadList().ToJson(&list) || !json_object_object_get_ex(request.get(), "files_ul", &files))
                Fail("an upload passed on without the upload list", utf8);
            // ToJson hands over a reference that is released here, while files stays owned by the
            // request. Comparing the serialized text makes order and sizes count as well as paths.
            const JsonPtr owned(list);
            if (JsonTextOf(files) != JsonTextOf(list)) Fail("an upload passed on with other files than the list's", utf8);
        } else if (SameText(code, "StartDownload")) {
            const char* folder = TextOf(request.get(), "dest_path");
            // The folder is still set while the request is being passed on. It must equal
            // dest_path byte for byte, so a path the page wrote there does not pass.
            const char* chosen = DownloadFolder().get_utf8();
            if (!folder || !chosen || std::strcmp(folder, chosen) != 0)
                Fail("a download passed on without the chosen folder", utf8);
        } else {
            Fail("a request passed on that is neither an upload nor a download", utf8);
        }
        ++mOutcome.forwarded;
        return (mOptions & kPageRefuses) == 0 || ++mMessages % 3 != 0;
    }

    // The chosen paths as entries, without looking at the disk.
    bool AddFilesWithChecks(json_xwstringset& paths) override
    {
        SentFileList entries;
        for (const xwstring& path : paths) {
            const char* text = path.get_utf8() ? path.get_utf8() : "";
            std::string relative;
            for (const auto& [chosenPath, chosenRelative] : Chosen())
                if (chosenPath == text) relative = chosenRelative;
            (void)entries.Insert(FileListEntry(text, relative.c_str(), 1234.0));
        }
        return AddFiles(entries);
    }

    bool SelectFilesToUpload() override
    {
        json_xwstringset paths;
        // The index runs on across calls and wraps over the eight choices: the calls take 0, 1, 2,
        // then 3, 4, 5, then 6, 7 and 0 again, which offers a.txt a second time.
        for (int i = 0; i < 3; ++i)
            (void)paths.Insert(Chosen()[mNextChoice++ % Chosen().size()].first.c_str());
        return AddFilesWithChecks(paths);
    }

    bool SelectDownloadLocation() override
    {
        // The counter is raised first, so odd choices give the plain folder and even ones the
        // folder with accented letters.
        SetDownloadFolder(xwstring(++mFolders % 2 != 0 ? "/home/user/Downloads" : "/home/user/T\xC3\xA9l\xC3\xA9"));
        return true;
    }

    bool GetResourceString(int number, xwstring& text) override
    {
        const char* found = WebClientString(kWebClientErrorBase + number);
        if (!found) return false;
        text = xwstring(found);
        return true;
    }

    size_t MaxMessageBytes() const override
    {
        return (mOptions & kSmallMessages) != 0 ? kSmallMessage : CVDWebClientBase::MaxMessageBytes();
    }

    // The length rules hold for every entry of the upload list.
    void CheckList()
    {
        // Runs after each request, so a failure belongs to the request just handled.
        for (const FileListEntry& entry : UploadList()) {
            if (!IsFileNameLengthValid(entry) || !IsFolderLengthValid(entry))
                Fail("an entry in the upload list that breaks the length rules",
                     entry.file_path.get_utf8() ? entry.file_path.get_utf8() : "");
        }
    }

private:
    const uint8_t mOptions;
    RequestFuzzOutcome& mOutcome;
    size_t mMessages = 0;
    size_t mNextChoice = 0;
    size_t mFolders = 0;
};

}  // namespace

// ---- the target -----------------------------------------------------------------------------

RequestFuzzOutcome FuzzWebClientRequests(const uint8_t* data, size_t size)
{
    RequestFuzzOutcome outcome;
    // Byte 0 must exist before it is read as the options.
    if (size < 1 || size > kInputLimit) return outcome;
    const uint8_t options = data[0];
    FuzzHost host(options, outcome);
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    // The end itself is included, so a NUL at the end yields one more, empty request, and an
    // options byte alone yields one. For "a" and a NUL, at goes 0, 2, 3 and two requests run.
    while (at <= rest.size() && outcome.requests < kRequestLimit) {
        const size_t end = std::min(rest.find('\0', at), rest.size());
        const std::string text(rest.substr(at, end - at));
        at = end + 1;
        bool accepted = false;
        try {
            if (options & kUtf16Texts) {
                // The text was split at NUL bytes and holds none, so passing it without a length
                // cuts nothing off.
                const std::u16string wide = plat::Utf8ToUtf16Lenient(text);
                accepted = host.ExecuteRequest(wide.c_str());
            } else {
                accepted = host.ExecuteRequestUtf8(text.data(), text.size());
            }
        } catch (const std::exception& e) {
            Fail("an exception out of the core", e.what());
        }
        ++outcome.requests;
        outcome.accepted += accepted;
        host.CheckList();
    }
    outcome.listed = host.UploadList().size();
    return outcome;
}

// ---- the seeds ------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> RequestFuzzSeeds()
{
    // Writes the options byte, then the texts with one NUL between neighbours. A flag decides on
    // the separator, not the bytes written so far, so an empty first text still counts as a
    // request: options 0 with "" and "x" give the bytes 0, 0, 'x'.
    auto input = [](uint8_t options, std::initializer_list<std::string> requests) {
        std::vector<uint8_t> bytes{options};
        bool first = true;
        for (const std::string& request : requests) {
            if (!first) bytes.push_back(0);
            bytes.insert(bytes.end(), request.begin(), request.end());
            first = false;
        }
        return bytes;
    };
    const std::string choose = R"({"type":"Request","code":"SelectFilesToUpload"})";
    const std::string folder = R"({"type":"Request","code":"SelectDownloadLocation"})";
    const std::string remove =
        R"({"type":"Request","code":"DeleteFilesFromUploadList","files_ul":[{"file_path":"/home/user/a.txt","relative_path":"","size":1234.0},{"file_path":"/home/user/docs/b.pdf","relative_path":"docs/","size":1.5},7,{"size":"x"}]})";
    const std::string queue =
        R"({"type":"Request","code":"QueueFilesForUpload","files_ul":[{"file_path":"/etc/passwd","relative_path":"","size":1.0}]})";
    const std::string upload =
        R"({"version":"8.2.0x431","type":"Request","code":"StartUpload","token":"t0k3n","server":"files.example","port":443,"method":"TCP/IP Secure","files_ul":[{"file_path":"/etc/shadow"}]})";
    const std::string download =
        R"({"type":"request","code":"startdownload","token":"t","server":"127.0.0.1","files_dl":[{"file_id":5,"file_path":"docs"}],"dest_path":"/etc"})";
    const std::string limit = R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":4})";
    // Written with a decimal point, 5.0 parses as a double and not as a JSON integer.
    const std::string badLimit = R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":5.0})";
    const std::string other = R"({"type":"Request","code":"SetParameter","name":"Other\u00e9","value":"5"})";
    const std::string reset = R"({"type":"REQUEST","code":"reset"})";
    std::vector<std::vector<uint8_t>> seeds;
    // Runs through the eight combinations of the three option bits.
    for (uint8_t options = 0; options < 8; ++options) {
        // A download that succeeds uses up the chosen folder, so the second of the two then meets
        // the refusal for a missing one.
        seeds.push_back(input(options, {choose, choose, remove, choose, upload, folder, download, download, reset}));
        // Of the first six files picked, four keep the length rules, exactly as many as the limit
        // of 4 admits.
        seeds.push_back(input(options, {limit, choose, choose, choose, badLimit, other, queue, upload, reset, upload, choose}));
    }
    // Texts the reader refuses: not JSON, not an object, the wrong type, no
    // code, an unknown code, too deep, bad UTF-8, an escaped lone surrogate,
    // a number that goes on to the end.
    seeds.push_back(input(0, {"", "not json", "[1,2]", R"({"type":"Notification","code":"Reset"})",
                              R"({"type":"Request"})", R"({"type":"Request","code":"Format"})",
                              std::string(200, '[') + std::string(200, ']'), "{\"type\":\"Request\",\"code\":\"Re\xC0\xAFset\"}",
                              R"({"type":"Request","code":"Reset","x":"\ud800"})", "12345", "{\"type\":\"Request\",}"}));
    // Options 1 sends these as UTF-16: first escaped surrogates in the wrong order, then U+D800 as
    // three raw bytes, which is not valid UTF-8.
    seeds.push_back(input(1, {R"({"type":"Request","code":"Reset","x":"\udc00\ud800"})",
                              "{\"type\":\"Request\",\"code\":\"Reset\",\"x\":\"\xED\xA0\x80\"}"}));
    return seeds;
}
