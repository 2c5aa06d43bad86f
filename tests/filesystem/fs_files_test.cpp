// File and folder operations on real files: folder chains, copy, move and
// rename that never replace, read-only deletes, recursive removal that never
// follows links, counting, pruning, numbered folders and shortcuts.
#include "filesystem/fs_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "filesystem/fs_streams.h"
#include "support/temp_folder.h"
#include "platform/win32/win32_files.h"

namespace {

using namespace fscore_test;

// Fixture for tests that run the file layer against real files in a temporary folder. SetUp lets
// the base class prepare that folder and then starts the layer with fs_Init. The tests name one
// entry in two forms, P for the narrow path used to inspect the disk and WP for the UTF-16 path
// given to the fs_ calls, so results are checked by a road other than the call under test.
class FsFilesTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs_Init();
    }
    // An ASSERT in a helper leaves only the helper: after a failure the test is marked failed but
    // runs on, so later failures may just follow from this one. An existing folder is accepted
    // too, since fs_FolderExistsOrCreate returns 0 for it.
    void MakeFolder(const std::string& relative) { ASSERT_EQ(fs_FolderExistsOrCreate(WP(relative)), 0u); }
    // Opens the file's path with the stream suffix attached through plat::FileHandle, which sends
    // the bytes to the stream store and not to a plain file whose name holds a colon. CreateAlways
    // replaces what an earlier call wrote.
    void WriteStream(const std::string& relative, const char16_t* suffix, const std::string& bytes)
    {
        plat::FileHandle h;
        ASSERT_EQ(h.Open(P(relative) + N(suffix), plat::Access::Write, plat::Disposition::CreateAlways), 0u);
        std::size_t written = 0;
        ASSERT_EQ(h.Write(bytes.data(), bytes.size(), written), 0u);
    }
};

TEST_F(FsFilesTest, FolderExistsAndCreate)
{
    bool exists = false;
    EXPECT_EQ(fs_FolderExists(W(root_ + "/"), exists), 0u);
    EXPECT_TRUE(exists);
    // The root folder and a path ending in a separator both count as folders, while an empty path
    // is a bad parameter and not merely a folder that is absent.
    EXPECT_EQ(fs_FolderExists(u"/", exists), 0u);
    EXPECT_TRUE(exists);
    EXPECT_EQ(fs_FolderExists(u"", exists), kFSErr_InvalidParameter);

    bool created = false;
    // One call makes all three levels, and the modes are checked at both ends of the chain so that
    // an intermediate folder with wider rights would be noticed. The repeat with a final separator
    // succeeds as well, and only the created flag tells the two apart.
    EXPECT_EQ(fs_FolderExistsOrCreate(WP("a/b/c"), &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(Mode(P("a")), 0700u);
    EXPECT_EQ(Mode(P("a/b/c")), 0700u);
    EXPECT_EQ(fs_FolderExistsOrCreate(WP("a/b/c/"), &created), 0u);
    EXPECT_FALSE(created);

    Write(P("file"), "x");
    // Where the file stands decides the code: as the last name it is a duplicate, as a folder on
    // the way it makes the folder not found. In 0x3FF88 the low 16 bits, 0xFF88, are 65416, which
    // is -120 as a signed number.
    EXPECT_EQ(fs_FolderExistsOrCreate(WP("file"), &created), kFSErr_MacDuplicateName);
    EXPECT_EQ(fs_FolderExistsOrCreate(WP("file/sub"), &created), 0x3FF88u);  // -120, folder not found
    EXPECT_EQ(fs_FileExists(WP("file"), exists), 0u);
    EXPECT_TRUE(exists);
    // An entry of the wrong kind is no error: the call returns 0 and answers false for a folder.
    EXPECT_EQ(fs_FileExists(WP("a"), exists), 0u);
    EXPECT_FALSE(exists);
    EXPECT_EQ(fs_FileExists(nullptr, exists), kFSErr_InvalidParameter);
    EXPECT_TRUE(fs_PathExists(WP("a/b")));
    EXPECT_FALSE(fs_PathExists(WP("nothing")));
}

TEST_F(FsFilesTest, ProgramFolders)
{
    const std::string data = P("data/deeper");
    ::setenv("VONDREL_DATA_DIR", data.c_str(), 1);
    std::u16string path;
    // Neither "data" nor "deeper" exists yet, so the call has to make both. EXPECT is used rather
    // than ASSERT so that a failure still reaches the unsetenv and the variable does not leak into
    // later tests of the process.
    EXPECT_EQ(fs_ReturnAppDataPathnameW(path), 0u);
    ::unsetenv("VONDREL_DATA_DIR");
    EXPECT_EQ(path, W(data + "/"));
    EXPECT_EQ(Mode(data), 0700u);

    ASSERT_EQ(fs_ReturnAppPathname(path), 0u);
    EXPECT_FALSE(path.empty());
    // Unlike the data folder's path, which comes back with a final separator, the program's path
    // has none; code that appends a name must treat the two differently.
    EXPECT_NE(path.back(), u'/');
    bool exists = false;
    EXPECT_EQ(fs_FolderExists(path, exists), 0u);
    EXPECT_TRUE(exists);
}

TEST_F(FsFilesTest, CopyMoveAndRenameNeverReplace)
{
    Write(P("a"), "A");
    Write(P("b"), "B");
    // A taken target has a different code in each operation: kFSErr_MacDuplicateName from copy,
    // kFSErr_AlreadyExists from move and kFSErr_Internal from rename. Callers that compare codes
    // depend on this difference.
    EXPECT_EQ(fs_CopyFile(WP("a"), WP("b")), kFSErr_MacDuplicateName);
    EXPECT_EQ(Read(P("b")), "B");
    EXPECT_EQ(fs_CopyFile(WP("missing"), WP("c")), kFSErr_FileNotFound);
    EXPECT_EQ(fs_CopyFile(WP("a"), WP("nofolder/c")), kFSErr_FolderNotFound);
    EXPECT_EQ(fs_CopyFile(WP("a"), WP("c")), 0u);
    EXPECT_EQ(Read(P("c")), "A");

    EXPECT_EQ(fs_MoveFile(WP("a"), WP("b"), false), kFSErr_AlreadyExists);
    MakeFolder("d");
    // An existing folder as the target is a collision too; the file is not moved into it.
    EXPECT_EQ(fs_MoveFile(WP("a"), WP("d"), false), kFSErr_AlreadyExists);
    EXPECT_EQ(Read(P("a")), "A");
    EXPECT_EQ(fs_MoveFile(WP("a"), WP("x/y/a"), false), kFSErr_FolderNotFound);
    // The same move failed just before with false as its last argument; true makes the missing
    // folders x and x/y first. The source is gone afterwards, which the next move relies on for
    // its kFSErr_FileNotFound.
    EXPECT_EQ(fs_MoveFile(WP("a"), WP("x/y/a"), true), 0u);
    EXPECT_EQ(Read(P("x/y/a")), "A");
    EXPECT_EQ(fs_MoveFile(WP("a"), WP("z"), false), kFSErr_FileNotFound);

    EXPECT_EQ(fs_Rename(WP("b"), u"c"), kFSErr_Internal);  // "c" is taken
    EXPECT_EQ(Read(P("c")), "A");
    // The new name must be a single name, not a path. The separator is reported ahead of the dots:
    // "../escaped" gives kFSErr_NameHasSeparator, and only a bare ".." gives kFSErr_NameIllegal.
    EXPECT_EQ(fs_Rename(WP("b"), u"../escaped"), kFSErr_NameHasSeparator);
    EXPECT_EQ(fs_Rename(WP("b"), u".."), kFSErr_NameIllegal);
    EXPECT_EQ(fs_Rename(WP("b"), u"sub/x"), kFSErr_NameHasSeparator);
    EXPECT_EQ(fs_Rename(WP("b"), u"e"), 0u);
    EXPECT_EQ(Read(P("e")), "B");
}

TEST_F(FsFilesTest, StreamsTravelWithCopyMoveRenameAndDelete)
{
    Write(P("f"), "data");
    WriteStream("f", kFSResourceStreamSuffix, "fork");
    WriteStream("f", kFSAfpInfoStreamSuffix, std::string(60, 'i'));

    // The copy is taken first, while "f" still has its name; the original then goes through a
    // rename and a move, so "d/moved" shows that the streams survive both in turn.
    ASSERT_EQ(fs_CopyFile(WP("f"), WP("copy")), 0u);
    ASSERT_EQ(fs_Rename(WP("f"), u"renamed"), 0u);
    MakeFolder("d");
    ASSERT_EQ(fs_MoveFile(WP("renamed"), WP("d/moved"), false), 0u);

    uint32_t high = 0, low = 0;
    for (const char* name : {"copy", "d/moved"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs_GetTotalFileSize(WP(name), high, low), 0u);
        // 4 bytes of "data" plus 4 of "fork" make 8. The 60 bytes of the AFP info stream are not
        // part of the total.
        EXPECT_EQ(low, 8u);
        EXPECT_EQ(Read(P(name) + ":AFP_AfpInfo"), "");  // no such plain file: the store has it
    }
    EXPECT_EQ(fs_GetTotalFileSize(WP("renamed"), high, low), kFSErr_MacFileNotFound);

    ASSERT_EQ(fs_DeleteFile(WP("d/moved")), 0u);
    // The store folder kept beside the files goes away with the last file in "d" that had streams.
    EXPECT_FALSE(Exists(P("d/.vdstreams")));
    // A new file of the same name starts without streams.
    Write(P("d/moved"), "new");
    EXPECT_EQ(fs_GetTotalFileSize(WP("d/moved"), high, low), 0u);
    // Only the 3 bytes of "new" count; a resource stream left over from the deleted file would
    // make it 7.
    EXPECT_EQ(low, 3u);
}

TEST_F(FsFilesTest, DeletingAReadOnlyFile)
{
    Write(P("ro"), "x");
    ASSERT_EQ(fs_SetFileReadOnly(WP("ro"), true), 0u);
    // A single delete respects the read-only state and leaves the file in place, in contrast to
    // the emptying of a folder further down.
    EXPECT_EQ(fs_DeleteFile(WP("ro")), kFSErr_FileLocked);
    EXPECT_TRUE(Exists(P("ro")));
    EXPECT_EQ(fs_DeleteFile(WP("missing")), kFSErr_FileNotFound);
    EXPECT_EQ(fs_DeleteFile(u""), kFSErr_InvalidParameter);
    EXPECT_EQ(fs_SetFileReadOnly(WP("missing"), true), kFSErr_FileNotFound);

    // Emptying a folder clears the read-only state first.
    MakeFolder("d/e");
    Write(P("d/e/ro"), "x");
    ASSERT_EQ(fs_SetFileReadOnly(WP("d/e/ro"), true), 0u);
    // Everything below "d" goes, nested folders included, but "d" itself stays.
    EXPECT_EQ(fs_DeleteFolderContents(WP("d")), 0u);
    EXPECT_FALSE(Exists(P("d/e")));
    EXPECT_TRUE(Exists(P("d")));
}

TEST_F(FsFilesTest, DeleteFolderRules)
{
    MakeFolder("only-empty/sub");
    // A folder holding nothing but empty folders gives kFSErr_Internal, whereas a file at any
    // depth, here three levels down, gives kFSErr_FolderNotEmpty. In neither case does
    // fs_DeleteFolder remove the contents; that takes fs_DeleteFolderTree.
    EXPECT_EQ(fs_DeleteFolder(WP("only-empty")), kFSErr_Internal);
    MakeFolder("deep/a/b");
    Write(P("deep/a/b/f"), "x");
    EXPECT_EQ(fs_DeleteFolder(WP("deep")), kFSErr_FolderNotEmpty);
    EXPECT_EQ(fs_DeleteFolder(WP("none")), kFSErr_FolderNotFound);
    MakeFolder("empty");
    EXPECT_EQ(fs_DeleteFolder(WP("empty/")), 0u);
    EXPECT_FALSE(Exists(P("empty")));

    EXPECT_EQ(fs_DeleteFolderTree(WP("deep")), 0u);
    EXPECT_FALSE(Exists(P("deep")));
    EXPECT_EQ(fs_DeleteFolderTree(WP("deep")), kFSErr_FolderNotFound);
    EXPECT_EQ(fs_DeleteFolderTree(u""), kFSErr_InvalidParameter);
}

TEST_F(FsFilesTest, RecursiveOperationsNeverFollowLinks)
{
    MakeFolder("outside/inner");
    Write(P("outside/keep"), "k");
    Write(P("outside/inner/keep"), "k");
    // Pruning treats a file of this name as disposable, so it would be the first thing lost if
    // fs_PruneEmptyFolders went through "tree/link".
    Write(P("outside/.HSResource"), "r");
    MakeFolder("tree/sub");
    Write(P("tree/sub/f"), "f");
    ASSERT_EQ(fs_CreateShortcut(WP("tree/link"), WP("outside"), u"description"), 0u);
    // This link leads back to the folder that contains it, so a walk that followed links would
    // keep re-entering the tree.
    ASSERT_EQ(fs_CreateShortcut(WP("tree/sub/loop"), WP("tree"), nullptr), 0u);

    uint32_t files = 0, folders = 0;
    EXPECT_EQ(fs_CountInFolder(WP("tree"), files, folders, true), 0u);
    EXPECT_EQ(files, 3u);  // sub/f and the two links
    EXPECT_EQ(folders, 1u);

    EXPECT_EQ(fs_PruneEmptyFolders(WP("tree"), nullptr, 0), 0u);
    EXPECT_TRUE(Exists(P("outside/.HSResource")));

    EXPECT_EQ(fs_DeleteFolderTree(WP("tree")), 0u);
    EXPECT_FALSE(Exists(P("tree")));
    EXPECT_EQ(Read(P("outside/keep")), "k");
    EXPECT_EQ(Read(P("outside/inner/keep")), "k");

    // A link to a folder is no folder to delete.
    ASSERT_EQ(fs_CreateShortcut(WP("link2"), WP("outside"), nullptr), 0u);
    // The tree delete refuses the link itself, and fs_DeleteFile is what removes it; the folder it
    // leads to is untouched either way.
    EXPECT_EQ(fs_DeleteFolderTree(WP("link2")), kFSErr_FolderNotFound);
    EXPECT_EQ(fs_DeleteFile(WP("link2")), 0u);
    EXPECT_TRUE(Exists(P("outside/keep")));
}

TEST_F(FsFilesTest, CountInFolder)
{
    Write(P("f1"), "");
    MakeFolder("s");
    Write(P("s/a"), "");
    Write(P("s/b"), "");
    Write(P("f2"), "");
    WriteStream("f2", kFSAfpInfoStreamSuffix, "i");  // the store is not counted
    // The counts start at 9 to show that the call sets them and does not add to what they held.
    // The expected result is f1, f2, s/a and s/b as files and "s" as the one folder.
    uint32_t files = 9, folders = 9;
    EXPECT_EQ(fs_CountInFolder(W(root_), files, folders, true), 0u);
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(fs_CountInFolder(W(root_), files, folders, false), 0u);
    EXPECT_EQ(files, 2u);
    // The narrow form has no argument for depth and counts the whole tree, hence 4 and not 2.
    EXPECT_EQ(fs_CountInFolderNarrow(root_.c_str(), files, folders), 0u);
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(fs_CountInFolder(WP("f1"), files, folders, true), kFSErr_FolderNotFound);
}

TEST_F(FsFilesTest, PruneEmptyFolders)
{
    MakeFolder("p/a/leaf");
    // A leaf with only this file counts as empty. Removing it leaves "p/a" empty in turn, so the
    // parent goes as well, while "p/b" is kept by the file "other".
    Write(P("p/a/leaf/.HSResource"), "r");
    MakeFolder("p/b/leaf");
    Write(P("p/b/leaf/other"), "o");
    MakeFolder("p/c");
    MakeFolder("p/asked");
    // The callback can veto a removal: false keeps the folder, as for "asked". It also demands
    // that the argument arrive as -5; if the sign were lost, it would refuse every folder and
    // "p/a" would still be there.
    EXPECT_EQ(fs_PruneEmptyFolders(
                  WP("p/"),
                  [](const std::u16string& folder, int64_t argument) {
                      return argument == -5 && folder.find(u"asked") == std::u16string::npos;
                  },
                  -5),
              0u);
    EXPECT_FALSE(Exists(P("p/a")));
    EXPECT_TRUE(Exists(P("p/b/leaf/other")));
    EXPECT_FALSE(Exists(P("p/c")));
    EXPECT_TRUE(Exists(P("p/asked")));
    EXPECT_TRUE(Exists(P("p")));
}

TEST_F(FsFilesTest, MoveOrCopyIntoNumberedFolder)
{
    MakeFolder("dest");
    Write(P("dest/a.txt"), "old");
    Write(P("a.txt"), "new");
    std::u16string folder = WP("dest");
    bool retried = false;
    // The folder argument is both input and output. As "a.txt" is taken, a folder "a.txt 1" is
    // made inside "dest" and the file goes there under its own name; the path comes back with a
    // final separator. This is why the test sets the variable again before each further call.
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("a.txt"), folder, u"a.txt", retried, false, false), 0u);
    EXPECT_TRUE(retried);
    EXPECT_EQ(folder, WP("dest/a.txt 1/"));
    EXPECT_EQ(Read(P("dest/a.txt 1/a.txt")), "new");
    EXPECT_EQ(Read(P("dest/a.txt")), "old");

    // Copy keeps the source; overwrite replaces the target.
    Write(P("b.txt"), "b");
    folder = WP("dest/");
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("b.txt"), folder, u"a.txt", retried, true, true), 0u);
    EXPECT_EQ(Read(P("dest/a.txt")), "b");
    EXPECT_EQ(Read(P("b.txt")), "b");
    EXPECT_EQ(folder, WP("dest/"));

    // A name from a peer never leaves the folder.
    folder = WP("dest");
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("b.txt"), folder, u"../b.txt", retried, false, false), kFSErr_NameHasSeparator);
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("b.txt"), folder, u"..", retried, false, false), kFSErr_NameIllegal);
    EXPECT_TRUE(Exists(P("b.txt")));
}

TEST_F(FsFilesTest, NumberedFoldersStopBelow32000)
{
    MakeFolder("dest");
    Write(P("dest/a"), "old");
    // Every name "a 1" to "a 31999" is taken. Folders at the ends and in the
    // middle show that an existing folder is never reused; the names between
    // are hard links to one file, which take a name as surely as a folder
    // does and cost a fraction of one to make and remove.
    Write(P("taken"), "");
    for (int n = 1; n < 32000; ++n) {
        const std::string name = P("dest/a " + std::to_string(n));
        // Numbers 1, 2, 16000, 31998 and 31999 become folders, and the other 31994 become links.
        if (n <= 2 || n == 16000 || n >= 31998)
            ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        else
            ASSERT_EQ(::link(P("taken").c_str(), name.c_str()), 0) << name;
    }
    Write(P("a"), "new");
    std::u16string folder = WP("dest");
    bool retried = false;
    // With the numbers used up, the call gives up before moving anything: the source is still
    // readable, and 32000 is not tried.
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("a"), folder, u"a", retried, false, false), kFSErr_NoUniqueFolder);
    EXPECT_EQ(Read(P("a")), "new");
    EXPECT_FALSE(Exists(P("dest/a 32000")));
}

TEST_F(FsFilesTest, MoveOrCopyMakesTheFolderChain)
{
    Write(P("f"), "f");
    MakeFolder("x");
    Write(P("x/y"), "a file in the way");
    std::u16string folder = WP("x/y/z");
    bool retried = false;
    // The file "y" blocks the chain in the middle, so that level alone gets a number: "y 1" is
    // made beside it and "z" is made inside, giving "x/y 1/z/".
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("f"), folder, u"f", retried, false, false), 0u);
    EXPECT_TRUE(retried);
    EXPECT_EQ(folder, WP("x/y 1/z/"));
    EXPECT_EQ(Read(P("x/y 1/z/f")), "f");
    EXPECT_EQ(Read(P("x/y")), "a file in the way");

    folder = WP("x");
    EXPECT_EQ(fs_MoveOrCopyLongPath(WP("missing"), folder, u"g", retried, false, false), kFSErr_MacFileNotFound);
}

TEST_F(FsFilesTest, Shortcuts)
{
    MakeFolder("target");
    ASSERT_EQ(fs_CreateShortcut(WP("l1"), WP("target"), nullptr), 0u);
    ASSERT_EQ(fs_CreateShortcut(WP("l2"), WP("l1"), nullptr), 0u);
    EXPECT_TRUE(fs_IsShortcutPath(WP("l2")));
    EXPECT_FALSE(fs_IsShortcutPath(WP("target")));
    std::u16string path, name;
    bool isFolder = false;
    // Both links are followed, l2 to l1 to "target", and the name returned is that of the final
    // target, not of a link on the way.
    EXPECT_EQ(fs_ResolveShortcut(WP("l2"), path, name, isFolder), 0u);
    EXPECT_EQ(path, WP("target"));
    EXPECT_EQ(name, u"target");
    EXPECT_TRUE(isFolder);

    // A shortcut may be made before its target exists, which also lets the loop below be built one
    // half at a time. A broken link, a loop and a path that is no shortcut all resolve to the same
    // code, so the code cannot tell them apart.
    ASSERT_EQ(fs_CreateShortcut(WP("broken"), WP("nothing"), nullptr), 0u);
    EXPECT_EQ(fs_ResolveShortcut(WP("broken"), path, name, isFolder), kFSErr_MacFileNotFound);
    ASSERT_EQ(fs_CreateShortcut(WP("loop1"), WP("loop2"), nullptr), 0u);
    ASSERT_EQ(fs_CreateShortcut(WP("loop2"), WP("loop1"), nullptr), 0u);
    EXPECT_EQ(fs_ResolveShortcut(WP("loop1"), path, name, isFolder), kFSErr_MacFileNotFound);
    EXPECT_EQ(fs_ResolveShortcut(WP("target"), path, name, isFolder), kFSErr_MacFileNotFound);
}

TEST_F(FsFilesTest, WriteTestAndDates)
{
    // This runs while the folder is still empty, so the listing that follows proves that the write
    // test leaves no file behind.
    EXPECT_EQ(fs_TestFolderWriteAccess(W(root_)), 0u);
    std::vector<plat::FolderEntry> entries;
    ASSERT_EQ(plat::ListFolder(root_, entries), 0u);
    EXPECT_TRUE(entries.empty());
    // A missing folder is reported as access denied here, not as folder not found.
    EXPECT_EQ(fs_TestFolderWriteAccess(WP("missing")), kFSErr_MacAccessDenied);
    EXPECT_EQ(fs_TestFolderWriteAccess(u""), kFSErr_InvalidParameter);

    Write(P("f"), "x");
    ASSERT_EQ(plat::SetModificationTime(P("f"), {1'000'000'000, 0}), 0u);
    uint32_t seconds = 0, count = 0;
    EXPECT_EQ(fs_LastModificationDateInTree(W(root_), seconds, count), 0u);
    // Dates are given in seconds since 1904, so the offset is added to the Unix time set above.
    // Writing "f" has just given the root folder a much newer date; getting the file's date back
    // shows that the root's own is not counted.
    EXPECT_EQ(seconds, 1'000'000'000u + kFSSeconds1904To1970);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fs_LastModificationDate(WP("f"), seconds), 0u);
    EXPECT_EQ(fs_LastModificationDate(WP("none"), seconds), kFSErr_FileNotFound);
}

TEST_F(FsFilesTest, ShellOperations)
{
    MakeFolder("src/sub");
    Write(P("src/sub/f"), "f");
    MakeFolder("dst");
    EXPECT_EQ(fs_ShellCopy(WP("src"), WP("dst")), 0u);
    EXPECT_EQ(Read(P("dst/src/sub/f")), "f");
    // "dst/src" exists from the first copy, so the second lands beside it as "src (2)" instead of
    // merging or failing.
    EXPECT_EQ(fs_ShellFileOperationW(kFSShellCopy, WP("src"), WP("dst"), 0), 0);  // renamed on collision
    EXPECT_EQ(Read(P("dst/src (2)/sub/f")), "f");
    EXPECT_EQ(fs_ShellFileOperationW(kFSShellDelete, WP("dst"), nullptr, 0), 0);
    EXPECT_FALSE(Exists(P("dst")));
    EXPECT_EQ(fs_ShellFileOperationA(kFSShellRename, P("src").c_str(), P("moved").c_str()), 0);
    EXPECT_TRUE(Exists(P("moved/sub/f")));
}

TEST_F(FsFilesTest, ShellDeleteOfALinkLeavesItsTargetAlone)
{
    MakeFolder("outside");
    Write(P("outside/kept"), "kept");
    // The target is made read-only on purpose. Deleting a read-only file involves overriding that
    // state, and if this were done through the link, the target's mode would change; the check for
    // 0400 at the end would show it.
    ASSERT_EQ(::chmod(P("outside/kept").c_str(), 0400), 0);
    MakeFolder("tree");
    ASSERT_EQ(::symlink(P("outside/kept").c_str(), P("tree/link").c_str()), 0);
    EXPECT_EQ(fs_ShellFileOperationW(kFSShellDelete, WP("tree/link"), nullptr, 0), 0);
    EXPECT_FALSE(Exists(P("tree/link")));
    EXPECT_EQ(Read(P("outside/kept")), "kept");
    EXPECT_EQ(Mode(P("outside/kept")), 0400u);

    // A read-only file of its own is deleted, as the shell does.
    Write(P("tree/ro"), "r");
    ASSERT_EQ(::chmod(P("tree/ro").c_str(), 0400), 0);
    // Here the shell delete differs from fs_DeleteFile, which answers kFSErr_FileLocked for a
    // read-only file.
    EXPECT_EQ(fs_ShellFileOperationW(kFSShellDelete, WP("tree/ro"), nullptr, 0), 0);
    EXPECT_FALSE(Exists(P("tree/ro")));
}

}  // namespace
