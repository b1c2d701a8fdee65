// The builder's reading of the `shadow-tls` settings.

#include "core/engine/listener/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

namespace core::shadowtlslistener {
namespace {

TEST(ShadowTLSListener, SettingsBecomeTheServerConfiguration) {
    listenerconfig::ShadowTLS s;
    s.Version = 1;
    s.Handshake.Dest = "127.0.0.1:443";
    s.HandshakeForServerName[""] = {};
    // Version 1 leaves the per-name table out; version 2 checks it.
    EXPECT_TRUE(New(nullptr, s));
    s.Version = 2;
    EXPECT_EQ(New(nullptr, s).Err().Message(), "shadow-tls: invalid handshake for server name \"\"");

    listenerconfig::ShadowTLS v3;
    v3.Version = 3;
    v3.Users = std::vector<listenerconfig::ShadowTLSUser>{{"u", "p"}};
    // Without a default server only a wildcard mode will do; "All" is not "all".
    for (auto [mode, ok] : {std::pair{"all", true}, std::pair{"authed", true}, std::pair{"All", false},
                            std::pair{"", false}}) {
        v3.WildcardSNI = mode;
        auto b = New(nullptr, v3);
        EXPECT_EQ(bool(b), ok) << mode;
        if (b) EXPECT_EQ(int((*b).Config()->wildcardSNI), std::string(mode) == "all" ? 2 : 1);
        if (!b) EXPECT_EQ(b.Err().Message(), "shadow-tls: missing default handshake information");
    }
    v3.Users->clear();
    EXPECT_EQ(New(nullptr, v3).Err().Message(), "shadow-tls: at least one user is required");
}

}  // namespace
}  // namespace core::shadowtlslistener
