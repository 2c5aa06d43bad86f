// A chooser built on the open-file dialog the way the browser side's upload
// chooser is: a child dialog below the system dialog holds a list of chosen
// paths with "&Add", "&Remove", "Remove A&ll" and "O&K"; the system dialog's
// "Open" serves only to enter folders, a double click on a file adds it, and
// "O&K" ends the dialog through Cancel. The window model's tests use it to
// show that such a hook runs against the model unchanged.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/file_dialog.h"

namespace ui_test {

inline constexpr int kChosenList = 1001;
inline constexpr int kAddButton = 204;
inline constexpr int kRemoveButton = 205;
inline constexpr int kRemoveAllButton = 206;
inline constexpr int kOkButton = 208;

class UploadChooser {
public:
    // Runs the chooser modally from `folder`; true when "O&K" gave paths.
    bool Run(plat::ui::HWND owner, const std::u16string& folder);

    std::vector<std::u16string> chosen;  // what "O&K" gave, in list order
    std::u16string lastFolder;           // the folder of the last "&Add", with a final '/'
    bool dialogResult = true;            // what GetOpenFileName answered
};

}  // namespace ui_test
