// The test peer's own life: its folder set up like the assistant's, the
// caller's contact, a clean stop on SIGTERM and on the end of its input, and
// its end when it cannot listen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "session/auth_block.h"
#include "support/closed_port.h"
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

// Told to listen on a port another socket listens on, the peer says that its
// listen failed and ends with status 1 by itself: its caller learns it at
// once instead of waiting for a port that never comes, and a check of the
// port shows the peer's line.
TEST(TestPeer, AListenOnATakenPortIsSaidAndEndsThePeer)
{
    const ListeningPort taken(1);
    ASSERT_NE(taken.Port(), 0);
    const std::string port = std::to_string(taken.Port());

    PeerProcess peer({"--contact", "none", "--port", port});
    EXPECT_EQ(peer.Port(), 0);
    const std::vector<std::string>& lines = peer.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("FAILED listen: ", 0) == 0; }))
        << ::testing::PrintToString(lines);
    // A check of its port shows that line.
    EXPECT_EQ(peer.WhyNoPort().rfind("the peer said \"FAILED listen: ", 0), 0u) << peer.WhyNoPort();
    // Its end of its own: the end of its input would stop a peer still
    // running with status 0.
    EXPECT_EQ(peer.CloseInput(), 1);
}

}  // namespace
