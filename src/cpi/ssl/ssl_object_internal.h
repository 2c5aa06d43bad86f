// Helpers shared by the sources of the TLS object.
#pragma once

#include <cstdint>

namespace ssl_internal {

// Gives other engine threads the baton for a millisecond; a thread outside
// the cooperative regime has no one to give way to and only pauses briefly.
void YieldOneMillisecond();

}  // namespace ssl_internal
