// What the database layer calls of the contact store.
//
// The contact store sits above the database layer, which starts and stops it
// and asks it for contact ids while it converts old lists. The database layer
// therefore calls through a table of function pointers that the contact store
// registers at start-up (RegisterContactStoreServices). Until then every
// entry answers kContactStoreNotAvailable and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The result of every service while no contact store is registered (the
// database layer's code for an unexpected failure).
constexpr uint32_t kContactStoreNotAvailable = 0x00010025;

// Every function returns 0 or an error code.
struct ContactStoreServices {
    // Start of the store: registers its change-notification procedure once and
    // loads the contact counts.
    uint32_t (*DB_Client_Initialize)();
    // End of the store: removes the procedure and empties the caches.
    uint32_t (*DB_Client_Shutdown)();
    // Finds or makes the host entry (the program's own identity).
    uint32_t (*DB_Client_SetupHostID)();
    // Resets every mailbox polling date and drops them from the cache.
    uint32_t (*DB_Client_ResetAllMailboxPollingDates)();
    // Appends to ids the ids of the live contacts named in names.
    uint32_t (*DB_Client_FindClientIDsByName)(const std::vector<std::string>& names, std::vector<uint32_t>& ids);
};

// Installs the contact store's services (every null entry keeps answering
// kContactStoreNotAvailable) and returns the table installed before, so that
// a test can put it back. Call at start-up, before other threads run.
ContactStoreServices RegisterContactStoreServices(const ContactStoreServices& services);

// The services in force; never null entries.
const ContactStoreServices& GetContactStoreServices();
