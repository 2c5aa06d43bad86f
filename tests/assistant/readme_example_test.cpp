// The README's "Trying a transfer from a shell", run as a user runs it: its
// code, taken from the README as it stands, goes to bash in a folder that
// holds what ./scripts/run.sh leaves in build/app (this build's programs, at
// the same places). Its first line must build what it needs: a stand-in for
// cmake "builds" the targets it names by copying them from this build, so
// that a program the line leaves out is missing when the example calls it.
// The copies also keep the example's "pkill" to its own assistant.
#include "support/local_server_peer.h"
#include "support/hang_limit.h"
#include "support/proxy_waits.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The code of a README section: its indented lines, without the indent, in
// order (blank lines kept; the text between code blocks left out).
std::string SectionCode(const std::string& readme, const std::string& heading)
{
    std::istringstream in(readme);
    std::string line, code;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            if (inside) break;
            inside = line == heading;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("    ", 0) == 0)
            code += line.substr(4) + "\n";
        else if (line.empty() && !code.empty())
            code += "\n";
    }
    return code;
}

std::string BelowBuild(const std::string& path)
{
    const std::string build = fs::canonical(VD_BINARY_DIR).string() + "/";
    const std::string full = fs::canonical(path).string();
    return full.rfind(build, 0) == 0 ? full.substr(build.size()) : full;
}

// Ends every process that runs a program below `folder`.
void EndProgramsBelow(const std::string& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
        if (!ec && exe.rfind(folder + "/", 0) == 0) ::kill(std::stoi(name), SIGKILL);
    }
}

TEST(ReadmeExample, TryingATransferFromAShellWorksAsWritten)
{
    std::ifstream file(std::string(VD_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    const std::string code = SectionCode(readme.str(), "## Trying a transfer from a shell");
    ASSERT_EQ(code.rfind("cmake --build build/app --target ", 0), 0u) << "the example begins by building:\n" << code;

    // The example's host in miniature waits for the assistant as long as the test.
    const LongProxyWaits waits;
    char pattern[] = "/tmp/vd-readme-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string work = fs::canonical(pattern).string();

    // What run.sh builds is there already; the programs of the tests are not.
    const std::vector<std::pair<std::string, std::string>> built = {
        {"VDAssistant", VD_ASSISTANT_PATH}, {"vdregsvr", VD_REGSVR_PATH}, {"Passgate", VD_PASSGATE_LIBRARY}};
    const std::vector<std::pair<std::string, std::string>> onDemand = {{"vd_test_peer", VD_TEST_PEER_PATH},
                                                                       {"vd_proxy_client", VD_PROXY_CLIENT_PATH}};
    for (const auto& [target, path] : built) {
        fs::create_directories(fs::path(work + "/build/app/" + BelowBuild(path)).parent_path());
        fs::copy_file(path, work + "/build/app/" + BelowBuild(path));
    }
    std::string shim =
        "#!/bin/sh\n"
        "# cmake --build build/app --target <target>...\n"
        "[ \"$1\" = --build ] && [ \"$2\" = build/app ] && [ \"$3\" = --target ] ||\n"
        "  { echo \"not the build of run.sh: cmake $*\" >&2; exit 1; }\n"
        "shift 3\n"
        "for target; do\n"
        "  case $target in\n";
    for (const auto& list : {built, onDemand})
        for (const auto& [target, path] : list)
            shim += "    " + target + ") f=" + BelowBuild(path) + " ;;\n";
    shim +=
        "    *) echo \"ninja: error: unknown target '$target'\" >&2; exit 1 ;;\n"
        "  esac\n"
        "  mkdir -p \"build/app/${f%/*}\" && cp \"" +
        fs::canonical(VD_BINARY_DIR).string() +
        "/$f\" \"build/app/$f\" || exit 1\n"
        "done\n";
    fs::create_directories(work + "/bin");
    fs::create_directories(work + "/tmp");
    std::ofstream(work + "/bin/cmake") << shim;
    fs::permissions(work + "/bin/cmake", fs::perms::owner_all);
    // The example's own waits are bounded (minutes, for a user); here each
    // has the hang limit, the bound of every wait of the tests.
    std::ofstream(work + "/bin/timeout") << "#!/bin/sh\n"
                                            "# timeout <duration> <command>...\n"
                                            "shift\n"
                                            "exec /usr/bin/timeout "
                                         << testlimits::kHangLimitSeconds << " \"$@\"\n";
    fs::permissions(work + "/bin/timeout", fs::perms::owner_all);
    std::ofstream(work + "/example.sh") << code;

    // This bound only keeps a broken example from outliving the test. It
    // runs as in a login shell, which names the user in USER.
    int status = -1;
    const std::string output = testshell::Output(
        "cd '" + work +
            "' && USER=\"${USER:-$(id -un)}\" env -u VONDREL_DATA_DIR -u VONDREL_CONFIG_DIR -u VONDREL_RUNTIME_DIR " +
            "PATH='" + work + "/bin':\"$PATH\" TMPDIR='" + work + "/tmp' /usr/bin/timeout -k 10 " +
            std::to_string(testlimits::kHangLimitSeconds) + " bash -e -o pipefail example.sh 2>&1",
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("\nthe same files came back\n"), std::string::npos) << output;
    // Both transfers were whole calls.
    size_t closed = 0;
    for (size_t at = output.find("\"ConnectionCompleted\""); at != std::string::npos;
         at = output.find("\"ConnectionCompleted\"", at + 1))
        ++closed;
    EXPECT_EQ(closed, 2u) << output;

    // The example's last line ended the assistant that the proxy started.
    std::error_code ec;
    for (const auto& demo : fs::directory_iterator(work + "/tmp", ec)) {
        const std::string socket = demo.path().string() + "/run/com-{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}.sock";
        const pid_t pid = testref::LocalServerPid(socket);
        EXPECT_TRUE(testlimits::WaitUntil([pid] { return pid <= 0 || ::kill(pid, 0) != 0; }))
            << "the assistant still runs: " << socket;
    }
    EndProgramsBelow(work);
    fs::remove_all(work, ec);
}

}  // namespace
