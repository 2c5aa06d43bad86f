// The time limits that end a connection whose peer stopped: the write
// time-out (a write that is due waits at most this long for the transport to
// take it: 60 s, after which the session layer ends the connection with
// 0x5000D, and a tool that cannot finish a write answers kCPITimedOut) and
// the receive inactivity time-out (nothing at all arrived for this long:
// 300 s, then 0x5000F).
//
// In builds with the test settings (cmake -DVD_TEST_SETTINGS=ON, as
// scripts/test.sh builds) the environment variables
// VONDREL_TEST_WRITE_TIMEOUT and VONDREL_TEST_INACTIVITY_TIMEOUT shorten them:
// whole seconds from 1 up to the standard limit, so that a test of a stalled
// peer ends in seconds. Anything else there (empty, not a number, 0, longer
// than the standard) keeps the standard limit. Other builds never read them.
//
// Both are read once, on first use, and hold for the whole process. Any thread.
#pragma once

#include <cstdint>

inline constexpr uint32_t kWriteTimeoutSeconds = 60;
inline constexpr uint32_t kReceiveInactivitySeconds = 300;

// The write time-out in seconds.
uint32_t ConnectionWriteTimeoutSeconds();
// The receive inactivity time-out in seconds.
uint32_t ConnectionInactivitySeconds();
