// The file road as the engine walks it: queue files for a contact, find them
// in queue order, read them in batches, mark them sent and processed, count
// them; deletes, the purge and the notifications that go with them.
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/file_queue.h"
#include "records/record_query_keys.h"
#include "records/var_data.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <tuple>

namespace {

using FileRoadTest = rectest::RecordsTest;
using rectest::Notifications;

// Start and stop are the same status, so the range holds one value. The priority bound 0xFFFFFFFE
// is one below the highest value, so a record waiting with 0xFFFFFFFF stays out of the search. The
// other fields stay zero and set no condition.
DB_FileFilters ToSend(uint32_t client, uint16_t status = kFileStatusToSend)
{
    DB_FileFilters f{};
    f.client_id = client;
    f.file_status_start = f.file_status_stop = status;
    f.max_output_priority = 0xFFFFFFFE;
    return f;
}

// Counts the path rows that no file record refers to, neither as its path nor as its relative
// path. "0\n" means that adds, edits and deletes kept the two tables in step.
std::string Orphans(const rectest::RecordsTest&)
{
    return "SELECT count(*) FROM dpaths WHERE id NOT IN (SELECT path_id FROM dfiles UNION ALL "
           "SELECT relative_path_id FROM dfiles)";
}

TEST_F(FileRoadTest, QueueFindReadSendCount)
{
    // Queue 600 files for contact 7 in shuffled priority and size, and a few
    // for contact 8; one waits with the highest priority value, which the
    // counts of files to send leave out.
    std::vector<uint32_t> expected;
    // 37 leaves 2 modulo 5, so the priorities run 0, 2, 4, 1, 3 and start again. 7919 leaves 119
    // modulo 300, so the sizes repeat after 300 files, which is also a whole number of priority
    // rounds. Files i and i + 300 therefore share both priority and size, and the file id has to
    // break the tie. The names repeat after 26 files, so equal names in one folder must still
    // become separate records.
    for (uint32_t i = 0; i < 600; ++i) {
        const uint32_t priority = (i * 37) % 5;
        const uint64_t size = 1000 + (i * 7919) % 300;
        fpb b = rectest::MakeBlock(7, u"/data/in/", u"f" + std::u16string(1, char16_t(u'A' + i % 26)), size, priority);
        ASSERT_EQ(DB_Files_AddWithRecipients(&b, true, nullptr, kDB_NOTIFY, FILES_ADDED), 0);
    }
    for (int i = 0; i < 3; ++i) {
        fpb b = rectest::MakeBlock(8, u"/other/", u"x");
        ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
    }
    fpb held = rectest::MakeBlock(7, u"/data/in/", u"held", 1, 0xFFFFFFFF);
    ASSERT_EQ(DB_Files_Add(&held, true, 0), 0);

    uint32_t count = 0;
    ASSERT_EQ(DB_Files_CountFilesToSendToClient(7, &count), 0);
    EXPECT_EQ(count, 600u);
    // This count has no priority bound, so it includes the held file: 600 + 1.
    ASSERT_EQ(DB_Files_CountFilesAllFilesForClient(7, kFileStatusToSend, &count, true), 0);
    EXPECT_EQ(count, 601u);
    // The four plain adds passed 0 for the notification, so 600 and not 604 are expected.
    ASSERT_EQ(Notifications().size(), 600u);
    EXPECT_EQ(Notifications().front().kind, 1);
    EXPECT_EQ(Notifications().front().hints, FILES_ADDED | FILE_NOTIFY_REFCON);
    EXPECT_EQ(Notifications().front().data.client_id, 7u);
    EXPECT_EQ(Notifications().front().data.new_status, kFileStatusToSend);

    // The send list: ids in queue order, then the records in batches of 292.
    DB_FileIDList ids;
    // Offset 0 and count 0 set no window, so the whole list comes back.
    ASSERT_EQ(DB_Files_FindFilesMatching(ids, kFC_Key_PrioritySize, kDB_ASCENDING, 0, 0, ToSend(7)), 0);
    ASSERT_EQ(ids.size(), 600u);
    uint64_t batch = 0;
    ASSERT_EQ(DB_Files_GetMaxFileRecordsToRead(&batch), 0);
    EXPECT_EQ(batch, 292u);
    DB_FPBList records;
    // 600 ids make three reads of 292, 292 and 16; std::min cuts the last one short. Each read
    // sorts by the same key as the search, so the batches joined together keep the order of the id
    // list.
    for (std::size_t start = 0; start < ids.size(); start += batch) {
        const DB_FileIDList part(ids.begin() + start, ids.begin() + std::min<std::size_t>(ids.size(), start + batch));
        DB_FPBList read;
        ASSERT_EQ(DB_Files_Retrieve_Multiple(part, read, kDB_FilesSelectAllKey, kFC_Key_PrioritySize, kDB_ASCENDING),
                  0);
        ASSERT_EQ(read.size(), part.size());
        records.insert(records.end(), read.begin(), read.end());
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].file_id, ids[i]);
        EXPECT_EQ(std::u16string(records[i].path), u"/data/in/");
        if (i == 0) continue;
        const fpb& a = records[i - 1];
        const fpb& b = records[i];
        // The id is the last part of the key, so no two records compare equal. The strict
        // comparison thus shows the order and also that no record was read twice.
        const auto key = [](const fpb& r) { return std::tuple(r.output_priority, r.file_size, r.file_id); };
        EXPECT_LT(key(a), key(b));
    }

    // Sent, then processed: the engine's two edits.
    Notifications().clear();
    fpb sent = records[0];
    sent.file_status = kFileStatusSent;
    ASSERT_EQ(DB_Files_Edit(&sent, false), 0);
    // The default arguments of the edit send a notification, which carries the status before the
    // edit as well as the new one.
    ASSERT_EQ(Notifications().size(), 1u);
    EXPECT_EQ(Notifications()[0].kind, 2);
    EXPECT_EQ(Notifications()[0].data.old_status, kFileStatusToSend);
    EXPECT_EQ(Notifications()[0].data.new_status, kFileStatusSent);
    ASSERT_EQ(DB_Files_CountFilesAllFilesForClient(7, kFileStatusSent, &count, true), 0);
    EXPECT_EQ(count, 1u);
    // The id is all that the read needs; it fills the rest of the block, so the edit below writes
    // back a complete record.
    fpb processed{};
    processed.file_id = sent.file_id;
    ASSERT_EQ(DB_Files_Retrieve(&processed), 0);
    processed.file_status = kFileStatusSentProcessed;
    ASSERT_EQ(DB_Files_Edit(&processed, false, 0, FILES_STATUS_CHANGED, true, 0), 0);
    // The second edit passed 0 for the notification, so the list still holds just the one from the
    // first edit.
    ASSERT_EQ(Notifications().size(), 1u);
    uint32_t toSend = 0, sentCount = 0, done = 0, received = 0;
    ASSERT_EQ(DB_Files_GetFileCountsForClient(7, &toSend, &sentCount, &done, &received), 0);
    // Of the 601 files one is processed and the held one is not counted, which leaves 599 to send.
    EXPECT_EQ(std::tuple(toSend, sentCount, done, received), std::tuple(599u, 0u, 1u, 0u));

    // Many at once; an empty list changes nothing and runs nothing.
    const DB_FileIDList some(ids.begin() + 1, ids.begin() + 4);
    ASSERT_EQ(DB_Files_ChangeStatusMultiple(7, some, kFileStatusSent, kFileStatusToSend, kDB_NOTIFY, 0), 0);
    ASSERT_EQ(DB_Files_ChangeStatusMultiple(7, {}, kFileStatusSent, kFileStatusToSend, kDB_NOTIFY, 0), 0);
    ASSERT_EQ(DB_Files_CountFilesForClient(7, kFileStatusSent, &count, true), 0);
    EXPECT_EQ(count, 3u);
    // The last notification is still that of the three ids, so the call with the empty list added
    // none after it.
    EXPECT_EQ(Notifications().back().ids, some);

    EXPECT_EQ(Sqlite(Orphans(*this)), "0\n");
    EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
}

// An id must not be given out again after its record is deleted. If the third file took the id of
// the second, a caller still holding the old id would read or edit the wrong record.
TEST_F(FileRoadTest, IdsStayRightAfterTheNewestRecordIsDeleted)
{
    fpb first = rectest::MakeBlock(3, u"/a/", u"one");
    fpb second = rectest::MakeBlock(3, u"/a/", u"two");
    ASSERT_EQ(DB_Files_Add(&first, true, 0), 0);
    ASSERT_EQ(DB_Files_Add(&second, true, 0), 0);
    ASSERT_EQ(DB_Files_Delete(second.file_id, false, kDB_NOTIFY), 0);
    EXPECT_EQ(Notifications().back().kind, 3);
    EXPECT_EQ(Notifications().back().id, second.file_id);

    fpb third = rectest::MakeBlock(3, u"/a/", u"three");
    ASSERT_EQ(DB_Files_Add(&third, true, 0), 0);
    EXPECT_GT(third.file_id, second.file_id);
    // Each id reads back its own record, and an edit reaches the right one.
    for (const fpb* b : {&first, &third}) {
        fpb read{};
        read.file_id = b->file_id;
        ASSERT_EQ(DB_Files_Retrieve(&read), 0);
        EXPECT_EQ(std::u16string(read.name), std::u16string(b->name));
    }
    // The add wrote the new id into the block, so the block can go straight into an edit.
    third.file_status = kFileStatusSent;
    ASSERT_EQ(DB_Files_Edit(&third, false, 0), 0);
    EXPECT_EQ(Sqlite("SELECT name||':'||file_status FROM dfiles ORDER BY file_id"), "one:100\nthree:200\n");

    // An edit of a missing record must report it and not insert a new row.
    fpb gone{};
    gone.file_id = second.file_id;
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_Edit(&gone, false)), kDB_RecordNotFound);
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_Delete(second.file_id, false, 0)), kDB_RecordNotFound);
    EXPECT_EQ(Sqlite(Orphans(*this)), "0\n");
    // Each record has two path rows, one for the path and one for the relative path. Two records
    // are left, and their equal folders are not shared.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths"), "4\n");
}

TEST_F(FileRoadTest, AFailedAddLeavesNoPathRows)
{
    fpb b = rectest::MakeBlock(3, u"/a/", u"one");
    // A record row that takes the next file id makes the insert fail after
    // the path rows were written.
    const std::string next = Sqlite("SELECT next_id+1 FROM sequence WHERE sequence_name='dfiles'");
    ASSERT_EQ(Sqlite("INSERT INTO dfiles(file_id, name) VALUES (" + next.substr(0, next.size() - 1) + ", 'taken')"),
              "");
    EXPECT_NE(DB_Files_Add(&b, true, kDB_NOTIFY), 0);
    // A failed add must leave the block without an id, or the caller would take it for a stored
    // record.
    EXPECT_EQ(b.file_id, 0u);
    EXPECT_TRUE(Notifications().empty());
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths"), "0\n");
}

TEST_F(FileRoadTest, DeleteWithMetaDataMarkDeletedAndPurge)
{
    fpb keep = rectest::MakeBlock(5, u"/k/", u"keep");
    fpb doomed = rectest::MakeBlock(5, u"/d/", u"doomed");
    ASSERT_EQ(DB_Files_Add(&keep, true, 0), 0);
    ASSERT_EQ(DB_Files_Add(&doomed, true, 0), 0);
    // The lengths count the characters without the terminating zero: 8 for "<plist/>" and 7 for
    // "<dict/>".
    ASSERT_EQ(DB_Files_SetMetaData(doomed.file_id, "<plist/>", 8), 0);
    ASSERT_EQ(DB_Files_SetMetaData(keep.file_id, "<dict/>", 7), 0);
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(DB_Files_GetMetaData(keep.file_id, &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "<dict/>");
    // The buffer belongs to the caller, who releases it with free.
    std::free(data);

    fpb marked{};
    marked.file_id = doomed.file_id;
    ASSERT_EQ(DB_Files_Retrieve(&marked), 0);
    ASSERT_EQ(DB_Files_Mark_Deleted(&marked, false, kDB_NOTIFY), 0);
    // Masked, because other hint bits may be set beside this one.
    EXPECT_EQ(Notifications().back().hints & FILES_STATUS_CHANGED, FILES_STATUS_CHANGED);
    // The idle step purges the deleted records with their rows and meta data.
    ASSERT_EQ(DB_Garbage_Initialize(), 0);
    ASSERT_EQ(DB_Garbage_Idle(), 0);
    EXPECT_EQ(Sqlite("SELECT name FROM dfiles"), "keep\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dvardata"), "2\n");  // keep's root and meta rows
    EXPECT_EQ(Sqlite(Orphans(*this)), "0\n");

    ASSERT_EQ(DB_Files_Delete(keep.file_id, false, 0), 0);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles; SELECT count(*) FROM dpaths; SELECT count(*) FROM dvardata"),
              "0\n0\n0\n");  // the meta data id goes with its record, root row and all
    EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
}

// A list of up to 200 ids is passed on as it is, with kind 2. From 201 on the notification turns
// into kind 0 and drops the list. The length decides and not the different values, as all the ids
// here are 1.
TEST_F(FileRoadTest, NotificationsOfManyIdsBecomeARebuild)
{
    std::vector<uint32_t> ts(4, 0);
    for (const std::size_t n : {200u, 201u}) {
        Notifications().clear();
        std::vector<uint32_t> ids(n, 1);
        notify_data data{};
        DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 2, 1, &data, ts, FILE_NOTIFY_REFCON, &ids, 0);
        ASSERT_EQ(Notifications().size(), 1u);
        EXPECT_EQ(Notifications()[0].kind, n == 200 ? 2 : 0);
        EXPECT_EQ(Notifications()[0].hasIds, n == 200);
    }
}

}  // namespace
