// The web client's view of the assistant proxy: the one seam between the
// browser side and the in-process proxy that reaches the assistant.
//
//   std::unique_ptr<AssistantProxyLink> proxy;
//   if (CreateAssistantProxy(proxy) >= 0) {
//       proxy->SetNotificationCallback(&OnNotification, host);
//       proxy->ExecuteRequest(u"{\"type\":\"Request\",\"code\":\"StartUpload\",...}");
//   }
//
// The page's callback is a typed in-process registration (a function and its
// cookie): no code address ever travels to another process. Results are
// COM-style codes: 0 or more is success, a negative code a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AssistantProxyLink {
public:
    // Gets each notification of the assistant (UTF-8 JSON, valid during the
    // call) with the cookie given at registration; answers 1 when it was
    // handled, 0 otherwise.
    using NotificationCallback = int (*)(const char* text, void* cookie);

    static constexpr int32_t kOk = 0;
    static constexpr int32_t kFail = static_cast<int32_t>(0x80004005);       // E_FAIL
    static constexpr int32_t kNoPointer = static_cast<int32_t>(0x80004003);  // E_POINTER
    static constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);
    // ExecuteRequest: the request is too long, or not Unicode text; the
    // assistant did not answer in time, or went away during the request.
    static constexpr int32_t kRequestTooLong = static_cast<int32_t>(0x800706CF);
    static constexpr int32_t kNotUnicode = static_cast<int32_t>(0x80070459);
    static constexpr int32_t kNoAnswer = static_cast<int32_t>(0x8001011F);     // RPC_E_TIMEOUT
    static constexpr int32_t kDisconnected = static_cast<int32_t>(0x80010108);  // RPC_E_DISCONNECTED
    // The assistant runs but has no file descriptor left for the connection
    // (ERROR_TOO_MANY_OPEN_FILES as an HRESULT).
    static constexpr int32_t kAssistantOutOfDescriptors = static_cast<int32_t>(0x80070004);
    // The longest request ExecuteRequest passes, in UTF-16 units.
    static constexpr size_t kMaxRequestUnits = size_t(64) << 20;

    virtual ~AssistantProxyLink() = default;

    // Registers the callback and its cookie, replacing an earlier
    // registration; a null cookie withdraws it. Once a call with a null cookie
    // has returned, the callback is not running and is not called again.
    // Notifications may arrive on any thread of the proxy's choosing (the
    // system's proxy: its own thread, while that thread runs its loop).
    [[nodiscard]] virtual int32_t SetNotificationCallback(NotificationCallback callback, void* cookie) = 0;
    // Hands one request (UTF-16 JSON) to the assistant, starting it when it
    // does not run; blocks until the assistant has taken it or cannot be
    // reached.
    [[nodiscard]] virtual int32_t ExecuteRequest(const char16_t* request) = 0;
    // After a failed request: what keeps the assistant from being reached, in
    // a few words for the page ("its process 1234 is stopped"); empty when
    // nothing is known.
    virtual std::string FailureReason() const { return {}; }
};

// Makes a proxy: a code of 0 or more and `out` set, or a failure code, `out`
// empty and `why` saying in a few words for the page what kept the proxy
// from being made, when that is known (else empty).
using AssistantProxyFactory = std::function<int32_t(std::unique_ptr<AssistantProxyLink>& out, std::string& why)>;

// The system's assistant proxy: the class AssistantProxy of the in-process
// server registered for it (libPassgate.so), made on the calling thread,
// which must have initialised the object server (com::CoInitializeEx, a
// single-threaded apartment) and whose plat::MessageLoop then brings the
// assistant's notifications to the callback. REGDB_E_CLASSNOTREG
// (0x80040154) while no proxy is registered, CO_E_NOTINITIALIZED without the
// initialisation. A registered library that is refused (a folder on its way
// that another user may change, as root's folders are seen from a user
// namespace of a sandbox) gives E_ACCESSDENIED, and `why` names the library
// and the reason ("refused to load /x/libPassgate.so: / belongs to another
// user (uid 65534)").
[[nodiscard]] int32_t CreateAssistantProxy(std::unique_ptr<AssistantProxyLink>& out, std::string& why);
