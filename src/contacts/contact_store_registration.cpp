// The contact store as the database layer reaches it.
#include "contacts/contact_store.h"
#include "database/contact_store_services.h"

// Fills a local table with five forwarding lambdas and hands it over in one call; nothing in the
// contact store runs until one of them is invoked.
void RegisterContactStore()
{
    ContactStoreServices services{};
    services.DB_Client_Initialize = [] { return DB_Client_Initialize(); };
    services.DB_Client_Shutdown = [] { return DB_Client_Shutdown(); };
    services.DB_Client_SetupHostID = [] { return DB_Client_SetupHostID(); };
    services.DB_Client_ResetAllMailboxPollingDates = [] { return DB_Client_ResetAllMailboxPollingDates(); };
    // Both vectors are taken by reference, so the finder writes its results into the vector passed
    // in, not a copy.
    services.DB_Client_FindClientIDsByName = [](const std::vector<std::string>& names, std::vector<uint32_t>& ids) {
        return DB_Client_FindClientIDsByName(names, ids);
    };
    (void)RegisterContactStoreServices(services);
}
