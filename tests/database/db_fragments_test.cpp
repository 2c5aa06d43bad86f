// The shared statement fragments of the query files, joined the way the record
// modules join them, run against the schema the program creates.
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// These tests join query fragments looked up by key, run the statements on a database newly
// started for each test, and compare the ids that come back. SetUp starts the database layer, so
// the tables exist before Run fills them with rows. Joined then builds the conditions and the
// order from their keys, and Ids puts them behind a base text, lets the test bind the parameters
// and collects the first column. A parameter's name in a test must therefore match the one written
// in the fragment.
class DbFragmentsTest : public dbtest::DataDirTest {
protected:
    void SetUp() override
    {
        dbtest::DataDirTest::SetUp();
        ASSERT_EQ(Start(), 0u);
    }

    static void Run(const std::string& text)
    {
        auto con = DbManager::Instance().GetConnection("test");
        SACommand cmd(con, text.c_str());
        cmd.Execute();
    }

    // The ids (column 1) of a statement made of a base text and fragments.
    template <typename Bind>
    static std::vector<uint32_t> Ids(const std::string& base, const std::string& fragments, Bind bind)
    {
        // The lease is declared before the command, so the command is destroyed first, while its
        // connection is still held.
        auto con = DbManager::Instance().GetConnection("test");
        SACommand cmd(con, (base + " " + fragments).c_str());
        bind(cmd);
        DB_ExecuteSQLCommand(cmd);
        std::vector<uint32_t> ids;
        // A statement that yields no result set gives an empty list, without a fetch.
        while (cmd.isResultSet() && cmd.FetchNext())
            ids.push_back(cmd.Field(1).asUInt32());
        return ids;
    }

    template <typename... Keys>
    static std::string Joined(Keys... keys)
    {
        // The closing null pointer ends the list of keys, so callers pass the keys alone.
        std::ostringstream out;
        return gQueries.GetJoined(out, keys..., nullptr).str();
    }
};

TEST_F(DbFragmentsTest, IdRangesAndOrder)
{
    Run("INSERT INTO dJOB(id) VALUES (3),(1),(2)");
    const std::string base = "SELECT id FROM dJOB";
    // The value is captured by copy, because the returned binder outlives the call that made it.
    const auto id = [](uint32_t value) { return [value](SACommand& cmd) { cmd.Param("id").setAsUInt32(value); }; };
    EXPECT_EQ(Ids(base, Joined(kDB_WhereIdGTEKey, kDB_OrderIdAscendingKey), id(2)), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(Ids(base, Joined(kDB_WhereIdLTEKey, kDB_OrderIdAscendingKey), id(2)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Ids(base, Joined(kDB_WhereIdEqualsKey, kDB_OrderIdAscendingKey), id(3)), (std::vector<uint32_t>{3}));
    // The blank condition has no parameter, so the binder does nothing and all three rows come
    // back.
    EXPECT_EQ(Ids(base, Joined(kDB_WhereBlank, kDB_OrderIdAscendingKey), [](SACommand&) {}),
              (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(DbFragmentsTest, VariableDataConditions)
{
    // Id 1 stands under two datatypes, row 2 has no data and row 3 has another back_ref, so each
    // condition has a row to leave out.
    Run("INSERT INTO dVARDATA(id, back_ref, datatype, data) VALUES "
        "(1, 7, 'grou', x'01'), (2, 7, 'grou', NULL), (3, 8, 'grou', x'02'), (1, 7, 'evnf', x'03')");
    const std::string base = "SELECT id FROM dVARDATA";
    // A zero leaves that parameter unbound, for fragments that do not name it.
    const auto bound = [](uint32_t id, uint32_t backRef) {
        return [=](SACommand& cmd) {
            cmd.Param("datatype").setAsString() = "grou";
            if (id) cmd.Param("id").setAsUInt32(id);
            if (backRef) cmd.Param("back_ref").setAsUInt32(backRef);
        };
    };
    EXPECT_EQ(Ids(base, Joined(kDB_WhereDatatypeAndIdEqualsKey), bound(1, 0)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Ids(base, Joined(kDB_WhereDatatypeAndBackRefEqualsKey, kDB_OrderIdAscendingKey), bound(0, 7)),
              (std::vector<uint32_t>{1, 2}));
    // Row 2 drops out for its NULL data; the 'evnf' row would show as a second 1 if the datatype
    // were ignored.
    EXPECT_EQ(Ids(base, Joined(kDB_WhereDataTypeEqualsAndDataExists, kDB_OrderIdAscendingKey), bound(0, 0)),
              (std::vector<uint32_t>{1, 3}));
}

TEST_F(DbFragmentsTest, ContactConditionsTakeBoundValues)
{
    Run("INSERT INTO dclient(id, name, deleted) VALUES (1, 'Ann', 0), (2, 'O''Brien', 0), (3, 'Bob', 1), (4, 'Cy', 0)");
    const std::string base = gQueries.Get(kDB_ClientSelectIdKey);
    // "id>" and "name IN(" are completed with placeholders.
    EXPECT_EQ(Ids(base,
                  Joined(kDB_WhereIsNotDeletedKey) + " AND " + gQueries.Get(kDB_WhereIDGreaterThan) + ":id " +
                      Joined(kDB_OrderIdAscendingKey),
                  [](SACommand& cmd) { cmd.Param("id").setAsUInt32(1); }),
              (std::vector<uint32_t>{2, 4}));
    // The fragment opens the bracket and the test closes it. Bob matches by name but is deleted,
    // which leaves 1 and 2.
    EXPECT_EQ(
        Ids(base,
            Joined(kDB_WhereNameInKey) + ":n1,:n2,:n3) " + Joined(kDB_WhereAddIsNotDeletedKey, kDB_OrderIdAscendingKey),
            [](SACommand& cmd) {
                // A bound value is no SQL text, so its quote is not doubled as in the INSERT
                // above.
                cmd.Param("n1").setAsString() = "O'Brien";
                cmd.Param("n2").setAsString() = "Bob";
                cmd.Param("n3").setAsString() = "Ann";
            }),
        (std::vector<uint32_t>{1, 2}));
}

TEST_F(DbFragmentsTest, SettingASequenceAndTheMySQLOnlyLock)
{
    DbManager& manager = DbManager::Instance();
    const std::string text = gQueries.Get(kDB_SequenceUpdateNextIDKey) + ":next_id " +
                             gQueries.Get(kDB_SequenceWhereSeqNameEquals) + ":name";
    {
        auto con = manager.GetConnection("test");
        SACommand cmd(con, text.c_str());
        cmd.Param("next_id").setAsUInt32(41);
        cmd.Param("name").setAsString() = "dLOG";  // names compare without regard to case
        DB_ExecuteSQLCommand(cmd);
        EXPECT_EQ(cmd.RowsAffected(), 1);
    }
    EXPECT_EQ(manager.GetCurSequenceId("dlog"), 41u);
    // The stored number is the last id given out: after 41 the next record gets 42.
    EXPECT_EQ(manager.NewRecordID(gQueries.Get(kDB_LogTableNameKey)), 42u);

    // The table lock exists only for MySQL: on SQLite its lookup fails with
    // "no query for key", and so does the unlock.
    EXPECT_FALSE(gQueries.Has(kDB_SequenceWriteLock));
    // Get throws a bare uint32_t code, so the handler catches that type.
    try {
        gQueries.Get(kDB_SequenceWriteLock);
        ADD_FAILURE() << "the lock has a text";
    } catch (uint32_t code) {
        EXPECT_EQ(code, kDB_NoQueryForKey);
    }
    auto con = manager.GetConnection("test");
    // Unlike Get, UnlockTables hands the code back as its result.
    EXPECT_EQ(manager.UnlockTables(con), kDB_NoQueryForKey);
}

}  // namespace
