// The output queue of received files and the ageing of completed records.
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/file_queue.h"

#include <map>

namespace {

using FileQueueTest = rectest::RecordsTest;
using rectest::Notifications;

std::vector<uint32_t> Queue(const std::vector<uint32_t>& priorities, uint32_t client = 4)
{
    std::vector<uint32_t> ids;
    for (const uint32_t p : priorities) {
        fpb b = rectest::MakeBlock(client, u"/q/", u"r", 10, p);
        b.file_status = kFileStatusReceived500;
        EXPECT_EQ(DB_Files_Add(&b, true, 0), 0);
        ids.push_back(b.file_id);
    }
    return ids;
}

TEST_F(FileQueueTest, HeadOfTheQueueRemovalAndRenumbering)
{
    uint32_t highest = 77;
    ASSERT_EQ(DB_Files_GetHighestOutputPriority(&highest), 0);
    EXPECT_EQ(highest, 0u);
    ASSERT_EQ(DB_Files_UpdateOutputQueueAfterProcessing(600, kFC_Key_OutputPriority, 1, 0), 0);
    EXPECT_TRUE(Notifications().empty());

    const std::vector<uint32_t> ids = Queue({3, 1, 4, 2});
    (void)Queue({9}, 0);  // contact 0 is not looked at
    ASSERT_EQ(DB_Files_GetHighestOutputPriority(&highest), 0);
    EXPECT_EQ(highest, 4u);
    fpb lowest{};
    ASSERT_EQ(DB_Files_GetFileWithStatusAndLowestPriority(kFileStatusReceived500, &lowest), 0);
    EXPECT_EQ(lowest.file_id, ids[1]);

    // Two taken off the head: they get 0, then everything moves up by 2.
    ASSERT_EQ(DB_Files_RemoveFilesFromOutputQueue(2, 600, kFC_Key_OutputPriority, 1, 0), 0);
    // (Those taken off are lowered from 0 as well, as 32-bit values.)
    const std::string sql =
        "SELECT group_concat(output_priority & 4294967295) FROM (SELECT output_priority FROM "
        "dfiles WHERE client_id=4 ORDER BY file_id)";
    EXPECT_EQ(Sqlite(sql), "1,4294967294,2,4294967294\n");
    EXPECT_EQ(Notifications().back().hints & FILE_OUTPUT_PRIORITY_CHANGED, FILE_OUTPUT_PRIORITY_CHANGED);

    // The whole queue (contact 0 included) renumbered from 1 in priority
    // order, file id breaking ties.
    ASSERT_EQ(DB_Files_ResetOutputPriorityOfQueuedFiles(1, kFC_Key_OutputPriority, 1, 0), 0);
    EXPECT_EQ(Sqlite("SELECT group_concat(output_priority) FROM (SELECT output_priority FROM dfiles ORDER BY file_id)"),
              "3,1,4,2,5\n");

    std::map<uint32_t, uint32_t> priorities;
    fpb send = rectest::MakeBlock(5, u"/s/", u"s", 1, 5);
    ASSERT_EQ(DB_Files_Add(&send, true, 0), 0);
    fpb other = rectest::MakeBlock(6, u"/s/", u"s", 1, 5);
    ASSERT_EQ(DB_Files_Add(&other, true, 0), 0);
    ASSERT_EQ(DB_Files_PrioritiesOfFilesForClients({5, 6}, priorities), 0);
    EXPECT_EQ(priorities.size(), 1u);

    // Output configuration and status of many records: one statement and one
    // notification per run of equal status.
    fpb a{}, b{}, c{};
    for (fpb* r : {&a, &b, &c}) {
        r->client_id = 4;
    }
    a.file_id = ids[0], a.file_status = 400;
    b.file_id = ids[1], b.file_status = 400;
    c.file_id = ids[2], c.file_status = 500;
    Notifications().clear();
    ASSERT_EQ(DB_Files_ChangeOutputAndStatusMultiple({&a, &b, &c}, "print \xE9", 0), 0);
    EXPECT_EQ(Notifications().size(), 2u);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE output_config='print \xC3\xA9' AND file_status IN (400, 500)"),
              "3\n");
}

TEST_F(FileQueueTest, AgeingDeletesTheOldestByTheIdsItFound)
{
    // 270 processed records and 30 received ones; the 260 oldest are older
    // than the cut-off, and the oldest 40 carry meta data.
    for (int i = 0; i < 300; ++i) {
        fpb b = rectest::MakeBlock(1 + i % 3, u"/a/", u"x");
        b.file_status = i < 270 ? kFileStatusSentProcessed : kFileStatusReceived;
        ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
        if (i < 40) {
            ASSERT_EQ(DB_Files_SetMetaData(b.file_id, "m", 1), 0);
        }
    }
    ASSERT_EQ(Sqlite("UPDATE dfiles SET time_stamp='2020-01-01 00:00:00' WHERE file_id<=260"), "");
    const uint32_t cutoff = DB_GetCurrentTimeStamp() - 3600;
    uint32_t count = 0;
    ASSERT_EQ(DB_Files_Num_Completed_Entries(cutoff, &count, 0, 0), 0);
    EXPECT_EQ(count, 260u);

    // A batch of 250: a pass of 200 and one of 50, the oldest first.
    DB_Files_SetAgingState({250, 0, 0, 0.0});
    Notifications().clear();
    ASSERT_EQ(DB_Files_Delete_Completed_Entries(cutoff, kDB_NOTIFY, false, 0, 0), 0);
    EXPECT_EQ(Sqlite("SELECT count(*), min(file_id) FROM dfiles"), "50|251\n");
    EXPECT_EQ(DB_Files_GetAgingState().rowsRemaining, 10u);
    EXPECT_EQ(DB_Files_GetAgingState().totalDeleted, 250u);
    EXPECT_GE(DB_Files_GetAgingState().batchSize, 5u);
    ASSERT_FALSE(Notifications().empty());
    std::size_t notified = 0;
    for (const rectest::Notification& n : Notifications()) {
        EXPECT_EQ(n.kind, 3);
        EXPECT_EQ(n.hints & RECORD_PURGING_OPERATION, RECORD_PURGING_OPERATION);
        EXPECT_EQ(n.data.old_status, 300);
        notified += n.ids.size();
    }
    EXPECT_EQ(notified, 250u);

    // Forced: everything left of the category, the adaptive state untouched.
    const DB_FilesAgingState before = DB_Files_GetAgingState();
    ASSERT_EQ(DB_Files_Delete_Completed_Entries(cutoff, 0, true, 0, 0), 0);
    EXPECT_EQ(DB_Files_GetAgingState().batchSize, before.batchSize);
    EXPECT_EQ(DB_Files_GetAgingState().totalDeleted, 250u);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE file_status=300"), "10\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE file_status=400"), "30\n");
    // Meta data and path rows went with their records, no others.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dvardata"), "0\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths"), "80\n");
    EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
    ASSERT_EQ(DB_Files_Delete_Completed_Entries(cutoff, 0, false, 0, 1), 0);  // nothing old enough
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles"), "40\n");
}

}  // namespace
