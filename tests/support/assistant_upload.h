// An in-process browser-side host (the NPAPI plug-in, the ActiveX-style
// control) uploading to the test peer through the system's proxy and the real
// assistant.
//
// RegisteredAssistant: the proxy (libPassgate.so) and the assistant,
// registered in the test's folders (a ScopedProgramDirs made before); the
// proxy starts the assistant with the first request, and the object ends
// whichever assistant serves the runtime folder when it goes. It needs
// VD_ASSISTANT_PATH, VD_REGSVR_PATH and VD_PASSGATE_LIBRARY.
//
// PeerUpload: a folder to upload and the test peer in server mode that
// receives it (it needs VD_TEST_PEER_PATH), the request that sends it, and
// what the page heard and the peer received.
//
//     ScopedProgramDirs dirs;
//     PeerUpload upload(dirs.root());
//     ASSERT_TRUE(upload.Ready()) << upload.Failure();
//     ... the host gets upload.Folder() (dropped), then upload.Request() ...
//     ... its page function collects notifications until "ConnectionClosed" ...
//     EXPECT_EQ(PeerUpload::Heard(notifications).codes, PeerUpload::kCodes);
//     EXPECT_EQ(upload.Received(), upload.Sent());
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "runtime/json_params.h"
#include "support/hang_limit.h"
#include "support/json_member.h"
#include "support/local_server_peer.h"
#include "support/peer_process.h"
#include "support/proxy_waits.h"
#include "support/shell_output.h"
#include "support/temp_folder.h"

class RegisteredAssistant {
public:
    RegisteredAssistant()
    {
        mFailure = testshell::Output(std::string(VD_ASSISTANT_PATH) + " -RegServer 2>&1") +
                   testshell::Output(std::string(VD_REGSVR_PATH) + " " + VD_PASSGATE_LIBRARY + " 2>&1");
    }
    ~RegisteredAssistant() { End(); }
    RegisteredAssistant(const RegisteredAssistant&) = delete;
    RegisteredAssistant& operator=(const RegisteredAssistant&) = delete;

    bool Registered() const { return mFailure.empty(); }
    // What the registration tools said when they failed.
    const std::string& Failure() const { return mFailure; }

    // The assistant serving the runtime folder (VONDREL_RUNTIME_DIR): the
    // program at VD_ASSISTANT_PATH behind one of the object server's sockets
    // there; -1 when none.
    static pid_t Pid()
    {
        namespace fs = std::filesystem;
        const char* folder = std::getenv("VONDREL_RUNTIME_DIR");
        std::error_code ec;
        const fs::path program = fs::canonical(VD_ASSISTANT_PATH, ec);
        for (auto it = fs::directory_iterator(folder ? folder : "", ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("com-", 0) != 0 || !it->is_socket()) continue;
            const pid_t pid = testref::LocalServerPid(it->path().string());
            std::error_code none;
            if (pid > 0 && fs::canonical("/proc/" + std::to_string(pid) + "/exe", none) == program) return pid;
        }
        return -1;
    }

    // Ends it (SIGTERM; SIGKILL when it is still there after the hang
    // limit). The proxy that started it collects it.
    static void End()
    {
        const pid_t pid = Pid();
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
        if (!testlimits::WaitUntil([pid] { return ::kill(pid, 0) != 0; }, std::chrono::milliseconds(20)))
            (void)::kill(pid, SIGKILL);
    }

private:
    // The proxy this process loads waits as long as the test.
    LongProxyWaits mWaits;
    std::string mFailure;
};

namespace testref {

// {path below `root`: contents} of every regular file below it; the file
// layer's stream store (".vdstreams" folders, a file's named streams such
// as its creation time) is left out.
inline std::map<std::string, std::string> FilesBelow(const std::string& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && it->path().filename() == ".vdstreams") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files[fs::relative(it->path(), root).string()] = fscore_test::Read(it->path().string());
        }
    }
    return files;
}

}  // namespace testref

class PeerUpload {
public:
    // Makes <root>/up/Docs (a.txt, sub/b.bin) and <root>/peer-in, and starts
    // the peer, which receives into the latter.
    explicit PeerUpload(const std::string& root)
        : mSent(root + "/up"), mReceived(root + "/peer-in"), mPeer(PeerArguments(mSent, mReceived))
    {
        mPort = mPeer.Port();
        if (!mAssistant.Registered()) mFailure = mAssistant.Failure();
        if (mPort == 0) mFailure += "the test peer did not listen: " + mPeer.WhyNoPort();
    }

    bool Ready() const { return mFailure.empty(); }
    const std::string& Failure() const { return mFailure; }
    // The folder a page chooses or drops.
    std::string Folder() const { return mSent + "/Docs"; }
    // The page's request that sends its upload list to the peer.
    std::string Request() const
    {
        return std::string(R"({"type":"Request","code":"StartUpload","who":")") + peertest::kCallerToken +
               R"(","who_plus":"caller","host_addr":"127.0.0.1","host_port":")" + std::to_string(mPort) + R"("})";
    }
    std::map<std::string, std::string> Sent() const { return testref::FilesBelow(mSent); }
    std::map<std::string, std::string> Received() const { return testref::FilesBelow(mReceived); }
    // Ends the peer; its exit status.
    int StopPeer() { return mPeer.Stop(); }

    // What a page heard of the upload, from its notifications in order: the
    // codes of the list's growth and of the connection, and the files that
    // left the list ("relative path" + name, sorted).
    struct Hearing {
        std::vector<std::string> codes;
        std::vector<std::string> deleted;
    };
    static Hearing Heard(const std::vector<std::string>& notifications)
    {
        Hearing heard;
        for (const std::string& text : notifications) {
            const std::string code = JsonMember(text, "code");
            if (code.rfind("Connection", 0) == 0 || code == "FilesAddedToUploadList") heard.codes.push_back(code);
            if (code != "FilesDeletedFromUploadList") continue;
            json_object* message = json_tokener_parse(text.c_str());
            json_msg_param_array files(message, "files_ul");
            for (size_t i = 0; i < files.size(); ++i) {
                const std::string path = json_msg_param<char*>(files.at(i), "file_path").c_str();
                heard.deleted.push_back(json_msg_param<char*>(files.at(i), "relative_path").c_str() +
                                        path.substr(path.rfind('/') + 1));
            }
            json_object_put(message);
        }
        std::sort(heard.deleted.begin(), heard.deleted.end());
        return heard;
    }
    static bool HeardCode(const std::vector<std::string>& notifications, const std::string& code)
    {
        return std::any_of(notifications.begin(), notifications.end(),
                           [&](const std::string& text) { return JsonMember(text, "code") == code; });
    }
    // What Heard finds for a whole upload of Folder().
    inline static const std::vector<std::string> kCodes = {"FilesAddedToUploadList", "ConnectionOpened",
                                                           "ConnectionCompleted", "ConnectionClosed"};
    inline static const std::vector<std::string> kDeleted = {"Docs/a.txt", "Docs/sub/b.bin"};

private:
    // Makes the folders and files; the peer's arguments.
    static std::vector<std::string> PeerArguments(const std::string& sent, const std::string& received)
    {
        std::error_code ec;
        std::filesystem::create_directories(sent + "/Docs/sub", ec);
        std::filesystem::create_directories(received, ec);
        fscore_test::Write(sent + "/Docs/a.txt", "first\n");
        std::string bytes(300000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7919) >> 3);
        fscore_test::Write(sent + "/Docs/sub/b.bin", bytes);
        return {"--method", "TCP/IP", "--token", peertest::kServerToken, "--caller", peertest::kCallerToken,
                "--rights", "CFSR", "--receive", received};
    }

    RegisteredAssistant mAssistant;
    std::string mSent, mReceived;
    PeerProcess mPeer;
    uint16_t mPort = 0;
    std::string mFailure;
};
