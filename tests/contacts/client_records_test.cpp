#include "contacts_env.h"

using contactstest::ContactsTest;

TEST_F(ContactsTest, StartsWithOneHostEntry)
{
    uint32_t host = 0;
    EXPECT_EQ(DB_Client_GetHostID(&host), 0u);
    EXPECT_NE(host, 0u);
}
