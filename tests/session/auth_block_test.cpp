// Authentication blocks: the block built from a request token, and the check
// of a received block against the contact store.
#include "session/auth_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contacts/client_block.h"
#include "csm_test_env.h"

namespace {

uint32_t At32(const std::vector<uint8_t>& block, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, block.data() + offset, 4);
    return value;
}

TEST(AuthBlockBuild, TokensGiveTheirNumbersAndOnlyJTokensAnId)
{
    struct Case {
        const char* token;
        uint32_t first, second, peerAuthId;
    };
    const Case cases[] = {
        {"J_1234_77", 1234, 77, 1234},
        {"K_1234_77", 1234, 77, 0},
        {"J_12ab_9x", 12, 9, 12},  // leading digits only
        {"J_x_", 0, 0, 0},         // no number at all
        {"J_4294967295_1", 4294967295u, 1, 4294967295u},
        {"J", 0, 0, 0},  // no underscore
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> block;
        ASSERT_EQ(kq_GetAuthenticationBlockFromToken(c.token, block), 0u);
        ASSERT_EQ(block.size(), kAuthBlockBytes) << c.token;
        const AuthenticationBlock fields = DecodeAuthenticationBlock(block);
        EXPECT_EQ(fields.version, 0) << c.token;
        EXPECT_EQ(fields.tokenNumber, c.first) << c.token;
        EXPECT_EQ(fields.maskedNumber, c.second ^ kAuthenticationMask) << c.token;
        // Offset 138 travels unmasked; the receiver applies the mask.
        EXPECT_EQ(At32(block, 138), c.peerAuthId) << c.token;
        EXPECT_EQ(At32(block, 6), c.first) << c.token;
        EXPECT_EQ(fields.name, "Vondrel Web Assistant");
        EXPECT_EQ(fields.passwordFlag, 0);
        for (size_t i = 10 + fields.name.size(); i < 138; ++i)
            ASSERT_EQ(block[i], 0) << "name text is zero-filled";
    }
}

TEST(AuthBlockBuild, NumbersBeyond255BytesOfTextAreIgnored)
{
    const std::string longNumber = std::string(254, '0') + "12345";
    std::vector<uint8_t> block;
    ASSERT_EQ(kq_GetAuthenticationBlockFromToken("J_" + longNumber + "_0", block), 0u);
    EXPECT_EQ(DecodeAuthenticationBlock(block).tokenNumber, 1u);  // "0...01" is all that is read
}

TEST(AuthBlockBuild, PasswordFormWithoutPasswordAndDeclinedPassword)
{
    std::vector<uint8_t> block;
    uint32_t pair[2] = {9, 9};
    ASSERT_EQ(kq_GetAuthenticationBlockToSend(block, 0, false, pair, 0), 0u);
    EXPECT_EQ(block.size(), kAuthBlockBytes);
    EXPECT_EQ(pair[0], 0u);
    EXPECT_EQ(DecodeAuthenticationBlock(block).passwordFlag, 0);
    // No password-request callback is installed: the request is declined.
    EXPECT_EQ(kq_GetAuthenticationBlockToSend(block, 1, true, pair, 0), kKQ_ERR_AUTH_USER_CANCEL);
}

class AuthenticateTest : public csmtest::DatabaseTest {
protected:
    std::vector<uint8_t> BlockFor(uint32_t authId)
    {
        AuthenticationBlock fields;
        fields.name = kAuthBlockName;
        fields.peerAuthId = authId ^ kAuthenticationMask;
        return EncodeAuthenticationBlock(fields);
    }
    uint32_t Check(const AuthenticatingConnection& connection, std::span<const uint8_t> block, uint32_t& who)
    {
        bool flag = true;
        const uint32_t rc = kq_authenticate(connection, block, 0, 0, 0, who, flag);
        EXPECT_FALSE(flag);
        return rc;
    }
};

TEST_F(AuthenticateTest, RefusesShortOrNewerBlocksBeforeLookingAnythingUp)
{
    const uint32_t known = AddContact("server", "CH", 4242);
    std::vector<uint8_t> block = BlockFor(4242);
    uint32_t who = 0;
    const AuthenticatingConnection listen{false, 0};
    EXPECT_EQ(Check(listen, block, who), 0u);
    EXPECT_EQ(who, known);

    EXPECT_EQ(Check(listen, std::span(block).first(137), who), kKQ_ERR_AUTH_VERSION);
    std::vector<uint8_t> newer = block;
    int16_t version = 1;
    std::memcpy(newer.data(), &version, 2);
    EXPECT_EQ(Check(listen, newer, who), kKQ_ERR_AUTH_VERSION);
    // 138 bytes are enough (the id is present); more than 160 are cut.
    std::vector<uint8_t> longer = block;
    longer.resize(400, 0xEE);
    EXPECT_EQ(Check(listen, longer, who), 0u);
    EXPECT_EQ(Check(listen, std::span(block).first(142), who), 0u);
}

TEST_F(AuthenticateTest, UnknownSenderAndMissingIdFailWithoutTouchingTheStore)
{
    const uint32_t called = AddContact("temporary", "S", 0);
    uint32_t who = 0;
    // A block from a token that is not a 'J' token carries no id.
    std::vector<uint8_t> noId;
    ASSERT_EQ(kq_GetAuthenticationBlockFromToken("K_77_0", noId), 0u);
    EXPECT_EQ(Check({true, called}, noId, who), kKQ_ERR_AUTH_FAILED);
    // An unknown sender on an incoming connection.
    EXPECT_EQ(Check({false, called}, BlockFor(99), who), kKQ_ERR_AUTH_FAILED);
    EXPECT_EQ(Contact(called).mAuthID, 0u);
}

TEST_F(AuthenticateTest, OutgoingCallAdoptsTheAnsweringIdOnce)
{
    struct Case {
        const char* rights;
        uint32_t authId;
        uint32_t expected;
        bool becomesHost;
    };
    const Case cases[] = {
        {"S", 0, 0, true},                      // adopts, becomes a locked host entry
        {"SK", 0, 0, false},                    // type locked: adopts, type kept
        {"S", 31, kKQ_ERR_AUTH_FAILED, false},  // already has another id: refused
    };
    int n = 0;
    for (const Case& c : cases) {
        const uint32_t called = AddContact("called " + std::to_string(n++), c.rights, c.authId);
        uint32_t who = 0;
        EXPECT_EQ(Check({true, called}, BlockFor(5000 + n), who), c.expected) << c.rights;
        const cpb stored = Contact(called);
        if (c.expected == 0) {
            EXPECT_EQ(who, called);
            EXPECT_EQ(stored.mAuthID, 5000u + n);
            EXPECT_TRUE(DB_Client_IsEntryTypeLocked(stored.mAccessRights)) << stored.mAccessRights;
            EXPECT_EQ(DB_Client_EntryTypeFromAccessRights(stored.mAccessRights) == 'H', c.becomesHost)
                << stored.mAccessRights;
        } else {
            EXPECT_EQ(stored.mAuthID, c.authId);
        }
    }
}

TEST_F(AuthenticateTest, ACallFromATemporaryContactTakesTheIdAnotherRequestsContactHolds)
{
    // Calls to one server side by side, each from its request's temporary
    // contact: the first adopted the server's id; the others' contacts adopt
    // it as well. A lasting contact that holds the id, or a called contact
    // that is not temporary or has an id, keeps the rule: the holder is who
    // answered (the state machine then refuses the call as another user's).
    struct Case {
        const char* holder;
        const char* called;
        uint32_t calledId;
        bool adopts;
    };
    const Case cases[] = {
        {"Temp-100", "Temp-101", 0, true},
        {"Lasting server", "Temp-102", 0, false},
        {"Temp-103", "Lasting contact", 0, false},
        {"Temp-104", "Temp-105", 77, false},
    };
    uint32_t id = 9000;
    for (const Case& c : cases) {
        ++id;
        const uint32_t holder = AddContact(c.holder, "SH", id);
        const uint32_t called = AddContact(c.called, "S", c.calledId);
        uint32_t who = 0;
        EXPECT_EQ(Check({true, called}, BlockFor(id), who), 0u) << c.called;
        EXPECT_EQ(who, c.adopts ? called : holder) << c.called;
        EXPECT_EQ(Contact(called).mAuthID, c.adopts ? id : c.calledId) << c.called;
        EXPECT_EQ(Contact(holder).mAuthID, id) << c.called;
        // An incoming connection never adopts.
        EXPECT_EQ(Check({false, called}, BlockFor(id), who), 0u);
        EXPECT_NE(who, 0u);
    }
}

TEST_F(AuthenticateTest, DeletedContactIsNotFoundByItsId)
{
    const uint32_t gone = AddContact("gone", "CH", 777);
    ASSERT_EQ(DB_Client_Mark_Deleted(gone, kDB_NOTIFY, 0, 0), 0u);
    uint32_t who = 0;
    // A deleted contact is not found by its id any more; the listener then
    // refuses the unknown sender, the caller adopts the id for its own contact.
    EXPECT_EQ(Check({false, 0}, BlockFor(777), who), kKQ_ERR_AUTH_FAILED);
}

}  // namespace
