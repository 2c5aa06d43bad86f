// The client cache (name, access rights, polling data and expiration date per
// contact), the mailbox polling writers and the call-triggers reader.
#include "contacts/client_cache_maps.h"
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"

#include <cstdarg>
#include <cstring>
#include <sstream>

namespace contacts {

// Keeps a shared per-contact cache in front of table dclient and changes the mailbox polling
// columns. The public readers go through ReadThrough, which looks for the wanted kind's bit in the
// entry's mValid and, on a miss, calls DB_Client_AddOrUpdateCacheRecord with null data. That
// passes the call to the updater of the kind, which reads the row through ReadRow and stores the
// value with StoreKind. The polling writers must keep row and cache in step, so they store the new
// value or clear the bit to force a fresh read.
ClientCache& TheClientCache()
{
    static ClientCache cache;
    return cache;
}

MailboxPathCache& TheMailboxPathCache()
{
    static MailboxPathCache cache;
    return cache;
}

void CacheLine(const char* tag, const char* format, ...)
{
    // Tested first, so nothing is formatted or written when this log level is off.
    if (!debugLog_IsEnabled(kMODULE_DB, 21)) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    CVDSysLogger::Write(7, tag, (std::string("[DB]  ") + line).c_str(), 0);
}

std::vector<uint32_t> CaptureTimeStamps()
{
    std::vector<uint32_t> ts(4, 0);
    DB_Does_UI_Need_Rebuild(0, ts);
    return ts;
}

}  // namespace contacts

using namespace contacts;

namespace {

std::string PollingText(const DB_MailboxPollingData& d)
{
    std::ostringstream out;
    out << "( mod date=" << d.mMailboxModification << ", last poll=" << d.mLastMailboxPoll
        << ", file count=" << d.mMailboxFileCount << ")";
    return out.str();
}

// The %06llu formats read an unsigned long long from the variable arguments, where a plain
// uint32_t isn't widened by itself.
unsigned long long Wide(uint32_t id)
{
    return id;
}

// Shared steps of the readers: who 0 refused, fill on a miss, copy out.
template <typename Copy>
uint32_t ReadThrough(uint32_t who, uint64_t kind, Copy&& copy)
{
    if (who == 0) return kDB_ClientZeroIdErr;
    ClientCache& cache = TheClientCache();
    auto it = cache.find(who);
    // An entry may hold other kinds and lack this one: with just the name cached, asking for the
    // expiration date is still a miss.
    if (it == cache.end() || !(it->second.mValid & kind)) {
        const uint32_t rc = DB_Client_AddOrUpdateCacheRecord(who, kind, nullptr);
        if (rc != 0) return rc;
        it = cache.find(who);
        // A fill can report success without making an entry, as the call-triggers updater does, so
        // the second lookup is tested too.
        if (it == cache.end()) return kDB_UnhandledException;
    }
    // Reached on success alone, so the caller's output stays untouched when an error is returned.
    copy(it->second);
    return 0;
}

// Stores one kind's value; made = the entry was created.
template <typename Store>
bool StoreKind(uint32_t who, uint64_t kind, Store&& store)
{
    ClientCache& cache = TheClientCache();
    // try_emplace keeps an existing entry, so storing one kind leaves the other kinds and their
    // bits in place. The bit is set after the value, since it is what ReadThrough goes by.
    auto [it, made] = cache.try_emplace(who);
    store(it->second);
    it->second.mValid |= kind;
    return made;
}

// Reads one row by id with the key into a cleared block.
uint32_t ReadRow(const char* tag, uint32_t who, const char* key, cpb& block)
{
    (void)DB_Client_EmptyCPB(&block);
    // The key decides both the select text and the branch in DB_Client_ReadCPB, so one variable
    // serves both. Unlike DB_Client_Retrieve, this makes no test of mDeleted.
    return RunOnConnection(tag, [&](SAConnection*, SACommand& cmd) {
        if (!RunSelect(cmd, Joined(key, kDB_WhereIdEqualsKey),
                       [&](SACommand& c) { DbManager::Instance().SetIDParam(c, who, "id"); }))
            throw kDB_RecordNotFound;
        DB_Client_ReadCPB(&block, cmd, key);
        cmd.Close();
    });
}

}  // namespace

// ---- Readers through the cache -------------------------------------------------------

uint32_t DB_Client_GetNameByID(uint32_t who, std::string& name)
{
    // Id 0 aside, a failed read of the name doesn't show here: the updater caches a substitute
    // text and returns 0, so success doesn't prove that the contact exists.
    return ReadThrough(who, kDB_ClientCache_Name, [&](const ClientCacheEntry& e) { name = e.mName; });
}

uint32_t DB_Client_GetAllAccessRights(uint32_t who, char rights[32])
{
    return ReadThrough(who, kDB_ClientCache_AccessRights,
                       [&](const ClientCacheEntry& e) { std::memcpy(rights, e.mAccessRights, 32); });
}

uint32_t DB_Client_GetMailboxPollingData(uint32_t who, DB_MailboxPollingData* data)
{
    return ReadThrough(who, kDB_ClientCache_MailboxPollData,
                       [&](const ClientCacheEntry& e) { *data = e.mMailboxPollData; });
}

uint32_t DB_Client_GetExpirationDate(uint32_t who, uint32_t* date)
{
    return ReadThrough(who, kDB_ClientCache_ExpirationDate, [&](const ClientCacheEntry& e) { *date = e.mExpireDate; });
}

// ---- Cache maintenance ----------------------------------------------------------------

uint32_t DB_Client_AddOrUpdateCacheRecord(uint32_t who, uint64_t kinds, const void* data)
{
    // The data pointer has no type; each branch casts it to the type of its own kind. Non-null
    // data is therefore valid with a single kind bit, since a name passed with the name and
    // expiration bits would be read as a date as well. With null data several bits may be set. The
    // first failure ends the call, and kinds stored before it stay cached.
    uint32_t rc = 0;
    if ((kinds & kDB_ClientCache_Name) &&
        (rc = DB_Client_AddOrUpdateClientNameInCache(who, static_cast<const char*>(data))) != 0)
        return rc;
    if ((kinds & kDB_ClientCache_AccessRights) &&
        (rc = DB_Client_AddOrUpdateClientAccessRightsInCache(who, static_cast<const char*>(data))) != 0)
        return rc;
    if ((kinds & kDB_ClientCache_MailboxPollData) && (rc = DB_Client_AddOrUpdateMailboxPollingDataInCache(
                                                          who, static_cast<const DB_MailboxPollingData*>(data))) != 0)
        return rc;
    if ((kinds & kDB_ClientCache_CallTriggers) &&
        (rc = DB_Client_AddOrUpdateCallTriggersInCache(who, static_cast<const DB_CallTriggers*>(data))) != 0)
        return rc;
    if ((kinds & kDB_ClientCache_ExpirationDate) &&
        (rc = DB_Client_AddOrUpdateClientExpirationDateInCache(who, static_cast<const uint32_t*>(data))) != 0)
        return rc;
    return 0;
}

uint32_t DB_Client_AddOrUpdateClientNameInCache(uint32_t who, const char* name)
{
    std::string value;
    if (name) {
        value = name;
    } else if (DB_Client_RetrieveClientNamePrivate(who, value) != 0) {
        // Cached like a real name, so later readers get this text without a new query until a name
        // is stored again or the bit is cleared.
        value = gContactStoreTexts(84).GetCString();
    }
    const bool made = StoreKind(who, kDB_ClientCache_Name, [&](ClientCacheEntry& e) { e.mName = value; });
    CacheLine("DB_Client_AddOrUpdateClientNameInCache",
              made ? "client cache: added NAME to new cache entry for %06llu [name=%s]"
                   : "client cache: updated NAME to cache entry for %06llu [name=%s]",
              Wide(who), value.c_str());
    return 0;
}

uint32_t DB_Client_AddOrUpdateClientAccessRightsInCache(uint32_t who, const char* rights)
{
    // Zero-filled because all 32 bytes are later copied into the entry. Input is read up to 31
    // bytes, which leaves the last one as terminator.
    char value[32] = {};
    if (rights) {
        contacts::CopyField(value, std::string_view(rights, strnlen(rights, 31)), false);
    } else {
        const uint32_t rc = DB_Client_GetAllAccessRightsPrivate(who, value);
        // Unlike a name, missing rights get no substitute: the error goes back and the entry stays
        // as it was.
        if (rc != 0) return rc;
    }
    const bool made = StoreKind(who, kDB_ClientCache_AccessRights,
                                [&](ClientCacheEntry& e) { std::memcpy(e.mAccessRights, value, 32); });
    CacheLine("DB_Client_AddOrUpdateClientAccessRightsInCache",
              made ? "client cache: added ACCESS to cache entry for %06llu [access=%s]"
                   : "client cache: updated ACCESS to cache entry for %06llu [access=%s]",
              Wide(who), value);
    return 0;
}

uint32_t DB_Client_AddOrUpdateMailboxPollingDataInCache(uint32_t who, const DB_MailboxPollingData* data)
{
    DB_MailboxPollingData value;
    if (data) {
        value = *data;
    } else {
        const uint32_t rc = DB_Client_GetMailboxPollingDataPrivate(who, &value);
        if (rc != 0) return rc;
    }
    const bool made =
        StoreKind(who, kDB_ClientCache_MailboxPollData, [&](ClientCacheEntry& e) { e.mMailboxPollData = value; });
    CacheLine("DB_Client_AddOrUpdateMailboxPollingDataInCache", "%s%u [mailbox polling=%s]",
              made ? "client cache: added MAILBOX POLLING to cache entry for "
                   : "client cache: updated MAILBOX POLLING to cache entry for ",
              who, PollingText(value).c_str());
    return 0;
}

// Reports success without setting the bit in mValid, so a mask that includes triggers goes on to
// the expiration date.
uint32_t DB_Client_AddOrUpdateCallTriggersInCache(uint32_t, const DB_CallTriggers*)
{
    return 0;  // nothing reads cached triggers
}

uint32_t DB_Client_AddOrUpdateClientExpirationDateInCache(uint32_t who, const uint32_t* date)
{
    uint32_t value = 0;
    if (date) {
        value = *date;
    } else {
        const uint32_t rc = DB_Client_GetExpirationDatePrivate(who, &value);
        if (rc != 0) return rc;
    }
    const bool made =
        StoreKind(who, kDB_ClientCache_ExpirationDate, [&](ClientCacheEntry& e) { e.mExpireDate = value; });
    CacheLine("DB_Client_AddOrUpdateClientExpirationDateInCache",
              made ? "client cache: added EXPIRE DATE to cache entry for %06llu [expireDate=0x%08X]"
                   : "client cache: updated EXPIRE DATE to cache entry for %06llu [expireDate=0x%08X]",
              Wide(who), value);
    return 0;
}

// ---- Database readers ------------------------------------------------------------------

uint32_t DB_Client_RetrieveClientNamePrivate(uint32_t who, std::string& name)
{
    // Reads the database directly. Going through DB_Client_GetNameByID would lead back here, since
    // a cache miss ends in this reader. The output name is changed on success alone.
    cpb block;
    const uint32_t rc = ReadRow("DB_Client_RetrieveClientNamePrivate", who, kDB_ClientSelectNameKey, block);
    if (rc != 0) {
        debugLog_Format(kMODULE_DB, 0, "DB_Client_RetrieveClientNamePrivate:Error on retrieve: \n", rc);
        return rc;
    }
    DB_Client_NameToUTF8(&block, name);
    return 0;
}

uint32_t DB_Client_GetAllAccessRightsPrivate(uint32_t who, char rights[32])
{
    cpb block;
    const uint32_t rc = ReadRow("DB_Client_GetAllAccessRightsPrivate", who, kDB_ClientSelectAccessKey, block);
    if (rc == 0) std::memcpy(rights, block.mAccessRights, 32);
    return rc;
}

uint32_t DB_Client_GetMailboxPollingDataPrivate(uint32_t who, DB_MailboxPollingData* data)
{
    cpb block;
    const uint32_t rc =
        ReadRow("DB_Client_GetMailboxPollingDataPrivate", who, kDB_ClientSelectMailboxPollingDataKey, block);
    if (rc == 0) *data = block.mMailboxPollData;
    return rc;
}

uint32_t DB_Client_GetExpirationDatePrivate(uint32_t who, uint32_t* date)
{
    cpb block;
    const uint32_t rc = ReadRow("DB_Client_GetExpirationDatePrivate", who, kDB_ClientSelectExpDateKey, block);
    if (rc == 0) *date = block.mExpireDate;
    return rc;
}

// ---- Mailbox polling writers ----------------------------------------------------------

namespace {

// Clears the bit and leaves the entry with its other kinds. The old numbers stay in memory, but
// ReadThrough now sees a miss and reads the row again.
void DropPolling(uint32_t who, const char* tag)
{
    auto it = TheClientCache().find(who);
    if (it != TheClientCache().end() && (it->second.mValid & kDB_ClientCache_MailboxPollData)) {
        it->second.mValid &= ~kDB_ClientCache_MailboxPollData;
        CacheLine(tag, "client cache: removed MAILBOX POLLING new cache entry for %06llu", Wide(who));
    }
}

}  // namespace

uint32_t DB_Client_SetMailboxPollingData(uint32_t who, const DB_MailboxPollingData* data)
{
    if (!data) return kDB_ParamErr;
    const uint32_t rc = RunOnConnection("DB_Client_SetMailboxPollingData", [&](SAConnection*, SACommand& cmd) {
        cmd.setCommandText(Joined(kDB_ClientSetMailboxPollingDataKey, kDB_WhereIdEqualsKey).c_str());
        DbManager::Instance().SetIDParam(cmd, who, "id");
        cmd.Param("mailbox_modification").setAsDateTime() = DB_TimeStampToSADateTime(data->mMailboxModification);
        cmd.Param("last_mailbox_poll").setAsDateTime() = DB_TimeStampToSADateTime(data->mLastMailboxPoll);
        cmd.Param("mailbox_file_count").setAsUInt32(data->mMailboxFileCount);
        DB_ExecuteSQLCommand(cmd);
    });
    // The row is written before the cache, so a failed update leaves the cached value as it was.
    if (rc != 0) return rc;
    return DB_Client_AddOrUpdateMailboxPollingDataInCache(who, data);
}

uint32_t DB_Client_ResetLastPollDate(uint32_t who)
{
    try {
        DB_ExecuteSQLCommandByKeys(who, kDB_ClientResetMailboxPollingData, kDB_WhereIdEqualsKey);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
    // The new values are set by the statement and aren't known here, so the entry's bit is cleared
    // instead of filled; the next reader fetches them.
    DropPolling(who, "DB_Client_ResetLastPollDate");
    return 0;
}

uint32_t DB_Client_ResetAllMailboxPollingDates()
{
    DB_DebugLogLine(1, "DB_Client_ResetAllMailboxPollingDates");
    try {
        DB_ExecuteSQLCommandByKeys(0, kDB_ClientResetMailboxPollingData);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
    for (auto& [who, entry] : TheClientCache()) {
        // Just bits change in this loop; entries are neither added nor erased, so the iteration
        // stays valid.
        if (entry.mValid & kDB_ClientCache_MailboxPollData) {
            entry.mValid &= ~kDB_ClientCache_MailboxPollData;
            CacheLine("DB_Client_ResetAllMailboxPollingDates",
                      "client cache: removed MAILBOX POLLING new cache entry for ALL");
        }
    }
    return 0;
}

uint32_t DB_Client_ResetMBPollDateForForwardViaClients(uint32_t who)
{
    return RunOnConnection("DB_Client_ResetMBPollDateForForwardViaClients", [&](SAConnection* con, SACommand& cmd) {
        std::vector<uint32_t> ids;
        cmd.setCommandText(gQueries.Get(kDB_ClientSelectForwardViaUsersForClient).c_str());
        cmd.Param("client_id").setAsUInt32(who);
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext()) {
            const uint32_t id = cmd.Field(1).asUInt32();
            ids.push_back(id);
            DropPolling(id, "DB_Client_ResetMBPollDateForForwardViaClients");
        }
        // The same command runs the update below, so the select is closed first; the ids it gave
        // are already collected.
        cmd.Close();
        // Without ids the update's list would be empty, so nothing more is run or committed.
        if (ids.empty()) return;
        std::ostringstream text;
        // The stored query text must end inside an open bracket: the ids and the closing bracket
        // are appended here.
        text << gQueries.Get(kDB_ClientResetMPModDateOnClientsKey);
        DB_WriteIDList(text, ids);
        text << ")";
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
    });
}

uint32_t DB_Client_GetCallTriggers(uint32_t who, DB_CallTriggers* triggers)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    // Goes past the cache, which holds no triggers, and loads the full row. Id 0 therefore gives
    // kDB_RecordNotFound from DB_Client_Retrieve and not kDB_ClientZeroIdErr as in the cached
    // readers, and a deleted contact counts as not found.
    block.mClientID = who;
    const uint32_t rc = DB_Client_Retrieve(&block, false, nullptr);
    if (rc == 0) std::memcpy(static_cast<void*>(triggers), &block.mTriggers, sizeof block.mTriggers);
    return rc;
}

// Gives one bracket per entry, in the cache's own order, with name and rights shown where their
// bits are set. Id 7 with both and id 9 with neither could read (7: name=Acme: access=AB),(9).
std::string DB_Client_CacheText()
{
    std::ostringstream out;
    bool first = true;
    for (const auto& [who, e] : TheClientCache()) {
        if (!first) out << ",";
        first = false;
        out << "(" << who;
        if (e.mValid & kDB_ClientCache_Name) out << ": name=" << e.mName;
        if (e.mValid & kDB_ClientCache_AccessRights) out << ": access=" << e.mAccessRights;
        out << ")";
    }
    return out.str();
}

// Counts entries, also those whose bits have all been cleared.
size_t DB_Client_CacheSize()
{
    return TheClientCache().size();
}

size_t DB_Client_MailboxCacheSize()
{
    return TheMailboxPathCache().size();
}
