// nmVDWebClient, the native-messaging host: a program that the browser
// starts for an extension and talks to over standard input and output, one
// framed JSON message at a time.
//
// Frame, the same both ways:  offset 0, 4 bytes: n, unsigned, little-endian
//                             offset 4, n bytes: UTF-8 JSON, no terminator
//
// On start the host writes, unasked, its log records and the answer to
// Initialize; then it runs each request it reads with the web client core.
// Requests get no direct answer: the page learns the outcome from the
// notifications and log records they cause.
//
// Limits and endings (exit status in brackets):
//   - a message the host writes is at most 1,048,576 bytes; a longer one is
//     not written (a notification is then replaced by the record "Failed to
//     notify browser");
//   - the end of input at a frame boundary, or the prefix 0xFFFFFFFF, ends
//     the host (0); so does a standard output the browser has closed (0);
//   - a prefix above 64 MiB, or input that ends inside a prefix or a message,
//     ends it after an ERROR record (1);
//   - a frame that is empty, not UTF-8 or not a JSON request object is traced
//     as "Invalid request" and otherwise ignored.
//
// Threads: requests run on the thread that calls RunNativeMessagingHost,
// in its plat::MessageLoop, which also serves the proxy (the system's proxy
// lives in that thread's apartment and calls back from its loop). A proxy
// may also deliver the assistant's notifications on a thread of its own. The
// host hands every notification to the loop, which runs them in order
// between requests, so the core is never entered by two threads. Every frame
// is written whole under the output lock: the host's own lock, since each
// host has a standard output of its own (a lock shared by every host of the
// session would let one whose browser stops reading hold up the others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/unique_fd.h"
#include "webclient/webclient_win.h"

// The largest message the host writes (the browser's own limit towards it).
inline constexpr size_t kMaxOutputMessage = 1024 * 1024;
// The largest request it reads.
inline constexpr uint32_t kMaxInputMessage = 64u * 1024 * 1024;
// The prefix that ends the loop.
inline constexpr uint32_t kEndOfInputPrefix = 0xFFFFFFFFu;

// The host's side of the browser connection: the framed output and the
// mailbox through which other threads hand notifications to the request
// thread. Safe to use from any thread.
class NativeMessagingChannel {
public:
    // Writes to `outFd`; does not own it.
    explicit NativeMessagingChannel(int outFd);
    NativeMessagingChannel(const NativeMessagingChannel&) = delete;
    NativeMessagingChannel& operator=(const NativeMessagingChannel&) = delete;

    // Writes one frame under the output lock. False, nothing written, for a
    // null or empty text or one longer than kMaxOutputMessage; false too when
    // the output fails (it is then closed for good: OutputClosed()).
    [[nodiscard]] bool WriteMessage(const char* text);
    [[nodiscard]] bool WriteMessage(const char* text, size_t length);
    bool OutputClosed() const;

    // Queues a notification for the request thread; false when it could not
    // be queued.
    [[nodiscard]] bool Post(std::string notification);
    // Readable while notifications wait.
    int MailboxFd() const { return mWake.Get(); }
    // Takes every waiting notification, oldest first.
    std::deque<std::string> TakePosted();

private:
    int mOut;
    mutable std::mutex mOutputLock;
    bool mOutputClosed = false;  // guarded by mOutputLock
    std::string mFrame;          // guarded by mOutputLock: the frame being written

    std::mutex mMailboxLock;
    std::deque<std::string> mPosted;  // guarded by mMailboxLock
    plat::UniqueFd mWake;             // eventfd
};

// The host class: the core with its platform layer, writing everything meant
// for the page to the channel.
class CVDWebClientNativeMessenger : public CVDWebClientBaseWin {
public:
    CVDWebClientNativeMessenger(NativeMessagingChannel& channel, AssistantProxyFactory factory);
    ~CVDWebClientNativeMessenger() override;

    // Makes the logger, binds the proxy and, on success, writes
    // "VDWebClient initialized successfully" and the answer to the page.
    bool Initialize(xwstring& response) override;
    // Writes the text as one frame; "Failed to notify browser" when it cannot.
    bool NotifyBrowser(const char* text) override;
    // A logger whose records are written as frames.
    void CreateLogger() override;
    size_t MaxMessageBytes() const override { return kMaxOutputMessage; }
    // The host has no window: the choosers open owned by the window in the
    // foreground.
    WebClientWindow GetWindow() override;

protected:
    // Hands the notification to the request thread.
    bool DeliverNotification(const char* text) override;

    NativeMessagingChannel& Channel() { return mChannel; }

private:
    NativeMessagingChannel& mChannel;
};

using NativeMessengerFactory = std::function<std::unique_ptr<CVDWebClientNativeMessenger>(NativeMessagingChannel&)>;

// Runs the host over the two descriptors until the end of input, on the
// calling thread's plat::MessageLoop: makes the host object, initialises it
// (going on whatever that answers), runs every request and handed-over
// notification, then destroys the object. Returns the exit status (above).
// SIGPIPE is ignored from here on.
int RunNativeMessagingHost(int inFd, int outFd, const NativeMessengerFactory& makeHost);
