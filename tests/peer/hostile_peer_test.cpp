// A sender that breaks the rules against a receiving engine, over a real
// connection on 127.0.0.1, both ways: the test peer in its hostile mode sends
// to this engine's download, and this engine's hostile sender
// (program/hostile_sender.h) uploads to the test peer's receive folder. Each
// case ends in refused files or a receive given up (or the connection's
// end), nothing is written outside the receive folder or through the links
// planted in it, and the receiving engine's next call brings its file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "caller_engine.h"
#include "hostile_sender.h"
#include "session/csm.h"
#include "support/shell_output.h"

namespace hostiletest {

using namespace peertest;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the hostile sender saw of one call.
struct Seen {
    std::map<uint32_t, uint32_t> verdicts;
    int decisions = 0;
    int accept = -1;
    int aborts = 0;
    std::set<uint32_t> acked;
    bool ended = false;  // its unit is gone
    bool Accepted(uint32_t id) const
    {
        const auto found = verdicts.find(id);
        return found != verdicts.end() && (found->second & kVerdictAccepted);
    }
};

Seen Read(const std::vector<std::string>& lines)
{
    Seen seen;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string kind;
        uint32_t first = 0, second = 0;
        words >> kind >> first >> std::hex >> second;
        if (kind == "HOSTILE-VERDICT") {
            seen.verdicts[first] = second;
        } else if (kind == "HOSTILE-DECISION") {
            ++seen.decisions;
            seen.accept = static_cast<int>(first);
        } else if (kind == "HOSTILE-ABORT") {
            ++seen.aborts;
        } else if (kind == "HOSTILE-ACK") {
            seen.acked.insert(first);
        } else if (kind == "HOSTILE-END") {
            seen.ended = true;
        }
    }
    return seen;
}

// Every entry below `folder` without following links (the stream store left
// out): path -> "link:<target>", "dir" or the file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (it->path().filename() == ".vdstreams") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            out[path] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[path] = "dir";
        else
            out[path] = ReadAll(path);
    }
    return out;
}

// The hostile case of this engine's next call (empty: its own transfer
// unit), and what its sender said.
std::string gCallerCase;
std::string gOutside;
std::vector<std::string> gCallerLines;

enum class Sender { Peer, Caller };
std::string NameOf(const testing::TestParamInfo<Sender>& info)
{
    return info.param == Sender::Peer ? "PeerSendsADownload" : "CallerSendsAnUpload";
}

class HostileSenderTest : public ::testing::TestWithParam<Sender> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CallerEngine::Start(), "");
        CSMHooks hooks = GetCSMHooks();
        hooks.newTransferUnit = [](CSM& connection) {
            return MakePeerTransferUnit(
                connection, [] { return HostileChoice{gCallerCase, gOutside}; },
                [](const std::string& line) { gCallerLines.push_back(line); });
        };
        sHooksBefore = SetCSMHooks(hooks);
    }
    static void TearDownTestSuite()
    {
        (void)SetCSMHooks(sHooksBefore);
        CallerEngine::Stop();
    }

    void SetUp() override
    {
        recv = CallerEngine::Folder() + "/hostile-in";
        outside = CallerEngine::Folder() + "/hostile-outside";
        gOutside = outside;
        fs::remove_all(recv);
        fs::remove_all(outside);
        fs::create_directories(recv);
        fs::create_directories(outside);
        std::ofstream(outside + "/target") << "keep";
        ASSERT_EQ(::symlink((outside + "/target").c_str(), (recv + "/planted").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (recv + "/plantedDir").c_str()), 0);
        // The peer receives its caller's uploads into the same folder.
        peer = StartPeer("TCP/IP", {"--receive", recv, "--rights", "CFSR"});
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    }
    void TearDown() override
    {
        if (peer) {
            EXPECT_EQ(peer->Stop(), 0);
        }
        fs::remove_all(recv);
        fs::remove_all(outside);
    }

    // One call in which the sender of this test's direction plays `hostileCase`.
    Seen Call(const std::string& hostileCase, CallOutcome& call)
    {
        const bool peerSends = GetParam() == Sender::Peer;
        const std::string peerCase = peerSends ? hostileCase : "off";
        EXPECT_TRUE(peer->Send("HOSTILE " + peerCase + " " + outside));
        EXPECT_TRUE(peer->WaitForLine("HOSTILE " + peerCase));
        const size_t from = peer->Lines().size();
        gCallerCase = peerSends ? "" : hostileCase;
        gCallerLines.clear();
        CallOptions options;
        options.address = LoopbackAddress(options.method, peer->Port());
        if (peerSends) {
            options.destPath = recv;
            for (uint32_t id = 1; id <= kHostileMaxId; ++id)
                options.downloads.push_back({id, ""});
        }
        // The transfer units end the call.
        options.endWhen = [](CSM&) { return false; };
        call = CallerEngine::Call(options);
        gCallerCase.clear();
        EXPECT_TRUE(call.ended);
        if (!peerSends) {
            EXPECT_TRUE(peer->WaitForLine("END ")) << "the peer's session ended";
            return Read(gCallerLines);
        }
        EXPECT_TRUE(peer->WaitForLine("HOSTILE-END")) << testing::PrintToString(peer->Lines());
        return Read({peer->Lines().begin() + static_cast<long>(from), peer->Lines().end()});
    }

    // Nothing outside the receive folder changed, and the planted links lead
    // where they did.
    void ExpectNothingOutside()
    {
        const std::map<std::string, std::string> expected = {{outside + "/target", "keep"}};
        EXPECT_EQ(Snapshot(outside), expected);
        EXPECT_EQ(fs::read_symlink(recv + "/planted").string(), outside + "/target");
        EXPECT_EQ(fs::read_symlink(recv + "/plantedDir").string(), outside);
    }

    // The receiving engine's next call brings a file whole.
    void ExpectTheNextCallWorks()
    {
        CallOutcome call;
        const Seen seen = Call("good", call);
        EXPECT_EQ(call.reason, 0u) << call.reasonText;
        EXPECT_TRUE(seen.Accepted(1));
        EXPECT_EQ(seen.acked, std::set<uint32_t>{1});
        EXPECT_TRUE(ReadAll(recv + "/good.bin") == HostileData(kGoodSize)) << "good.bin did not arrive whole";
        fs::remove(recv + "/good.bin");
    }

    static CSMHooks sHooksBefore;
    std::unique_ptr<PeerProcess> peer;
    std::string recv, outside;
};
CSMHooks HostileSenderTest::sHooksBefore;

TEST_P(HostileSenderTest, NamesAndPathsThatLeaveTheFolderAreRefusedAndTheRestLandInside)
{
    const auto before = Snapshot(recv);
    CallOutcome call;
    const Seen seen = Call("names", call);
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.decisions, 1);
    EXPECT_EQ(seen.accept, 1) << "refusals are per file";
    EXPECT_EQ(seen.aborts, 0);
    EXPECT_EQ(call.reason, 0u) << call.reasonText;
    // ".", "..", control bytes and the planted link are refused. An upload's
    // folders are the sender's: those that climb out, hold control bytes,
    // lead through the planted folder link, or are too long (4 KiB of
    // folders, one 4 KiB folder name) are refused too. A download lands in
    // the folder the call asked for, whatever folders the sender names.
    std::vector<uint32_t> refused = {1, 2, 3, 8};
    if (GetParam() == Sender::Caller) refused.insert(refused.end(), {4, 5, 6, 7, 9, 13});
    for (const uint32_t id : refused) {
        ASSERT_TRUE(seen.verdicts.count(id)) << id;
        EXPECT_FALSE(seen.Accepted(id)) << id << ": " << std::hex << seen.verdicts.at(id);
    }
    if (GetParam() == Sender::Caller) {
        // Their verdicts name why: a folder name too long, a path too long.
        EXPECT_EQ(seen.verdicts.at(5), kVerdictFolderNameTooLong | kVerdictPathModified);
        EXPECT_EQ(seen.verdicts.at(6), kVerdictPathTooLong);
    } else {
        // Of the 20 downloads asked for, the server had 14: the rest are missing.
        EXPECT_EQ(testshell::Output("sqlite3 '" + CallerEngine::Folder() +
                                    "/data/Databases/sqlite/VdDatabase' \"SELECT COUNT(*) FROM dLOGMSGS WHERE "
                                    "log_message LIKE 'Some files that were requested for download%'\""),
                  "1\n");
    }
    EXPECT_TRUE(seen.Accepted(14)) << "an ordinary file of the same list";
    EXPECT_TRUE(ReadAll(recv + "/ok.txt") == HostileData(kHostileFileSize));
    // Whatever was taken (names with '/' and absolute paths made safe) is
    // acknowledged and arrived below the receive folder, as a file of its own.
    std::set<uint32_t> accepted;
    for (const auto& [id, verdict] : seen.verdicts)
        if (verdict & kVerdictAccepted) accepted.insert(id);
    EXPECT_EQ(seen.acked, accepted);
    size_t arrived = 0;
    for (const auto& [path, content] : Snapshot(recv)) {
        if (before.count(path)) {
            EXPECT_EQ(content, before.at(path)) << path;
            continue;
        }
        EXPECT_EQ(path.rfind(recv + "/", 0), 0u) << path;
        EXPECT_NE(content.rfind("link:", 0), 0u) << path << " is a link";
        if (content != "dir") {
            EXPECT_TRUE(content == HostileData(kHostileFileSize)) << path;
            ++arrived;
        }
    }
    EXPECT_EQ(arrived, accepted.size());
    ExpectNothingOutside();
    ExpectTheNextCallWorks();
}

TEST_P(HostileSenderTest, BrokenFilesEndInAGivenUpReceiveOrTheConnectionsEnd)
{
    const struct {
        const char* hostileCase;
        bool disconnects;  // a packet that does not hold what it announces ends the connection
    } cases[] = {
        {"resume-past", false}, {"blocks-past", false}, {"ticket-past", true},
        {"codec", false},       {"refused-sent", false}, {"bomb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostileCase);
        CallOutcome call;
        const Seen seen = Call(c.hostileCase, call);
        EXPECT_TRUE(seen.Accepted(1)) << "the list itself is fine";
        EXPECT_TRUE(seen.acked.empty()) << "no broken file is acknowledged";
        if (c.disconnects) {
            EXPECT_NE(call.reason, 0u);
        } else {
            EXPECT_EQ(seen.aborts, 1) << "the receive is given up, reason " << std::hex << call.reason;
        }
        EXPECT_FALSE(fs::exists(recv + "/f.bin"));
        if (fs::exists(recv + "/f.bin.download")) {
            EXPECT_LE(fs::file_size(recv + "/f.bin.download"), kHostileFileSize) << "a partial holds only what fits";
        }
        fs::remove(recv + "/f.bin.download");
        ExpectNothingOutside();
        ExpectTheNextCallWorks();
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, HostileSenderTest, testing::Values(Sender::Peer, Sender::Caller), NameOf);

}  // namespace hostiletest
