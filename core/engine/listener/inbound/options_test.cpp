// The camouflage, transport and multiplexing sub-records: what a decode requires and what each
// conversion gives the server's record.

#include "core/engine/listener/inbound/options.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/structure.h"
#include "core/engine/listener/inbound/classic.h"

namespace core::listenerinbound {
namespace {

template <class T>
Result<T> Decode(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    T out;
    if (Error err = d.Decode(*v, &out)) return err;
    return out;
}

TEST(SubRecords, RequiredKeysOnlyWhenTheSubRecordIsGiven) {
    EXPECT_FALSE(Decode<ShadowTLS>("{version: 3}"));
    EXPECT_TRUE(Decode<ShadowTLS>("{enable: true}"));
    EXPECT_FALSE(Decode<RealityConfig>("{dest: a:443, private-key: k, server-names: [a]}"));
    EXPECT_FALSE(Decode<JLSConfig>("{enable: true, dest: a:443}"));
    auto http =
        Decode<HTTPOption>("{name: h, reality-config: {dest: a:443, private-key: k, server-names: [a]}}");
    EXPECT_FALSE(http);
    EXPECT_TRUE(Decode<HTTPOption>("{name: h}"));
}

TEST(SubRecords, Conversions) {
    listenerconfig::ShadowTLS none = ShadowTLS().Build();
    EXPECT_FALSE(none.Enable);
    EXPECT_FALSE(none.Users);
    EXPECT_TRUE(none.HandshakeForServerName.empty());
    auto stls = Decode<ShadowTLS>(
        "{enable: true, users: [{name: a, password: b}], handshake-for-server-name: {x.com: {dest: "
        "'x.com:443'}}}");
    ASSERT_TRUE(stls) << stls.Err().Message();
    listenerconfig::ShadowTLS s = stls->Build();
    ASSERT_TRUE(s.Users);
    EXPECT_EQ((*s.Users)[0].Name, "a");
    EXPECT_EQ(s.HandshakeForServerName.at("x.com").Dest, "x.com:443");

    JLSConfig jls;
    jls.ALPN = {};
    EXPECT_FALSE(jls.Build().ALPN);
    jls.ALPN = {"h2"};
    EXPECT_EQ(*jls.Build().ALPN, std::vector<std::string>{"h2"});

    // The Mekya transport takes the mKCP settings of its own `kcp`, not a separate mkcp-config.
    auto mekya = Decode<MekyaConfig>("{enable: true, url: 'https://x/', kcp: {mtu: 1200, seed: s}}");
    ASSERT_TRUE(mekya) << mekya.Err().Message();
    listenerconfig::MekyaTransportConfig t = listenerconfig::Build(mekya->Build());
    EXPECT_EQ(t.KCP.MTU, 1200u);
    EXPECT_EQ(t.KCP.Seed, "s");
    EXPECT_EQ(t.URL, "https://x/");

    auto mirror = Decode<TLSMirrorConfig>("{dest: 'a:443', explicit-nonce-ciphersuites: [4865]}");
    ASSERT_TRUE(mirror);
    EXPECT_FALSE(mirror->Build().ConnectionEnrolment);
    EXPECT_FALSE(listenerconfig::Build(mirror->Build().ConnectionEnrolment));
    mirror->ConnectionEnrolment = TLSMirrorConnectionEnrolment{"in", "out"};
    EXPECT_EQ(listenerconfig::Build(mirror->Build().ConnectionEnrolment)->PrimaryEgressOutbound, "out");

    auto mux = Decode<MuxOption>("{padding: true, brutal: {enabled: true, up: '100 Mbps', down: 50}}");
    ASSERT_TRUE(mux);
    listenerconfig::MuxOption m = mux->Build();
    EXPECT_TRUE(m.Padding);
    EXPECT_EQ(m.Brutal.Down, "50");

    ResTLS r;
    r.Enable = true;
    r.Dest = "a:443";
    EXPECT_EQ(
        r.Build().String(),
        R"({"Enable":true,"Dest":"a:443","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""})");
}

TEST(AuthUsers, MissingEmptyAndOwnLists) {
    EXPECT_EQ(GetAuthStore(std::nullopt), listenerauth::Default());
    EXPECT_EQ(GetAuthStore(AuthUsers(std::vector<AuthUser>{})), listenerauth::Nil());
    listenerauth::AuthStorePtr own = GetAuthStore(AuthUsers({{"a", "1"}, {"b", "2"}, {"a", "3"}}));
    auth::AuthenticatorPtr a = own->Authenticator();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(a->Verify("a", "3"));
    EXPECT_FALSE(a->Verify("a", "1"));
}

}  // namespace
}  // namespace core::listenerinbound
