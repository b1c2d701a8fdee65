// The ShadowQuic outbound's settings: the defaults it writes back, the QUIC configuration it works
// out, and the QUIC versions it refuses. (Its traffic runs between two cores in the end-to-end tests.)

#include "core/engine/adapter/outbound/shadowquic.h"

#include <gtest/gtest.h>

#include "core/engine/common/quic/quic.h"

namespace core::adapter::outbound {
namespace {

ShadowQuicOption MinimalShadowQuic() {
    ShadowQuicOption o;
    o.Name = "s";
    o.Server = "sq.example";
    o.Port = 443;
    o.Username = "u";
    o.Password = "p";
    return o;
}

TEST(ShadowQuicOutbound, DefaultsAndQUICSettings) {
    auto sq = NewShadowQuic(MinimalShadowQuic());
    ASSERT_TRUE(sq) << sq.Err().Message();
    EXPECT_EQ((*sq)->Option().MaxDatagramFrameSize, 1400);
    EXPECT_EQ((*sq)->Option().MaxOpenStreams, 1024);
    EXPECT_EQ((*sq)->Option().CWND, 32);
    const quic::Config& q = (*sq)->QuicConfig();
    EXPECT_TRUE(q.enableDatagrams);
    EXPECT_EQ(q.maxDatagramFrameSize, 1400u);
    EXPECT_EQ(q.maxIncomingStreams, 1024);
    EXPECT_EQ(q.initialStreamReceiveWindow, 0x180000u);
    EXPECT_EQ(q.maxConnectionReceiveWindow, 0x4000000u);
    EXPECT_EQ(q.keepAlivePeriod.count(), 0);
    EXPECT_EQ((*sq)->Addr(), "sq.example:443");
    EXPECT_TRUE((*sq)->SupportUDP());

    ShadowQuicOption o = MinimalShadowQuic();
    o.Server = "::1";
    o.KeepAliveInterval = 2500;
    o.ReceiveWindowConn = 1000000;
    auto v6 = NewShadowQuic(o);
    ASSERT_TRUE(v6) << v6.Err().Message();
    EXPECT_EQ((*v6)->Addr(), "[::1]:443");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>((*v6)->QuicConfig().keepAlivePeriod).count(),
              2500);
    EXPECT_EQ((*v6)->QuicConfig().maxStreamReceiveWindow, 1000000u);
    // Closed for good: a later dial fails without touching the network.
    EXPECT_FALSE((*v6)->Close());
}

TEST(ShadowQuicOutbound, QUICVersions) {
    struct Case {
        std::vector<std::string> versions;
        const char* err;  // "" builds
    };
    const Case cases[] = {
        {{" V1 "}, ""},
        {{"V2", "rfc_9000", "2"}, ""},  // version 1 is dialled, 2 skipped
        {{"v2"}, ""},                   // the same: version 1 alone is there to dial
        {{"v1", "v3"}, "unsupported QUIC version \"v3\" (supported: v1, v2)"},
    };
    for (const Case& c : cases) {
        ShadowQuicOption o = MinimalShadowQuic();
        o.QUICVersions = c.versions;
        auto sq = NewShadowQuic(o);
        if (*c.err) {
            ASSERT_FALSE(sq);
            EXPECT_EQ(sq.Err().Message(), c.err);
        } else {
            EXPECT_TRUE(sq) << sq.Err().Message();
        }
    }
}

}  // namespace
}  // namespace core::adapter::outbound
