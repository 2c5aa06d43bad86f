// Extraction of a cabinet the program registered as a resource, with small
// cabinets made here by gcab (an independent implementation): the file layer
// carries no cabinet of its own.
#include "filesystem/resource_cabinet.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>
#include <sys/stat.h>

#include "filesystem/fsnodes_test_support.h"
#include "platform/win32/places.h"

using namespace fsnodes_test;

namespace {

constexpr char kTestCabName[] = "IDR_TEST_SUPPORT_CAB";

// Relative paths of the regular files below a folder.
std::set<std::string> FilesBelow(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// The files of the test cabinet, laid out as the support files are.
const std::map<std::string, std::string>& TestFiles()
{
    static const std::map<std::string, std::string> files = {
        {"Databases/queries.cfg", "kDB_A=select 1\n"},
        {"Security/openssl.cfg", "[ req ]\ndefault_bits = 2048\n"},
        {"Security/rootCAs/0a1b2c3d.0", std::string(3000, 'c')},
    };
    return files;
}

// Makes a cabinet with gcab from (path in cabinet, content) pairs, below `work`.
std::string MakeCabinet(const fs::path& work, const std::map<std::string, std::string>& files)
{
    std::string args;
    for (const auto& [path, content] : files) {
        WriteFile(work / "src" / path, content);
        args += " '" + path + "'";
    }
    int status = 0;
    testshell::Output("cd '" + (work / "src").string() + "' && gcab -c -z ../test.cab" + args, &status);
    EXPECT_EQ(status, 0);
    return ReadFile(work / "test.cab");
}

class ResourceCabinetTest : public DataFolderTest {
protected:
    void SetUp() override
    {
        DataFolderTest::SetUp();
        // Registered bytes live as long as the program.
        static const std::string bytes = MakeCabinet(Root() / "cab", TestFiles());
        ASSERT_GT(bytes.size(), 100u);
        plat::RegisterResource(kCabinetResourceType, kTestCabName,
                               {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

    fs::path Data() const { return fs::path(plat::DataDir()); }

    void Extract(const fs::path& folder)
    {
        CabinetErrorRecord err;
        ASSERT_TRUE(ExtractResourceCabinet(kTestCabName, folder.string() + "/", err))
            << err.erfOper << " " << err.erfType;
        EXPECT_EQ(err.fError, 0);
    }
};

// The file layer registers no cabinet: the assistant's is unknown here.
TEST_F(ResourceCabinetTest, OnlyRegisteredCabinetsAreKnown)
{
    CabinetErrorRecord err;
    EXPECT_FALSE(ExtractResourceCabinet("IDR_ASSISTANTDATACAB", (Root() / "out").string(), err));
    EXPECT_EQ(err.erfOper, kCabErr_CabinetNotFound);
    EXPECT_FALSE(fs::exists(Root() / "out"));
}

TEST_F(ResourceCabinetTest, ExtractedFilesAreByteIdenticalWithPrivateModes)
{
    Extract(Data());
    std::set<std::string> names;
    for (const auto& [path, content] : TestFiles()) {
        names.insert(path);
        EXPECT_EQ(ReadFile(Data() / path), content) << path;
    }
    EXPECT_EQ(FilesBelow(Data()), names);

    ExpectPrivateModes(Data());
}

TEST_F(ResourceCabinetTest, SecondExtractionReplacesLongerFilesWhole)
{
    Extract(Data());
    WriteFile(Data() / "Security/openssl.cfg", std::string(100000, '#'));
    Extract(Data());
    EXPECT_EQ(ReadFile(Data() / "Security/openssl.cfg"), TestFiles().at("Security/openssl.cfg"));
}

// The destination is taken as UTF-8: a folder named outside Latin-1 is
// neither narrowed to a wrong path nor refused.
TEST_F(ResourceCabinetTest, ExtractsIntoAFolderNamedOutsideLatin1)
{
    const fs::path folder = Root() / "\u30c7\u30fc\u30bf \u03a9";
    Extract(folder);
    EXPECT_EQ(ReadFile(folder / "Security/openssl.cfg"), TestFiles().at("Security/openssl.cfg"));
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
    EXPECT_FALSE(ExtractResourceCabinet((Root() / kTestCabName).string(), (Root() / "out").string(), err));
    EXPECT_FALSE(ExtractResourceCabinet(std::string(".\\") + kTestCabName, (Root() / "out").string(), err));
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
    testshell::Output("cd '" + src.string() + "' && gcab -c -z ../test.cab Security/openssl.cfg Security/rootCAs/*",
                      &status);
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
