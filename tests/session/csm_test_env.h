// Shared set-up of the connection state machine tests: a private data and
// configuration folder with the project's query files, a started database
// with the real contact store, and small contact helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contacts/contact_store.h"
#include "memory_transport.h"
#include "session/csm.h"

namespace csmtest {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new contact (new id) with the rights and authentication id given.
    uint32_t AddContact(const std::string& name, const char* rights, uint32_t authId = 0);
    // The stored record; an empty block (id 0) when it cannot be read.
    cpb Contact(uint32_t id, bool includeDeleted = false);

    std::string mDir;
};

// Connection tools over one in-memory pair for state machines in one process,
// reached by address: "mem#0" is end 0, "mem#1" end 1. While a MemoryLink
// lives, the state machines take their time from its clock (a yield of n ms
// advances it by n ms and gives the baton away at once, so waits take no
// real time) and their transports from the pair. A transport reports nothing
// until it was opened or listened on; then it reports what its end of the
// pair does.
//
// Make it, and the state machines, on the main thread after
// CooperativeThread::Initialize; touch it only while holding the baton.
class MemoryLink {
public:
    explicit MemoryLink(uint16_t toolId = kToolIdTCP);
    ~MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    MemoryEnd& End(int end) { return mPair.End(end); }
    // Transports of this method are UDT transports whose calls fail at once
    // (they report neither open nor opening).
    void SetFailingMethod(const std::string& method) { mFailingMethod = method; }
    // Transports handed out so far for "<method> <address>".
    int TransportsMade(const std::string& methodAndAddress) const;

    TestClock clock;

private:
    MemoryPair mPair;
    CSMHooks mBefore;
    uint16_t mToolId;
    std::string mFailingMethod;
    std::vector<std::string> mMade;
};

// What a state machine reported through its notifications, recorded on its
// own thread: each connection state it reached (in order, repeats dropped),
// and the values it ended with.
struct ConnectionRecord {
    std::vector<int32_t> states;
    bool ended = false;
    uint32_t endReason = 0;  // the last call-control reason seen (close or abort)
    uint32_t disconnectError = 0;
    uint32_t connectedClient = 0;
    int32_t lastCallControlState = 0;
    uint32_t pollingPackets = 0;
    std::string statusText;
    std::string errorText;
};

// Makes a state machine for `method` whose notifications fill `record`
// (which must outlive it). The object deletes itself when its thread ends.
CSM* NewRecordedConnection(ConnectionRecord& record, const char* method = "TCP/IP");

// Gives the baton away until `done` holds or `limit` yields passed; true when
// `done` held.
bool RunUntil(const std::function<bool()>& done, int limit = 200000);

}  // namespace csmtest
