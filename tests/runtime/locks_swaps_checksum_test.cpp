/*
 * Covers four small independent helpers: a lock that its owner may take again, byte swaps, a
 * rotating 16-bit checksum and a stopwatch. Swaps and checksum are compared with fixed values, and
 * the checksum also with a Python version of its rule. Most stopwatch tests pass in a fake clock
 * that reads one global counter; the fixture resets it before each test, and the test moves it
 * forward by hand, so expected times are exact.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/python.h"
#include "runtime/byte_swap.h"
#include "runtime/checksum.h"
#include "runtime/critical_section.h"
#include "runtime/stopwatch.h"

namespace {

TEST(CriticalSectionLockTest, GuardsDataAcrossThreadsAndReenters)
{
    struct Guarded {
        CriticalSection lock;
        long value = 0;
        void Add()
        {
            CriticalSectionLock hold(&lock);
            // The same thread takes the lock a second time; a lock that cannot be re-entered would
            // hang here. Both holds end when Add returns.
            CriticalSectionLock again(&lock);
            ++value;
        }
    } guarded;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                guarded.Add();
        });
    for (auto& t : threads)
        t.join();
    // 4 threads of 5000 additions each. Reading without the lock is fine here, as the joins come
    // first.
    EXPECT_EQ(guarded.value, 20000);
    CriticalSectionLock none(static_cast<CriticalSection*>(nullptr));
    EXPECT_FALSE(none.IsHeld());
}

TEST(ByteSwaps, ValuesAndInPlace)
{
    static_assert(SwapBytes16Value(0x1234) == 0x3412);
    static_assert(SwapBytes32Value(0x12345678u) == 0x78563412u);
    static_assert(SwapBytes64Value(0x0102030405060708ull) == 0x0807060504030201ull);
    // Swaps are unconditional and undo themselves.
    EXPECT_EQ(SwapBytes32Value(SwapBytes32Value(0xDEADBEEFu)), 0xDEADBEEFu);

    unsigned char buffer[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The three swaps cover bytes 1-2, 3-6 and 7-14 of the buffer. Bytes 0 and 15 lie outside and
    // show a swap that reaches too far.
    SwapBytes16(buffer + 1);  // unaligned
    SwapBytes32(buffer + 3);
    SwapBytes64(buffer + 7);
    const unsigned char expected[16] = {0, 2, 1, 6, 5, 4, 3, 14, 13, 12, 11, 10, 9, 8, 7, 15};
    EXPECT_EQ(std::string(buffer, buffer + 16), std::string(expected, expected + 16));
}

TEST(ByteSwaps, ArraysLeaveTrailingBytes)
{
    struct Case {
        bool wide;  // 32-bit words
        // Counts bytes, not words: 5 bytes swap as two 16-bit words and leave the fifth alone, and
        // 6 bytes hold only one 32-bit word.
        uint32_t count;
        std::string before, after;
    };
    const Case cases[] = {
        {false, 5, "abcdef", "badcef"}, {false, 4, "abcd", "badc"},        {false, 1, "ab", "ab"},
        {false, 0, "ab", "ab"},         {true, 6, "abcdefgh", "dcbaefgh"}, {true, 8, "abcdefgh", "dcbahgfe"},
        {true, 3, "abcd", "abcd"},
    };
    for (const Case& c : cases) {
        std::string text = c.before;
        if (c.wide)
            SwapBytes32Array(text.data(), c.count);
        else
            SwapBytes16Array(text.data(), c.count);
        EXPECT_EQ(text, c.after) << c.before << " " << c.count;
    }
}

TEST(Checksum, KnownValues)
{
    // Each step adds a byte and rotates left by one: 0x61 gives 0xC2, adding 0x62 gives 0x124 and
    // then 0x248, adding 0x63 gives 0x2AB and then 0x556.
    EXPECT_EQ(RotatingChecksum16("abc", 3), 0x0556);
    const unsigned char ff = 0xFF;
    EXPECT_EQ(RotatingChecksum16(&ff, 1), 0x01FE);
    EXPECT_EQ(RotatingChecksum16("abc", 0), 0);
    EXPECT_EQ(RotatingChecksum16("abc", -4), 0);
    EXPECT_EQ(RotatingChecksum16(nullptr, 0), 0);
}

// Random buffers against a Python rendering of the same rule.
TEST(Checksum, MatchesPython)
{
    // The fixed seed produces the same buffers on every run, so a mismatch can be repeated.
    std::mt19937 random(16);
    std::vector<std::string> buffers;
    std::string script =
        "def ck(b):\n    s = 0\n    for x in b:\n        s = (s + x) & 0xFFFF\n"
        "        s = ((s << 1) | (s >> 15)) & 0xFFFF\n    return s\n";
    for (int i = 0; i < 50; ++i) {
        std::string b(random() % 3000, '\0');
        for (char& c : b)
            c = static_cast<char>(random());
        buffers.push_back(b);
        script += "print(ck(bytes.fromhex('";
        // Unsigned, since a negative char would be widened and printed as ffffff80, which the
        // three-byte buffer would cut to ff.
        for (unsigned char c : b) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            script += hex;
        }
        script += "')))\n";
    }
    // One Python run handles all 50 buffers and prints a line for each; the count is asserted
    // before the lines are indexed.
    const auto expected = testref::Lines(testref::RunPython(script));
    ASSERT_EQ(expected.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(std::to_string(RotatingChecksum16(buffers[i].data(), static_cast<int32_t>(buffers[i].size()))),
                  expected[i]);
}

uint64_t gFakeNow = 0;
uint64_t FakeClock()
{
    return gFakeNow;
}

class StopwatchTest : public ::testing::Test {
protected:
    void SetUp() override { gFakeNow = 1000; }
};

TEST_F(StopwatchTest, RunsAccumulateWithOneMicrosecondMinimum)
{
    Stopwatch watch(true, FakeClock);
    watch.Start();
    EXPECT_EQ(watch.Stop(), 1.0) << "start and stop in the same microsecond count 1";
    watch.Start();
    gFakeNow += 250;
    // The first run counted as 1 although no time passed, and 250 is added to it.
    EXPECT_EQ(watch.Stop(), 251.0);
    EXPECT_FALSE(watch.IsRunning());
    gFakeNow += 1000;
    EXPECT_EQ(watch.Stop(), 251.0) << "stop without start changes nothing";
    EXPECT_DOUBLE_EQ(watch.Seconds(), 251e-6);
}

TEST_F(StopwatchTest, MarksAndSinceMark)
{
    Stopwatch watch(true, FakeClock);
    EXPECT_EQ(watch.SinceMark(), 0.0);
    watch.Start();
    gFakeNow += 40;
    EXPECT_EQ(watch.SinceMark(), 40.0);
    watch.Mark();
    // No time has passed since the mark, so the minimum of 1 applies here as well.
    EXPECT_EQ(watch.SinceMark(), 1.0);
    gFakeNow += 7;
    EXPECT_EQ(watch.SinceMark(), 7.0);
    watch.Start();  // already running: the start stays
    gFakeNow += 3;
    // Counted from the first start at 1000 to 1050; neither the mark nor the second start affects
    // the total.
    EXPECT_EQ(watch.Stop(), 50.0);
}

TEST_F(StopwatchTest, ResetWhileRunningRestartsFromNow)
{
    Stopwatch watch(true, FakeClock);
    watch.Start();
    gFakeNow += 100;
    EXPECT_EQ(watch.Stop(), 100.0);
    watch.Start();
    gFakeNow += 100;
    // Drops the stored 100 and also the unfinished 100, then counts from 1200, so the stop at 1230
    // gives 30. On a stopped watch, as further below, Reset clears the total but does not start
    // it.
    watch.Reset(true);
    EXPECT_TRUE(watch.IsRunning());
    EXPECT_EQ(watch.Accumulated(), 0.0);
    gFakeNow += 30;
    EXPECT_EQ(watch.Stop(), 30.0);
    watch.Reset(true);
    EXPECT_FALSE(watch.IsRunning());
    EXPECT_EQ(watch.Accumulated(), 0.0);
}

TEST_F(StopwatchTest, DisabledTakesNoTimesUntilEnabledByReset)
{
    Stopwatch watch(false, FakeClock);
    watch.Start();
    EXPECT_TRUE(watch.IsRunning());
    gFakeNow += 500;
    // A disabled watch keeps its running state through Stop; otherwise the Reset below would not
    // begin timing, and the last Stop could not return 20.
    EXPECT_EQ(watch.Stop(), 0.0);
    EXPECT_EQ(watch.SinceMark(), 0.0);
    EXPECT_EQ(watch.Seconds(), 0.0);
    watch.Reset(true);  // was running: timing starts here
    gFakeNow += 20;
    EXPECT_EQ(watch.Stop(), 20.0);
}

TEST_F(StopwatchTest, SecondsStopsARunningWatch)
{
    Stopwatch watch(true, FakeClock);
    watch.Start();
    gFakeNow += 2'500'000;
    // Seconds ends the current run itself, so the later million microseconds are not counted.
    EXPECT_DOUBLE_EQ(watch.Seconds(), 2.5);
    EXPECT_FALSE(watch.IsRunning());
    gFakeNow += 1'000'000;
    EXPECT_DOUBLE_EQ(watch.Seconds(), 2.5);
}

TEST(StopwatchReal, MeasuresWithTheMicrosecondCounter)
{
    Stopwatch watch;
    watch.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only a lower bound: sleep_for may take longer than asked, depending on load.
    EXPECT_GE(watch.Stop(), 5000.0);
}

TEST(ElapsedToDoubleTest, MinimumApplies)
{
    EXPECT_EQ(ElapsedToDouble(0, 1.0), 1.0);
    EXPECT_EQ(ElapsedToDouble(5, 1.0), 5.0);
    // 2^64 - 1 does not fit a double exactly, so both sides round to 2^64. A conversion through a
    // signed type would give -1.
    EXPECT_EQ(ElapsedToDouble(~0ull, 0.0), 18446744073709551615.0);
}

}  // namespace
