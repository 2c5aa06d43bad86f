// The log's counts and searches with filters, the status window's query, the
// search by positions, the multiple retrieve, the bulk deletes and the
// ageing pass in batches.
#include "log_test_env.h"

#include "database/db_core.h"
#include "records/db_log.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

using logtest::Exec;
using logtest::LogNotifications;
using logtest::Scalar;

class LogSearchTest : public logtest::LogDbTest {
protected:
    // Twelve records: contact (id % 3) + 1, severity (id % 2) + 1, kind id % 4.
    void AddTwelve()
    {
        // Record 1 gets contact 2, severity 2 and kind 1; record 12 gets contact 1, severity 1 and
        // kind 0. The expected id lists below are worked out from these remainders.
        for (uint32_t i = 1; i <= 12; ++i) {
            lpb entry;
            (void)DB_Log_EmptyLPB(&entry);
            entry.client_id = i % 3 + 1;
            entry.severity = static_cast<uint16_t>(i % 2 + 1);
            entry.entry_type = static_cast<uint16_t>(i % 4);
            std::snprintf(entry.log_message, sizeof entry.log_message, "record %u", i);
            ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
            // The tests use these numbers as ids and as positions, so the numbering must start at
            // 1 without gaps.
            ASSERT_EQ(entry.id, i);
        }
    }

    // n old records at the given stamps (text), ids first..first+n-1, with messages.
    static void AddOld(uint32_t first, uint32_t n, const std::string& stampSql)
    {
        // Writes the rows by SQL because DB_Log_Add leaves the time stamp to the database.
        // stampSql is pasted in as an expression, so a literal needs its own quotes. n must be at
        // least 1: the recursion's first row is produced without a condition. The stored
        // entry_type 1 stands for kind 0.
        Exec(
            "INSERT INTO dLOG(id,time_stamp,error_code,severity,entry_type,log_time,client_id) "
            "WITH RECURSIVE k(i) AS (SELECT " +
            std::to_string(first) + " UNION ALL SELECT i+1 FROM k WHERE i<" + std::to_string(first + n - 1) +
            ") SELECT i, " + stampSql + ", 0, 3, 1, '2020-01-01 00:00:00', 0 FROM k");
        // Messages live in a second table under the same id, so each row needs its partner here.
        Exec("INSERT INTO dLOGMSGS(id, log_message) SELECT id, 'old ' || id FROM dLOG WHERE id BETWEEN " +
             std::to_string(first) + " AND " + std::to_string(first + n - 1));
    }
};

// Both ends are included: Range(3, 5) is 3, 4, 5. The size is an unsigned difference, so to must
// not lie further below from than by one.
std::vector<uint32_t> Range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> out(to - from + 1);
    std::iota(out.begin(), out.end(), from);
    return out;
}

TEST_F(LogSearchTest, CountsAndSearchesWithFilters)
{
    AddTwelve();
    // In a filter, contact 0, severity 0xFFFF and kind -1 each leave that field open. Directions 0
    // and 0xFFFF both sort downwards. start skips that many hits and a count of 0 sets no limit:
    // start 2, count 3 downwards skips 12 and 11 and gives 10, 9, 8. The filter {2, 2, 1} narrows
    // contact 2's records 1, 4, 7, 10 to 1 and 7 by severity, then to 1 by kind.
    struct Case {
        DB_LogFilters filter;
        int16_t key;
        uint16_t direction;
        uint32_t start, count;
        std::vector<uint32_t> ids;
    } cases[] = {
        {{0, 0xFFFF, -1}, kLog_Key_ID, kDB_ASCENDING, 0, 0, Range(1, 12)},
        {{0, 0xFFFF, -1}, kLog_Key_ID, 0, 0, 3, {12, 11, 10}},
        {{0, 0xFFFF, -1}, kLog_Key_ID, 0xFFFF, 2, 3, {10, 9, 8}},
        {{0, 0xFFFF, -1}, 7, 0, 0, 2, {12, 11}},  // an unknown key orders by id
        {{0, 0xFFFF, -1}, -1, kDB_ASCENDING, 0, 2, {1, 2}},
        {{1, 0xFFFF, -1}, kLog_Key_ID, kDB_ASCENDING, 0, 0, {3, 6, 9, 12}},
        {{1, 1, -1}, kLog_Key_ID, kDB_ASCENDING, 0, 0, {6, 12}},
        {{0, 0xFFFF, 0}, kLog_Key_ID, kDB_ASCENDING, 0, 0, {4, 8, 12}},  // kind 0 is stored as 1
        {{2, 2, 1}, kLog_Key_ID, kDB_ASCENDING, 0, 0, {1}},
        {{3, 0xFFFF, -1}, kLog_Key_Severity, kDB_ASCENDING, 0, 2, {2, 8}},  // the two of severity 1
        {{0, 0xFFFF, 3}, kLog_Key_ClientID, 0, 0, 0, {11, 7, 3}},
        {{0, 0xFFFF, 3}, kLog_Key_EntryType, 0, 0, 0, {3, 7, 11}},  // ties keep their stored order
        {{9, 0xFFFF, -1}, kLog_Key_ID, kDB_ASCENDING, 0, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ids;
        ASSERT_EQ(DB_Log_FindLogEntriesMatching(ids, c.key, c.direction, c.start, c.count, c.filter), 0);
        // These two keys have many equal values, so only the set of ids is compared, not the order
        // among equals.
        if (c.key == kLog_Key_EntryType || c.key == kLog_Key_Severity) std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.filter.client_id << "/" << c.filter.severity << "/" << c.filter.entry_type << " key "
                              << c.key;
        // The count function knows no start or limit, so it can be compared only where the search
        // was unlimited. The 99 shows up if the call leaves its output alone.
        if (c.count == 0) {
            uint32_t count = 99;
            ASSERT_EQ(DB_Log_NumLogsMatching(&count, c.filter), 0);
            EXPECT_EQ(count, c.ids.size());
        }
    }
    // Unsorted and "none": every id, in whatever order.
    for (int16_t key : {int16_t(kLog_Key_None), int16_t(kLog_Key_Unsorted)}) {
        std::vector<uint32_t> ids;
        // The start of 5 has no effect here: all twelve ids come back, and filters built by
        // default let every record through.
        ASSERT_EQ(DB_Log_FindLogEntriesMatching(ids, key, 0, 5, 0, DB_LogFilters{}), 0);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, Range(1, 12));
    }
    uint32_t all = 0;
    ASSERT_EQ(DB_Log_NumLogs(&all), 0);
    EXPECT_EQ(all, 12u);
}

TEST_F(LogSearchTest, StatusWindowGetsAllIdsNewestFirst)
{
    AddTwelve();
    uint32_t count = 0;
    ASSERT_EQ(DB_Log_NumLogs(&count), 0);
    std::vector<uint32_t> ids;
    // The total just read serves as the limit, so the search returns the whole log, highest id
    // first.
    ASSERT_EQ(DB_Log_FindLogEntriesMatching(ids, kLog_Key_ID, 0xFFFF, 0, count, DB_LogFilters{}), 0);
    std::vector<uint32_t> expected = Range(1, 12);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    for (uint32_t id : ids) {
        lpb entry{};
        entry.id = id;
        // Only the id is filled in beforehand. A null key list reads the full record with its
        // message.
        ASSERT_EQ(DB_Log_Retrieve(&entry, nullptr), 0);
        EXPECT_EQ(std::string(entry.log_message), "record " + std::to_string(id));
    }
}

TEST_F(LogSearchTest, PositionsAndMultipleRetrieve)
{
    AddTwelve();
    // Positions count from 1 in the sorted result. With ids 1 to 12 ascending, position and id are
    // the same number. Gaps are allowed, as 1, 2, 7 shows, but a single position or an empty list
    // is refused with 0x10002.
    struct Case {
        std::vector<uint32_t> positions;
        int expected;
        std::vector<uint32_t> ids;
    } cases[] = {
        {{3, 4, 5}, 0, {3, 4, 5}},
        {{1, 2, 7}, 0, {1, 2, 7}},
        {{11, 12, 13, 14}, 0, {11, 12}},  // past the end: what there is
        {{4}, 0x10002, {}},
        {{}, 0x10002, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ids;
        EXPECT_EQ(DB_Log_FindEntriesByIndex(c.positions, kLog_Key_ID, kDB_ASCENDING, DB_LogFilters{}, ids), c.expected);
        EXPECT_EQ(ids, c.ids);
    }

    Exec("DELETE FROM dLOGMSGS WHERE id=5");
    std::vector<lpb> blocks;
    // The blocks come back by ascending id, not in the order asked for: 9, 5, 3 returns 3, 5, 9.
    // An id without a row is left out and does not make the call fail.
    ASSERT_EQ(DB_Log_Retrieve_Multiple({9, 5, 3, 400}, blocks, nullptr), 0);
    ASSERT_EQ(blocks.size(), 3u);  // 400 has no row
    EXPECT_EQ(blocks[0].id, 3u);
    EXPECT_STREQ(blocks[0].log_message, "record 3");
    EXPECT_EQ(blocks[1].id, 5u);
    EXPECT_STREQ(blocks[1].log_message, "");  // no message row
    EXPECT_EQ(blocks[2].id, 9u);
    EXPECT_EQ(blocks[2].client_id, 1u);
    EXPECT_STREQ(blocks[2].log_message, "record 9");

    blocks.clear();
    ASSERT_EQ(DB_Log_Retrieve_Multiple({2, 4}, blocks, kDB_LogSelectClientKey), 0);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].client_id, 2u);
    EXPECT_STREQ(blocks[1].log_message, "");  // this key reads no messages
    // Record 4 is stored with severity 1; the 0 shows that this key list leaves the field unread.
    EXPECT_EQ(blocks[1].severity, 0);
}

TEST_F(LogSearchTest, BulkDeletes)
{
    AddTwelve();
    // An empty list is a success that changes nothing, and no notification goes out even with the
    // flag set.
    EXPECT_EQ(DB_Log_Delete_Multiple({}, kDB_NOTIFY), 0);
    EXPECT_TRUE(LogNotifications().empty());

    // The record points to its meta data through meta_data_id. Deleting record 2 must therefore
    // take dVARDATA row 50 along.
    Exec("UPDATE dLOG SET meta_data_id=50 WHERE id=2");
    Exec("INSERT INTO dVARDATA(id, back_ref, datatype, data) VALUES (50, 2, 'meta', 'x')");
    ASSERT_EQ(DB_Log_Delete_Multiple({1, 2}, kDB_NOTIFY), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG WHERE id IN (1,2)"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS WHERE id IN (1,2)"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dVARDATA"), "0");
    // The whole list goes out as one notification, not one for each record.
    ASSERT_EQ(LogNotifications().size(), 1u);
    EXPECT_EQ(LogNotifications()[0].ids, (std::vector<uint32_t>{1, 2}));

    // Contact 1's records: 3, 6, 9, 12.
    DB_LogFilters filter;
    filter.client_id = 1;
    // This call takes no notify flag, yet it announces the delete, as the second entry below
    // shows.
    ASSERT_EQ(DB_Log_DeleteLogEntriesMatching(filter), 0);
    // The inner query sorts first, because group_concat by itself promises no order.
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM (SELECT id FROM dLOG ORDER BY id)"), "4,5,7,8,10,11");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS"), "6");
    ASSERT_EQ(LogNotifications().size(), 2u);
    EXPECT_EQ(LogNotifications()[1].kind, kDB_NotifyDelete);

    // 201 ids in one notification become a rebuild.
    AddOld(1000, 201, "'2020-01-01 00:00:00'");
    // One id more than a notification may list. The delete itself is not limited by this: all 201
    // rows go and the six earlier ones remain.
    ASSERT_EQ(DB_Log_Delete_Multiple(Range(1000, 1200), kDB_NOTIFY), 0);
    EXPECT_EQ(LogNotifications().back().kind, kDB_NotifyRebuild);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG"), "6");
}

// 1500 old records: ids 1..300 share one time stamp, 301..1500 another, a
// little later, so the batch boundary at 200 falls inside the tie; the
// records younger than the cut-off stay.
class LogAgeingTest : public LogSearchTest {
protected:
    void SetUp() override
    {
        // The base comes first, since the inserts below need its database.
        LogSearchTest::SetUp();
        AddOld(1, 300, "'2020-03-29 01:30:00'");
        AddOld(301, 1200, "'2020-03-29 03:30:00'");
        Exec("UPDATE dLOG SET meta_data_id=60 WHERE id=150");
        // Row 60 belongs to record 150 and must vanish with it. Row 61 belongs to no record and
        // must survive the ageing passes.
        Exec("INSERT INTO dVARDATA(id, back_ref, datatype, data) VALUES (60, 150, 'meta', 'x'), (61, 0, 'meta', 'y')");
        lpb young;
        (void)DB_Log_EmptyLPB(&young);
        std::strcpy(young.log_message, "young");
        // Added through the normal call, so the database stamps it with the present time and it
        // lies after the cut-off.
        ASSERT_EQ(DB_Log_Add(&young, 0, 0, false), 0);
        mYoung = young.id;
        // Five days back in seconds, 432000, far later than the stamps of 2020 and earlier than
        // the young record.
        mCutOff = DB_GetCurrentTimeStamp() - 5 * 86400;
        // Lets each test count its notifications from zero.
        LogNotifications().clear();
    }
    // Id of the one record that every pass has to leave alone.
    uint32_t mYoung = 0;
    // Cut-off in the seconds of DB_GetCurrentTimeStamp, handed to the ageing calls.
    uint32_t mCutOff = 0;
};

TEST_F(LogAgeingTest, AnUnforcedPassDeletesTheCappedOldestInBatches)
{
    uint32_t old = 0;
    ASSERT_EQ(DB_Log_Num_Entries_Older_Than(mCutOff, &old), 0);
    EXPECT_EQ(old, 1500u);

    // Unforced, the pass stops at the cap of 1000, which is five batches of 200. The second batch,
    // 201 to 400, takes the last hundred of the earlier stamp and the first hundred of the later
    // one.
    ASSERT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, kDB_NOTIFY, false), 0);
    // The 1000 oldest, ties broken by id: 1..1000.
    EXPECT_EQ(
        Scalar("SELECT min(id) || '-' || max(id) || '/' || count(*) FROM dLOG WHERE id<>" + std::to_string(mYoung)),
        "1001-1500/500");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS WHERE id<=1000"), "0");
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM dVARDATA"), "61");  // record 150's meta data went with it
    // Each batch sends its own notification. With 200 ids it just stays within the length that is
    // still sent as a list, so the kind remains a delete.
    ASSERT_EQ(LogNotifications().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(LogNotifications()[i].kind, kDB_NotifyDelete);
        EXPECT_EQ(LogNotifications()[i].ids,
                  Range(static_cast<uint32_t>(i * 200 + 1), static_cast<uint32_t>(i * 200 + 200)));
    }
    // Without the debug mode the cap is not tuned.
    EXPECT_EQ(DB_Log_AgingMaxRecords(), 1000u);

    // The next pass takes the rest; the young record stays.
    ASSERT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, 0, false), 0);
    // The 500 records left over are below the cap, so one more pass finishes them.
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM dLOG"), std::to_string(mYoung));
    // The second pass ran without the flag, so the count stays at five.
    EXPECT_EQ(LogNotifications().size(), 5u);
}

TEST_F(LogAgeingTest, AForcedPassDeletesEveryOldRecord)
{
    // Forced, the pass goes on past the cap of 1000 until no record before the cut-off is left.
    ASSERT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, kDB_NOTIFY, true), 0);
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM dLOG"), std::to_string(mYoung));
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS"), "1");
    ASSERT_EQ(LogNotifications().size(), 8u);  // seven batches of 200 and one of 100
    EXPECT_EQ(LogNotifications().back().ids.size(), 100u);
    // Nothing left to do is success.
    EXPECT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, kDB_NOTIFY, true), 0);
    // A pass that finds nothing sends no empty notification.
    EXPECT_EQ(LogNotifications().size(), 8u);
}

TEST_F(LogAgeingTest, FindingTheOldestAndAFailingPass)
{
    std::vector<uint32_t> ids;
    // The limit of 3 gives the oldest three. They share their stamp with 297 others, so the id
    // decides which come first.
    ASSERT_EQ(DB_Log_Find_Entries_Older_Than(mCutOff, ids, 3), 0);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
    ids.clear();
    // A limit of 0 means no limit.
    ASSERT_EQ(DB_Log_Find_Entries_Older_Than(mCutOff, ids, 0), 0);
    EXPECT_EQ(ids.size(), 1500u);

    // A batch that cannot delete its messages deletes nothing of itself and
    // reports the failure; batches before it stay deleted.
    Exec("CREATE TRIGGER refuse BEFORE DELETE ON dLOGMSGS WHEN old.id > 400 BEGIN SELECT RAISE(ABORT, 'no'); END");
    // Batches 1 to 200 and 201 to 400 go through. The third starts at 401, where the trigger
    // refuses the message delete, and the pass ends with 0x10025.
    EXPECT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, 0, false), 0x10025);
    // Both tables must start at 401: a row deleted without its message, or the other way round,
    // would show here.
    EXPECT_EQ(Scalar("SELECT min(id) FROM dLOG"), "401");
    EXPECT_EQ(Scalar("SELECT min(id) FROM dLOGMSGS"), "401");
}

TEST_F(LogAgeingTest, TuningDividesByTheRealTime)
{
    // The cap is the measured rate times the last argument, 2 seconds. 1000 records in 0.25 s are
    // 4000 a second, so the cap becomes 8000. 2 records in one second would give 4, which is
    // raised to 5.
    struct Case {
        uint32_t deleted;
        uint64_t micros;
        double cap;
    } cases[] = {
        {1000, 250000, 8000.0}, {1000, 1000000, 2000.0}, {1000, 3000000, 2000.0 / 3.0},  // a slow pass lowers the cap
        {2, 1000000, 5.0},                                                               // never below 5
        {1000, 0, 2e9},  // a pass too quick to time counts as 1 µs
    };
    for (const Case& c : cases)
        EXPECT_NEAR(DB_Log_TunedAgingCap(c.deleted, c.micros, 2), c.cap, 1e-6) << c.deleted << " in " << c.micros;

    // With the debug mode on, a pass tunes the cap.
    debugLog_SetMode(kMODULE_DB, 25, true);
    // This pass deletes 1000 records and sets the cap from the time it took.
    ASSERT_EQ(DB_Log_Delete_Entries_Older_Than(mCutOff, 0, false), 0);
    debugLog_SetMode(kMODULE_DB, 25, false);
    // The new cap depends on the speed of the machine, so only the change and the lower bound of 5
    // can be checked.
    EXPECT_NE(DB_Log_AgingMaxRecords(), 1000u);
    EXPECT_GE(DB_Log_AgingMaxRecords(), 5u);
}

TEST_F(LogAgeingTest, PlaceholderRecords)
{
    // Records are written in full blocks of 500, and there is always one block more than fits
    // whole into count: 499 gives one block, 500 gives two.
    struct Case {
        uint32_t count, written;
    } cases[] = {{0, 500}, {499, 500}, {500, 1000}};
    for (const Case& c : cases) {
        // Both tables are emptied so that the counts belong to this call alone.
        Exec("DELETE FROM dLOG");
        Exec("DELETE FROM dLOGMSGS");
        ASSERT_EQ(DB_Log_CreateDummyRecords(mCutOff, c.count), 0);
        EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG"), std::to_string(c.written));
        EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS"), std::to_string(c.written));
    }
    // The first has the start time, each next one a second earlier.
    const std::string first = Scalar("SELECT min(id) FROM dLOG");
    lpb entry{};
    // The first id is looked up instead of assumed, since emptying a table need not restart its
    // numbering.
    entry.id = static_cast<uint32_t>(std::stoul(first));
    ASSERT_EQ(DB_Log_Retrieve(&entry, nullptr), 0);
    EXPECT_EQ(entry.time_stamp, mCutOff);
    EXPECT_EQ(entry.log_time, mCutOff);
    EXPECT_EQ(std::string(entry.log_message), "Log message for record id = " + first);
    // The placeholders have consecutive ids, so the next id is the record one second earlier.
    entry.id += 1;
    ASSERT_EQ(DB_Log_Retrieve(&entry, nullptr), 0);
    EXPECT_EQ(entry.time_stamp, mCutOff - 1);
}

}  // namespace
