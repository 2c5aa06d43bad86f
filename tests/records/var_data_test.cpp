// Variable-length data: ids with their root row, typed items, copies, deletes
// and the two text readers.
#include "records_test_env.h"

#include "records/var_data.h"

#include <cstdlib>
#include <cstring>

namespace {

using VarDataTest = rectest::RecordsTest;

std::string Read(uint32_t id, uint32_t type, uint32_t* backRef = nullptr)
{
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(DB_Var_Retrieve(id, type, &data, &length, backRef), 0);
    std::string out(static_cast<const char*>(data ? data : ""), length);
    std::free(data);
    return out;
}

TEST_F(VarDataTest, IdsRootRowsItemsAndCopies)
{
    dpb first, second;
    ASSERT_EQ(DB_Var_EmptyDPB(&first), 0);
    ASSERT_EQ(DB_Var_Add(&first, 77), 0);
    ASSERT_EQ(DB_Var_Add(&second, 78), 0);
    EXPECT_NE(first.id, 0u);
    EXPECT_EQ(second.id, first.id + 1);
    // The root row: type 'zov_', empty data, the owner as back reference.
    EXPECT_EQ(Sqlite("SELECT datatype, back_ref, length(data) FROM dvardata WHERE id=" + std::to_string(first.id)),
              "zov_|77|0\n");

    // Bytes come back exactly, zero bytes included; a second write replaces.
    const std::string bytes("a\0b'\";--\n\xC3\xA9", 10);
    ASSERT_EQ(DB_Var_SetData(first.id, dbTypeMetaData, bytes.data(), 10, 77), 0);
    uint32_t backRef = 0;
    EXPECT_EQ(Read(first.id, dbTypeMetaData, &backRef), bytes);
    EXPECT_EQ(backRef, 77u);
    ASSERT_EQ(DB_Var_SetData(first.id, dbTypeMetaData, "second", 6, 77), 0);
    EXPECT_EQ(Read(first.id, dbTypeMetaData), "second");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dvardata WHERE id=" + std::to_string(first.id)), "2\n");

    // Empty data and a missing row read alike: a null buffer.
    ASSERT_EQ(DB_Var_SetData(second.id, dbTypeMetaData, nullptr, 0, 78), 0);
    void* data = reinterpret_cast<void*>(1);
    uint32_t length = 5;
    EXPECT_EQ(DB_Var_Retrieve(second.id, dbTypeMetaData, &data, &length), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(DB_Var_Retrieve(999999, dbTypeMetaData, &data, &length), 0);
    EXPECT_EQ(data, nullptr);

    // By back reference, and the owners of a type that carry data.
    void* byRef = nullptr;
    ASSERT_EQ(DB_Var_RetrieveByBackRef(77, dbTypeMetaData, &byRef, &length), 0);
    EXPECT_EQ(std::string(static_cast<char*>(byRef), length), "second");
    std::free(byRef);
    std::vector<uint32_t> owners{5};
    ASSERT_EQ(DB_Var_ListBackRefsWithDataType(dbTypeMetaData, owners), 0);
    EXPECT_EQ(owners, (std::vector<uint32_t>{5, 77, 78}));

    // A copy gives the target every row with the given back reference.
    ASSERT_EQ(DB_Var_CopyData(first.id, 5000, kDB_UnknownID), 0);
    EXPECT_EQ(Sqlite("SELECT datatype||':'||back_ref FROM dvardata WHERE id=5000 ORDER BY datatype"),
              "meta:0\nzov_:0\n");

    // Id 0 is bound as null: nothing is deleted, a write fails.
    EXPECT_EQ(DB_Var_Delete(0), 0);
    EXPECT_NE(DB_Var_SetData(0, dbTypeMetaData, "x", 1, 0), 0);
    ASSERT_EQ(DB_Var_Delete(first.id), 0);
    EXPECT_EQ(Read(first.id, dbTypeMetaData), "");
    EXPECT_EQ(DB_Var_Delete_Multiple({}), 0);
    ASSERT_EQ(DB_Var_Delete_Multiple({second.id, 5000}), 0);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dvardata"), "0\n");
}

TEST_F(VarDataTest, TypeCodesAndTextItems)
{
    // A code holding a zero byte is stored as the characters before it.
    const uint32_t shortType = MakeTypeCode("ab\0\0");
    ASSERT_EQ(DB_Var_SetData(9, shortType, "v", 1, 0), 0);
    EXPECT_EQ(Sqlite("SELECT datatype FROM dvardata WHERE id=9"), "ab\n");
    EXPECT_EQ(Read(9, shortType), "v");

    const std::string list = "alice\n\nbob\r\ncarol";
    ASSERT_EQ(DB_Var_SetData(10, dbTypeAvailFwdUsers, list.data(), static_cast<uint32_t>(list.size()), 0), 0);
    std::vector<std::string> names;
    ASSERT_EQ(DB_Var_RetrieveContactList(10, dbTypeAvailFwdUsers, names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob\r", "carol"}));

    const struct {
        const char* item;
        bool enabled;
        const char* text;
    } cases[] = {{"0\n", false, ""}, {"1server one\n", true, "server one"}, {"  1x", true, "x"}};
    for (const auto& c : cases) {
        ASSERT_EQ(DB_Var_SetData(11, dbTypeForwardSetting, c.item, static_cast<uint32_t>(std::strlen(c.item)), 0), 0);
        bool enabled = !c.enabled;
        std::string text = "unchanged";
        ASSERT_EQ(DB_Var_RetrieveForwardSetting(11, &enabled, text), 0);
        EXPECT_EQ(enabled, c.enabled) << c.item;
        EXPECT_EQ(text, c.text) << c.item;
    }
}

}  // namespace
