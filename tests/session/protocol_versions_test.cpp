/*
 * Exercises the version record a connection keeps for its local and remote users. Tests start from
 * a freshly initialised record that already holds the local entry, write the peer's entry through
 * the setters, then read back what follows from the pair: compatibility, highest common version,
 * shared product. The helper returns a new record by value, so a peer set in one test never
 * reaches another.
 */
#include "session/protocol_versions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Length byte first: 0x0b is 11, the size of "Peer Server", and must change with the text. The
// escape ends there because P is not a hex digit.
const unsigned char kPeerName[] = "\x0bPeer Server";

VersionRecord LocalRecord()
{
    VersionRecord record;
    vers_init(record);
    return record;
}

TEST(ProtocolVersions, LocalEntryComesFromTheOptionsWithTheProtocolMeanings)
{
    VersionRecord record = LocalRecord();
    EXPECT_EQ(vers_UserVersion(record, kLocalUser), 56);
    int16_t version = 0, minimum = 0, product = 0;
    unsigned char name[33] = {};
    vers_GetUserInfo(record, kLocalUser, &version, &minimum, &product, name);
    EXPECT_EQ(minimum, 49);
    EXPECT_EQ(product, kProduct_VDAssistant40);
    EXPECT_EQ(vers_UserEnvirons(record, kLocalUser), kEnvWindows);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "Harbour Conduit 1.0");
}

TEST(ProtocolVersions, CompatibilityTable)
{
    // The expected results fit a two-way check against the local 56 with minimum 49: 48 is below
    // our minimum, and a peer minimum of 57 is above our version, while 60 with minimum 56 still
    // overlaps. The last three rows fail on kind alone.
    const VersionRecord record = LocalRecord();
    struct Case {
        int32_t kind;
        int16_t version;
        int16_t minimum;
        bool compatible;
    } cases[] = {
        {22, 49, 49, true}, {22, 56, 49, true},  {22, 48, 40, false}, {22, 60, 57, false},
        {22, 60, 56, true}, {14, 56, 49, false}, {0, 56, 49, false},  {23, 56, 49, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vers_CheckCompatibility(record, kLocalUser, c.kind, c.version, c.minimum), c.compatible)
            << c.kind << " " << c.version << " " << c.minimum;
    }
}

TEST(ProtocolVersions, HighestCommonWaitsForThePeerThenStaysFixed)
{
    VersionRecord record = LocalRecord();
    EXPECT_EQ(vers_HighestCommon(record), kVersionUnknown);
    EXPECT_EQ(record.highestCommon, kVersionUnknown) << "nothing is cached before the peer's version is known";
    vers_SetUserInfo(record, kRemoteUser, 52, 49, kProduct_VDAssistant40, kPeerName);
    EXPECT_EQ(vers_HighestCommon(record), 52);
    // Recomputing now would give the lower of 56 and 56, so a result of 52 proves the earlier
    // answer was stored.
    vers_SetUserInfo(record, kRemoteUser, 56, 49, kProduct_VDAssistant40, kPeerName);
    EXPECT_EQ(vers_HighestCommon(record), 52) << "fixed for the connection's life";
}

TEST(ProtocolVersions, UsersWithVersionAndCommonProduct)
{
    VersionRecord record = LocalRecord();
    EXPECT_EQ(vers_UsersWithVersion(record, 1), 1u);
    vers_SetUserInfo(record, kRemoteUser, 54, 49, kProduct_Pelton10d1, kPeerName);
    // The result is a bit mask, 1 for local and 2 for remote. At 55 the peer's 54 drops out,
    // leaving 1.
    EXPECT_EQ(vers_UsersWithVersion(record, 1), 3u);
    EXPECT_EQ(vers_UsersWithVersion(record, 55), 1u);
    EXPECT_EQ(vers_UsersWithVersion(record, 57), 0u);
    EXPECT_FALSE(vers_CommonProduct(record, kProduct_VDAssistant40));
    vers_SetUserInfo(record, kRemoteUser, 54, 49, kProduct_VDAssistant40, kPeerName);
    EXPECT_TRUE(vers_CommonProduct(record, kProduct_VDAssistant40));
}

TEST(ProtocolVersions, ProductNameKeepsAtMost32Characters)
{
    VersionRecord record = LocalRecord();
    // A length byte of 40 and 40 letters; the stored copy must have its length byte cut to 32 as
    // well as its text.
    unsigned char longName[41] = {40};
    for (int i = 1; i <= 40; ++i)
        longName[i] = static_cast<unsigned char>('a' + i % 26);
    vers_SetUserProductName(record, kRemoteUser, longName);
    const unsigned char* stored = vers_UserProductName(record, kRemoteUser);
    EXPECT_EQ(stored[0], 32);
    EXPECT_EQ(std::memcmp(stored + 1, longName + 1, 32), 0);
    vers_SetUserEnvirons(record, kRemoteUser, kEnvUnix);
    EXPECT_EQ(vers_UserEnvirons(record, kRemoteUser), kEnvUnix);
    EXPECT_STREQ(vers_VersionName(54), "kVers_Pelton62");
    EXPECT_STREQ(vers_VersionName(37), "");
}

}  // namespace
