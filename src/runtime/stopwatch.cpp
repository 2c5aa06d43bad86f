/*
 * Adds up the time of separate runs in microseconds, reading the clock only while enabled.
 */
#include "runtime/stopwatch.h"

#include "runtime/time_dates.h"

double ElapsedToDouble(uint64_t difference, double minimum)
{
    const double elapsed = static_cast<double>(difference);
    return elapsed < minimum ? minimum : elapsed;
}

Stopwatch::Stopwatch(bool enabled, Clock clock) : mEnabled(enabled), mClock(clock) {}

uint64_t Stopwatch::Now() const
{
    return mClock ? mClock() : MicrosecondCounter();
}

void Stopwatch::Start()
{
    if (mEnabled && !mRunning) {
        mStart = Now();
        mMark = mStart;
    }
    // Set even when disabled, so that a later Reset(true) finds a running stopwatch and starts
    // timing.
    mRunning = true;
}

double Stopwatch::Stop()
{
    if (mEnabled && mRunning) {
        mAccumulated += ElapsedToDouble(Now() - mStart, 1.0);
        mRunning = false;
    }
    return mAccumulated;
}

void Stopwatch::Reset(bool enabled)
{
    // Remembered first, because Start takes no new start time while mRunning is still set.
    const bool wasRunning = mRunning;
    mEnabled = enabled;
    mAccumulated = 0.0;
    mRunning = false;
    if (wasRunning) Start();
}

void Stopwatch::Mark()
{
    if (mEnabled && mRunning) mMark = Now();
}

double Stopwatch::SinceMark()
{
    if (!mEnabled || !mRunning) return 0.0;
    return ElapsedToDouble(Now() - mMark, 1.0);
}

double Stopwatch::Seconds()
{
    if (!mEnabled) return 0.0;
    // Ends the run, so timing goes on only after another Start.
    Stop();
    return mAccumulated / 1'000'000.0;
}
