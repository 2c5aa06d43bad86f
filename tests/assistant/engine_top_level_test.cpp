// The engine's top level: its start, idle and stop orders and a failure at
// each start step (with the engine's calls replaced); log ageing and the
// purge of deleted file records on an injected clock; the processing of sent
// and received files and the contact updates after a connection, on a real
// database; the module's texts.
#include "assistant/engine_top_level.h"

#include "assistant/assistant_db_env.h"

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "records/db_log.h"
#include "records/file_records.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/auth_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the engine's calls, recorded

std::vector<std::string> gCalls;
std::string gFailing;          // the step whose call fails
bool gRealIdle = false;        // idle calls go to the database for real
uint32_t gLastCutOff = 0;
// Shared by the failing steps, so the recorded calls, not the code, tell which step failed. A
// failing threads step is the exception: its call answers a bool, and kq_init reports 0x250038
// instead.
constexpr uint32_t kStepError = 0x70002;

// Records the call before deciding its answer, so a failing step also appears in gCalls. The lists
// expected after a failure therefore include the step that failed.
uint32_t Step(const char* name)
{
    gCalls.push_back(name);
    return gFailing == name ? kStepError : 0;
}

// Builds a table in which each entry notes its name in gCalls. The lambdas capture nothing and
// share their state with the tests through the globals above, which SetUp resets where a test
// could have changed the outcome of a call.
KQEngineCalls RecordedCalls()
{
    KQEngineCalls calls{};
    calls.ground = [] { return Step("ground"); };
    calls.authenInit = [](PasswordRequestProc) { return Step("authen"); };
    calls.databaseInit = [](uint32_t, void*, DBNotifyProc) { return Step("database"); };
    calls.prefsInit = [] { return static_cast<int32_t>(Step("prefs")); };
    calls.securityInit = [] { return Step("security"); };
    // This call answers true for success, the reverse of the others' 0, hence the comparison.
    calls.threadsInit = [] { return Step("threads") == 0; };
    calls.methodsInit = [] { return Step("methods"); };
    calls.sessionsInit = [] { return Step("sessions"); };
    calls.authenIdle = [] { return Step("authen idle"); };
    calls.databaseIdle = [] { return Step("database idle"); };
    // The forwarding relies on kq_engine_calls() giving the real table and not the installed one;
    // otherwise this lambda would call itself without end.
    calls.purgeDeletedFiles = [] {
        gCalls.push_back("purge deleted");
        return gRealIdle ? kq_engine_calls().purgeDeletedFiles() : 0;
    };
    // The cut-off is kept even when the real purge does not run, so a test can check the engine's
    // arithmetic apart from the database's deletions.
    calls.purgeLog = [](uint32_t cutOff) {
        gCalls.push_back("purge log");
        gLastCutOff = cutOff;
        return gRealIdle ? kq_engine_calls().purgeLog(cutOff) : 0;
    };
    calls.sessionsShutdown = [] { return Step("stop sessions"); };
    calls.methodsShutdown = [] { return Step("stop methods"); };
    calls.threadsShutdown = [] { (void)Step("stop threads"); };
    calls.authenShutdown = [] { return Step("stop authen"); };
    calls.databaseShutdown = [] { return Step("stop database"); };
    return calls;
}

std::atomic<uint32_t> gNow{0};
// The clock is installed as a plain function pointer and so has no object to carry its time; tests
// move it by writing gNow.
uint32_t FakeNow()
{
    return gNow.load();
}

class EngineTopLevelTest : public assistanttest::AssistantDbTest {
public:
    // The recorders are globals that outlive a test, so they are reset here. The table in force
    // before is kept for TearDown to put back.
    void SetUp() override
    {
        AssistantDbTest::SetUp();
        gCalls.clear();
        gFailing.clear();
        gRealIdle = false;
        mCallsBefore = kq_set_engine_calls(RecordedCalls());
    }
    // The engine is stopped while the recorded calls are still installed. With the order reversed,
    // a test that ends with a running engine would send its stops to the real modules. After an
    // earlier kq_shutdown this one does nothing.
    void TearDown() override
    {
        (void)kq_shutdown();
        (void)kq_set_engine_calls(mCallsBefore);
        (void)SetLocalSecondsClock(nullptr);
        AssistantDbTest::TearDown();
    }

    uint32_t AddContact(const std::string& name)
    {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        DB_Client_SetName(&block, name.c_str());
        EXPECT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u);
        return block.mClientID;
    }
    // Reads the record afresh from the database, so the tests see what was stored and not a block
    // they hold themselves.
    cpb Contact(uint32_t id)
    {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        block.mClientID = id;
        EXPECT_EQ(DB_Client_Retrieve(&block, true), 0u);
        return block;
    }
    uint32_t AddFile(uint32_t contact, uint16_t status, uint64_t size = 0, uint32_t seconds = 0)
    {
        // The counter lives across tests in the same process, so the names f1, f2 and so on do not
        // repeat within a run.
        static int number = 0;
        fpb block;
        (void)DB_Files_EmptyFPB(&block);
        block.client_id = contact;
        block.file_status = status;
        block.file_size = size;
        // The narrow field keeps just the low 32 bits: a size of 3ull << 32 is stored here as 0,
        // and the full value is found in file_size alone.
        block.file_size32 = static_cast<uint32_t>(size);
        block.transmit_time = seconds;
        DB_Files_SetNameW(&block, UTF16FromUTF8("f" + std::to_string(++number)).c_str());
        DB_Files_SetPathW(&block, u"/tmp/");
        EXPECT_EQ(DB_Files_Add(&block, true, 0), 0);
        return block.file_id;
    }
    uint32_t FilesAt(uint32_t contact, uint16_t status)
    {
        uint32_t count = 0;
        EXPECT_EQ(DB_Files_CountFilesForClient(contact, status, &count, true), 0);
        return count;
    }
    // Returns the id that the add wrote into the entry. The text is copied with strcpy and must
    // fit log_message with its terminator.
    uint32_t AddLog(uint32_t time, const char* text)
    {
        lpb entry{};
        (void)DB_Log_EmptyLPB(&entry);
        entry.severity = 3;
        entry.log_time = time;
        std::strcpy(entry.log_message, text);
        EXPECT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
        return entry.id;
    }
    // A retrieval that fails for whatever reason counts as a missing entry.
    bool LogExists(uint32_t id)
    {
        lpb entry{};
        (void)DB_Log_EmptyLPB(&entry);
        entry.id = id;
        return DB_Log_Retrieve(&entry, nullptr) == 0;
    }
    // The event-log lines that contain `part`.
    std::vector<std::string> LogLines(const std::string& part)
    {
        // The database search collects the ids; the text is matched here, entry by entry, and an
        // entry that cannot be retrieved is left out.
        std::vector<uint32_t> ids;
        const DB_LogFilters all;
        EXPECT_EQ(DB_Log_FindLogEntriesMatching(ids, 2, 1, 0, 100000, all), 0);
        std::vector<std::string> lines;
        for (uint32_t id : ids) {
            lpb entry{};
            (void)DB_Log_EmptyLPB(&entry);
            entry.id = id;
            if (DB_Log_Retrieve(&entry, nullptr) == 0 && std::string(entry.log_message).find(part) != std::string::npos)
                lines.push_back(entry.log_message);
        }
        return lines;
    }

    KQEngineCalls mCallsBefore{};
};

// Eight steps start but five stop: ground, prefs and security have no counterpart below. The stop
// order is also not a plain reversal, since authen starts before the database and is stopped
// before it too.
const std::vector<std::string> kStartOrder = {"ground",  "authen",  "database", "prefs",
                                              "security", "threads", "methods",  "sessions"};
const std::vector<std::string> kStopOrder = {"stop sessions", "stop methods", "stop threads", "stop authen",
                                             "stop database"};

TEST_F(EngineTopLevelTest, StartsIdlesAndStopsInOrder)
{
    EXPECT_EQ(kq_idle(), kKQ_ERR_NOT_INITIALISED) << "before the start";
    // The refusal comes before any step is tried, so nothing has been recorded.
    EXPECT_TRUE(gCalls.empty());

    ASSERT_EQ(kq_init(kq_callbacks{}), 0u);
    EXPECT_EQ(gCalls, kStartOrder);
    EXPECT_TRUE(kq_is_initialised());
    EXPECT_EQ(kq_init(kq_callbacks{}), 0u) << "a second start does nothing";
    EXPECT_EQ(gCalls, kStartOrder);

    gCalls.clear();
    EXPECT_EQ(kq_idle(), 0u);
    // The first idle step after a start runs both purges at once, without waiting for their
    // intervals.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"authen idle", "database idle", "purge deleted", "purge log"}));

    // A failing idle step ends the step with its code.
    gCalls.clear();
    gFailing = "database idle";
    EXPECT_EQ(kq_idle(), kStepError);
    // Neither purge is reached once the database's idle call has failed.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"authen idle", "database idle"}));

    // Every stop runs whatever the others answer; the last failure is the answer.
    gCalls.clear();
    // Step does return an error for this name, but the recorded lambda drops it, so kq_shutdown
    // has nothing to report and answers 0.
    gFailing = "stop threads";  // a void stop cannot fail
    EXPECT_EQ(kq_shutdown(), 0u);
    EXPECT_EQ(gCalls, kStopOrder);
    EXPECT_FALSE(kq_is_initialised());
    EXPECT_EQ(kq_idle(), kKQ_ERR_NOT_INITIALISED);

    gCalls.clear();
    EXPECT_EQ(kq_shutdown(), 0u) << "nothing is stopped twice";
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(EngineTopLevelTest, ShutdownRunsEveryStopAndAnswersTheLastFailure)
{
    ASSERT_EQ(kq_init(kq_callbacks{}), 0u);
    gCalls.clear();
    // Two stops fail: every stop still runs, the last failure is the answer.
    KQEngineCalls calls = RecordedCalls();
    // The comma expression records the call, drops Step's answer and returns a code of its own.
    // The two stops use different codes so that the answer shows which failure was kept: 0x50001
    // comes first and 0x10025 replaces it.
    calls.methodsShutdown = [] { return (void)Step("stop methods"), 0x50001u; };
    calls.databaseShutdown = [] { return (void)Step("stop database"), 0x10025u; };
    (void)kq_set_engine_calls(calls);
    EXPECT_EQ(kq_shutdown(), 0x10025u);
    EXPECT_EQ(gCalls, kStopOrder);
}

// Drives kq_init into a failure at one step after another and checks that it undoes the steps
// already taken. Security has no row, because its failure does not end the start; the next test
// covers it.
TEST_F(EngineTopLevelTest, AFailedStartStepIsReportedAndWhatStartedIsStopped)
{
    struct Case {
        std::string failing;
        uint32_t result;
        // The failing step itself is not stopped, and steps without a stop leave no trace. When
        // methods fails, for example, threads, authen and database are stopped, in the order of
        // kStopOrder; when authen fails, just ground has run and the list is empty.
        std::vector<std::string> stops;  // what kq_init stops again, in order
    };
    const std::vector<Case> cases = {
        {"ground", kStepError, {}},
        {"authen", kStepError, {}},
        {"database", kStepError, {"stop authen"}},
        {"threads", 0x250038, {"stop authen", "stop database"}},
        {"methods", kStepError, {"stop threads", "stop authen", "stop database"}},
        {"sessions", kStepError, {"stop methods", "stop threads", "stop authen", "stop database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        gCalls.clear();
        gFailing = c.failing;
        EXPECT_EQ(kq_init(kq_callbacks{}), c.result);
        EXPECT_FALSE(kq_is_initialised());
        // The steps up to the failing one ran, then the stops.
        std::vector<std::string> expected;
        // For the row "database" this yields ground, authen, database, to which the row's "stop
        // authen" is then appended.
        for (const std::string& step : kStartOrder) {
            expected.push_back(step);
            if (step == c.failing) break;
        }
        expected.insert(expected.end(), c.stops.begin(), c.stops.end());
        EXPECT_EQ(gCalls, expected);
        EXPECT_EQ(kq_idle(), kKQ_ERR_NOT_INITIALISED);
        gCalls.clear();
        // The failed start has already run its stops, so this must not repeat them. It also means
        // that the next row begins with a stopped engine.
        EXPECT_EQ(kq_shutdown(), 0u);
        EXPECT_TRUE(gCalls.empty()) << "a failed start leaves nothing to stop";
    }
}

TEST_F(EngineTopLevelTest, AFailedSecuritySetUpIsLoggedAndTheStartGoesOn)
{
    gFailing = "security";
    ASSERT_EQ(kq_init(kq_callbacks{}), 0u);
    EXPECT_EQ(gCalls, kStartOrder);
    // The start answers 0 in spite of the failure, so this status is where a caller can learn the
    // step's code.
    EXPECT_EQ(kq_security_status(), kStepError);
    EXPECT_EQ(LogLines(GetModuleStdString(7, 7)).size(), 1u) << "the error's text is in the event log";
    (void)kq_shutdown();
    gFailing.clear();
    // The shutdown before this is needed, as a start on a running engine does nothing and would
    // leave the old status in place. A successful set-up then replaces it with 0.
    ASSERT_EQ(kq_init(kq_callbacks{}), 0u);
    EXPECT_EQ(kq_security_status(), 0u);
}

TEST_F(EngineTopLevelTest, LogAgeingAndThePurgeOfDeletedFilesFollowTheirClocks)
{
    // Records carry the time the database wrote them (now); the engine's
    // clock moves on from there.
    const uint32_t start = GetLocalSeconds();
    // Set before FakeNow is installed, so the engine's clock does not read 0 in between.
    gNow = start;
    (void)SetLocalSecondsClock(&FakeNow);
    gRealIdle = true;
    constexpr uint32_t kDay = 86400;
    // The extra 60 seconds are slack for records written shortly after start was read: at this
    // time the cut-off is start + 60, and an entry written within that minute falls before it.
    const uint32_t aged = 5 * kDay + 60;  // records written at the start are older than five days

    const uint32_t contact = AddContact("Ageing");
    const uint32_t first = AddLog(0, "first");
    (void)AddFile(contact, kFileStatusDeleted);
    (void)AddFile(contact, kFileStatusToSend);
    ASSERT_EQ(kq_init(kq_callbacks{}), 0u);

    uint32_t second = 0;
    // Inside this test the name hides the recording function Step; the lambdas in RecordedCalls
    // are not affected.
    struct Step {
        uint32_t after;  // seconds after the start
        void (*before)(EngineTopLevelTest&, uint32_t contact, uint32_t& second);
        size_t passes;  // log ageing passes so far
        uint32_t deletedFiles;
        bool firstGone;
        bool secondGone;
    };
    auto addDeleted = [](EngineTopLevelTest& test, uint32_t contact, uint32_t&) {
        (void)test.AddFile(contact, kFileStatusDeleted);
    };
    auto addSecond = [](EngineTopLevelTest& test, uint32_t, uint32_t& second) { second = test.AddLog(0, "second"); };
    // At 600 the new deleted record stays, because exactly 600 s have passed since the purge at 0;
    // at 601 it goes. The log behaves differently at its limit: after the pass at aged, 1799 s are
    // too few and exactly 1800 s bring the third pass.
    const Step steps[] = {
        {0, nullptr, 1, 0, false, false},  // the first idle step runs both
        {600, addDeleted, 1, 1, false, false},
        {601, nullptr, 1, 0, false, false},  // deleted files: more than 600 s later
        {1799, nullptr, 1, 0, false, false},
        {aged, nullptr, 2, 0, true, false},  // the log: 1800 s or more later
        {aged + 1799, addSecond, 2, 0, true, false},
        {aged + 1800, nullptr, 3, 0, true, true},
    };
    size_t passes = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.after);
        // The preparation runs before the clock moves, but the entry "second" takes its time from
        // the database's real clock, not from gNow. That is why the cut-off at the last row, start
        // + 1860, already covers it.
        if (step.before) step.before(*this, contact, second);
        gNow = start + step.after;
        gCalls.clear();
        EXPECT_EQ(kq_idle(), 0u);
        // gCalls was cleared just before the idle step, so this adds 1 if the step aged the log
        // and 0 if it did not; the row holds the running total.
        passes += static_cast<size_t>(std::count(gCalls.begin(), gCalls.end(), "purge log"));
        EXPECT_EQ(passes, step.passes);
        EXPECT_EQ(FilesAt(contact, kFileStatusDeleted), step.deletedFiles);
        EXPECT_EQ(!LogExists(first), step.firstGone);
        // Until "second" has been added its id is 0, which must not be taken for a purged entry.
        EXPECT_EQ(second != 0 && !LogExists(second), step.secondGone);
    }
    // The cut-off is the current time less five days. Here aged is five days and 60 s, so the sum
    // comes to start + 1860.
    EXPECT_EQ(gLastCutOff, start + aged + 1800 - 5 * kDay);
    EXPECT_EQ(FilesAt(contact, kFileStatusToSend), 1u) << "only deleted records are purged";
}

TEST_F(EngineTopLevelTest, SentFilesAreProcessedAndTheRefireLetterFollowsTheCount)
{
    // The three sent files hold 3 KiB, 5 KiB and 12 GiB. The fourth still waits to be sent and
    // must keep its status and stay out of the total.
    const uint32_t contact = AddContact("Sent To");
    (void)AddFile(contact, kFileStatusSent, 1024 * 3, 2);
    (void)AddFile(contact, kFileStatusSent, 1024 * 5, 2);
    (void)AddFile(contact, kFileStatusSent, 3ull << 32, 2);  // totals are 64-bit
    (void)AddFile(contact, kFileStatusToSend, 99);
    const uint32_t other = AddContact("Other");
    (void)AddFile(other, kFileStatusSent, 7);

    // Five expected, three processed: the re-fire letter is set.
    EXPECT_EQ(kq_process_sent_files(contact, 5, GUID{}, 1), 0u);
    EXPECT_EQ(FilesAt(contact, kFileStatusSent), 0u);
    EXPECT_EQ(FilesAt(contact, kFileStatusSentProcessed), 3u);
    EXPECT_EQ(FilesAt(contact, kFileStatusToSend), 1u);
    EXPECT_EQ(FilesAt(other, kFileStatusSent), 1u) << "another contact's files stay";
    cpb record = Contact(contact);
    // Three processed files are fewer than the five expected, which sets the letter in the
    // contact's access rights.
    EXPECT_TRUE(DB_Client_HasAccessRight('z', record.mAccessRights));
    // A 32-bit total would lose the 12 GiB and leave 8192. The 99 bytes of the waiting file are
    // not in the sum either.
    EXPECT_EQ(record.mBytesSent, (3ull << 32) + 8 * 1024);
    EXPECT_EQ(LogLines("Sent 3 file(s) at ").size(), 1u);

    // A later send that finds nothing left clears it.
    EXPECT_EQ(kq_process_sent_files(contact, 2, GUID{}, 1), 0u);
    // Two files were expected and none was found, yet the letter goes: finding nothing left is not
    // treated as a shortfall.
    EXPECT_FALSE(DB_Client_HasAccessRight('z', Contact(contact).mAccessRights));

    // More files than one statement takes, all expected: no letter; the short summary.
    for (int i = 0; i < 501; ++i)
        (void)AddFile(contact, kFileStatusSent, 1);
    EXPECT_EQ(kq_process_sent_files(contact, 501, GUID{}, 0), 0u);
    // The 3 files of the first call and the 501 of this one; a batch dropped between two
    // statements would show up here as a smaller count.
    EXPECT_EQ(FilesAt(contact, kFileStatusSentProcessed), 504u);
    EXPECT_FALSE(DB_Client_HasAccessRight('z', Contact(contact).mAccessRights));
    // The last argument picks the summary: 1 gave "Sent 3 file(s) at " with a rate above, and 0
    // gives the form with a bracket straight after the count.
    EXPECT_EQ(LogLines("Sent 501 file(s) [").size(), 1u);

    EXPECT_EQ(kq_process_sent_files(0, 5, GUID{}, 1), 0u) << "no contact: nothing to do";
    EXPECT_NE(kq_process_sent_files(999999, 5, GUID{}, 1), 0u) << "an unknown contact is an error";
}

TEST_F(EngineTopLevelTest, ReceivedFilesCountTheirBytesAndWriteTheirSummary)
{
    const uint32_t contact = AddContact("Sender");
    const uint32_t ids[] = {1, 2};
    // The file count decides, not the ids or the bytes: with a count of 0 the 5000 bytes are
    // ignored and the contact stays at 0.
    EXPECT_EQ(kq_process_received_files(contact, ids, 0, 5000.0, 1, GUID{}, 1, 0), 0u);
    EXPECT_EQ(Contact(contact).mBytesReceived, 0u) << "no files: nothing counted";
    // 6 GiB does not fit in 32 bits but is exact as a double, so the total can be compared for
    // equality. The seconds are 0 here, which would make the rate a division by zero; the summary
    // must show 0.0000 instead.
    EXPECT_EQ(kq_process_received_files(contact, ids, 2, 6.0 * 1024 * 1024 * 1024, 0, GUID{}, 1, 0), 0u);
    EXPECT_EQ(Contact(contact).mBytesReceived, 6ull * 1024 * 1024 * 1024);
    const std::vector<std::string> lines = LogLines("Received 2 file(s) at ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("at 0.0000 K/min"), std::string::npos) << "no seconds: a rate of 0";
}

TEST_F(EngineTopLevelTest, ConnectionOutcomesAreRecordedInTheContact)
{
    // The module's texts, as the engine's start registers them (this test
    // may run alone).
    (void)RegisterModuleTextFunction(kMODULE_KQ, &KQ_RequestErrorString);
    const uint32_t contact = AddContact("Peer");
    struct Case {
        uint32_t error;
        int16_t countFailure;
        uint8_t suppress;
        const char* lastError;
        uint16_t failures;
    };
    // The rows build on one another, since they update the same contact. Two counted failures give
    // 2; the next two rows leave it there, one through suppress and one through countFailure 0,
    // but still replace the error text. The success clears both the text and the count.
    const Case cases[] = {
        {0x70005, 1, 0, "Authentication failed.", 1},
        {0x70005, 1, 0, "Authentication failed.", 2},
        {0x70008, 1, 1, "Disconnected manually.", 2},  // suppressed: not counted
        {0x70007, 0, 0, "Not accepting calls from this user.", 2},
        {0, 1, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(kq_clientdb_connect(contact, c.error, 1, c.countFailure, c.suppress, 0), 0u);
        const cpb record = Contact(contact);
        EXPECT_STREQ(record.mLastErr, c.lastError);
        EXPECT_EQ(record.mFailedCount, c.failures);
        EXPECT_NE(record.mLastConnAttempt, 0u);
        // The attempt time is set after each outcome, the connection time by a success alone. The
        // successful row has to stay last, because a later failure would find mLastConn already
        // set.
        EXPECT_EQ(record.mLastConn != 0, c.error == 0);
    }
    // Unlike kq_process_sent_files, which answers an error for the same unknown id, this function
    // reports 0.
    EXPECT_EQ(kq_clientdb_connect(999999, 0, 1, 1, 0, 0), 0u) << "never fails towards its caller";
}

// Code 0x70000 has an empty text, and 0x70063 gives the same "Internal error." as 0x70001.
TEST(EngineTopLevelTexts, ModuleSevenCodesHaveTheirTexts)
{
    const struct {
        uint32_t code;
        std::string text;
    } cases[] = {
        {0x70000, ""},
        {0x70001, "Internal error."},
        {0x70004, "Authentication failed, incorrect version."},
        {0x70009, "Authentication failed, the caller was attempting to contact a different user."},
        {0x70011, "Authentication failed. The other user canceled the authentication."},
        {0x70018, "Remote Server encountered errors processing configuration data."},
        {0x7001A, "Authentication failed because remote server does not support multi-stream connections."},
        {0x70063, "Internal error."},
    };
    for (const auto& c : cases) {
        // The buffer starts with an 'x' so that the empty text is a real check: the function must
        // write the terminator itself, or the 'x' would remain.
        char text[256] = {'x'};
        KQ_RequestErrorString(c.code, text);
        EXPECT_EQ(text, c.text) << std::hex << c.code;
    }
    // The product markers are replaced.
    char text[256] = {};
    KQ_RequestErrorString(0x7000D, text);
    // No marker may be left in the text. The check below pins the words before the replaced part,
    // not the product name put in its place.
    EXPECT_EQ(std::string(text).find("@@"), std::string::npos);
    EXPECT_NE(std::string(text).find("Authentication failed. The "), std::string::npos);
}

}  // namespace
