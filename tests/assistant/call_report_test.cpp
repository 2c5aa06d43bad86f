// What a page hears of a call whose files failed, along the whole road (the
// host in miniature, the registered proxy, the real assistant, a test peer in
// server mode): the server's disk fills in the middle of an upload or has too
// little room from the start, the receive or destination folder is read-only,
// the source shrinks while it is sent, a download's file is refused or not
// offered at all. In each, every file that did not arrive has an "Error" that
// names it, every file notification comes before the call's end, a download
// that brought none of its files says so in its last "Error", and
// "ConnectionClosed" is the last word.
//
// Read-only folders and full disks are real ones: small tmpfs mounts, made
// by the test (it runs as root, as CI does).
#include "support/assistant_road.h"
#include "support/hang_limit.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace callreport {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

assistantroad::Programs Programs()
{
    return {VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH};
}

void WriteBytes(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A tmpfs of `bytes` at `folder` for the life of the object (read-only with
// `readOnly`): a disk that is full or cannot be written, for real.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, size_t bytes, bool readOnly) : mFolder(folder)
    {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mMounted) (void)::umount2(mFolder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mMounted; }

    // Writes into the disk until it is full.
    void Fill() const
    {
        std::ofstream out(mFolder + "/filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (out.write(block.data(), block.size()))
            ;
    }

private:
    std::string mFolder;
    bool mMounted = false;
};

// Sends a signal to one process; never to a group or to every process.
void Signal(pid_t pid, int signal)
{
    if (pid > 0) ::kill(pid, signal);
}

// Waits until `path` exists with more than `bytes` in it (within the hang
// limit).
bool WaitForGrowth(const std::string& path, uintmax_t bytes)
{
    return testlimits::WaitUntil(
        [&] {
            std::error_code ec;
            return fs::exists(path, ec) && fs::file_size(path, ec) > bytes && !ec;
        },
        std::chrono::milliseconds(1));
}

// How the server's last call ended, by its own word: the reason in hex, or
// "nothing" when it did not say within a few seconds.
std::string ServerCallEnd(PeerProcess& peer)
{
    std::string reason;
    return peer.WaitForLine("CLOSED ", &reason, std::chrono::seconds(5)) ? reason : "nothing";
}

// What a page heard, with the checks every failed call must pass.
struct CallHeard {
    std::vector<std::string> notifications;
    assistantroad::Heard heard;
    std::vector<std::string> errors;  // the "text" of each "Error", in order

    std::string All() const { return ::testing::PrintToString(notifications); }
    bool ErrorNames(const std::string& name) const
    {
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& text) { return text.find(name) != std::string::npos; });
    }
    bool Has(const char* code) const
    {
        return std::find(heard.codes.begin(), heard.codes.end(), code) != heard.codes.end();
    }
};

CallHeard Hear(AssistantRoad& road)
{
    CallHeard call;
    call.notifications = road.UntilClosed();
    call.heard = assistantroad::Check(call.notifications);
    for (const std::string& text : call.notifications) {
        const auto [code, said] = CodeAndText(text);
        if (code == "Error") call.errors.push_back(said);
    }
    return call;
}

class CallReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting the small disks needs root";
        ASSERT_TRUE(road.StartAssistant());
        fs::create_directories(Work());
    }
    std::string Work() const { return road.Root() + "/work"; }

    std::unique_ptr<PeerProcess> StartPeer(const std::string& receive)
    {
        auto peer = std::make_unique<PeerProcess>(assistantroad::PeerArguments("TCP/IP", receive, {}));
        EXPECT_NE(peer->Port(), 0) << peer->WhyNoPort();
        return peer;
    }

    AssistantRoad road{Programs()};
};

class FailedUploadReportTest : public CallReportTest {};
class FailedDownloadReportTest : public CallReportTest {};

// The files of an upload: (name, size); made in a folder of their own.
struct UploadCase {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
    size_t disk;         // a tmpfs of this size receives (0: a plain folder)
    bool readOnly;       // the tmpfs cannot be written
    // Once the big file is arriving, with the peer stopped: what happens to
    // the server's disk or to the source.
    enum { kNothing, kFillDisk, kTruncateSource } meanwhile;
    std::vector<std::string> failed;  // the files that must not arrive
};

TEST_F(FailedUploadReportTest, EachFileThatDidNotArriveHasItsErrorBeforeTheEndAndClosedIsLast)
{
    const size_t kBig = 48u << 20;
    const UploadCase cases[] = {
        {"the disk fills in the middle", {{"small.txt", 4000}, {"big.bin", kBig}}, 64u << 20, false,
         UploadCase::kFillDisk, {"big.bin"}},
        {"too little space from the start", {{"first.txt", 4000}, {"second.bin", 3u << 20}}, 1u << 20, false,
         UploadCase::kNothing, {"first.txt", "second.bin"}},
        {"a read-only receive folder", {{"one.txt", 4000}, {"two.txt", 5000}}, 1u << 20, true, UploadCase::kNothing,
         {"one.txt", "two.txt"}},
        {"the source shrinks while it is sent", {{"small.txt", 4000}, {"big.bin", kBig}}, 0, false,
         UploadCase::kTruncateSource, {"big.bin"}},
    };
    int n = 0;
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string picked = Work() + "/picked" + std::to_string(n);
        const std::string receive = Work() + "/received" + std::to_string(n++);
        fs::create_directories(picked);
        std::vector<std::pair<std::string, std::string>> request;
        for (const auto& [name, size] : c.files) {
            WriteBytes(picked + "/" + name, size, static_cast<unsigned>(size));
            request.emplace_back(picked + "/" + name, "");
        }
        std::unique_ptr<SmallDisk> disk;
        if (c.disk != 0) {
            disk = std::make_unique<SmallDisk>(receive, c.disk, c.readOnly);
            ASSERT_TRUE(disk->Mounted());
        } else {
            fs::create_directories(receive);
        }
        auto peer = StartPeer(receive);
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, request)), "result 0x00000000");
        if (c.meanwhile != UploadCase::kNothing) {
            ASSERT_TRUE(WaitForGrowth(receive + "/big.bin.download", 0))
                << "the page heard " << ::testing::PrintToString(road.UntilClosed(10))
                << "; the server's call ended with " << ServerCallEnd(*peer);
            Signal(peer->Pid(), SIGSTOP);
            if (c.meanwhile == UploadCase::kFillDisk)
                disk->Fill();
            else
                fs::resize_file(picked + "/big.bin", 1u << 20);
            Signal(peer->Pid(), SIGCONT);
        }
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        ASSERT_FALSE(call.heard.codes.empty());
        EXPECT_EQ(call.heard.codes.back(), "ConnectionClosed") << call.All();
        for (const std::string& name : c.failed) {
            EXPECT_TRUE(call.ErrorNames(name)) << name << " " << call.All();
            for (const std::string& sent : call.heard.sent)
                EXPECT_EQ(sent.find("/" + name + "|"), std::string::npos) << sent;
        }
        EXPECT_EQ(peer->Stop(), 0);
    }
}

struct DownloadCase {
    const char* name;
    std::vector<std::string> offered;  // names of the files the server has (its ids are asked for)
    bool askMissing;                   // also asks for a file the server does not have
    bool targetTaken;                  // a link takes the first offered file's name in the destination
    bool readOnly;                     // the destination is a read-only disk
    std::vector<std::string> failed;   // what the Errors must name
    bool noneArrived;
};

TEST_F(FailedDownloadReportTest, EachFileThatDidNotArriveHasItsErrorAndNoneArrivedIsSaidLast)
{
    const DownloadCase cases[] = {
        {"the only file's name is taken by a link", {"taken.txt"}, false, true, false, {"taken.txt"}, true},
        {"the only file is not offered", {}, true, false, false, {"4242"}, true},
        {"a read-only destination", {"ro.txt"}, false, false, true, {"ro.txt"}, true},
        {"one arrives, one is not offered", {"fine.txt"}, true, false, false, {"4242"}, false},
    };
    int n = 0;
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string offered = Work() + "/offered" + std::to_string(n);
        const std::string destination = Work() + "/chosen" + std::to_string(n++);
        fs::create_directories(offered);
        std::unique_ptr<SmallDisk> disk;
        if (c.readOnly) {
            disk = std::make_unique<SmallDisk>(destination, 1u << 20, true);
            ASSERT_TRUE(disk->Mounted());
        } else {
            fs::create_directories(destination + "/docs");
        }
        auto peer = StartPeer(Work() + "/unused");
        std::vector<std::pair<uint32_t, std::string>> items;
        for (const std::string& name : c.offered) {
            WriteBytes(offered + "/" + name, 3000, 5);
            ASSERT_TRUE(peer->Send("OFFER . " + offered + "/" + name));
            std::string id;
            ASSERT_TRUE(peer->WaitForLine("OFFERED ", &id));
            items.emplace_back(static_cast<uint32_t>(std::stoul(id)), "docs");
        }
        if (c.targetTaken) fs::create_symlink(offered + "/elsewhere", destination + "/docs/" + c.offered[0]);
        if (c.askMissing) items.emplace_back(4242, "docs");
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, destination, items)),
                  "result 0x00000000");
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        ASSERT_FALSE(call.heard.codes.empty());
        EXPECT_EQ(call.heard.codes.back(), "ConnectionClosed") << call.All();
        for (const std::string& name : c.failed)
            EXPECT_TRUE(call.ErrorNames(name)) << name << " " << call.All();
        const std::string none =
            "none of the " + std::to_string(items.size()) + " requested files arrived";
        if (c.noneArrived) {
            ASSERT_FALSE(call.errors.empty()) << call.All();
            EXPECT_NE(call.errors.back().find(none), std::string::npos) << call.All();
        } else {
            EXPECT_FALSE(call.ErrorNames("requested files arrived")) << call.All();
        }
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// What a page hears is true of a download's file that the server sent
// fewer times than the page asked for it (one id twice in "files_dl": the
// file did arrive), and of one the server gave up while it sent it (its
// source shrank): the page hears why, never only "did not arrive".
TEST_F(FailedDownloadReportTest, AFileAskedForTwiceOrGivenUpByTheServerIsHeardAsItWas)
{
    const std::string offered = Work() + "/offered-true";
    const std::string destination = Work() + "/chosen-true";
    fs::create_directories(offered);
    fs::create_directories(destination + "/docs");
    fs::create_directories(destination + "/again");
    // A server of its own for each case, offering one file.
    const auto serve = [&](const std::string& name, size_t size, uint32_t& id) {
        auto peer = StartPeer(Work() + "/unused");
        WriteBytes(offered + "/" + name, size, 7);
        EXPECT_TRUE(peer->Send("OFFER . " + offered + "/" + name));
        std::string said;
        EXPECT_TRUE(peer->WaitForLine("OFFERED ", &said));
        id = static_cast<uint32_t>(std::stoul(said));
        return peer;
    };

    {
        SCOPED_TRACE("one file asked for twice");
        uint32_t id = 0;
        auto peer = serve("twice.txt", 3000, id);
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, destination,
                                                              {{id, "docs"}, {id, "again"}})),
                  "result 0x00000000");
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        EXPECT_EQ(call.heard.received, std::vector<std::string>{"twice.txt"}) << call.All();
        EXPECT_TRUE(call.ErrorNames("Requested file " + std::to_string(id) +
                                    " arrived only 1 of the 2 times it was requested."))
            << call.All();
        EXPECT_FALSE(call.ErrorNames("did not arrive")) << call.All();
        EXPECT_FALSE(call.ErrorNames("requested files arrived")) << call.All();
        EXPECT_EQ(peer->Stop(), 0);
    }
    {
        SCOPED_TRACE("a file the server gives up while it sends it");
        uint32_t id = 0;
        auto peer = serve("big.bin", 48u << 20, id);
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, destination, {{id, "docs"}})),
                  "result 0x00000000");
        ASSERT_TRUE(WaitForGrowth(destination + "/docs/big.bin.download", 0))
            << "the page heard " << ::testing::PrintToString(road.UntilClosed(10))
            << "; the server's call ended with " << ServerCallEnd(*peer);
        Signal(peer->Pid(), SIGSTOP);
        fs::resize_file(offered + "/big.bin", 1u << 20);
        Signal(peer->Pid(), SIGCONT);
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        EXPECT_TRUE(call.heard.received.empty()) << call.All();
        EXPECT_TRUE(call.ErrorNames(
            "Not receiving file \"big.bin\" because the remote machine gave it up while sending it."))
            << call.All();
        EXPECT_FALSE(call.ErrorNames("did not arrive")) << call.All();
        EXPECT_FALSE(fs::exists(destination + "/docs/big.bin")) << "a file the server gave up is not kept";
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// An assistant that is killed, or asked to quit, in the middle of a page's
// upload: the page still hears the call end, "ConnectionClosed" last, and
// never "AssistantQuitting" (the proxy keeps that to itself).
TEST_F(CallReportTest, ACallEndsWithClosedWhenItsAssistantIsKilledOrQuits)
{
    const std::string picked = Work() + "/picked";
    fs::create_directories(picked);
    WriteBytes(picked + "/big.bin", 48u << 20, 3);
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "quitting");
        const std::string receive = Work() + "/received" + std::to_string(signal);
        fs::create_directories(receive);
        auto peer = StartPeer(receive);
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, {{picked + "/big.bin", ""}})),
                  "result 0x00000000");
        const pid_t assistant = road.AssistantPid();
        ASSERT_GT(assistant, 0);
        // The file is on its way, and stays so: the server stops reading.
        ASSERT_TRUE(WaitForGrowth(receive + "/big.bin.download", 0))
            << "the page heard " << ::testing::PrintToString(road.UntilClosed(10))
            << "; the server's call ended with " << ServerCallEnd(*peer);
        Signal(peer->Pid(), SIGSTOP);
        Signal(assistant, signal);
        const CallHeard call = Hear(road);
        Signal(peer->Pid(), SIGCONT);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        ASSERT_FALSE(call.heard.codes.empty());
        EXPECT_EQ(call.heard.codes.back(), "ConnectionClosed") << call.All();
        EXPECT_TRUE(call.ErrorNames("big.bin") || call.ErrorNames("Vondrel Assistant")) << call.All();
        if (signal == SIGKILL) {
            EXPECT_TRUE(call.ErrorNames("The connection to Vondrel Assistant was lost")) << call.All();
            EXPECT_TRUE(call.Has("ConnectionFailed")) << call.All();
        }
        // Nothing more comes, and the next request starts a new assistant.
        EXPECT_EQ(road.Client().NotificationText(2), "<timeout>");
        EXPECT_TRUE(testlimits::WaitUntil([&] { return ::kill(assistant, 0) != 0; })) << "the assistant ended";
        road.ForgetAssistant();
        peer->Kill();
        ASSERT_EQ(road.Execute("not json"), "result 0x00000000");
        EXPECT_EQ(road.Client().Notification().first, "Error");
        EXPECT_NE(road.AssistantPid(), assistant);
    }
}

}  // namespace callreport

namespace callreport {

// A call that is never made says why in words a user can act on: a host name
// with no address is named, and a server that refuses this side's token is
// not said to have been answered by someone else.
TEST(CallStartReportTest, ACallThatIsNotMadeSaysWhy)
{
    AssistantRoad road{Programs()};
    ASSERT_TRUE(road.StartAssistant());
    const std::string work = road.Root() + "/work";
    fs::create_directories(work + "/received");
    WriteBytes(work + "/a.txt", 100, 1);
    {
        SCOPED_TRACE("a host name with no address");
        std::string request = assistantroad::UploadRequest({"TCP/IP", 9}, {{work + "/a.txt", ""}});
        const std::string local = "\"127.0.0.1\"";
        ASSERT_NE(request.find(local), std::string::npos);
        request.replace(request.find(local), local.size(), "\"no-such-host.invalid\"");
        ASSERT_EQ(road.Execute(request), "result 0x00000000");
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        EXPECT_TRUE(call.ErrorNames("TCP/IP reports: No address could be found for the host name "
                                    "\"no-such-host.invalid\". (1103)"))
            << call.All();
        EXPECT_TRUE(call.ErrorNames("File \"a.txt\" was not sent.")) << call.All();
    }
    {
        SCOPED_TRACE("a token the server does not know");
        PeerProcess peer({"--method", "TCP/IP", "--token", "J_7_9", "--caller", "J_1002_5", "--rights", "CFSR",
                          "--receive", work + "/received"});
        ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{work + "/a.txt", ""}})),
                  "result 0x00000000");
        const CallHeard call = Hear(road);
        EXPECT_EQ(call.heard.fault, "") << call.All();
        EXPECT_TRUE(call.ErrorNames("Authentication failed.")) << call.All();
        EXPECT_FALSE(call.ErrorNames("answered")) << call.All();
        EXPECT_TRUE(call.ErrorNames("File \"a.txt\" was not sent.")) << call.All();
    }
}

}  // namespace callreport
