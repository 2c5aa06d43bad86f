/*
 * Exercises a mutex that processes share by name, keeping two things apart: it exists while some
 * handle is open, and it is owned by one thread until released as often as entered, or until the
 * owning process dies. Create reports through its last argument whether the name was there before.
 * MutexHolder supplies the second process; its report has to be read before the parent uses the
 * name, or the two would race to create it.
 */
#include "platform/win32/named_mutex.h"

#include "platform/win32/plat_error.h"
#include "support/forked_child.h"
#include "support/hang_limit.h"
#include "support/program_dirs.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using plat::NamedMutex;

namespace {

class NamedMutexTest : public ::testing::Test {
protected:
    ScopedProgramDirs dirs;
};

// A child process that creates the mutex owned, reports whether it existed
// ('n' new, 'e' existed, 'f' failed), then waits to be killed.
class MutexHolder {
public:
    explicit MutexHolder(const char* name)
        : child_([name](int, int toParent) {
              bool existed = false;
              auto mutex = NamedMutex::Create(name, true, &existed);
              // A failed creation is tested first, because the flag means something only when
              // there is a mutex.
              const char c = !mutex ? 'f' : existed ? 'e' : 'n';
              (void)!::write(toParent, &c, 1);
              ::pause();  // hold the mutex until killed
          })
    {
    }
    // The child writes a single byte and then pauses, so this can be called once per holder.
    char Report() { return child_.Receive(); }
    void Kill() { child_.Kill(); }

private:
    ForkedChild child_;
};

TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpenAndOnlyTheCreatorOwnsIt)
{
    // Starts as the opposite of the expected answer, so the check shows that Create wrote it.
    bool existed = true;
    auto first = NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);

    auto second = NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
    // Both handles are used by the same thread and the wait still fails: the re-entry shown in the
    // next test works through one handle, not across two.
    EXPECT_FALSE(second->Wait(0)) << "asking to own an existing mutex does not take it";

    ASSERT_TRUE(first->Release());
    EXPECT_TRUE(second->Wait(0));
    ASSERT_TRUE(second->Release());

    first.reset();
    second.reset();
    auto again = NamedMutex::Create("BWL_VDASSISTANT61", false, &existed);
    ASSERT_TRUE(again);
    EXPECT_FALSE(existed) << "once every handle is closed the mutex is gone";
}

TEST_F(NamedMutexTest, OwnershipBelongsToOneThreadAndIsRecursive)
{
    auto mutex = NamedMutex::Create("shared", false);
    ASSERT_TRUE(mutex);
    ASSERT_TRUE(mutex->Wait(0));
    ASSERT_TRUE(mutex->Wait(0)) << "the owner enters again";

    // Both start true, so the false results below must come from the thread.
    std::atomic<bool> otherReleased{true}, otherGot{true};
    std::thread([&] {
        otherReleased = mutex->Release();
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_OWNER);
        otherGot = mutex->Wait(50);
    }).join();
    EXPECT_FALSE(otherReleased);
    EXPECT_FALSE(otherGot);

    ASSERT_TRUE(mutex->Release());
    std::thread([&] { otherGot = mutex->Wait(50); }).join();
    EXPECT_FALSE(otherGot) << "one Release of two Waits keeps it owned";

    // Shows only that the waiter has started, perhaps not yet blocked. Either order passes: it is
    // woken by the second Release or finds the mutex free.
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        otherGot = mutex->Wait(NamedMutex::kInfinite);
        if (otherGot) (void)mutex->Release();
    });
    while (!waiting)
        std::this_thread::yield();
    ASSERT_TRUE(mutex->Release());
    waiter.join();
    EXPECT_TRUE(otherGot);
    // Two Waits were matched by two Releases, so this thread has nothing left to give up.
    EXPECT_FALSE(mutex->Release()) << "released twice";
}

TEST_F(NamedMutexTest, AnotherProcessSeesTheHolderAndAKilledHolderFreesIt)
{
    MutexHolder holder("BWL_VDASSISTANT61");
    ASSERT_EQ(holder.Report(), 'n');

    bool existed = false;
    auto mutex = NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(mutex->Wait(30));

    holder.Kill();
    EXPECT_TRUE(mutex->Wait(testlimits::kHangLimitMs)) << "the dead holder's ownership ends with it";
    ASSERT_TRUE(mutex->Release());
    // The parent's handle alone would keep the name in existence, and the next holder would then
    // report 'e' instead of 'n'.
    mutex.reset();

    MutexHolder next("BWL_VDASSISTANT61");
    EXPECT_EQ(next.Report(), 'n') << "nothing of the killed holder is left";
}

TEST_F(NamedMutexTest, RefusesNamesThatAreNotPlain)
{
    for (const char* name : {"", ".hidden", "a/b", "../up", "sp ace"}) {
        EXPECT_FALSE(NamedMutex::Create(name, false)) << name;
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME) << name;
    }
}

}  // namespace
