// The notifications to the browser side with a clock of the test's own and a
// recording sender: the keys of each code, "FileSent" batches, coalesced
// progress and the last event of a client.
#include "assistant/browser_notifications.h"

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Time in microseconds that the tests move by hand, shared by every test that passes FakeClock. It
// starts at one second and is not set back between tests or scenarios, so only the distance
// between two moments means anything.
std::atomic<uint64_t> gNowUs{1'000'000};
uint64_t FakeClock()
{
    return gNowUs.load();
}
// Moves the fake time forward only; 250 ms adds 250,000 to the microsecond counter.
void AdvanceMs(uint64_t ms)
{
    gNowUs += ms * 1000;
}

// One notification as it reached the sender: the cookie, the code and a short
// form of its own keys ("files_ul" as the joined file paths).
struct Heard {
    int32_t cookie;
    std::string code;
    std::string detail;
    // The defaulted comparison lets whole lists of events be checked with one EXPECT_EQ, so a
    // missing, extra or reordered event fails as surely as a wrong value.
    bool operator==(const Heard&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Heard& h)
{
    return out << h.cookie << " " << h.code << " [" << h.detail << "]";
}

// Takes the place of the real sender and keeps each message twice: parsed into a Heard, and as raw
// text. Its sender captures this object's address, so a Recorder has to outlive the
// BrowserNotifications it serves; the tests declare it first for that reason.
class Recorder {
public:
    BrowserNotifications::Sender Sender()
    {
        // The sender may be called from several threads at once. Parsing works on local data, and
        // the lock is taken just for the two appends. Text that is not valid JSON fails the test
        // and leaves the function before anything is recorded.
        return [this](const BrowserClient& client, const std::string& text) {
            json_object* message = json_tokener_parse(text.c_str());
            ASSERT_NE(message, nullptr) << text;
            Heard heard{client.Cookie(), json_object_get_string(json_object_object_get(message, "code")), ""};
            // The three branches tell codes apart by the key they carry. A message with none of
            // these keys, such as "Error" or "ConnectionClosed", is recorded with an empty detail.
            if (json_object* files = json_object_object_get(message, "files_ul")) {
                for (size_t i = 0; i < json_object_array_length(files); ++i) {
                    if (i) heard.detail += ",";
                    // Joins the paths with commas, so a batch of b and c becomes "b,c". The thread
                    // test splits on the same comma, so the file names used there must not contain
                    // one.
                    heard.detail +=
                        json_object_get_string(json_object_object_get(json_object_array_get_idx(files, i), "file_path"));
                }
            } else if (json_object* name = json_object_object_get(message, "file_name")) {
                heard.detail = json_object_get_string(name);
            } else if (json_object* progress = json_object_object_get(message, "data_progress")) {
                heard.detail = json_object_get_string(progress);
            }
            // Frees the whole parsed tree. The pointers got from it above are borrowed and need no
            // release of their own, and the Heard already holds copies of the strings.
            json_object_put(message);
            std::lock_guard<std::mutex> guard(mLock);
            mHeard.push_back(heard);
            mTexts.push_back(text);
        };
    }
    std::vector<Heard> Take()
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Hands over the events and leaves the list empty, so each call answers just what came
        // since the previous one. The raw texts stay.
        return std::exchange(mHeard, {});
    }
    // Answers a copy of every text since the recorder was made. Take does not clear this list, so
    // callers look at its last entry or compare its size.
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mTexts;
    }

private:
    std::mutex mLock;
    std::vector<Heard> mHeard;
    std::vector<std::string> mTexts;
};

// Only the path differs between test files, since a Heard keeps nothing else of a "FileSent"
// entry.
NotificationValues File(const char* path)
{
    return NotificationValues::File(path, "", 10.0);
}
// The numbers are fixed because a Heard keeps only the text of a progress event.
NotificationValues Progress(const char* text)
{
    return NotificationValues::Progress(1, 2, text, 50);
}

// The keys of each code, in order, with their JSON types, as the page reads them.
TEST(BrowserNotificationsTest, EveryCodeCarriesItsOwnKeysInOrder)
{
    Recorder recorder;
    BrowserNotifications events(recorder.Sender(), FakeClock);
    BrowserClient client(7);
    // Every field is filled in for every code, so a key that belongs to another code would show up
    // as an extra one. The accented letter and the quotation marks check that the text survives
    // JSON escaping.
    NotificationValues all = NotificationValues::Progress(2, 5, "2 KB of 9 KB", 22);
    all.text = "t\u00e9xt";
    all.filePath = "/home/u/a \"b\".txt";
    all.relativePath = "a \"b\".txt";
    all.size = 1024.0;
    const struct {
        const char* code;
        std::vector<std::pair<std::string, json_type>> ownKeys;
    } cases[] = {
        {"ConnectionOpened", {}},
        {"ConnectionCompleted", {}},
        {"ConnectionFailed", {}},
        {"ConnectionCanceled", {}},
        {"AssistantQuitting", {}},
        {"FileNameUpdated", {{"file_name", json_type_string}}},
        {"ProgressUpdated",
         {{"current_file", json_type_int},
          {"total_files", json_type_int},
          {"data_progress", json_type_string},
          {"progress_bar", json_type_int}}},
        {"Error", {{"text", json_type_string}}},
        {"warning", {{"text", json_type_string}}},
        {"FileReceived", {{"file_name", json_type_string}}},
        {"FileSent", {{"files_ul", json_type_array}}},
        {"ConnectionClosed", {}},
    };
    for (const auto& c : cases) {
        // Raised at once, even for the progress codes, so the message has reached the recorder
        // when the call returns and the last text is this case's. "FileSent" goes straight out
        // too, because it is the client's first.
        events.RaiseEvent(&client, BrowserNotifications::kAtOnce, c.code, all);
        const std::vector<std::string> texts = recorder.Texts();
        ASSERT_FALSE(texts.empty()) << c.code;
        json_object* message = json_tokener_parse(texts.back().c_str());
        ASSERT_NE(message, nullptr);
        std::vector<std::pair<std::string, json_type>> keys;
        // json-c walks an object's keys in the order they were parsed, and the keys go into a
        // vector, so the comparison below checks order as well as names and types.
        json_object_object_foreach(message, key, value) keys.emplace_back(key, json_object_get_type(value));
        std::vector<std::pair<std::string, json_type>> expected = {
            {"version", json_type_string}, {"type", json_type_string}, {"code", json_type_string}};
        expected.insert(expected.end(), c.ownKeys.begin(), c.ownKeys.end());
        EXPECT_EQ(keys, expected) << c.code;
        EXPECT_STREQ(json_object_get_string(json_object_object_get(message, "version")), "8.2.0x431");
        EXPECT_STREQ(json_object_get_string(json_object_object_get(message, "type")), "Notification");
        EXPECT_STREQ(json_object_get_string(json_object_object_get(message, "code")), c.code);
        if (json_object* files = json_object_object_get(message, "files_ul")) {
            ASSERT_EQ(json_object_array_length(files), 1u);
            json_object* entry = json_object_array_get_idx(files, 0);
            EXPECT_STREQ(json_object_get_string(json_object_object_get(entry, "file_path")), all.filePath.c_str());
            EXPECT_STREQ(json_object_get_string(json_object_object_get(entry, "relative_path")),
                         all.relativePath.c_str());
            // json-c reads a number without a fraction or exponent as an integer, so the size has
            // to be written as 1024.0 and not 1024 to pass.
            EXPECT_EQ(json_object_get_type(json_object_object_get(entry, "size")), json_type_double);
            EXPECT_EQ(json_object_get_double(json_object_object_get(entry, "size")), 1024.0);
        }
        if (json_object* text = json_object_object_get(message, "text")) {
            EXPECT_STREQ(json_object_get_string(text), "t\u00e9xt");
        }
        if (json_object* n = json_object_object_get(message, "progress_bar")) {
            EXPECT_EQ(json_object_get_int(n), 22);
        }
        json_object_put(message);
    }
    BrowserNotifications quiet(recorder.Sender(), FakeClock);
    const size_t before = recorder.Texts().size();
    // The recorder still holds the texts of the loop above, so silence is shown by an unchanged
    // count and not by an empty list.
    quiet.RaiseEvent(nullptr, BrowserNotifications::kAtOnce, "Error", all);
    EXPECT_EQ(recorder.Texts().size(), before) << "no client, no event";
}

// The batching and coalescing scenarios, step by step: after each step's
// wait and event, what the sender heard.
TEST(BrowserNotificationsTest, FileSentBatchesAndProgressFollowTheClock)
{
    // The underscore in Progress_ keeps the enumerator from hiding the helper function Progress,
    // which the switch below calls.
    enum Kind { FileSent, FileSentLower, Name, Progress_, Closed, Flush, End, Forget };
    struct Step {
        // Time that passes before the event is raised, counted from the previous step and not from
        // the start of the scenario.
        uint64_t waitMs;
        int cookie;
        Kind kind;
        const char* value;
        std::vector<Heard> heard;
    };
    // In the first scenario a goes out at 0 ms and opens a batch; b at 200 ms and c at 450 ms wait
    // in it; d at 1650 ms finds the second over and takes both along as "b,c,d". Nothing sends a
    // batch by time alone: it takes another file or the client's end.
    const struct {
        const char* name;
        // The flush period runs from the previous flush, even an empty one, which is why some
        // scenarios open with a Flush that sends nothing. After one at 0 ms, progress raised at
        // 110 ms is held at 210 ms and sent at 260 ms. With no earlier flush, the first one sends
        // right away. Where two ends are raised for one call, the first is kept:
        // "ConnectionCompleted" is heard and the later "ConnectionFailed" is not.
        std::vector<Step> steps;
    } scenarios[] = {
        {"three files in half a second, a fourth 1.2 s after the second, then the end",
         {{0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {200, 1, FileSent, "b", {}},
          {250, 1, FileSent, "c", {}},
          {1200, 1, FileSent, "d", {{1, "FileSent", "b,c,d"}}},
          {10, 1, Closed, "", {{1, "ConnectionClosed", ""}}}}},
        {"two files, then the end within the second",
         {{0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {300, 1, FileSent, "b", {}},
          {200, 1, Closed, "", {{1, "FileSent", "b"}, {1, "ConnectionClosed", ""}}}}},
        {"one file, then the end: its empty batch goes too",
         {{0, 1, FileSent, "a", {{1, "FileSent", "a"}}}, {10, 1, Closed, "", {{1, "ConnectionClosed", ""}}}}},
        {"the code in other letters is the same code",
         {{0, 1, FileSentLower, "a", {{1, "filesent", "a"}}},
          {100, 1, FileSentLower, "b", {}},
          {1000, 1, FileSentLower, "c", {{1, "filesent", "b,c"}}}}},
        {"batches are per client, and a quiet period opens a new one",
         {{0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {10, 2, FileSent, "x", {{2, "FileSent", "x"}}},
          {10, 1, FileSent, "b", {}},
          {1000, 2, FileSent, "y", {{2, "FileSent", "y"}}},
          {5000, 2, FileSent, "z", {{2, "FileSent", "z"}}}}},
        {"a name, then progress within 250 ms: only the progress",
         {{0, 1, Flush, "", {}},
          {10, 1, Name, "a.txt", {}},
          {100, 1, Progress_, "1 KB", {}},
          {100, 1, Flush, "", {}},
          {50, 1, Flush, "", {{1, "ProgressUpdated", "1 KB"}}},
          {10, 1, Name, "b.txt", {}},
          {10, 1, Flush, "", {}},
          {250, 1, Flush, "", {{1, "FileNameUpdated", "b.txt"}}}}},
        {"two clients with pending progress: one flush sends both",
         {{0, 1, Progress_, "one", {}},
          {0, 2, Progress_, "two", {}},
          {0, 1, Flush, "", {{1, "ProgressUpdated", "one"}, {2, "ProgressUpdated", "two"}}}}},
        {"the end sends the pending progress and the gathered files before it",
         {{0, 1, Flush, "", {}},
          {0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {10, 1, FileSent, "b", {}},
          {10, 1, Progress_, "last", {}},
          {10, 2, Progress_, "other", {}},
          {10, 1, Closed, "", {{1, "ProgressUpdated", "last"}, {1, "FileSent", "b"}, {1, "ConnectionClosed", ""}}},
          {300, 1, Flush, "", {{2, "ProgressUpdated", "other"}}}}},
        {"the call's end waits for its ConnectionClosed, after everything of the call",
         {{0, 1, Flush, "", {}},
          {0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {10, 1, FileSent, "b", {}},
          {0, 1, End, "ConnectionCompleted", {}},
          {10, 1, Progress_, "last", {}},
          {10, 1, FileSent, "c", {}},
          {0, 1, End, "ConnectionFailed", {}},
          {300, 1, Flush, "", {{1, "ProgressUpdated", "last"}}},
          {10, 1, Closed, "",
           {{1, "FileSent", "b,c"}, {1, "ConnectionCompleted", ""}, {1, "ConnectionClosed", ""}}}}},
        {"a client that goes without ConnectionClosed leaves nothing behind and hears nothing more",
         {{0, 1, FileSent, "a", {{1, "FileSent", "a"}}},
          {10, 1, FileSent, "b", {}},
          {0, 1, End, "ConnectionCanceled", {}},
          {0, 1, Forget, "", {}},
          {10, 1, Closed, "", {{1, "ConnectionClosed", ""}}}}},
    };
    for (const auto& scenario : scenarios) {
        // New objects for each scenario, so no open batch or flush time carries over, although the
        // clock runs on.
        Recorder recorder;
        BrowserNotifications events(recorder.Sender(), FakeClock);
        // Client 0 takes part in no step; it is there so that a step's cookie can serve directly
        // as the index.
        BrowserClient clients[] = {BrowserClient(0), BrowserClient(1), BrowserClient(2)};
        int index = 0;
        for (const Step& step : scenario.steps) {
            AdvanceMs(step.waitMs);
            BrowserClient* client = &clients[step.cookie];
            switch (step.kind) {
            case FileSent: events.RaiseEvent(client, 0, "FileSent", File(step.value)); break;
            case FileSentLower: events.RaiseEvent(client, 0, "filesent", File(step.value)); break;
            case Name: events.RaiseEvent(client, 1, "FileNameUpdated", NotificationValues::Text(step.value)); break;
            case Progress_: events.RaiseEvent(client, 1, "ProgressUpdated", Progress(step.value)); break;
            case Closed: events.RaiseEvent(client, 0, "ConnectionClosed"); break;
            // A flush is not tied to the step's client: it sends what is pending for all of them.
            case Flush: events.FlushCoalescedEvents(); break;
            case End: events.RaiseEvent(client, BrowserNotifications::kAtEnd, step.value); break;
            case Forget: events.Forget(client); break;
            }
            EXPECT_EQ(recorder.Take(), step.heard) << scenario.name << ", step " << index;
            // Both ways a client can go must drop all three kinds of kept state: pending progress,
            // the file batch and the held end.
            if (step.kind == Closed || step.kind == Forget) {
                EXPECT_FALSE(events.HasPending(client)) << scenario.name;
                EXPECT_FALSE(events.HasBatch(client)) << scenario.name << ": nothing outlives the client";
                EXPECT_FALSE(events.HasEnd(client)) << scenario.name;
            }
            ++index;
        }
    }
}

// Progress raised for every block: the page hears at most one text per
// client in each 250 ms, and always the latest one.
TEST(BrowserNotificationsTest, ProgressReachesThePageAtMostFourTimesASecond)
{
    Recorder recorder;
    BrowserNotifications events(recorder.Sender(), FakeClock);
    BrowserClient client(3);
    std::vector<uint64_t> sentAt;
    std::string latest;
    // Three seconds in steps of 1 ms, with progress raised every 3 ms and a flush tried every 5
    // ms. The first flush sends at once and later ones at 250, 500 and so on up to 2750, which
    // makes 12 texts; the bounds below allow one more or less.
    for (int ms = 0; ms < 3000; ++ms) {
        AdvanceMs(1);
        if (ms % 3 == 0) {
            latest = std::to_string(ms) + " KB";
            events.RaiseEvent(&client, BrowserNotifications::kCoalesce, "ProgressUpdated", Progress(latest.c_str()));
        }
        if (ms % 5 == 0) {
            events.FlushCoalescedEvents();
            for (const Heard& heard : recorder.Take()) {
                // Older texts must have been replaced and not queued: the flush at 250 ms has to
                // send "249 KB", the last one raised before it.
                EXPECT_EQ(heard.detail, latest);
                sentAt.push_back(gNowUs.load());
            }
        }
    }
    ASSERT_GE(sentAt.size(), 11u);
    EXPECT_LE(sentAt.size(), 13u);
    for (size_t i = 1; i < sentAt.size(); ++i)
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 250'000u);
}

// Engine threads raise for their own clients while the idle step flushes:
// every file is announced exactly once, and each client's last event is
// "ConnectionClosed" with nothing after it.
TEST(BrowserNotificationsTest, ThreadsRaisingWhileTheIdleStepFlushesLoseNothing)
{
    Recorder recorder;
    // No clock is passed, so this test runs on the class's default one and its timing varies. The
    // checks below therefore look at completeness and order, not at how the files were batched.
    BrowserNotifications events(recorder.Sender());
    constexpr int kThreads = 4;
    constexpr int kFiles = 300;
    // Filled before the first thread starts and not changed afterwards, so the threads can read it
    // without a lock.
    std::vector<std::unique_ptr<BrowserClient>> clients;
    for (int i = 0; i < kThreads; ++i)
        clients.push_back(std::make_unique<BrowserClient>(i + 1));
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable moves on; the rest is captured by
        // reference and lives until the threads are joined.
        threads.emplace_back([&, t] {
            BrowserClient* client = clients[t].get();
            for (int f = 0; f < kFiles; ++f) {
                const std::string name = "f" + std::to_string(f);
                events.RaiseEvent(client, BrowserNotifications::kCoalesce, "FileNameUpdated", NotificationValues::Text(name));
                events.RaiseEvent(client, BrowserNotifications::kAtOnce, "FileSent", File(name.c_str()));
                events.RaiseEvent(client, BrowserNotifications::kCoalesce, "ProgressUpdated", Progress("p"));
            }
            events.RaiseEvent(client, BrowserNotifications::kAtOnce, "ConnectionClosed");
            // Counted down after the client's last event, so the main thread keeps flushing for as
            // long as any thread may still raise one.
            --running;
        });
    }
    while (running.load() > 0)
        events.FlushCoalescedEvents();
    for (std::thread& thread : threads)
        thread.join();
    // Anything wrongly left pending for a closed client that this flush sends would land after its
    // "ConnectionClosed" and fail the order check below.
    events.FlushCoalescedEvents();

    const std::vector<Heard> heard = recorder.Take();
    for (int t = 0; t < kThreads; ++t) {
        // A multiset keeps duplicates, so its size counts announcements. The size of the plain set
        // made from it below counts different names, which catches one file lost while another is
        // sent twice.
        std::multiset<std::string> files;
        std::vector<std::string> codes;
        for (const Heard& h : heard) {
            // All threads use the same file names, so events are told apart by cookie. Skipping
            // the other clients keeps this client's own order.
            if (h.cookie != t + 1) continue;
            codes.push_back(h.code);
            if (h.code != "FileSent") continue;
            size_t start = 0;
            // Cuts the joined paths at each comma: for "f1,f2" the loop adds f1 and the line after
            // it adds the rest, f2. A batch of one file has no comma and is added by that last
            // line alone.
            for (size_t comma; (comma = h.detail.find(',', start)) != std::string::npos; start = comma + 1)
                files.insert(h.detail.substr(start, comma - start));
            files.insert(h.detail.substr(start));
        }
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), "ConnectionClosed") << "client " << t + 1;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "ConnectionClosed"), 1);
        EXPECT_EQ(files.size(), size_t(kFiles)) << "client " << t + 1;
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), size_t(kFiles)) << "each once";
        EXPECT_FALSE(events.HasPending(clients[t].get()));
        EXPECT_FALSE(events.HasBatch(clients[t].get()));
    }
}

}  // namespace
