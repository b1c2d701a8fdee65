#include "core/engine/transport/hysteria2/gecko.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"

namespace core::hysteria2 {
namespace {

using runtime::RunSync;

std::vector<uint8_t> GeckoPacket(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 13 + n);
    return p;
}

TEST(Gecko, PacketSizeRange) {
    struct Case {
        int64_t lo, hi;
        size_t wantLo, wantHi;  // 0 when refused
    };
    const Case cases[] = {
        {0, 0, 512, 1200}, {1300, 0, 0, 0},  {1, 2048, 1, 2048},  {2048, 2048, 2048, 2048}, {0, 2049, 0, 0},
        {-1, 100, 0, 0},   {600, 500, 0, 0}, {100, 0, 100, 1200}, {0, 300, 0, 0},           {1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        auto g = Gecko::New("pw", c.lo, c.hi);
        if (c.wantLo == 0) {
            ASSERT_FALSE(g);
            EXPECT_EQ(g.Err().Message(), "gecko: invalid packet size range");
            continue;
        }
        ASSERT_TRUE(g) << g.Err().Message();
        EXPECT_EQ(g->MinPacketSize(), c.wantLo);
        EXPECT_EQ(g->MaxPacketSize(), c.wantHi);
    }
}

// Small packets come out at sizes drawn within [min, max]; larger ones go whole and unpadded.
TEST(Gecko, RoundTripsWithSizesInTheRange) {
    auto g = Gecko::New("gecko-pass", 0, 0);
    ASSERT_TRUE(g);
    for (size_t n : {1, 40, 300, 486, 700, 1174, 1175, 1400, 1600}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain = GeckoPacket(n);
        std::set<size_t> sizes;
        for (int i = 0; i < 200; i++) {
            std::vector<uint8_t> wire(g->ObfuscatedRoom(n));
            size_t w = g->Obfuscate(plain, wire);
            if (n + GeckoOverhead <= 1200) {
                EXPECT_GE(w, std::max<size_t>(512, n + GeckoOverhead));
                EXPECT_LE(w, 1200u);
            } else {
                EXPECT_EQ(w, n + GeckoOverhead);
            }
            sizes.insert(w);
            wire.resize(w);
            std::vector<uint8_t> back(w);
            ASSERT_EQ(g->Deobfuscate(wire, back), n);
            back.resize(n);
            ASSERT_EQ(back, plain);
        }
        // 200 draws from a range of at least 26 sizes repeat one size with odds far below 1e-9.
        if (n + GeckoOverhead < 1200 - 25) EXPECT_GT(sizes.size(), 1u);
    }
}

TEST(Gecko, DropsWhatDoesNotAuthenticate) {
    auto g = Gecko::New("gecko-pass", 64, 256);
    auto other = Gecko::New("other-pass", 64, 256);
    ASSERT_TRUE(g && other);
    std::vector<uint8_t> plain = GeckoPacket(50);
    std::vector<uint8_t> wire(g->ObfuscatedRoom(plain.size()));
    wire.resize(g->Obfuscate(plain, wire));
    std::vector<uint8_t> out(wire.size());
    ASSERT_EQ(g->Deobfuscate(wire, out), plain.size());
    EXPECT_EQ(other->Deobfuscate(wire, out), 0u);
    for (size_t i = 0; i < wire.size(); i++) {
        std::vector<uint8_t> bad = wire;
        bad[i] ^= 0x20;
        EXPECT_EQ(g->Deobfuscate(bad, out), 0u) << "byte " << i;
    }
    for (size_t cut : {size_t(0), size_t(1), GeckoOverhead - 1, GeckoOverhead, wire.size() - 1})
        EXPECT_EQ(g->Deobfuscate(std::span<const uint8_t>(wire).first(cut), out), 0u) << "cut " << cut;
    std::vector<uint8_t> longer = wire;
    longer.push_back(0);
    EXPECT_EQ(g->Deobfuscate(longer, out), 0u);
}

net::PacketConnPtr LoopbackUdp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// Through the sockets: the raw peer sees padded sizes, and the Gecko reader skips forged and foreign
// datagrams to deliver the next good one.
TEST(Gecko, SocketPadsAndSkipsBadDatagrams) {
    auto g = Gecko::New("gecko-pass", 100, 400);
    ASSERT_TRUE(g);
    net::PacketConnPtr rawA = LoopbackUdp(), rawB = LoopbackUdp();
    net::PacketConnPtr a = NewGeckoConn(rawA, *g), b = NewGeckoConn(rawB, *g);
    RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> buf(4096);
        for (size_t n : {10, 200, 374, 375, 900}) {
            std::vector<uint8_t> plain = GeckoPacket(n);
            auto w = co_await a->WriteTo(plain, rawB->LocalAddr());
            EXPECT_FALSE(w.err);
            EXPECT_EQ(w.n, n);
            auto r = co_await rawB->ReadFrom(buf);
            EXPECT_FALSE(r.err);
            if (n + GeckoOverhead <= 400) {
                EXPECT_GE(r.n, std::max<size_t>(100, n + GeckoOverhead)) << n;
                EXPECT_LE(r.n, 400u) << n;
            } else {
                EXPECT_EQ(r.n, n + GeckoOverhead);
            }
            // Sent on raw: once as it came, once forged in its last byte, then a foreign one.
            std::vector<uint8_t> good(buf.begin(), buf.begin() + r.n), forged = good;
            forged.back() ^= 1;
            auto foreign = Gecko::New("not-the-pass", 100, 400);
            std::vector<uint8_t> alien(foreign->ObfuscatedRoom(n));
            alien.resize(foreign->Obfuscate(plain, alien));
            for (const auto& d : {forged, alien, std::vector<uint8_t>(3, 0), good})
                (void)co_await rawB->WriteTo(d, rawA->LocalAddr());
            auto got = co_await a->ReadFrom(buf);
            EXPECT_FALSE(got.err);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got.n), plain) << n;
        }
    });
    (void)a->Close();
    (void)b->Close();
}

}  // namespace
}  // namespace core::hysteria2
