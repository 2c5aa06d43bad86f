// The engine as the test peer and the calling engine of the end-to-end tests
// bring it up: everything below one folder, the program's logs and registry
// keys, then the assistant's own start (assistant/engine_top_level.h), with
// the certificates the options name.
//
// One ground floor per process: StartGroundFloor once, StopGroundFloor at
// the end. The thread that starts it joins the cooperative threads and holds
// the baton afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peertest {

struct GroundFloorOptions {
    std::string folder;              // data, configuration and runtime folders go below it
    std::vector<std::string> trust;  // certificates added to the trusted root folder
    std::string cert;                // presented in place of the generated certificate (with key)
    std::string key;                 // not encrypted
};

// Points the program's folders below `folder` (before anything reads them).
void UseFolder(const std::string& folder);

// An empty text on success, else what failed.
std::string StartGroundFloor(const GroundFloorOptions& options);
void StopGroundFloor();

// Presents `cert` (with its key, not encrypted) in place of the generated
// certificate from the next TLS listen or call on.
void PresentCertificate(const std::string& cert, const std::string& key);

// A contact with the rights and authentication id given; marked deleted when
// asked. 0 and `failed` set when it cannot be added.
uint32_t AddContact(const std::string& name, const std::string& rights, uint32_t authId, bool deleted,
                    std::string& failed);

// Queues the file at `path` (which exists) for `contact` with status 100, as
// an upload or an offered download is queued: `relPath` is its folder below
// the chosen root ('/' between folders, empty for none). Its record id, or 0
// and `failed` set.
uint32_t QueueFile(uint32_t contact, const std::string& path, const std::string& relPath, std::string& failed);

}  // namespace peertest
