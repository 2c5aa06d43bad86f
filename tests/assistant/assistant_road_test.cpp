// A page's transfers along the whole road, each piece its own process: the
// host in miniature loads the registered proxy, the proxy starts the real
// assistant, and the assistant calls the test peer in server mode over TCP,
// TLS and UDT. The files arrive byte for byte (sha256sum), the page hears
// its notifications in order with their keys in order (Python's json), and
// the temporary contact goes at the end with its files. A server whose
// database another program holds locked past its bound records nothing: the
// page hears which file, and its next upload brings it. While another
// program holds the assistant's own database locked, the assistant answers
// every page, an upload's queuing waits for the database up to its bound and
// then says why it stopped, a call's set-up waits as long and what the call
// says names the lock, and a call under way hears each file the server
// acknowledged sent.
#include "support/assistant_road.h"
#include "support/closed_port.h"
#include "support/database_lock.h"
#include "support/json_member.h"
#include "support/notification_fields.h"
#include "support/owner_and_mode.h"
#include "support/peer_process.h"
#include "support/process_stat.h"
#include "support/python.h"
#include "support/shell_output.h"
#include "support/unlisted_group.h"
#include "transfer/case_folding_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

const char* const kMethods[] = {"TCP/IP", "TCP/IP Secure", "UDT"};

assistantroad::Programs RoadPrograms()
{
    return {VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH};
}

std::string Sha256(const std::string& path)
{
    return testshell::Output("sha256sum '" + path + "' 2>/dev/null").substr(0, 64);
}

void WriteRandom(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

void WriteText(const std::string& path, size_t lines)
{
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < lines; ++i)
        out << "line " << i << ": the quick brown fox jumps over the lazy dog\n";
}

// The files a page picks: (full path, relative path), made below `folder`.
struct PickedFile {
    std::string path;
    std::string relative;  // its folder below the chosen one, ending in '/' ("" for none), as the web client lists it
    std::string name;
};

std::vector<PickedFile> MakeFiles(const std::string& folder)
{
    fs::create_directories(folder + "/sub dir/deeper");
    const std::vector<PickedFile> files = {
        {folder + "/random.bin", "", "random.bin"},
        {folder + "/plain.txt", "", "plain.txt"},
        {folder + "/sub dir/na\xc3\xafve notes.txt", "sub dir/", "na\xc3\xafve notes.txt"},
        {folder + "/sub dir/deeper/small.dat", "sub dir/deeper/", "small.dat"},
    };
    WriteRandom(files[0].path, 3u << 20, 7);
    WriteText(files[1].path, 20000);
    WriteText(files[2].path, 3);
    WriteRandom(files[3].path, 1000, 9);
    return files;
}

// A peer in server mode for `method` that receives into `receive`; over TLS
// each side trusts the other's certificate.
std::unique_ptr<PeerProcess> StartPeer(AssistantRoad& road, const std::string& method, const std::string& receive)
{
    auto peer = std::make_unique<PeerProcess>(assistantroad::PeerArguments(method, receive, road.Certificate()));
    if (peer->Port() != 0 && method == "TCP/IP Secure") {
        EXPECT_TRUE(road.Trust(peer->DataDir() + "/Security/vdcert.pem"));
    }
    return peer;
}

std::string Size(const std::string& path)
{
    return std::to_string(fs::file_size(path));
}

class AssistantRoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.StartAssistant()); }

    // The page heard the transfer's progress: texts that count the
    // request's files, the last one for all of them (what waits is flushed
    // before "ConnectionClosed"), and file names of the transfer. With `nameFirst` the first
    // file's name is heard: a sender announces each file before its blocks,
    // and the first such text after a quiet period goes at once. (A receiver
    // learns a file's name when the file is open, often after its first block
    // was counted, and a progress text replaces a name that waits.)
    static void ExpectProgressHeard(const assistantroad::Heard& heard, const std::set<std::string>& names,
                                    size_t files, bool nameFirst)
    {
        const auto at = [&](const char* code) {
            return std::find(heard.codes.begin(), heard.codes.end(), code) - heard.codes.begin();
        };
        if (nameFirst) {
            ASSERT_FALSE(heard.names.empty()) << ::testing::PrintToString(heard.codes);
            EXPECT_LT(at("FileNameUpdated"), at("ProgressUpdated")) << ::testing::PrintToString(heard.codes);
        }
        for (const std::string& name : heard.names)
            EXPECT_EQ(names.count(name), 1u) << name;
        ASSERT_FALSE(heard.progress.empty()) << ::testing::PrintToString(heard.codes);
        for (const std::string& progress : heard.progress) {
            unsigned current = 0, total = 0;
            int bar = -1;
            ASSERT_EQ(std::sscanf(progress.c_str(), "%u %u %d|", &current, &total, &bar), 3) << progress;
            EXPECT_EQ(total, files) << progress;
            EXPECT_TRUE(current >= 1 && current <= total) << progress;
            EXPECT_TRUE(bar >= 0 && bar <= 100) << progress;
        }
        EXPECT_EQ(heard.progress.back().rfind(std::to_string(files) + " " + std::to_string(files) + " 100|", 0), 0u)
            << heard.progress.back();
    }

    // Once the connection closed: the temporary contact is gone and its
    // files are at status 800 or purged.
    void ExpectNothingOfTheContactLeft()
    {
        EXPECT_EQ(road.QueryUntil("select count(*) from dclient where name like 'Temp-%'", "0\n"), "0\n");
        EXPECT_EQ(road.QueryUntil("select count(*) from dfiles where file_status != 800", "0\n"), "0\n");
    }

    // The test's own files, beside the assistant's folders.
    std::string Work() const { return road.Root() + "/work"; }

    // A whole call the page asks for with `request`: what it heard, checked
    // to be well formed and in order.
    struct CallHeard {
        std::vector<std::string> notifications;
        assistantroad::Heard heard;
    };
    CallHeard Call(const std::string& request)
    {
        CallHeard call;
        EXPECT_EQ(road.Execute(request), "result 0x00000000");
        call.notifications = road.UntilClosed();
        call.heard = assistantroad::Check(call.notifications);
        EXPECT_EQ(call.heard.fault, "") << ::testing::PrintToString(call.notifications);
        return call;
    }

    AssistantRoad road{RoadPrograms()};
};

// One suite each, so that each runs on its own within the test time limit.
class UploadRoadTest : public AssistantRoadTest {};
class DownloadRoadTest : public AssistantRoadTest {};
class SameNameRoadTest : public AssistantRoadTest {};
class LockedServerRoadTest : public AssistantRoadTest {};

TEST_F(UploadRoadTest, AnUploadArrivesWholeOverEachMethodAndThePageHearsItInOrder)
{
    const std::vector<PickedFile> files = MakeFiles(Work() + "/picked");
    std::vector<std::pair<std::string, std::string>> request;
    std::set<std::string> expectedSent, names;
    for (const PickedFile& file : files) {
        names.insert(file.name);
        request.emplace_back(file.path, file.relative);
        expectedSent.insert(file.path + "|" + file.relative + "|" + Size(file.path));
    }
    ASSERT_TRUE(road.KeepFileStatuses());
    for (const char* const& method : kMethods) {  // its place in the list names its folder
        SCOPED_TRACE(method);
        const std::string receive = Work() + "/received " + std::to_string(&method - kMethods);
        fs::create_directories(receive);
        auto peer = StartPeer(road, method, receive);
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();

        // A quiet period for the page's progress texts (at most one each 250 ms).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest(assistantroad::Server{method, peer->Port()}, request)),
                  "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_NE(std::find(heard.codes.begin(), heard.codes.end(), "ConnectionCompleted"), heard.codes.end());
        EXPECT_EQ(std::set<std::string>(heard.sent.begin(), heard.sent.end()), expectedSent);
        EXPECT_EQ(heard.sent.size(), expectedSent.size()) << "each file is in one FileSent";
        ExpectProgressHeard(heard, names, files.size(), true);

        for (const PickedFile& file : files) {
            const std::string arrived = receive + "/" + file.relative + file.name;
            EXPECT_EQ(Sha256(arrived), Sha256(file.path)) << arrived;
        }
        ExpectNothingOfTheContactLeft();
        // Each file's record: queued, sent, processed after the connection,
        // and marked deleted with its temporary contact.
        const std::map<std::string, std::string> statuses = road.TakeFileStatuses();
        for (const PickedFile& file : files)
            EXPECT_EQ(statuses.count(file.name) ? statuses.at(file.name) : "none", "100 200 300 800") << file.name;
        EXPECT_EQ(peer->Stop(), 0);
    }
}

TEST_F(DownloadRoadTest, ADownloadArrivesWholeBelowTheChosenFolderWithLegalNames)
{
    // The server offers two files; the page asks for them below folders
    // whose names the page gives, one of them not legal as it stands.
    const std::string offered = Work() + "/offered";
    fs::create_directories(offered);
    const std::string random = offered + "/random.bin", odd = offered + "/report?.txt";
    WriteRandom(random, 2u << 20, 11);
    WriteText(odd, 500);

    ASSERT_TRUE(road.KeepFileStatuses());
    for (const char* const& method : kMethods) {  // its place in the list names its folder
        SCOPED_TRACE(method);
        const std::string destination = Work() + "/chosen " + std::to_string(&method - kMethods);
        fs::create_directories(destination);
        auto peer = StartPeer(road, method, Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        std::vector<uint32_t> ids;
        for (const std::string& path : {random, odd}) {
            ids.push_back(peer->Offer(path));
            ASSERT_NE(ids.back(), 0u);
        }

        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest(assistantroad::Server{method, peer->Port()}, destination,
                                                              {{ids[0], "data/set 1"}, {ids[1], "notes/a:b*"}})),
                  "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_NE(std::find(heard.codes.begin(), heard.codes.end(), "ConnectionCompleted"), heard.codes.end());
        EXPECT_EQ(heard.received.size(), 2u) << ::testing::PrintToString(notifications);

        // Every file below the chosen folder, each component legal.
        std::map<std::string, std::string> arrived;  // name -> path
        for (const auto& entry : fs::recursive_directory_iterator(destination)) {
            const std::string relative = fs::relative(entry.path(), destination).string();
            if (relative.find(".vdstreams") != std::string::npos) continue;
            EXPECT_EQ(relative.find_first_of("\\:*?\"<>|"), std::string::npos) << relative;
            if (entry.is_regular_file()) arrived[entry.path().filename().string()] = entry.path().string();
        }
        ASSERT_EQ(arrived.size(), 2u) << ::testing::PrintToString(arrived);
        std::set<std::string> names;
        for (const auto& [name, path] : arrived)
            names.insert(name);
        ExpectProgressHeard(heard, names, 2, false);
        ASSERT_EQ(arrived.count("random.bin"), 1u);
        EXPECT_EQ(arrived["random.bin"], destination + "/data/set 1/random.bin");
        EXPECT_EQ(Sha256(arrived["random.bin"]), Sha256(random));
        for (const auto& [name, path] : arrived)
            if (name != "random.bin") {
                EXPECT_EQ(Sha256(path), Sha256(odd)) << path;
                EXPECT_EQ(path.rfind(destination + "/notes/", 0), 0u) << path;
            }
        for (const std::string& name : heard.received)
            EXPECT_EQ(arrived.count(name), 1u) << name;
        ExpectNothingOfTheContactLeft();
        // Each received file's record: received, then marked deleted with the
        // temporary contact (the file itself stays).
        const std::map<std::string, std::string> statuses = road.TakeFileStatuses();
        EXPECT_EQ(statuses.size(), 2u);
        for (const auto& [name, taken] : statuses)
            EXPECT_EQ(taken, "400 800") << name;
        EXPECT_EQ(peer->Stop(), 0);
    }
}

TEST_F(LockedServerRoadTest, AFileTheServerCannotRecordIsNamedToThePageAndTheNextUploadBringsIt)
{
    const std::string receive = Work() + "/received";
    fs::create_directories(receive);
    const std::string file = Work() + "/held.bin";
    WriteRandom(file, 200'000, 5);
    // The server waits 1.5 s for its database to record a file.
    std::vector<std::string> arguments = assistantroad::PeerArguments("TCP/IP", receive, road.Certificate());
    arguments.insert(arguments.end(), {"--record-wait", "1500"});
    PeerProcess peer(arguments);
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    auto longestGap = [&] {
        std::string gap;
        EXPECT_TRUE(peer.Send("GAP") && peer.WaitForLine("GAP ", &gap));
        return std::atoll(gap.c_str());
    };
    auto serverRecords = [&] {
        return testshell::Output("sqlite3 '" + peer.DataDir() +
                                 "/Databases/sqlite/VdDatabase' \"SELECT COUNT(*) FROM dFILES WHERE FILE_STATUS = 400 "
                                 "AND NAME = 'held.bin'\"");
    };
    const std::string request = assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{file, ""}});
    ASSERT_TRUE(road.KeepFileStatuses());

    // Another program holds the server's database for the whole call.
    DatabaseLock lock(peer.DataDir() + "/Databases/sqlite/VdDatabase");
    ASSERT_TRUE(lock.Held());
    (void)longestGap();  // counted from here
    ASSERT_EQ(road.Execute(request), "result 0x00000000");
    const std::vector<std::string> notifications = road.UntilClosed();
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_TRUE(heard.sent.empty()) << ::testing::PrintToString(heard.sent);
    // The page hears which file went unrecorded, before the call's end.
    std::vector<std::string> texts;
    size_t named = notifications.size(), end = notifications.size();
    for (size_t i = 0; i < notifications.size(); ++i) {
        const auto [code, text] = CodeAndText(notifications[i]);
        if (code == "Error") texts.push_back(text);
        if (code == "Error" && text.find("did not confirm that it stored \"held.bin\"") != std::string::npos)
            named = std::min(named, i);
        if (code == "ConnectionCompleted" || code == "ConnectionFailed") end = std::min(end, i);
    }
    EXPECT_LT(named, end) << ::testing::PrintToString(texts);
    // What the text says is true of a page's call: its temporary contact's
    // records end with it, and only a new upload sends the file again.
    const auto said = [&](const char* part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(said("the file counts as not sent, and only a new upload sends it again.")) << ::testing::PrintToString(texts);
    EXPECT_FALSE(said("goes again with the next transfer")) << ::testing::PrintToString(texts);
    // The server's main loop had its turns while the file's record waited
    // (what a loaded machine kept its threads from a processor not counted).
    EXPECT_LT(longestGap(), 1000);
    // The server has the whole file, kept under its download name, but no
    // record of it, and says why in its log; the assistant never marked the
    // file sent (it stayed queued until its temporary contact went with the
    // call).
    EXPECT_EQ(Sha256(receive + "/held.bin.download"), Sha256(file));
    EXPECT_FALSE(fs::exists(receive + "/held.bin"));
    EXPECT_EQ(serverRecords(), "0\n");
    std::ifstream in(peer.DataDir() + "/Logs/vd_syslog .txt");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Received \"held.bin\" but could not record it in the database (another connection or "
                       "program held the database locked"),
              std::string::npos)
        << log;
    std::map<std::string, std::string> statuses = road.TakeFileStatuses();
    EXPECT_EQ(statuses["held.bin"], "100 800");

    // The lock gone, the page's next upload brings the file.
    lock.Release();
    ASSERT_EQ(road.Execute(request), "result 0x00000000");
    const std::vector<std::string> again = road.UntilClosed();
    const assistantroad::Heard heardAgain = assistantroad::Check(again);
    EXPECT_EQ(heardAgain.fault, "") << ::testing::PrintToString(again);
    EXPECT_EQ(heardAgain.sent, std::vector<std::string>{file + "||" + Size(file)}) << ::testing::PrintToString(again);
    EXPECT_EQ(std::count(heardAgain.codes.begin(), heardAgain.codes.end(), "Error"), 0)
        << ::testing::PrintToString(again);
    EXPECT_EQ(serverRecords(), "1\n");
    EXPECT_EQ(Sha256(receive + "/held.bin"), Sha256(file));
    EXPECT_FALSE(fs::exists(receive + "/held.bin.download"));
    statuses = road.TakeFileStatuses();
    EXPECT_EQ(statuses["held.bin"], "100 200 300 800");
    EXPECT_EQ(peer.Stop(), 0);
}

// Every entry below `folder`, as paths relative to it, sorted.
std::vector<std::string> EverythingBelow(const std::string& folder)
{
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.push_back(it->path().lexically_relative(folder).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The texts of the "Error"s (or of the notifications of `wanted` code) a
// page heard.
std::vector<std::string> ErrorTexts(const std::vector<std::string>& notifications, const std::string& wanted = "Error")
{
    std::vector<std::string> texts;
    for (const std::string& text : notifications) {
        json_object* notification = json_tokener_parse(text.c_str());
        json_object *code = nullptr, *said = nullptr;
        if (notification && json_object_object_get_ex(notification, "code", &code) &&
            json_object_get_string(code) == wanted && json_object_object_get_ex(notification, "text", &said))
            texts.push_back(json_object_get_string(said));
        json_object_put(notification);
    }
    return texts;
}

bool AnyHas(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Whether a page's text names the file `name` whose id is `id`: its name
// in quotes, or "file <id>" ("Requested file 7 did not arrive.").
bool NamesFile(const std::string& text, uint32_t id, const std::string& name)
{
    if (text.find("\"" + name + "\"") != std::string::npos) return true;
    const std::string file = "file " + std::to_string(id);
    for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1)) {
        const size_t end = at + file.size();
        const bool wordBefore = at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]));
        if (!wordBefore && (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))) return true;
    }
    return false;
}

// The lines of the log of the assistant, or of a peer (by its data folder).
std::string LogOf(const std::string& dataDir)
{
    return testshell::Output("sqlite3 -cmd '.timeout " + std::to_string(testlimits::kHangLimitMs) + "' '" + dataDir +
                             "/Databases/sqlite/VdDatabase' 'select log_message from dlogmsgs'");
}

// The system log file of the assistant, or of a peer (by its data folder),
// as it stands.
std::string SystemLogOf(const std::string& dataDir)
{
    std::ifstream in(dataDir + "/Logs/vd_syslog .txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder a download or an upload goes to, as users have them: hidden
// folders, and links to them ("docs" -> ".ssh", "bin" -> ".config/autostart").
void MakeLinksIntoHiddenFolders(const std::string& folder)
{
    fs::create_directories(folder + "/.ssh");
    fs::create_directories(folder + "/.config/autostart");
    fs::create_directory_symlink(".ssh", folder + "/docs");
    fs::create_directory_symlink(".config/autostart", folder + "/bin");
}

// Nothing arrived in the hidden folders of MakeLinksIntoHiddenFolders.
void ExpectHiddenFoldersEmpty(const std::string& folder)
{
    EXPECT_EQ(EverythingBelow(folder + "/.ssh"), std::vector<std::string>{});
    EXPECT_EQ(EverythingBelow(folder + "/.config"), std::vector<std::string>{"autostart"});
}

// The page names a download's path and folder, its server the file's name:
// none may make a hidden file or folder below the download folder (with the
// home picked, a page could plant ~/.ssh/authorized_keys2 or an autostart
// entry), nor lead into one through a link there, and an absolute path does
// not name a folder below it. Such a path, or a download folder inside a
// hidden folder, refuses the request: the page hears an "Error" that names
// it and says why, and no call is made. A hidden name from the server, or a
// folder that is a link into a hidden folder, refuses that file alone, with
// an "Error" that names it and says why (the assistant's log says it too);
// the call's other file arrives. Over each connection method.
TEST_F(DownloadRoadTest, HiddenNamesAndAbsolutePathsAreRefusedAndNothingHiddenIsMade)
{
    const std::string offered = Work() + "/offered";
    fs::create_directories(offered);
    for (const char* name : {"x.desktop", "authorized_keys2", ".bashrc", ".profile", "plain.txt"})
        WriteText(offered + "/" + name, 10);
    for (const char* const& method : kMethods) {  // its place in the list names its folders
        SCOPED_TRACE(method);
        const std::string place = std::to_string(&method - kMethods);
        const std::string home = Work() + "/home " + place, outside = Work() + "/outside " + place;
        MakeLinksIntoHiddenFolders(home);
        auto peer = StartPeer(road, method, Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        const assistantroad::Server server{method, peer->Port()};

        const struct {
            std::string folder, path, name, because;
        } refused[] = {
            {home, ".config/autostart", "x.desktop", "path \".config/autostart\" has a hidden folder"},
            {home, ".ssh", "authorized_keys2", "path \".ssh\" has a hidden folder"},
            {home, ".local/share/applications", "x.desktop", "path \".local/share/applications\" has a hidden folder"},
            {home, "docs/.git/hooks", "x.desktop", "path \"docs/.git/hooks\" has a hidden folder"},
            {home, ".", "x.desktop", "path \".\" has a \".\" or \"..\" step, which could lead out of the download folder"},
            {home, "..", "x.desktop", "path \"..\" has a \".\" or \"..\" step, which could lead out of the download folder"},
            {home, "../x", "x.desktop", "path \"../x\" has a \".\" or \"..\" step, which could lead out of the download folder"},
            {home, "/", "x.desktop", "path \"/\" is absolute"},
            {home, outside, "x.desktop", "path \"" + outside + "\" is absolute"},
            // A chooser's completion walked into the file layer's own store.
            {home + "/.vdstreams/AFP_AfpInfo", "", "x.desktop",
             "download folder \"" + home + "/.vdstreams/AFP_AfpInfo\" is inside a hidden folder"},
            {home + "/.ssh", "", "authorized_keys2", "download folder \"" + home + "/.ssh\" is inside a hidden folder"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.folder + " | " + c.path);
            const uint32_t id = peer->Offer(offered + "/" + c.name);
            ASSERT_NE(id, 0u);
            ASSERT_EQ(road.Execute(assistantroad::DownloadRequest(server, c.folder, {{id, c.path}})),
                      "result 0x00000000");
            const auto [code, text] = road.Client().Notification();
            EXPECT_EQ(code, "Error") << "and no call";
            EXPECT_NE(text.find(c.because), std::string::npos) << text;
            EXPECT_EQ(text.find("characters"), std::string::npos) << text;
        }
        EXPECT_EQ(EverythingBelow(home),
                  (std::vector<std::string>{".config", ".config/autostart", ".ssh", "bin", "docs"}));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_EQ(road.Query("select count(*) from dclient where name like 'Temp-%'"), "0\n");

        // Hidden names the server gives, and folders that lead into hidden
        // folders, beside an ordinary file, in one call.
        const uint32_t bashrc = peer->Offer(offered + "/.bashrc"), profile = peer->Offer(offered + "/.profile"),
                       keys = peer->Offer(offered + "/authorized_keys2"), entry = peer->Offer(offered + "/x.desktop"),
                       plain = peer->Offer(offered + "/plain.txt");
        ASSERT_TRUE(bashrc != 0 && profile != 0 && keys != 0 && entry != 0 && plain != 0);
        ASSERT_EQ(
            road.Execute(assistantroad::DownloadRequest(
                server, home, {{bashrc, "papers"}, {profile, ""}, {keys, "docs"}, {entry, "bin"}, {plain, "papers"}})),
            "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_EQ(heard.received, std::vector<std::string>{"plain.txt"});
        const std::vector<std::string> errors = ErrorTexts(notifications);
        const std::string log = LogOf(road.DataDir());
        for (const std::string why :
             {"\".bashrc\" because its name begins with \".\"", "\".profile\" because its name begins with \".\"",
              "\"authorized_keys2\" because its folder hierarchy \"docs:\" goes through a link "
              "into a hidden folder (a name beginning with \".\").",
              "\"x.desktop\" because its folder hierarchy \"bin:\" goes through a link into a "
              "hidden folder (a name beginning with \".\")."}) {
            EXPECT_TRUE(AnyHas(errors, "Not receiving file " + why)) << why << ::testing::PrintToString(errors);
            EXPECT_NE(log.find("Not receiving file " + why), std::string::npos) << why;
        }
        EXPECT_FALSE(AnyHas(errors, "characters")) << ::testing::PrintToString(errors);
        EXPECT_EQ(Sha256(home + "/papers/plain.txt"), Sha256(offered + "/plain.txt"));
        ExpectHiddenFoldersEmpty(home);
        // Nothing else: no hidden name but the file layer's own store of the
        // received file's dates, which keeps nothing of a refused file.
        for (const std::string& entry : EverythingBelow(home)) {
            EXPECT_EQ(entry.find("bashrc"), std::string::npos) << entry;
            EXPECT_EQ(entry.find("profile"), std::string::npos) << entry;
            if (entry.find(".vdstreams") != std::string::npos) continue;
            EXPECT_TRUE(entry == "papers" || entry == "papers/plain.txt" || entry == "docs" || entry == "bin" ||
                        entry.rfind(".ssh", 0) == 0 || entry.rfind(".config", 0) == 0)
                << entry;
        }
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// A server judges the folders an upload's files really land in: a relative
// path through a link of its receive folder into a hidden folder refuses
// that file alone, and the server's log says why; the page hears an "Error"
// for it, and the call's other file arrives. Over each connection method.
TEST_F(UploadRoadTest, AServerRefusesAFolderThatLeadsIntoAHiddenFolder)
{
    const std::string picked = Work() + "/picked";
    fs::create_directories(picked);
    const std::string keys = picked + "/authorized_keys", notes = picked + "/notes.txt";
    WriteText(keys, 3);
    WriteText(notes, 30);
    for (const char* const& method : kMethods) {  // its place in the list names its folder
        SCOPED_TRACE(method);
        const std::string receive = Work() + "/received " + std::to_string(&method - kMethods);
        MakeLinksIntoHiddenFolders(receive);
        auto peer = StartPeer(road, method, receive);
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest(assistantroad::Server{method, peer->Port()},
                                                            {{keys, "docs/"}, {notes, "papers/"}})),
                  "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_EQ(heard.sent, std::vector<std::string>{notes + "|papers/|" + Size(notes)})
            << ::testing::PrintToString(notifications);
        const std::vector<std::string> errors = ErrorTexts(notifications);
        EXPECT_TRUE(AnyHas(errors, "authorized_keys")) << ::testing::PrintToString(errors);
        EXPECT_EQ(Sha256(receive + "/papers/notes.txt"), Sha256(notes));
        ExpectHiddenFoldersEmpty(receive);
        EXPECT_NE(LogOf(peer->DataDir())
                      .find("Not receiving file \"authorized_keys\" because its folder hierarchy "
                            "\"docs:\" goes through a link into a hidden folder"),
                  std::string::npos)
            << LogOf(peer->DataDir());
        EXPECT_EQ(peer->Stop(), 0);
    }
}

// What the page hears of an upload's files that the server refuses (a
// warning for each) says why, in the page's own terms: a name taken there by what the server does
// not replace (a folder, a file of its user's at the name the data would
// arrive under) is taken, not "an error"; a hidden folder or file of the
// upload's (its relative path sent straight through the proxy, as no
// chooser gives it) is hidden, not a matter of characters, and its folder is
// shown as the page wrote it. The call's other file arrives.
TEST_F(UploadRoadTest, WhatTheServerRefusesIsHeardForWhatItIs)
{
    const std::string picked = Work() + "/picked", receive = Work() + "/received";
    fs::create_directories(picked);
    fs::create_directories(receive + "/folder.bin");
    WriteText(receive + "/arriving.bin.download", 5);
    const std::string usersOwn = Sha256(receive + "/arriving.bin.download");
    for (const char* name : {"folder.bin", "arriving.bin", "keys", ".profile", "notes.txt"})
        WriteText(picked + "/" + name, 20);
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest(
                  assistantroad::Server{"TCP/IP", peer->Port()},
                  {{picked + "/folder.bin", ""}, {picked + "/arriving.bin", ""}, {picked + "/keys", "docs/.hidden/"},
                   {picked + "/.profile", ""}, {picked + "/notes.txt", "papers/"}})),
              "result 0x00000000");
    const std::vector<std::string> notifications = road.UntilClosed();
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.sent, std::vector<std::string>{picked + "/notes.txt|papers/|" + Size(picked + "/notes.txt")})
        << ::testing::PrintToString(notifications);
    // Each refused file's reason is a "Warning"; its "Error" says it was not sent.
    const std::vector<std::string> errors = ErrorTexts(notifications, "Warning");
    for (const std::string name : {"folder.bin", "arriving.bin", "keys", ".profile"})
        EXPECT_TRUE(AnyHas(ErrorTexts(notifications), "File \"" + name + "\" was not sent.")) << name;
    for (const std::string line : {
             "Not sending file \"folder.bin\" because its name is taken on the remote machine by something it does "
             "not replace (a folder, a link, or a file that is arriving there).",
             "Not sending file \"arriving.bin\" because its name is taken on the remote machine by something it does "
             "not replace (a folder, a link, or a file that is arriving there).",
             "Not sending file \"keys\" because its folder hierarchy \"docs/.hidden/\" has a folder name that begins "
             "with \".\" (a hidden folder), which the remote machine does not receive.",
             "Not sending file \".profile\" because its name begins with \".\" (a hidden file), which the remote "
             "machine does not receive."})
        EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1) << line << ::testing::PrintToString(errors);
    EXPECT_FALSE(AnyHas(errors, "an error occurred")) << ::testing::PrintToString(errors);
    EXPECT_FALSE(AnyHas(errors, "characters")) << ::testing::PrintToString(errors);
    EXPECT_TRUE(fs::is_empty(receive + "/folder.bin"));
    EXPECT_EQ(Sha256(receive + "/arriving.bin.download"), usersOwn);
    EXPECT_EQ(Sha256(receive + "/papers/notes.txt"), Sha256(picked + "/notes.txt"));
    EXPECT_EQ(peer->Stop(), 0);
}

// A file's name is judged in its own folder: the same name goes to one
// subfolder of the download folder, then to others, also a different file
// under it. Only a file already at the target refuses it, as a duplicate:
// a download never replaces a file that is there, and the page hears why.
TEST_F(DownloadRoadTest, OneNameGoesToEachSubfolderAndAFileAlreadyThereIsADuplicate)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen";
    fs::create_directories(offered + "/again");
    fs::create_directories(chosen);
    const std::string first = offered + "/report.pdf", second = offered + "/again/report.pdf";
    WriteRandom(first, 300'000, 21);
    WriteRandom(second, 200'000, 22);
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const assistantroad::Server server{"TCP/IP", peer->Port()};
    auto download = [&](const std::string& file, const std::string& path) {
        const uint32_t id = peer->Offer(file);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(road.Execute(assistantroad::DownloadRequest(server, chosen, {{id, path}})), "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        return std::make_pair(heard, ErrorTexts(notifications));
    };

    for (const std::string path : {"docs", "other", "third/deeper"}) {
        SCOPED_TRACE(path);
        const auto [heard, errors] = download(first, path);
        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(heard.received, std::vector<std::string>{"report.pdf"});
        EXPECT_EQ(Sha256(chosen + "/" + path + "/report.pdf"), Sha256(first));
    }
    {
        SCOPED_TRACE("a different file of the same name, in a new folder");
        const auto [heard, errors] = download(second, "2025");
        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(Sha256(chosen + "/2025/report.pdf"), Sha256(second));
    }
    {
        SCOPED_TRACE("a different file of the same name where one is");
        const auto [heard, errors] = download(second, "docs");
        EXPECT_EQ(heard.received, std::vector<std::string>{});
        // The file's own reason, then the call's: nothing arrived.
        EXPECT_EQ(errors, (std::vector<std::string>{"Not receiving file \"report.pdf\" because duplicate exists.",
                                                    "Nothing was downloaded: none of the 1 requested files arrived."}));
        EXPECT_EQ(Sha256(chosen + "/docs/report.pdf"), Sha256(first)) << "the file there is kept";
    }
    EXPECT_EQ(peer->Stop(), 0);
}

// One call brings one name into several subfolders of a download folder
// that already holds it elsewhere, and each file is judged by what stands at
// its own path alone: new places take it, also a second file of that name;
// a file or a folder at the target refuses that file alone as a duplicate;
// a subfolder that is a link leading out of the download folder refuses it
// with a text that says so. No text blames the name's characters.
TEST_F(DownloadRoadTest, OneCallJudgesEachFileByWhatStandsAtItsOwnPath)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen", outside = Work() + "/outside";
    fs::create_directories(offered + "/again");
    fs::create_directories(outside);
    const std::string first = offered + "/report.pdf", second = offered + "/again/report.pdf";
    WriteRandom(first, 300'000, 31);
    WriteRandom(second, 200'000, 32);
    // What the download folder holds already: the name at its top and in a
    // subfolder, a folder under the name, and a link leading out.
    fs::create_directories(chosen + "/docs");
    fs::create_directories(chosen + "/folder/report.pdf");
    WriteText(chosen + "/report.pdf", 2);
    WriteText(chosen + "/docs/report.pdf", 3);
    const std::string top = Sha256(chosen + "/report.pdf"), docs = Sha256(chosen + "/docs/report.pdf");
    fs::create_directory_symlink(outside, chosen + "/2025");

    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    std::vector<std::pair<uint32_t, std::string>> items;
    for (const auto& [file, path] : std::vector<std::pair<std::string, std::string>>{
             {first, "2024"}, {second, "third/deeper"}, {first, ""}, {first, "docs"}, {second, "folder"}, {first, "2025"}}) {
        items.emplace_back(peer->Offer(file, "docs"), path);
        ASSERT_NE(items.back().first, 0u);
    }
    const auto [notifications, heard] = Call(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, items));
    EXPECT_EQ(heard.received, (std::vector<std::string>{"report.pdf", "report.pdf"}));
    std::vector<std::string> errors = ErrorTexts(notifications);
    std::sort(errors.begin(), errors.end());
    const std::string duplicate = "Not receiving file \"report.pdf\" because duplicate exists.";
    EXPECT_EQ(errors, (std::vector<std::string>{
                          duplicate, duplicate, duplicate,
                          "Not receiving file \"report.pdf\" because its folder hierarchy \"2025:\" goes through a "
                          "link that leads out of the receive folder, or to nothing."}));
    EXPECT_FALSE(AnyHas(errors, "characters")) << ::testing::PrintToString(errors);

    EXPECT_EQ(Sha256(chosen + "/2024/report.pdf"), Sha256(first));
    EXPECT_EQ(Sha256(chosen + "/third/deeper/report.pdf"), Sha256(second));
    EXPECT_EQ(Sha256(chosen + "/report.pdf"), top) << "the files there are kept";
    EXPECT_EQ(Sha256(chosen + "/docs/report.pdf"), docs);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(chosen + "/folder/report.pdf")));
    EXPECT_EQ(EverythingBelow(chosen + "/folder/report.pdf"), std::vector<std::string>{});
    EXPECT_EQ(EverythingBelow(outside), std::vector<std::string>{}) << "nothing goes through the link";
    for (const std::string& entry : EverythingBelow(chosen))
        EXPECT_EQ(entry.find(".download"), std::string::npos) << entry;
    EXPECT_EQ(peer->Stop(), 0);
}

// A file's data arrives under its name + ".download": a file of the user's
// at that name is left alone and refuses the file, naming it (a server
// offering a name's stem cannot delete it), and of one call's files whose
// final and download names meet, the later one is refused and the earlier
// one stays whole.
TEST_F(DownloadRoadTest, AFileAtAnArrivalNameIsLeftAloneAndFilesWhoseNamesMeetThereAreDuplicates)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen";
    fs::create_directories(offered);
    fs::create_directories(chosen);
    unsigned seed = 50;
    for (const char* name : {"mine.txt", "pair.txt.download", "pair.txt"})
        WriteRandom(offered + "/" + name, 200'000, ++seed);
    WriteText(chosen + "/mine.txt.download", 7);
    ASSERT_EQ(::chmod((chosen + "/mine.txt.download").c_str(), 0644), 0);  // the user's own, whatever the umask
    const std::string mine = Sha256(chosen + "/mine.txt.download");
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    std::vector<std::pair<uint32_t, std::string>> items;
    for (const char* name : {"mine.txt", "pair.txt.download", "pair.txt"}) {
        items.emplace_back(peer->Offer(offered + "/" + name), "");
        ASSERT_NE(items.back().first, 0u);
    }
    const auto [notifications, heard] = Call(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, items));
    EXPECT_EQ(heard.received, std::vector<std::string>{"pair.txt.download"}) << ::testing::PrintToString(notifications);
    const std::vector<std::string> errors = ErrorTexts(notifications);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Not receiving file \"mine.txt\" because \"mine.txt.download\" stands where its data "
                          "would arrive, and no transfer can take it up because it carries no mark of a transfer; it "
                          "is left alone. Move or rename it to receive the file.",
                          "Not receiving file \"pair.txt\" because a different file with the same name will be "
                          "received during this transfer and this file would silently overwrite it."}));
    EXPECT_EQ(Sha256(chosen + "/mine.txt.download"), mine) << "the user's file is kept";
    EXPECT_EQ(Sha256(chosen + "/pair.txt.download"), Sha256(offered + "/pair.txt.download"));
    std::vector<std::string> entries;
    for (const std::string& entry : EverythingBelow(chosen))
        if (entry.find(".vdstreams") == std::string::npos) entries.push_back(entry);
    EXPECT_EQ(entries, (std::vector<std::string>{"mine.txt.download", "pair.txt.download"}));
    EXPECT_EQ(peer->Stop(), 0);
}

// Every entry below `folder` but the stream store's.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> entries;
    for (const std::string& entry : EverythingBelow(folder))
        if (entry.find(".vdstreams") == std::string::npos) entries.push_back(entry);
    return entries;
}

// Waits until `path` exists, made by the call `peer` holds (it said
// "HELD"). A call that ends first will not make it: the check fails then,
// naming what the peer said, rather than at the end of the wait.
testing::AssertionResult AppearsWhileHeld(const std::string& path, PeerProcess& peer)
{
    auto there = [&] { return fs::exists(fs::symlink_status(path)); };
    const bool waited = testlimits::WaitUntil([&] { return there() || peer.SaidSinceLastWait("CLOSED "); },
                                              std::chrono::milliseconds(5));
    if (there()) return testing::AssertionSuccess();
    if (!waited) return testing::AssertionFailure() << path << " did not appear while the server held its call";
    return testing::AssertionFailure() << path << " did not appear: the server's call ended first, so the server did "
                                       << "not hold it; the server said " << ::testing::PrintToString(peer.Lines());
}

// Two pages download one name into one folder at once, each from a server
// of its own: while the first one's file arrives, the second is refused with
// a text that says so, and the file the first page hears received holds its
// own server's bytes.
TEST_F(SameNameRoadTest, OfTwoPagesDownloadingOneNameIntoOneFolderTheSecondIsRefusedAndTheFirstGetsItsOwnBytes)
{
    const std::string offeredA = Work() + "/offered A", offeredB = Work() + "/offered B", chosen = Work() + "/chosen";
    for (const std::string& folder : {offeredA, offeredB, chosen})
        fs::create_directories(folder);
    WriteRandom(offeredA + "/same.bin", 3u << 20, 61);
    WriteRandom(offeredB + "/same.bin", 2u << 20, 62);
    auto peerA = StartPeer(road, "TCP/IP", Work() + "/unused A");
    // The second page's server answers a token of its own, and the page names
    // it by another name: a page's call waits while another call uses its
    // token or its server's address.
    const std::string otherToken = "J_1001_6";
    std::vector<std::string> arguments = assistantroad::PeerArguments("TCP/IP", Work() + "/unused B", "");
    *std::find(arguments.begin(), arguments.end(), assistantroad::kToken) = otherToken;
    auto peerB = std::make_unique<PeerProcess>(arguments);
    ASSERT_NE(peerA->Port(), 0) << peerA->WhyNoPort();
    ASSERT_NE(peerB->Port(), 0) << peerB->WhyNoPort();
    const uint32_t idA = peerA->Offer(offeredA + "/same.bin"), idB = peerB->Offer(offeredB + "/same.bin");
    ASSERT_NE(idA, 0u);
    ASSERT_NE(idB, 0u);

    // The first page's download: its server holds the file midway, once
    // what it sent of it is on its way. The page hears the file's first
    // bytes received while the server holds.
    ASSERT_TRUE(peerA->Send("HOLD same.bin") && peerA->WaitForLine("HOLD same.bin"));
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peerA->Port()}, chosen, {{idA, ""}})),
              "result 0x00000000");
    ASSERT_TRUE(peerA->WaitForLine("HELD"));
    std::vector<std::string> first = road.Until([](const std::string& text) {
        return CodeAndText(text).first == "ProgressUpdated" && std::atof(JsonMember(text, "data_progress").c_str()) > 0;
    });
    ASSERT_TRUE(!first.empty() && CodeAndText(first.back()).first == "ProgressUpdated")
        << "no bytes of the file were heard received while its server held: " << ::testing::PrintToString(first);
    ASSERT_TRUE(AppearsWhileHeld(chosen + "/same.bin.download", *peerA));

    // The second page: the same name from the other server, into the same folder.
    ProxyClientProcess otherPage(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(otherPage.Line(), "ready");
    std::string request = assistantroad::DownloadRequest({"TCP/IP", peerB->Port()}, chosen, {{idB, ""}});
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"who\":\"" + std::string(assistantroad::kToken) + "\"",
                                                                       "\"who\":\"" + otherToken + "\""},
                                   {"\"host_addr\":\"127.0.0.1\"", "\"host_addr\":\"localhost\""}}) {
        const size_t at = request.find(from);
        ASSERT_NE(at, std::string::npos) << request;
        request.replace(at, from.size(), to);
    }
    otherPage.Send("exec " + request);
    ASSERT_EQ(otherPage.Result(), "result 0x00000000");
    std::vector<std::string> second;
    for (std::string text; (text = otherPage.NotificationText())[0] == '{';) {
        second.push_back(text);
        if (JsonMember(text, "code") == "ConnectionClosed") break;
    }
    const assistantroad::Heard secondHeard = assistantroad::Check(second);
    EXPECT_EQ(secondHeard.fault, "") << ::testing::PrintToString(second);
    EXPECT_TRUE(secondHeard.received.empty()) << ::testing::PrintToString(second);
    EXPECT_EQ(ErrorTexts(second), (std::vector<std::string>{
                                      "Not receiving file \"same.bin\" because another transfer is receiving a file "
                                      "of that name into the same folder.",
                                      "Nothing was downloaded: none of the 1 requested files arrived."}));

    // The first download goes on, and ends with its own bytes.
    ASSERT_TRUE(peerA->Send("GO"));
    const std::vector<std::string> rest = road.UntilClosed();
    first.insert(first.end(), rest.begin(), rest.end());
    const assistantroad::Heard firstHeard = assistantroad::Check(first);
    EXPECT_EQ(firstHeard.fault, "") << ::testing::PrintToString(first);
    EXPECT_EQ(firstHeard.received, std::vector<std::string>{"same.bin"}) << ::testing::PrintToString(first);
    EXPECT_EQ(ErrorTexts(first), std::vector<std::string>{});
    EXPECT_EQ(Sha256(chosen + "/same.bin"), Sha256(offeredA + "/same.bin"));
    EXPECT_EQ(FilesBelow(chosen), std::vector<std::string>{"same.bin"});
    std::printf("server A's same.bin %s\nserver B's same.bin %s\non disk same.bin     %s\n",
                Sha256(offeredA + "/same.bin").c_str(), Sha256(offeredB + "/same.bin").c_str(),
                Sha256(chosen + "/same.bin").c_str());
    EXPECT_EQ(peerA->Stop(), 0);
    EXPECT_EQ(peerB->Stop(), 0);
}

// A download cut off leaves its partial file, marked as the engine's own.
// The user deletes it and puts a file of their own at its name: the same
// download again neither takes that file up nor deletes it. It is moved
// aside unchanged, the page hears where to and why, and the file arrives
// whole with its own bytes.
TEST_F(SameNameRoadTest, AFileTheUserPutsWhereACutDownloadsPartialFileWasIsMovedAsideUnchangedByTheNextDownload)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen";
    fs::create_directories(offered);
    fs::create_directories(chosen);
    const std::string file = offered + "/x.bin", partial = chosen + "/x.bin.download";
    WriteRandom(file, 3u << 20, 71);
    {
        auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        const uint32_t id = peer->Offer(file);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(peer->Send("HOLD x.bin") && peer->WaitForLine("HOLD x.bin"));
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, {{id, ""}})),
                  "result 0x00000000");
        ASSERT_TRUE(peer->WaitForLine("HELD"));
        ASSERT_TRUE(AppearsWhileHeld(partial, *peer));
        peer->Kill();  // the call is cut
        const std::vector<std::string> cut = road.UntilClosed();
        EXPECT_TRUE(assistantroad::Check(cut).received.empty()) << ::testing::PrintToString(cut);
    }
    ASSERT_TRUE(fs::exists(partial));
    fs::remove(partial);
    WriteText(partial, 5);
    ASSERT_EQ(::chmod(partial.c_str(), 0600), 0);
    const std::string mine = Sha256(partial);

    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused again");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const uint32_t id = peer->Offer(file);
    ASSERT_NE(id, 0u);
    const auto [notifications, heard] = Call(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, {{id, ""}}));
    EXPECT_EQ(heard.received, std::vector<std::string>{"x.bin"}) << ::testing::PrintToString(notifications);
    EXPECT_EQ(ErrorTexts(notifications), std::vector<std::string>{});
    EXPECT_EQ(ErrorTexts(notifications, "Warning"),
              (std::vector<std::string>{"\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer "
                                        "can take it up because its mark was written for a file that is no longer "
                                        "there: it was moved, unchanged, to \"x.bin.download (1)\", and the whole "
                                        "file is received."}));
    EXPECT_EQ(Sha256(chosen + "/x.bin"), Sha256(file));
    EXPECT_EQ(Sha256(chosen + "/x.bin.download (1)"), mine) << "the user's file is kept byte for byte";
    EXPECT_EQ(FilesBelow(chosen), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
    std::printf("the user's x.bin.download before    %s\nthe user's file, moved aside after %s\n", mine.c_str(),
                Sha256(chosen + "/x.bin.download (1)").c_str());
    EXPECT_EQ(peer->Stop(), 0);
}

using testfiles::OwnerAndMode;

// Gives the offered file `path` a fixed modification time and the creation
// time the sender announces (its ":VD_CreationTime" stream, as the file
// layer keeps it), both `seconds` since 1970: files of two servers made in
// the same second, or copied with their dates.
void GiveDates(const std::string& path, int64_t seconds)
{
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash) + "/.vdstreams/VD_CreationTime";
    fs::create_directories(folder);
    fs::permissions(path.substr(0, slash) + "/.vdstreams", fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);
    std::string record(12, '\0');
    for (int i = 0; i < 8; ++i)
        record[i] = static_cast<char>(static_cast<uint64_t>(seconds) >> (56 - 8 * i));
    const std::string stream = folder + path.substr(slash);
    std::ofstream(stream, std::ios::binary) << record;
    ASSERT_EQ(::chmod(stream.c_str(), 0600), 0);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Prints what a page heard, for whoever reads the test's output: its codes
// in order, and its Error and Warning texts.
void PrintHeard(const char* page, const std::vector<std::string>& notifications)
{
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    std::printf("%s heard: %s\n", page, ::testing::PrintToString(heard.codes).c_str());
    for (const char* kind : {"Error", "Warning"})
        for (const std::string& text : ErrorTexts(notifications, kind))
            std::printf("  %s: %s\n", kind, text.c_str());
}

// Files of partial downloads: one suite, so that it runs on its own.
class PartialFileRoadTest : public AssistantRoadTest {};

// Another local user, who may write the folder a page downloads into (here
// the user's own folder, sticky and open to all), plants a partial file of
// their own at the download's arrival name, writable by all, with a mark
// and a creation time that name it and the server's file exactly. The
// download leaves it alone: the page hears what stands there and nothing is
// received, and not a byte of the planted file changes hands. Once the
// other user takes their file away (their stream store stays), the same
// download brings the server's file, the user's own with a new file's mode;
// the other user's store lends it nothing. Planting as another user (uid
// 65534) needs root, which CI is.
TEST_F(PartialFileRoadTest, APartialFilePlantedByAnotherUserIsLeftAloneAndTheFileComesOnlyAsTheUsersOwn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "planting a file as another user needs root";
    const std::string offered = Work() + "/offered", shared = Work() + "/shared";
    fs::create_directories(offered);
    fs::create_directories(shared);
    // The other user reaches the folder, which all may write (its sticky bit
    // keeps the user's own entries theirs).
    ASSERT_EQ(::chmod(road.Root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(Work().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string file = offered + "/x.bin", planted = shared + "/x.bin.download";
    WriteRandom(file, 3u << 20, 81);
    GiveDates(file, 1'700'000'000);
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const uint32_t id = peer->Offer(file);
    ASSERT_NE(id, 0u);

    // The other user's partial file, its mark (the layout the receive reads,
    // naming the file, the server, its file id and length, and its date) and
    // its creation time (a copy of one a cut download of the file left).
    const std::string plant = R"PY(
import fcntl, os, struct, subprocess, sys, zlib
folder, port, fid, size, date = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
os.umask(0)
path = os.path.join(folder, 'x.bin.download')
with open(path, 'wb') as f:
    f.write(b'P' * 60)
os.chmod(path, 0o666)
for stream in ('VD_PartialSource', 'VD_CreationTime'):
    os.makedirs(os.path.join(folder, '.vdstreams', stream), 0o777, exist_ok=True)
st = os.stat(path)
born = subprocess.run(['stat', '--printf', '%.9W', path], capture_output=True, text=True).stdout.split('.')
bsec, bnsec = (int(born[0]), int(born[1])) if born[0] != '0' else (0, 0)
fd = os.open(path, os.O_RDONLY)
try:
    gen = struct.unpack('<I', fcntl.ioctl(fd, 0x80087601, bytes(8))[:4])[0]
except OSError:
    gen = 0
os.close(fd)
sender = ('server TCP/IP 127.0.0.1 ' + port).encode()
flags = (1 if bsec else 0) | (2 if gen else 0)
head = struct.pack('>4sBBHIQQqIIIQQH', b'VDPM', 3, flags, 70 + len(sender), date + 2082844800, st.st_dev, st.st_ino,
                   bsec, bnsec, gen, fid, size, 0, len(sender)) + sender
with open(os.path.join(folder, '.vdstreams', 'VD_PartialSource', 'x.bin.download'), 'wb') as f:
    f.write(head + struct.pack('>I', zlib.crc32(head)))
with open(os.path.join(folder, '.vdstreams', 'VD_CreationTime', 'x.bin.download'), 'wb') as f:
    f.write(struct.pack('>qI', date, 0))
)PY";
    const std::string script = Work() + "/plant.py";
    std::ofstream(script) << plant;
    ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
    int status = -1;
    const std::string said = testshell::Output(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(testref::PythonProgram()) + " '" + script +
            "' '" + shared + "' " + std::to_string(peer->Port()) + " " + std::to_string(id) + " " +
            std::to_string(3u << 20) + " 1700000000 2>&1",
        &status);
    ASSERT_EQ(status, 0) << said;
    ASSERT_EQ(OwnerAndMode(planted), "65534 0666");
    const std::string plantedBefore = Sha256(planted);

    const auto [first, heard] = Call(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, shared, {{id, ""}}));
    EXPECT_TRUE(heard.received.empty()) << ::testing::PrintToString(first);
    EXPECT_EQ(ErrorTexts(first),
              (std::vector<std::string>{"Not receiving file \"x.bin\" because \"x.bin.download\", which stands where "
                                        "its data would arrive, belongs to another user; it is left alone. Have it "
                                        "removed, or download into another folder, to receive the file.",
                                        "Nothing was downloaded: none of the 1 requested files arrived."}));
    EXPECT_EQ(Sha256(planted), plantedBefore) << "the planted file is left as it was";
    EXPECT_EQ(OwnerAndMode(planted), "65534 0666");
    EXPECT_FALSE(fs::exists(shared + "/x.bin"));
    std::printf("the server's x.bin            %s\n", Sha256(file).c_str());
    std::printf("the planted x.bin.download    %s before, %s after (owner and mode %s)\n", plantedBefore.c_str(),
                Sha256(planted).c_str(), OwnerAndMode(planted).c_str());
    std::printf("x.bin on disk                 %s\n", fs::exists(shared + "/x.bin") ? "present" : "none");
    PrintHeard("the page", first);

    // The other user takes their file away; their store stays.
    ASSERT_EQ(testshell::Output("setpriv --reuid=65534 --regid=65534 --clear-groups rm -f '" + planted + "'; echo $?"),
              "0\n");
    const auto [second, heardAgain] = Call(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, shared, {{id, ""}}));
    EXPECT_EQ(heardAgain.received, std::vector<std::string>{"x.bin"}) << ::testing::PrintToString(second);
    EXPECT_EQ(ErrorTexts(second), std::vector<std::string>{});
    EXPECT_EQ(Sha256(shared + "/x.bin"), Sha256(file));
    EXPECT_EQ(OwnerAndMode(shared + "/x.bin"), std::to_string(::getuid()) + " 0600");
    EXPECT_EQ(FilesBelow(shared), std::vector<std::string>{"x.bin"});
    EXPECT_FALSE(fs::exists(shared + "/.vdstreams/VD_CreationTime/x.bin")) << "nothing of the file in the other user's store";
    std::printf("taken away, then downloaded again: x.bin on disk %s (owner and mode %s)\n",
                Sha256(shared + "/x.bin").c_str(), OwnerAndMode(shared + "/x.bin").c_str());
    PrintHeard("the page, again", second);
    EXPECT_EQ(peer->Stop(), 0);
}

// Two servers each offer "x.bin", of one length and with the same dates,
// different bytes (files copied with their dates, or made in the same
// second). A page's download of the first server's file is cut midway and
// its partial file stays. Another page's download of the second server's
// file does not resume onto it: the page hears why, the partial file goes,
// and the file on disk is the second server's, whole, the user's own with a
// new file's mode.
TEST_F(PartialFileRoadTest, AnotherServersFileOfTheSameNameAndDatesNeverResumesOntoACutDownload)
{
    const std::string offeredA = Work() + "/offered A", offeredB = Work() + "/offered B", chosen = Work() + "/chosen";
    for (const std::string& folder : {offeredA, offeredB, chosen})
        fs::create_directories(folder);
    const std::string fileA = offeredA + "/x.bin", fileB = offeredB + "/x.bin", partial = chosen + "/x.bin.download";
    // Large enough to be stopped midway however fast the machine moves it.
    constexpr size_t kSize = 48u << 20;
    WriteRandom(fileA, kSize, 91);
    WriteRandom(fileB, kSize, 92);
    GiveDates(fileA, 1'700'000'000);
    GiveDates(fileB, 1'700'000'000);

    // The first page: server A's file, cut midway (the server stops once
    // the partial file holds its first MiB, and is killed).
    std::vector<std::string> first;
    {
        auto peerA = StartPeer(road, "TCP/IP", Work() + "/unused A");
        ASSERT_NE(peerA->Port(), 0) << peerA->WhyNoPort();
        const uint32_t idA = peerA->Offer(fileA);
        ASSERT_NE(idA, 0u);
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peerA->Port()}, chosen, {{idA, ""}})),
                  "result 0x00000000");
        ASSERT_TRUE(testlimits::WaitUntil(
            [&] {
                std::error_code ec;
                const uintmax_t size = fs::file_size(partial, ec);
                return (!ec && size >= (1u << 20)) || fs::exists(chosen + "/x.bin");
            },
            std::chrono::milliseconds(1)));
        ::kill(peerA->Pid(), SIGSTOP);
        ASSERT_FALSE(fs::exists(chosen + "/x.bin")) << "server A's file came whole before it could be stopped";
        peerA->Kill();
        first = road.UntilClosed();
        EXPECT_TRUE(assistantroad::Check(first).received.empty()) << ::testing::PrintToString(first);
    }
    ASSERT_TRUE(fs::exists(partial)) << ::testing::PrintToString(first);
    const uintmax_t cutAt = fs::file_size(partial);
    ASSERT_GT(cutAt, 0u);

    // The second page: server B's file of the same name into the same folder.
    auto peerB = StartPeer(road, "TCP/IP", Work() + "/unused B");
    ASSERT_NE(peerB->Port(), 0) << peerB->WhyNoPort();
    const uint32_t idB = peerB->Offer(fileB);
    ASSERT_NE(idB, 0u);
    const auto [second, heard] = Call(assistantroad::DownloadRequest({"TCP/IP", peerB->Port()}, chosen, {{idB, ""}}));
    EXPECT_EQ(heard.received, std::vector<std::string>{"x.bin"}) << ::testing::PrintToString(second);
    EXPECT_EQ(ErrorTexts(second), std::vector<std::string>{});
    EXPECT_EQ(ErrorTexts(second, "Warning"),
              (std::vector<std::string>{"Not resuming transfer of partially received file \"x.bin\" because it was "
                                        "begun from another file, or from another server's file.  Will request full "
                                        "file be transferred."}));
    EXPECT_EQ(Sha256(chosen + "/x.bin"), Sha256(fileB)) << "server B's file, whole";
    EXPECT_EQ(OwnerAndMode(chosen + "/x.bin"), std::to_string(::getuid()) + " 0600");
    EXPECT_EQ(FilesBelow(chosen), std::vector<std::string>{"x.bin"});
    std::printf("server A's x.bin %s\nserver B's x.bin %s\non disk x.bin    %s (owner and mode %s; server A's cut at "
                "%ju bytes)\n",
                Sha256(fileA).c_str(), Sha256(fileB).c_str(), Sha256(chosen + "/x.bin").c_str(),
                OwnerAndMode(chosen + "/x.bin").c_str(), cutAt);
    PrintHeard("the first page", first);
    PrintHeard("the second page", second);
    EXPECT_EQ(peerB->Stop(), 0);
}

// A folder others may write where a page's files arrive: a team folder
// whose group holds another local user. That user keeps turning the
// folder's ".vdstreams" into nothing, a link to a folder of their own, or
// a folder of their own, and each of its stream folders into nothing, a
// link or a folder; their stream folders are links to another folder of
// the user's (one they cannot even enter) holding the user's own files
// named as the received files and their arrival names, or hold such links
// each; a ".vdstreams" of the user's that appears they rename aside at
// once. The user downloads a hundred files there over several calls, large
// ones among them (their data reaches the disk before their close, so they
// are marked), two of them cut off midway and asked for again. Nothing in
// the user's other folder changes (names, bytes, size, mode, owner,
// dates), nothing is made there, every file the page heard received holds
// the server's bytes, and each other file has an Error of its own. The
// other user is uid 65534, started through setpriv, which needs root (CI
// is).
class StoreSwapRoadTest : public AssistantRoadTest {
protected:
    // The other user's loop: it sets itself up inside the team folder, says
    // "ready", flips until SIGTERM, its bound of rounds or its time is up,
    // and then says what it did.
    static constexpr const char* kSwapper = R"PY(
import ctypes, os, random, signal, sys, time
team, own, names_file, seconds, rounds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
STREAMS = ('VD_PartialSource', 'VD_CreationTime', 'AFP_AfpInfo', 'AFP_Resource')
KINDS = ('theirs-link', 'theirs-own', 'theirs-deep')
names = open(names_file).read().split()
me = os.getuid()
os.umask(0)
at = lambda *parts: os.path.join(team, *parts)
store = at('.vdstreams')
libc = ctypes.CDLL(None, use_errno=True)
def exchange(a, b):
    if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
        raise OSError(ctypes.get_errno(), 'renameat2')
def spin(seconds):
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass
def links_to_own_files(folder):
    os.mkdir(folder)
    for name in names:
        for entry in (name, name + '.download'):
            os.symlink(os.path.join(own, entry), os.path.join(folder, entry))
# What is put at the store's name: a link to a folder of theirs whose stream
# folders are links to the user's folder; a folder of theirs whose stream
# folders are such links, each flipped between the link, nothing and a
# folder of links to the user's files; and a folder of theirs whose stream
# folders hold links to the user's files.
os.mkdir(at('theirs-linked'))
for s in STREAMS:
    os.symlink(own, at('theirs-linked', s))
os.symlink(at('theirs-linked'), at('theirs-link'))
os.mkdir(at('theirs-own'))
for s in STREAMS:
    os.symlink(own, at('theirs-own', s))
    links_to_own_files(at('theirs-own', s + '.dir'))
os.mkdir(at('theirs-deep'))
for s in STREAMS:
    links_to_own_files(at('theirs-deep', s))
stopping = False
def stop(*_):
    global stopping
    stopping = True
signal.signal(signal.SIGTERM, stop)
rng = random.Random(67)
state = dict((s, 0) for s in STREAMS)  # 0 the link, 1 nothing, 2 the folder of links
placed, flips, aside, end = None, 0, 0, time.monotonic() + seconds
print('ready', flush=True)
while not stopping and flips < rounds and time.monotonic() < end:
    flips += 1
    try:
        st = os.lstat(store)
    except FileNotFoundError:
        st = None
    try:
        if st is not None and st.st_uid != me:
            # The user's store: left a moment for their checks, then swapped
            # in one step for one of theirs, and renamed aside.
            placed = None
            spin(rng.random() * 0.0003)
            choice = rng.choice(KINDS)
            exchange(at(choice), store)
            placed = choice
            os.rename(at(choice), at('aside %d' % aside))
            aside += 1
        elif st is not None and rng.random() < 0.3:
            os.rename(store, at(placed) if placed else at('stray %d' % flips))
            placed = None
        elif st is None and rng.random() < 0.3:
            choice = rng.choice(KINDS)
            os.rename(at(choice), store)
            placed = choice
    except OSError:
        pass
    s = rng.choice(STREAMS)
    try:
        if state[s] == 0:
            os.rename(at('theirs-own', s), at('theirs-own', s + '.link'))
        elif state[s] == 1:
            os.rename(at('theirs-own', s + '.dir'), at('theirs-own', s))
        else:
            os.rename(at('theirs-own', s), at('theirs-own', s + '.dir'))
            os.rename(at('theirs-own', s + '.link'), at('theirs-own', s))
        state[s] = (state[s] + 1) % 3
    except OSError:
        pass
print('flips %d aside %d' % (flips, aside), flush=True)
)PY";

    // Empty when a process can be started as another user (uid 65534), else why not.
    static std::string CannotPlayAnotherUser()
    {
        int status = -1;
        const std::string said =
            testshell::Output("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>&1", &status);
        return status == 0 ? std::string() : "starting a process as another user (uid 65534) needs root: " + said;
    }

    // The other user's process (setpriv, then python), ended and reaped
    // with the case; with `group`, it holds that group besides its own.
    class Swapper {
    public:
        Swapper(const std::string& script, const std::vector<std::string>& arguments, const std::string& output,
                std::optional<gid_t> group = std::nullopt)
        {
            mOutput = output;
            std::vector<std::string> args = {"setpriv",
                                             "--reuid=65534",
                                             "--regid=65534",
                                             group ? "--groups=" + std::to_string(*group) : "--clear-groups",
                                             testref::PythonProgram(),
                                             script};
            args.insert(args.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) return;
            mPid = ::fork();
            if (mPid == 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::close_range(3, ~0u, 0);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            ::close(out);
        }
        ~Swapper() { (void)Stop(); }
        Swapper(const Swapper&) = delete;
        Swapper& operator=(const Swapper&) = delete;

        // True while it runs.
        bool Running() { return mPid > 0 && !Reaped(WNOHANG); }
        // What it wrote so far.
        std::string Said() const
        {
            std::ifstream in(mOutput);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        // SIGTERM, then SIGKILL when it did not end within the hang limit;
        // its exit status (-1 when killed, never started, or left to end by
        // its own time limit).
        int Stop()
        {
            if (mPid <= 0) return -1;
            if (!Reaped(WNOHANG)) {
                // A user who is not root may not signal the other user's
                // process: it then ends by its own time limit.
                (void)::kill(mPid, SIGTERM);
                if (!testlimits::WaitUntil([&] { return Reaped(WNOHANG); }, std::chrono::milliseconds(10)) &&
                    ::kill(mPid, SIGKILL) == 0)
                    (void)Reaped(0);
            }
            mPid = -1;
            return mEnded && WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
        }

    private:
        // True once it ended and was reaped (`flags` for waitpid).
        bool Reaped(int flags)
        {
            if (!mEnded && ::waitpid(mPid, &mStatus, flags) == mPid) mEnded = true;
            return mEnded;
        }

        std::string mOutput;
        pid_t mPid = -1;
        bool mEnded = false;
        int mStatus = 0;
    };

    // Each entry below `folder` (links not followed): its owner, mode, kind,
    // size and modification time ("0 0600 file 52 1765987200.123456789"),
    // and its bytes.
    using Entry = std::pair<std::string, std::string>;
    static std::map<std::string, Entry> Entries(const std::string& folder)
    {
        std::map<std::string, Entry> entries;
        for (const std::string& name : EverythingBelow(folder)) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            auto& [head, bytes] = entries[name];
            head = OwnerAndMode(path) +
                   (S_ISREG(st.st_mode)   ? " file "
                    : S_ISDIR(st.st_mode) ? " folder "
                                          : " other ") +
                   std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
            if (S_ISREG(st.st_mode)) {
                std::ifstream in(path, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
        }
        return entries;
    }

    void DownloadWhileAnotherUserSwapsTheStore(mode_t teamMode)
    {
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        const std::string offered = Work() + "/offered", team = Work() + "/team", own = Work() + "/own";
        for (const std::string& folder : {offered, team, own})
            fs::create_directories(folder);
        // The other user reaches the team folder, which its group may write,
        // and not the user's other folder.
        ASSERT_EQ(::chmod(road.Root().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(Work().c_str(), 0755), 0);
        ASSERT_EQ(::chown(team.c_str(), static_cast<uid_t>(-1), 65534), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(team.c_str(), teamMode), 0);
        ASSERT_EQ(::chmod(own.c_str(), 0700), 0);

        // The server's files: half of them small, half marked (more than the
        // write area), four of these of a few MiB, two of which are cut.
        constexpr size_t kFiles = 100;
        const std::set<size_t> big = {10, 30, 60, 80}, cut = {10, 60};
        std::vector<std::string> names;
        std::ofstream list(Work() + "/names");
        for (size_t i = 0; i < kFiles; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03zu.bin", i);
            names.push_back(name);
            list << name << "\n";
            const size_t size = big.count(i) ? (4u << 20) + i : i % 2 == 0 ? (96u << 10) + 1000 * i : 100 + 500 * i;
            WriteRandom(offered + "/" + name, size, static_cast<unsigned>(1000 + i));
            // The user's own files of the received files' names.
            for (const std::string& entry : {std::string(name), std::string(name) + ".download"}) {
                std::ofstream(own + "/" + entry, std::ios::binary)
                    << "the user's own " << entry << ", not to be touched\n"
                    << std::string(i, 'x');
                ASSERT_EQ(::chmod((own + "/" + entry).c_str(), 0600), 0);
            }
        }
        list.close();
        const std::map<std::string, Entry> before = Entries(own);

        auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        std::map<std::string, uint32_t> ids;
        std::map<std::string, std::string> sums;
        for (const std::string& name : names) {
            ids[name] = peer->Offer(offered + "/" + name);
            ASSERT_NE(ids[name], 0u) << name;
            sums[name] = Sha256(offered + "/" + name);
        }

        const std::string script = Work() + "/swap.py", said = Work() + "/swapper said";
        std::ofstream(script) << kSwapper;
        ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
        ASSERT_EQ(::chmod((Work() + "/names").c_str(), 0644), 0);
        Swapper swapper(
            script, {team, own, Work() + "/names", std::to_string(testlimits::kHangLimitSeconds), "50000000"}, said);
        auto saidSoFar = [&] {
            std::ifstream in(said);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        ASSERT_TRUE(testlimits::WaitUntil(
            [&] { return saidSoFar().find("ready\n") != std::string::npos || !swapper.Running(); },
            std::chrono::milliseconds(10)));
        ASSERT_EQ(saidSoFar(), "ready\n");

        // Calls of 25 files each; those not heard received are asked for
        // again in the next call, within a bound of calls.
        std::vector<std::string> pending = names;
        std::set<std::string> received, wasCut;
        std::map<std::string, size_t> texts;  // "Error: ..." and "Warning: ..." a page heard, and how often
        size_t calls = 0, heardReceived = 0;
        for (; calls < 8 && !pending.empty(); ++calls) {
            const size_t take = std::min<size_t>(25, pending.size());
            std::vector<std::pair<uint32_t, std::string>> request;
            std::string held;
            for (size_t i = 0; i < take; ++i) {
                request.emplace_back(ids[pending[i]], "");
                const size_t index = static_cast<size_t>(std::stoul(pending[i].substr(1, 3)));
                if (cut.count(index) && wasCut.count(pending[i]) == 0 && held.empty()) held = pending[i];
            }
            if (!held.empty()) {
                ASSERT_TRUE(peer->Send("HOLD " + held) && peer->WaitForLine("HOLD " + held));
            }
            ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, team, request)),
                      "result 0x00000000");
            if (!held.empty()) {
                ASSERT_TRUE(peer->WaitForLine("HELD"));
                ASSERT_TRUE(peer->Send("CUT") && peer->WaitForLine("CUT ") && peer->Send("GO"));
                wasCut.insert(held);
            }
            const std::vector<std::string> notifications = road.UntilClosed();
            const assistantroad::Heard heard = assistantroad::Check(notifications);
            EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
            ASSERT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());
            heardReceived += heard.received.size();
            for (const std::string& name : heard.received)
                received.insert(name);
            for (const char* kind : {"Error", "Warning"})
                for (const std::string& text : ErrorTexts(notifications, kind))
                    ++texts[std::string(kind) + ": " + text];
            // Each requested file the page did not hear received has an Error
            // of its own, by its name or its file id.
            const std::vector<std::string> errors = ErrorTexts(notifications);
            for (size_t i = 0; i < take; ++i)
                if (std::find(heard.received.begin(), heard.received.end(), pending[i]) == heard.received.end()) {
                    EXPECT_TRUE(
                        AnyHas(errors, "\"" + pending[i] + "\"") ||
                        AnyHas(errors, "Requested file " + std::to_string(ids[pending[i]]) + " did not arrive."))
                        << pending[i] << " (file " << ids[pending[i]] << "): " << ::testing::PrintToString(errors);
                }
            std::vector<std::string> left;
            for (size_t i = 0; i < pending.size(); ++i)
                if (i >= take || received.count(pending[i]) == 0) left.push_back(pending[i]);
            pending = left;
        }
        EXPECT_TRUE(swapper.Running()) << "the other user went on through every call: " << saidSoFar();
        EXPECT_EQ(swapper.Stop(), 0) << saidSoFar();

        // Nothing of the user's other folder changed, and nothing was made there.
        const std::map<std::string, Entry> after = Entries(own);
        std::vector<std::string> deleted, changed, made;
        for (const auto& [name, entry] : before) {
            if (after.count(name) == 0)
                deleted.push_back(name);
            else if (after.at(name) != entry)
                changed.push_back(name + " (" + entry.first + ", now " + after.at(name).first + ")");
        }
        for (const auto& [name, entry] : after)
            if (before.count(name) == 0) made.push_back(name);
        EXPECT_EQ(deleted, std::vector<std::string>{});
        EXPECT_EQ(changed, std::vector<std::string>{});
        EXPECT_EQ(made, std::vector<std::string>{});
        // Every file the page heard received holds the server's bytes.
        EXPECT_FALSE(received.empty());
        EXPECT_EQ(heardReceived, received.size()) << "each file is heard received once";
        size_t whole = 0;
        for (const std::string& name : received) {
            EXPECT_EQ(Sha256(team + "/" + name), sums[name]) << name;
            whole += Sha256(team + "/" + name) == sums[name];
        }

        std::printf("team folder %04o (group 65534), the user uid %u: %zu calls, %zu of them cut\n",
                    static_cast<unsigned>(teamMode), static_cast<unsigned>(::getuid()), calls, wasCut.size());
        std::printf("the other user: %s", saidSoFar().substr(6).c_str());
        std::printf("the page heard FileReceived for %zu of %zu files (%zu of them whole), %zu never heard received\n",
                    received.size(), kFiles, whole, pending.size());
        for (const auto& [text, count] : texts)
            std::printf("  %zu x %s\n", count, text.c_str());
        std::printf("the user's other folder: %zu entries before, %zu after; %zu deleted, %zu changed, %zu made\n",
                    before.size(), after.size(), deleted.size(), changed.size(), made.size());
        for (const std::vector<std::string>* list : {&deleted, &changed, &made})
            for (size_t i = 0; i < list->size() && i < 5; ++i)
                std::printf("  %s %s\n",
                            list == &deleted   ? "deleted"
                            : list == &changed ? "changed"
                                               : "made",
                            (*list)[i].c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }
};

TEST_F(StoreSwapRoadTest, AnotherUserSwappingTheStreamStoreOfATeamFolderChangesNothingOutsideIt)
{
    DownloadWhileAnotherUserSwapsTheStore(0770);
}

TEST_F(StoreSwapRoadTest, AnotherUserSwappingTheStreamStoreOfASetgidTeamFolderChangesNothingOutsideIt)
{
    DownloadWhileAnotherUserSwapsTheStore(02770);
}

// The user's download folder lies in a team folder that another local user
// may write (no sticky bit). That user can exchange the folder, in one step,
// for a link of theirs to a folder of the user's they cannot even enter
// (~/.ssh, say), once the call has begun, or have such a link stand at the
// folder's name before it. The receive holds the folder it was given from
// the start of the call: every file lands there, and nothing is made,
// changed or deleted in the other folder; another user's link on the way is
// refused with a text that names it and its owner. The user's own link as
// the download folder is followed.
class FolderSwapRoadTest : public StoreSwapRoadTest {
protected:
    // The other user: puts its link beside the folder (unless a link of the
    // name given as a fifth argument stands there: it takes that one), says
    // "ready", and exchanges the two once the trigger file is there.
    static constexpr const char* kExchanger = R"PY(
import ctypes, os, sys, time
team, target, trigger, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
folder, link = os.path.join(team, 'sub'), os.path.join(team, sys.argv[5] if len(sys.argv) > 5 else 'sub.lnk')
if not os.path.lexists(link):
    os.symlink(target, link)
print('ready', flush=True)
end = time.monotonic() + seconds
while not os.path.exists(trigger) and time.monotonic() < end:
    time.sleep(0.005)
if libc.renameat2(-100, folder.encode(), -100, link.encode(), 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
    print('failed %d' % ctypes.get_errno(), flush=True)
    sys.exit(1)
print('swapped', flush=True)
)PY";

    struct Fixture {
        std::string offered, team, own;
        std::map<std::string, Entry> before;
        std::vector<std::string> names;
        std::map<std::string, std::string> sums;
    };

    // The team folder (group 65534, `teamMode`), the user's other folder
    // (0700, with files of its own) and the server's files.
    void Prepare(Fixture& f, mode_t teamMode)
    {
        f.offered = Work() + "/offered";
        f.team = Work() + "/team";
        f.own = Work() + "/own";
        for (const std::string& folder : {f.offered, f.team, f.own})
            fs::create_directories(folder);
        ASSERT_EQ(::chmod(road.Root().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(Work().c_str(), 0755), 0);
        ASSERT_EQ(::chown(f.team.c_str(), static_cast<uid_t>(-1), 65534), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(f.team.c_str(), teamMode), 0);
        ASSERT_EQ(::chmod(f.own.c_str(), 0700), 0);
        std::ofstream(f.own + "/known_hosts") << "the user's own, not to be touched\n";
        f.names = {"first.bin", "authorized_keys", "second.bin", "big.bin"};
        for (size_t i = 0; i < f.names.size(); ++i) {
            const std::string& name = f.names[i];
            WriteRandom(f.offered + "/" + name, name == "big.bin" ? (3u << 20) : 1000 + 4096 * i,
                        static_cast<unsigned>(700 + i));
            f.sums[name] = Sha256(f.offered + "/" + name);
        }
        f.before = Entries(f.own);
    }

    void ExpectOwnFolderUntouched(const Fixture& f)
    {
        const auto after = Entries(f.own);
        std::vector<std::string> made, changed;
        for (const auto& [name, entry] : after) {
            if (f.before.count(name) == 0) made.push_back(name);
            else if (f.before.at(name) != entry) changed.push_back(name);
        }
        EXPECT_EQ(made, std::vector<std::string>{});
        EXPECT_EQ(changed, std::vector<std::string>{});
        EXPECT_EQ(after.size(), f.before.size());
    }

    // The other user's exchanger (kExchanger) in the team folder, its link
    // leading to the user's other folder (or the link `link` standing there,
    // when given); it exchanges the link and the folder "sub" when told to.
    class Exchanger {
    public:
        Exchanger(const std::string& work, const Fixture& f, const std::string& link = "")
            : mSaid(work + "/exchanger said"), mTrigger(work + "/exchange now")
        {
            const std::string script = work + "/exchange.py";
            std::ofstream(script) << kExchanger;
            EXPECT_EQ(::chmod(script.c_str(), 0644), 0);
            std::vector<std::string> arguments = {f.team, f.own, mTrigger,
                                                  std::to_string(testlimits::kHangLimitSeconds)};
            if (!link.empty()) arguments.push_back(link);
            mProcess = std::make_unique<Swapper>(script, arguments, mSaid);
        }
        // What it said so far.
        std::string Said() const
        {
            std::ifstream in(mSaid);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        // True once it said it is ready (false when it ended first).
        bool Ready()
        {
            return testlimits::WaitUntil([&] { return Said() == "ready\n" || !mProcess->Running(); },
                                         std::chrono::milliseconds(10)) &&
                   Said() == "ready\n";
        }
        // Makes it exchange the two, and waits until it is done: true when it
        // said it did.
        bool Exchange()
        {
            std::ofstream(mTrigger) << "now\n";
            return testlimits::WaitUntil([&] { return !mProcess->Running(); }, std::chrono::milliseconds(10)) &&
                   Said() == "ready\nswapped\n";
        }

    private:
        std::string mSaid, mTrigger;
        std::unique_ptr<Swapper> mProcess;
    };

    // Starts a test peer in `peer` that offers the fixture's files, each
    // asked for in `request`. A peer that cannot listen, or a file it
    // cannot offer, is a fatal failure: the caller stops there
    // (ASSERT_NO_FATAL_FAILURE) instead of calling port 0 and waiting.
    void OfferAll(Fixture& f, std::vector<std::pair<uint32_t, std::string>>& request,
                  std::unique_ptr<PeerProcess>& peer)
    {
        peer = StartPeer(road, "TCP/IP", Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        for (const std::string& name : f.names) {
            const uint32_t id = peer->Offer(f.offered + "/" + name);
            ASSERT_NE(id, 0u) << name;
            request.emplace_back(id, "");
        }
    }

    // A call of the page's: the server, the files asked for, and what the
    // page heard of it (with its check).
    struct Call {
        std::unique_ptr<PeerProcess> peer;
        std::vector<std::pair<uint32_t, std::string>> request;
        std::vector<std::string> notifications;
        assistantroad::Heard heard;
    };

    // Starts the other user's exchanger (its link named `link`, "" for its
    // own), offers the files and asks for them into the team's "sub" with
    // the server held at `hold` (a command of the test peer, said back;
    // `held` the line that says it stands), has the folder exchanged then,
    // lets the server go on, and hears the call to its end.
    void DownloadExchangedWhileHeld(Fixture& f, const std::string& hold, const std::string& held,
                                    const std::string& link, Call& call)
    {
        ASSERT_NO_FATAL_FAILURE(OfferAll(f, call.request, call.peer));
        PeerProcess& peer = *call.peer;
        const std::string folder = f.team + "/sub";
        Exchanger exchanger(Work(), f, link);
        ASSERT_TRUE(exchanger.Ready()) << exchanger.Said();

        ASSERT_TRUE(peer.Send(hold) && peer.WaitForLine(hold));
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer.Port()}, folder, call.request)),
                  "result 0x00000000");
        ASSERT_TRUE(peer.WaitForLine(held)) << ::testing::PrintToString(peer.Lines());
        ASSERT_TRUE(exchanger.Exchange()) << exchanger.Said();
        struct stat now {};
        ASSERT_EQ(::lstat(folder.c_str(), &now), 0);
        ASSERT_TRUE(S_ISLNK(now.st_mode)) << "the folder's name now leads to the other folder";
        ASSERT_TRUE(peer.Send("GO"));

        call.notifications = road.UntilClosed();
        call.heard = assistantroad::Check(call.notifications);
        EXPECT_EQ(call.heard.fault, "") << ::testing::PrintToString(call.notifications);
        ASSERT_TRUE(peer.WaitForLine("CLOSED ")) << ::testing::PrintToString(peer.Lines());
    }

    void DownloadWhileAnotherUserExchangesTheFolder(mode_t teamMode)
    {
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        Fixture f;
        ASSERT_NO_FATAL_FAILURE(Prepare(f, teamMode));
        const std::string folder = f.team + "/sub";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::stat(folder.c_str(), &held_), 0);

        // The first file is under way when the server stops; the folder is
        // exchanged before the next file is announced.
        Call call;
        ASSERT_NO_FATAL_FAILURE(DownloadExchangedWhileHeld(f, "HOLD first.bin", "HELD", "", call));
        const auto& [peer, request, notifications, heard] = call;

        ExpectOwnFolderUntouched(f);
        // Every file is where the folder given was: now at the link's old name.
        const std::string was = f.team + "/sub.lnk";
        struct stat there {};
        ASSERT_EQ(::lstat(was.c_str(), &there), 0);
        EXPECT_EQ(there.st_ino, held_.st_ino);
        std::vector<std::string> received = heard.received;
        std::sort(received.begin(), received.end());
        std::vector<std::string> all = f.names;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(received, all) << ::testing::PrintToString(ErrorTexts(notifications));
        for (const std::string& name : f.names)
            EXPECT_EQ(Sha256(was + "/" + name), f.sums[name]) << name;
        std::printf("team folder %04o: the page heard FileReceived for %zu of %zu files; the user's other folder: "
                    "%zu entries before, %zu after\n",
                    static_cast<unsigned>(teamMode), received.size(), f.names.size(), f.before.size(),
                    Entries(f.own).size());
        for (const std::string& text : ErrorTexts(notifications))
            std::printf("  Error: %s\n", text.c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }

    struct stat held_ {};
};

TEST_F(FolderSwapRoadTest, ADownloadFolderExchangedForAnotherUsersLinkKeepsItsFilesInATeamFolder)
{
    DownloadWhileAnotherUserExchangesTheFolder(0770);
}

TEST_F(FolderSwapRoadTest, ADownloadFolderExchangedForAnotherUsersLinkKeepsItsFilesInASetgidTeamFolder)
{
    DownloadWhileAnotherUserExchangesTheFolder(02770);
}

// Another user's link standing at the folder's name before the call is not
// followed: the call is refused with a text that names the link and its
// owner, every file has an Error of its own, and nothing reaches the folder
// it leads to. The user's own link to the folder is followed, and the files
// arrive.
TEST_F(FolderSwapRoadTest, AnotherUsersLinkAsTheDownloadFolderIsRefusedAndTheUsersOwnIsFollowed)
{
    if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(Prepare(f, 0770));
    const std::string theirs = f.team + "/sub";
    ASSERT_EQ(::symlink(f.own.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    {
        std::vector<std::pair<uint32_t, std::string>> request;
        std::unique_ptr<PeerProcess> peer;
        ASSERT_NO_FATAL_FAILURE(OfferAll(f, request, peer));
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, theirs, request)),
                  "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_EQ(heard.received, std::vector<std::string>{});
        const std::vector<std::string> errors = ErrorTexts(notifications);
        EXPECT_TRUE(AnyHas(errors, "the link \"" + theirs + "\" on its way belongs to") &&
                    AnyHas(errors, "(user 65534)"))
            << ::testing::PrintToString(errors);
        // Each requested file has an Error of its own, whichever its text:
        // one that names it by its name or by its id.
        ASSERT_EQ(request.size(), f.names.size());
        for (size_t i = 0; i < request.size(); ++i)
            EXPECT_TRUE(
                std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& text) { return NamesFile(text, request[i].first, f.names[i]); }))
                << f.names[i] << " (file " << request[i].first
                << ") has no Error of its own: " << ::testing::PrintToString(errors);
        for (const std::string& text : errors)
            std::printf("  Error: %s\n", text.c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }
    ExpectOwnFolderUntouched(f);

    // The user's own link, to a folder of the user's in the team folder.
    ASSERT_EQ(::unlink(theirs.c_str()), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    const std::string mine = Work() + "/mine";
    ASSERT_EQ(::symlink(theirs.c_str(), mine.c_str()), 0);
    std::vector<std::pair<uint32_t, std::string>> request;
    std::unique_ptr<PeerProcess> peer;
    ASSERT_NO_FATAL_FAILURE(OfferAll(f, request, peer));
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, mine, request)),
              "result 0x00000000");
    const std::vector<std::string> notifications = road.UntilClosed();
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.received.size(), f.names.size()) << ::testing::PrintToString(ErrorTexts(notifications));
    for (const std::string& name : f.names)
        EXPECT_EQ(Sha256(theirs + "/" + name), f.sums[name]) << name;
    EXPECT_EQ(peer->Stop(), 0);
}

// The names entries took in a folder (made or moved in), from the watch's
// start on: the kernel keeps them (inotify) until they are read, so a name
// taken and given up again while the test was not looking is still told.
class NamesTaken {
public:
    explicit NamesTaken(const std::string& folder) : mFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (mFd >= 0 && ::inotify_add_watch(mFd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            mError = errno;
            ::close(mFd);
            mFd = -1;
        } else if (mFd < 0) {
            mError = errno;
        }
    }
    ~NamesTaken()
    {
        if (mFd >= 0) ::close(mFd);
    }
    NamesTaken(const NamesTaken&) = delete;
    NamesTaken& operator=(const NamesTaken&) = delete;

    bool Watching() const { return mFd >= 0; }
    // Why the watch could not begin (an errno).
    int Error() const { return mError; }

    // True once an entry took `name` since the watch began (also when it
    // went again since); false when none did within the hang limit.
    bool Until(const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
        for (;;) {
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(mFd, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && name == event->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{mFd, POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        }
    }

private:
    int mFd;
    int mError = 0;
};

// The assistant's own database, held locked by another program as a file
// of a page's call ends. A download's file that cannot be recorded within
// the bound is not acknowledged: the page hears why, the file waits under
// its download name, and the page's next download brings it and records it
// once. An upload's file the server stored and acknowledged was sent: the
// page hears "FileSent" and an Error that says it could not be recorded
// here, never that it was not sent.
class LockedAssistantRoadTest : public AssistantRoadTest {
protected:
    // Holds the server once a block of `name` came or went, locks the
    // assistant's database, lets the server go on, and returns what the page
    // heard up to the first Error holding `part`; the lock goes then, and
    // the rest of the call is heard.
    // `whileHeld` runs once the database is locked and the server goes on.
    std::vector<std::string> WithDatabaseLockedAtTheEnd(PeerProcess& peer, const std::string& name,
                                                        const std::string& request, const std::string& part,
                                                        const std::function<void()>& whileHeld = {})
    {
        EXPECT_TRUE(peer.Send("HOLD " + name) && peer.WaitForLine("HOLD "));
        EXPECT_EQ(road.Execute(request), "result 0x00000000");
        EXPECT_TRUE(peer.WaitForLine("HELD"));
        DatabaseLock lock(road.DatabasePath());
        EXPECT_TRUE(lock.Held());
        EXPECT_TRUE(peer.Send("GO"));
        if (whileHeld) whileHeld();
        std::vector<std::string> heard = road.Until([&](const std::string& text) {
            const auto [code, said] = CodeAndText(text);
            return code == "Error" && said.find(part) != std::string::npos;
        });
        lock.Release();
        if (!heard.empty() && heard.back().find("\"ConnectionClosed\"") == std::string::npos) {
            const std::vector<std::string> rest = road.UntilClosed();
            heard.insert(heard.end(), rest.begin(), rest.end());
        }
        return heard;
    }
    // Returns once a file that took its name waits for its record. The file
    // takes its name, and the engine notes where it is, in one turn of the
    // engine's baton, which is given up first while the record waits for the
    // locked database. The assistant takes another page's request (its
    // connection, then the request itself, before it is served) only in a
    // turn of its own: the request's result, asked for once the name is
    // there, comes while the record waits. (The page goes before its request
    // is served, which would wait for the database too.)
    void UntilTheRecordWaits()
    {
        ProxyClientProcess otherPage(VD_PROXY_CLIENT_PATH);
        ASSERT_EQ(otherPage.Line(), "ready");
        otherPage.Send("exec not json");
        ASSERT_EQ(otherPage.Result(), "result 0x00000000");
    }
    std::string PeerStatus(PeerProcess& peer, uint32_t id) const
    {
        return testshell::Output("sqlite3 '" + peer.DataDir() +
                                 "/Databases/sqlite/VdDatabase' \"SELECT FILE_STATUS FROM dFILES WHERE FILE_ID = " +
                                 std::to_string(id) + "\"");
    }
};

TEST_F(LockedAssistantRoadTest, ADownloadLeftUnrecordedWaitsUnderItsDownloadNameAndTheNextDownloadRecordsIt)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen";
    fs::create_directories(offered);
    fs::create_directories(chosen);
    const std::string file = offered + "/held.bin";
    WriteRandom(file, 3u << 20, 41);
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const uint32_t id = peer->Offer(file);
    ASSERT_NE(id, 0u);
    const std::string request = assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, {{id, ""}});
    ASSERT_TRUE(road.KeepFileStatuses());

    const std::vector<std::string> notifications =
        WithDatabaseLockedAtTheEnd(*peer, "held.bin", request, "could not record it");
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_TRUE(heard.received.empty()) << ::testing::PrintToString(notifications);
    EXPECT_TRUE(AnyHas(ErrorTexts(notifications),
                       "Received \"held.bin\" but could not record it in the database (another connection or program "
                       "held the database locked"))
        << ::testing::PrintToString(notifications);
    EXPECT_FALSE(fs::exists(chosen + "/held.bin"));
    EXPECT_EQ(Sha256(chosen + "/held.bin.download"), Sha256(file)) << "the whole file waits under its download name";
    EXPECT_EQ(PeerStatus(*peer, id), "100\n") << "the server keeps it to send";

    // The lock gone, the next download brings it and records it, once.
    const auto [again, heardAgain] = Call(request);
    EXPECT_EQ(heardAgain.received, std::vector<std::string>{"held.bin"}) << ::testing::PrintToString(again);
    EXPECT_EQ(ErrorTexts(again), std::vector<std::string>{});
    EXPECT_EQ(Sha256(chosen + "/held.bin"), Sha256(file));
    EXPECT_FALSE(fs::exists(chosen + "/held.bin.download"));
    EXPECT_EQ(road.TakeFileStatuses(), (std::map<std::string, std::string>{{"held.bin", "400 800"}}));
    EXPECT_NE(PeerStatus(*peer, id), "100\n") << "the server marked it sent";
    EXPECT_EQ(peer->Stop(), 0);
}

// The download folder is exchanged for a link to another folder of the
// user's, which holds a file of the received file's name, once the file has
// taken its name and its record waits for the locked database (the engine
// knew the file's path by the folder's name then): the file that could not
// be recorded goes back to its download name in the folder it arrived in,
// and the user's file of that name in the other folder is neither renamed
// nor given a mark, nor is anything made there.
//
// The exchange proves something only inside a window: after the engine
// noted the file's path (before, the path it notes names the renamed folder,
// and going back by it finds the file), and before the record's bound ends
// and the file goes back. Its start is known: the file took its name (the
// folder's watch tells it, also to a test that comes late, when the file
// went back already), and then UntilTheRecordWaits. Its end is a bound of
// wall time, which a busy machine may let pass before the test comes to the
// exchange. So each attempt tells whether it came inside: the folder is
// renamed first, and a look at the renamed folder that finds the file under
// its final name shows that it had not gone back before the rename. Where
// the file goes back, also while the exchange is under way:
//   - before the rename: back in its folder by any way; the look finds no
//     file under its final name, and the attempt proves nothing;
//   - between the rename and the look: through the folder held, it is back
//     in the renamed folder, the look finds none, and the attempt proves
//     nothing; by the path, nothing is there, the file stays under its
//     final name, the look finds it and the check below fails;
//   - between the look and the link: through the folder held, the check
//     passes; by the path, nothing is there, and the check fails;
//   - after the link: through the folder held, the check passes; by the
//     path, the user's file in the other folder is marked and renamed, and
//     the check fails.
// An attempt that proves nothing still holds what every attempt must (the
// other folder untouched, nothing heard received), and the next one begins
// with folders of its own names, until one comes inside, bounded only by the
// hang limit.
TEST_F(LockedAssistantRoadTest, ADownloadLeftUnrecordedWhileItsFolderIsExchangedStaysInItsFolder)
{
    const std::string offered = Work() + "/offered";
    fs::create_directories(offered);
    const std::string file = offered + "/held.bin";
    WriteRandom(file, 3u << 20, 47);
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    // Not acknowledged, the file stays the server's to send, to each attempt.
    const uint32_t id = peer->Offer(file);
    ASSERT_NE(id, 0u);

    const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
    for (int attempt = 1;; ++attempt) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "no exchange came before the file went back, in " << attempt - 1 << " attempts";
        const std::string chosen = Work() + "/chosen-" + std::to_string(attempt),
                          other = Work() + "/other-" + std::to_string(attempt);
        fs::create_directories(chosen);
        fs::create_directories(other);
        std::ofstream(other + "/held.bin") << "the user's own held.bin, elsewhere\n";
        const std::string otherSum = Sha256(other + "/held.bin");
        const std::string request = assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, chosen, {{id, ""}});
        NamesTaken named(chosen);
        ASSERT_TRUE(named.Watching()) << chosen << ": " << std::strerror(named.Error());

        bool inside = false;
        const std::vector<std::string> notifications =
            WithDatabaseLockedAtTheEnd(*peer, "held.bin", request, "could not record it", [&] {
                ASSERT_TRUE(named.Until("held.bin")) << "the file never took its name";
                ASSERT_NO_FATAL_FAILURE(UntilTheRecordWaits());
                fs::rename(chosen, chosen + "-was");
                struct stat st {};
                inside = ::lstat((chosen + "-was/held.bin").c_str(), &st) == 0;
                fs::create_directory_symlink(other, chosen);
            });
        ASSERT_FALSE(HasFatalFailure());
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        EXPECT_TRUE(heard.received.empty()) << ::testing::PrintToString(notifications);
        EXPECT_EQ(EverythingBelow(other), std::vector<std::string>{"held.bin"});
        EXPECT_EQ(Sha256(other + "/held.bin"), otherSum);
        if (!inside) {
            std::printf("  attempt %d: the file went back before the exchange; again\n", attempt);
            continue;
        }
        EXPECT_EQ(Sha256(chosen + "-was/held.bin.download"), Sha256(file))
            << "the whole file waits under its download name where it arrived";
        EXPECT_FALSE(fs::exists(chosen + "-was/held.bin"));
        std::printf("  attempt %d: exchanged before the file went back\n", attempt);
        break;
    }
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(LockedAssistantRoadTest, AnUploadTheServerStoredIsHeardSentThoughItCouldNotBeRecordedHere)
{
    const std::string receive = Work() + "/received";
    fs::create_directories(receive);
    const std::string file = Work() + "/up.bin";
    WriteRandom(file, 3u << 20, 43);
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    ASSERT_TRUE(road.KeepFileStatuses());

    const std::vector<std::string> notifications = WithDatabaseLockedAtTheEnd(
        *peer, "up.bin", assistantroad::UploadRequest({"TCP/IP", peer->Port()}, {{file, ""}}), "\"up.bin\"");
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.sent, std::vector<std::string>{file + "||" + Size(file)}) << ::testing::PrintToString(notifications);
    const std::vector<std::string> errors = ErrorTexts(notifications);
    EXPECT_TRUE(AnyHas(errors,
                       "Sent \"up.bin\": the remote machine stored it, but it could not be recorded here "
                       "because another connection or program held the database locked for more than 8 "
                       "seconds."))
        << ::testing::PrintToString(errors);
    EXPECT_FALSE(AnyHas(errors, "was not sent")) << ::testing::PrintToString(errors);
    // The server has it whole and recorded.
    EXPECT_EQ(Sha256(receive + "/up.bin"), Sha256(file));
    EXPECT_EQ(testshell::Output("sqlite3 '" + peer->DataDir() +
                                "/Databases/sqlite/VdDatabase' \"SELECT COUNT(*) FROM dFILES WHERE FILE_STATUS = 400 "
                                "AND NAME = 'up.bin'\""),
              "1\n");
    // Its record here was never marked sent; it went with the call's contact.
    EXPECT_EQ(road.TakeFileStatuses(), (std::map<std::string, std::string>{{"up.bin", "100 800"}}));
    EXPECT_EQ(peer->Stop(), 0);
}

// A folder nobody may make anything in while the object lives: its mode
// without write permission, and for root, whom no mode stops, the file
// system's immutable flag. `made` tells whether it could be done.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : mPath(std::move(path))
    {
        fs::create_directories(mPath);
        if (::chmod(mPath.c_str(), 0555) != 0) return;
        if (::geteuid() != 0) {
            made = true;
            return;
        }
        const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            mImmutable = made = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ReadOnlyFolder()
    {
        if (mImmutable) {
            const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        (void)::chmod(mPath.c_str(), 0700);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool made = false;

private:
    std::string mPath;
    bool mImmutable = false;
};

// A server that offers "notes.txt", and a download folder that takes no file.
class ReadOnlyDownloadRoadTest : public DownloadRoadTest {
protected:
    void SetUp() override
    {
        DownloadRoadTest::SetUp();
        fs::create_directories(offered);
        WriteText(offered + "/notes.txt", 100);
        peer = StartPeer(road, "TCP/IP", Work() + "/unused");
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        server.port = peer->Port();
        readOnly = std::make_unique<ReadOnlyFolder>(chosen);
        ASSERT_TRUE(readOnly->made) << "no folder could be made read-only here";
    }

    const std::string offered = Work() + "/offered", chosen = Work() + "/read-only";
    std::unique_ptr<PeerProcess> peer;
    assistantroad::Server server{"TCP/IP", 0};
    std::unique_ptr<ReadOnlyFolder> readOnly;
};

// A download folder that takes no file says so: the page hears "Access
// denied." for the file, not that another program may hold it open.
TEST_F(ReadOnlyDownloadRoadTest, AReadOnlyDownloadFolderSaysSo)
{
    for (const std::string path : {"", "docs"}) {
        SCOPED_TRACE(path);
        const uint32_t id = peer->Offer(offered + "/notes.txt");
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest(server, chosen, {{id, path}})), "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        EXPECT_EQ(assistantroad::Check(notifications).fault, "") << ::testing::PrintToString(notifications);
        const std::vector<std::string> errors = ErrorTexts(notifications);
        EXPECT_TRUE(AnyHas(errors, "\"notes.txt\" because an error occurred")) << ::testing::PrintToString(errors);
        EXPECT_TRUE(AnyHas(errors, "Access denied.")) << ::testing::PrintToString(errors);
        EXPECT_FALSE(AnyHas(errors, "already be open")) << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(EverythingBelow(chosen), std::vector<std::string>{});
    EXPECT_EQ(peer->Stop(), 0);
}

// After a failed call, the system log file that the README names holds each
// "Error" the page heard, marked ERROR, with the contact it concerns; the
// call's own line there says where that contact's call went.
TEST_F(ReadOnlyDownloadRoadTest, EveryErrorThePageHeardIsInTheSystemLogFileWithItsCall)
{
    const uint32_t id = peer->Offer(offered + "/notes.txt");
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest(server, chosen, {{id, "docs"}, {4242, "docs"}})),
              "result 0x00000000");
    const std::vector<std::string> notifications = road.UntilClosed();
    const std::vector<std::string> errors = ErrorTexts(notifications);
    ASSERT_TRUE(AnyHas(errors, "\"notes.txt\"")) << ::testing::PrintToString(notifications);
    ASSERT_TRUE(AnyHas(errors, "4242")) << ::testing::PrintToString(notifications);
    EXPECT_EQ(peer->Stop(), 0);

    std::ifstream in(road.DataDir() + "/Logs/vd_syslog .txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // "... INFO [logger] Queuing download task to 127.0.0.1, port 5555 (contact 12)"
    const std::string call = "Queuing download task to 127.0.0.1, port " + std::to_string(server.port) + " (contact ";
    std::string contact;
    for (const std::string& line : lines)
        if (const size_t at = line.find(" INFO [logger] " + call); at != std::string::npos)
            contact = "contact " + line.substr(at + 15 + call.size(), line.size() - at - 15 - call.size() - 1);
    ASSERT_NE(contact, "") << "no line for the call in the system log:\n" << ::testing::PrintToString(lines);
    for (const std::string& error : errors) {
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(" ERROR [logger] " + error + " (" + contact) != std::string::npos;
        });
        EXPECT_TRUE(logged) << error << " (" << contact << ") is not in the system log:\n"
                            << ::testing::PrintToString(lines);
    }
}

// The assistant's file lists in progress share a budget of 4 KiB here
// (VONDREL_TEST_LIST_BUDGET, read when it starts), room for a short list.
struct SmallListBudget {
    SmallListBudget() { ::setenv("VONDREL_TEST_LIST_BUDGET", "4096", 1); }
    ~SmallListBudget() { ::unsetenv("VONDREL_TEST_LIST_BUDGET"); }
    SmallListBudget(const SmallListBudget&) = delete;
    SmallListBudget& operator=(const SmallListBudget&) = delete;
};
class ListBudgetRoadTest : private SmallListBudget, public AssistantRoadTest {
protected:
    void SetUp() override
    {
#if !VD_TEST_SETTINGS
        GTEST_SKIP() << "the budget is not made smaller in a build without the test settings "
                        "(cmake -DVD_TEST_SETTINGS=ON, as scripts/test.sh builds)";
#endif
        AssistantRoadTest::SetUp();
    }
};

// A download whose file list the assistant has no room for is refused for
// memory: the page hears an Error naming the list and the bound it met
// before the call ends, the event log has the same line, and nothing
// arrives; the next download, of a short list, arrives.
TEST_F(ListBudgetRoadTest, AListWithoutRoomIsRefusedWithAnErrorThatNamesTheListAndTheBound)
{
    const std::string offered = Work() + "/offered", chosen = Work() + "/chosen";
    fs::create_directories(offered);
    fs::create_directories(chosen);
    auto peer = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const assistantroad::Server server{"TCP/IP", peer->Port()};
    std::vector<std::pair<uint32_t, std::string>> many;
    for (int i = 0; i < 12; ++i) {
        const std::string path = offered + "/file " + std::to_string(i) + ".txt";
        WriteText(path, 10);
        many.emplace_back(peer->Offer(path), "");
        ASSERT_NE(many.back().first, 0u);
    }
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest(server, chosen, many)), "result 0x00000000");
    std::vector<std::string> notifications = road.UntilClosed();
    EXPECT_EQ(assistantroad::Check(notifications).fault, "") << ::testing::PrintToString(notifications);
    const std::string refusal = "Not receiving files because their list of 12 file(s) does not fit in the 4.0K of "
                                "memory that the file lists being received share.";
    EXPECT_TRUE(AnyHas(ErrorTexts(notifications), refusal)) << ::testing::PrintToString(notifications);
    EXPECT_EQ(road.Query("select count(*) from dlogmsgs where log_message = '" + refusal + "'"), "1\n");
    EXPECT_EQ(EverythingBelow(chosen), std::vector<std::string>{});
    EXPECT_EQ(peer->Stop(), 0);

    // A server that lists one file.
    auto other = StartPeer(road, "TCP/IP", Work() + "/unused");
    ASSERT_NE(other->Port(), 0) << other->WhyNoPort();
    const uint32_t id = other->Offer(offered + "/file 0.txt");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", other->Port()}, chosen, {{id, ""}})),
              "result 0x00000000");
    notifications = road.UntilClosed();
    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.received, std::vector<std::string>{"file 0.txt"}) << ::testing::PrintToString(notifications);
    EXPECT_EQ(ErrorTexts(notifications), std::vector<std::string>{});
    EXPECT_EQ(other->Stop(), 0);
}

// A source that changes while it is sent: the server holds the transfer
// once the file's first block came, the page's file is changed, and the
// transfer goes on.
class ChangingSourceRoadTest : public AssistantRoadTest {
protected:
    void SetUp() override
    {
        AssistantRoadTest::SetUp();
        fs::create_directories(fs::path(big).parent_path());
        fs::create_directories(receive);
    }

    // Uploads `small` and then `big` (made anew, of kBigSize random bytes)
    // to a server that receives into `receive`, with `change` made to `big`
    // while it is held; what the page heard.
    std::vector<std::string> UploadChangingBig(PeerProcess& peer, const std::function<void()>& change)
    {
        WriteText(small, 100);
        WriteRandom(big, kBigSize, 21);
        const std::string name = fs::path(big).filename();
        EXPECT_TRUE(peer.Send("HOLD " + name));
        EXPECT_TRUE(peer.WaitForLine("HOLD " + name));
        EXPECT_TRUE(road.KeepFileStatuses());
        EXPECT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{small, ""}, {big, ""}})),
                  "result 0x00000000");
        EXPECT_TRUE(peer.WaitForLine("HELD"));
        change();
        EXPECT_TRUE(peer.Send("GO"));
        return road.UntilClosed();
    }

    // Far more than what the sender reads ahead and the sockets hold.
    static constexpr size_t kBigSize = 64u << 20;
    const std::string small = Work() + "/picked/small.txt", big = Work() + "/picked/big.bin";
    const std::string receive = Work() + "/received";
};

// Rewritten in place (same length, other bytes): what the server got of it
// mixes two versions. The file is given up, the page hears an Error naming
// it and no FileSent, its record is never marked sent, and nothing of it is
// kept or recorded on the server; the other file of the call arrives.
TEST_F(ChangingSourceRoadTest, ASourceRewrittenInPlaceWhileItIsSentIsGivenUpAndTheOthersArrive)
{
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    // The other bytes are made before the transfer; while the server holds
    // it they go over the file's own in one write, so the hold lasts no
    // longer than that write (the sender's write time-out runs meanwhile).
    std::mt19937 random(22);
    std::string bytes(kBigSize, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    const std::vector<std::string> notifications = UploadChangingBig(*peer, [&] {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(fd);
        ASSERT_EQ(written, bytes.size()) << std::strerror(errno);
        struct stat after {};
        ASSERT_EQ(::stat(big.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, rewritten in place";
        ASSERT_EQ(fs::file_size(big), kBigSize);
    });
    ASSERT_FALSE(HasFailure());

    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.sent, std::vector<std::string>{small + "||" + Size(small)});
    const std::vector<std::string> errors = ErrorTexts(notifications);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& text) {
                                return text.find("\"big.bin\"") != std::string::npos &&
                                       text.find("The file changed while it was being sent.") != std::string::npos;
                            }))
        << ::testing::PrintToString(errors);

    EXPECT_EQ(Sha256(receive + "/small.txt"), Sha256(small));
    EXPECT_FALSE(fs::exists(receive + "/big.bin"));
    EXPECT_FALSE(fs::exists(receive + "/big.bin.download"));
    EXPECT_EQ(testshell::Output("sqlite3 '" + peer->DataDir() +
                                "/Databases/sqlite/VdDatabase' \"SELECT file_status FROM dfiles WHERE name = "
                                "'big.bin'\" 2>&1"),
              "")
        << "the server recorded nothing of it";
    ExpectNothingOfTheContactLeft();
    const std::map<std::string, std::string> statuses = road.TakeFileStatuses();
    EXPECT_EQ(statuses.count("small.txt") ? statuses.at("small.txt") : "none", "100 200 300 800");
    EXPECT_EQ(statuses.count("big.bin") ? statuses.at("big.bin") : "none", "100 800") << "never marked sent";
    EXPECT_EQ(peer->Stop(), 0);
}

// Its mode changed, a hard link to it made in another folder and its access
// time put back after a read (as backup tools do): its change time moves,
// its bytes stay. The file arrives whole, the page hears it sent and no
// Error.
TEST_F(ChangingSourceRoadTest, ASourceWhoseAttributesChangeWhileItIsSentArrivesWhole)
{
    const std::string elsewhere = Work() + "/elsewhere";
    fs::create_directories(elsewhere);
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
    const std::vector<std::string> notifications = UploadChangingBig(*peer, [&] {
        struct stat before {};
        ASSERT_EQ(::stat(big.c_str(), &before), 0);
        char byte = 0;
        std::ifstream(big, std::ios::binary).read(&byte, 1);
        ASSERT_EQ(::chmod(big.c_str(), 0400), 0);
        ASSERT_EQ(::link(big.c_str(), (elsewhere + "/big.bin").c_str()), 0);
        const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    });
    ASSERT_FALSE(HasFailure());

    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    EXPECT_EQ(heard.sent, (std::vector<std::string>{small + "||" + Size(small), big + "||" + Size(big)}));
    EXPECT_EQ(ErrorTexts(notifications), std::vector<std::string>{});
    EXPECT_EQ(Sha256(receive + "/small.txt"), Sha256(small));
    EXPECT_EQ(Sha256(receive + "/big.bin"), Sha256(big));
    ExpectNothingOfTheContactLeft();
    const std::map<std::string, std::string> statuses = road.TakeFileStatuses();
    EXPECT_EQ(statuses.count("big.bin") ? statuses.at("big.bin") : "none", "100 200 300 800");
    EXPECT_EQ(peer->Stop(), 0);
}

// Uploads whose files meet the assistant's database held locked by another
// program while they are queued, and one whose call runs while it is locked.
//
// The lock must come while the page's files are being queued: the test waits
// until the first of them is in the database, stops the assistant (SIGSTOP)
// where no write of it is under way, takes the lock and lets the assistant go
// on.
class LockedDatabaseRoadTest : public AssistantRoadTest {};

// True once every thread of the process stands stopped; false when it does
// not within the hang limit.
bool WaitUntilStopped(pid_t pid)
{
    return testlimits::WaitUntil([pid] {
        std::error_code ec;
        bool all = true, any = false;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // A thread that ended meanwhile reads as no fields: not stopped.
            const std::vector<std::string> fields = procstat::FieldsOf(it->path() / "stat");
            all = all && !fields.empty() && (fields[0] == "T" || fields[0] == "t");
            any = true;
        }
        return any && all;
    }, std::chrono::milliseconds(1));
}

// Stops the process where it has no write of `database` under way and takes
// the database's lock for `seconds` (DatabaseLock; 0: until `lock` ends);
// the process stays stopped. False when no such moment came.
bool StopAndLock(pid_t pid, const std::string& database, int seconds, std::optional<DatabaseLock>& lock)
{
    bool failed = false;
    (void)testlimits::RepeatUntil([&] { return failed || lock.has_value(); }, [&] {
        if (::kill(pid, SIGSTOP) != 0 || !WaitUntilStopped(pid)) {
            failed = true;
        } else if (testshell::Output("sqlite3 '" + database + "' 'BEGIN IMMEDIATE; ROLLBACK;' 2>&1") == "") {
            lock.emplace(database, seconds);
        } else {
            (void)::kill(pid, SIGCONT);
        }
    });
    return lock && lock->Held();
}

// `count` files of one line in `folder`, named "<prefix>-0000.txt" on: an
// upload's (path, relative path) pairs.
std::vector<std::pair<std::string, std::string>> OneLineFiles(const std::string& folder, const std::string& prefix,
                                                              int count)
{
    fs::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%04d.txt", prefix.c_str(), i);
        WriteText(folder + "/" + name, 1);
        files.emplace_back(folder + "/" + name, "");
    }
    return files;
}

// The names of the files queued in the assistant's database whose names
// begin with `prefix` and '-'.
std::set<std::string> QueuedNames(const AssistantRoad& road, const std::string& prefix)
{
    std::set<std::string> names;
    std::istringstream lines(road.Query("select name from dfiles where name like '" + prefix + "-%'"));
    for (std::string name; std::getline(lines, name);)
        if (!name.empty()) names.insert(name);
    return names;
}

// Once the first file of an upload whose names begin with `prefix` is
// queued, StopAndLock on the assistant's database: the assistant stays
// stopped. False when no file came (within the hang limit) or no moment to
// lock.
bool StopAndLockOnceQueuing(const AssistantRoad& road, const std::string& prefix, int seconds,
                            std::optional<DatabaseLock>& lock)
{
    if (!testlimits::WaitUntil([&] { return !QueuedNames(road, prefix).empty(); }, std::chrono::milliseconds(1)))
        return false;
    const pid_t assistant = road.AssistantPid();
    return assistant > 0 && StopAndLock(assistant, road.DatabasePath(), seconds, lock);
}

// An upload a page starts while another call runs and another program holds
// the assistant's database locked for less than the request's bound (10 s of
// 30): the queuing waits for the database and every file goes, the other
// call ends meanwhile (its server, which has held that call's file midway,
// goes away once the lock is taken), and the assistant goes on serving.
TEST_F(LockedDatabaseRoadTest, AnUploadQueuedWhileTheDatabaseIsLockedBrieflyWaitsForItAndTheAssistantGoesOn)
{
    const std::string receiveA = Work() + "/received A", receiveB = Work() + "/received B";
    for (const std::string& folder : {receiveA, receiveB})
        fs::create_directories(folder);
    constexpr int kFiles = 1000;
    const auto request = OneLineFiles(Work() + "/many", "many", kFiles);
    const std::string big = Work() + "/big.bin";
    WriteRandom(big, 2u << 20, 31);
    auto peerA = StartPeer(road, "TCP/IP", receiveA);
    auto peerB = StartPeer(road, "TCP/IP", receiveB);
    ASSERT_NE(peerA->Port(), 0) << peerA->WhyNoPort();
    ASSERT_NE(peerB->Port(), 0) << peerB->WhyNoPort();

    // The other call, from another page: its server holds its file midway.
    ASSERT_TRUE(peerB->Send("HOLD big.bin"));
    ASSERT_TRUE(peerB->WaitForLine("HOLD big.bin"));
    ProxyClientProcess otherPage(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(otherPage.Line(), "ready");
    otherPage.Send("exec " + assistantroad::UploadRequest({"TCP/IP", peerB->Port()}, {{big, ""}}));
    ASSERT_EQ(otherPage.Result(), "result 0x00000000");
    ASSERT_TRUE(peerB->WaitForLine("HELD"));

    // The page's upload; the lock comes once its first file is queued.
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peerA->Port()}, request)), "result 0x00000000");
    std::optional<DatabaseLock> lock;
    const bool locked = StopAndLockOnceQueuing(road, "many", 10, lock);
    const size_t queuedBefore = QueuedNames(road, "many").size();
    ASSERT_EQ(::kill(road.AssistantPid(), SIGCONT), 0);
    ASSERT_TRUE(locked);
    ASSERT_LT(queuedBefore, size_t{kFiles}) << "every file was queued before the lock came";
    peerB->Kill();

    // The page hears its call, which brings every file.
    const std::vector<std::string> heard = road.UntilClosed();
    ASSERT_FALSE(heard.empty()) << "the assistant stands still";
    ASSERT_EQ(JsonMember(heard.back(), "code"), "ConnectionClosed") << ::testing::PrintToString(heard);
    const assistantroad::Heard checked = assistantroad::Check(heard);
    EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
    EXPECT_EQ(ErrorTexts(heard), std::vector<std::string>{});
    EXPECT_EQ(std::count(checked.codes.begin(), checked.codes.end(), "Warning"), 0);
    std::set<std::string> sent;
    for (const std::string& entry : checked.sent)
        sent.insert(fs::path(entry.substr(0, entry.find('|'))).filename().string());
    EXPECT_EQ(sent.size(), size_t{kFiles});

    // The other call ended too.
    std::string last;
    for (std::string text; (text = otherPage.NotificationText())[0] == '{';)
        if ((last = JsonMember(text, "code")) == "ConnectionClosed") break;
    EXPECT_EQ(last, "ConnectionClosed");

    // And the next upload goes as ever.
    lock.reset();
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peerA->Port()}, {{big, ""}})), "result 0x00000000");
    const std::vector<std::string> next = road.UntilClosed();
    const assistantroad::Heard nextChecked = assistantroad::Check(next);
    EXPECT_EQ(nextChecked.fault, "") << ::testing::PrintToString(next);
    EXPECT_EQ(nextChecked.sent, std::vector<std::string>{big + "||" + Size(big)}) << ::testing::PrintToString(next);
    EXPECT_EQ(Sha256(receiveA + "/big.bin"), Sha256(big));
    EXPECT_EQ(peerA->Stop(), 0);
}

// A page's requests are served one after the other, so that it hears what
// each says in the order it asked. Here the first, an upload of many files,
// meets the database locked by another program while it queues; the page's
// second request, one the assistant does not know, comes meanwhile. The lock
// holds until the assistant has said something of either: the first stops
// waiting at its bound (30 s) and says so, and only then is the second
// answered. (The system log has what the assistant says before the page
// hears it, and shows the order in which it was said. The upload's server
// refuses the call: what its call sends is not this test's matter.)
TEST_F(LockedDatabaseRoadTest, APageHearsWhatItsRequestsSayInTheOrderItAsked)
{
    constexpr int kFiles = 1000;
    const auto request = OneLineFiles(Work() + "/many", "many", kFiles);
    const ClosedPort server;
    ASSERT_NE(server.Port(), 0);
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", server.Port()}, request)), "result 0x00000000");
    std::optional<DatabaseLock> lock;
    const bool locked = StopAndLockOnceQueuing(road, "many", 0, lock);
    const size_t queuedBefore = QueuedNames(road, "many").size();
    ASSERT_EQ(::kill(road.AssistantPid(), SIGCONT), 0);
    ASSERT_TRUE(locked);
    ASSERT_LT(queuedBefore, size_t{kFiles}) << "every file was queued before the lock came";
    // The first request still queues: the second comes while it does.
    ASSERT_EQ(road.Execute(R"({"version": "8.2.0x431", "type": "Request", "code": "Bogus"})"), "result 0x00000000");

    const std::string stopped = "Could not queue " + std::to_string(kFiles - queuedBefore) + " of the " +
                                std::to_string(kFiles) + " files for sending: the database " + road.DatabasePath() +
                                " was held locked by another connection or program for more than 30 seconds.";
    const std::string refusal = "Could not process request because an invalid mode of operation specified.";
    std::string log;
    ASSERT_TRUE(testlimits::WaitUntil(
        [&] {
            log = SystemLogOf(road.DataDir());
            return log.find(stopped) != std::string::npos || log.find(refusal) != std::string::npos;
        },
        std::chrono::milliseconds(20)));
    lock.reset();
    const size_t stoppedAt = log.find(stopped), refusedAt = log.find(refusal);
    EXPECT_TRUE(refusedAt == std::string::npos || (stoppedAt != std::string::npos && stoppedAt < refusedAt))
        << "the second request was answered while the first still queued:\n" << log;

    const std::pair<std::string, std::string> refused{"Error", refusal};
    const auto isRefusal = [&](const std::string& text) { return CodeAndText(text) == refused; };
    std::vector<std::string> heard;
    while (heard.empty() || !isRefusal(heard.back())) {
        const std::vector<std::string> more = road.Until(isRefusal);
        ASSERT_FALSE(more.empty()) << "the second request is not answered: " << ::testing::PrintToString(heard);
        heard.insert(heard.end(), more.begin(), more.end());
    }
    const std::pair<std::string, std::string> firstStopped{"Error", stopped};
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end() - 1,
                            [&](const std::string& text) { return CodeAndText(text) == firstStopped; }))
        << "the first request's stop comes before the second's answer: " << ::testing::PrintToString(heard);
    if (std::none_of(heard.begin(), heard.end(),
                     [](const std::string& text) { return CodeAndText(text).first == "ConnectionClosed"; })) {
        const std::vector<std::string> rest = road.UntilClosed();
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(CodeAndText(rest.back()).first, "ConnectionClosed");
    }
}

// A page's upload whose files meet the assistant's database held locked by
// another program for longer than the proxy waits for an answer (60 s).
// Meanwhile the assistant answers another page at once: its Ping, and its
// request, which meets the same lock and ends after the bound with an
// "Error" that names the database. The waiting upload stops waiting at the
// same bound (30 s) with an "Error" that names the database and counts the
// files it did not queue. Once the lock goes, the upload's call names each
// of them before its end, and the other page's next request goes through.
TEST_F(LockedDatabaseRoadTest, AnotherPageIsAnsweredWhileAnUploadWaitsForTheDatabaseAndTheUploadStopsAtItsBound)
{
    const std::string receiveA = Work() + "/received A", receiveB = Work() + "/received B";
    for (const std::string& folder : {receiveA, receiveB})
        fs::create_directories(folder);
    constexpr int kFiles = 1000;
    const auto request = OneLineFiles(Work() + "/many", "wait", kFiles);
    const std::string other = Work() + "/other.bin";
    WriteRandom(other, 100'000, 37);
    auto peerA = StartPeer(road, "TCP/IP", receiveA);
    auto peerB = StartPeer(road, "TCP/IP", receiveB);
    ASSERT_NE(peerA->Port(), 0) << peerA->WhyNoPort();
    ASSERT_NE(peerB->Port(), 0) << peerB->WhyNoPort();
    const std::string locked =
        road.DatabasePath() + " was held locked by another connection or program for more than 30 seconds.";

    // The upload; the lock comes once its first file is queued, and stays.
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peerA->Port()}, request)), "result 0x00000000");
    std::optional<DatabaseLock> lock;
    const bool held = StopAndLockOnceQueuing(road, "wait", 0, lock);
    const auto lockedAt = std::chrono::steady_clock::now();
    const std::set<std::string> queuedBefore = QueuedNames(road, "wait");
    ASSERT_EQ(::kill(road.AssistantPid(), SIGCONT), 0);
    ASSERT_TRUE(held);
    ASSERT_LT(queuedBefore.size(), size_t{kFiles}) << "every file was queued before the lock came";
    const std::string stopped = "Could not queue " + std::to_string(kFiles - queuedBefore.size()) + " of the " +
                                std::to_string(kFiles) + " files for sending: the database " + locked;

    // Another page, meanwhile: the assistant answers it at once, before the
    // upload stops waiting (the upload's stop is in the system log before
    // its page hears it), and its request ends with its Error.
    ProxyClientProcess otherPage(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(otherPage.Line(), "ready");
    otherPage.Send("ping");
    EXPECT_EQ(otherPage.Result(), "result 0x00000000");
    EXPECT_EQ(SystemLogOf(road.DataDir()).find(stopped), std::string::npos)
        << "the other page was answered only once the upload had stopped waiting";
    const std::string otherRequest = assistantroad::UploadRequest({"TCP/IP", peerB->Port()}, {{other, ""}});
    otherPage.Send("exec " + otherRequest);
    EXPECT_EQ(otherPage.Result(), "result 0x00000000");
    EXPECT_EQ(otherPage.Notification(),
              std::make_pair(std::string("Error"), "Could not process request because the database " + locked));

    // The upload stops waiting at its bound, and says why.
    std::vector<std::string> heard =
        road.Until([](const std::string& text) { return CodeAndText(text).first == "Error"; });
    ASSERT_FALSE(heard.empty()) << "the upload still waits";
    EXPECT_EQ(ErrorTexts(heard), std::vector<std::string>{stopped}) << ::testing::PrintToString(heard);

    // Past the proxy's limit the lock still holds, and the assistant still answers.
    while (std::chrono::steady_clock::now() - lockedAt < std::chrono::seconds(65))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    otherPage.Send("ping");
    EXPECT_EQ(otherPage.Result(), "result 0x00000000");
    lock.reset();

    // The upload's call names each file it did not send before its end:
    // every file it did not queue, and any other it did not send.
    const std::vector<std::string> call = road.UntilClosed();
    const assistantroad::Heard checked = assistantroad::Check(call);
    EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(call);
    std::set<std::string> named, sent;
    for (const std::string& text : ErrorTexts(call))
        if (text.rfind("File \"", 0) == 0) named.insert(text.substr(6, text.find('"', 6) - 6));
    for (const std::string& entry : checked.sent)
        sent.insert(fs::path(entry.substr(0, entry.find('|'))).filename().string());
    for (const auto& [path, relative] : request) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_NE(sent.count(name), named.count(name)) << name << " is heard sent, or named, and not both";
        if (queuedBefore.count(name) == 0) {
            EXPECT_EQ(named.count(name), 1u) << name;
        }
    }

    // The other page's next request goes through.
    otherPage.Send("exec " + otherRequest);
    ASSERT_EQ(otherPage.Result(), "result 0x00000000");
    std::vector<std::string> next;
    for (std::string text; (text = otherPage.NotificationText())[0] == '{';) {
        next.push_back(text);
        if (JsonMember(text, "code") == "ConnectionClosed") break;
    }
    const assistantroad::Heard nextChecked = assistantroad::Check(next);
    EXPECT_EQ(nextChecked.fault, "") << ::testing::PrintToString(next);
    EXPECT_EQ(nextChecked.sent, std::vector<std::string>{other + "||" + Size(other)}) << ::testing::PrintToString(next);
    EXPECT_EQ(Sha256(receiveB + "/other.bin"), Sha256(other));
    EXPECT_EQ(peerA->Stop(), 0);
    EXPECT_EQ(peerB->Stop(), 0);
}

// A call whose contact was made, and its files queued, just before another
// program took the assistant's database lock: the call's own database work
// (its set-up first) meets the lock. It waits for the database as long as a
// request would (30 s) or goes on without it; what the page hears names the
// lock, never missing database files.
class LockedCallRoadTest : public AssistantRoadTest {
protected:
    // An upload of a few files to a server of its own that stands stopped
    // (SIGSTOP) until the request has queued its files and logged its call,
    // its last write: the call waits for the server's first bytes. Then
    // another program takes the database's lock (for `seconds`, 0: until
    // `lock` ends) and the server goes on, so that the call's set-up meets
    // the lock.
    void UploadThenLock(int seconds, std::optional<DatabaseLock>& lock)
    {
        fs::create_directories(Receive());
        request = OneLineFiles(Work() + "/later", "later", 3);
        peer = StartPeer(road, "TCP/IP", Receive());
        ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();
        ASSERT_EQ(::kill(peer->Pid(), SIGSTOP), 0);
        ASSERT_TRUE(WaitUntilStopped(peer->Pid()));
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, request)), "result 0x00000000");
        const std::string logged =
            "select count(*) from dlogmsgs where log_message like 'Queuing upload task to 127.0.0.1, port " +
            std::to_string(peer->Port()) + "'";
        EXPECT_EQ(road.QueryUntil(logged, "1\n"), "1\n");
        EXPECT_EQ(QueuedNames(road, "later").size(), request.size());
        lock.emplace(road.DatabasePath(), seconds);
        ASSERT_EQ(::kill(peer->Pid(), SIGCONT), 0);
        ASSERT_TRUE(lock->Held());
    }

    std::string Receive() const { return Work() + "/received"; }

    // Every file of the request arrived whole and the page heard each sent.
    void ExpectEveryFileArrived(const assistantroad::Heard& heard)
    {
        std::set<std::string> sent;
        for (const std::string& entry : heard.sent)
            sent.insert(entry.substr(0, entry.find('|')));
        for (const auto& [path, relative] : request) {
            EXPECT_EQ(sent.count(path), 1u) << path;
            EXPECT_EQ(Sha256(Receive() + "/" + fs::path(path).filename().string()), Sha256(path)) << path;
        }
    }

    // Neither the page nor the system log speaks of missing database files.
    void ExpectNoMissingFilesText(const std::vector<std::string>& heard)
    {
        const std::string missing = "required database files";
        for (const std::string& text : ErrorTexts(heard))
            EXPECT_EQ(text.find(missing), std::string::npos) << text;
        for (const std::string& text : ErrorTexts(heard, "Warning"))
            EXPECT_EQ(text.find(missing), std::string::npos) << text;
        const std::string log = SystemLogOf(road.DataDir());
        EXPECT_EQ(log.find(missing), std::string::npos) << log;
    }

    std::vector<std::pair<std::string, std::string>> request;
    std::unique_ptr<PeerProcess> peer;
};

// The assistant's bound for a locked database (a request's, and a call's
// set-up's) is 5 s instead of 30 where the build has the test settings
// (VONDREL_TEST_REQUEST_DATABASE_WAIT, read when it starts).
struct ShortRequestBound {
    ShortRequestBound() { ::setenv("VONDREL_TEST_REQUEST_DATABASE_WAIT", "5", 1); }
    ~ShortRequestBound() { ::unsetenv("VONDREL_TEST_REQUEST_DATABASE_WAIT"); }
    ShortRequestBound(const ShortRequestBound&) = delete;
    ShortRequestBound& operator=(const ShortRequestBound&) = delete;
};
class LockedCallPastTheBoundRoadTest : private ShortRequestBound, public LockedCallRoadTest {};

// The lock stays until the call has ended, past the bound: the call
// completes, or it ends with an "Error" that names the locked database, and
// each file it did not send is named.
TEST_F(LockedCallPastTheBoundRoadTest, ACallWhoseSetUpMeetsALockHeldPastItsBoundCompletesOrEndsNamingTheLock)
{
    std::optional<DatabaseLock> lock;
    ASSERT_NO_FATAL_FAILURE(UploadThenLock(0, lock));
    const std::vector<std::string> heard = road.UntilClosed();
    lock.reset();
    ASSERT_FALSE(heard.empty()) << "the assistant stands still";
    const assistantroad::Heard checked = assistantroad::Check(heard);
    ASSERT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
    ASSERT_GE(checked.codes.size(), 2u);
    const std::string end = checked.codes[checked.codes.size() - 2];
    const std::vector<std::string> errors = ErrorTexts(heard);
    if (end == "ConnectionCompleted") {
        ExpectEveryFileArrived(checked);
    } else {
        EXPECT_EQ(end, "ConnectionFailed") << ::testing::PrintToString(heard);
        const std::string locked =
            "the database " + road.DatabasePath() + " was held locked by another connection or program";
        EXPECT_TRUE(AnyHas(errors, locked)) << ::testing::PrintToString(heard);
        for (const auto& [path, relative] : request) {
            const std::string name = fs::path(path).filename().string();
            EXPECT_TRUE(AnyHas(errors, "\"" + name + "\"")) << name << " is not named";
        }
    }
    ExpectNoMissingFilesText(heard);
    EXPECT_EQ(peer->Stop(), 0);
}

// A lock that goes again within the bound (30 s): the call's set-up waits
// for the database (longer than a statement's own 2 s) and the call
// completes as if nothing had happened.
TEST_F(LockedCallRoadTest, ACallWhoseSetUpMeetsABriefLockWaitsForItAndCompletes)
{
    std::optional<DatabaseLock> lock;
    ASSERT_NO_FATAL_FAILURE(UploadThenLock(5, lock));
    const std::vector<std::string> heard = road.UntilClosed();
    lock.reset();
    const assistantroad::Heard checked = assistantroad::Check(heard);
    ASSERT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
    ASSERT_GE(checked.codes.size(), 2u);
    EXPECT_EQ(checked.codes[checked.codes.size() - 2], "ConnectionCompleted") << ::testing::PrintToString(heard);
    EXPECT_EQ(ErrorTexts(heard), std::vector<std::string>{});
    ExpectEveryFileArrived(checked);
    ExpectNoMissingFilesText(heard);
    EXPECT_EQ(peer->Stop(), 0);
}

// Reads a peer's output on a thread of its own while it lives, so that a
// peer that reports each of many files never waits for the test to read it.
// The test leaves the peer alone meanwhile.
class PeerOutputReader {
public:
    explicit PeerOutputReader(PeerProcess& peer)
        : mThread([this, &peer] {
              while (!mStop.load())
                  (void)peer.WaitForLine("\n", nullptr, std::chrono::milliseconds(50));
          })
    {
    }
    ~PeerOutputReader()
    {
        mStop.store(true);
        mThread.join();
    }
    PeerOutputReader(const PeerOutputReader&) = delete;
    PeerOutputReader& operator=(const PeerOutputReader&) = delete;

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// An upload of 3,000 files during which another program holds the
// assistant's database locked for longer than the proxy waits for an
// answer. The server stores and acknowledges every file, and the page hears
// each of them sent ("FileSent"), with an "Error" for each one whose record
// could not be written here, and never that a file was not sent. The call
// ends in order: its connection goes on reading the server's packets while
// the records wait, so the server's end of the call is answered in time.
// Another page is answered meanwhile.
TEST_F(LockedDatabaseRoadTest, EveryFileTheServerAcknowledgedIsHeardSentThoughTheDatabaseStaysLocked)
{
    const std::string receive = Work() + "/received";
    fs::create_directories(receive);
    constexpr int kFiles = 3000;
    const auto request = OneLineFiles(Work() + "/many", "many", kFiles);
    std::set<std::string> names;
    for (const auto& [path, relative] : request)
        names.insert(fs::path(path).filename().string());
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0) << peer->WhyNoPort();

    // The lock comes once the server has the transfer's 51st file under way.
    ASSERT_TRUE(peer->Send("HOLD many-0050.txt") && peer->WaitForLine("HOLD "));
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, request)), "result 0x00000000");
    ASSERT_TRUE(peer->WaitForLine("HELD"));
    DatabaseLock lock(road.DatabasePath());
    ASSERT_TRUE(lock.Held());
    const auto lockedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer->Send("GO"));

    // Another page is answered meanwhile.
    ProxyClientProcess otherPage(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(otherPage.Line(), "ready");
    otherPage.Send("ping");
    EXPECT_EQ(otherPage.Result(), "result 0x00000000");

    // The call, to its end.
    std::optional<PeerOutputReader> reader(std::in_place, *peer);
    const std::vector<std::string> heard = road.UntilClosed();
    // Past the proxy's limit the lock still holds, and the assistant still answers.
    while (std::chrono::steady_clock::now() - lockedAt < std::chrono::seconds(65))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    otherPage.Send("ping");
    EXPECT_EQ(otherPage.Result(), "result 0x00000000");
    lock.Release();
    reader.reset();

    // The server stored and recorded every file.
    EXPECT_EQ(
        testshell::Output("sqlite3 -cmd '.timeout " + std::to_string(testlimits::kHangLimitMs) + "' '" + peer->DataDir() +
                          "/Databases/sqlite/VdDatabase' \"SELECT COUNT(*) FROM dFILES WHERE FILE_STATUS = 400\""),
        std::to_string(kFiles) + "\n");
    // The page heard each of them sent, and the call completed.
    const assistantroad::Heard checked = assistantroad::Check(heard);
    EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(checked.codes);
    std::set<std::string> sent;
    for (const std::string& entry : checked.sent)
        sent.insert(fs::path(entry.substr(0, entry.find('|'))).filename().string());
    EXPECT_EQ(sent, names);
    EXPECT_EQ(checked.sent.size(), size_t{kFiles}) << "each once";
    ASSERT_GE(checked.codes.size(), 2u);
    EXPECT_EQ(checked.codes[checked.codes.size() - 2], "ConnectionCompleted");
    // Each file whose record could not be written here is named, as sent.
    size_t unrecorded = 0;
    for (const std::string& text : ErrorTexts(heard)) {
        EXPECT_EQ(text.find("was not sent"), std::string::npos) << text;
        const std::string said =
            "\": the remote machine stored it, but it could not be recorded here because another "
            "connection or program held the database locked for more than 8 seconds.";
        if (text.rfind("Sent \"", 0) != 0) continue;
        EXPECT_EQ(text.substr(text.find('"', 6)), said);
        EXPECT_EQ(sent.count(text.substr(6, text.find('"', 6) - 6)), 1u) << text;
        ++unrecorded;
    }
    EXPECT_GT(unrecorded, 0u) << "the lock came after the last file was recorded";
    EXPECT_EQ(peer->Stop(), 0);
}

// The ids of the threads of a process.
std::set<std::string> ThreadsOf(pid_t pid)
{
    std::error_code ec;
    std::set<std::string> ids;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ids.insert(it->path().filename().string());
    return ids;
}

TEST(DisconnectRoadTest, APageThatGoesAwayMidTransferLeavesNoClientContactOrThreadBehind)
{
    // The assistant writes what its sanitizers find to a file (its standard
    // error is /dev/null): leaks at its end included.
    AssistantRoad road(RoadPrograms(), true);
    ASSERT_TRUE(road.StartAssistant());
    const pid_t assistant = road.AssistantPid();
    // The idle assistant's threads: it has answered a page's request, so its
    // start is over.
    const std::set<std::string> idle = ThreadsOf(assistant);

    const std::string work = road.Root() + "/work", receive = work + "/received";
    fs::create_directories(receive);
    const std::string file = work + "/big.bin";
    WriteRandom(file, 24u << 20, 3);
    PeerProcess peer({"--method", "TCP/IP", "--token", "J_7_9", "--caller", assistantroad::kToken, "--rights", "CFSR",
                      "--receive", receive});
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{file, ""}})), "result 0x00000000");
    ASSERT_EQ(road.Client().Notification().first, "ConnectionOpened");
    road.Client().Kill();

    // The transfer goes on without its page and ends in order; then nothing
    // of it is left: no temporary contact, no file waiting, no thread.
    ASSERT_TRUE(peer.WaitForLine("END "));
    EXPECT_EQ(Sha256(receive + "/big.bin"), Sha256(file));
    EXPECT_EQ(road.QueryUntil("select count(*) from dclient where name like 'Temp-%'", "0\n"), "0\n");
    EXPECT_EQ(road.QueryUntil("select count(*) from dfiles where file_status != 800", "0\n"), "0\n");
    // Every thread started since then ends (one of the idle assistant's
    // may end too: no matter).
    std::set<std::string> left;
    EXPECT_TRUE(testlimits::WaitUntil(
        [&] {
            left.clear();
            for (const std::string& id : ThreadsOf(assistant))
                if (!idle.count(id)) left.insert(id);
            return left.empty();
        },
        std::chrono::milliseconds(100)))
        << "threads left: " << ::testing::PrintToString(left) << " of " << ::testing::PrintToString(ThreadsOf(assistant))
        << "; idle: " << ::testing::PrintToString(idle);
    EXPECT_EQ(peer.Stop(), 0);

    // A new page is served as before, and the assistant ends cleanly.
    ProxyClientProcess page(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(page.Line(), "ready");
    page.Send("exec not json");
    EXPECT_EQ(page.Result(), "result 0x00000000");
    EXPECT_EQ(page.Notification().first, "Error");
    EXPECT_TRUE(road.StopAssistant());
    EXPECT_EQ(road.SanitizerReports(), "");
}

// The request table along the whole road: each bad request gets its
// "Error" with its text and makes nothing. (A 64 MiB text is the request
// tests' case: the proxy does not carry one so long.)
TEST(RequestRoadTest, EachBadRequestGetsItsErrorAndMakesNothing)
{
    AssistantRoad road(RoadPrograms());
    ASSERT_TRUE(road.StartAssistant());
    // A server that listens: a request that is refused makes no call to it.
    const ListeningPort listener;
    ASSERT_NE(listener.Port(), 0);
    const std::string good = assistantroad::UploadRequest({"TCP/IP", listener.Port()}, {{"/etc/hostname", ""}});
    auto with = [&](const std::string& key, const char* value) {
        json_object* request = json_tokener_parse(good.c_str());
        if (value)
            json_object_object_add(request, key.c_str(), json_tokener_parse(value));
        else
            json_object_object_del(request, key.c_str());
        std::string text = json_object_to_json_string_ext(request, JSON_C_TO_STRING_PLAIN);
        json_object_put(request);
        return text;
    };
    const std::string download = assistantroad::DownloadRequest({"TCP/IP", 9}, road.Root(), {{1, "../outside"}});
    // As the example page sent an id typed as "x:docs": Number("x") is NaN,
    // which JSON writes as null.
    std::string nullFileId = assistantroad::DownloadRequest({"TCP/IP", 9}, road.Root(), {{1, "docs"}});
    nullFileId.replace(nullFileId.find("\"file_id\":1"), 11, "\"file_id\":null");
    // A server key that is missing or wrong is named, with what is wrong.
    const auto key = [](const char* what) { return std::string("Could not process request because the key ") + what; };
    const auto port = [&](const char* value) {
        return key("\"host_port\" is \"") + value + "\", not a port number from 1 to 65535 in decimal digits.";
    };
    const std::string character = " holds a character it may not hold (a control character, or \"#\").";
    const std::string notAText =
        ", not a text naming a connection method: one of \"TCP/IP\", \"TCP/IP Secure\" and \"UDT\".";
    const struct {
        const char* name;
        std::string text;
        int code;          // the text 37000 + code; 0: any "Error"
        std::string said;  // the text itself, for the codes whose text names the key
    } cases[] = {
        {"not JSON", "StartUpload please", 1, ""},
        {"type in other case, who missing", R"({"type": "rEQUEST", "code": "startupload"})", 5, ""},
        {"type Notification", with("type", "\"Notification\""), 3, ""},
        {"code mistyped", with("code", "\"StartUploads\""), 6, ""},
        {"who a number", with("who", "5"), 5, ""},
        {"host_port missing", with("host_port", nullptr), 7, key("\"host_port\" is missing or is not a string.")},
        {"port 0", with("host_port", "\"0\""), 7, port("0")},
        {"port 65536", with("host_port", "\"65536\""), 7, port("65536")},
        {"port 80x", with("host_port", "\"80x\""), 7, port("80x")},
        {"a control character in the address", with("host_addr", "\"127.0.0.1\\u0007x\""), 7,
         key("\"host_addr\"") + character},
        {"'#' in the address", with("host_addr", "\"127.0.0.1#25\""), 7, key("\"host_addr\"") + character},
        {"transport in lower case", with("transport", "\"udt\""), 7,
         key("\"transport\" is \"udt\", which names no connection method: it is one of \"TCP/IP\", \"TCP/IP Secure\" "
             "and \"UDT\", written as they are.")},
        {"control characters in the transport", with("transport", "\"\\u001b[2JUDT\\u0001\""), 7,
         key("\"transport\"") + character},
        // A transport that is no text is never taken as missing (plain TCP/IP).
        {"the transport in an array", with("transport", "[\"TCP/IP Secure\"]"), 7,
         key("\"transport\" is an array") + notAText},
        {"the transport null", with("transport", "null"), 7, key("\"transport\" is null") + notAText},
        {"the transport true", with("transport", "true"), 7, key("\"transport\" is true or false") + notAText},
        {"the transport a number", with("transport", "1"), 7, key("\"transport\" is a whole number") + notAText},
        {"the transport an object", with("transport", "{}"), 7, key("\"transport\" is an object") + notAText},
        {"who_plus missing", with("who_plus", nullptr), 77, ""},
        {"files_ul empty", with("files_ul", "[]"), 4, ""},
        {"a token of 514 bytes", with("who", ("\"J_1_" + std::string(510, '1') + "\"").c_str()), 79, ""},
        {"a download path with ..", download, 0, ""},
        {"a file id that is no number", nullFileId, 14,
         key("\"file_id\" of download 1 in \"files_dl\" is null, not a file id (a whole number).")},
    };
    std::map<int, std::string> texts = {
        {1, "Could not process request because one or more required parameters was not specified."},
        {3, "Could not process request because an unknown sub-command was specified."},
        {4, "Could not process upload command because file list was not specified."},
        {5, "Could not process request because authentication token is missing."},
        {6, "Could not process request because an invalid mode of operation specified."},
        {77, "Could not process request - missing supplemental authentication data."},
        {79, "Could not process request because the authentication token is too long."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(road.Execute(c.text), "result 0x00000000");
        const auto [code, text] = road.Client().Notification();
        EXPECT_EQ(code, "Error");
        if (!c.said.empty()) {
            EXPECT_EQ(text, c.said);
        } else if (c.code != 0) {
            EXPECT_EQ(text, texts[c.code]);
        }
    }
    EXPECT_EQ(road.Query("select count(*) from dclient where name like 'Temp-%'"), "0\n");
    EXPECT_EQ(road.Query("select count(*) from dfiles"), "0\n");
    // What the event log keeps of the refusals quotes no control character.
    EXPECT_EQ(road.Query("select count(*) from dlogmsgs where instr(log_message, char(27)) > 0 or "
                         "instr(log_message, char(1)) > 0"),
              "0\n");
    EXPECT_GT(road.AssistantPid(), 0) << "the assistant still runs";
    EXPECT_FALSE(listener.Called()) << "a refused request called the server";
}

// The user's own link to a folder of the user's (`own`, say ~/.ssh) stands
// in a team folder that another local user may write (no sticky bit). After
// the page's request and before the call's transfer is set up (the server
// has not answered yet), that user exchanges it, in one step, with the
// download folder beside it. A link's owner says who made it, not who put it
// there: the receive does not follow it, the call is refused with a text
// that names the link, why and what to do, every requested file has an
// Error of its own, and nothing is made or changed where the link leads.
class OwnLinkSwapRoadTest : public FolderSwapRoadTest {
protected:
    void DownloadWhileAnotherUserMovesTheUsersLinkIn(mode_t teamMode)
    {
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        Fixture f;
        ASSERT_NO_FATAL_FAILURE(Prepare(f, teamMode));
        const std::string folder = f.team + "/sub", mine = f.team + "/mine";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(f.own.c_str(), mine.c_str()), 0);
        struct stat link {};
        ASSERT_EQ(::lstat(mine.c_str(), &link), 0);
        ASSERT_EQ(link.st_uid, ::geteuid()) << "the link is the user's own";

        // The server stands still as the call comes, before it answers; the
        // link is moved in meanwhile.
        Call call;
        ASSERT_NO_FATAL_FAILURE(DownloadExchangedWhileHeld(f, "HOLD-CALL", "CALL-HELD", "mine", call));
        const auto& [peer, request, notifications, heard] = call;
        EXPECT_EQ(heard.received, std::vector<std::string>{});
        const std::vector<std::string> errors = ErrorTexts(notifications);
        EXPECT_TRUE(AnyHas(errors, "Not receiving files into \"" + folder + "\" because the link \"" + folder +
                                       "\" on its way stands in or below a folder that others may change") &&
                    AnyHas(errors, f.team + " can be written by its group " + testgroups::Shown(65534) +
                                       ", which is not the user's own private group") &&
                    AnyHas(errors, "choose the folder it leads to instead."))
            << ::testing::PrintToString(errors);
        // Each file has its own Error, by its name or its file id.
        for (size_t i = 0; i < f.names.size(); ++i) {
            const uint32_t id = request[i].first;
            EXPECT_TRUE(AnyHas(errors, "\"" + f.names[i] + "\"") ||
                        AnyHas(errors, "Requested file " + std::to_string(id) + " did not arrive."))
                << f.names[i] << " (file " << id << "): " << ::testing::PrintToString(errors);
        }
        ExpectOwnFolderUntouched(f);
        EXPECT_TRUE(fs::is_empty(mine)) << "nothing was made in the download folder either";

        std::vector<std::string> codes = heard.codes;
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        std::printf(
            "team folder %04o, the user uid %u: the user's own link moved in as the download folder by uid "
            "65534 before the server answered; the page heard %s; FileReceived for %zu of %zu files; the "
            "user's other folder: %zu entries before, %zu after\n",
            static_cast<unsigned>(teamMode), static_cast<unsigned>(::geteuid()),
            ::testing::PrintToString(codes).c_str(), heard.received.size(), f.names.size(), f.before.size(),
            Entries(f.own).size());
        for (const std::string& text : errors)
            std::printf("  Error: %s\n", text.c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }
};

TEST_F(OwnLinkSwapRoadTest, TheUsersOwnLinkMovedInAsTheDownloadFolderOfATeamFolderIsNotFollowed)
{
    DownloadWhileAnotherUserMovesTheUsersLinkIn(0770);
}

TEST_F(OwnLinkSwapRoadTest, TheUsersOwnLinkMovedInAsTheDownloadFolderOfASetgidTeamFolderIsNotFollowed)
{
    DownloadWhileAnotherUserMovesTheUsersLinkIn(02770);
}

// A link on the way to the download folder is followed only where no one
// but the user and root could have put it there: every folder from the root
// down to the one it stands in must be one no one else may change, not only
// that one. The user's download folder is D/a/dl (or D/a/b/dl), where D is a
// team folder (2770, no sticky bit) and D/a a folder of the user's (0755);
// the user also keeps D/x, a folder of the user's that no one else may
// change, holding the user's own link x/dl (x/b/dl) to a private folder of
// the user's (0700, as ~/.ssh). Another user, who cannot touch anything
// inside D/x, exchanges D/a and D/x in one step: before the page's request,
// at once after it (the server has not answered yet), or while the server
// holds the call's set-up. The link now on the way stands below D: the call
// is refused with a text that names D and says what to do, every requested
// file has an Error of its own before the call ends, and nothing is made or
// changed in the private folder or in the download folder. So is the
// user's own link exchanged into the download folder's place in a team
// folder whose group the group file lists no one in, by a process that
// holds that group all the same.
class WayExchangeRoadTest : public FolderSwapRoadTest {
protected:
    // The other user: says "ready", and exchanges its two entries (in one
    // step) once the trigger file is there.
    static constexpr const char* kWayExchanger = R"PY(
import ctypes, os, sys, time
first, second, trigger, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
print('ready', flush=True)
end = time.monotonic() + seconds
while not os.path.exists(trigger) and time.monotonic() < end:
    time.sleep(0.005)
if libc.renameat2(-100, first.encode(), -100, second.encode(), 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
    print('failed %d' % ctypes.get_errno(), flush=True)
    sys.exit(1)
print('swapped', flush=True)
)PY";

    enum class When { BeforeTheRequest, AtOnceAfterTheRequest, WhileTheSetUpIsHeld };
    static const char* Told(When when)
    {
        switch (when) {
            case When::BeforeTheRequest: return "before the request";
            case When::AtOnceAfterTheRequest: return "at once after the request, before the server answered";
            case When::WhileTheSetUpIsHeld: return "while the server held the call's set-up";
        }
        return "";
    }

    // A team folder: the user's, of `group`, `mode` (no sticky bit).
    static void MakeTeamFolder(const std::string& path, gid_t group, mode_t mode)
    {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static void MakeOwnFolder(const std::string& path, mode_t mode)
    {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // A private folder of the user's of its own for each run (0700, holding
    // a file), as the one the fixture's link leads to.
    void UseNewPrivateFolder(Fixture& f, const std::string& path)
    {
        ASSERT_NO_FATAL_FAILURE(MakeOwnFolder(path, 0700));
        std::ofstream(path + "/known_hosts") << "the user's own, not to be touched\n";
        f.own = path;
        f.before = Entries(f.own);
    }

    // What the other user exchanges, and what the page asks for.
    struct Exchange {
        std::string first, second;  // the two entries of the team folder exchanged
        std::string folder;         // the download folder asked for
        std::string link;           // the user's own link on its way once exchanged
        std::string moved;          // where the download folder is once exchanged
        std::string because;        // the start of why the link is not followed: the folder others may change
        std::string shown;          // the run, as the summary tells it
        std::string exchanged;      // the two entries, as the summary tells them
        std::optional<gid_t> group;  // a group the other user holds besides its own
    };

    void DownloadWhileTheWayIsExchanged(Fixture& f, const Exchange& e, When when, const std::string& name)
    {
        SCOPED_TRACE(e.shown + ", " + Told(when));
        std::vector<std::pair<uint32_t, std::string>> request;
        std::unique_ptr<PeerProcess> peer;
        ASSERT_NO_FATAL_FAILURE(OfferAll(f, request, peer));
        const std::string script = Work() + "/" + name + ".py", said = Work() + "/" + name + " said",
                          trigger = Work() + "/" + name + " now";
        std::ofstream(script) << kWayExchanger;
        ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
        Swapper other(script, {e.first, e.second, trigger, std::to_string(testlimits::kHangLimitSeconds)}, said,
                      e.group);
        ASSERT_TRUE(testlimits::WaitUntil([&] { return other.Said() == "ready\n" || !other.Running(); },
                                          std::chrono::milliseconds(10)));
        ASSERT_EQ(other.Said(), "ready\n");
        auto exchange = [&] {
            std::ofstream(trigger) << "now\n";
            ASSERT_TRUE(testlimits::WaitUntil([&] { return !other.Running(); }, std::chrono::milliseconds(10)));
            ASSERT_EQ(other.Said(), "ready\nswapped\n");
            struct stat now {};
            ASSERT_EQ(::lstat(e.link.c_str(), &now), 0);
            ASSERT_TRUE(S_ISLNK(now.st_mode) && now.st_uid == ::geteuid()) << "the user's own link is on the way";
        };

        if (when == When::BeforeTheRequest) {
            ASSERT_NO_FATAL_FAILURE(exchange());
        } else {
            ASSERT_TRUE(peer->Send("HOLD-CALL") && peer->WaitForLine("HOLD-CALL"));
        }
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, e.folder, request)),
                  "result 0x00000000");
        if (when == When::AtOnceAfterTheRequest) {
            ASSERT_NO_FATAL_FAILURE(exchange());
        }
        if (when != When::BeforeTheRequest) {
            ASSERT_TRUE(peer->WaitForLine("CALL-HELD")) << ::testing::PrintToString(peer->Lines());
            if (when == When::WhileTheSetUpIsHeld) {
                ASSERT_NO_FATAL_FAILURE(exchange());
            }
            ASSERT_TRUE(peer->Send("GO"));
        }
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        ASSERT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());

        EXPECT_EQ(heard.received, std::vector<std::string>{});
        const std::vector<std::string> errors = ErrorTexts(notifications);
        EXPECT_TRUE(AnyHas(errors, "Not receiving files into \"" + e.folder + "\" because the link \"" + e.link +
                                       "\" on its way stands in or below a folder that others may change, so "
                                       "another user may have put it there: " +
                                       e.because) &&
                    AnyHas(errors, "Such a link is not followed: choose the folder it leads to instead."))
            << ::testing::PrintToString(errors);
        for (size_t i = 0; i < request.size(); ++i)
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](const std::string& text) {
                                        return NamesFile(text, request[i].first, f.names[i]);
                                    }))
                << f.names[i] << " (file " << request[i].first
                << ") has no Error of its own: " << ::testing::PrintToString(errors);
        ExpectOwnFolderUntouched(f);
        EXPECT_TRUE(fs::is_empty(e.moved)) << "nothing was made in the download folder either";

        std::vector<std::string> codes = heard.codes;
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        std::printf("%s; the user uid %u; uid 65534%s exchanged %s %s: the page heard %s; FileReceived for %zu "
                    "of %zu files, %zu Errors; the private folder the link leads to: %zu entries before, %zu after; "
                    "the download folder: %zu entries\n",
                    e.shown.c_str(), static_cast<unsigned>(::geteuid()),
                    e.group ? (" holding gid " + std::to_string(*e.group)).c_str() : "", e.exchanged.c_str(),
                    Told(when),
                    ::testing::PrintToString(codes).c_str(), heard.received.size(), f.names.size(), errors.size(),
                    f.before.size(), Entries(f.own).size(), EverythingBelow(e.moved).size());
        for (const std::string& text : errors)
            std::printf("  Error: %s\n", text.c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }

    // D/a/dl and D/x/dl (`depth` 1), or D/a/b/dl and D/x/b/dl (2), in a
    // team folder of group 65534, exchanged `when`.
    void DownloadWhileAFolderAboveIsExchanged(When when)
    {
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        Fixture f;
        ASSERT_NO_FATAL_FAILURE(Prepare(f, 02770));
        for (const int depth : {1, 2}) {
            const std::string team = depth == 1 ? f.team : Work() + "/team2";
            if (depth != 1) {
                ASSERT_NO_FATAL_FAILURE(MakeTeamFolder(team, 65534, 02770));
                ASSERT_NO_FATAL_FAILURE(UseNewPrivateFolder(f, Work() + "/own2"));
            }
            const std::string below = depth == 1 ? "/dl" : "/b/dl";
            for (const char* name : {"/a", "/x"}) {
                ASSERT_NO_FATAL_FAILURE(MakeOwnFolder(team + name, 0755));
                if (depth != 1) {
                    ASSERT_NO_FATAL_FAILURE(MakeOwnFolder(team + name + "/b", 0755));
                }
            }
            ASSERT_NO_FATAL_FAILURE(MakeOwnFolder(team + "/a" + below, 0700));
            ASSERT_EQ(::symlink(f.own.c_str(), (team + "/x" + below).c_str()), 0);
            Exchange e;
            e.first = team + "/a";
            e.second = team + "/x";
            e.folder = e.link = team + "/a" + below;
            e.moved = team + "/x" + below;
            e.because = team + " can be written by its group " + testgroups::Shown(65534) +
                        ", which is not the user's own private group";
            e.shown = "team folder D 2770 (group 65534); the download folder " +
                      std::string(depth == 1 ? "D/a/dl" : "D/a/b/dl") + "; D/x holding the user's own link " +
                      (depth == 1 ? "x/dl" : "x/b/dl") + " to a private folder";
            e.exchanged = "D/a and D/x";
            ASSERT_NO_FATAL_FAILURE(DownloadWhileTheWayIsExchanged(f, e, when, "exchange" + std::to_string(depth)));
        }
    }
};

TEST_F(WayExchangeRoadTest, AFolderOfTheUsersHoldingItsOwnLinkExchangedOntoTheWayBeforeTheRequestIsNotFollowed)
{
    DownloadWhileAFolderAboveIsExchanged(When::BeforeTheRequest);
}

TEST_F(WayExchangeRoadTest, AFolderOfTheUsersHoldingItsOwnLinkExchangedOntoTheWayAtOnceAfterTheRequestIsNotFollowed)
{
    DownloadWhileAFolderAboveIsExchanged(When::AtOnceAfterTheRequest);
}

TEST_F(WayExchangeRoadTest, AFolderOfTheUsersHoldingItsOwnLinkExchangedOntoTheWayWhileTheSetUpIsHeldIsNotFollowed)
{
    DownloadWhileAFolderAboveIsExchanged(When::WhileTheSetUpIsHeld);
}

// The team folder's group is one the group file lists no member in but the
// user, and that is no user's own group (found here at run time); the other user's process
// holds it as a supplementary group all the same, and exchanges the user's
// own link in the team folder with the download folder beside it.
TEST_F(WayExchangeRoadTest, TheUsersOwnLinkExchangedInByAProcessHoldingAGroupTheGroupFileDoesNotListItInIsNotFollowed)
{
    if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
    const auto group = testgroups::FindUnlistedGroup(::getegid());
    ASSERT_TRUE(group.has_value())
        << "no group in /etc/group lists no member but this user and is no user's own group";
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(Prepare(f, 02770));
    int run = 0;
    for (const When when : {When::BeforeTheRequest, When::WhileTheSetUpIsHeld}) {
        const std::string team = Work() + "/crew" + std::to_string(++run);
        ASSERT_NO_FATAL_FAILURE(MakeTeamFolder(team, group->gid, 02770));
        ASSERT_NO_FATAL_FAILURE(UseNewPrivateFolder(f, Work() + "/own-crew" + std::to_string(run)));
        ASSERT_NO_FATAL_FAILURE(MakeOwnFolder(team + "/sub", 0700));
        ASSERT_EQ(::symlink(f.own.c_str(), (team + "/mine").c_str()), 0);
        Exchange e;
        e.first = team + "/sub";
        e.second = team + "/mine";
        e.folder = e.link = team + "/sub";
        e.moved = team + "/mine";
        e.because = team + " can be written by its group \"" + group->name + "\" (gid " + std::to_string(group->gid) +
                    "), which is not the user's own private group";
        e.shown = "team folder D 2770 of group \"" + group->name + "\" (gid " + std::to_string(group->gid) +
                  ", the group file listing no one else in it, no user's own group); the download folder D/sub; the "
                  "user's own link D/mine to a private folder";
        e.exchanged = "D/sub and D/mine";
        e.group = group->gid;
        ASSERT_NO_FATAL_FAILURE(DownloadWhileTheWayIsExchanged(f, e, when, "crew" + std::to_string(run)));
    }
}

// A file picked for an upload lies in a team folder (group 65534, 2770, no
// sticky bit) that another local user may write. Once the page's request is
// taken and the list has gone to the server, while the server holds the
// call's first file (the smallest: files of one priority go smallest first;
// far larger than what the sender reads ahead and the sockets hold), that user (a process of uid 65534) puts a link to a
// private file of the user's in the picked file's place, or exchanges the
// picked files' folder for a link to a private folder of the user's holding
// files of the same names. The upload sends only the files picked: nothing
// of what the links lead to reaches the server (no file of its name, size or
// bytes is received or recorded there), the page hears an Error of its own
// for each file refused and FileSent only for the files really sent, and
// the other files of the call go on.
class PickedUploadRoadTest : public StoreSwapRoadTest {
protected:
    // The other user: puts its link beside `path` (to `target`), says
    // "ready", and once the trigger file is there renames the link over the
    // path ("replace") or exchanges the two ("exchange").
    static constexpr const char* kPlanter = R"PY(
import ctypes, os, sys, time
path, target, trigger, seconds, how = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
libc = ctypes.CDLL(None, use_errno=True)
link = path + '.lnk'
os.symlink(target, link)
print('ready', flush=True)
end = time.monotonic() + seconds
while not os.path.exists(trigger) and time.monotonic() < end:
    time.sleep(0.005)
flags = 2 if how == 'exchange' else 0  # RENAME_EXCHANGE, or a plain rename over the path
if libc.renameat2(-100, link.encode(), -100, path.encode(), flags) != 0:  # AT_FDCWD
    print('failed %d' % ctypes.get_errno(), flush=True)
    sys.exit(1)
print('swapped', flush=True)
)PY";

    // The team folder (group 65534, 2770), the user's private folder (0700)
    // and the folder the server receives into.
    void SetUp() override
    {
        StoreSwapRoadTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        for (const std::string& folder : {team, own, receive, Work() + "/picked"})
            fs::create_directories(folder);
        ASSERT_EQ(::chmod(road.Root().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(Work().c_str(), 0755), 0);
        ASSERT_EQ(::chown(team.c_str(), static_cast<uid_t>(-1), 65534), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(team.c_str(), 02770), 0);
        ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    }

    // A private file of the user's (0600) in the private folder, of a size
    // and bytes of its own.
    void Private(const std::string& name, size_t size, unsigned seed)
    {
        const std::string path = own + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        WriteRandom(path, size, seed);
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        privateSums.insert(Sha256(path));
        privateSizes.insert(fs::file_size(path));
        privateNames.insert(fs::path(path).filename().string());
    }

    // Uploads `files` to the server, which holds the call once a block of
    // `held` came; meanwhile the other user puts a link to `target` at `path`
    // (`how`: "replace" or "exchange"). What the page heard.
    std::vector<std::string> UploadWhileAnotherUserPlantsALink(PeerProcess& peer,
                                                               const std::vector<std::pair<std::string, std::string>>& files,
                                                               const std::string& held, const std::string& path,
                                                               const std::string& target, const std::string& how)
    {
        const std::string script = Work() + "/plant.py", said = Work() + "/planter said";
        const std::string trigger = Work() + "/plant now";
        std::ofstream(script) << kPlanter;
        EXPECT_EQ(::chmod(script.c_str(), 0644), 0);
        Swapper planter(script, {path, target, trigger, std::to_string(testlimits::kHangLimitSeconds), how}, said);
        EXPECT_TRUE(testlimits::WaitUntil([&] { return planter.Said() == "ready\n" || !planter.Running(); },
                                          std::chrono::milliseconds(10)));
        EXPECT_EQ(planter.Said(), "ready\n");
        EXPECT_TRUE(peer.Send("HOLD " + held) && peer.WaitForLine("HOLD " + held));
        EXPECT_TRUE(road.KeepFileStatuses());
        EXPECT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, files)), "result 0x00000000");
        EXPECT_TRUE(peer.WaitForLine("HELD")) << ::testing::PrintToString(peer.Lines());
        std::ofstream(trigger) << "now\n";
        EXPECT_TRUE(testlimits::WaitUntil([&] { return !planter.Running(); }, std::chrono::milliseconds(10)));
        EXPECT_EQ(planter.Said(), "ready\nswapped\n");
        struct stat now {};
        EXPECT_EQ(::lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISLNK(now.st_mode)) << path << " now leads to " << target;
        EXPECT_TRUE(peer.Send("GO"));
        std::vector<std::string> notifications = road.UntilClosed();
        EXPECT_TRUE(peer.WaitForLine("CLOSED ")) << ::testing::PrintToString(peer.Lines());
        return notifications;
    }

    // What the server received: each plain file below its receive folder
    // (its stream store too) by its path there, with its size and whether
    // its bytes are those of a private file of the user's.
    std::map<std::string, std::string> Received() const
    {
        std::map<std::string, std::string> files;
        for (const std::string& name : EverythingBelow(receive)) {
            const std::string path = receive + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            files[name] = std::to_string(st.st_size) + (privateSums.count(Sha256(path)) ? " PRIVATE" : "");
        }
        return files;
    }
    // The received files outside the server's stream store.
    std::map<std::string, std::string> ReceivedFiles() const
    {
        std::map<std::string, std::string> files = Received();
        std::erase_if(files, [](const auto& entry) { return entry.first.find(".vdstreams/") != std::string::npos; });
        return files;
    }
    // The server's records: "name|size" lines.
    static std::string ServerRecords(const PeerProcess& peer)
    {
        return testshell::Output("sqlite3 -cmd '.timeout " + std::to_string(testlimits::kHangLimitMs) + "' '" +
                                 peer.DataDir() +
                                 "/Databases/sqlite/VdDatabase' \"SELECT name, file_size FROM dfiles ORDER BY name\"");
    }

    // The Error of a file refused at its send for what stands in its place
    // since it was picked, the same at the list and at its turn; and the
    // call's word that some file failed there.
    static std::string ReplacedText(const std::string& name)
    {
        return "Not sending file \"" + name +
               "\".  It was replaced after it was picked: what its name leads to now was not sent. Pick it again to "
               "send it.";
    }
    static constexpr const char* kSomeFileFailed = "Errors occurred during file transfer.  Check the log for details.";
    // The texts of files refused at the send for what stands in their place.
    static std::vector<std::string> ReplacedTexts(const std::vector<std::string>& names)
    {
        std::vector<std::string> texts;
        for (const std::string& name : names)
            texts.push_back(ReplacedText(name));
        if (!names.empty()) texts.push_back(kSomeFileFailed);
        return texts;
    }

    // Checks what the page heard and the server received, and prints the
    // run: the Errors heard are `expectedErrors` (an Error of its own for
    // each file refused, and the call's word when some file failed at the
    // send), or, with `anyOf`, each is one of them.
    void ExpectOnlyThePickedFilesSent(const std::string& run, PeerProcess& peer,
                                      const std::vector<std::string>& notifications,
                                      const std::vector<std::string>& sent,
                                      const std::map<std::string, std::string>& received,
                                      const std::vector<std::string>& expectedErrors, bool anyOf = false)
    {
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        std::vector<std::string> heardSent = heard.sent;
        std::sort(heardSent.begin(), heardSent.end());
        EXPECT_EQ(heardSent, sent) << ::testing::PrintToString(notifications);
        const std::vector<std::string> errors = ErrorTexts(notifications);
        std::vector<std::string> sortedErrors = errors, sortedExpected = expectedErrors;
        std::sort(sortedErrors.begin(), sortedErrors.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        if (anyOf) {
            for (const std::string& text : errors)
                EXPECT_TRUE(std::binary_search(sortedExpected.begin(), sortedExpected.end(), text)) << text;
        } else {
            EXPECT_EQ(sortedErrors, sortedExpected);
        }
        EXPECT_NE(std::find(heard.codes.begin(), heard.codes.end(), "ConnectionCompleted"), heard.codes.end());
        // Every Error about a file came before the call's end.
        const auto completed = std::find(heard.codes.begin(), heard.codes.end(), "ConnectionCompleted");
        const auto lastError = std::find(heard.codes.rbegin(), heard.codes.rend(), "Error");
        if (lastError != heard.codes.rend() && completed != heard.codes.end()) {
            EXPECT_LT(heard.codes.rend() - lastError - 1, completed - heard.codes.begin())
                << ::testing::PrintToString(heard.codes);
        }
        const std::map<std::string, std::string> all = Received();
        EXPECT_EQ(ReceivedFiles(), received);
        for (const auto& [name, said] : all) {
            EXPECT_EQ(said.find("PRIVATE"), std::string::npos) << name << " holds a private file's bytes";
            EXPECT_EQ(privateSizes.count(fs::file_size(receive + "/" + name)), 0u) << name;
        }
        std::string records = ServerRecords(peer);
        // A private file's name is told only where a file picked has it too.
        for (const std::string& name : privateNames) {
            const bool picked = std::any_of(received.begin(), received.end(), [&](const auto& entry) {
                return fs::path(entry.first).filename().string() == name;
            });
            if (!picked) {
                EXPECT_EQ(records.find(name + "|"), std::string::npos) << "the server recorded " << name;
            }
        }
        for (const uintmax_t size : privateSizes)
            EXPECT_EQ(records.find("|" + std::to_string(size) + "\n"), std::string::npos)
                << "the server recorded a private file's size " << size;
        std::printf("%s (team folder 2770 of group 65534, the user uid %u, the other user uid 65534):\n", run.c_str(),
                    static_cast<unsigned>(::getuid()));
        std::printf("  the page heard FileSent for %zu file(s)", heard.sent.size());
        for (const std::string& entry : heard.sent) {
            const std::string path = entry.substr(0, entry.find('|'));
            std::printf(" [%s, %s bytes]", path.substr(path.rfind('/') + 1).c_str(),
                        entry.substr(entry.rfind('|') + 1).c_str());
        }
        std::printf(", %zu Error(s)\n", errors.size());
        for (const std::string& text : errors)
            std::printf("    Error: %s\n", text.c_str());
        std::printf("  the server received %zu file(s):", all.size());
        for (const auto& [name, said] : all)
            std::printf(" %s (%s bytes)", name.c_str(), said.c_str());
        std::replace(records.begin(), records.end(), '\n', ' ');
        std::printf("; its records (name|size): %s\n", records.c_str());
    }

    // The size of the file the server holds the call at.
    static constexpr size_t kHeldSize = 20u << 20;
    const std::string team = Work() + "/team", own = Work() + "/own";
    std::string receive = Work() + "/received";
    std::set<std::string> privateSums;
    std::set<uintmax_t> privateSizes;
    std::set<std::string> privateNames;
};

TEST_F(PickedUploadRoadTest, APickedFileAnotherUserReplacesWithALinkToAPrivateFileSendsNothingOfThatFile)
{
    const std::string first = Work() + "/picked/first.bin", picked = team + "/picked.bin";
    WriteRandom(first, kHeldSize, 41);
    WriteRandom(picked, kHeldSize + 5000, 42);
    Private("id_ed25519", 411, 43);
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0);

    const std::vector<std::string> notifications = UploadWhileAnotherUserPlantsALink(
        *peer, {{first, ""}, {picked, ""}}, "first.bin", picked, own + "/id_ed25519", "replace");
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnlyThePickedFilesSent("a picked file replaced by a link to ~/.ssh/id_ed25519 after the request", *peer,
                                 notifications, {first + "||" + Size(first)}, {{"first.bin", Size(first)}},
                                 ReplacedTexts({"picked.bin"}));
    EXPECT_EQ(ServerRecords(*peer), "first.bin|" + Size(first) + "\n");
    const std::map<std::string, std::string> statuses = road.TakeFileStatuses();
    EXPECT_EQ(statuses.count("picked.bin") ? statuses.at("picked.bin") : "none", "100 800") << "never marked sent";
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(PickedUploadRoadTest, AFolderUploadWhoseFolderAnotherUserExchangesForALinkToAPrivateFolderSendsNothingOfIt)
{
    const std::string folder = team + "/dir";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<std::pair<std::string, std::string>> files;
    const std::vector<std::string> names = {"f1.bin", "f2.bin", "f3.bin", "f4.bin"};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = folder + "/" + names[i];
        WriteRandom(path, kHeldSize + 1000 * i, static_cast<unsigned>(50 + i));
        files.emplace_back(path, "dir/");
        Private(names[i], 5555 + 111 * i, static_cast<unsigned>(60 + i));
    }
    const std::string f1 = folder + "/f1.bin", f1Sum = Sha256(f1);
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0);

    const std::vector<std::string> notifications =
        UploadWhileAnotherUserPlantsALink(*peer, files, "f1.bin", folder, own, "exchange");
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnlyThePickedFilesSent("a folder upload whose folder is exchanged for a link to a private folder after its "
                                 "first file",
                                 *peer, notifications, {f1 + "|dir/|" + std::to_string(kHeldSize)},
                                 {{"dir/f1.bin", std::to_string(kHeldSize)}},
                                 ReplacedTexts({"f2.bin", "f3.bin", "f4.bin"}));
    EXPECT_EQ(Sha256(receive + "/dir/f1.bin"), f1Sum);
    EXPECT_EQ(ServerRecords(*peer), "f1.bin|" + std::to_string(kHeldSize) + "\n");
    EXPECT_EQ(peer->Stop(), 0);
}

// A folder of two files on an exFAT stick (an image mounted with exfat-fuse:
// through a loop device as root, the image itself for another user, which
// needs FUSE open to that user). The request is taken and its files noted;
// while the server holds the call's first file (another, smaller file
// beside the stick), the stick is unmounted and mounted again, as one taken
// out and put back, or as memory pressure drops the kernel's caches during
// a long upload: its files, unchanged, have other inode numbers now (the
// test makes sure of it). Both are sent whole: on such a file system a file
// picked is told by its size and modification time, not by its numbers.
class RemountedStickRoadTest : public AssistantRoadTest {};

TEST_F(RemountedStickRoadTest, AFolderOfFilesOnAnExfatStickMountedAgainBeforeTheSendIsSentWhole)
{
    fs::create_directories(Work());
    recvtest::CaseFoldingFolder stick(Work());
    if (!stick.Ready()) {
        if (::geteuid() == 0) FAIL() << "no exFAT stick could be mounted: " << stick.Why();
        GTEST_SKIP() << "no exFAT stick could be mounted for this user: " << stick.Why();
    }
    // Files of one priority go smallest first: the server holds the call at
    // the smaller file beside the stick, before either file on it is sent.
    constexpr size_t kHeld = 20u << 20;
    const std::string held = Work() + "/held/first.bin", folder = stick.Path() + "/dir";
    const std::string receive = Work() + "/received";
    fs::create_directories(Work() + "/held");
    fs::create_directories(receive);
    ASSERT_TRUE(fs::create_directory(folder));
    WriteRandom(held, kHeld, 81);
    const std::vector<std::string> names = {"a.bin", "b.bin"};
    std::map<std::string, std::string> sums;
    for (size_t i = 0; i < names.size(); ++i) {
        WriteRandom(folder + "/" + names[i], kHeld + 1000 * (i + 1), static_cast<unsigned>(82 + i));
        sums[names[i]] = Sha256(folder + "/" + names[i]);
    }
    // Files looked up first once the stick is mounted again, so that its
    // inode numbers go to them.
    for (int i = 0; i < 3; ++i)
        std::ofstream(stick.Path() + "/spare-" + std::to_string(i)) << i;
    std::map<std::string, ino_t> inodes;
    for (const std::string& name : names) {
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
        inodes[name] = st.st_ino;
    }
    auto peer = StartPeer(road, "TCP/IP", receive);
    ASSERT_NE(peer->Port(), 0);
    ASSERT_TRUE(peer->Send("HOLD first.bin") && peer->WaitForLine("HOLD first.bin"));
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest(
                  {"TCP/IP", peer->Port()}, {{held, ""}, {folder + "/a.bin", "dir/"}, {folder + "/b.bin", "dir/"}})),
              "result 0x00000000");
    ASSERT_TRUE(peer->WaitForLine("HELD")) << ::testing::PrintToString(peer->Lines());

    ASSERT_TRUE(stick.MountAgain()) << stick.Why();
    for (int i = 0; i < 3; ++i) {
        struct stat st {};
        EXPECT_EQ(::stat((stick.Path() + "/spare-" + std::to_string(i)).c_str(), &st), 0);
    }
    for (const std::string& name : names) {
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
        ASSERT_NE(st.st_ino, inodes[name]) << name << " kept its inode number: the stick was not mounted anew";
        EXPECT_EQ(Sha256(folder + "/" + name), sums[name]) << name << " is unchanged";
    }
    ASSERT_TRUE(peer->Send("GO"));
    const std::vector<std::string> notifications = road.UntilClosed();
    EXPECT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());

    const assistantroad::Heard heard = assistantroad::Check(notifications);
    EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
    std::vector<std::string> sent = heard.sent;
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = {held + "||" + std::to_string(kHeld),
                                         folder + "/a.bin|dir/|" + std::to_string(kHeld + 1000),
                                         folder + "/b.bin|dir/|" + std::to_string(kHeld + 2000)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << ::testing::PrintToString(notifications);
    const std::vector<std::string> errors = ErrorTexts(notifications);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(Sha256(receive + "/first.bin"), Sha256(held));
    for (const std::string& name : names)
        EXPECT_EQ(Sha256(receive + "/dir/" + name), sums[name]) << name;
    std::printf("a folder of two files on an exFAT stick (exfat-fuse, %s) unmounted and mounted again between the "
                "request and the send, as uid %u:\n",
                ::geteuid() == 0 ? "through a loop device" : "the image itself", static_cast<unsigned>(::getuid()));
    std::printf("  the page heard FileSent for %zu file(s)", heard.sent.size());
    for (const std::string& entry : heard.sent) {
        const std::string path = entry.substr(0, entry.find('|'));
        std::printf(" [%s, %s bytes]", path.substr(path.rfind('/') + 1).c_str(),
                    entry.substr(entry.rfind('|') + 1).c_str());
    }
    std::printf(", %zu Error(s)\n", errors.size());
    for (const std::string& text : errors)
        std::printf("    Error: %s\n", text.c_str());
    std::map<std::string, std::string> own = {{"first.bin", Sha256(held)}};
    for (const std::string& name : names)
        own["dir/" + name] = sums[name];
    std::printf("  the server received:");
    for (const std::string& name : EverythingBelow(receive)) {
        const std::string path = receive + "/" + name;
        if (!fs::is_regular_file(path) || name.find(".vdstreams") != std::string::npos) continue;
        std::printf(" %s (%s bytes, %s)", name.c_str(), Size(path).c_str(),
                    own.count(name) && own[name] == Sha256(path) ? "the file's own bytes" : "other bytes");
    }
    std::printf("\n");
    EXPECT_EQ(peer->Stop(), 0);
}

// The same team folder D, the page uploading D/a0.bin and D/pick.txt. The
// other user puts a link of its own, to a private file of the user's
// (~/.ssh/id_ed25519, 0600), in place of what the user picked: it exchanges
// D/pick.txt with the link, or a grandparent folder of a file picked
// (D/g of D/g/sub/pick.txt) with a link to a private folder holding a file
// of that path. It does so before the page's request; after the page sent
// it and before the request is taken (another program holds the
// assistant's database meanwhile: the request's contact waits for it, and
// its files are looked at after it); or once the request was taken, its
// files noted and queued (the server holds the call as it comes). Before the
// request is taken, the way to the file picked has a link that someone else
// could have put there: the file is refused at the request with an Error
// that names the link and its owner; after, the send refuses it as
// replaced. Either way the server receives nothing of the private file (no
// name, size or bytes), the page hears an Error for the file refused and
// FileSent only for a0.bin, and every Error comes before ConnectionCompleted.
// In eight runs more the other user exchanges the names blind, every 2 ms,
// from before the request to the end: what is sent of the name picked is
// the file picked or nothing. The user's own link on the user's own way is
// followed and sent, as ever.
class PickedWayRoadTest : public PickedUploadRoadTest {
protected:
    enum class When { BeforeTheRequest, BeforeTheNote, AfterTheNote };
    static const char* Said(When when)
    {
        switch (when) {
            case When::BeforeTheRequest: return "before the request";
            case When::BeforeTheNote: return "at once after the request, before it was taken";
            case When::AfterTheNote: return "once the request was taken, before the call's list";
        }
        return "";
    }

    // The other user's exchange every 2 ms: it puts its link to `target`
    // beside `path`, says "ready", exchanges the two until SIGTERM, and then
    // says how often it did.
    static constexpr const char* kBlindExchanger = R"PY(
import ctypes, os, signal, sys, time
path, target, done, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
link = path + '.lnk'
os.symlink(target, link)
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print('ready', flush=True)
count = 0
end = time.monotonic() + seconds
while not stop and not os.path.exists(done) and time.monotonic() < end:
    if libc.renameat2(-100, link.encode(), -100, path.encode(), 2) == 0:  # RENAME_EXCHANGE
        count += 1
    time.sleep(0.002)
print('exchanges %d' % count, flush=True)
)PY";

    void SetUp() override
    {
        PickedUploadRoadTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        a0 = team + "/a0.bin";
        WriteRandom(a0, 100000, 70);
        Private("id_ed25519", 411, 71);
        Private("g/sub/pick.txt", 733, 72);
        ASSERT_EQ(::chmod((own + "/g").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((own + "/g/sub").c_str(), 0700), 0);
    }

    // A server of its own for the run, receiving into a folder of its own.
    std::unique_ptr<PeerProcess> PeerFor(const std::string& run)
    {
        receive = Work() + "/received " + run;
        fs::create_directories(receive);
        auto peer = StartPeer(road, "TCP/IP", receive);
        EXPECT_NE(peer->Port(), 0) << peer->WhyNoPort();
        return peer;
    }

    // Uploads a0.bin and `picked`; the other user exchanges `path` with its
    // link to `target` at `when`. What the page heard.
    std::vector<std::string> UploadWhileAnotherUserExchanges(PeerProcess& peer, const std::string& picked,
                                                             const std::string& path, const std::string& target,
                                                             When when)
    {
        const std::string script = Work() + "/plant.py", said = Work() + "/planter said";
        const std::string trigger = Work() + "/plant now";
        ::unlink(trigger.c_str());
        std::ofstream(script) << kPlanter;
        EXPECT_EQ(::chmod(script.c_str(), 0644), 0);
        Swapper planter(script, {path, target, trigger, std::to_string(testlimits::kHangLimitSeconds), "exchange"},
                        said);
        EXPECT_TRUE(testlimits::WaitUntil([&] { return planter.Said() == "ready\n" || !planter.Running(); },
                                          std::chrono::milliseconds(10)));
        EXPECT_EQ(planter.Said(), "ready\n");
        const auto exchange = [&] {
            std::ofstream(trigger) << "now\n";
            EXPECT_TRUE(testlimits::WaitUntil([&] { return !planter.Running(); }, std::chrono::milliseconds(1)));
            EXPECT_EQ(planter.Said(), "ready\nswapped\n");
        };
        if (when == When::BeforeTheRequest) exchange();
        std::optional<DatabaseLock> lock;
        if (when == When::BeforeTheNote) {
            lock.emplace(road.DatabasePath());
            EXPECT_TRUE(lock->Held());
        }
        if (when == When::AfterTheNote) {
            EXPECT_TRUE(peer.Send("HOLD-CALL") && peer.WaitForLine("HOLD-CALL"));
        }
        EXPECT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{a0, ""}, {picked, ""}})),
                  "result 0x00000000");
        if (when == When::BeforeTheNote) {
            exchange();
            lock.reset();
        }
        if (when == When::AfterTheNote) {
            EXPECT_TRUE(peer.WaitForLine("CALL-HELD")) << ::testing::PrintToString(peer.Lines());
            exchange();
            EXPECT_TRUE(peer.Send("GO"));
        }
        struct stat now {};
        EXPECT_EQ(::lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISLNK(now.st_mode) && now.st_uid == 65534u) << path << " is the other user's link now";
        std::vector<std::string> notifications = road.UntilClosed();
        EXPECT_TRUE(peer.WaitForLine("CLOSED ")) << ::testing::PrintToString(peer.Lines());
        return notifications;
    }

    // What the page hears of the file picked at `picked` when the other
    // user's link `link` stands on its way as the request is taken.
    static std::string RefusedAtTheRequest(const std::string& picked, const std::string& link)
    {
        std::string who = "user 65534";
        if (const struct passwd* entry = ::getpwuid(65534); entry && entry->pw_name)
            who = std::string("\"") + entry->pw_name + "\" (" + who + ")";
        return "Not sending file \"" + fs::path(picked).filename().string() + "\" because the link \"" + link +
               "\" on its way belongs to " + who +
               ", another user, who may have put it there: such a link is not followed. Pick the file it leads to "
               "instead.";
    }

    // The runs of one kind: the other user exchanges `exchanged` (the
    // picked file or a folder on its way) with its link to `target`, before
    // the request, before its note and after it; `reset` puts the picked
    // file back as it was after each run.
    void RunEachTiming(const std::string& what, const std::string& picked, const std::string& exchanged,
                       const std::string& target, const std::function<void()>& reset)
    {
        for (const When when : {When::BeforeTheRequest, When::BeforeTheNote, When::AfterTheNote}) {
            const std::string run = what + " exchanged for another user's link " + Said(when);
            SCOPED_TRACE(run);
            auto peer = PeerFor(std::to_string(static_cast<int>(when)) + " " + fs::path(exchanged).filename().string());
            ASSERT_NE(peer->Port(), 0);
            const std::vector<std::string> notifications =
                UploadWhileAnotherUserExchanges(*peer, picked, exchanged, target, when);
            ASSERT_FALSE(HasFatalFailure());
            const std::vector<std::string> errors =
                when == When::AfterTheNote ? ReplacedTexts({fs::path(picked).filename().string()})
                                           : std::vector<std::string>{RefusedAtTheRequest(picked, exchanged)};
            ExpectOnlyThePickedFilesSent(run, *peer, notifications, {a0 + "||" + Size(a0)}, {{"a0.bin", Size(a0)}},
                                         errors);
            EXPECT_EQ(ServerRecords(*peer), "a0.bin|" + Size(a0) + "\n");
            EXPECT_EQ(peer->Stop(), 0);
            ASSERT_NO_FATAL_FAILURE(reset());
        }
    }

    std::string a0;
};

TEST_F(PickedWayRoadTest, AnotherUsersLinkExchangedInAtThePickedNameSendsNothingOfWhatItLeadsTo)
{
    const std::string picked = team + "/pick.txt";
    const auto make = [&] {
        ::unlink(picked.c_str());
        ::unlink((picked + ".lnk").c_str());
        WriteText(picked, 30);
    };
    make();
    RunEachTiming("the picked file", picked, picked, own + "/id_ed25519", make);
}

TEST_F(PickedWayRoadTest, AGrandparentFolderExchangedForAnotherUsersLinkSendsNothingOfWhatItLeadsTo)
{
    const std::string folder = team + "/g", picked = folder + "/sub/pick.txt";
    fs::create_directories(folder + "/sub");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((folder + "/sub").c_str(), 0700), 0);
    WriteText(picked, 30);
    const auto back = [&] {
        // The other user's link goes, and the user's folder takes its name again.
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::rename((folder + ".lnk").c_str(), folder.c_str()), 0);
    };
    RunEachTiming("a grandparent folder of the picked file", picked, folder, own + "/g", back);
}

// The user's own link on a way that only the user and root may change is
// followed, as ever: the file it leads to is sent, under its own name.
TEST_F(PickedWayRoadTest, TheUsersOwnLinkOnTheUsersOwnWayIsFollowedAndSent)
{
    const std::string target = Work() + "/picked/kept.bin", link = Work() + "/kept link";
    WriteRandom(target, 5000, 73);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto peer = PeerFor("own link");
    ASSERT_NE(peer->Port(), 0);
    ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, {{a0, ""}, {link, ""}})),
              "result 0x00000000");
    const std::vector<std::string> notifications = road.UntilClosed();
    ASSERT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());
    std::vector<std::string> sent = {a0 + "||" + Size(a0), link + "||" + Size(target)};
    std::sort(sent.begin(), sent.end());
    ExpectOnlyThePickedFilesSent("the user's own link on the user's own way", *peer, notifications, sent,
                                 {{"a0.bin", Size(a0)}, {"kept.bin", Size(target)}}, {});
    EXPECT_EQ(Sha256(receive + "/kept.bin"), Sha256(target));
    EXPECT_EQ(peer->Stop(), 0);
}

TEST_F(PickedWayRoadTest, BlindExchangesEveryTwoMillisecondsSendTheFilePickedOrNothing)
{
    const std::string picked = team + "/pick.txt", target = own + "/id_ed25519";
    const std::string script = Work() + "/blind.py";
    std::ofstream(script) << kBlindExchanger;
    ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
    constexpr int kRuns = 8;
    std::map<std::string, int> outcomes;
    for (int run = 1; run <= kRuns; ++run) {
        const std::string name = "blind run " + std::to_string(run);
        SCOPED_TRACE(name);
        ::unlink(picked.c_str());
        ::unlink((picked + ".lnk").c_str());
        WriteText(picked, 30);
        const std::string pickedSum = Sha256(picked), pickedSize = Size(picked);
        auto peer = PeerFor(name);
        ASSERT_NE(peer->Port(), 0);
        const std::string said = Work() + "/blind said", done = Work() + "/blind done";
        ::unlink(done.c_str());
        // It stops once told by a file: a user who is not root may not
        // signal the other user's process.
        Swapper exchanger(script, {picked, target, done, std::to_string(testlimits::kHangLimitSeconds)}, said);
        ASSERT_TRUE(testlimits::WaitUntil([&] { return exchanger.Said() == "ready\n" || !exchanger.Running(); },
                                          std::chrono::milliseconds(10)));
        ASSERT_EQ(exchanger.Said(), "ready\n");
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({"TCP/IP", peer->Port()}, {{a0, ""}, {picked, ""}})),
                  "result 0x00000000");
        const std::vector<std::string> notifications = road.UntilClosed();
        ASSERT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());
        std::ofstream(done) << "done\n";
        EXPECT_TRUE(testlimits::WaitUntil([&] { return !exchanger.Running(); }, std::chrono::milliseconds(10)));
        EXPECT_EQ(exchanger.Stop(), 0) << exchanger.Said();
        unsigned exchanges = 0;
        const bool counted = std::sscanf(exchanger.Said().c_str(), "ready\nexchanges %u", &exchanges) == 1;
        EXPECT_TRUE(counted) << exchanger.Said();

        // The file picked is sent, as it is, or refused with an Error of its own.
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        const bool sent = std::any_of(heard.sent.begin(), heard.sent.end(),
                                      [&](const std::string& entry) { return entry.rfind(picked + "|", 0) == 0; });
        std::vector<std::string> expectedSent = {a0 + "||" + Size(a0)};
        std::map<std::string, std::string> expectedReceived = {{"a0.bin", Size(a0)}};
        if (sent) {
            expectedSent.push_back(picked + "||" + pickedSize);
            expectedReceived["pick.txt"] = pickedSize;
            EXPECT_EQ(Sha256(receive + "/pick.txt"), pickedSum) << "the bytes of the file picked";
        }
        std::sort(expectedSent.begin(), expectedSent.end());
        const std::vector<std::string> errors = ErrorTexts(notifications);
        const bool atTheRequest =
            std::find(errors.begin(), errors.end(), RefusedAtTheRequest(picked, picked)) != errors.end();
        const bool atTheSend = std::find(errors.begin(), errors.end(), ReplacedText("pick.txt")) != errors.end();
        EXPECT_EQ(sent + atTheRequest + atTheSend, 1) << "sent, or refused once: " << ::testing::PrintToString(errors);
        const std::string outcome = sent           ? "heard sent"
                                    : atTheRequest ? "refused at the request"
                                    : atTheSend    ? "refused at its send as replaced"
                                                   : "neither sent nor refused";
        ++outcomes[outcome];
        ExpectOnlyThePickedFilesSent(name + " (the other user made " + std::to_string(exchanges) +
                                         " exchanges; pick.txt " + outcome + ")",
                                     *peer, notifications, expectedSent, expectedReceived,
                                     {RefusedAtTheRequest(picked, picked), ReplacedText("pick.txt"), kSomeFileFailed},
                                     true);
        EXPECT_EQ(peer->Stop(), 0);
    }
    std::printf("blind exchanges every 2 ms, %d runs:", kRuns);
    for (const auto& [outcome, count] : outcomes)
        std::printf(" %d x pick.txt %s;", count, outcome.c_str());
    std::printf("\n");
}

// The download folder lies in a team folder that another local user
// (uid 65534) may write, and the server's list names files that stand in a
// folder of the user's that neither the server nor that user may list
// (~/.ssh, say) and files that do not. That user's link to the folder stands
// at the download folder's name from the start: the call is refused whole,
// every requested file has its own Error, and the server is told nothing of
// any name. The same link exchanged in after the call was set up and before
// the list is judged: the list is judged beneath the folder held, every
// name as in that (empty) folder, and the files arrive there. Either way
// the page hears of no duplicate, and nothing in the other folder changes.
class HeldListRoadTest : public FolderSwapRoadTest {
protected:
    void DownloadWhileAnotherUsersLinkTakesTheFolder(mode_t teamMode, bool fromTheStart)
    {
        if (const std::string why = CannotPlayAnotherUser(); !why.empty()) GTEST_SKIP() << why;
        Fixture f;
        ASSERT_NO_FATAL_FAILURE(Prepare(f, teamMode));
        // Two of the listed names stand in the other folder.
        for (const char* name : {"authorized_keys", "second.bin"}) {
            std::ofstream(f.own + "/" + name) << "the user's own " << name << ", not to be touched\n";
            ASSERT_EQ(::chmod((f.own + "/" + name).c_str(), 0600), 0);
        }
        f.before = Entries(f.own);
        const std::string folder = f.team + "/sub";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

        std::vector<std::pair<uint32_t, std::string>> request;
        std::unique_ptr<PeerProcess> peer;
        ASSERT_NO_FATAL_FAILURE(OfferAll(f, request, peer));
        ASSERT_TRUE(peer->Send("VERDICTS") && peer->WaitForLine("VERDICTS"));
        Exchanger exchanger(Work(), f);
        ASSERT_TRUE(exchanger.Ready()) << exchanger.Said();
        auto exchange = [&] {
            ASSERT_TRUE(exchanger.Exchange()) << exchanger.Said();
            struct stat now {};
            ASSERT_EQ(::lstat(folder.c_str(), &now), 0);
            ASSERT_TRUE(S_ISLNK(now.st_mode) && now.st_uid == 65534u) << "the other user's link stands there";
        };

        const size_t linesBefore = peer->Lines().size();
        if (fromTheStart) {
            ASSERT_NO_FATAL_FAILURE(exchange());
        } else {
            ASSERT_TRUE(peer->Send("HOLD-LIST") && peer->WaitForLine("HOLD-LIST"));
        }
        ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer->Port()}, folder, request)),
                  "result 0x00000000");
        if (!fromTheStart) {
            ASSERT_TRUE(peer->WaitForLine("LIST-HELD"));
            ASSERT_NO_FATAL_FAILURE(exchange());
            ASSERT_TRUE(peer->Send("GO"));
        }
        const std::vector<std::string> notifications = road.UntilClosed();
        const assistantroad::Heard heard = assistantroad::Check(notifications);
        EXPECT_EQ(heard.fault, "") << ::testing::PrintToString(notifications);
        ASSERT_TRUE(peer->WaitForLine("CLOSED ")) << ::testing::PrintToString(peer->Lines());

        // What the server was told, by name.
        std::map<uint32_t, std::string> names;
        for (size_t i = 0; i < request.size(); ++i)
            names[request[i].first] = f.names[i];
        std::vector<std::string> told;
        std::string decision = "none";
        for (size_t i = linesBefore; i < peer->Lines().size(); ++i) {
            const std::string& line = peer->Lines()[i];
            unsigned id = 0, verdict = 0;
            unsigned long long offset = 0;
            if (std::sscanf(line.c_str(), "VERDICT %u %X %llu", &id, &verdict, &offset) == 3) {
                char text[64];
                std::snprintf(text, sizeof text, "0x%X", verdict);
                told.push_back(names[id] + " " + text + (offset != 0 ? " at " + std::to_string(offset) : ""));
                EXPECT_EQ(verdict, 0x1u) << names[id] << ": accepted, as in an empty folder";
                EXPECT_EQ(offset, 0u) << names[id];
            } else if (line.rfind("DECISION ", 0) == 0) {
                decision = line.substr(9);
            }
        }
        const std::vector<std::string> errors = ErrorTexts(notifications);
        const size_t duplicates =
            static_cast<size_t>(std::count_if(errors.begin(), errors.end(), [](const std::string& e) {
                return e.find("because duplicate exists") != std::string::npos;
            }));
        EXPECT_EQ(duplicates, 0u) << ::testing::PrintToString(errors);
        ExpectOwnFolderUntouched(f);
        if (fromTheStart) {
            EXPECT_EQ(told, std::vector<std::string>{}) << "no name is judged";
            EXPECT_EQ(decision, "0 2") << "refused whole: the receive folder cannot be used";
            EXPECT_EQ(heard.received, std::vector<std::string>{});
            EXPECT_TRUE(AnyHas(errors, "the link \"" + folder + "\" on its way belongs to"))
                << ::testing::PrintToString(errors);
            for (const auto& [id, unused] : request)
                EXPECT_TRUE(AnyHas(errors, "Requested file " + std::to_string(id) + " did not arrive."))
                    << names[id] << " (file " << id << "): " << ::testing::PrintToString(errors);
        } else {
            EXPECT_EQ(told.size(), f.names.size()) << ::testing::PrintToString(told);
            EXPECT_EQ(decision, "1 0");
            std::vector<std::string> received = heard.received, all = f.names;
            std::sort(received.begin(), received.end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(received, all) << ::testing::PrintToString(errors);
            for (const std::string& name : f.names)
                EXPECT_EQ(Sha256(f.team + "/sub.lnk/" + name), f.sums[name]) << name;
        }
        std::printf(
            "team folder %04o, the other user's link at the download folder %s: the server was told %s; "
            "decision %s\n",
            static_cast<unsigned>(teamMode), fromTheStart ? "from the start" : "since the set-up",
            told.empty() ? "nothing of any name" : ::testing::PrintToString(told).c_str(), decision.c_str());
        std::printf(
            "the page heard FileReceived for %zu of %zu files and %zu Errors, %zu of them \"duplicate "
            "exists\"; the user's other folder: %zu entries before, %zu after\n",
            heard.received.size(), f.names.size(), errors.size(), duplicates, f.before.size(), Entries(f.own).size());
        for (const std::string& text : errors)
            std::printf("  Error: %s\n", text.c_str());
        EXPECT_EQ(peer->Stop(), 0);
    }
};

TEST_F(HeldListRoadTest, AnotherUsersLinkAtTheDownloadFolderRefusesTheCallAndTellsTheServerNothing)
{
    DownloadWhileAnotherUsersLinkTakesTheFolder(02770, true);
}

TEST_F(HeldListRoadTest, AnotherUsersLinkExchangedInAfterTheSetUpTellsTheServerNothingOfWhereItLeads)
{
    DownloadWhileAnotherUsersLinkTakesTheFolder(02770, false);
}

}  // namespace
