// The support-file cabinet compiled into the assistant, checked with tools
// that did not make it: gcab lists and extracts it, OpenSSL names the root
// certificates and loads the configuration.
#include "assistant/support_cabinet.h"
#include "filesystem/resource_cabinet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "filesystem/fsnodes_test_support.h"
#include "platform/win32/places.h"

using namespace fsnodes_test;

namespace {

// The stage folder in the build tree is the yardstick of these tests: the cabinet's listing,
// gcab's extraction and the program's own extraction are compared with it, and the first test ties
// it back to the source folders below.
const fs::path kStage = fs::path(VD_BINARY_DIR) / "src/assistant/support-files";
const fs::path kSupportSources = fs::path(VD_SOURCE_DIR) / "src/assistant/support";
const fs::path kQuerySources = fs::path(VD_SOURCE_DIR) / "src/database/queries";

// Relative paths of the regular files below a folder.
std::set<std::string> FilesBelow(const fs::path& root)
{
    // A set is sorted and free of duplicates, so two folders compare equal whatever order the
    // directory iterator visits them in. Folders themselves are not recorded, so an empty one
    // makes no difference.
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

class SupportCabinetTest : public DataFolderTest {
protected:
    fs::path Data() const { return fs::path(plat::DataDir()); }

    void ExtractSupportFiles()
    {
        // Registration comes first because the extraction below is given only the cabinet's name,
        // not its bytes.
        RegisterAssistantResources();
        CabinetErrorRecord err;
        ASSERT_TRUE(ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", err))
            << err.erfOper << " " << err.erfType;
        EXPECT_EQ(err.fError, 0);
    }
};

TEST_F(SupportCabinetTest, EmbeddedCabinetListsWithGcabAndMatchesItsSources)
{
    plat::ResourceBytes cab = AssistantDataCabinet();
    ASSERT_GT(cab.size(), 1000u);
    fs::path file = Root() / "embedded.cab";
    // The length is passed explicitly because a cabinet holds zero bytes, at which a plain C
    // string would end.
    WriteFile(file, std::string(reinterpret_cast<const char*>(cab.data()), cab.size()));

    int status = 0;
    std::istringstream listing(testshell::Output("gcab -t '" + file.string() + "'", &status));
    ASSERT_EQ(status, 0);
    std::set<std::string> listed;
    for (std::string line; std::getline(listing, line);) {
        // Names inside a cabinet are separated by backslashes, while the staged paths use slashes:
        // "Security\openssl.cfg" has to become "Security/openssl.cfg" before the sets can be
        // equal.
        std::replace(line.begin(), line.end(), '\\', '/');
        listed.insert(line);
    }
    const std::set<std::string> staged = FilesBelow(kStage);
    EXPECT_EQ(listed, staged);
    EXPECT_TRUE(listed.count("Security/openssl.cfg"));
    // A query file is demanded only when the source tree has it, so a tree without one of them
    // still passes.
    for (const char* query : {"queries.cfg", "queries_sqlite.cfg"}) {
        if (fs::exists(kQuerySources / query)) {
            EXPECT_TRUE(listed.count(std::string("Databases/") + query)) << query;
        }
    }

    // gcab extracts the same bytes that went in.
    fs::path out = Root() / "by-gcab";
    fs::create_directories(out);
    testshell::Output("gcab -x -C '" + out.string() + "' '" + file.string() + "'", &status);
    ASSERT_EQ(status, 0);
    for (const std::string& rel : staged)
        EXPECT_EQ(ReadFile(out / rel), ReadFile(kStage / rel)) << rel;

    // The staged project files are the sources themselves.
    for (const std::string& rel : FilesBelow(kSupportSources))
        EXPECT_EQ(ReadFile(kStage / rel), ReadFile(kSupportSources / rel)) << rel;
    // The query files come from a folder of their own and are staged under Databases, so the loop
    // over the support sources does not reach them.
    for (const char* query : {"queries.cfg", "queries_sqlite.cfg"}) {
        if (fs::exists(kQuerySources / query)) {
            EXPECT_EQ(ReadFile(kStage / "Databases" / query), ReadFile(kQuerySources / query));
        }
    }
}

TEST_F(SupportCabinetTest, ExtractedFilesAreByteIdenticalWithPrivateModes)
{
    ExtractSupportFiles();
    const std::set<std::string> staged = FilesBelow(kStage);
    // Comparing whole sets catches a file too many as well as one missing; the data folder must
    // therefore hold nothing but the extracted files.
    EXPECT_EQ(FilesBelow(Data()), staged);
    for (const std::string& rel : staged)
        EXPECT_EQ(ReadFile(Data() / rel), ReadFile(kStage / rel)) << rel;

    ExpectPrivateModes(Data());
}

TEST_F(SupportCabinetTest, RootCertificateNamesAgreeWithOpenSSL)
{
    ExtractSupportFiles();
    const fs::path cas = Data() / "Security/rootCAs";
    // The subject hash as `openssl x509 -hash` prints it, from the same
    // library call, in this process.
    std::map<std::string, int> perHash;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(cas)) {
        const std::string name = entry.path().filename().string();
        // The smart pointer closes the file on every way out of the loop body, also when an
        // assertion returns early; for a failed open it holds null and fclose is not called.
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(entry.path().c_str(), "rb"), std::fclose);
        ASSERT_TRUE(file) << name;
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
        ASSERT_TRUE(cert) << name;
        char hash[32];
        // The width of eight with zero fill matters for small hashes: 0x1234 gives "00001234",
        // which is how OpenSSL names the file it looks for.
        std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert.get()));
        EXPECT_EQ(name.substr(0, name.find('.')), hash) << name;
        EXPECT_EQ(name.size(), 10u) << name;  // 8 hex digits, '.', one digit
        perHash[hash]++;
        ++count;
    }
    // A lower bound rather than an exact number lets the set of roots change without touching the
    // test.
    EXPECT_GT(count, 100);
    // Numbers count certificates of the same hash from 0, without gaps.
    for (const auto& [hash, n] : perHash)
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(fs::exists(cas / (hash + "." + std::to_string(i)))) << hash;

    // The folder works as OpenSSL's trust store: each root verifies by lookup.
    std::string first = fs::directory_iterator(cas)->path().string();
    int status = 0;
    // Both -no options switch off OpenSSL's default sources, so the issuer can come only from this
    // folder. Error text is joined to the output to show up in the failure message.
    std::string verdict = testshell::Output(
        "openssl verify -no-CAfile -no-CAstore -CApath '" + cas.string() + "' '" + first + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verdict;
}

TEST_F(SupportCabinetTest, OpenSSLLoadsTheConfiguration)
{
    ExtractSupportFiles();
    const std::string cfg = (Data() / "Security/openssl.cfg").string();

    // A library context of its own keeps the loaded configuration out of the default context that
    // the rest of the process uses.
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> ctx(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(OSSL_LIB_CTX_load_config(ctx.get(), cfg.c_str()), 1);

    // The second load is for reading single values: the context above reports only success or
    // failure. On a syntax error, NCONF_load puts the line number into `line`.
    std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), NCONF_free);
    long line = -1;
    ASSERT_EQ(NCONF_load(conf.get(), cfg.c_str(), &line), 1) << "line " << line;
    long bits = 0;
    // The _e form returns success apart from the value, so a missing key cannot be mistaken for a
    // stored 0.
    ASSERT_EQ(NCONF_get_number_e(conf.get(), "req", "default_bits", &bits), 1);
    EXPECT_GE(bits, 2048);
    long version = 0;
    ASSERT_EQ(NCONF_get_number_e(conf.get(), "vondrel", "configVersion", &version), 1);
    EXPECT_EQ(version, 1);
    EXPECT_STREQ(NCONF_get_string(conf.get(), "req", "distinguished_name"), "req_distinguished_name");
    EXPECT_STREQ(NCONF_get_string(conf.get(), "req", "x509_extensions"), "v3_ca");

    // The command-line tool makes a self-signed CA from it without a question.
    int status = 0;
    // The key and certificate land in the test's root because of the cd. With -nodes no passphrase
    // is asked for, and -batch takes the subject from the configuration. The && chain makes the
    // status nonzero if either openssl command fails.
    std::string out =
        testshell::Output("cd '" + Root().string() + "' && OPENSSL_CONF='" + cfg +
                              "' openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                              " -keyout k.pem -out c.pem -batch 2>&1 && openssl x509 -in c.pem -noout -subject"
                              " -ext basicConstraints",
                          &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("CN = Auto-Generated by Vondrel"), std::string::npos) << out;
    EXPECT_NE(out.find("CA:TRUE"), std::string::npos) << out;
}

}  // namespace
