// CVDWebClientBaseWinDnD: the web client on a window that accepts files
// dropped on it (the ActiveX-style control and the NPAPI plug-in): a drop
// target registered for the host's window hands the dropped files and folders
// to the upload list, and the answer to Initialize says whether dropping works.
//
// Dragging a file list over the window shows the copy effect, anything else
// none. Dropped paths are expanded as chosen ones are (AddFilesWithChecks).
//
// Life: the target is registered by SupportsDragDrop (Initialize calls it) and
// stays registered for the window until RevokeDropTarget; the object
// withdraws its own registration when it is destroyed, so the window never
// keeps a target that is gone.
// Threads: the window model calls the target on the window's thread, the
// host's.
#pragma once

#include "platform/ui/drag_drop.h"
#include "webclient/webclient_win.h"

class CVDWebClientBaseWinDnD : public CVDWebClientBaseWin {
public:
    using CVDWebClientBaseWin::CVDWebClientBaseWin;
    ~CVDWebClientBaseWinDnD() override;

    // Registers the drop target for GetWindow(); false (with a WARNING) when
    // the window model refuses, for example a second registration.
    bool SupportsDragDrop() override;
    // Withdraws the target's registration, if any, so that the next
    // SupportsDragDrop registers afresh (the plug-in does this before each
    // Initialize, and when its instance ends).
    void RevokeDropTarget();

    // True while a drag that carries a file list is over the window.
    bool AcceptsDrag() const { return mAccept; }

private:
    class Target : public plat::ui::DropTarget {
    public:
        explicit Target(CVDWebClientBaseWinDnD& owner) : mOwner(owner) {}
        plat::ui::HRESULT DragEnter(plat::ui::DataObject& data, uint32_t keyState, plat::ui::POINT point,
                                    uint32_t* effect) override;
        plat::ui::HRESULT DragOver(uint32_t keyState, plat::ui::POINT point, uint32_t* effect) override;
        plat::ui::HRESULT DragLeave() override;
        plat::ui::HRESULT Drop(plat::ui::DataObject& data, uint32_t keyState, plat::ui::POINT point,
                               uint32_t* effect) override;

    private:
        CVDWebClientBaseWinDnD& mOwner;
    };

    Target mTarget{*this};
    bool mAccept = false;
    plat::ui::HWND mRegistered{};  // the window the target is registered for
};
