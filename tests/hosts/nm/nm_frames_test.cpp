// nmVDWebClient under crafted frames: each case of frames_check.py starts the
// real host (with no proxy, or with the registered proxy and the real
// assistant, or with a stand-in proxy and choosers), writes frames
// made with Python's struct and json, and checks every frame that comes back.
// Five suites, so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "assistant_paths.h"
#include "support/program_dirs.h"
#include "support/python.h"
#include "support/shell_output.h"

namespace {

void RunCase(const char* name)
{
    // The hosts and whatever they start keep to the test's folders: no
    // proxy is registered there unless the case registers one.
    ScopedProgramDirs dirs;
    ExportAssistantPaths();
    const std::string command = std::string(testref::PythonProgram()) + " " + VD_SOURCE_DIR +
                                "/tests/hosts/nm/frames_check.py " + name + " " + VD_NM_HOST_PATH + " " +
                                VD_NM_FAKE_HOST_PATH + " 2>&1";
    int status = -1;
    const std::string output = testshell::Output(command, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok\n");
}

std::string CaseName(const ::testing::TestParamInfo<const char*>& info)
{
    return info.param;
}

// Start-up, the endings of the input and of the output, and the input cap.
class HostEndings : public ::testing::TestWithParam<const char*> {};
TEST_P(HostEndings, Case)
{
    RunCase(GetParam());
}
INSTANTIATE_TEST_SUITE_P(NativeHost, HostEndings,
                         ::testing::Values("startup", "end_prefix", "cut_input", "oversize", "closed_output"),
                         CaseName);

#if !VD_SANITIZED
// A request of exactly 64 MiB: the plain build only (the sanitizer builds
// spend many seconds on its bytes).
INSTANTIATE_TEST_SUITE_P(LargestRequest, HostEndings, ::testing::Values("largest_request"), CaseName);
#endif

// Frames' bytes and texts, and the core's request table.
class HostRequests : public ::testing::TestWithParam<const char*> {};
TEST_P(HostRequests, Case)
{
    RunCase(GetParam());
}
INSTANTIATE_TEST_SUITE_P(NativeHost, HostRequests,
                         ::testing::Values("binary_prefixes", "utf8_text", "invalid_frames", "request_table"),
                         CaseName);

// Through the stand-in proxy and choosers: forwarding, the proxy's thread,
// large choices.
class HostWithProxy : public ::testing::TestWithParam<const char*> {};
TEST_P(HostWithProxy, Case)
{
    RunCase(GetParam());
}
INSTANTIATE_TEST_SUITE_P(NativeHost, HostWithProxy,
                         ::testing::Values("upload_through_proxy", "proxy_failures", "notifications_between_requests",
                                           "large_choices"),
                         CaseName);

// Through the system's proxy, loaded from its registration, to the real
// assistant that it starts.
class HostWithAssistant : public ::testing::TestWithParam<const char*> {};
TEST_P(HostWithAssistant, Case)
{
    RunCase(GetParam());
}
INSTANTIATE_TEST_SUITE_P(NativeHost, HostWithAssistant,
                         ::testing::Values("with_assistant", "assistant_not_startable",
                                           "proxy_refused_in_a_folder_others_may_write",
                                           "assistant_refused_in_a_folder_others_may_write"),
                         CaseName);

// A browser sandboxed in a user namespace that maps only its user (the
// user here is uid 65534 outside, 1000 inside): the registered proxy is
// refused, and each request hears why. Root plays the user.
TEST(NativeHostSandbox, AProxyRefusedInAUserNamespaceIsHeardWithItsReason)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the host as another user in a user namespace";
    RunCase("proxy_refused_in_a_user_namespace");
}

// A browser sandboxed in a user namespace that maps no one (`unshare
// --user`), where every owner reads as uid 65534, the user too: the ownership
// of the proxy's folders tells nothing there, and the proxy is refused with
// the reason. Root plays the user (uid 1000 outside).
TEST(NativeHostSandbox, AProxyRefusedInAUserNamespaceThatMapsNoOneIsHeardWithItsReason)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the host as another user in a user namespace";
    RunCase("proxy_refused_in_a_user_namespace_that_maps_no_one");
}

// A browser in a process-id namespace of its own: an assistant its host
// starts ends with the namespace; one started first, outside, serves the
// host and goes on. Making the namespace needs root.
TEST(NativeHostSandbox, AnAssistantStartedInsideAPidNamespaceEndsWithItAndOneStartedFirstGoesOn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the host a process-id namespace of its own";
    RunCase("assistant_in_a_pid_namespace");
}

}  // namespace
