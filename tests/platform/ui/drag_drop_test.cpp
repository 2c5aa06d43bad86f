/*
 * Checks how a drag finds its receiver and what the receiver is told, on both routes by which a
 * window can take files: a registered DropTarget, called during the drag, and DragAcceptFiles,
 * which leads to a posted WM_DROPFILES. FileTarget notes the calls it gets, while driver::Drag
 * plays the user and reports whether a receiver was reached, the effect and the result. A window
 * must be registered or accepting before the drag, and the posted route delivers only when Drain
 * runs the messages.
 */
#include "platform/ui/drag_drop.h"

#include <gtest/gtest.h>

#include "platform/ui/driver.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;
namespace driver = plat::ui::driver;

// A drop target that takes file lists only, as the browser side's does.
class FileTarget : public DropTarget {
public:
    // Sets the effect to none and clears mAccept before any check, so each early return leaves the
    // drag refused. Copy is offered only when CF_HDROP is among the formats and QueryGetData
    // confirms it.
    HRESULT DragEnter(DataObject& data, uint32_t, POINT, uint32_t* effect) override
    {
        calls.push_back("enter");
        *effect = DROPEFFECT_NONE;
        mAccept = false;
        std::optional<std::vector<uint16_t>> formats = data.Formats();
        if (!formats || std::find(formats->begin(), formats->end(), CF_HDROP) == formats->end()) return E_INVALIDARG;
        if (data.QueryGetData(CF_HDROP) != S_OK) return E_INVALIDARG;
        // Removes the registration while the drag is inside this very call, then still accepts, so
        // the caller must notice that the target is gone before it would send "over".
        if (revokeOnEnter != kNoWindow) (void)RevokeDragDrop(revokeOnEnter);
        *effect = DROPEFFECT_COPY;
        mAccept = true;
        return S_OK;
    }
    HRESULT DragOver(uint32_t, POINT, uint32_t* effect) override
    {
        // No data object is passed here, so the answer rests on what DragEnter decided.
        calls.push_back("over");
        *effect = mAccept ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT DragLeave() override
    {
        calls.push_back("leave");
        mAccept = false;
        return S_OK;
    }
    HRESULT Drop(DataObject& data, uint32_t, POINT, uint32_t* effect) override
    {
        calls.push_back("drop");
        HDROP drop = nullptr;
        // Once GetFiles succeeds this method has to release the handle: the paths are copied out
        // first, then DragFinish frees it. Index 0xFFFFFFFF asks for the number of files.
        if (data.GetFiles(&drop) != S_OK) return E_INVALIDARG;
        for (UINT i = 0; i < DragQueryFile(drop, 0xFFFFFFFF); ++i) {
            std::u16string path;
            DragQueryFile(drop, i, &path);
            dropped.push_back(path);
        }
        DragFinish(drop);
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }

    std::vector<std::string> calls;
    std::vector<std::u16string> dropped;
    HWND revokeOnEnter{};

private:
    bool mAccept = false;
};

TEST(UiDragDrop, OneRegistrationPerWindowUntilRevokedOrDestroyed)
{
    FileTarget target;
    HWND w = CreateWindowEx(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, {}, 0);
    EXPECT_EQ(RegisterDragDrop(w, &target), S_OK);
    EXPECT_EQ(RegisterDragDrop(w, &target), DRAGDROP_E_ALREADYREGISTERED);
    EXPECT_EQ(RevokeDragDrop(w), S_OK);
    EXPECT_EQ(RevokeDragDrop(w), DRAGDROP_E_NOTREGISTERED);
    EXPECT_EQ(RegisterDragDrop(w, nullptr), E_INVALIDARG);
    // Registered again so that the window dies while it has a target; afterwards both calls report
    // a bad handle, not a missing registration.
    EXPECT_EQ(RegisterDragDrop(w, &target), S_OK);
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_EQ(RegisterDragDrop(w, &target), DRAGDROP_E_INVALIDHWND);
    EXPECT_EQ(RevokeDragDrop(w), DRAGDROP_E_INVALIDHWND);
}

TEST(UiDragDrop, ADragReachesTheNearestRegisteredWindowAndOnlyFilesAreTaken)
{
    // Declared before host so that it outlives it: locals go in reverse order, and the
    // registration was given a pointer to this object.
    FileTarget target;
    ScopedWindow host(CreateWindowEx(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, {}, 0));
    HWND inner = CreateWindowEx(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 5, 5, 10, 10, host, 1);
    ASSERT_EQ(RegisterDragDrop(host, &target), S_OK);

    auto files = DragData::Files({u"/tmp/a.txt", u"/tmp/dir"});
    struct Case {
        const char* what;
        std::shared_ptr<DragData> data;
        bool drop;
        std::vector<std::string> calls;
        uint32_t effect;
        HRESULT result;
    } cases[] = {
        {"files dropped", files, true, {"enter", "over", "drop"}, DROPEFFECT_COPY, S_OK},
        {"files carried away", files, false, {"enter", "over", "leave"}, DROPEFFECT_COPY, S_OK},
        {"text", DragData::Text(u"words"), true, {"enter"}, DROPEFFECT_NONE, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        target.calls.clear();
        target.dropped.clear();
        // inner has no target of its own, so the drag goes up to host. A refused enter ends it:
        // the text case expects neither "over" nor "leave", yet counts as reached because a target
        // was found.
        driver::DragOutcome outcome = driver::Drag(inner, *c.data, c.drop);
        EXPECT_TRUE(outcome.reached) << c.what;
        EXPECT_EQ(target.calls, c.calls) << c.what;
        EXPECT_EQ(outcome.effect, c.effect) << c.what;
        EXPECT_EQ(outcome.result, c.result) << c.what;
    }
    target.calls.clear();
    ASSERT_TRUE(driver::Drag(inner, *files).reached);
    EXPECT_EQ(target.dropped, files->Paths());

    // A target that revokes itself while the drag is over it hears nothing more.
    target.calls.clear();
    target.revokeOnEnter = host;
    EXPECT_TRUE(driver::Drag(inner, *files).reached);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"enter"}));
    EXPECT_FALSE(driver::Drag(inner, *files).reached) << "nothing is registered any more";
}

TEST(UiDragDrop, WindowsThatAcceptFilesGetThemPosted)
{
    std::vector<std::u16string> received;
    RecordingClass cls(u"Test:AcceptsFiles", [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_DROPFILES) return std::nullopt;
        auto drop = reinterpret_cast<HDROP>(wp);
        for (UINT i = 0; i < DragQueryFile(drop, 0xFFFFFFFF); ++i) {
            std::u16string path;
            const UINT length = DragQueryFile(drop, i, &path);
            EXPECT_EQ(length, path.size());
            received.push_back(path);
        }
        EXPECT_EQ(DragQueryFile(drop, 99), 0u);
        // The receiver of the message frees the handle, after its last query.
        DragFinish(drop);
        return 1;
    });
    ScopedWindow list(CreateWindowEx(0, cls.Name(), u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, {}, 0));
    auto files = DragData::Files({u"/x/one", u"/x/two"});
    EXPECT_FALSE(driver::Drag(list, *files).reached) << "not yet accepting files";
    DragAcceptFiles(list, true);
    EXPECT_FALSE(driver::Drag(list, *DragData::Text(u"t")).reached) << "only files are dropped this way";
    driver::DragOutcome outcome = driver::Drag(list, *files);
    EXPECT_TRUE(outcome.reached);
    EXPECT_EQ(outcome.effect, DROPEFFECT_COPY);
    EXPECT_TRUE(received.empty()) << "the drop is posted";
    // Drag has returned with the message only posted; the handler first runs here.
    Drain();
    EXPECT_EQ(received, files->Paths());

    // A drop whose window goes before it is delivered is freed, not leaked.
    ASSERT_TRUE(driver::Drag(list, *files).reached);
    ASSERT_TRUE(DestroyWindow(list));
    Drain();
    // Still the two paths from the first drop: the destroyed window's handler never saw the
    // second.
    EXPECT_EQ(received.size(), 2u);
}

}  // namespace
