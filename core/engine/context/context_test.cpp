#include "core/engine/context/context.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/task.h"

namespace core::context {
namespace {

TEST(ConnContext, WrapsOnceAndSharesMetadata) {
    auto raw = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{"hello"});
    auto md = std::make_shared<constant::Metadata>();
    auto a = NewConnContext(raw, md);
    auto b = NewConnContext(raw, md);
    EXPECT_NE(a->ID(), b->ID());
    EXPECT_EQ(a->ID().bytes[6] >> 4, 4);  // version 4
    EXPECT_EQ((a->ID().bytes[8] & 0xc0), 0x80);
    EXPECT_EQ(a->Metadata(), md);
    EXPECT_EQ(net::UnwrapReader(a->Conn()), raw);
    // An already buffered connection is not wrapped again, and nothing is read at construction.
    auto c = NewConnContext(a->Conn(), md);
    EXPECT_EQ(c->Conn(), a->Conn());
    EXPECT_EQ(raw->reads, 0);
    constant::ConnContextPtr asInterface = a;
    auto pk = runtime::RunSync(asInterface->Conn()->Peek(5));
    EXPECT_EQ(net::testing::Text(pk.data), "hello");
}

TEST(DNSContext, ForwardsTheRequestContext) {
    static const int key = 0;
    auto [base, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::hours(1));
    auto withValue = runtime::WithValue(base, &key, std::string("v"));
    auto d = NewDNSContext(withValue);
    EXPECT_EQ(d->Type(), "");
    d->SetType(kDNSTypeFakeIP);
    EXPECT_EQ(d->Type(), "fakeip");
    EXPECT_EQ(d->Deadline(), base->Deadline());
    ASSERT_NE(d->Value(&key), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(*d->Value(&key)), "v");
    bool fired = false;
    auto reg = d->OnCancel([&] { fired = true; });
    EXPECT_FALSE(d->Err());
    cancel();
    EXPECT_TRUE(fired);
    EXPECT_EQ(d->Err(), runtime::ErrCanceled);
    EXPECT_NE(NewDNSContext(nullptr)->ID(), d->ID());
    EXPECT_EQ(d->ID(), d->ID());  // drawn once
    EXPECT_EQ(d->ID().bytes[6] >> 4, 4);
}

}  // namespace
}  // namespace core::context
