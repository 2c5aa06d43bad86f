// The ActiveX-style control in a small test container: the library is
// registered in a temporary registry store and the control made through the
// object server, given a window in the container's page window, and scripted
// as a page would: Initialize with the page's two functions, ExecuteRequest
// of each request code, and the assistant's notifications reaching the
// page's notification function through its default dispatch member. The
// control's proxy is the fake of the test build of the library.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "hosts/ax/ax_interfaces.h"
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/ui/drag_drop.h"
#include "platform/ui/driver.h"
#include "platform/ui/ui_script.h"
#include "platform/ui/user.h"
#include "platform/ui/window.h"
#include "platform/win32/guid_text.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "support/fake_assistant_proxy.h"
#include "support/json_member.h"
#include "support/program_dirs.h"
#include "support/assistant_upload.h"
#include "support/temp_folder.h"
#include "webclient/webclient_json.h"

using namespace com;
using plat::ui::DragData;
using plat::ui::HWND;
using plat::ui::ParseScript;
using plat::ui::Script;
using plat::ui::ScopedUser;
using plat::ui::ScriptUser;
namespace driver = plat::ui::driver;

namespace {

void* Library(const char* path)
{
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

webtest::ProxyState& Proxy()
{
    static webtest::ProxyState* state = [] {
        auto get = reinterpret_cast<webtest::ProxyState* (*)()>(::dlsym(Library(VD_AX_TEST_SERVER), "AxTest_ProxyState"));
        return get ? get() : nullptr;
    }();
    return *state;
}

HRESULT CallExport(const char* path, const char* name)
{
    auto call = reinterpret_cast<HRESULT (*)()>(::dlsym(Library(path), name));
    return call ? call() : E_UNEXPECTED;
}

std::string Utf8(const Bstr& text)
{
    return plat::Utf16ToUtf8Lenient(text.Text());
}

// A page's script function: it records each call of its default member and
// answers as set.
class PageFunction final : public ComObject<IDispatch> {
public:
    static ComPtr<PageFunction> Make() { return ComPtr<PageFunction>::Adopt(new PageFunction); }

    Variant answer = Variant::FromBool(true);
    HRESULT failure = S_OK;  // a failure to answer with instead
    std::vector<std::string> calls;
    std::vector<std::string> badCalls;  // calls not of the default member with one text

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IUnknown::kIid || iid == IDispatch::kIid) return Offer<IDispatch>(this, out);
        return E_NOINTERFACE;
    }
    HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result) override
    {
        const Bstr* text = args.size() == 1 ? args[0].AsBstr() : nullptr;
        if (id != DISPID_VALUE || flags != DISPATCH_METHOD || !text || !result) {
            badCalls.push_back(std::to_string(id));
            return DISP_E_MEMBERNOTFOUND;
        }
        // The control offers false until the function answers.
        EXPECT_EQ(result->AsBool(), std::optional<bool>(false));
        calls.push_back(Utf8(*text));
        if (FAILED(failure)) return failure;
        *result = answer;
        return S_OK;
    }
    // References held by others than the test's one.
    ULONG OtherReferences()
    {
        const ULONG count = AddRef();
        Release();
        return count - 2;
    }

private:
    PageFunction() = default;
};

// A page object whose dispatch interface is a tear-off: each
// QueryInterface for IDispatch makes a new one that lives by its own
// references (kept here after its last release, so that a late call is seen
// rather than undefined).
class TornOffFunction final : public IUnknown {
public:
    struct TearOff final : IDispatch {
        ULONG references = 0;
        bool released = false;  // its count fell to 0
        bool usedAfterRelease = false;
        HRESULT QueryInterface(REFIID iid, void** out) override
        {
            if (!out) return E_POINTER;
            *out = nullptr;
            if (iid != IUnknown::kIid && iid != IDispatch::kIid) return E_NOINTERFACE;
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override
        {
            if (released) usedAfterRelease = true;
            return ++references;
        }
        ULONG Release() override
        {
            if (references == 0) usedAfterRelease = true;
            if (--references == 0) released = true;
            return references;
        }
        HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
        HRESULT Invoke(DISPID, uint16_t, std::vector<Variant>&, Variant* result) override
        {
            if (released) usedAfterRelease = true;
            if (result) *result = Variant::FromBool(true);
            return S_OK;
        }
    };

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IUnknown::kIid) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (iid != IDispatch::kIid) return E_NOINTERFACE;
        tearOffs.push_back(std::make_unique<TearOff>());
        return tearOffs.back()->QueryInterface(iid, out);
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }

    ULONG references = 1;
    std::vector<std::unique_ptr<TearOff>> tearOffs;
};

class AxContainer : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(CallExport(VD_AX_TEST_SERVER, "DllRegisterServer"), S_OK);
        {
            std::lock_guard<std::mutex> guard(Proxy().lock);
            Proxy().creations = Proxy().registrations = 0;
            Proxy().createResult = Proxy().registerResult = Proxy().executeResult = 0;
            Proxy().requests.clear();
        }
        page = plat::ui::CreateWindowEx(0, u"Static", u"page", plat::ui::WS_VISIBLE, 0, 0, 800, 600, HWND{}, 0);
        ASSERT_NE(page, HWND{});
        ASSERT_EQ(CoCreateInstance(CLSID_VDWebClient, nullptr, CLSCTX_INPROC_SERVER, IVDWebClient::kIid,
                                   control.PutVoid()),
                  S_OK);
        window = control.As<IVDControlWindow>();
        ASSERT_TRUE(window);
        ASSERT_EQ(window->CreateControlWindow(page, {10, 10, 210, 110}), S_OK);
        ASSERT_EQ(window->GetControlWindow(&controlWindow), S_OK);
    }
    void TearDown() override
    {
        window.Reset();
        control.Reset();
        // The control is gone: the module is unlocked, its proxy released,
        // and the page's functions are held by the page alone.
        EXPECT_EQ(CallExport(VD_AX_TEST_SERVER, "DllCanUnloadNow"), S_OK);
        EXPECT_EQ(Proxy().alive, 0);
        EXPECT_EQ(notify->OtherReferences(), 0u);
        EXPECT_EQ(log->OtherReferences(), 0u);
        EXPECT_FALSE(plat::ui::IsWindow(controlWindow));
        EXPECT_TRUE(plat::ui::DestroyWindow(page));
        CoUninitialize();
        TempFolderTest::TearDown();
    }

    // Initialize with the page's functions; the answer's text.
    std::string Initialized(bool withLog = true)
    {
        Bstr answer;
        EXPECT_EQ(control->Initialize(notify.Get(), withLog ? log.Get() : nullptr, &answer), S_OK);
        return Utf8(answer);
    }
    int32_t Execute(const std::string& json)
    {
        int32_t taken = -1;
        EXPECT_EQ(control->ExecuteRequest(Bstr::FromUtf8(json), &taken), S_OK);
        return taken;
    }
    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> texts;
        for (const std::string& record : log->calls)
            texts.push_back(JsonMember(record, "code") + " " + JsonMember(record, "text"));
        return texts;
    }

    ScopedProgramDirs dirs;
    HWND page{};
    HWND controlWindow{};
    ComPtr<IVDWebClient> control;
    ComPtr<IVDControlWindow> window;
    ComPtr<PageFunction> notify = PageFunction::Make();
    ComPtr<PageFunction> log = PageFunction::Make();
};

// ---- Registration

TEST_F(AxContainer, RegistrationNamesTheLibraryAsTheControlsServer)
{
    std::string path;
    ASSERT_EQ(FindServerPath(CLSID_VDWebClient, true, path), S_OK);
    char resolved[PATH_MAX];
    EXPECT_EQ(path, ::realpath(VD_AX_TEST_SERVER, resolved));
    const std::string clsid = "CLSID\\" + plat::GuidToText(CLSID_VDWebClient);
    for (const std::string& key : {clsid + "\\Control", clsid + "\\MiscStatus\\1", clsid + "\\ToolboxBitmap32",
                                  std::string("axVDWebClient.VDWebClient\\CurVer"),
                                  std::string("axVDWebClient.VDWebClient.1\\CLSID")}) {
        plat::HKEY opened{};
        EXPECT_EQ(plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, key.c_str(), &opened), 0) << key;
        (void)plat::RegCloseKey(opened);
    }

    // The system build registers itself in its place and goes again.
    ASSERT_EQ(CallExport(VD_AX_SERVER, "DllRegisterServer"), S_OK);
    ASSERT_EQ(FindServerPath(CLSID_VDWebClient, true, path), S_OK);
    EXPECT_EQ(path, ::realpath(VD_AX_SERVER, resolved));
    ASSERT_EQ(CallExport(VD_AX_SERVER, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(FindServerPath(CLSID_VDWebClient, true, path), REGDB_E_CLASSNOTREG);
    ComPtr<IVDWebClient> none;
    EXPECT_EQ(CoCreateInstance(CLSID_VDWebClient, nullptr, CLSCTX_INPROC_SERVER, IVDWebClient::kIid, none.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

// ---- Initialize

TEST_F(AxContainer, InitializeNeedsTheNotificationFunctionAndAnswersOnce)
{
    // Before Initialize no request is taken.
    int32_t taken = -1;
    EXPECT_EQ(control->ExecuteRequest(Bstr::FromUtf8(R"({"type":"Request","code":"Reset"})"), &taken), E_FAIL);
    EXPECT_EQ(taken, 0);
    Bstr answer;
    EXPECT_EQ(control->Initialize(nullptr, log.Get(), &answer), E_FAIL);
    EXPECT_TRUE(answer.IsNull());
    EXPECT_EQ(control->Initialize(notify.Get(), log.Get(), nullptr), E_POINTER);
    EXPECT_EQ(Proxy().creations, 0);

    // A null logging function works; trace lines are then dropped.
    log->calls.clear();
    const std::string first = Initialized(false);
    EXPECT_EQ(JsonMember(first, "type"), "Response");
    EXPECT_EQ(JsonMember(first, "code"), "Initialize");
    EXPECT_EQ(JsonMember(first, "support_dragdrop"), "true");
    EXPECT_TRUE(log->calls.empty());

    // Again: the window keeps its first registration.
    const std::string second = Initialized(true);
    EXPECT_EQ(JsonMember(second, "support_dragdrop"), "false");
    EXPECT_EQ(Proxy().creations, 1);
    EXPECT_EQ(Proxy().registrations, 2);
    const std::vector<std::string> texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "INFO VDWebClient initialized successfully");
    EXPECT_TRUE(notify->calls.empty());  // the answer is the method's, not a notification
}

TEST_F(AxContainer, FailingProxyFailsInitialize)
{
    Proxy().createResult = REGDB_E_CLASSNOTREG;
    Bstr answer;
    EXPECT_EQ(control->Initialize(notify.Get(), log.Get(), &answer), E_FAIL);
    EXPECT_TRUE(answer.IsNull());
    ASSERT_FALSE(log->calls.empty());
    EXPECT_EQ(LogTexts().back(), "ERROR Failed to instantiate file transfer proxy (0x80040154)");
}

// ---- Requests

// Each request code as the page sends it, in an order that gives each one
// something to work on; the result is the core's, the effects are what the
// page and the assistant hear.
TEST_F(AxContainer, ExecuteRequestOfEachCode)
{
    fscore_test::stdfs::create_directories(P("up"));
    fscore_test::stdfs::create_directories(P("down"));
    fscore_test::Write(P("up/a.txt"), "a");
    fscore_test::Write(P("up/b.txt"), "bb");
    (void)Initialized();

    auto scripted = [](const std::string& text) {
        std::string error;
        auto script = ParseScript(text, &error);
        EXPECT_TRUE(script) << error;
        return std::make_shared<ScriptUser>(script ? std::move(*script) : Script{});
    };
    const std::string deleteA = R"({"type":"Request","code":"DeleteFilesFromUploadList","files_ul":[{"file_path":")" +
                                P("up/a.txt") + R"(","relative_path":""}]})";
    const std::string upload = "{\"type\":\"Request\",\"code\":\"StartUpload\",\"who\":\"\xC3\xA9t\xC3\xA9\","
                               "\"host_addr\":\"127.0.0.1\",\"host_port\":\"7\",\"who_plus\":\"x\"}";
    const std::string download = R"({"type":"Request","code":"StartDownload","who":"w","host_addr":"127.0.0.1",)"
                                 R"("host_port":"7","who_plus":"x","files_dl":[{"file_id":1,"file_path":"f"}]})";
    struct Case {
        std::string request;
        std::string user;  // the chooser's answer, if it opens one
        int32_t taken;
        std::string pageHears;  // the code of the notification the page gets ("" none)
    };
    const Case cases[] = {
        {R"({"type":"Request","code":"SelectFilesToUpload"})",
         "files\ncd " + P("up") + "\nselect a.txt\nselect b.txt\nclick Add\nclick OK\n", 1, "FilesAddedToUploadList"},
        {deleteA, "", 1, "FilesDeletedFromUploadList"},
        {R"({"type":"Request","code":"SelectDownloadLocation"})", "folder " + P("down") + "\n", 1, ""},
        // Taken, but a page cannot name files of its own: none is added.
        {R"({"type":"Request","code":"QueueFilesForUpload","files_ul":[{"file_path":"/etc/passwd"}]})", "", 1, ""},
        {upload, "", 1, ""},
        {download, "", 1, ""},
        {R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":1})", "", 1, ""},
        {R"({"type":"Request","code":"Reset"})", "", 1, ""},
        {R"({"type":"Request","code":"StartUpload","who":"a"})", "", 0, ""},  // the list is empty again
        {R"({"type":"Request","code":"NoSuchCode"})", "", 0, ""},
        {"not JSON", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        notify->calls.clear();
        std::unique_ptr<ScopedUser> user;
        if (!c.user.empty()) user = std::make_unique<ScopedUser>(scripted(c.user));
        EXPECT_EQ(Execute(c.request), c.taken);
        if (c.pageHears.empty()) {
            EXPECT_TRUE(notify->calls.empty());
        } else {
            ASSERT_EQ(notify->calls.size(), 1u);
            EXPECT_EQ(JsonMember(notify->calls[0], "code"), c.pageHears);
        }
    }
    std::lock_guard<std::mutex> guard(Proxy().lock);
    ASSERT_EQ(Proxy().requests.size(), 2u);
    EXPECT_EQ(JsonMember(Proxy().requests[0], "code"), "StartUpload");
    EXPECT_EQ(JsonMember(Proxy().requests[0], "who"), "\xC3\xA9t\xC3\xA9");
    JsonPtr sent(json_tokener_parse(Proxy().requests[0].c_str()));
    ASSERT_EQ(json_msg_param_array(sent.get(), "files_ul").size(), 1u);  // b.txt
    EXPECT_EQ(JsonMember(Proxy().requests[1], "code"), "StartDownload");
    EXPECT_EQ(JsonMember(Proxy().requests[1], "dest_path"), P("down"));
}

// A page function whose dispatch interface is a tear-off of its own is held
// by the control from the call on: the control never uses a tear-off that
// was let go.
TEST_F(AxContainer, APageFunctionThatIsATearOffIsHeldWhileUsed)
{
    DISPID initialize = -1;
    ASSERT_EQ(control->GetIDsOfNames(u"Initialize", &initialize), S_OK);
    // Outlives the control, which the fixture lets go after the test.
    static TornOffFunction function;
    function.tearOffs.clear();
    Variant result;
    ASSERT_EQ(InvokeMethod(control.Get(), initialize, {Variant::FromObject(&function), Variant()}, &result), S_OK);
    ASSERT_FALSE(function.tearOffs.empty());
    for (const auto& tearOff : function.tearOffs)
        EXPECT_FALSE(tearOff->usedAfterRelease) << "the control used a tear-off it had let go";
    EXPECT_TRUE(std::any_of(function.tearOffs.begin(), function.tearOffs.end(),
                            [](const auto& tearOff) { return !tearOff->released; }))
        << "the control keeps the function it was given";
}

// The same through IDispatch, as a script engine calls the control: by name,
// with variant arguments checked by type and count.
TEST_F(AxContainer, ScriptCallsThroughDispatch)
{
    DISPID initialize = -1, execute = -1, none = -1;
    ASSERT_EQ(control->GetIDsOfNames(u"initialize", &initialize), S_OK);
    ASSERT_EQ(control->GetIDsOfNames(u"ExecuteRequest", &execute), S_OK);
    EXPECT_EQ(initialize, 1);
    EXPECT_EQ(execute, 2);
    EXPECT_EQ(control->GetIDsOfNames(u"Reset", &none), DISP_E_UNKNOWNNAME);

    Variant result;
    EXPECT_EQ(InvokeMethod(control.Get(), initialize, {Variant::FromObject(notify.Get())}, &result),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(InvokeMethod(control.Get(), initialize, {Variant::FromBstr(Bstr::FromUtf8("f")), Variant()}, &result),
              DISP_E_TYPEMISMATCH);
    ASSERT_EQ(InvokeMethod(control.Get(), initialize, {Variant::FromObject(notify.Get()), Variant()}, &result), S_OK);
    ASSERT_NE(result.AsBstr(), nullptr);
    EXPECT_EQ(JsonMember(Utf8(*result.AsBstr()), "code"), "Initialize");

    struct Case {
        std::vector<Variant> args;
        HRESULT hr;
        int32_t taken;
    };
    const Case cases[] = {
        {{Variant::FromBstr(Bstr::FromUtf8(R"({"type":"Request","code":"Reset"})"))}, S_OK, 1},
        {{Variant::FromBstr(Bstr::FromUtf8("{}"))}, S_OK, 0},
        {{Variant::FromBstr(Bstr())}, S_OK, 0},  // a null text
        {{Variant::FromI4(5)}, DISP_E_TYPEMISMATCH, -1},
        {{}, DISP_E_BADPARAMCOUNT, -1},
    };
    for (const Case& c : cases) {
        Variant answer;
        EXPECT_EQ(InvokeMethod(control.Get(), execute, c.args, &answer), c.hr);
        if (c.taken >= 0) {
            EXPECT_EQ(answer.AsI4(), std::optional<int32_t>(c.taken));
        }
    }
}

// ---- Notifications

// A notification of the assistant reaches the page's function through its
// default member; it counts as delivered only for a true answer, read by the
// variant's type.
TEST_F(AxContainer, NotificationsReachThePageFunction)
{
    (void)Initialized();
    struct Case {
        const char* what;
        Variant answer;
        HRESULT failure;
        int delivered;
    };
    const Case cases[] = {
        {"true", Variant::FromBool(true), S_OK, 1},
        {"false", Variant::FromBool(false), S_OK, 0},
        {"nothing (undefined)", Variant(), S_OK, 0},
        {"the integer 1", Variant::FromI4(1), S_OK, 1},
        {"the integer 0", Variant::FromI4(0), S_OK, 0},
        {"a text", Variant::FromBstr(Bstr::FromUtf8("true")), S_OK, 0},
        {"an object", Variant::FromObject(log.Get()), S_OK, 0},
        {"an exception", Variant::FromBool(true), Code(0x80020009), 0},
    };
    const std::string note = R"({"version":"8.2.0x431","type":"Notification","code":"FileNameUpdated",)"
                             R"("file_name":"r\u00e9sum\u00e9.txt"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notify->answer = c.answer;
        notify->failure = c.failure;
        notify->calls.clear();
        log->calls.clear();
        EXPECT_EQ(Proxy().Notify(note), c.delivered);
        ASSERT_EQ(notify->calls.size(), 1u);
        EXPECT_EQ(JsonMember(notify->calls[0], "file_name"), "r\xC3\xA9sum\xC3\xA9.txt");
        const std::vector<std::string> texts = LogTexts();
        if (c.delivered) {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "WARNING Failed to notify browser (0x00000000)"), 0);
        } else {
            char expected[64];
            std::snprintf(expected, sizeof expected, "WARNING Failed to notify browser (0x%08x)",
                          static_cast<unsigned>(c.failure));
            EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end());
        }
    }
    EXPECT_TRUE(notify->badCalls.empty());
    notify->answer = Variant::FromBool(true);
    notify->failure = S_OK;
}

// Files dropped on the control's window enter the upload list only when the
// page heard of them: a page function that answers nothing sends them back.
TEST_F(AxContainer, DroppedFilesThePageDidNotHearOfLeaveTheList)
{
    fscore_test::stdfs::create_directories(P("up"));
    fscore_test::Write(P("up/a.txt"), "a");
    (void)Initialized();
    const std::string upload = R"({"type":"Request","code":"StartUpload","who":"w","host_addr":"h",)"
                               R"("host_port":"7","who_plus":"x"})";
    notify->answer = Variant();
    (void)driver::Drag(controlWindow, *DragData::Files({WP("up/a.txt")}));
    ASSERT_EQ(notify->calls.size(), 1u);
    EXPECT_EQ(JsonMember(notify->calls[0], "code"), "FilesAddedToUploadList");
    EXPECT_EQ(Execute(upload), 0);

    notify->answer = Variant::FromBool(true);
    EXPECT_EQ(driver::Drag(controlWindow, *DragData::Files({WP("up/a.txt")})).effect, plat::ui::DROPEFFECT_COPY);
    EXPECT_EQ(Execute(upload), 1);
    // The proxy refuses: the page hears why.
    Proxy().executeResult = E_FAIL;
    notify->calls.clear();
    EXPECT_EQ(Execute(upload), 0);
    ASSERT_EQ(notify->calls.size(), 1u);
    EXPECT_EQ(JsonMember(notify->calls[0], "text"), "Failed to launch Vondrel Assistant");
}

// The control's window: one at a time, inside the container's, and gone with
// the control (its drop target with it).
TEST_F(AxContainer, ControlWindowLife)
{
    EXPECT_EQ(window->CreateControlWindow(page, {0, 0, 10, 10}), E_UNEXPECTED);
    EXPECT_EQ(plat::ui::GetParent(controlWindow), page);
    (void)Initialized();
    EXPECT_EQ(window->DestroyControlWindow(), S_OK);
    EXPECT_EQ(window->DestroyControlWindow(), S_FALSE);
    HWND none{};
    EXPECT_EQ(window->GetControlWindow(&none), S_FALSE);
    EXPECT_EQ(window->CreateControlWindow(HWND{}, {0, 0, 10, 10}), E_INVALIDARG);
    ASSERT_EQ(window->CreateControlWindow(page, {0, 0, 10, 10}), S_OK);
    ASSERT_EQ(window->GetControlWindow(&controlWindow), S_OK);
    // A fresh window takes the drop target again at the next Initialize.
    EXPECT_EQ(JsonMember(Initialized(), "support_dragdrop"), "true");
}

// ---- The system build through the real assistant

// The system build of the control, registered with the system's proxy and the
// real assistant: a folder dropped on its window goes up to the test peer
// through the assistant, which the proxy starts. The page hears the
// connection open, complete and close, and the sent files leave the upload
// list; the peer has every file, byte for byte.
TEST(AxSystemControl, UploadsAFolderToTheTestPeerThroughTheAssistant)
{
    ScopedProgramDirs dirs;
    PeerUpload upload(dirs.root());
    ASSERT_TRUE(upload.Ready()) << upload.Failure();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CallExport(VD_AX_SERVER, "DllRegisterServer"), S_OK);
    ComPtr<PageFunction> notify = PageFunction::Make();
    ComPtr<PageFunction> log = PageFunction::Make();  // says why a request was refused
    const HWND page = plat::ui::CreateWindowEx(0, u"Static", u"page", plat::ui::WS_VISIBLE, 0, 0, 800, 600, HWND{}, 0);
    ASSERT_NE(page, HWND{});
    {
        ComPtr<IVDWebClient> control;
        ASSERT_EQ(CoCreateInstance(CLSID_VDWebClient, nullptr, CLSCTX_INPROC_SERVER, IVDWebClient::kIid,
                                   control.PutVoid()),
                  S_OK);
        ComPtr<IVDControlWindow> window = control.As<IVDControlWindow>();
        ASSERT_TRUE(window);
        HWND controlWindow{};
        ASSERT_EQ(window->CreateControlWindow(page, {10, 10, 210, 110}), S_OK);
        ASSERT_EQ(window->GetControlWindow(&controlWindow), S_OK);
        Bstr answer;
        ASSERT_EQ(control->Initialize(notify.Get(), log.Get(), &answer), S_OK) << ::testing::PrintToString(log->calls);
        EXPECT_EQ(JsonMember(Utf8(answer), "support_dragdrop"), "true");
        EXPECT_EQ(driver::Drag(controlWindow, *DragData::Files({fscore_test::W(upload.Folder())})).effect,
                  plat::ui::DROPEFFECT_COPY);
        int32_t taken = -1;
        ASSERT_EQ(control->ExecuteRequest(Bstr::FromUtf8(upload.Request()), &taken), S_OK)
            << ::testing::PrintToString(log->calls);
        EXPECT_EQ(taken, 1) << "the page's log: " << ::testing::PrintToString(log->calls);
        // The assistant's notifications arrive while the container's thread runs its loop.
        EXPECT_TRUE(plat::MessageLoop::ForCurrentThread()->RunUntil(
            [&] { return PeerUpload::HeardCode(notify->calls, "ConnectionClosed"); }, 180000));
        EXPECT_TRUE(notify->badCalls.empty());
        EXPECT_EQ(window->DestroyControlWindow(), S_OK);
    }
    EXPECT_EQ(notify->OtherReferences(), 0u);
    EXPECT_TRUE(plat::ui::DestroyWindow(page));
    EXPECT_EQ(CallExport(VD_AX_SERVER, "DllUnregisterServer"), S_OK);
    CoUninitialize();
    const PeerUpload::Hearing heard = PeerUpload::Heard(notify->calls);
    EXPECT_EQ(heard.codes, PeerUpload::kCodes);
    EXPECT_EQ(heard.deleted, PeerUpload::kDeleted);
    EXPECT_EQ(upload.Received(), upload.Sent());
    EXPECT_EQ(upload.StopPeer(), 0);
}

}  // namespace
