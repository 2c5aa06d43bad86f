// Another program holding an engine's database locked, as a user's sqlite3
// session can: the sqlite3 command takes the write lock (BEGIN EXCLUSIVE)
// and keeps it until Release() (or the object's end), or for `seconds` from
// its start when they are given.
//
//   DatabaseLock lock(dataDir + "/Databases/sqlite/VdDatabase");
//   ASSERT_TRUE(lock.Held());
//   ... every write of the engine finds the database busy ...
//   lock.Release();
//
// The constructor returns once the lock is held (Held() says whether it
// came); it waits for a write of the engine under way to end first. The
// engine's readers are not held up (the database is in write-ahead-log mode).
// The command's input is not inherited by programs the test starts later, so
// that the command ends when it is released.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/hang_limit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

class DatabaseLock {
public:
    explicit DatabaseLock(const std::string& database, int seconds = 0)
    {
        static std::atomic<int> sCount{0};
        mMarker = (std::filesystem::temp_directory_path() /
                   ("vd-dblock-" + std::to_string(::getpid()) + "-" + std::to_string(++sCount)))
                      .string();
        std::filesystem::remove(mMarker);
        mPipe = ::popen(("sqlite3 '" + database + "' >/dev/null 2>&1").c_str(), "we");
        EXPECT_NE(mPipe, nullptr);
        if (!mPipe) return;
        // Without the lock (a writer of the engine kept it past the time-out)
        // sqlite3 ends and the marker never comes.
        std::fprintf(mPipe, ".bail on\n.timeout %u\nBEGIN EXCLUSIVE;\n.shell touch '%s'\n", testlimits::kHangLimitMs,
                     mMarker.c_str());
        if (seconds > 0) std::fprintf(mPipe, ".shell sleep %d\nCOMMIT;\n", seconds);
        std::fflush(mPipe);
        mHeld = testlimits::WaitUntil([this] { return std::filesystem::exists(mMarker); });
        EXPECT_TRUE(mHeld) << "the sqlite3 command did not take the lock";
    }
    // Gives the lock up (at once, or when its seconds are over) and waits
    // until the command has ended.
    ~DatabaseLock() { Release(); }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    bool Held() const { return mHeld; }

    void Release()
    {
        if (!mPipe) return;
        std::fputs("COMMIT;\n", mPipe);
        (void)::pclose(mPipe);
        mPipe = nullptr;
        mHeld = false;
        std::error_code ec;
        std::filesystem::remove(mMarker, ec);
    }

private:
    FILE* mPipe = nullptr;
    std::string mMarker;
    bool mHeld = false;
};
