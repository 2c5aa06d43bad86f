// Calls one right after the other, from one page to one server, along the
// whole road: each call starts as soon as the page heard the last one
// closed, uploads and downloads in turn, and every one of them completes.
// The server holds each call that ended a while before it lets it go (the
// test peer's --linger, as a server busy with the end of a call would), so
// that the next call's login always comes while the last call's session is
// still listed there: a call the caller saw end must not count against the
// next one ("A client who was already connected attempted to connect again.").
// That refusal stands for a call the server has not ended yet: a call whose
// connection dropped while the server still tears it down refuses the next
// one, and the call after the teardown completes.
#include "support/assistant_road.h"
#include "support/json_member.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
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
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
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

// The codes a page heard, in order, and its Warning and Error texts ("code:
// text").
struct Ended {
    std::vector<std::string> codes;
    std::vector<std::string> said;
    bool Has(const std::string& code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
    bool Said(const std::string& line) const { return std::find(said.begin(), said.end(), line) != said.end(); }
};
Ended EndOf(const std::vector<std::string>& heard)
{
    Ended ended;
    for (const std::string& text : heard) {
        const std::string code = JsonMember(text, "code");
        ended.codes.push_back(code);
        if (code == "Warning" || code == "Error") ended.said.push_back(code + ": " + JsonMember(text, "text"));
    }
    return ended;
}

TEST(BackToBackRefusalRoadTest, ACallWhileTheServerStillEndsTheLastIsRefusedAndTheOneAfterCompletes)
{
    AssistantRoad road({VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH}, true);
    ASSERT_TRUE(road.StartAssistant());
    const std::string work = road.Root() + "/work", receive = work + "/received";
    fs::create_directories(receive);
    const std::string big = work + "/big.bin", note = work + "/note.txt";
    {
        // Far more than what the sender reads ahead and the sockets hold.
        std::mt19937 random(5);
        std::string bytes(64u << 20, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        std::ofstream(big, std::ios::binary) << bytes;
        std::ofstream(note, std::ios::binary) << "a short note\n";
    }
    PeerProcess peer(assistantroad::PeerArguments("TCP/IP", receive, road.Certificate()));
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    const assistantroad::Server server{"TCP/IP", peer.Port()};
    // The server stands still once the big file's first block came; the
    // connection then drops, and the server's teardown of the call stands
    // still in turn.
    for (const std::string command : {"HOLD big.bin", "HOLD-TEARDOWN"}) {
        ASSERT_TRUE(peer.Send(command));
        ASSERT_TRUE(peer.WaitForLine(command));
    }
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest(server, {{big, ""}})), "result 0x00000000");
    ASSERT_TRUE(peer.WaitForLine("HELD"));
    ASSERT_TRUE(peer.Send("CUT") && peer.WaitForLine("CUT 1") && peer.Send("GO"));
    const std::vector<std::string> dropped = road.UntilClosed();
    EXPECT_EQ(assistantroad::Check(dropped).fault, "") << ::testing::PrintToString(dropped);
    EXPECT_FALSE(EndOf(dropped).Has("ConnectionCompleted")) << ::testing::PrintToString(dropped);
    ASSERT_TRUE(peer.WaitForLine("TEARDOWN-HELD")) << ::testing::PrintToString(peer.Lines());

    ASSERT_EQ(road.Execute(assistantroad::UploadRequest(server, {{note, ""}})), "result 0x00000000");
    const std::vector<std::string> refused = road.UntilClosed();
    EXPECT_EQ(assistantroad::Check(refused).fault, "") << ::testing::PrintToString(refused);
    const Ended refusal = EndOf(refused);
    EXPECT_TRUE(refusal.Has("ConnectionFailed")) << ::testing::PrintToString(refused);
    EXPECT_TRUE(refusal.Said("Warning: A client who was already connected attempted to connect again."))
        << ::testing::PrintToString(refusal.said);
    EXPECT_TRUE(refusal.Said("Error: File \"note.txt\" was not sent.")) << ::testing::PrintToString(refusal.said);

    // The teardown goes on: both connections close on the server's side.
    ASSERT_TRUE(peer.Send("GO"));
    ASSERT_TRUE(peer.WaitForLine("CLOSED ") && peer.WaitForLine("CLOSED ")) << ::testing::PrintToString(peer.Lines());
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest(server, {{note, ""}})), "result 0x00000000");
    const std::vector<std::string> after = road.UntilClosed();
    const assistantroad::Heard checked = assistantroad::Check(after);
    EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(after);
    EXPECT_TRUE(EndOf(after).Has("ConnectionCompleted")) << ::testing::PrintToString(after);
    EXPECT_EQ(EndOf(after).said, std::vector<std::string>{}) << ::testing::PrintToString(after);
    EXPECT_EQ(checked.sent.size(), 1u) << ::testing::PrintToString(after);

    EXPECT_EQ(peer.Stop(), 0);
    EXPECT_TRUE(road.StopAssistant());
    EXPECT_EQ(road.SanitizerReports(), "");
}

}  // namespace
}  // namespace backtoback
