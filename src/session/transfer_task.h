// The call request: one transfer that a browser request asked for and that
// the engine has not started yet. The assistant fills one per request and
// hands it to kq_session_post_call; OpenComm::NewCall copies it into the new
// connection object and keeps no reference to it.
//
// BrowserClient (the requesting proxy's cookie holder) belongs to the
// assistant: the session layer only carries the pointer, never owns or
// dereferences it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BrowserClient;

// One file asked for in a download: the server's file id and the file's path
// below the destination folder (':'-separated, made legal by the assistant).
struct DownloadItem {
    int32_t fileId = 0;
    std::u16string path;

    bool operator==(const DownloadItem&) const = default;
};

struct TransferTask {
    int32_t contactId = 0;                    // the contact called (a temporary one for browser requests)
    int32_t automatic = 0;                    // non-zero: placed by the program itself
    int32_t sendFlags = 0;                    // send-list priority limit (browser requests: 128)
    int32_t spare = 0;                        //
    std::string who;                          // authentication token; not empty: the contact is temporary
    std::string whoPlus;                      // supplemental authentication data
    std::string fwdUser;                      // forwarding user (upload)
    std::u16string destPath;                  // destination folder (download)
    std::vector<DownloadItem> downloadItems;  // files to fetch (download)
    BrowserClient* browserClient = nullptr;   // not owned
    int32_t taskValues[2] = {0, 0};           // the session's task id
    std::string metadata;                     // JSON text of the request's metadata (upload)
    std::string hostAddr;                     // server address text
    std::string hostPort;                     // server port text
    int32_t direction = 0;                    // 1 download, 2 upload
    std::string service;                      // requested service (upload)
    int32_t jobTicketId = 0;                  // job ticket id (upload)
    std::string sslParams;                    // TLS parameters; not copied into the connection
};
