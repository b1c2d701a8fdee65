// The texts of the server records that the inbounds build from their listeners-section mappings:
// every key in the record's field order, sub-records written whole, secrets only as digests.

#include <gtest/gtest.h>

#include "core/engine/common/structure/structure.h"
#include "core/engine/listener/inbound/shadowsocks.h"
#include "core/engine/listener/inbound/trojan.h"
#include "core/engine/listener/inbound/vless.h"
#include "core/engine/listener/inbound/vmess.h"

namespace core::listenerinbound {
namespace {

template <class Option, class Make>
std::string TextOf(const std::string& yamlText, Make make) {
    Result<yaml::Value> v = yaml::Parse(yamlText);
    if (!v) return "yaml: " + v.Err().Message();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    Option option;
    if (Error err = d.Decode(*v, &option)) return "decode: " + err.Message();
    auto in = make(std::move(option));
    if (!in) return "new: " + in.Err().Message();
    return (*in)->ServerConfig().String();
}

// The sub-records of an inbound that sets none of them.
constexpr const char* kShadowTLS =
    R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
    R"("HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""})";
constexpr const char* kResTLS =
    R"("res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""})";
constexpr const char* kJLS =
    R"("jls-config":{"Enable":false,"Users":null,"SNI":"","Dest":"","ALPN":null,"Proxy":"","RateLimit":0})";
constexpr const char* kReality =
    R"("reality-config":{"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,"MaxTimeDifference":0,)"
    R"("Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
    R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}})";
constexpr const char* kMux = R"({"brutal":{"enabled":false}})";

std::string Cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

TEST(ServerTexts, EveryKindInItsFieldOrder) {
    struct Case {
        const char* kind;
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {"shadowsocks",
         TextOf<ShadowSocksOption>(
             "{name: s, port: 1, listen: 127.0.0.1, password: pw, cipher: aes-128-gcm, udp: true,"
             " mux-option: {padding: true, brutal: {enabled: true, up: '10', down: '20 Mbps'}},"
             " kcp-tun: {enable: true, key: k, mtu: 1350, nc: 1}, simple-obfs: {enable: true, mode: http}}",
             NewShadowSocks),
         Cat({R"({"Enable":true,"Listen":"127.0.0.1:1","Password":"sha256:30c952fab122c3f9","Cipher":"aes-128-gcm",)",
              R"("Udp":true,"mux-option":{"padding":true,"brutal":{"enabled":true,"up":"10","down":"20 Mbps"}},)",
              kShadowTLS, ",", kResTLS, ",", kJLS, ",",
              R"("kcp-tun":{"enable":true,"key":"sha256:8254c329a92850f6","crypt":"","mode":"","conn":0,)",
              R"("autoexpire":0,"scavengettl":0,"mtu":1350,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,)",
              R"("parityshard":0,"dscp":0,"nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,)",
              R"("nc":1,"sockbuf":0,"smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0},)",
              R"("simple-obfs":{"Enable":true,"Mode":"http"}})"})},
        {"vmess",
         TextOf<VmessOption>("{name: v, port: 2, listen: 127.0.0.1, users: [{username: a, uuid: u1, alterId: "
                             "1}], ws-path: /w,"
                             " shadow-tls: {enable: true, version: 3, users: [{name: n, password: sp}],"
                             " handshake: {dest: 'd:443'}, handshake-for-server-name: {b.example: {dest: "
                             "'b:443', proxy: p}}},"
                             " tlsmirror-config: {dest: 'm:443', transport-layer-padding: {enabled: true}},"
                             " mekya-config: {url: 'https://x/', kcp: {mtu: 1200, seed: sd}}}",
                             NewVmess),
         Cat({R"({"Enable":true,"Listen":"127.0.0.1:2","Users":[{"Username":"a","UUID":"sha256:bb82030dbc2bcaba",)",
              R"("AlterID":1}],"WsPath":"/w","GrpcServiceName":"","Certificate":"","PrivateKey":"",)",
              R"("ClientAuthType":"","ClientAuthCert":"","EchKey":"",)",
              R"("shadow-tls":{"Enable":true,"Version":3,"Password":"","Users":[{"Name":"n",)",
              R"("Password":"sha256:be18b85f77fc024d"}],"Handshake":{"Dest":"d:443","Proxy":""},)",
              R"("HandshakeForServerName":{"b.example":{"Dest":"b:443","Proxy":"p"}},"StrictMode":false,)",
              R"("WildcardSNI":""},)", kResTLS, ",", kJLS, ",", kReality, ",",
              R"("tlsmirror-config":{"dest":"m:443","defer-instance-derived-write-time":{},)",
              R"("transport-layer-padding":{"enabled":true}},)",
              R"("mekya-config":{"url":"https://x/","kcp":{"mtu":1200,"seed":"sha256:03042cf8100db386"}},)",
              R"("mkcp-config":{},"mux-option":)", kMux, "}"})},
        {"vless",
         TextOf<VlessOption>(
             "{name: l, port: 3, listen: 127.0.0.1, users: [{uuid: u2, flow: xtls-rprx-vision}],"
             " xhttp-config: {path: /x, mode: auto}, jls-config: {enable: true, users: [{username: j, "
             "password: jp}],"
             " dest: 'e:443', alpn: []}}",
             NewVless),
         Cat({R"({"Enable":true,"Listen":"127.0.0.1:3","Users":[{"Username":"","UUID":"sha256:6ca202c88e549dff",)",
              R"("Flow":"xtls-rprx-vision"}],"Decryption":"","WsPath":"","XHTTPConfig":{"Path":"/x","Host":"",)",
              R"("Mode":"auto","XPaddingBytes":"","XPaddingObfsMode":false,"XPaddingKey":"","XPaddingHeader":"",)",
              R"("XPaddingPlacement":"","XPaddingMethod":"","UplinkHTTPMethod":"","SessionPlacement":"",)",
              R"("SessionKey":"","SeqPlacement":"","SeqKey":"","UplinkDataPlacement":"","UplinkDataKey":"",)",
              R"("UplinkChunkSize":"","NoSSEHeader":false,"ScStreamUpServerSecs":"","ScMaxBufferedPosts":"",)",
              R"("ScMaxEachPostBytes":""},"GrpcServiceName":"","Certificate":"","PrivateKey":"",)",
              R"("ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,)", kShadowTLS,
              ",", kResTLS, ",",
              R"("jls-config":{"Enable":true,"Users":[{"Username":"j","Password":"sha256:9732c83e3e03fffd"}],)",
              R"("SNI":"","Dest":"e:443","ALPN":null,"Proxy":"","RateLimit":0},)", kReality,
              R"(,"mux-option":)", kMux, "}"})},
        {"trojan",
         TextOf<TrojanOption>(
             "{name: t, port: 4, listen: 127.0.0.1, users: [{username: b, password: p2}], allow-insecure: "
             "true,"
             " ss-option: {enabled: true, method: aes-256-gcm, password: s},"
             " reality-config: {dest: 'a:443', private-key: k, short-id: ['01'], server-names: [a],"
             " limit-fallback-upload: {after-bytes: 5}}, mux-option: {padding: true}}",
             NewTrojan),
         Cat({R"({"Enable":true,"Listen":"127.0.0.1:4","Users":[{"Username":"b","Password":"sha256:3946ca64ff78d93c"}],)",
              R"("WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"",)",
              R"("ClientAuthCert":"","EchKey":"","AllowInsecure":true,)", kShadowTLS, ",", kResTLS, ",", kJLS,
              R"(,"reality-config":{"Dest":"a:443","PrivateKey":"sha256:8254c329a92850f6","ShortID":["01"],)",
              R"("ServerNames":["a"],"MaxTimeDifference":0,"Proxy":"",)",
              R"("LimitFallbackUpload":{"AfterBytes":5,"BytesPerSec":0,"BurstBytesPerSec":0},)",
              R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},)",
              R"("MuxOption":{"padding":true,"brutal":{"enabled":false}},)",
              R"("TrojanSSOption":{"Enabled":true,"Method":"aes-256-gcm","Password":"sha256:043a718774c572bd"}})"})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.want) << c.kind;
        for (const char* secret :
             {"\"pw\"", "\"u1\"", "\"u2\"", "\"sp\"", "\"jp\"", "\"p2\"", "\"sd\"", "\"k\""})
            EXPECT_EQ(c.text.find(secret), std::string::npos) << c.kind << " shows " << secret;
    }
}

}  // namespace
}  // namespace core::listenerinbound
