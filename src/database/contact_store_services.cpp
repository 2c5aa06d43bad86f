/*
 * Keeps one process-wide table of contact-store functions, which starts with entries that return
 * the not-available code; registration goes through InstallServices on that same table, and
 * callers get a reference to it, not a copy.
 */
#include "database/contact_store_services.h"

#include "runtime/service_tables.h"

namespace {

uint32_t NoContactStoreStep()
{
    return kContactStoreNotAvailable;
}

uint32_t NoIds(const std::vector<std::string>&, std::vector<uint32_t>&)
{
    return kContactStoreNotAvailable;
}

constexpr ContactStoreServices kNoContactStore{NoContactStoreStep, NoContactStoreStep, NoContactStoreStep,
                                               NoContactStoreStep, NoIds};

ContactStoreServices& InstalledContactStore()
{
    // Built on the first call, so a registration made during another file's static initialisation
    // still finds a filled table.
    static ContactStoreServices services = kNoContactStore;
    return services;
}

}  // namespace

ContactStoreServices RegisterContactStoreServices(const ContactStoreServices& s)
{
    using T = ContactStoreServices;
    return InstallServices(InstalledContactStore(), s, kNoContactStore, &T::DB_Client_Initialize,
                           &T::DB_Client_Shutdown, &T::DB_Client_SetupHostID, &T::DB_Client_ResetAllMailboxPollingDates,
                           &T::DB_Client_FindClientIDsByName);
}

const ContactStoreServices& GetContactStoreServices()
{
    return InstalledContactStore();
}
