// nm_fake_host: nmVDWebClient with a stand-in assistant proxy, for the tests
// that drive the host with crafted frames. Everything but the proxy is the
// real host: its choosers are answered by the script VONDREL_UI_SCRIPT names,
// or are the real ones on a display.
//
// The stand-in proxy answers on a thread of its own, as a real one does:
//   - every request it gets comes back as the notification
//     {"type":"Notification","code":"Forwarded","request":<the request>};
//   - "StartUpload" is followed by "ConnectionOpened", "FileSent" with the
//     request's "files_ul", and "ConnectionClosed";
//   - "StartDownload" by VD_FAKE_BURST notifications {"code":"Burst","n":i}.
// Environment: VD_FAKE_PROXY=absent (no proxy can be made),
// VD_FAKE_EXECUTE=fail (requests fail).
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hosts/nm/native_messenger.h"
#include "platform/ui/gtk/desktop.h"
#include "platform/win32/utf.h"
#include "webclient/webclient_json.h"

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class FakeProxy : public AssistantProxyLink {
public:
    FakeProxy() : mThread([this] { Deliver(); }) {}
    ~FakeProxy() override
    {
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            mStopping = true;
        }
        mWake.notify_all();
        mThread.join();
    }

    int32_t SetNotificationCallback(NotificationCallback callback, void* cookie) override
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);  // waits for a delivery in progress
        mCallback = callback;
        mCookie = cookie;
        return kOk;
    }

    int32_t ExecuteRequest(const char16_t* request) override
    {
        if (Env("VD_FAKE_EXECUTE") == "fail" || !request) return kFail;
        const std::string text = plat::Utf16ToUtf8Lenient(request);
        JsonPtr parsed(ParseJsonMessage(text));
        if (!parsed) return kFail;
        JsonPtr forwarded(NewMessage("Notification", "Forwarded"));
        json_object_object_add(forwarded.get(), "request", json_object_get(parsed.get()));
        Queue(JsonTextOf(forwarded.get()));

        const std::string code = json_msg_param<char*>(parsed.get(), "code").c_str();
        if (code == "StartUpload") {
            Queue(JsonTextOf(JsonPtr(NewMessage("Notification", "ConnectionOpened")).get()));
            JsonPtr sent(NewMessage("Notification", "FileSent"));
            json_object* files = nullptr;
            if (json_object_object_get_ex(parsed.get(), "files_ul", &files))
                json_object_object_add(sent.get(), "files_ul", json_object_get(files));
            Queue(JsonTextOf(sent.get()));
            Queue(JsonTextOf(JsonPtr(NewMessage("Notification", "ConnectionClosed")).get()));
        } else if (code == "StartDownload") {
            const int burst = std::atoi(Env("VD_FAKE_BURST").c_str());
            for (int i = 0; i < burst; ++i) {
                JsonPtr message(NewMessage("Notification", "Burst"));
                json_object_object_add(message.get(), "n", json_object_new_int(i));
                Queue(JsonTextOf(message.get()));
            }
        }
        return kOk;
    }

private:
    void Queue(std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            mQueue.push_back(std::move(text));
        }
        mWake.notify_all();
    }

    void Deliver()
    {
        std::unique_lock<std::mutex> lock(mQueueLock);
        for (;;) {
            mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) return;
            const std::string text = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            {
                std::lock_guard<std::mutex> callbackLock(mCallbackLock);
                if (mCallback && mCookie) (void)mCallback(text.c_str(), mCookie);
            }
            lock.lock();
        }
    }

    std::mutex mCallbackLock;
    NotificationCallback mCallback = nullptr;  // guarded by mCallbackLock
    void* mCookie = nullptr;                   // guarded by mCallbackLock

    std::mutex mQueueLock;
    std::condition_variable mWake;
    std::deque<std::string> mQueue;  // guarded by mQueueLock
    bool mStopping = false;          // guarded by mQueueLock
    std::thread mThread;
};

}  // namespace

int main()
{
    plat::ui::desktop::DesktopSession desktop(plat::ui::desktop::Mode::Choosers);
    return RunNativeMessagingHost(STDIN_FILENO, STDOUT_FILENO, [](NativeMessagingChannel& channel) {
        AssistantProxyFactory factory = [](std::unique_ptr<AssistantProxyLink>& out, std::string&) {
            if (Env("VD_FAKE_PROXY") == "absent") return AssistantProxyLink::kClassNotRegistered;
            out = std::make_unique<FakeProxy>();
            return AssistantProxyLink::kOk;
        };
        return std::make_unique<CVDWebClientNativeMessenger>(channel, factory);
    });
}
