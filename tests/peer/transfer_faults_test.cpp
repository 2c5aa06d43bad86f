// Faults of an upload between two engines on 127.0.0.1 (this engine calls,
// the test peer receives into its folder): a byte changed on the way, below
// the transport, is caught by a CRC check (the sender keeps the file
// waiting, the receiver keeps no changed copy under the file's name) and the
// next call brings the file whole; a replace cut off in the middle of the new
// file leaves the old file as it was; a file the receiver cannot record, its
// database locked by another program past the bound, stays queued with its
// error (the receiver keeps it under its download name) and goes with the
// next call, and the receiver's other threads get their turns while it
// waits; a login while the receiver still tears down a call whose caller
// went away is refused as a second connection, and the call after the
// teardown brings the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "caller_engine.h"
#include "cpi/cpi.h"
#include "records/file_records.h"
#include "session/csm.h"
#include "session/open_comm.h"
#include "session/session_object.h"
#include "support/database_lock.h"
#include "support/shell_output.h"

namespace faulttest {

using namespace peertest;
namespace fs = std::filesystem;

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes that do not compress.
std::string Incompressible(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// An engine's database below its data folder, and what the sqlite3 program
// answers to a query on it.
std::string Database(const std::string& dataDir)
{
    return dataDir + "/Databases/sqlite/VdDatabase";
}
std::string Ask(const std::string& dataDir, const std::string& query)
{
    return testshell::Output("sqlite3 '" + Database(dataDir) + "' \"" + query + "\"");
}
std::string ReceivedCount(const std::string& dataDir, const std::string& name)
{
    return Ask(dataDir, "SELECT COUNT(*) FROM dFILES WHERE FILE_STATUS = 400 AND NAME = '" + name + "'");
}
// How many of the engine's log lines say the file was sent.
std::string SentLines(const std::string& dataDir, const std::string& name)
{
    return Ask(dataDir, "SELECT COUNT(*) FROM dLOGMSGS WHERE log_message LIKE 'Sent ' || char(34) || '" + name +
                            "' || char(34) || '%'");
}

// The transport under this engine's calls, when armed, changes one byte of
// what it writes: the byte at `at` of the connection's output.
struct ByteFlip {
    uint64_t at = UINT64_MAX;
    uint64_t written = 0;
    bool done = false;
    CPIErr (*write)(CMObject*, const void*, int32_t&) = nullptr;
};
ByteFlip gFlip;

CPIErr FlippingWrite(CMObject* object, const void* data, int32_t& length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> changed;
    uint64_t index = UINT64_MAX;
    if (!gFlip.done && length > 0 && gFlip.at >= gFlip.written && gFlip.at - gFlip.written < uint64_t(length)) {
        index = gFlip.at - gFlip.written;
        changed.assign(bytes, bytes + length);
        changed[index] ^= 0x10;
        bytes = changed.data();
    }
    const CPIErr err = gFlip.write(object, bytes, length);
    if (err == 0 && length > 0) {
        if (index != UINT64_MAX && index < uint64_t(length)) gFlip.done = true;
        gFlip.written += uint64_t(length);
    }
    return err;
}

class TransferFaultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CallerEngine::Start(), "");
        CSMHooks hooks = GetCSMHooks();
        sHooksBefore = hooks;
        hooks.newTransport = [original = hooks.newTransport](ConstStringPtr method, const char* address,
                                                             CPINotifyProc callback, CPIContext context,
                                                             StringPtr errorText, tCPIPtr& out) {
            const uint32_t error = original(method, address, callback, context, errorText, out);
            if (error == 0 && out && gFlip.at != UINT64_MAX && !gFlip.write) {
                gFlip.write = out->entries.Write;
                out->entries.Write = &FlippingWrite;
            }
            return error;
        };
        (void)SetCSMHooks(hooks);
    }
    static void TearDownTestSuite()
    {
        (void)SetCSMHooks(sHooksBefore);
        CallerEngine::Stop();
    }

    void SetUp() override
    {
        gFlip = {};
        sent = CallerEngine::Folder() + "/faults-out";
        received = CallerEngine::Folder() + "/faults-in";
        fs::remove_all(sent);
        fs::remove_all(received);
        fs::create_directories(sent);
        fs::create_directories(received);
    }
    void TearDown() override
    {
        gFlip = {};
        fs::remove_all(sent);
        fs::remove_all(received);
    }

    std::unique_ptr<PeerProcess> StartReceiver()
    {
        auto peer = StartPeer("TCP/IP", {"--receive", received, "--rights", "CFSR"});
        EXPECT_NE(peer->Port(), 0) << peer->WhyNoPort();
        return peer;
    }
    CallOptions Upload(const PeerProcess& peer, const std::string& file)
    {
        CallOptions options;
        options.address = LoopbackAddress(options.method, const_cast<PeerProcess&>(peer).Port());
        options.uploads = {{sent + "/" + file, ""}};
        options.endWhen = [](CSM&) { return false; };
        return options;
    }

    static CSMHooks sHooksBefore;
    std::string sent, received;
};
CSMHooks TransferFaultsTest::sHooksBefore;

TEST_F(TransferFaultsTest, AByteChangedBelowTheTransportIsCaughtAndTheNextCallBringsTheFileWhole)
{
    auto peer = StartReceiver();
    const std::string data = Incompressible(3'000'000, 1);
    std::ofstream(sent + "/flip.bin", std::ios::binary) << data;

    gFlip.at = 1'500'000;  // inside the file's data, far from any packet head
    const CallOutcome call = CallerEngine::Call(Upload(*peer, "flip.bin"));
    EXPECT_TRUE(call.ended);
    ASSERT_TRUE(gFlip.done) << "the byte was not changed";
    const std::string caller = CallerEngine::Folder() + "/data";
    EXPECT_EQ(SentLines(caller, "flip.bin"), "0\n") << "the file is not reported sent";
    // The frames carry no checksum of their own: the end-to-end CRC is what
    // caught it, and the sender says so.
    EXPECT_EQ(Ask(caller, "SELECT COUNT(*) FROM dLOGMSGS WHERE log_message LIKE '%does not match remote file CRC%'"),
              "1\n");
    EXPECT_EQ(ReceivedCount(peer->DataDir(), "flip.bin"), "0\n") << "nor received";
    EXPECT_FALSE(fs::exists(received + "/flip.bin")) << "a changed copy took the file's name";
    if (fs::exists(received + "/flip.bin.download")) {
        const std::string partial = Contents(received + "/flip.bin.download");
        EXPECT_TRUE(partial == data.substr(0, partial.size())) << "a kept part holds only bytes that were sent";
    }

    gFlip = {};
    const CallOutcome again = CallerEngine::Call(Upload(*peer, "flip.bin"));
    EXPECT_EQ(again.reason, 0u) << again.reasonText;
    EXPECT_EQ(SentLines(caller, "flip.bin"), "1\n");
    EXPECT_EQ(ReceivedCount(peer->DataDir(), "flip.bin"), "1\n");
    EXPECT_TRUE(Contents(received + "/flip.bin") == data) << "the file did not arrive whole";
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(TransferFaultsTest, AReplaceCutOffInTheMiddleOfTheNewFileLeavesTheOldOne)
{
    const std::string fresh = Incompressible(24u << 20, 2);
    std::ofstream(sent + "/doc.bin", std::ios::binary) << fresh;
    std::ofstream(received + "/doc.bin") << "the old file";
    // The new file is cut off once a part of it arrived: the receiving
    // engine is killed at once, or this side ends the call.
    auto arriving = [&] {
        struct stat info {};
        return ::stat((received + "/doc.bin.download").c_str(), &info) == 0 && info.st_size > (512 << 10);
    };
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "the receiver killed" : "the call ended by the sender");
        fs::remove(received + "/doc.bin.download");
        auto peer = StartReceiver();
        CallOptions options = Upload(*peer, "doc.bin");
        bool cut = false;
        options.endWhen = [&](CSM&) {
            if (cut || !arriving()) return false;
            cut = true;
            if (kill) peer->Kill();
            return true;
        };
        options.endReason = kSessionCancelledReason;
        const CallOutcome call = CallerEngine::Call(options);
        EXPECT_TRUE(call.ended);
        EXPECT_TRUE(cut) << "the file was never seen arriving";
        ASSERT_EQ(call.queued.size(), 1u);
        // The old file stays whole; a call that ends by itself can at most
        // finish the new one first, never leave a part of it in its place.
        const std::string now = Contents(received + "/doc.bin");
        if (kill) {
            EXPECT_EQ(now, "the old file");
        } else {
            EXPECT_TRUE(now == "the old file" || now == fresh) << now.size() << " bytes";
        }
        if (!kill) {
            EXPECT_EQ(peer->Stop(), 0);
        }
    }
    // A new call replaces the old file with the whole new one.
    auto peer = StartReceiver();
    const CallOutcome last = CallerEngine::Call(Upload(*peer, "doc.bin"));
    EXPECT_EQ(last.reason, 0u) << last.reasonText;
    EXPECT_TRUE(Contents(received + "/doc.bin") == fresh) << "the new file did not replace the old one whole";
    EXPECT_EQ(peer->Stop(), 0);
}

// A server replaces a file that is there, but nothing else that takes an
// upload's name: a folder, or a file of its user's at the name the data
// would arrive under. Such an upload is refused, and its sender says that
// the name is taken there, not that an error occurred; what took the name
// stays as it was, and the other file of the call arrives. So is a file
// whose name another file of the call takes there, its arrival name among
// them.
TEST_F(TransferFaultsTest, AnUploadWhoseNameIsTakenAtTheServerIsToldSo)
{
    for (const char* name : {"arriving.bin", "folder.bin", "plain.bin", "pair", "pair.download"})
        std::ofstream(sent + "/" + name, std::ios::binary) << "new bytes of " << name;
    std::ofstream(received + "/arriving.bin.download", std::ios::binary) << "the user's own";
    fs::create_directories(received + "/folder.bin");
    auto peer = StartReceiver();
    CallOptions options = Upload(*peer, "arriving.bin");
    for (const char* name : {"folder.bin", "plain.bin", "pair", "pair.download"})
        options.uploads.emplace_back(sent + "/" + name, "");
    const CallOutcome call = CallerEngine::Call(options);
    EXPECT_TRUE(call.ended);
    const std::string caller = CallerEngine::Folder() + "/data";
    const std::string lines =
        Ask(caller, "SELECT log_message FROM dLOGMSGS WHERE log_message LIKE 'Not sending file%' ORDER BY id");
    for (const char* name : {"arriving.bin", "folder.bin"}) {
        const std::string line = "Not sending file \"" + std::string(name) +
                                 "\" because its name is taken on the remote machine by something it does not replace "
                                 "(a folder, a link, or a file that is arriving there).\n";
        EXPECT_NE(lines.find(line), std::string::npos) << lines;
    }
    // Of two files where one's data would arrive under the other's name,
    // the later one is refused: its name is taken by the other.
    const auto taken = [](const std::string& name) {
        return "Not sending file \"" + name +
               "\" because a different file sent to the remote machine during this transfer takes its name there (the "
               "same name, or the name one of them arrives under).\n";
    };
    EXPECT_NE(lines.find(taken("pair.download")) == std::string::npos, lines.find(taken("pair")) == std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("an error occurred"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("duplicate"), std::string::npos) << lines;
    EXPECT_EQ(Contents(received + "/arriving.bin.download"), "the user's own");
    EXPECT_TRUE(fs::is_directory(received + "/folder.bin"));
    EXPECT_TRUE(fs::is_empty(received + "/folder.bin"));
    EXPECT_EQ(Contents(received + "/plain.bin"), "new bytes of plain.bin");
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(TransferFaultsTest, AFileTheReceiverCannotRecordPastTheBoundStaysQueuedAndGoesWithTheNextCall)
{
    // The receiver waits 1.5 s for its database; another program holds it
    // locked for the whole first call.
    auto peer = StartPeer("TCP/IP", {"--receive", received, "--rights", "CFSR", "--record-wait", "1500"});
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const std::string data = Incompressible(300'000, 3);
    std::ofstream(sent + "/held.bin", std::ios::binary) << data;
    const std::string caller = CallerEngine::Folder() + "/data";
    auto longestGap = [&] {
        std::string gap;
        EXPECT_TRUE(peer->Send("GAP") && peer->WaitForLine("GAP ", &gap));
        return std::atoll(gap.c_str());
    };

    DatabaseLock lock(Database(peer->DataDir()));
    ASSERT_TRUE(lock.Held());
    (void)longestGap();  // counted from here
    CallOptions options = Upload(*peer, "held.bin");
    options.keepContact = true;
    const CallOutcome call = CallerEngine::Call(options);
    // The call ends by itself, the lock still held.
    ASSERT_TRUE(call.ended);
    ASSERT_EQ(call.queued.size(), 1u);
    const std::string id = std::to_string(call.queued[0]);
    // Waiting for its database, the receiver never kept its baton for long:
    // its main loop had its turns (holding it through each of the
    // database's busy waits would keep it away for 2 s at a time; what a
    // loaded machine kept its threads from a processor is not counted).
    EXPECT_LT(longestGap(), 1000);

    // The sender keeps the file waiting, and says which one.
    EXPECT_EQ(Ask(caller, "SELECT FILE_STATUS FROM dFILES WHERE FILE_ID = " + id), "100\n");
    EXPECT_EQ(SentLines(caller, "held.bin"), "0\n");
    EXPECT_EQ(Ask(caller, "SELECT COUNT(*) FROM dLOG l JOIN dLOGMSGS m ON m.id = l.id WHERE l.severity = 1 AND "
                          "m.log_message = 'The remote machine did not confirm that it stored ' || char(34) || "
                          "'held.bin' || char(34) || '; the file is not marked as sent and goes again with the next "
                          "transfer.'"),
              "1\n");
    // The receiver keeps the file whole, but under its download name, as a
    // partial file of its own (under its own name it would refuse the next
    // call as a duplicate); it has no record of it, and its system log says
    // which file could not be recorded and why.
    EXPECT_TRUE(Contents(received + "/held.bin.download") == data);
    EXPECT_FALSE(fs::exists(received + "/held.bin"));
    lock.Release();
    EXPECT_EQ(ReceivedCount(peer->DataDir(), "held.bin"), "0\n");
    const std::string log = Contents(peer->DataDir() + "/Logs/vd_syslog .txt");
    EXPECT_NE(log.find("Received \"held.bin\" but could not record it in the database (another connection or "
                       "program held the database locked for more than 1.5 seconds)"),
              std::string::npos)
        << log;

    // The next call, the lock gone: the waiting record goes again and is
    // recorded on both sides (sent, then processed after the connection).
    CallOptions next = Upload(*peer, "held.bin");
    next.uploads.clear();
    next.contact = call.serverContact;
    next.keepContact = true;
    const CallOutcome again = CallerEngine::Call(next);
    EXPECT_EQ(again.reason, 0u) << again.reasonText;
    EXPECT_EQ(Ask(caller, "SELECT FILE_STATUS FROM dFILES WHERE FILE_ID = " + id), "300\n");
    EXPECT_EQ(SentLines(caller, "held.bin"), "1\n");
    EXPECT_EQ(ReceivedCount(peer->DataDir(), "held.bin"), "1\n");
    EXPECT_TRUE(Contents(received + "/held.bin") == data);
    EXPECT_FALSE(fs::exists(received + "/held.bin.download"));
    CallerEngine::ForgetContact(call.serverContact);
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(TransferFaultsTest, ALoginWhileTheLastCallIsTornDownIsRefusedAndTheCallAfterBringsTheFile)
{
    // The connection drops in the middle of a file (the receiver's sockets
    // shut down, no request to end before it). The receiver tears the
    // call's transfer down and stands still there, its receive threads still
    // running. A login of the same contact meanwhile (it has no right 'w')
    // is a second connection and is refused (0x110005): the partial file is
    // still the first call's. Once the teardown is done, the next call is let
    // in and brings the file whole.
    const std::string data = Incompressible(24u << 20, 4);
    std::ofstream(sent + "/torn.bin", std::ios::binary) << data;
    auto peer = StartReceiver();
    for (const std::string command : {"HOLD torn.bin", "HOLD-TEARDOWN"}) {
        ASSERT_TRUE(peer->Send(command));
        ASSERT_TRUE(peer->WaitForLine(command));
    }
    CallOptions options = Upload(*peer, "torn.bin");
    bool cut = false;
    options.endWhen = [&](CSM&) {
        if (!cut && peer->WaitForLine("HELD", nullptr, std::chrono::milliseconds(5))) {
            // The receiver stands still in the middle of the file.
            cut = peer->Send("CUT") && peer->WaitForLine("CUT 1") && peer->Send("GO");
        }
        return false;
    };
    const CallOutcome first = CallerEngine::Call(options);
    EXPECT_TRUE(first.ended);
    ASSERT_TRUE(cut) << std::hex << first.reason << " " << first.reasonText << testing::PrintToString(peer->Lines());
    EXPECT_NE(first.reason, 0u) << "a call cut off is no orderly end";
    ASSERT_TRUE(peer->WaitForLine("TEARDOWN-HELD")) << testing::PrintToString(peer->Lines());

    CallOptions plain;
    plain.address = options.address;
    const CallOutcome second = CallerEngine::Call(plain);
    EXPECT_TRUE(second.ended);
    EXPECT_FALSE(second.reachedTransfer());
    EXPECT_EQ(second.reason, kSession_ERR_ALREADY_CONNECTED) << std::hex << second.reason << " " << second.reasonText;

    // The teardown goes on: both connections close on the receiver's side.
    ASSERT_TRUE(peer->Send("GO"));
    ASSERT_TRUE(peer->WaitForLine("CLOSED ") && peer->WaitForLine("CLOSED ")) << testing::PrintToString(peer->Lines());
    const CallOutcome next = CallerEngine::Call(Upload(*peer, "torn.bin"));
    EXPECT_TRUE(next.reachedTransfer());
    EXPECT_EQ(next.reason, 0u) << std::hex << next.reason << " " << next.reasonText;
    EXPECT_TRUE(Contents(received + "/torn.bin") == data) << "the file did not arrive whole";
    EXPECT_EQ(peer->Stop(), 0);
}

}  // namespace faulttest
