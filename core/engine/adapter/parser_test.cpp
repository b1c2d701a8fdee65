/*
 * Feeds small YAML mappings to ParseProxy and parseProxyAdapter and checks the adapter or the
 * error text that comes back. Tables of cases run many kinds through one loop, and separate tests
 * look at weak typing, wrapping and provider names. Dynamic casts look through the wrappers where
 * the layering itself matters. Only the last test dials, running its coroutine to the end with
 * blank metadata.
 */
#include "core/engine/adapter/parser.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/autoclose.h"
#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/proxies/proxy_table.h"

namespace core::adapter {
namespace {

using runtime::Task;

// Bad YAML marks the test failed but still yields an empty mapping, because gtest's fatal ASSERT
// macros cannot be used in a function that returns a value.
yaml::Mapping Parse(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    EXPECT_TRUE(v.Ok()) << text;
    return v ? v->AsMapping() : yaml::Mapping();
}

TEST(ParseProxy, GivesTheOutboundWithItsHealth) {
    Result<constant::ProxyPtr> p = ParseProxy(Parse("type: direct\nname: home"));
    ASSERT_TRUE(p.Ok()) << p.Err().Message();
    EXPECT_EQ((*p)->Name(), "home");
    // A new proxy counts as alive before any check has run, with an empty history.
    EXPECT_TRUE((*p)->AliveForTestUrl(""));
    EXPECT_TRUE((*p)->DelayHistory().empty());
    EXPECT_NE(dynamic_cast<outbound::autoCloseProxyAdapter*>((*p)->Adapter().get()), nullptr);
    EXPECT_EQ(ParseProxy(Parse("name: x")).Err().Message(), "missing type");
}

TEST(ParseProxy, ErrorsAsTheyAreGiven) {
    struct Case {
        const char* yaml;
        std::string want;
    };
    // A number or a list as type is missing, not unsupported, since the string test comes before
    // weak typing. The unset-fields message gathers the absent keys in one error, as in "cipher,
    // password". The snell row gives no version, and its message shows that 1 was taken; vmess
    // reports RC4 as rc4. In the smux row the direct outbound is already built when the
    // multiplexer refuses the protocol.
    const Case cases[] = {
        {"name: x", "missing type"},
        {"type: 5\nname: x", "missing type"},
        {"type: [direct]\nname: x", "missing type"},
        {"type: SS\nname: x", "unsupport proxy type: SS"},
        {"type: ''\nname: x", "unsupport proxy type: "},
        {"type: direct", "'' has unset fields: name"},
        {"type: rematch\nname: again",
         "rematch again requires at least one of target-rematch-name or target-sub-rule"},
        {"type: ss\nname: s\nserver: 127.0.0.1\nport: 1080", "'' has unset fields: cipher, password"},
        {"type: snell\nname: s\nserver: 127.0.0.1\nport: 1\npsk: k\nudp: true", "snell version 1 not support UDP"},
        {"type: socks5\nname: s\nserver: 127.0.0.1", "'' has unset fields: port"},
        {"type: trojan\nname: t\nserver: 127.0.0.1\nport: 443", "'' has unset fields: password"},
        {"type: vmess\nname: v\nserver: 127.0.0.1\nport: 443\nuuid: x",
         "'' has unset fields: alterId, cipher"},
        {"type: vmess\nname: v\nserver: 127.0.0.1\nport: 443\nuuid: x\nalterId: 0\ncipher: RC4",
         "vmess: unsupported security type: rc4"},
        {"type: http\nname: h\nserver: ::1\nport: 3128\ntls: true\nfingerprint: chrome",
         "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
         "use "
         "`client-fingerprint`"},
        {"type: direct\nname: d\nsmux: {enabled: true, protocol: bogus}", "unknown protocol: bogus"},
        {"type: gost-relay\nname: g\nserver: 127.0.0.1\nport: 0",
         "gost-relay g requires a valid server and port"},
        {"type: gost-relay\nname: g\nserver: 127.0.0.1\nport: 70000",
         "gost-relay g requires a valid server and port"},
        {"type: gost-relay\nname: g\nserver: ''\nport: 8080",
         "gost-relay g requires a valid server and port"},
        {"type: ssh\nname: s\nserver: 127.0.0.1\nport: 22", "'' has unset fields: username"},
    };
    // The YAML is printed with each failure, as the rows share one loop. The fatal check comes
    // first because an adapter that was built has no error text to compare.
    for (const Case& c : cases) {
        Result<outbound::ProxyAdapterPtr> r = parseProxyAdapter(Parse(c.yaml));
        ASSERT_FALSE(r.Ok()) << c.yaml;
        EXPECT_EQ(r.Err().Message(), c.want) << c.yaml;
    }
    // Option errors name the key.
    Result<outbound::ProxyAdapterPtr> mark =
        parseProxyAdapter(Parse("type: direct\nname: d\nrouting-mark: abc"));
    // Only the quoted key is looked for, so the rest of the wording may change. Weak typing reads
    // '42' as a number but cannot do so with abc.
    ASSERT_FALSE(mark.Ok());
    EXPECT_NE(mark.Err().Message().find("'routing-mark'"), std::string::npos) << mark.Err().Message();
    // Here the error comes from the second decode, that of the smux mapping, after the outbound
    // was built; a list does not become a bool even with weak typing.
    Result<outbound::ProxyAdapterPtr> flag =
        parseProxyAdapter(Parse("type: direct\nname: d\nsmux: {enabled: [1]}"));
    ASSERT_FALSE(flag.Ok());
    EXPECT_NE(flag.Err().Message().find("'enabled'"), std::string::npos) << flag.Err().Message();
    Result<outbound::ProxyAdapterPtr> zt = parseProxyAdapter(Parse("type: zerotier\nname: z\nnetwork: 8056c2e21c000001"));
    ASSERT_TRUE(zt.Ok()) << zt.Err().Message();
    EXPECT_EQ((*zt)->Type(), constant::AdapterType::ZeroTier);
    (*zt)->Close();
    Result<outbound::ProxyAdapterPtr> ssr = parseProxyAdapter(
        Parse("type: ssr\nname: r\nserver: 127.0.0.1\nport: 8388\ncipher: aes-256-cfb\npassword: pw\n"
              "obfs: tls1.2_ticket_auth\nobfs-param: a.example\nprotocol: auth_chain_a\nprotocol_param: '1:k'"));
    ASSERT_TRUE(ssr.Ok()) << ssr.Err().Message();
    EXPECT_EQ((*ssr)->Type(), constant::AdapterType::ShadowsocksR);
    Result<outbound::ProxyAdapterPtr> noObfs =
        parseProxyAdapter(Parse("type: ssr\nname: r\nserver: h\nport: 1\ncipher: none\npassword: p\nprotocol: origin"));
    ASSERT_FALSE(noObfs.Ok());
    EXPECT_NE(noObfs.Err().Message().find("obfs"), std::string::npos) << noObfs.Err().Message();
}

// Each loose spelling in the first mapping has its check below: Routing_Mark: '42' arrives as the
// number 42, tfo: 1 as true, and IPV6 as network 6 once the dial options are applied. The provider
// name comes from the option, not the mapping.
TEST(ParseProxy, BuiltinKindsAndTheirSettings) {
    // Weak typing, and keys spelled with underscores in any case.
    Result<outbound::ProxyAdapterPtr> d =
        parseProxyAdapter(Parse("type: direct\nname: home\nRouting_Mark: '42'\ntfo: 1\nip-version: IPV6"),
                          {WithProviderName("pd")});
    ASSERT_TRUE(d.Ok()) << d.Err().Message();
    EXPECT_NE(dynamic_cast<outbound::autoCloseProxyAdapter*>(d->get()), nullptr);
    EXPECT_EQ((*d)->Name(), "home");
    EXPECT_EQ((*d)->Type(), constant::AdapterType::Direct);
    constant::ProxyInfo info = (*d)->ProxyInfo();
    EXPECT_EQ(info.RoutingMark, 42);
    EXPECT_TRUE(info.TFO);
    EXPECT_EQ(info.ProviderName, "pd");
    EXPECT_FALSE(info.SMUX);
    EXPECT_EQ(dialer::applyOptions((*d)->DialOptions()).network, 6);

    // A provider's reject still has no provider name.
    Result<outbound::ProxyAdapterPtr> r =
        parseProxyAdapter(Parse("type: reject\nname: no\ntfo: true"), {WithProviderName("pd")});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ((*r)->ProxyInfo().ProviderName, "");
    // The mapping's tfo: true does not survive, since the parser's reject is built from the name
    // alone.
    EXPECT_FALSE((*r)->ProxyInfo().TFO);
    // Checking the first key works because ordered_json keeps insertion order.
    EXPECT_EQ((*r)->MarshalJSON()->begin().key(), "type");
    EXPECT_EQ((*(*r)->MarshalJSON())["type"], "Reject");

    Result<outbound::ProxyAdapterPtr> dns = parseProxyAdapter(Parse("type: dns\nname: resolver"));
    ASSERT_TRUE(dns.Ok());
    EXPECT_EQ((*(*dns)->MarshalJSON())["type"], "Dns");
    Result<outbound::ProxyAdapterPtr> again =
        parseProxyAdapter(Parse("type: rematch\nname: again\ntarget-sub-rule: ''"));
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_EQ((*again)->Type(), constant::AdapterType::Rematch);
}

TEST(ParseProxy, ShadowsocksFromItsMapping) {
    // The type line is left out so that ss and SS can be put before the same body; the SS failure
    // below then comes from the type alone.
    const std::string ss =
        "name: s\nserver: 127.0.0.1\nport: 8388\ncipher: aes-128-gcm\npassword: pw\nudp: true";
    Result<outbound::ProxyAdapterPtr> a = parseProxyAdapter(Parse("type: ss\n" + ss));
    ASSERT_TRUE(a.Ok()) << a.Err().Message();
    EXPECT_EQ((*a)->Type(), constant::AdapterType::Shadowsocks);
    EXPECT_EQ((*a)->Addr(), "127.0.0.1:8388");
    EXPECT_TRUE((*a)->SupportUDP());
    EXPECT_EQ(parseProxyAdapter(Parse("type: SS\n" + ss)).Err().Message(), "unsupport proxy type: SS");
    // Plugin options match keys in any case.
    const std::string obfs = "type: ss\n" + ss + "\nplugin: obfs\nplugin-opts: ";
    EXPECT_TRUE(parseProxyAdapter(Parse(obfs + "{MODE: http}")).Ok());
    // The kind's constructor rejects the mode, so the message carries the server address.
    EXPECT_EQ(parseProxyAdapter(Parse(obfs + "{mode: h2}")).Err().Message(),
              "ss 127.0.0.1:8388 obfs mode error: h2");
    Result<outbound::ProxyAdapterPtr> partial = parseProxyAdapter(Parse("type: ss\nname: s\nport: 1"));
    ASSERT_FALSE(partial.Ok());
    EXPECT_NE(partial.Err().Message().find("has unset fields"), std::string::npos) << partial.Err().Message();
}

TEST(ParseProxy, ProxyKindsAndTheirSettings) {
    struct Case {
        const char* yaml;
        constant::AdapterType type;
        std::string addr;
        bool udp;
    };
    // Every row sets dialer-proxy: s, because the loop checks it for each. An IPv6 server is
    // bracketed, so ::1 with 3128 gives [::1]:3128. The two socks5 rows differ only in udp, which
    // shows it is off unless asked for; ssh sets udp: true and still reports false.
    const Case cases[] = {
        {"type: http\nname: h\nserver: ::1\nport: 3128\ndialer-proxy: s", constant::AdapterType::Http,
         "[::1]:3128", false},
        {"type: http\nname: h\nserver: proxy.test\nport: '443'\ntls: true\nskip-cert-verify: true\n"
         "headers: {X-A: b}\ndialer-proxy: s",
         constant::AdapterType::Http, "proxy.test:443", false},
        {"type: socks5\nname: h\nserver: 10.0.0.1\nport: 1080\nudp: true\ndialer-proxy: s",
         constant::AdapterType::Socks5, "10.0.0.1:1080", true},
        {"type: socks5\nname: h\nserver: 10.0.0.1\nport: 1080\ndialer-proxy: s",
         constant::AdapterType::Socks5, "10.0.0.1:1080", false},
        {"type: trojan\nname: t\nserver: ::1\nport: 443\npassword: pw\nudp: true\ndialer-proxy: s",
         constant::AdapterType::Trojan, "[::1]:443", true},
        {"type: gost-relay\nname: g\nserver: ::1\nport: 8443\nudp: true\nmux: true\ndialer-proxy: s",
         constant::AdapterType::GostRelay, "[::1]:8443", true},
        {"type: ssh\nname: s\nserver: ::1\nport: 22\nusername: u\npassword: p\nudp: true\n"
         "host-key-algorithms: [ssh-ed25519]\n"
         "host-key: ['ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl c']\n"
         "dialer-proxy: s",
         constant::AdapterType::Ssh, "[::1]:22", false},
        {"type: vless\nname: x\nserver: ::1\nport: 443\nuuid: u\nudp: true\nnetwork: xhttp\ndialer-proxy: s\n"
         "xhttp-opts: {path: /up, mode: stream-up, headers: {X-A: b}, reuse-settings: {max-connections: '2',"
         " h-keep-alive-period: 30}, download-settings: {server: '::1', port: 8443, path: /down, tls: false,"
         " alpn: [http/1.1], reuse-settings: {max-concurrency: '4'}}}",
         constant::AdapterType::Vless, "[::1]:443", true},
    };
    for (const Case& c : cases) {
        Result<outbound::ProxyAdapterPtr> a = parseProxyAdapter(Parse(c.yaml));
        ASSERT_TRUE(a.Ok()) << c.yaml << ": " << a.Err().Message();
        EXPECT_EQ((*a)->Type(), c.type) << c.yaml;
        EXPECT_EQ((*a)->Addr(), c.addr) << c.yaml;
        EXPECT_EQ((*a)->SupportUDP(), c.udp) << c.yaml;
        EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "s") << c.yaml;
        // The XHTTP mapping reaches the outbound whole, its download keys only where given.
        if (c.type != constant::AdapterType::Vless) continue;
        // Peels off wrappers until the adapter is no longer a ForwardingAdapter, leaving the
        // kind's own object. f keeps the current layer alive while inner moves to the next.
        outbound::ProxyAdapterPtr inner = *a;
        while (auto f = std::dynamic_pointer_cast<outbound::ForwardingAdapter>(inner)) inner = f->Wrapped();
        auto v = std::dynamic_pointer_cast<outbound::Vless>(inner);
        ASSERT_TRUE(v);
        const outbound::XHTTPOptions& x = v->Option().XHTTPOpts;
        EXPECT_EQ(x.Headers.at("X-A"), "b");
        // Fatal, because both nested settings are dereferenced next.
        ASSERT_TRUE(x.ReuseSettings && x.DownloadSettings);
        EXPECT_EQ(x.ReuseSettings->HKeepAlivePeriod, 30);
        EXPECT_EQ(x.DownloadSettings->Port, 8443);
        EXPECT_EQ(x.DownloadSettings->ALPN, std::vector<std::string>{"http/1.1"});
        EXPECT_EQ(x.DownloadSettings->ReuseSettings->MaxConcurrency, "4");
        // The download settings gave no host, so it stays unset instead of taking a default.
        EXPECT_FALSE(x.DownloadSettings->Host);
    }
}

TEST(ParseProxy, SmuxWrapsOnlyWhenEnabled) {
    struct Case {
        const char* smux;
        bool wrapped;
    };
    // smux: true is not a mapping and is ignored. The bogus protocol passes because a disabled
    // multiplexer is never built; the same value fails in the error table, where it is enabled.
    // enabled: 1 counts as true through weak typing.
    const Case cases[] = {
        {"smux: true", false},
        {"smux: {enabled: false, protocol: bogus}", false},
        {"smux: {enabled: 1, protocol: yamux, max-streams: 4}", true},
        {"smux: {enabled: true, only-tcp: true}", true},
    };
    for (const Case& c : cases) {
        Result<outbound::ProxyAdapterPtr> a =
            parseProxyAdapter(Parse(std::string("type: direct\nname: d\n") + c.smux));
        ASSERT_TRUE(a.Ok()) << c.smux << ": " << a.Err().Message();
        // A borrowed pointer, valid while a holds the adapter; the null check ends the test before
        // Wrapped() is called.
        auto* ac = dynamic_cast<outbound::autoCloseProxyAdapter*>(a->get());
        ASSERT_NE(ac, nullptr);
        EXPECT_EQ(dynamic_cast<outbound::SingMux*>(ac->Wrapped().get()) != nullptr, c.wrapped) << c.smux;
        EXPECT_EQ((*a)->ProxyInfo().SMUX, c.wrapped) << c.smux;
        // UDP stays available in all four rows, only-tcp included.
        EXPECT_TRUE((*a)->SupportUDP());
        // Close returns an Error, which converts to true only when something failed.
        EXPECT_FALSE((*a)->Close());
    }
}

// A provider name shows up in a connection's ProviderChains. The dns outbound carries pd there,
// while the name given to the reject outbound is dropped by the parser and must not appear.
TEST(ParseProxy, ProviderNameReachesTheChains) {
    auto table = std::make_shared<tests::support::ProxyTable>();
    Result<outbound::ProxyAdapterPtr> a = parseProxyAdapter(
        Parse("type: reject\nname: r"), {WithTunnelForAPI(table), WithProviderName("ignored")});
    Result<outbound::ProxyAdapterPtr> d =
        parseProxyAdapter(Parse("type: dns\nname: d"), {WithProviderName("pd")});
    ASSERT_TRUE(a.Ok() && d.Ok());
    // Dialling is a coroutine, so RunSync drives it from the test body. The lambda captures by
    // reference, so both adapters have to live until it has finished.
    runtime::RunSync([&]() -> Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        Result<constant::ConnPtr> c = co_await (*d)->DialContext(runtime::Context::Background(), m);
        // ASSERT macros use a plain return, which a coroutine does not allow, so a failed dial is
        // recorded here and left with co_return.
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        EXPECT_EQ((*c)->Chains(), constant::Chain{"d"});
        EXPECT_EQ((*c)->ProviderChains(), constant::Chain{"pd"});
        (*c)->Close();
        Result<constant::ConnPtr> rc = co_await (*a)->DialContext(runtime::Context::Background(), m);
        EXPECT_EQ((*rc)->ProviderChains(), constant::Chain{""});
    });
}

}  // namespace
}  // namespace core::adapter
