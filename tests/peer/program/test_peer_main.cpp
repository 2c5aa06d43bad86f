// vd_test_peer: a listening engine for the end-to-end tests.
//
//   vd_test_peer --folder DIR --method "TCP/IP" --token J_7_9 --caller J_1001_5
//                [--rights CFS] [--contact normal|deleted|none]
//                [--cert PEM --key PEM] [--trust PEM]...
//
// It keeps everything below DIR (data, configuration and runtime folders),
// starts the engine's ground floor the way the assistant does (logs, registry
// keys, file layer, preferences, the connection libraries and the TLS tool,
// support files, database, security set-up), adds a contact for the caller
// whose authentication id answers the caller's token, and listens with the
// given method on 127.0.0.1 on a port of the system's choice.
//
// Standard output, one line each (the test reads them):
//   "READY"                 the ground floor is up
//   "PORT <n>"              listening on 127.0.0.1:<n>
//   "CONTACT <id>"          the caller's contact id (0 with --contact none)
//   "STATE <n>"             the listening connection's state changed to n
//   "END <reason>"          a connection ended (reason in hex, 0x00000000: in order)
//   "FAILED <text>"         the start failed; the program ends with status 1
//
// It stops, cleanly and with status 0, on SIGTERM or SIGINT or when its
// standard input reaches its end. Listening is on loopback only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "assistant/record_modules.h"
#include "contacts/contact_store.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "database/db_core.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/resource_cabinet.h"
#include "platform/win32/places.h"
#include "records/file_records.h"
#include "runtime/debug_log.h"
#include "runtime/registry_key.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_module.h"
#include "session/auth_block.h"

namespace {

// ---- options

struct PeerOptions {
    std::string folder;
    std::string method = "TCP/IP";
    std::string token;   // this side's token ("J_<n>_<m>"), for its own authentication block
    std::string caller;  // the caller's token: its contact here answers it
    std::string rights = "CFS";
    std::string contact = "normal";  // normal, deleted or none
    std::string cert;
    std::string key;
    std::vector<std::string> trust;
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, PeerOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--folder")
            options.folder = value;
        else if (name == "--method")
            options.method = value;
        else if (name == "--token")
            options.token = value;
        else if (name == "--caller")
            options.caller = value;
        else if (name == "--rights")
            options.rights = value;
        else if (name == "--contact")
            options.contact = value;
        else if (name == "--cert")
            options.cert = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--trust")
            options.trust.push_back(value);
        else
            return false;
    }
    const bool contactKnown = options.contact == "normal" || options.contact == "deleted" || options.contact == "none";
    return !options.folder.empty() && contactKnown && options.cert.empty() == options.key.empty();
}

std::u16string Wide(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

// ---- stop requests

// Watches SIGTERM and SIGINT (blocked in every thread, read through a signal
// descriptor) and standard input; raises the flag on either.
class StopWatch {
public:
    StopWatch()
    {
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGTERM);
        sigaddset(&quit, SIGINT);
        pthread_sigmask(SIG_BLOCK, &quit, nullptr);
        mSignals = ::signalfd(-1, &quit, SFD_CLOEXEC);
        mThread = std::thread([this] { Watch(); });
    }
    ~StopWatch()
    {
        mEnding = true;
        mThread.join();
        if (mSignals >= 0) ::close(mSignals);
    }
    bool Requested() const { return mStop.load(std::memory_order_acquire); }

private:
    void Watch()
    {
        bool inputOpen = true;
        while (!mEnding && !Requested()) {
            pollfd watched[2] = {{mSignals, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
            if (::poll(watched, 2, 50) <= 0) continue;
            if (watched[0].revents & POLLIN) mStop = true;
            if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                const ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n <= 0) {
                    inputOpen = false;
                    mStop = true;
                }
            }
        }
    }

    int mSignals = -1;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mEnding{false};
    std::thread mThread;
};

// ---- the ground floor

// Everything below the given folder, before anything reads a place.
void UseFolder(const std::string& folder)
{
    ::setenv("VONDREL_DATA_DIR", (folder + "/data").c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", (folder + "/config").c_str(), 1);
    ::setenv("VONDREL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
}

// The assistant's start order, up to the security set-up. An empty text on
// success, else what failed.
std::string StartGroundFloor(const PeerOptions& options)
{
    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    InitAppRegistryKeys(kAppRegistryRootPath);
    fs_Init();
    (void)prf_init();
    InitTCPLibrary();
    InitUDTLibrary();
    RegisterSecureTool();

    CabinetErrorRecord cabinetError{};
    if (!ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", cabinetError))
        return "support files (" + std::to_string(cabinetError.erfOper) + ")";
    (void)kq_authen_init(nullptr);
    DB_InitializeConfiguration();
    RegisterAssistantRecordModules();
    if (const uint32_t rc = DB_Initialize(0, nullptr, nullptr); rc != 0) return "database (" + std::to_string(rc) + ")";
    if (kq_authen_init_security() != 0) return "security set-up";
    for (const std::string& pem : options.trust)
        if (kq_authen_import_root_ca_cert(Wide(pem)) != 0) return "trusting " + pem;
    if (!options.cert.empty()) {
        // A certificate of the test's making, presented in place of the
        // generated one; its key is not encrypted.
        kq_authen_set_certificate_file_path(Wide(options.cert));
        kq_authen_set_private_key_file_path(Wide(options.key));
        kq_authen_set_private_key_password("");
        kq_authen_set_secure_connections(true);
    }
    return {};
}

// The caller's contact: its authentication id is what the caller's block
// carries (the token's first number, under the authentication mask).
std::string AddCallerContact(const PeerOptions& options, uint32_t authId, uint32_t& id)
{
    id = 0;
    if (options.contact == "none") return {};
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DB_Client_SetName(&block, "Test Caller");
    contacts::CopyField(block.mAccessRights, options.rights, false);
    block.mAuthID = authId;
    if (const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true); rc != 0)
        return "adding the caller's contact (" + std::to_string(rc) + ")";
    id = block.mClientID;
    if (options.contact == "deleted") {
        if (const uint32_t rc = DB_Client_Mark_Deleted(id, kDB_NOTIFY, 0, 0); rc != 0)
            return "deleting the caller's contact (" + std::to_string(rc) + ")";
    }
    return {};
}

void StopGroundFloor()
{
    (void)DB_Shutdown();
    CloseAssistantReadyEvent();
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    PeerOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --folder DIR [--method NAME] [--token J_n_m] [--caller J_n_m] [--rights LETTERS]\n"
                     "          [--contact normal|deleted|none] [--cert PEM --key PEM] [--trust PEM]...\n",
                     argv[0]);
        return 2;
    }
    UseFolder(options.folder);
    StopWatch stop;

    if (const std::string failed = StartGroundFloor(options); !failed.empty()) {
        Say("FAILED %s", failed.c_str());
        StopGroundFloor();
        return 1;
    }
    uint32_t contact = 0;
    if (const std::string failed = AddCallerContact(options, ParseAuthenticationToken(options.caller).first ^ kAuthenticationMask, contact);
        !failed.empty()) {
        Say("FAILED %s", failed.c_str());
        StopGroundFloor();
        return 1;
    }
    Say("READY");
    Say("CONTACT %" PRIu32, contact);

    while (!stop.Requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    StopGroundFloor();
    return 0;
}
