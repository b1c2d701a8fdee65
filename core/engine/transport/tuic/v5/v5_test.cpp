#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/v5/protocol.h"

namespace core::tuic_v5 {
namespace {

std::vector<uint8_t> Hex(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

Address V4(std::array<uint8_t, 4> ip, uint16_t port) {
    return tuic_types::NewAddressAddrPort(netip::AddrPort(netip::Addr::From4(ip), port));
}

TEST(TuicV5Codec, WireVectors) {
    Packet p;
    p.ASSOC_ID = 1;
    p.PKT_ID = 0x1234;
    p.SIZE = 3;
    p.ADDR = V4({10, 0, 0, 1}, 80);
    p.DATA = {'a', 'b', 'c'};
    std::vector<uint8_t> out;
    p.WriteTo(out);
    EXPECT_EQ(out, Hex({0x05, 0x02, 0x00, 0x01, 0x12, 0x34, 0x01, 0x00, 0x00, 0x03,
                        0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x50, 'a',  'b',  'c'}));
    EXPECT_EQ(p.BytesLen(), 20u);
    ByteReader r(out);
    auto back = ReadPacket(r);
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(back->PKT_ID, 0x1234);
    EXPECT_EQ(back->DATA, p.DATA);
    EXPECT_EQ(back->ADDR.String(), "10.0.0.1:80");

    out.clear();
    Dissociate{CommandHead{VER, DissociateType}, 0x0102}.WriteTo(out);
    EXPECT_EQ(out, Hex({0x05, 0x03, 0x01, 0x02}));

    Authenticate a;
    a.UUID.fill(0x11);
    a.TOKEN.fill(0x22);
    out.clear();
    a.WriteTo(out);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x11);
    EXPECT_EQ(out[49], 0x22);

    EXPECT_EQ(PacketOverHead, 29u);
    EXPECT_EQ(MaxFragSize, 1168u);
    EXPECT_EQ(CommandTypeString(7), "UnknowCommand: 0x7");
    EXPECT_EQ(CommandTypeString(4), "Heartbeat");
}

TEST(TuicV5Codec, ReadersAndAddressCases) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* err;  // empty: reads whole
        size_t consumed;
    };
    std::vector<uint8_t> longDomain = {0x05, 0x01, 0x00, 0xff};
    longDomain.insert(longDomain.end(), 255, 'a');
    longDomain.insert(longDomain.end(), {0x01, 0xbb});
    const Case cases[] = {
        {longDomain, "", 261},
        {{0x05, 0x01, 0xff}, "", 3},                     // type none: the byte alone
        {{0x05, 0x01, 0x07, 0x00, 0x35}, "", 5},         // unknown type: type and port
        {{0x07, 0x01, 0x01, 1, 2, 3, 4, 0, 80}, "", 9},  // the version is not checked
        {{0x05, 0x02, 0x00}, "error command type: Packet", 2},
        {{0x05, 0x01, 0x01, 1, 2}, "unexpected EOF", 5},
        {{0x05, 0x01, 0x00, 0x05, 'a'}, "unexpected EOF", 5},
        {{0x05}, "unexpected EOF", 1},
        {{}, "EOF", 0},
    };
    for (const auto& c : cases) {
        ByteReader r(c.bytes);
        auto got = ReadConnect(r);
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(got ? "" : got.Err().Message(), c.err);
        EXPECT_EQ(r.Consumed(), c.consumed);
    }
    ByteReader r(longDomain);
    auto c = ReadConnect(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ADDR.ADDR.size(), 256u);
    EXPECT_EQ(c->ADDR.String(), std::string(255, 'a') + ":443");
    std::vector<uint8_t> out;
    c->WriteTo(out);
    EXPECT_EQ(out, longDomain);

    std::vector<uint8_t> unknown = {0x05, 0x01, 0x07, 0x00, 0x35};
    ByteReader u(unknown);
    auto uc = ReadConnect(u);
    ASSERT_TRUE(uc);
    EXPECT_EQ(uc->ADDR.SocksAddr(), Hex({0x00, 0x00, 0x35}));

    std::vector<uint8_t> heartbeat = {0x05, 0x04, 0x05, 0x04};
    ByteReader h(heartbeat);
    auto head = ReadCommandHead(h);
    ASSERT_TRUE(head);
    EXPECT_FALSE(ReadHeartbeatWithHead(*head, h));
    EXPECT_EQ(h.Consumed(), 2u);
    // A Packet whose SIZE claims more than the datagram holds fails without allocating it.
    std::vector<uint8_t> lying = {0x05, 0x02, 0, 1, 0, 1, 1, 0, 0xff, 0xff, 0xff};
    ByteReader l(lying);
    EXPECT_EQ(ReadPacket(l).Err().Message(), "unexpected EOF");

    constant::Metadata m;
    m.Host = std::string(256, 'h');
    EXPECT_TRUE(errors::Is(tuic_types::NewAddress(m).Err(), tuic_types::ErrHostTooLong));
}

std::vector<std::vector<uint8_t>> Fragments(size_t dataLen, size_t fragSize, Error* err = nullptr) {
    Packet p;
    p.ASSOC_ID = 9;
    p.PKT_ID = 0x4242;
    p.ADDR = V4({127, 0, 0, 1}, 53);
    p.DATA.resize(dataLen);
    for (size_t i = 0; i < dataLen; ++i) p.DATA[i] = static_cast<uint8_t>(i * 31);
    p.SIZE = static_cast<uint16_t>(dataLen);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> buf;
    Error e = runtime::RunSync([&]() -> runtime::Task<Error> {
        co_return co_await FragWriteNative(
            [&](std::span<const uint8_t> d) -> runtime::Task<Error> {
                sent.emplace_back(d.begin(), d.end());
                co_return Error{};
            },
            buf, fragSize, p);
    });
    if (err) *err = e;
    return sent;
}

TEST(TuicV5Relay, FragmentsAndReassembly) {
    auto sent = Fragments(3000, 1168);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<Packet> frags;
    const uint16_t sizes[] = {1168, 1168, 664};
    for (size_t i = 0; i < 3; ++i) {
        ByteReader r(sent[i]);
        auto f = ReadPacket(r);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->FRAG_TOTAL, 3);
        EXPECT_EQ(f->FRAG_ID, i);
        EXPECT_EQ(f->SIZE, sizes[i]);
        EXPECT_EQ(f->PKT_ID, 0x4242);
        EXPECT_EQ(sent[i][10], i == 0 ? tuic_types::AtypIPv4 : tuic_types::AtypNone);
        frags.push_back(*f);
    }
    deFragger d;
    auto t0 = deFragger::Clock::now();
    EXPECT_FALSE(d.Feed(frags[2], t0));
    EXPECT_FALSE(d.Feed(frags[0], t0));
    EXPECT_FALSE(d.Feed(frags[0], t0));  // a duplicate changes nothing
    auto whole = d.Feed(frags[1], t0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->DATA.size(), 3000u);
    EXPECT_EQ(whole->SIZE, 3000);
    EXPECT_EQ(whole->ADDR.String(), "127.0.0.1:53");
    EXPECT_EQ(whole->DATA[2999], static_cast<uint8_t>(2999 * 31));
    EXPECT_EQ(d.Bags(), 0u);

    // A new total throws the old bag away; an index out of range is dropped.
    EXPECT_FALSE(d.Feed(frags[0], t0));
    Packet four = frags[1];
    four.FRAG_TOTAL = 4;
    EXPECT_FALSE(d.Feed(four, t0));
    Packet beyond = frags[1];
    beyond.FRAG_ID = 3;
    EXPECT_FALSE(d.Feed(beyond, t0));
    EXPECT_FALSE(d.Feed(frags[2], t0));
    EXPECT_FALSE(d.Feed(frags[1], t0));  // started over at 3 slots again
    // Ten seconds without a fragment and the bag is gone.
    EXPECT_FALSE(d.Feed(frags[0], t0 + std::chrono::seconds(11)));
    EXPECT_EQ(d.Bags(), 1u);

    // Bags of packets that never complete stay bounded.
    for (uint32_t id = 0; id < 65536; ++id) {
        Packet f = frags[0];
        f.PKT_ID = static_cast<uint16_t>(id);
        (void)d.Feed(f, t0 + std::chrono::seconds(20));
    }
    EXPECT_LE(d.Bags(), deFragger::kMaxBags);

    Error err;
    EXPECT_TRUE(Fragments(3000, 0, &err).empty());
    EXPECT_TRUE(errors::Is(err, ErrFragSize));
    EXPECT_TRUE(Fragments(3000, 11, &err).empty());
    EXPECT_TRUE(errors::Is(err, ErrTooManyFragments));
    EXPECT_EQ(Fragments(255 * 4, 4, &err).size(), 255u);
}

}  // namespace
}  // namespace core::tuic_v5

#include "core/engine/common/net/dialer.h"
#include "tests/support/tls_peers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core::tuic_v5 {
namespace {

// The TLS library writes its secrets here; set before the first handshake of the binary.
const std::string kKeyLog = "/tmp/zv-tuic-v5-keylog-" + std::to_string(::getpid()) + ".txt";
[[maybe_unused]] const int kKeyLogSet = ::setenv("SSLKEYLOGFILE", kKeyLog.c_str(), 1);

// HKDF-Expand-Label of RFC 8446 section 7.1, with HMAC of libcrypto.
std::vector<uint8_t> ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret,
                                 std::span<const uint8_t> label, std::span<const uint8_t> context,
                                 size_t length) {
    std::vector<uint8_t> info = {uint8_t(length >> 8), uint8_t(length), uint8_t(6 + label.size())};
    for (char c : std::string("tls13 ")) info.push_back(uint8_t(c));
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(uint8_t(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    std::vector<uint8_t> out, t;
    for (uint8_t i = 1; out.size() < length; ++i) {
        std::vector<uint8_t> in = t;
        in.insert(in.end(), info.begin(), info.end());
        in.push_back(i);
        unsigned n = 0;
        t.resize(EVP_MAX_MD_SIZE);
        HMAC(md, secret.data(), int(secret.size()), in.data(), in.size(), t.data(), &n);
        t.resize(n);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

std::vector<uint8_t> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
    d.resize(n);
    return d;
}

// The exporter of RFC 8446 section 7.5 from an exporter secret: the hash is the one of the secret's
// length (SHA-256 or SHA-384).
std::array<uint8_t, 32> Exporter(const std::vector<uint8_t>& secret, std::span<const uint8_t> label,
                                 std::string_view context) {
    const EVP_MD* md = secret.size() == 48 ? EVP_sha384() : EVP_sha256();
    auto derived = ExpandLabel(md, secret, label, Digest(md, {}), secret.size());
    auto ctx = Digest(
        md, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
    auto out = ExpandLabel(
        md, derived, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("exporter"), 8), ctx, 32);
    std::array<uint8_t, 32> a{};
    std::copy(out.begin(), out.end(), a.begin());
    return a;
}

// Every EXPORTER_SECRET of the key log, as bytes.
std::vector<std::vector<uint8_t>> ExporterSecrets() {
    std::ifstream in(kKeyLog);
    std::vector<std::vector<uint8_t>> out;
    std::string tag, random, hex;
    while (in >> tag >> random >> hex) {
        if (tag != "EXPORTER_SECRET") continue;
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(b));
    }
    return out;
}

TEST(TuicV5Codec, TokenMatchesAcrossTheConnectionOnly) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:tuic.test"});
    ASSERT_TRUE(pki);
    runtime::RunSync([&]() -> runtime::Task<void> {
        quic::TlsConfig server;
        server.certificatePem = pki->certPem;
        server.privateKeyPem = pki->keyPem;
        server.alpn = {"h3"};
        auto l = quic::Listen(*net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0"), server, {});
        if (!l) {
            ADD_FAILURE() << l.Err().Message();
            co_return;
        }
        quic::TlsConfig client;
        client.serverName = "tuic.test";
        client.caPem = pki->caPem;
        client.alpn = {"h3"};
        std::array<uint8_t, 16> uuid{};
        uuid[0] = 0xab;
        std::vector<std::array<uint8_t, 32>> clientTokens;
        for (int i = 0; i < 2; ++i) {
            auto socket = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
            const quic::Config config;
            auto c = co_await quic::Dial(nullptr, *socket, (*l)->Addr(), client, config);
            auto s = co_await (*l)->Accept(nullptr);
            if (!c || !s) {
                ADD_FAILURE() << "no connection";
                co_return;
            }
            (void)co_await (*s)->HandshakeComplete(nullptr);
            auto a = GenToken(**c, uuid, "pass");
            auto b = GenToken(**s, uuid, "pass");
            auto other = GenToken(**s, uuid, "wrong");
            EXPECT_TRUE(a && b && other);
            EXPECT_EQ(*a, *b);
            EXPECT_NE(*a, *other);
            clientTokens.push_back(*a);
            // The same token from the exporter secret the TLS library logged, computed here.
            bool found = false, foundOther = false;
            for (const auto& secret : ExporterSecrets()) {
                found |= Exporter(secret, uuid, "pass") == *a;
                foundOther |= Exporter(secret, uuid, "pass") == *other;
            }
            EXPECT_TRUE(found) << kKeyLog;
            EXPECT_FALSE(foundOther);
            (void)(*c)->CloseWithError(0, "");
            (void)co_await (*c)->Done();
        }
        EXPECT_NE(clientTokens[0], clientTokens[1]);  // another connection, another token
        co_await (*l)->Shutdown();
    }());
    std::remove(kKeyLog.c_str());
}

}  // namespace
}  // namespace core::tuic_v5
