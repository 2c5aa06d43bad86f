// The test peer's own life: its folder set up like the assistant's, the
// caller's contact, and a clean stop on SIGTERM and on the end of its input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "session/auth_block.h"
#include "support/peer_process.h"
#include "support/shell_output.h"

namespace {

namespace fs = std::filesystem;

std::string Sqlite(const std::string& database, const std::string& sql)
{
    return testshell::Output("sqlite3 '" + database + "' \"" + sql + "\" 2>&1");
}

TEST(TestPeer, SetsUpItsFolderAndStopsCleanly)
{
    char pattern[] = "/tmp/vdpeer-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    {
        PeerProcess peer({"--caller", "J_4660_17", "--rights", "CFSw"}, folder);
        std::string id;
        ASSERT_TRUE(peer.WaitForLine("CONTACT ", &id));
        EXPECT_NE(id, "0");
        EXPECT_EQ(peer.Stop(), 0);
        const std::string database = peer.DataDir() + "/Databases/sqlite/VdDatabase";
        // The id the caller's block carries, under the authentication mask.
        EXPECT_EQ(Sqlite(database, "SELECT access_rights, auth_id FROM dclient WHERE id=" + id),
                  "CFSw|" + std::to_string(4660u ^ kAuthenticationMask) + "\n");
        EXPECT_TRUE(fs::exists(peer.DataDir() + "/Security/vdcert.pem"));
        EXPECT_TRUE(fs::is_empty(peer.TempDir()));
    }
    {
        // The second start on the same folder; the end of its input stops it.
        PeerProcess peer({"--contact", "none"}, folder);
        ASSERT_TRUE(peer.WaitForLine("CONTACT 0"));
        EXPECT_EQ(peer.CloseInput(), 0);
        EXPECT_TRUE(fs::is_empty(peer.TempDir()));
    }
    {
        PeerProcess peer({"--contact", "sometimes"}, folder);
        EXPECT_FALSE(peer.WaitForLine("READY"));
        EXPECT_EQ(peer.Stop(), 2);
    }
    fs::remove_all(folder);
}

}  // namespace
