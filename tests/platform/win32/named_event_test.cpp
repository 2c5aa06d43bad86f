/*
 * Exercises an event that processes share by name: who can open it, whose set counts, and what a
 * reset or the death of a setter does to it. The other process is mostly an EventChild, driven by
 * one-byte commands that are each answered by one byte, so the parent knows a step is complete
 * before it looks at its own handle. The child's first byte reports the creation and has to be
 * taken with Ack before the first Command.
 */
#include "platform/win32/named_event.h"

#include "support/forked_child.h"
#include "support/hang_limit.h"
#include "support/program_dirs.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using plat::NamedEvent;

namespace {

class NamedEventTest : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body forks a child and destroyed after the
    // body's handles are gone.
    ScopedProgramDirs dirs;
};

// A child process that creates the event, reports, then obeys one-byte
// commands: 's' sets the event, 'r' resets it; it then waits to be killed.
class EventChild {
public:
    explicit EventChild(const char* name)
        : child_([name](int fromParent, int toParent) {
              auto event = NamedEvent::Create(name);
              char c = event ? 'k' : 'f';
              (void)!::write(toParent, &c, 1);
              // Commands may follow only a first 'k', since after 'f' there is no event to act on.
              // The loop ends when the command pipe closes.
              while (::read(fromParent, &c, 1) == 1) {
                  bool ok = c == 's' ? event->Set() : event->Reset();
                  c = ok ? 'k' : 'f';
                  (void)!::write(toParent, &c, 1);
              }
          })
    {
    }
    bool Ack() { return child_.Receive() == 'k'; }
    // Waiting for the answer means the child's Set or Reset has returned by the time this does. If
    // sending fails there is no answer to wait for, so Ack is skipped.
    bool Command(char c) { return child_.Send(c) && Ack(); }
    void Kill() { child_.Kill(); }

private:
    ForkedChild child_;
};

TEST_F(NamedEventTest, SecondProcessSeesSetAndKilledSetter)
{
    EventChild child("BWL_ASSISTANT_READY");
    ASSERT_TRUE(child.Ack());

    auto event = NamedEvent::Open("BWL_ASSISTANT_READY");
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event->IsSet());
    EXPECT_FALSE(event->Wait(20));

    ASSERT_TRUE(child.Command('s'));
    EXPECT_TRUE(event->IsSet());
    EXPECT_TRUE(event->Wait(0));

    ASSERT_TRUE(child.Command('r'));
    EXPECT_FALSE(event->IsSet());
    // Set once more so that the child dies while its set is in force; after the reset alone, the
    // checks below would hold without the kill.
    ASSERT_TRUE(child.Command('s'));
    EXPECT_TRUE(event->IsSet());

    child.Kill();
    EXPECT_FALSE(event->IsSet()) << "a set left by a killed process does not count";
    EXPECT_FALSE(event->Wait(20));
}

TEST_F(NamedEventTest, AResetEndsTheClaimsOfEarlierSetters)
{
    EventChild first("BWL_RESET_CLAIMS");
    ASSERT_TRUE(first.Ack());
    EventChild second("BWL_RESET_CLAIMS");
    ASSERT_TRUE(second.Ack());
    EventChild third("BWL_RESET_CLAIMS");
    ASSERT_TRUE(third.Ack());
    auto event = NamedEvent::Open("BWL_RESET_CLAIMS");
    ASSERT_NE(event, nullptr);

    ASSERT_TRUE(first.Command('s'));
    // The reset comes from a process that did not set the event, and still ends the first one's
    // claim.
    ASSERT_TRUE(second.Command('r'));
    EXPECT_FALSE(event->IsSet());
    ASSERT_TRUE(third.Command('s'));
    EXPECT_TRUE(event->IsSet());
    // The first setter is still alive here, so a claim of its that had outlasted the reset would
    // keep the event set.
    third.Kill();
    EXPECT_FALSE(event->IsSet()) << "the first setter's claim ended with the reset";

    // The first setter sets again: its claim counts once more.
    ASSERT_TRUE(first.Command('s'));
    EXPECT_TRUE(event->IsSet());
}

TEST_F(NamedEventTest, CreatingAnExistingEventKeepsItsState)
{
    EventChild child("Ready");
    ASSERT_TRUE(child.Ack());
    ASSERT_TRUE(child.Command('s'));

    auto again = NamedEvent::Create("Ready");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsSet()) << "a second start must not reset the first one's event";
}

TEST_F(NamedEventTest, OpenNeedsALiveHolder)
{
    EXPECT_EQ(NamedEvent::Open("Nobody"), nullptr);
    {
        auto held = NamedEvent::Create("Nobody");
        ASSERT_NE(held, nullptr);
        // The handle opened here is a temporary and closes at once, which leaves the created one
        // as the last holder when the block ends.
        EXPECT_NE(NamedEvent::Open("Nobody"), nullptr);
    }
    EXPECT_EQ(NamedEvent::Open("Nobody"), nullptr);
}

TEST_F(NamedEventTest, WaitWakesWhenAnotherProcessSets)
{
    auto event = NamedEvent::Create("Wake");
    ASSERT_NE(event, nullptr);
    // Keeps the child alive until the parent has looked, because a set does not outlast its
    // process. The child closes its copy of the write end; otherwise its read would not end when
    // the parent closes the other.
    int looked[2];
    ASSERT_EQ(::pipe(looked), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(looked[1]);
        auto mine = NamedEvent::Open("Wake");
        ::usleep(100 * 1000);
        (void)mine->Set();  // the parent's wait tells whether it worked
        char end;
        (void)::read(looked[0], &end, 1);  // alive until the parent has looked
        ::_exit(0);
    }
    ::close(looked[0]);
    // The child sleeps 100 ms before it sets, so the parent is normally blocked in this wait
    // already and has to be woken.
    EXPECT_TRUE(event->Wait(testlimits::kHangLimitMs));
    ::close(looked[1]);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(NamedEventTest, RefusesNamesThatAreNotPlain)
{
    for (const char* name : {"", "../escape", "a/b", ".hidden", "with space"})
        EXPECT_EQ(NamedEvent::Create(name), nullptr) << name;
}

TEST_F(NamedEventTest, OwnSetIsSeenByAnotherHandleInTheSameProcess)
{
    auto a = NamedEvent::Create("Same");
    auto b = NamedEvent::Open("Same");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Set());
    EXPECT_TRUE(b->IsSet());
    ASSERT_TRUE(b->Reset());
    EXPECT_FALSE(a->IsSet());
}

}  // namespace
