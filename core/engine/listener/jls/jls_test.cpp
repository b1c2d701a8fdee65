// The builder's reading of the `jls-config` settings.

#include "core/engine/listener/jls/jls.h"

#include <gtest/gtest.h>

namespace core::jlslistener {
namespace {

TEST(JLSListener, SettingsBecomeTheServerConfiguration) {
    listenerconfig::JLSConfig c;
    c.Enable = true;
    c.Dest = "site.test:443";
    EXPECT_EQ(New(nullptr, c).Err().Message(), "jls: at least one user is required");
    c.Users = std::vector<listenerconfig::JLSUser>{{"u", "p"}, {"v", "q"}};
    c.RateLimit = 8000000;
    auto b = New(nullptr, c);
    ASSERT_TRUE(b) << b.Err().Message();
    const jls::ServerConfig& s = *b->Config();
    EXPECT_EQ(s.ServerName, "site.test");  // the destination's host without an `sni`
    EXPECT_EQ(s.Users.size(), 2u);
    EXPECT_EQ(s.Users[1].Name, "v");
    EXPECT_EQ(s.RateLimit, 8000000u);
    EXPECT_EQ(s.TLSConfig->NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
    c.SNI = "front.test";
    c.ALPN = std::vector<std::string>{"http/1.1"};
    b = New(nullptr, c);
    EXPECT_EQ(b->Config()->ServerName, "front.test");
    EXPECT_EQ(b->Config()->TLSConfig->NextProtos, std::vector<std::string>{"http/1.1"});
    c.Dest = "";
    EXPECT_EQ(New(nullptr, c).Err().Message(), "jls: dest is required");
}

}  // namespace
}  // namespace core::jlslistener
