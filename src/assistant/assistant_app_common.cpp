#include "assistant/assistant_app_common.h"

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_streams.h"
#include "platform/sqlkit/sqlkit.h"
#include "platform/win32/utf.h"
#include "records/file_records.h"
#include "records/var_data.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/xml_plist.h"
#include "transfer/transfer_names.h"

#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::atomic<CAssistantAppCommon*> gAppCommon{nullptr};

// Event-log severities.
constexpr int32_t kLogError = 1;
constexpr int32_t kLogWarning = 2;
constexpr int32_t kLogInformation = 3;
constexpr uint16_t kLogCategoryConnections = 1;
constexpr int32_t kSendFlagsOfBrowserTasks = 128;

// The file's name for a warning: after the last separator, final separators
// skipped.
std::string FileNameOf(const std::u16string& path)
{
    size_t end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    const size_t slash = path.find_last_of(u'/', end == 0 ? 0 : end - 1);
    const size_t start = slash == std::u16string::npos || end == 0 ? 0 : slash + 1;
    return plat::Utf16ToUtf8Lenient(path.substr(start, end - start));
}

// A file of a request that could not be queued, named to the page as a
// warning with the reason.
void WarnNotQueued(uint32_t contactId, const std::u16string& path, uint32_t rc)
{
    char text[1025] = {};
    std::snprintf(text, sizeof text, "Could not queue file %s for sending: %s", FileNameOf(path).c_str(),
                  ModuleErrorText(rc).c_str());
    logger(text, contactId, 0, 0, kLogWarning, 0, 0, rc, 1);
}

// Texts of module 37 for a file picked whose way has a link that someone
// else could have put there: another user's, and the user's own (or root's)
// in or below a folder that others may change.
constexpr int16_t kTextPickedLinkOfAnother = 106;
constexpr int16_t kTextPickedLinkOthersMayMove = 107;

// A user as a text tells of one: "\"name\" (user 65534)", or "user 65534"
// for a user id with no name.
std::string UserShown(uint32_t user)
{
    std::string shown = "user " + std::to_string(user);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        shown = std::string("\"") + found->pw_name + "\" (" + shown + ")";
    return shown;
}

// What the page hears of a file picked at `path` that is not queued because
// a link on its way, which someone else could have put there, is not
// followed: the file, the link, and whose it is or what lets others move it.
std::string PickedLinkRefusal(const std::u16string& path, const fs_RefusedLink& refused)
{
    const std::string name = CutText(FileNameOf(path), 256);
    const std::string link = CutText(plat::Utf16ToUtf8Lenient(refused.link), 1024);
    char text[4096] = {};
    const int n = refused.othersMayChange.empty()
                      ? FormatModuleString(text, 37, kTextPickedLinkOfAnother, name.c_str(), link.c_str(),
                                           UserShown(refused.owner).c_str())
                      : FormatModuleString(text, 37, kTextPickedLinkOthersMayMove, name.c_str(), link.c_str(),
                                           CutText(plat::Utf16ToUtf8Lenient(refused.othersMayChange), 1024).c_str());
    return n >= 0 ? std::string(text) : ModuleErrorText(kFSErr_MacAccessDenied);
}

// Texts of module 37 that name the locked database: a request refused for
// it, and the files of a request that were not queued for it.
constexpr int16_t kTextRequestDatabaseLocked = 101;
constexpr int16_t kTextFilesDatabaseLocked = 102;

// The text `index` of module 37 with, after its own arguments, the database
// file and the request's bound in whole seconds.
template <class... Args>
std::string DatabaseLockedText(int16_t index, uint32_t boundMs, Args... args)
{
    char text[1024] = {};
    const std::string database = CutText(DB_GetDatabaseFilePath(), 512);
    if (FormatModuleString(text, 37, index, args..., database.c_str(), static_cast<int>(boundMs / 1000)) < 0)
        return ModuleErrorText(assistant_error::Code(assistant_error::kDatabase));
    return text;
}

}  // namespace

CAssistantAppCommon::CAssistantAppCommon(Stopwatch::Clock clock)
    : mNotifications([this](const BrowserClient& client, const std::string& text) { SendToBrowser(client, text); },
                     clock)
{
    RegisterAssistantErrorTexts();
    gAppCommon = this;
    DB_SetEventRaiser(&CAssistantAppCommon::RaiseLoggedEvent);
}

CAssistantAppCommon::~CAssistantAppCommon()
{
    CAssistantAppCommon* self = this;
    if (gAppCommon.compare_exchange_strong(self, nullptr)) DB_SetEventRaiser(nullptr);
}

CAssistantAppCommon* CAssistantAppCommon::Current()
{
    return gAppCommon.load();
}

void CAssistantAppCommon::RaiseLoggedEvent(uint32_t contactId, uint32_t fileId, const char* code, const char* text)
{
    CAssistantAppCommon* application = gAppCommon.load();
    if (!application || contactId == 0) return;
    std::lock_guard guard(application->mClientsLock);
    BrowserClient* client = application->FindBrowserClient(contactId);
    if (!client) return;
    // An error about one file of the call is that file's report.
    if (std::strcmp(code, "Error") == 0) client->Ledger().Reported(fileId);
    application->RaiseEvent(client, BrowserNotifications::kAtOnce, code, NotificationValues::Text(text ? text : ""));
}

// ---- notifications

void CAssistantAppCommon::RaiseEvent(BrowserClient* client, int mode, const char* code,
                                     const NotificationValues& values)
{
    mNotifications.RaiseEvent(client, mode, code, values);
}

void CAssistantAppCommon::RaiseToRegisteredClient(BrowserClient* client, int mode, const char* code,
                                                  const NotificationValues& values)
{
    std::lock_guard guard(mClientsLock);
    if (IsRegisteredClient(client)) RaiseEvent(client, mode, code, values);
}

void CAssistantAppCommon::RaiseFileToRegisteredClient(BrowserClient* client, uint32_t fileId, const char* code,
                                                      const NotificationValues& values)
{
    std::lock_guard guard(mClientsLock);
    if (!IsRegisteredClient(client)) return;
    client->Ledger().Arrived(fileId);
    RaiseEvent(client, BrowserNotifications::kAtOnce, code, values);
}

void CAssistantAppCommon::Idle()
{
    mNotifications.FlushCoalescedEvents();
}

// ---- the client map

void CAssistantAppCommon::AddBrowserClient(uint32_t contactId, std::unique_ptr<BrowserClient> client)
{
    std::lock_guard guard(mClientsLock);
    mClients[contactId] = std::move(client);
}

std::unique_ptr<BrowserClient> CAssistantAppCommon::RemoveBrowserClient(uint32_t contactId)
{
    std::lock_guard guard(mClientsLock);
    auto found = mClients.find(contactId);
    if (found == mClients.end()) return nullptr;
    std::unique_ptr<BrowserClient> client = std::move(found->second);
    mClients.erase(found);
    // Nothing held for it may outlive it (a client that goes without
    // "ConnectionClosed" has nothing more to hear).
    mNotifications.Forget(client.get());
    return client;
}

BrowserClient* CAssistantAppCommon::FindBrowserClient(uint32_t contactId) const
{
    std::lock_guard guard(mClientsLock);
    auto found = mClients.find(contactId);
    return found == mClients.end() ? nullptr : found->second.get();
}

bool CAssistantAppCommon::IsRegisteredClient(const BrowserClient* client) const
{
    if (!client) return false;
    std::lock_guard guard(mClientsLock);
    for (const auto& [contact, registered] : mClients)
        if (registered.get() == client) return true;
    return false;
}

void CAssistantAppCommon::CloseBrowserClient(uint32_t contactId)
{
    std::lock_guard guard(mClientsLock);
    BrowserClient* client = FindBrowserClient(contactId);
    if (!client) return;
    // Every file notification first, then what the call still owes: the
    // files that neither went across nor were named by an "Error".
    mNotifications.FlushClient(client);
    for (const std::string& text : client->Ledger().TakeOwedErrors()) {
        DB_ToSystemLog(text.c_str(), contactId, 0, kLogError, 0);
        RaiseEvent(client, BrowserNotifications::kAtOnce, "Error", NotificationValues::Text(text));
    }
    // A connection that ended before it reported an outcome (it never got
    // past its first exchange) did not complete.
    if (!mNotifications.HasEnd(client)) RaiseEvent(client, BrowserNotifications::kAtEnd, "ConnectionFailed");
    RaiseEvent(client, BrowserNotifications::kAtOnce, "ConnectionClosed");
    (void)RemoveBrowserClient(contactId);
}

// ---- requests

void CAssistantAppCommon::HandleBrowserRequest(const std::string& text, std::unique_ptr<BrowserClient> client,
                                               int32_t taskValue1, int32_t taskValue2)
{
    if (std::unique_ptr<TransferTask> task = PrepareBrowserRequest(text, std::move(client), taskValue1, taskValue2))
        AddPreparedTask(std::move(task));
}

void CAssistantAppCommon::AddPreparedTask(std::unique_ptr<TransferTask> task)
{
    mPendingTasks.push_back(std::move(task));
    OnTaskAdded(*mPendingTasks.back());
}

std::unique_ptr<TransferTask> CAssistantAppCommon::PrepareBrowserRequest(const std::string& text,
                                                                         std::unique_ptr<BrowserClient> client,
                                                                         int32_t taskValue1, int32_t taskValue2)
{
    // Every statement of the request waits for a locked database until the
    // one bound (in place of each statement's own busy time-out).
    const SABusyDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(mRequestDatabaseWaitMs));
    uint32_t error = 0;
    uint32_t contactId = 0;
    BrowserRequest request;
    std::string refusal;
    try {
        error = ReadBrowserRequest(text, request);
        refusal = request.refusal;
        if (error == 0) {
            (void)DB_TakeBusyFailure();
            error = CreateTemporaryClient(request, contactId);
            if (error != 0 && DB_TakeBusyFailure())
                refusal = DatabaseLockedText(kTextRequestDatabaseLocked, mRequestDatabaseWaitMs);
        }
        if (error == 0) {
            BrowserClient* registered = client.get();
            AddBrowserClient(contactId, std::move(client));
            // Queuing waits for a busy database without the baton: it runs
            // before the client map's lock is taken, since the thread that
            // takes the baton meanwhile may need that lock. Once the database
            // has stayed locked past the bound, no file is tried again.
            // A file refused for a link on its way that someone else could
            // have put there is an "Error" of its own at once, and the call
            // owes nothing more for it.
            struct Queued {
                uint32_t recordId = 0;
                std::string name;
                bool told = false;
            };
            std::vector<Queued> queued;
            size_t notTried = 0;
            for (const auto& [path, relativePath] : request.uploads) {
                Queued file{0, FileNameOf(path)};
                if (notTried == 0) {
                    (void)DB_TakeBusyFailure();
                    std::string refusal;
                    if (const uint32_t rc = AddFileRecord(contactId, path, relativePath, 0, {}, file.recordId, &refusal);
                        rc != 0) {
                        if (!refusal.empty()) {
                            logger(refusal.c_str(), contactId, 0, 0, kLogError, 0, 0, rc, 1);
                            file.told = true;
                        } else if (DB_TakeBusyFailure()) {
                            notTried = 1;
                        } else {
                            WarnNotQueued(contactId, path, rc);
                        }
                    }
                } else {
                    ++notTried;
                }
                queued.push_back(std::move(file));
            }
            if (notTried != 0) {
                const std::string said =
                    DatabaseLockedText(kTextFilesDatabaseLocked, mRequestDatabaseWaitMs, static_cast<int>(notTried),
                                       static_cast<int>(request.uploads.size()));
                logger(said.c_str(), contactId, 0, 0, kLogError, 0, 0,
                       assistant_error::Code(assistant_error::kDatabase), 1);
            }
            {
                // The call's files, for the truth at its end.
                std::lock_guard guard(mClientsLock);
                for (Queued& file : queued) {
                    if (file.told)
                        registered->Ledger().RefusedUpload(std::move(file.name));
                    else
                        registered->Ledger().ExpectUpload(file.recordId, std::move(file.name));
                }
                for (const DownloadItem& item : request.downloadItems) {
                    std::u16string asGiven = item.path;
                    std::replace(asGiven.begin(), asGiven.end(), u':', u'/');
                    while (!asGiven.empty() && asGiven.back() == u'/')
                        asGiven.pop_back();
                    while (!asGiven.empty() && asGiven.front() == u'/')
                        asGiven.erase(0, 1);
                    registered->Ledger().ExpectDownload(static_cast<uint32_t>(item.fileId),
                                                        plat::Utf16ToUtf8Lenient(asGiven));
                }
            }
            LogRequestEvent(request.direction == 1 ? 57 : 58, request.hostAddr, request.hostPort, contactId);
            return MakeTask(request, contactId, registered, taskValue1, taskValue2);
        }
    } catch (...) {
        error = CodeOfCurrentException(assistant_error::Code(assistant_error::kUnhandled));
    }

    const std::string message = refusal.empty() ? ModuleErrorText(error) : refusal;
    logger(message.c_str(), 0, 0, 0, kLogError, 0, 0, error, 1);
    if (contactId != 0) {
        // A late failure: the map entry and the contact go (in that order),
        // and the page still hears why.
        std::unique_ptr<BrowserClient> registered = RemoveBrowserClient(contactId);
        if (registered) client = std::move(registered);
        (void)DB_Client_Delete(contactId, kDB_NOTIFY);
    }
    RaiseEvent(client.get(), BrowserNotifications::kAtOnce, "Error", NotificationValues::Text(message));
    // The page's last word came before the client goes.
    return nullptr;
}

uint32_t CAssistantAppCommon::CreateTemporaryClient(const BrowserRequest& request, uint32_t& contactId)
{
    cpb block;
    if (DB_Client_EmptyCPB(&block) != 0 || DB_Client_MakeUniqueName(&block, 1) != 0)
        return assistant_error::Code(assistant_error::kNoTemporaryContact);
    DB_Client_SetName(&block, NextTemporaryContactName().c_str());
    contacts::CopyField(block.mCommMethod, request.transport, false);
    contacts::CopyField(block.mCommConfig, TemporaryContactAddress(request), false);
    if (DB_Client_Add(&block, kDB_NOTIFY, true) != 0) return assistant_error::Code(assistant_error::kNoTemporaryContact);
    contactId = block.mClientID;
    return 0;
}

namespace {

// A new metadata record holding the pairs of an XML property list (keys and
// strings after the declaration); 0 and its id, else the error.
uint32_t AddMetadataRecord(const std::string& metadata, uint32_t& id)
{
    dpb record{};
    if (const int rc = DB_Var_EmptyDPB(&record); rc != 0) return static_cast<uint32_t>(rc);
    if (const int rc = DB_Var_Add(&record, 0); rc != 0) return static_cast<uint32_t>(rc);
    id = record.id;
    XmlPList list(metadata);
    (void)list.SkipDeclaration();
    MetaDictionary dictionary;
    dictionary.Load(id);
    std::string key, value;
    while (list.ReadKey(key)) {
        list.ReadString(value);
        dictionary.Insert(key, value);
    }
    return static_cast<uint32_t>(dictionary.Save());
}

}  // namespace

uint32_t CAssistantAppCommon::QueueFileForSending(uint32_t contactId, const std::u16string& path,
                                                  const std::u16string& relativePath, int32_t jobId,
                                                  const std::string& metadata)
{
    uint32_t recordId = 0;
    std::string refusal;
    if (const uint32_t rc = AddFileRecord(contactId, path, relativePath, jobId, metadata, recordId, &refusal);
        rc != 0) {
        if (refusal.empty())
            WarnNotQueued(contactId, path, rc);
        else
            logger(refusal.c_str(), contactId, 0, 0, kLogWarning, 0, 0, rc, 1);
    }
    return recordId;
}

uint32_t CAssistantAppCommon::AddFileRecord(uint32_t contactId, const std::u16string& path,
                                            const std::u16string& relativePath, int32_t jobId,
                                            const std::string& metadata, uint32_t& recordId,
                                            std::string* refusal)
{
    uint32_t rc = 0;
    fpb block{};
    try {
        fs_RefusedLink refused;
        rc = fs_FPBFromPath(path.c_str(), contactId, block,
                            relativePath.empty() ? FSPathArg(nullptr) : FSPathArg(relativePath.c_str()), true,
                            &refused);
        if (rc != 0 && !refused.link.empty() && refusal) *refusal = PickedLinkRefusal(path, refused);
        if (rc == 0) {
            block.job_id = static_cast<uint32_t>(jobId);
            if (!metadata.empty()) rc = AddMetadataRecord(metadata, block.meta_data_id);
        }
        if (rc == 0)
            rc = static_cast<uint32_t>(DB_Files_AddWithRecipients(&block, true, nullptr, kDB_NOTIFY, FILES_ADDED));
    } catch (...) {
        rc = CodeOfCurrentException(assistant_error::Code(assistant_error::kUnhandled));
    }
    recordId = rc == 0 ? block.file_id : 0;
    return rc;
}

void CAssistantAppCommon::LogRequestEvent(int16_t textCode, const std::string& hostAddr, const std::string& hostPort,
                                          uint32_t contactId)
{
    const std::string text =
        GetModuleStdString(37, textCode) + hostAddr + GetModuleStdString(37, 55) + hostPort;
    logger(text.c_str(), contactId, 0, kLogCategoryConnections, kLogInformation, 0, 0, 0, 1);
    // The system log says which call the contact's failures belong to.
    DB_ToSystemLog(text.c_str(), contactId, 0, kLogInformation, 0);
}

std::unique_ptr<TransferTask> CAssistantAppCommon::MakeTask(const BrowserRequest& request, uint32_t contactId,
                                                            BrowserClient* client, int32_t taskValue1,
                                                            int32_t taskValue2) const
{
    auto task = std::make_unique<TransferTask>();
    task->contactId = static_cast<int32_t>(contactId);
    task->sendFlags = kSendFlagsOfBrowserTasks;
    task->who = request.who;
    task->whoPlus = request.whoPlus;
    task->fwdUser = request.fwdUser;
    task->destPath = request.destPath;
    task->downloadItems = request.downloadItems;
    task->browserClient = client;
    task->taskValues[0] = taskValue1;
    task->taskValues[1] = taskValue2;
    task->metadata = request.metadata;
    task->hostAddr = request.hostAddr;
    task->hostPort = request.hostPort;
    task->direction = request.direction;
    task->service = request.service;
    task->jobTicketId = request.jobTicketId;
    task->sslParams = request.sslParams;
    return task;
}
