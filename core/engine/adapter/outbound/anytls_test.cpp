// The AnyTLS outbound's construction: one camouflage mode at a time, named in the refusal.

#include "core/engine/adapter/outbound/anytls.h"

#include <gtest/gtest.h>

namespace core::adapter::outbound {
namespace {

TEST(AnyTLS, SecurityModesRefusedTogether) {
    AnyTLSOption o;
    o.Name = "any";
    o.Server = "127.0.0.1";
    o.Port = 443;
    o.Password = "pw";
    o.ShadowTLSOpts.Password = "x";
    o.JLSOpts = {.Username = "u", .Password = "p"};
    auto made = NewAnyTLS(o);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.Err().Message(), "security modes are mutually exclusive: ShadowTLS, JLS");
    o.JLSOpts = {};
    EXPECT_TRUE(NewAnyTLS(std::move(o)));
}

}  // namespace
}  // namespace core::adapter::outbound
