// Whether the tools of the desktop tests are there (desktop_display.py names
// them; scripts/setup.sh --tests installs them).
#pragma once

#include <string>

#include "support/python.h"
#include "support/shell_output.h"

// The display tools that are not installed, joined by spaces; empty when all
// are.
inline std::string DisplayToolsMissing()
{
    std::string missing = testshell::Output(
        std::string(testref::PythonProgram()) + " -c \"import sys; sys.path.insert(0, '" + VD_SOURCE_DIR +
        "/tests/hosts/nm'); import desktop_display; print(' '.join(desktop_display.tools_missing()))\"");
    while (!missing.empty() && missing.back() == '\n')
        missing.pop_back();
    return missing;
}
