// Our streams against programs nobody here wrote, all on 127.0.0.1: socat as
// a TCP echo and capture peer in both roles, and Debian's UDT samples
// sendfile and recvfile speaking their small file protocol (int32 name
// length, name, int64 size, file) with our UDT stream on the other side; and
// a UDT peer that asks for smaller segments than ours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpi/stream_objects.h"
#include "stream_test_support.h"
#include "udt_plain_peer.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Either size is far above Exchange's 100000-byte writes and 65536-byte reads, so a transfer runs
// through many rounds: 3 MiB is 3145728 bytes, which makes 31 full writes and one of 45728.
constexpr size_t kFileSize = 3u << 20;
#else
constexpr size_t kFileSize = 16u << 20;
#endif

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed)
{
    std::vector<uint8_t> data(size);
    ByteSource(seed).Fill(data.data(), data.size());
    return data;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    // The stream's destructor flushes and closes the file on return, so a child process started
    // afterwards finds it complete.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Calls 127.0.0.1:port until the peer program is up (it may still be
// starting; within the hang limit).
tCPIPtr ConnectWithRetry(const char* tool, uint16_t port)
{
    // The predicate stores its result here, so the outcome of WaitUntil can be dropped: after a
    // time-out the last attempt has left this null, which the callers assert on.
    tCPIPtr conn = nullptr;
    (void)testlimits::WaitUntil([&] { return (conn = ConnectToLoopback(tool, port)) != nullptr; }, 20ms);
    return conn;
}

// Returns the handle it was given, because accepting turns the listener itself into the
// connection. There is one handle to dispose of, and on a null return it still belongs to the
// caller.
tCPIPtr AcceptOne(tCPIPtr listener)
{
    if (!PollUntil(
            listener, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }))
        return nullptr;
    return CPI_Accept(listener) == 0 ? listener : nullptr;
}

// Writes all of `data` (as the stream takes it) while reading what comes
// back, until `expectBack` bytes arrived or the peer closed (or nothing
// moved for the hang limit).
std::vector<uint8_t> Exchange(tCPIPtr conn, const std::vector<uint8_t>& data, size_t expectBack)
{
    // A time-out is not reported separately: what came so far is returned, and the caller notices
    // the gap by its size or hash check.
    std::vector<uint8_t> back;
    std::vector<uint8_t> buffer(1 << 16);
    // Counts bytes the stream has taken, not bytes delivered; they may still wait in the send
    // ring, which is why the end test below also looks at cpiStatusSendQueued.
    size_t sent = 0;
    // Set anew whenever bytes move, so the limit bounds a standstill and not the length of the
    // whole transfer.
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        CPI_Idle(conn);
        int32_t available = 0;
        uint32_t status = 0;
        (void)CPI_Status(conn, available, status);
        bool moved = false;
        // Kept apart from `moved`, which a read sets too: a read does not make the send state in
        // `status` out of date, a write does.
        bool wrote = false;
        // While an earlier write is still pending the stream refuses another, so the loop goes on
        // reading instead. An echo peer needs that, since it stops taking bytes once its own
        // output is blocked.
        if (sent < data.size() && (status & cpiStatusOpen) && !(status & cpiStatusWritePending)) {
            int32_t length = static_cast<int32_t>(std::min<size_t>(100000, data.size() - sent));
            if (CPI_Write(conn, data.data() + sent, length) == 0) {
                sent += static_cast<size_t>(length);
                moved = wrote = true;
            }
        }
        if (available > 0) {
            // In: the room in the buffer; out: the bytes read. If more than 65536 bytes wait, the
            // rest is taken in later rounds.
            int32_t length = static_cast<int32_t>(buffer.size());
            if (CPI_Read(conn, buffer.data(), length) == 0) {
                back.insert(back.end(), buffer.begin(), buffer.begin() + length);
                moved = true;
            }
        }
        // The status was read before this round's write: only a round
        // without a write can tell that everything left the send ring.
        bool sendDone = !wrote && sent == data.size() && !(status & cpiStatusSendQueued);
        // Both ways out need the send side finished. With `expectBack` 0 that alone is enough. A
        // closed peer ends the loop only in a round whose status showed nothing left to read, so
        // its last bytes are kept. `expectBack` is a threshold, not a cap: more may be returned.
        if (sendDone && (back.size() >= expectBack || (!(status & cpiStatusOpen) && available == 0))) break;
        if (moved) {
            lastMove = std::chrono::steady_clock::now();
        } else {
            if (std::chrono::steady_clock::now() - lastMove > testlimits::kHangLimit) break;
            std::this_thread::sleep_for(200us);
        }
    }
    return back;
}

class Socat : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed (scripts/setup.sh installs it)";
        StartConnectionLibraries();
        mFolder = TempFolder();
    }
    // gtest calls this after a failed assertion as well, so the folder goes in that case too.
    void TearDown() override { (void)std::system(("rm -rf " + mFolder).c_str()); }
    std::string mFolder;
};

TEST_F(Socat, OurCallerAgainstAnEchoServer)
{
    uint16_t port = FreePort(false);
    // Without socat's fork option this listener serves a single connection. Attempts refused
    // before it listens do not use that up, so ConnectWithRetry may call early.
    ChildProcess socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    tCPIPtr conn = ConnectWithRetry("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> data = RandomBytes(kFileSize, 1);
    std::vector<uint8_t> back = Exchange(conn, data, data.size());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(Sha256Of(back), Sha256Of(data));
    (void)CPI_Close(conn, 0);
    CPI_Dispose(conn);
}

TEST_F(Socat, OurCallerIntoACapture)
{
    uint16_t port = FreePort(false);
    std::string captured = mFolder + "/captured";
    // With -u bytes flow one way, from the first address to the second: here from the socket into
    // the file.
    ChildProcess socat(
        {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "CREATE:" + captured});
    tCPIPtr conn = ConnectWithRetry("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> data = RandomBytes(kFileSize, 2);
    (void)Exchange(conn, data, 0);
    EXPECT_EQ(CPI_Close(conn, 0), 0);  // socat sees the end and exits
    // The exit has to come before the hash: until then socat may still be writing the file.
    EXPECT_EQ(socat.Wait(testlimits::kHangLimit), 0);
    EXPECT_EQ(Sha256OfFile(captured), Sha256Of(data));
    CPI_Dispose(conn);
}

TEST_F(Socat, OurListenerAgainstAnEchoCaller)
{
    uint16_t port = 0;
    // The listener is up and `port` filled in before socat starts, so its single connect attempt
    // finds someone to answer and needs no retry.
    tCPIPtr listener = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(listener, nullptr);
    ChildProcess socat({"socat", "TCP:127.0.0.1:" + std::to_string(port), "EXEC:cat"});
    ASSERT_NE(AcceptOne(listener), nullptr);
    std::vector<uint8_t> data = RandomBytes(kFileSize, 3);
    std::vector<uint8_t> back = Exchange(listener, data, data.size());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(Sha256Of(back), Sha256Of(data));
    (void)CPI_Close(listener, 0);
    CPI_Dispose(listener);
}

TEST_F(Socat, OurListenerReceivesAFileAndSendsOneToACapture)
{
    std::vector<uint8_t> data = RandomBytes(kFileSize, 4);
    std::string source = mFolder + "/source";
    WriteFile(source, data);
    uint16_t port = 0;
    tCPIPtr listener = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(listener, nullptr);
    {
        ChildProcess socat({"socat", "-u", "FILE:" + source, "TCP:127.0.0.1:" + std::to_string(port)});
        ASSERT_NE(AcceptOne(listener), nullptr);
        // With nothing to send, the send side counts as done from the start, and the loop ends on
        // the expected byte count or on socat's close.
        std::vector<uint8_t> got = Exchange(listener, {}, data.size());
        EXPECT_EQ(Sha256Of(got), Sha256Of(data));
        EXPECT_EQ(socat.Wait(testlimits::kHangLimit), 0);
    }
    (void)CPI_Close(listener, 0);
    CPI_Dispose(listener);

    // A new listener sends to a capturing caller.
    listener = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(listener, nullptr);
    std::string captured = mFolder + "/captured";
    ChildProcess socat({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port), "CREATE:" + captured});
    ASSERT_NE(AcceptOne(listener), nullptr);
    (void)Exchange(listener, data, 0);
    EXPECT_EQ(CPI_Close(listener, 0), 0);
    EXPECT_EQ(socat.Wait(testlimits::kHangLimit), 0);
    EXPECT_EQ(Sha256OfFile(captured), Sha256Of(data));
    CPI_Dispose(listener);
}

// ---- UDT samples

class UdtSamples : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(VD_UDT_SENDFILE) && defined(VD_UDT_RECVFILE)
        StartConnectionLibraries();
        mFolder = TempFolder();
#else
        GTEST_SKIP() << "libudt-dev's examples folder is missing: UDT's sendfile and recvfile were not built";
#endif
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when no folder was made and the name is still
        // empty.
        if (!mFolder.empty()) (void)std::system(("rm -rf " + mFolder).c_str());
    }
    std::string mFolder;
};

#if defined(VD_UDT_SENDFILE) && defined(VD_UDT_RECVFILE)

TEST_F(UdtSamples, OurCallerFetchesAFileFromSendfile)
{
    std::vector<uint8_t> data = RandomBytes(kFileSize, 5);
    std::string source = mFolder + "/offered";
    WriteFile(source, data);
    uint16_t port = FreePort(true);
    // sendfile is a server that never exits: the fixture stops it by its id.
    ChildProcess sendfile({VD_UDT_SENDFILE, std::to_string(port)}, mFolder + "/sendfile.log");
    // A sendfile that ended right away fails the test here instead of after the whole connect
    // limit.
    ASSERT_TRUE(sendfile.Running());
    tCPIPtr conn = ConnectWithRetry("UDT", port);
    ASSERT_NE(conn, nullptr);
    // The name is the full path, as sendfile opens what it is asked for. A path of 20 characters
    // gives a 24-byte request: 4 for the length, 20 for the name, no terminating zero.
    std::vector<uint8_t> request(4 + source.size());
    int32_t length = static_cast<int32_t>(source.size());
    // The number goes out in the host's byte order, which suits the sample because both ends run
    // on this machine.
    std::memcpy(request.data(), &length, 4);
    std::memcpy(request.data() + 4, source.data(), source.size());
    std::vector<uint8_t> reply = Exchange(conn, request, 8 + data.size());
    // Must stop the test on a short reply: the copy of the size and the `begin() + 8` below would
    // otherwise reach past its end.
    ASSERT_GE(reply.size(), 8u);
    int64_t size = 0;
    std::memcpy(&size, reply.data(), 8);
    EXPECT_EQ(size, static_cast<int64_t>(data.size()));
    std::vector<uint8_t> file(reply.begin() + 8, reply.end());
    EXPECT_EQ(Sha256Of(file), Sha256Of(data));
    (void)CPI_Close(conn, 0);
    CPI_Dispose(conn);
    sendfile.Stop();
}

TEST_F(UdtSamples, RecvfileFetchesAFileFromOurListener)
{
    std::vector<uint8_t> data = RandomBytes(kFileSize, 6);
    uint16_t port = 0;
    tCPIPtr listener = ListenOnLoopback("UDT", port);
    ASSERT_NE(listener, nullptr);
    std::string target = mFolder + "/fetched";
    ChildProcess recvfile({VD_UDT_RECVFILE, "127.0.0.1", std::to_string(port), "wanted.bin", target},
                          mFolder + "/recvfile.log");
    ASSERT_NE(AcceptOne(listener), nullptr);
    // The request: name length and name.
    std::vector<uint8_t> request;
    std::vector<uint8_t> buffer(256);
    // The request may arrive in parts, so they are collected until the length field and then the
    // name are complete: "wanted.bin" has 10 characters, so polling ends at 14 bytes.
    ASSERT_TRUE(PollUntil(listener, [&](uint32_t, int32_t available) {
        if (available > 0) {
            int32_t n = static_cast<int32_t>(buffer.size());
            if (CPI_Read(listener, buffer.data(), n) == 0)
                request.insert(request.end(), buffer.begin(), buffer.begin() + n);
        }
        if (request.size() < 4) return false;
        int32_t length = 0;
        std::memcpy(&length, request.data(), 4);
        return request.size() >= 4 + static_cast<size_t>(length);
    }));
    // The name is compared but not looked up: no such file exists, and the reply is built from
    // `data`.
    EXPECT_EQ(std::string(request.begin() + 4, request.end()), "wanted.bin");
    std::vector<uint8_t> reply(8 + data.size());
    int64_t size = static_cast<int64_t>(data.size());
    std::memcpy(reply.data(), &size, 8);
    std::memcpy(reply.data() + 8, data.data(), data.size());
    (void)Exchange(listener, reply, 0);
    // Waited for before our close: Exchange returns once the send ring is empty, while UDT may
    // still be delivering, and a closing UDT socket gives up unsent data after its linger time.
    EXPECT_EQ(recvfile.Wait(testlimits::kHangLimit), 0);
    EXPECT_EQ(Sha256OfFile(target), Sha256Of(data));
    (void)CPI_Close(listener, 0);
    CPI_Dispose(listener);
}

#endif

}  // namespace

// ---- a UDT peer with smaller segments

// A peer that keeps UDT's segments at 1052 bytes: the call carries that size
// whichever end calls, and every byte comes back.
TEST(UdtSegments, APeersSmallerSegmentIsTheCallsBothWays)
{
    StartConnectionLibraries();
    constexpr int kPeerSegment = 1052;
    for (const bool weCall : {true, false}) {
        SCOPED_TRACE(weCall ? "our caller" : "our listener");
        // A new peer for each direction, so the segment size checked below belongs to this round's
        // call.
        PlainUdtEcho peer(kPeerSegment);
        tCPIPtr conn = nullptr;
        if (weCall) {
            const uint16_t port = peer.Serve();
            ASSERT_NE(port, 0);
            conn = ConnectWithRetry("UDT", port);
        } else {
            uint16_t port = 0;
            tCPIPtr listener = ListenOnLoopback("UDT", port);
            ASSERT_NE(listener, nullptr);
            ASSERT_TRUE(peer.Call(port));
            conn = AcceptOne(listener);
            // AcceptOne's null leaves the listener with us, so it is disposed of before the
            // assertion below ends the test.
            if (!conn) CPI_Dispose(listener);
        }
        ASSERT_NE(conn, nullptr);
        // A quarter of the usual size, 4194304 bytes in a plain build, still needs at least 3987
        // segments of 1052 bytes each way.
        std::vector<uint8_t> data = RandomBytes(kFileSize / 4, weCall ? 7 : 8);
        std::vector<uint8_t> back = Exchange(conn, data, data.size());
        EXPECT_EQ(peer.AgreedSegment(), kPeerSegment);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_EQ(Sha256Of(back), Sha256Of(data));
        (void)CPI_Close(conn, 0);
        CPI_Dispose(conn);
    }
}
