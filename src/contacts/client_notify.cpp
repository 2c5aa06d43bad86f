// Start and end of the contact store, its change-notification procedure and
// the meta-data cache (contact counts).
#include "contacts/client_cache_maps.h"
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"

#include <algorithm>
#include <sstream>

using namespace contacts;

namespace {

// The procedure is in the database core's list from the first start to
// DB_Client_Shutdown; a second start does not add it again.
bool gProcRegistered = false;

// Serves the log lines only.
std::string IdText(const std::vector<uint32_t>& ids)
{
    std::ostringstream out;
    DB_WriteIDList(out, ids);
    return out.str();
}

// Used where a count or timestamp is logged with %d and in the arithmetic of Subtract. A value
// with the top bit set comes out negative.
int32_t Signed(uint32_t value)
{
    return static_cast<int32_t>(value);
}

void Subtract(uint32_t& count, size_t n)
{
    // Calculated in 64 bits so that the result can drop below zero without wrapping: 2 less 5
    // gives -3, which is stored as 0.
    const int64_t result = static_cast<int64_t>(Signed(count)) - static_cast<int64_t>(n);
    count = result < 0 ? 0 : static_cast<uint32_t>(result);
}

}  // namespace

// Created on first use and kept until the program ends, so the reference stays valid. mLoaded
// tells whether the contents may be used; the values themselves are not wiped when it is reset by
// a failed notification.
DB_ClientMetaDataCache& gDB_ClientMetaDataCache()
{
    static DB_ClientMetaDataCache cache;
    return cache;
}

// After a notification this holds the stamp expected next, not the last one seen: Advance stores
// the end stamp plus one. It belongs to the record and path caches; the meta-data cache keeps a
// separate stamp, so that each can judge a notification for itself.
uint32_t& DB_Client_CacheLastNotificationTimestamp()
{
    static uint32_t value = 0;
    return value;
}

uint32_t DB_Client_GetCurSequenceId()
{
    return DbManager::Instance().GetCurSequenceIdOfKey(kDB_ClientTableUpdateSequenceKey);
}

uint32_t DB_Client_UpdateSequenceId(uint32_t)
{
    return DbManager::Instance().UpdateSequenceIdOfKey(kDB_ClientTableUpdateSequenceKey);
}

// The procedure is added before the load, so it is already in place for changes that come in while
// the counts are read. If the load fails it stays registered, and the next start goes straight to
// the load.
uint32_t DB_Client_Initialize()
{
    if (!gProcRegistered) {
        (void)DB_AddNotifyProc(DB_Client_NotifyProc);
        gProcRegistered = true;
    }
    const uint32_t rc = DB_Client_LoadMetaDataCache();
    if (rc != 0) return rc;
    // Set only after the load has succeeded, since DB_Client_LoadMetaDataCache fills the values
    // but does not mark them as usable.
    gDB_ClientMetaDataCache().mLoaded = 1;
    DB_Client_CacheLastNotificationTimestamp() = DB_Client_GetCurSequenceId();
    return 0;
}

// The procedure is taken out of the list before the caches are emptied, so that a notification
// does not work on them afterwards. Resetting gProcRegistered lets a later start add it again.
uint32_t DB_Client_Shutdown()
{
    if (gProcRegistered) {
        (void)DB_RemoveNotifyProc(DB_Client_NotifyProc);
        gProcRegistered = false;
    }
    TheClientCache().clear();
    TheMailboxPathCache().clear();
    CacheLine("DB_Client_Shutdown", "client cache: PURGED ALL DATA");
    DB_ClientMetaDataCache& meta = gDB_ClientMetaDataCache();
    meta.mLoaded = 0;
    meta.mNumClients = 0;
    meta.mNumClientsWithoutGroups = 0;
    meta.mText.clear();
    return 0;
}

uint32_t DB_Client_Idle()
{
    DB_DebugLogLine(1, "DB_Client_Idle");
    return 0;
}

// Counts in the database, without the cache, and leaves deleted contacts out. *count is 0 when the
// query yields no row or fails before one is read.
uint32_t DB_Client_NumClientsPrivate(uint32_t* count, uint16_t includeGroups)
{
    *count = 0;
    return RunOnConnection("DB_Client_NumClientsPrivate", [&](SAConnection*, SACommand& cmd) {
        const std::string text =
            includeGroups ? Joined(kDB_ClientCountAllKey, kDB_WhereIsNotDeletedKey)
                          : Joined(kDB_ClientCountAllKey, kDB_WhereIsNotDeletedKey, kDB_WhereAddAccessFlagNotSet);
        if (RunSelect(cmd, text, [](SACommand&) {})) *count = cmd.Field(1).asUInt32();
        cmd.Close();
    });
}

// Refills the cache in place, one query after another. A failure part of the way leaves some
// values new and others old, which is why the callers look after mLoaded: DB_Client_Initialize
// sets it only on success, and a failed notification clears it.
uint32_t DB_Client_LoadMetaDataCache()
{
    DB_ClientMetaDataCache& meta = gDB_ClientMetaDataCache();
    uint32_t rc = DB_Client_NumClientsPrivate(&meta.mNumClients, kIncludeGroups);
    if (rc != 0) return rc;
    CacheLine("DB_Client_LoadMetaDataCache", "client cache: LOAD; NumClients = %u", meta.mNumClients);
    rc = DB_Client_NumClientsPrivate(&meta.mNumClientsWithoutGroups, kDontIncludeGroups);
    if (rc != 0) return rc;
    CacheLine("DB_Client_LoadMetaDataCache", "client cache: LOAD; NumClientsNoGroups = %u",
              meta.mNumClientsWithoutGroups);
    meta.mClientList.clear();
    rc = DB_Client_FindClientsMatching(meta.mClientList, kCW_Key_Name, kDB_ASCENDING, 0, 0, nullptr);
    if (rc != 0) return rc;
    // The query returns the ids in order of name; the cache keeps them in ascending order of id.
    std::sort(meta.mClientList.begin(), meta.mClientList.end());
    CacheLine("DB_Client_LoadMetaDataCache", "client cache: LOAD; client list  = %s", IdText(meta.mClientList).c_str());
    // Later notifications are measured against this number in DB_Client_CheckNotificationWindow.
    meta.mLastNotificationTimestamp = DB_Client_GetCurSequenceId();
    CacheLine("DB_Client_LoadMetaDataCache", "client cache: LOAD; initial timestamp is %u",
              meta.mLastNotificationTimestamp);
    return 0;
}

// Takes the contact out of both caches together, so that neither keeps an old record or path after
// the other was dropped.
uint32_t DB_Client_RemoveClientFromCaches(uint32_t who)
{
    TheClientCache().erase(who);
    TheMailboxPathCache().erase(who);
    CacheLine("DB_Client_RemoveClientFromCaches", "client cache: removed = %06llu",
              static_cast<unsigned long long>(who));
    return 0;
}

// Compares the stamp a cache expects (win) with the range ts to ets of a notification. With win
// 10, a ts of 10 is handled as sent, 12 means a gap, 7 to 9 is old and ignored, and 7 to 11
// overlaps. True means handle it; kind may then have been changed to 0, so the caller must use the
// new value.
bool DB_Client_CheckNotificationWindow(const char* tag, uint16_t& kind, uint32_t win, uint32_t ts, uint32_t ets)
{
    // Without a timestamp the notification cannot be placed in the sequence, so it is treated as a
    // complete one.
    if (ts == 0) {
        kind = 0;
        CacheLine(tag, "client cache: %s rebuild all - called with no timestamps", DB_NotifyKindName(kind));
        return true;
    }
    // The stamps from win up to ts were not seen, so applying this one change would build on an
    // outdated state. Kind is changed before the log line, which therefore names the new kind.
    if (win < ts) {
        kind = 0;
        CacheLine(tag, "client cache: %s timestamp out of date [cache: %d msg:%u - converting to kDB_COMPLETE_NOTIFY",
                  DB_NotifyKindName(kind), Signed(win), ts);
        return true;
    }
    if (win == ts) {
        CacheLine(tag, "client cache: %s handling notification [win:%d, msg:%d]", DB_NotifyKindName(kind), Signed(win),
                  Signed(ts));
        return true;
    }
    // ReadStamps copies ts into ets when no end is given, so a 0 here was sent as such. It is
    // taken to mean that there is no range to compare, and ts is already behind win.
    if (ets == 0) {
        CacheLine(tag, "client cache: %s ignoring - already handled [win:%d, msg:%u]", DB_NotifyKindName(kind),
                  Signed(win), ts);
        return false;
    }
    // The whole range lies before the expected stamp, so applying it again would count the same
    // contacts twice.
    if (win > ets) {
        CacheLine(tag, "client cache: %s ignoring - already handled [win:%d, msg:%d]", DB_NotifyKindName(kind),
                  Signed(win), Signed(ts));
        return false;
    }
    // What remains is ts below win and win not above ets: part of the range was handled and part
    // is new. The ids are not split by stamp, so the new part cannot be applied alone.
    CacheLine(tag, "client cache: %s OVERLAP of timestamps with ignored notification [win:%d, msg:%u]",
              DB_NotifyKindName(kind), Signed(win), ts);
    kind = 0;
    return true;
}

namespace {

// The two flags separate a missing stamp from one that was sent with the value 0.
struct Stamps {
    uint32_t ts = 0;
    uint32_t ets = 0;
    bool present = false;
    bool endPresent = false;
};

// Only the first element of each vector is used; a null pointer and an empty vector mean the same.
// Without an end stamp the range is the single stamp ts.
Stamps ReadStamps(const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs)
{
    Stamps s;
    if (ts && !ts->empty()) {
        s.present = true;
        s.ts = (*ts)[0];
        s.ets = s.ts;
    }
    if (endTs && !endTs->empty()) {
        s.endPresent = true;
        s.ets = (*endTs)[0];
    }
    return s;
}

void Advance(uint32_t& expected, const Stamps& s, const char* tag)
{
    if (!s.present) return;
    // Stamps 10 to 12 make 13 the next one expected; a single stamp of 10 makes it 11. A
    // notification without a start stamp leaves the expected value alone.
    expected = (s.endPresent ? s.ets : s.ts) + 1;
    CacheLine(tag, "client cache: mLastNotificationTimestamp updated to %u", expected);
}

// Loads the meta-data cache again for a notification; a failure is thrown
// (the caller drops the cache, so that its next reader loads it).
void ReloadMetaDataCache(const char* tag)
{
    if (const uint32_t rc = DB_Client_LoadMetaDataCache(); rc != 0)
        ThrowVDException("DB_Client_LoadMetaDataCache()", tag, rc);
}

// Hands a notification to one cache. A cache that cannot take it is dropped,
// to be loaded again by its next reader, and the failure is reported.
// False when it failed.
template <typename Handler, typename Drop>
bool HandOn(const char* tag, Handler handler, Drop drop)
{
    // Catches everything, so a failure in one cache neither keeps the other from getting the
    // notification nor reaches the code that sent it.
    try {
        handler();
        return true;
    } catch (...) {
        const uint32_t code = DbManager::Instance().CodeOfFailure(tag, nullptr, nullptr);
        drop();
        CVDSysLogger::Write(2, "DB_Client_NotifyProc", "error processing notification", code);
        return false;
    }
}

// Clears only the mark. The old counts stay in memory until the next load replaces them, so
// readers have to look at mLoaded first.
void DropMetaDataCache()
{
    gDB_ClientMetaDataCache().mLoaded = 0;
}

// Emptying is enough for the paths: a miss in DB_Client_GetMailboxLocW reads the contact again.
void DropDataCache()
{
    TheClientCache().clear();
    TheMailboxPathCache().clear();
}

}  // namespace

void DB_Client_UpdateDataCacheFromDBNotifyProc(uint32_t source, uint16_t kind, uint64_t,
                                               const std::vector<uint32_t>& ids, const std::vector<uint32_t>* ts,
                                               const std::vector<uint32_t>* endTs)
{
    static const char* const tag = "DB_Client_UpdateDataCacheFromDBNotifyProc";
    const std::string idText = IdText(ids);
    const Stamps s = ReadStamps(ts, endTs);
    // Held by reference, so that Advance at the end updates the stored stamp itself.
    uint32_t& expected = DB_Client_CacheLastNotificationTimestamp();
    if (DB_Client_CheckNotificationWindow(tag, kind, expected, s.ts, s.ets)) {
        bool drop = false;
        // Kinds 0 and 3 drop the listed contacts, and kind 2 does so depending on its source. Kind
        // 1 drops nothing here; in the meta-data cache it is the kind that raises the counts.
        if (kind == 0 || kind == 3) {
            drop = true;
        } else if (kind == 2) {
            // An update that came from this source keeps its cached entries; the same update from
            // another source removes them.
            if (source == DB_GetNotifySourceID())
                CacheLine(tag, "client cache: %s [id: %s, con=0x%08x] - ignoring since we caused notification",
                          DB_NotifyKindName(kind), idText.c_str(), source);
            else
                drop = true;
        }
        if (drop) {
            CacheLine(tag, "client cache: %s [id: %s, con=0x%08x] - emptying cache", DB_NotifyKindName(kind),
                      idText.c_str(), source);
            for (uint32_t id : ids) {
                (void)DB_Client_RemoveClientFromCaches(id);
                CacheLine(tag, "client cache: %s removed %llu from cache", DB_NotifyKindName(kind),
                          static_cast<unsigned long long>(id));
            }
        }
    }
    // Also needed after an update that was ignored because of its source. If the expected stamp
    // stayed at 10, the following notification with stamp 11 would look like a gap.
    Advance(expected, s, tag);
}

// Keeps the two totals current by arithmetic where the kind allows it and loads them again
// otherwise. The kind is judged after the window check, so a gap or an overlap arrives in the
// switch as 0 and causes a reload.
void DB_Client_UpdateMetaDataCacheFromDBNotifyProc(uint32_t, uint16_t kind, uint64_t hints,
                                                   const std::vector<uint32_t>& ids, const std::vector<uint32_t>* ts,
                                                   const std::vector<uint32_t>* endTs)
{
    static const char* const tag = "DB_Client_UpdateMetaDataCacheFromDBNotifyProc";
    DB_ClientMetaDataCache& meta = gDB_ClientMetaDataCache();
    const std::string idText = IdText(ids);
    const Stamps s = ReadStamps(ts, endTs);
    // The hint applies to the whole notification: its ids are counted either all as groups or all
    // as contacts.
    const bool group = (hints & CLIENT_IS_GROUP) != 0;
    const size_t n = ids.size();
    if (DB_Client_CheckNotificationWindow(tag, kind, meta.mLastNotificationTimestamp, s.ts, s.ets)) {
        switch (kind) {
            case 0:
                CacheLine(tag, "client cache: %s [ts: %u, ets: %u][id list: %s]", DB_NotifyKindName(kind), s.ts, s.ets,
                          idText.c_str());
                ReloadMetaDataCache(tag);
                break;
            case 1:
            case 3:
                if (kind == 1) {
                    // With totals of 10 and 8, three new contacts give 13 and 11, while three new
                    // groups give 13 and 8.
                    meta.mNumClients += static_cast<uint32_t>(n);
                    if (!group) meta.mNumClientsWithoutGroups += static_cast<uint32_t>(n);
                } else {
                    // Stops at 0, so a removal of more ids than were counted does not wrap to a
                    // huge total.
                    Subtract(meta.mNumClients, n);
                    if (!group) Subtract(meta.mNumClientsWithoutGroups, n);
                }
                CacheLine(tag,
                          group ? "client cache: %s clients=%d, clientsnogrp=%d [ts: %u, ets: %u][id list: %s, "
                                  "group=TRUE]"
                                : "client cache: %s clients=%d, clientsnogrp=%d [ts: %u, ets: %u][id list: %s]",
                          DB_NotifyKindName(kind), Signed(meta.mNumClients), Signed(meta.mNumClientsWithoutGroups),
                          s.ts, s.ets, idText.c_str());
                break;
            // An update is taken to leave both totals as they are, so it is only logged.
            case 2:
                CacheLine(tag,
                          group ? "client cache: %s IGNORED [ts: %u, ets: %u][id list: %s, group=TRUE]"
                                : "client cache: %s IGNORED [ts: %u, ets: %u][id list: %s]",
                          DB_NotifyKindName(kind), s.ts, s.ets, idText.c_str());
                break;
            // The effect of an unknown kind on the totals cannot be worked out, so they are read
            // from the database again.
            default:
                CacheLine(tag, "client cache: ** UNKNOWN OPERATION ** [ts: %u, ets: %u][id list: %s]", s.ts, s.ets,
                          idText.c_str());
                ReloadMetaDataCache(tag);
                break;
        }
    }
    // Not reached when the reload throws. HandOn then marks the cache as not loaded, and a new
    // load sets the stamp afresh.
    Advance(meta.mLastNotificationTimestamp, s, tag);
}

// Entry point registered with the database core. It turns the notification into a list of ids once
// and passes that list to both caches; notifications of other categories are left alone.
void DB_Client_NotifyProc(uint32_t source, uint16_t category, uint16_t kind, uint32_t id, uint64_t,
                          const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                          const std::vector<uint32_t>* ids)
{
    if (category != kDB_CLIENT_NOTIFY) return;
    std::vector<uint32_t> expanded;
    // If the ids cannot be worked out, neither cache can tell which contacts changed, so both are
    // dropped and the notification ends here.
    if (!HandOn(
            "DB_Client_NotifyProc", [&] { DB_NotifyIDListToVector(ids, id, hints, expanded); },
            [] {
                DropMetaDataCache();
                DropDataCache();
            }))
        return;
    // Each cache receives its own copy of kind, so a change to 0 by the window check of one does
    // not affect the other. The result is not used, because the second cache gets its turn either
    // way.
    HandOn(
        "DB_Client_UpdateMetaDataCacheFromDBNotifyProc",
        [&] { DB_Client_UpdateMetaDataCacheFromDBNotifyProc(source, kind, hints, expanded, ts, endTs); },
        DropMetaDataCache);
    HandOn(
        "DB_Client_UpdateDataCacheFromDBNotifyProc",
        [&] { DB_Client_UpdateDataCacheFromDBNotifyProc(source, kind, hints, expanded, ts, endTs); }, DropDataCache);
}
