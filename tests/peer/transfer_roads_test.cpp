// Uploads and downloads between two engines over real transports on
// 127.0.0.1: the caller in this test, the test peer program serving as the
// server (a receive folder, the right to receive from its caller, files
// offered as records of the caller's contact). Checked from outside: the two
// trees with sha256sum, the records' statuses with the sqlite3 program, the
// CRCs logged on both sides with Python's zlib.crc32.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "caller_engine.h"
#include "filesystem/fs_streams.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "support/peer_process.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

using namespace peertest;
namespace fs = std::filesystem;

// The large cases move 300 MB files; they run in the plain build only,
// where they take seconds rather than minutes.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VD_LARGE_CASES 1
#endif

// The read unit at version 56.
constexpr size_t kReadUnit = 259752;

std::string Random(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t word = random();
        std::memcpy(&out[i], &word, 4);
    }
    for (size_t i = size & ~size_t{3}; i < size; ++i) out[i] = static_cast<char>(random());
    return out;
}

std::string Text(size_t size)
{
    std::string out;
    out.reserve(size + 100);
    for (uint64_t line = 0; out.size() < size; ++line)
        out += "record " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, " +
               std::to_string(line * 7919 % 100003) + "\n";
    out.resize(size);
    return out;
}

// One file of a tree: its folder below the root ('/' between folders, empty
// for none) and its name.
struct TreeFile {
    std::string folder;
    std::string name;
};

// The small tree every method moves: the edge sizes, a Unicode name, nested
// folders.
std::vector<TreeFile> MakeTree(const std::string& root)
{
    const std::vector<std::pair<TreeFile, std::string>> files = {
        {{"", "empty"}, ""},
        {{"", "one"}, "1"},
        {{"", "65535"}, Random(65535, 1)},
        {{"", "65536"}, Random(65536, 2)},
        {{"", "65537"}, Random(65537, 3)},
        {{"", "unit-1"}, Random(kReadUnit - 1, 4)},
        {{"", "unit"}, Random(kReadUnit, 5)},
        {{"", "unit+1"}, Random(kReadUnit + 1, 6)},
        {{"", "Grüße — файл 文件.txt"}, Text(10000)},
        {{"𝄞notes", "😀 smile.txt"}, Text(3000)},
        {{"a", "text"}, Text(1 << 20)},
        {{"a/b/c", "deep"}, Random(70000, 7)},
    };
    std::vector<TreeFile> out;
    for (const auto& [file, bytes] : files) {
        const fs::path folder = fs::path(root) / file.folder;
        fs::create_directories(folder);
        std::ofstream(folder / file.name, std::ios::binary) << bytes;
        out.push_back(file);
    }
    // Two files with a resource fork and Finder information (type, creator,
    // flags), kept in the file layer's stream store beside them: one with a
    // data fork, one with none.
    for (const auto& [folder, name, data, resource] :
         {std::tuple{std::string("a"), std::string("forked"), Random(5000, 8), Random(kReadUnit + 7, 9)},
          std::tuple{std::string(""), std::string("resource only"), std::string(), Random(300, 10)}}) {
        const fs::path base = fs::path(root) / folder;
        fs::create_directories(base / ".vdstreams/AFP_Resource");
        fs::create_directories(base / ".vdstreams/AFP_AfpInfo");
        std::ofstream(base / name, std::ios::binary) << data;
        std::ofstream(base / ".vdstreams/AFP_Resource" / name, std::ios::binary) << resource;
        const auto info = fs_MakeAfpInfo(0x54455854 /* TEXT */, 0x74747874 /* ttxt */, 0x0100);
        std::ofstream(base / ".vdstreams/AFP_AfpInfo" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(info.data()), static_cast<std::streamsize>(info.size()));
        out.push_back({folder, name});
    }
    return out;
}

// "sha256  ./path" lines of every file below `root`, sorted: the data forks,
// the resource forks and the Finder information; the creation dates (which a
// receiver sets from the sender's) are left out.
std::string Digests(const std::string& root)
{
    return testshell::Output("cd '" + root +
                             "' && find . -type f ! -path '*/VD_CreationTime/*' -print0 | sort -z | xargs -0 -r sha256sum");
}

std::string Database(const std::string& dataDir)
{
    return dataDir + "/Databases/sqlite/VdDatabase";
}

// The statuses of the records with the ids, in id order, by the sqlite3 program.
std::string Statuses(const std::string& database, const std::vector<uint32_t>& ids)
{
    std::string list;
    for (uint32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return testshell::Output("sqlite3 '" + database + "' 'SELECT FILE_STATUS FROM dFILES WHERE FILE_ID IN (" + list +
                             ") ORDER BY FILE_ID'");
}

// How many records have the status (of the contact, unless 0).
std::string Count(const std::string& database, int status, uint32_t contact = 0)
{
    return testshell::Output("sqlite3 '" + database + "' 'SELECT COUNT(*) FROM dFILES WHERE FILE_STATUS = " +
                             std::to_string(status) +
                             (contact != 0 ? " AND CLIENT_ID = " + std::to_string(contact) : std::string()) + "'");
}

std::string LogText(const std::string& database)
{
    return testshell::Output("sqlite3 '" + database + "' 'SELECT log_message FROM dLOGMSGS'");
}

std::string Hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// How many log records name the file, read by Python's sqlite3, which takes
// only standard UTF-8 text: "error ..." when a record is not.
std::string LoggedNames(const std::string& database, const std::string& name)
{
    return testref::RunPython("import sqlite3\n"
                              "try:\n"
                              "    rows = sqlite3.connect(bytes.fromhex('" + Hex(database) + "').decode())"
                              ".execute('SELECT log_message FROM dlogmsgs').fetchall()\n"
                              "    print(sum(bytes.fromhex('" + Hex(name) + "').decode() in r[0] for r in rows))\n"
                              "except Exception as e:\n"
                              "    print('error', e)\n");
}

// Python's zlib.crc32 of each file, over its data fork then its resource
// fork: "hex signed" per line, in `files` order.
std::vector<std::pair<std::string, std::string>> Crcs(const std::string& root, const std::vector<TreeFile>& files)
{
    std::string script =
        "import os, zlib\n"
        "def crc(folder, name):\n"
        "    c = zlib.crc32(open(os.path.join(folder, name), 'rb').read())\n"
        "    fork = os.path.join(folder, b'.vdstreams', b'AFP_Resource', name)\n"
        "    if os.path.exists(fork): c = zlib.crc32(open(fork, 'rb').read(), c)\n"
        "    print('%08X %d' % (c, c - (1 << 32) if c >= (1 << 31) else c))\n";
    for (const TreeFile& f : files)
        script += "crc(bytes.fromhex('" + Hex((fs::path(root) / f.folder).string()) + "'), bytes.fromhex('" +
                  Hex(f.name) + "'))\n";
    std::istringstream lines(testref::RunPython(script));
    std::vector<std::pair<std::string, std::string>> out;
    std::string hex, signedText;
    while (lines >> hex >> signedText) out.emplace_back(hex, signedText);
    return out;
}

class TransferRoadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CallerEngine::Start(), ""); }
    static void TearDownTestSuite() { CallerEngine::Stop(); }

    void SetUp() override
    {
        char pattern[] = "/tmp/vdroads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    void TearDown() override
    {
        Forget();
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    static CallOptions Options(const std::string& method, uint16_t port)
    {
        CallOptions options;
        options.method = method;
        options.address = LoopbackAddress(method, port, kAutoGeneratedCommonName);
        options.endWhen = [](CSM&) { return false; };  // the transfer ends the call
        options.keepContact = true;
        return options;
    }
    // Places a call; the server's contact of the call before is deleted
    // first (a kept contact would answer for the server's token).
    CallOutcome Call(const CallOptions& options)
    {
        Forget();
        CallOutcome outcome = CallerEngine::Call(options);
        mKept = outcome.serverContact;
        return outcome;
    }
    void Forget()
    {
        if (mKept != 0) CallerEngine::ForgetContact(mKept);
        mKept = 0;
    }
    static std::string CallerDatabase() { return Database(CallerEngine::Folder() + "/data"); }

    // The sender's database and the records it sent; the receiver's and the
    // contact its records belong to (0: any).
    struct Sender {
        std::string database;
        std::vector<uint32_t> ids;
    };
    struct Receiver {
        std::string database;
        uint32_t contact = 0;
    };
    // The files of `source` arrived whole below `target` (forks and Finder
    // information included); the sender's records went from 100 to 200 (and on
    // to 300 once processed), the
    // receiver holds them at 400, and each CRC logged on both sides is the
    // file's: hexadecimal in the send log, signed decimal in the receive log.
    static void ExpectMoved(const std::string& source, const std::vector<TreeFile>& files, const std::string& target,
                            const Sender& sender, const Receiver& receiver)
    {
        EXPECT_EQ(Digests(target), Digests(source));
        // Sent (200), or already processed as sent files are after the call (300).
        std::istringstream statuses(Statuses(sender.database, sender.ids));
        size_t sent = 0;
        for (std::string status; statuses >> status; ++sent)
            EXPECT_TRUE(status == "200" || status == "300") << status;
        EXPECT_EQ(sent, sender.ids.size());
        EXPECT_EQ(Count(receiver.database, 400, receiver.contact), std::to_string(files.size()) + "\n");
        const auto crcs = Crcs(source, files);
        ASSERT_EQ(crcs.size(), files.size());
        const std::string sendLog = LogText(sender.database);
        const std::string receiveLog = LogText(receiver.database);
        for (size_t i = 0; i < files.size(); ++i) {
            if (crcs[i].first == "00000000") continue;  // an empty file has no CRC to log
            EXPECT_NE(sendLog.find("CRC=" + crcs[i].first), std::string::npos) << files[i].name;
            EXPECT_NE(receiveLog.find("CRC=" + crcs[i].second), std::string::npos) << files[i].name;
        }
        // Both logs name the files beyond ASCII, as standard UTF-8.
        for (const TreeFile& f : files) {
            if (std::all_of(f.name.begin(), f.name.end(), [](char c) { return c > 0; })) continue;
            for (const std::string* database : {&sender.database, &receiver.database}) {
                const std::string count = LoggedNames(*database, f.name);
                EXPECT_TRUE(count != "0\n" && count.rfind("error", 0) == std::string::npos)
                    << (database == &sender.database ? "sent " : "received ") << f.name << ": " << count;
            }
        }
    }

    std::string mDir;
    uint32_t mKept = 0;
};

TEST_F(TransferRoadsTest, UploadsArriveWholeOverEveryMethod)
{
    const std::string source = mDir + "/source";
    const std::vector<TreeFile> files = MakeTree(source);
    for (const char* method : {"TCP/IP", "TCP/IP Secure", "UDT"}) {
        SCOPED_TRACE(method);
        const std::string received = mDir + "/received-" + std::to_string(std::strlen(method));
        fs::create_directories(received);
        auto peer = StartPeer(method, {"--rights", "CFSR", "--receive", received});
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        CallOptions options = Options(method, peer->Port());
        for (const TreeFile& f : files)
            options.uploads.emplace_back((fs::path(source) / f.folder / f.name).string(), f.folder);
        const CallOutcome call = Call(options);
        EXPECT_TRUE(call.ended);
        EXPECT_EQ(call.reason, 0u) << call.reasonText << "\n" << LogText(CallerDatabase());
        ASSERT_TRUE(peer->WaitForLine("CLOSED 0x00000000"))
            << testing::PrintToString(peer->Lines()) << "\n" << LogText(Database(peer->DataDir()));

        ExpectMoved(source, files, received, {CallerDatabase(), call.queued}, {Database(peer->DataDir()), 0});
        EXPECT_EQ(peer->Stop(), 0);
    }
}

TEST_F(TransferRoadsTest, DownloadsArriveWholeOverEveryMethod)
{
    const std::string source = mDir + "/offered";
    const std::vector<TreeFile> files = MakeTree(source);
    for (const char* method : {"TCP/IP", "TCP/IP Secure", "UDT"}) {
        SCOPED_TRACE(method);
        auto peer = StartPeer(method);
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        std::vector<uint32_t> offered;
        std::vector<CallOptions::Download> asked;
        for (const TreeFile& f : files) {
            ASSERT_TRUE(peer->Send("OFFER " + (f.folder.empty() ? std::string(".") : f.folder) + " " +
                                   (fs::path(source) / f.folder / f.name).string()));
            std::string id;
            ASSERT_TRUE(peer->WaitForLine("OFFERED ", &id)) << testing::PrintToString(peer->Lines());
            offered.push_back(static_cast<uint32_t>(std::stoul(id)));
            asked.push_back({offered.back(), f.folder});
        }
        const std::string downloads = mDir + "/downloads-" + std::to_string(std::strlen(method));
        fs::create_directories(downloads);
        CallOptions options = Options(method, peer->Port());
        options.destPath = downloads;
        options.downloads = asked;
        const CallOutcome call = Call(options);
        EXPECT_TRUE(call.ended);
        EXPECT_EQ(call.reason, 0u) << call.reasonText << "\n" << LogText(CallerDatabase());
        ASSERT_TRUE(peer->WaitForLine("CLOSED 0x00000000"))
            << testing::PrintToString(peer->Lines()) << "\n" << LogText(Database(peer->DataDir()));
        ExpectMoved(source, files, downloads, {Database(peer->DataDir()), offered},
                    {CallerDatabase(), call.serverContact});
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// A figure of a statistics report: the number after "<label>:" (tabs
// between), the first of its kind from `from` on; -1 when there is none.
double Figure(const std::string& report, const std::string& label, size_t from = 0)
{
    const size_t at = report.find(label + ":", from);
    if (at == std::string::npos) return -1;
    return std::strtod(report.c_str() + at + label.size() + 1, nullptr);
}

// The load of the statistics cases: a random file and a text in `folder`,
// and a program folder below `dir` whose configuration turns the report on.
struct StatisticsLoad {
    std::string random, text, config;
};
StatisticsLoad MakeStatisticsLoad(const std::string& dir, const std::string& folder, uint32_t seed)
{
    StatisticsLoad load{Random(600'000, seed), Text(900'000), dir + "/program"};
    fs::create_directories(folder);
    std::ofstream(folder + "/random.bin", std::ios::binary) << load.random;
    std::ofstream(folder + "/text.txt", std::ios::binary) << load.text;
    fs::create_directories(load.config);
    std::ofstream(load.config + "/debugLog.cfg") << "%% the transfer module's statistics\n9,8\n";
    std::ofstream(load.config + "/Assistant.cfg") << "display_xfer_stats=true\n";
    return load;
}

// With the transfer module's statistics trace on and display_xfer_stats=true
// in Assistant.cfg, the sender appends its report to "PSD STATS.txt" in its
// data folder, with the bytes read, given to the compressor and sent as they
// were; without them it writes none.
TEST_F(TransferRoadsTest, SenderStatisticsAgreeWithTheBytesMoved)
{
    const std::string source = mDir + "/offered";
    const auto [random, text, config] = MakeStatisticsLoad(mDir, source, 21);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "statistics on" : "statistics off");
        auto peer = StartPeer("TCP/IP", on ? std::vector<std::string>{"--program-config", config}
                                           : std::vector<std::string>{});
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        const std::string downloads = mDir + (on ? "/down-on" : "/down-off");
        fs::create_directories(downloads);
        CallOptions options = Options("TCP/IP", peer->Port());
        options.destPath = downloads;
        for (const char* name : {"random.bin", "text.txt"}) {
            ASSERT_TRUE(peer->Send("OFFER . " + source + "/" + name));
            std::string id;
            ASSERT_TRUE(peer->WaitForLine("OFFERED ", &id));
            options.downloads.push_back({static_cast<uint32_t>(std::stoul(id)), ""});
        }
        const CallOutcome call = Call(options);
        EXPECT_EQ(call.reason, 0u) << call.reasonText;
        EXPECT_EQ(Digests(downloads), Digests(source));
        const std::string statsPath = peer->DataDir() + "/PSD STATS.txt";
        if (!on) {
            EXPECT_FALSE(fs::exists(statsPath));
            EXPECT_EQ(peer->Stop(), 0);
            continue;
        }
        std::ifstream in(statsPath, std::ios::binary);
        const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(report.find("Output Statistics:"), std::string::npos) << report;
        const double total = static_cast<double>(random.size() + text.size());
        EXPECT_EQ(Figure(report, "Total Bytes Sent"), total) << report;
        EXPECT_EQ(Figure(report, "Amount Read"), total) << report;
        // The text shrank on the way; the random bytes went as they were.
        const double toCompressor = Figure(report, "Amount to Compressor");
        const double afterCompress = Figure(report, "Amount After Compress");
        EXPECT_GE(toCompressor, static_cast<double>(text.size())) << report;
        EXPECT_GT(afterCompress, 0) << report;
        EXPECT_LT(afterCompress, static_cast<double>(text.size()) / 2) << report;
        const double sent = Figure(report, "Amount Sent");
        EXPECT_GT(sent, static_cast<double>(random.size())) << report;
        EXPECT_LT(sent, static_cast<double>(random.size()) + static_cast<double>(text.size()) / 2) << report;
        EXPECT_GT(Figure(report, "Percent Savings"), 0) << report;
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// The receiver appends its report after each file it receives; the last one
// of the call counts every byte: written to disk, arrived in blocks, and
// what the decompressor took in and gave out.
TEST_F(TransferRoadsTest, ReceiverStatisticsAgreeWithTheBytesMoved)
{
    const std::string source = mDir + "/sent";
    const auto [random, text, config] = MakeStatisticsLoad(mDir, source, 23);
    const std::string received = mDir + "/received";
    fs::create_directories(received);
    auto peer = StartPeer("TCP/IP", {"--rights", "CFSR", "--receive", received, "--program-config", config});
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    CallOptions options = Options("TCP/IP", peer->Port());
    for (const char* name : {"random.bin", "text.txt"})
        options.uploads.emplace_back(source + "/" + name, "");
    const CallOutcome call = Call(options);
    EXPECT_EQ(call.reason, 0u) << call.reasonText;
    EXPECT_EQ(Digests(received), Digests(source));
    std::ifstream in(peer->DataDir() + "/PSD STATS.txt", std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t last = report.rfind("Input Statistics:");
    ASSERT_NE(last, std::string::npos) << report;
    const double total = static_cast<double>(random.size() + text.size());
    EXPECT_EQ(Figure(report, "Total Bytes Received", last), total) << report;
    EXPECT_EQ(Figure(report, "Amount Written", last), total) << report;
    // The text came compressed to well under half; the random bytes as they were.
    const double compressed = Figure(report, "Compressed Data Received", last);
    EXPECT_GT(compressed, 0) << report;
    EXPECT_LT(compressed, static_cast<double>(text.size()) / 2) << report;
    EXPECT_GE(Figure(report, "Uncompressed Data Out", last), static_cast<double>(text.size())) << report;
    const double arrived = Figure(report, "Received Data", last);
    EXPECT_GE(arrived, static_cast<double>(random.size()) + compressed) << report;
    EXPECT_LT(arrived, static_cast<double>(random.size()) + static_cast<double>(text.size()) / 2) << report;
    EXPECT_EQ(peer->Stop(), 0);
}

// ---- the large cases (plain build only) -----------------------------------------------
#ifdef VD_LARGE_CASES

bool SameBytes(const std::string& a, const std::string& b)
{
    return testshell::Output("cmp -s '" + a + "' '" + b + "' && echo same") == "same\n";
}


// A suite of their own: they take minutes, and run beside the others.
class TransferRoadsLargeTest : public TransferRoadsTest {};

// The 300 MB cases: a random file and a text, up and down over TCP.
TEST_F(TransferRoadsLargeTest, LargeFilesGoBothWays)
{
    const std::string source = mDir + "/large";
    fs::create_directories(source);
    std::ofstream(source + "/random.bin", std::ios::binary) << Random(300'000'000, 11);
    std::ofstream(source + "/text.txt", std::ios::binary) << Text(300'000'000);
    const std::vector<TreeFile> files = {{"", "random.bin"}, {"", "text.txt"}};
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const std::string target = mDir + (upload ? "/up" : "/down");
        fs::create_directories(target);
        auto peer = StartPeer("TCP/IP", {"--rights", "CFSR", "--receive", target});
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        CallOptions options = Options("TCP/IP", peer->Port());
        std::vector<uint32_t> offered;
        for (const TreeFile& f : files) {
            if (upload) {
                options.uploads.emplace_back(source + "/" + f.name, "");
                continue;
            }
            ASSERT_TRUE(peer->Send("OFFER . " + source + "/" + f.name));
            std::string id;
            ASSERT_TRUE(peer->WaitForLine("OFFERED ", &id));
            offered.push_back(static_cast<uint32_t>(std::stoul(id)));
            options.downloads.push_back({offered.back(), ""});
        }
        if (!upload) options.destPath = target;
        const CallOutcome call = Call(options);
        EXPECT_EQ(call.reason, 0u) << call.reasonText;
        if (upload)
            ExpectMoved(source, files, target, {CallerDatabase(), call.queued}, {Database(peer->DataDir()), 0});
        else
            ExpectMoved(source, files, target, {Database(peer->DataDir()), offered},
                        {CallerDatabase(), call.serverContact});
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// A SIGKILL of the side that receives, then of the side that sends, in the
// middle of a 300 MB file. Killed while it receives, a server started again
// finishes the file its caller sends again from what was really written,
// byte-identical. Killed while it sends, a server started again (here on
// another port, its file offered anew under another id) is another server's
// other file to the partial file the download left: the download hears why
// it is not taken up, and the whole file comes, byte-identical. Both
// databases stay sound.
TEST_F(TransferRoadsLargeTest, AKilledTransferResumesFromWhatWasWritten)
{
    const std::string source = mDir + "/source";
    fs::create_directories(source);
    const std::string file = source + "/big.bin";
    std::ofstream(file, std::ios::binary) << Random(300'000'000, 13);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "the receiving peer killed" : "the sending peer killed");
        const std::string peerFolder = mDir + (upload ? "/peer-up" : "/peer-down");
        const std::string target = mDir + (upload ? "/received" : "/downloaded");
        fs::create_directories(peerFolder);
        fs::create_directories(target);
        const std::vector<std::string> args = {"--method", "TCP/IP", "--token", kServerToken, "--caller", kCallerToken,
                                               "--rights", "CFSR", "--receive", target};
        std::unique_ptr<PeerProcess> peer;
        // The peer (started anew on the same folder, which adds its caller's
        // contact anew) and the options of a call to it: a download asks for
        // the file as the peer offers it now.
        auto start = [&](CallOptions& o) {
            peer = std::make_unique<PeerProcess>(args, peerFolder);
            ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
            o = Options("TCP/IP", peer->Port());
            if (upload) {
                o.uploads.emplace_back(file, "");
                return;
            }
            ASSERT_TRUE(peer->Send("OFFER . " + file));
            std::string id;
            ASSERT_TRUE(peer->WaitForLine("OFFERED ", &id));
            o.destPath = target;
            o.downloads = {{static_cast<uint32_t>(std::stoul(id)), ""}};
        };
        // Killed once a third of the file arrived.
        CallOptions first;
        ASSERT_NO_FATAL_FAILURE(start(first));
        const std::string partial = target + "/big.bin.download";
        first.endWhen = [&](CSM&) {
            std::error_code ec;
            if (peer->Running() && fs::file_size(partial, ec) > 100'000'000 && !ec) peer->Kill();
            return false;
        };
        const CallOutcome killed = Call(first);
        EXPECT_TRUE(killed.ended);
        EXPECT_NE(killed.reason, 0u);
        std::error_code ec;
        const auto kept = fs::file_size(partial, ec);
        EXPECT_FALSE(ec) << "the partial file is kept for the resume";
        EXPECT_LT(kept, 300'000'000u);

        CallOptions second;
        ASSERT_NO_FATAL_FAILURE(start(second));
        const CallOutcome resumed = Call(second);
        EXPECT_EQ(resumed.reason, 0u) << resumed.reasonText;
        EXPECT_TRUE(SameBytes(file, target + "/big.bin"));
        EXPECT_FALSE(fs::exists(partial));
        for (const std::string& database : {CallerDatabase(), Database(peer->DataDir())})
            EXPECT_EQ(testshell::Output("sqlite3 '" + database + "' 'PRAGMA integrity_check'"), "ok\n");
        // The sender logged where it took up the file; the download, why it
        // did not take up the partial file of another server's file.
        const std::string sendLog = LogText(upload ? CallerDatabase() : Database(peer->DataDir()));
        EXPECT_EQ(sendLog.find("Resuming transfer of file \"big.bin\"") != std::string::npos, upload) << sendLog;
        const std::string notTakenUp = "Not resuming transfer of partially received file \"big.bin\" because it "
                                       "was begun from another file, or from another server's file.";
        EXPECT_EQ(LogText(CallerDatabase()).find(notTakenUp) != std::string::npos, !upload);
        EXPECT_EQ(peer->Stop(), 0);
    }
}
#endif  // VD_LARGE_CASES

}  // namespace
