// Drag and drop in the window model: drop targets registered per window
// (OLE's RegisterDragDrop), windows that accept dropped files
// (DragAcceptFiles and WM_DROPFILES), and the data a drag carries. The driver
// plays the user who drags (driver::Drag).
//
// One registration per window: a second one gives DRAGDROP_E_ALREADYREGISTERED
// until RevokeDragDrop. A registration ends with its window at the latest.
// The target is not owned: it must stay alive until it is revoked or its
// window is destroyed. A drag over a window reaches the drop target of the
// window or of its nearest ancestor that has one; failing that, a drop of
// files is posted as WM_DROPFILES to the window or nearest ancestor that
// accepts files. Everything runs on the window's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui_types.h"
#include "platform/ui/window.h"

namespace plat::ui {

inline constexpr uint16_t CF_TEXT = 1;
inline constexpr uint16_t CF_UNICODETEXT = 13;
inline constexpr uint16_t CF_HDROP = 15;

inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t DROPEFFECT_MOVE = 2;
inline constexpr uint32_t DROPEFFECT_LINK = 4;

// A list of dropped paths: what WM_DROPFILES carries in wParam and what a
// data object gives for CF_HDROP. Whoever receives one finishes it with
// DragFinish.
struct DropFiles;
using HDROP = DropFiles*;
HDROP DragCreateFiles(std::vector<std::u16string> paths);
// Index 0xFFFFFFFF gives the number of paths; otherwise the length of the
// path at `index` (stored in *path when it is given), or 0 past the end.
UINT DragQueryFile(HDROP drop, UINT index, std::u16string* path = nullptr);
void DragFinish(HDROP drop);

// What a drag carries.
class DataObject {
public:
    virtual ~DataObject() = default;
    // The formats it gives (FORMATETC enumeration, DATADIR_GET); nothing when
    // it cannot list them.
    virtual std::optional<std::vector<uint16_t>> Formats() = 0;
    // S_OK when it gives `format`, DV_E_FORMATETC when not.
    virtual HRESULT QueryGetData(uint16_t format) = 0;
    // CF_HDROP: a new drop handle for the caller to finish.
    virtual HRESULT GetFiles(HDROP* drop) = 0;
    // CF_UNICODETEXT.
    virtual HRESULT GetText(std::u16string* text) = 0;
};

// A data object that holds paths (CF_HDROP) and/or a text (CF_UNICODETEXT).
class DragData : public DataObject {
public:
    static std::shared_ptr<DragData> Files(std::vector<std::u16string> paths);
    static std::shared_ptr<DragData> Text(std::u16string text);

    std::optional<std::vector<uint16_t>> Formats() override;
    HRESULT QueryGetData(uint16_t format) override;
    HRESULT GetFiles(HDROP* drop) override;
    HRESULT GetText(std::u16string* text) override;

    const std::vector<std::u16string>& Paths() const { return mPaths; }

private:
    std::vector<std::u16string> mPaths;
    std::optional<std::u16string> mText;
};

// IDropTarget. keyState carries MK_* bits (0 here); `effect` is in/out.
class DropTarget {
public:
    virtual ~DropTarget() = default;
    virtual HRESULT DragEnter(DataObject& data, uint32_t keyState, POINT point, uint32_t* effect) = 0;
    virtual HRESULT DragOver(uint32_t keyState, POINT point, uint32_t* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(DataObject& data, uint32_t keyState, POINT point, uint32_t* effect) = 0;
};

// S_OK, DRAGDROP_E_INVALIDHWND (no such window), E_INVALIDARG (no target) or
// DRAGDROP_E_ALREADYREGISTERED.
[[nodiscard]] HRESULT RegisterDragDrop(HWND window, DropTarget* target);
// S_OK, DRAGDROP_E_INVALIDHWND or DRAGDROP_E_NOTREGISTERED.
HRESULT RevokeDragDrop(HWND window);
// Sets or clears WS_EX_ACCEPTFILES.
void DragAcceptFiles(HWND window, bool accept);

}  // namespace plat::ui
