// Volumes, classic file-handle calls, path specs and folder iteration.
#include "filesystem/fs_volumes.h"

#include <gtest/gtest.h>

#include <vector>

#include "filesystem/fs_files.h"
#include "support/temp_folder.h"

namespace {

using namespace fscore_test;

// Runs volume queries, handle-based file calls, stdio opening, path specs and folder listing
// against real files in a temporary folder. Each test starts after the base class has prepared
// that folder and fs_Init has run. The calls under test take UTF-16 paths from W and WP, while P
// gives the native path used to create files or inspect them directly. Iterate is the shared walk
// behind the listing tests, and it accepts a missing folder as readily as an existing one.
class FsVolumesTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs_Init();
    }
    // Walks the folder to its end and returns the names sorted, so expectations don't depend on
    // directory order.
    std::vector<std::u16string> Iterate(const std::u16string& folder, int16_t* firstStatus = nullptr)
    {
        FSPathSpec spec;
        (void)fs_MakeSpec(folder, spec);  // a missing folder shows in the iterator's status
        FSIterator it(spec);
        // Read before the loop, since the status after the last Next says only that the walk
        // ended. An empty or missing folder already gives -43 here.
        if (firstStatus) *firstStatus = it.Status();
        std::vector<std::u16string> names;
        for (; it.Current(); it.Next())
            names.push_back(it.CurrentName());
        EXPECT_EQ(it.Status(), -43);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FsVolumesTest, VolumeIdAndSpace)
{
    EXPECT_EQ(fs_GetVolumeID(u"c:\\x"), 0x44480043u);
    EXPECT_EQ(fs_GetVolumeID(u"C:\\y"), 0x44480043u);
    EXPECT_EQ(fs_GetVolumeID(u"relative"), 0u);
    EXPECT_NE(fs_GetVolumeID(W(root_)), 0u);
    // Three trailing parts that don't exist yet still give the ID of the volume they would be on.
    EXPECT_EQ(fs_GetVolumeID(W(root_)), fs_GetVolumeID(WP("not/yet/there")));

    uint32_t high = 0, low = 0;
    EXPECT_EQ(fs_GetDiskCapacity(W(root_), high, low), 0u);
    // Sizes come back as two 32-bit halves: high 1 and low 0 would mean 4294967296 bytes.
    EXPECT_GT((uint64_t{high} << 32) | low, 0u);
    EXPECT_EQ(fs_GetDiskFreeSpace(WP("not/yet/there"), high, low), 0u);
    uint32_t sector = 0;
    EXPECT_EQ(fs_GetDiskSectorSizeW(W(root_), sector), 0u);
    EXPECT_GE(sector, 512u);
    EXPECT_NE(fs_GetDiskFreeSpace(u"", high, low), 0u);
    std::string text;
    EXPECT_TRUE(fs_IsWindowsXPOrLater(text));
    EXPECT_EQ(text, "Windows XP");
}

TEST_F(FsVolumesTest, ClassicHandleCalls)
{
    EXPECT_EQ(fs_CreateNewFile(WP("f")), 0);
    EXPECT_EQ(Mode(P("f")), 0600u);
    EXPECT_EQ(fs_CreateNewFile(WP("f")), -48);  // exists
    FSHandle h;
    EXPECT_EQ(fs_OpenFile(WP("missing"), kFSGenericRead, h), -43);
    EXPECT_FALSE(h.IsOpen());
    // A missing parent folder has its own code, -120, distinct from -43 for a missing file in an
    // existing folder.
    EXPECT_EQ(fs_OpenFile(WP("nofolder/x"), kFSGenericRead, h), -120);
    ASSERT_EQ(fs_OpenFile(WP("f"), kFSGenericRead | kFSGenericWrite, h), 0);
    uint32_t count = 0;
    ASSERT_EQ(fs_WriteFile(h, 5, count, "hello"), 0);
    EXPECT_EQ(count, 5u);
    uint64_t size = 0;
    EXPECT_EQ(fs_GetHandleFileSize(h, size), 0);
    EXPECT_EQ(size, 5u);
    uint32_t position = 0;
    EXPECT_EQ(fs_GetFilePosition(h, position), 0);
    EXPECT_EQ(position, 5u);
    char buffer[10];
    // The write left the position at 5, the end of the file, so nothing can be read and the result
    // is -39.
    EXPECT_EQ(fs_ReadFile(h, 10, count, buffer), -39);
    EXPECT_EQ(count, 0u);
    // Asking for zero bytes succeeds even at the end.
    EXPECT_EQ(fs_ReadFile(h, 0, count, buffer), 0);
    // Mode 0 counts from the start, so offset 1 skips the "h". The read then gets 4 of the 10
    // bytes asked for and still succeeds; -39 came only when no byte was read.
    EXPECT_EQ(fs_SetFilePosition(h, 0, 1), 0);
    EXPECT_EQ(fs_ReadFile(h, 10, count, buffer), 0);
    EXPECT_EQ(std::string(buffer, count), "ello");
    // Mode 2 counts from the end: 5 - 2 puts the position at 3, leaving "lo".
    EXPECT_EQ(fs_SetFilePosition(h, 2, -2), 0);
    EXPECT_EQ(fs_ReadFile(h, 10, count, buffer), 0);
    EXPECT_EQ(std::string(buffer, count), "lo");
    EXPECT_EQ(fs_CloseFile(h), 0);
    // Closing cleared the handle, so a second close reports -51 instead of succeeding.
    EXPECT_EQ(fs_CloseFile(h), -51);

    uint32_t error = 0;
    FSHandle created = fs_CreateFileW(WP("g"), kFSGenericWrite, 0, nullptr, kFSCreateNew, 0, nullptr, &error);
    EXPECT_TRUE(created.IsOpen());
    EXPECT_EQ(error, 0u);
    // kFSCreateNew refuses a name that exists, giving a closed handle and error 80.
    FSHandle again = fs_CreateFileW(WP("g"), kFSGenericWrite, 0, nullptr, kFSCreateNew, 0, nullptr, &error);
    EXPECT_FALSE(again.IsOpen());
    EXPECT_EQ(error, 80u);
}

TEST_F(FsVolumesTest, Fopen)
{
    FILE* f = fs_fopen(WP("prefs"), u"wb+");
    ASSERT_NE(f, nullptr);
    std::fputs("pref", f);
    // Closing flushes the four bytes, which the second open then reads back.
    std::fclose(f);
    EXPECT_EQ(Mode(P("prefs")), 0600u);
    f = fs_fopen(WP("prefs"), u"rb");
    ASSERT_NE(f, nullptr);
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 4u);
    std::fclose(f);
    EXPECT_EQ(fs_fopen(WP("prefs"), u""), nullptr);
    EXPECT_EQ(fs_fopen(nullptr, u"rb"), nullptr);
    EXPECT_EQ(fs_fopen(WP("missing"), u"rb"), nullptr);
}

TEST_F(FsVolumesTest, SpecsAndIteration)
{
    FSPathSpec spec;
    EXPECT_EQ(fs_MakeSpec(WP("missing"), spec), kFSErr_MacFileNotFound);
    // The spec is filled in even though the call reported the file missing.
    EXPECT_EQ(spec.path, WP("missing"));
    EXPECT_EQ(spec.name, u"missing");

    ASSERT_EQ(fs_FolderExistsOrCreate(WP("empty")), 0u);
    int16_t status = 0;
    EXPECT_TRUE(Iterate(WP("empty"), &status).empty());
    EXPECT_EQ(status, -43);
    EXPECT_TRUE(Iterate(WP("missing"), &status).empty());
    EXPECT_EQ(status, -43);

    ASSERT_EQ(fs_FolderExistsOrCreate(WP("two")), 0u);
    Write(P("two/a"), "");
    Write(P("two/b"), "");
    plat::FileHandle stream;
    // The stream belongs to "a" and must not appear as an entry of its own below.
    ASSERT_EQ(stream.Open(P("two/a:AFP_AfpInfo"), plat::Access::Write, plat::Disposition::CreateAlways), 0u);
    EXPECT_EQ(Iterate(WP("two")), (std::vector<std::u16string>{u"a", u"b"}));

    FSIterator it(FSPathSpec{WP("two"), u"two"});
    ASSERT_NE(it.Current(), nullptr);
    EXPECT_EQ(it.CurrentPath(), WP("two/") + it.CurrentName());

    // A file: one current entry with empty strings, then the end.
    FSIterator file(FSPathSpec{WP("two/a"), u"a"});
    ASSERT_NE(file.Current(), nullptr);
    EXPECT_TRUE(file.CurrentPath().empty());
    file.Next();
    EXPECT_EQ(file.Current(), nullptr);

    std::u16string name;
    ASSERT_EQ(fs_MakeSpec(WP("two/a"), spec), 0u);
    EXPECT_EQ(fs_GetSpecName(spec, name), 0u);
    EXPECT_EQ(name, u"a");
    std::string narrow;
    EXPECT_EQ(fs_GetSpecNameNarrow(spec, narrow), 0u);
    EXPECT_EQ(narrow, "a");

    FSFindData data;
    // The pattern fits both "a" and "b", and either may come first, so only the length is checked.
    FSFindHandle find = fs_FindFirstFileW(WP("two/?"), data);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(data.name.size(), 1u);
    Write(P("two/q.cfg"), "");
    find = fs_FindFirstFileW(WP("two/*.cfg"), data);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(data.name, u"q.cfg");
    EXPECT_FALSE(fs_FindNextFileW(*find, data));
    EXPECT_EQ(fs_FindFirstFileW(WP("two/*.txt"), data), nullptr);
    // "*.*" also matches names without a dot: a, b and q.cfg make 3. The count starts at 1 for the
    // entry the first call returned.
    find = fs_FindFirstFileW(WP("two/*.*"), data);
    int count = 1;
    while (find && fs_FindNextFileW(*find, data))
        ++count;
    EXPECT_EQ(count, 3);

    EXPECT_TRUE(fs_RemoveDirectoryW(WP("empty")));
    // The folder still holds files, so removal is refused.
    EXPECT_FALSE(fs_RemoveDirectoryW(WP("two")));
}

// A name on disk that is not UTF-8 is left out of finds and iteration rather
// than shown as another name that leads nowhere.
TEST_F(FsVolumesTest, NamesThatAreNotUtf8AreLeftOut)
{
    ASSERT_EQ(fs_FolderExistsOrCreate(WP("mixed")), 0u);
    Write(P("mixed/a"), "");
    // The bytes FF and FE never occur in valid UTF-8.
    Write(P("mixed/b\xff\xfe"), "");
    EXPECT_EQ(Iterate(WP("mixed")), (std::vector<std::u16string>{u"a"}));
    FSFindData data;
    // The pattern would match by the leading "b", so a null result shows the entry was skipped.
    FSFindHandle find = fs_FindFirstFileW(WP("mixed/b*"), data);
    EXPECT_EQ(find, nullptr);
}

}  // namespace
