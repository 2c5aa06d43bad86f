// Real headless Chromium (Debian's, installed by the set-up) loads the test
// extension from the source tree, starts nmVDWebClient through the host
// manifest of a fresh profile, and the extension's page drives it: with no
// proxy, with a stand-in proxy, and with the system's proxy and the real
// assistant that the proxy starts. Each case keeps the browser's log and its
// screenshots in the build folder: tests/hosts/nm/chromium-output/<case>/.
#include <gtest/gtest.h>

#include <string>

#include "assistant_paths.h"
#include "support/program_dirs.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

class ChromiumHost : public ::testing::TestWithParam<const char*> {};

TEST_P(ChromiumHost, Case)
{
    ScopedProgramDirs dirs;  // inherited by the browser, its host and the assistant
    ExportAssistantPaths();
    const std::string output = std::string(VD_BINARY_DIR) + "/tests/hosts/nm/chromium-output";
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/chromium_check.py " + GetParam() + " " + VD_NM_HOST_PATH + " " +
                                VD_NM_FAKE_HOST_PATH + " " + output + " 2>&1";
    int status = -1;
    const std::string result = testshell::Output(command, &status);
    EXPECT_EQ(status, 0) << result << "\nbrowser log and screenshots: " << output << "/" << GetParam();
    EXPECT_EQ(result, "ok\n");
    RecordProperty("output", output + "/" + GetParam());
}

INSTANTIATE_TEST_SUITE_P(NativeHost, ChromiumHost,
                         ::testing::Values("host_without_assistant", "page_flow", "page_with_assistant"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
