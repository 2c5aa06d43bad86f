/*
 * Tests memory blocks in two forms, plain pointers and handles that refer to a block with its
 * size, together with the mapping of system errors to Mac error numbers. A handle stays valid
 * while its block is resized, freed or created again, so the tests look at the handle and its
 * block separately. Whoever obtains a pointer, a handle or a copy must dispose of it. The last
 * tests run errno values through the Windows numbers to the Mac ones, joining two tables.
 */
#include "runtime/mem_blocks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/plat_error.h"

namespace {

// Takes the length from the handle, so zero bytes are kept. A null handle and one without a block
// both give an empty text; tests that must tell them apart look at the block itself.
std::string Bytes(MemHandle h)
{
    return h && h->block ? std::string(h->block, static_cast<size_t>(h->size)) : "";
}

// The caller disposes of the handle. A failure is only recorded, and the handle returned may then
// be null.
MemHandle HandleWith(const std::string& bytes)
{
    MemHandle h = nullptr;
    EXPECT_EQ(PtrToMemHandle(bytes.data(), &h, static_cast<int32_t>(bytes.size())), 0);
    return h;
}

TEST(MemPtr, AllocatesClearsAndReportsFailure)
{
    void* p = NewMemPtr(10);
    ASSERT_NE(p, nullptr);
    // At least, not exactly: the block may be larger than what was asked for.
    EXPECT_GE(GetMemPtrSize(p), 10);
    DisposeMemPtr(p);
    auto* z = static_cast<unsigned char*>(NewMemPtrClear(64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(z[i], 0);
    DisposeMemPtr(z);
    DisposeMemPtr(nullptr);
    EXPECT_EQ(GetMemPtrSize(nullptr), 0);
    // Unlike a handle of size 0, whose block is null, a pointer of size 0 is not null and has to
    // be disposed of.
    void* zero = NewMemPtr(0);
    EXPECT_NE(zero, nullptr);
    DisposeMemPtr(zero);

    EXPECT_EQ(NewMemPtr(-1), nullptr);
    EXPECT_EQ(GetMemError(), -108);
    EXPECT_EQ(NewMemPtrClear(-1), nullptr);
}

TEST(MemHandles, NewHandlesWithAndWithoutBlock)
{
    for (int32_t size : {0, -5}) {
        MemHandle h = NewMemHandle(size);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->block, nullptr);
        EXPECT_EQ(GetMemHandleSize(h), 0);
        DisposeMemHandle(h);
    }
    MemHandle h = NewMemHandleClear(16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetMemHandleSize(h), 16);
    EXPECT_EQ(Bytes(h), std::string(16, '\0'));
    LockMemHandle(h);
    // The state reads 0 even while the handle is locked, so it cannot be used to find out whether
    // a lock is held.
    EXPECT_EQ(GetMemHandleState(h), 0);
    UnlockMemHandle(h);
    DisposeMemHandle(h);
    DisposeMemHandle(nullptr);
    EXPECT_EQ(GetMemHandleSize(nullptr), 0);
}

TEST(MemHandles, SetSizeKeepsLeadingBytes)
{
    MemHandle h = HandleWith("abcdef");
    SetMemHandleSize(h, 9);
    EXPECT_EQ(GetMemHandleSize(h), 9);
    // Only the six old bytes are compared; nothing is expected of the three new ones.
    EXPECT_EQ(Bytes(h).substr(0, 6), "abcdef");
    SetMemHandleSize(h, 3);
    EXPECT_EQ(Bytes(h), "abc");
    SetMemHandleSize(h, 0);
    EXPECT_EQ(h->block, nullptr);
    EXPECT_EQ(GetMemHandleSize(h), 0);
    // Size 0 gave up the block but not the handle, so the handle can grow a new block. A negative
    // size, as below, acts like 0.
    SetMemHandleSize(h, 2);
    EXPECT_EQ(GetMemHandleSize(h), 2);
    SetMemHandleSize(h, -1);
    EXPECT_EQ(h->block, nullptr);
    DisposeMemHandle(h);
    SetMemHandleSize(nullptr, 4);  // ignored
}

TEST(MemHandles, CopyLeavesTheOriginalToTheCaller)
{
    MemHandle original = HandleWith("xyz");
    MemHandle h = original;
    // The argument is both input and output: the copy's handle overwrites the one passed in. A
    // caller without a second variable for the original would lose it and leak the block.
    ASSERT_EQ(CopyMemHandle(&h), 0);
    EXPECT_NE(h, original);
    EXPECT_NE(h->block, original->block);
    EXPECT_EQ(Bytes(h), "xyz");
    EXPECT_EQ(Bytes(original), "xyz");
    DisposeMemHandle(h);
    DisposeMemHandle(original);

    MemHandle empty = NewMemHandle(0);
    MemHandle copy = empty;
    ASSERT_EQ(CopyMemHandle(&copy), 0);
    EXPECT_EQ(GetMemHandleSize(copy), 0);
    DisposeMemHandle(copy);
    DisposeMemHandle(empty);

    MemHandle none = nullptr;
    EXPECT_EQ(CopyMemHandle(&none), paramErr);
    // The two failures have different codes: paramErr for a null handle to copy, -1 for a null
    // source.
    EXPECT_EQ(PtrToMemHandle(nullptr, &none, 4), -1);
}

TEST(MemHandles, AppendCases)
{
    struct Case {
        std::string old;
        std::string add;
        // Signed, and added to the old size: 4 and -1 give 3 and keep "abc", while 3 and -3 give
        // 0, which leaves the block as it was instead of emptying it.
        int32_t addSize;  // may differ from add.size()
        OSErr result;
        std::string after;
    };
    const Case cases[] = {
        {"abc", "de", 2, 0, "abcde"}, {"", "wxyz", 4, 0, "wxyz"}, {"abc", "", 0, 0, "abc"},
        {"", "", 0, 0, ""},           {"abc", "", -3, 0, "abc"},  // sum 0: nothing changes
        {"abc", "", -5, 0, "abc"},                                // sum below 0: nothing changes
        {"abcd", "", -1, 0, "abc"},                               // shortens without reading past the old block
    };
    for (const Case& c : cases) {
        // The empty case starts from a handle without a block, so appending must also be able to
        // create the first one.
        MemHandle h = c.old.empty() ? NewMemHandle(0) : HandleWith(c.old);
        EXPECT_EQ(AppendToMemHandle(c.add.data(), h, c.addSize), c.result) << c.old << "+" << c.addSize;
        EXPECT_EQ(Bytes(h), c.after) << c.old << "+" << c.addSize;
        DisposeMemHandle(h);
    }
    EXPECT_EQ(AppendToMemHandle("x", nullptr, 1), paramErr);
}

TEST(ToolboxResources, LookupAlwaysFails)
{
    EXPECT_EQ(GetResourceHandle(0x53545223, 128), nullptr);
    EXPECT_EQ(GetResError(), -192);
}

TEST(WinToMacErrors, TheWholeTable)
{
    struct Case {
        uint32_t win;
        OSErr mac;
    };
    const Case cases[] = {
        {0, 0},
        {2, -43},
        {3, -120},
        {4, -42},
        {5, -54},
        {6, -51},
        {8, -108},
        {14, -108},
        {15, -35},
        {17, -1303},
        {19, -61},
        {32, -5006},
        {33, -47},
        {38, -39},
        {39, -34},
        {51, -5016},
        {53, -37},
        {65, -5000},
        {80, -48},
        {82, -54},
        {87, -50},
        {108, -46},
        {112, -34},
        {123, -37},
        {154, -37},
        {161, -37},
        {148, -47},
        {167, -45},
        {183, -48},
        {267, -37},
        {1112, -35},
        {1130, -108},
        {1203, -37},
        {1214, -37},
        {1215, -37},
        {1223, -128},
        {1326, -35},
        {1452, -108},
        {1454, -108},
        {1816, -108},
        // not listed
        {1, -1},
        {7, -1},
        {9, -1},
        {145, -1},
        {1235, -1},
        {0xFFFFFFFFu, -1},
    };
    // Several Windows numbers share one Mac number, so the mapping cannot be reversed. The last
    // six rows expect the general -1, among them 145, which lies between listed numbers, and the
    // largest 32-bit value.
    for (const Case& c : cases)
        EXPECT_EQ(ConvertWinErrorToMacError(c.win), c.mac) << c.win;
}

// What the file layer sees for a failing system call.
TEST(WinToMacErrors, FromErrnoThroughTheWindowsNumber)
{
    struct Case {
        int errnoValue;
        OSErr mac;
    };
    const Case cases[] = {
        {ENOENT, fnfErr},    {ENOTDIR, dirNFErr},      {EACCES, permErr},        {EEXIST, dupFNErr},
        {ENOSPC, dskFulErr}, {EBUSY, afpDenyConflict}, {ENAMETOOLONG, bdNamErr}, {ENOMEM, memFullErr},
        {EXDEV, diffVolErr}, {EROFS, wrPermErr},       {EMFILE, tmfoErr},        {EBADF, rfNumErr},
        {EINVAL, paramErr},  {EAGAIN, fBsyErr},
    };
    // Both steps have to agree: ENOENT can give fnfErr (-43) only by way of Windows error 2, the
    // one row above with that result. A change to either table can break this test.
    for (const Case& c : cases)
        EXPECT_EQ(ConvertWinErrorToMacError(plat::ErrnoToWin32(c.errnoValue)), c.mac) << c.errnoValue;
}

}  // namespace
