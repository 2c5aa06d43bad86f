// A microsecond stopwatch for statistics, throttling and timing traces.
// Not shared between threads.
#pragma once

#include <cstdint>

// The difference as an unsigned number in double; `minimum` when smaller.
double ElapsedToDouble(uint64_t difference, double minimum);

class Stopwatch {
public:
    using Clock = uint64_t (*)();  // microseconds, never going back

    // `clock` replaces MicrosecondCounter (tests).
    explicit Stopwatch(bool enabled = true, Clock clock = nullptr);

    void Start();
    // Ends the current run (at least 1 microsecond) and returns the
    // accumulated microseconds.
    double Stop();
    // Clears the sum and sets enabled; a running stopwatch starts again now.
    void Reset(bool enabled);
    void Mark();
    // Microseconds since the mark (at least 1) while running; else 0.
    double SinceMark();
    // Stops a running stopwatch; the accumulated time in seconds (0 when
    // disabled).
    double Seconds();

    bool IsEnabled() const { return mEnabled; }
    bool IsRunning() const { return mRunning; }
    double Accumulated() const { return mAccumulated; }

private:
    uint64_t Now() const;

    uint64_t mStart = 0;
    uint64_t mMark = 0;
    double mAccumulated = 0.0;
    bool mEnabled;
    bool mRunning = false;
    Clock mClock;
};
