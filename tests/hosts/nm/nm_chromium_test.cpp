// Real headless Chromium (Debian's, installed by the set-up) loads the test
// extension from the source tree, starts nmVDWebClient through the host
// manifest of a fresh profile, and the extension's page drives it: with no
// proxy, with a stand-in proxy, and with the system's proxy and the real
// assistant that the proxy starts, against the test peer. Each case keeps the
// browser's log and its screenshots in the build folder:
// tests/hosts/nm/chromium-output/<case>/. The example extension's page
// runs in it too, with its port played by a script. Without Chromium the
// cases are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "assistant_paths.h"
#include "display_tools.h"
#include "support/program_dirs.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

// Where chromium_harness.py looks for the browser: Debian's binary, or a
// "chromium" on the PATH.
bool ChromiumInstalled()
{
    if (::access("/usr/lib/chromium/chromium", X_OK) == 0) return true;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/chromium").c_str(), X_OK) == 0) return true;
    return false;
}

// Runs one case of chromium_check.py; its output (the browser's log, the
// test peer's, the page's messages and screenshots) stays in the build
// folder: tests/hosts/nm/chromium-output/<case>/.
void RunCase(const std::string& name)
{
    if (!ChromiumInstalled()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    ScopedProgramDirs dirs;  // inherited by the browser, its host and the assistant
    ExportAssistantPaths();
    ::setenv("VD_TEXT_IMAGE_PATH", VD_TEXT_IMAGE_PATH, 1);
    const std::string output = std::string(VD_BINARY_DIR) + "/tests/hosts/nm/chromium-output";
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/chromium_check.py " + name + " " + VD_NM_HOST_PATH + " " +
                                VD_NM_FAKE_HOST_PATH + " " + output + " 2>&1";
    int status = -1;
    const std::string result = testshell::Output(command, &status);
    EXPECT_EQ(status, 0) << result << "\nbrowser log and screenshots: " << output << "/" << name;
    EXPECT_EQ(result, "ok\n");
    ::testing::Test::RecordProperty("output", output + "/" + name);
}

class ChromiumHost : public ::testing::TestWithParam<const char*> {};

TEST_P(ChromiumHost, Case)
{
    RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(NativeHost, ChromiumHost, ::testing::Values("host_without_assistant", "page_flow"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The example extension's page keeps its log bounded: 3,000 answers leave
// the newest 1,000 lines, each added without the log's whole text being
// written again. Every message is shown, DEBUG records too (dimmed), so that
// a chooser's Cancel ("No files selected") is seen. A download whose file id
// is no whole number is not sent (Number("x") would go as null), and the log
// says so.
TEST(ExamplePage, TheLogKeepsTheNewestLinesAndAddsEachAtTheEnd)
{
    if (!ChromiumInstalled()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/example_page_check.py " + VD_SOURCE_DIR + " 2>&1";
    int status = -1;
    EXPECT_EQ(testshell::Output(command, &status), "ok\n");
    EXPECT_EQ(status, 0);
}

// The install step into a temporary prefix and home, and its uninstall.
TEST(ChromiumInstall, InstalledHostAndAssistant)
{
    RunCase("installed");
}

// A folder up to the test peer and back down through the real assistant (a
// suite of its own, so that it runs beside the other browser cases).
TEST(ChromiumTransfer, PageWithAssistant)
{
    RunCase("page_with_assistant");
}

// The desktop cases are not in the thread sanitizer's build: GLib's mutexes
// are built on futexes, which ThreadSanitizer does not see, so it reports
// races inside GLib (its slice allocator, string and settings code, GIO's
// folder listing) between GLib's own worker threads and the GTK thread, none
// in our code; writing out those reports makes the programs too slow to
// follow the person. The release and AddressSanitizer builds run them.
#ifndef VD_SANITIZED_THREADS

// The real windows on a display of the test's own (Xvfb), with xdotool as
// the person: the choosers of the host, the assistant's status window, its
// log page and its question when quitting while busy. Screenshots of each
// stay in tests/hosts/nm/chromium-output/desktop/.
TEST(ChromiumDesktop, RealWindows)
{
    const std::string missing = DisplayToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/setup.sh installs them): " << missing;
    RunCase("desktop");
}

// The host's choosers on a display of the test's own, with the stand-in
// proxy: where they open first and what one press of Select takes, Enter on
// a folder, a file, a mistyped path and a completed one typed into the
// location bar, Select on a folder of the list, a hidden file picked by its
// path.
TEST(ChromiumDesktop, Choosers)
{
    const std::string missing = DisplayToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/setup.sh installs them): " << missing;
    RunCase("desktop_choosers");
}

#endif  // VD_SANITIZED_THREADS

}  // namespace
