/*
 * Holds the current application object as one atomic pointer, which is stored and loaded but never
 * deleted here.
 */
#include "assistant/main_window.h"

#include <atomic>

namespace {
std::atomic<AssistantApplicationEvents*> gApplication{nullptr};
}

void SetAssistantApplication(AssistantApplicationEvents* application)
{
    gApplication.store(application);
}

AssistantApplicationEvents* CurrentAssistantApplication()
{
    return gApplication.load();
}
