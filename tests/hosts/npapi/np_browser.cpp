/*
 * Plays the browser for a plug-in library inside the test's own process. Browser looks up the
 * library's exports, lets it fill mPlugin, then hands it a table built by FullTable. From then on
 * a test reaches the plug-in through mPlugin or an object's class, and the plug-in calls back into
 * the functions here, which keep their counts in shared globals. The order is load, Initialize,
 * create an Instance, destroy it, Shutdown, because Instance works through the entries that
 * Initialize obtained.
 */
#include "np_browser.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace nptest {

namespace {

// Only these counts start over with each Browser; the block set and the identifiers last as long
// as the process.
Books gBooks;
std::set<void*> gBlocks;
// An identifier is the address of its heap string, so equal names compare equal as pointers and
// stay valid across browsers.
std::unordered_map<std::string, std::unique_ptr<std::string>> gIdentifiers;

// Fills the table slots that FullTable does not assign, so a stray call is counted instead of
// jumping through null.
void Unexpected()
{
    ++gBooks.unexpectedCalls;
}

// ---- Page functions: objects of the browser's own class

NPObject* AllocatePage(NPP, NPClass*)
{
    // The header must stay PageFunction's first member: DeallocatePage and InvokePage cast its
    // address back to the whole struct.
    return &(new PageFunction)->header;
}

void DeallocatePage(NPObject* object)
{
    delete reinterpret_cast<PageFunction*>(object);
}

// Sits in the class's invokeDefault slot, so it runs when the page function itself is called, not
// a named method of it.
bool InvokePage(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* page = reinterpret_cast<PageFunction*>(object);
    // Anything but exactly one string argument is recorded as "", so the size of `calls` still
    // equals the number of calls.
    const std::string text = count == 1 ? TextOf(args[0]) : std::string();
    page->calls.push_back(text);
    // Runs before `answer` is read, so the callback can still change what this very call answers.
    if (page->duringCall) page->duringCall(text);
    switch (page->answer) {
        case Answer::True: BOOLEAN_TO_NPVARIANT(true, *result); break;
        case Answer::False: BOOLEAN_TO_NPVARIANT(false, *result); break;
        case Answer::Void: VOID_TO_NPVARIANT(*result); break;
        case Answer::Null: result->type = NPVariantType_Null; break;
        case Answer::Int1: result->type = NPVariantType_Int32; result->value.intValue = 1; break;
        case Answer::Int0: result->type = NPVariantType_Int32; result->value.intValue = 0; break;
        case Answer::Double1: result->type = NPVariantType_Double; result->value.doubleValue = 1.0; break;
        case Answer::String: {
            // A non-empty string, which a script would call true: it is not a boolean.
            auto* copy = static_cast<char*>(Browser::MemAlloc(4));
            // Four bytes without a terminator, taken from MemAlloc because ReleaseVariantValue
            // passes them to MemFree, which frees only blocks it knows.
            std::memcpy(copy, "true", 4);
            STRINGN_TO_NPVARIANT(copy, 4, *result);
            break;
        }
        case Answer::Object: {
            // The result carries a reference of its own, which its receiver gives back through
            // ReleaseVariantValue.
            NPObject* other = Browser::RetainObject(object);
            OBJECT_TO_NPVARIANT(other, *result);
            break;
        }
        case Answer::Fail: return false;
    }
    return true;
}

NPClass gPageClass = {NP_CLASS_STRUCT_VERSION, AllocatePage, DeallocatePage, nullptr, nullptr, nullptr, InvokePage,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- The browser's functions

NPIdentifier GetStringIdentifier(const NPUTF8* name)
{
    if (!name) return nullptr;
    auto& slot = gIdentifiers[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    return slot.get();
}

NPObject* CreateObject(NPP npp, NPClass* npClass)
{
    if (gBooks.failCreateObject || !npClass) return nullptr;
    // A class without an allocator gets a plain NPObject, which ReleaseObject deletes when there
    // is no deallocate either.
    NPObject* object = npClass->allocate ? npClass->allocate(npp, npClass) : new NPObject{};
    if (!object) return nullptr;
    // Set after allocate returns, so whatever the plug-in's allocator wrote to these two fields is
    // replaced.
    object->_class = npClass;
    object->referenceCount = 1;
    ++gBooks.liveObjects;
    return object;
}

bool InvokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!object || !object->_class || !object->_class->invokeDefault) return false;
    // The result is void before the handler runs, so a page function set to Fail leaves a variant
    // that can still be released.
    VOID_TO_NPVARIANT(*result);
    return object->_class->invokeDefault(object, args, count, result);
}

NPNetscapeFuncs FullTable(uint16_t version)
{
    NPNetscapeFuncs t{};
    // Every entry first reports an unexpected call; then the ones the plug-in uses.
    auto* entries = reinterpret_cast<NPN_GenericProcPtr*>(&t.geturl);
    // Counts the pointer-sized slots from geturl to the end; a 168-byte table with geturl at 8 and
    // 8-byte pointers would give 20.
    const size_t count = (sizeof t - offsetof(NPNetscapeFuncs, geturl)) / sizeof(NPN_GenericProcPtr);
    for (size_t i = 0; i < count; ++i)
        entries[i] = Unexpected;
    t.size = sizeof t;
    t.version = version;
    t.memalloc = Browser::MemAlloc;
    t.memfree = Browser::MemFree;
    t.getstringidentifier = GetStringIdentifier;
    t.createobject = CreateObject;
    t.retainobject = Browser::RetainObject;
    t.releaseobject = Browser::ReleaseObject;
    t.invokeDefault = InvokeDefault;
    t.releasevariantvalue = Browser::ReleaseVariantValue;
    return t;
}

}  // namespace

// ---- Browser

Browser::Browser(const std::string& libraryPath)
{
    gBooks = Books{};
    mLibrary = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The entry pointers stay null on failure, which is what Loaded() reports; check it before
    // calling the methods that use them.
    if (!mLibrary) return;
    mGetEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(::dlsym(mLibrary, "NP_GetEntryPoints"));
    mInitialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(mLibrary, "NP_Initialize"));
    mShutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(mLibrary, "NP_Shutdown"));
    mMime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(mLibrary, "NP_GetMIMEDescription"));
}

Browser::~Browser()
{
    if (mInitialized) (void)Shutdown();
    // The library stays loaded: a plug-in library is never unloaded.
}

Books& Browser::State()
{
    return gBooks;
}

const char* Browser::MimeDescription() const
{
    return mMime ? mMime() : nullptr;
}

NPError Browser::GetEntryPoints(uint16_t size)
{
    // Cleared on each call, so an entry the plug-in does not fill reads as null. `size` changes
    // only what the table declares, not the room behind it.
    mPlugin = NPPluginFuncs{};
    mPlugin.size = size;
    return mGetEntryPoints(&mPlugin);
}

NPError Browser::Initialize(size_t size, uint16_t version, const std::function<void(NPNetscapeFuncs&)>& edit)
{
    NPError entry = GetEntryPoints();
    if (entry != NPERR_NO_ERROR) return entry;
    NPNetscapeFuncs full = FullTable(version);
    if (edit) edit(full);
    // Exactly `size` bytes: a read past them is the address sanitizer's to see.
    const size_t bytes = std::max<size_t>(size, 4);
    std::unique_ptr<unsigned char[]> table(new unsigned char[bytes]);
    std::memset(table.get(), 0, bytes);
    // With size 2, four bytes are allocated and copied, and the size field then says 2. With a
    // size beyond the struct, the rest stays zero.
    std::memcpy(table.get(), &full, std::min(bytes, sizeof full));
    // Written after the copy, so it replaces both FullTable's size and one set by `edit`. It keeps
    // 16 bits: 65536 would be declared as 0.
    const uint16_t sizeField = static_cast<uint16_t>(size);
    std::memcpy(table.get(), &sizeField, sizeof sizeField);
    // The table is freed when this method returns, so the plug-in must have copied the entries it
    // wants to keep.
    const NPError result = mInitialize(reinterpret_cast<NPNetscapeFuncs*>(table.get()));
    mInitialized = result == NPERR_NO_ERROR;
    return result;
}

NPError Browser::Shutdown()
{
    // Cleared whatever NP_Shutdown returns, so the destructor does not call it a second time.
    mInitialized = false;
    return mShutdown();
}

PageFunction* Browser::NewPageFunction(Answer answer)
{
    // Made through CreateObject, so it counts in liveObjects until its last reference is released.
    // Call this while failCreateObject is off.
    auto* page = reinterpret_cast<PageFunction*>(CreateObject(nullptr, &gPageClass));
    page->answer = answer;
    return page;
}

NPIdentifier Browser::Id(const char* name)
{
    return GetStringIdentifier(name);
}

bool Browser::HasMethod(NPObject* object, const char* name)
{
    return object->_class->hasMethod && object->_class->hasMethod(object, Id(name));
}

bool Browser::Invoke(NPObject* object, const char* name, std::initializer_list<NPVariant> args, NPVariant* result)
{
    VOID_TO_NPVARIANT(*result);
    if (!object->_class->invoke) return false;
    // Like a browser, the script engine holds the object during the call.
    RetainObject(object);
    // An empty argument list goes over as a null pointer with count 0.
    const bool done = object->_class->invoke(object, Id(name), args.size() ? args.begin() : nullptr,
                                             static_cast<uint32_t>(args.size()), result);
    ReleaseObject(object);
    return done;
}

void* Browser::MemAlloc(uint32_t size)
{
    // A request for 0 bytes still gets a block of its own, so null means only that memory ran out.
    void* block = std::malloc(size ? size : 1);
    if (block) {
        gBlocks.insert(block);
        ++gBooks.liveBlocks;
    }
    return block;
}

void Browser::MemFree(void* block)
{
    if (!block) return;
    // A second free of the same block ends here too, as the first one took it out of the set.
    if (gBlocks.erase(block) == 0) {
        ++gBooks.unexpectedCalls;  // not ours: never free it
        return;
    }
    --gBooks.liveBlocks;
    std::free(block);
}

NPObject* Browser::RetainObject(NPObject* object)
{
    if (object) ++object->referenceCount;
    return object;
}

void Browser::ReleaseObject(NPObject* object)
{
    if (!object) return;
    // Releasing at zero is counted and stops here; the unsigned count would otherwise wrap around.
    if (object->referenceCount == 0) {
        ++gBooks.unexpectedCalls;
        return;
    }
    // From 2 to 1 the object lives on; from 1 to 0 it is deallocated below.
    if (--object->referenceCount > 0) return;
    --gBooks.liveObjects;
    if (object->_class && object->_class->deallocate)
        object->_class->deallocate(object);
    else
        delete object;
}

void Browser::ReleaseVariantValue(NPVariant* variant)
{
    if (!variant) return;
    if (variant->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        ReleaseObject(variant->value.objectValue);
    // Left void, so releasing the same variant again does nothing.
    VOID_TO_NPVARIANT(*variant);
}

// ---- Instance

Instance::Instance(Browser& browser, void* window) : mBrowser(browser)
{
    // newp comes from the table the plug-in filled, so the browser must be initialised first and
    // must outlive this object.
    mCreated = mBrowser.Plugin().newp("application/x-VDWebClient2", &mNpp, 1, 0, nullptr, nullptr, nullptr);
    if (mCreated == NPERR_NO_ERROR && window) {
        mWindow.window = window;
        mWindow.width = 200;
        mWindow.height = 100;
        mWindow.type = NPWindowTypeWindow;
        (void)mBrowser.Plugin().setwindow(&mNpp, &mWindow);
    }
}

Instance::~Instance()
{
    if (mCreated == NPERR_NO_ERROR && !mDestroyed) (void)Destroy();
}

NPObject* Instance::Scriptable()
{
    NPObject* object = nullptr;
    return mBrowser.Plugin().getvalue(&mNpp, NPPVpluginScriptableNPObject, &object) == NPERR_NO_ERROR ? object
                                                                                                      : nullptr;
}

NPError Instance::Destroy()
{
    // Set before the call, so the destructor does not destroy the instance again even when the
    // plug-in returns an error.
    mDestroyed = true;
    return mBrowser.Plugin().destroy(&mNpp, nullptr);
}

// ---- Variants

NPVariant Str(const std::string& text)
{
    NPVariant v;
    // The bytes are borrowed, not from MemAlloc: do not pass this variant to ReleaseVariantValue.
    // A temporary string lasts long enough when Str is written directly in the call's arguments.
    STRINGN_TO_NPVARIANT(text.data(), static_cast<uint32_t>(text.size()), v);
    return v;
}

NPVariant Int(int32_t value)
{
    NPVariant v;
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}

NPVariant Bool(bool value)
{
    NPVariant v;
    BOOLEAN_TO_NPVARIANT(value, v);
    return v;
}

NPVariant Null()
{
    NPVariant v;
    VOID_TO_NPVARIANT(v);
    v.type = NPVariantType_Null;
    return v;
}

NPVariant Void()
{
    NPVariant v;
    VOID_TO_NPVARIANT(v);
    return v;
}

NPVariant Object(NPObject* object)
{
    NPVariant v;
    // Takes no reference of its own; the caller's must last as long as the variant is used.
    OBJECT_TO_NPVARIANT(object, v);
    return v;
}

NPVariant Object(PageFunction* function)
{
    return Object(&function->header);
}

std::string TextOf(const NPVariant& value)
{
    if (value.type != NPVariantType_String || !value.value.stringValue.UTF8Characters) return {};
    // Copied by length, as the characters need no terminator; the "true" of Answer::String has
    // none.
    return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
}

}  // namespace nptest
