/*
 * Keeps one process-wide table of contact store calls in which no slot is ever null: a slot
 * without a registered function answers kContactStoreNotAvailable.
 */
#include "runtime/contact_store_services.h"

namespace {

uint32_t NoStep()
{
    return kContactStoreNotAvailable;
}

uint32_t NoIds(const std::vector<std::string>&, std::vector<uint32_t>&)
{
    return kContactStoreNotAvailable;
}

constexpr ContactStoreServices kUnavailable{NoStep, NoStep, NoStep, NoStep, NoIds};

// Built on first use, so a registration during static initialisation already finds the table
// filled.
ContactStoreServices& Installed()
{
    static ContactStoreServices services = kUnavailable;
    return services;
}

// A null entry brings the fallback back; it does not keep the function registered earlier.
template <typename Fn>
void Take(Fn& slot, Fn given, Fn fallback)
{
    slot = given ? given : fallback;
}

}  // namespace

ContactStoreServices RegisterContactStoreServices(const ContactStoreServices& s)
{
    // Copied before the slots change, so registering the result again restores the earlier table.
    const ContactStoreServices previous = Installed();
    ContactStoreServices& t = Installed();
    Take(t.DB_Client_Initialize, s.DB_Client_Initialize, kUnavailable.DB_Client_Initialize);
    Take(t.DB_Client_Shutdown, s.DB_Client_Shutdown, kUnavailable.DB_Client_Shutdown);
    Take(t.DB_Client_SetupHostID, s.DB_Client_SetupHostID, kUnavailable.DB_Client_SetupHostID);
    Take(t.DB_Client_ResetAllMailboxPollingDates, s.DB_Client_ResetAllMailboxPollingDates,
         kUnavailable.DB_Client_ResetAllMailboxPollingDates);
    Take(t.DB_Client_FindClientIDsByName, s.DB_Client_FindClientIDsByName, kUnavailable.DB_Client_FindClientIDsByName);
    return previous;
}

// Refers to the live table, so later registrations show through it.
const ContactStoreServices& GetContactStoreServices()
{
    return Installed();
}
