// The Snell outbound's settings: version mapping, reuse and the refused combinations.

#include "core/engine/adapter/outbound/snell.h"

#include <gtest/gtest.h>

namespace core::adapter::outbound {
namespace {

TEST(Snell, Settings) {
    const std::string addr = "127.0.0.1:6333";
    struct Case {
        int version;
        bool udp, reuse;
        const char* obfs;
        int wantVersion;
        bool wantReuse;
        std::string err;
    } cases[] = {
        {0, false, false, nullptr, 1, false, ""},
        {0, true, false, nullptr, 0, false, "snell version 1 not support UDP"},
        {2, true, false, nullptr, 0, false, "snell version 2 not support UDP"},
        {2, false, false, nullptr, 2, true, ""},
        {3, true, true, nullptr, 3, false, ""},
        {4, false, false, nullptr, 4, false, ""},
        {4, true, true, nullptr, 4, true, ""},
        {5, false, true, nullptr, 4, true, ""},
        {6, false, false, nullptr, 0, false, "snell version error: 6"},
        {1, false, false, "{mode: tls}", 1, false, ""},
        {1, false, false, "{mode: http, host: h.example}", 1, false, ""},
        {1, false, false, "{mode: quic}", 0, false, "snell " + addr + " obfs mode error: quic"},
        {1, false, false, "{mode: [1]}", 0, false, "snell " + addr + " initialize obfs error: "},
        {1, false, false, "{mode: shadow-tls, host: a.example}", 1, false, ""},
        {1, false, false, "{mode: shadow-tls}", 0, false, "snell " + addr + " initialize shadow-tls-plugin error: "},
        {1, false, false, "{mode: restls, host: a.example, password: p, version-hint: tls13}", 1, false, ""},
        {1, false, false, "{mode: restls, host: a.example, password: p, version-hint: ssl3}", 0, false,
         "snell " + addr + " initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + (c.obfs ? c.obfs : ""));
        SnellOption o;
        o.Name = "s";
        o.Server = "127.0.0.1";
        o.Port = 6333;
        o.Psk = "k";
        o.Version = c.version;
        o.UDP = c.udp;
        o.Reuse = c.reuse;
        if (c.obfs) o.ObfsOpts = *yaml::Parse(c.obfs);
        Result<std::shared_ptr<Snell>> s = NewSnell(std::move(o));
        if (!c.err.empty()) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.Err().Message().substr(0, c.err.size()), c.err);
            continue;
        }
        ASSERT_TRUE(s) << s.Err().Message();
        EXPECT_EQ((*s)->Version(), c.wantVersion);
        EXPECT_EQ((*s)->Reuse(), c.wantReuse);
        EXPECT_EQ((*s)->Type(), constant::AdapterType::Snell);
        EXPECT_EQ((*s)->Addr(), addr);
        EXPECT_EQ((*s)->SupportUDP(), c.udp);
    }
}

}  // namespace
}  // namespace core::adapter::outbound
