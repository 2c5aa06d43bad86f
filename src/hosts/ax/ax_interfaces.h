// The identity and interfaces of axVDWebClient, the ActiveX-style web client
// control: the class VDWebClient with its dual interface IVDWebClient, and
// IVDControlWindow, through which a container places the control's window
// (in-place activation, reduced to what the control needs: a parent window
// to create its own child window in).
//
//     com::ComPtr<IVDWebClient> control;
//     com::CoCreateInstance(CLSID_VDWebClient, nullptr, com::CLSCTX_INPROC_SERVER,
//                           IVDWebClient::kIid, control.PutVoid());
//     control.As<IVDControlWindow>()->CreateControlWindow(pageWindow, {0, 0, 200, 100});
//     com::Bstr answer;
//     control->Initialize(onNotification, onLog, &answer);   // the page's functions
//     int32_t taken = 0;
//     control->ExecuteRequest(com::Bstr::FromUtf8(json), &taken);
//
// Threads: the control is apartment-threaded: it is called only on the
// thread that created it, where the assistant proxy's notifications and the
// drop target's calls arrive too (while that thread runs its message loop).
#pragma once

#include "platform/com/com_base.h"
#include "platform/com/com_values.h"
#include "platform/ui/ui_types.h"

// ---- Identities

inline constexpr com::CLSID CLSID_VDWebClient{
    0x4A0B03A9, 0x6720, 0x4838, {0x99, 0xFA, 0x2D, 0xE7, 0x31, 0x47, 0xF9, 0xA1}};
inline constexpr GUID LIBID_axVDWebClientLib{
    0x645BEC9A, 0x3281, 0x4A5E, {0xBB, 0x4C, 0x28, 0x23, 0x00, 0xF8, 0x3F, 0xAC}};
inline constexpr GUID APPID_axVDWebClient{
    0xA8B90D7F, 0xEA07, 0x400A, {0xB5, 0x34, 0x16, 0x43, 0xD8, 0xEB, 0x70, 0x0C}};

// ---- IVDWebClient

enum : com::DISPID { DISPID_Initialize = 1, DISPID_ExecuteRequest = 2 };

struct IVDWebClient : com::IDispatch {
    static constexpr com::IID kIid{0x5920D1AD, 0x59AC, 0x4FC1, {0x91, 0x92, 0xA5, 0xE5, 0x1B, 0x14, 0x21, 0xFD}};
    // "Initializes the plug-in and sets up notification and logging callbacks".
    // S_OK with the answer text (JSON) in *version; E_FAIL without a
    // notification function or when the core cannot bind the assistant proxy
    // (no answer then); E_POINTER for a null version.
    virtual com::HRESULT Initialize(com::IDispatch* notificationCallback, com::IDispatch* loggingCallback,
                                    com::Bstr* version) = 0;
    // "Executes JSON request". E_FAIL before Initialize has been given a
    // notification function; otherwise S_OK with *result 1 when the core took
    // the request and 0 when not. E_POINTER for a null result.
    virtual com::HRESULT ExecuteRequest(const com::Bstr& request, int32_t* result) = 0;
};

// ---- IVDControlWindow

struct IVDControlWindow : com::IUnknown {
    static constexpr com::IID kIid{0xBE07FC7E, 0x79BC, 0x4700, {0x8B, 0x37, 0x86, 0xBD, 0x24, 0xAD, 0x3E, 0x8E}};
    // Creates the control's window, a visible child of `parent` at `where`
    // (styles child, visible, clip siblings, clip children). E_INVALIDARG for
    // no parent, E_UNEXPECTED when the control has a window already, E_FAIL
    // when the window model refuses.
    virtual com::HRESULT CreateControlWindow(plat::ui::HWND parent, const plat::ui::RECT& where) = 0;
    // Takes the drop target off the window and destroys it; S_FALSE without one.
    virtual com::HRESULT DestroyControlWindow() = 0;
    // The control's window; the null handle (and S_FALSE) while it has none.
    virtual com::HRESULT GetControlWindow(plat::ui::HWND* window) = 0;
};
