/*
 * Builds the shared texts on first use and owns the ready event through a single slot, which
 * InitStartupObjects fills and CloseAssistantReadyEvent empties.
 */
#include "runtime/startup_objects.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace {

std::unique_ptr<plat::NamedEvent>& ReadyEventSlot()
{
    static std::unique_ptr<plat::NamedEvent> event;
    return event;
}

}  // namespace

BWLRString& gAssistantStatusTexts(AssistantStatusText which)
{
    static std::array<BWLRString, 4> texts{BWLRString(9, 100), BWLRString(9, 102), BWLRString(9, 103),
                                           BWLRString(9, 104)};
    // The enum value is the array position: kStatusReceivingList is 1 and picks resource 102. A
    // value outside the array makes at() throw.
    return texts.at(static_cast<size_t>(which));
}

BWLRString& gContactStoreTexts(int16_t index)
{
    static std::mutex lock;
    static std::map<int16_t, std::unique_ptr<BWLRString>> texts;
    std::lock_guard<std::mutex> guard(lock);
    // Entries are not removed, so a returned reference stays valid after the lock is released.
    auto& slot = texts[index];
    if (!slot) slot = std::make_unique<BWLRString>(1, index);
    return *slot;
}

BWLRString& gChecksumWarningText()
{
    static BWLRString text(5, 24);
    return text;
}

plat::NamedEvent* gAssistantReadyEvent()
{
    return ReadyEventSlot().get();
}

void CloseAssistantReadyEvent()
{
    ReadyEventSlot().reset();
}

void InitStartupObjects()
{
    if (!ReadyEventSlot()) ReadyEventSlot() = plat::NamedEvent::Create(kAssistantReadyEventName);
}
