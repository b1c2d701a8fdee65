// The stack driven packet by packet: hand-built segments in, the segments it answers with out, on
// a manual clock.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/timer.h"
#include "platform/netstack/testing.h"

namespace platform::netstack {
namespace {

using namespace testing;
using core::runtime::Task;

Task<std::string> ReadNow(core::net::ConnPtr c, size_t max = 65536) {
    std::string s(max, '\0');
    auto r = co_await c->Read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
    s.resize(r.n);
    co_return s;
}

Task<size_t> WriteNow(core::net::ConnPtr c, std::string_view data) {
    auto r = co_await c->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    co_return r.n;
}

struct Family {
    const char* name;
    const char* client;
    const char* routed;  // a destination the stack has no address of
    uint32_t ipHeader;
};
const Family kFamilies[] = {{"v4", "10.0.0.2", "203.0.113.9", 20}, {"v6", "fd00::2", "2001:db8::9", 40}};

class NetstackTcpFamily : public ::testing::TestWithParam<Family> {};
INSTANTIATE_TEST_SUITE_P(Families, NetstackTcpFamily, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NetstackTcpFamily, AcceptsAnyDestinationWithOptionsAndMovesDataBothWays) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.mtu = 1500;
        Harness h(o);
        Peer p{A(GetParam().client), A(GetParam().routed), 40000, 443};
        h.stack->Input(p.Tcp(wire::kSyn, {}, Peer::SynOptions(1400, 7)));
        auto synAck = h.Take();
        EXPECT_EQ(synAck.size(), 1u);
        if (synAck.size() != 1) co_return;
        const auto& sa = synAck[0];
        EXPECT_TRUE(sa.ip.src == p.dst);
        EXPECT_EQ(sa.tcp.flags, wire::kSyn | wire::kAck);
        EXPECT_EQ(sa.tcp.mss, 1500 - GetParam().ipHeader - 20);
        EXPECT_GE(sa.tcp.wscale, 0);
        p.seq += 1;
        p.ack = sa.tcp.seq + 1;
        h.stack->Input(p.Tcp(wire::kAck));
        EXPECT_EQ(h.handler->conns.size(), 1u);
        if (h.handler->conns.empty()) co_return;
        auto& acc = h.handler->conns[0];
        EXPECT_EQ(acc.destination.String(), AddrPort(p.dst, 443).String());
        EXPECT_EQ(acc.source.String(), AddrPort(p.src, 40000).String());
        EXPECT_EQ(acc.conn->LocalAddr()->String(), acc.destination.String());

        // A batch's segments are acknowledged once, at its end; a long batch every sixteen.
        p.Send(*h.stack, "hello");
        p.Send(*h.stack, " again");
        EXPECT_TRUE(h.Take().empty());
        h.stack->Flush();
        auto acks = h.Take();
        EXPECT_EQ(acks.size(), 1u);
        if (!acks.empty()) {
            EXPECT_EQ(acks.back().tcp.ack, p.seq);
        }
        EXPECT_EQ(co_await ReadNow(acc.conn), "hello again");
        h.Take();
        for (int i = 0; i < 16; ++i) p.Send(*h.stack, "x");
        acks = h.Take();
        EXPECT_EQ(acks.size(), 1u);
        if (!acks.empty()) {
            EXPECT_EQ(acks.back().tcp.ack, p.seq);
        }
        h.stack->Flush();
        EXPECT_TRUE(h.Take().empty());
        EXPECT_EQ(co_await ReadNow(acc.conn), std::string(16, 'x'));
        h.Take();

        // The peer's MSS bounds what the stack sends.
        std::string big(3000, 'x');
        EXPECT_EQ(co_await WriteNow(acc.conn, big), big.size());
        auto segs = h.Take();
        size_t total = 0;
        for (auto& s : segs) {
            EXPECT_LE(s.tcp.payload.size(), 1400u);
            EXPECT_EQ(s.tcp.seq, p.ack + total);
            total += s.tcp.payload.size();
        }
        EXPECT_EQ(total, big.size());
        co_return;
    });
}

TEST(NetstackTcp, RetransmitsAfterTimeoutAndStopsOnceAcknowledged) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40001, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        co_await WriteNow(c, "lost segment");
        auto first = h.Take();
        EXPECT_EQ(first.size(), 1u);
        h.Advance(900ms);
        EXPECT_TRUE(h.Take().empty());  // the initial RTO is one second
        h.Advance(200ms);
        auto again = h.Take();
        EXPECT_EQ(again.size(), 1u);
        if (again.empty()) co_return;
        EXPECT_EQ(again[0].tcp.seq, first[0].tcp.seq);
        EXPECT_EQ(again[0].Payload(), "lost segment");
        // Backed off: nothing for the next 1.9 s, then once more.
        h.Advance(1700ms);
        EXPECT_TRUE(h.Take().empty());
        h.Advance(400ms);
        EXPECT_EQ(h.Take().size(), 1u);
        p.ack += 12;
        h.stack->Input(p.Tcp(wire::kAck));
        h.Advance(10s);
        for (auto& s : h.Take()) EXPECT_TRUE(s.tcp.payload.empty());
        EXPECT_EQ(h.stack->Counters().retransmits, 2u);
        co_return;
    });
}

TEST(NetstackTcp, RttSamplesShortenTheTimeout) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40002, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        for (int i = 0; i < 5; ++i) {
            co_await WriteNow(c, "ping");
            h.Take();
            h.Advance(25ms);
            p.ack += 4;
            h.stack->Input(p.Tcp(wire::kAck));
        }
        co_await WriteNow(c, "lost");
        h.Take();
        h.Advance(300ms);  // RTT ~25 ms: the floor of 200 ms, not the initial second
        EXPECT_EQ(h.Take().size(), 1u);
        co_return;
    });
}

TEST(NetstackTcp, FastRetransmitOnThreeDuplicateAcks) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40003, 80};
        auto c = Handshake(h, p, 1000);
        if (!c) co_return;
        co_await WriteNow(c, std::string(5000, 'a'));
        auto segs = h.Take();
        EXPECT_EQ(segs.size(), 5u);
        // The first is lost; the peer acknowledges the start for each of the next three.
        for (int i = 0; i < 2; ++i) h.stack->Input(p.Tcp(wire::kAck));
        EXPECT_TRUE(h.Take().empty());
        h.stack->Input(p.Tcp(wire::kAck));
        auto re = h.Take();
        EXPECT_EQ(re.size(), 1u);
        if (!re.empty()) {
            EXPECT_EQ(re[0].tcp.seq, p.ack);
        }
        EXPECT_EQ(h.stack->Counters().fastRetransmits, 1u);
        // A partial acknowledgement retransmits the next hole at once.
        p.ack += 2000;
        h.stack->Input(p.Tcp(wire::kAck));
        auto partial = h.Take();
        EXPECT_FALSE(partial.empty());
        if (!partial.empty()) {
            EXPECT_EQ(partial[0].tcp.seq, p.ack);
        }
        co_return;
    });
}

TEST(NetstackTcp, ReordersOutOfOrderSegmentsAndBoundsTheQueue) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.maxOutOfOrder = 2;
        Harness h(o);
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40004, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        uint32_t base = p.seq;
        h.stack->Input(p.Tcp(wire::kAck, "world", {}, base + 6));
        h.stack->Input(p.Tcp(wire::kAck, "!", {}, base + 11));
        h.stack->Input(p.Tcp(wire::kAck, "dropped", {}, base + 12));  // over the bound
        auto dups = h.Take();
        EXPECT_EQ(dups.size(), 3u);
        for (auto& d : dups) EXPECT_EQ(d.tcp.ack, base);
        EXPECT_EQ(h.stack->Counters().outOfOrderDropped, 1u);
        h.stack->Input(p.Tcp(wire::kAck, "hello ", {}, base));
        auto ack = h.Take();
        EXPECT_EQ(ack.size(), 1u);
        if (!ack.empty()) {
            EXPECT_EQ(ack[0].tcp.ack, base + 12);
        }
        EXPECT_EQ(co_await ReadNow(c), "hello world!");
        // A retransmission of what was read is acknowledged, not delivered again.
        h.stack->Input(p.Tcp(wire::kAck, "hello ", {}, base));
        auto old = h.Take();
        EXPECT_EQ(old.size(), 1u);
        if (!old.empty()) {
            EXPECT_EQ(old[0].tcp.ack, base + 12);
        }
        co_return;
    });
}

TEST(NetstackTcp, FillsHolesWhateverTheOrderSegmentsArriveInBeyondThem) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40005, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        const uint32_t base = p.seq;
        // Two holes, at 0 and at 11; beyond them one segment comes late, before one already kept.
        h.stack->Input(p.Tcp(wire::kAck, "world", {}, base + 6));
        h.stack->Input(p.Tcp(wire::kAck, "again", {}, base + 17));
        h.stack->Input(p.Tcp(wire::kAck, " ", {}, base + 16));
        h.Take();
        h.stack->Input(p.Tcp(wire::kAck, "hello ", {}, base));
        auto ack = h.Take();
        EXPECT_FALSE(ack.empty());
        if (!ack.empty()) EXPECT_EQ(ack.back().tcp.ack, base + 11);
        EXPECT_EQ(co_await ReadNow(c), "hello world");
        h.stack->Input(p.Tcp(wire::kAck, "!hey", {}, base + 11));
        h.stack->Input(p.Tcp(wire::kAck, "x", {}, base + 15));
        ack = h.Take();
        EXPECT_FALSE(ack.empty());
        if (!ack.empty()) EXPECT_EQ(ack.back().tcp.ack, base + 22);
        EXPECT_EQ(co_await ReadNow(c), "!heyx again");
        co_return;
    });
}

// With SACK offered by both SYNs, each acknowledgement names the ranges held beyond the holes: the
// one the latest segment joined first, then the others from the highest down, at most four.
TEST(NetstackTcp, AcknowledgementsNameTheHeldRangesWhenBothOfferedSack) {
    using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
    for (bool offered : {true, false}) {
        OnLoop([&]() -> Task<void> {
            Harness h;
            Peer p{A("10.0.0.2"), A("198.51.100.1"), uint16_t(offered ? 40007 : 40008), 80};
            auto c = Handshake(h, p, 1460, 7, offered);
            if (!c) co_return;
            const uint32_t b = p.seq;
            auto ackFor = [&](std::string_view data, uint32_t at) {
                h.stack->Input(p.Tcp(wire::kAck, data, {}, b + at));
                auto sent = h.Take();
                EXPECT_FALSE(sent.empty());
                if (sent.empty()) return std::pair{uint32_t(0), Blocks{}};
                const wire::TcpSegment& t = sent.back().tcp;
                Blocks got;
                for (size_t i = 0; i < t.sackBlocks; ++i) {
                    got.emplace_back(t.sack[i].first - b, t.sack[i].second - b);
                }
                return std::pair{t.ack - b, got};
            };
            auto want = [&](Blocks blocks) { return offered ? blocks : Blocks{}; };
            const struct {
                std::string_view data;
                uint32_t at, ack;
                Blocks blocks;
            } steps[] = {
                {"world", 6, 0, {{6, 11}}},
                {"again", 13, 0, {{13, 18}, {6, 11}}},
                {"!!", 18, 0, {{13, 20}, {6, 11}}},  // joins the range above
                {"hello ", 0, 11, {{13, 20}}},
                {"ab", 11, 20, {}},
                // Five ranges, the lowest last to come: it goes first, then the three highest.
                {"e", 38, 20, {{38, 39}}},
                {"d", 36, 20, {{36, 37}, {38, 39}}},
                {"c", 34, 20, {{34, 35}, {38, 39}, {36, 37}}},
                {"b", 32, 20, {{32, 33}, {38, 39}, {36, 37}, {34, 35}}},
                {"a", 30, 20, {{30, 31}, {38, 39}, {36, 37}, {34, 35}}},
            };
            for (const auto& step : steps) {
                auto [ack, blocks] = ackFor(step.data, step.at);
                EXPECT_EQ(ack, step.ack) << step.data;
                EXPECT_EQ(blocks, want(step.blocks)) << step.data << (offered ? " offered" : " not offered");
            }
            EXPECT_EQ(co_await ReadNow(c), "hello worldabagain!!");
            co_return;
        });
    }
}

TEST(NetstackTcp, ItsLoopTakesNoNewConnectionsWhileItHasSome) {
    if (core::runtime::LoopCount() < 2) GTEST_SKIP() << "one loop: nothing to pass over";
    OnLoop([&]() -> Task<void> {
        core::runtime::Loop* home = core::runtime::CurrentLoop();
        auto spreadsOnto = [&] {
            for (size_t i = 0; i < 3 * core::runtime::LoopCount(); ++i) {
                if (&core::runtime::NextLoop() == home) return true;
            }
            return false;
        };
        Harness h;
        EXPECT_TRUE(spreadsOnto());
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40006, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        EXPECT_FALSE(spreadsOnto());
        h.stack->Close();
        EXPECT_TRUE(spreadsOnto());
        co_return;
    });
}

TEST(NetstackTcp, ZeroWindowBothWays) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.receiveBuffer = 4096;
        Harness h(o);
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40005, 80};
        auto c = Handshake(h, p, 1460, -1);  // no window scaling
        if (!c) co_return;
        // Receiving: a reader that does not read closes the window.
        p.Send(*h.stack, std::string(2048, 'a'));
        p.Send(*h.stack, std::string(2048, 'b'));
        h.stack->Flush();
        auto acks = h.Take();
        EXPECT_FALSE(acks.empty());
        if (!acks.empty()) {
            EXPECT_EQ(acks.back().tcp.window, 0);
        }
        p.Send(*h.stack, "x");  // beyond the window: not taken
        auto refused = h.Take();
        EXPECT_EQ(refused.size(), 1u);
        if (!refused.empty()) {
            EXPECT_EQ(refused[0].tcp.ack, p.seq - 1);
        }
        p.seq -= 1;
        EXPECT_EQ((co_await ReadNow(c, 8192)).size(), 4096u);
        auto update = h.Take();
        EXPECT_EQ(update.size(), 1u);
        if (!update.empty()) {
            EXPECT_EQ(update[0].tcp.window, 4096);
        }

        // Sending: the peer's window closes; the stack probes with backoff until it opens.
        p.window = 0;
        h.stack->Input(p.Tcp(wire::kAck));
        h.Take();
        co_await WriteNow(c, "waiting");
        EXPECT_TRUE(h.Take().empty());
        h.Advance(1100ms);
        auto probe = h.Take();
        EXPECT_EQ(probe.size(), 1u);
        if (!probe.empty()) {
            EXPECT_TRUE(probe[0].tcp.payload.empty());
            EXPECT_EQ(probe[0].tcp.seq, p.ack - 1);
        }
        h.Advance(1100ms);
        EXPECT_TRUE(h.Take().empty());  // backed off to two seconds
        h.Advance(1000ms);
        EXPECT_EQ(h.Take().size(), 1u);
        p.window = 1000;
        h.stack->Input(p.Tcp(wire::kAck));
        auto data = h.Take();
        EXPECT_EQ(data.size(), 1u);
        if (!data.empty()) {
            EXPECT_EQ(data[0].Payload(), "waiting");
        }
        co_return;
    });
}

TEST(NetstackTcp, ResetsAbortAndOutOfWindowResetsAreIgnored) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40006, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        h.stack->Input(p.Tcp(wire::kRst, {}, {}, p.seq + 10'000'000));
        EXPECT_EQ(h.stack->ConnectionCount(), 1u);
        EXPECT_TRUE(h.Take().empty());
        // Inside the window but not where the next byte goes: a challenge ACK, nothing ends.
        h.stack->Input(p.Tcp(wire::kRst, {}, {}, p.seq + 100));
        EXPECT_EQ(h.stack->ConnectionCount(), 1u);
        auto challenge = h.Take();
        EXPECT_EQ(challenge.size(), 1u);
        if (!challenge.empty()) {
            EXPECT_EQ(challenge[0].tcp.flags, wire::kAck);
            EXPECT_EQ(challenge[0].tcp.ack, p.seq);
        }
        h.stack->Input(p.Tcp(wire::kRst));
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);
        std::string buf(16, 0);
        auto r = co_await c->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_EQ(r.err.Message(), "connection reset by peer");
        auto w = co_await c->Write({reinterpret_cast<const uint8_t*>("x"), 1});
        EXPECT_TRUE(w.err);

        // A segment for no connection gets a reset; a reset gets nothing.
        Peer q{A("10.0.0.2"), A("198.51.100.1"), 40007, 80};
        q.ack = 777;
        h.stack->Input(q.Tcp(wire::kAck, "stray"));
        auto rst = h.Take();
        EXPECT_EQ(rst.size(), 1u);
        if (!rst.empty()) {
            EXPECT_EQ(rst[0].tcp.flags, wire::kRst);
            EXPECT_EQ(rst[0].tcp.seq, 777u);
        }
        h.stack->Input(q.Tcp(wire::kRst));
        EXPECT_TRUE(h.Take().empty());

        // Closing with unread data resets.
        Peer u{A("10.0.0.2"), A("198.51.100.1"), 40008, 80};
        auto c2 = Handshake(h, u);
        if (!c2) co_return;
        u.Send(*h.stack, "unread");
        h.Take();
        (void)c2->Close();
        auto abort = h.Take();
        EXPECT_EQ(abort.size(), 1u);
        if (!abort.empty()) {
            EXPECT_TRUE(abort[0].tcp.flags & wire::kRst);
        }
        co_return;
    });
}

TEST(NetstackTcp, CloseHandshakesBothWays) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.timeWait = 500ms;
        Harness h(o);
        // The peer closes first: EOF, then our FIN, then its ACK ends the connection.
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40009, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        p.Send(*h.stack, "bye", wire::kAck | wire::kFin);
        auto ack = h.Take();
        EXPECT_EQ(ack.size(), 1u);
        if (!ack.empty()) {
            EXPECT_EQ(ack[0].tcp.ack, p.seq);
        }
        EXPECT_EQ(co_await ReadNow(c), "bye");
        std::string buf(4, 0);
        auto eof = co_await c->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        EXPECT_TRUE(core::errors::Is(eof.err, core::errors::ErrEOF));
        co_await WriteNow(c, "late");  // a half-closed peer still reads
        (void)c->Close();
        auto fin = h.Take();
        EXPECT_EQ(fin.size(), 2u);
        if (fin.size() == 2) {
            EXPECT_TRUE(fin[1].tcp.flags & wire::kFin);
        }
        p.ack += 5;
        h.stack->Input(p.Tcp(wire::kAck));
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);

        // We close first: FIN, the peer's FIN, TIME_WAIT, then gone.
        Peer q{A("10.0.0.2"), A("198.51.100.1"), 40010, 80};
        auto c2 = Handshake(h, q);
        if (!c2) co_return;
        (void)c2->CloseWrite();
        auto fin2 = h.Take();
        EXPECT_EQ(fin2.size(), 1u);
        if (!fin2.empty()) {
            EXPECT_EQ(fin2[0].tcp.flags, wire::kFin | wire::kAck);
        }
        q.ack += 1;
        q.Send(*h.stack, "", wire::kAck | wire::kFin);
        EXPECT_EQ(h.Take().size(), 1u);
        EXPECT_EQ(h.stack->ConnectionCount(), 1u);  // TIME_WAIT
        // A retransmitted FIN is acknowledged again.
        h.stack->Input(q.Tcp(wire::kAck | wire::kFin, {}, {}, q.seq - 1));
        EXPECT_EQ(h.Take().size(), 1u);
        h.Advance(600ms);
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);
        co_return;
    });
}

TEST(NetstackTcp, KeepAliveProbesThenGivesUp) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.keepAliveIdle = 2s;
        o.keepAliveInterval = 1s;
        o.keepAliveCount = 2;
        Harness h(o);
        Peer p{A("10.0.0.2"), A("198.51.100.1"), 40011, 80};
        auto c = Handshake(h, p);
        if (!c) co_return;
        h.Advance(2100ms);
        auto probe = h.Take();
        EXPECT_EQ(probe.size(), 1u);
        if (!probe.empty()) {
            EXPECT_EQ(probe[0].tcp.seq, p.ack - 1);
        }
        h.stack->Input(p.Tcp(wire::kAck));  // answered: idle again
        h.Advance(1500ms);
        EXPECT_TRUE(h.Take().empty());
        h.Advance(5s);
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);
        auto last = h.Take();
        EXPECT_FALSE(last.empty());
        if (!last.empty()) {
            EXPECT_TRUE(last.back().tcp.flags & wire::kRst);
        }
        co_return;
    });
}

TEST(NetstackTcp, SynFloodIsBounded) {
    OnLoop([&]() -> Task<void> {
        Options o;
        o.maxHalfOpen = 16;
        Harness h(o);
        for (uint16_t i = 0; i < 100; ++i) {
            Peer p{A("10.0.0.2"), A("198.51.100.1"), uint16_t(20000 + i), 80};
            h.stack->Input(p.Tcp(wire::kSyn, {}, Peer::SynOptions(1460, 7)));
        }
        EXPECT_EQ(h.Take().size(), 16u);
        EXPECT_EQ(h.stack->ConnectionCount(), 16u);
        EXPECT_EQ(h.stack->Counters().synDropped, 84u);
        // Unanswered SYN-ACKs are retried, then the half-open connections go.
        h.Advance(std::chrono::seconds(130));
        EXPECT_EQ(h.stack->ConnectionCount(), 0u);
        EXPECT_TRUE(h.handler->conns.empty());
        co_return;
    });
}

TEST(NetstackTcp, DialsOutward) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        auto local = AddrPort(A("10.0.0.1"), 0);
        auto remote = AddrPort(A("192.0.2.80"), 80);
        // Refused: the peer answers the SYN with a reset.
        auto refusedTask = h.stack->DialTCP(nullptr, local, remote);
        std::optional<Result<core::net::ConnPtr>> result;
        auto ex = co_await boost::asio::this_coro::executor;
        core::runtime::Spawn(ex, [](auto t, auto* out) -> Task<void> {
            *out = co_await std::move(t);
        }(std::move(refusedTask), &result));
        co_await core::runtime::Sleep(1ms);
        auto syn = h.Take();
        EXPECT_EQ(syn.size(), 1u);
        if (syn.empty()) co_return;
        EXPECT_EQ(syn[0].tcp.flags, wire::kSyn);
        EXPECT_GE(syn[0].tcp.wscale, 0);
        Peer p{A("192.0.2.80"), A("10.0.0.1"), 80, syn[0].tcp.srcPort};
        p.ack = syn[0].tcp.seq + 1;
        h.stack->Input(p.Tcp(wire::kRst | wire::kAck));
        co_await core::runtime::Sleep(1ms);
        EXPECT_TRUE(result.has_value());
        if (result) {
            EXPECT_NE(result->Err().Message().find("connection refused"), std::string::npos);
        }

        // Accepted.
        result.reset();
        auto dialTask = h.stack->DialTCP(nullptr, local, remote);
        core::runtime::Spawn(ex, [](auto t, auto* out) -> Task<void> {
            *out = co_await std::move(t);
        }(std::move(dialTask), &result));
        co_await core::runtime::Sleep(1ms);
        syn = h.Take();
        EXPECT_EQ(syn.size(), 1u);
        if (syn.empty()) co_return;
        Peer s{A("192.0.2.80"), A("10.0.0.1"), 80, syn[0].tcp.srcPort};
        s.ack = syn[0].tcp.seq + 1;
        h.stack->Input(s.Tcp(wire::kSyn | wire::kAck, {}, Peer::SynOptions(1460, 2)));
        s.seq += 1;
        auto ack = h.Take();
        EXPECT_EQ(ack.size(), 1u);
        if (!ack.empty()) {
            EXPECT_EQ(ack[0].tcp.ack, s.seq);
        }
        co_await core::runtime::Sleep(1ms);
        EXPECT_TRUE(result.has_value() && result->Ok());
        if (!result || !result->Ok()) co_return;
        auto c = result->Value();
        s.Send(*h.stack, "from server");
        EXPECT_EQ(co_await ReadNow(c), "from server");
        co_return;
    });
}

// Starts a dial from 10.0.0.1 to 192.0.2.80:80; gives the server's side of it, expecting the next
// byte after the stack's SYN (none when the stack sent no single SYN). The result lands in out.
Task<std::optional<Peer>> StartDial(Harness& h, std::optional<Result<core::net::ConnPtr>>& out) {
    auto ex = co_await boost::asio::this_coro::executor;
    core::runtime::Spawn(ex, [](auto t, auto* o) -> Task<void> {
        *o = co_await std::move(t);
    }(h.stack->DialTCP(nullptr, AddrPort(A("10.0.0.1"), 0), AddrPort(A("192.0.2.80"), 80)), &out));
    co_await core::runtime::Sleep(1ms);
    auto syn = h.Take();
    EXPECT_EQ(syn.size(), 1u);
    if (syn.size() != 1) co_return std::nullopt;
    Peer p{A("192.0.2.80"), A("10.0.0.1"), 80, syn[0].tcp.srcPort};
    p.ack = syn[0].tcp.seq + 1;
    co_return p;
}

// A peer still in TIME_WAIT of an earlier connection on the same four-tuple answers the SYN with
// an ACK of that connection: a reset with that number ends it, and the SYN sent again connects.
TEST(NetstackTcp, DialAnswersAStaleAckWithAResetAndStillConnects) {
    OnLoop([&]() -> Task<void> {
        Harness h;
        std::optional<Result<core::net::ConnPtr>> result;
        std::optional<Peer> p = co_await StartDial(h, result);
        if (!p) co_return;
        Peer s = *p;
        const uint32_t next = s.ack;
        s.seq = 5000;
        s.ack = next + 77776;  // the old connection's
        h.stack->Input(s.Tcp(wire::kAck));
        auto rst = h.Take();
        EXPECT_EQ(rst.size(), 1u);
        if (!rst.empty()) {
            EXPECT_EQ(rst[0].tcp.flags, wire::kRst);
            EXPECT_EQ(rst[0].tcp.seq, s.ack);
        }
        EXPECT_FALSE(result.has_value());
        s.seq = 90000;
        s.ack = next;
        h.stack->Input(s.Tcp(wire::kSyn | wire::kAck, {}, Peer::SynOptions(1460, 7)));
        co_await core::runtime::Sleep(1ms);
        EXPECT_TRUE(result.has_value() && result->Ok());
    });
}

// The window our SYN offered was reckoned before the peer's first sequence number was known; the
// first ACK must take it from there, wherever that number lies (one near 2^31 once made every data
// segment of the connection fall outside the window).
TEST(NetstackTcp, DialedConnectionTakesDataWhateverThePeersFirstSequenceNumber) {
    OnLoop([&]() -> Task<void> {
        const uint32_t isns[] = {999, 0x7FFF0000u, 0x7FFFFFF0u, 0x80000000u, 0x8000F000u, 0xFFFFFFF0u};
        for (uint32_t isn : isns) {
            SCOPED_TRACE(isn);
            Harness h;
            std::optional<Result<core::net::ConnPtr>> result;
            std::optional<Peer> p = co_await StartDial(h, result);
            if (!p) co_return;
            Peer s = *p;
            s.seq = isn;
            h.stack->Input(s.Tcp(wire::kSyn | wire::kAck, {}, Peer::SynOptions(1460, 7)));
            s.seq += 1;
            (void)h.Take();
            co_await core::runtime::Sleep(1ms);
            EXPECT_TRUE(result.has_value() && result->Ok());
            if (!result || !result->Ok()) co_return;
            auto c = result->Value();
            s.Send(*h.stack, "first");
            s.Send(*h.stack, "second");
            // Taken at once (a connection refusing it would leave nothing to read).
            std::string got(64, '\0');
            core::net::IoResult r = c->TryRead({reinterpret_cast<uint8_t*>(got.data()), got.size()});
            got.resize(r.n);
            EXPECT_EQ(got, "firstsecond");
            h.stack->Flush();
            auto acks = h.Take();
            EXPECT_FALSE(acks.empty());
            if (!acks.empty()) {
                EXPECT_EQ(acks.back().tcp.ack, s.seq);
            }
        }
    });
}

}  // namespace
}  // namespace platform::netstack
