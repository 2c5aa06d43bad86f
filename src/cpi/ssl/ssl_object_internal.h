// Helpers shared by the sources of the TLS object.
#pragma once

#include <cstdint>

namespace ssl_internal {

// Gives other engine threads the baton for a millisecond; a thread outside
// the cooperative regime has no one to give way to and only pauses briefly.
void YieldOneMillisecond();

// Throws the code when it is not 0.
void ThrowIfShortError(int16_t code);

}  // namespace ssl_internal
