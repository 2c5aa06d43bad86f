// The roads the contact store, the connection methods, the transfer engine,
// the security set-up and the assistant take through the file layer: several
// calls chained the way those callers chain them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "filesystem/fs_volumes.h"
#include "filesystem/fs_walk.h"
#include "support/temp_folder.h"
#include "platform/win32/win32_files.h"
#include "runtime/file_record_services.h"

using namespace fscore_test;

namespace {

class FsCallerRoadsTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs_Init();
    }
};

// A certificate finder: every visible file that is not a shortcut, through
// folder shortcuts too, by full path.
class CertFinderNode : public IFSNode {
public:
    CertFinderNode(std::unique_ptr<IFSObject> object, std::vector<std::string>& found)
        : IFSNode(std::move(object)), mFound(found)
    {
    }
    uint32_t visitFolder(IFSFolder&) override { return 0; }
    uint32_t visitFolderAlias(IFSFolderAlias& alias) override
    {
        alias.GetTarget();
        return 0;
    }
    uint32_t visitFile(IFSFile& file) override
    {
        if (file.IsHidden()) return 0;
        const std::u16string path = file.GetFullPath();
        if (!fs_IsShortcutPath(path)) mFound.push_back(N(path));
        return 0;
    }
    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override
    {
        return std::make_unique<CertFinderNode>(std::move(child), mFound);
    }

private:
    std::vector<std::string>& mFound;
};

// The certificate folders are named with their trailing separator; the
// finders split them with fs_ParentPath and NameFromPath (which keeps the
// separator in the name) and walk a WINFolder made without shortcut target.
TEST_F(FsCallerRoadsTest, CertificateFolderWalkFromAFolderPathWithItsSeparator)
{
    ASSERT_EQ(::mkdir(P("rootCAs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("rootCAs/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0700), 0);
    Write(P("rootCAs/a.0"), "a");
    Write(P("rootCAs/.hidden.0"), "h");
    Write(P("rootCAs/sub/b.0"), "b");
    Write(P("elsewhere/c.0"), "c");
    ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("rootCAs/linked").c_str()), 0);
    ASSERT_EQ(::symlink(P("rootCAs/a.0").c_str(), P("rootCAs/short.0").c_str()), 0);

    const std::u16string folder = WP("rootCAs/");
    std::u16string parent, name;
    ASSERT_EQ(fs_ParentPath(folder, parent), 0u);
    ASSERT_EQ(NameFromPath(folder, name), 0u);
    std::vector<std::string> found;
    auto root = std::make_unique<CertFinderNode>(std::make_unique<WINFolder>(name, parent, nullptr), found);
    ASSERT_EQ(WalkTree(std::move(root), true, true), 0u);

    std::sort(found.begin(), found.end());
    // A file reached through a folder shortcut is named by its target's path.
    const std::vector<std::string> expected = {P("elsewhere/c.0"), P("rootCAs/a.0"), P("rootCAs/sub/b.0")};
    EXPECT_EQ(found, expected);
}

// The receive side: folder chain made from a path with its separator, the
// ".download" file renamed to its final name in its folder.
TEST_F(FsCallerRoadsTest, ReceiveFolderChainAndFinalRename)
{
    std::u16string local = WP("dl/a/b/");
    bool created = false;
    ASSERT_EQ(fs_FolderExistsOrCreate(local, created), 0u);
    EXPECT_TRUE(created);
    ASSERT_EQ(fs_FolderExistsOrCreate(local, created), 0u);
    EXPECT_FALSE(created);

    const std::u16string download = local + u"x.txt.download";
    Write(N(download), "data");
    bool exists = false;
    ASSERT_EQ(fs_FileExists(download, exists), 0u);
    EXPECT_TRUE(exists);
    std::u16string parent;
    ASSERT_EQ(fs_ParentPath(download, parent), 0u);
    EXPECT_EQ(parent, local);
    EXPECT_EQ(fs_DeleteFile(parent + u"x.txt"), kFSErr_FileNotFound);  // nothing there: ignored by the caller
    ASSERT_EQ(fs_Rename(download, u"x.txt"), 0u);
    EXPECT_EQ(Read(P("dl/a/b/x.txt")), "data");

    uint32_t high = 0, low = 0, sector = 0;
    EXPECT_EQ(fs_GetDiskFreeSpace(local, high, low), 0u);
    EXPECT_TRUE(high != 0 || low != 0);
    EXPECT_EQ(fs_GetDiskSectorSizeW(local, sector), 0u);
    EXPECT_GT(sector, 0u);
}

// The transfer engine reads a file's sizes through a handle opened for no
// access, and the Finder area piece by piece.
TEST_F(FsCallerRoadsTest, HandleSizeAndFinderAreaPieces)
{
    Write(P("f.bin"), std::string(1234, 'x'));
    uint32_t error = 0;
    FSHandle handle = fs_CreateFileW(WP("f.bin"), 0, 3, nullptr, kFSOpenExisting, 0, nullptr, &error);
    ASSERT_EQ(error, 0u);
    uint64_t size = 0;
    EXPECT_EQ(fs_GetHandleFileSize(handle, size), 0);
    EXPECT_EQ(size, 1234u);

    const auto afp = fs_MakeAfpInfo(0x54455854, 0x74747874, 0x0100);
    plat::FileHandle stream;
    ASSERT_EQ(stream.Open(P("f.bin") + ":AFP_AfpInfo", plat::Access::Write, plat::Disposition::CreateAlways), 0u);
    std::size_t written = 0;
    ASSERT_EQ(stream.Write(afp.data(), afp.size(), written), 0u);
    ASSERT_EQ(stream.Close(), 0u);
    FinderArea area;
    EXPECT_EQ(fs_GetTypeAndCreator(WP("f.bin"), area), 0u);
    EXPECT_EQ(fs_GetFinderFlags(WP("f.bin"), area), 0u);
    EXPECT_EQ(area.type, 0x54455854u);
    EXPECT_EQ(area.creator, 0x74747874u);
    EXPECT_EQ(area.flags, 0x0100u);

    FinderArea untouched{1, 2, 3};
    EXPECT_EQ(fs_GetSidecarTypeAndCreator(WP("f.bin"), untouched), 0u);
    EXPECT_EQ(untouched.type, 1u);
    EXPECT_EQ(untouched.creator, 2u);
}

// The receiver gives a new file the sender's creation date and checks it
// again when it resumes a partial file: the date must read back as given,
// and stay with the file when it is renamed, copied or moved, but not
// outlive it.
TEST_F(FsCallerRoadsTest, CreationDateGivenToAFileReadsBackAndTravels)
{
    const std::timespec created{978307200, 0};    // 2001-01-01 UTC
    const std::timespec modified{1009843200, 0};  // 2002-01-01 UTC
    const uint32_t created1904 = 978307200u + kFSSeconds1904To1970;
    const uint32_t modified1904 = 1009843200u + kFSSeconds1904To1970;
    Write(P("x.txt.download"), "partial");
    ASSERT_EQ(plat::SetCreationTime(P("x.txt.download"), created), 0u);
    ASSERT_EQ(plat::SetModificationTime(P("x.txt.download"), modified), 0u);

    auto datesOf = [](const std::u16string& path, uint32_t& c, uint32_t& m) {
        uint64_t total = 0;
        uint32_t creator = 0, type = 0;
        return fs_GetFileInformation(path, total, creator, type, &c, &m, false);
    };
    uint32_t c = 0, m = 0;
    ASSERT_EQ(datesOf(WP("x.txt.download"), c, m), 0u);
    EXPECT_EQ(c, created1904);
    EXPECT_EQ(m, modified1904);

    ASSERT_EQ(fs_Rename(WP("x.txt.download"), u"x.txt"), 0u);
    ASSERT_EQ(datesOf(WP("x.txt"), c, m), 0u);
    EXPECT_EQ(c, created1904);
    ASSERT_EQ(fs_CopyFile(WP("x.txt"), WP("copy.txt")), 0u);
    ASSERT_EQ(datesOf(WP("copy.txt"), c, m), 0u);
    EXPECT_EQ(c, created1904);

    ASSERT_EQ(fs_DeleteFile(WP("x.txt")), 0u);
    Write(P("x.txt"), "new");
    ASSERT_EQ(datesOf(WP("x.txt"), c, m), 0u);
    EXPECT_NE(c, created1904);  // a new file of the old name has its own date

    ASSERT_EQ(::mkdir(P("folder").c_str(), 0700), 0);
    EXPECT_EQ(plat::SetCreationTime(P("folder"), created), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::SetCreationTime(P("missing"), created), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(P("missing")));
    std::vector<std::u16string> names;
    EXPECT_EQ(fs_NamesBelowFolder(u"x.txt:VD_CreationTime", u'/', names), kFSErr_NameIllegal);
}

// The security set-up: a key file that is not there is told apart from a
// failure, and the codes it raises itself have their texts.
TEST_F(FsCallerRoadsTest, SecuritySetUpCodesAndTexts)
{
    const uint32_t missing = fs_DeleteFile(WP("no-such.key"));
    EXPECT_TRUE(missing == kFSErr_FileNotFound || missing == kFSErr_MacFileNotFound);
    char text[256];
    fs_RequestErrorString(0x3FFDA, text);
    EXPECT_STREQ(text, "File not open.");
    fs_RequestErrorString(0x30003, text);
    EXPECT_STREQ(text, "The password of the private key file was not given.");
    EXPECT_EQ(fs_DeleteFolderTree(u""), kFSErr_InvalidParameter);
    EXPECT_EQ(fs_DeleteFolderTree(WP("no-such-folder/")), kFSErr_FolderNotFound);
}

// The assistant's download list: the page's '/' paths become colon paths,
// are made legal component by component (kind 3, flags 8), and the result's
// names are made below the download folder held, as a receive makes a
// file's folders.
TEST_F(FsCallerRoadsTest, PageDownloadPathsBecomeLegalAndStayBelow)
{
    ASSERT_EQ(::mkdir(P("downloads").c_str(), 0700), 0);
    plat::HeldStart start;
    fs_RefusedLink refused;
    ASSERT_EQ(fs_HoldReceiveStart(WP("downloads"), start, refused), 0u);
    // A name made legal that still begins with '.' is hidden: no receive
    // makes it.
    const struct {
        const char16_t* page;
        const char16_t* sanitized;
        uint32_t judged;
        const char16_t* made;  // below the download folder, when judged 0
    } cases[] = {
        {u"a/b:c/d.txt", u"a:b\uf022c:d.txt:", 0, u"a/b\uf022c/d.txt"},
        {u"../../etc/passwd", u".\uf029:.\uf029:etc:passwd:", kFSErr_ReachesHidden, u""},
        {u"/abs/x", u"", 0, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.page));
        std::u16string path = c.page;
        fs_SwapChars(path, u'/', u':');
        ASSERT_EQ(fs_SanitizeColonPath(path, 3, 8), 0u);
        EXPECT_EQ(path, c.sanitized);
        if (path.empty()) continue;
        std::vector<std::u16string> names;
        ASSERT_EQ(fs_NamesBelowFolder(path, u':', names), c.judged);
        if (c.judged == 0) {
            plat::HeldFolder held;
            ASSERT_EQ(fs_HoldBelowStart(start, names, held), 0u);
            EXPECT_TRUE(held.IsAt(P("downloads/") + N(c.made)));
        }
    }
}

// The receive side checks a peer's file name against the local separator
// and, when only the separator is wrong, makes it legal with flag 0x10
// (decoding private-use characters): what comes out is one name that never
// holds the separator, so the file stays in its folder.
TEST_F(FsCallerRoadsTest, ReceivedNamesMadeLegalHoldNoSeparator)
{
    const char16_t sep = fs_NativeSeparator();
    for (const std::u16string received : {u"../../x", u"a/b", u"..\uf022x", u"sub\uf022..\uf022y"}) {
        SCOPED_TRACE(N(received));
        std::u16string name = received;
        uint32_t verdict = fs_ValidateName(name, 3, 0, 0, sep);
        if (verdict == kFSErr_NameHasSeparator) verdict = fs_SanitizeName(name, 3, 0x10, 0);
        ASSERT_EQ(verdict, 0u);
        EXPECT_EQ(name.find(sep), std::u16string::npos);
        // One name in the folder, or none: a name beginning with '.' is
        // hidden, and no receive makes it.
        std::vector<std::u16string> names;
        const uint32_t e = fs_NamesBelowFolder(name, sep, names);
        if (fs_IsHiddenName(name)) {
            EXPECT_EQ(e, kFSErr_ReachesHidden);
            continue;
        }
        ASSERT_EQ(e, 0u);
        EXPECT_EQ(names, std::vector<std::u16string>{name});
    }
}

// An upload: the file record of a local file, with the relative path given
// or none.
TEST_F(FsCallerRoadsTest, FileRecordForAnUpload)
{
    Write(P("up.txt"), "12345");
    fpb record{};
    ASSERT_EQ(fs_FPBFromPath(WP("up.txt"), 7, record, u"sub", 1, 1), 0u);
    EXPECT_EQ(std::u16string(record.name), u"up.txt");
    EXPECT_EQ(std::u16string(record.path), W(root_ + "/"));
    EXPECT_EQ(std::u16string(record.relative_path), u"sub/");
    EXPECT_EQ(record.client_id, 7u);
    EXPECT_EQ(record.file_size, 5u);
    EXPECT_EQ(record.file_type, kFSUnknownFourCC);

    fpb none{};
    ASSERT_EQ(fs_FPBFromPath(WP("up.txt"), 7, none, nullptr, 1, 1), 0u);
    EXPECT_EQ(std::u16string(none.relative_path), u"");
    fpb gone{};
    EXPECT_EQ(fs_FPBFromPath(WP("gone.txt"), 7, gone, nullptr, 1, 1), kFSErr_FileNotFound);
}

// The contact store checks contact names as kind 4 with no flags against the
// layer's own separator, which it also binds as text.
TEST_F(FsCallerRoadsTest, ContactNamesAgainstTheLayersSeparator)
{
    const char16_t sep = fs_NativeSeparator();
    EXPECT_EQ(std::string(1, fs_NativeSeparatorNarrow()), N(fs_NativeSeparatorString()));
    EXPECT_EQ(fs_ValidateName(u"Bob Smith.", 4, 0, 100, sep), 0u);
    EXPECT_EQ(fs_ValidateName(u"", 4, 0, 100, sep), kFSErr_NameEmpty);
    EXPECT_EQ(fs_ValidateName(std::u16string(100, u'x'), 4, 0, 100, sep), kFSErr_NameTooLong);
    EXPECT_EQ(fs_ValidateName(std::u16string(500, u'x'), 4, 0, 0, sep), 0u);
    EXPECT_EQ(fs_ValidateName(u"a/b", 4, 0, 100, sep), kFSErr_NameHasSeparator);
    for (const char16_t c : std::u16string(u"<>:\"*?|\\\r"))
        EXPECT_EQ(fs_ValidateName(std::u16string(u"a") + c, 4, 0, 100, sep), kFSErr_NameIllegal) << int(c);
}

}  // namespace
