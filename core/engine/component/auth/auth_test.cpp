#include "core/engine/component/auth/auth.h"

#include <gtest/gtest.h>

namespace core::auth {
namespace {

TEST(Authenticator, LaterUserReplacesPasswordAndIsListedAgain) {
    AuthenticatorPtr a = NewAuthenticator({{"u", "one"}, {"v", "p:q"}, {"u", "two"}, {"", "x"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Users(), (std::vector<std::string>{"u", "v", "u", ""}));
    EXPECT_TRUE(a->Verify("u", "two"));
    EXPECT_FALSE(a->Verify("u", "one"));
    EXPECT_TRUE(a->Verify("v", "p:q"));
    EXPECT_FALSE(a->Verify("v", "p:"));
    EXPECT_FALSE(a->Verify("w", ""));
    EXPECT_TRUE(a->Verify("", "x"));
}

TEST(Authenticator, NoUsersMeansNoAuthenticator) {
    EXPECT_EQ(NewAuthenticator({}), nullptr);
    EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
    EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace core::auth
