// The real assistant on a display of the test's own (Xvfb) that goes away
// during a transfer or does not answer at the start: the assistant goes on
// without windows. A host in miniature (vd_proxy_client) starts it through
// the registered proxy; assistant_display_check.py plays the cases. Logs and
// screenshots stay in tests/hosts/nm/display-output/<case>/.
#include <gtest/gtest.h>

#include <string>

#include "assistant_paths.h"
#include "display_tools.h"
#include "support/program_dirs.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

void RunDisplayCase(const std::string& name)
{
    const std::string missing = DisplayToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/setup.sh --tests installs them): " << missing;
    ScopedProgramDirs dirs;  // inherited by the host and the assistant it starts
    ExportAssistantPaths();
    const std::string output = std::string(VD_BINARY_DIR) + "/tests/hosts/nm/display-output";
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/assistant_display_check.py " + name + " " + VD_PROXY_CLIENT_PATH +
                                " " + output + " 2>&1";
    int status = -1;
    const std::string result = testshell::Output(command, &status);
    EXPECT_EQ(status, 0) << result << "\nlogs and screenshots: " << output << "/" << name;
    EXPECT_EQ(result, "ok\n");
}

// The X server is killed while an upload runs: the upload completes and the
// assistant takes the next one.
TEST(AssistantDisplay, TheDisplayGoesAwayDuringATransfer)
{
    RunDisplayCase("display_killed");
}

// The X server is stopped before the assistant starts: the start completes
// without windows within the proxy's wait, and SIGTERM ends the assistant.
TEST(AssistantDisplay, ADisplayThatDoesNotAnswerLeavesTheStartHeadless)
{
    RunDisplayCase("display_stopped");
}

}  // namespace
