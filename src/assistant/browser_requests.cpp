#include "assistant/browser_requests.h"

#include "filesystem/fs_paths.h"
#include "platform/win32/utf.h"
#include "runtime/json_params.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/string_transforms.h"
#include "runtime/time_dates.h"
#include "runtime/toolbox_misc.h"
#include "transfer/transfer_names.h"

#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The contact record's limit of the address (terminator included).
constexpr size_t kAddressSize = 768;
// The connection method names of list 3401: 2 is "TCP/IP", 5 "TCP/IP Secure",
// 6 "UDT" (the connection tools' names, which a call's method is found by,
// as they are written).
constexpr int16_t kMethodNameList = 3401;
constexpr int16_t kPlainMethod = 2;
constexpr int16_t kSecureMethod = 5;
constexpr int16_t kUdtMethod = 6;
// Download paths: Windows-legal names, private-use encoding of what is not.
constexpr int kDownloadNameKind = 3;
constexpr uint32_t kDownloadSanitizeFlags = 8;

struct JsonDeleter {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// A text that is joined into the contact's address: no joining character
// ('#' between address and port, 0x07 after the TLS parameters) and no
// control character, which would move or cut the fields.
bool IsPlainAddressPart(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '#') return false;
    return true;
}

// The decoded TLS parameters are lines ("identity\ntype\nlegacy\n", read by
// the TLS tool up to the 0x07 that follows them): a line feed is theirs,
// anything else is checked as above.
bool IsPlainTlsParameters(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return IsPlainAddressPart(text);
}

bool IsPort(const std::string& text)
{
    if (text.empty() || text.size() > 5) return false;
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    return port >= 1 && port <= 65535;
}

// False for a JSON string with a NUL inside: its C form would be a shorter
// text (a path would name another file), so the request is refused.
bool WholeText(const json_msg_param<char*>& text)
{
    if (!text.Is(json_type_string)) return true;
    return std::strlen(text.c_str()) == static_cast<size_t>(json_object_get_string_len(text.Value()));
}

// False for a JSON string with a control character (below 0x20, or DEL)
// inside, NUL among them: a token, a server's extra data or a service is one
// line of plain text.
bool PlainText(const json_msg_param<char*>& text)
{
    if (!WholeText(text)) return false;
    for (const char* c = text.c_str(); *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == '\x7F') return false;
    return true;
}

std::u16string Wide(const char* utf8)
{
    std::u16string wide;
    (void)plat::Utf8ToUtf16(utf8, wide);  // the parser took only standard UTF-8
    return wide;
}

std::string MethodName(int16_t index)
{
    unsigned char pascal[256] = {};
    GetIndexedResString(pascal, kMethodNameList, index);
    return std::string(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
}

// Texts of a refused download path (module 37), each naming the path.
constexpr int16_t kAbsolutePathText = 95;
constexpr int16_t kHiddenPathText = 96;
constexpr int16_t kInvalidPathText = 97;
constexpr int16_t kDotFolderPathText = 99;
// Text of a download folder inside a hidden folder (module 37), naming it.
constexpr int16_t kHiddenFolderText = 98;
// The most of a refused path its text shows, in bytes.
constexpr size_t kShownPathBytes = 256;

// Texts of a server key that is missing or wrong (module 9), each naming the
// key and what is wrong with it.
constexpr int16_t kKeyNotTextText = 182;        // the key "%s" is missing or is not a string
constexpr int16_t kKeyEmptyText = 183;          // the key "%s" is empty
constexpr int16_t kKeyCharacterText = 184;      // the key "%s" holds a control character or '#'
constexpr int16_t kBadPortText = 185;           // "host_port" is "%s", not a port number
constexpr int16_t kUnknownTransportText = 186;  // "transport" is "%s": one of "%s", "%s" and "%s"
constexpr int16_t kAddressTooLongText = 187;    // the address, port and TLS parameters exceed %d bytes
constexpr int16_t kFileIdNotANumberText = 188;  // "file_id" of download %d is %s, not a whole number
constexpr int16_t kTransportNotTextText = 189;  // "transport" is %s, not a text: one of "%s", "%s" and "%s"
// The most of a page's value such a text shows, in bytes.
constexpr size_t kShownValueBytes = 64;

// Refuses the request for its server keys: kNoServer, with the text the
// page hears.
template <class... Args>
uint32_t RefuseServerKey(BrowserRequest& request, int16_t text, Args... args)
{
    char message[1024] = {};
    (void)FormatModuleString(message, 9, text, args...);
    request.refusal = message;
    return assistant_error::Code(assistant_error::kNoServer);
}

// The server's address or port, checked as a text that is joined into the
// contact's address: 0, or kNoServer with the text that names the key.
uint32_t CheckAddressPart(const json_msg_param<char*>& value, const char* key, BrowserRequest& request)
{
    if (!value.Is(json_type_string)) return RefuseServerKey(request, kKeyNotTextText, key);
    if (!WholeText(value) || !IsPlainAddressPart(value.c_str()))
        return RefuseServerKey(request, kKeyCharacterText, key);
    if (value.c_str()[0] == '\0') return RefuseServerKey(request, kKeyEmptyText, key);
    return 0;
}

// True when a component of the '/'-separated path is "." or "..".
bool HasDotFolder(std::u16string_view path)
{
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find(u'/', at), path.size());
        const std::u16string_view name = path.substr(at, end - at);
        if (name == u"." || name == u"..") return true;
        at = end + 1;
    }
    return false;
}

// A download's path below the destination folder, '/'-separated as the page
// gives it. Refused: an absolute path (a download lands below the chosen
// folder and nowhere else), a "." or ".." component (the path would leave
// the folder, or step back along itself), a hidden component (a name
// beginning with '.': a receive never makes one, nor goes through one), and
// what could leave the folder or name another file (an empty inner
// component, a control character, DEL). Then '/' and ':' trade places (a
// colon inside a name survives as a slash) and every component is made
// legal. A refusal's code is returned with the text the page hears, which
// names the path and why.
uint32_t DownloadPath(const char* filePath, std::u16string& path, std::string& refusal)
{
    path = Wide(filePath);
    uint32_t rc = 0;
    int16_t text = kInvalidPathText;
    if (!path.empty() && path.front() == u'/') {
        rc = kFSErr_NameIllegal;
        text = kAbsolutePathText;
    } else if (HasDotFolder(path)) {
        rc = kFSErr_NameIllegal;
        text = kDotFolderPathText;
    } else if (fs_PathHasHiddenName(path, u'/')) {
        rc = kFSErr_NameIllegal;
        text = kHiddenPathText;
    } else if (path.find(u'\x7F') != std::u16string::npos) {
        rc = kFSErr_NameIllegal;  // DEL, a control character the file layer's names may hold
    } else {
        rc = fs_ValidateNativePath(path, kFSNamePosix, 0, true);
    }
    if (rc == 0) {
        fs_SwapChars(path, u'/', u':');
        rc = fs_SanitizeColonPath(path, kDownloadNameKind, kDownloadSanitizeFlags);
        if (rc == 0) rc = fs_ValidateColonPath(path, kDownloadNameKind, 0, true);
    }
    if (rc != 0) {
        const std::string shown = CutText(filePath, kShownPathBytes);
        char message[1024] = {};
        if (text == kInvalidPathText)
            (void)FormatModuleString(message, 37, text, shown.c_str(), ModuleErrorText(rc).c_str());
        else
            (void)FormatModuleString(message, 37, text, shown.c_str());
        refusal = message;
    }
    return rc;
}

// True when a folder of the absolute path `folder` is hidden (a name
// beginning with '.'; "." and ".." only move along the path).
bool InHiddenFolder(std::u16string_view folder)
{
    for (size_t pos = 0; pos < folder.size();) {
        const size_t end = std::min(folder.find(u'/', pos), folder.size());
        const std::u16string_view name = folder.substr(pos, end - pos);
        if (fs_IsHiddenName(name) && name != u"." && name != u"..") return true;
        pos = end + 1;
    }
    return false;
}

// Reads an id that must fit 32 bits: false for a JSON integer beyond them,
// which is refused rather than cut to another id. A value that is missing or
// not an integer reads as 0.
bool ReadId(json_object* object, const char* key, int32_t& id)
{
    const json_msg_param<int> value(object, key);
    if (!value.InRange()) return false;
    // A text reads as 0, but not one with a control character in it.
    if (!PlainText(json_msg_param<char*>(object, key))) return false;
    id = value;
    return true;
}

// What the value of `key` in `object` is, in a few words for a text that
// refuses it ("null", "a text", "a fraction", "true or false", ...); empty
// when the key is not there. A JSON null is there: json-c gives it as a null
// handle, which only the key's presence tells apart from a missing key.
std::string JsonValueKind(json_object* object, const char* key)
{
    json_object* value = nullptr;
    if (!json_object_is_type(object, json_type_object) || !json_object_object_get_ex(object, key, &value)) return {};
    switch (json_object_get_type(value)) {
        case json_type_null: return "null";
        case json_type_string: return "a text";
        case json_type_int: return "a whole number";
        // A number the page wrote with an exponent ("1e3") is one, whole or
        // not; one with a decimal point alone is a fraction ("7.5", "7.0").
        case json_type_double: {
            const std::string_view written = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
            return written.find_first_of("eE") != std::string_view::npos ? "a number with an exponent" : "a fraction";
        }
        case json_type_boolean: return "true or false";
        case json_type_object: return "an object";
        case json_type_array: return "an array";
    }
    return "not a JSON value";
}

// What a download's "file_id" is when it is given but is no JSON integer
// (null, a text, a fraction, ...), in a word for its text; empty when it is
// an integer or not given (a missing id is file 0, as it always was).
std::string FileIdNotANumber(json_object* file)
{
    if (json_msg_param_base(file, "file_id").Is(json_type_int)) return {};
    return JsonValueKind(file, "file_id");
}

uint32_t ReadDownload(json_object* message, BrowserRequest& request)
{
    // The folder the files go to, as an absolute path: a relative one would
    // land them wherever the assistant happens to run.
    json_msg_param<char*> destPath(message, "dest_path");
    if (!destPath.Is(json_type_string) || !WholeText(destPath) || destPath.c_str()[0] != '/')
        return assistant_error::Code(assistant_error::kNoDestination);
    request.destPath = Wide(destPath);
    // The folder is the user's, and so are the links that lead to it; but a
    // hidden folder on its path (the file layer's own stream store, say, that
    // a chooser's completion walked into) is no place for a download.
    if (InHiddenFolder(request.destPath)) {
        char message[1024] = {};
        (void)FormatModuleString(message, 37, kHiddenFolderText, CutText(destPath.c_str(), kShownPathBytes).c_str());
        request.refusal = message;
        return kFSErr_ReachesHidden;
    }
    json_msg_param_array files(message, "files_dl");
    if (!files.Is(json_type_array) || files.size() == 0) return assistant_error::Code(assistant_error::kNoDownloadList);
    for (size_t i = 0; i < files.size(); ++i) {
        json_object* file = files.at(i);
        DownloadItem item;
        // An id that is no number names no file of the server's: it is never
        // taken as file 0 and asked for.
        if (const std::string what = FileIdNotANumber(file); !what.empty()) {
            char text[1024] = {};
            (void)FormatModuleString(text, 9, kFileIdNotANumberText, static_cast<int>(i + 1), what.c_str());
            request.refusal = text;
            return assistant_error::Code(assistant_error::kBadFileId);
        }
        if (!ReadId(file, "file_id", item.fileId)) return assistant_error::Code(assistant_error::kBadFileId);
        const json_msg_param<char*> path(file, "file_path");
        if (!WholeText(path)) return assistant_error::Code(assistant_error::kNoDownloadList);
        if (const uint32_t rc = DownloadPath(path, item.path, request.refusal); rc != 0) return rc;
        request.downloadItems.push_back(std::move(item));
    }
    request.direction = 1;
    return 0;
}

uint32_t ReadUpload(json_object* message, BrowserRequest& request)
{
    json_msg_param<char*> fwdUser(message, "fwd_user");
    json_msg_param<char*> service(message, "service");
    if (!fwdUser.Is(json_type_string) && !service.Is(json_type_string)) {
        json_msg_param_base metadata(message, "metadata");
        if (metadata.IsPresent()) {
            request.metadata = json_object_to_json_string(metadata.Value());
            if (!ReadId(metadata.Value(), "job_ticket_id", request.jobTicketId))
                return assistant_error::Code(assistant_error::kBadJobTicket);
        }
    } else {
        if (!PlainText(fwdUser)) return assistant_error::Code(assistant_error::kNoForwardUser);
        if (!PlainText(service)) return assistant_error::Code(assistant_error::kNoService);
        request.fwdUser = fwdUser.c_str();
        request.service = service.c_str();
        if (!ReadId(message, "job_ticket_id", request.jobTicketId))
            return assistant_error::Code(assistant_error::kBadJobTicket);
    }
    json_msg_param_array files(message, "files_ul");
    if (!files.Is(json_type_array) || files.size() == 0) return assistant_error::Code(assistant_error::kNoUploadList);
    for (size_t i = 0; i < files.size(); ++i) {
        json_object* file = files.at(i);
        const json_msg_param<char*> path(file, "file_path"), relative(file, "relative_path");
        if (!WholeText(path) || !WholeText(relative)) return assistant_error::Code(assistant_error::kNoUploadList);
        request.uploads.emplace_back(Wide(path), Wide(relative));
    }
    request.direction = 2;
    return 0;
}

}  // namespace

uint32_t ReadBrowserRequest(const std::string& text, BrowserRequest& request)
{
    request = BrowserRequest{};
    JsonPtr message(ParseJsonMessage(text));
    if (!message) return assistant_error::Code(assistant_error::kNotJson);
    if (json_msg_param<char*>(message.get(), "type") != "Request") return assistant_error::Code(assistant_error::kNotARequest);
    json_msg_param<char*> code(message.get(), "code");
    const bool download = code == "StartDownload";
    if (!download && code != "StartUpload") return assistant_error::Code(assistant_error::kUnknownMode);

    json_msg_param<char*> who(message.get(), "who");
    json_msg_param<char*> hostAddr(message.get(), "host_addr");
    json_msg_param<char*> hostPort(message.get(), "host_port");
    json_msg_param<char*> whoPlus(message.get(), "who_plus");
    if (!who.Is(json_type_string) || !PlainText(who)) return assistant_error::Code(assistant_error::kNoToken);
    if (std::strlen(who.c_str()) > assistant_error::kMaxTokenBytes)
        return assistant_error::Code(assistant_error::kTokenTooLong);
    if (const uint32_t rc = CheckAddressPart(hostAddr, "host_addr", request); rc != 0) return rc;
    if (const uint32_t rc = CheckAddressPart(hostPort, "host_port", request); rc != 0) return rc;
    if (!IsPort(hostPort.c_str()))
        return RefuseServerKey(request, kBadPortText, CutText(hostPort.c_str(), kShownValueBytes).c_str());
    if (!whoPlus.Is(json_type_string) || !PlainText(whoPlus))
        return assistant_error::Code(assistant_error::kNoSupplementalData);
    request.who = who.c_str();
    request.whoPlus = whoPlus.c_str();
    request.hostAddr = hostAddr.c_str();
    request.hostPort = hostPort.c_str();
    const json_msg_param<char*> sslParams(message.get(), "ssl_params");
    if (!WholeText(sslParams)) return assistant_error::Code(assistant_error::kBadSslParameters);
    request.sslParams = sslParams.c_str();
    std::string decoded = request.sslParams;
    URLDecode(decoded);
    if (!IsPlainTlsParameters(decoded)) return assistant_error::Code(assistant_error::kBadSslParameters);

    // A transport names one of the connection methods exactly (their names
    // are compared as written, as the call finds its method by them). One
    // given as anything but a text is refused first: taken as missing, a
    // page's ["TCP/IP Secure"] would go over plain TCP/IP. Its characters are
    // checked next, as the address's are: a value that names no method is
    // quoted in the text, which is logged.
    json_msg_param<char*> transport(message.get(), "transport");
    if (const std::string kind = JsonValueKind(message.get(), "transport");
        !kind.empty() && !transport.Is(json_type_string))
        return RefuseServerKey(request, kTransportNotTextText, kind.c_str(), MethodName(kPlainMethod).c_str(),
                               MethodName(kSecureMethod).c_str(), MethodName(kUdtMethod).c_str());
    if (!PlainText(transport)) return RefuseServerKey(request, kKeyCharacterText, "transport");
    request.transport = transport.Is(json_type_string)         ? std::string(transport.c_str())
                        : request.sslParams.empty() ? MethodName(kPlainMethod)
                                                    : MethodName(kSecureMethod);
    const std::string methods[] = {MethodName(kPlainMethod), MethodName(kSecureMethod), MethodName(kUdtMethod)};
    if (std::find(std::begin(methods), std::end(methods), request.transport) == std::end(methods))
        return RefuseServerKey(request, kUnknownTransportText, CutText(request.transport, kShownValueBytes).c_str(),
                               methods[0].c_str(), methods[1].c_str(), methods[2].c_str());
    if (TemporaryContactAddress(request).size() >= kAddressSize)
        return RefuseServerKey(request, kAddressTooLongText, static_cast<int>(kAddressSize - 1));

    return download ? ReadDownload(message.get(), request) : ReadUpload(message.get(), request);
}

std::string TemporaryContactAddress(const BrowserRequest& request)
{
    std::string address = request.hostAddr + "#" + request.hostPort;
    if (request.sslParams.empty()) return address;
    std::string params = request.sslParams;
    URLDecode(params);
    return params + '\x07' + address;
}

std::string NextTemporaryContactName()
{
    static std::atomic<uint32_t> counter{0};
    return "Temp-" + std::to_string(TickCount60()) + "-" + std::to_string(++counter);
}

void RegisterAssistantErrorTexts()
{
    static const bool registered = RegisterModuleTextFunction(37, [](uint32_t code, char* text) {
        static constexpr int16_t kCodes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 20, 21, 25,
                                             26, 27, 28, 50, 52, 56, 59, 60, 61, 62, 68, 69, 74, 75, 76, 77, 78, 79};
        const int16_t index = CodeOfError(code);
        for (int16_t known : kCodes)
            if (known == index) {
                GetModuleString(37, index, text);
                return;
            }
    });
    (void)registered;
}
