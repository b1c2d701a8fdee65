#include "core/engine/config/users.h"

#include <gtest/gtest.h>

namespace core::config {
namespace {

TEST(Users, SplitAtTheFirstColonAndDropEntriesWithout) {
    auto users = parseAuthentication({"alice:pa:ss", "nocolon", ":empty-name", "bob:"});
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].User, "alice");
    EXPECT_EQ(users[0].Pass, "pa:ss");
    EXPECT_EQ(users[1].User, "");
    EXPECT_EQ(users[1].Pass, "empty-name");
    EXPECT_EQ(users[2].User, "bob");
    EXPECT_EQ(users[2].Pass, "");
    EXPECT_TRUE(parseAuthentication({}).empty());
}

}  // namespace
}  // namespace core::config
