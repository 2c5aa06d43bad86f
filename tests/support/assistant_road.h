// The whole road of a page's transfer, for end-to-end tests: a host in
// miniature (vd_proxy_client) loads the registered proxy, which starts the
// real assistant on the first request; the assistant calls a test peer in
// server mode (support/peer_process.h).
//
//   AssistantRoad road({VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH});
//   ASSERT_TRUE(road.StartAssistant());
//   PeerProcess peer({"--method", "TCP/IP", "--token", "J_7_9", "--caller", assistantroad::kToken,
//                     "--rights", "CFSR", "--receive", folder});
//   road.Execute(assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{path, ""}}));
//   const std::vector<std::string> heard = road.UntilClosed();
//   const assistantroad::Heard checked = assistantroad::Check(heard);   // Python's json
//   EXPECT_EQ(checked.fault, "");
//
// The object keeps the assistant's data, configuration and runtime folders
// below a folder of its own (the environment of the process points there
// while it lives, so one road at a time), and ends the host and the
// assistant it started. With `sanitizerLog` the assistant writes its sanitizer
// reports there (its standard error is /dev/null).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "support/local_server_peer.h"
#include "support/program_dirs.h"
#include "support/hang_limit.h"
#include "support/proxy_client_process.h"
#include "support/proxy_waits.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace assistantroad {

// The token of the requests; a test peer's --caller that answers it.
inline constexpr const char* kToken = "J_1001_5";
// The TLS parameters of a call to a test peer (its self-signed identity,
// encryption type 4, no legacy protocol), URL-encoded as a page sends them.
inline constexpr const char* kPeerTlsParameters = "Auto-Generated%20by%20Vondrel%0A4%0A0%0A";

struct Programs {
    std::string assistant;    // VDAssistant
    std::string regsvr;       // vdregsvr
    std::string passgate;     // libPassgate.so
    std::string proxyClient;  // vd_proxy_client
};

// The server a request names.
struct Server {
    std::string method = "TCP/IP";  // "TCP/IP", "TCP/IP Secure" or "UDT"
    uint16_t port = 0;
};

// The arguments of a test peer in server mode for the requests of a road:
// it answers their token and, over TLS, trusts the assistant's certificate
// (`certificate`); it receives into `receive`. Over TLS the road must trust
// the peer's certificate in turn (AssistantRoad::Trust).
inline std::vector<std::string> PeerArguments(const std::string& method, const std::string& receive,
                                              const std::string& certificate)
{
    std::vector<std::string> args = {"--method", method, "--token",   "J_7_9", "--caller", kToken,
                                     "--rights", "CFSR", "--receive", receive};
    if (method == "TCP/IP Secure") {
        args.push_back("--trust");
        args.push_back(certificate);
    }
    return args;
}

namespace detail {

inline json_object* BaseRequest(const char* code, const Server& server)
{
    json_object* request = json_object_new_object();
    json_object_object_add(request, "version", json_object_new_string("8.2.0x431"));
    json_object_object_add(request, "type", json_object_new_string("Request"));
    json_object_object_add(request, "code", json_object_new_string(code));
    json_object_object_add(request, "who", json_object_new_string(kToken));
    json_object_object_add(request, "who_plus", json_object_new_string("plus"));
    json_object_object_add(request, "host_addr", json_object_new_string("127.0.0.1"));
    json_object_object_add(request, "host_port", json_object_new_string(std::to_string(server.port).c_str()));
    if (server.method == "TCP/IP Secure")
        json_object_object_add(request, "ssl_params", json_object_new_string(kPeerTlsParameters));
    else if (server.method != "TCP/IP")
        json_object_object_add(request, "transport", json_object_new_string(server.method.c_str()));
    return request;
}

inline std::string TextOf(json_object* request)
{
    std::string text = json_object_to_json_string_ext(request, JSON_C_TO_STRING_PLAIN);
    json_object_put(request);
    return text;
}

}  // namespace detail

// "StartUpload" of (file path, relative path) pairs.
inline std::string UploadRequest(const Server& server, const std::vector<std::pair<std::string, std::string>>& files)
{
    json_object* request = detail::BaseRequest("StartUpload", server);
    json_object* list = json_object_new_array();
    for (const auto& [path, relative] : files) {
        json_object* entry = json_object_new_object();
        json_object_object_add(entry, "file_path", json_object_new_string(path.c_str()));
        json_object_object_add(entry, "relative_path", json_object_new_string(relative.c_str()));
        json_object_array_add(list, entry);
    }
    json_object_object_add(request, "files_ul", list);
    return detail::TextOf(request);
}

// "StartDownload" into `destination` of (server's file id, path below the
// destination) pairs.
inline std::string DownloadRequest(const Server& server, const std::string& destination,
                                   const std::vector<std::pair<uint32_t, std::string>>& files)
{
    json_object* request = detail::BaseRequest("StartDownload", server);
    json_object_object_add(request, "dest_path", json_object_new_string(destination.c_str()));
    json_object* list = json_object_new_array();
    for (const auto& [id, path] : files) {
        json_object* entry = json_object_new_object();
        json_object_object_add(entry, "file_id", json_object_new_int64(id));
        json_object_object_add(entry, "file_path", json_object_new_string(path.c_str()));
        json_object_array_add(list, entry);
    }
    json_object_object_add(request, "files_dl", list);
    return detail::TextOf(request);
}

// What a page heard in one transfer, read by Python's json with the keys in
// their order.
struct Heard {
    std::string fault;                  // empty when every notification is well formed and in order
    std::vector<std::string> codes;     // in order
    std::vector<std::string> sent;      // "path|relative path|size" of each FileSent entry
    std::vector<std::string> received;  // each FileReceived's file name
    std::vector<std::string> names;     // each FileNameUpdated's file name
    std::vector<std::string> progress;  // "current total bar|data progress" of each ProgressUpdated
};

// Checks a transfer's notifications: each is {"version", "type", "code",
// then its code's own keys in order}; they come as
//   the request's own Warnings and Errors (a file it did not queue),
//   ConnectionOpened, then progress (FileNameUpdated and ProgressUpdated,
//   one client slot), FileSent batches, FileReceived, Warning, Error, then
//   the call's end (ConnectionCompleted, ConnectionFailed or
//   ConnectionCanceled) and at once ConnectionClosed: nothing of the call
//   comes after its end.
inline Heard Check(const std::vector<std::string>& notifications)
{
    static const char* const kScript = R"PY(
import json, re, sys
OWN = {"ConnectionOpened": [], "ConnectionClosed": [], "ConnectionCompleted": [], "ConnectionFailed": [],
       "ConnectionCanceled": [], "FileNameUpdated": ["file_name"],
       "ProgressUpdated": ["current_file", "total_files", "data_progress", "progress_bar"],
       "Error": ["text"], "Warning": ["text"], "FileSent": ["files_ul"], "FileReceived": ["file_name"]}
TYPES = {"file_name": str, "current_file": int, "total_files": int, "data_progress": str, "progress_bar": int,
         "text": str, "files_ul": list}
codes = []
def fail(text):
    print("FAULT " + text)
    sys.exit(0)
for number, line in enumerate(open(sys.argv[1], encoding="utf-8").read().splitlines()):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    values = dict(pairs)
    if len(keys) != len(values):
        fail("repeated key in %d: %s" % (number, line))
    if keys[:3] != ["version", "type", "code"] or values["version"] != "8.2.0x431" or values["type"] != "Notification":
        fail("base keys of %d: %s" % (number, line))
    code = values["code"]
    if code not in OWN or keys[3:] != OWN[code]:
        fail("keys of %d: %s" % (number, line))
    for key in OWN[code]:
        if type(values[key]) is not TYPES[key]:
            fail("type of %s in %d: %s" % (key, number, line))
    codes.append(code)
    if code == "FileSent":
        if not values["files_ul"]:
            fail("empty FileSent %d" % number)
        for entry in values["files_ul"]:
            if [k for k, _ in entry] != ["file_path", "relative_path", "size"] or type(dict(entry)["size"]) is not float:
                fail("FileSent entry of %d: %s" % (number, line))
            e = dict(entry)
            print("SENT %s|%s|%d" % (e["file_path"], e["relative_path"], e["size"]))
    if code == "FileReceived":
        print("RECEIVED " + values["file_name"])
    if code == "FileNameUpdated":
        print("NAME " + values["file_name"])
    if code == "ProgressUpdated":
        print("PROGRESS %d %d %d|%s" % (values["current_file"], values["total_files"], values["progress_bar"],
                                        values["data_progress"]))
during = "(FileNameUpdated|ProgressUpdated|FileSent|FileReceived|Warning|Error) "
end = "(ConnectionCompleted|ConnectionFailed|ConnectionCanceled) "
if not re.fullmatch("((Warning|Error) )*ConnectionOpened (%s)*%sConnectionClosed " % (during, end), " ".join(codes) + " "):
    fail("order: " + " ".join(codes))
print("CODES " + " ".join(codes))
)PY";
    Heard heard;
    std::string input;
    for (const std::string& text : notifications)
        input += text + "\n";
    const PythonResult result = RunPython(kScript, input);
    if (PythonMissing(result)) {
        heard.fault = "no python3";
        return heard;
    }
    for (const std::string& line : testref::Lines(result.output)) {
        if (line.rfind("FAULT ", 0) == 0) heard.fault = line.substr(6);
        if (line.rfind("SENT ", 0) == 0) heard.sent.push_back(line.substr(5));
        if (line.rfind("RECEIVED ", 0) == 0) heard.received.push_back(line.substr(9));
        if (line.rfind("NAME ", 0) == 0) heard.names.push_back(line.substr(5));
        if (line.rfind("PROGRESS ", 0) == 0) heard.progress.push_back(line.substr(9));
        if (line.rfind("CODES ", 0) == 0) {
            std::istringstream words(line.substr(6));
            for (std::string code; words >> code;)
                heard.codes.push_back(code);
        }
    }
    if (heard.fault.empty() && heard.codes.empty()) heard.fault = "python: " + result.output;
    return heard;
}

class AssistantRoad {
public:
    explicit AssistantRoad(Programs programs, bool sanitizerLog = false) : mPrograms(std::move(programs))
    {
        if (sanitizerLog) {
            std::filesystem::create_directories(SanitizerFolder());
            for (SavedOption& saved : mSanitizerOptions) {
                const char* options = std::getenv(saved.name);
                saved.had = options != nullptr;
                saved.value = options ? options : "";
                const std::string with =
                    (saved.value.empty() ? "" : saved.value + ":") + "log_path=" + SanitizerFolder() + "/report";
                ::setenv(saved.name, with.c_str(), 1);
            }
        }
        EXPECT_EQ(testshell::Output(mPrograms.assistant + " -RegServer 2>&1"), "");
        EXPECT_EQ(testshell::Output(mPrograms.regsvr + " " + mPrograms.passgate + " 2>&1"), "");
        mClient = std::make_unique<ProxyClientProcess>(mPrograms.proxyClient);
        EXPECT_EQ(mClient->Line(), "ready");
    }

    ~AssistantRoad()
    {
        mClient.reset();
        (void)StopAssistant();
        if (!SanitizerFolder().empty() && std::filesystem::exists(SanitizerFolder())) {
            for (const SavedOption& saved : mSanitizerOptions) {
                if (saved.had)
                    ::setenv(saved.name, saved.value.c_str(), 1);
                else
                    ::unsetenv(saved.name);
            }
        }
    }

    AssistantRoad(const AssistantRoad&) = delete;
    AssistantRoad& operator=(const AssistantRoad&) = delete;

    const std::string& Root() const { return mDirs.root(); }
    std::string DataDir() const { return mDirs.root() + "/data"; }
    std::string DatabasePath() const { return DataDir() + "/Databases/sqlite/VdDatabase"; }
    std::string SanitizerFolder() const { return mDirs.root() + "/sanitizer"; }
    ProxyClientProcess& Client() { return *mClient; }

    // The assistant's process, -1 when none serves the socket.
    pid_t AssistantPid() const { return testref::LocalServerPid(com::LocalServerSocketPath(CLSID_ComVDAssistant)); }

    // Starts the assistant through the proxy with a request that is not JSON
    // (the page hears "Error"); false when it did not come up.
    bool StartAssistant()
    {
        if (Execute("not json") != "result 0x00000000") return false;
        if (mClient->Notification().first != "Error") return false;
        mAssistant = AssistantPid();
        return mAssistant > 0;
    }

    // The proxy's ExecuteRequest; its "result" line.
    std::string Execute(const std::string& request)
    {
        mClient->Send("exec " + request);
        std::string result = mClient->Result();
        if (mAssistant <= 0) mAssistant = AssistantPid();
        return result;
    }

    // The notifications (JSON texts) up to and including "ConnectionClosed";
    // fewer when none came for `seconds` (by default the hang limit: a call
    // that goes on being heard is not hung, however long it takes) or the
    // host ended.
    std::vector<std::string> UntilClosed(int seconds = testlimits::kHangLimitSeconds) { return Until({}, seconds); }

    // The same, but up to and including the first notification `last` is
    // true of, when one comes before "ConnectionClosed"; the rest of the
    // call is then still to be heard.
    std::vector<std::string> Until(const std::function<bool(const std::string&)>& last,
                                   int seconds = testlimits::kHangLimitSeconds)
    {
        std::vector<std::string> heard;
        for (;;) {
            const std::string text = mClient->NotificationText(seconds);
            if (text.empty() || text[0] != '{') break;
            heard.push_back(text);
            if (text.find("\"ConnectionClosed\"") != std::string::npos || (last && last(text))) break;
        }
        return heard;
    }

    // The answer of sqlite3 to a query on the assistant's database (it
    // waits while the assistant writes, within the hang limit).
    std::string Query(const std::string& sql) const
    {
        return testshell::Output("sqlite3 -bail -cmd '.timeout " + std::to_string(testlimits::kHangLimitMs) + "' '" + DatabasePath() + "' \"" + sql + "\" 2>&1");
    }

    // Runs a query until it answers `expected` (within the hang limit); the
    // last answer.
    std::string QueryUntil(const std::string& sql, const std::string& expected) const
    {
        std::string answer;
        (void)testlimits::WaitUntil([&] { return (answer = Query(sql)) == expected; }, std::chrono::milliseconds(100));
        return answer;
    }

    // From now on every status a file record takes is written down in the
    // assistant's database (a table and two triggers of the test's own);
    // false when they could not be made.
    bool KeepFileStatuses() const
    {
        return Query(
                   "CREATE TABLE IF NOT EXISTS test_file_statuses(seq integer primary key autoincrement, "
                   "file_id integer, name text, status integer); "
                   "CREATE TRIGGER IF NOT EXISTS test_status_added AFTER INSERT ON dfiles BEGIN "
                   "INSERT INTO test_file_statuses(file_id, name, status) "
                   "VALUES (new.file_id, new.name, new.file_status); END; "
                   "CREATE TRIGGER IF NOT EXISTS test_status_changed AFTER UPDATE OF file_status ON dfiles BEGIN "
                   "INSERT INTO test_file_statuses(file_id, name, status) "
                   "VALUES (new.file_id, new.name, new.file_status); END;") == "";
    }

    // The statuses each file record took since the last call, by the file's
    // name: "100 200 300 800" (in order, a repeat of the same status once).
    std::map<std::string, std::string> TakeFileStatuses() const
    {
        std::map<uint64_t, std::pair<std::string, std::vector<std::string>>> records;
        std::istringstream lines(
            Query("SELECT file_id || '|' || status || '|' || name FROM test_file_statuses "
                  "ORDER BY seq; DELETE FROM test_file_statuses;"));
        for (std::string line; std::getline(lines, line);) {
            const size_t first = line.find('|'), second = line.find('|', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            auto& [name, statuses] = records[std::strtoull(line.c_str(), nullptr, 10)];
            name = line.substr(second + 1);
            const std::string status = line.substr(first + 1, second - first - 1);
            if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
        }
        std::map<std::string, std::string> byName;
        for (const auto& [id, record] : records) {
            std::string joined;
            for (const std::string& status : record.second)
                joined += (joined.empty() ? "" : " ") + status;
            std::string& entry = byName[record.first];
            entry += (entry.empty() ? "" : ", ") + joined;
        }
        return byName;
    }

    // The test ended the assistant itself: the next request's assistant is
    // the one this object stops.
    void ForgetAssistant() { mAssistant = -1; }

    // SIGTERM to the assistant; true when it ended within a minute (else it
    // is killed).
    bool StopAssistant()
    {
        if (mAssistant <= 0) return true;
        const pid_t pid = mAssistant;
        mAssistant = -1;
        ::kill(pid, SIGTERM);
        if (testlimits::WaitUntil([pid] { return ::kill(pid, 0) != 0; }, std::chrono::milliseconds(100))) return true;
        ::kill(pid, SIGKILL);
        return false;
    }

    // The sanitizer reports the assistant wrote (with sanitizerLog).
    std::string SanitizerReports() const
    {
        std::string reports;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(SanitizerFolder(), ec)) {
            std::ifstream in(entry.path());
            reports += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return reports;
    }

    // The assistant trusts `certificate` (PEM) as a root: a copy in its
    // root CA folder under the name `openssl rehash` gives it.
    bool Trust(const std::string& certificate) const
    {
        std::string hash = testshell::Output("openssl x509 -hash -noout -in '" + certificate + "'");
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        if (hash.empty()) return false;
        std::error_code ec;
        const std::string roots = DataDir() + "/Security/rootCAs";
        std::filesystem::create_directories(roots, ec);
        for (int n = 0; n < 10; ++n) {
            const std::string target = roots + "/" + hash + "." + std::to_string(n);
            if (!std::filesystem::exists(target)) return std::filesystem::copy_file(certificate, target, ec);
        }
        return false;
    }

    // The assistant's own certificate, for the peer's --trust.
    std::string Certificate() const { return DataDir() + "/Security/vdcert.pem"; }

private:
    Programs mPrograms;
    ScopedProgramDirs mDirs;
    // The proxy client, and the proxy it loads, wait as long as the test.
    LongProxyWaits mWaits;
    std::unique_ptr<ProxyClientProcess> mClient;
    pid_t mAssistant = -1;
    // The sanitizers' options as they were before the assistant was told
    // where to write its reports.
    struct SavedOption {
        const char* name;
        std::string value;
        bool had = false;
    };
    SavedOption mSanitizerOptions[2] = {{"ASAN_OPTIONS", "", false}, {"TSAN_OPTIONS", "", false}};
};

}  // namespace assistantroad
