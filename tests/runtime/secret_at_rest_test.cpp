/*
 * Seals secrets into texts that begin with "vds1:" and opens them again, with a key kept in a file
 * under the configuration folder. Each test gets its own temporary folder through
 * VONDREL_CONFIG_DIR. The key is also remembered in the process, so a test that alters, moves or
 * removes the file must call ForgetSecretKey() for the change to be noticed. The failure codes
 * tell apart a text of the wrong form, a well-formed text that the key does not open, and a key
 * that cannot be had.
 */
#include "runtime/secret_at_rest.h"

#include "support/kept_descriptors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class SecretAtRestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char folder[] = "/tmp/vd-secret-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // Only the outer folder exists at this point; the first seal has to make "config" and the
        // key in it.
        setenv("VONDREL_CONFIG_DIR", (folder_ + "/config").c_str(), 1);
        ForgetSecretKey();
    }
    void TearDown() override
    {
        // Without this, the key remembered from the removed folder would carry over into the next
        // test.
        ForgetSecretKey();
        std::filesystem::remove_all(folder_);
        unsetenv("VONDREL_CONFIG_DIR");
    }
    std::string KeyPath() const { return folder_ + "/config/secret.key"; }

    std::string folder_;
};

TEST_F(SecretAtRestTest, RoundTripsAndKeepsTheKeyPrivate)
{
    // The length is given for the text with a NUL inside, since a plain literal would end at
    // "with".
    const std::string secrets[] = {"p", "hunter2", std::string("with\0nul", 8), "ünïcødé €", std::string(5000, 'x')};
    for (const std::string& secret : secrets) {
        std::string sealed, clear;
        ASSERT_EQ(SealSecret(secret, sealed), 0);
        EXPECT_TRUE(IsSealedSecret(sealed));
        // A very short secret such as "p" may turn up in the sealed text by chance, so only longer
        // ones are searched for.
        if (secret.size() >= 6) {
            EXPECT_EQ(sealed.find(secret), std::string::npos);
        }
        ASSERT_EQ(OpenSecret(sealed, clear), 0);
        EXPECT_EQ(clear, secret);
    }
    struct stat st{};
    ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
    // Read and write for the owner and nothing for anyone else; the key is 32 raw bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // The same key opens after the process forgets it; two seals differ (fresh nonces).
    std::string a, b, clear;
    ASSERT_EQ(SealSecret("same", a), 0);
    ASSERT_EQ(SealSecret("same", b), 0);
    EXPECT_NE(a, b);
    ForgetSecretKey();
    ASSERT_EQ(OpenSecret(a, clear), 0);
    EXPECT_EQ(clear, "same");
}

TEST_F(SecretAtRestTest, EmptySealsToEmpty)
{
    // Both start as "old" to show that the outputs are overwritten, not just left alone. An empty
    // text has no "vds1:" mark, yet opening it succeeds.
    std::string sealed = "old", clear = "old";
    ASSERT_EQ(SealSecret("", sealed), 0);
    EXPECT_EQ(sealed, "");
    ASSERT_EQ(OpenSecret("", clear), 0);
    EXPECT_EQ(clear, "");
}

TEST_F(SecretAtRestTest, RefusesAlteredCutForeignAndMalformedTexts)
{
    std::string sealed, clear;
    ASSERT_EQ(SealSecret("a server password", sealed), 0);

    std::string altered = sealed;
    // Picks a character that surely differs from the one there. The text keeps its form, so the
    // answer is a rejection and not "malformed", and the output is emptied.
    altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(OpenSecret(altered, clear), kSecretRejected);
    EXPECT_EQ(clear, "");

    const struct {
        std::string text;
        int code;
    } malformed[] = {
        {"plain text", kSecretMalformed},
        {"vds1:", kSecretMalformed},
        {"vds1:abc", kSecretMalformed},
        {"vds1:AAAA", kSecretMalformed},
        {"vds1:" + std::string(64, '*'), kSecretMalformed},
        {sealed.substr(0, sealed.size() - 4), kSecretRejected},
    };
    for (const auto& c : malformed) EXPECT_EQ(OpenSecret(c.text, clear), c.code) << c.text;

    // Another user's key (a new key file) cannot open it.
    ForgetSecretKey();
    // The key was forgotten just before; otherwise the remembered one would still open the text
    // with the file gone.
    ASSERT_EQ(unlink(KeyPath().c_str()), 0);
    EXPECT_EQ(OpenSecret(sealed, clear), kSecretRejected);
}

TEST_F(SecretAtRestTest, DistrustsAKeyFileOthersCanReadOrALink)
{
    std::string sealed;
    ASSERT_EQ(SealSecret("x", sealed), 0);
    ForgetSecretKey();
    // The contents are still the right key; the wider permissions alone make it refused, for
    // sealing as well.
    ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
    EXPECT_EQ(SealSecret("x", sealed), kSecretKeyUnavailable);

    ForgetSecretKey();
    const std::string elsewhere = folder_ + "/elsewhere.key";
    ASSERT_EQ(rename(KeyPath().c_str(), elsewhere.c_str()), 0);
    // Back to owner-only, so that the link is the one thing left to refuse.
    ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), KeyPath().c_str()), 0);
    EXPECT_EQ(SealSecret("x", sealed), kSecretKeyUnavailable);
}

// The key file is made under a temporary name first: one whose descriptor
// would take a number kept for UDT's sockets (the process holds every other
// number) is refused, and its temporary goes again. Once numbers are free,
// the key is made.
TEST_F(SecretAtRestTest, AKeyFileRefusedItsDescriptorLeavesNothingBehind)
{
    std::string sealed;
    {
        const KeptFromLowestFree kept;
        // Makes sure the descriptor numbers are really held before the refusal is tested; they are
        // freed at the end of this block.
        ASSERT_GT(kept.Floor(), 0);
        EXPECT_EQ(SealSecret("x", sealed), kSecretKeyUnavailable);
    }
    std::vector<std::string> left;
    // The iterator throws if the folder is missing, so the failed seal must have made "config" and
    // left it empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/config"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});

    ForgetSecretKey();
    ASSERT_EQ(SealSecret("x", sealed), 0);
    EXPECT_TRUE(std::filesystem::exists(KeyPath()));
}

}  // namespace
