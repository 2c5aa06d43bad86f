// The NPAPI plug-in as a browser sees it: the library loaded with dlopen,
// its tables swapped, instances made and destroyed, its scriptable object
// called by a script, and the assistant's notifications reaching the page.
// The books of the test browser (blocks, objects, unexpected calls) must
// balance at the end of every test; the address sanitizer sees every read
// past a table and every leak.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hosts/npapi/np_interface.h"
#include "np_browser.h"
#include "platform/ui/drag_drop.h"
#include "platform/ui/window.h"
#include "platform/ui/driver.h"
#include "platform/win32/message_loop.h"
#include "support/fake_assistant_proxy.h"
#include "support/hang_limit.h"
#include "support/json_member.h"
#include "support/program_dirs.h"
#include "support/assistant_upload.h"
#include "support/spawned_output.h"
#include "support/temp_folder.h"
#include "webclient/webclient_json.h"

using namespace nptest;

namespace {

webtest::ProxyState& Proxy()
{
    static webtest::ProxyState* state = [] {
        void* library = ::dlopen(VD_NPAPI_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        auto get = reinterpret_cast<webtest::ProxyState* (*)()>(::dlsym(library, "NpTest_ProxyState"));
        return get ? get() : nullptr;
    }();
    return *state;
}

class PluginTest : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        notify = browser.NewPageFunction();
        log = browser.NewPageFunction();
        webtest::ProxyState& proxy = Proxy();
        std::lock_guard<std::mutex> guard(proxy.lock);
        proxy.creations = proxy.registrations = 0;
        proxy.createResult = proxy.registerResult = proxy.executeResult = 0;
        proxy.requests.clear();
    }
    void TearDown() override
    {
        // Every block and object the plug-in was given or made is gone, and
        // no proxy outlives its object.
        EXPECT_EQ(notify->header.referenceCount, 1u);
        EXPECT_EQ(log->header.referenceCount, 1u);
        Browser::ReleaseObject(&notify->header);
        Browser::ReleaseObject(&log->header);
        EXPECT_EQ(browser.State().liveBlocks, 0u);
        EXPECT_EQ(browser.State().liveObjects, 0u);
        EXPECT_EQ(browser.State().unexpectedCalls, 0u);
        EXPECT_EQ(Proxy().alive, 0);
        EXPECT_EQ(Proxy().callback != nullptr && Proxy().cookie != nullptr, false);
        TempFolderTest::TearDown();
    }

    // NPP_New and the scriptable object; Initialize with the page's
    // functions. The answer text goes to `answer`.
    NPObject* Initialized(Instance& embed, PageFunction* notify, PageFunction* log, std::string* answer = nullptr)
    {
        NPObject* plugin = embed.Scriptable();
        if (!plugin) return nullptr;
        NPVariant result;
        const bool done = browser.Invoke(plugin, "Initialize", {Object(notify), log ? Object(log) : Null()}, &result);
        EXPECT_TRUE(done);
        EXPECT_EQ(result.type, NPVariantType_String);
        if (answer) *answer = TextOf(result);
        Browser::ReleaseVariantValue(&result);
        return plugin;
    }

    Browser browser{VD_NPAPI_TEST_PLUGIN};
    // The page's notification and logging functions.
    PageFunction* notify = nullptr;
    PageFunction* log = nullptr;
};

// ---- Tables

TEST_F(PluginTest, PluginTableIsFilledOnlyWhenWholeAndTheMimeTypeIsDeclared)
{
    ASSERT_TRUE(browser.Loaded()) << ::dlerror();
    EXPECT_STREQ(browser.MimeDescription(), "application/x-VDWebClient2:*:Vondrel");

    struct Case {
        uint16_t size;
        NPError expected;
    };
    const Case cases[] = {
        {0, NPERR_INVALID_FUNCTABLE_ERROR},
        {56, NPERR_INVALID_FUNCTABLE_ERROR},
        {static_cast<uint16_t>(kPluginFuncsMinSize - 1), NPERR_INVALID_FUNCTABLE_ERROR},
        {static_cast<uint16_t>(kPluginFuncsMinSize), NPERR_NO_ERROR},
        {static_cast<uint16_t>(sizeof(NPPluginFuncs) + 64), NPERR_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(browser.GetEntryPoints(c.size), c.expected);
        const NPPluginFuncs& filled = browser.Plugin();
        if (c.expected != NPERR_NO_ERROR) {
            EXPECT_EQ(filled.version, 0);  // nothing filled
            EXPECT_EQ(filled.newp, nullptr);
            EXPECT_EQ(filled.setvalue, nullptr);
        } else {
            EXPECT_EQ(filled.version, kPluginFuncsVersion);
            EXPECT_NE(filled.newp, nullptr);
            EXPECT_NE(filled.destroy, nullptr);
            EXPECT_NE(filled.setwindow, nullptr);
            EXPECT_NE(filled.getvalue, nullptr);
            EXPECT_EQ(filled.javaClass, nullptr);
            EXPECT_EQ(filled.newstream(nullptr, nullptr, nullptr, 0, nullptr), NPERR_NO_ERROR);
            EXPECT_EQ(filled.writeready(nullptr, nullptr), 0);
            EXPECT_EQ(filled.setvalue(nullptr, 0, nullptr), NPERR_NO_ERROR);
        }
    }
    auto* getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(
        ::dlsym(::dlopen(VD_NPAPI_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL), "NP_GetEntryPoints"));
    EXPECT_EQ(getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

// Every declared size of the browser's table, from nothing to well past ours:
// the plug-in reads no byte beyond the size (the address sanitizer watches),
// refuses a table that lacks a function it calls, and works with any other.
TEST_F(PluginTest, BrowserTablesOfEverySize)
{
    for (size_t size = 0; size <= sizeof(NPNetscapeFuncs) + 64; ++size) {
        SCOPED_TRACE(size);
        const NPError result = browser.Initialize(size);
        if (size < kBrowserFuncsMinSize) {
            ASSERT_EQ(result, NPERR_INVALID_FUNCTABLE_ERROR);
            // Without a table no instance can be made.
            NPP_t npp{};
            EXPECT_EQ(browser.Plugin().newp("application/x-VDWebClient2", &npp, 1, 0, nullptr, nullptr, nullptr),
                      NPERR_GENERIC_ERROR);
            EXPECT_EQ(npp.pdata, nullptr);
            continue;
        }
        ASSERT_EQ(result, NPERR_NO_ERROR);
            {
            Instance embed(browser);
            ASSERT_EQ(embed.created(), NPERR_NO_ERROR);
            NPObject* plugin = Initialized(embed, notify, nullptr);
            ASSERT_NE(plugin, nullptr);
            const std::string request = R"({"type":"Request","code":"Reset"})";
            NPVariant answer;
            EXPECT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(request)}, &answer));
            EXPECT_EQ(answer.type, NPVariantType_Bool);
            Browser::ReleaseObject(plugin);
        }
        EXPECT_EQ(browser.State().liveObjects, 2u);  // the page's two functions
        EXPECT_EQ(browser.State().liveBlocks, 0u);
        EXPECT_EQ(browser.Shutdown(), NPERR_NO_ERROR);
    }
}

TEST_F(PluginTest, BrowserTableVersionsAndMissingFunctions)
{
    struct Case {
        const char* what;
        uint16_t version;
        std::function<void(NPNetscapeFuncs&)> edit;
        NPError expected;
    };
    const Case cases[] = {
        {"major version 1", 0x0100, {}, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"highest minor version", 0x00FF, {}, NPERR_NO_ERROR},
        {"no memalloc", 27, [](NPNetscapeFuncs& t) { t.memalloc = nullptr; }, NPERR_INVALID_FUNCTABLE_ERROR},
        {"no invokeDefault", 27, [](NPNetscapeFuncs& t) { t.invokeDefault = nullptr; },
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"no releasevariantvalue", 27, [](NPNetscapeFuncs& t) { t.releasevariantvalue = nullptr; },
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"entries the plug-in never calls are null", 27,
         [](NPNetscapeFuncs& t) {
             t.geturl = nullptr;
             t.setexception = nullptr;
         },
         NPERR_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(browser.Initialize(sizeof(NPNetscapeFuncs), c.version, c.edit), c.expected);
    }
    auto* initialize = reinterpret_cast<NP_InitializeFunc>(
        ::dlsym(::dlopen(VD_NPAPI_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL), "NP_Initialize"));
    EXPECT_EQ(initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

// ---- Instance callbacks

TEST_F(PluginTest, InstanceCallbacksCheckTheirArguments)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    const NPPluginFuncs& plugin = browser.Plugin();
    NPWindow window{};
    NPObject* object = nullptr;
    EXPECT_EQ(plugin.newp("application/x-VDWebClient2", nullptr, 1, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(plugin.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(plugin.setwindow(nullptr, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(plugin.getvalue(nullptr, NPPVpluginScriptableNPObject, &object), NPERR_INVALID_INSTANCE_ERROR);

    Instance embed(browser);
    ASSERT_EQ(embed.created(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin.setwindow(embed.npp(), nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(plugin.setwindow(embed.npp(), &window), NPERR_NO_ERROR);
    for (int variable : {0, 1, 14, 16, 18}) {
        EXPECT_EQ(plugin.getvalue(embed.npp(), static_cast<NPPVariable>(variable), &object), NPERR_GENERIC_ERROR)
            << variable;
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(plugin.getvalue(embed.npp(), NPPVpluginScriptableNPObject, nullptr), NPERR_GENERIC_ERROR);

    // The object the browser gets is retained for it: two answers, two references.
    NPObject* first = embed.Scriptable();
    NPObject* second = embed.Scriptable();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->referenceCount, 3u);
    Browser::ReleaseObject(first);
    Browser::ReleaseObject(second);

    browser.State().failCreateObject = true;
    Instance refused(browser);
    EXPECT_EQ(refused.created(), NPERR_OUT_OF_MEMORY_ERROR);
    browser.State().failCreateObject = false;
}

TEST_F(PluginTest, NoInstanceAfterShutdown)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    ASSERT_EQ(browser.Shutdown(), NPERR_NO_ERROR);
    NPP_t npp{};
    EXPECT_EQ(browser.Plugin().newp("application/x-VDWebClient2", &npp, 1, 0, nullptr, nullptr, nullptr),
              NPERR_GENERIC_ERROR);
}

// ---- Script methods

TEST_F(PluginTest, InitializeChecksItsArgumentsAndAnswersTheCore)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    {
        Instance embed(browser);
        NPObject* plugin = embed.Scriptable();
        ASSERT_NE(plugin, nullptr);
        EXPECT_TRUE(browser.HasMethod(plugin, "Initialize"));
        EXPECT_TRUE(browser.HasMethod(plugin, "ExecuteRequest"));
        EXPECT_FALSE(browser.HasMethod(plugin, "initialize"));
        EXPECT_FALSE(browser.HasMethod(plugin, "Reset"));

        const std::string text = "not a function";
        struct Case {
            const char* what;
            std::vector<NPVariant> args;
        };
        const Case refused[] = {
            {"no arguments", {}},
            {"one argument", {Object(notify)}},
            {"three arguments", {Object(notify), Object(log), Object(log)}},
            {"a string for the notification function", {Str(text), Object(log)}},
            {"null for the notification function", {Null(), Object(log)}},
            {"a number for the notification function", {Int(1), Object(log)}},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.what);
            NPVariant result;
            VOID_TO_NPVARIANT(result);
            EXPECT_FALSE(plugin->_class->invoke(plugin, browser.Id("Initialize"), c.args.data(),
                                                static_cast<uint32_t>(c.args.size()), &result));
            EXPECT_EQ(result.type, NPVariantType_Void);
        }
        EXPECT_EQ(Proxy().creations, 0);  // nothing reached the core
        EXPECT_TRUE(notify->calls.empty());

        // A second argument that is not an object: Initialize works, and no
        // log record reaches the page.
        NPVariant result;
        ASSERT_TRUE(browser.Invoke(plugin, "Initialize", {Object(notify), Str(text)}, &result));
        const std::string answer = TextOf(result);
        Browser::ReleaseVariantValue(&result);
        EXPECT_EQ(JsonMember(answer, "type"), "Response");
        EXPECT_EQ(JsonMember(answer, "code"), "Initialize");
        EXPECT_EQ(JsonMember(answer, "version"), "8.2.0x431");
        EXPECT_TRUE(log->calls.empty());
        // The plug-in holds the notification function, not the string.
        EXPECT_EQ(notify->header.referenceCount, 2u);
        EXPECT_EQ(log->header.referenceCount, 1u);
        Browser::ReleaseObject(plugin);
    }
}

TEST_F(PluginTest, ExecuteRequestTakesOneStringAfterInitialize)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    {
        Instance embed(browser);
        NPObject* plugin = embed.Scriptable();
        ASSERT_NE(plugin, nullptr);
        const std::string reset = R"({"type":"Request","code":"Reset"})";
        NPVariant result;
        // Before Initialize: refused, the core untouched.
        EXPECT_FALSE(browser.Invoke(plugin, "ExecuteRequest", {Str(reset)}, &result));
        EXPECT_EQ(result.type, NPVariantType_Void);
        EXPECT_EQ(Proxy().creations, 0);

        ASSERT_NE(Initialized(embed, notify, nullptr), nullptr);
        Browser::ReleaseObject(plugin);  // Initialized took a reference of its own

        struct Refused {
            const char* what;
            std::vector<NPVariant> args;
        };
        const Refused refused[] = {
            {"no argument", {}},
            {"a number", {Int(5)}},
            {"a boolean", {Bool(true)}},
            {"null", {Null()}},
            {"an object", {Object(notify)}},
            {"two strings", {Str(reset), Str(reset)}},
        };
        for (const Refused& c : refused) {
            SCOPED_TRACE(c.what);
            VOID_TO_NPVARIANT(result);
            EXPECT_FALSE(plugin->_class->invoke(plugin, browser.Id("ExecuteRequest"), c.args.data(),
                                                static_cast<uint32_t>(c.args.size()), &result));
            EXPECT_EQ(result.type, NPVariantType_Void);
        }

        // A string gets a boolean: the core's result.
        struct Answered {
            std::string request;
            bool expected;
        };
        const Answered answered[] = {
            {reset, true},
            {"not JSON", false},
            {"", false},
            {R"({"type":"Notification","code":"Reset"})", false},
            {R"({"type":"Request","code":"NoSuchThing"})", false},
            {std::string(R"({"type":"Request","code":"Reset"})") + '\0' + "tail", true},
            {"{\"type\":\"Request\",\"code\":\"Reset\",\"x\":\"\xC3\x28\"}", false},
        };
        for (const Answered& c : answered) {
            SCOPED_TRACE(c.request);
            ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(c.request)}, &result));
            ASSERT_EQ(result.type, NPVariantType_Bool);
            EXPECT_EQ(result.value.boolValue, c.expected);
        }
        Browser::ReleaseObject(plugin);

    }
}

// A notification counts as delivered only when the page's function answers a
// true value, read by the variant's type; whatever it answered goes back to
// the browser.
TEST_F(PluginTest, NotificationsReachThePageFunction)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    struct Case {
        Answer answer;
        int delivered;
    };
    const Case cases[] = {
        {Answer::True, 1},   {Answer::False, 0}, {Answer::Void, 0},   {Answer::Null, 0},  {Answer::Int1, 1},
        {Answer::Int0, 0},   {Answer::Double1, 1}, {Answer::String, 0}, {Answer::Object, 0}, {Answer::Fail, 0},
    };
    Instance embed(browser);
    NPObject* plugin = Initialized(embed, notify, nullptr);
    ASSERT_NE(plugin, nullptr);
    const std::string note = R"({"version":"8.2.0x431","type":"Notification","code":"FileNameUpdated",)"
                             R"("file_name":"r\u00e9sum\u00e9.txt"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        notify->answer = c.answer;
        notify->calls.clear();
        EXPECT_EQ(Proxy().Notify(note), c.delivered);
        ASSERT_EQ(notify->calls.size(), 1u);
        EXPECT_EQ(JsonMember(notify->calls[0], "file_name"), "r\xC3\xA9sum\xC3\xA9.txt");
        EXPECT_EQ(JsonMember(notify->calls[0], "code"), "FileNameUpdated");
        EXPECT_EQ(browser.State().liveBlocks, 0u);
        EXPECT_EQ(notify->header.referenceCount, 2u);
    }
    // What is not a notification never reaches the page.
    notify->calls.clear();
    EXPECT_EQ(Proxy().Notify("not JSON"), 0);
    EXPECT_EQ(Proxy().Notify(R"({"type":"Request","code":"Reset"})"), 0);
    EXPECT_TRUE(notify->calls.empty());

    embed.Destroy();
    Browser::ReleaseObject(plugin);
}

TEST_F(PluginTest, LogRecordsReachTheLoggingFunctionWhateverItAnswers)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    log->answer = Answer::Fail;
    {
        Instance embed(browser);
        NPObject* plugin = Initialized(embed, notify, log);
        ASSERT_NE(plugin, nullptr);
        std::vector<std::string> texts;
        for (const std::string& record : log->calls) {
            EXPECT_EQ(JsonMember(record, "type"), "Log");
            texts.push_back(JsonMember(record, "code") + " " + JsonMember(record, "text"));
        }
        // An instance without a window offers no dropping, and says so.
        EXPECT_EQ(texts, (std::vector<std::string>{
                             "DEBUG CVDWebClientBaseWin::Initialize",
                             "WARNING Failed to register plug-in window as a drop target (0x80040102). Drag and "
                             "drop functionality will not be available",
                             "INFO VDWebClient initialized successfully"}));
        // A failing logging function changes nothing.
        const std::string reset = R"({"type":"Request","code":"Reset"})";
        NPVariant result;
        ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(reset)}, &result));
        EXPECT_TRUE(result.value.boolValue);
        EXPECT_GT(log->calls.size(), texts.size());
        Browser::ReleaseObject(plugin);
    }
    EXPECT_EQ(log->header.referenceCount, 1u);
}

// A second Initialize swaps the page's functions: the old ones are released,
// the new ones hear what follows.
TEST_F(PluginTest, InitializeAgainSwapsThePageFunctions)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    PageFunction* first = notify;
    PageFunction* second = browser.NewPageFunction();
    {
        Instance embed(browser);
        NPObject* plugin = Initialized(embed, first, log);
        Browser::ReleaseObject(Initialized(embed, second, nullptr));
        EXPECT_EQ(first->header.referenceCount, 1u);
        EXPECT_EQ(log->header.referenceCount, 1u);
        EXPECT_EQ(second->header.referenceCount, 2u);
        EXPECT_EQ(Proxy().creations, 1);  // one proxy, registered twice
        EXPECT_EQ(Proxy().registrations, 2);
        EXPECT_EQ(Proxy().Notify(R"({"type":"Notification","code":"ConnectionOpened"})"), 1);
        EXPECT_TRUE(first->calls.empty());
        EXPECT_EQ(second->calls.size(), 1u);
        Browser::ReleaseObject(plugin);
    }
    Browser::ReleaseObject(&second->header);
}

TEST_F(PluginTest, FailingCoreInitializeFailsTheMethod)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    {
        Instance embed(browser);
        NPObject* plugin = embed.Scriptable();
        Proxy().createResult = static_cast<int32_t>(0x80040154);
        NPVariant result;
        EXPECT_FALSE(browser.Invoke(plugin, "Initialize", {Object(notify), Object(log)}, &result));
        EXPECT_EQ(result.type, NPVariantType_Void);
        ASSERT_FALSE(log->calls.empty());
        EXPECT_EQ(JsonMember(log->calls.back(), "text"), "Failed to instantiate file transfer proxy (0x80040154)");

        Browser::ReleaseObject(plugin);
    }
}

// ---- After NPP_Destroy

// The page may keep the scriptable object after its instance is gone: every
// script call on it then fails, the assistant's notifications no longer reach
// it, and the page functions are released at once.
TEST_F(PluginTest, CallsAfterDestroyAreRefused)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    Instance embed(browser);
    NPObject* plugin = Initialized(embed, notify, log);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(Proxy().alive, 1);

    ASSERT_EQ(embed.Destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin->referenceCount, 1u);  // the page's
    EXPECT_EQ(notify->header.referenceCount, 1u);
    EXPECT_EQ(log->header.referenceCount, 1u);
    EXPECT_EQ(Proxy().alive, 0);
    EXPECT_EQ(Proxy().Notify(R"({"type":"Notification","code":"ConnectionOpened"})"), -1);

    const size_t logged = log->calls.size();
    const std::string reset = R"({"type":"Request","code":"Reset"})";
    NPVariant result;
    EXPECT_FALSE(browser.HasMethod(plugin, "ExecuteRequest"));
    EXPECT_FALSE(browser.Invoke(plugin, "ExecuteRequest", {Str(reset)}, &result));
    EXPECT_FALSE(browser.Invoke(plugin, "Initialize", {Object(notify), Object(log)}, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    EXPECT_EQ(log->calls.size(), logged);
    EXPECT_EQ(notify->header.referenceCount, 1u);

    // The instance's own callbacks have nothing left to work on.
    NPWindow window{};
    NPObject* again = nullptr;
    EXPECT_EQ(browser.Plugin().setwindow(embed.npp(), &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ(browser.Plugin().getvalue(embed.npp(), NPPVpluginScriptableNPObject, &again), NPERR_GENERIC_ERROR);
    EXPECT_EQ(browser.Plugin().destroy(embed.npp(), nullptr), NPERR_NO_ERROR);

    Browser::ReleaseObject(plugin);  // the last reference: deallocated
}

// The browser destroys the instance from inside a page function that a
// script call is running (the page removed the element while the plug-in
// logged): the call ends on a live object, fails, and the object goes away
// after it with nothing left behind.
TEST_F(PluginTest, DestroyInsideAPageFunction)
{
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    auto embed = std::make_unique<Instance>(browser);
    NPObject* plugin = embed->Scriptable();
    ASSERT_NE(plugin, nullptr);
    log->duringCall = [&](const std::string&) {
        if (!embed) return;
        embed.reset();                   // NPP_Destroy
        Browser::ReleaseObject(plugin);  // the page lets go too
    };
    NPVariant result;
    // The call's own reference keeps the object until it returns.
    EXPECT_FALSE(browser.Invoke(plugin, "Initialize", {Object(notify), Object(log)}, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    EXPECT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(notify->header.referenceCount, 1u);
    EXPECT_EQ(log->header.referenceCount, 1u);
}

// ---- Drag and drop on the plug-in's window

TEST_F(PluginTest, EveryInitializeRegistersTheWindowAfresh)
{
    using namespace plat::ui;
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    const HWND window = CreateWindowEx(0, u"Static", u"plug-in", WS_VISIBLE, 0, 0, 200, 100, HWND{}, 0);
    ASSERT_NE(window, HWND{});
    {
        Instance embed(browser, reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
        std::string answer;
        NPObject* plugin = Initialized(embed, notify, nullptr, &answer);
        EXPECT_EQ(JsonMember(answer, "support_dragdrop"), "true");
        Browser::ReleaseObject(Initialized(embed, notify, nullptr, &answer));
        EXPECT_EQ(JsonMember(answer, "support_dragdrop"), "true");
        Browser::ReleaseObject(plugin);
        // Once the instance is gone the window is free for another target.
    }
    EXPECT_EQ(RevokeDragDrop(window), DRAGDROP_E_NOTREGISTERED);
    EXPECT_TRUE(DestroyWindow(window));
}

// Files dropped on the plug-in's window enter the upload list when the page
// hears of them, and go to the assistant with the page's StartUpload, its
// texts letter for letter; a request the proxy refuses is reported to the page.
TEST_F(PluginTest, DroppedFilesGoToTheAssistant)
{
    using namespace plat::ui;
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    fscore_test::stdfs::create_directory(P("up"));
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        fscore_test::Write(P(std::string("up/") + name), name);
    const HWND window = CreateWindowEx(0, u"Static", u"plug-in", WS_VISIBLE, 0, 0, 200, 100, HWND{}, 0);
    ASSERT_NE(window, HWND{});
    {
        Instance embed(browser, reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
        NPObject* plugin = Initialized(embed, notify, nullptr);
        ASSERT_NE(plugin, nullptr);

        EXPECT_EQ(driver::Drag(window, *DragData::Files({WP("up/a.txt"), WP("up/b.txt")})).effect, DROPEFFECT_COPY);
        ASSERT_EQ(notify->calls.size(), 1u);
        EXPECT_EQ(JsonMember(notify->calls[0], "code"), "FilesAddedToUploadList");
        // A page function that answers nothing: the file leaves the list again.
        notify->answer = Answer::Void;
        (void)driver::Drag(window, *DragData::Files({WP("up/c.txt")}));
        EXPECT_EQ(notify->calls.size(), 2u);
        notify->answer = Answer::True;

        const std::string upload = "{\"type\":\"Request\",\"code\":\"StartUpload\",\"who\":\"\xC3\xA9t\xC3\xA9\","
                                   "\"host_addr\":\"127.0.0.1\",\"host_port\":\"1\",\"who_plus\":\"x\"}";
        NPVariant result;
        ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(upload)}, &result));
        EXPECT_TRUE(result.value.boolValue);
        {
            std::lock_guard<std::mutex> guard(Proxy().lock);
            ASSERT_EQ(Proxy().requests.size(), 1u);
            EXPECT_EQ(JsonMember(Proxy().requests[0], "who"), "\xC3\xA9t\xC3\xA9");
            JsonPtr sent(json_tokener_parse(Proxy().requests[0].c_str()));
            EXPECT_EQ(json_msg_param_array(sent.get(), "files_ul").size(), 2u);
        }

        Proxy().executeResult = static_cast<int32_t>(0x80004005);
        ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(upload)}, &result));
        EXPECT_FALSE(result.value.boolValue);
        ASSERT_EQ(notify->calls.size(), 3u);
        EXPECT_EQ(JsonMember(notify->calls[2], "code"), "Error");
        EXPECT_EQ(JsonMember(notify->calls[2], "text"), "Failed to launch Vondrel Assistant");
        Browser::ReleaseObject(plugin);
    }
    EXPECT_TRUE(DestroyWindow(window));
}

// ---- The system build of the plug-in

// Without a registered assistant proxy the plug-in's Initialize fails and
// says why; the library shows only its four exports.
void LoadAndReportAMissingProxy()
{
    ScopedProgramDirs dirs;  // a registry store of its own, where no proxy is registered
    Browser browser(VD_NPAPI_PLUGIN);
    ASSERT_TRUE(browser.Loaded()) << ::dlerror();
    void* library = ::dlopen(VD_NPAPI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(::dlsym(library, "NpTest_ProxyState"), nullptr);
    EXPECT_EQ(::dlsym(library, "_Z12NpInitializeP15NPNetscapeFuncs"), nullptr);
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    PageFunction* notify = browser.NewPageFunction();
    PageFunction* log = browser.NewPageFunction();
    {
        Instance embed(browser);
        NPObject* plugin = embed.Scriptable();
        ASSERT_NE(plugin, nullptr);
        NPVariant result;
        EXPECT_FALSE(browser.Invoke(plugin, "Initialize", {Object(notify), Object(log)}, &result));
        ASSERT_FALSE(log->calls.empty());
        EXPECT_EQ(JsonMember(log->calls.back(), "code"), "ERROR");
        Browser::ReleaseObject(plugin);
    }
    Browser::ReleaseObject(&notify->header);
    Browser::ReleaseObject(&log->header);
    EXPECT_EQ(browser.State().liveObjects, 0u);
    EXPECT_EQ(browser.State().liveBlocks, 0u);
}

TEST(SystemPlugin, LoadsAndReportsAMissingProxy)
{
    LoadAndReportAMissingProxy();
}

// Where the plug-in's block of thread-local data (37 bytes, which the C
// library allocates when a thread first uses it) falls depends on the small
// blocks allocated before: one of 64 places in its page of the address
// sanitizer's heap. At one of them the sanitizer's guess of the block's
// bounds read its own heap's header, and its leak check crashed at the
// program's exit, on every run (the tests' sanitizer options keep it from
// guessing: tests/support/test_main.cpp). The case below runs with 0 to 63
// blocks of that size allocated first, each in a program of its own, and
// each must pass and end well.
constexpr const char* kFillersVariable = "VD_NPAPI_TLS_FILLERS";

TEST(SystemPluginThreadData, DISABLED_LoadsAfterSmallBlocks)
{
    const char* count = std::getenv(kFillersVariable);
    ASSERT_NE(count, nullptr);
    std::vector<std::unique_ptr<char[]>> fillers;
    fillers.reserve(64);
    for (int filler = std::atoi(count); filler > 0; --filler)
        fillers.push_back(std::make_unique<char[]>(37));
    LoadAndReportAMissingProxy();
}

TEST(SystemPluginThreadData, LoadsWhereverItsThreadBlockFalls)
{
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    char pattern[] = "/tmp/vd-npapi-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string work = pattern;
    constexpr int kPlaces = 64;
    constexpr int kAtOnce = 8;
    for (int first = 0; first < kPlaces; first += kAtOnce) {
        std::vector<std::pair<int, pid_t>> runs;
        for (int fillers = first; fillers < first + kAtOnce; ++fillers) {
            const std::string output = work + "/" + std::to_string(fillers);
            runs.emplace_back(fillers, testspawn::SpawnWithOutput(
                                           {"env", std::string(kFillersVariable) + "=" + std::to_string(fillers), self,
                                            "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=SystemPluginThreadData.DISABLED_LoadsAfterSmallBlocks"},
                                           output));
        }
        for (const auto& [fillers, run] : runs) {
            ASSERT_GT(run, 0);
            int status = -1;
            const bool ended = testlimits::WaitUntil([&, run = run] { return ::waitpid(run, &status, WNOHANG) == run; });
            if (!ended) ::kill(run, SIGKILL);
            const std::string output = fscore_test::Read(work + "/" + std::to_string(fillers));
            EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "with " << fillers << " small blocks first: " << output;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

// A folder dropped on the plug-in goes up to the test peer through the
// system's proxy and the real assistant, which the proxy starts: the page
// hears the connection open, complete and close and the sent files leave
// the upload list; the peer has every file, byte for byte. The books balance
// and, in the sanitizer build, nothing leaks.
TEST(SystemPlugin, UploadsAFolderToTheTestPeerThroughTheAssistant)
{
    using namespace plat::ui;
    ScopedProgramDirs dirs;
    PeerUpload upload(dirs.root());
    ASSERT_TRUE(upload.Ready()) << upload.Failure();

    Browser browser(VD_NPAPI_PLUGIN);
    ASSERT_TRUE(browser.Loaded()) << ::dlerror();
    ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    PageFunction* notify = browser.NewPageFunction();
    PageFunction* log = browser.NewPageFunction();
    const HWND window = CreateWindowEx(0, u"Static", u"plug-in", WS_VISIBLE, 0, 0, 200, 100, HWND{}, 0);
    ASSERT_NE(window, HWND{});
    {
        Instance embed(browser, reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
        NPObject* plugin = embed.Scriptable();
        ASSERT_NE(plugin, nullptr);
        NPVariant result;
        ASSERT_TRUE(browser.Invoke(plugin, "Initialize", {Object(notify), Object(log)}, &result))
            << (log->calls.empty() ? "" : log->calls.back());
        Browser::ReleaseVariantValue(&result);
        EXPECT_EQ(driver::Drag(window, *DragData::Files({fscore_test::W(upload.Folder())})).effect, DROPEFFECT_COPY);
        const std::string request = upload.Request();
        ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(request)}, &result))
            << ::testing::PrintToString(log->calls);
        EXPECT_TRUE(result.value.boolValue) << "the page's log: " << ::testing::PrintToString(log->calls);
        // The assistant's notifications arrive while the plug-in's thread runs its loop.
        EXPECT_TRUE(plat::MessageLoop::ForCurrentThread()->RunUntil(
            [&] { return PeerUpload::HeardCode(notify->calls, "ConnectionClosed"); }, testlimits::kHangLimitMs));
        // The page's list is empty again: another upload has nothing to send.
        ASSERT_TRUE(browser.Invoke(plugin, "ExecuteRequest", {Str(request)}, &result));
        EXPECT_FALSE(result.value.boolValue);
        Browser::ReleaseObject(plugin);
    }
    EXPECT_TRUE(DestroyWindow(window));
    const PeerUpload::Hearing heard = PeerUpload::Heard(notify->calls);
    EXPECT_EQ(heard.codes, PeerUpload::kCodes);
    EXPECT_EQ(heard.deleted, PeerUpload::kDeleted);
    EXPECT_EQ(upload.Received(), upload.Sent());
    Browser::ReleaseObject(&notify->header);
    Browser::ReleaseObject(&log->header);
    EXPECT_EQ(browser.State().liveObjects, 0u);
    EXPECT_EQ(browser.State().liveBlocks, 0u);
    EXPECT_EQ(browser.State().unexpectedCalls, 0u);
    EXPECT_EQ(upload.StopPeer(), 0);
}

}  // namespace
