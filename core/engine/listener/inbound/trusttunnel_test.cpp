// The TrustTunnel inbound from its listeners-section mapping: the record the server receives.

#include "core/engine/listener/inbound/trusttunnel.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/structure.h"

namespace core::listenerinbound {
namespace {

Result<std::shared_ptr<TrustTunnel>> TrustTunnelOf(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    TrustTunnelOption option;
    if (Error err = d.Decode(*v, &option)) return err;
    return NewTrustTunnel(std::move(option));
}

TEST(TrustTunnelInbound, RecordFromTheMapping) {
    // The certificate and its key are required keys.
    EXPECT_FALSE(TrustTunnelOf("{name: t, private-key: k}"));
    EXPECT_FALSE(TrustTunnelOf("{name: t, certificate: c}"));
    Result<std::shared_ptr<TrustTunnel>> t = TrustTunnelOf(
        "{name: t, port: 1, listen: 127.0.0.1, certificate: c, private-key: k, network: [tcp, udp],"
        " users: [{username: a, password: one}, {username: b, password: two}, {username: a, password: three}],"
        " congestion-controller: bbr, cwnd: 16, bbr-profile: p}");
    ASSERT_TRUE(t) << t.Err().Message();
    const trusttunnellistener::TrustTunnelServer& c = (*t)->ServerConfig();
    EXPECT_EQ(c.Listen, "127.0.0.1:1");
    // A later entry for the same user wins.
    EXPECT_EQ(c.Users, (std::map<std::string, std::string>{{"a", "three"}, {"b", "two"}}));
    EXPECT_EQ(c.Network, (std::vector<std::string>{"tcp", "udp"}));
    EXPECT_EQ(c.CongestionController, "bbr");
    EXPECT_EQ(c.CWND, 16);
    EXPECT_EQ(c.BBRProfile, "p");
    // The settings' text shows no password and no key in the clear.
    const std::string text = c.String();
    EXPECT_EQ(text.find("three"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"private-key\":\"k\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"network\":[\"tcp\",\"udp\"]"), std::string::npos) << text;
}

}  // namespace
}  // namespace core::listenerinbound
