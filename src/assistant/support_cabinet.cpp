/*
 * Exposes a linked-in cabinet as a byte range and registers it as a program resource through a
 * once flag.
 */
#include "assistant/support_cabinet.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "filesystem/resource_cabinet.h"

// Made at build time by make_support_cabinet.cmake.
namespace vd_resources {
// Declared without a bound, so the length has to come from the separate size constant.
extern const std::uint8_t kAssistantDataCab[];
extern const std::size_t kAssistantDataCabSize;
}  // namespace vd_resources

plat::ResourceBytes AssistantDataCabinet()
{
    return {vd_resources::kAssistantDataCab, vd_resources::kAssistantDataCabSize};
}

void RegisterAssistantResources()
{
    static std::once_flag once;
    std::call_once(once,
                   [] { plat::RegisterResource(kCabinetResourceType, kAssistantDataCabName, AssistantDataCabinet()); });
}
