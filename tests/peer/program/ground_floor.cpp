/*
 * Brings the engine up in a fixed sequence and fills its contact and file stores for a test.
 * StartGroundFloor stops at the first step that fails and returns that step's name, so a caller
 * has to check for an empty text before it uses the rest. AddContact and QueueFile write records
 * into the started engine's database; they report through a 0 id and `failed`, which they leave
 * untouched on success.
 */
#include "ground_floor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "assistant/engine_top_level.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "records/file_records.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/registry_key.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_module.h"

namespace peertest {

namespace {

std::u16string Wide(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

}  // namespace

void UseFolder(const std::string& folder)
{
    ::setenv("VONDREL_DATA_DIR", (folder + "/data").c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", (folder + "/config").c_str(), 1);
    ::setenv("VONDREL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
}

std::string StartGroundFloor(const GroundFloorOptions& options)
{
    // Comes first because the logs, registry keys and engine start below may read these variables.
    UseFolder(options.folder);
    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    if (!InitAppRegistryKeys(kAppRegistryRootPath)) return "registry keys";
    // The assistant's start order; sessions and progress are the caller's to hear.
    if (const uint32_t rc = kq_init(kq_callbacks{}); rc != 0) {
        char text[256] = {};
        request_module_error_string(rc, text);
        return "engine start (" + std::string(text) + ")";
    }
    if (kq_security_status() != 0) return "security set-up";
    for (const std::string& pem : options.trust)
        if (kq_authen_import_root_ca_cert(Wide(pem)) != 0) return "trusting " + pem;
    // With no certificate named, the generated one stays in place and options.key is not looked
    // at.
    if (!options.cert.empty()) PresentCertificate(options.cert, options.key);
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
    (void)kq_shutdown();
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
    // A deleted contact is added as a live one first and then marked. If the marking fails, 0 is
    // returned although the added record is still in the database.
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
    // The path is split after its last '/': "/tmp/a.txt" gives the folder "/tmp/" and the name
    // "a.txt". Without a slash, npos + 1 wraps to 0, so the whole path becomes the name and the
    // folder is empty.
    const size_t slash = path.rfind('/');
    auto block = std::make_unique<fpb>();
    (void)DB_Files_EmptyFPB(block.get());
    block->client_id = contact;
    block->file_status = kFileStatusToSend;
    block->file_size = static_cast<uint64_t>(info.st_size);
    // Holds only the low 32 bits of the size: a file of 4 GiB and 5 bytes leaves 5 here, while
    // file_size keeps the full value.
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
