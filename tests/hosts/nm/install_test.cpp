// scripts/install.sh from this build into a prefix and home of each case's
// own (install_check.py): what --purge removes and keeps (also while an
// assistant it does not end still runs, and after one was killed), an
// uninstall that finds a hung or stubborn assistant, the registrations an
// uninstall leaves, and the checks made before anything is copied.
#include <gtest/gtest.h>

#include <string>

#include "support/program_dirs.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

class InstallScript : public ::testing::TestWithParam<const char*> {};

TEST_P(InstallScript, Case)
{
    ScopedProgramDirs dirs;  // each case names its own folders; nothing reaches the user's
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/install_check.py " + GetParam() + " " + VD_BINARY_DIR + " 2>&1";
    int status = -1;
    const std::string result = testshell::Output(command, &status);
    EXPECT_EQ(status, 0) << result;
    EXPECT_EQ(result, "ok\n");
}

std::string InstallCaseName(const ::testing::TestParamInfo<const char*>& info)
{
    return info.param;
}

// Three groups, which run side by side.
INSTANTIATE_TEST_SUITE_P(Purge, InstallScript,
                         ::testing::Values("purge_removes_only_what_the_programs_made",
                                           "purge_leaves_the_folders_a_running_program_uses",
                                           "purge_after_a_killed_assistant_removes_its_socket"),
                         InstallCaseName);
INSTANTIATE_TEST_SUITE_P(Uninstall, InstallScript,
                         ::testing::Values("uninstall_ends_a_stopped_assistant_and_leaves_no_registration",
                                           "uninstall_ends_an_assistant_that_does_not_quit"),
                         InstallCaseName);
INSTANTIATE_TEST_SUITE_P(Checks, InstallScript,
                         ::testing::Values("nothing_is_made_or_installed_before_everything_is_checked",
                                           "a_prefix_that_others_can_write_is_refused_before_anything_is_copied"),
                         InstallCaseName);

}  // namespace
