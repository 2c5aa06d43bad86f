/*
 * Takes files dropped on the host's window and hands their paths to AddFilesWithChecks. The window
 * is registered first, and the registration ends at the latest with the object. While dragging,
 * DragEnter decides whether the data holds files and keeps the answer in a flag that DragOver
 * reads; leaving or dropping clears it. Drop does not rely on the flag and tests the data again.
 */
#include "webclient/webclient_dnd.h"

#include <algorithm>

using namespace plat::ui;

namespace {

// The longest dropped path read, in characters.
constexpr size_t kMaxDroppedPath = 4160;

// S_OK when the data offers a file list it can give; E_INVALIDARG otherwise.
HRESULT OffersFiles(DataObject& data)
{
    const auto formats = data.Formats();
    if (!formats || std::find(formats->begin(), formats->end(), CF_HDROP) == formats->end()) return E_INVALIDARG;
    const HRESULT query = data.QueryGetData(CF_HDROP);
    return query < 0 ? E_INVALIDARG : query;
}

}  // namespace

CVDWebClientBaseWinDnD::~CVDWebClientBaseWinDnD()
{
    // The registration holds the address of `mTarget` and must not outlive it.
    RevokeDropTarget();
}

void CVDWebClientBaseWinDnD::RevokeDropTarget()
{
    if (mRegistered != HWND{}) (void)RevokeDragDrop(mRegistered);
    mRegistered = HWND{};
    mAccept = false;
}

bool CVDWebClientBaseWinDnD::SupportsDragDrop()
{
    const HWND window = GetWindow();
    const HRESULT registered = RegisterDragDrop(window, &mTarget);
    if (registered < 0) {
        TraceWarning(
            "Failed to register plug-in window as a drop target (0x%08x). Drag and drop functionality will "
            "not be available",
            static_cast<unsigned>(registered));
        return false;
    }
    // Set only after success, so RevokeDropTarget leaves a window alone that was not registered
    // here.
    mRegistered = window;
    return true;
}

HRESULT CVDWebClientBaseWinDnD::Target::DragEnter(DataObject& data, uint32_t, POINT, uint32_t* effect)
{
    if (effect) *effect = DROPEFFECT_NONE;
    mOwner.mAccept = false;
    const HRESULT offered = OffersFiles(data);
    if (offered < 0) return E_INVALIDARG;
    if (effect) *effect = DROPEFFECT_COPY;
    mOwner.mAccept = true;
    return offered == S_OK ? S_OK : E_INVALIDARG;
}

HRESULT CVDWebClientBaseWinDnD::Target::DragOver(uint32_t, POINT, uint32_t* effect)
{
    if (effect) *effect = mOwner.mAccept ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return S_OK;
}

HRESULT CVDWebClientBaseWinDnD::Target::DragLeave()
{
    mOwner.mAccept = false;
    return S_OK;
}

HRESULT CVDWebClientBaseWinDnD::Target::Drop(DataObject& data, uint32_t, POINT, uint32_t* effect)
{
    mOwner.mAccept = false;
    HRESULT last = OffersFiles(data);
    if (last < 0) return E_INVALIDARG;
    HDROP drop = nullptr;
    last = data.GetFiles(&drop);
    if (last < 0 || !drop) return E_INVALIDARG;
    json_xwstringset paths;
    // This index asks for the number of files instead of a path.
    const UINT count = DragQueryFile(drop, 0xFFFFFFFF);
    for (UINT i = 0; i < count; ++i) {
        std::u16string path;
        // An empty or overlong path is skipped; the others are still added.
        if (DragQueryFile(drop, i, &path) > 0 && path.size() <= kMaxDroppedPath)
            (void)paths.Insert(xwstring(path.c_str()));
    }
    // The paths have been copied, so the handle can go before they are added.
    DragFinish(drop);
    if (effect) *effect = DROPEFFECT_COPY;
    (void)mOwner.AddFilesWithChecks(paths);
    return last == S_OK ? S_OK : E_INVALIDARG;
}
