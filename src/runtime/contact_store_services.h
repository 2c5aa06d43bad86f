// What the runtime and the database layer call of the contact store. The
// contact store implements these; the layers below only declare them, so tests
// of those layers link a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The contact store's meta-data cache. Its one instance exists before the
// program's entry and is empty until DB_Client_Initialize loads it.
class DB_ClientMetaDataCache;
DB_ClientMetaDataCache& gDB_ClientMetaDataCache();

// Start of the contact store: registers DB_Client_NotifyProc and loads the
// meta-data cache. 0, or the error code.
uint32_t DB_Client_Initialize();

// End of the contact store: removes DB_Client_NotifyProc and purges the
// caches. 0, or the error code.
uint32_t DB_Client_Shutdown();

// Makes sure the host entry (the program's own identity) exists and is valid.
uint32_t DB_Client_SetupHostID();

// Resets every mailbox polling date and drops them from the cache.
uint32_t DB_Client_ResetAllMailboxPollingDates();

// The contact store's change-notification procedure (the nine values of a
// change notification, in their usual order). Ignores every category but
// contacts; never passes a failure on.
void DB_Client_NotifyProc(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                          const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                          const std::vector<uint32_t>* ids);

// Appends to `ids` the ids of the contacts named in `names` (names that match
// no contact add nothing). 0, or a database error code.
uint32_t DB_Client_FindClientIDsByName(const std::vector<std::string>& names, std::vector<uint32_t>& ids);
