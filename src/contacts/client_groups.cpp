// Groups, visible contacts, variable data and meta data of contacts.
#include "contacts/client_internal.h"
#include "contacts/client_vardata.h"
#include "contacts/contact_store.h"
#include "records/db_lists.h"

using namespace contacts;

namespace {

// The list functions return int while this interface uses uint32_t. Zero stays zero, and a
// negative code keeps its bits: -1 becomes 0xFFFFFFFF.
uint32_t Code(int rc)
{
    return static_cast<uint32_t>(rc);
}

// Loads a contact by id into a freshly emptied block. Despite the name, deleted contacts are
// admitted when includeDeleted is true: the variable data calls pass true, the meta data calls
// false.
uint32_t RetrieveLive(uint32_t who, cpb& block, bool includeDeleted)
{
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = who;
    return DB_Client_Retrieve(&block, includeDeleted, nullptr);
}

}  // namespace

uint32_t DB_Client_IsGroup(uint32_t who, bool* isGroup)
{
    char rights[32];
    // On failure the code is returned before *isGroup is written, so the caller's variable keeps
    // its old value.
    const uint32_t rc = DB_Client_GetAllAccessRights(who, rights);
    if (rc != 0) return rc;
    *isGroup = DB_Client_EntryTypeFromAccessRights(rights) == 'g';
    return 0;
}

// Judges by the rights already in the block and does not query the database, so the answer is only
// as current as the block.
bool DB_Client_CPBIsGroup(const cpb* block)
{
    return DB_Client_EntryTypeFromAccessRights(block->mAccessRights) == 'g';
}

// Membership is kept as a list owned by the group under dbTypeGroupMembers. All the group
// functions here go through that list type, so they have to agree on it.
uint32_t DB_Client_IsGroupMember(uint32_t group, uint32_t who, bool* isMember)
{
    return Code(DB_Lists_IsMemberOfList(group, dbTypeGroupMembers, who, isMember));
}

uint32_t DB_Client_IsMemberOfAnyGroup(uint32_t who, bool* isMember)
{
    return Code(DB_Lists_IsMemberOfAnyList(dbTypeGroupMembers, who, isMember));
}

uint32_t DB_Client_GetGroupMembers(uint32_t group, std::vector<uint32_t>& members)
{
    return Code(DB_Lists_Retrieve(group, dbTypeGroupMembers, members));
}

uint32_t DB_Client_GetGroupMemberNames(uint32_t group, DB_ContactList& members)
{
    return Code(DB_Lists_RetrieveMemberNames(group, dbTypeGroupMembers, members));
}

uint32_t DB_Client_SetGroupMembers(uint32_t group, const std::vector<uint32_t>& members)
{
    return Code(DB_Lists_Update(group, dbTypeGroupMembers, members));
}

// Only the id of each pair is used. The name is neither looked up nor checked, so a pair with an
// outdated name still sets its id.
uint32_t DB_Client_SetGroupMembersByName(uint32_t group, const DB_ContactList& members)
{
    std::vector<uint32_t> ids;
    ids.reserve(members.size());
    for (const auto& member : members)
        ids.push_back(member.first);
    return DB_Client_SetGroupMembers(group, ids);
}

uint32_t DB_Client_RemoveFromGroup(uint32_t group, uint32_t who)
{
    return Code(DB_Lists_RemoveFromList(group, dbTypeGroupMembers, who));
}

uint32_t DB_Client_NumGroups(uint32_t* count)
{
    *count = 0;
    return RunOnConnection("DB_Client_NumGroups", [&](SAConnection*, SACommand& cmd) {
        // The count query has no parameters, hence the empty binder. If it fails, the caller sees
        // the 0 stored before the call.
        if (RunSelect(cmd, Joined(kDB_ClientCountAllKey, kDB_WhereIsNotDeletedKey, kDB_WhereAddIsGroup),
                      [](SACommand&) {}))
            *count = cmd.Field(1).asUInt32();
        cmd.Close();
    });
}

// Appends the member names of one list to names, and leaves names untouched if the list cannot be
// read. The public getters below differ only in the list type they pass.
uint32_t DB_Client_GetVisibleContacts(uint32_t who, uint32_t listType, std::vector<std::string>& names)
{
    DB_ContactList members;
    const uint32_t rc = Code(DB_Lists_RetrieveMemberNames(who, listType, members));
    if (rc != 0) return rc;
    for (auto& member : members)
        names.push_back(std::move(member.second));
    return 0;
}

// Translates names to ids and stores them as the list. Names that match no contact are dropped
// without an error: three names with one unknown store two ids. Empty names pass an empty list on
// to DB_Lists_Update.
uint32_t DB_Client_SetVisibleContacts(uint32_t who, uint32_t listType, const std::vector<std::string>& names)
{
    std::vector<uint32_t> ids;
    const uint32_t rc = DB_Client_FindClientIDsByName(names, ids);
    // A failed lookup stops here, before the stored list is touched; otherwise a partial set of
    // ids could be written.
    if (rc != 0) return rc;
    return Code(DB_Lists_Update(who, listType, ids));
}

uint32_t DB_Client_GetForwardToContacts(uint32_t who, std::vector<std::string>& names)
{
    return DB_Client_GetVisibleContacts(who, dbTypeListForwardTo, names);
}
// Each setter has to use the same list type as its getter, or the names written would not be the
// ones read back.
uint32_t DB_Client_SetForwardToContacts(uint32_t who, const std::vector<std::string>& names)
{
    return DB_Client_SetVisibleContacts(who, dbTypeListForwardTo, names);
}
uint32_t DB_Client_GetForwardViaUsers(uint32_t who, std::vector<std::string>& names)
{
    return DB_Client_GetVisibleContacts(who, dbTypeAvailFwdUsers, names);
}
uint32_t DB_Client_SetForwardViaUsers(uint32_t who, const std::vector<std::string>& names)
{
    return DB_Client_SetVisibleContacts(who, dbTypeAvailFwdUsers, names);
}
uint32_t DB_Client_GetEventFilterContacts(uint32_t who, std::vector<std::string>& names)
{
    return DB_Client_GetVisibleContacts(who, dbTypeEventFilterContacts, names);
}
uint32_t DB_Client_SetEventFilterContacts(uint32_t who, const std::vector<std::string>& names)
{
    return DB_Client_SetVisibleContacts(who, dbTypeEventFilterContacts, names);
}
uint32_t DB_Client_GetReportContacts(uint32_t who, std::vector<std::string>& names)
{
    return DB_Client_GetVisibleContacts(who, dbTypeReportContacts, names);
}
uint32_t DB_Client_SetReportContacts(uint32_t who, const std::vector<std::string>& names)
{
    return DB_Client_SetVisibleContacts(who, dbTypeReportContacts, names);
}

uint32_t DB_Client_GetVariableData(const cpb* block, uint32_t dataType, void** data, uint32_t* length)
{
    // An id of 0 means that the contact has no variable data record, which is reported as not
    // found without a query.
    if (block->mVarDataID == 0) return kDB_VarDataNotFound;
    return VarRetrieve(block->mVarDataID, dataType, data, length);
}

uint32_t DB_Client_GetVariableData(uint32_t who, uint32_t dataType, void** data, uint32_t* length)
{
    cpb block;
    // Deleted contacts are included, so their variable data can still be read by id.
    const uint32_t rc = RetrieveLive(who, block, true);
    if (rc != 0) return rc;
    return DB_Client_GetVariableData(&block, dataType, data, length);
}

uint32_t DB_Client_SetVariableData(const cpb* block, uint32_t dataType, const void* data, uint32_t length)
{
    // Writing through a block never creates the record; a contact without one gets
    // kDB_VarDataNotFound. DB_Client_SetMetaData is the call that adds a missing record.
    if (block->mVarDataID == 0) return kDB_VarDataNotFound;
    return VarSetData(block->mVarDataID, dataType, data, length, block->mClientID);
}

uint32_t DB_Client_SetVariableData(uint32_t who, uint32_t dataType, const void* data, uint32_t length)
{
    cpb block;
    const uint32_t rc = RetrieveLive(who, block, true);
    if (rc != 0) return rc;
    return DB_Client_SetVariableData(&block, dataType, data, length);
}

uint32_t DB_Client_GetMetaData(uint32_t who, void** data, uint32_t* length)
{
    cpb block;
    uint32_t rc = RetrieveLive(who, block, false);
    if (rc != 0) return rc;
    if (block.mVarDataID == 0) return kDB_VarDataNotFound;
    // The result goes into locals first, so *data and *length change only when the retrieval
    // succeeds.
    void* got = nullptr;
    uint32_t gotLength = 0;
    rc = VarRetrieve(block.mVarDataID, dbTypeMetaData, &got, &gotLength);
    if (rc != 0) return rc;
    *data = got;
    *length = gotLength;
    return 0;
}

uint32_t DB_Client_SetMetaData(uint32_t who, const void* data, uint32_t length)
{
    cpb block;
    uint32_t rc = RetrieveLive(who, block, false);
    if (rc != 0) return rc;
    // The first meta data of a contact needs a record to hold it. VarAdd supplies the id in the
    // block, and DB_Client_Edit saves it with the contact before any data is written. If either
    // step fails, no data is stored. Later calls find a nonzero id and go straight to VarSetData.
    if (block.mVarDataID == 0) {
        if ((rc = VarAdd(who, block.mVarDataID)) != 0) return rc;
        if ((rc = DB_Client_Edit(&block, kDB_NOTIFY, 0)) != 0) return rc;
    }
    return VarSetData(block.mVarDataID, dbTypeMetaData, data, length, who);
}
