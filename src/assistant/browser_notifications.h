// The assistant's notifications to the browser side: every JSON event a page
// hears about the transfer it asked for ("ConnectionOpened", progress, "Error",
// "FileSent", "ConnectionClosed", ...), built in one place and addressed to
// the requesting proxy's BrowserClient.
//
// Most events go out at once. File names and progress are coalesced: each
// client keeps only its latest such text, and the idle step flushes the
// pending texts at most every 250 ms (the first text after a quiet period
// goes with the next flush). "FileSent" is batched per client: the
// first file after a quiet period goes out at once, the files that follow
// are gathered and go out with the next "FileSent" raised a second or more
// after the batch began, or before "ConnectionClosed".
//
// The end of a client's call ("ConnectionCompleted", "ConnectionFailed",
// "ConnectionCanceled" raised with kAtEnd) is held back until its
// "ConnectionClosed", so that everything of the call comes before it.
// "ConnectionClosed" is a client's last event: the client's pending progress
// text, its gathered files and then its held end go out before it, and
// nothing of the client is kept afterwards, so the caller may delete the
// client once RaiseEvent returns (and must not raise anything more for it).
//
//     BrowserNotifications events([](const BrowserClient& c, const std::string& json) { ... });
//     events.RaiseEvent(client, BrowserNotifications::kAtOnce, "ConnectionOpened");
//     events.RaiseEvent(client, BrowserNotifications::kCoalesce, "ProgressUpdated",
//                       NotificationValues::Progress(1, 3, "1 KB of 3 KB", 33));
//     events.FlushCoalescedEvents();   // from the idle step
//
// Threads: RaiseEvent and QueueCoalescedEvent may run on any thread (the main
// thread and the engine's); FlushCoalescedEvents runs on the idle step's
// thread. The coalescing lock is held while the flush sends, so it is always
// taken before anything the sender locks (the COM object's sink table),
// never after; the FileSent lock is never held while sending. Engine threads
// take these locks holding the cooperative baton, so the sender never gives
// the baton up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "assistant/call_ledger.h"
#include "runtime/cooperative_thread.h"
#include "runtime/json_params.h"
#include "runtime/stopwatch.h"

// The assistant's record of one requesting proxy: the advise cookie that
// came with its request, and the files of the call it asked for. Made for
// each request; the connection started for it refers to it until
// "ConnectionClosed".
class BrowserClient {
public:
    explicit BrowserClient(int32_t cookie) : mCookie(cookie) {}
    int32_t Cookie() const { return mCookie; }

    // What became of the call's files; guarded by the owner of the client
    // (the application's client map).
    CallLedger& Ledger() { return mLedger; }

private:
    const int32_t mCookie;
    CallLedger mLedger;
};

// What an event carries beyond its code; each code reads its own fields.
struct NotificationValues {
    std::string text;          // "Error", "Warning": "text"; "FileNameUpdated", "FileReceived": "file_name"
    int32_t currentFile = 0;   // "ProgressUpdated": "current_file"
    int32_t totalFiles = 0;    //   "total_files"
    std::string dataProgress;  //   "data_progress"
    int32_t progressBar = 0;   //   "progress_bar"
    std::string filePath;      // "FileSent": the file (UTF-8); no path = only a flush of the batch
    std::string relativePath;  //   its relative path
    double size = 0.0;         //   its size

    static NotificationValues Text(std::string text)
    {
        NotificationValues values;
        values.text = std::move(text);
        return values;
    }
    static NotificationValues Progress(int32_t currentFile, int32_t totalFiles, std::string dataProgress,
                                       int32_t progressBar)
    {
        NotificationValues values;
        values.currentFile = currentFile;
        values.totalFiles = totalFiles;
        values.dataProgress = std::move(dataProgress);
        values.progressBar = progressBar;
        return values;
    }
    static NotificationValues File(std::string filePath, std::string relativePath, double size)
    {
        NotificationValues values;
        values.filePath = std::move(filePath);
        values.relativePath = std::move(relativePath);
        values.size = size;
        return values;
    }
};

class BrowserNotifications {
public:
    // Hands one notification text (UTF-8 JSON) to the client's proxy; any
    // thread. What it cannot deliver is lost.
    using Sender = std::function<void(const BrowserClient& client, const std::string& text)>;

    static constexpr int kAtOnce = 0;
    static constexpr int kCoalesce = 1;
    // The call's end: sent just before the client's "ConnectionClosed" (the
    // first end raised is the one sent).
    static constexpr int kAtEnd = 2;

    // `clock` (microseconds) replaces the system's counter in tests.
    explicit BrowserNotifications(Sender send, Stopwatch::Clock clock = nullptr);
    BrowserNotifications(const BrowserNotifications&) = delete;
    BrowserNotifications& operator=(const BrowserNotifications&) = delete;

    // Builds the event {"version": "8.2.0x431", "type": "Notification",
    // "code": code, then the code's own keys} and sends it, or keeps it as
    // the client's pending text when mode is kCoalesce. Codes compare
    // ignoring case. A null client: nothing happens.
    void RaiseEvent(BrowserClient* client, int mode, const char* code, const NotificationValues& values = {});
    // Keeps `text` as the client's pending notification, replacing any.
    void QueueCoalescedEvent(BrowserClient* client, std::string text);
    // Sends what waits for the client now: its pending text, then its
    // gathered files (not its held end).
    void FlushClient(BrowserClient* client);
    // Drops everything held for a client that goes without
    // "ConnectionClosed"; nothing is sent.
    void Forget(const BrowserClient* client);
    // The idle step: sends every pending text when 250 ms or more have passed
    // since the last flush that sent any (the first call always flushes).
    void FlushCoalescedEvents();
    // 0 when no text is pending; otherwise the microseconds (at least 1)
    // until a flush would send it.
    uint64_t MicrosecondsToNextFlush() const;

    // What is held for the client (tests).
    bool HasPending(const BrowserClient* client) const;
    bool HasBatch(const BrowserClient* client) const;
    bool HasEnd(const BrowserClient* client) const;

private:
    struct FileSentBatch {
        Stopwatch age;
        SentFileList files;
    };

    // The "FileSent" steps: the list to send now (empty: send nothing).
    SentFileList TakeFilesToSend(BrowserClient* client, const NotificationValues& values);
    // "ConnectionClosed": the client's pending text, its batch, then its
    // held end go out.
    void ReleaseClient(BrowserClient* client);
    void Send(const BrowserClient& client, const std::string& text) const;

    const Sender mSend;
    const Stopwatch::Clock mClock;

    mutable BatonHolderMutex<std::mutex> mCoalescingLock;
    std::map<const BrowserClient*, std::string> mPending;
    mutable Stopwatch mFlushWatch;

    mutable BatonHolderMutex<std::mutex> mFileSentLock;
    std::map<const BrowserClient*, FileSentBatch> mBatches;

    mutable BatonHolderMutex<std::mutex> mEndLock;
    std::map<const BrowserClient*, std::string> mEnds;  // the held end of each client's call
};

// The JSON text of a notification with no keys of its own, or with "text"
// (the assistant's "Error" and "Warning" form).
std::string AssistantNotificationText(const char* code, const char* text = nullptr);
