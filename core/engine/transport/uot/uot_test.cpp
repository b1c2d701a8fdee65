// Both versions between a client and a server connection: packets both ways with every address form.

#include "core/engine/transport/uot/uot.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::uot {
namespace {

using runtime::RunSync;

TEST(Uot, BothVersions) {
    EXPECT_EQ(VersionOf(RequestDestination(Version1)), Version1);
    EXPECT_EQ(VersionOf(RequestDestination(Version2)), Version2);
    EXPECT_EQ(RequestDestination(Version1).String(), "sp.udp-over-tcp.arpa:0");
    EXPECT_EQ(VersionOf(socks5::ParseAddr("example.com:0")), 0);
    for (uint8_t version : {Version1, Version2}) {
        tests::ConnPair p = tests::ConnectPair();
        std::optional<Request> req;
        if (version == Version2) req = Request{false, socks5::ParseAddr("10.0.0.1:53")};
        auto client = NewConn(p.client, req);
        RunSync([&]() -> runtime::Task<void> {
            net::AddrPtr targets[] = {
                net::UDPAddr(*netip::ParseAddrPort("1.2.3.4:53")),
                net::UDPAddr(*netip::ParseAddrPort("[2001:db8::1]:5353")),
                std::make_shared<net::SocksAddr>(std::string("dns.test"), uint16_t(53))};
            for (const net::AddrPtr& t : targets) {
                std::vector<uint8_t> payload(100, uint8_t(t->String().size()));
                EXPECT_FALSE((co_await client->WriteTo(payload, t)).err);
            }
            if (version == Version2) {
                Result<Request> r = co_await ReadRequest(*p.server);
                EXPECT_TRUE(r);
                EXPECT_EQ(r->Destination.String(), "10.0.0.1:53");
                EXPECT_FALSE(r->IsConnect);
            }
            auto server = NewConn(p.server);
            for (const net::AddrPtr& t : targets) {
                std::vector<uint8_t> got(200);
                net::ReadFromResult r = co_await server->ReadFrom(got);
                EXPECT_FALSE(r.err);
                EXPECT_EQ(r.n, 100u);
                EXPECT_EQ(r.addr->String(), t->String());
                EXPECT_FALSE((co_await server->WriteTo(std::span(got).first(7), r.addr)).err);
                net::ReadFromResult back = co_await client->ReadFrom(got);
                EXPECT_EQ(back.n, 7u);
                EXPECT_EQ(back.addr->String(), t->String());
            }
        });
    }
}

}  // namespace
}  // namespace core::uot
