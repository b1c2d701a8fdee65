// Fixed byte checks and error tables of the OpenVPN client library, fed by hand-made packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/config.h"
#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/keymethod.h"
#include "core/engine/transport/openvpn/push.h"
#include "core/engine/transport/openvpn/wrap.h"
#include "tests/support/loopback/loopback.h"

namespace core::openvpn {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Seq(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
    return b;
}
const char kCA[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

ClientConfig Valid() {
    ClientConfig c;
    c.RemoteHost = " vpn.example ";
    c.RemotePort = 1194;
    c.CA = B(kCA);
    c.Username = "alice";
    return c;
}

std::string StaticKeyText(size_t lines) {
    std::string s = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
    for (size_t i = 0; i < lines; ++i) s += "00112233445566778899aabbccddeeff\n";
    return s + "-----END OpenVPN Static key V1-----\n";
}

TEST(Config, NormalisesAndRefusesWithThePartsTexts) {
    ClientConfig c = Valid();
    ASSERT_FALSE(Prepare(&c));
    EXPECT_EQ(c.RemoteHost, "vpn.example");
    EXPECT_EQ(c.Proto, "udp");
    EXPECT_EQ(c.Cipher, "AES-128-GCM");
    EXPECT_EQ(c.Auth, "SHA256");
    EXPECT_EQ(c.Dev, "tun");
    EXPECT_EQ(normalizeProto(" TCP4-client "), "tcp");
    EXPECT_EQ(normalizeCipher("aes-cbc"), "AES-128-CBC");
    EXPECT_EQ(normalizeAuth("sha-1"), "SHA1");
    EXPECT_EQ(normalizeCompLZO("adaptive"), "yes");
    EXPECT_EQ(normalizeCompLZO("no"), "no");

    struct Case {
        const char* name;
        std::function<void(ClientConfig&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"udp6", [](ClientConfig& c) { c.Proto = "udp6"; },
         "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
        {"BF-CBC", [](ClientConfig& c) { c.Cipher = "BF-CBC"; },
         "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, "
         "AES-192-CBC, "
         "AES-256-CBC and CHACHA20-POLY1305 are supported"},
        {"SHA-256", [](ClientConfig& c) { c.Auth = "SHA-256"; },
         "unsupported openvpn auth \"SHA-256\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
        {"blank dev", [](ClientConfig& c) { c.Dev = "  "; },
         "unsupported openvpn dev \"\": only dev tun is supported"},
        {"key direction with a blank", [](ClientConfig& c) { c.KeyDirection = " 1"; },
         "unsupported openvpn key-direction \" 1\": only '1' and '0' are supported"},
        {"tls-auth with tls-crypt before the CA",
         [](ClientConfig& c) {
             c.TLSAuth = B("x");
             c.TLSCrypt = B("y");
             c.CA.clear();
         },
         "openvpn tls-auth and tls-crypt are mutually exclusive"},
        {"no CA", [](ClientConfig& c) { c.CA = B("  "); }, "openvpn config requires inline <ca> block"},
        {"CA not PEM", [](ClientConfig& c) { c.CA = B("abc"); }, "inline <ca> block is not PEM"},
        {"cert without key", [](ClientConfig& c) { c.Cert = B(kCA); },
         "openvpn cert and key must both be set when using client certificate auth"},
        {"no credentials", [](ClientConfig& c) { c.Username = " "; },
         "openvpn requires either cert+key or username (auth-user-pass)"},
        {"ping -1", [](ClientConfig& c) { c.PingInterval = Duration(-1); },
         "openvpn ping interval must be positive"},
        {"ping-restart -1", [](ClientConfig& c) { c.PingRestart = Duration(-1); },
         "openvpn ping restart must be positive"},
        {"window -1", [](ClientConfig& c) { c.TransitionWindow = Duration(-1); },
         "openvpn transition window must be non-negative"},
        {"no host", [](ClientConfig& c) { c.RemoteHost = ""; },
         "openvpn config requires remote host and port"},
        {"short static key", [](ClientConfig& c) { c.TLSAuth = B(StaticKeyText(15)); },
         "parse tls-auth key: invalid static key length 240, expected 256 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClientConfig c = Valid();
        k.change(c);
        Error err = Prepare(&c);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), k.error);
    }
    ClientConfig certOnly = Valid();
    certOnly.Username.clear();
    certOnly.Cert = B(kCA);
    certOnly.Key = B("-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n");
    EXPECT_FALSE(Prepare(&certOnly));

    Result<Bytes> key = DecodeStaticKey(StaticKeyText(16));
    ASSERT_TRUE(key) << key.Err().Message();
    EXPECT_EQ(key->size(), 256u);
}

TEST(Config, NegotiatesInTheServersOrder) {
    ClientConfig c = Valid();
    ASSERT_FALSE(Prepare(&c));
    c.DataCiphers = {"AES-256-GCM", "AES-128-GCM"};
    EXPECT_EQ(*NegotiateCipher(c, {"AES-128-GCM", "AES-256-GCM"}, ""), "AES-128-GCM");
    Result<std::string> none = NegotiateCipher(c, {"CHACHA20-POLY1305"}, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.Err().Message(),
        "no common data cipher between client [AES-256-GCM AES-128-GCM] and server [CHACHA20-POLY1305]");
    c.FallbackCipher = "aes-256-cbc";
    EXPECT_EQ(*NegotiateCipher(c, {"CHACHA20-POLY1305"}, ""), "AES-256-CBC");
    ClientConfig plain = Valid();
    ASSERT_FALSE(Prepare(&plain));
    EXPECT_EQ(*NegotiateCipher(plain, {}, "aes-256-gcm"), "AES-256-GCM");
    Result<std::string> bf = NegotiateCipher(plain, {}, "BF-CBC");
    ASSERT_FALSE(bf);
    EXPECT_EQ(bf.Err().Message(), "server pushed unsupported cipher \"BF-CBC\"");
    ClientConfig v6 = plain;
    v6.RemoteHost = "2001:db8::1";
    EXPECT_EQ(RemoteAddress(v6), "[2001:db8::1]:1194");
    EXPECT_EQ(RemoteAddress(plain), "vpn.example:1194");
}

TEST(KeyMethod, FixedTexts) {
    EXPECT_EQ(
        InstallScriptOptionsString("udp", "AES-256-GCM", "SHA256", ""),
        "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA256,keysize 256,"
        "key-method 2,tls-client");
    EXPECT_EQ(
        InstallScriptOptionsString("tcp", "AES-192-GCM", "SHA1", "yes"),
        "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-192-GCM,auth SHA1,"
        "keysize 128,key-method 2,tls-client");
    EXPECT_EQ(InstallScriptPeerInfo("AES-256-GCM", {}, "", {{"UV_PLAT", "win"}, {"IV_PROTO", "9"}}),
              "IV_VER=korvan-openvpn\nIV_PROTO=22\nIV_CIPHERS=AES-256-GCM\nUV_PLAT=win\n");
    Bytes s;
    appendOpenVPNString(s, "abc");
    EXPECT_EQ(s, (Bytes{0, 4, 'a', 'b', 'c', 0}));
    EXPECT_EQ(KeyMethod2Record{}.MarshalClient().size(), 125u);
}

Bytes ServerRecord(std::string_view options, std::string_view tail) {
    Bytes b(5, 0);
    b[4] = 0x12;  // only the low bits name the method
    Bytes rnd = Seq(64, 1);
    b.insert(b.end(), rnd.begin(), rnd.end());
    appendOpenVPNString(b, options);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(KeyMethod, ServerRecordAndDerivation) {
    Result<std::pair<KeyMethod2Record, size_t>> r = ParseServerKeyMethod2RecordConsumed(Bytes(68, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(), "key method 2 packet too short");
    Bytes one = ServerRecord("V4", "");
    one[4] = 0x01;
    r = ParseServerKeyMethod2RecordConsumed(one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(), "unsupported key method 1");
    // A server that leaves out the trailing strings while its push reply follows in the same bytes.
    const Bytes follow =
        ServerRecord("V4,opts", std::string_view("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0\0", 43));
    r = ParseServerKeyMethod2RecordConsumed(follow);
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_EQ(r->first.Options, "V4,opts");
    EXPECT_EQ(std::string(follow.begin() + r->second, follow.begin() + r->second + 10), "PUSH_REPLY");
    EXPECT_FALSE(RecordComplete(ServerRecord("V4", "")).first);
    Bytes whole = ServerRecord("V4", std::string_view("\0\0\0\0\0\0", 6));
    EXPECT_EQ(RecordComplete(whole), (std::pair<bool, size_t>(true, whole.size())));

    Result<KeyMaterial> bad = DeriveClientKeyMaterial(20, {}, {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.Err().Message(), "unsupported data cipher key length 20");
    // The TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA1 over the second, against
    // a vector computed from RFC 2246's definition.
    const Bytes out = openvpnPRF(Bytes(48, 0xAB), "OpenVPN master secret", {Bytes(32, 1), Bytes(32, 2)}, 48);
    EXPECT_EQ(
        utils::EncodeHex(out),
        "c1b367107f8bc03c6f593932295ca34d18e4b856217deaca9c00d47bdecc43ba07a362b816b81725ff782bc4c6853246");
}

TEST(Packet, OpcodesAndControlBytes) {
    const std::pair<uint8_t, std::pair<Opcode, uint8_t>> firsts[] = {
        {0x48, {Opcode::P_DATA_V2, 0}}, {0x32, {Opcode::P_DATA_V1, 2}}, {0x20, {Opcode::P_CONTROL_V1, 0}}};
    for (const auto& [b, want] : firsts) EXPECT_EQ(parseOpcodeKeyID(b), want) << int(b);
    EXPECT_EQ(String(Opcode(0)), "P_UNKNOWN");
    EXPECT_EQ(String(Opcode(12)), "P_UNKNOWN");
    EXPECT_TRUE(IsControlByte(0x38));
    EXPECT_FALSE(IsControlByte(0x48));
    EXPECT_EQ(NextKeyID(7), 1);
    EXPECT_EQ(NextKeyID(0), 1);

    ControlPacket p;
    p.Opcode = Opcode::P_CONTROL_V1;
    p.LocalSession = {1, 2, 3, 4, 5, 6, 7, 8};
    p.AckIDs = {3, 4};
    p.AckRemoteSession = {9, 9, 9, 9, 9, 9, 9, 9};
    p.MessageID = 7;
    p.Payload = B("P");
    Result<Bytes> wire = Encode(p, nullptr, 0, 0);
    ASSERT_TRUE(wire);
    const Bytes want = {0x20, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 3, 0,  0,
                        0,    4, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 7, 'P'};
    EXPECT_EQ(*wire, want);
    Result<DecodedControl> back = DecodeControlPacket(nullptr, *wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->packet.AckIDs, p.AckIDs);
    EXPECT_EQ(back->packet.Payload, p.Payload);
    ControlPacket ack;
    ack.Opcode = Opcode::P_ACK_V1;
    EXPECT_EQ(Encode(ack, nullptr, 0, 0)->size(), 10u);

    struct Case {
        Bytes body;
        Opcode op;
        const char* error;
    };
    const Case bad[] = {
        {{}, Opcode::P_CONTROL_V1, "control payload too short"},
        {{9, 0, 0, 0, 1}, Opcode::P_CONTROL_V1, "control ack array exceeds 8 entries"},
        {{1, 0, 0}, Opcode::P_CONTROL_V1, "control ack array truncated"},
        {{1, 0, 0, 0, 1, 2}, Opcode::P_CONTROL_V1, "control ack remote session truncated"},
        {{0, 0, 0}, Opcode::P_CONTROL_V1, "control message id truncated"},
        {{0, 1}, Opcode::P_ACK_V1, "ack packet has trailing payload"},
    };
    for (const Case& c : bad) {
        Result<DecodedPlain> d = DecodeControlPlain(c.op, c.body);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.Err().Message(), c.error);
    }
}

TEST(Wrap, TLSAuthAndTLSCrypt) {
    const Bytes key = Seq(256);
    auto same = *NewTLSAuth(key, "");
    EXPECT_EQ(same->encryptHMACKey, Bytes(key.begin() + 64, key.begin() + 84));
    EXPECT_EQ(same->decryptHMACKey, same->encryptHMACKey);
    auto client = *NewTLSAuth(key, "1");
    auto server = *NewTLSAuth(key, "0");
    const Bytes header = {0x38, 1, 2, 3, 4, 5, 6, 7, 8};
    Result<Bytes> w = client->Wrap(header, 1, 100, Bytes{0});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 38u);
    Result<ControlCryptor::Unwrapped> u = server->Unwrap(*w);
    ASSERT_TRUE(u) << u.Err().Message();
    EXPECT_EQ(u->body, Bytes{0});
    EXPECT_EQ(server->Unwrap(ByteView(w->data(), 37)).Err().Message(), "tls-auth packet too short");
    (*w)[12] ^= 1;
    EXPECT_EQ(server->Unwrap(*w).Err().Message(), "tls-auth authentication failed");
    EXPECT_EQ(NewTLSAuth(key, "2").Err().Message(),
              "invalid tls-auth key-direction \"2\", expected '0', '1', or ''");

    auto tc = *NewTLSCrypt(key, true);
    auto ts = *NewTLSCrypt(key, false);
    Result<Bytes> empty = tc->Wrap(header, 5, 9, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 49u);
    Result<ControlCryptor::Unwrapped> eu = ts->Unwrap(*empty);
    ASSERT_TRUE(eu) << eu.Err().Message();
    EXPECT_TRUE(eu->body.empty());
    EXPECT_EQ(ts->Unwrap(ByteView(empty->data(), 48)).Err().Message(), "tls-crypt packet too short");
    Result<Bytes> full = tc->Wrap(header, 6, 9, B("some control body"));
    for (size_t bit = 0; bit < full->size() * 8; bit += 37) {
        Bytes flipped = *full;
        flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_EQ(ts->Unwrap(flipped).Err().Message(), "tls-crypt authentication failed") << bit;
    }
    EXPECT_EQ(ts->Unwrap(*full)->body, B("some control body"));

    auto pem = [](size_t n) {
        const Bytes body = Seq(n);
        std::string b64 =
            base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(body.data()), body.size()});
        return "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n" + b64 +
               "\n-----END OpenVPN tls-crypt-v2 client key-----\n";
    };
    EXPECT_EQ(DecodeTLSCryptV2ClientKey(pem(256)).Err().Message(),
              "tls-crypt-v2 client PEM missing wrapped key");
    Result<std::pair<Bytes, Bytes>> v2 = DecodeTLSCryptV2ClientKey(pem(300));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->second.size(), 44u);
    EXPECT_EQ(DecodeTLSCryptV2ClientKey("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----")
                  .Err()
                  .Message(),
              "invalid tls-crypt-v2 client PEM");
}

TEST(ControlReplay, WindowRules) {
    replayState r;
    const int64_t now = int64_t(1000) * 1000000000;
    EXPECT_EQ(r.check(0, 1, now).Message(), "openvpn control replay: packet id 0");
    EXPECT_FALSE(r.check(5, 1, now));
    EXPECT_FALSE(r.check(3, 1, now));
    EXPECT_FALSE(r.check(4, 1, now));
    EXPECT_EQ(r.check(5, 1, now).Message(), "openvpn control replay: replayed or expired packet id 5");
    EXPECT_FALSE(r.check(100, 1, now));
    EXPECT_EQ(r.check(36, 1, now).Message(), "openvpn control replay: stale packet id 36");
    EXPECT_FALSE(r.check(37, 1, now));
    EXPECT_FALSE(r.check(2, 2, now));
    EXPECT_EQ(r.check(9, 1, now).Message(), "openvpn control replay: timestamp backtrack 1 < 2");
    // Ids 10 (20 s ago) and 12 (now): 11 is still new, 9 has expired with 10.
    replayState e;
    EXPECT_FALSE(e.check(10, 7, now - int64_t(20) * 1000000000));
    EXPECT_FALSE(e.check(12, 7, now));
    EXPECT_FALSE(e.check(11, 7, now));
    EXPECT_EQ(e.check(9, 7, now).Message(), "openvpn control replay: replayed or expired packet id 9");
}

KeyMaterial Material(size_t keyLen) {
    KeyMaterial k;
    k.SendCipherKey = Seq(keyLen, 1);
    k.RecvCipherKey = Seq(keyLen, 1);
    k.SendHMACKey = Seq(64, 7);
    k.RecvHMACKey = Seq(64, 7);
    return k;
}

TEST(DataChannel, CiphersRoundTripAndRefuseBadPackets) {
    struct Case {
        const char* cipher;
        size_t key;
        uint32_t peer;
    };
    const Case cases[] = {{"AES-128-GCM", 16, kNoPeerID},
                          {"AES-256-GCM", 32, 5},
                          {"CHACHA20-POLY1305", 32, 7},
                          {"AES-128-CBC", 16, kNoPeerID},
                          {"AES-256-CBC", 32, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        KeyMaterial km = Material(c.key);
        auto dc = NewDataChannel(&km, c.cipher, "SHA1", c.peer, 2);
        ASSERT_TRUE(dc) << dc.Err().Message();
        for (size_t n : {size_t(1), size_t(11), size_t(12), size_t(1400)}) {
            Result<Bytes> w = (*dc)->Encrypt(Seq(n));
            ASSERT_TRUE(w);
            EXPECT_EQ(
                parseOpcodeKeyID((*w)[0]),
                std::make_pair(c.peer == kNoPeerID ? Opcode::P_DATA_V1 : Opcode::P_DATA_V2, uint8_t(2)));
            Result<Bytes> back = (*dc)->Decrypt(*w);
            ASSERT_TRUE(back) << back.Err().Message();
            EXPECT_EQ(*back, Seq(n));
            EXPECT_FALSE((*dc)->Decrypt(*w)) << "a replay is refused";
            Bytes flipped = *w;
            flipped.back() ^= 1;
            EXPECT_FALSE((*dc)->Decrypt(flipped));
        }
    }
    KeyMaterial km = Material(16);
    auto gcm = *NewDataChannel(&km, "AES-128-GCM", "", kNoPeerID, 0);
    Result<Bytes> first = gcm->Encrypt(Seq(3));
    EXPECT_EQ(Bytes(first->begin() + 1, first->begin() + 5), (Bytes{0, 0, 0, 1})) << "ids start at 1";
    EXPECT_EQ(gcm->Decrypt(Bytes(21, 0x30)).Err().Message(), "openvpn data packet too short");
    EXPECT_EQ(gcm->Decrypt({}).Err().Message(), "empty openvpn data packet");
    EXPECT_EQ(gcm->Decrypt(Bytes{0x48, 0}).Err().Message(), "openvpn P_DATA_V2 packet missing peer id");
    EXPECT_EQ(gcm->Decrypt(Bytes{0x20, 0}).Err().Message(), "not an openvpn data packet: P_CONTROL_V1");
    EXPECT_EQ(NewDataChannel(&km, "BF-CBC", "SHA1", 0, 0).Err().Message(),
              "unsupported openvpn cipher \"BF-CBC\"");
    EXPECT_EQ(NewDataChannel(&km, "AES-128-CBC", "SHA3", 0, 0).Err().Message(),
              "unsupported openvpn auth \"SHA3\"");
    EXPECT_EQ(NewDataChannel(&km, "CHACHA20-POLY1305", "", 0, 0).Err().Message(),
              "chacha20poly1305: bad key length");

    // 12 payload bytes and the id fill a block: a whole block of padding 16 follows.
    size_t len = 0;
    Bytes padded(32, 16);
    EXPECT_FALSE(pkcs7Unpad(padded, 16, &len));
    EXPECT_EQ(len, 16u);
    Bytes zero(16, 0);
    EXPECT_EQ(pkcs7Unpad(zero, 16, &len).Message(), "invalid openvpn CBC padding");
    EXPECT_EQ(pkcs7Unpad(Bytes(15, 1), 16, &len).Message(), "invalid openvpn CBC padding length");
}

TEST(DataChannel, ReplayWindow) {
    DataReplay r;
    EXPECT_FALSE(r.accept(10));
    EXPECT_FALSE(r.accept(12));
    EXPECT_FALSE(r.accept(11));
    EXPECT_EQ(r.accept(11).Message(), "openvpn replayed data packet id 11");
    EXPECT_FALSE(r.accept(80));
    EXPECT_TRUE(r.accept(16));
    EXPECT_FALSE(r.accept(17));
    EXPECT_TRUE(r.accept(17));
}

TEST(DataChannel, PingAndLZOFraming) {
    const uint8_t ping[] = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                            0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
    EXPECT_TRUE(IsPingPacket(ping));
    EXPECT_EQ(lzo1xCompressSafe(Bytes{1, 2}), (Bytes{0xFA, 1, 2}));
    EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0xFA}), Bytes{});
    EXPECT_EQ(lzo1xDecompressSafe(Bytes{1, 2}).Err().Message(), "lzo decompression failed");
    // An LZO run that would expand past the bound is refused, not grown into.
    const Bytes bomb = {0x66, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x11, 0x00, 0x00};
    EXPECT_FALSE(lzo1xDecompressSafe(bomb, 64));
}

TEST(Push, ParsesRepliesAndRefusesBadOnes) {
    const std::string net30 =
        std::string("PUSH_REPLY,route 10.8.0.1,topology net30,ifconfig 10.8.0.6 10.8.0.5") +
        std::string(1, 0);
    Result<PushReply> r = parsePushReplyInner(net30);
    ASSERT_TRUE(r) << r.Err().Message();
    ASSERT_EQ(r->Prefixes.size(), 1u);
    EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.6/32");
    EXPECT_TRUE(r->Routes.empty()) << "a route without a mask adds nothing";
    EXPECT_EQ(r->PeerID, 0xFFFFFFu);
    r = parsePushReplyInner(
        "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 10.9.0.0 255.0.255.0,route 10.10.0.0 255.255.0.0,"
        "dhcp-option DNS 10.8.0.1,data-ciphers AES-256-GCM::CHACHA20-POLY1305,peer-id 3,auth-token tok,"
        "auth-token-user YWxpY2U,push-continuation 1");
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.2/24");
    ASSERT_EQ(r->Routes.size(), 1u);
    EXPECT_EQ(r->Routes[0].String(), "10.10.0.0/16");
    EXPECT_EQ(r->DataCiphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
    EXPECT_EQ(r->PeerID, 3u);
    EXPECT_EQ(r->AuthToken(), std::make_tuple(std::string("alice"), std::string("tok"), true));
    const std::pair<const char*, const char*> bad[] = {
        {"PUSH_REPLY,peer-id 16777216", "parse pushed peer-id \"16777216\": value out of range"},
        {"PUSH_REPLY,push-continuation 3", "invalid push-continuation \"3\""},
        {"PUSH_REPLY,push-continuation", "invalid push-continuation"},
        {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
    };
    for (const auto& [text, error] : bad) EXPECT_EQ(parsePushReplyInner(text).Err().Message(), error);

    const ByteView request = PushRequestMessage();
    EXPECT_EQ(request.size(), 13u);
    EXPECT_EQ(Bytes(request.begin(), request.end()), B(std::string("PUSH_REQUEST") + '\0'));

    const std::string failed = std::string("AUTH_FAILED,bad password") + '\0';
    EXPECT_EQ(controlMessageError(B(failed)).Message(),
              "openvpn authentication failed: AUTH_FAILED,bad password");
    const std::string restart = std::string("RESTART,going down") + '\0';
    EXPECT_EQ(controlMessageError(B(restart)).Message(),
              "openvpn server terminated the control session: RESTART,going down");
    Bytes buf(kTLSControlLimit - 1, 'x');
    EXPECT_FALSE(appendTLSControl(buf, Bytes{1}));
    EXPECT_EQ(appendTLSControl(buf, Bytes{1}).Message(), "openvpn TLS control buffer exceeds 1048576 bytes");
}

TEST(Push, AuthPendingNoticesAndContinuedReplies) {
    using std::chrono::seconds;
    const std::pair<const char*, seconds> notices[] = {
        {"AUTH_PENDING", seconds(60)},
        {"AUTH_PENDING,timeout 300", seconds(300)},
        {"AUTH_PENDING,timeout 0", seconds(0)},
        {"AUTH_PENDING,timeout 5000", seconds(1800)},
        {"AUTH_PENDING,timeout 12345678901234567890123", seconds(1800)},
        {"AUTH_PENDING,timeout soon", seconds(60)},
        {"AUTH_PENDING,timeout 10,timeout 20", seconds(20)},
    };
    for (const auto& [text, want] : notices) {
        Result<PushReply> r = parseAuthPendingTimeout(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->AuthPendingTimeout, want) << text;
        EXPECT_TRUE(r->HasAuthPendingNotice());
    }
    EXPECT_EQ(parseAuthPendingTimeout("PUSH_REPLY").Err().Message(), "not an auth pending message");

    // The deadline counts from the key exchange and never moves once fixed.
    PushReply n = *parseAuthPendingTimeout("AUTH_PENDING,timeout 120");
    const auto start = std::chrono::steady_clock::now() - seconds(5);
    anchorAuthPendingDeadline(n, start);
    EXPECT_EQ(n.authPendingUntil, start + seconds(120));
    anchorAuthPendingDeadline(n, start + seconds(50));
    EXPECT_EQ(n.authPendingUntil, start + seconds(120));

    auto wire = [](std::initializer_list<const char*> msgs, const char* tail = "") {
        std::string s;
        for (const char* m : msgs) s += std::string(m) + '\0';
        return B(s + tail);
    };
    // A notice, then a reply in two parts: partial until the last part, lists united.
    TakenPush t = takePushReply(wire({"AUTH_PENDING,timeout 30",
                                      "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 10.9.0.0 "
                                      "255.255.0.0,push-continuation 2"},
                                     "PUSH_REPLY,ifc"));
    ASSERT_TRUE(t.reply);
    EXPECT_FALSE(t.complete);
    EXPECT_EQ(t.reply->AuthPendingTimeout, seconds(30));
    EXPECT_EQ(t.rest, B("PUSH_REPLY,ifc"));
    PushReply merged = *t.reply;
    t = takePushReply(wire(
        {"PUSH_REPLY,route 10.9.0.0 255.255.0.0,route 10.10.0.0 255.255.0.0,peer-id 7,push-continuation 1"}));
    ASSERT_TRUE(t.reply);
    EXPECT_TRUE(t.complete);
    EXPECT_TRUE(t.rest.empty());
    merged.Merge(*t.reply);
    EXPECT_EQ(merged.Prefixes.size(), 1u);
    EXPECT_EQ(merged.Routes.size(), 2u);
    EXPECT_EQ(merged.PeerID, 7u);
    EXPECT_EQ(merged.AuthPendingTimeout, seconds(30)) << "a reply without a notice keeps the earlier one";
    // An authentication failure beside a reply yields nothing; an unfinished message nothing yet.
    t = takePushReply(wire({"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", "AUTH_FAILED,no"}));
    EXPECT_FALSE(t.reply);
    EXPECT_FALSE(t.complete);
    const Bytes unfinished = B("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0");
    t = takePushReply(unfinished);
    EXPECT_FALSE(t.reply);
    EXPECT_EQ(t.rest, unfinished);
}

TEST(DataPath, SendingMovesToTheNewKeyOnPeerActivityAfter60sOrAtRetirement) {
    using std::chrono::seconds;
    const SteadyTime now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        OutboundSwitch s;
        bool want;
    };
    const Case cases[] = {
        {"the newest key sends already", {.newestIsSendKey = true, .peerActive = true}, false},
        {"just after the rekey", {.newestIsSendKey = false, .outboundStart = now - seconds(1)}, false},
        {"the server sent under the new key",
         {.newestIsSendKey = false, .peerActive = true, .outboundStart = now},
         true},
        {"59 s after the soft reset", {.newestIsSendKey = false, .outboundStart = now - seconds(59)}, false},
        {"61 s after the soft reset", {.newestIsSendKey = false, .outboundStart = now - seconds(61)}, true},
        {"the retiring send key expired",
         {.newestIsSendKey = false,
          .outboundStart = now,
          .sendKeyRetiring = true,
          .retiringExpiry = now - seconds(1)},
         true},
        {"the retiring send key still valid",
         {.newestIsSendKey = false,
          .outboundStart = now,
          .sendKeyRetiring = true,
          .retiringExpiry = now + seconds(1)},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(shouldSwitchOutbound(c.s, now), c.want) << c.name;
}

TEST(Transport, TCPFraming) {
    EXPECT_EQ(ParseTCPFrameLength(Bytes{0, 0}).Err().Message(), "empty openvpn tcp packet");
    EXPECT_EQ(*ParseTCPFrameLength(Bytes{1, 2}), 258u);
}

Task<Error> WriteBytes(net::Conn& c, const Bytes& b) { co_return (co_await c.Write(b)).err; }

// A frame that arrives in pieces, across a read its context cut short, is returned whole by the
// next read; an empty frame fails once and the next length is read.
TEST(Transport, TCPReadsKeepTheFrameAcrossInterruptedCalls) {
    tests::ConnPair pair = tests::ConnectPair();
    PacketIOPtr io = NewTCPPacketIO(pair.client);
    const Bytes body = Seq(1000, 3);
    runtime::RunSync([&]() -> Task<void> {
        const Bytes lengthHigh(1, 0x03), lengthLow(1, 0xE8);
        EXPECT_FALSE(co_await WriteBytes(*pair.server, lengthHigh));
        auto [ctx, cancel] =
            runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(300));
        // Half the length, then half the body: the context ends in the middle of the frame.
        runtime::Spawn([](net::ConnPtr c, Bytes low, Bytes half) -> Task<void> {
            co_await WriteBytes(*c, low);
            co_await WriteBytes(*c, half);
        }(pair.server, lengthLow, Bytes(body.begin(), body.begin() + 500)));
        Result<Packet> cut = co_await io->ReadPacket(ctx);
        cancel();
        EXPECT_FALSE(cut);
        if (!cut) {
            EXPECT_EQ(cut.Err().Message(), "context deadline exceeded");
        }
        // The rest of the body in several writes, then an empty frame and one more.
        for (size_t at = 500; at < body.size(); at += 125) {
            const Bytes piece(body.begin() + long(at), body.begin() + long(at + 125));
            EXPECT_FALSE(co_await WriteBytes(*pair.server, piece));
        }
        const Bytes emptyThenTwo = {0, 0, 0, 2, 7, 8}, two = {7, 8};
        EXPECT_FALSE(co_await WriteBytes(*pair.server, emptyThenTwo));
        Result<Packet> whole = co_await io->ReadPacket(nullptr);
        EXPECT_TRUE(whole) << whole.Err().Message();
        if (whole) {
            EXPECT_EQ(Bytes(whole->span().begin(), whole->span().end()), body);
        }
        Result<Packet> empty = co_await io->ReadPacket(nullptr);
        EXPECT_FALSE(empty);
        if (!empty) {
            EXPECT_EQ(empty.Err().Message(), "empty openvpn tcp packet");
        }
        Result<Packet> next = co_await io->ReadPacket(nullptr);
        EXPECT_TRUE(next);
        if (next) {
            EXPECT_EQ(Bytes(next->span().begin(), next->span().end()), two);
        }
    }());
    (void)io->Close();
}

// The largest packet goes out with its length in front; one byte more fails before anything is
// written; a write the peer does not take ends with its context's deadline.
TEST(Transport, TCPWritesCheckTheSizeAndTakeTheirContextsDeadline) {
    tests::ConnPair pair = tests::ConnectPair();
    PacketIOPtr io = NewTCPPacketIO(pair.client);
    runtime::RunSync([&]() -> Task<void> {
        const Bytes big = Seq(65536, 1);
        Error tooLarge = co_await io->WritePacket(nullptr, big);
        EXPECT_EQ(tooLarge.Message(), "openvpn tcp packet too large: 65536");
        EXPECT_FALSE(co_await io->WritePacket(nullptr, ByteView(big.data(), 65535)));
        Bytes got(65537);
        EXPECT_FALSE((co_await net::ReadFull(*pair.server, got)).err);
        EXPECT_EQ(got[0], 0xFF);
        EXPECT_EQ(got[1], 0xFF);
        EXPECT_TRUE(std::equal(got.begin() + 2, got.end(), big.begin()));

        auto [ctx, cancel] =
            runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(300));
        Error err;
        for (int i = 0; i < 4096 && !err; ++i)
            err = co_await io->WritePacket(ctx, ByteView(big.data(), 65535));
        cancel();
        EXPECT_EQ(err.Message(), "context deadline exceeded");
        // A later write without a deadline is not cut short by the one left behind.
        runtime::Spawn([](net::ConnPtr c) -> Task<void> {
            std::vector<uint8_t> sink(65536);
            for (;;) {
                net::IoResult r = co_await c->Read(sink);
                if (r.err) break;
            }
        }(pair.server));
        EXPECT_FALSE(co_await io->WritePacket(nullptr, ByteView(big.data(), 100)));
    }());
    (void)io->Close();
    (void)pair.server->Close();
}

}  // namespace
}  // namespace core::openvpn

namespace core::openvpn {
namespace {

// The server's end of a link, written by the test.
class FakeLink final : public PacketIO {
  public:
    Error Close() override {
        in.Close();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Task<Result<Packet>> ReadPacket(ContextPtr ctx) override { return in.Pop(std::move(ctx)); }
    Task<Error> WritePacket(ContextPtr, ByteView packet) override {
        std::lock_guard lock(mu);
        sent.emplace_back(packet.begin(), packet.end());
        co_return Error();
    }
    PacketQueue in{64};
    std::mutex mu;  // guards sent
    std::vector<Bytes> sent;
};

const SessionID kClientSession = {1, 1, 1, 1, 1, 1, 1, 1}, kServerSession = {2, 2, 2, 2, 2, 2, 2, 2};

// A control packet of the server's session, wrapped when crypt is given.
Bytes FromServer(Opcode op, uint8_t keyID, uint32_t msg, std::string_view payload,
                 const ControlCryptor* crypt = nullptr, uint32_t packetID = 0) {
    ControlPacket p;
    p.Opcode = op;
    p.KeyID = keyID;
    p.LocalSession = kServerSession;
    p.MessageID = msg;
    p.Payload = B(payload);
    return *Encode(p, crypt, packetID, 100);
}

TEST(ControlChannel, DropsForgedReplayedAndForeignPacketsAndDeliversTheRest) {
    const Bytes key = Seq(256, 9);
    auto clientSide = *NewTLSAuth(key, "1");
    auto serverSide = *NewTLSAuth(key, "0");
    auto link = std::make_shared<FakeLink>();
    auto mux = std::make_shared<PacketMux>(link, 64, 256);
    ControlChannel ch(mux, clientSide, kClientSession, true);
    const SessionID remote = kServerSession;
    auto packet = [&](Opcode op, uint8_t keyID, uint32_t msg, std::string_view payload, uint32_t pid) {
        return FromServer(op, keyID, msg, payload, serverSide.get(), pid);
    };
    runtime::RunSync([&]() -> Task<void> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        runtime::Spawn([](PacketMuxPtr m, ContextPtr c) -> Task<void> { co_await m->Run(c); }(mux, ctx));
        const Bytes reset = packet(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, 0, "", 1);
        co_await link->in.Push(nullptr, Packet::Copy(reset));
        Result<ControlPacket> first = co_await ch.Read(ctx);
        EXPECT_TRUE(first) << first.Err().Message();
        const bool learned = ch.RemoteSessionID() == std::optional<SessionID>(remote);
        EXPECT_TRUE(learned);

        Bytes forged = packet(Opcode::P_CONTROL_V1, 0, 1, "forged", 2);
        forged[12] ^= 1;
        co_await link->in.Push(nullptr, Packet::Copy(forged));
        co_await link->in.Push(nullptr,
                               Packet::Copy(Bytes(forged.begin(), forged.begin() + 37)));  // too short
        co_await link->in.Push(
            nullptr, Packet::Copy(packet(Opcode::P_CONTROL_V1, 3, 1, "other key", 3)));  // foreign key id
        co_await link->in.Push(nullptr, Packet::Copy(reset));                            // replayed packet id
        const Bytes unknown(3, 0x60);
        co_await link->in.Push(nullptr, Packet::Copy(unknown));  // unknown opcode
        co_await link->in.Push(nullptr, Packet::Copy(packet(Opcode::P_CONTROL_V1, 0, 1, "hello", 4)));
        Result<ControlPacket> next = co_await ch.Read(ctx);
        EXPECT_TRUE(next) << next.Err().Message();
        if (next) EXPECT_EQ(next->Payload, B("hello"));
        cancel();
        mux->Close();
    });
    // Both delivered messages were acknowledged to the server.
    std::vector<uint32_t> acked;
    for (const Bytes& w : link->sent) {
        Result<DecodedControl> d = DecodeControlPacket(serverSide.get(), w);
        ASSERT_TRUE(d) << d.Err().Message();
        acked.insert(acked.end(), d->packet.AckIDs.begin(), d->packet.AckIDs.end());
    }
    EXPECT_NE(std::find(acked.begin(), acked.end(), 0u), acked.end());
    EXPECT_NE(std::find(acked.begin(), acked.end(), 1u), acked.end());
}

// After a rekey the previous key's messages (a token the server renewed just before its soft
// reset, sent when its link had room again) are still handed over in order, with nothing sent
// under that key id any more (a server ends the session over it); other key ids are dropped.
TEST(ControlChannel, KeepsTakingThePreviousKeysMessagesAfterARekey) {
    auto link = std::make_shared<FakeLink>();
    auto mux = std::make_shared<PacketMux>(link, 64, 256);
    ControlChannel ch(mux, nullptr, kClientSession, false);
    auto packet = [](Opcode op, uint8_t keyID, uint32_t msg, std::string_view payload) {
        return Packet::Copy(FromServer(op, keyID, msg, payload));
    };
    size_t switched = 0;
    runtime::RunSync([&]() -> Task<void> {
        // A guard against a hang only.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(60));
        runtime::Spawn([](PacketMuxPtr m, ContextPtr c) -> Task<void> { co_await m->Run(c); }(mux, ctx));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, 0, ""));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 0, 1, "old session"));
        EXPECT_TRUE(co_await ch.Read(ctx));
        Result<ControlPacket> old = co_await ch.Read(ctx);
        EXPECT_TRUE(old && old->Payload == B("old session"));
        // The server's soft reset for key 1, answered as a rekey does.
        ch.AdoptKeyID(1);
        ch.MarkReceived(0);
        {
            std::lock_guard lock(link->mu);
            switched = link->sent.size();
        }
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 0, 3, "past a gap"));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 0, 2, "renewed token"));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 5, 2, "another key"));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 1, 1, "new session"));
        // A read of the new key's session sets the old key's message aside.
        Result<ControlPacket> fresh = co_await ch.Read(ctx);
        EXPECT_TRUE(fresh && fresh->KeyID == 1 && fresh->Payload == B("new session"));
        std::vector<ControlPacket> parked = ch.TakePreviousKeyMessages();
        EXPECT_EQ(parked.size(), 1u);
        if (!parked.empty()) {
            EXPECT_EQ(parked[0].KeyID, 0);
            EXPECT_EQ(parked[0].Payload, B("renewed token"));
        }
        // The one past the gap comes again, in order now, to the watcher.
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 0, 2, "renewed token"));
        co_await link->in.Push(nullptr, packet(Opcode::P_CONTROL_V1, 0, 3, "past a gap"));
        Result<ControlPacket> later = co_await ch.waitForSoftReset(ctx);
        EXPECT_TRUE(later && later->KeyID == 0 && later->Payload == B("past a gap"));
        cancel();
        mux->Close();
    });
    // From the switch on, only key id 1: the new session's message is acknowledged.
    ASSERT_LT(switched, link->sent.size());
    for (size_t i = switched; i < link->sent.size(); ++i) {
        Result<DecodedControl> d = DecodeControlPacket(nullptr, link->sent[i]);
        ASSERT_TRUE(d) << d.Err().Message();
        EXPECT_EQ(d->packet.KeyID, 1);
    }
}

}  // namespace
}  // namespace core::openvpn
