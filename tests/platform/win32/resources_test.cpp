// Program resources looked up by type and name.
#include "platform/win32/resources.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramResources, FindsWhatWasRegisteredByTypeAndName)
{
    static const std::uint8_t first[] = {1, 2, 3};
    static const std::uint8_t second[] = {9};
    plat::RegisterResource("CAB", "IDR_RES_TEST", first);

    auto found = plat::FindResource("CAB", "IDR_RES_TEST");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->data(), first);
    EXPECT_EQ(found->size(), 3u);

    EXPECT_FALSE(plat::FindResource("TXT", "IDR_RES_TEST").has_value());  // other type
    EXPECT_FALSE(plat::FindResource("CAB", "idr_res_test").has_value());  // names are exact
    EXPECT_FALSE(plat::FindResource("CAB", "IDR_NONE").has_value());

    plat::RegisterResource("CAB", "IDR_RES_TEST", second);  // replaced
    EXPECT_EQ(plat::FindResource("CAB", "IDR_RES_TEST")->size(), 1u);

    plat::RegisterResource("CAB", "IDR_RES_EMPTY", {});
    EXPECT_FALSE(plat::FindResource("CAB", "IDR_RES_EMPTY").has_value());  // an empty resource is none
}

}  // namespace
