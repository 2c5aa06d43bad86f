/*
 * Checks the operation queue and the operations that pass through it. The queue tests push small
 * recording operations, drain them with RunQueuedOperations and compare the order of runs with the
 * number of deletions; one of them pushes from several threads at once. The handler tests replace
 * the registered handlers with lambdas that store their arguments in gSeen. They build an
 * operation, change the data it was built from and then execute it, so gSeen shows what the
 * operation had kept. The recording vectors have no lock, so operations must run on the test's own
 * thread.
 */
#include "assistant/operation_queue.h"

#include "database/db_core.h"
#include "records/file_records.h"
#include "session/session_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Records its runs (thread, sequence) and its deletion.
class TestOp : public VDOperation {
public:
    // Keeps a reference to ran, which must outlive the operation. The deletion counter is
    // optional.
    TestOp(std::vector<std::pair<int, int>>& ran, int thread, int sequence, std::atomic<int>* deleted = nullptr)
        : mRan(ran), mThread(thread), mSequence(sequence), mDeleted(deleted)
    {
    }
    ~TestOp() override
    {
        // Counts operations that never ran as well, which is how the tests tell deleting from
        // running.
        if (mDeleted) ++*mDeleted;
    }
    void Execute(int32_t) override { mRan.emplace_back(mThread, mSequence); }

private:
    std::vector<std::pair<int, int>>& mRan;
    int mThread, mSequence;
    std::atomic<int>* mDeleted;
};

TEST(OperationQueue, RunsInOrderIncludingWhatIsPushedWhileDraining)
{
    VDOperationQueue queue;
    std::vector<std::pair<int, int>> ran;
    EXPECT_EQ(RunQueuedOperations(queue), 0u) << "an empty queue";

    class Pusher : public VDOperation {
    public:
        Pusher(VDOperationQueue& q, std::vector<std::pair<int, int>>& r) : q(q), r(r) {}
        void Execute(int32_t) override
        {
            r.emplace_back(0, 1);
            // Pushes from inside a running drain, so the drain must not hold a lock that Push
            // needs. The new operation lands behind number 2, which already waits, and still runs
            // in the same drain.
            q.Push(std::make_unique<TestOp>(r, 0, 3));
        }
        VDOperationQueue& q;
        std::vector<std::pair<int, int>>& r;
    };
    EXPECT_TRUE(queue.Push(std::make_unique<Pusher>(queue, ran)));
    EXPECT_TRUE(queue.Push(std::make_unique<TestOp>(ran, 0, 2)));
    // A null operation is refused and does not raise the count checked next.
    EXPECT_FALSE(queue.Push(nullptr));
    EXPECT_EQ(queue.GetCount(), 2);
    EXPECT_EQ(RunQueuedOperations(queue), 3u);
    EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(queue.GetCount(), 0);
    // Three operations ran, but no more than two waited at once: the pusher had left the queue
    // before it added the third.
    EXPECT_EQ(queue.GetHighWater(), 2) << "the highest count stays after the queue empties";
    EXPECT_EQ(queue.GetTotal(), 0u);
}

TEST(OperationQueue, RemoveUnlinksAnywhereAndClearDeletesWithoutRunning)
{
    VDOperationQueue queue;
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> deleted{0};
    // Plain pointers for naming operations to Remove; the queue owns them.
    std::vector<VDOperation*> ops;
    for (int i = 0; i < 5; ++i) {
        auto op = std::make_unique<TestOp>(ran, 0, i, &deleted);
        ops.push_back(op.get());
        queue.Push(std::move(op));
    }
    for (int i : {2, 0, 4}) {  // middle, head, tail
        // Remove takes the pointer by reference and sets it to null, here a local copy. The entry
        // in ops still holds the old address and must not be used again.
        VDOperation* op = ops[i];
        queue.Remove(op);
        EXPECT_EQ(op, nullptr);
    }
    VDOperation* none = nullptr;
    queue.Remove(none);
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(queue.GetCount(), 2);
    // Operations 1 and 3 are left. Pop hands over ownership of 1, so resetting the pointer deletes
    // it.
    std::unique_ptr<VDOperation> first = queue.Pop();
    first->Execute(0);
    first.reset();
    // The old head and tail are gone, so this push shows that the remaining links still hold.
    queue.Push(std::make_unique<TestOp>(ran, 0, 9, &deleted));
    queue.Clear();
    EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{0, 1}}));
    // Three removed, one popped and two cleared (3 and 9) make six.
    EXPECT_EQ(deleted, 6) << "cleared operations are deleted, not run";
    EXPECT_EQ(queue.Pop(), nullptr);
}

// Several posting threads, the main thread draining meanwhile: every
// operation runs once, each thread's in its order, and ids grow with
// construction whatever the thread.
TEST(OperationQueue, OperationsFromManyThreadsRunOnceEachInOrder)
{
    VDOperationQueue queue;
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::pair<int, int>> ran;
    // Sized before the threads start, so each thread appends to a list of its own and needs no
    // lock. They only pass ran on by reference; it is written when operations run.
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto op = std::make_unique<TestOp>(ran, t, i);
                // The id is read before the move, after which op is null.
                ids[t].push_back(op->Id());
                queue.Push(std::move(op));
            }
            ++done;
        });
    while (done < kThreads)
        RunQueuedOperations(queue);
    for (auto& p : posters)
        p.join();
    // The last thread may push after the loop's final drain has found the queue empty, so what is
    // left is run once all have been joined.
    RunQueuedOperations(queue);

    ASSERT_EQ(ran.size(), size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    // Threads may interleave freely, but each one's sequence must rise by one from 0, with no gap
    // or repeat.
    for (const auto& [thread, sequence] : ran)
        ASSERT_EQ(sequence, next[thread]++) << "thread " << thread;
    std::vector<uint64_t> all;
    for (const auto& list : ids) {
        for (size_t i = 1; i < list.size(); ++i)
            ASSERT_LT(list[i - 1], list[i]);
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no id given twice";
    // How far the queue fills depends on timing, so only the limits are certain: at least 1, at
    // most 12000.
    EXPECT_LE(queue.GetHighWater(), kThreads * kEach);
    EXPECT_GE(queue.GetHighWater(), 1);
}

// One record serves all four handlers, so contact also holds the file count of a progress call.
// The -1 values differ from anything the tests expect, so a handler that was not called shows.
struct Seen {
    int32_t kind = -1;
    SessionObject* session = nullptr;
    uint32_t contact = 0;
    void* panel = nullptr;
    int32_t progressCode = -1;
    uint64_t connection = 0;
    std::string text;
    uint64_t refcon = 0;
    notify_data record{};
    std::vector<uint32_t> ids;
};
// Global because the handler lambdas capture nothing.
Seen gSeen;

class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSeen = Seen{};
        // Registering returns the previous handlers, which TearDown puts back.
        mSaved = RegisterVDOperationHandlers(
            {[](int32_t kind, SessionObject* session, uint32_t contact) {
                 gSeen.kind = kind;
                 gSeen.session = session;
                 gSeen.contact = contact;
             },
             [](int32_t, int32_t code, const char* text, const ProgressInfo* info, uint64_t connection) {
                 gSeen.progressCode = code;
                 gSeen.text = text;
                 gSeen.connection = connection;
                 gSeen.contact = info ? info->fileCount : 0;
             },
             [](uint32_t, uint16_t, uint16_t, uint32_t, uint64_t refcon, const std::vector<uint32_t>*,
                const std::vector<uint32_t>*, uint64_t, const std::vector<uint32_t>* ids) {
                 gSeen.refcon = refcon;
                 // The refcon is an address, so the record is copied while the handler runs and
                 // its owner still exists.
                 if (refcon) std::memcpy(&gSeen.record, reinterpret_cast<const void*>(refcon), sizeof gSeen.record);
                 if (ids) gSeen.ids = *ids;
             },
             [](void* panel) { gSeen.panel = panel; }});
    }
    void TearDown() override { RegisterVDOperationHandlers(mSaved); }
    VDOperationHandlers mSaved{};
};

TEST_F(HandlersTest, ASessionEventKeepsTheStatusTextOfItsMoment)
{
    SessionObject session;
    session.mStatusText.SetCString("Connecting to the server");
    // The text is copied on construction, so the next change to the session does not reach it. The
    // session itself is kept as a pointer.
    SessionNotifyOp op(kSESSION_STATUS_CHANGE, &session, 42);
    session.mStatusText.SetCString("Transferring");
    EXPECT_EQ(op.StatusText().ToStdString(), "Connecting to the server");
    EXPECT_NE(op.DumpText().find("Type=kSESSION_STATUS_CHANGE, client=42, msg=Connecting to the server"),
              std::string::npos)
        << op.DumpText();
    op.Execute(0);
    EXPECT_EQ(gSeen.kind, kSESSION_STATUS_CHANGE);
    EXPECT_EQ(gSeen.session, &session);
    EXPECT_EQ(gSeen.contact, 42u);

    int panel = 0;
    DisconnectOp(&panel).Execute(0);
    EXPECT_EQ(gSeen.panel, &panel);

    ProgressInfo info{};
    info.fileCount = 5;
    ProgressNotification progress(0, 2, "file.txt", &info, uint64_t(0x1234));
    progress.Execute(0);
    EXPECT_EQ(gSeen.progressCode, 2);
    EXPECT_EQ(gSeen.text, "file.txt");
    EXPECT_EQ(gSeen.connection, 0x1234u);
    EXPECT_EQ(gSeen.contact, 5u);
}

TEST_F(HandlersTest, AFilesNotificationKeepsItsOwnCopyOfTheChangeRecord)
{
    const std::vector<uint32_t> ids{7, 9};
    std::unique_ptr<DBNotification> op;
    {
        notify_data record{};
        record.new_status = 200;
        record.old_status = 100;
        record.client_id = 3;
        op = std::make_unique<DBNotification>(0, kDB_FILES_NOTIFY, 2, 7, reinterpret_cast<uint64_t>(&record), nullptr,
                                              nullptr, FILES_STATUS_CHANGED | FILE_NOTIFY_REFCON, &ids);
        // An operation that kept only the address would now show 999, and after this block would
        // read a dead record.
        record.new_status = 999;  // the record lives only during the notification
    }
    op->Execute(0);
    EXPECT_NE(gSeen.refcon, 0u);
    EXPECT_EQ(gSeen.record.new_status, 200);
    EXPECT_EQ(gSeen.record.client_id, 3u);
    EXPECT_EQ(gSeen.ids, ids);
    EXPECT_TRUE(op->ContainsID(9));
    EXPECT_FALSE(op->ContainsID(8));
    op->SetRangeStart(5);
    op->SetRangeEnd(20);
    EXPECT_TRUE(op->ContainsID(8)) << "as a range";
    // With both ends included, 5 to 20 is 20 - 5 + 1 = 16 ids, and the list {7, 9} no longer
    // decides.
    EXPECT_EQ(op->IDCount(), 16u);
    const std::string dump = op->DumpText();
    // The range flag was not passed to the constructor; setting the range added it.
    EXPECT_NE(dump.find("FILES_STATUS_CHANGED ID_LIST_IS_RANGE FILE_NOTIFY_REFCON"), std::string::npos) << dump;

    // Any other notification passes no refcon.
    DBNotification other(0, kDB_CLIENT_NOTIFY, 2, 1, 0xDEAD, nullptr, nullptr, 0, nullptr);
    // 0xDEAD is no real address. Had it been passed on, the handler would have tried to copy a
    // record from there.
    other.Execute(0);
    EXPECT_EQ(gSeen.refcon, 0u);
}

}  // namespace
