// Query-file parsing and loading, time values, the event logger, error texts
// and the small text helpers.
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "platform/win32/plat_log.h"
#include "platform/win32/plat_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// The key runs up to the first equals sign and keeps its blanks; later equals signs belong to the
// value. The value loses tabs, carriage returns and a %% comment, and is lowered outside single
// quotes, so N='Ab' becomes n='Ab'. A line without an equals sign or with an empty key yields no
// entry, while an empty value is accepted.
TEST(DbQueriesTest, SplitLine)
{
    const struct {
        const char* line;
        bool hasKey;
        const char* key;
        const char* value;
    } cases[] = {
        {"kDB_X=SELECT * FROM T WHERE N='Ab'  %% comment", true, "kDB_X", "select * from t where n='Ab'  "},
        {"kDB_X = SELECT 1", true, "kDB_X ", " select 1"},
        {"%% only a comment", false, "", ""},
        {"no equals sign", false, "", ""},
        {"=0", false, "", ""},
        {"kDB_T=SELECT\t:TheData\r", true, "kDB_T", "select:thedata"},
        {"kDB_E=", true, "kDB_E", ""},
        {"kDB_Q=a='x=Y' AND B", true, "kDB_Q", "a='x=Y' and b"},
        {"kDB_U=WHERE n='unmatched", true, "kDB_U", "where n='unmatched"},
    };
    for (const auto& c : cases) {
        std::string key, value;
        EXPECT_EQ(QueriesConfigFile::Split(c.line, key, value), c.hasKey) << c.line;
        if (!c.hasKey) continue;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// A companion adds one dash and a suffix to the base name. A second dash rules it out, and an
// underscore starts no suffix, so queries_sqlite.cfg is a base of its own. A capital first letter
// still matches, but a name all in capitals does not.
TEST(DbQueriesTest, FileNamesThatBelongTogether)
{
    const struct {
        const char* base;
        const char* name;
        bool matches;
    } cases[] = {
        {"queries.cfg", "queries.cfg", true},
        {"queries.cfg", "Queries.cfg", true},
        {"queries.cfg", "queries-local.cfg", true},
        {"queries.cfg", "queries_sqlite.cfg", false},
        {"queries.cfg", "queries-a-b.cfg", false},
        {"queries.cfg", "QUERIES.CFG", false},
        {"queries.cfg", "queries.txt", false},
        {"queries_sqlite.cfg", "queries_sqlite.cfg", true},
        {"queries_sqlite.cfg", "queries_sqlite-x.cfg", true},
        {"queries_sqlite.cfg", "queries.cfg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DbQueryFileMatches(c.base, c.name), c.matches) << c.base << " " << c.name;
}

using DbQueryLoadTest = dbtest::QueryFolderTest;

TEST_F(DbQueryLoadTest, CompanionsLoadAfterTheirBaseAndOverride)
{
    // The carriage returns must not end up in the values, and kDB_Q leaves a quote open on
    // purpose.
    Write("queries.cfg",
          "kDB_QueriesCfgFileVersionKey=6.2.0.3\r\nkDB_A=SELECT 'One'\r\nkDB_B=base\r\nkDB_Q=x='open\r\n");
    Write("queries-local.cfg", "kDB_QueriesCfgFileVersionKey=6.2.0.3\nkDB_B=LOCAL\nkDB_C=AFTER quote\n");
    // This file and the hidden one would change kDB_B to "wrong" or "hidden" if they were loaded.
    Write("queries-a-b.cfg", "kDB_QueriesCfgFileVersionKey=6.2.0.3\nkDB_B=wrong\n");
    Write(".queries-hidden.cfg", "kDB_B=hidden\n");
    EXPECT_EQ(DbFindQueryFiles(mDir, "queries.cfg"), (std::vector<std::string>{"queries.cfg", "queries-local.cfg"}));
    EXPECT_EQ(mQueries.LoadConfigFiles(mDir, std::string("queries.cfg")), 0u);
    EXPECT_EQ(mQueries.Get("kDB_A"), "select 'One'");
    EXPECT_EQ(mQueries.Get("kDB_B"), "local");
    // The stray quote of kDB_Q does not reach the next line or file.
    EXPECT_EQ(mQueries.Get("kDB_C"), "after quote");
    std::ostringstream joined;
    // The key list ends with nullptr, and the texts are joined with one blank between them.
    EXPECT_EQ(mQueries.GetJoined(joined, "kDB_A", "kDB_B", nullptr).str(), "select 'One' local");
    // Get throws a plain uint32_t and not an exception class. EXPECT_THROW checks just the type,
    // so the block below catches it again to check the value.
    EXPECT_THROW(mQueries.Get("kDB_Missing"), uint32_t);
    try {
        mQueries.Get("kDB_Missing");
    } catch (uint32_t code) {
        EXPECT_EQ(code, 0x10032u);
    }
}

TEST_F(DbQueryLoadTest, WrongVersionStillLoadsItsTexts)
{
    Write("queries_sqlite.cfg", "kDB_SQLiteQueriesCfgFileVersionKey=6.2.0.4\nkDB_S=sqlite text\n");
    Write("queries_nover.cfg", "kDB_T=text\n");
    // 0x1002E reports a version that does not fit and 0x10032 a file without its version key, the
    // same code Get throws for a missing key. In both cases the texts are stored all the same, so
    // a caller has to look at the result.
    EXPECT_EQ(mQueries.LoadConfig(mDir, "queries_sqlite.cfg", 11), 0x1002Eu);
    EXPECT_EQ(mQueries.Get("kDB_S"), "sqlite text");
    EXPECT_EQ(mQueries.LoadConfig(mDir, "queries_nover.cfg", 9), 0x10032u);
    EXPECT_EQ(mQueries.Get("kDB_T"), "text");
    EXPECT_NE(mQueries.LoadConfig(mDir, "missing.cfg", 0), 0u);
}

TEST(DbTimeTest, StampsRoundTripInBothSeasons)
{
    const char* previous = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the string getenv returned. After
    // that, previous serves just to tell whether TZ was set.
    const std::string saved = previous ? previous : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Stamps count seconds from the start of 1904: 24107 days of 86400 seconds up to 1970 give
    // 2082844800.
    EXPECT_EQ(DB_TimeStampToTimeT(2082844800u), 0);
    EXPECT_EQ(DB_TimeTToTimeStamp(0), 2082844800u);
    // Stamp 0 and the date value 0.0 stand for each other, and a date before the range of stamps,
    // such as the end of 1900, also becomes 0.
    EXPECT_EQ(DB_TimeStampToSADateTime(0), SADateTime(0.0));
    EXPECT_EQ(DB_SADateTimeToTimeStamp(SADateTime(0.0)), 0u);
    EXPECT_EQ(DB_SADateTimeToTimeStamp(SADateTime(1900, 12, 31, 23, 0, 0)), 0u);

    // These two dates are 181 days apart (16 + 28 + 31 + 30 + 31 + 30 + 15). Stamps hold
    // wall-clock time, so the hour of summer time does not shorten the difference checked below.
    const SADateTime winter(2026, 1, 15, 12, 30, 0);
    const SADateTime summer(2026, 7, 15, 12, 30, 0);
    const SADateTime springGap(2026, 3, 29, 2, 30, 0);  // a local time that does not exist in Berlin
    // The clocks go back that night, so 2:30 occurs twice. Like the time in the spring gap, it
    // must come back unchanged.
    const SADateTime autumnTwice(2026, 10, 25, 2, 30, 0);
    for (const SADateTime& value : {winter, summer, springGap, autumnTwice}) {
        const uint32_t stamp = DB_SADateTimeToTimeStamp(value);
        EXPECT_NE(stamp, 0u);
        EXPECT_EQ(DB_TimeStampToSADateTime(stamp), value) << value.ToText();
    }
    // Six months apart in wall-clock time, whatever the offsets.
    EXPECT_EQ(DB_SADateTimeToTimeStamp(summer) - DB_SADateTimeToTimeStamp(winter), 181u * 86400u);
    // The local wall clock of now reads as a stamp of now: between the
    // stamps of now taken before and after it.
    const uint32_t before = DB_GetCurrentTimeStamp();
    const plat::CivilTime now = plat::LocalNow();
    const uint32_t after = DB_GetCurrentTimeStamp();
    const SADateTime local(now.year, now.month, now.day, now.hour, now.minute, now.second);
    EXPECT_GE(DB_SADateTimeToTimeStamp(local), before);
    EXPECT_LE(DB_SADateTimeToTimeStamp(local), after);

    // The zone applies to the whole process, so later tests need the old one back, and a variable
    // that was unset has to be unset again.
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Holds copies of the texts, as the raiser is handed bare character pointers.
struct Raised {
    uint32_t client;
    std::string name;
    std::string message;
};
std::vector<Raised>& RaisedEvents()
{
    static std::vector<Raised> events;
    return events;
}

TEST(DbLoggerTest, RecordsAndEvents)
{
    const std::string dir = dbtest::MakeDataDir();  // installs the record fakes
    DB_SetEventRaiser([](uint32_t client, uint32_t, const char* name, const char* message) {
        RaisedEvents().push_back({client, name, message});
    });
    auto& logged = dbtest::Calls().loggedMessages;
    logged.clear();

    // Set by hand without opening a database; the flag alone decides whether logger writes a
    // record.
    gDBIsOpen = 1;
    // After the text come the contact, the file, and two places later the severity; the last two
    // arguments are the error code and the record flag.
    logger("first\r\nsecond\rthird\n", 7, 0, 2, 1, 0, 0, 0x10004, 1);
    ASSERT_EQ(logged.size(), 1u);
    // The record loses carriage return and line feed pairs but keeps a lone one of either, while
    // the event below gets the text unchanged.
    EXPECT_EQ(logged[0], "firstsecond\rthird\n");
    ASSERT_EQ(RaisedEvents().size(), 1u);
    EXPECT_EQ(RaisedEvents()[0].name, "Error");
    EXPECT_EQ(RaisedEvents()[0].message, "first\r\nsecond\rthird\n");
    EXPECT_EQ(RaisedEvents()[0].client, 7u);

    logger(std::string(2000, 'x').c_str(), 0, 0, 2, 3, 0, 0, 0, 1);
    // A record holds at most 1023 bytes of text.
    EXPECT_EQ(logged.back().size(), 1023u);
    // A cut never splits a UTF-8 character.
    logger((std::string(1022, 'x') + "\xc3\xa9").c_str(), 0, 0, 2, 3, 0, 0, 0, 1);
    // The two-byte character would end at byte 1024. Cutting at 1023 would leave its first byte
    // alone, so the whole character is dropped and 1022 remain.
    EXPECT_EQ(logged.back(), std::string(1022, 'x'));
    EXPECT_EQ(RaisedEvents().size(), 1u);  // severity 3 raises nothing

    logger("warn", 3, 0, 2, 2, 0, 0, 0, 0);  // record flag 0: no record
    // Still the three records from above: the first message and the two long ones.
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(RaisedEvents().back().name, "Warning");

    gDBIsOpen = 0;
    logger("closed", 3, 0, 2, 1, 0, 0, 0, 1);  // database closed: only the event
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(RaisedEvents().back().message, "closed");
    DB_SetEventRaiser(nullptr);

    // Errors and warnings go to the system log too, with the contact and the
    // file they concern; information does not.
    std::vector<plat::EventRecord> events;
    // The sink refers to the local events vector, so it has to be removed before the test returns.
    plat::SetEventLogSink([&](const plat::EventRecord& record) { events.push_back(record); });
    logger("Disk full.", 12, 345, 2, 1, 0, 0, 0x10004, 1);
    logger("slow", 12, 0, 2, 2, 0, 0, 0, 0);
    logger("sent", 12, 345, 2, 3, 0, 0, 0, 1);
    logger("no subject", 0, 0, 2, 1, 0, 0, 0, 1);
    // A peer's name with line breaks and other control characters stays
    // one line, each of them shown.
    logger("Could not receive \"a\nb\r\nc\rd\x01\"", 12, 0, 2, 1, 0, 0, 0, 0);
    plat::SetEventLogSink(nullptr);
    // Four of the five calls arrive, as "sent" has severity 3. They arrive although the database
    // is closed and although two of them have record flag 0.
    ASSERT_EQ(events.size(), 4u);
    // A control character is written as \x and two hex digits, so a carriage return and line feed
    // pair gives two escapes.
    EXPECT_EQ(events[3].text, "[logger] Could not receive \"a\\x0Ab\\x0D\\x0Ac\\x0Dd\\x01\" (contact 12)\n");
    EXPECT_EQ(events[0].text, "[logger] Disk full. (contact 12, file 345) [00010004]\n");
    EXPECT_EQ(events[0].type, plat::EventType::Error);
    EXPECT_EQ(events[1].text, "[logger] slow (contact 12)\n");
    EXPECT_EQ(events[1].type, plat::EventType::Warning);
    // A contact, file or error code of 0 is left out of the line.
    EXPECT_EQ(events[2].text, "[logger] no subject\n");
    dbtest::RemoveDir(dir);
}

TEST(DbHelpersTest, ErrorTextsAndIdLists)
{
    char text[256];
    DB_RequestErrorString(0x10032, text);
    EXPECT_STREQ(text, "No query for key");
    DB_RequestErrorString(0x10030, text);
    EXPECT_STREQ(text, "Database error: no database connections available");
    DB_RequestErrorString(0x20004, text);
    EXPECT_STREQ(text, "");
    DB_RequestErrorString(0x10000, text);
    EXPECT_STREQ(text, "");
    // 1045 is 0x415, so the code is 0x10415. It has no text of its own, and the part below 0x10000
    // is reported as the MySQL error number.
    DB_RequestErrorString(0x10000 | 1045, text);
    EXPECT_STREQ(text, "MySQL Error 1045;  ");

    std::ostringstream where;
    int count = 0;
    // The helper raises count itself: it writes WHERE while count is 0 and AND from then on.
    for (int i = 0; i < 3; ++i)
        DB_AppendWhereOrAnd(where, count);
    EXPECT_EQ(where.str(), " WHERE  AND  AND ");
    EXPECT_EQ(count, 3);
    std::ostringstream list;
    DB_WriteIDList(list, {1, 22, 333});
    EXPECT_EQ(list.str(), "1,22,333");

    const struct {
        std::vector<uint32_t> ids;
        bool useIds;
        uint64_t hints;
        // A range includes both ends, so 7 to 9 gives three ids, and a reversed one gives none.
        // Without the hint the list is taken as it is, and without a list the single id 12 is
        // used. The last row ends at the highest 32-bit value, where a counter that wrapped to 0
        // would never stop.
        std::vector<uint32_t> expected;
    } cases[] = {
        {{7, 9}, true, ID_LIST_IS_RANGE, {7, 8, 9}},
        {{7, 9}, true, 0, {7, 9}},
        {{}, false, 0, {12}},
        {{9, 7}, true, ID_LIST_IS_RANGE, {}},
        {{0xFFFFFFFEu, 0xFFFFFFFFu}, true, ID_LIST_IS_RANGE, {0xFFFFFFFEu, 0xFFFFFFFFu}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> out;
        DB_NotifyIDListToVector(c.useIds ? &c.ids : nullptr, 12, c.hints, out);
        EXPECT_EQ(out, c.expected);
    }
    std::vector<uint32_t> huge;
    const std::vector<uint32_t> whole{0, 0xFFFFFFFFu};
    DB_NotifyIDListToVector(&whole, 0, ID_LIST_IS_RANGE, huge);
    // The range covers every 32-bit id, so the cap keeps the result from growing to about four
    // billion entries.
    EXPECT_EQ(huge.size(), kDB_MaxNotifyRange);
    EXPECT_STREQ(DB_NotifyKindName(3), "DELETE");
}

}  // namespace
