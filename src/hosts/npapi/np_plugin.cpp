/*
 * Connects a page's script calls to the web client core and the core's notifications and log
 * records to page functions. NpInitialize must have stored the browser's table before NppNew can
 * make an object; from then on, each step that needs the browser asks NpBrowser::Table() again,
 * because a page function may end the instance or the library while a call is running. A script
 * call goes through Invoke to one of the two Script methods and on into the base class, and what
 * the core sends back leaves through CallPageFunction. The instance's pdata and the page hold
 * separate references to the object, so it can outlive its instance; a null mInstance marks that
 * state.
 */
#include "hosts/npapi/np_plugin.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/utf.h"

// ---- The browser's table

namespace {

// The copy: valid only while `loaded`.
struct BrowserCopy {
    // Starts zeroed, so an entry beyond the end of a shorter browser table reads as null.
    NPNetscapeFuncs table{};
    bool loaded = false;
};

// A function-local static is built on first use, so no caller depends on the order in which
// globals are initialised.
BrowserCopy& Copy()
{
    static BrowserCopy copy;
    return copy;
}

}  // namespace

namespace NpBrowser {

NPError Initialize(const NPNetscapeFuncs* funcs)
{
    BrowserCopy& copy = Copy();
    // The old copy is dropped before any check, so a refused second table does not leave the first
    // one in use.
    copy = BrowserCopy{};
    if (!funcs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte is the major version: 27 gives 0 and passes, 256 gives 1 and is refused.
    if ((funcs->version >> 8) > 0) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    const size_t size = funcs->size;
    if (size < kBrowserFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    // With 64-bit pointers the minimum is 320 bytes and the whole struct 328. A browser declaring
    // 320 leaves setexception null; one declaring 400 has only its first 328 bytes read.
    std::memcpy(&copy.table, funcs, std::min(size, sizeof copy.table));
    const NPNetscapeFuncs& t = copy.table;
    // These are the entries this code calls. They are checked once here, so callers test only the
    // table pointer; a newly used entry must be added to this test.
    if (!t.memalloc || !t.getstringidentifier || !t.createobject || !t.retainobject || !t.releaseobject ||
        !t.invokeDefault || !t.releasevariantvalue) {
        copy = BrowserCopy{};
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    copy.loaded = true;
    return NPERR_NO_ERROR;
}

void Shutdown()
{
    Copy() = BrowserCopy{};
}

const NPNetscapeFuncs* Table()
{
    const BrowserCopy& copy = Copy();
    return copy.loaded ? &copy.table : nullptr;
}

}  // namespace NpBrowser

namespace {

// Identifiers are interned, so equal names give the same pointer and can be compared with ==.
// Without a table the answer is null, which matches no name because callers refuse a null name
// first.
NPIdentifier Identifier(const char* name)
{
    const NPNetscapeFuncs* browser = NpBrowser::Table();
    return browser ? browser->getstringidentifier(name) : nullptr;
}

// Clears the caller's pointer before the browser is called, so code that runs during the release
// finds null and cannot drop the same reference twice.
void ReleaseObject(NPObject*& object)
{
    NPObject* held = std::exchange(object, nullptr);
    if (!held) return;
    // After NP_Shutdown the browser's table is gone; its objects with it.
    if (const NPNetscapeFuncs* browser = NpBrowser::Table()) browser->releaseobject(held);
}

NPObject* RetainObject(NPObject* object)
{
    const NPNetscapeFuncs* browser = NpBrowser::Table();
    return browser && object ? browser->retainobject(object) : nullptr;
}

// The truth of a page function's result, by its type.
bool IsTrue(const NPVariant& value)
{
    switch (value.type) {
        case NPVariantType_Bool:
            return value.value.boolValue;
        case NPVariantType_Int32:
            return value.value.intValue != 0;
        case NPVariantType_Double:
            return value.value.doubleValue != 0.0;
        // Void, null, strings and objects count as false, so a page function that returns nothing,
        // or the text "true", has not confirmed delivery.
        default:
            return false;
    }
}

}  // namespace

// ---- The web client on the plug-in's window

CVDWebClientNetscapeWin::CVDWebClientNetscapeWin(NPP instance)
    : CVDWebClientNetscapeWin(instance, PluginProxyFactory())
{
}

CVDWebClientNetscapeWin::CVDWebClientNetscapeWin(NPP instance, AssistantProxyFactory factory)
    : CVDWebClientBaseWinDnD(std::move(factory)), mInstance(instance)
{
}

CVDWebClientNetscapeWin::~CVDWebClientNetscapeWin()
{
    // Nothing reaches this object from the proxy or the window from here on.
    ReleaseProxy();
    RevokeDropTarget();
    ReleasePageFunctions();
}

void CVDWebClientNetscapeWin::InstanceDestroyed()
{
    ReleaseProxy();
    RevokeDropTarget();
    ReleasePageFunctions();
    // Cleared last; from here HasMethod, Invoke and CallPageFunction all refuse, even if the page
    // keeps the object.
    mInstance = nullptr;
}

void CVDWebClientNetscapeWin::ReleasePageFunctions()
{
    ReleaseObject(mNotifyFunction);
    ReleaseObject(mLogFunction);
}

bool CVDWebClientNetscapeWin::HasMethod(NPIdentifier name)
{
    if (!mInstance || !name) return false;
    return name == Identifier("Initialize") || name == Identifier("ExecuteRequest");
}

bool CVDWebClientNetscapeWin::Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!mInstance || !name || !result || (count > 0 && !args)) return false;
    // The page may release its last reference to this object from inside a
    // function the call runs: the call holds one of its own.
    NPObject* self = RetainObject(Header());
    if (!self) return false;
    bool done = false;
    if (name == Identifier("Initialize"))
        done = ScriptInitialize(args, count, result);
    else if (name == Identifier("ExecuteRequest"))
        done = ScriptExecuteRequest(args, count, result);
    ReleaseObject(self);  // may delete this object: nothing of it is used below
    return done;
}

bool CVDWebClientNetscapeWin::ScriptInitialize(const NPVariant* args, uint32_t count, NPVariant* result)
{
    // Runs before the arguments are checked, so even a refused call replaces the logger.
    CreateLogger();
    if (count != 2 || args[0].type != NPVariantType_Object || !args[0].value.objectValue) return false;

    // Releasing before retaining is sound even when the page passes the same function again, since
    // the caller keeps its arguments alive for the whole call.
    ReleasePageFunctions();
    mNotifyFunction = RetainObject(args[0].value.objectValue);
    if (args[1].type == NPVariantType_Object && args[1].value.objectValue)
        mLogFunction = RetainObject(args[1].value.objectValue);
    if (!mNotifyFunction) return false;

    RevokeDropTarget();
    xwstring answer;
    if (!CVDWebClientBaseWin::Initialize(answer)) return false;
    if (!mInstance) {
        // The instance ended while the core ran (inside a page function).
        ReleaseProxy();
        // Initialize may have set up a proxy after InstanceDestroyed had already withdrawn the
        // earlier one, hence the second release.
        return false;
    }

    const int length = answer.Length();
    if (length > 0 && answer.get_utf8()) {
        const NPNetscapeFuncs* browser = NpBrowser::Table();
        auto* copy = browser ? static_cast<char*>(browser->memalloc(static_cast<uint32_t>(length))) : nullptr;
        if (!copy) return false;
        std::memcpy(copy, answer.get_utf8(), static_cast<size_t>(length));
        STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(length), *result);
    } else {
        // An empty answer is still a string to the page, with length 0 and no block allocated.
        STRINGN_TO_NPVARIANT(nullptr, 0, *result);
    }
    TraceInfo("VDWebClient initialized successfully");
    return true;
}

bool CVDWebClientNetscapeWin::ScriptExecuteRequest(const NPVariant* args, uint32_t count, NPVariant* result)
{
    // The notification function is set by ScriptInitialize, so a request made before that fails.
    if (!mNotifyFunction || count != 1 || args[0].type != NPVariantType_String) return false;
    const NPString& request = args[0].value.stringValue;
    if (!request.UTF8Characters && request.UTF8Length > 0) return false;
    // The view borrows the browser's bytes, which last only for this call. The empty literal keeps
    // data() non-null for an empty request.
    const std::string_view bytes(request.UTF8Characters ? request.UTF8Characters : "", request.UTF8Length);

    bool done = false;
    if (bytes.find('\0') == std::string_view::npos && plat::IsStandardUtf8(bytes)) {
        // The browser's strings are standard UTF-8: no conversion on the way.
        done = ExecuteRequestUtf8(bytes.data(), bytes.size());
    } else {
        // What decodes before the first malformed sequence (or NUL) is the text.
        std::u16string text;
        (void)plat::Utf8ToUtf16(bytes, text);
        // ExecuteRequest gets no length, so the text is cut explicitly: 11 bytes made of {"a":1},
        // a NUL and xyz decode to 11 units, the NUL is found at 7, and 7 units remain.
        const size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos) text.resize(nul);
        done = ExecuteRequest(text.c_str());
    }
    BOOLEAN_TO_NPVARIANT(done, *result);
    // True means the call was well formed; the core's own verdict travels in the result, so a
    // request it turns down gives the page false instead of a failed call.
    return true;
}

bool CVDWebClientNetscapeWin::CallPageFunction(NPObject* function, const char* text)
{
    const NPNetscapeFuncs* browser = NpBrowser::Table();
    if (!browser || !mInstance || !function || !text || !*text) return false;
    const size_t length = std::strlen(text);
    // The variant's length has 32 bits; without this test 4294967301 bytes would be passed as 5.
    if (length > UINT32_MAX) return false;

    // The function stays alive through the call even if the page swaps it
    // (a nested Initialize) meanwhile.
    NPObject* held = RetainObject(function);
    if (!held) return false;
    NPVariant argument;
    STRINGN_TO_NPVARIANT(text, static_cast<uint32_t>(length), argument);
    NPVariant answer;
    // Preset so that a browser that reports success without writing a result is read as false, and
    // the release below gets a valid variant.
    BOOLEAN_TO_NPVARIANT(false, answer);
    const bool called = browser->invokeDefault(mInstance, held, &argument, 1, &answer);
    // Read before the variant is released. From the call onwards only locals are used, because the
    // page function may have ended the instance.
    const bool delivered = called && IsTrue(answer);
    // The result is the browser's to free, whatever it holds.
    if (called) {
        // The table is fetched again because NP_Shutdown may have run inside the call, leaving the
        // earlier pointer on a cleared copy.
        if (const NPNetscapeFuncs* still = NpBrowser::Table()) still->releasevariantvalue(&answer);
    }
    ReleaseObject(held);
    return delivered;
}

bool CVDWebClientNetscapeWin::NotifyBrowser(const char* text)
{
    if (!mNotifyFunction || !text || !*text) return false;
    return CallPageFunction(mNotifyFunction, text);
}

void CVDWebClientNetscapeWin::LogToBrowser(const char* record)
{
    if (mLogFunction && record && *record) (void)CallPageFunction(mLogFunction, record);
}

// The logger holds a bare pointer to this object and no reference, so it must not deliver records
// after the object is gone.
void CVDWebClientNetscapeWin::CreateLogger()
{
    auto logger = std::make_unique<CLoggerWin>();
    logger->SetCallback(
        [](void* self, const char* record) { static_cast<CVDWebClientNetscapeWin*>(self)->LogToBrowser(record); },
        this);
    SetLogger(std::move(logger));
}

// ---- The instance callbacks

namespace {

// pdata holds the header, not the C++ object, so the way back leads through FromHeader. The
// instance must not be null; a null pdata gives null.
CVDWebClientNetscapeWin* ObjectOf(NPP instance)
{
    auto* header = static_cast<NPObject*>(instance->pdata);
    return static_cast<CVDWebClientNetscapeWin*>(CVDWebClientNetscapeWin::FromHeader(header));
}

NPError NppNew(const char*, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    const NPNetscapeFuncs* browser = NpBrowser::Table();
    if (!browser) return NPERR_GENERIC_ERROR;
    // The browser calls the class's allocate, which constructs the object for this instance; the
    // one reference returned is kept in pdata until NppDestroy.
    NPObject* object = browser->createobject(instance, CVDWebClientNetscapeWin::Class());
    if (!object) return NPERR_OUT_OF_MEMORY_ERROR;
    instance->pdata = object;
    return NPERR_NO_ERROR;
}

NPError NppDestroy(NPP instance, NPSavedData**)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (CVDWebClientNetscapeWin* object = ObjectOf(instance)) {
        // Must come before the release, which may delete the object. If the page still holds a
        // reference, the object lives on but is cut off from its instance.
        object->InstanceDestroyed();
        NPObject* header = object->Header();
        // Cleared before the release, so a callback arriving meanwhile finds no object.
        instance->pdata = nullptr;
        ReleaseObject(header);
    }
    return NPERR_NO_ERROR;
}

NPError NppSetWindow(NPP instance, NPWindow* window)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    CVDWebClientNetscapeWin* object = ObjectOf(instance);
    if (!window || !object) return NPERR_GENERIC_ERROR;
    object->SetWindow(static_cast<WebClientWindow>(reinterpret_cast<uintptr_t>(window->window)));
    return NPERR_NO_ERROR;
}

NPError NppGetValue(NPP instance, NPPVariable variable, void* value)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    CVDWebClientNetscapeWin* object = ObjectOf(instance);
    if (variable != NPPVpluginScriptableNPObject || !object || !value) return NPERR_GENERIC_ERROR;
    // The reference added here goes to the browser with the pointer; the instance keeps its own.
    NPObject* retained = RetainObject(object->Header());
    if (!retained) return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = retained;
    return NPERR_NO_ERROR;
}

}  // namespace

// ---- The exports

const char* NpMimeDescription()
{
    return "application/x-VDWebClient2:*:Vondrel";
}

NPError NpGetEntryPoints(NPPluginFuncs* funcs)
{
    // The caller sets size beforehand. With 64-bit pointers the table needs 120 bytes, so 112 is
    // refused before anything is written.
    if (!funcs || funcs->size < kPluginFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = kPluginFuncsVersion;
    funcs->newp = NppNew;
    funcs->destroy = NppDestroy;
    funcs->setwindow = NppSetWindow;
    funcs->newstream = [](NPP, const char*, void*, NPBool, uint16_t*) -> NPError { return NPERR_NO_ERROR; };
    funcs->destroystream = [](NPP, void*, NPError) -> NPError { return NPERR_NO_ERROR; };
    funcs->asfile = [](NPP, void*, const char*) {};
    // Streams are accepted but never fed: zero bytes are wanted here, and write consumes none.
    funcs->writeready = [](NPP, void*) -> int32_t { return 0; };
    funcs->write = [](NPP, void*, int32_t, int32_t, void*) -> int32_t { return 0; };
    funcs->print = [](NPP, void*) {};
    funcs->event = [](NPP, void*) -> int16_t { return 0; };
    funcs->urlnotify = [](NPP, const char*, NPError, void*) {};
    funcs->javaClass = nullptr;
    funcs->getvalue = NppGetValue;
    funcs->setvalue = [](NPP, NPNVariable, void*) -> NPError { return NPERR_NO_ERROR; };
    return NPERR_NO_ERROR;
}

// May run before or after NpGetEntryPoints, since the callbacks look the table up only when they
// are called.
NPError NpInitialize(NPNetscapeFuncs* browserFuncs)
{
    return NpBrowser::Initialize(browserFuncs);
}

// Releases no objects itself; a reference still held afterwards is simply forgotten by
// ReleaseObject.
NPError NpShutdown()
{
    NpBrowser::Shutdown();
    return NPERR_NO_ERROR;
}
