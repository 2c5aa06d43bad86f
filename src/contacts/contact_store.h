// The contact store: contacts (table dclient) with their caches, rights,
// finders, mailbox paths, change notifications, groups and lists, listings,
// deletion, profiles and the host and generic entries.
//
// Every operation returns a 32-bit code (0 success, module-1 codes as in
// client_block.h) unless a result is named. The operations keep no lock of
// their own: the caches are used only by the main thread and the cooperative
// engine threads, which hold the one baton while they run engine code.
#pragma once

#include "contacts/client_block.h"
#include "database/db_core.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MetaDictionary;

// ---- Entry types, access rights and name rules ---------------------------------------

bool DB_Client_HasAccessRight(char letter, const char* rights);
// On: appends the letter when absent; off: removes it. A text that already
// holds 31 letters takes no more: kDB_ParamErr, text unchanged.
[[nodiscard]] uint32_t DB_Client_SetAccessRight(char letter, uint16_t on, char* rights);
uint16_t DB_Client_EntryTypeFromAccessRights(const char* rights);
void DB_Client_SetEntryTypeInAccessRights(char* rights, uint16_t type);
bool DB_Client_IsEntryTypeLocked(const char* rights);
void DB_Client_LockEntryType(char* rights);
[[nodiscard]] uint32_t DB_Client_CanDelete(uint32_t who, uint16_t* canDelete);
[[nodiscard]] uint32_t DB_Client_IsGeneric(uint32_t who, uint16_t* isGeneric);
uint16_t DB_Client_GetEntryType(uint32_t who);
[[nodiscard]] uint32_t DB_Client_IsValidFSNameUTF8(const char* name, int limit);
[[nodiscard]] uint32_t DB_Client_IsValidLongFSNameUTF8(const char* name);
[[nodiscard]] uint32_t DB_Client_ValidateFSName(std::u16string_view name, int limit);
[[nodiscard]] uint32_t DB_Client_CheckPasswordRules(const char* password, const char* name, const char* login);
[[nodiscard]] uint32_t DB_Client_CheckPasswordRulesForCPB(const char* password, const cpb* block);

// ---- Client cache ---------------------------------------------------------------------

inline constexpr uint64_t kDB_ClientCache_Name = 1;
inline constexpr uint64_t kDB_ClientCache_AccessRights = 2;
inline constexpr uint64_t kDB_ClientCache_MailboxPollData = 4;
inline constexpr uint64_t kDB_ClientCache_CallTriggers = 8;
inline constexpr uint64_t kDB_ClientCache_ExpirationDate = 16;

[[nodiscard]] uint32_t DB_Client_GetNameByID(uint32_t who, std::string& name);
[[nodiscard]] uint32_t DB_Client_GetAllAccessRights(uint32_t who, char rights[32]);
[[nodiscard]] uint32_t DB_Client_GetMailboxPollingData(uint32_t who, DB_MailboxPollingData* data);
[[nodiscard]] uint32_t DB_Client_GetExpirationDate(uint32_t who, uint32_t* date);
// updateData: the one kind's new value, or null to read it from the database.
[[nodiscard]] uint32_t DB_Client_AddOrUpdateCacheRecord(uint32_t who, uint64_t kinds, const void* updateData);
[[nodiscard]] uint32_t DB_Client_AddOrUpdateClientNameInCache(uint32_t who, const char* name);
[[nodiscard]] uint32_t DB_Client_AddOrUpdateClientAccessRightsInCache(uint32_t who, const char* rights);
[[nodiscard]] uint32_t DB_Client_AddOrUpdateMailboxPollingDataInCache(uint32_t who, const DB_MailboxPollingData* data);
[[nodiscard]] uint32_t DB_Client_AddOrUpdateCallTriggersInCache(uint32_t who, const DB_CallTriggers* triggers);
[[nodiscard]] uint32_t DB_Client_AddOrUpdateClientExpirationDateInCache(uint32_t who, const uint32_t* date);
[[nodiscard]] uint32_t DB_Client_RetrieveClientNamePrivate(uint32_t who, std::string& name);
[[nodiscard]] uint32_t DB_Client_GetAllAccessRightsPrivate(uint32_t who, char rights[32]);
[[nodiscard]] uint32_t DB_Client_GetMailboxPollingDataPrivate(uint32_t who, DB_MailboxPollingData* data);
[[nodiscard]] uint32_t DB_Client_GetExpirationDatePrivate(uint32_t who, uint32_t* date);
[[nodiscard]] uint32_t DB_Client_SetMailboxPollingData(uint32_t who, const DB_MailboxPollingData* data);
[[nodiscard]] uint32_t DB_Client_ResetLastPollDate(uint32_t who);
[[nodiscard]] uint32_t DB_Client_ResetAllMailboxPollingDates();
[[nodiscard]] uint32_t DB_Client_ResetMBPollDateForForwardViaClients(uint32_t who);
[[nodiscard]] uint32_t DB_Client_GetCallTriggers(uint32_t who, DB_CallTriggers* triggers);
// Debug text of the client cache ("(id: name=...: access=...)", ...).
std::string DB_Client_CacheText();
// Number of entries in the client cache and the mailbox-path cache (tests, traces).
size_t DB_Client_CacheSize();
size_t DB_Client_MailboxCacheSize();

// ---- Mailbox paths --------------------------------------------------------------------

// A meta dictionary is shared: the cache and every caller that took it hold it.
using MetaDictionaryRef = std::shared_ptr<MetaDictionary>;

struct DB_Client_MailboxDetails {
    std::u16string mPath;
    uint32_t mVarDataID = 0;
};

[[nodiscard]] uint32_t DB_Client_GetMailboxLocW(uint32_t who, std::u16string& path, uint32_t& varDataID,
                                                MetaDictionaryRef* meta = nullptr);
[[nodiscard]] uint32_t DB_Client_GetMailboxLocPrivateW(uint32_t who, std::u16string& path, uint32_t& varDataID,
                                                       MetaDictionaryRef* meta = nullptr);
[[nodiscard]] uint32_t DB_Client_RetrieveMailboxDetailsPrivate(uint32_t who, DB_Client_MailboxDetails& details);
uint16_t DB_Client_GetMailboxTypePrivate(uint32_t who);
uint16_t DB_Client_GetMailboxType(uint32_t who);
void DB_Client_PurgeMailboxPathCache(uint32_t who);
[[nodiscard]] uint32_t DB_Client_DefaultMailboxPathW(std::u16string& out);
[[nodiscard]] uint32_t DB_Client_GetApplicationDefaultMailboxPathW(std::u16string& out);
[[nodiscard]] uint32_t DB_Client_IsPathUniqueW(const std::u16string& path);
[[nodiscard]] uint32_t DB_Client_IsPathUsedAsCustomMBPathW(const std::u16string& path);
[[nodiscard]] uint32_t DB_Client_IsPathUsedAsDefaultMBPathW(const std::u16string& path);
[[nodiscard]] uint32_t DB_Client_IsUniqueName(const char* name);
[[nodiscard]] uint32_t DB_Client_CheckLoginNameLength(const char* text);
[[nodiscard]] uint32_t DB_Client_CheckPasswordLength(const char* text);
bool DB_Client_MetaDataDiffers(const MetaDictionary* a, const MetaDictionary* b);
[[nodiscard]] uint32_t DB_Client_GetDefaultMailboxPathForName(const char* name, std::u16string& path);
[[nodiscard]] uint32_t DB_Client_SetDefaultMailboxLoc(cpb* block);
[[nodiscard]] uint32_t DB_Client_SetMailboxLocDefault(cpb* block, uint16_t useDefault);
[[nodiscard]] uint32_t DB_Client_SetDefaultMailboxLocation(const std::u16string& path);
[[nodiscard]] uint32_t DB_Client_MakeUniqueNumericName(std::string& out);

// ---- Change notifications and the meta-data cache -----------------------------------

struct DB_ClientMetaDataCache {
    int32_t mLoaded = 0;
    uint32_t mNumClients = 0;
    uint32_t mNumClientsWithoutGroups = 0;
    std::u16string mText;
    std::vector<uint32_t> mClientList;
    uint32_t mLastNotificationTimestamp = 0;
};
DB_ClientMetaDataCache& gDB_ClientMetaDataCache();
// The client cache's expected update-sequence value.
uint32_t& DB_Client_CacheLastNotificationTimestamp();

inline constexpr uint16_t kIncludeGroups = 1;
inline constexpr uint16_t kDontIncludeGroups = 0;

// Registers the notification procedure (once, however often it is called)
// and loads the meta-data cache.
[[nodiscard]] uint32_t DB_Client_Initialize();
[[nodiscard]] uint32_t DB_Client_Shutdown();
uint32_t DB_Client_Idle();
// Hands a contact notification to the meta-data cache and to the client
// cache. A cache that cannot take it (a reload that fails) is dropped, to be
// loaded again by its next reader, and the failure goes to the system log.
void DB_Client_NotifyProc(uint32_t source, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                          const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                          const std::vector<uint32_t>* ids);
// The time-window test; true: handle (kind may have become 0).
bool DB_Client_CheckNotificationWindow(const char* tag, uint16_t& kind, uint32_t win, uint32_t ts, uint32_t ets);
[[nodiscard]] uint32_t DB_Client_LoadMetaDataCache();
[[nodiscard]] uint32_t DB_Client_NumClientsPrivate(uint32_t* count, uint16_t includeGroups);
[[nodiscard]] uint32_t DB_Client_RemoveClientFromCaches(uint32_t who);
uint32_t DB_Client_GetCurSequenceId();
uint32_t DB_Client_UpdateSequenceId(uint32_t ignored = 0);

// ---- Client records -------------------------------------------------------------------

[[nodiscard]] uint32_t DB_Client_ValidateNewClient(cpb* block);
[[nodiscard]] uint32_t DB_Client_Add(cpb* block, uint16_t notify, bool newID);
[[nodiscard]] uint32_t DB_Client_Edit(cpb* block, uint16_t notify, uint64_t hints);
[[nodiscard]] uint32_t DB_Client_EditAccessRights(uint32_t who, const char* rights, uint16_t notify, uint64_t hints);
[[nodiscard]] uint32_t DB_Client_Delete(uint32_t who, uint16_t notify, uint64_t refcon = 0);
[[nodiscard]] uint32_t DB_Client_Mark_Deleted(uint32_t who, uint16_t notify, uint64_t hints, uint64_t refcon);
[[nodiscard]] uint32_t DB_Client_TouchClient(uint32_t who);
[[nodiscard]] uint32_t DB_Client_NumClients(uint32_t* count, uint8_t withGroups);
// Gives the block the first free "New Entry #<n>" name from start on and the
// default rights. Tries further numbers only while the name is taken, at most
// kDB_MaxNameTries times.
[[nodiscard]] uint32_t DB_Client_ClientDefaults(cpb* block, uint16_t start);
[[nodiscard]] uint32_t DB_Client_MakeUniqueName(cpb* block, uint16_t start);
inline constexpr int kDB_MaxNameTries = 10000;
[[nodiscard]] uint32_t DB_Client_SetHasSuccessfullyConnected(uint32_t who, uint8_t connected);
[[nodiscard]] uint32_t DB_Client_GetCommMethodAndConfig(uint32_t who, char method[256], char config[768]);

// ---- Finders and selections -----------------------------------------------------------

inline constexpr int16_t kDB_CLIENT_IDX_CLIENTID = 1;
inline constexpr uint16_t kCW_Key_Name = 0;
inline constexpr uint16_t kCW_Key_ID = 8;

struct DB_Client_KeySelectionEntry {
    std::string mName;
    uint32_t mClientID = 0;
    uint32_t mSortPos = 0;
};

[[nodiscard]] uint32_t DB_Client_FindClientByAuthentication(uint32_t auth, uint32_t stream, uint32_t* out);
[[nodiscard]] uint32_t DB_Client_FindClientByAuthenID(uint32_t auth, uint32_t* out);
[[nodiscard]] uint32_t DB_Client_FindClientIDByName(const char* name, uint32_t* out);
// Names are bound (never written into the statement), 25 to a statement.
[[nodiscard]] uint32_t DB_Client_FindClientIDsByName(const std::vector<std::string>& names, std::vector<uint32_t>& out);
[[nodiscard]] uint32_t DB_Client_FindClientByEmail(const char* email, cpb* out);
[[nodiscard]] uint32_t DB_Client_FindGroupByName(const char* name, cpb* out);
[[nodiscard]] uint32_t DB_Client_FindClientsMatching(std::vector<uint32_t>& out, uint16_t sortKey, int16_t direction,
                                                     uint32_t offset, uint32_t limit, const void* filters = nullptr);
[[nodiscard]] uint32_t DB_Client_FindClientsMatchingInternal(std::vector<uint32_t>& out, uint16_t sortKey,
                                                             int16_t direction, uint32_t offset, uint32_t limit,
                                                             const void* filters, SAConnection* connection);
[[nodiscard]] uint32_t DB_Client_FindNextClientByID(uint32_t after, std::vector<uint32_t>& out, const char* extraKey,
                                                    bool wrap, uint32_t limit);
[[nodiscard]] uint32_t DB_Client_FindClientsWithVarDataType(uint32_t dataType, std::vector<uint32_t>& out);
[[nodiscard]] uint32_t DB_Client_FindForwardViaUsersForClients(const std::vector<uint32_t>& ids,
                                                               std::vector<uint32_t>& out);
[[nodiscard]] uint32_t DB_Client_RetrieveKeySelectionData(uint16_t sortKey, int16_t direction,
                                                          std::vector<DB_Client_KeySelectionEntry>& out);
[[nodiscard]] uint32_t DB_Client_NewSelect(int16_t index, int16_t direction, int16_t compare, DBSelectionID& sel,
                                           cpb* out, const char* key = nullptr, bool includeDeleted = false);
[[nodiscard]] uint32_t DB_Client_NextSelect(int16_t index, int16_t direction, DBSelectionID& sel, cpb* out,
                                            const char* key = nullptr);
uint32_t DB_Client_FreeSelect(DBSelectionID& sel);
bool DB_Client_OrderKeyForSortKey(uint16_t sortKey, std::string& out);
[[nodiscard]] uint32_t DB_Client_IsUniqueLoginName(const char* login);
bool DB_Client_ContactNameLess(const std::pair<uint32_t, std::string>& a, const std::pair<uint32_t, std::string>& b);

// ---- Groups, visible contacts, variable data and meta data ---------------------------

[[nodiscard]] uint32_t DB_Client_IsGroup(uint32_t who, bool* isGroup);
bool DB_Client_CPBIsGroup(const cpb* block);
[[nodiscard]] uint32_t DB_Client_IsGroupMember(uint32_t group, uint32_t who, bool* isMember);
[[nodiscard]] uint32_t DB_Client_IsMemberOfAnyGroup(uint32_t who, bool* isMember);
[[nodiscard]] uint32_t DB_Client_GetGroupMembers(uint32_t group, std::vector<uint32_t>& members);
using DB_ContactList = std::vector<std::pair<uint32_t, std::string>>;
[[nodiscard]] uint32_t DB_Client_GetGroupMemberNames(uint32_t group, DB_ContactList& members);
[[nodiscard]] uint32_t DB_Client_SetGroupMembers(uint32_t group, const std::vector<uint32_t>& members);
[[nodiscard]] uint32_t DB_Client_SetGroupMembersByName(uint32_t group, const DB_ContactList& members);
[[nodiscard]] uint32_t DB_Client_RemoveFromGroup(uint32_t group, uint32_t who);
[[nodiscard]] uint32_t DB_Client_NumGroups(uint32_t* count);
[[nodiscard]] uint32_t DB_Client_GetVisibleContacts(uint32_t who, uint32_t listType, std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_SetVisibleContacts(uint32_t who, uint32_t listType,
                                                    const std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_GetForwardToContacts(uint32_t who, std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_SetForwardToContacts(uint32_t who, const std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_GetForwardViaUsers(uint32_t who, std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_SetForwardViaUsers(uint32_t who, const std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_GetEventFilterContacts(uint32_t who, std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_SetEventFilterContacts(uint32_t who, const std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_GetReportContacts(uint32_t who, std::vector<std::string>& names);
[[nodiscard]] uint32_t DB_Client_SetReportContacts(uint32_t who, const std::vector<std::string>& names);
// Data blocks come from malloc; the caller frees them with free().
[[nodiscard]] uint32_t DB_Client_GetVariableData(uint32_t who, uint32_t dataType, void** data, uint32_t* length);
[[nodiscard]] uint32_t DB_Client_GetVariableData(const cpb* block, uint32_t dataType, void** data, uint32_t* length);
[[nodiscard]] uint32_t DB_Client_SetVariableData(uint32_t who, uint32_t dataType, const void* data, uint32_t length);
[[nodiscard]] uint32_t DB_Client_SetVariableData(const cpb* block, uint32_t dataType, const void* data,
                                                 uint32_t length);
[[nodiscard]] uint32_t DB_Client_GetMetaData(uint32_t who, void** data, uint32_t* length);
[[nodiscard]] uint32_t DB_Client_SetMetaData(uint32_t who, const void* data, uint32_t length);

// ---- Deletion, byte counters, job tickets, profiles ----------------------------------

inline constexpr int kDB_BytesWereReceived = 0;
inline constexpr int kDB_BytesWereSent = 1;

[[nodiscard]] uint32_t DB_Client_IncrementBytesTransferred(uint32_t who, uint64_t count, int direction);
// Deleting the mailbox deletes only a folder below the default mailbox
// location, never through a symbolic link; any other path is refused.
[[nodiscard]] uint32_t DB_Client_DeleteContact(uint32_t who, bool deleteMailbox, uint32_t ignored, uint64_t source);
[[nodiscard]] uint32_t DB_Client_GetForwardSetting(const cpb* block, bool* enabled, std::string& text);
[[nodiscard]] uint32_t DB_Client_SetForwardSetting(const cpb* block, bool enabled, const std::string& text);
[[nodiscard]] uint32_t DB_Client_GetJobTicket(uint32_t who, bool* flag, std::string& text);
[[nodiscard]] uint32_t DB_Client_GetJobTicket(const cpb* block, bool* flag, std::string& text);
[[nodiscard]] uint32_t DB_Client_SetJobTicket(const cpb* block, bool flag, const std::string& text);
[[nodiscard]] uint32_t DB_Client_EmptyPPB(ppb* profile);
[[nodiscard]] uint32_t DB_Client_AddProfile(ppb* profile, uint16_t notify);
[[nodiscard]] uint32_t DB_Client_EditProfile(ppb* profile, uint16_t notify, uint64_t hints);
[[nodiscard]] uint32_t DB_Client_RetrieveProfile(ppb* profile);
[[nodiscard]] uint32_t DB_Client_DeleteProfile(uint32_t id, uint16_t notify);
[[nodiscard]] uint32_t DB_Client_ApplyDefaultProfileToCPB(uint16_t type, cpb* block);
[[nodiscard]] uint32_t DB_Client_GetDefaultProfile(uint16_t type, cpb* block);
[[nodiscard]] uint32_t DB_Client_ApplyProfileToCPB(uint32_t profileID, cpb* block);
[[nodiscard]] uint32_t DB_Client_ValidateContactForAdding(cpb* block);
bool DB_Client_HasLetterD(uint32_t who);
bool DB_Client_HasLetterC(uint32_t who);

// ---- Host and generic entries ---------------------------------------------------------

[[nodiscard]] uint32_t DB_Client_HostDefaults(cpb* block);
[[nodiscard]] uint32_t DB_Client_HostDefaults(std::vector<cpb>& records);
[[nodiscard]] uint32_t DB_Client_GenericDefaults(cpb* block);
// Finds or makes the one host entry; stale host entries are removed.
[[nodiscard]] uint32_t DB_Client_SetupHostID();
[[nodiscard]] uint32_t DB_Client_SetupGenericID();
uint32_t DB_Client_GetHostID(uint32_t* out);
uint32_t DB_Client_GetGenericID(uint32_t* out);
[[nodiscard]] uint32_t DB_Client_FindSpecialContactType(char letter, uint32_t* out);

// ---- Listings and single-contact queries ----------------------------------------------

[[nodiscard]] uint32_t DB_Client_ListAllContacts(DB_ContactList& list, bool includeGenericClient, bool includeGroups,
                                                 bool includeDeleted, bool includeListContacts);
[[nodiscard]] uint32_t DB_Client_ListAllGroups(DB_ContactList& list, bool includeDeleted);
[[nodiscard]] uint32_t DB_Client_GetFilterPopupData(DB_ContactList& list);
[[nodiscard]] uint32_t DB_Client_GetAllContactNames(std::map<uint32_t, std::string>& names);
// A length of 0 is a parameter error (kDB_ParamErr).
[[nodiscard]] uint32_t DB_Client_GetName(uint32_t who, uint16_t length, char* buffer);
[[nodiscard]] uint32_t DB_Client_GetTypeByIndex(uint32_t who, uint16_t* type);
[[nodiscard]] uint32_t DB_Client_RetrieveNewServerPasswd(uint32_t who, std::string& password, bool* flag);
[[nodiscard]] uint32_t DB_Client_IsGenericWebClientName(const cpb* block, bool* isGeneric);
const char* DB_Client_DefaultAccessRights();
uint32_t DB_Client_OnConnected(uint32_t who);
[[nodiscard]] uint32_t DB_Client_AddNewHostEntry(uint32_t authID, const std::string& hostName, uint32_t* newID);
// Position 1 is the first; position 0 is not found.
[[nodiscard]] uint32_t DB_Client_FindClientByIndex(uint32_t index, cpb* out);
[[nodiscard]] uint32_t DB_Client_FindGroupByIndex(uint32_t index, cpb* out);

// ---- Registration -----------------------------------------------------------------------

// Installs the contact store as the database layer's contact-store services.
void RegisterContactStore();
