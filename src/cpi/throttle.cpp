/*
 * Turns the caps into a byte budget that grows slice by slice, and answers how much of a request
 * fits into it now. SetThrottleRateInfo works out the size and length of a slice once; Ask passes
 * throttled requests to Allowance, which sets those against the clock and the bytes counted. Only
 * Report adds to the counts, so a granted amount uses up no budget until its sender or receiver
 * reports it with the state that Ask filled.
 */
#include "cpi/throttle.h"

#include <algorithm>

#include "runtime/security_folder_services.h"
#include "runtime/time_dates.h"

namespace {

// Marks the throttle busy for the length of an operation (the lock is held).
class BusyMark {
public:
    // Declared after the lock guard, so the mark is cleared before the lock is released.
    explicit BusyMark(bool& busy) : mBusy(busy) { mBusy = true; }
    ~BusyMark() { mBusy = false; }

private:
    bool& mBusy;
};

// Rounds down, so 1000 bytes over 3 slices give 333 each; a slice count below 1 is taken as 1.
uint64_t SliceBytes(uint64_t perPeriod, int16_t slices)
{
    uint64_t bytes = perPeriod / static_cast<uint64_t>(std::max<int16_t>(slices, 1));
    return std::max<uint64_t>(bytes, 1);  // a throttled direction always moves
}

int16_t Percent(uint64_t count, double interval, uint64_t perPeriod)
{
    if (perPeriod == 0 || interval <= 0) return 0;
    double perSecond = static_cast<double>(count) * 1'000'000.0 / interval;
    return static_cast<int16_t>(RoundToNearest(100.0 * perSecond / static_cast<double>(perPeriod)));
}

}  // namespace

NetStreamThrottle::NetStreamThrottle(Clock clock) : mClock(std::move(clock)) {}

uint64_t NetStreamThrottle::Now() const
{
    return mClock ? mClock() : MicrosecondCounter();
}

bool NetStreamThrottle::Enabled() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mState.settings.sendThrottled || mState.settings.receiveThrottled;
}

CPIErr NetStreamThrottle::SetThrottleRateInfo(const ThrottleSettings& s)
{
    std::lock_guard<std::mutex> hold(mLock);
    BusyMark busy(mBusy);
    bool enabled = s.sendThrottled || s.receiveThrottled;
    bool continuing = s.continueSend || s.continueReceive;
    // Only an enabled, continuing change skips this reset.
    if (!enabled || !continuing) {
        mState.settings = ThrottleSettings{};
        mState.derived = ThrottleDerived{};
    }
    if (!enabled) return 0;
    if (continuing) {
        ThrottleCounters& c = mState.counters;
        // The counts are unsigned: taking off at most what is there stops at 0 instead of
        // wrapping, so 300 counted less an offset of 500 leaves 0.
        c.bytesSent -= std::min(c.bytesSent, s.sendCountOffset);
        c.bytesReceived -= std::min(c.bytesReceived, s.receiveCountOffset);
    }
    mState.settings = s;
    if (continuing) mState.derived = ThrottleDerived{};
    ThrottleDerived& d = mState.derived;
    d.sendBytesPerSlice = SliceBytes(s.sendBytesPerPeriod, s.sendSlices);
    d.receiveBytesPerSlice = SliceBytes(s.receiveBytesPerPeriod, s.receiveSlices);
    d.sendSliceLength = s.period / std::max<int16_t>(s.sendSlices, 1);
    d.receiveSliceLength = s.period / std::max<int16_t>(s.receiveSlices, 1);
    return 0;
}

CPIErr NetStreamThrottle::GetThrottleRateInfo(ThrottleReport& report, double intervalMicros)
{
    std::lock_guard<std::mutex> hold(mLock);
    BusyMark busy(mBusy);
    const ThrottleSettings& s = mState.settings;
    if (s.sendThrottled || s.receiveThrottled) {
        mState.derived.interval = intervalMicros;
        // The result stays in the held state, and a direction without a cap keeps its previous
        // figure.
        if (s.sendThrottled)
            mState.derived.sendPercent = Percent(mState.counters.bytesSent, intervalMicros, s.sendBytesPerPeriod);
        if (s.receiveThrottled)
            mState.derived.receivePercent =
                Percent(mState.counters.bytesReceived, intervalMicros, s.receiveBytesPerPeriod);
    }
    report = mState;
    return 0;
}

// The caller holds the lock. With 1000 bytes per slice, slices of 250000 microseconds and 600000
// elapsed, the budget is 3 x 1000; with 2500 counted, a request for 800 is cut to 500 and the
// answer is true.
bool NetStreamThrottle::Allowance(bool send, bool setStarted, uint64_t& amount)
{
    const ThrottleSettings& s = mState.settings;
    ThrottleDerived& d = mState.derived;
    double start = s.startTime;
    double now = static_cast<double>(Now());
    // A start time still ahead counts as no time elapsed, which keeps the conversion to an
    // unsigned slice number valid.
    double elapsed = std::max(0.0, now - start);
    double sliceLength = send ? d.sendSliceLength : d.receiveSliceLength;
    uint64_t slices = 1;
    // A slice length of 0 would divide by zero; the budget then stays at one slice.
    if (sliceLength > 0) slices += static_cast<uint64_t>(elapsed / sliceLength);

    bool& started = send ? d.sendStarted : d.receiveStarted;
    double delay = send ? s.sendStartDelay : s.receiveStartDelay;
    uint64_t answer = 0;
    // Once an ask has got past the start delay, the delay is not tested again until the derived
    // values are reset. A wake query passes the test without setting the mark.
    if (started || elapsed >= delay) {
        if (setStarted) started = true;
        uint64_t perSlice = send ? d.sendBytesPerSlice : d.receiveBytesPerSlice;
        uint64_t count = send ? mState.counters.bytesSent : mState.counters.bytesReceived;
        // Budget so far; saturates rather than wraps on absurd settings.
        uint64_t budget = slices > UINT64_MAX / std::max<uint64_t>(perSlice, 1) ? UINT64_MAX : perSlice * slices;
        if (budget > count) answer = std::min(budget - count, amount);
    }
    bool less = answer < amount;
    if (setStarted) (send ? mState.counters.sendLimited : mState.counters.receiveLimited) = less;
    amount = answer;
    return less;
}

bool NetStreamThrottle::Ask(Kind kind, AskState* state, uint64_t& amount)
{
    std::lock_guard<std::mutex> hold(mLock);
    BusyMark busy(mBusy);
    bool send = kind == kSendAsk || kind == kSendWake;
    bool throttled = send ? mState.settings.sendThrottled : mState.settings.receiveThrottled;
    // A wake query leaves the stored limited flag and the started mark as they are, so checking on
    // a stopped thread changes nothing for the next ask.
    if (kind == kSendWake || kind == kReceiveWake) {
        if (!throttled) return false;
        return Allowance(send, false, amount);
    }
    bool& storedLimited = send ? mState.counters.sendLimited : mState.counters.receiveLimited;
    AskState result;
    result.throttled = throttled;
    bool less = false;
    // An ask for nothing says nothing new about the cap, so the earlier limited answer is kept; an
    // unthrottled ask for some bytes clears it.
    if (amount == 0) {
        result.limited = storedLimited;
    } else if (throttled) {
        less = Allowance(send, true, amount);
        result.limited = less;
    }
    storedLimited = result.limited;
    if (state) *state = result;
    return less;
}

void NetStreamThrottle::Report(Kind kind, const AskState& state, uint64_t moved)
{
    if (!state.throttled || moved == 0) return;
    std::lock_guard<std::mutex> hold(mLock);
    BusyMark busy(mBusy);
    // The cap may have been lifted between the ask and this report, so the current setting is
    // tested as well.
    if (kind == kSendAsk && mState.settings.sendThrottled) mState.counters.bytesSent += moved;
    if (kind == kReceiveAsk && mState.settings.receiveThrottled) mState.counters.bytesReceived += moved;
}
