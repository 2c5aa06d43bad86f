// The file parameter block against its row: every column written and read
// back, the row reader's column sets, texts cut at their fields and the hash.
#include "records_test_env.h"

#include "database/db_core.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "records/record_query_keys.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using FileBlockTest = rectest::RecordsTest;

uint32_t Stamp(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return DB_TmToTimeStamp(t);
}

template <std::size_t N>
void SetBytes(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A block whose every field holds a chosen value; `variant` picks extremes.
fpb FullBlock(int variant)
{
    fpb b = rectest::MakeBlock(40 + variant, u"/home/u/dir/", u"file.bin");
    b.job_id = 0xFFFFFFFF - variant;
    for (int i = 0; i < 16; ++i)
        b.transfer_id[i] = static_cast<uint8_t>(i * 17 + variant);
    b.file_status = variant == 0 ? 100 : 390;
    b.in_mail_folder = 1;
    b.del_after_send = 1;
    b.output_priority = variant == 2 ? 0xFFFFFFFF : 7;
    b.jobticket_id = 12;
    // Dates: none, and local times on the two days the clocks change.
    b.date_submitted = variant == 0 ? 0 : Stamp(2026, 3, 29, 2, 30, 0);
    b.date_transmitted = variant == 0 ? 0 : Stamp(2026, 10, 25, 2, 30, 59);
    b.date_created = Stamp(1904, 1, 2, 0, 0, 0);
    b.date_modified = Stamp(2100, 12, 31, 23, 59, 59);
    b.file_creator = 0x3F3F3F3F;
    b.file_type = 0x54455854;
    for (int i = 0; i < 10; ++i)
        b.avn[i] = static_cast<uint8_t>(0xF0 + i);
    b.transmit_time = 123456;
    b.transmit_error = 0x90005;
    SetBytes(b.output_config, variant == 1 ? std::string(127, 'c') : "service \xE9\xFF\x80");
    SetBytes(b.remote_output_config, variant == 1 ? std::string(127, 'r') : "remote");
    SetBytes(b.output_error, variant == 1 ? std::string(255, 'e') : "it's \"bad\" \\ ;--");
    b.forward_to_contact_id = 3;
    SetBytes(b.originating_contact, variant == 1 ? std::string(99, 'o') : "J\xC3\xBCrgen");
    b.group_id = 40;
    b.group_file_id = 8;
    b.group_count = 0xFFFFFFFF;
    b.group_count_sent = 2;
    b.meta_data_id = 0;
    b.forwarding_backlink = 6;
    b.crc = 0xDEADBEEF;
    // The file picked: every part at its extremes (told by its look, the
    // longer layout), only the numbers, none.
    if (variant == 0) {
        b.picked_file.flags = kPickedNoted | kPickedBornKnown | kPickedGenerationKnown | kPickedToldByLook;
        b.picked_file.device = ~uint64_t{0};
        b.picked_file.inode = uint64_t{1} << 63;
        b.picked_file.bornSeconds = -1;
        b.picked_file.bornNanoseconds = 999999999;
        b.picked_file.generation = 0xFFFFFFFF;
        b.picked_file.size = ~uint64_t{0} - 1;
        b.picked_file.modifiedSeconds = INT64_MIN;
        b.picked_file.modifiedNanoseconds = 999999998;
    } else if (variant == 1) {
        b.picked_file.flags = kPickedNoted;
        b.picked_file.device = 0x0103;
        b.picked_file.inode = 12;
    }
    const uint64_t sizes[] = {(uint64_t{1} << 32) + 5, uint64_t{1} << 63, ~uint64_t{0}};
    b.file_size = sizes[variant];
    b.file_size32 = static_cast<uint32_t>(b.file_size);
    // Texts at their limits: 255 units of name, 1023 of path.
    if (variant == 1) {
        const std::u16string name(255, u'n');
        const std::u16string path = u"/" + std::u16string(1022, u'p');
        DB_Files_SetNameW(&b, name.c_str());
        DB_Files_SetPathW(&b, path.c_str());
        DB_Files_SetRelativePathW(&b, path.c_str());
    } else {
        DB_Files_SetRelativePathW(&b, u"sub/\u00e9\u4e2d\U0001F600/");
    }
    return b;
}

TEST_F(FileBlockTest, EveryColumnRoundTrips)
{
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        fpb written = FullBlock(variant);
        const uint32_t addStart = DB_GetCurrentTimeStamp();
        ASSERT_EQ(DB_Files_Add(&written, true, 0), 0);
        const uint32_t addEnd = DB_GetCurrentTimeStamp();
        ASSERT_NE(written.file_id, 0u);
        EXPECT_EQ(written.hash, DB_Files_ComputeHash(&written));

        fpb read{};
        read.file_id = written.file_id;
        ASSERT_EQ(DB_Files_Retrieve(&read), 0);
        // The database sets the time stamp by its own clock, in local time
        // and whole seconds as the program reads its clock: within the
        // program's clock around the add.
        EXPECT_GE(read.time_stamp, addStart);
        EXPECT_LE(read.time_stamp, addEnd);
        read.time_stamp = written.time_stamp;
        EXPECT_EQ(read.file_size, written.file_size);
        EXPECT_EQ(read.file_size32, static_cast<uint32_t>(written.file_size));
        EXPECT_EQ(read.date_submitted, written.date_submitted);
        EXPECT_EQ(read.date_transmitted, written.date_transmitted);
        EXPECT_EQ(std::u16string(read.relative_path), std::u16string(written.relative_path));
        EXPECT_EQ(std::string(read.output_config), std::string(written.output_config));
        EXPECT_EQ(std::string(read.output_error), std::string(written.output_error));
        EXPECT_EQ(std::string(read.originating_contact), std::string(written.originating_contact));
        EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
    }
    // Sizes are stored as the same 64 bits.
    EXPECT_EQ(Sqlite("SELECT file_size FROM dfiles ORDER BY file_id"), "4294967301\n-9223372036854775808\n-1\n");
}

TEST_F(FileBlockTest, StoredTextsLongerThanTheirFieldsAreCut)
{
    fpb b = rectest::MakeBlock(1, u"/d/", u"n");
    ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
    const std::string id = std::to_string(b.file_id);
    // 60 two-byte characters, 300 name units with a surrogate pair across
    // unit 255, a path of 1500 units, output texts longer than their fields.
    std::string e60, name;
    for (int i = 0; i < 60; ++i)
        e60 += "\xC3\xA9";
    name = std::string(254, 'a') + "\xF0\x9F\x98\x80" + std::string(44, 'b');
    ASSERT_EQ(Sqlite("UPDATE dfiles SET originating_contact='" + e60 + "', output_config='" + std::string(200, 'c') +
                     "', output_error='" + std::string(300, 'e') + "', name='" + name +
                     "', transfer_id=x'0102', "
                     "avn=x'' WHERE file_id=" +
                     id + "; UPDATE dpaths SET path='/" + std::string(1499, 'p') +
                     "' WHERE id=(SELECT path_id FROM dfiles WHERE file_id=" + id + ")"),
              "");
    fpb read{};
    read.file_id = b.file_id;
    ASSERT_EQ(DB_Files_Retrieve(&read), 0);
    EXPECT_EQ(std::string(read.originating_contact), e60.substr(0, 98));  // never half a character
    EXPECT_EQ(std::string(read.output_config), std::string(127, 'c'));
    EXPECT_EQ(std::string(read.output_error), std::string(255, 'e'));
    EXPECT_EQ(std::u16string(read.name), std::u16string(254, u'a'));  // the pair is not split
    EXPECT_EQ(std::u16string(read.path).size(), 1023u);
    EXPECT_EQ(read.transfer_id[0], 1);
    EXPECT_EQ(read.transfer_id[1], 2);
    EXPECT_EQ(read.transfer_id[2], 0);
    EXPECT_EQ(read.avn[0], 0);
}

// A stored picked file that is not a whole value of one of its layouts
// reads as none, and so does the column of a row written before it (NULL).
// A value of the first layout (33 bytes, as an older program stored it)
// reads as it did; one told by its look has the longer layout and the flag
// that says so, each without the other reads as none.
TEST_F(FileBlockTest, AStoredPickedFileOfAnotherLayoutReadsAsNone)
{
    const std::string whole = "07" + std::string(16, '1') + std::string(16, '2') + std::string(16, '3') + "3B9AC9FF" +
                              "00000004";
    ASSERT_EQ(whole.size(), 66u);
    const std::string look = std::string(16, '5') + std::string(16, '6') + "3B9AC9FE";
    const std::string byLook = "0F" + whole.substr(2) + look;
    ASSERT_EQ(byLook.size(), 106u);
    const struct {
        std::string value;
        uint8_t flags;
    } cases[] = {
        {"x'" + whole + "'", 7},
        {"x'" + byLook + "'", 15},
        {"NULL", 0},
        {"x''", 0},
        {"x'" + whole.substr(0, 64) + "'", 0},                       // a byte short
        {"x'" + whole + "00'", 0},                                   // a byte more
        {"x'" + byLook.substr(0, 104) + "'", 0},                     // a byte short of the longer layout
        {"x'" + byLook + "00'", 0},                                  // a byte more
        {"x'06" + whole.substr(2) + "'", 0},                         // not noted
        {"x'0F" + whole.substr(2) + "'", 0},                         // told by its look, without its look
        {"x'07" + byLook.substr(2) + "'", 0},                        // a look, without the flag
        {"x'17" + whole.substr(2) + "'", 0},                         // a bit of no meaning
        {"x'1F" + byLook.substr(2) + "'", 0},
        {"x'" + whole.substr(0, 50) + "3B9ACA00" + whole.substr(58) + "'", 0},  // 10^9 nanoseconds
        {"x'" + byLook.substr(0, 98) + "3B9ACA00'", 0},                          // 10^9 nanoseconds modified
        {"'" + std::string(33, 'a') + "'", 0},                       // a text
        {"'" + std::string(53, 'a') + "'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fpb b = rectest::MakeBlock(1, u"/d/", u"n");
        ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
        ASSERT_EQ(Sqlite("UPDATE dfiles SET picked_file=" + c.value + " WHERE file_id=" + std::to_string(b.file_id)), "");
        fpb read{};
        read.file_id = b.file_id;
        ASSERT_EQ(DB_Files_Retrieve(&read), 0);
        EXPECT_EQ(read.picked_file.flags, c.flags);
        if (c.flags != 0) {
            EXPECT_EQ(read.picked_file.device, 0x1111111111111111u);
            EXPECT_EQ(read.picked_file.inode, 0x2222222222222222u);
            EXPECT_EQ(read.picked_file.bornSeconds, 0x3333333333333333);
            EXPECT_EQ(read.picked_file.bornNanoseconds, 999999999u);
            EXPECT_EQ(read.picked_file.generation, 4u);
            const bool toldByLook = (c.flags & kPickedToldByLook) != 0;
            EXPECT_EQ(read.picked_file.size, toldByLook ? 0x5555555555555555u : 0u);
            EXPECT_EQ(read.picked_file.modifiedSeconds, toldByLook ? 0x6666666666666666 : 0);
            EXPECT_EQ(read.picked_file.modifiedNanoseconds, toldByLook ? 999999998u : 0u);
        } else {
            const PickedIdentity none{};
            EXPECT_EQ(std::memcmp(&read.picked_file, &none, sizeof none), 0);
        }
    }
    // What is stored: the first layout for a file told by its numbers (an
    // older program reads it), the longer one for a file told by its look.
    for (const bool toldByLook : {false, true}) {
        fpb b = rectest::MakeBlock(1, u"/d/", u"n");
        b.picked_file.flags = kPickedNoted | (toldByLook ? kPickedToldByLook : 0);
        b.picked_file.inode = 5;
        b.picked_file.size = 6;
        ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
        EXPECT_EQ(Sqlite("SELECT length(picked_file) FROM dfiles WHERE file_id=" + std::to_string(b.file_id)),
                  toldByLook ? "53\n" : "33\n");
    }
}

TEST_F(FileBlockTest, RowReaderReadsWhatEachSelectionReturns)
{
    fpb b = FullBlock(0);
    ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
    fpb read;
    std::memset(&read, 0x5A, sizeof read);
    read.file_id = b.file_id;
    ASSERT_EQ(DB_Files_Retrieve(&read, kDB_FilesSelectIdKey), 0);
    fpb onlyId{};
    onlyId.file_id = b.file_id;
    EXPECT_EQ(std::memcmp(&read, &onlyId, sizeof read), 0);

    ASSERT_EQ(DB_Files_Retrieve(&read, kDB_FilesSelectForJBWindow), 0);
    EXPECT_EQ(read.relative_path[0], 0);  // selected, but not read
    EXPECT_EQ(std::u16string(read.path), u"/home/u/dir/");
    EXPECT_EQ(read.file_size, b.file_size);
    EXPECT_EQ(read.crc, 0u);

    ASSERT_EQ(DB_Files_Retrieve(&read, kDB_FilesSelectCatalogInfoKey), 0);
    EXPECT_EQ(read.date_modified, b.date_modified);
    EXPECT_EQ(read.client_id, 0u);

    EXPECT_EQ(DB_Files_Retrieve(&read, "kDB_NoSuchSelection"), static_cast<int>(kDB_NoQueryForKey));
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_Retrieve(&read, kDB_FilesSelectServiceInfoKey)), kDB_ParamErr);
    read.file_id = 424242;
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_Retrieve(&read)), kDB_RecordNotFound);
}

TEST_F(FileBlockTest, HashAndTextAccessors)
{
    fpb b{};
    DB_Files_SetPathW(&b, u"a");
    DB_Files_SetNameW(&b, u"b");
    EXPECT_EQ(DB_Files_ComputeHash(&b), 584u);
    DB_Files_SetNameW(&b, u"\u4e2d");  // above U+00FF: '?'
    EXPECT_EQ(DB_Files_ComputeHash(&b), ((0u + 97) * 2 + 63) * 2);

    EXPECT_TRUE(DB_Files_SetNameUTF8(&b, std::string(255, 'x')));
    EXPECT_FALSE(DB_Files_SetNameUTF8(&b, std::string(256, 'x')));
    EXPECT_EQ(std::u16string(b.name).size(), 255u);
    EXPECT_FALSE(DB_Files_SetPathUTF8(&b, "bad\xC3"));

    b.group_id = 4;
    EXPECT_FALSE(DB_Files_IsGroupSendMember(&b));
    b.group_file_id = 9;
    EXPECT_TRUE(DB_Files_IsGroupSendMember(&b));
    std::u16string full;
    DB_Files_SetPathW(&b, u"/x/");
    DB_Files_SetNameW(&b, u"y");
    EXPECT_EQ(DB_Files_GetFullPathW(&b, full), 0);
    EXPECT_EQ(full, u"/x/y");
    b.in_mail_folder = 1;
    EXPECT_EQ(DB_Files_GetFullPathW(&b, full), kDB_FileInMailFolder);
    EXPECT_EQ(full, u"/x/y");
}

}  // namespace

namespace {

TEST(FileQueueingTest, PathsTheBlockCannotHoldAreRefused)
{
    const struct {
        std::u16string path;
        std::u16string relative;
        uint32_t result;
    } cases[] = {
        {u"/d/" + std::u16string(255, u'n'), u"", 0},
        {u"/d/" + std::u16string(256, u'n'), u"", kFSErr_NameTooLong},
        {u"/" + std::u16string(1021, u'd') + u"/f", u"", 0},
        {u"/" + std::u16string(1022, u'd') + u"/f", u"", kFSErr_NameTooLong},
        {u"/d/f", std::u16string(1022, u'r'), 0},
        {u"/d/f", std::u16string(1023, u'r'), kFSErr_NameTooLong},
    };
    for (const auto& c : cases) {
        fpb block{};
        EXPECT_EQ(fs_FPBFromPath(FSPathArg(c.path), 4, block, FSPathArg(c.relative), false), c.result)
            << c.path.size() << " " << c.relative.size();
        if (c.result == 0) {
            EXPECT_EQ(std::u16string(block.path) + std::u16string(block.name), c.path);
        }
    }
}

}  // namespace
