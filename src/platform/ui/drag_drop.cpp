// Drag and drop: drop lists, the data a drag carries, and the per-window
// drop-target registrations.
#include "platform/ui/model.h"

namespace plat::ui {

// The header only declares this type, so other code holds an HDROP as an opaque handle and reads
// it through DragQueryFile.
struct DropFiles {
    std::vector<std::u16string> paths;
};

namespace detail {

// Drops the pointer without calling or deleting the target, which the window does not own. It
// takes no lock itself, unlike RevokeDragDrop.
void ForgetDropTarget(Window& window)
{
    window.dropTarget = nullptr;
}

}  // namespace detail

using namespace detail;

// The handle is a heap object that must reach DragFinish exactly once.
HDROP DragCreateFiles(std::vector<std::u16string> paths)
{
    return new DropFiles{std::move(paths)};
}

UINT DragQueryFile(HDROP drop, UINT index, std::u16string* path)
{
    if (!drop) return 0;
    // The count request has to be answered before the range check, which would take 0xFFFFFFFF for
    // an index past the end and give 0.
    if (index == 0xFFFFFFFF) return static_cast<UINT>(drop->paths.size());
    if (index >= drop->paths.size()) return 0;
    if (path) *path = drop->paths[index];
    return static_cast<UINT>(drop->paths[index].size());
}

void DragFinish(HDROP drop)
{
    delete drop;
}

std::shared_ptr<DragData> DragData::Files(std::vector<std::u16string> paths)
{
    auto data = std::make_shared<DragData>();
    data->mPaths = std::move(paths);
    return data;
}

// An empty text still counts as CF_UNICODETEXT, because the optional is set; an empty path list,
// in contrast, offers no CF_HDROP.
std::shared_ptr<DragData> DragData::Text(std::u16string text)
{
    auto data = std::make_shared<DragData>();
    data->mText = std::move(text);
    return data;
}

std::optional<std::vector<uint16_t>> DragData::Formats()
{
    std::vector<uint16_t> formats;
    if (!mPaths.empty()) formats.push_back(CF_HDROP);
    if (mText) formats.push_back(CF_UNICODETEXT);
    return formats;
}

HRESULT DragData::QueryGetData(uint16_t format)
{
    if (format == CF_HDROP && !mPaths.empty()) return S_OK;
    if (format == CF_UNICODETEXT && mText) return S_OK;
    return DV_E_FORMATETC;
}

// Each successful call copies the paths into a new handle, so the object can be asked again and
// every handle needs its own DragFinish. On failure *drop is left as it was.
HRESULT DragData::GetFiles(HDROP* drop)
{
    if (!drop) return E_POINTER;
    if (mPaths.empty()) return DV_E_FORMATETC;
    *drop = DragCreateFiles(mPaths);
    return S_OK;
}

HRESULT DragData::GetText(std::u16string* text)
{
    if (!text) return E_POINTER;
    if (!mText) return DV_E_FORMATETC;
    *text = *mText;
    return S_OK;
}

HRESULT RegisterDragDrop(HWND window, DropTarget* target)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record) return DRAGDROP_E_INVALIDHWND;
    if (!target) return E_INVALIDARG;
    // A second registration is refused even for the same target; the first stays in force.
    if (record->dropTarget) return DRAGDROP_E_ALREADYREGISTERED;
    record->dropTarget = target;
    return S_OK;
}

// Only forgets the target: no DragLeave is sent, and Drag notices the change by reading the
// registration again between its calls.
HRESULT RevokeDragDrop(HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record) return DRAGDROP_E_INVALIDHWND;
    if (!record->dropTarget) return DRAGDROP_E_NOTREGISTERED;
    record->dropTarget = nullptr;
    return S_OK;
}

void DragAcceptFiles(HWND window, bool accept)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    if (WindowPtr record = model.Find(window))
        record->exStyle = accept ? (record->exStyle | WS_EX_ACCEPTFILES) : (record->exStyle & ~WS_EX_ACCEPTFILES);
}

}  // namespace plat::ui
