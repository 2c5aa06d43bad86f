// Job tickets: the round trip at the size limit and past it, edits,
// deletes, selections and an independent reader.
#include "log_test_env.h"

#include "database/db_core.h"
#include "records/db_jobs.h"
#include "records/db_log.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using logtest::LogNotifications;
using logtest::Scalar;

// Adds nothing to its base. The tests count on starting with an empty dJOB table whose ids begin
// at 1.
class JobTest : public logtest::LogDbTest {};

TEST_F(JobTest, TicketRoundTripAtTheLimitAndPastIt)
{
    // A ticket holds at most 10239 bytes plus a closing zero, 10240 in all. In the third case
    // 10237 letters and one two-byte character fill the limit exactly, so the second character
    // goes whole. The fourth needs its explicit length of 12, or the string itself would end at
    // the zero byte.
    struct Case {
        std::string ticket;
        std::string stored;
    } cases[] = {
        {std::string(10239, 'x'), std::string(10239, 'x')},        // exactly the limit: whole
        {std::string(10239, 'y') + "z", std::string(10239, 'y')},  // one past: cut
        {std::string(10237, 'a') + "\xC3\xA9\xC3\xA9", std::string(10237, 'a') + "\xC3\xA9"},  // not inside a character
        {std::string("before\0after", 12), "before"},                                          // up to a zero byte
        {"", ""},
    };
    for (const Case& c : cases) {
        // The block carries the whole ticket buffer inside it, over 10 KB, so it lives on the
        // heap.
        auto job = std::make_unique<jpb>();
        ASSERT_EQ(DB_Job_EmptyJPB(job.get()), 0);
        DB_Job_SetTicket(job.get(), c.ticket);
        // ticket_length counts the closing zero: the empty ticket has length 1, the full one
        // 10240.
        EXPECT_EQ(job->ticket_length, c.stored.size() + 1);
        const uint32_t addStart = DB_GetCurrentTimeStamp();
        ASSERT_EQ(DB_Job_Add(job.get(), 0), 0);
        const uint32_t addEnd = DB_GetCurrentTimeStamp();
        EXPECT_NE(job->id, 0u);
        EXPECT_GE(job->time_stamp, addStart);
        EXPECT_LE(job->time_stamp, addEnd);
        // The column holds the text without its closing zero, so the stored length is one less
        // than ticket_length.
        EXPECT_EQ(Scalar("SELECT length(ticket_data) FROM dJOB WHERE id=" + std::to_string(job->id)),
                  std::to_string(c.stored.size()));

        auto read = std::make_unique<jpb>();
        // The filler makes visible whatever the retrieve fails to write, above all the closing
        // zero of a short ticket. The id is the lookup key, so it must be set after the fill.
        std::memset(read.get(), 0x55, sizeof *read);
        read->id = job->id;
        ASSERT_EQ(DB_Job_Retrieve(read.get()), 0);
        EXPECT_EQ(std::string(read->ticket_data), c.stored);
        EXPECT_EQ(read->ticket_length, c.stored.size() + 1);
        // The database's own stamp, local time in whole seconds like the
        // program's clock: within that clock around the add.
        EXPECT_GE(read->time_stamp, addStart);
        EXPECT_LE(read->time_stamp, addEnd);
    }

    // A stored ticket longer than the block is cut when read back.
    logtest::Exec("UPDATE dJOB SET ticket_data=CAST(replace(hex(zeroblob(6000)),'0','q') AS BLOB) WHERE id=1");
    // Row 1, the first case's record, now holds 12000 bytes: 6000 zero bytes give 12000 hex
    // digits, each turned into a q.
    auto read = std::make_unique<jpb>();
    read->id = 1;
    ASSERT_EQ(DB_Job_Retrieve(read.get()), 0);
    EXPECT_EQ(std::strlen(read->ticket_data), 10239u);
    EXPECT_EQ(read->ticket_length, 10240u);
}

TEST_F(JobTest, EditDeleteNotFoundAndNotifications)
{
    auto job = std::make_unique<jpb>();
    (void)DB_Job_EmptyJPB(job.get());
    DB_Job_SetTicket(job.get(), "print 2 copies");
    ASSERT_EQ(DB_Job_Add(job.get(), kDB_NOTIFY), 0);
    DB_Job_SetTicket(job.get(), "print 3 copies");
    ASSERT_EQ(DB_Job_Edit(job.get(), kDB_NOTIFY), 0);
    auto read = std::make_unique<jpb>();
    read->id = job->id;
    ASSERT_EQ(DB_Job_Retrieve(read.get()), 0);
    EXPECT_STREQ(read->ticket_data, "print 3 copies");
    // Neither the add nor the edit fills the uuid column. The query has no WHERE because this is
    // the only row.
    EXPECT_EQ(Scalar("SELECT uuid IS NULL FROM dJOB"), "1");

    ASSERT_EQ(DB_Job_Delete(job->id, kDB_NOTIFY), 0);
    // 0x10004 is the result for a record that does not exist: the same for a deleted id, for id 0
    // and for the edit of id 77.
    EXPECT_EQ(DB_Job_Retrieve(read.get()), 0x10004);
    read->id = 0;
    EXPECT_EQ(DB_Job_Retrieve(read.get()), 0x10004);
    job->id = 77;
    EXPECT_EQ(DB_Job_Edit(job.get(), kDB_NOTIFY), 0x10004);

    // Three calls succeeded with the flag set. The edit of id 77 had the flag too but changed no
    // row, so it adds no fourth entry.
    ASSERT_EQ(LogNotifications().size(), 3u);
    const uint16_t kinds[] = {kDB_NotifyAdd, kDB_NotifyEdit, kDB_NotifyDelete};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LogNotifications()[i].category, 3);
        EXPECT_EQ(LogNotifications()[i].kind, kinds[i]);
    }

    // A failure is no success and sends nothing.
    logtest::Exec("DROP TABLE dJOB");
    job->id = 0;
    EXPECT_EQ(DB_Job_Add(job.get(), kDB_NOTIFY), 0x10025);
    EXPECT_EQ(LogNotifications().size(), 3u);
}

TEST_F(JobTest, SelectionsInIdOrder)
{
    // Ids run from 1 to 4, so each ticket's text names its own id and can be checked from the id
    // alone.
    for (int i = 0; i < 4; ++i) {
        auto job = std::make_unique<jpb>();
        (void)DB_Job_EmptyJPB(job.get());
        DB_Job_SetTicket(job.get(), "ticket " + std::to_string(i + 1));
        ASSERT_EQ(DB_Job_Add(job.get(), 0), 0);
    }
    uint32_t count = 0;
    ASSERT_EQ(DB_Job_GetNumRecords(&count), 0);
    EXPECT_EQ(count, 4u);

    struct Case {
        int16_t compare;
        uint32_t from;
        bool idsOnly;
        std::vector<uint32_t> ids;
    } cases[] = {
        {kDB_ALL, 0, false, {1, 2, 3, 4}},
        {kDB_GreaterOrEqual, 3, true, {3, 4}},
        {kDB_LessOrEqual, 2, false, {1, 2}},
        {kDB_GreaterOrEqual, 9, false, {}},
    };
    for (const Case& c : cases) {
        DBSelectionID selection;
        auto job = std::make_unique<jpb>();
        // The block works both ways: its id goes in as the value to compare with, and the first
        // match comes out in it. From 3 with "greater or equal", NewSelect yields 3, the first
        // NextSelect 4 and the second 0x10004.
        job->id = c.from;
        std::vector<uint32_t> ids;
        int rc = DB_Job_NewSelect(0, 0, c.compare, selection, job.get(), c.idsOnly);
        // Even a selection that matches nothing gets a valid id, so it has to be freed like the
        // others.
        EXPECT_GE(selection.Get(), 0);
        while (rc == 0) {
            ids.push_back(job->id);
            if (!c.idsOnly) {
                EXPECT_EQ(std::string(job->ticket_data), "ticket " + std::to_string(job->id));
            }
            rc = DB_Job_NextSelect(0, 0, selection, job.get(), c.idsOnly);
        }
        EXPECT_EQ(rc, 0x10004);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(DB_Job_FreeSelect(selection), 0);
        EXPECT_EQ(selection.Get(), -1);
        // A freed selection gives 0x10027, distinct from the 0x10004 that marks the end of the
        // rows.
        EXPECT_EQ(DB_Job_NextSelect(0, 0, selection, job.get(), false), 0x10027);
    }
}

TEST_F(JobTest, PythonReadsTheTicket)
{
    auto job = std::make_unique<jpb>();
    (void)DB_Job_EmptyJPB(job.get());
    // Both kinds of quotes are in the text, so a quoting mistake on the way to the file would
    // show.
    DB_Job_SetTicket(job.get(), "<job copies=\"2\" tray='A'/>");
    ASSERT_EQ(DB_Job_Add(job.get(), 0), 0);
    const std::string out = logtest::RunPython(R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for row in db.execute("SELECT id, typeof(ticket_data), ticket_data FROM dJOB"):
    print(row[0], row[1], bytes(row[2]).decode())
)",
                                               DatabaseFile());
    EXPECT_EQ(out, std::to_string(job->id) + " blob <job copies=\"2\" tray='A'/>\n");
}

}  // namespace
