// Shared set-up of the security tests: private data and configuration
// folders with the shipped "openssl.cfg", a started database for the
// preferences, the event-log lines the module writes, and helpers that run
// the `openssl` command.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/program_dirs.h"

namespace sectest {

// Runs a shell command; its standard output and error together, and the exit status.
struct CommandResult {
    std::string output;
    int status = -1;
};
CommandResult Shell(const std::string& command);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The mode bits (07777) of a path, not following a link; -1 when missing.
int ModeOf(const std::string& path);
// Quotes a text for the shell.
std::string Quote(const std::string& text);
// A UTF-8 text (a path) as UTF-16.
std::u16string Wide(const std::string& text);

// The event-log lines written since the fixture started.
std::vector<std::string>& EventLog();

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the database (preferences) on the current folders.
    void StartDatabase();
    void StopDatabase();

    std::string DataDir() const { return mDirs->root() + "/data"; }
    std::string SecurityDir() const { return DataDir() + "/Security"; }
    std::string ConfigFile() const { return SecurityDir() + "/openssl.cfg"; }
    std::string KeyFile() const { return SecurityDir() + "/private/vdkey.pem"; }
    std::string CertFile() const { return SecurityDir() + "/vdcert.pem"; }
    std::string RootsDir() const { return SecurityDir() + "/rootCAs"; }
    std::string ExpiredDir() const { return SecurityDir() + "/rootCAs [expired]"; }
    std::string WorkDir() const { return mDirs->root() + "/work"; }
    // Replaces "from" by "to" in the security folder's "openssl.cfg".
    void EditConfig(const std::string& from, const std::string& to) const;
    // True when an event-log line contains the text.
    static bool Logged(const std::string& text);

    std::unique_ptr<ScopedProgramDirs> mDirs;
    bool mDatabaseUp = false;
};

// ---- certificates made with the `openssl` command

// A key and certificate pair in `dir` named `name` ("<name>.key", "<name>.pem").
struct Pair {
    std::string key;
    std::string cert;
};
// A self-signed CA: CN `cn`, `bits` RSA.
Pair MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& cn, int bits = 2048);
// A certificate for `cn` issued by `ca`, valid from `start` to `end`
// (YYYYMMDDHHMMSSZ; empty: from now for a year), made with `openssl ca`.
Pair MakeIssued(const std::string& dir, const std::string& name, const std::string& cn, const Pair& ca,
                const std::string& start = {}, const std::string& end = {});
// A self-signed CA valid from `start` to `end`, made with `openssl ca -selfsign`.
Pair MakeSelfSignedDated(const std::string& dir, const std::string& name, const std::string& cn,
                         const std::string& start, const std::string& end);
// `openssl x509 -subject_hash` of a certificate file.
std::string SubjectHash(const std::string& cert);

}  // namespace sectest
