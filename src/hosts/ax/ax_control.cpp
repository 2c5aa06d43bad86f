/*
 * Implements the scriptable web client control and the entry points through which its library is
 * loaded, locked and registered. The class object makes controls through Create. A page's calls
 * come in by name and number through GetIDsOfNames and Invoke, which check the arguments and pass
 * them to the typed methods. Initialize must succeed in storing a notification function before
 * ExecuteRequest accepts anything. In the other direction, notifications and log records reach the
 * page by calling the default member of the functions it supplied. Live controls and server locks
 * share one counter.
 */
#include "hosts/ax/ax_control.h"

#include <cstring>
#include <utility>

#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/ui/window.h"
#include "platform/win32/guid_text.h"
#include "platform/win32/utf.h"

using namespace com;
using plat::ui::HWND;

namespace {

std::atomic<long> gLocks{0};

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, by adding 32: 'I' (73) becomes 'i' (105) whatever the locale,
        // and other characters must match exactly.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The truth of a page function's answer, by its type.
bool IsTrue(const Variant& answer)
{
    if (auto value = answer.AsBool()) return *value;
    if (auto value = answer.AsI4()) return *value != 0;
    return false;
}

// The page function's dispatch interface (a reference of its own), or null
// for null. The interface may be another object than the variant's (a
// tear-off), so the reference is held for as long as it is used.
ComPtr<IDispatch> DispatchOf(const Variant& argument)
{
    IUnknown* object = argument.AsObject();
    if (!object) return nullptr;
    return ComPtr<IUnknown>(object).As<IDispatch>();
}

}  // namespace

// ---- Life

CVDWebClient::CVDWebClient(AssistantProxyFactory factory)
    : CVDWebClientBaseWinDnD(std::move(factory)),
      mDesktop(std::make_unique<plat::ui::desktop::SharedDesktop>(plat::ui::desktop::Mode::Choosers))
{
    ++gLocks;
}

CVDWebClient::~CVDWebClient()
{
    // Nothing reaches this object from the proxy or the window from here on.
    ReleaseProxy();
    (void)DestroyControlWindow();
    // Released after the proxy and the window are gone, so a record logged during those two steps
    // can still reach the page.
    mNotificationCallback.Reset();
    mLoggingCallback.Reset();
    --gLocks;
}

HRESULT CVDWebClient::Create(REFIID iid, void** out, AssistantProxyFactory factory)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* control = new (std::nothrow) CVDWebClient(factory ? std::move(factory) : ControlProxyFactory());
    if (!control) return E_OUTOFMEMORY;
    const HRESULT hr = control->QueryInterface(iid, out);
    // Gives up the reference held since creation. After a successful query the caller's reference
    // keeps the control alive; after a refused one this release destroys it.
    control->Release();
    return hr;
}

HRESULT CVDWebClient::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // All three ids yield the same interface pointer. COM compares objects by their IUnknown
    // pointer, so this answer must not vary between calls.
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == IVDWebClient::kIid)
        return Offer<IVDWebClient>(this, out);
    if (iid == IVDControlWindow::kIid) return Offer<IVDControlWindow>(this, out);
    return E_NOINTERFACE;
}

// ---- IDispatch

HRESULT CVDWebClient::GetIDsOfNames(const std::u16string& name, DISPID* id)
{
    if (!id) return E_POINTER;
    if (EqualsIgnoringAsciiCase(name, u"Initialize")) {
        *id = DISPID_Initialize;
        return S_OK;
    }
    if (EqualsIgnoringAsciiCase(name, u"ExecuteRequest")) {
        *id = DISPID_ExecuteRequest;
        return S_OK;
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT CVDWebClient::Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result)
{
    // A bit test rather than an equality: script engines may combine the method flag (1) with
    // property-get (2), and 3 still passes. A plain property read is refused.
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (id == DISPID_Initialize) {
        // The logging function is optional in value but not in number: a page without one still
        // passes an empty second argument.
        if (args.size() != 2) return DISP_E_BADPARAMCOUNT;
        // Each function is an object or nothing.
        for (const Variant& argument : args)
            if (!argument.IsEmpty() && !argument.AsObject()) return DISP_E_TYPEMISMATCH;
        Bstr version;
        // The temporary interface pointers live until the whole call has returned, and Initialize
        // takes references of its own for the functions it keeps.
        const HRESULT hr = Initialize(DispatchOf(args[0]).Get(), DispatchOf(args[1]).Get(), &version);
        if (SUCCEEDED(hr) && result) *result = Variant::FromBstr(std::move(version));
        return hr;
    }
    if (id == DISPID_ExecuteRequest) {
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        const Bstr* request = args[0].AsBstr();
        if (!request) return DISP_E_TYPEMISMATCH;
        int32_t taken = 0;
        const HRESULT hr = ExecuteRequest(*request, &taken);
        if (SUCCEEDED(hr) && result) *result = Variant::FromI4(taken);
        return hr;
    }
    return DISP_E_MEMBERNOTFOUND;
}

// ---- IVDWebClient

HRESULT CVDWebClient::Initialize(IDispatch* notificationCallback, IDispatch* loggingCallback, Bstr* version)
{
    if (!version) return E_POINTER;
    // Comes before everything that can trace, so the messages of this initialization already go to
    // the new logger.
    CreateLogger();
    if (!notificationCallback) return E_FAIL;
    // Both functions are stored before the core starts, because NotifyBrowser and LogToBrowser do
    // nothing while their function is null. They stay stored if the core then fails.
    mNotificationCallback = ComPtr<IDispatch>(notificationCallback);
    mLoggingCallback = ComPtr<IDispatch>(loggingCallback);

    xwstring answer;
    if (!CVDWebClientBaseWin::Initialize(answer)) return E_FAIL;
    TraceInfo("VDWebClient initialized successfully");
    *version = Bstr(answer.get_wide() ? std::u16string(answer.get_wide()) : std::u16string());
    return S_OK;
}

HRESULT CVDWebClient::ExecuteRequest(const Bstr& request, int32_t* result)
{
    if (!result) return E_POINTER;
    *result = 0;
    // Without a notification function the call itself fails. Later, a request the core turns down
    // is still S_OK with a result of 0, so callers must look at both values.
    if (!mNotificationCallback) return E_FAIL;
    // A null text is refused by the core like any text that is no request.
    *result = CVDWebClientBase::ExecuteRequest(request.IsNull() ? nullptr : request.Text().c_str()) ? 1 : 0;
    return S_OK;
}

// ---- IVDControlWindow

HRESULT CVDWebClient::CreateControlWindow(HWND parent, const plat::ui::RECT& where)
{
    namespace ui = plat::ui;
    if (parent == HWND{}) return E_INVALIDARG;
    // One window at a time: a second call is refused until DestroyControlWindow has cleared the
    // stored handle.
    if (GetWindow() != HWND{}) return E_UNEXPECTED;
    const HWND window =
        ui::CreateWindowEx(0, u"Static", u"", ui::WS_CHILD | ui::WS_VISIBLE | ui::WS_CLIPSIBLINGS | ui::WS_CLIPCHILDREN,
                           where.left, where.top, where.Width(), where.Height(), parent, 0);
    if (window == HWND{}) return E_FAIL;
    SetWindow(window);
    return S_OK;
}

HRESULT CVDWebClient::DestroyControlWindow()
{
    const HWND window = GetWindow();
    // S_FALSE is a success code, so the destructor and a container may both call this without
    // tracking who came first.
    if (window == HWND{}) return S_FALSE;
    // The drop target is revoked while the handle is still stored and the window still exists. The
    // handle is then cleared before the window is destroyed, so code that runs during the
    // destruction finds no window through GetWindow.
    RevokeDropTarget();
    SetWindow(HWND{});
    (void)plat::ui::DestroyWindow(window);
    return S_OK;
}

HRESULT CVDWebClient::GetControlWindow(HWND* window)
{
    if (!window) return E_POINTER;
    *window = GetWindow();
    // SUCCEEDED is true for S_FALSE as well, so a caller has to compare the handle or the exact
    // code to learn that there is no window.
    return *window == HWND{} ? S_FALSE : S_OK;
}

// ---- The page's functions

bool CVDWebClient::NotifyBrowser(const char* text)
{
    if (!mNotificationCallback || !text || !*text) return false;
    // The function stays alive through the call even if the page swaps it.
    const ComPtr<IDispatch> function = mNotificationCallback;
    // Starts as false so that a function which returns without setting an answer counts as not
    // having taken the notification.
    Variant answer = Variant::FromBool(false);
    const HRESULT hr = InvokeMethod(function.Get(), DISPID_VALUE, {Variant::FromBstr(Bstr::FromUtf8(text))}, &answer);
    // The trace covers two cases: 0x00000000 means the page function ran but gave no true answer,
    // while a code such as 0x80004005 means the call itself failed.
    if (FAILED(hr) || !IsTrue(answer)) {
        TraceWarning("Failed to notify browser (0x%08x)", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

// Failures are dropped without a trace, since a trace would become another log record, come back
// here and could fail again without end.
void CVDWebClient::LogToBrowser(const char* record)
{
    if (!mLoggingCallback || !record || !*record) return;
    // Held for the length of the call, because a logging function that calls Initialize replaces
    // the member while it is still running.
    const ComPtr<IDispatch> function = mLoggingCallback;
    Variant answer = Variant::FromBool(false);
    (void)InvokeMethod(function.Get(), DISPID_VALUE, {Variant::FromBstr(Bstr::FromUtf8(record))}, &answer);
}

void CVDWebClient::CreateLogger()
{
    auto logger = std::make_unique<CLoggerWin>();
    // The callback receives a bare pointer and takes no reference, so the logger must not be used
    // after the control is gone. A counted reference would keep the control from ever reaching its
    // last release.
    logger->SetCallback([](void* self, const char* record) { static_cast<CVDWebClient*>(self)->LogToBrowser(record); },
                        this);
    SetLogger(std::move(logger));
}

// ---- The module

long AxModuleLockCount()
{
    // Zero means no live control and no outstanding server lock; one control plus one lock gives
    // 2.
    return gLocks.load();
}

HRESULT AxGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_VDWebClient)) return CLASS_E_CLASSNOTAVAILABLE;
    ComPtr<IClassFactory> factory = NewClassFactory([](REFIID wanted, void** made) { return CVDWebClient::Create(wanted, made); },
                                                    [](bool lock) {
                                                        // Every lock must be paired with an unlock,
                                                        // otherwise the count never returns to zero and the
                                                        // library looks in use for good.
                                                        if (lock)
                                                            ++gLocks;
                                                        else
                                                            --gLocks;
                                                    });
    // The query gives the caller its own reference, and the local one ends with this function, so
    // a refused interface id leaves no factory behind.
    return factory ? factory->QueryInterface(iid, out) : E_OUTOFMEMORY;
}

HRESULT RegisterAxServer(const std::string& modulePath, bool registering)
{
    const ServerRegistration server{CLSID_VDWebClient,
                                    APPID_axVDWebClient,
                                    LIBID_axVDWebClientLib,
                                    IVDWebClient::kIid,
                                    "axVDWebClient",
                                    "axVDWebClient.DLL",
                                    "axVDWebClient.VDWebClient",
                                    "VDWebClient Class",
                                    "axVDWebClient 1.0 Type Library",
                                    "IVDWebClient Interface",
                                    "Apartment",
                                    modulePath};
    // What makes the class a control, beside the keys of every server.
    static const RegistryEntry kControlKeys[] = {
        {"CLSID\\%CLSID%\\Control"},
        {"CLSID\\%CLSID%\\ToolboxBitmap32", "", "%MODULE%, 102"},
        {"CLSID\\%CLSID%\\MiscStatus", "", "0"},
        {"CLSID\\%CLSID%\\MiscStatus\\1", "", "%OLEMISC%"},
        {"CLSID\\%CLSID%\\Version", "", "1.0"},
    };
    // Values for the %NAME% marks in the keys above: with a module path of "/lib/ax.so",
    // "%MODULE%, 102" becomes "/lib/ax.so, 102".
    const Replacements replacements = {{"CLSID", plat::GuidToText(CLSID_VDWebClient)},
                                       {"MODULE", modulePath},
                                       {"OLEMISC", "131473"}};
    if (registering) {
        // The general server keys go in first, and a failure there stops before the control keys
        // are written.
        const HRESULT hr = RegisterServer(server, true);
        return FAILED(hr) ? hr : RunRegistryScript(kControlKeys, replacements, true);
    }
    // Removal runs in the opposite order, and the second step is carried out even if the first
    // fails, so as much as possible is removed. The first failure is still the one returned.
    const HRESULT hr = RunRegistryScript(kControlKeys, replacements, false);
    const HRESULT server_hr = RegisterServer(server, false);
    return FAILED(hr) ? hr : server_hr;
}
