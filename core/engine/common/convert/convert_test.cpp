#include "core/engine/common/convert/convert.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/common/convert/lists.h"
#include "core/engine/log/log.h"

namespace core::convert {
namespace {

using base64::Encode;
using base64::Encoding;

// Random User-Agent values become "UA" so that mappings compare; key order is not compared.
nlohmann::json Canonical(const yaml::Value& v) {
    nlohmann::json j = nlohmann::json::parse(
        yaml::ToJson(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    std::function<void(nlohmann::json&)> fix = [&](nlohmann::json& n) {
        if (n.is_object()) {
            for (auto& [k, item] : n.items()) {
                if (k == "User-Agent" && item.is_string() && item != "UA") {
                    const auto& list = detail::kUserAgents;
                    EXPECT_NE(std::find(list.begin(), list.end(), item.get<std::string>()), list.end());
                    item = "UA";
                }
                fix(item);
            }
        } else if (n.is_array()) {
            for (auto& item : n) fix(item);
        }
    };
    fix(j);
    return j;
}

nlohmann::json Canonical(const std::vector<yaml::Mapping>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : list) out.push_back(Canonical(yaml::Value(m)));
    return out;
}

nlohmann::json Expected(std::string_view yamlText) {
    auto v = yaml::Parse(yamlText);
    EXPECT_TRUE(v.Ok()) << v.Err().Message() << "\n" << yamlText;
    return v.Ok() ? Canonical(*v) : nlohmann::json();
}

struct LinkCase {
    std::string link;
    std::string want;  // YAML list of the mappings
};

std::vector<LinkCase> Links() {
    const std::string oldSs = Encode(Encoding::kRawStd, "aes-128-gcm:pw@h:3");
    const std::string ssr =
        Encode(Encoding::kStd, "1.2.3.4:8080:origin:aes-256-cfb:plain:" + Encode(Encoding::kRawURL, "pw") +
                                   "/?remarks=" + Encode(Encoding::kRawURL, "R") +
                                   "&obfsparam=" + Encode(Encoding::kRawURL, "op"));
    const std::string vmessJson = Encode(
        Encoding::kStd,
        R"({"v":"2","ps":"V","add":"h","port":"443","id":"uu","aid":"0","scy":"aes-128-gcm","net":"ws","type":"none",)"
        R"("host":"example.com","path":"/ws?ed=2048&x=1","tls":"tls","sni":"s","alpn":"h2,http/1.1"})");
    const std::string vmessGrpc =
        Encode(Encoding::kRawStd,
               R"({"ps":"G","add":"h","port":443,"id":"uu","net":"grpc","path":"svc","alpn":"h2"} trailing)");
    return {
        {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A",
         "- {name: A, type: ss, server: 1.2.3.4, port: '8388', cipher: aes-256-gcm, password: pass, udp: "
         "true}"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh#B",
         "- {name: B, type: ss, server: h, port: '1', cipher: aes-256-gcm, password: pass, udp: true, "
         "plugin: obfs,"
         " plugin-opts: {mode: http, host: h}}"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw#B2",
         "- {name: B2, type: ss, server: h, port: '1', cipher: aes-256-gcm, password: pass, udp: true,"
         " plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: w, path: '', tls: true}}"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h:1?plugin=obfs-local#B3",
         "- {name: B3, type: ss, server: h, port: '1', cipher: aes-256-gcm, password: pass, udp: true}"},
        {"ss://chacha20-ietf-poly1305:pw@h:2?uot=1#C",
         "- {name: C, type: ss, server: h, port: '2', cipher: chacha20-ietf-poly1305, password: pw, udp: "
         "true,"
         " udp-over-tcp: true}"},
        {"ss://" + oldSs + "#D",
         "- {name: D, type: ss, server: h, port: '3', cipher: aes-128-gcm, password: pw, udp: true}"},
        {"ssr://" + ssr,
         "- {name: R, type: ssr, server: 1.2.3.4, port: '8080', cipher: aes-256-cfb, password: pw, obfs: "
         "plain,"
         " protocol: origin, udp: true, obfs-param: op}"},
        {"vmess://" + vmessJson,
         "- {name: V, type: vmess, server: h, port: '443', uuid: uu, alterId: '0', udp: true, xudp: true, "
         "tls: true,"
         " skip-cert-verify: false, cipher: aes-128-gcm, servername: s, network: ws, alpn: [h2, http/1.1],"
         " ws-opts: {headers: {Host: example.com}, max-early-data: 2048,"
         " early-data-header-name: Sec-WebSocket-Protocol, path: '/ws?x=1'}}"},
        {"VMESS://" + vmessGrpc,
         "- {name: G, type: vmess, server: h, port: 443.0, uuid: uu, alterId: 0, udp: true, xudp: true, tls: "
         "false,"
         " skip-cert-verify: false, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: svc}}"},
        {"vmess://uu@h:443?type=grpc&serviceName=svc&security=reality&pbk=PK&sid=ab&sni=s&encryption=none#VU",
         "- {name: VU, type: vmess, server: h, port: '443', uuid: uu, udp: true, tls: true,"
         " client-fingerprint: chrome, servername: s, reality-opts: {public-key: PK, short-id: ab}, xudp: "
         "true,"
         " network: grpc, grpc-opts: {grpc-service-name: svc}, alterId: 0, cipher: none}"},
        {"vless://uu@h:443?type=ws&path=%2Fp&host=w.com&security=tls&fp=firefox&flow=XTLS-RPRX-VISION"
         "&packetEncoding=packet#VL",
         "- {name: VL, type: vless, server: h, port: '443', uuid: uu, udp: true, tls: true,"
         " client-fingerprint: firefox, packet-addr: true, network: ws,"
         " ws-opts: {headers: {User-Agent: UA, Host: w.com}, path: /p}, flow: xtls-rprx-vision}"},
        {"vless://uu@h:443?type=xhttp&path=/"
         "x&mode=auto&extra=%7B%22xPaddingObfsMode%22%3Afalse%2C%22sessionIDLength"
         "%22%3A16.9%2C%22noGRPCHeader%22%3Afalse%2C%22xmux%22%3A%7B%7D%7D#X",
         "- {name: X, type: vless, server: h, port: '443', uuid: uu, udp: true, xudp: true, network: xhttp,"
         " xhttp-opts: {path: /x, mode: auto, x-padding-obfs-mode: false, session-length: '16'}}"},
        {"vless://uu@h:80?type=httpupgrade&ed=2048&headerType=none#HU",
         "- {name: HU, type: vless, server: h, port: '80', uuid: uu, udp: true, xudp: true, network: "
         "httpupgrade,"
         " ws-opts: {headers: {User-Agent: UA, Host: ''}, path: '', v2ray-http-upgrade-fast-open: true}}"},
        {"vless://uu@h:80?type=tcp&headerType=HTTP&host=a.com#HT",
         "- {name: HT, type: vless, server: h, port: '80', uuid: uu, udp: true, xudp: true, network: http,"
         " http-opts: {path: [/], headers: {Host: [a.com]}}}"},
        {"trojan://pw@h:443?sni=s&allowInsecure=1&type=ws&path=/t#T",
         "- {name: T, type: trojan, server: h, port: '443', password: pw, udp: true, skip-cert-verify: true, "
         "sni: s,"
         " network: ws, ws-opts: {path: /t, headers: {User-Agent: UA}}, client-fingerprint: chrome}"},
        {"tuic://uu:pw@h:443?congestion_control=bbr&alpn=h3&disable_sni=1#TU",
         "- {name: TU, type: tuic, server: h, port: '443', udp: true, uuid: uu, password: pw,"
         " congestion-controller: bbr, alpn: [h3], disable-sni: true}"},
        {"hysteria://h:443?peer=s&auth=a&upmbps=10&downmbps=50&insecure=true&alpn=h3#H",
         "- {name: H, type: hysteria, server: h, port: '443', sni: s, obfs: '', auth_str: a, protocol: '',"
         " alpn: [h3], up: '10', down: '50', skip-cert-verify: true}"},
        {"hy2://user:pass@h:443,8443-8500/?sni=s&obfs=salamander&obfs-password=op#H2",
         "- {name: H2, type: hysteria2, server: h, port: '443', ports: '443,8443-8500', obfs: salamander,"
         " obfs-password: op, sni: s, fingerprint: '', down: '', up: '', skip-cert-verify: false,"
         " password: 'user:pass'}"},
        {"hysteria2://h#H3",
         "- {name: H3, type: hysteria2, server: h, port: '443', obfs: '', obfs-password: '', sni: '', "
         "fingerprint: '',"
         " down: '', up: '', skip-cert-verify: false}"},
        {"hysteria2+realm://tok@h:8443/my-realm?stun=a:3478&stun=b:3478&auth=pw#R2",
         "- {name: R2, type: hysteria2, server: h, port: '8443', obfs: '', obfs-password: '', sni: '',"
         " fingerprint: '', down: '', up: '', skip-cert-verify: false, password: pw,"
         " realm-opts: {enable: true, server-url: 'https://h:8443', token: tok, realm-id: my-realm,"
         " stun-servers: ['a:3478', 'b:3478']}}"},
        {"anytls://pw@h:443?sni=s&insecure=1",
         "- {name: 'h:443', type: anytls, server: h, port: '443', username: pw, password: pw, sni: s,"
         " fingerprint: '', skip-cert-verify: true, udp: true}"},
        {"mierus://"
         "u:p@h?port=1000&protocol=TCP&port=2000-2100&protocol=UDP&profile=P&multiplexing=MULTIPLEXING_HIGH",
         "- {name: 'P:1000/TCP', type: mieru, server: h, transport: TCP, udp: true, username: u, password: p,"
         " port: 1000, multiplexing: MULTIPLEXING_HIGH}\n"
         "- {name: 'P:2000-2100/UDP', type: mieru, server: h, transport: UDP, udp: true, username: u, "
         "password: p,"
         " port-range: 2000-2100, multiplexing: MULTIPLEXING_HIGH}"},
        {"http://user:pass@1.2.3.4:8080",
         "- {name: '1.2.3.4:8080', type: http, server: 1.2.3.4, port: '8080', username: user, password: pass,"
         " skip-cert-verify: false}"},
        {"https://h:443#S",
         "- {name: S, type: http, server: h, port: '443', username: '', password: '', skip-cert-verify: "
         "false,"
         " tls: true}"},
        {"socks://h:1080#K",
         "- {name: K, type: socks5, server: h, port: '1080', username: '', password: '', skip-cert-verify: "
         "false}"},
        {"socks5://u:p@h:1080",
         "- {name: 'h:1080', type: socks5, server: h, port: '1080', username: u, password: p,"
         " skip-cert-verify: false}"},
        {"hy2+realm://h:443/r#HR",
         "- {name: HR, type: hysteria2, server: h, port: '443', obfs: '', obfs-password: '', sni: '',"
         " fingerprint: '', down: '', up: '', skip-cert-verify: false,"
         " realm-opts: {enable: true, server-url: 'https://h:443', realm-id: r}}"},
        {"socks5h://YWxpY2U6c2VjcmV0@h:1080#SO",
         "- {name: SO, type: socks5, server: h, port: '1080', username: alice, password: secret,"
         " skip-cert-verify: false}"},
    };
}

TEST(ConvertsV2Ray, EverySchemeGivesItsMapping) {
    for (const LinkCase& c : Links()) {
        auto r = ConvertsV2Ray(c.link);
        ASSERT_TRUE(r.Ok()) << c.link << ": " << r.Err().Message();
        EXPECT_EQ(Canonical(*r), Expected(c.want)) << c.link;
    }
}

TEST(ConvertsV2Ray, Base64WrappedListConvertsLikeThePlainOne) {
    std::string plain;
    for (const LinkCase& c : Links()) plain += c.link + "\r\n";
    auto direct = ConvertsV2Ray(plain);
    ASSERT_TRUE(direct.Ok());
    const nlohmann::json want = Canonical(*direct);
    EXPECT_EQ(want.size(), Links().size() + 1);  // the mieru link gives two
    std::string padded = Encode(Encoding::kStd, plain), wrapped;
    for (std::size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\n";
    for (const std::string& text : {padded, wrapped, Encode(Encoding::kRawStd, plain)}) {
        auto r = ConvertsV2Ray(text);
        ASSERT_TRUE(r.Ok()) << r.Err().Message();
        EXPECT_EQ(Canonical(*r), want);
    }
}

TEST(ConvertsV2Ray, NothingConvertibleIsAnError) {
    for (const char* text :
         {"", "hello\n\n", "socks4://h:1\nmieru://h?port=1&protocol=TCP\nwireguard://k@h:51820\n",
          "  trojan://p@h:1#leading-blank", "vless://uu@h#no-port\n", "vmess://eyJwcyI6MX0=\n",
          "ssr://"
          "aDoxOm9yaWdpbjphZXM6cGxhaW4/cmVtYXJrcz0\n",
          "http://h#no-port\nanytls://p@:443\n"}) {
        auto r = ConvertsV2Ray(text);
        ASSERT_FALSE(r.Ok()) << text;
        EXPECT_EQ(r.Err().Message(), "convert v2ray subscribe error: format invalid");
    }
}

TEST(ConvertsV2Ray, OversizedInputIsRefused) {
    std::string text = "trojan://p@h:1#A\n";
    EXPECT_TRUE(ConvertsV2Ray(text).Ok());
    text.resize(kMaxInputBytes + 1, '\n');
    auto r = ConvertsV2Ray(text);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "convert v2ray subscribe error: format invalid");
}

TEST(ConvertsV2Ray, NamesStayApart) {
    auto r = ConvertsV2Ray(
        "trojan://p@h:1#A\ntrojan://p@h:1#A\ntrojan://p@h:1\ntrojan://p@h:1\nhttp://1.2.3.4:8080\n"
        "http://1.2.3.4:8080\nvless://uu@h#N\ntrojan://p@h:1#N\ntrojan://p@h:1   \r\n");
    ASSERT_TRUE(r.Ok());
    std::vector<std::string> names;
    for (const auto& m : *r) names.push_back(m.Find("name")->AsString());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A-01", "", "-01", "1.2.3.4:8080", "1.2.3.4:8080-01",
                                               "N-01", "-02"}));
}

// A link the VLESS/VMess handler rejects is logged without its credential, however it is spelt.
TEST(ConvertsV2Ray, RejectedLinksAreLoggedWithoutUserInformation) {
    std::vector<std::string> lines;
    log::Options options;
    options.writer = [&](std::string_view line) { lines.emplace_back(line); };
    log::ResetForTest(std::move(options));
    EXPECT_FALSE(ConvertsV2Ray("vless://s%65cret@h#N\nvmess://se:cr%40et@h?type=ws#M\n").Ok());
    log::ResetForTest();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("error:url.Port() is empty line:vless://h#N"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("error:url.Port() is empty line:vmess://h?type=ws#M"), std::string::npos) << lines[1];
    for (const auto& line : lines) EXPECT_EQ(line.find("cr"), std::string::npos) << line;
}

TEST(ConvertsV2Ray, LinkDetails) {
    struct Case {
        std::string link;
        std::string key;
        std::string want;  // YAML of the value, or "absent"
    };
    const Case cases[] = {
        {"vless://uu@h:1?security=xtls#a", "client-fingerprint", "chrome"},
        {"vless://uu@h:1?security=none&pbk=K#a", "reality-opts", "{public-key: K, short-id: ''}"},
        {"vless://uu@h:1?security=none&pbk=K#a", "tls", "absent"},
        {"vless://uu@h:1#a", "network", "tcp"},
        {"vless://uu@h:1?type=http&path=/p#a", "h2-opts", "{path: /p}"},
        {"vless://uu@h:1?packetEncoding=none#a", "xudp", "absent"},
        {"vless://uu@h:1?packetEncoding=Packet#a", "xudp", "true"},
        {"vless://uu@h:1?type=ws&ed=2048#a", "ws-opts",
         "{headers: {User-Agent: UA, Host: ''}, path: '', max-early-data: 2048,"
         " early-data-header-name: Sec-WebSocket-Protocol}"},
        {"vless://uu@h:1?type=ws&eh=X-Early#a", "ws-opts",
         "{headers: {User-Agent: UA, Host: ''}, path: '', early-data-header-name: X-Early}"},
        {"vless://" + Encode(Encoding::kRawStd, "h:9") + "#b", "port", "'9'"},
        {"vmess://" + Encode(Encoding::kStd, R"({"ps":"a","net":"ws","type":"http","host":"x"})"),
         "http-opts", "{path: [/], headers: {Host: [x]}}"},
        {"vmess://" + Encode(Encoding::kStd, R"({"ps":"a","net":"http","alpn":"h2"})"), "h2-opts",
         "{path: /}"},
        {"vmess://" + Encode(Encoding::kStd, R"({"ps":"a","net":"http","alpn":"h2"})"), "alpn", "absent"},
        {"vmess://" + Encode(Encoding::kStd, R"({"ps":"a","net":"httpupgrade","path":"/u?ed=x&eh=E"})"),
         "ws-opts", "{headers: {}, path: '/u?ed=x&eh=E', early-data-header-name: E}"},
        {"ss://" + Encode(Encoding::kStd, "aes-256-gcm:pass") + "@h:1#p", "password", "pass"},
        {"ss://" + Encode(Encoding::kRawURL, "bogus-cipher:x") + "@h:1#p", "cipher", "bogus-cipher"},
        {"ss://" +
             Encode(Encoding::kRawStd,
                    "2022-blake3-aes-128-gcm:" + Encode(Encoding::kStd, "0123456789abcdef")) +
             "@h:1#p",
         "password", "'MDEyMzQ1Njc4OWFiY2RlZg=='"},
        {"http://" + Encode(Encoding::kRawStd, "username") + "@h:1", "username", "username"},
        {"trojan://p@h:1?type=grpc#g", "grpc-opts", "{grpc-service-name: ''}"},
        {"trojan://p@h:1?fp=ios&pcs=abc#g", "fingerprint", "abc"},
        {"tuic://tok@h:1#t", "token", "tok"},
    };
    for (const Case& c : cases) {
        auto r = ConvertsV2Ray(c.link);
        ASSERT_TRUE(r.Ok()) << c.link;
        const yaml::Value* v = r->front().Find(c.key);
        if (c.want == "absent") {
            EXPECT_EQ(v, nullptr) << c.link;
            continue;
        }
        ASSERT_NE(v, nullptr) << c.link << " " << c.key;
        auto want = yaml::Parse(c.want);
        ASSERT_TRUE(want.Ok()) << c.want;
        EXPECT_EQ(Canonical(*v), Canonical(*want)) << c.link << " " << c.key;
    }
    EXPECT_EQ(ConvertsV2Ray("http://abcdefgh@h:1")->front().Find("username")->AsString(),
              "i\xb7\x1d\x79\xf8\x21");
    // A faulty early-data size rejects the link.
    EXPECT_FALSE(ConvertsV2Ray("vless://uu@h:1?type=ws&ed=abc#a").Ok());
    // An IPv6 host with a port list does not parse; a plain IPv6 host does.
    EXPECT_FALSE(ConvertsV2Ray("hy2://p@[::1]:443,8443#a").Ok());
    EXPECT_EQ(ConvertsV2Ray("hy2://p@[::1]:443#a")->front().Find("server")->AsString(), "::1");
    // An ssr server written as an IPv6 address has too many parts.
    EXPECT_FALSE(
        ConvertsV2Ray("ssr://" + Encode(Encoding::kStd, "::1:80:origin:aes-256-cfb:plain:cHc/?remarks="))
            .Ok());
    // A ss link in the older form keeps only raw base64.
    EXPECT_FALSE(ConvertsV2Ray("ss://" + Encode(Encoding::kStd, "aes-128-gcm:pw@h:33") + "#D").Ok());
}

// Subscription texts are untrusted: values nested far deeper than any real link must not exhaust the
// stack, and the rest of the link still converts.
TEST(ConvertsV2Ray, DeeplyNestedJsonValuesDoNoHarm) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto vmess = ConvertsV2Ray("vmess://" + Encode(Encoding::kStd, R"({"ps":"a","add":)" + deep + "}"));
    ASSERT_TRUE(vmess.Ok());
    EXPECT_TRUE(vmess->front().Find("server")->IsNull());
    std::string extra = R"({"downloadSettings":{"address":"d","xhttpSettings":{"headers":{"a":)" + deep + "}}}}";
    std::string escaped;
    for (unsigned char ch : extra) {
        static const char* kHex = "0123456789ABCDEF";
        escaped += {'%', kHex[ch >> 4], kHex[ch & 15]};
    }
    auto vless = ConvertsV2Ray("vless://uu@h:1?type=xhttp&extra=" + escaped + "#x");
    ASSERT_TRUE(vless.Ok());
    const yaml::Value* download = vless->front().Find("xhttp-opts")->Find("download-settings");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->Find("server")->AsString(), "d");
    EXPECT_EQ(download->Find("headers"), nullptr);
}

TEST(ShareLinkUtilities, Base64Variants) {
    EXPECT_EQ(*TryDecodeBase64(""), "");
    EXPECT_EQ(*TryDecodeBase64("-_-_"), "\xfb\xff\xbf");
    EXPECT_EQ(*TryDecodeBase64("aGk"), "hi");
    EXPECT_EQ(TryDecodeBase64("a!").Err().Message(), "invalid base64-encoded string");
    EXPECT_EQ(*tryDecodeBase64("aGk="), "hi");
    EXPECT_EQ(*tryDecodeBase64("aG\nk="), "hi");
    EXPECT_EQ(DecodeBase64("not base64!"), "not base64!");
    EXPECT_EQ(decodeUrlSafe("YQ=="), "");
    EXPECT_EQ(decodeUrlSafe("YQ"), "a");
    EXPECT_EQ(urlSafe("a+b/c"), "a-b_c");
}

TEST(ShareLinkUtilities, UniqueNames) {
    NameTable names;
    EXPECT_EQ(uniqueName(names, "A"), "A");
    EXPECT_EQ(uniqueName(names, "A"), "A-01");
    EXPECT_EQ(uniqueName(names, "A-01"), "A-01");
    for (int i = 2; i < 100; i++) uniqueName(names, "A");
    EXPECT_EQ(uniqueName(names, "A"), "A-100");
}

TEST(ShareLinkUtilities, SplitHysteria2Ports) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(splitHysteria2Ports("hy2://a@h:443,8443-8500/?x#n"), P("hy2://a@h:443/?x#n", "443,8443-8500"));
    EXPECT_EQ(splitHysteria2Ports("hy2://h:20000-30000"), P("hy2://h:20000", "20000-30000"));
    EXPECT_EQ(splitHysteria2Ports("hy2://h:443"), P("hy2://h:443", ""));
    EXPECT_EQ(splitHysteria2Ports("hy2://h:,443"), P("hy2://h:,443", ""));
    EXPECT_EQ(splitHysteria2Ports("hy2://[::1]:1,2"), P("hy2://[::1]:1,2", ""));
    EXPECT_EQ(splitHysteria2Ports("no scheme"), P("no scheme", ""));
    EXPECT_EQ(splitHysteria2Ports("hy2://"), P("hy2://", ""));
}

TEST(ShareLinkUtilities, HostLabelNeedsEightCharacters) {
    // 0xfb 0xef 0xbe encodes as "----": nearly nothing survives, and nothing is read out of bounds.
    std::string dashes;
    for (int i = 0; i < 5; i++) dashes += "\xfb\xef\xbe";
    EXPECT_EQ(detail::HostLabel(dashes + "A"), std::nullopt);
    EXPECT_EQ(detail::HostLabel(dashes.substr(0, 12) + "AAAA"), std::nullopt);  // six survive
    EXPECT_EQ(detail::HostLabel(dashes.substr(0, 9) + "AAAAAAA"), "quf---fb-fbqufbqq");
    EXPECT_EQ(detail::HostLabel(std::string(16, '\0')), "aaa---aa-aaaaaaaa");
}

TEST(ShareLinkUtilities, CamouflageValues) {
    for (int i = 0; i < 200; i++) {
        std::string h = RandHost();
        ASSERT_GT(h.size(), 17u);
        for (std::size_t p : {3u, 4u, 5u, 8u}) EXPECT_EQ(h[p], '-') << h;
        for (std::size_t p = 0; p < 17; p++) {
            if (p == 3 || p == 4 || p == 5 || p == 8) continue;
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(h[p])) ||
                        std::isdigit(static_cast<unsigned char>(h[p])))
                << h;
        }
        const auto& suffixes = detail::kHostSuffixes;
        EXPECT_TRUE(std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) {
            return h.substr(17) == s;
        })) << h;
    }
    int windows = 0, android = 0;
    for (std::string_view ua : detail::kUserAgents) {
        EXPECT_GE(ua.size(), 93u);
        EXPECT_LE(ua.size(), 164u);
        windows += ua.find("Windows") != std::string_view::npos;
        android += ua.find("Android") != std::string_view::npos;
    }
    EXPECT_EQ(windows, 191);
    EXPECT_EQ(android, 45);
    HttpHeader set{{"User-Agent", {"mine"}}};
    SetUserAgent(set);
    EXPECT_EQ(set["User-Agent"], std::vector<std::string>{"mine"});
    HttpHeader empty{{"User-Agent", {""}}}, missing;
    SetUserAgent(empty);
    SetUserAgent(missing);
    EXPECT_FALSE(empty["User-Agent"].front().empty());
    EXPECT_FALSE(missing["User-Agent"].front().empty());
}

}  // namespace
}  // namespace core::convert
