// The host entry (this program's own contact) and the generic client.
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "database/db_prefs.h"
#include "runtime/startup_objects.h"

#include <algorithm>

using namespace contacts;

namespace {

// The id of the host entry that the set-up made, kept in the preferences so
// that later starts find it again instead of adding another.
constexpr const char* kHostEntryPref = "Client.HostEntryID";

std::vector<uint32_t>& HostIds()
{
    static std::vector<uint32_t> ids;
    return ids;
}

uint32_t gGenericID = 0;

void SetDefaults(cpb* block, int16_t nameIndex, const char* rights)
{
    DB_Client_SetName(block, gContactStoreTexts(nameIndex).GetCString());
    CopyField(block->mAccessRights, rights, false);
}

// The host entry made by an earlier start, when it is still a live contact
// that the session layer has not turned into an 'H' entry: its id, or 0 when
// there is none. A look-up that fails is an error, never "none": taken as
// none, it would add a second host entry.
uint32_t FindKnownHostEntry(uint32_t& id)
{
    id = 0;
    uint32_t stored = 0;
    bool found = false;
    if (const uint32_t rc = prf_find_UInt32_value(kHostEntryPref, stored, found); rc != 0) return rc;
    if (!found || stored == 0) return 0;
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = stored;
    const uint32_t rc = DB_Client_Retrieve(&block, false, kDB_ClientSelectAccessKey);
    if (rc == kDB_RecordNotFound) return 0;
    if (rc != 0) return rc;
    if (DB_Client_EntryTypeFromAccessRights(block.mAccessRights) != 'H') id = stored;
    return 0;
}

// Finds the host entry or makes it. Processes that start on one database
// together take this step one at a time, so that a later one finds the entry
// an earlier one made.
uint32_t FindOrMakeHostEntry(uint32_t& hostID)
{
    const DB_StartupLock oneAtATime;
    uint32_t rc = FindKnownHostEntry(hostID);
    if (rc != 0) {
        DB_DebugLogLine(1, "DB_Client_SetupHostID:Error looking up the host entry");
        return rc;
    }
    if (hostID != 0) return 0;
    std::vector<cpb> defaults;
    if ((rc = DB_Client_HostDefaults(defaults)) != 0) {
        DB_DebugLogLine(1, "DB_Client_SetupHostID:Error in DB_Client_Host_Defaults");
        return rc;
    }
    for (cpb& record : defaults) {
        if ((rc = DB_Client_ValidateContactForAdding(&record)) != 0) {
            DB_DebugLogLine(1, "DB_Client_SetupHostID:Error in DB_Client_ValidateContactForAdding");
            return rc;
        }
        if ((rc = DB_Client_Add(&record, kDB_NOTIFY, true)) != 0) {
            DB_DebugLogLine(1, "DB_Client_SetupHostID:Error in DB_Client_Add");
            return rc;
        }
        if (hostID == 0) hostID = record.mClientID;
    }
    if ((rc = prf_store_UInt32_value(kHostEntryPref, hostID)) != 0)
        DB_DebugLogLine(1, "DB_Client_SetupHostID:Error saving the host entry's id");
    return rc;
}

}  // namespace

uint32_t DB_Client_HostDefaults(cpb* block)
{
    SetDefaults(block, 6, "CFS");
    return 0;
}

uint32_t DB_Client_HostDefaults(std::vector<cpb>& records)
{
    DB_DebugLogLine(1, "DB_Client_HostDefaults: no burn-in value, assuming defaults");
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    (void)DB_Client_HostDefaults(&block);
    records.push_back(block);
    return 0;
}

uint32_t DB_Client_GenericDefaults(cpb* block)
{
    SetDefaults(block, 4, "CFG@");
    return 0;
}

uint32_t DB_Client_SetupHostID()
{
    uint32_t count = 0;
    uint32_t rc = DB_Client_NumClients(&count, 1);
    if (rc != 0) {
        DB_DebugLogLine(1, "DB_Client_SetupHostID:Error in DB_Client_NumClients");
        return rc;
    }
    std::vector<uint32_t> stale;
    if (count > 0) {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        DBSelectionID sel;
        rc = DB_Client_NewSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, kDB_ALL, sel, &block,
                                 kDB_ClientSelectAccessKey);
        while (rc == 0) {
            if (DB_Client_EntryTypeFromAccessRights(block.mAccessRights) == 'H') stale.push_back(block.mClientID);
            rc = DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, &block, kDB_ClientSelectAccessKey);
        }
        (void)DB_Client_FreeSelect(sel);
    }

    uint32_t hostID = 0;
    if ((rc = FindOrMakeHostEntry(hostID)) != 0) return rc;
    // One host entry per database: the list names it alone.
    HostIds().assign(1, hostID);

    for (uint32_t id : stale) {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        block.mClientID = id;
        rc = DB_Client_Retrieve(&block, false, nullptr);
        if (rc == 0) {
            (void)DB_Client_SetAccessRight('@', 0, block.mAccessRights);
            rc = DB_Client_Edit(&block, 0, 0);
        }
        if (rc == 0) rc = DB_Client_Delete(id, kDB_NOTIFY);
        if (rc != 0)
            DB_DebugLogLine(1, "DB_Client_SetupHostID:Error in DB_Client_Delete cleaning up bogus server entry");
    }
    return 0;
}

uint32_t DB_Client_SetupGenericID()
{
    uint32_t id = 0;
    if (DB_Client_FindSpecialContactType('G', &id) != 0 || id == 0) {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        (void)DB_Client_GenericDefaults(&block);
        const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true);
        if (rc != 0) return rc;
        DB_DebugLogLine(1, "DB_Client_SetupGenericID:Generic Client created successfully");
        id = block.mClientID;
    }
    gGenericID = id;
    return 0;
}

uint32_t DB_Client_GetHostID(uint32_t* out)
{
    if (!HostIds().empty()) *out = HostIds().front();
    return 0;
}

uint32_t DB_Client_GetGenericID(uint32_t* out)
{
    *out = gGenericID;
    return 0;
}

uint32_t DB_Client_FindSpecialContactType(char letter, uint32_t* out)
{
    DB_DebugLogLine(1, "DB_Client_FindSpecialContactType");
    return RunOnConnection("DB_Client_FindSpecialContactType", [&](SAConnection*, SACommand& cmd) {
        if (RunSelect(cmd, Joined(kDB_ClientSelectIdKey, kDB_ClientWhereContactIsSpecialTypeKey),
                      [&](SACommand& c) { c.Param("special_type").setAsBytes() = SAString(&letter, 1); }))
            *out = cmd.Field(1).asUInt32();
        cmd.Close();
    });
}
