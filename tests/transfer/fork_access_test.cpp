// File fork access: the data fork, the resource fork in its named stream or
// in the ".rsrc" side file with its 512-byte header area, and the Finder
// information, written by the engine and read back by Python as the layouts
// say; the file system's failures come back as classic error codes.
#include "transfer/fork_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "filesystem/fs_streams.h"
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

}  // namespace
