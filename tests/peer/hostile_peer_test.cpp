// Downloads from a sender that breaks the rules: the test peer in its hostile
// mode (program/hostile_sender.h) against this engine's receive, over a real
// connection on 127.0.0.1. Each case ends in refused files or a receive given
// up (or the connection's end), nothing is written outside the receive
// folder or through the links planted in it, and the next call of the same
// engine brings its file whole.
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
#include "security/security_module.h"

namespace {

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
    bool Accepted(uint32_t id) const
    {
        const auto found = verdicts.find(id);
        return found != verdicts.end() && (found->second & kVerdictAccepted);
    }
};

// Every entry below `folder` without following links: path -> "link:<target>",
// "dir" or the file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (it->is_symlink())
            out[path] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[path] = "dir";
        else
            out[path] = ReadAll(path);
    }
    return out;
}

class HostilePeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CallerEngine::Start(), ""); }
    static void TearDownTestSuite() { CallerEngine::Stop(); }

    void SetUp() override
    {
        peer = StartPeer("TCP/IP");
        ASSERT_NE(peer->Port(), 0) << "the peer did not listen";
        recv = CallerEngine::Folder() + "/hostile-in";
        outside = CallerEngine::Folder() + "/hostile-outside";
        fs::remove_all(recv);
        fs::remove_all(outside);
        fs::create_directories(recv);
        fs::create_directories(outside);
        std::ofstream(outside + "/target") << "keep";
        ASSERT_EQ(::symlink((outside + "/target").c_str(), (recv + "/planted").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (recv + "/plantedDir").c_str()), 0);
    }
    void TearDown() override
    {
        if (peer) {
            EXPECT_EQ(peer->Stop(), 0);
        }
        fs::remove_all(recv);
        fs::remove_all(outside);
    }

    // One download call while the peer plays `hostileCase`; what its sender saw.
    Seen Download(const std::string& hostileCase, CallOutcome& call)
    {
        Seen seen;
        EXPECT_TRUE(peer->Send("HOSTILE " + hostileCase + " " + outside));
        EXPECT_TRUE(peer->WaitForLine("HOSTILE " + hostileCase));
        const size_t from = peer->Lines().size();
        CallOptions options;
        options.address = LoopbackAddress(options.method, peer->Port());
        options.destPath = recv;
        for (uint32_t id = 1; id <= kHostileMaxId; ++id)
            options.downloads.push_back(id);
        // The transfer units end the call.
        options.endWhen = [](CSM&) { return false; };
        options.timeout = std::chrono::seconds(60);
        call = CallerEngine::Call(options);
        EXPECT_TRUE(call.ended);
        EXPECT_TRUE(peer->WaitForLine("HOSTILE-END")) << testing::PrintToString(peer->Lines());
        const std::vector<std::string> lines(peer->Lines().begin() + static_cast<long>(from), peer->Lines().end());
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
            }
        }
        return seen;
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

    // The same engine's next call brings a file whole.
    void ExpectTheNextCallWorks()
    {
        CallOutcome call;
        const Seen seen = Download("good", call);
        EXPECT_EQ(call.reason, 0u) << call.reasonText;
        EXPECT_TRUE(seen.Accepted(1));
        EXPECT_EQ(seen.acked, std::set<uint32_t>{1});
        EXPECT_TRUE(ReadAll(recv + "/good.bin") == HostileData(kGoodSize)) << "good.bin did not arrive whole";
        fs::remove(recv + "/good.bin");
    }

    std::unique_ptr<PeerProcess> peer;
    std::string recv, outside;
};

TEST_F(HostilePeerTest, NamesAndPathsThatLeaveTheFolderAreRefusedAndTheRestLandInside)
{
    const auto before = Snapshot(recv);
    CallOutcome call;
    const Seen seen = Download("names", call);
    EXPECT_EQ(seen.decisions, 1);
    EXPECT_EQ(seen.accept, 1) << "refusals are per file";
    EXPECT_EQ(seen.aborts, 0);
    EXPECT_EQ(call.reason, 0u) << call.reasonText;
    // ".", "..", control bytes and the planted link are refused. A download
    // lands in the folder the call asked for, whatever path the sender gives
    // (its folders that climb out, its 4 KiB of folders, its absolute paths).
    for (const uint32_t id : {1u, 2u, 3u, 8u}) {
        ASSERT_TRUE(seen.verdicts.count(id)) << id;
        EXPECT_FALSE(seen.Accepted(id)) << id << ": " << std::hex << seen.verdicts.at(id);
    }
    EXPECT_TRUE(seen.Accepted(14)) << "an ordinary file of the same list";
    EXPECT_TRUE(ReadAll(recv + "/ok.txt") == HostileData(kHostileFileSize));
    // Whatever was taken (the names with '/' and the absolute paths are made
    // safe) arrived below the receive folder, and was acknowledged.
    std::set<uint32_t> accepted;
    for (const auto& [id, verdict] : seen.verdicts)
        if (verdict & kVerdictAccepted) accepted.insert(id);
    EXPECT_EQ(seen.acked, accepted);
    size_t arrived = 0;
    for (const auto& [path, content] : Snapshot(recv)) {
        if (path.find("/.vdstreams") != std::string::npos) continue;  // the Finder information's store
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

TEST_F(HostilePeerTest, BrokenFilesEndInAGivenUpReceiveOrTheConnectionsEnd)
{
    const struct {
        const char* hostileCase;
        bool disconnects;  // a packet that does not hold what it announces ends the connection
    } cases[] = {
        {"resume-past", false}, {"blocks-past", false}, {"ticket-past", true},
        {"codec", false},       {"bomb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostileCase);
        CallOutcome call;
        const Seen seen = Download(c.hostileCase, call);
        EXPECT_TRUE(seen.Accepted(1)) << "the list itself is fine";
        EXPECT_TRUE(seen.acked.empty()) << "no broken file is acknowledged";
        if (c.disconnects)
            EXPECT_NE(call.reason, 0u);
        else
            EXPECT_EQ(seen.aborts, 1) << "the receive is given up, reason " << std::hex << call.reason;
        EXPECT_FALSE(fs::exists(recv + "/f.bin"));
        if (fs::exists(recv + "/f.bin.download")) {
            EXPECT_LE(fs::file_size(recv + "/f.bin.download"), kHostileFileSize) << "a partial holds only what fits";
        }
        fs::remove(recv + "/f.bin.download");
        ExpectNothingOutside();
        ExpectTheNextCallWorks();
    }
}

}  // namespace
