// Calls one right after the other, from one page to one server, along the
// whole road: each call starts as soon as the page heard the last one
// closed, uploads and downloads in turn, and every one of them completes.
// The server holds each call that ended a while before it lets it go (the
// test peer's --linger, as a server busy with the end of a call would), so
// that the next call's login always comes while the last call's session is
// still listed there: a call the caller saw end must not count against the
// next one ("A client who was already connected attempted to connect again.").
#include "support/assistant_road.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace backtoback {
namespace {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

// Calls per method, half of them uploads.
constexpr int kCalls = 10;
// How long the server holds an ended call: longer than the next call takes
// to log in, on a busy machine and in a sanitizer build.
constexpr const char* kLingerMs = "4000";

// The notifications of calls that the page starts back to back over
// `method`: what each call heard.
void CallBackToBack(const std::string& method)
{
    // The assistant writes what its sanitizers find to a file.
    AssistantRoad road({VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH}, true);
    ASSERT_TRUE(road.StartAssistant());
    const std::string work = road.Root() + "/work", receive = work + "/received";
    fs::create_directories(receive);
    const std::string file = work + "/note.txt";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 2000; ++i)
            out << "line " << i << " of a note sent again and again\n";
    }
    std::vector<std::string> args = assistantroad::PeerArguments(method, receive, road.Certificate());
    args.insert(args.end(), {"--linger", kLingerMs});
    PeerProcess peer(args);
    ASSERT_NE(peer.Port(), 0);
    if (method == "TCP/IP Secure") {
        ASSERT_TRUE(road.Trust(peer.DataDir() + "/Security/vdcert.pem"));
    }
    const assistantroad::Server server{method, peer.Port()};

    for (int call = 0; call < kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call + 1));
        std::string request;
        if (call % 2 == 0) {
            request = assistantroad::UploadRequest(server, {{file, ""}});
        } else {
            // The server offers the file anew for each download (its record
            // of the last one was sent).
            ASSERT_TRUE(peer.Send("OFFER . " + file));
            std::string id;
            ASSERT_TRUE(peer.WaitForLine("OFFERED ", &id));
            const std::string destination = work + "/down " + std::to_string(call);
            fs::create_directories(destination);
            request = assistantroad::DownloadRequest(server, destination, {{static_cast<uint32_t>(std::stoul(id)), ""}});
        }
        ASSERT_EQ(road.Execute(request), "result 0x00000000");
        const std::vector<std::string> heard = road.UntilClosed();
        const assistantroad::Heard checked = assistantroad::Check(heard);
        ASSERT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
        for (const std::string& code : checked.codes)
            ASSERT_NE(code, "Error") << ::testing::PrintToString(heard);
        ASSERT_NE(std::find(checked.codes.begin(), checked.codes.end(), "ConnectionCompleted"), checked.codes.end())
            << ::testing::PrintToString(heard);
    }
    EXPECT_EQ(peer.Stop(), 0);
    EXPECT_TRUE(road.StopAssistant());
    EXPECT_EQ(road.SanitizerReports(), "");
}

// One suite each: each runs on its own within the test time limit.
TEST(BackToBackTcpRoadTest, EveryCallCompletes)
{
    CallBackToBack("TCP/IP");
}

TEST(BackToBackTlsRoadTest, EveryCallCompletes)
{
    CallBackToBack("TCP/IP Secure");
}

TEST(BackToBackUdtRoadTest, EveryCallCompletes)
{
    CallBackToBack("UDT");
}

}  // namespace
}  // namespace backtoback
