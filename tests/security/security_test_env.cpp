/*
 * Gives each security test its own program folders, a running database and a freshly reset
 * security module, and makes test certificates by running the `openssl` command. SetUp prepares
 * the folders and files first, then the log hook, the database and the security module; TearDown
 * lets go of the folders last. Log records go to one list shared by the whole process, which is
 * emptied at each SetUp. The certificate makers record a test failure when a command fails, but
 * still return the paths.
 */
#include "security_test_env.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assistant/record_modules.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_queries.h"
#include "runtime/file_record_services.h"
#include "runtime/secret_at_rest.h"
#include "runtime/text_encodings.h"
#include "security/security_module.h"
#include "support/query_files.h"
#include "support/shell_output.h"

namespace fs = std::filesystem;

namespace sectest {

// Error output is merged into the result, so a failed command explains itself. The status is the
// exit code, or -1 when the command did not exit normally.
CommandResult Shell(const std::string& command)
{
    CommandResult result;
    int status = -1;
    result.output = testshell::Output(command + " 2>&1", &status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened reads as an empty string, so two missing files would compare as
// equal.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before the function returns. A failed write is not reported.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Looks at a link itself, not its target, and gives -1 if there is nothing at the path. The mask
// removes the file type: 0100600 becomes 0600.
int ModeOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::u16string Wide(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

std::vector<std::string>& EventLog()
{
    static std::vector<std::string> lines;
    return lines;
}

void SecurityTest::SetUp()
{
    mDirs = std::make_unique<ScopedProgramDirs>();
    ForgetSecretKey();
    EventLog().clear();
    fs::create_directories(SecurityDir());
    fs::create_directories(DataDir() + "/Databases");
    fs::create_directories(WorkDir());
    fs::copy_file(std::string(VD_SOURCE_DIR) + "/src/assistant/support/Security/openssl.cfg", ConfigFile());
    CopyQueryFiles(DataDir() + "/Databases");
    RegisterAssistantRecordModules();
    // The current set is copied and a single entry replaced, so the other services keep working.
    // Registering before the database starts also catches what is logged through this service
    // during start-up.
    FileRecordServices services = GetFileRecordServices();
    services.DB_Log_Add = [](lpb* record, uint16_t, uint16_t, bool) {
        EventLog().push_back(record->log_message);
        return 0;
    };
    RegisterFileRecordServices(services);
    StartDatabase();
    kq_authen_reset_for_testing();
    (void)kq_authen_init(nullptr);
}

void SecurityTest::TearDown()
{
    StopDatabase();
    kq_authen_reset_for_testing();
    ForgetSecretKey();
    mDirs.reset();
}

// A failed ASSERT returns from this method only, so SetUp goes on. mDatabaseUp then stays false
// and StopDatabase does nothing.
void SecurityTest::StartDatabase()
{
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u);
    mDatabaseUp = true;
}

// Can be called again without effect. The process-wide database state is cleared by hand, so that
// the next start does not meet what this one left.
void SecurityTest::StopDatabase()
{
    if (!mDatabaseUp) return;
    (void)DB_Shutdown();
    DbManager::Instance().ResetForTesting();
    gQueries.Clear();
    gDBIsOpen = 0;
    mDatabaseUp = false;
}

// Changes the first occurrence only. If the text is absent, the test fails and the file stays as
// it was.
void SecurityTest::EditConfig(const std::string& from, const std::string& to) const
{
    std::string text = ReadFile(ConfigFile());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(ConfigFile(), text);
}

bool SecurityTest::Logged(const std::string& text)
{
    for (const std::string& line : EventLog())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// ---- certificates

namespace {

void MustRun(const std::string& command)
{
    const CommandResult r = Shell(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// A minimal `openssl ca` set-up in `dir`.
std::string CaConfig(const std::string& dir)
{
    // All certificates issued in one folder share this database. The index is created once and
    // then kept, while the settings are rewritten with the same content on each call. Several
    // certificates may have the same subject because unique_subject is off.
    const std::string base = dir + "/ca-db";
    fs::create_directories(base);
    if (!fs::exists(base + "/index.txt")) WriteFile(base + "/index.txt", "");
    const std::string config = base + "/ca.cnf";
    WriteFile(config, "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + base +
                          "/index.txt\nnew_certs_dir = " + base +
                          "\nrand_serial = yes\ndefault_md = sha256\ndefault_days = 365\n"
                          "policy = any\nunique_subject = no\ncopy_extensions = copy\n"
                          "x509_extensions = ext\n[ any ]\ncommonName = supplied\n"
                          "[ ext ]\nbasicConstraints = CA:true\n");
    return config;
}

}  // namespace

Pair MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& cn, int bits)
{
    Pair pair{dir + "/" + name + ".key", dir + "/" + name + ".pem"};
    MustRun("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + Quote(pair.key) + " -out " +
            Quote(pair.cert) + " -subj " + Quote("/CN=" + cn) + " -days 365 -addext basicConstraints=critical,CA:true");
    return pair;
}

Pair MakeIssued(const std::string& dir, const std::string& name, const std::string& cn, const Pair& ca,
                const std::string& start, const std::string& end)
{
    Pair pair{dir + "/" + name + ".key", dir + "/" + name + ".pem"};
    const std::string csr = dir + "/" + name + ".csr";
    MustRun("openssl req -new -newkey rsa:2048 -nodes -keyout " + Quote(pair.key) + " -out " + Quote(csr) + " -subj " +
            Quote("/CN=" + cn));
    // Without a start date the certificate is valid for 365 days from now. With one, the end date
    // must be given too, since both go into the command.
    std::string dates = start.empty() ? std::string(" -days 365") : " -startdate " + start + " -enddate " + end;
    MustRun("openssl ca -batch -notext -config " + Quote(CaConfig(dir)) + " -cert " + Quote(ca.cert) + " -keyfile " +
            Quote(ca.key) + " -in " + Quote(csr) + " -out " + Quote(pair.cert) + dates);
    return pair;
}

Pair MakeSelfSignedDated(const std::string& dir, const std::string& name, const std::string& cn,
                         const std::string& start, const std::string& end)
{
    Pair pair{dir + "/" + name + ".key", dir + "/" + name + ".pem"};
    const std::string csr = dir + "/" + name + ".csr";
    MustRun("openssl req -new -newkey rsa:2048 -nodes -keyout " + Quote(pair.key) + " -out " + Quote(csr) + " -subj " +
            Quote("/CN=" + cn));
    // The request is signed with its own key through `openssl ca`, which takes exact dates; the
    // `req -x509` call in MakeSelfSigned gives only a length in days.
    MustRun("openssl ca -batch -notext -selfsign -config " + Quote(CaConfig(dir)) + " -keyfile " + Quote(pair.key) +
            " -in " + Quote(csr) + " -out " + Quote(pair.cert) + " -startdate " + start + " -enddate " + end);
    return pair;
}

std::string SubjectHash(const std::string& cert)
{
    std::string out = Shell("openssl x509 -noout -subject_hash -in " + Quote(cert)).output;
    // The line end must go, because callers build file names such as the hash plus ".0". If the
    // command fails, its error text is returned in place of a hash.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace sectest
