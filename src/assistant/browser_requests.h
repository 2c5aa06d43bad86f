// The two requests a page sends the assistant, "StartUpload" and
// "StartDownload": reading and checking the JSON text, and the temporary
// contact that stands for the server of one request.
//
// ReadBrowserRequest does every check that needs no database, so a request
// that fails leaves nothing behind: the keys and their JSON types, the
// server's address, port and TLS parameters (which are joined into the
// contact's address text, so none of them may carry the joining characters),
// and the download paths, made legal below the chosen folder.
//
//     BrowserRequest request;
//     if (const uint32_t error = ReadBrowserRequest(text, request); error != 0)
//         ... error is 0x250000 | code (texts 37000 + code) or a file layer's code
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "session/transfer_task.h"

// The assistant's error codes (module 37): 0x250000 | code; the text of a
// code is resource string 37000 + code.
namespace assistant_error {
inline constexpr uint32_t kModule = 0x250000;
enum : uint32_t {
    kNotJson = 1,
    kNotARequest = 3,
    kNoUploadList = 4,
    kNoToken = 5,
    kUnknownMode = 6,
    kNoServer = 7,
    kNoForwardUser = 8,
    kNoTemporaryContact = 9,
    kDatabase = 10,
    kCannotPostCall = 11,
    kNoDestination = 12,
    kBadFileId = 14,
    kNoDownloadList = 15,
    kUnhandled = 28,
    kStartupFailed = 56,
    kNoService = 68,
    kBadJobTicket = 76,
    kNoSupplementalData = 77,
    kBadSslParameters = 78,
    kTokenTooLong = 79,
};
// The longest "who": a letter, '_', a number, '_', a number, where each
// number is read from at most 255 characters (anything longer could not
// change the token the engine builds from it).
inline constexpr size_t kMaxTokenBytes = 1 + 1 + 255 + 1 + 255;
constexpr uint32_t Code(uint32_t code)
{
    return kModule | code;
}
}  // namespace assistant_error

// A checked request, with everything the task and the temporary contact need.
struct BrowserRequest {
    int32_t direction = 0;  // 1 download, 2 upload
    std::string who;
    std::string whoPlus;
    std::string hostAddr;
    std::string hostPort;
    std::string sslParams;  // as the page sent it (URL-encoded)
    std::string transport;  // the connection method's name
    // StartDownload
    std::u16string destPath;
    std::vector<DownloadItem> downloadItems;  // paths ':'-separated and legal
    // The text the page hears for a refused download path (it names the
    // path); empty otherwise.
    std::string refusal;
    // StartUpload
    std::string fwdUser;
    std::string service;
    std::string metadata;  // JSON text of "metadata" when it was read
    int32_t jobTicketId = 0;
    std::vector<std::pair<std::u16string, std::u16string>> uploads;  // (file path, relative path)
};

// Reads and checks one request (UTF-8 JSON). A text value with a NUL inside
// is refused (its C form would be another text), and so is a control
// character (below 0x20, or DEL) in the token, the extra data ("who_plus"),
// the forwarding user, the service, a download path and a text given as a
// job ticket or file id, each with its key's error. A "transport" that is
// given as anything but a text (null, a number, an array, ...) is refused
// (kNoServer, with the text), never read as missing. 0 with `request`
// filled, else
// the error: assistant_error::Code(c) for the request's own checks, or the
// file layer's code for a download path that is refused (absolute, hidden,
// leaving the folder) or cannot be made legal, and kFSErr_ReachesHidden for a
// download folder inside a hidden folder, with `request.refusal` the text
// that names it and says why.
[[nodiscard]] uint32_t ReadBrowserRequest(const std::string& text, BrowserRequest& request);

// The temporary contact's address: "host#port", preceded by the URL-decoded
// TLS parameters and the character 0x07 when there are any.
std::string TemporaryContactAddress(const BrowserRequest& request);

// A new temporary contact name: "Temp-", the time in sixtieths of a second,
// '-' and a counter of this process, so two requests in one tick differ.
std::string NextTemporaryContactName();

// The module-37 text function (request_module_error_string): text 37000 +
// code for the assistant's own codes, empty for any other. Registered once.
void RegisterAssistantErrorTexts();
