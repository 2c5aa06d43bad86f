#include "webclient/proxy_link.h"

#include <string>

#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"

namespace {

// The link over the proxy object of libPassgate.so. It belongs to the thread
// that made it, like the proxy.
class PassgateLink final : public AssistantProxyLink {
public:
    explicit PassgateLink(com::ComPtr<IAssistantProxy> proxy) : mProxy(std::move(proxy)) {}

    int32_t SetNotificationCallback(NotificationCallback callback, void* cookie) override
    {
        // The proxy refuses a null function; a null cookie is its way to stop
        // delivering.
        return mProxy->SetNotificationCallback(callback, cookie);
    }

    int32_t ExecuteRequest(const char16_t* request) override
    {
        if (!request) return kNoPointer;
        return mProxy->ExecuteRequest(com::Bstr(std::u16string(request)));
    }

    // The assistant's place, seen from this side: its socket, its process.
    std::string FailureReason() const override { return com::LocalServerTrouble(CLSID_ComVDAssistant); }

private:
    com::ComPtr<IAssistantProxy> mProxy;
};

}  // namespace

int32_t CreateAssistantProxy(std::unique_ptr<AssistantProxyLink>& out, std::string& why)
{
    out.reset();
    why.clear();
    // The class AssistantProxy, from the library registered for it
    // (libPassgate.so); any context, as the browser side always asked.
    RegisterAssistantInterfaces();
    com::ComPtr<IAssistantProxy> proxy;
    const com::HRESULT hr = com::CoCreateInstance(CLSID_AssistantProxy, nullptr, com::CLSCTX_ALL,
                                                  IAssistantProxy::kIid, proxy.PutVoid());
    if (com::FAILED(hr)) {
        // The library's refusal is said only in the browser's log otherwise.
        why = com::InprocServerTrouble(CLSID_AssistantProxy);
        return hr;
    }
    if (!proxy) return AssistantProxyLink::kNoPointer;
    out = std::make_unique<PassgateLink>(std::move(proxy));
    return hr;
}
