// A fake assistant proxy for the browser-side tests: it records the
// requests and registrations it gets and delivers notifications as the
// proxy would, answering with the codes the test sets. The state is shared
// between the test and every proxy the factory makes (a test build of a
// plug-in hands its state to the test host that loaded it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "webclient/proxy_link.h"

namespace webtest {

// What the fake proxy saw and how it answers; shared with the test.
struct ProxyState {
    std::mutex lock;
    int creations = 0;
    int registrations = 0;
    int alive = 0;  // proxies made and not yet destroyed
    AssistantProxyLink::NotificationCallback callback = nullptr;
    void* cookie = nullptr;
    std::vector<std::string> requests;  // UTF-8
    int32_t createResult = 0;
    int32_t registerResult = 0;
    int32_t executeResult = 0;
    std::string failureReason;  // what FailureReason answers, and a failed creation's reason

    // Delivers a notification as the proxy would; -1 when none is registered.
    int Notify(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!callback || !cookie) return -1;
        return callback(text.c_str(), cookie);
    }
};

class FakeProxy : public AssistantProxyLink {
public:
    explicit FakeProxy(std::shared_ptr<ProxyState> state) : mState(std::move(state))
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        ++mState->alive;
    }
    ~FakeProxy() override
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        --mState->alive;
    }
    int32_t SetNotificationCallback(NotificationCallback callback, void* cookie) override
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        ++mState->registrations;
        // A withdrawal always takes effect, as the proxy's contract says.
        if (mState->registerResult < 0 && cookie) return mState->registerResult;
        mState->callback = callback;
        mState->cookie = cookie;
        return 0;
    }
    int32_t ExecuteRequest(const char16_t* request) override
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        mState->requests.push_back(request ? plat::Utf16ToUtf8Lenient(request) : std::string());
        return mState->executeResult;
    }
    std::string FailureReason() const override
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        return mState->failureReason;
    }

private:
    std::shared_ptr<ProxyState> mState;
};

inline AssistantProxyFactory FakeProxyFactory(std::shared_ptr<ProxyState> state)
{
    return [state](std::unique_ptr<AssistantProxyLink>& out, std::string& why) {
        ++state->creations;
        if (state->createResult < 0) {
            why = state->failureReason;
            return state->createResult;
        }
        out = std::make_unique<FakeProxy>(state);
        return int32_t{0};
    };
}

}  // namespace webtest
