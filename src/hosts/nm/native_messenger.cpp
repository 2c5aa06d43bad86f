#include "hosts/nm/native_messenger.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"

// ---- The channel

NativeMessagingChannel::NativeMessagingChannel(int outFd)
    : mOut(outFd), mWake(plat::OrdinaryDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)))
{
}

namespace {

// Writes all of `data`, going on after partial writes and interruptions.
bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = plat::sys::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // a non-blocking output: wait until it drains
                pollfd out{fd, POLLOUT, 0};
                (void)::poll(&out, 1, -1);
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool NativeMessagingChannel::WriteMessage(const char* text)
{
    return text && WriteMessage(text, std::strlen(text));
}

bool NativeMessagingChannel::WriteMessage(const char* text, size_t length)
{
    if (!text || length == 0 || length > kMaxOutputMessage) return false;
    const uint32_t n = static_cast<uint32_t>(length);
    const unsigned char prefix[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::lock_guard<std::mutex> lock(mOutputLock);
    if (mOutputClosed) return false;
    // The frame goes out in one write. A failed write may have left part of
    // it behind: nothing more can be written after it.
    mFrame.assign(reinterpret_cast<const char*>(prefix), sizeof prefix);
    mFrame.append(text, length);
    if (!WriteAll(mOut, mFrame.data(), mFrame.size())) {
        mOutputClosed = true;
        return false;
    }
    return true;
}

bool NativeMessagingChannel::OutputClosed() const
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    return mOutputClosed;
}

bool NativeMessagingChannel::Post(std::string notification)
{
    if (!mWake.Ok()) return false;
    {
        std::lock_guard<std::mutex> lock(mMailboxLock);
        mPosted.push_back(std::move(notification));
    }
    const uint64_t one = 1;
    return ::write(mWake.Get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
}

std::deque<std::string> NativeMessagingChannel::TakePosted()
{
    uint64_t count = 0;
    (void)!::read(mWake.Get(), &count, sizeof count);
    std::lock_guard<std::mutex> lock(mMailboxLock);
    return std::exchange(mPosted, {});
}

// ---- The host class

CVDWebClientNativeMessenger::CVDWebClientNativeMessenger(NativeMessagingChannel& channel, AssistantProxyFactory factory)
    : CVDWebClientBaseWin(std::move(factory)), mChannel(channel)
{
}

CVDWebClientNativeMessenger::~CVDWebClientNativeMessenger()
{
    // No notification may reach this object while it is being taken apart.
    ReleaseProxy();
}

bool CVDWebClientNativeMessenger::Initialize(xwstring& response)
{
    CreateLogger();
    if (!CVDWebClientBaseWin::Initialize(response)) return false;
    TraceInfo("VDWebClient initialized successfully");
    (void)NotifyBrowser(response.get_utf8());
    return true;
}

bool CVDWebClientNativeMessenger::NotifyBrowser(const char* text)
{
    const bool written = mChannel.WriteMessage(text);
    if (!written) TraceWarning("Failed to notify browser");
    return written;
}

void CVDWebClientNativeMessenger::CreateLogger()
{
    auto logger = std::make_unique<CLoggerWin>();
    logger->SetCallback(
        [](void* channel, const char* record) {
            (void)static_cast<NativeMessagingChannel*>(channel)->WriteMessage(record);
        },
        &mChannel);
    SetLogger(std::move(logger));
}

WebClientWindow CVDWebClientNativeMessenger::GetWindow()
{
    return plat::ui::GetForegroundWindow();
}

bool CVDWebClientNativeMessenger::DeliverNotification(const char* text)
{
    return mChannel.Post(text);
}

// ---- The loop

namespace {

enum class InputEnd { Normal, Cut, TooLong, ReadFailed };

// Splits the input bytes into frames as they arrive.
class FrameReader {
public:
    enum class Step { NeedMore, Frame, End, TooLong };

    void Append(const char* bytes, size_t count)
    {
        // Consumed frames leave the buffer before it grows.
        if (mOffset > 0) {
            mBuffer.erase(0, mOffset);
            mOffset = 0;
        }
        mBuffer.append(bytes, count);
    }

    // The next whole frame's message (valid until the next call), or what
    // stops the loop.
    Step Next(std::string_view& message)
    {
        const size_t available = mBuffer.size() - mOffset;
        if (available < 4) return Step::NeedMore;
        const auto* p = reinterpret_cast<const unsigned char*>(mBuffer.data() + mOffset);
        mLength = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        if (mLength == kEndOfInputPrefix) return Step::End;
        if (mLength > kMaxInputMessage) return Step::TooLong;
        if (available - 4 < mLength) {
            // Room for the whole frame at once (within the cap): the memory
            // is only taken as the bytes arrive.
            mBuffer.reserve(mOffset + 4 + mLength);
            return Step::NeedMore;
        }
        message = std::string_view(mBuffer).substr(mOffset + 4, mLength);
        mOffset += 4 + mLength;
        return Step::Frame;
    }

    // Bytes of an unfinished prefix or message.
    size_t Pending() const { return mBuffer.size() - mOffset; }
    uint32_t Length() const { return mLength; }

private:
    std::string mBuffer;
    size_t mOffset = 0;
    uint32_t mLength = 0;
};

// Runs one request frame. The core refuses what is not standard UTF-8 JSON;
// a NUL byte (which no JSON text holds) is refused here, as it would end the
// texts read from the request early.
void RunRequest(CVDWebClientNativeMessenger& host, std::string_view message)
{
    const bool text = message.find('\0') == std::string_view::npos;
    (void)host.ExecuteRequestUtf8(text ? message.data() : nullptr, message.size());
}

void RunPosted(CVDWebClientNativeMessenger& host, NativeMessagingChannel& channel)
{
    for (const std::string& notification : channel.TakePosted())
        (void)host.HandleNotification(notification.c_str());
}

}  // namespace

int RunNativeMessagingHost(int inFd, int outFd, const NativeMessengerFactory& makeHost)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
    if (!loop) return 1;
    NativeMessagingChannel channel(outFd);
    std::unique_ptr<CVDWebClientNativeMessenger> host = makeHost(channel);
    if (!host) return 1;
    xwstring answer;
    (void)host->Initialize(answer);

    // Everything runs on this thread's loop: the browser's input, the
    // notifications handed over by other threads and whatever the proxy
    // watches of its own (its connection to the assistant). None of them is
    // served while a request runs, so the core is entered by one at a time.
    FrameReader reader;
    InputEnd end = InputEnd::Normal;
    int readError = 0;
    std::vector<char> chunk(64 * 1024);
    plat::MessageLoop::WatchId input = 0, mailbox = 0;
    bool ended = false;
    const auto stop = [&](InputEnd how) {
        if (ended) return;
        ended = true;
        end = how;
        loop->UnwatchFd(input);
        (void)loop->PostQuit(0);
    };
    input = loop->WatchFd(inFd, POLLIN, [&](short) {
        const ssize_t got = plat::sys::read(inFd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            readError = errno;
            return stop(InputEnd::ReadFailed);
        }
        if (got == 0) return stop(reader.Pending() == 0 ? InputEnd::Normal : InputEnd::Cut);
        reader.Append(chunk.data(), static_cast<size_t>(got));
        std::string_view message;
        for (;;) {
            const FrameReader::Step step = reader.Next(message);
            if (step == FrameReader::Step::NeedMore) return;
            if (step == FrameReader::Step::End) return stop(InputEnd::Normal);
            if (step == FrameReader::Step::TooLong) return stop(InputEnd::TooLong);
            RunRequest(*host, message);
            if (channel.OutputClosed()) return stop(InputEnd::Normal);
        }
    });
    if (channel.MailboxFd() >= 0) {
        mailbox = loop->WatchFd(channel.MailboxFd(), POLLIN, [&](short) {
            RunPosted(*host, channel);
            if (channel.OutputClosed()) stop(InputEnd::Normal);
        });
    }
    if (channel.OutputClosed()) stop(InputEnd::Normal);
    (void)loop->Run();
    if (mailbox != 0) loop->UnwatchFd(mailbox);
    // Notifications handed over before the end still reach the page.
    if (!channel.OutputClosed()) RunPosted(*host, channel);

    CLoggerWin* logger = host->Logger();
    switch (end) {
        case InputEnd::Normal:
            break;
        case InputEnd::Cut:
            if (logger) logger->Error("Input ended inside a message (%zu bytes of it arrived)", reader.Pending());
            break;
        case InputEnd::TooLong:
            if (logger)
                logger->Error("Request of %u bytes refused: requests are at most %u bytes", reader.Length(),
                              kMaxInputMessage);
            break;
        case InputEnd::ReadFailed:
            if (logger) logger->Error("Reading the browser's messages failed (%s)", std::strerror(readError));
            break;
    }
    host.reset();
    return end == InputEnd::Normal ? 0 : 1;
}
