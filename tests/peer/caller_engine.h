// The calling engine of the end-to-end tests: one per test program, on the
// program's own ground floor (tests/peer/program/ground_floor.h) with the
// test's thread holding the cooperative baton. Call() places one call the way
// the assistant does (a temporary contact for the server, the request token
// as "who") and runs the engine until the session has ended; CallTogether
// places several calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ground_floor.h"
#include "support/hang_limit.h"
#include "support/peer_process.h"

class CSM;

namespace peertest {

// The address text of a method for 127.0.0.1:port; `identity` is the
// common name a TLS call expects of the peer.
std::string LoopbackAddress(const std::string& method, uint16_t port, const std::string& identity = {});

struct CallOutcome {
    uint32_t postResult = 0;                 // kq_session_post_call's result
    bool ended = false;                      // the session was removed within the time
    std::vector<int32_t> states;             // the connection's states as its session saw them
    std::vector<int32_t> callControlStates;  // the state machine's call-control states, in order
    int32_t lastSessionState = -1;           // the session's state when it was removed
    uint32_t reason = 0;                     // the end's reason (the last state change's)
    std::string errorText;                   // the connection's error text at its end
    std::string reasonText;                  // the module text of the reason
    std::string method;                      // the method the connection ended on
    uint32_t connectedClient = 0;            // the peer's contact on this side
    bool secure = false;                     // the peer-certificate fields at the end
    std::string peerName;
    uint32_t serverContact = 0;      // the server's temporary contact of the call
    std::vector<uint32_t> queued;    // the record ids of the uploads
    // The connection's progress events (kind, code), in order.
    std::vector<std::pair<int32_t, int32_t>> progress;
    bool reachedTransfer() const;  // mState 8 was seen
    // How often a progress event (kind, code) came.
    size_t ProgressCount(int32_t kind, int32_t code) const;
};

struct CallOptions {
    std::string method = "TCP/IP";
    std::string address;
    std::string token = "J_1001_5";
    // Asked on each engine step while the connection lives; when it answers
    // true the call is disconnected with `endReason`. Default: once the
    // connection is in the normal packet protocol (mState 8).
    std::function<bool(CSM&)> endWhen;
    uint32_t endReason = 0;
    // The wait for the session's end; a call still under way then fails the
    // test and is cancelled. Only a hang reaches it.
    std::chrono::milliseconds timeout = testlimits::kHangLimit;
    // An upload: files queued for the server before the call, each with its
    // folder below the chosen root ('/' between folders, empty for none).
    std::vector<std::pair<std::string, std::string>> uploads;
    // Keeps the server's temporary contact and its records after the call
    // (the session deletes them otherwise, as it does for a browser request);
    // the test reads them, then deletes the contact with ForgetContact: a
    // kept contact answers for the server's token in the next call.
    bool keepContact = false;
    // A contact kept by an earlier call to call with again (its files still
    // queued go once more); 0 makes a new temporary contact.
    uint32_t contact = 0;
    // A download: the destination folder and the server's record ids asked
    // for, each with its folder below the destination ('/' between folders,
    // empty for none), as a browser request names it.
    std::string destPath;
    struct Download {
        uint32_t id = 0;
        std::string folder;
    };
    std::vector<Download> downloads;
};

class CallerEngine {
public:
    // Starts the ground floor below a new folder (removed by Stop); an empty
    // text on success.
    static std::string Start(GroundFloorOptions options = {});
    // Ends every session (also of calls placed with kq_session_post_call
    // directly, whose sessions it deletes) and the ground floor.
    static void Stop();
    static const std::string& Folder();

    static CallOutcome Call(const CallOptions& options);
    // Places the calls one after the other, each from its own temporary
    // contact, and runs the engine until every session has ended; the
    // outcomes in the order of the calls.
    static std::vector<CallOutcome> CallTogether(const std::vector<CallOptions>& calls);
    // Deletes a contact kept by CallOptions::keepContact, with its records.
    static void ForgetContact(uint32_t contact);
    // Runs the engine (yields the baton) for a while.
    static void Run(std::chrono::milliseconds time);
};

// A test peer for `method` that knows the caller; over TLS it trusts the
// caller's generated certificate and the caller trusts the peer's.
std::unique_ptr<PeerProcess> StartPeer(const std::string& method, std::vector<std::string> extra = {});

// What the process holds: its threads, descriptors, sessions and connections.
struct Holdings {
    size_t threads = 0;
    size_t descriptors = 0;
    int32_t sessions = 0;
    size_t connections = 0;
    bool operator==(const Holdings&) const = default;
};
// The holdings now; the test's own pipes to a peer are left out.
Holdings Held(const std::vector<int>& peerPipes = {});
std::string Describe(const Holdings& holdings);
// Runs the engine until no holding is above `before` (threads end a little
// after their connection; within the hang limit), and answers them: what a
// call leaves behind shows above.
Holdings SettleToAtMost(const Holdings& before, const std::vector<int>& peerPipes = {});
bool AtMost(const Holdings& now, const Holdings& before);
// Runs the engine until the holdings have stood still for a while, and
// answers them.
Holdings SteadyHoldings(const std::vector<int>& peerPipes = {});

}  // namespace peertest
