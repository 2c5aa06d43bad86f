// Searches, counts, positions, id-list narrowing, stored selections and bulk
// deletes of file records.
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/file_queue.h"
#include "records/record_query_keys.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

using FileSearchesTest = rectest::RecordsTest;
using rectest::Notifications;

// The values of one record to store; the order of the fields is that of the tables in the tests
// below.
struct Row {
    uint32_t client;
    uint16_t status;
    uint32_t priority;
    uint64_t size;
    const char16_t* name;
};

// Adds the rows; their ids in row order.
std::vector<uint32_t> AddRows(const std::vector<Row>& rows)
{
    std::vector<uint32_t> ids;
    for (const Row& r : rows) {
        // The status is set after the block is made and before the add, so a record can start in
        // any state without an edit. The check is EXPECT because the fatal ASSERT macros do not
        // compile in a function that returns a value.
        fpb b = rectest::MakeBlock(r.client, u"/f/", r.name, r.size, r.priority);
        b.file_status = r.status;
        EXPECT_EQ(DB_Files_Add(&b, true, 0), 0);
        ids.push_back(b.file_id);
    }
    return ids;
}

// Zero for the client or for the status start leaves that condition out. The priority is unbounded
// here, unlike in a search for files to send.
DB_FileFilters Filter(uint32_t client, uint16_t start, uint16_t stop, int32_t view = 0)
{
    DB_FileFilters f{};
    f.client_id = client;
    f.file_status_start = start;
    f.file_status_stop = stop;
    f.max_output_priority = kDB_NoPriorityBound;
    f.output_view = view;
    return f;
}

TEST_F(FileSearchesTest, FiltersSortKeysWindowsAndCounts)
{
    // The ids rise in row order, so the cases without a sort key expect rising indexes.
    const std::vector<uint32_t> id = AddRows({
        {1, 100, 2, 50, u"c"},
        {1, 100, 1, 70, u"a"},
        {1, 100, 1, 60, u"b"},
        {1, 200, 0, 10, u"d"},
        {1, 450, 0, 10, u"e"},
        {1, 700, 0, 10, u"f"},
        {2, 100, 0, 10, u"g"},
        {2, 500, 0, 10, u"h"},
        {1, 390, 0, 10, u"i"},
        {2, 800, 0, 10, u"j"},
    });
    // Direction 1 is ascending and 0 descending; count 0 means no limit. By priority and size,
    // client 1's waiting files come as b (1, 60), a (1, 70), c (2, 50). By name descending they
    // come as c, b, a. Offset 1 with count 1 takes the second of the three. A status range is
    // normally inclusive, so 400 to 700 finds 450 and 700, but 100 to 700 leaves out 200, 390 and
    // 450. View 1076 finds just the record with status 500, although the filter's own status is 1.
    const struct {
        DB_FileFilters filter;
        uint16_t sortKey;
        int16_t direction;
        uint64_t offset, count;
        std::vector<uint32_t> expected;
    } cases[] = {
        {Filter(1, 100, 100), kFC_Key_PrioritySize, 1, 0, 0, {id[2], id[1], id[0]}},
        {Filter(1, 100, 100), kFC_Key_Name, 0, 0, 0, {id[0], id[2], id[1]}},
        {Filter(1, 100, 100), kFC_Key_None, 1, 1, 1, {id[1]}},
        {Filter(1, 0, 0), kFC_Key_None, 1, 0, 0, {id[0], id[1], id[2], id[3], id[4], id[5], id[8]}},
        {Filter(1, 400, 700), kFC_Key_None, 1, 0, 0, {id[4], id[5]}},
        {Filter(1, 100, 700), kFC_Key_None, 1, 0, 0, {id[0], id[1], id[2], id[5]}},  // 100 and 700 only
        {Filter(0, 100, 100), kFC_Key_PrioritySize, 1, 0, 0, {id[6], id[2], id[1], id[0]}},
        {Filter(0, 100, 100), kFC_Key_FileSize, 0, 0, 2, {id[1], id[2]}},
        {Filter(0, 1, 1, 1076), kFC_Key_None, 1, 0, 0, {id[7]}},
        {Filter(0, 0, 0, 1071),
         kFC_Key_None,
         1,
         0,
         0,
         {id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9]}},  // a view needs a status start
    };
    for (const auto& c : cases) {
        DB_FileIDList found{999};
        ASSERT_EQ(DB_Files_FindFilesMatching(found, c.sortKey, c.direction, c.offset, c.count, c.filter), 0);
        std::vector<uint32_t> expected{999};  // a search appends
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(found, expected) << c.filter.client_id << " " << c.filter.file_status_start << " " << c.sortKey;
    }

    uint32_t count = 0;
    ASSERT_EQ(DB_Files_NumFilesForClient(1, &count), 0);
    // Client 1 has seven records, so this count leaves some statuses out.
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(DB_Files_NumReceivedFiles(&count), 0);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(DB_Files_NumFilesWithStatus(800, &count), 0);
    EXPECT_EQ(count, 1u);
    // With no clients the call succeeds and does not touch the count, so the 77 stays. A caller
    // has to set the variable first.
    count = 77;
    ASSERT_EQ(DB_Files_CountFilesForClients({}, 100, &count, true), 0);
    EXPECT_EQ(count, 77u);
    ASSERT_EQ(DB_Files_CountFilesForClients({1, 2}, 100, &count, true), 0);
    EXPECT_EQ(count, 4u);

    // Positions: one run, two runs, and the refusals.
    DB_FileIDList byIndex;
    const DB_FileFilters all = Filter(0, 0, 0);
    // Positions start at 1, so 2, 3 and 9 are id[1], id[2] and id[8].
    ASSERT_EQ(DB_Files_FindFileIDsByIndex({2, 3, 9}, kFC_Key_None, 1, all, byIndex), 0);
    EXPECT_EQ(byIndex, (DB_FileIDList{id[1], id[2], id[8]}));
    // Position 4 exists, as the lookup after this shows, but the output list still holds the three
    // ids from the call above.
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_FindFileIDsByIndex({4}, kFC_Key_None, 1, all, byIndex)), kDB_ParamErr);
    fpb block{};
    ASSERT_EQ(DB_Files_FindFileByIndex(4, &block), 0);
    EXPECT_EQ(block.file_id, id[3]);
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_FindFileByIndex(0, &block)), kDB_RecordNotFound);
}

TEST_F(FileSearchesTest, IdListsSelectionsAndBulkDeletes)
{
    const std::vector<uint32_t> id = AddRows({{1, 100, 0, 30, u"a"},
                                              {1, 200, 0, 20, u"b"},
                                              {2, 100, 0, 10, u"c"},
                                              {1, 100, 0, 10, u"d"},
                                              {3, 400, 0, 10, u"e"}});
    DB_FileIDList out;
    ASSERT_EQ(DB_Files_FindFilesHavingStatusFromList(100, id, out), 0);
    EXPECT_EQ(out, (DB_FileIDList{id[0], id[2], id[3]}));
    out.clear();
    // The list was cleared first, so its being empty says something about this call: an empty
    // input succeeds and adds nothing.
    ASSERT_EQ(DB_Files_FindFilesNotHavingStatusFromList(100, {}, out), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(DB_Files_FindFilesForClientFromList(1, id, out), 0);
    std::sort(out.begin(), out.end());  // in whatever order the database reads them
    EXPECT_EQ(out, (DB_FileIDList{id[0], id[1], id[3]}));
    DB_FileIDList clients;
    ASSERT_EQ(DB_Files_GetClientsListFromFiles(id, clients), 0);
    // Client 1 owns three of the five files but is listed once.
    EXPECT_EQ(clients, (DB_FileIDList{1, 2, 3}));

    // A stored selection reads one contact's records in client, status,
    // priority and size order, and stays open after its last row.
    int16_t selection = -1;
    fpb block{};
    block.client_id = 1;
    block.file_status = 100;
    // Opening the selection also reads its first record into the block, so the list below starts
    // with that id before any call for the next one.
    ASSERT_EQ(DB_Files_NewSelect(kDB_FILES_IDX_CLIENT_STAT, 1, 2, &selection, &block), 0);
    ASSERT_GE(selection, 0);
    std::vector<uint32_t> read{block.file_id};
    while (DB_Files_NextSelect(0, 0, &selection, &block) == 0)
        read.push_back(block.file_id);
    // Both records with status 100 come first, size 10 before size 30, and then the one with
    // status 200. The status in the block therefore does not limit the selection to that status,
    // while the record of client 2 stays out.
    EXPECT_EQ(read, (std::vector<uint32_t>{id[3], id[0], id[1]}));
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_NextSelect(0, 0, &selection, &block)), kDB_RecordNotFound);
    // A selection must be read on with the same set of columns it was opened with; asking for ids
    // alone is refused.
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_NextSelect(0, 0, &selection, &block, kDB_FilesSelectIdKey)),
              kDB_SelectionMismatch);
    ASSERT_EQ(DB_Files_FreeSelect(&selection), 0);
    // Freeing resets the handle to -1, so it no longer names a selection.
    EXPECT_EQ(selection, -1);
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_NewSelect(2, 1, 0, &selection, &block)), kDB_ParamErr);
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_NewSelect(kDB_FILES_IDX_CLIENT_STAT, 1, 1, &selection, &block)),
              kDB_ParamErr);
    // Neither the freed selection nor the two refused ones may keep a connection borrowed from the
    // pool.
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);

    // Bulk deletes take the path rows with them.
    ASSERT_EQ(DB_Files_Delete_Multiple({}), 0);
    ASSERT_EQ(DB_Files_Delete_Multiple({id[4]}), 0);
    // Matches a and d, whose ids arrive in one notification. The two records left, b and c,
    // account for the four path rows.
    ASSERT_EQ(DB_Files_DeleteFilesMatching(Filter(1, 100, 100)), 0);
    EXPECT_EQ(Notifications().back().kind, 3);
    EXPECT_EQ(Notifications().back().ids, (std::vector<uint32_t>{id[0], id[3]}));
    EXPECT_EQ(Sqlite("SELECT group_concat(name) FROM dfiles"), "b,c\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths"), "4\n");
}

TEST_F(FileSearchesTest, GroupSendsServiceInfoAndTransfers)
{
    fpb master = rectest::MakeBlock(6, u"/g/", u"m");
    const std::vector<uint32_t> none;
    ASSERT_EQ(DB_Files_AddWithRecipients(&master, true, &none, 0, 0), 0);
    EXPECT_EQ(master.group_id, 0u);  // no recipients: no group send
    const std::vector<uint32_t> recipients{7, 8, 9};
    fpb group = rectest::MakeBlock(6, u"/g/", u"g");
    ASSERT_EQ(DB_Files_AddWithRecipients(&group, true, &recipients, 0, 0), 0);
    // The record of a group send carries its own client as the group, the number of recipients as
    // the count, and 0 as the group file id.
    EXPECT_EQ(std::tuple(group.group_id, group.group_count, group.group_count_sent, group.group_file_id),
              std::tuple(6u, 3u, 0u, 0u));
    fpb member = rectest::MakeBlock(7, u"/g/", u"g");
    member.group_id = 6;
    // This id ties the member's record to the group's record, and the searches below follow it.
    member.group_file_id = group.file_id;
    member.transfer_id[3] = 0x42;
    ASSERT_EQ(DB_Files_Add(&member, true, kDB_NOTIFY), 0);
    // Asked through a member, the answer is the group's three recipients with none sent yet; asked
    // with the group's own record it is 0.
    EXPECT_EQ(DB_Files_NumGroupMembersWhoNeedFile(&member), 3u);
    EXPECT_EQ(DB_Files_NumGroupMembersWhoNeedFile(&group), 0u);
    EXPECT_EQ(DB_Files_RemoveGroupSendFiles(6), 0);

    DB_FileIDList out;
    // The input holds just the group's file; the member is found through its group file id.
    ASSERT_EQ(DB_Files_FindFilesAndGroupSendFilesInList({group.file_id}, out, true), 0);
    EXPECT_EQ(out, (DB_FileIDList{group.file_id, member.file_id}));

    fpb info{};
    info.file_id = group.file_id;
    // Filled in beforehand to show that the call overwrites the field with the stored empty text.
    std::strcpy(info.output_config, "keep");
    ASSERT_EQ(DB_Files_GetServiceInfo(&info), 0);
    EXPECT_EQ(info.client_id, 6u);
    EXPECT_STREQ(info.output_config, "");
    // An unknown id also returns 0 and leaves the block as it was, so client 6 is left from the
    // call before. The return value does not tell whether the record exists.
    info.file_id = 999999;
    ASSERT_EQ(DB_Files_GetServiceInfo(&info), 0);
    EXPECT_EQ(info.client_id, 6u);

    DB_FileIDList transfer;
    ASSERT_EQ(DB_Files_FindTransferFiles(transfer, member.transfer_id, 100, 100), 0);
    EXPECT_EQ(transfer, (DB_FileIDList{member.file_id}));

    fpb pending{};
    EXPECT_TRUE(DB_Files_MailboxFileIsInDatabaseForClientW(u"/g/", u"m", 6, 0, &pending));
    EXPECT_EQ(pending.file_id, master.file_id);
    fpb target{};
    ASSERT_EQ(DB_Files_FindFileIDByNamePathHash(&master, &target), 0);
    EXPECT_EQ(target.file_id, master.file_id);
    void* data = nullptr;
    uint32_t length = 0;
    // A record without meta data gives its own error and not an empty result.
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_GetMetaData(master.file_id, &data, &length)), kDB_VarDataNotFound);
}

}  // namespace
