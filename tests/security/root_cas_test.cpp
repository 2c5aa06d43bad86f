// The root CA folder: names by subject hash, expired certificates set aside
// at start, unreadable files left and noted, and the display-name rule.
#include <filesystem>
#include <set>

#include "runtime/module_errors.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_errors.h"
#include "security/security_module.h"
#include "security_test_env.h"

using namespace sectest;
namespace fs = std::filesystem;

namespace {

// Lists direct entries only, with subfolders and dot files included. A set makes the comparison
// independent of the order in which the folder is read.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Starts each test with an empty root folder, so the expected names can be compared as a complete
// set.
class RootCAsTest : public SecurityTest {
protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        fs::create_directories(RootsDir());
    }
};

TEST_F(RootCAsTest, ImportsAreNamedBySubjectHashAsRehashNamesThem)
{
    const Pair one = MakeSelfSigned(WorkDir(), "one", "Root One");
    const Pair two = MakeSelfSigned(WorkDir(), "two", "Root Two");
    // The same subject with a new key: the subject hash is equal but the certificate is not, which
    // forces a second suffix.
    const Pair oneAgain = MakeSelfSigned(WorkDir(), "one-again", "Root One");
    for (const Pair* p : {&one, &two, &oneAgain})
        ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(p->cert)), 0u);

    const std::string h1 = SubjectHash(one.cert), h2 = SubjectHash(two.cert);
    // The third import finds the first name taken and gets ".1". The byte comparison below shows
    // that the earlier file was not replaced.
    EXPECT_EQ(Names(RootsDir()), (std::set<std::string>{h1 + ".0", h1 + ".1", h2 + ".0"}));
    EXPECT_EQ(ReadFile(RootsDir() + "/" + h1 + ".1"), ReadFile(oneAgain.cert));

    // `openssl rehash` gives the same names to the same certificates.
    const std::string rehashed = WorkDir() + "/rehashed";
    fs::create_directories(rehashed);
    // The copy order differs from the import order, but the set of names does not: the two equal
    // subjects take ".0" and ".1" either way.
    for (const Pair* p : {&one, &oneAgain, &two})
        fs::copy_file(p->cert, rehashed + "/" + fs::path(p->cert).filename().string());
    ASSERT_EQ(Shell("openssl rehash " + Quote(rehashed)).status, 0);
    std::set<std::string> links;
    // Rehash adds hashed links beside the original files, so only the links are compared.
    for (const auto& entry : fs::directory_iterator(rehashed))
        if (entry.is_symlink()) links.insert(entry.path().filename().string());
    EXPECT_EQ(links, Names(RootsDir()));

    std::u16string name;
    ASSERT_EQ(kq_authen_get_cert_hash_filename(UTF16FromUTF8(two.cert), name), 0u);
    // The function returns the bare hash; the numbered suffix is not part of its result.
    EXPECT_EQ(name, UTF16FromUTF8(h2));

    // A file that holds no certificate is refused with the library's text.
    WriteFile(WorkDir() + "/junk.pem", "not a certificate\n");
    try {
        (void)kq_authen_import_root_ca_cert(UTF16FromUTF8(WorkDir() + "/junk.pem"));
        // Reached only if the import returns. A file that cannot be loaded must throw, unlike an
        // expired certificate, which gives a return code.
        ADD_FAILURE() << "no exception";
    } catch (const CVDException& e) {
        EXPECT_EQ(e.GetCode(), kAuthenErr_LoadCertificate);
        EXPECT_FALSE(e.GetMessage().empty());
    }
}

TEST_F(RootCAsTest, ExpiredCertificatesAreSetAsideAtStart)
{
    const Pair expired = MakeSelfSignedDated(WorkDir(), "old", "Old Root", "20200101000000Z", "20210101000000Z");
    const Pair valid = MakeSelfSigned(WorkDir(), "valid", "Valid Root");
    EXPECT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(expired.cert)), kAuthenErr_ImportExpired);
    EXPECT_TRUE(fs::is_empty(RootsDir()));

    const std::string oldName = SubjectHash(expired.cert) + ".0";
    const std::string validName = SubjectHash(valid.cert) + ".0";
    // Copied in by hand, because the import has just refused this certificate.
    fs::copy_file(expired.cert, RootsDir() + "/" + oldName);
    fs::copy_file(valid.cert, RootsDir() + "/" + validName);
    fs::create_directories(RootsDir() + "/sub");
    fs::copy_file(expired.cert, RootsDir() + "/sub/old-in-sub.pem");
    fs::copy_file(expired.cert, RootsDir() + "/.hidden.pem");
    WriteFile(RootsDir() + "/readme.txt", "no certificate here\n");

    ASSERT_EQ(kq_authen_init_security(), 0u);
    // The hidden file stays although it holds the same expired certificate, so dot files are not
    // moved. The subfolder also stays, but its expired certificate is gone from it.
    EXPECT_EQ(Names(RootsDir()), (std::set<std::string>{validName, "sub", ".hidden.pem", "readme.txt"}));
    EXPECT_TRUE(fs::is_empty(RootsDir() + "/sub"));
    EXPECT_EQ(ReadFile(ExpiredDir() + "/" + oldName), ReadFile(expired.cert));
    EXPECT_EQ(ModeOf(ExpiredDir()), 0700);
    EXPECT_TRUE(fs::exists(ExpiredDir() + "/old-in-sub.pem"));
    EXPECT_TRUE(Logged("Error loading x509 certificate file: readme.txt; ")) << EventLog().size();

    // The same certificate expiring again finds its name taken there.
    fs::copy_file(expired.cert, RootsDir() + "/" + oldName);
    ASSERT_EQ(kq_authen_validate_rootCAs_folder(), 0u);
    EXPECT_FALSE(fs::exists(RootsDir() + "/" + oldName));
    int copies = 0;
    // The search goes through all levels, since the second copy may lie anywhere below the folder.
    // Each match adds 1, and a total of 2 shows that the first copy was not overwritten.
    for (const auto& entry : fs::recursive_directory_iterator(ExpiredDir()))
        copies += entry.path().filename() == oldName;
    EXPECT_EQ(copies, 2);
}

// An entry the walk cannot read (a link whose target is gone, a folder it may
// not list) is passed over: the set-up still succeeds, secure connections stay
// possible, and the expired certificates beside it are set aside.
TEST_F(RootCAsTest, UnreadableEntriesArePassedOver)
{
    const Pair expired = MakeSelfSignedDated(WorkDir(), "old", "Old Root", "20200101000000Z", "20210101000000Z");
    const Pair valid = MakeSelfSigned(WorkDir(), "valid", "Valid Root");
    const std::string oldName = SubjectHash(expired.cert) + ".0";
    const std::string validName = SubjectHash(valid.cert) + ".0";
    fs::create_symlink(WorkDir() + "/gone.pem", RootsDir() + "/0-dangling.pem");  // listed first
    fs::copy_file(expired.cert, RootsDir() + "/" + oldName);
    fs::copy_file(valid.cert, RootsDir() + "/" + validName);
    fs::create_directories(RootsDir() + "/closed");
    fs::copy_file(expired.cert, RootsDir() + "/closed/inside.pem");
    // Mode bits do not bind the root user, so the outcome for inside.pem can depend on who runs
    // the test. It is therefore not checked.
    fs::permissions(RootsDir() + "/closed", fs::perms::none);
    fs::create_directories(RootsDir() + "/sub");
    // The broken link lies beside an expired certificate, which must still be moved: one bad entry
    // may not end the walk of its folder.
    fs::create_symlink(WorkDir() + "/gone", RootsDir() + "/sub/dangling-folder");
    fs::copy_file(expired.cert, RootsDir() + "/sub/old-in-sub.pem");

    const uint32_t rc = kq_authen_init_security();
    // Access comes back before the first assertion, because a failed ASSERT returns at once and
    // would leave a folder that cannot be listed or emptied.
    fs::permissions(RootsDir() + "/closed", fs::perms::owner_all);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(kq_authen_can_attempt_secure_connections());
    EXPECT_EQ(Names(RootsDir()), (std::set<std::string>{"0-dangling.pem", validName, "closed", "sub"}));
    EXPECT_TRUE(fs::exists(ExpiredDir() + "/" + oldName));
    EXPECT_TRUE(fs::exists(ExpiredDir() + "/old-in-sub.pem"));
    for (const std::string& line : EventLog())
        EXPECT_EQ(line.find("Unknown module"), std::string::npos) << line;
}

TEST(DisplayName, FromOneLineNames)
{
    // Organization, unit and common name are joined in that order, and the country is dropped.
    // With no organization the separator remains, so "/C=US/OU=Unit/CN=Name" gives " Unit Name".
    // With none of the three, nothing is added.
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"/C=US/O=Brantwell, Inc./OU=Vondrel/CN=Auto-Generated by Vondrel",
         "Brantwell, Inc. Vondrel Auto-Generated by Vondrel"},
        {"/C=US/OU=Unit/CN=Name", " Unit Name"},
        {"/CN=Only", " Only"},
        {"/C=US", ""},
    };
    for (const auto& c : cases) {
        // The text already there shows that the function appends to its output and does not
        // replace it.
        std::string out = "x";
        kq_authen_display_name_from_dn(c.line, out);
        EXPECT_EQ(out, std::string("x") + c.expected) << c.line;
    }
}

}  // namespace
