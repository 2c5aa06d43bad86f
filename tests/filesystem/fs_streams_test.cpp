// Finder information, resource forks, sidecars and file records on real files.
#include "filesystem/fs_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "filesystem/fs_files.h"
#include "support/identity_parts.h"
#include "support/temp_folder.h"
#include "platform/win32/win32_files.h"
#include "runtime/file_record_services.h"

namespace {

using namespace fscore_test;

class FsStreamsTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs_Init();
    }
    void WriteBytes(const std::string& nativePath, const void* bytes, std::size_t size)
    {
        plat::FileHandle h;
        ASSERT_EQ(h.Open(nativePath, plat::Access::Write, plat::Disposition::CreateAlways), 0u);
        std::size_t written = 0;
        ASSERT_EQ(h.Write(bytes, size, written), 0u);
    }
    void WriteAfpInfo(const std::string& relative, std::size_t length)
    {
        const auto record = fs_MakeAfpInfo(0x54455854, 0x74747874, 0x0100);  // 'TEXT', 'ttxt'
        WriteBytes(P(relative) + ":AFP_AfpInfo", record.data(), length);
    }
    // A look at the file `path` leads to, made on the open file itself.
    static plat::PickedLook LookAtOpen(const std::string& path)
    {
        plat::FileHandle h;
        plat::PickedLook look;
        EXPECT_EQ(h.Open(path, plat::Access::Read, plat::Disposition::OpenExisting), 0u) << path;
        EXPECT_EQ(h.Look(look), 0u) << path;
        return look;
    }
};

TEST_F(FsStreamsTest, AfpInfoLayout)
{
    const auto r = fs_MakeAfpInfo(0x54455854, 0x74747874, 0x0100);
    const uint8_t head[] = {'A', 'F', 'P', 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(r.data(), head, sizeof head), 0);
    const uint8_t finder[] = {'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0x01, 0x00};
    EXPECT_EQ(std::memcmp(&r[16], finder, sizeof finder), 0);
    for (std::size_t i = 26; i < r.size(); ++i)
        EXPECT_EQ(r[i], 0) << i;
}

TEST_F(FsStreamsTest, FinderInformationByStreamLength)
{
    struct Case {
        std::size_t length;
        uint32_t typeResult;
        uint32_t type;
        uint16_t flags;
    };
    const Case cases[] = {
        {60, 0, 0x54455854, 0x0100},
        {26, 0, 0x54455854, 0x0100},
        {24, 0, 0x54455854, 0},
        {20, kFSErr_Internal, kFSUnknownFourCC, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name = "f" + std::to_string(c.length);
        Write(P(name), "");
        WriteAfpInfo(name, c.length);
        FinderArea area;
        EXPECT_EQ(fs_GetTypeAndCreator(WP(name), area), c.typeResult);
        EXPECT_EQ(area.type, c.type);
        EXPECT_EQ(fs_GetFinderFlags(WP(name), area), 0u);
        EXPECT_EQ(area.flags, c.flags);
    }
    Write(P("plain"), "");
    uint32_t type = 0, creator = 0;
    EXPECT_EQ(fs_GetTypeAndCreator(WP("plain"), type, creator), kFSErr_Internal);
    EXPECT_EQ(type, kFSUnknownFourCC);
    EXPECT_EQ(creator, kFSUnknownFourCC);
    // Without the stream, the extension table gives what it knows.
    Write(P("photo.tif"), "");
    EXPECT_EQ(fs_GetTypeAndCreator(WP("photo.tif"), type, creator), 0u);
    EXPECT_EQ(type, 0x54494646u);
    EXPECT_EQ(creator, 0u);
}

TEST_F(FsStreamsTest, FileInformationWithResourceFork)
{
    Write(P("f"), std::string(100, 'd'));
    WriteBytes(P("f") + ":AFP_Resource", std::string(28, 'r').data(), 28);
    WriteAfpInfo("f", 60);
    ASSERT_EQ(plat::SetModificationTime(P("f"), {1'000'000'000, 0}), 0u);

    uint64_t total = 0, data = 0, fork = 0;
    uint32_t creator = 0, type = 0, created = 0, modified = 0;
    ASSERT_EQ(fs_GetFileInformation(WP("f"), total, creator, type, &created, &modified, false, &data, &fork), 0u);
    EXPECT_EQ(total, 128u);
    EXPECT_EQ(data, 100u);
    EXPECT_EQ(fork, 28u);
    EXPECT_EQ(type, 0x54455854u);
    EXPECT_EQ(creator, 0x74747874u);
    EXPECT_EQ(modified, 1'000'000'000u + kFSSeconds1904To1970);
    EXPECT_GT(created, 0u);

    uint32_t high = 1, low = 1;
    EXPECT_EQ(fs_GetTotalFileSize(WP("f"), high, low), 0u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 128u);

    EXPECT_EQ(fs_GetFileInformation(WP("missing"), total, creator, type, nullptr, nullptr, true), kFSErr_FileNotFound);
    // What exists but is no file says so, not that it is missing.
    EXPECT_EQ(fs_GetFileInformation(W(root_), total, creator, type, nullptr, nullptr, true), kFSErr_NotAFile);
    ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
    EXPECT_EQ(fs_GetFileInformation(WP("pipe"), total, creator, type, nullptr, nullptr, true), kFSErr_NotAFile);
    EXPECT_EQ(fs_GetFileInformation(u"/dev/null", total, creator, type, nullptr, nullptr, true), kFSErr_NotAFile);
    EXPECT_EQ(fs_GetFileInformation(u"/dev/zero", total, creator, type, nullptr, nullptr, true), kFSErr_NotAFile);
    EXPECT_EQ(fs_GetFileInformation(nullptr, total, creator, type, nullptr, nullptr, true), kFSErr_InvalidParameter);
}

TEST_F(FsStreamsTest, SidecarHeader)
{
    const auto h = fs_MakeSidecarHeader(3029529600u, 0x54455854, 0x74747874);
    ASSERT_EQ(h.size(), 62u);
    const uint8_t magic[] = {0x03, 0x68, 0x10, 0x93, 0, 0, 0, 0, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(h.data(), magic, sizeof magic), 0);
    const uint8_t date[] = {0x38, 0x6D, 0x43, 0x80};
    EXPECT_EQ(std::memcmp(&h[24], date, sizeof date), 0);
    EXPECT_EQ(std::memcmp(&h[32], "TEXTttxt", 8), 0);

    ASSERT_EQ(fs_FolderExistsOrCreate(WP(".rsrc")), 0u);
    Write(P("doc"), "");
    WriteBytes(P(".rsrc/doc"), h.data(), h.size());
    FinderArea area;
    EXPECT_EQ(fs_GetSidecarTypeAndCreator(WP("doc"), area), 0u);
    EXPECT_EQ(area.type, 0x54455854u);
    EXPECT_EQ(area.creator, 0x74747874u);

    uint32_t type = 7, creator = 8;
    (void)fs_GetSidecarTypeAndCreator(WP("nosidecar"), type, creator);  // what matters is what it leaves
    EXPECT_EQ(type, 7u);  // untouched
    EXPECT_EQ(creator, 8u);
}

TEST_F(FsStreamsTest, FileRecordAbove4GiB)
{
    struct Case {
        uint64_t size;
        uint32_t size32;
    };
    for (const Case c : {Case{5'000'000'000ull, 0xFFFFFFFFu}, Case{4'294'967'295ull, 0xFFFFFFFFu},
                         Case{4'294'967'296ull, 0xFFFFFFFFu}, Case{12, 12}}) {
        SCOPED_TRACE(c.size);
        plat::FileHandle h;
        ASSERT_EQ(h.Open(P("big"), plat::Access::Write, plat::Disposition::CreateAlways), 0u);
        ASSERT_EQ(h.SetSize(c.size), 0u);  // sparse
        ASSERT_EQ(h.Close(), 0u);

        fpb record{};
        ASSERT_EQ(fs_FPBFromPath(WP("big"), 77, record, u"sub/dir", 1, 1), 0u);
        EXPECT_EQ(record.file_size, c.size);
        EXPECT_EQ(record.file_size32, c.size32);
        EXPECT_EQ(record.client_id, 77u);
        EXPECT_EQ(record.file_status, 100u);
        EXPECT_EQ(std::u16string(record.name), u"big");
        EXPECT_EQ(std::u16string(record.path), W(root_ + "/"));
        EXPECT_EQ(std::u16string(record.relative_path), u"sub/dir/");
        EXPECT_EQ(record.file_type, kFSUnknownFourCC);
        EXPECT_EQ(record.date_submitted, record.time_stamp);

        uint32_t high = 0, low = 0;
        ASSERT_EQ(fs_GetTotalFileSize(WP("big"), high, low), 0u);
        EXPECT_EQ((uint64_t{high} << 32) | low, c.size);
    }
    fpb record{};
    EXPECT_EQ(fs_FPBFromPath(WP("none"), 1, record, nullptr, true), kFSErr_FileNotFound);
    EXPECT_EQ(std::u16string(record.relative_path), u"");
}

// A file picked through a link that someone else could have put on its way
// is not noted, and nothing is read through that link: another user's link
// at the picked name, the user's own link in a folder that others may
// change (0777, no sticky bit: anyone may rename an entry there) or below
// one, and a grandparent folder exchanged for the user's own link there.
// The refusal names the link, its owner and, for the user's own, the folder
// that others may change. The user's own link on a way that only the user
// and root may change is followed: the file it leads to is noted.
TEST_F(FsStreamsTest, APickedFileReachedThroughALinkSomeoneElseCouldHavePutThereIsNotNoted)
{
    const std::string secret = "the user's private key, 0600";
    for (const char* folder : {"private", "private/g", "private/g/sub", "mine", "team", "team/mine"})
        ASSERT_EQ(::mkdir(P(folder).c_str(), 0700), 0) << folder;
    ASSERT_EQ(::chmod(P("team").c_str(), 0777), 0);
    for (const char* file : {"private/id_ed25519", "private/g/sub/pick.txt"}) {
        Write(P(file), secret);
        ASSERT_EQ(::chmod(P(file).c_str(), 0600), 0);
    }
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::string picked;  // the path picked
        std::string link;    // the link not followed
        uint32_t owner;
        bool othersMayChange;  // the refusal names the team folder
    };
    const uint32_t me = ::geteuid();
    const Case cases[] = {
        {"another user's link at the picked name", P("mine/pick.txt"), P("mine/pick.txt"), 65534, false},
        {"the user's own link at the picked name in a team folder", P("team/pick.txt"), P("team/pick.txt"), me, true},
        {"the user's own link in a folder of the user's below a team folder", P("team/mine/pick.txt"),
         P("team/mine/pick.txt"), me, true},
        {"a grandparent folder exchanged for the user's own link in a team folder", P("team/g/sub/pick.txt"),
         P("team/g"), me, true},
    };
    ASSERT_EQ(::symlink(P("private/id_ed25519").c_str(), P("mine/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink(P("private/id_ed25519").c_str(), P("team/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink(P("private/id_ed25519").c_str(), P("team/mine/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink(P("private/g").c_str(), P("team/g").c_str()), 0);
    bool skipped = false;
    if (root) {
        ASSERT_EQ(::lchown(P("mine/pick.txt").c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != me && !root) {
            skipped = true;  // a link of another user's needs root to be made
            continue;
        }
        PickedIdentity picked{};
        fs_RefusedLink refused;
        EXPECT_EQ(fs_NotePickedFile(W(c.picked), picked, &refused), kFSErr_MacAccessDenied);
        EXPECT_EQ(picked.flags, 0) << "nothing noted";
        EXPECT_EQ(N(refused.link), c.link);
        EXPECT_EQ(refused.owner, c.owner);
        const std::string others = N(refused.othersMayChange);
        if (c.othersMayChange)
            EXPECT_EQ(others.rfind(P("team") + " ", 0), 0u) << others;
        else
            EXPECT_EQ(others, "");
        // A record of it reads nothing through the link.
        fpb record{};
        fs_RefusedLink told;
        EXPECT_EQ(fs_FPBFromPath(W(c.picked), 3, record, nullptr, true, &told), kFSErr_MacAccessDenied);
        EXPECT_EQ(N(told.link), c.link);
        EXPECT_EQ(record.picked_file.flags, 0);
        EXPECT_EQ(record.file_size, 0u);
    }

    // The user's own link on the user's own way is followed.
    ASSERT_EQ(::symlink(P("private/id_ed25519").c_str(), P("mine/own-link").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(P("private/id_ed25519").c_str(), &st), 0);
    PickedIdentity picked{};
    fs_RefusedLink refused;
    ASSERT_EQ(fs_NotePickedFile(WP("mine/own-link"), picked, &refused), 0u);
    EXPECT_NE(picked.flags & kPickedNoted, 0);
    EXPECT_EQ(picked.device, st.st_dev);
    EXPECT_EQ(picked.inode, st.st_ino);
    EXPECT_TRUE(refused.link.empty());
    if (skipped) GTEST_SKIP() << "another user's link needs root to be made (lchown); the other cases passed";
}

// A record made from a path notes the file the path leads to (a link
// followed) and nothing else: not a folder, not a path that leads nowhere.
// Another file is not that file, also one put at its name since, nor one
// made later under its inode number: fs_IsPickedFile compares the device and
// inode number always, and the birth time and generation number wherever
// both sides know them.
TEST_F(FsStreamsTest, AFileRecordNotesTheFileItsPathLeadsToAndNoOtherFileIsIt)
{
    Write(P("picked"), "picked bytes");
    ASSERT_EQ(::symlink(P("picked").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(fs_FolderExistsOrCreate(WP("folder")), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(P("picked").c_str(), &st), 0);
    const auto identityOf = [](const std::string& path) { return LookAtOpen(path); };
    for (const char* path : {"picked", "link"}) {
        SCOPED_TRACE(path);
        fpb record{};
        ASSERT_EQ(fs_FPBFromPath(WP(path), 3, record, nullptr, true), 0u);
        EXPECT_NE(record.picked_file.flags & kPickedNoted, 0);
        EXPECT_EQ(record.picked_file.device, st.st_dev);
        EXPECT_EQ(record.picked_file.inode, st.st_ino);
        EXPECT_TRUE(fs_IsPickedFile(record.picked_file, identityOf(P("picked"))));
        fpb unread{};
        ASSERT_EQ(fs_FPBFromPath(WP(path), 3, unread, nullptr, false), 0u);
        EXPECT_EQ(unread.picked_file.flags, 0) << "nothing read, nothing noted";
    }
    PickedIdentity picked{};
    ASSERT_EQ(fs_NotePickedFile(WP("picked"), picked), 0u);
    PickedIdentity none{};
    EXPECT_EQ(fs_NotePickedFile(WP("folder"), none), kFSErr_NotAFile);
    EXPECT_EQ(none.flags, 0);
    EXPECT_EQ(fs_NotePickedFile(WP("missing"), none), kFSErr_FileNotFound);
    EXPECT_EQ(fs_NotePickedFile(WP("folder/missing"), none), kFSErr_FileNotFound);
    EXPECT_EQ(none.flags, 0);

    // Another file renamed over the name is not the file picked.
    Write(P("other"), "picked bytes");
    ASSERT_EQ(::rename(P("other").c_str(), P("picked").c_str()), 0);
    EXPECT_FALSE(fs_IsPickedFile(picked, identityOf(P("picked"))));

    // The parts, one at a time, against identities made up.
    plat::PickedLook sameLook;
    sameLook.isFile = true;
    sameLook.fileSystem = EXT4_SUPER_MAGIC;
    plat::FileIdentity& same = sameLook.identity;
    same.device = 7;
    same.inode = 9;
    same.born = {100, 5};
    same.bornKnown = true;
    same.generation = 3;
    same.generationKnown = true;
    PickedIdentity noted{};
    noted.flags = kPickedNoted | kPickedBornKnown | kPickedGenerationKnown;
    noted.device = 7;
    noted.inode = 9;
    noted.bornSeconds = 100;
    noted.bornNanoseconds = 5;
    noted.generation = 3;
    struct Case {
        const char* what;
        std::function<void(PickedIdentity&, plat::FileIdentity&)> change;
        bool isIt;
    };
    const Case cases[] = {
        {"the same", [](PickedIdentity&, plat::FileIdentity&) {}, true},
        {"another device", [](PickedIdentity&, plat::FileIdentity& s) { s.device = 8; }, false},
        {"another inode", [](PickedIdentity&, plat::FileIdentity& s) { s.inode = 10; }, false},
        {"born later", [](PickedIdentity&, plat::FileIdentity& s) { s.born.tv_sec = 101; }, false},
        {"born a nanosecond later", [](PickedIdentity&, plat::FileIdentity& s) { s.born.tv_nsec = 6; }, false},
        {"another generation", [](PickedIdentity&, plat::FileIdentity& s) { s.generation = 4; }, false},
        {"no birth time seen",
         [](PickedIdentity&, plat::FileIdentity& s) {
             s.bornKnown = false;
             s.born = {};
         },
         true},
        {"no birth time noted", [](PickedIdentity& p, plat::FileIdentity& s) { p.flags &= ~kPickedBornKnown; s.born.tv_sec = 1; }, true},
        {"no generation noted",
         [](PickedIdentity& p, plat::FileIdentity& s) {
             p.flags &= ~kPickedGenerationKnown;
             s.generation = 4;
         },
         true},
        {"numbers alone on both sides",
         [](PickedIdentity& p, plat::FileIdentity& s) {
             p.flags = kPickedNoted;
             s.bornKnown = false;
             s.generationKnown = false;
         },
         true},
        {"nothing noted", [](PickedIdentity& p, plat::FileIdentity&) { p.flags = 0; }, false},
    };
    for (const Case& c : cases) {
        PickedIdentity p = noted;
        plat::PickedLook seen = sameLook;
        c.change(p, seen.identity);
        EXPECT_EQ(fs_IsPickedFile(p, seen), c.isIt) << c.what;
        // Where inode numbers last, size and dates tell nothing.
        seen.info.size = 1234;
        seen.info.modified = {555, 1};
        EXPECT_EQ(fs_IsPickedFile(p, seen), c.isIt) << c.what << ", of another size and time";
    }
}

// On a file system that keeps no lasting inode numbers (FAT, exFAT, FUSE)
// the same unchanged file has another inode number (and device) once its
// inode left the cache or the file system was mounted again. There a file
// picked is noted by its look and told by it: its size, its modification
// time to the nanosecond and its birth time where both sides hold one; a
// file of another size or time is not it, nor one seen on a file system
// whose inode numbers last. Everywhere else nothing changes: a file of the
// same size and time under another inode number is another file. The kinds
// are the file systems' own numbers; the files below are made where the
// test runs, their file system played as one without lasting inodes.
TEST_F(FsStreamsTest, WhereInodeNumbersDoNotLastAFilePickedIsToldByItsSizeAndModificationTime)
{
    for (const auto& [kind, lasting] : std::vector<std::pair<uint64_t, bool>>{
             {MSDOS_SUPER_MAGIC, false}, {EXFAT_SUPER_MAGIC, false}, {FUSE_SUPER_MAGIC, false},
             {EXT4_SUPER_MAGIC, true}, {TMPFS_MAGIC, true}, {XFS_SUPER_MAGIC, true}, {BTRFS_SUPER_MAGIC, true},
             {NFS_SUPER_MAGIC, true}, {0, true}})
        EXPECT_EQ(plat::KeepsLastingInodes(kind), lasting) << std::hex << kind;

    // The parts, one at a time, against looks made up: a file noted on
    // exFAT, seen again under another device and inode number.
    PickedIdentity noted{};
    noted.flags = kPickedNoted | kPickedBornKnown | kPickedToldByLook;
    noted.device = 7;
    noted.inode = 9;
    noted.bornSeconds = 100;
    noted.bornNanoseconds = 5;
    noted.size = 4000;
    noted.modifiedSeconds = 200;
    noted.modifiedNanoseconds = 70;
    plat::PickedLook same;
    same.isFile = true;
    same.fileSystem = EXFAT_SUPER_MAGIC;
    same.info.size = 4000;
    same.info.modified = {200, 70};
    same.identity.device = 8;
    same.identity.inode = 10;
    same.identity.born = {100, 5};
    same.identity.bornKnown = true;
    struct Case {
        const char* what;
        std::function<void(PickedIdentity&, plat::PickedLook&)> change;
        bool isIt;
    };
    const Case cases[] = {
        {"the same, under another device and inode number", [](PickedIdentity&, plat::PickedLook&) {}, true},
        {"on FAT", [](PickedIdentity&, plat::PickedLook& s) { s.fileSystem = MSDOS_SUPER_MAGIC; }, true},
        {"through FUSE", [](PickedIdentity&, plat::PickedLook& s) { s.fileSystem = FUSE_SUPER_MAGIC; }, true},
        {"a byte longer", [](PickedIdentity&, plat::PickedLook& s) { s.info.size = 4001; }, false},
        {"empty", [](PickedIdentity&, plat::PickedLook& s) { s.info.size = 0; }, false},
        {"changed a second later", [](PickedIdentity&, plat::PickedLook& s) { s.info.modified.tv_sec = 201; }, false},
        {"changed a nanosecond later", [](PickedIdentity&, plat::PickedLook& s) { s.info.modified.tv_nsec = 71; },
         false},
        {"born later", [](PickedIdentity&, plat::PickedLook& s) { s.identity.born.tv_sec = 101; }, false},
        {"no birth time seen", [](PickedIdentity&, plat::PickedLook& s) { s.identity.bornKnown = false; }, true},
        {"no birth time noted",
         [](PickedIdentity& p, plat::PickedLook& s) {
             p.flags &= ~kPickedBornKnown;
             s.identity.born = {1, 0};
         },
         true},
        {"a folder", [](PickedIdentity&, plat::PickedLook& s) { s.isFile = false; }, false},
        {"on ext4", [](PickedIdentity&, plat::PickedLook& s) { s.fileSystem = EXT4_SUPER_MAGIC; }, false},
        {"on ext4 with the noted numbers",
         [](PickedIdentity&, plat::PickedLook& s) {
             s.fileSystem = EXT4_SUPER_MAGIC;
             s.identity.device = 7;
             s.identity.inode = 9;
         },
         false},
        {"of a kind not told", [](PickedIdentity&, plat::PickedLook& s) { s.fileSystem = 0; }, false},
        {"noted by its numbers", [](PickedIdentity& p, plat::PickedLook&) { p.flags &= ~kPickedToldByLook; }, false},
        {"nothing noted", [](PickedIdentity& p, plat::PickedLook&) { p.flags = 0; }, false},
    };
    for (const Case& c : cases) {
        PickedIdentity p = noted;
        plat::PickedLook seen = same;
        c.change(p, seen);
        EXPECT_EQ(fs_IsPickedFile(p, seen), c.isIt) << c.what;
        // The catalog look compares the same parts.
        FSCatalogInformation catalog;
        catalog.identity = seen.identity;
        catalog.isFile = seen.isFile;
        catalog.dataSize = seen.info.size;
        catalog.modifiedTime = seen.info.modified;
        catalog.fileSystem = seen.fileSystem;
        EXPECT_EQ(fs_IsPickedFile(p, catalog), c.isIt) << c.what << ", by the catalog look";
    }

    // Both looks tell the kind of the very file looked at.
    struct statfs here {};
    ASSERT_EQ(::statfs(root_.c_str(), &here), 0);
    Write(P("probe"), "probe");
    EXPECT_EQ(LookAtOpen(P("probe")).fileSystem, static_cast<uint64_t>(here.f_type));
    FSCatalogInformation probe;
    ASSERT_EQ(fs_GetCatalogInformation(WP("probe"), false, probe), 0u);
    EXPECT_EQ(probe.fileSystem, static_cast<uint64_t>(here.f_type));
    EXPECT_TRUE(probe.isFile);

    // Real files: one picked, then the same bytes and times written anew
    // under its name (another inode number, as an unchanged file on exFAT
    // through FUSE gets), and files that differ in one part.
    const auto rewrite = [&](const std::string& bytes, const std::timespec& modified) {
        Write(P("new"), bytes);
        const std::timespec times[2] = {{0, UTIME_OMIT}, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, P("new").c_str(), times, 0), 0);
        ASSERT_EQ(::rename(P("new").c_str(), P("picked").c_str()), 0);
    };
    const auto isPicked = [&](const PickedIdentity& picked) {
        FSCatalogInformation catalog;
        EXPECT_EQ(fs_GetCatalogInformation(WP("picked"), false, catalog), 0u);
        const bool byCatalog = fs_IsPickedFile(picked, catalog);
        EXPECT_EQ(fs_IsPickedFile(picked, LookAtOpen(P("picked"))), byCatalog) << "the two looks agree";
        return byCatalog;
    };
    const std::timespec when{1700000000, 123456789};
    for (const bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "where inode numbers last" : "a file system without lasting inode numbers played");
        const testid::LastingInodes played(lasting);
        // Played as exfat-fuse, which keeps no birth times either (a file
        // written anew here is born anew; one on FAT keeps its birth time).
        std::optional<testid::IdentityParts> noBirthTimes;
        if (!lasting) noBirthTimes.emplace(false, false);
        ASSERT_NO_FATAL_FAILURE(rewrite("picked bytes", when));
        struct stat st {};
        ASSERT_EQ(::stat(P("picked").c_str(), &st), 0);
        PickedIdentity picked{};
        ASSERT_EQ(fs_NotePickedFile(WP("picked"), picked), 0u);
        EXPECT_EQ((picked.flags & kPickedToldByLook) != 0, !lasting);
        if (!lasting) {
            EXPECT_EQ(picked.size, 12u);
            EXPECT_EQ(picked.modifiedSeconds, when.tv_sec);
            EXPECT_EQ(picked.modifiedNanoseconds, static_cast<uint32_t>(when.tv_nsec));
            EXPECT_EQ(picked.flags & kPickedGenerationKnown, 0) << "an inode's generation lasts no longer than it";
        }
        EXPECT_TRUE(isPicked(picked));
        ASSERT_NO_FATAL_FAILURE(rewrite("picked bytes", when));
        struct stat again {};
        ASSERT_EQ(::stat(P("picked").c_str(), &again), 0);
        ASSERT_NE(again.st_ino, st.st_ino);
        EXPECT_EQ(isPicked(picked), !lasting) << "the same bytes and times under another inode number";
        ASSERT_NO_FATAL_FAILURE(rewrite("picked bytes!", when));
        EXPECT_FALSE(isPicked(picked)) << "a byte longer";
        ASSERT_NO_FATAL_FAILURE(rewrite("picked bytes", {when.tv_sec, when.tv_nsec + 1}));
        EXPECT_FALSE(isPicked(picked)) << "changed a nanosecond later";
        // Changed in place after it was picked: the same inode, another time.
        ASSERT_NO_FATAL_FAILURE(rewrite("picked bytes", when));
        ASSERT_EQ(fs_NotePickedFile(WP("picked"), picked), 0u);
        Write(P("picked"), "other bytes!");
        EXPECT_EQ(isPicked(picked), lasting) << "changed in place";
    }
}

}  // namespace
