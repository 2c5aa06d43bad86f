#include "ground_floor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "assistant/record_modules.h"
#include "assistant/support_cabinet.h"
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
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/registry_key.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_module.h"
#include "session/methods_registry.h"
#include "session/session_object.h"

namespace peertest {

namespace {

std::u16string Wide(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

bool gStarted = false;

}  // namespace

void UseFolder(const std::string& folder)
{
    ::setenv("VONDREL_DATA_DIR", (folder + "/data").c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", (folder + "/config").c_str(), 1);
    ::setenv("VONDREL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
}

std::string StartGroundFloor(const GroundFloorOptions& options)
{
    UseFolder(options.folder);
    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    if (!InitAppRegistryKeys(kAppRegistryRootPath)) return "registry keys";
    fs_Init();
    (void)prf_init();
    InitTCPLibrary();
    InitUDTLibrary();
    RegisterSecureTool();

    RegisterAssistantResources();
    CabinetErrorRecord cabinetError{};
    if (!ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", cabinetError))
        return "support files (" + std::to_string(cabinetError.erfOper) + ")";
    (void)kq_authen_init(nullptr);
    if (const uint32_t rc = DB_InitializeConfiguration(); rc != 0)
        return "database configuration (" + std::to_string(rc) + ")";
    RegisterAssistantRecordModules();
    if (const uint32_t rc = DB_Initialize(0, nullptr, nullptr); rc != 0) return "database (" + std::to_string(rc) + ")";
    gStarted = true;
    if (kq_authen_init_security() != 0) return "security set-up";
    for (const std::string& pem : options.trust)
        if (kq_authen_import_root_ca_cert(Wide(pem)) != 0) return "trusting " + pem;
    if (!options.cert.empty()) PresentCertificate(options.cert, options.key);

    if (!CooperativeThread::Initialize()) return "cooperative threads";
    if (const uint32_t rc = CM_init(); rc != 0) return "methods registry (" + std::to_string(rc) + ")";
    if (const uint32_t rc = kq_session_init(); rc != 0) return "session list (" + std::to_string(rc) + ")";
    return {};
}

void PresentCertificate(const std::string& cert, const std::string& key)
{
    kq_authen_set_certificate_file_path(Wide(cert));
    kq_authen_set_private_key_file_path(Wide(key));
    kq_authen_set_private_key_password("");
    kq_authen_set_secure_connections(true);
}

void StopGroundFloor()
{
    if (CooperativeThread::IsRunning()) {
        (void)kq_session_shutdown();
        (void)OpenComm::shutdown();
        CooperativeThread::Shutdown();
    }
    if (gStarted) (void)DB_Shutdown();
    gStarted = false;
    CloseAssistantReadyEvent();
}

uint32_t AddContact(const std::string& name, const std::string& rights, uint32_t authId, bool deleted,
                    std::string& failed)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DB_Client_SetName(&block, name.c_str());
    contacts::CopyField(block.mAccessRights, rights, false);
    block.mAuthID = authId;
    if (const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true); rc != 0) {
        failed = "adding contact " + name + " (" + std::to_string(rc) + ")";
        return 0;
    }
    if (deleted) {
        if (const uint32_t rc = DB_Client_Mark_Deleted(block.mClientID, kDB_NOTIFY, 0, 0); rc != 0) {
            failed = "deleting contact " + name + " (" + std::to_string(rc) + ")";
            return 0;
        }
    }
    return block.mClientID;
}

uint32_t QueueFile(uint32_t contact, const std::string& path, const std::string& relPath, std::string& failed)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        failed = "no file " + path;
        return 0;
    }
    const size_t slash = path.rfind('/');
    auto block = std::make_unique<fpb>();
    (void)DB_Files_EmptyFPB(block.get());
    block->client_id = contact;
    block->file_status = kFileStatusToSend;
    block->file_size = static_cast<uint64_t>(info.st_size);
    block->file_size32 = static_cast<uint32_t>(info.st_size);
    DB_Files_SetNameW(block.get(), Wide(path.substr(slash + 1)).c_str());
    DB_Files_SetPathW(block.get(), Wide(path.substr(0, slash + 1)).c_str());
    DB_Files_SetRelativePathW(block.get(), Wide(relPath).c_str());
    if (const int rc = DB_Files_Add(block.get(), true, 0); rc != 0) {
        failed = "queueing " + path + " (" + std::to_string(rc) + ")";
        return 0;
    }
    return block->file_id;
}

}  // namespace peertest

// Debian's UDT library is not built for ThreadSanitizer: its worker threads
// hand buffers over by protocols the sanitizer cannot see, and its globals go
// while its garbage collector still runs at exit. Reports whose stacks lie in
// it are its own; our code stays fully checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libudt.so\n"
           "mutex:libudt.so\n";
}
