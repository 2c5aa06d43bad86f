// CVDWebClient, the class VDWebClient of axVDWebClient: the web client core
// with its drop target (CVDWebClientBaseWinDnD) as an in-process object of
// the object server, scripted by a page through IVDWebClient. The page's two
// functions are dispatch objects; the control calls each through its default
// member (DISPID 0) with one text argument:
//
//   notification function: must answer a true value (a true boolean or a
//       non-zero integer; a variant of any other type is false) for the
//       notification to count as delivered; otherwise the control traces
//       "Failed to notify browser (0x%08x)" and the core rolls upload-list
//       changes back;
//   logging function: may be absent; its answer and failures are ignored.
//
// Life: the container creates the control (CoCreateInstance), gives it a
// window (IVDControlWindow), and releases it at the end. Initialize may be
// called again: it makes a fresh logger, swaps the two functions, registers
// with the proxy again and answers again; the second answer says
// "support_dragdrop": false, as the window keeps its first registration.
// The last release withdraws from the proxy, takes the drop target off the
// window, releases both functions and then takes the core apart.
//
// The module: its lock count (live controls and LockServer), the class
// object, and the registration of the library as the class's in-process
// server (the AppID, the class with its ProgIDs and control keys, the type
// library and the interface).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hosts/ax/ax_interfaces.h"
#include "platform/ui/gtk/desktop.h"
#include "webclient/webclient_dnd.h"

class CVDWebClient final : public com::ComObject<IVDWebClient, IVDControlWindow>, public CVDWebClientBaseWinDnD {
public:
    // A new control's interface iid, its proxy made by `factory` (the
    // module's when none is given).
    static com::HRESULT Create(com::REFIID iid, void** out, AssistantProxyFactory factory = {});

    // ---- IUnknown, IDispatch
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override;
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override;
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args,
                        com::Variant* result) override;

    // ---- IVDWebClient
    com::HRESULT Initialize(com::IDispatch* notificationCallback, com::IDispatch* loggingCallback,
                            com::Bstr* version) override;
    com::HRESULT ExecuteRequest(const com::Bstr& request, int32_t* result) override;

    // ---- IVDControlWindow
    com::HRESULT CreateControlWindow(plat::ui::HWND parent, const plat::ui::RECT& where) override;
    com::HRESULT DestroyControlWindow() override;
    com::HRESULT GetControlWindow(plat::ui::HWND* window) override;

    // ---- The core's host operations
    bool NotifyBrowser(const char* text) override;
    void CreateLogger() override;
    // Passes a log record to the page's logging function, if any.
    void LogToBrowser(const char* record);

    using CVDWebClientBase::ExecuteRequest;
    using CVDWebClientBaseWin::Initialize;

private:
    explicit CVDWebClient(AssistantProxyFactory factory);
    ~CVDWebClient() override;

    com::ComPtr<com::IDispatch> mNotificationCallback;  // null until Initialize
    com::ComPtr<com::IDispatch> mLoggingCallback;       // may stay null
    // On a desktop the page's choosers are real dialogs while a control lives.
    std::unique_ptr<plat::ui::desktop::SharedDesktop> mDesktop;
};

// The proxy factory the module's controls use: the system's proxy in the
// library; a test build of the library gives its own.
AssistantProxyFactory ControlProxyFactory();

// The module's lock count, for DllCanUnloadNow.
long AxModuleLockCount();
// The class object of VDWebClient.
com::HRESULT AxGetClassObject(com::REFCLSID clsid, com::REFIID iid, void** out);
// Registers or unregisters the library at `modulePath` as the in-process
// server of VDWebClient. S_OK or the first failure.
[[nodiscard]] com::HRESULT RegisterAxServer(const std::string& modulePath, bool registering);
