// The support-file cabinet compiled into the program, checked with tools
// that did not make it: gcab lists and extracts it, OpenSSL names the root
// certificates and loads the configuration.
#include "filesystem/resource_cabinet.h"

#include <gtest/gtest.h>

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

const fs::path kStage = fs::path(VD_BINARY_DIR) / "src/filesystem/support-files";
const fs::path kSupportSources = fs::path(VD_SOURCE_DIR) / "src/filesystem/support";
const fs::path kQuerySources = fs::path(VD_SOURCE_DIR) / "src/database/queries";

// Relative paths of the regular files below a folder.
std::set<std::string> FilesBelow(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

class ResourceCabinetTest : public TempFolderTest {
protected:
    fs::path Data() const { return fs::path(plat::DataDir()); }

    void ExtractSupportFiles()
    {
        CabinetErrorRecord err;
        ASSERT_TRUE(ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", err))
            << err.erfOper << " " << err.erfType;
        EXPECT_EQ(err.fError, 0);
    }
};

TEST_F(ResourceCabinetTest, EmbeddedCabinetListsWithGcabAndMatchesItsSources)
{
    plat::ResourceBytes cab = AssistantDataCabinet();
    ASSERT_GT(cab.size(), 1000u);
    fs::path file = Root() / "embedded.cab";
    WriteFile(file, std::string(reinterpret_cast<const char*>(cab.data()), cab.size()));

    int status = 0;
    std::istringstream listing(RunCommand("gcab -t '" + file.string() + "'", &status));
    ASSERT_EQ(status, 0);
    std::set<std::string> listed;
    for (std::string line; std::getline(listing, line);) {
        std::replace(line.begin(), line.end(), '\\', '/');
        listed.insert(line);
    }
    const std::set<std::string> staged = FilesBelow(kStage);
    EXPECT_EQ(listed, staged);
    EXPECT_TRUE(listed.count("Security/openssl.cfg"));
    for (const char* query : {"queries.cfg", "queries_sqlite.cfg"}) {
        if (fs::exists(kQuerySources / query)) {
            EXPECT_TRUE(listed.count(std::string("Databases/") + query)) << query;
        }
    }

    // gcab extracts the same bytes that went in.
    fs::path out = Root() / "by-gcab";
    fs::create_directories(out);
    RunCommand("gcab -x -C '" + out.string() + "' '" + file.string() + "'", &status);
    ASSERT_EQ(status, 0);
    for (const std::string& rel : staged)
        EXPECT_EQ(ReadFile(out / rel), ReadFile(kStage / rel)) << rel;

    // The staged project files are the sources themselves.
    for (const std::string& rel : FilesBelow(kSupportSources))
        EXPECT_EQ(ReadFile(kStage / rel), ReadFile(kSupportSources / rel)) << rel;
    for (const char* query : {"queries.cfg", "queries_sqlite.cfg"}) {
        if (fs::exists(kQuerySources / query)) {
            EXPECT_EQ(ReadFile(kStage / "Databases" / query), ReadFile(kQuerySources / query));
        }
    }
}

TEST_F(ResourceCabinetTest, ExtractedFilesAreByteIdenticalWithPrivateModes)
{
    ExtractSupportFiles();
    const std::set<std::string> staged = FilesBelow(kStage);
    EXPECT_EQ(FilesBelow(Data()), staged);
    for (const std::string& rel : staged)
        EXPECT_EQ(ReadFile(Data() / rel), ReadFile(kStage / rel)) << rel;

    struct stat st {};
    ASSERT_EQ(::stat((Data() / "Security/openssl.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((Data() / "Security/rootCAs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ResourceCabinetTest, SecondExtractionReplacesLongerFilesWhole)
{
    ExtractSupportFiles();
    WriteFile(Data() / "Security/openssl.cfg", std::string(100000, '#'));
    ExtractSupportFiles();
    EXPECT_EQ(ReadFile(Data() / "Security/openssl.cfg"), ReadFile(kSupportSources / "Security/openssl.cfg"));
}

// The destination is taken as UTF-8: a folder named outside Latin-1 is
// neither narrowed to a wrong path nor refused.
TEST_F(ResourceCabinetTest, ExtractsIntoAFolderNamedOutsideLatin1)
{
    const fs::path folder = Root() / "\u30c7\u30fc\u30bf \u03a9";
    CabinetErrorRecord err;
    ASSERT_TRUE(ExtractResourceCabinet(kAssistantDataCabName, folder.string() + "/", err)) << err.erfOper;
    EXPECT_EQ(ReadFile(folder / "Security/openssl.cfg"), ReadFile(kSupportSources / "Security/openssl.cfg"));
}

TEST_F(ResourceCabinetTest, RootCertificateNamesAgreeWithOpenSSL)
{
    ExtractSupportFiles();
    const fs::path cas = Data() / "Security/rootCAs";
    int status = 0;
    std::istringstream out(RunCommand(
        "cd '" + cas.string() + "' && for f in *; do echo \"$f $(openssl x509 -hash -noout -in \"$f\")\"; done",
        &status));
    ASSERT_EQ(status, 0);
    std::map<std::string, int> perHash;
    int count = 0;
    for (std::string name, hash; out >> name >> hash; ++count) {
        EXPECT_EQ(name.substr(0, name.find('.')), hash) << name;
        EXPECT_EQ(name.size(), 10u) << name;  // 8 hex digits, '.', one digit
        perHash[hash]++;
    }
    EXPECT_GT(count, 100);
    // Numbers count certificates of the same hash from 0, without gaps.
    for (const auto& [hash, n] : perHash)
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(fs::exists(cas / (hash + "." + std::to_string(i)))) << hash;

    // The folder works as OpenSSL's trust store: each root verifies by lookup.
    std::string first = fs::directory_iterator(cas)->path().string();
    std::string verdict = RunCommand(
        "openssl verify -no-CAfile -no-CAstore -CApath '" + cas.string() + "' '" + first + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verdict;
}

TEST_F(ResourceCabinetTest, OpenSSLLoadsTheConfiguration)
{
    ExtractSupportFiles();
    const std::string cfg = (Data() / "Security/openssl.cfg").string();

    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> ctx(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(OSSL_LIB_CTX_load_config(ctx.get(), cfg.c_str()), 1);

    std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), NCONF_free);
    long line = -1;
    ASSERT_EQ(NCONF_load(conf.get(), cfg.c_str(), &line), 1) << "line " << line;
    long bits = 0;
    ASSERT_EQ(NCONF_get_number_e(conf.get(), "req", "default_bits", &bits), 1);
    EXPECT_GE(bits, 2048);
    long version = 0;
    ASSERT_EQ(NCONF_get_number_e(conf.get(), "vondrel", "configVersion", &version), 1);
    EXPECT_EQ(version, 1);
    EXPECT_STREQ(NCONF_get_string(conf.get(), "req", "distinguished_name"), "req_distinguished_name");
    EXPECT_STREQ(NCONF_get_string(conf.get(), "req", "x509_extensions"), "v3_ca");

    // The command-line tool makes a self-signed CA from it without a question.
    int status = 0;
    std::string out = RunCommand("cd '" + Root().string() + "' && OPENSSL_CONF='" + cfg +
                                     "' openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                     " -keyout k.pem -out c.pem -batch 2>&1 && openssl x509 -in c.pem -noout -subject"
                                     " -ext basicConstraints",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("CN = Auto-Generated by Vondrel"), std::string::npos) << out;
    EXPECT_NE(out.find("CA:TRUE"), std::string::npos) << out;
}

TEST_F(ResourceCabinetTest, OnlyProgramResourcesAreRead)
{
    // A disk file of the cabinet's name in the working folder is never used.
    WriteFile(Root() / "IDR_NOT_A_RESOURCE", "MSCF garbage");
    fs::path cwd = fs::current_path();
    fs::current_path(Root());
    CabinetErrorRecord err;
    EXPECT_FALSE(ExtractResourceCabinet("IDR_NOT_A_RESOURCE", (Root() / "out").string(), err));
    EXPECT_EQ(err.erfOper, kCabErr_CabinetNotFound);
    EXPECT_EQ(err.fError, 1);
    EXPECT_FALSE(ExtractResourceCabinet((Root() / kAssistantDataCabName).string(), (Root() / "out").string(), err));
    EXPECT_FALSE(ExtractResourceCabinet(std::string(".\\") + kAssistantDataCabName, (Root() / "out").string(), err));
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(Root() / "out/Security"));
}

// A self-signed certificate valid from `fromDays` to `toDays` days from now, as PEM.
std::string MakeCertificate(const char* commonName, long fromDays, long toDays)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

TEST_F(ResourceCabinetTest, ExpiredRootCertificatesAreNotExtracted)
{
    fs::path src = Root() / "src";
    WriteFile(src / "Security/rootCAs/11111111.0", MakeCertificate("valid", -1, 30));
    WriteFile(src / "Security/rootCAs/22222222.0", MakeCertificate("expired", -30, -1));
    WriteFile(src / "Security/rootCAs/33333333.0", "not a certificate");
    WriteFile(src / "Security/openssl.cfg", "x = 1\n");
    int status = 0;
    RunCommand("cd '" + src.string() + "' && gcab -c -z ../test.cab Security/openssl.cfg Security/rootCAs/*", &status);
    ASSERT_EQ(status, 0);
    static const std::string bytes = ReadFile(Root() / "test.cab");
    plat::RegisterResource(kCabinetResourceType, "IDR_TEST_EXPIRED_CAB",
                           {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});

    const fs::path out = Root() / "out";
    for (int start = 0; start < 2; ++start) {
        CabinetErrorRecord err;
        ASSERT_TRUE(ExtractResourceCabinet("IDR_TEST_EXPIRED_CAB", out.string(), err));
        EXPECT_TRUE(fs::exists(out / "Security/rootCAs/11111111.0"));
        EXPECT_FALSE(fs::exists(out / "Security/rootCAs/22222222.0"));
        EXPECT_TRUE(fs::exists(out / "Security/rootCAs/33333333.0"));  // not judged here
        EXPECT_TRUE(fs::exists(out / "Security/openssl.cfg"));
    }
    EXPECT_EQ(FilesBelow(out).size(), 3u);
}

}  // namespace
