// The browser's side of the plug-in interface, for the plug-in's tests and
// benchmark: it loads a plug-in library with dlopen, hands it a function
// table of any declared size, and keeps the books a browser keeps: the blocks
// it allocated for the plug-in (memalloc/memfree), interned identifiers, and
// reference-counted objects, its own (page functions) and the plug-in's.
//
//   nptest::Browser browser(VD_NPAPI_TEST_PLUGIN);
//   ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
//   nptest::Instance embed(browser);                 // NPP_New, NPP_SetWindow
//   NPObject* plugin = embed.Scriptable();           // NPP_GetValue(15)
//   nptest::PageFunction* notify = browser.NewPageFunction();
//   NPVariant result;
//   browser.Invoke(plugin, "Initialize", {Object(notify), Null()}, &result);
//   browser.ReleaseVariantValue(&result);
//
// Page functions record each call's string argument and answer as set.
// Browser functions the plug-in has no business calling are counted in
// UnexpectedCalls(). One browser per process at a time (the interface's
// functions carry no context); everything runs on the test's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "hosts/npapi/np_interface.h"

namespace nptest {

// What a page function answers.
enum class Answer { True, False, Void, Null, Int1, Int0, Double1, String, Object, Fail };

struct PageFunction {
    NPObject header{};
    Answer answer = Answer::True;
    std::vector<std::string> calls;                      // each call's string argument
    std::function<void(const std::string&)> duringCall;  // runs inside each call
};

// The books of the browser; reset by each Browser.
struct Books {
    size_t liveBlocks = 0;   // memalloc'ed and not yet freed
    size_t liveObjects = 0;  // objects of any class not yet deallocated
    size_t unexpectedCalls = 0;
    bool failCreateObject = false;
};

class Browser {
public:
    // Loads the library (kept loaded for the rest of the process).
    explicit Browser(const std::string& libraryPath);
    // NP_Shutdown when the plug-in was initialised.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool Loaded() const { return mGetEntryPoints && mInitialize && mShutdown; }

    // NP_GetEntryPoints with a table whose size field is `size` (the table is
    // as large as our declaration, or larger). The filled table is Plugin().
    NPError GetEntryPoints(uint16_t size = sizeof(NPPluginFuncs));
    // NP_GetEntryPoints, then NP_Initialize with a table of exactly `size`
    // bytes (at least its 4-byte head) whose size field says `size`, holding
    // the browser's entries up to that size. `edit` may change the table first.
    NPError Initialize(size_t size = sizeof(NPNetscapeFuncs), uint16_t version = 27,
                       const std::function<void(NPNetscapeFuncs&)>& edit = {});
    NPError Shutdown();
    const char* MimeDescription() const;

    const NPPluginFuncs& Plugin() const { return mPlugin; }
    Books& State();

    // A page function with one reference (the page's).
    PageFunction* NewPageFunction(Answer answer = Answer::True);
    NPIdentifier Id(const char* name);

    // A script's calls on an object, through its class as a browser makes them.
    bool HasMethod(NPObject* object, const char* name);
    bool Invoke(NPObject* object, const char* name, std::initializer_list<NPVariant> args, NPVariant* result);

    // The browser's own functions, as the plug-in calls them.
    static void* MemAlloc(uint32_t size);
    static void MemFree(void* block);
    static NPObject* RetainObject(NPObject* object);
    static void ReleaseObject(NPObject* object);
    static void ReleaseVariantValue(NPVariant* variant);

private:
    void* mLibrary = nullptr;
    NP_GetEntryPointsFunc mGetEntryPoints = nullptr;
    NP_InitializeFunc mInitialize = nullptr;
    NP_ShutdownFunc mShutdown = nullptr;
    NP_GetMIMEDescriptionFunc mMime = nullptr;
    NPPluginFuncs mPlugin{};
    bool mInitialized = false;
};

// One embedded object: NPP_New (and NPP_SetWindow when a window is given);
// NPP_Destroy at the end unless the test destroyed it already.
class Instance {
public:
    explicit Instance(Browser& browser, void* window = nullptr);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    NPError created() const { return mCreated; }
    NPP npp() { return &mNpp; }
    // NPP_GetValue(NPPVpluginScriptableNPObject): a new reference, the
    // caller's to release; null when refused.
    NPObject* Scriptable();
    NPError Destroy();

private:
    Browser& mBrowser;
    NPP_t mNpp{};
    NPWindow mWindow{};
    NPError mCreated = NPERR_GENERIC_ERROR;
    bool mDestroyed = false;
};

// Variants for arguments.
NPVariant Str(const std::string& text);  // points into `text`: keep it alive
NPVariant Int(int32_t value);
NPVariant Bool(bool value);
NPVariant Null();
NPVariant Void();
NPVariant Object(NPObject* object);
NPVariant Object(PageFunction* function);

// The text of a string variant ("" for any other type).
std::string TextOf(const NPVariant& value);

}  // namespace nptest
