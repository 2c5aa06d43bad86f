// npVDWebClient, the browser plug-in for the MIME type
// "application/x-VDWebClient2": a page that embeds an object of that type
// gets a scriptable object with two methods,
//
//   plugin.Initialize(onNotification, onLog)   // a string: the Initialize answer
//   plugin.ExecuteRequest(jsonText)            // a boolean: the core's result
//
// and hears every notification as a call of onNotification(jsonText), which
// must return true for the notification to count as delivered. Log records
// go to onLog(jsonText) when the page gave a function for them.
//
// Divisions of the plug-in:
//   - the browser's table (NpBrowser): the plug-in's copy of the browser's
//     functions, through which it calls every one of them;
//   - CScriptableObject<T>: a C++ object behind a scriptable NPObject;
//   - CVDWebClientNetscapeWin: the web client core on the plug-in's window;
//   - NpGetEntryPoints / NpInitialize / NpShutdown: what the library's
//     exports do (np_exports.cpp).
//
// Safety at the boundary:
//   - the browser's table is copied up to the smaller of its declared size and
//     ours; a table too small to hold every function the plug-in calls, or
//     holding a null one, is refused (NPERR_INVALID_FUNCTABLE_ERROR), and
//     after NP_Shutdown no browser function is called again;
//   - a variant is read by its type: arguments of the wrong type or count
//     make the method fail, a page function's result counts as true only
//     when it is a true boolean or a non-zero number, and that result is
//     handed back to the browser (releasevariantvalue);
//   - once the instance is destroyed, the object refuses every script call
//     and hears nothing more from the assistant, though the page may still
//     hold it;
//   - references: createobject's one belongs to the instance and ends with
//     NPP_Destroy; each page function is retained while held and during a
//     call; every block handed to the browser comes from its memalloc.
//
// Threads: everything runs on the browser's plug-in thread, which also made
// the assistant proxy; the proxy's notifications arrive there too.
#pragma once

#include <cstdint>
#include <new>

#include "hosts/npapi/np_interface.h"
#include "webclient/webclient_dnd.h"

// ---- The browser's table

namespace NpBrowser {

// Copies the browser's table (see above): NPERR_NO_ERROR, or
// NPERR_INVALID_FUNCTABLE_ERROR for a null or too small table,
// NPERR_INCOMPATIBLE_VERSION_ERROR for a major version above 0. A refused
// table leaves the plug-in without one.
[[nodiscard]] NPError Initialize(const NPNetscapeFuncs* funcs);
// Forgets the copy: no browser function is called after this.
void Shutdown();
// The copy, or null while there is none.
const NPNetscapeFuncs* Table();

}  // namespace NpBrowser

// ---- A scriptable object

// The base of a C++ object that stands behind an NPObject. The browser sees
// only the header (class pointer and reference count, kept by the browser);
// the plug-in's NPClass finds the object from the header and calls its
// virtual operation of the same name. Every operation answers false here.
// Allocate makes a T for the instance; deallocate deletes it.
template <class T>
class CScriptableObject {
public:
    CScriptableObject() { mHolder.object = this; }
    CScriptableObject(const CScriptableObject&) = delete;
    CScriptableObject& operator=(const CScriptableObject&) = delete;
    virtual ~CScriptableObject() = default;

    virtual void Deallocate() { delete this; }
    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier) { return false; }
    virtual bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
    virtual bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
    virtual bool HasProperty(NPIdentifier) { return false; }
    virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
    virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
    virtual bool RemoveProperty(NPIdentifier) { return false; }
    virtual bool Enumerate(NPIdentifier**, uint32_t*) { return false; }
    virtual bool Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

    // The header the browser knows this object by.
    NPObject* Header() { return &mHolder.header; }
    // The object behind a header of this class; null for null.
    static CScriptableObject* FromHeader(NPObject* header)
    {
        return header ? reinterpret_cast<Holder*>(header)->object : nullptr;
    }

    // The class the browser is given (createobject).
    static NPClass* Class()
    {
        static NPClass npClass = {
            NP_CLASS_STRUCT_VERSION,
            [](NPP npp, NPClass*) -> NPObject* {
                T* made = new (std::nothrow) T(npp);
                return made ? made->Header() : nullptr;
            },
            [](NPObject* o) {
                if (auto* self = FromHeader(o)) self->Deallocate();
            },
            [](NPObject* o) {
                if (auto* self = FromHeader(o)) self->Invalidate();
            },
            [](NPObject* o, NPIdentifier n) { return Guard(o, [&](auto& s) { return s.HasMethod(n); }); },
            [](NPObject* o, NPIdentifier n, const NPVariant* a, uint32_t c, NPVariant* r) {
                return Guard(o, [&](auto& s) { return s.Invoke(n, a, c, r); });
            },
            [](NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) {
                return Guard(o, [&](auto& s) { return s.InvokeDefault(a, c, r); });
            },
            [](NPObject* o, NPIdentifier n) { return Guard(o, [&](auto& s) { return s.HasProperty(n); }); },
            [](NPObject* o, NPIdentifier n, NPVariant* r) {
                return Guard(o, [&](auto& s) { return s.GetProperty(n, r); });
            },
            [](NPObject* o, NPIdentifier n, const NPVariant* v) {
                return Guard(o, [&](auto& s) { return s.SetProperty(n, v); });
            },
            [](NPObject* o, NPIdentifier n) { return Guard(o, [&](auto& s) { return s.RemoveProperty(n); }); },
            [](NPObject* o, NPIdentifier** v, uint32_t* c) {
                return Guard(o, [&](auto& s) { return s.Enumerate(v, c); });
            },
            [](NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) {
                return Guard(o, [&](auto& s) { return s.Construct(a, c, r); });
            },
        };
        return &npClass;
    }

private:
    // Standard layout, the header first: a pointer to the header is a pointer
    // to the holder.
    struct Holder {
        NPObject header{};
        CScriptableObject* object = nullptr;
    };

    // No exception reaches the browser: one is a failed call.
    template <class F>
    static bool Guard(NPObject* header, F&& call)
    {
        CScriptableObject* self = FromHeader(header);
        if (!self) return false;
        try {
            return call(*self);
        } catch (...) {
            return false;
        }
    }

    Holder mHolder;
};

// ---- The web client on the plug-in's window

class CVDWebClientNetscapeWin : public CScriptableObject<CVDWebClientNetscapeWin>, public CVDWebClientBaseWinDnD {
public:
    // Made by the class's allocate for an instance; the proxy comes from
    // PluginProxyFactory().
    explicit CVDWebClientNetscapeWin(NPP instance);
    CVDWebClientNetscapeWin(NPP instance, AssistantProxyFactory factory);
    ~CVDWebClientNetscapeWin() override;

    // ---- Script operations
    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) override;

    // ---- The core's host operations
    bool NotifyBrowser(const char* text) override;
    void CreateLogger() override;
    // Passes a log record to the page's logging function, if any; its result
    // is ignored.
    void LogToBrowser(const char* record);

    // NPP_Destroy: the instance is gone. Withdraws from the assistant proxy,
    // the drop target and the page functions; every later script call fails.
    void InstanceDestroyed();
    bool IsInstanceAlive() const { return mInstance != nullptr; }

private:
    bool ScriptInitialize(const NPVariant* args, uint32_t count, NPVariant* result);
    bool ScriptExecuteRequest(const NPVariant* args, uint32_t count, NPVariant* result);
    // Calls a page function with one string argument; true when the call
    // succeeded and answered a true value.
    bool CallPageFunction(NPObject* function, const char* text);
    void ReleasePageFunctions();

    NPP mInstance;
    NPObject* mNotifyFunction = nullptr;  // retained while held
    NPObject* mLogFunction = nullptr;     // retained while held; may stay null
};

// The factory of the assistant proxy the plug-in's objects use. The library
// defines it (the system's proxy); a test build of the plug-in defines its own.
AssistantProxyFactory PluginProxyFactory();

// ---- What the library's exports do

// The MIME description: "application/x-VDWebClient2:*:Vondrel".
const char* NpMimeDescription();
[[nodiscard]] NPError NpGetEntryPoints(NPPluginFuncs* pluginFuncs);
[[nodiscard]] NPError NpInitialize(NPNetscapeFuncs* browserFuncs);
NPError NpShutdown();
