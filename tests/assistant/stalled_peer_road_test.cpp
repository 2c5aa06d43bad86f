// A side that stops in the middle of a transfer (SIGSTOP), along the whole
// road of a page's call: the call ends by the connection's time limits,
// shortened for the test, with the limit's own "Error" and "ConnectionFailed"
// before "ConnectionClosed"; once the stopped side runs again, a new call of
// the same request finishes the file from where it stood, byte for byte.
//
// Which limit ends a call follows from what the stopped side leaves behind:
// a receiver that stopped leaves the sender's socket buffers full, so the
// sender's writes find no room for the write time-out; a sender that stopped
// leaves the receiver nothing to write but a poll now and then, so the
// receiver hears nothing for the inactivity time-out. The server is the side
// that stops, in both directions and over TLS; then the assistant is, and the
// server ends the call by the same limits.
#include "support/assistant_road.h"
#include "support/hang_limit.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace stalledroad {
namespace {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

// The limits of the test (whole seconds). The inactivity limit stays well
// above the 5 s between two polls of a connection that is alive; the write
// limit well above any pause of a busy machine's loopback.
constexpr const char* kWriteTimeout = "8";
constexpr const char* kInactivityTimeout = "20";

constexpr const char* kWriteTimeoutText = "Time out while trying to write data.";
constexpr const char* kInactivityText = "Timed out because other side was not sending data.";
constexpr const char* kWriteTimeoutClosed = "0x0005000D";
constexpr const char* kInactivityClosed = "0x0005000F";

// The file of a transfer: far more than every buffer on the way holds once
// the side stops, and not compressible (a random MiB over and over: its
// repeats lie beyond the deflate window).
constexpr size_t kFileSize = 48u << 20;
// A side stops once this much of the file arrived.
constexpr uintmax_t kStopAt = 4u << 20;

void WriteLarge(const std::string& path)
{
    std::mt19937 random(29);
    std::string block(1u << 20, '\0');
    for (char& c : block)
        c = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < kFileSize; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The two files hold the same bytes (cmp).
bool SameFile(const std::string& a, const std::string& b)
{
    return testshell::Output("cmp -s '" + a + "' '" + b + "' && echo same") == "same\n";
}

// The largest regular file below `folder` (partial files included).
uintmax_t LargestFileBelow(const std::string& folder)
{
    uintmax_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError)) continue;
        const uintmax_t size = it->file_size(sizeError);
        if (!sizeError) largest = std::max(largest, size);
    }
    return largest;
}

// The "text" of each "Error" the page heard, in order.
std::vector<std::string> ErrorTexts(const std::vector<std::string>& notifications)
{
    std::vector<std::string> texts;
    for (const std::string& text : notifications) {
        json_object* object = json_tokener_parse(text.c_str());
        json_object* code = nullptr;
        json_object* said = nullptr;
        if (object && json_object_object_get_ex(object, "code", &code) &&
            std::strcmp(json_object_get_string(code), "Error") == 0 && json_object_object_get_ex(object, "text", &said))
            texts.emplace_back(json_object_get_string(said));
        json_object_put(object);
    }
    return texts;
}

class StalledRoadTest : public ::testing::Test {
protected:
    // The limits hold for the assistant the proxy starts and for the peers
    // (both take this process's environment).
    StalledRoadTest()
    {
        ::setenv("VONDREL_TEST_WRITE_TIMEOUT", kWriteTimeout, 1);
        ::setenv("VONDREL_TEST_INACTIVITY_TIMEOUT", kInactivityTimeout, 1);
        // The assistant writes what its sanitizers find to a file.
        road = std::make_unique<AssistantRoad>(
            assistantroad::Programs{VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH},
            true);
    }
    ~StalledRoadTest() override
    {
        Resume();
        road.reset();
        ::unsetenv("VONDREL_TEST_WRITE_TIMEOUT");
        ::unsetenv("VONDREL_TEST_INACTIVITY_TIMEOUT");
    }

    void SetUp() override
    {
#if !VD_TEST_SETTINGS
        GTEST_SKIP() << "the limits are not shortened in a build without the test settings "
                        "(cmake -DVD_TEST_SETTINGS=ON, as scripts/test.sh builds)";
#endif
        ASSERT_TRUE(road->StartAssistant());
    }
    // The assistant ends cleanly, its sanitizers silent (leaks included).
    void TearDown() override
    {
        if (IsSkipped()) return;
        Resume();
        EXPECT_TRUE(road->StopAssistant());
        EXPECT_EQ(road->SanitizerReports(), "");
    }

    std::string Work() const { return road->Root() + "/work"; }

    // A server for `method` that receives into `receive` (its certificate
    // trusted over TLS).
    std::unique_ptr<PeerProcess> StartServer(const std::string& method, const std::string& receive)
    {
        fs::create_directories(receive);
        auto peer = std::make_unique<PeerProcess>(assistantroad::PeerArguments(method, receive, road->Certificate()));
        if (peer->Port() != 0 && method == "TCP/IP Secure") {
            EXPECT_TRUE(road->Trust(peer->DataDir() + "/Security/vdcert.pem"));
        }
        return peer;
    }

    // The request of an upload of a new large file to `peer`.
    std::string Upload(const std::string& method, PeerProcess& peer)
    {
        const std::string file = Work() + "/big.bin";
        if (!fs::exists(file)) WriteLarge(file);
        return assistantroad::UploadRequest({method, peer.Port()}, {{file, ""}});
    }

    // The request of a download into `destination` of a new large file that
    // `peer` offers.
    std::string Download(const std::string& method, PeerProcess& peer, const std::string& destination)
    {
        const std::string file = Work() + "/offered/big.bin";
        fs::create_directories(destination);
        fs::create_directories(Work() + "/offered");
        if (!fs::exists(file)) WriteLarge(file);
        std::string id;
        EXPECT_TRUE(peer.Send("OFFER . " + file));
        EXPECT_TRUE(peer.WaitForLine("OFFERED ", &id));
        return assistantroad::DownloadRequest({method, peer.Port()}, destination,
                                              {{static_cast<uint32_t>(std::atol(id.c_str())), ""}});
    }

    // Starts `request` and sends `stopped` SIGSTOP once `watched` holds the
    // first bytes of the file; false when the transfer never got that far.
    bool StartAndStop(const std::string& request, pid_t stopped, const std::string& watched)
    {
        if (road->Execute(request) != "result 0x00000000") return false;
        // The wait follows the work: a busy machine may move the file slowly,
        // but the hang limit without a byte more means the transfer is not
        // moving.
        const auto kStill = testlimits::kHangLimit;
        uintmax_t arrived = 0;
        for (auto moved = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - moved < kStill;) {
            const uintmax_t now = LargestFileBelow(watched);
            if (now >= kStopAt) {
                ::kill(stopped, SIGSTOP);
                mStopped = stopped;
                return true;
            }
            if (now > arrived) {
                arrived = now;
                moved = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the transfer stood still at " << arrived << " bytes; the page heard "
                      << ::testing::PrintToString(road->UntilClosed(10));
        return false;
    }

    // The stopped process runs again.
    void Resume()
    {
        if (mStopped > 0) ::kill(mStopped, SIGCONT);
        mStopped = -1;
    }

    // The page heard the call fail: an "Error" (with `text` when given),
    // "ConnectionFailed", and "ConnectionClosed" last.
    static void ExpectFailed(const std::vector<std::string>& heard, const char* text)
    {
        const assistantroad::Heard checked = assistantroad::Check(heard);
        EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
        ASSERT_FALSE(checked.codes.empty());
        EXPECT_EQ(checked.codes.back(), "ConnectionClosed") << ::testing::PrintToString(checked.codes);
        EXPECT_NE(std::find(checked.codes.begin(), checked.codes.end(), "ConnectionFailed"), checked.codes.end())
            << ::testing::PrintToString(checked.codes);
        const std::vector<std::string> errors = ErrorTexts(heard);
        if (text) {
            EXPECT_NE(std::find(errors.begin(), errors.end(), text), errors.end()) << ::testing::PrintToString(errors);
        } else {
            EXPECT_FALSE(errors.empty()) << ::testing::PrintToString(heard);
        }
    }

    // Runs `request` again: it completes, `arrived` is the whole file, and
    // the sender (its database `senderDatabase`) took the file up where the
    // stopped call left it.
    void ExpectResumed(const std::string& request, const std::string& arrived, const std::string& source,
                       const std::string& senderDatabase)
    {
        ASSERT_EQ(road->Execute(request), "result 0x00000000");
        const std::vector<std::string> heard = road->UntilClosed();
        const assistantroad::Heard checked = assistantroad::Check(heard);
        EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
        EXPECT_NE(std::find(checked.codes.begin(), checked.codes.end(), "ConnectionCompleted"), checked.codes.end())
            << ::testing::PrintToString(heard);
        EXPECT_TRUE(SameFile(arrived, source)) << arrived;
        const std::string log = testshell::Output("sqlite3 -cmd '.timeout " + std::to_string(testlimits::kHangLimitMs) + "' '" + senderDatabase +
                                                  "' 'select log_message from dlogmsgs'");
        EXPECT_NE(log.find("Resuming transfer of file \"big.bin\""), std::string::npos) << log;
    }

    static std::string PeerDatabase(const PeerProcess& peer)
    {
        return peer.DataDir() + "/Databases/sqlite/VdDatabase";
    }

    // A server that stops while the assistant uploads to it over `method`:
    // the upload ends by the write time-out, and resumes later.
    void UploadToAServerThatStops(const std::string& method)
    {
        const std::string receive = Work() + "/received";
        auto peer = StartServer(method, receive);
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        const std::string request = Upload(method, *peer);
        ASSERT_TRUE(StartAndStop(request, peer->Pid(), receive));
        ExpectFailed(road->UntilClosed(), kWriteTimeoutText);

        // The server runs again, finds its call gone, and keeps what arrived.
        Resume();
        ASSERT_TRUE(peer->WaitForLine("END "));
        ExpectResumed(request, receive + "/big.bin", Work() + "/big.bin", road->DatabasePath());
        EXPECT_EQ(peer->Stop(), 0);
    }

    std::unique_ptr<AssistantRoad> road;
    pid_t mStopped = -1;
};

// One suite each: each runs on its own within the test time limit.
class StalledServerUploadRoadTest : public StalledRoadTest {};
class StalledServerTlsUploadRoadTest : public StalledRoadTest {};
class StalledServerDownloadRoadTest : public StalledRoadTest {};
class StalledAssistantRoadTest : public StalledRoadTest {};

TEST_F(StalledServerUploadRoadTest, EndsByTheWriteTimeOutAndResumesLater)
{
    UploadToAServerThatStops("TCP/IP");
}

// A TLS write waits for room on its own: it too gives up by the write
// time-out.
TEST_F(StalledServerTlsUploadRoadTest, EndsByTheWriteTimeOutAndResumesLater)
{
    UploadToAServerThatStops("TCP/IP Secure");
}

TEST_F(StalledServerDownloadRoadTest, EndsByTheInactivityTimeOutAndResumesLater)
{
    auto peer = StartServer("TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const std::string destination = Work() + "/chosen";
    const std::string request = Download("TCP/IP", *peer, destination);
    ASSERT_TRUE(StartAndStop(request, peer->Pid(), destination));
    ExpectFailed(road->UntilClosed(), kInactivityText);

    Resume();
    ASSERT_TRUE(peer->WaitForLine("END "));
    ExpectResumed(request, destination + "/big.bin", Work() + "/offered/big.bin", PeerDatabase(*peer));
    EXPECT_EQ(peer->Stop(), 0);
}

// The assistant stops, in an upload and then in a download: the server ends
// each call by the limit the direction calls for; once the assistant runs
// again, the page hears its call fail.
TEST_F(StalledAssistantRoadTest, TheServerEndsTheCallByTheTimeOutsAndThePageHearsItFail)
{
    const pid_t assistant = road->AssistantPid();
    ASSERT_GT(assistant, 0);
    const std::string receive = Work() + "/received";
    auto peer = StartServer("TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const std::string destination = Work() + "/chosen";
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // (The server offers the download's file only now: it sends what it
        // offers on every call.)
        const std::string request = upload ? Upload("TCP/IP", *peer) : Download("TCP/IP", *peer, destination);
        ASSERT_TRUE(StartAndStop(request, assistant, upload ? receive : destination));
        std::string reason;
        ASSERT_TRUE(peer->WaitForLine("CLOSED ", &reason));
        EXPECT_EQ(reason, upload ? kInactivityClosed : kWriteTimeoutClosed);
        ASSERT_TRUE(peer->WaitForLine("END "));
        Resume();
        ExpectFailed(road->UntilClosed(), nullptr);
    }
    EXPECT_EQ(peer->Stop(), 0);
}

}  // namespace
}  // namespace stalledroad
