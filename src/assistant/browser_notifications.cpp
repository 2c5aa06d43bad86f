/*
 * Turns transfer events into JSON texts and decides when each goes to its client. RaiseEvent
 * builds the text and its mode picks the path: straight to Send, into mPending for
 * FlushCoalescedEvents, or into mEnds for ReleaseClient; "FileSent" first passes TakeFilesToSend,
 * which may hold its file in mBatches. The three maps are keyed by the client's address, each
 * under its own lock, and no function here takes a second of these locks while holding one.
 */
#include "assistant/browser_notifications.h"

#include <json-c/json.h>

#include <strings.h>

#include <utility>

namespace {

constexpr const char* kMessageVersion = "8.2.0x431";
constexpr double kFlushIntervalUs = 250000.0;
// 250000 * 4 = 1000000 microseconds, so a batch gathers for one second.
constexpr double kBatchIntervalUs = kFlushIntervalUs * 4.0;

bool Is(const char* code, const char* name)
{
    return ::strcasecmp(code, name) == 0;
}

// The caller owns the returned object and must hand it to TextOf or put it.
json_object* NewNotification(const char* code)
{
    json_object* message = json_object_new_object();
    json_object_object_add(message, "version", json_object_new_string(kMessageVersion));
    json_object_object_add(message, "type", json_object_new_string("Notification"));
    json_object_object_add(message, "code", json_object_new_string(code));
    return message;
}

// Takes over the caller's reference. The text belongs to the json-c object, so it is copied before
// the put frees it.
std::string TextOf(json_object* message)
{
    std::string text = json_object_to_json_string(message);
    json_object_put(message);
    return text;
}

}  // namespace

std::string AssistantNotificationText(const char* code, const char* text)
{
    json_object* message = NewNotification(code);
    if (text) json_object_object_add(message, "text", json_object_new_string(text));
    return TextOf(message);
}

BrowserNotifications::BrowserNotifications(Sender send, Stopwatch::Clock clock)
    : mSend(std::move(send)), mClock(clock), mFlushWatch(false, clock)
{
}

void BrowserNotifications::Send(const BrowserClient& client, const std::string& text) const
{
    // Calling an empty std::function would throw; without a sender the text is dropped.
    if (mSend) mSend(client, text);
}

void BrowserNotifications::RaiseEvent(BrowserClient* client, int mode, const char* code,
                                      const NotificationValues& values)
{
    if (!client || !code) return;
    if (Is(code, "ConnectionClosed")) {
        // The client's last event: what waits for it goes first, and nothing
        // of it stays behind. It is never held back itself.
        ReleaseClient(client);
        Send(*client, AssistantNotificationText(code));
        return;
    }

    json_object* message = NewNotification(code);
    if (Is(code, "FileNameUpdated") || Is(code, "FileReceived")) {
        json_object_object_add(message, "file_name", json_object_new_string(values.text.c_str()));
    } else if (Is(code, "ProgressUpdated")) {
        json_object_object_add(message, "current_file", json_object_new_int(values.currentFile));
        json_object_object_add(message, "total_files", json_object_new_int(values.totalFiles));
        json_object_object_add(message, "data_progress", json_object_new_string(values.dataProgress.c_str()));
        json_object_object_add(message, "progress_bar", json_object_new_int(values.progressBar));
    } else if (Is(code, "Error") || Is(code, "Warning")) {
        json_object_object_add(message, "text", json_object_new_string(values.text.c_str()));
    } else if (Is(code, "FileSent")) {
        const SentFileList files = TakeFilesToSend(client, values);
        json_object* list = nullptr;
        // TextOf is not reached on this path, so the message is released here.
        if (!files.ToJson(&list)) {
            json_object_put(message);
            return;
        }
        json_object_object_add(message, "files_ul", list);
    }
    std::string text = TextOf(message);
    if (mode == kCoalesce) {
        QueueCoalescedEvent(client, std::move(text));
    } else if (mode == kAtEnd) {
        // try_emplace leaves an end already held in place: a "ConnectionFailed" raised after a
        // "ConnectionCanceled" is dropped.
        std::lock_guard guard(mEndLock);
        (void)mEnds.try_emplace(client, std::move(text));
    } else {
        Send(*client, text);
    }
}

// Different files raised at 0, 0.3, 0.6 and 1.2 s: the first is returned alone and opens an empty
// batch, the next two are gathered, and the fourth joins them in a list of three that ends the
// batch. A file at 1.3 s then finds no batch and goes at once again. The list is returned by
// value, so the caller sends it after the lock is released.
SentFileList BrowserNotifications::TakeFilesToSend(BrowserClient* client, const NotificationValues& values)
{
    const bool fileGiven = !values.filePath.empty() || !values.relativePath.empty();
    const FileListEntry file(values.filePath.c_str(), values.relativePath.c_str(), values.size);
    SentFileList send;
    std::lock_guard guard(mFileSentLock);
    auto found = mBatches.find(client);
    if (found == mBatches.end()) {
        if (!fileGiven) return send;
        // The first file after a quiet period goes at once and opens a batch
        // for the files that follow.
        FileSentBatch& batch = mBatches.try_emplace(client, FileSentBatch{Stopwatch(true, mClock), {}}).first->second;
        batch.age.Start();
        (void)send.Insert(file);
        return send;
    }
    FileSentBatch& batch = found->second;
    if (fileGiven) (void)batch.files.Insert(file);
    // A call without a file skips the age test and takes the batch however young it is.
    if (fileGiven && batch.age.SinceMark() < kBatchIntervalUs) return send;
    // Moved out before the erase below, which destroys the object that batch refers to.
    send = std::move(batch.files);
    // A flush ends the batch even when it gathered nothing, so no batch
    // outlives its client.
    if (!send.empty() || !fileGiven) mBatches.erase(found);
    return send;
}

void BrowserNotifications::FlushClient(BrowserClient* client)
{
    if (!client) return;
    {
        // Held across the send and the erase, so an idle flush on another thread cannot send the
        // same text twice. It is released before RaiseEvent takes the FileSent lock.
        std::lock_guard guard(mCoalescingLock);
        auto pending = mPending.find(client);
        if (pending != mPending.end()) {
            Send(*client, pending->second);
            mPending.erase(pending);
        }
    }
    RaiseEvent(client, kAtOnce, "FileSent");
}

void BrowserNotifications::ReleaseClient(BrowserClient* client)
{
    FlushClient(client);
    std::string end;
    {
        std::lock_guard guard(mEndLock);
        auto held = mEnds.find(client);
        if (held == mEnds.end()) return;
        // The end leaves the map under the lock but is sent after it is released.
        end = std::move(held->second);
        mEnds.erase(held);
    }
    Send(*client, end);
}

// The pointer serves only as a key and is not dereferenced.
void BrowserNotifications::Forget(const BrowserClient* client)
{
    {
        std::lock_guard guard(mCoalescingLock);
        mPending.erase(client);
    }
    {
        std::lock_guard guard(mFileSentLock);
        mBatches.erase(client);
    }
    std::lock_guard guard(mEndLock);
    mEnds.erase(client);
}

void BrowserNotifications::QueueCoalescedEvent(BrowserClient* client, std::string text)
{
    if (!client) return;
    std::lock_guard guard(mCoalescingLock);
    // Of three progress texts queued between two flushes, only the third is sent.
    mPending[client] = std::move(text);
}

void BrowserNotifications::FlushCoalescedEvents()
{
    std::lock_guard guard(mCoalescingLock);
    // After a send at 0 ms and a text queued at 100, calls at 150 and 200 return here; one at 260
    // sends the text and marks the watch again. The first call of all finds the watch stopped,
    // starts it and goes on without waiting.
    if (mFlushWatch.IsRunning()) {
        if (mFlushWatch.SinceMark() < kFlushIntervalUs) return;
    } else {
        mFlushWatch.Reset(true);
        mFlushWatch.Start();
    }
    // The interval counts from the last text sent: a flush with nothing to
    // send leaves it, so the first text after a quiet period goes at once.
    if (mPending.empty()) return;
    // The lock stays held until the map is cleared; a text queued in between would otherwise be
    // erased unsent.
    for (const auto& [client, text] : mPending)
        Send(*client, text);
    mPending.clear();
    mFlushWatch.Mark();
}

uint64_t BrowserNotifications::MicrosecondsToNextFlush() const
{
    std::lock_guard guard(mCoalescingLock);
    if (mPending.empty()) return 0;
    if (!mFlushWatch.IsRunning()) return 1;
    const double left = kFlushIntervalUs - mFlushWatch.SinceMark();
    // A remainder of 0.4 would truncate to 0, which means that nothing is pending, so anything
    // below 1 becomes 1. With 200000 microseconds since the mark the answer is 50000.
    return left < 1.0 ? 1 : static_cast<uint64_t>(left);
}

bool BrowserNotifications::HasPending(const BrowserClient* client) const
{
    std::lock_guard guard(mCoalescingLock);
    return mPending.count(client) != 0;
}

// Already true after a client's first file, when the batch is open but still empty.
bool BrowserNotifications::HasBatch(const BrowserClient* client) const
{
    std::lock_guard guard(mFileSentLock);
    return mBatches.count(client) != 0;
}

bool BrowserNotifications::HasEnd(const BrowserClient* client) const
{
    std::lock_guard guard(mEndLock);
    return mEnds.count(client) != 0;
}
