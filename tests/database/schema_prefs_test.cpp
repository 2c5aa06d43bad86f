// The preference store over PREFERENCES, the carriers reader and the legacy
// preferences file.
#include "db_test_env.h"
#include "schema_test_util.h"

#include "database/db_core.h"
#include "database/db_prefs.h"
#include "database/schema_tables.h"
#include "runtime/mem_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

namespace {

// Gives each test a started database in a folder of its own. SetUp() also checks gDBIsOpen,
// because the save functions quietly do nothing while it is 0 and the tests would then fail far
// from the cause.
class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mDir = dbtest::MakeDataDir();
        ASSERT_FALSE(mDir.empty());
        ASSERT_EQ(DB_InitializeConfiguration(), 0u);
        ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u);
        ASSERT_EQ(gDBIsOpen.load(), 1);
    }
    void TearDown() override
    {
        dbtest::ResetDatabaseLayer();
        dbtest::RemoveDir(mDir);
    }
    std::string DbFile() const { return mDir + "/Databases/sqlite/VdDatabase"; }

    std::string mDir;
};

TEST_F(PrefsTest, TypedValuesRoundTrip)
{
    // A row pairs one save with one load, which may be of another type, so both are closures and
    // the loaded value is compared as text.
    struct Case {
        const char* name;
        std::function<void()> save;
        std::function<bool(std::string&)> load;  // the loaded value as text
        std::string expected;
    };
    const auto asText = [](auto value) { return std::to_string(value); };
    const Case cases[] = {
        {"long, saved twice",
         [] {
             prf_save_long_value("a", 7);
             // The second save must replace the 7 rather than fail on the existing id or add a
             // row.
             prf_save_long_value("a", 9);
         },
         [&](std::string& out) {
             int32_t v = 0;
             const bool ok = prf_load_long_value("a", v);
             out = asText(v);
             return ok;
         },
         "9"},
        {"long -1 is stored as unsigned 32-bit", [] { prf_save_long_value("b", -1); },
         [&](std::string& out) {
             // Minus one as 32 bits is 0xFFFFFFFF, so the unsigned reader sees 4294967295; a
             // sign-extended 64-bit value would not fit here.
             uint32_t v = 0;
             const bool ok = prf_load_UInt32_value("b", v);
             out = asText(v);
             return ok;
         },
         "4294967295"},
        {"long -1 reads back as -1", [] { prf_save_long_value("c", -1); },
         [&](std::string& out) {
             int32_t v = 0;
             const bool ok = prf_load_long_value("c", v);
             out = asText(v);
             return ok;
         },
         "-1"},
        {"short reads the low 16 bits", [] { prf_save_UInt32_value("d", 0x12345); },
         [&](std::string& out) {
             // 0x12345 is cut to 0x2345, which is 9029 and still positive as a 16-bit number.
             int16_t v = 0;
             const bool ok = prf_load_short_value("d", v);
             out = asText(v);
             return ok;
         },
         asText(0x2345)},
        {"largest u64", [] { prf_save_UInt64_value("e", std::numeric_limits<uint64_t>::max()); },
         [&](std::string& out) {
             // SQLite integers are signed 64-bit, so this value is beyond their positive range and
             // has to come back with its bits unchanged.
             uint64_t v = 0;
             const bool ok = prf_load_UInt64_value("e", v);
             out = asText(v);
             return ok;
         },
         asText(std::numeric_limits<uint64_t>::max())},
        {"smallest i64", [] { prf_save_SInt64_value("f", std::numeric_limits<int64_t>::min()); },
         [&](std::string& out) {
             int64_t v = 0;
             const bool ok = prf_load_SInt64_value("f", v);
             out = asText(v);
             return ok;
         },
         asText(std::numeric_limits<int64_t>::min())},
        {"double", [] { prf_save_double_value("g", 3.25); },
         [&](std::string& out) {
             // 3.25 is exact in binary, so both sides print the same text without any rounding.
             double v = 0;
             const bool ok = prf_load_double_value("g", v);
             out = asText(v);
             return ok;
         },
         asText(3.25)},
        {"ids ignore case", [] { prf_save_UInt32_value("Mailbox.Count", 4); },
         [&](std::string& out) {
             uint32_t v = 0;
             const bool ok = prf_load_UInt32_value("mailbox.count", v);
             out = asText(v);
             return ok;
         },
         "4"},
    };
    // The cases share one database and run in order; their ids differ, so none reads what another
    // saved.
    for (const Case& c : cases) {
        c.save();
        std::string loaded;
        EXPECT_TRUE(c.load(loaded)) << c.name;
        EXPECT_EQ(loaded, c.expected) << c.name;
    }
    // A missing id leaves the out value as it was.
    int32_t untouched = 55;
    EXPECT_FALSE(prf_load_long_value("never saved", untouched));
    EXPECT_EQ(untouched, 55);
    uint64_t untouched64 = 66;
    EXPECT_FALSE(prf_load_UInt64_value("never saved", untouched64));
    EXPECT_EQ(untouched64, 66u);
    // Covers the loads that found no row as well: they too must leave nothing in the pool marked
    // busy.
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
}

TEST_F(PrefsTest, VariableLengthValues)
{
    // The length is given because the text holds NUL bytes: 5 + 1 + 4 + 1 + 3 = 14. Without it the
    // string would end after "bytes".
    const std::string value("bytes\0with\0nul", 14);
    prf_save_var_value("Mailbox.DefaultLocation", value.data(), static_cast<uint32_t>(value.size()));

    void* block = nullptr;
    // This overload allocates the block itself and returns its size; the caller releases it with
    // DisposeMemPtr.
    const uint32_t count = prf_load_var_value("Mailbox.DefaultLocation", block);
    ASSERT_EQ(count, value.size());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), count), value);
    DisposeMemPtr(block);

    char small[5] = {};
    // The overload with a caller's buffer returns the number of bytes copied, here 5 of the 14. It
    // adds no terminator when the buffer is full, hence the explicit length in the next check.
    EXPECT_EQ(prf_load_var_value("Mailbox.DefaultLocation", small, sizeof small), 5u);
    EXPECT_EQ(std::string(small, 5), "bytes");

    // Both out values start as junk, so the checks below prove that a missing id sets them to null
    // and 0. The result is still 0: a missing value is not an error.
    void* bytes = reinterpret_cast<void*>(1);
    uint32_t length = 99;
    EXPECT_EQ(prf_read_var_len_pref("missing", bytes, length), 0);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(prf_write_var_len_pref("SSL.Config", "cfg", 3), 0);
    EXPECT_EQ(prf_read_var_len_pref("SSL.Config", bytes, length), 0);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(bytes, "cfg", 3), 0);
    DisposeMemPtr(bytes);
}

// "SSL.Config" is both a flag row and a variable-length value: saving one
// column keeps the other.
TEST_F(PrefsTest, SavingOneColumnKeepsTheOther)
{
    prf_save_var_value("SSL.Config", "settings", 8);
    prf_save_long_value("SSL.Config", 0);
    EXPECT_EQ(prf_GetFlagInPreferencesSSLConfig(), 0u);
    // The 0 here is the result code of the call, not the flag; the flag itself is read back as 1
    // on the next line.
    EXPECT_EQ(prf_SetFlagInPreferencesSSLConfig(), 0u);
    EXPECT_EQ(prf_GetFlagInPreferencesSSLConfig(), 1u);
    prf_save_var_value("SSL.Config", "changed", 7);
    EXPECT_EQ(prf_GetFlagInPreferencesSSLConfig(), 1u);
    // Zero-filled and larger than the 7 bytes loaded, so the text ends in a NUL and can be read as
    // a C string.
    char buffer[16] = {};
    EXPECT_EQ(prf_load_var_value("SSL.Config", buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer), "changed");
    schematest::RawDb db(DbFile());
    // All saves above went to the same row, whichever column they touched.
    EXPECT_EQ(db.Value("SELECT count(*) FROM preferences"), "1");

    // The "Listens" flag has no row: setting it changes nothing.
    EXPECT_EQ(prf_SetFlagInPreferencesListen(), 0u);
    EXPECT_EQ(prf_GetFlagInPreferencesListen(), 0u);
}

TEST_F(PrefsTest, NothingIsWrittenWhileTheDatabaseIsClosedAndFailuresAreReported)
{
    // Only the flag changes; the database underneath stays open. This shows that the save
    // functions go by gDBIsOpen, and that a skipped write reports 0 just like a successful one.
    gDBIsOpen = 0;
    prf_save_long_value("closed", 1);
    EXPECT_EQ(prf_write_var_len_pref("closed", "x", 1), 0);
    EXPECT_EQ(prf_SetFlagInPreferencesListen(), 0u);
    gDBIsOpen = 1;
    int32_t value = 0;
    // The flag is back at 1, so a missing value means the saves were dropped and not kept for
    // later.
    EXPECT_FALSE(prf_load_long_value("closed", value));
    char buffer[4];
    EXPECT_EQ(prf_load_var_value("closed", buffer, sizeof buffer), 0u);

    // A save that fails reports its code.
    {
        // The table is removed through a second connection, behind the program's back, so that its
        // next statements fail. The scope closes that connection before the program is called
        // again.
        schematest::RawDb db(DbFile());
        ASSERT_TRUE(db.Exec("DROP TABLE preferences"));
    }
    EXPECT_NE(prf_write_var_len_pref("SSL.Config", "x", 1), 0);
    // The loaders have no error code to return: a failed query looks like a missing value, false
    // or 0.
    EXPECT_FALSE(prf_load_long_value("SSL.Config", value));
    EXPECT_EQ(prf_GetFlagInPreferencesSSLConfig(), 0u);
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
}

TEST_F(PrefsTest, CarriersAreTheFirstFifteenByName)
{
    {
        schematest::RawDb db(DbFile());
        for (int i = 0; i < 20; ++i) {
            char row[128];
            // Names count down while addresses count up, so the rows go in against name order and
            // each address tells which row it came from: i = 18 gives "Carrier 01" with
            // sms18.example. The trailing blanks must be gone from both columns after reading.
            std::snprintf(row, sizeof row,
                          "INSERT INTO cellphone_carriers VALUES ('Carrier %02d  ', 'sms%02d.example ')", 19 - i, i);
            ASSERT_TRUE(db.Exec(row)) << db.Error();
        }
    }
    // This key is also in the table, as the row of i = 19. An entry already in the map wins over
    // the one read.
    std::map<std::string, std::string> carriers = {{"Carrier 00", "kept.example"}};
    prf_read_cellphone_carriers(carriers);
    // The table holds 21 rows. The 15 read include "Carrier 00", which is in the map already, so
    // the size is 15 and not 16.
    ASSERT_EQ(carriers.size(), 15u);  // "Carrier 00" .. "Carrier 14"; "Cingular" sorts after them
    EXPECT_EQ(carriers.begin()->first, "Carrier 00");
    EXPECT_EQ(carriers.begin()->second, "kept.example");
    EXPECT_EQ(carriers["Carrier 01"], "sms18.example");
    EXPECT_EQ(carriers.count("Carrier 14"), 1u);
    EXPECT_EQ(carriers.count("Carrier 15"), 0u);
    EXPECT_EQ(carriers.count("Cingular"), 0u);
}

// ---- The legacy preferences file ------------------------------------------------------

std::string U32(uint32_t value)
{
    // The bytes are written lowest first whatever the host's order: 16 becomes 10 00 00 00.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}
// A record is its id, its length and then the value, so "abc" takes 4 + 4 + 3 = 11 bytes.
std::string Record(uint32_t id, const std::string& value)
{
    return U32(id) + U32(static_cast<uint32_t>(value.size())) + value;
}
// The length is written as given and need not match the value, which allows files whose records
// claim more than they hold.
std::string RecordClaiming(uint32_t id, uint32_t length, const std::string& value)
{
    return U32(id) + U32(length) + value;
}
// Two little-endian numbers, 8 and 16, the same values prf_set_defaults puts in its block. The
// explicit size keeps the NUL bytes.
const std::string kHeader = std::string("\x08\x00\x00\x00\x10\x00\x00\x00", 8);

// Needs no database: the legacy reader is pointed at a temporary folder, and a test writes the
// preferences file there byte by byte.
class LegacyPrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a literal.
        char pattern[] = "/tmp/vd-prefs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        prf_SetLegacyFolderForTesting(std::u16string(mDir.begin(), mDir.end()));
    }
    void TearDown() override
    {
        prf_SetLegacyFolderForTesting(u"");
        // One test takes write permission from the folder, and its entries can't be deleted until
        // that is given back.
        std::filesystem::permissions(mDir, std::filesystem::perms::owner_all);
        dbtest::RemoveDir(mDir);
    }
    void Write(const std::string& bytes) const
    {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the reader sees exactly these bytes.
        std::ofstream(mDir + "/VD Assist Prefs 1.0", std::ios::binary) << bytes;
    }
    // The value of a record as text; "none" when not found.
    static std::string Read(uint32_t id, int16_t expectedResult = 0)
    {
        // Junk start values show whether the call really sets both outputs when it finds nothing.
        void* bytes = reinterpret_cast<void*>(1);
        uint32_t count = 77;
        EXPECT_EQ(prf_read_var_len_pref(id, bytes, count), expectedResult);
        if (!bytes) return count == 0 ? "none" : "count without bytes";
        std::string value(static_cast<char*>(bytes), count);
        DisposeMemPtr(bytes);
        return value;
    }

    std::string mDir;
};

TEST_F(LegacyPrefsTest, RecordsAreFoundAndLengthsChecked)
{
    struct Case {
        const char* name;
        std::string file;
        uint32_t id;
        std::string expected;
    };
    // After the 8-byte header the records begin at offsets 8, 19 and 27, and the file ends at 38.
    const std::string records = kHeader + Record(1, "abc") + Record(2, "") + Record(3, std::string("x\0y", 3));
    // A claimed length must be checked against what is left of the file without wrapping: 16 +
    // 0xFFFFFFFF is 15 in 32 bits and would look valid. A record that claims too much ends the
    // search, so good records before it are found and those after it are not.
    const Case cases[] = {
        {"header only", kHeader, 1, "none"},
        {"shorter than the header", "\x08\x00", 1, "none"},
        {"first record", records, 1, "abc"},
        {"zero-length record", records, 2, "none"},
        {"last record, NUL inside", records, 3, std::string("x\0y", 3)},
        {"no such id", records, 9, "none"},
        {"record longer than the file", kHeader + RecordClaiming(1, 100, "short"), 1, "none"},
        {"length near 4 GiB", kHeader + RecordClaiming(1, 0xFFFFFFFFu, "abcd"), 1, "none"},
        {"record after a lying one", kHeader + RecordClaiming(5, 0xFFFFFF00u, "z") + Record(1, "abc"), 1, "none"},
        {"record before a lying one", kHeader + Record(1, "ok") + RecordClaiming(2, 1000, "abc"), 1, "ok"},
        {"lying record itself", kHeader + Record(1, "ok") + RecordClaiming(2, 1000, "abc"), 2, "none"},
        {"truncated head", kHeader + Record(1, "ok") + U32(2), 2, "none"},
    };
    for (const Case& c : cases) {
        Write(c.file);
        EXPECT_EQ(Read(c.id), c.expected) << c.name;
    }
    std::filesystem::remove(mDir + "/VD Assist Prefs 1.0");
    EXPECT_EQ(Read(1), "none") << "missing file";
}

TEST_F(LegacyPrefsTest, OpeningReadingAndClosing)
{
    FILE* file = nullptr;
    EXPECT_EQ(prf_open(file, 0), kPrf_OpenFailed);  // missing, for reading
    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(prf_open(file, 1), 0u);  // created for writing
    ASSERT_NE(file, nullptr);
    char header[8];
    // The file has just been created and is empty, so the 8 header bytes can't be read.
    EXPECT_EQ(prf_read(header, file), kPrf_ShortHeader);
    EXPECT_EQ(prf_close(file), 0u);
    EXPECT_EQ(prf_filename(), std::u16string(mDir.begin(), mDir.end()) + u"/VD Assist Prefs 1.0");

    // A read-only file in a read-only folder still reads.
    Write(kHeader + Record(4, "value"));
    std::filesystem::permissions(mDir + "/VD Assist Prefs 1.0", std::filesystem::perms::owner_read);
    // The folder loses write permission but keeps execute, without which no file in it could be
    // reached by path.
    std::filesystem::permissions(mDir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ASSERT_EQ(prf_open(file, 0), 0u);
    EXPECT_EQ(prf_read(header, file), 0u);
    EXPECT_EQ(std::string(header, 8), kHeader);
    EXPECT_EQ(prf_close(file), 0u);
    EXPECT_EQ(Read(4), "value");

    EXPECT_EQ(prf_test_pref_existence(nullptr), kPrf_NullPath);
    const std::u16string folder(mDir.begin(), mDir.end());
    // Only the upper 16 bits are compared; the lower ones may carry further detail. A folder
    // doesn't count as an existing preferences file.
    EXPECT_EQ(prf_test_pref_existence(folder.c_str()) & 0xFFFF0000u, kPrf_FileNotFound);

    void* block = nullptr;
    prf_set_defaults(block);
    ASSERT_NE(block, nullptr);
    uint16_t first = 0;
    uint32_t size = 0;
    // Copied out with memcpy, which needs no alignment of the block. The first number is read as
    // 16 bits at offset 0, the second as 32 bits at offset 4.
    std::memcpy(&first, block, 2);
    std::memcpy(&size, static_cast<char*>(block) + 4, 4);
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(size, 16u);
    DisposeMemPtr(block);
}

}  // namespace
