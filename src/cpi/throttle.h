// The bandwidth throttle of one NetStream: caps the bytes sent and received
// per period, each direction on its own.
//
// With a direction throttled, the bytes that may have moved by a moment are
// bytes per slice x (completed slices + 1) - the bytes counted so far: each
// slice's budget becomes available at the slice's start, unused budget
// carries over, bytes that went over are paid back from later slices. Time is
// 64-bit microseconds without a ceiling, and a throttled direction gets at
// least one byte per slice, so a long-running throttled stream never stalls.
//
// The stream's send and receive threads ask before moving bytes (kinds 0 and
// 2) and report what they moved; the stream's Idle asks whether a thread that
// had to stop may go on (kinds 1 and 3). Every operation holds the throttle's
// lock; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "cpi/cpi.h"

class NetStreamThrottle {
public:
    // Microseconds on a monotonic counter.
    using Clock = std::function<uint64_t()>;

    enum Kind : int { kSendAsk = 0, kSendWake = 1, kReceiveAsk = 2, kReceiveWake = 3 };

    // What an ask found, kept by the thread for the report that follows.
    struct AskState {
        bool throttled = false;
        bool limited = false;
    };

    // A throttle that lets everything through; `clock` defaults to the
    // process's microsecond counter.
    explicit NetStreamThrottle(Clock clock = {});

    // Installs new caps (see ThrottleSettings); always 0.
    CPIErr SetThrottleRateInfo(const ThrottleSettings& settings);
    // Fills `report`; with a direction throttled, first the use of each
    // throttled cap in percent over `intervalMicros`. Always 0.
    CPIErr GetThrottleRateInfo(ThrottleReport& report, double intervalMicros);

    // Cuts `amount` to what may move now; true when the answer is below what
    // was asked. Kinds 0 and 2 fill `state` (may be null for 1 and 3).
    bool Ask(Kind kind, AskState* state, uint64_t& amount);
    // Counts `moved` bytes for kinds 0 (send) and 2 (receive) when the ask
    // found the direction throttled and it still is.
    void Report(Kind kind, const AskState& state, uint64_t moved);

    // Whether any direction is throttled (a cheap test for the I/O threads).
    bool Enabled() const;

private:
    uint64_t Now() const;
    bool Allowance(bool send, bool setStarted, uint64_t& amount);

    Clock mClock;
    mutable std::mutex mLock;
    ThrottleReport mState;
    bool mBusy = false;
};
