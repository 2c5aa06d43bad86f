// Log records on a real database: add and read back, edit, delete, the
// change notifications, failures, stored texts that do not fit, and the
// local time of the database's own time stamps.
#include "log_test_env.h"

#include "database/db_core.h"
#include "records/db_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using logtest::Exec;
using logtest::LogNotifications;
using logtest::Scalar;

// Adds nothing to its base. Several tests count rows without a condition and so need the log
// tables empty at the start.
class LogRecordTest : public logtest::LogDbTest {};

// Builds a filled block that is not stored yet; its id comes from the add. The fixed values,
// contact 7, file 11 and error 0x50011, are what the tests expect to read back.
lpb NewEntry(const char* message, uint16_t type = 2, uint16_t severity = 3)
{
    lpb entry;
    (void)DB_Log_EmptyLPB(&entry);
    entry.client_id = 7;
    entry.file_id = 11;
    entry.error_code = 0x50011;
    entry.severity = severity;
    entry.entry_type = type;
    entry.log_time = DB_GetCurrentTimeStamp();
    // Copies at most one byte less than the buffer holds, so the last byte stays as
    // DB_Log_EmptyLPB left it.
    std::strncpy(entry.log_message, message, sizeof entry.log_message - 1);
    return entry;
}

TEST_F(LogRecordTest, AddWritesBothRowsUnderTheNewIdAndNotifiesAfterTheSequenceStep)
{
    // The counter's starting value is unknown, so the test remembers it and later checks for one
    // step more.
    const std::string before = Scalar("SELECT next_id FROM sequence WHERE sequence_name='LOG_UPDATE'");
    lpb entry = NewEntry("Connected manually with secure connection.");
    const uint32_t addStart = DB_GetCurrentTimeStamp();
    // The new id comes back in the block itself, and everything below looks the record up by it.
    ASSERT_EQ(DB_Log_Add(&entry, kDB_NOTIFY, 0, false), 0);
    const uint32_t addEnd = DB_GetCurrentTimeStamp();
    ASSERT_NE(entry.id, 0u);
    const std::string id = std::to_string(entry.id);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG"), "1");
    EXPECT_EQ(Scalar("SELECT log_message FROM dLOGMSGS WHERE id=" + id), "Connected manually with secure connection.");
    EXPECT_EQ(Scalar("SELECT entry_type FROM dLOG WHERE id=" + id), "3");  // stored as type + 1

    ASSERT_EQ(LogNotifications().size(), 1u);
    const auto& n = LogNotifications()[0];
    EXPECT_EQ(n.category, 2);
    EXPECT_EQ(n.kind, kDB_NotifyAdd);
    EXPECT_EQ(n.id, entry.id);
    // A single record is announced by its id alone, without a list.
    EXPECT_FALSE(n.hasList);
    EXPECT_EQ(Scalar("SELECT next_id FROM sequence WHERE sequence_name='LOG_UPDATE'"),
              std::to_string(std::stoul(before) + 1));

    // Starts from a zeroed block with only the id set, so each value checked below must have come
    // from the database.
    lpb read{};
    read.id = entry.id;
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    EXPECT_EQ(read.client_id, 7u);
    EXPECT_EQ(read.file_id, 11u);
    EXPECT_EQ(read.error_code, 0x50011u);
    EXPECT_EQ(read.severity, 3);
    EXPECT_EQ(read.entry_type, 2);
    EXPECT_EQ(read.log_time, entry.log_time);
    EXPECT_STREQ(read.log_message, entry.log_message);
    // The database stamps the row by its own clock, in local time like the
    // program's, whole seconds both: within the program's clock around the add.
    EXPECT_GE(read.time_stamp, addStart);
    EXPECT_LE(read.time_stamp, addEnd);

    // Without the flag: no sequence step, no notification.
    lpb quiet = NewEntry("quiet");
    ASSERT_EQ(DB_Log_Add(&quiet, 0, 0, false), 0);
    EXPECT_EQ(LogNotifications().size(), 1u);
    // Later records get higher ids, which the searches by id rely on for "newest first".
    EXPECT_GT(quiet.id, entry.id);
}

TEST_F(LogRecordTest, FieldsRoundTripWithTheStoredTypeOffset)
{
    // log_time counts seconds from the start of 1904. 3900000000 is beyond the signed 32-bit
    // range, so it would come back wrong if any step treated it as signed. The stored type is text
    // because Scalar returns text.
    struct Case {
        uint16_t type, severity;
        uint32_t logTime;
        const char* storedType;
    } cases[] = {
        {0, 1, 0, "1"},            // log_time 0 is the zero date and reads back as 0
        {8, 2, 3900000000u, "9"},  // a date in 2027
        {4, 3, 3600, "5"},         // one hour into 1904
    };
    for (const Case& c : cases) {
        lpb entry = NewEntry("case", c.type, c.severity);
        entry.log_time = c.logTime;
        ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
        EXPECT_EQ(Scalar("SELECT entry_type FROM dLOG WHERE id=" + std::to_string(entry.id)), c.storedType);
        lpb read{};
        read.id = entry.id;
        ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
        EXPECT_EQ(read.entry_type, c.type);
        EXPECT_EQ(read.severity, c.severity);
        EXPECT_EQ(read.log_time, c.logTime);
    }
}

TEST_F(LogRecordTest, RetrieveOfMissingRowsAndMessages)
{
    lpb missing{};
    missing.id = 4242;
    std::strcpy(missing.log_message, "untouched");
    missing.client_id = 99;
    const lpb copy = missing;
    EXPECT_EQ(DB_Log_Retrieve(&missing, nullptr), 0x10004);
    // The whole block is compared: a record that is not found leaves the caller's block exactly as
    // it was, text included.
    EXPECT_EQ(std::memcmp(&missing, &copy, sizeof copy), 0);

    lpb entry = NewEntry("will lose its message");
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    Exec("DELETE FROM dLOGMSGS WHERE id=" + std::to_string(entry.id));
    lpb read{};
    read.id = entry.id;
    // A record without a message row still counts as found, and the text buffer is not touched. A
    // caller that reuses a block must clear the text first or it keeps the previous one.
    std::strcpy(read.log_message, "caller's text");
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    EXPECT_STREQ(read.log_message, "caller's text");
    EXPECT_EQ(read.client_id, 7u);
}

TEST_F(LogRecordTest, LongStoredMessagesAreCutAtACharacterBoundary)
{
    lpb entry = NewEntry("short");
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    // 1022 ASCII bytes then a three-byte character: it does not fit in 1023.
    std::string stored(1022, 'a');
    // After 1022 letters only one of this character's three bytes would fit, so the cut falls back
    // to 1022. The 500 letters behind it must not move up into the free byte.
    stored += "\xE2\x82\xAC";  // euro sign
    stored += std::string(500, 'b');
    // The text has 1525 bytes, more than a block can carry, so it is written past the record
    // functions straight into the table.
    auto con = DbManager::Instance().GetConnection("test");
    SACommand cmd(con, "UPDATE dLOGMSGS SET log_message=:m WHERE id=:id");
    cmd.Param("m").setAsString() = stored;
    cmd.Param("id").setAsUInt32(entry.id);
    cmd.Execute();

    lpb read{};
    read.id = entry.id;
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    EXPECT_EQ(std::string(read.log_message), std::string(1022, 'a'));

    std::vector<lpb> blocks;
    // The multiple retrieve has to cut the text at the same place as the single one.
    ASSERT_EQ(DB_Log_Retrieve_Multiple({entry.id}, blocks, nullptr), 0);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::string(blocks[0].log_message), std::string(1022, 'a'));
}

TEST_F(LogRecordTest, EditRewritesRowAndMessage)
{
    lpb entry = NewEntry("before");
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    // Stamps have whole seconds, so an edit right after the add could leave the same value. An old
    // date makes the new stamp certain to differ.
    Exec("UPDATE dLOG SET time_stamp='2001-01-01 00:00:00' WHERE id=" + std::to_string(entry.id));
    entry.error_code = 5;
    entry.severity = 1;
    entry.entry_type = 6;
    entry.meta_data_id = 3;
    std::strcpy(entry.log_message, "after");
    // Cleared so that the check below proves the edit put the new stamp into the caller's block
    // too.
    entry.time_stamp = 0;
    ASSERT_EQ(DB_Log_Edit(&entry, kDB_NOTIFY), 0);
    EXPECT_NE(entry.time_stamp, 0u);

    lpb read{};
    read.id = entry.id;
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    EXPECT_EQ(read.error_code, 5u);
    EXPECT_EQ(read.severity, 1);
    EXPECT_EQ(read.entry_type, 6);
    EXPECT_EQ(read.meta_data_id, 3u);
    EXPECT_STREQ(read.log_message, "after");
    EXPECT_NE(Scalar("SELECT time_stamp FROM dLOG WHERE id=" + std::to_string(entry.id)), "2001-01-01 00:00:00");
    ASSERT_EQ(LogNotifications().size(), 1u);
    EXPECT_EQ(LogNotifications()[0].kind, kDB_NotifyEdit);

    lpb ghost = NewEntry("ghost");
    // An id without a row: the edit must not create a message for it, and it must not notify
    // although the flag is set.
    ghost.id = 999;
    EXPECT_EQ(DB_Log_Edit(&ghost, kDB_NOTIFY), 0x10004);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS WHERE id=999"), "0");
    EXPECT_EQ(LogNotifications().size(), 1u);
}

TEST_F(LogRecordTest, DeleteRemovesRowMessageAndMetaData)
{
    lpb entry = NewEntry("with meta data");
    entry.meta_data_id = 77;
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    // Two rows share the id 77 and differ only in their datatype. The delete has to go by the id
    // and take both.
    Exec("INSERT INTO dVARDATA(id, back_ref, datatype, data) VALUES (77, 0, 'zov_', NULL), (77, 0, 'meta', 'x')");
    lpb other = NewEntry("stays");
    ASSERT_EQ(DB_Log_Add(&other, 0, 0, false), 0);

    // The status window's form: no notification.
    ASSERT_EQ(DB_Log_Delete(entry.id, 0), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG WHERE id=" + std::to_string(entry.id)), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOGMSGS WHERE id=" + std::to_string(entry.id)), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM dVARDATA WHERE id=77"), "0");
    EXPECT_TRUE(LogNotifications().empty());
    // Deleting again reports the missing record, and despite the flag no notification goes out.
    EXPECT_EQ(DB_Log_Delete(entry.id, kDB_NOTIFY), 0x10004);
    EXPECT_TRUE(LogNotifications().empty());

    // The other record was still there, so the first delete touched only its own rows.
    ASSERT_EQ(DB_Log_Delete(other.id, kDB_NOTIFY), 0);
    ASSERT_EQ(LogNotifications().size(), 1u);
    EXPECT_EQ(LogNotifications()[0].kind, kDB_NotifyDelete);
    EXPECT_EQ(LogNotifications()[0].id, other.id);
}

TEST_F(LogRecordTest, FailuresAreReportedLeaveNothingHalfWrittenAndDoNotNotify)
{
    // An add writes the dLOG row and its message. Without the message table the add cannot be
    // completed, so whatever was written must be undone.
    Exec("DROP TABLE dLOGMSGS");
    lpb entry = NewEntry("nowhere to go");
    const int rc = DB_Log_Add(&entry, kDB_NOTIFY, 0, false);
    EXPECT_EQ(rc, 0x10025);
    // The id stays 0, so a caller cannot take the block for a stored record.
    EXPECT_EQ(entry.id, 0u);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG"), "0");  // the row went with the failed message
    EXPECT_TRUE(LogNotifications().empty());

    // The event logger's road reports it too (through the registered table).
    EXPECT_EQ(GetFileRecordServices().DB_Log_Add(&entry, kDB_NOTIFY, 0, false), 0x10025);
}

// A batch is stored as one transaction: each record as a single add stores
// it (its own id, notification and sequence step), and a failure anywhere in
// it leaves none of the batch.
TEST_F(LogRecordTest, ABatchIsStoredWholeOrNotAtAll)
{
    const std::string before = Scalar("SELECT next_id FROM sequence WHERE sequence_name='LOG_UPDATE'");
    std::vector<lpb> batch{NewEntry("first"), NewEntry("second"), NewEntry("third")};
    // Each block in the batch receives its own new id, as with single adds.
    ASSERT_EQ(DB_Log_AddMultiple(batch, kDB_NOTIFY), 0);
    ASSERT_EQ(LogNotifications().size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        ASSERT_NE(batch[i].id, 0u);
        // The notifications come in the order of the batch.
        EXPECT_EQ(LogNotifications()[i].id, batch[i].id);
        EXPECT_EQ(Scalar("SELECT log_message FROM dLOGMSGS WHERE id=" + std::to_string(batch[i].id)),
                  batch[i].log_message);
    }
    EXPECT_EQ(Scalar("SELECT next_id FROM sequence WHERE sequence_name='LOG_UPDATE'"),
              std::to_string(std::stoul(before) + batch.size()));

    Exec("CREATE TRIGGER refuse BEFORE INSERT ON dLOGMSGS WHEN NEW.log_message = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The refused record stands in the middle, so one good record has already been written when
    // the failure comes and another is still waiting.
    std::vector<lpb> failing{NewEntry("fine"), NewEntry("bad"), NewEntry("also fine")};
    EXPECT_NE(DB_Log_AddMultiple(failing, kDB_NOTIFY), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dLOG"), "3");  // the first batch only
    // Nothing was sent for "fine" either: the notifications of a batch must not go out before the
    // whole batch is stored.
    EXPECT_EQ(LogNotifications().size(), batch.size());
    // All three ids must be 0, including that of the record that was written and then undone.
    for (const lpb& entry : failing)
        EXPECT_EQ(entry.id, 0u);
}

TEST_F(LogRecordTest, LongIdListsBecomeOneRebuild)
{
    std::vector<uint32_t> sequences{1, 2, 3, 4};
    std::vector<uint32_t> ids200(200), ids201(201);
    // One loop fills both lists, which differ only in the last id, 201, so the limit lies exactly
    // between them.
    for (uint32_t i = 0; i < 201; ++i) {
        if (i < 200) ids200[i] = i + 1;
        ids201[i] = i + 1;
    }
    DB_Log_Notify_UI_Rebuild(2, kDB_NotifyDelete, 1, 0, 0, &sequences, 0, &ids200);
    DB_Log_Notify_UI_Rebuild(2, kDB_NotifyDelete, 1, 0, 0, &sequences, 0, &ids201);
    ASSERT_EQ(LogNotifications().size(), 2u);
    EXPECT_EQ(LogNotifications()[0].kind, kDB_NotifyDelete);
    EXPECT_EQ(LogNotifications()[0].ids.size(), 200u);
    EXPECT_EQ(LogNotifications()[0].hints, 0u);
    EXPECT_EQ(LogNotifications()[1].kind, kDB_NotifyRebuild);
    // The rebuild drops the id 1 that was passed in as well as the list, and its hint tells the
    // receiver why.
    EXPECT_EQ(LogNotifications()[1].id, 0u);
    EXPECT_FALSE(LogNotifications()[1].hasList);
    EXPECT_EQ(LogNotifications()[1].hints, MAX_ID_LIST_CAUSED_REBUILD);
}

// The database's local time and the program's agree, in a zone that keeps
// standard time now and in one that keeps summer time now.
TEST_F(LogRecordTest, DatabaseStampsAreLocalTimeInBothSeasons)
{
    // setenv may overwrite the memory that getenv pointed to, so the text is copied at once.
    // Afterwards the pointer only tells whether TZ was set at all.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    // Berlin and New York lie north of the equator and Sydney south, so for most of the year both
    // seasons are covered in one run.
    for (const char* zone : {"Europe/Berlin", "Australia/Sydney", "America/New_York"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone before the clock is read.
        tzset();
        lpb entry = NewEntry(zone);
        const uint32_t addStart = DB_GetCurrentTimeStamp();
        ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
        const uint32_t addEnd = DB_GetCurrentTimeStamp();
        lpb read{};
        read.id = entry.id;
        ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
        EXPECT_GE(read.time_stamp, addStart) << zone;
        EXPECT_LE(read.time_stamp, addEnd) << zone;
        // A cut-off just before the record leaves it; one at it takes it.
        uint32_t count = 99;
        // The cut-off itself belongs to the old records: at a stamp of 1000, a cut-off of 999
        // counts none and 1000 counts one. A difference of even an hour between the two clocks
        // would break both checks.
        ASSERT_EQ(DB_Log_Num_Entries_Older_Than(read.time_stamp - 1, &count), 0);
        EXPECT_EQ(count, 0u) << zone;
        ASSERT_EQ(DB_Log_Num_Entries_Older_Than(read.time_stamp, &count), 0);
        EXPECT_EQ(count, 1u) << zone;
        // The next zone's counts expect to find only their own record.
        ASSERT_EQ(DB_Log_Delete(entry.id, 0), 0);
    }
    // A TZ that was not set must be removed, not set to an empty text, because an empty TZ means
    // UTC and not the system's zone.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(LogRecordTest, PythonReadsWhatTheProgramWrote)
{
    lpb entry = NewEntry("Received \"report.pdf\" (12.0000K/min; 1 KB in 00:00:01).", 1, 3);
    entry.client_id = 31;
    ASSERT_EQ(DB_Log_Add(&entry, kDB_NOTIFY, 0, false), 0);
    // The text is split after \xBC because a hex escape takes in every hex digit that follows, and
    // the next letters, "be", are hex digits.
    lpb second = NewEntry(
        "Fehler: \xC3\xBC"
        "bertragung abgebrochen",
        0, 1);
    ASSERT_EQ(DB_Log_Add(&second, 0, 0, false), 0);

    // Reads the file with another SQLite client, joining row and message by their common id, so
    // the check does not depend on the program's own reading code.
    const std::string out = logtest::RunPython(R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for row in db.execute("SELECT l.id, l.client_id, l.severity, l.entry_type, l.error_code, m.log_message "
                      "FROM dLOG l JOIN dLOGMSGS m ON m.id = l.id ORDER BY l.id"):
    print("|".join(str(v) for v in row))
)",
                                               DatabaseFile());
    // The type appears as stored, one higher than given: 1 reads as 2 and 0 as 1. 327697 is
    // 0x50011 in decimal.
    EXPECT_EQ(out, std::to_string(entry.id) +
                       "|31|3|2|327697|Received \"report.pdf\" (12.0000K/min; 1 KB in 00:00:01).\n" +
                       std::to_string(second.id) +
                       "|7|1|1|327697|Fehler: \xC3\xBC"
                       "bertragung abgebrochen\n");
}

}  // namespace

namespace {

TEST_F(LogRecordTest, MetaDataIsCreatedOnceAndMerged)
{
    lpb entry = NewEntry("with a dictionary");
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    // The record has no meta data yet, so this call creates it and enters its id in the record,
    // which the retrieve below picks up.
    ASSERT_EQ(DB_Log_AddMetaData(entry.id, {{"file", "report.pdf"}, {"pages", "12"}}), 0);
    lpb read{};
    read.id = entry.id;
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    ASSERT_NE(read.meta_data_id, 0u);
    const std::string meta = std::to_string(read.meta_data_id);
    // The meta data has two rows under one id: the one of type 'zov_' points back to the record,
    // the one of type 'meta' holds the dictionary.
    EXPECT_EQ(Scalar("SELECT back_ref FROM dVARDATA WHERE datatype='zov_' AND id=" + meta), std::to_string(entry.id));
    const std::string xml = Scalar("SELECT CAST(data AS TEXT) FROM dVARDATA WHERE datatype='meta' AND id=" + meta);
    // Searches for the value only, so the test does not depend on how the XML is laid out.
    EXPECT_NE(xml.find("report.pdf"), std::string::npos);

    // A second call merges into the same dictionary and does not edit the record.
    LogNotifications().clear();
    ASSERT_EQ(DB_Log_AddMetaData(entry.id, {{"pages", "13"}, {"author", "Ann"}}), 0);
    EXPECT_TRUE(LogNotifications().empty());
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    // The same id as before shows that no second dictionary was created.
    EXPECT_EQ(std::to_string(read.meta_data_id), meta);
    const std::string merged = Scalar("SELECT CAST(data AS TEXT) FROM dVARDATA WHERE datatype='meta' AND id=" + meta);
    EXPECT_NE(merged.find("Ann"), std::string::npos);
    // The second call does not mention the file entry, so its survival shows a merge and not a
    // replacement.
    EXPECT_NE(merged.find("report.pdf"), std::string::npos);

    // Deleting the record takes its meta data with it.
    ASSERT_EQ(DB_Log_Delete(entry.id, 0), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM dVARDATA WHERE id=" + meta), "0");
    // With the record gone there is nothing to attach to, so the call reports 0x10004.
    EXPECT_EQ(DB_Log_AddMetaData(entry.id, {{"x", "y"}}), 0x10004);
}

}  // namespace
