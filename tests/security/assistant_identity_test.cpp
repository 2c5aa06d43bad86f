// The assistant program on empty folders makes its identity and trust store,
// and keeps them on its next start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "security_test_env.h"

using namespace sectest;
namespace fs = std::filesystem;

namespace {

// Runs the assistant until it reports its start, then asks it to quit.
// Its first line of output.
std::string StartAndQuit()
{
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(VD_ASSISTANT_PATH, VD_ASSISTANT_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return line;
}

TEST(AssistantIdentity, FirstStartMakesItAndTheNextKeepsIt)
{
    ScopedProgramDirs dirs;
    const std::string security = dirs.root() + "/data/Security";
    ASSERT_EQ(StartAndQuit().rfind("VDAssistant ready", 0), 0u);

    const std::string key = security + "/private/vdkey.pem", cert = security + "/vdcert.pem";
    EXPECT_EQ(ModeOf(security), 0700);
    EXPECT_EQ(ModeOf(security + "/private"), 0700);
    EXPECT_EQ(ModeOf(security + "/rootCAs"), 0700);
    EXPECT_EQ(ModeOf(key), 0600);
    EXPECT_EQ(ModeOf(cert), 0600);
    EXPECT_EQ(Shell("openssl verify -CAfile " + Quote(cert) + " " + Quote(cert)).status, 0);

    // The shipped roots are named as the TLS library looks them up.
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(security + "/rootCAs")) {
        if (checked == 12) break;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.substr(0, name.find('.')), SubjectHash(entry.path().string())) << name;
        ++checked;
    }
    EXPECT_GT(checked, 0);

    const std::string keyBytes = ReadFile(key), certBytes = ReadFile(cert);
    ASSERT_EQ(StartAndQuit().rfind("VDAssistant ready", 0), 0u);
    EXPECT_EQ(ReadFile(key), keyBytes);
    EXPECT_EQ(ReadFile(cert), certBytes);
}

}  // namespace
