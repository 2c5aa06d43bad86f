// What the connection objects and the session list call of the layers above
// them: the engine top level (contact-record updates after a connection, the
// processing of sent and received files) and the assistant (browser events,
// connection state changes).
//
// Those layers sit above the session library, so they register a table of
// function pointers at start-up (RegisterSessionEngineHooks). Until then
// every entry does nothing and answers 0, which is also what a test peer
// without an assistant wants.
//
// Threads: the entries are called with the cooperative baton held (the
// connection threads and the main thread's engine work). Register before
// any connection exists.
#pragma once

#include <cstdint>

#include "runtime/guid.h"

class BrowserClient;
class SessionObject;

struct SessionEngineHooks {
    // Records a connection's outcome in the contact record (error 0 =
    // success). Never fails towards its caller.
    uint32_t (*kq_clientdb_connect)(uint32_t contactId, uint32_t error, int16_t recordAttempt, int16_t countFailure,
                                    uint8_t suppress, uint16_t peerValue);
    // After a send: moves the contact's sent files on; returns an error code.
    uint32_t (*kq_process_sent_files)(uint32_t contactId, uint32_t expected, const GUID& transferId, int32_t summary);
    // After a receive: counts the bytes and writes the summary; returns 0.
    uint32_t (*kq_process_received_files)(uint32_t contactId, const uint32_t* ids, int32_t count, double totalBytes,
                                          uint32_t totalSeconds, const GUID& transferId, int32_t summary,
                                          int32_t spare);
    // Forwards received files (nothing in this system); returns 0.
    uint32_t (*kq_forward_received_files)(uint32_t contactId, const uint32_t* ids, int32_t count);
    // Raises a connection event ("ConnectionCompleted", "ConnectionFailed",
    // "ConnectionCanceled") for a browser client (never null here).
    void (*RaiseConnectionEvent)(BrowserClient* client, const char* code);
    // A session's connection was created (0), is ending (1) or changed (2).
    void (*ConnectionStateChanged)(SessionObject* session, int32_t event);
    // A file went across: "FileSent" (the peer acknowledged it) or
    // "FileReceived" (it is complete here), for the browser client of the
    // connection (null when it has none; `contactId` is the peer's contact).
    // `fileId` is the sender's id of the file: this side's record for a file
    // sent, the peer's for a file received. Paths are UTF-8: the file's full
    // path and its relative path.
    void (*RaiseFileEvent)(BrowserClient* client, uint32_t contactId, uint32_t fileId, const char* code,
                           const char* fullPath, const char* relativePath, double size);
};

// Installs the table (null entries keep their do-nothing default) and
// returns the one installed before, so that a test can put it back.
SessionEngineHooks RegisterSessionEngineHooks(const SessionEngineHooks& hooks);

// The table in force; never null entries.
const SessionEngineHooks& GetSessionEngineHooks();
