// File fork access: the data fork, the resource fork in its named stream or
// in the ".rsrc" side file with its 512-byte header area, and the Finder
// information, written by the engine and read back by Python as the layouts
// say; the file system's failures come back as classic error codes.
#include "transfer/fork_access.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "filesystem/fs_streams.h"
#include "link_at_name.h"
#include "platform/win32/sys_calls.h"
#include "runtime/cooperative_thread.h"
#include "runtime/thread_bases.h"
#include "runtime/mac_errors.h"
#include "runtime/module_errors.h"
#include "support/python.h"
#include "support/temp_folder.h"

namespace {

using fscore_test::N;
using fscore_test::Read;
using fscore_test::W;
using transfertest::LinkAtName;

class ForkAccessTest : public fscore_test::TempFolderTest {
protected:
    // A document for `relative` below the folder.
    void Point(psd_doc& doc, const std::string& relative)
    {
        doc.localPath = WP(relative);
        const size_t slash = relative.rfind('/');
        doc.localName = W(slash == std::string::npos ? relative : relative.substr(slash + 1));
        doc.name = doc.localName;
    }

    OSErr WriteAll(const ForkAccess& forks, psd_doc& doc, const std::string& bytes, bool resource)
    {
        size_t count = bytes.size();
        const OSErr err = resource ? forks.WriteRFAsync(doc, bytes.data(), count, nullptr)
                                   : forks.WriteDFAsync(doc, bytes.data(), count, nullptr);
        EXPECT_EQ(count, err == noErr ? bytes.size() : count);
        return err;
    }

    // Creates the file with both forks and its Finder information.
    void MakeFile(const ForkAccess& forks, psd_doc& doc, const std::string& data, const std::string& resource)
    {
        ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
        EXPECT_EQ(doc.created, 1);
        (void)doc.writeHandle.Close();
        ASSERT_EQ(forks.OpenDFAsync(doc, kForkRead | kForkWrite, nullptr, true), noErr);
        ASSERT_EQ(WriteAll(forks, doc, data, false), noErr);
        ASSERT_EQ(forks.CloseDFAsync(doc, nullptr), noErr);
        ASSERT_EQ(forks.OpenRFAsync(doc, kForkWrite, nullptr, true), noErr);
        EXPECT_EQ(doc.rsrcOpen, 1);
        ASSERT_EQ(WriteAll(forks, doc, resource, true), noErr);
        ASSERT_EQ(forks.CloseRFAsync(doc, nullptr), noErr);
        doc.finderInfo = FinderInfo{0x54455854, 0x74747874, 0x0100};  // 'TEXT' 'ttxt'
        doc.createDate = 3600000000u;
        doc.modDate = 3600000123u;
        ASSERT_EQ(forks.SetFileInfoAsync(doc), noErr);
    }
};

TEST_F(ForkAccessTest, StreamsHoldTheResourceForkAndTheFinderInformation)
{
    const ForkAccess forks(ForkStore{});
    psd_doc doc;
    Point(doc, "Report.txt");
    MakeFile(forks, doc, "data fork bytes", "resource fork");

    // Python reads the platform's stream store as the layouts say.
    const auto result = RunPython(R"PY(
import os, struct, sys
folder = os.path.dirname(open(sys.argv[1]).read().strip())
store = os.path.join(folder, '.vdstreams')
afp = open(os.path.join(store, 'AFP_AfpInfo', 'Report.txt'), 'rb').read()
assert len(afp) == 60, len(afp)
assert afp[0:4] == b'AFP\0'
assert struct.unpack('<I', afp[4:8])[0] == 0x00010000
assert afp[8:16] == bytes(8) and afp[26:] == bytes(34)
print(afp[16:20].decode(), afp[20:24].decode(), hex(struct.unpack('>H', afp[24:26])[0]))
print(open(os.path.join(store, 'AFP_Resource', 'Report.txt'), 'rb').read().decode())
st = os.stat(os.path.join(folder, 'Report.txt'))
print(int(st.st_mtime) + 2082844800)
)PY",
                                  P("Report.txt"));
    if (PythonMissing(result)) GTEST_SKIP() << "no python3";
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "TEXT ttxt 0x100\nresource fork\n3600000123\n");

    // A new document over the same file reads everything back.
    psd_doc again;
    Point(again, "Report.txt");
    again.recordSize = 15 + 13;
    again.createDate = 3600000000u;
    again.modDate = 3600000123u;
    again.finderInfo = FinderInfo{0x54455854, 0x74747874, 0x0100};
    ASSERT_EQ(forks.GetFileInfoAsync(again, nullptr), 0u);
    EXPECT_EQ(again.dataLength, 15u);
    EXPECT_EQ(again.rsrcLength, 13u);
    EXPECT_EQ(again.createDate, 3600000000u);
    EXPECT_EQ(again.modDate, 3600000123u);
    EXPECT_EQ(again.finderInfo, (FinderInfo{0x54455854, 0x74747874, 0x0100}));
    EXPECT_EQ(again.catalogChanged, 0) << "nothing changed since it was queued";
    again.recordSize = 1;
    ASSERT_EQ(forks.GetFileInfoAsync(again, nullptr), 0u);
    EXPECT_EQ(again.catalogChanged, 1);

    // The lengths of the open forks come from their handles.
    uint64_t length = 0;
    EXPECT_EQ(forks.OpenForkLength(again, false, length), rfNumErr) << "the data fork is not open";
    ASSERT_EQ(forks.OpenDFAsync(again, kForkRead, nullptr, false), noErr);
    EXPECT_EQ(forks.OpenForkLength(again, false, length), noErr);
    EXPECT_EQ(length, 15u);
    ASSERT_EQ(forks.CloseDFAsync(again, nullptr), noErr);
    ASSERT_EQ(forks.OpenRFAsync(again, kForkRead, nullptr, false), noErr);
    EXPECT_EQ(forks.OpenForkLength(again, true, length), noErr);
    EXPECT_EQ(length, 13u);
    char buffer[64];
    size_t count = sizeof buffer;
    ASSERT_EQ(forks.ReadRFAsync(again, buffer, count, nullptr), noErr);
    EXPECT_EQ(std::string(buffer, count), "resource fork");
    count = sizeof buffer;
    EXPECT_EQ(forks.ReadRFAsync(again, buffer, count, nullptr), eofErr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(forks.CloseRFAsync(again, nullptr), noErr);
    EXPECT_EQ(forks.CloseRFAsync(again, nullptr), noErr) << "closing a closed fork is no error";
}

TEST_F(ForkAccessTest, SideFilesKeepTheResourceForkBehindA512ByteHeader)
{
    const ForkAccess forks(ForkStore{true, 512, false});
    psd_doc doc;
    Point(doc, "Bild.tif");
    MakeFile(forks, doc, "0123456789", "RSRC bytes");

    const auto result = RunPython(R"PY(
import os, struct, sys
path = open(sys.argv[1]).read().strip()
side = os.path.join(os.path.dirname(path), '.rsrc', os.path.basename(path))
b = open(side, 'rb').read()
assert len(b) == 512 + 10, len(b)
magic, = struct.unpack('>I', b[0:4]); version, = struct.unpack('>H', b[8:10])
created, = struct.unpack('>I', b[24:28])
print(hex(magic), hex(version), created + 2082844800, b[32:36].decode(), b[36:40].decode())
rest = b[0:62]
assert rest[4:8] == bytes(4) and rest[10:24] == bytes(14) and rest[28:32] == bytes(4) and rest[40:62] == bytes(22)
assert b[62:512] == bytes(450)
print(b[512:].decode())
)PY",
                                  P("Bild.tif"));
    if (PythonMissing(result)) GTEST_SKIP() << "no python3";
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "0x3681093 0x102 3600000000 TEXT ttxt\nRSRC bytes\n");

    psd_doc again;
    Point(again, "Bild.tif");
    ASSERT_EQ(forks.GetFileInfoAsync(again, nullptr), 0u);
    EXPECT_EQ(again.dataLength, 10u);
    EXPECT_EQ(again.rsrcLength, 10u);
    EXPECT_EQ(again.finderInfo.type, 0x54455854u);
    EXPECT_EQ(again.finderInfo.creator, 0x74747874u);

    // The fork is read from byte 512 on; positions count from there too.
    ASSERT_EQ(forks.OpenRFAsync(again, kForkRead, nullptr, false), noErr);
    uint64_t length = 0;
    EXPECT_EQ(forks.OpenForkLength(again, true, length), noErr);
    EXPECT_EQ(length, 10u) << "the open fork's length leaves the header area out";
    ASSERT_EQ(forks.SetRFPosAsync(again, 5, nullptr), noErr);
    char buffer[32];
    size_t count = sizeof buffer;
    ASSERT_EQ(forks.ReadRFAsync(again, buffer, count, nullptr), noErr);
    EXPECT_EQ(std::string(buffer, count), "bytes");
    ASSERT_EQ(forks.CloseRFAsync(again, nullptr), noErr);

    // Truncation keeps the header area; a side file of 512 bytes or less
    // holds no resource fork.
    again.rsrcLength = 4;
    EXPECT_EQ(forks.TruncateRFAsync(again), noErr);
    EXPECT_EQ(Read(P(".rsrc/Bild.tif")).size(), 516u);
    again.rsrcLength = 0;
    EXPECT_EQ(forks.TruncateRFAsync(again), noErr) << "a resource fork of length 0 is left alone";
    fscore_test::Write(P(".rsrc/Bild.tif"), std::string(300, 'h'));
    ASSERT_EQ(forks.GetFileInfoAsync(again, nullptr), 0u);
    EXPECT_EQ(again.rsrcLength, 0u);
}

TEST_F(ForkAccessTest, MissingResourceForksReadAsFileNotFound)
{
    fscore_test::Write(P("plain.txt"), "x");
    for (const bool sidecar : {false, true}) {
        SCOPED_TRACE(sidecar);
        const ForkAccess forks(ForkStore{sidecar, 0, false});
        psd_doc doc;
        Point(doc, "plain.txt");
        EXPECT_EQ(forks.OpenRFAsync(doc, kForkRead, nullptr, false), fnfErr);
        // Only a side file whose folder is missing counts as handled.
        EXPECT_EQ(doc.rsrcOpen, sidecar ? 1 : 0);
        EXPECT_FALSE(doc.rsrcFork.IsOpen());
    }
    // '????' for both type and creator writes no Finder information stream.
    const ForkAccess forks(ForkStore{});
    psd_doc doc;
    Point(doc, "plain.txt");
    doc.finderInfo = FinderInfo{kFSUnknownFourCC, kFSUnknownFourCC, 0};
    ASSERT_EQ(forks.SetFileInfoAsync(doc), noErr);
    EXPECT_FALSE(fscore_test::Exists(P(".vdstreams/AFP_AfpInfo/plain.txt")));
}

TEST_F(ForkAccessTest, DataForkPositionsPreSizeAndTruncation)
{
    const ForkAccess forks(ForkStore{false, 4096, false});
    psd_doc doc;
    Point(doc, "data.bin");
    ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
    (void)doc.writeHandle.Close();
    ASSERT_EQ(forks.OpenDFAsync(doc, kForkRead | kForkWrite, nullptr, true), noErr);
    // A pre-size does not grow the file: a file that stops early keeps exactly
    // the bytes written.
    doc.dataLength = 1 << 20;
    EXPECT_EQ(forks.PresizeDFAsync(doc), noErr);
    ASSERT_EQ(WriteAll(forks, doc, std::string(1000, 'a'), false), noErr);
    ASSERT_EQ(forks.SetDFPosAsync(doc, 10, nullptr), noErr);
    ASSERT_EQ(WriteAll(forks, doc, "XYZ", false), noErr);
    ASSERT_EQ(forks.CloseDFAsync(doc, nullptr), noErr);
    EXPECT_EQ(Read(P("data.bin")).size(), 1000u);
    EXPECT_EQ(Read(P("data.bin")).substr(8, 7), "aaXYZaa");
    doc.dataLength = 12;
    EXPECT_EQ(forks.TruncateDFAsync(doc), noErr);
    EXPECT_EQ(Read(P("data.bin")), "aaaaaaaaaaXY");
    // A new file fails where one exists.
    EXPECT_EQ(forks.CreateDFAsync(doc, nullptr), dupFNErr);
}

// Two parts written in one stretch: both land in order at the position, an
// empty part is skipped, and a failure says how much of each part was written.
TEST_F(ForkAccessTest, TwoPartsAreWrittenInOrderAndAFailureCountsEachPart)
{
    const ForkAccess forks(ForkStore{false, 4096, false});
    psd_doc doc;
    Point(doc, "two.bin");
    ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
    (void)doc.writeHandle.Close();
    ASSERT_EQ(forks.OpenDFAsync(doc, kForkRead | kForkWrite, nullptr, true), noErr);
    const std::string first(70'000, 'a');
    const std::string second(130'000, 'b');
    size_t firstCount = first.size();
    size_t secondCount = second.size();
    ASSERT_EQ(forks.WriteTwoAsync(doc, false, first.data(), firstCount, second.data(), secondCount, nullptr), noErr);
    EXPECT_EQ(firstCount, first.size());
    EXPECT_EQ(secondCount, second.size());
    size_t none = 0;
    size_t third = 3;
    ASSERT_EQ(forks.WriteTwoAsync(doc, false, nullptr, none, "xyz", third, nullptr), noErr);
    EXPECT_EQ(third, 3u);
    {
        // The first part goes out, the second meets a full disk.
        static int calls;
        calls = 0;
        plat::ScopedSysCall secondFails(plat::SysCalls().write, +[](int fd, const void* bytes, std::size_t count) -> ssize_t {
            if (calls++ == 0) return ::write(fd, bytes, count);
            errno = ENOSPC;
            return -1;
        });
        size_t one = 1;
        size_t two = 2;
        EXPECT_EQ(forks.WriteTwoAsync(doc, false, "1", one, "22", two, nullptr), dskFulErr);
        EXPECT_EQ(one, 1u);
        EXPECT_EQ(two, 0u);
        // A first part that fails leaves the second unbegun.
        calls = 1;
        one = 1;
        two = 2;
        EXPECT_EQ(forks.WriteTwoAsync(doc, false, "1", one, "22", two, nullptr), dskFulErr);
        EXPECT_EQ(one, 0u);
        EXPECT_EQ(two, 0u);
        EXPECT_EQ(calls, 2) << "one write only";
    }
    ASSERT_EQ(forks.CloseDFAsync(doc, nullptr), noErr);
    EXPECT_TRUE(Read(P("two.bin")) == first + second + "xyz1");
}

TEST_F(ForkAccessTest, FileSystemFailuresComeBackAsTheirCodes)
{
    const ForkAccess forks(ForkStore{});
    psd_doc missingFolder;
    Point(missingFolder, "no such folder/file");
    psd_doc missingFile;
    Point(missingFile, "absent.txt");
    EXPECT_EQ(forks.OpenDFAsync(missingFolder, kForkRead, nullptr, false), dirNFErr);
    EXPECT_EQ(forks.CreateDFAsync(missingFolder, nullptr), dirNFErr);
    EXPECT_EQ(forks.OpenDFAsync(missingFile, kForkRead, nullptr, false), fnfErr);
    EXPECT_EQ(forks.GetFileInfoAsync(missingFile, nullptr), SET_MODULE_ERROR(kMODULE_FILESYS, fnfErr));
    EXPECT_EQ(forks.TruncateDFAsync(missingFile), fnfErr) << "a truncation that cannot open is a failure";
    EXPECT_EQ(forks.DeleteFileAsync(missingFile, nullptr), fnfErr);

    // A read-only file is not deleted, and says so.
    fscore_test::Write(P("locked.txt"), "keep");
    ASSERT_EQ(::chmod(P("locked.txt").c_str(), 0400), 0);
    psd_doc locked;
    Point(locked, "locked.txt");
    EXPECT_EQ(forks.DeleteFileAsync(locked, nullptr), afpAccessDenied);
    EXPECT_TRUE(fscore_test::Exists(P("locked.txt")));

    // A full disk in the middle of a write.
    psd_doc doc;
    Point(doc, "full.bin");
    ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
    (void)doc.writeHandle.Close();
    ASSERT_EQ(forks.OpenDFAsync(doc, kForkWrite, nullptr, false), noErr);
    ASSERT_EQ(forks.OpenRFAsync(doc, kForkWrite, nullptr, false), noErr);
    {
        plat::ScopedSysCall noSpace(plat::SysCalls().write, +[](int, const void*, std::size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
        size_t count = 4;
        EXPECT_EQ(forks.WriteDFAsync(doc, "data", count, nullptr), dskFulErr);
        EXPECT_EQ(count, 0u);
    }
    {
        // A truncation whose size setting fails is a failure, not a success.
        plat::ScopedSysCall failing(plat::SysCalls().ftruncate, +[](int, off_t) -> int {
            errno = EIO;
            return -1;
        });
        doc.dataLength = 2;
        EXPECT_NE(forks.TruncateDFAsync(doc), noErr);
    }
    EXPECT_EQ(forks.CloseDFAsync(doc, nullptr), noErr);
    EXPECT_EQ(forks.CloseRFAsync(doc, nullptr), noErr);
    EXPECT_EQ(forks.DeleteFileAsync(doc, nullptr), noErr);
    EXPECT_FALSE(fscore_test::Exists(P("full.bin")));
    EXPECT_FALSE(fscore_test::Exists(P(".vdstreams/AFP_Resource/full.bin"))) << "the streams go with the file";
}

// A blocking call that a calling thread makes without the baton and that
// throws (memory running out in its midst) hands the baton back on its way
// out: the thread never goes on running engine code without it.
TEST_F(ForkAccessTest, ABlockingCallThatThrowsGivesTheBatonBack)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    const ForkAccess forks(ForkStore{});
    psd_doc doc;
    Point(doc, "throws.bin");
    ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
    (void)doc.writeHandle.Close();
    ASSERT_EQ(forks.OpenDFAsync(doc, kForkWrite, nullptr, false), noErr);
    // The calls run on the calling thread (here the main one); the record
    // given only says that a cooperative thread calls.
    struct NeverWoken : bwl_thread {
        void bwl_thread_main() override {}
    };
    auto thread = std::make_unique<NeverWoken>();
    bwl_thread* caller = thread.get();
    static bool sHeldWhileWriting;
    sHeldWhileWriting = true;
    {
        plat::ScopedSysCall throwing(plat::SysCalls().write, +[](int, const void*, std::size_t) -> ssize_t {
            sHeldWhileWriting = CooperativeThread::HoldsBaton();
            throw std::bad_alloc();
        });
        ASSERT_TRUE(CooperativeThread::HoldsBaton());
        size_t count = 4;
        EXPECT_THROW((void)forks.WriteDFAsync(doc, "data", count, caller), std::bad_alloc);
    }
    EXPECT_FALSE(sHeldWhileWriting) << "the write ran with the baton given up";
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    EXPECT_EQ(forks.CloseDFAsync(doc, caller), noErr);
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    thread.reset();
    CooperativeThread::Shutdown();
}

TEST_F(ForkAccessTest, ALinkPlantedUnderTheNameIsNotFollowedByACreate)
{
    fscore_test::Write(P("elsewhere"), "precious");
    ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("target.txt").c_str()), 0);
    const ForkAccess forks(ForkStore{});
    psd_doc doc;
    Point(doc, "target.txt");
    EXPECT_EQ(forks.CreateDFAsync(doc, nullptr), dupFNErr);
    EXPECT_EQ(Read(P("elsewhere")), "precious");
}

// A data file opened to be written, cut to its length or given its dates is
// never reached through a link at its name: a link there (to a file of the
// user's own) fails the call, and the file it leads to keeps its bytes and
// its date. A link put at the name once the file is open for its dates,
// before they are set, changes nothing: the dates go through the handle,
// onto the file itself, whether its data fork is open or not.
TEST_F(ForkAccessTest, ALinkAtTheDataFilesNameIsNeverFollowedByAWriteACutOrTheDates)
{
    const ForkAccess forks(ForkStore{});
    const std::string target = P("victim");
    const timespec old{1'000'000'000, 0};
    const uint32_t modDate = 3600000123u;  // since 1904
    const auto modifiedOf = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    const struct Case {
        const char* what;
        std::function<OSErr(psd_doc&)> call;
        bool linkAfterOpen;  // else the link is there from the start
        bool dataForkOpen;
    } cases[] = {
        {"the file opened to be written",
         [&](psd_doc& doc) {
             const OSErr err = forks.OpenDFAsync(doc, kForkRead | kForkWrite, nullptr, true);
             return err != noErr ? err : WriteAll(forks, doc, "written", false);
         },
         false, false},
        {"the file cut to its length",
         [&](psd_doc& doc) {
             doc.dataLength = 3;
             return forks.TruncateDFAsync(doc);
         },
         false, false},
        {"the file given its dates", [&](psd_doc& doc) { return forks.SetFileInfoAsync(doc); }, false, false},
        {"the dates set once the file is open for them, its data fork closed",
         [&](psd_doc& doc) { return forks.SetFileInfoAsync(doc); }, true, false},
        {"the dates set once the file is open for them, its data fork open",
         [&](psd_doc& doc) { return forks.SetFileInfoAsync(doc); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fscore_test::Write(target, "precious bytes of the user's own file");
        const timespec times[2] = {old, old};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        std::filesystem::remove(P("target.txt"));
        psd_doc doc;
        Point(doc, "target.txt");
        doc.createDate = 3600000000u;
        doc.modDate = modDate;
        OSErr err = noErr;
        if (!c.linkAfterOpen) {
            ASSERT_EQ(::symlink(target.c_str(), P("target.txt").c_str()), 0);
            err = c.call(doc);
            EXPECT_NE(err, noErr);
            EXPECT_TRUE(std::filesystem::is_symlink(P("target.txt")));
        } else {
            fscore_test::Write(P("target.txt"), "data");
            if (c.dataForkOpen) {
                ASSERT_EQ(forks.OpenDFAsync(doc, kForkRead | kForkWrite, nullptr, true), noErr);
            }
            {
                const LinkAtName::Hooks hooks;
                LinkAtName::Arm("/target.txt", O_WRONLY, LinkAtName::When::WhileOpen, target, P("aside"));
                err = c.call(doc);
                EXPECT_EQ(err, noErr);
                EXPECT_EQ(LinkAtName::Disarm(), 1) << "the file was not opened for its dates once";
                (void)doc.dataFork.Close();
            }
            EXPECT_EQ(modifiedOf(P("target.txt")) + 2082844800, modDate) << "the file's own date";
        }
        EXPECT_EQ(Read(target), "precious bytes of the user's own file");
        EXPECT_EQ(modifiedOf(target), old.tv_sec);
    }
}

// A receive folder that other users may write into holds the ".rsrc" side
// files too: what stands there in place of the side file or its folder (a
// link to a file of the user's, a file or a folder that others may write) is
// never written, emptied or cut, and a link there is not followed by a read
// either (it would send whatever it leads to as a resource fork).
TEST_F(ForkAccessTest, ASideFileIsWrittenOnlyWhereItAndItsFolderAreTheUsersAlone)
{
    const std::string precious = "precious bytes of the user's own file";
    const auto folder = [&](const std::string& relative) { std::filesystem::create_directory(P(relative)); };
    struct Plant {
        const char* what;
        std::function<void()> make;
        bool readable;  // a read may take it (it is no link)
    };
    const Plant plants[] = {
        {"a link in place of the side file",
         [&] {
             folder(".rsrc");
             ASSERT_EQ(::symlink(P("victim").c_str(), P(".rsrc/Bild.tif").c_str()), 0);
         },
         false},
        {"a link in place of the side file's folder",
         [&] {
             folder("elsewhere");
             ASSERT_EQ(::rename(P("victim").c_str(), P("elsewhere/Bild.tif").c_str()), 0);
             ASSERT_EQ(::symlink(P("elsewhere").c_str(), P(".rsrc").c_str()), 0);
         },
         false},
        {"a side file others may write",
         [&] {
             folder(".rsrc");
             ASSERT_EQ(::rename(P("victim").c_str(), P(".rsrc/Bild.tif").c_str()), 0);
             ASSERT_EQ(::chmod(P(".rsrc/Bild.tif").c_str(), 0666), 0);
         },
         true},
        {"a side file's folder others may write",
         [&] {
             folder(".rsrc");
             ASSERT_EQ(::chmod(P(".rsrc").c_str(), 0777), 0);
             ASSERT_EQ(::rename(P("victim").c_str(), P(".rsrc/Bild.tif").c_str()), 0);
         },
         true},
    };
    const ForkAccess forks(ForkStore{true, 0, false});
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        std::filesystem::remove_all(P(""));
        folder("");
        fscore_test::Write(P("victim"), precious + std::string(600, 'p'));
        plant.make();
        if (HasFatalFailure()) return;
        // Wherever the victim's bytes now stand.
        const std::string victim = fscore_test::Exists(P("victim"))            ? P("victim")
                                   : fscore_test::Exists(P("elsewhere/Bild.tif")) ? P("elsewhere/Bild.tif")
                                                                                 : P(".rsrc/Bild.tif");
        struct stat before {};
        ASSERT_EQ(::stat(victim.c_str(), &before), 0);

        psd_doc doc;
        Point(doc, "Bild.tif");
        ASSERT_EQ(forks.CreateDFAsync(doc, nullptr), noErr);
        (void)doc.writeHandle.Close();
        EXPECT_NE(forks.OpenRFAsync(doc, kForkWrite, nullptr, true), noErr);
        EXPECT_FALSE(doc.rsrcFork.IsOpen());
        doc.finderInfo = FinderInfo{0x54455854, 0x74747874, 0x0100};
        doc.createDate = 3600000000u;
        doc.modDate = 3600000123u;
        (void)forks.SetFileInfoAsync(doc);
        doc.rsrcLength = 4;
        EXPECT_NE(forks.TruncateRFAsync(doc), noErr);

        EXPECT_EQ(Read(victim), precious + std::string(600, 'p')) << "the file the side file's name led to";
        struct stat after {};
        ASSERT_EQ(::stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);

        psd_doc reader;
        Point(reader, "Bild.tif");
        const OSErr read = forks.OpenRFAsync(reader, kForkRead, nullptr, false);
        EXPECT_EQ(read == noErr, plant.readable);
        (void)forks.CloseRFAsync(reader, nullptr);
    }
}

// ---- the mark of a partly received file

// The mark's bytes as the stream store keeps them.
class PartialMarkTest : public ForkAccessTest {
protected:
    std::string MarkPath() const { return P(".vdstreams/VD_PartialSource/x.download"); }
    MarkRead ReadBack(PartialMark& mark) const { return ReadPartialSource(WP("x.download"), mark); }
};

// Big-endian `value` into `bytes` at `at`, and the mark's CRC put right
// again after a change of its fields (so that the fields' own checks are
// what refuses it).
void Put(std::string& bytes, size_t at, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * (size - 1 - i)));
}
std::string WithCrcRight(std::string bytes)
{
    if (bytes.size() < 4) return bytes;
    const size_t body = bytes.size() - 4;
    Put(bytes, body, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(body)), 4);
    return bytes;
}

// The mark is written as its layout says (Python reads it), and read back
// only whole and sound: a mark cut short at any length, grown, with any one
// byte changed, with a field out of its range (its CRC put right), or made
// by another user or in a store others may write, is never taken for one.
// A mark of the former layouts is read as such (the date alone; the date
// and the file): neither says what the file was begun from, so neither is
// ever begun from a sender's file.
TEST_F(PartialMarkTest, APartialMarkIsReadOnlyWholeAndSound)
{
    fscore_test::Write(P("x.download"), "partial bytes");
    plat::FileIdentity file;
    bool isFile = false;
    ASSERT_EQ(plat::GetFileIdentity(P("x.download"), file, isFile), 0u);
    ASSERT_TRUE(file.Known());
    const PartialSource source{"server TCP/IP 127.0.0.1 5000", 0x8000000Au, 123'456'789'012ull, 77, 3'600'000'123u};
    ASSERT_TRUE(WritePartialSource(WP("x.download"), source, file));
    const std::string whole = Read(MarkPath());
    ASSERT_EQ(whole.size(), 70u + source.sender.size());

    // Python reads the fields where the layout puts them.
    const auto python = RunPython(R"PY(
import struct, sys, zlib
mark = open(open(sys.argv[1]).read().strip(), 'rb').read()
magic, layout, flags, n, date, dev, ino, bsec, bnsec, gen, fid, data, rsrc, s = struct.unpack('>4sBBHIQQqIIIQQH', mark[:66])
sender = mark[66:66 + s]
crc, = struct.unpack('>I', mark[66 + s:])
assert n == len(mark) and crc == zlib.crc32(mark[:66 + s]), (n, len(mark))
print(magic.decode(), layout, flags & 1, date, fid, data, rsrc, sender.decode())
print(dev, ino, bsec, bnsec, (flags >> 1) & 1, gen)
)PY",
                                  MarkPath());
    if (PythonMissing(python)) GTEST_SKIP() << "no python3";
    ASSERT_EQ(python.status, 0) << python.output;
    const std::string fields = "VDPM 3 " + std::to_string(file.bornKnown ? 1 : 0) +
                               " 3600000123 2147483658 123456789012 77 server TCP/IP 127.0.0.1 5000\n" +
                               std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
                               std::to_string(file.bornKnown ? file.born.tv_sec : 0) + " " +
                               std::to_string(file.bornKnown ? file.born.tv_nsec : 0) + " " +
                               std::to_string(file.generationKnown ? 1 : 0) + " " + std::to_string(file.generation) +
                               "\n";
    EXPECT_EQ(python.output, fields);

    PartialMark mark;
    ASSERT_EQ(ReadBack(mark), MarkRead::Read);
    EXPECT_EQ(mark.layout, PartialMark::Layout::Sourced);
    EXPECT_EQ(mark.modDate, source.modDate);
    EXPECT_TRUE(mark.file.Matches(file));
    EXPECT_TRUE(mark.BegunFrom(source));
    for (const auto& [what, other] : std::initializer_list<std::pair<const char*, PartialSource>>{
             {"another sender", {"server TCP/IP 127.0.0.1 5001", source.fileId, source.dataLength, source.rsrcLength, 0}},
             {"another file id", {source.sender, 0x0000000Au, source.dataLength, source.rsrcLength, 0}},
             {"another data length", {source.sender, source.fileId, source.dataLength - 1, source.rsrcLength, 0}},
             {"another resource length", {source.sender, source.fileId, source.dataLength, 0, 0}},
         }) {
        EXPECT_FALSE(mark.BegunFrom(other)) << what;
    }

    // Each bad mark in turn, in the file's store.
    const uint8_t first = static_cast<uint8_t>(whole[0]);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{31}, size_t{32},
                                size_t{33}, size_t{65}, size_t{66}, size_t{69}, whole.size() - 1})
        damaged.emplace_back("cut short to " + std::to_string(length) + " bytes", whole.substr(0, length));
    damaged.emplace_back("grown by a byte", whole + '\0');
    damaged.emplace_back("grown past the largest mark", whole + std::string(kPartialSenderLimit, 'x'));
    for (size_t at = 0; at < whole.size(); ++at) {
        std::string changed = whole;
        changed[at] = static_cast<char>(changed[at] ^ (at == 0 ? first : 0x01));
        damaged.emplace_back("byte " + std::to_string(at) + " changed", changed);
    }
    const struct {
        const char* what;
        size_t at, size;
        uint64_t value;
    } fields_out_of_range[] = {
        {"layout 2", 4, 1, 2},
        {"layout 4", 4, 1, 4},
        {"an unknown flag", 5, 1, 4 | 1},
        {"a length one byte more", 6, 2, whole.size() + 1},
        {"a length one byte less", 6, 2, whole.size() - 1},
        {"a sender longer than the mark", 64, 2, source.sender.size() + 1},
        {"a sender longer than the limit", 64, 2, kPartialSenderLimit + 1},
        {"nanoseconds of a whole second", 36, 4, 1'000'000'000},
        {"a generation number flagged but 0", 40, 4, 0},
    };
    for (const auto& f : fields_out_of_range) {
        std::string changed = whole;
        Put(changed, f.at, f.value, f.size);
        if (std::string(f.what) == "a generation number flagged but 0") changed[5] = static_cast<char>(changed[5] | 2);
        damaged.emplace_back(f.what, WithCrcRight(changed));
    }
    {
        // A birth time that says it is unknown but holds a time.
        std::string changed = whole;
        changed[5] = static_cast<char>(changed[5] & ~1);
        Put(changed, 28, 12345, 8);
        damaged.emplace_back("an unknown birth time that holds one", WithCrcRight(changed));
    }
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        fscore_test::Write(MarkPath(), bytes);
        PartialMark read;
        read.modDate = 1;
        EXPECT_EQ(ReadBack(read), MarkRead::Damaged);
        EXPECT_EQ(read.modDate, 0u) << "a damaged mark leaves nothing read";
        EXPECT_FALSE(read.BegunFrom(source));
    }

    // The former layouts: the date alone, and the date and the file.
    std::string dated(4, '\0');
    Put(dated, 0, source.modDate, 4);
    std::string identified(32, '\0');
    Put(identified, 0, source.modDate, 4);
    Put(identified, 4, file.device, 8);
    Put(identified, 12, file.inode, 8);
    Put(identified, 20, static_cast<uint64_t>(file.born.tv_sec), 8);
    Put(identified, 28, file.bornKnown ? static_cast<uint64_t>(file.born.tv_nsec) : 0xFFFFFFFFu, 4);
    std::string unknownBirth = identified;
    Put(unknownBirth, 28, 0xFFFFFFFFu, 4);
    const struct {
        const char* what;
        std::string bytes;
        PartialMark::Layout layout;
        bool names;  // the file
    } former[] = {
        {"the date alone", dated, PartialMark::Layout::Dated, false},
        {"the date and the file", identified, PartialMark::Layout::Identified, file.bornKnown},
        {"the date and the file, its birth time unknown", unknownBirth, PartialMark::Layout::Identified, false},
    };
    for (const auto& f : former) {
        SCOPED_TRACE(f.what);
        fscore_test::Write(MarkPath(), f.bytes);
        PartialMark read;
        ASSERT_EQ(ReadBack(read), MarkRead::Read);
        EXPECT_EQ(read.layout, f.layout);
        EXPECT_EQ(read.modDate, source.modDate);
        EXPECT_EQ(read.file.Matches(file), f.names);
        EXPECT_FALSE(read.BegunFrom(source)) << "it says nothing of where its bytes came from";
    }

    // A sender as long as the limit is kept whole; a longer one is kept to
    // the limit, and still knows its sender.
    for (const size_t length : {kPartialSenderLimit, kPartialSenderLimit + 1}) {
        SCOPED_TRACE(length);
        PartialSource longer = source;
        longer.sender = std::string(length, 's');
        ASSERT_TRUE(WritePartialSource(WP("x.download"), longer, file));
        PartialMark read;
        ASSERT_EQ(ReadBack(read), MarkRead::Read);
        EXPECT_EQ(read.source.sender.size(), kPartialSenderLimit);
        EXPECT_TRUE(read.BegunFrom(longer));
    }

    // None, and one in a store that others may write.
    ForgetPartialSource(WP("x.download"));
    PartialMark none;
    EXPECT_EQ(ReadBack(none), MarkRead::Missing);
    ASSERT_TRUE(WritePartialSource(WP("x.download"), source, file));
    ASSERT_EQ(::chmod(P(".vdstreams").c_str(), 0777), 0);
    EXPECT_EQ(ReadBack(none), MarkRead::NotOurs);
    ASSERT_EQ(::chmod(P(".vdstreams").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(MarkPath().c_str(), 0666), 0);
    EXPECT_EQ(ReadBack(none), MarkRead::NotOurs);
}

}  // namespace
