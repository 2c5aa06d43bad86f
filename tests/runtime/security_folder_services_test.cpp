/*
 * Checks a process-wide table of functions through which other code asks for security folder paths
 * and passwords, and a rounding helper. Until a table is registered, and for entries a registered
 * table leaves null, the calls still work and give empty answers. Registering returns the earlier
 * table, so it can be put back.
 */
#include "runtime/security_folder_services.h"

#include <gtest/gtest.h>

namespace {

TEST(SecurityFolderServicesTest, AnswersNothingUntilRegisteredAndTakesPartialTables)
{
    const SecurityFolderServices& s = GetSecurityFolderServices();
    std::u16string path = u"x";
    std::string password = "x";
    EXPECT_FALSE(s.kq_authen_can_attempt_secure_connections());
    EXPECT_EQ(s.kq_authen_get_security_folder_path(path, false), kSecurityFolderNotAvailable);
    // Output texts are cleared, so a caller never goes on with what it had before.
    EXPECT_EQ(path, u"");
    s.kq_authen_get_private_key_password(password);
    EXPECT_EQ(password, "");

    // Value-initialised, so the entries not set below are null.
    SecurityFolderServices mine{};
    mine.kq_authen_can_attempt_secure_connections = [] { return true; };
    mine.kq_authen_get_certificate_file_path = [](std::u16string& p) { p = u"/sec/cert.pem"; };
    SecurityFolderServices before = RegisterSecurityFolderServices(mine);
    EXPECT_TRUE(GetSecurityFolderServices().kq_authen_can_attempt_secure_connections());
    GetSecurityFolderServices().kq_authen_get_certificate_file_path(path);
    EXPECT_EQ(path, u"/sec/cert.pem");
    // This entry was left null: the call still works, and it clears the path set by the call
    // before.
    GetSecurityFolderServices().kq_authen_get_private_key_file_path(path);
    EXPECT_EQ(path, u"");
    // The table is shared by the whole process, so the earlier one goes back for later tests.
    RegisterSecurityFolderServices(before);
    EXPECT_FALSE(GetSecurityFolderServices().kq_authen_can_attempt_secure_connections());
}

TEST(SecurityFolderServicesTest, RoundsHalvesUp)
{
    // 0.5, 2.5 and 66.5 matter most: rounding halves to the even number would give 0, 2 and 66.
    const struct {
        double in;
        int64_t out;
    } cases[] = {{0.0, 0}, {0.49, 0}, {0.5, 1}, {2.5, 3}, {33.333, 33}, {66.5, 67}, {99.99, 100}};
    for (const auto& c : cases) EXPECT_EQ(RoundToNearest(c.in), c.out) << c.in;
}

}  // namespace
