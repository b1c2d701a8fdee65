#include "core/engine/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"

namespace core::resolver {
namespace {

using runtime::RunSync;

class CountingResolver final : public Resolver {
  public:
    explicit CountingResolver(bool usable) : usable_(usable) {}
    bool Invalid() const override { return usable_; }
    Task<Result<Addrs>> LookupIP(ContextPtr, std::string) override {
        ++all;
        co_return Addrs{*netip::ParseAddr("192.0.2.10"), *netip::ParseAddr("2001:db8::10")};
    }
    Task<Result<Addrs>> LookupIPv4(ContextPtr, std::string) override {
        ++v4;
        co_return Addrs{*netip::ParseAddr("192.0.2.10")};
    }
    Task<Result<Addrs>> LookupIPv6(ContextPtr, std::string) override {
        ++v6;
        co_return Addrs{*netip::ParseAddr("2001:db8::10")};
    }
    int all = 0, v4 = 0, v6 = 0;

  private:
    bool usable_;
};

enum class Kind { All, V4, V6 };

std::string Lookup(Kind kind, std::string host, ResolverPtr r) {
    Result<Addrs> got = RunSync([&]() -> Task<Result<Addrs>> {
        auto ctx = runtime::Context::Background();
        if (kind == Kind::V4) co_return co_await LookupIPv4WithResolver(ctx, host, r);
        if (kind == Kind::V6) co_return co_await LookupIPv6WithResolver(ctx, host, r);
        co_return co_await LookupIPWithResolver(ctx, host, r);
    });
    if (!got) return got.Err().Message();
    std::string out;
    for (const auto& ip : *got) out += (out.empty() ? "" : " ") + ip.String();
    return out;
}

class Lookups : public ::testing::Test {
  protected:
    void TearDown() override {
        SetDisableIPv6(true);
        runtime::Shutdown();
    }
};

TEST_F(Lookups, LiteralsAndTheIPv6Switch) {
    SetDisableIPv6(false);
    EXPECT_EQ(Lookup(Kind::V4, "::ffff:1.2.3.4", nullptr), "1.2.3.4");
    EXPECT_EQ(Lookup(Kind::V4, "2001:db8::1", nullptr), "ip version error");
    EXPECT_EQ(Lookup(Kind::V6, "1.2.3.4", nullptr), "ip version error");
    EXPECT_EQ(Lookup(Kind::V6, "2001:db8::1", nullptr), "2001:db8::1");
    EXPECT_EQ(Lookup(Kind::All, "::ffff:1.2.3.4", nullptr), "1.2.3.4");
    SetDisableIPv6(true);
    EXPECT_EQ(Lookup(Kind::V6, "2001:db8::1", nullptr), "ipv6 disabled");
    EXPECT_EQ(Lookup(Kind::All, "2001:db8::1", nullptr), "ip version error");
    EXPECT_EQ(Lookup(Kind::All, "1.2.3.4", nullptr), "1.2.3.4");
}

TEST_F(Lookups, UsableResolverFirst) {
    SetDisableIPv6(false);
    auto usable = std::make_shared<CountingResolver>(true);
    EXPECT_EQ(Lookup(Kind::All, "example.test", usable), "192.0.2.10 2001:db8::10");
    // An IP literal goes to a usable resolver unchanged.
    EXPECT_EQ(Lookup(Kind::All, "1.2.3.4", usable), "192.0.2.10 2001:db8::10");
    EXPECT_EQ(usable->all, 2);
    SetDisableIPv6(true);
    EXPECT_EQ(Lookup(Kind::All, "example.test", usable), "192.0.2.10");
    EXPECT_EQ(usable->v4, 1);
    // A resolver without nameservers is passed over for the system's.
    auto unusable = std::make_shared<CountingResolver>(false);
    SetDisableIPv6(false);
    std::string local = Lookup(Kind::V4, "localhost", unusable);
    EXPECT_NE(local.find("127.0.0.1"), std::string::npos) << local;
    EXPECT_EQ(unusable->all + unusable->v4 + unusable->v6, 0);
}

TEST_F(Lookups, EndedContextEndsASystemLookup) {
    SetDisableIPv6(false);
    Result<Addrs> got = RunSync([&]() -> Task<Result<Addrs>> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        cancel();
        co_return co_await LookupIPWithResolver(ctx, "localhost", nullptr);
    });
    EXPECT_TRUE(errors::Is(got.Err(), runtime::ErrCanceled)) << got.Err().Message();
}

TEST(IP4P, Conversion) {
    struct Case {
        const char* addr;
        bool on;
        const char* wantAddr;
        const char* wantPort;
    };
    const Case cases[] = {
        {"2001::1f90:c0a8:101", true, "192.168.1.1", "8080"},
        {"2001::1f90:c0a8:101", false, "2001::1f90:c0a8:101", "443"},
        {"2001:db8::1", true, "2001:db8::1", "443"},
        {"192.168.1.1", true, "192.168.1.1", "443"},
    };
    for (const Case& c : cases) {
        SetEnableIP4P(c.on);
        auto [ip, port] = LookupIP4P(*netip::ParseAddr(c.addr), "443");
        EXPECT_EQ(ip.String(), c.wantAddr) << c.addr;
        EXPECT_EQ(port, c.wantPort) << c.addr;
    }
    auto [invalid, port] = LookupIP4P(netip::Addr(), "1");
    EXPECT_FALSE(invalid.IsValid());
    SetEnableIP4P(false);
}

}  // namespace
}  // namespace core::resolver
