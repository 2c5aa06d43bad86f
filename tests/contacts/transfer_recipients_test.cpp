// Transfers built from transfer metadata against the real contact store:
// a group names its members, the sender among them is left out, and the
// saved rows are what an independent reader finds.
#include "contacts_env.h"

#include "records/db_transfers.h"
#include "records/transfer_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class TransferRecipientsTest : public contactstest::ContactsTest {
protected:
    void SetUp() override
    {
        ContactsTest::SetUp();
        mPrevious = RegisterTransferContactLookups(
            {DB_Client_FindClientIDByName, DB_Client_IsGroup, DB_Client_GetGroupMembers});
    }
    void TearDown() override
    {
        (void)RegisterTransferContactLookups(mPrevious);
        ContactsTest::TearDown();
    }
    TransferContactLookups mPrevious{};
};

TEST_F(TransferRecipientsTest, GroupMembersWithoutTheSender)
{
    const uint32_t sender = AddContact("Sender");
    const uint32_t b = AddContact("Bob"), c = AddContact("Carol");
    const uint32_t team = AddContact("Team", "CFSg");
    ASSERT_EQ(DB_Client_SetGroupMembers(team, {sender, b, c}), 0u);

    CTransferMetadata meta;
    ASSERT_TRUE(meta.Parse(R"({"fwd_user":["Team","Nobody","Sender"],"subject":"Quarterly"})"));
    CDBTransferCollection transfers;
    ASSERT_EQ(transfers.Create(sender, meta), 0);
    std::vector<uint32_t> recipients;
    for (const auto& row : transfers.Rows())
        recipients.push_back(row.ToContact);
    std::sort(recipients.begin(), recipients.begin() + 2);         // members in the store's order
    EXPECT_EQ(recipients, (std::vector<uint32_t>{b, c, sender}));  // named directly, the sender is one
    ASSERT_EQ(transfers.Save(), 0);
    ASSERT_EQ(transfers.Save(), 0);
    EXPECT_EQ(Sqlite("SELECT count(*), count(DISTINCT ID), min(length(ID)), max(Subject) FROM transfers"),
              "3|3|16|Quarterly\n");
}

}  // namespace
