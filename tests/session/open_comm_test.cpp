/*
 * Tests what an OpenComm reports to the layers above it and what it records about itself: the list
 * of live objects, received files, progress, the reason it ended, throttle shares and file
 * entries. Connections are made as plain objects and driven by direct calls. HooksFixture replaces
 * the engine hooks and the database event raiser with lambdas that write into the global gCalls,
 * and two fields of gCalls go the other way and set what the received-file hooks answer. Tests
 * with a table of cases reset gCalls for each row, so one row's reports do not count in the next.
 */
#include "session/open_comm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/db_core.h"
#include "fake_connection.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "session/session_engine_hooks.h"

namespace {

// What the connection told the layers above it.
struct Calls {
    std::vector<std::string> events;                                     // browser events
    std::vector<std::pair<uint32_t, uint32_t>> clientUpdates;            // (contact, error)
    std::vector<std::tuple<uint32_t, std::string, std::string>> raised;  // logger's Error/Warning lines
    std::vector<uint32_t> receivedIds;
    double receivedBytes = 0;
    int forwarded = 0;
    int progress = 0;
    uint32_t forwardResult = 0;  // what the two received-file hooks answer
    uint32_t processResult = 0;
};
// Global because the hook lambdas capture nothing and have no other way to reach the running test.
Calls gCalls;

class HooksFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls = Calls{};
        // Hooks not assigned below stay empty.
        SessionEngineHooks hooks{};
        hooks.kq_clientdb_connect = [](uint32_t contact, uint32_t error, int16_t, int16_t, uint8_t, uint16_t) {
            gCalls.clientUpdates.emplace_back(contact, error);
            return 0u;
        };
        hooks.kq_process_received_files = [](uint32_t, const uint32_t* ids, int32_t count, double bytes, uint32_t,
                                             const GUID&, int32_t, int32_t) {
            // The ids are copied, since the connection empties its list once they are handed on.
            gCalls.receivedIds.assign(ids, ids + count);
            gCalls.receivedBytes = bytes;
            return gCalls.processResult;
        };
        hooks.kq_forward_received_files = [](uint32_t, const uint32_t*, int32_t) {
            ++gCalls.forwarded;
            return gCalls.forwardResult;
        };
        hooks.RaiseConnectionEvent = [](BrowserClient*, const char* code) { gCalls.events.emplace_back(code); };
        // The hooks that were installed before are kept and put back in TearDown, so tests outside
        // this fixture do not write into gCalls.
        mPrevious = RegisterSessionEngineHooks(hooks);
        DB_SetEventRaiser([](uint32_t contact, uint32_t, const char* name, const char* message) {
            gCalls.raised.emplace_back(contact, name, message);
        });
    }
    void TearDown() override
    {
        (void)RegisterSessionEngineHooks(mPrevious);
        DB_SetEventRaiser(nullptr);
    }

private:
    SessionEngineHooks mPrevious{};
};

// Every file has the same name and a transmit time of 2, so files differ only in id and size and
// the total time is twice their number.
fpb File(uint32_t id, uint64_t size)
{
    fpb file{};
    file.file_id = id;
    file.file_size = size;
    file.transmit_time = 2;
    DB_Files_SetNameW(&file, u"name.bin");
    return file;
}

// A made-up address: tests need only a pointer that is not null, and the event hook ignores it.
BrowserClient* const kClient = reinterpret_cast<BrowserClient*>(0x10);

}  // namespace

TEST(OpenCommList, EveryObjectIsListedWhileItLives)
{
    // Holds only if earlier tests in the same process destroyed their connections, because the
    // list is shared by all of them.
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
    auto a = std::make_unique<FakeConnection>();
    auto b = std::make_unique<FakeConnection>();
    auto c = std::make_unique<FakeConnection>();
    a->mConnectedClient = 5;
    c->mConnectedClient = 5;
    std::vector<OpenComm*> found;
    OpenComm::FindConnectionsForContact(5, found);
    // The matches come in the order of creation, without b, whose contact was not set to 5.
    EXPECT_EQ(found, (std::vector<OpenComm*>{a.get(), c.get()}));
    // The address is kept past the object's end on purpose: IsOpenConnection must look it up in
    // the list and may not read through it.
    OpenComm* gone = b.get();
    b.reset();
    EXPECT_FALSE(OpenComm::IsOpenConnection(gone));
    EXPECT_TRUE(OpenComm::IsOpenConnection(a.get()));
    EXPECT_EQ(OpenComm::OpenConnections().size(), 2u);
}

TEST_F(HooksFixture, ReceivedFilesGrowInStepsAndCountBytesPast4GiB)
{
    FakeConnection c;
    c.mConnectedClient = 9;
    // The first file alone is 5 GiB and 3 bytes, the other 249 are one byte each. A 32-bit total
    // would wrap, and a 32-bit float moves in steps of 512 at this size and would lose the last
    // 252 bytes.
    for (uint32_t id = 1; id <= 250; ++id)
        c.RecordReceivedFile(File(id, id == 1 ? (5ull << 30) + 3 : 1));
    EXPECT_EQ(c.mReceivedFilesMax, 500);  // the 250th id grew the array
    EXPECT_EQ(c.mReceivedFilesNext, 250);
    std::vector<uint32_t> ids = c.ReceivedFileIds();
    ASSERT_EQ(ids.size(), 250u);
    for (uint32_t i = 0; i < 250; ++i)
        ASSERT_EQ(ids[i], i + 1);
    EXPECT_EQ(c.mTotalBytesReceived, (5ull << 30) + 3 + 249);  // exact, not rounded to a float
    EXPECT_EQ(c.mTotalXferTime, 500u);

    EXPECT_EQ(c.ProcessReceivedFiles(), 0u);
    EXPECT_EQ(gCalls.forwarded, 1);
    EXPECT_EQ(gCalls.receivedIds, ids);
    EXPECT_EQ(gCalls.receivedBytes, static_cast<double>((5ull << 30) + 3 + 249));
    // Handing on empties the list, so the same files are not processed twice.
    EXPECT_EQ(c.mReceivedFilesNext, 0);
    gCalls.receivedIds.clear();
    EXPECT_EQ(c.ProcessReceivedFiles(), 0u);  // nothing recorded: nothing handed on
    EXPECT_TRUE(gCalls.receivedIds.empty());
}

// Forwarding and processing are separate steps, and a failure of one must not stop the other. When
// both fail, the result is the forwarding error, while each failure still gets its own error line.
TEST_F(HooksFixture, ReceivedFilesThatCannotBeHandedOnAreAFailure)
{
    const struct {
        uint32_t forward;
        uint32_t process;
        uint32_t result;  // the first failure
    } cases[] = {
        {0, 0, 0},
        {0x70020, 0, 0x70020},
        {0, 0x10009, 0x10009},
        {0x70020, 0x10009, 0x70020},
    };
    for (const auto& c : cases) {
        gCalls = Calls{};
        // Set after the reset of gCalls, which would put both answers back to 0.
        gCalls.forwardResult = c.forward;
        gCalls.processResult = c.process;
        FakeConnection connection;
        connection.mConnectedClient = 9;
        connection.RecordReceivedFile(File(4, 10));
        EXPECT_EQ(connection.ProcessReceivedFiles(), c.result) << c.forward << " " << c.process;
        // Both steps ran whatever the other answered, and the list is done.
        EXPECT_EQ(gCalls.forwarded, 1);
        EXPECT_EQ(gCalls.receivedIds, std::vector<uint32_t>{4});
        EXPECT_EQ(connection.mReceivedFilesNext, 0);
        // Each failure is an error line for the peer.
        const size_t failures = (c.forward != 0) + (c.process != 0);
        size_t errors = 0;
        // Only "Error" lines for contact 9 are counted, so lines of another kind or contact do not
        // disturb the check.
        for (const auto& [contact, name, message] : gCalls.raised)
            errors += contact == 9 && name == "Error";
        EXPECT_EQ(errors, failures) << c.forward << " " << c.process;
    }
}

// Follows one sending record through its codes. The byte counts are above 4 GiB so that a cut to
// 32 bits would show: 8 GiB would become 0.
TEST_F(HooksFixture, ProgressRecordsFollowTheCodes)
{
    FakeConnection c;
    c.SetProgressProc([](int32_t, int32_t, const char*, const ProgressInfo*, uint64_t) { ++gCalls.progress; }, 1, 2);
    ProgressInfo info;
    // The flag marks value3 as a file id, which is why 31 appears as fileId in the record.
    info.flags = kProgressFileId;
    info.value3 = 31;
    info.bytesSoFar = 6ull << 30;
    info.totalBytes = 8ull << 30;
    info.fileNumber = 2;
    info.fileCount = 3;

    c.UpdateProgress(prog_Sending, prog_Begin, nullptr, &info);
    c.UpdateProgress(prog_Sending, prog_NewFile, std::string(300, 'n').c_str(), &info);
    c.UpdateProgress(prog_Sending, prog_Progress, nullptr, &info);
    ProgressRecord record;
    ASSERT_TRUE(c.GetProgressRecord(prog_Sending, record));
    EXPECT_EQ(record.lastCode, prog_Progress);
    EXPECT_EQ(std::strlen(record.fileText), 255u);  // cut, terminated
    EXPECT_EQ(record.fileIdValid, 1);
    EXPECT_EQ(record.fileId, 31u);
    EXPECT_EQ(record.bytesSoFar, 6ull << 30);
    EXPECT_EQ(record.totalBytes, 8ull << 30);
    EXPECT_EQ(record.fileNumber, 2u);
    EXPECT_NE(record.beginTime, 0u);

    // Sent without an info: the record itself supplies the numbers, and the bytes so far rise from
    // 6 GiB to the total of 8 GiB.
    c.UpdateProgress(prog_Sending, prog_AwaitingFinalAck, nullptr, nullptr);
    ASSERT_TRUE(c.GetProgressRecord(prog_Sending, record));
    EXPECT_EQ(record.bytesSoFar, record.totalBytes);
    EXPECT_STREQ(record.fileText, "Waiting for receiver...");

    c.UpdateProgress(prog_Sending, prog_Status, "ignored", &info);  // stores the code only
    ASSERT_TRUE(c.GetProgressRecord(prog_Sending, record));
    EXPECT_EQ(record.lastCode, prog_Status);
    // The info passed with the status code still says 6 GiB; the record keeps 8 GiB, so it was not
    // read.
    EXPECT_EQ(record.bytesSoFar, 8ull << 30);

    c.UpdateProgress(prog_Sending, prog_End, nullptr, nullptr);
    ASSERT_TRUE(c.GetProgressRecord(prog_Sending, record));
    EXPECT_EQ(record.bytesSoFar, 0u);
    EXPECT_EQ(record.fileIdValid, 0);
    EXPECT_NE(record.endTime, 0u);
    // One call of the procedure for each update so far: begin, new file, progress, awaiting the
    // final acknowledgement, status and end.
    EXPECT_EQ(gCalls.progress, 6);

    // Both arguments are checked: 7 and -1 are no valid direction, and 1000 is no valid code for a
    // valid one.
    c.UpdateProgress(7, prog_Begin, nullptr, &info);
    c.UpdateProgress(prog_Receiving, 1000, nullptr, &info);
    c.UpdateProgress(-1, prog_Begin, nullptr, &info);
    EXPECT_EQ(gCalls.progress, 6);  // out of range: ignored, no procedure called
    // The only update for receiving was refused, so there is no record to return.
    EXPECT_FALSE(c.GetProgressRecord(prog_Receiving, record));
}

// Each row gives the reason a connection ended and what must come of it: browser events, updates
// for a contact, and the kinds of logged lines. An end can be silent, as with 0 and 0x70006, or
// use several of these ways at once.
TEST_F(HooksFixture, TheEndOfAConnectionIsReportedByReason)
{
    struct Case {
        uint32_t reason;
        bool call;
        int32_t automatic;
        bool caCertificate;
        std::vector<std::string> events;
        std::vector<std::pair<uint32_t, uint32_t>> updates;
        std::vector<std::string> raisedKinds;
    };
    // The called contact is 3 and the connected one 4, so the number in an update tells which was
    // used: 0x110005 goes to the called contact, the others here to the connected one. The code
    // can change on the way, as 0x5001C does to 0x130008 for a listen.
    const Case cases[] = {
        {0, true, 0, false, {}, {}, {}},
        {0x70008, true, 0, false, {"ConnectionCanceled"}, {}, {}},
        {0x70006, true, 0, false, {}, {}, {}},
        {0x70009, true, 0, false, {}, {}, {"Error"}},
        {0x5001C, true, 0, false, {}, {{4, 0x5001C}}, {"Error"}},
        {0x5001C, true, 1, false, {}, {{4, 0x5001C}}, {}},    // an automatic call logs nothing
        {0x5001C, false, 0, false, {}, {{4, 0x130008}}, {}},  // a listen: information only
        {0x110005, true, 0, false, {}, {{3, 0x110005}}, {"Warning"}},
        {0x50022, true, 0, true, {}, {{4, 0x50035}}, {"Error"}},  // CA-issued: the verify text
        {0x50022, true, 0, false, {}, {{4, 0x50022}}, {"Error"}},
        {0x5000F, true, 0, false, {}, {{4, 0x5000F}}, {"Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        gCalls = Calls{};
        FakeConnection connection;
        connection.mIsCall = c.call ? 1 : 0;
        connection.mCalledClient = 3;
        connection.mConnectedClient = 4;
        connection.mAutomatic = c.automatic;
        connection.mBrowserClient = kClient;
        // With both flags 0 the certificate counts as issued by an authority, and 0x50022 is then
        // reported as 0x50035. With both at 1 the code stays as it is.
        connection.mCertAutoCreated = c.caCertificate ? 0 : 1;
        connection.mCertSelfSigned = c.caCertificate ? 0 : 1;
        connection.ReportConnectionEnd(c.reason);
        EXPECT_EQ(gCalls.events, c.events);
        EXPECT_EQ(gCalls.clientUpdates, c.updates);
        std::vector<std::string> kinds;
        // Only the kind of each line is compared here, not its contact or message.
        for (const auto& raised : gCalls.raised)
            kinds.push_back(std::get<1>(raised));
        EXPECT_EQ(kinds, c.raisedKinds);
    }
}

// A cancelled call ends for its page with "ConnectionCanceled" alone: what
// the session reports after it is no completion.
TEST_F(HooksFixture, ACancelledCallIsNeverReportedCompleted)
{
    FakeConnection connection;
    connection.mIsCall = 1;
    connection.mCalledClient = 3;
    connection.mBrowserClient = kClient;
    connection.ReportConnectionEnd(0x70008);
    // Without the cancellation before it, a result of 0 would raise "ConnectionCompleted". The
    // connection has to remember that it was cancelled, whatever result comes later.
    connection.ReportCompletion(0, 3);
    connection.ReportCompletion(0x70008, 3);
    EXPECT_EQ(gCalls.events, std::vector<std::string>{"ConnectionCanceled"});
}

// A failed authentication is logged for the called contact; it says that
// another contact answered only when one did.
TEST_F(HooksFixture, AuthenticationFailureNamesTheCalledContact)
{
    // The called contact is 3. A connected contact of 0 means nobody was identified, and 3 means
    // the right one answered; both give the plain text. Only 4 gives the longer text, for either
    // code. The quotes are empty because the test sets up no names for the contacts.
    const struct {
        uint32_t reason;
        uint32_t connected;
        const char* text;
    } cases[] = {
        {0x70005, 0, "Authentication failed."},
        {0x70005, 3, "Authentication failed."},  // the called contact itself: the peer refused this side
        {0x70009, 4, "Authentication failed, attempted to call \"\" but \"\" answered."},
        {0x70005, 4, "Authentication failed, attempted to call \"\" but \"\" answered."},
    };
    // The engine's texts of its codes, as the assistant registers them.
    (void)RegisterModuleStringFunction(7, [](uint32_t code, std::string& text) {
        // 0x70009 gets an empty text here, so its expected message cannot come from this function.
        text = code == 0x70005 ? "Authentication failed." : "";
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + " " + std::to_string(c.connected));
        gCalls = Calls{};
        FakeConnection connection;
        connection.mIsCall = 1;
        connection.mCalledClient = 3;
        connection.mConnectedClient = c.connected;
        connection.ReportConnectionEnd(c.reason);
        ASSERT_EQ(gCalls.raised.size(), 1u);
        // The line belongs to contact 3 also when 4 answered, because 3 is the one the user tried
        // to reach.
        EXPECT_EQ(std::get<0>(gCalls.raised[0]), 3u);
        EXPECT_EQ(std::get<2>(gCalls.raised[0]), c.text);
    }
}

// Completion events are meant for a browser page, so a connection without a browser client raises
// none. With one, 0 gives "ConnectionCompleted" and an error code gives "ConnectionFailed".
TEST_F(HooksFixture, CompletionIsRaisedOnlyForABrowserClient)
{
    FakeConnection connection;
    connection.ReportCompletion(0, 0);
    EXPECT_TRUE(gCalls.events.empty());
    connection.mBrowserClient = kClient;
    connection.ReportCompletion(0, 0);
    connection.ReportCompletion(0x50005, 0);
    EXPECT_EQ(gCalls.events, (std::vector<std::string>{"ConnectionCompleted", "ConnectionFailed"}));
}

// ComputeShares takes the total weight of all connections, its own included. The result is indexed
// by throttle class and gives the percentage this connection would get in each class against the
// weight of the others.
TEST(OpenCommShares, SharesOfTheOtherConnections)
{
    FakeConnection c;
    c.mThrottleClass = 3;  // weight 4
    EXPECT_EQ(c.ComputeShares(0), nullptr);
    EXPECT_EQ(c.ComputeShares(4), nullptr);  // no other weight
    // A total of 8 less its own 4 leaves 4 for the others. The weights double from 1 in class 1 to
    // 32 in class 6: class 1 gets 100 / 5 = 20, class 4 gets 800 / 12 = 66.7, rounded to 67.
    const int16_t* shares = c.ComputeShares(4 + 4);
    ASSERT_NE(shares, nullptr);
    // weight[i] * 100 / (weight[i] + 4), rounded half up
    const int16_t expected[7] = {0, 20, 33, 50, 67, 80, 89};
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(shares[i], expected[i]) << i;
    EXPECT_EQ(c.GetThrottleWeight(), 4);
    // Class 7 lies outside the classes 1 to 6 and has no weight.
    c.mThrottleClass = 7;
    EXPECT_EQ(c.GetThrottleWeight(), 0);
}

TEST(OpenCommEntries, NamesAreCutAndFoundByBytes)
{
    FakeConnection c;
    c.AddRequestedFile(std::string(150, 'r').c_str(), u"a", u"b");
    c.AddOfferedFile("offered", u"c", u"d");
    // The name of 150 characters was stored cut to 100, so its first 100 find it.
    EXPECT_NE(c.FindFileInfo(std::string(100, 'r').c_str()), nullptr);
    // Requested and offered files are looked up separately; an offered name is not found among the
    // requested ones.
    EXPECT_EQ(c.FindFileInfo("offered"), nullptr);
    ASSERT_NE(c.FindOfferedFile("offered"), nullptr);
    EXPECT_EQ(c.FindOfferedFile("offered")->text2, u"d");
    EXPECT_EQ(c.FindOfferedFile("Offered"), nullptr);
}

// A record's name in log lines and messages is standard UTF-8, also beyond
// the Basic Multilingual Plane (never a surrogate half as three bytes).
TEST(OpenCommEntries, ARecordsNameForMessagesIsStandardUtf8)
{
    // U+1F600 is stored as two UTF-16 units but must come out as the four bytes F0 9F 98 80.
    // Encoding each unit alone would give six bytes that are not valid UTF-8.
    const struct {
        std::u16string name;
        std::string utf8;
    } cases[] = {
        {u"plain.txt", "plain.txt"},
        {u"\u00e9t\u00e9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {u"\U0001F600 a.txt", "\xF0\x9F\x98\x80 a.txt"},
        {u"\U0001D11E", "\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) {
        fpb file{};
        DB_Files_SetNameW(&file, c.name.c_str());
        EXPECT_EQ(MakeUTF8String(file), c.utf8) << c.utf8;
    }
}

TEST(OpenCommMetadata, TextThatIsNotAnObjectIsRefused)
{
    FakeConnection c;
    // The first text is broken JSON, the second is valid JSON but a string. Both give the same
    // error, so parsing without a fault is not enough.
    EXPECT_EQ(c.SetMetadata("[1,2"), kOC_ERR_BAD_METADATA);
    EXPECT_EQ(c.SetMetadata("\"text\""), kOC_ERR_BAD_METADATA);
}

TEST(OpenCommBase, SlotsTheBaseAnswers)
{
    FakeConnection c;
    char text[8] = "x";
    std::string value;
    EXPECT_EQ(c.Blondie(text, sizeof text), kOC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(c.GetInfo("REMOTE_IDENTITY", value), kOC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(c.GetEncryptionSummary(value), kOC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(c.IsCallCapable());
    // Joined with "or", so a single true answer fails the check.
    EXPECT_FALSE(c.IsStateMachine() || c.IsSpare() || c.UsesDatagramTransport() || c.SupportsThrottle());
    EXPECT_NE(c.NewFileInfo(), nullptr);
    // A new connection starts with both certificate flags set, so it does not count as having an
    // authority's certificate until they are cleared.
    EXPECT_EQ(c.mCertAutoCreated, 1);
    EXPECT_EQ(c.mCertSelfSigned, 1);
}
