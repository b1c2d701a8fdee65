#include "core/engine/transport/mkcp/mkcp.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <random>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/mkcp/conn.h"
#include "tests/support/echo.h"
#include "tests/support/lossy_packet_conn.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::mkcp {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) { return tests::support::PatternBytes(n, seed); }

TEST(MkcpAuth, SimpleAuthenticatorVectors) {
    auto auth = NewSimpleAuthenticator();
    struct Case {
        std::string plain;
        std::vector<uint8_t> sealed;
    };
    for (const Case& c : {Case{"", Bytes({0x11, 0x76, 0x97, 0xCD, 0x11, 0x76})},
                          Case{"abc", Bytes({0x88, 0x40, 0x88, 0x3C, 0x88, 0x43, 0xE9, 0x5E, 0xEB})}}) {
        std::vector<uint8_t> out(c.plain.size() + 6);
        auth->Seal({}, std::span(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size()), out.data());
        EXPECT_EQ(out, c.sealed) << c.plain;
        Result<std::span<uint8_t>> back = auth->Open({}, out);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
    std::vector<uint8_t> five(5, 0), cut = Bytes({0x88, 0x40, 0x88, 0x3C, 0x88, 0x43, 0xE9, 0x5E});
    EXPECT_TRUE(errors::Is(auth->Open({}, five).Err(), ErrInvalidAuth));
    EXPECT_EQ(auth->Open({}, cut).Err().Message(), "mkcp: invalid auth");
}

TEST(MkcpAuth, SeedSealsWithFreshNonces) {
    std::vector<uint8_t> seg(16, 7);
    auto seal = [&](const Config& c, size_t headerSize) {
        Result<AuthenticatorPtr> a = Security(c);
        EXPECT_TRUE(a);
        std::vector<uint8_t> nonce((*a)->NonceSize());
        crypto::RandomBytes(nonce);
        std::vector<uint8_t> out(nonce);
        out.resize(nonce.size() + seg.size() + (*a)->Overhead());
        (*a)->Seal(nonce, seg, out.data() + nonce.size());
        PacketReader r(*a, headerSize);
        std::vector<uint8_t> copy = out;
        EXPECT_TRUE(r.Open(copy));
        return out;
    };
    {
        EXPECT_EQ(seal(Config{}, 0), seal(Config{}, 0));
        std::vector<uint8_t> a = seal(Config{.Seed = "s"}, 0), b = seal(Config{.Seed = "s"}, 0);
        EXPECT_EQ(a.size(), 12 + 16 + 16u);
        EXPECT_NE(a, b);
        // Another seed does not open it.
        PacketReader other(*Security(Config{.Seed = "t"}), 0);
        EXPECT_FALSE(other.Open(a));
    }
}

TEST(MkcpHeader, NamesSizesAndDtlsCounters) {
    struct Case {
        const char* name;
        size_t size;
    };
    for (Case c : {Case{"srtp", 4}, Case{"SRTP", 4}, Case{"utp", 4}, Case{"wechat-video", 13}, Case{"wechat", 13},
                   Case{"DTLS", 13}, Case{"wireguard", 4}, Case{"none", 0}, Case{"", 0}, Case{"other", 0}}) {
        EXPECT_EQ(NewPacketHeader(c.name)->Size(), c.size) << c.name;
    }
    auto dtls = NewPacketHeader("dtls");
    for (uint32_t i = 0; i < 6; ++i) {
        uint8_t h[13];
        dtls->Serialize(h);
        EXPECT_EQ(h[0], 0x17);
        EXPECT_EQ(uint32_t(h[7] << 24 | h[8] << 16 | h[9] << 8 | h[10]), i);
        const uint16_t want[] = {17, 34, 51, 68, 85, 52};
        EXPECT_EQ(uint16_t(h[11] << 8 | h[12]), want[i]);
    }
    uint8_t a[4], b[4];
    auto srtp = NewPacketHeader("srtp");
    srtp->Serialize(a);
    srtp->Serialize(b);
    EXPECT_EQ(a[0], 0xB5);
    EXPECT_EQ(uint16_t(b[2] << 8 | b[3]), uint16_t((a[2] << 8 | a[3]) + 1));
}

TEST(MkcpSegment, ReaderTakesWholeSegmentsOnly) {
    uint8_t buf[64];
    Segment s;
    // An acknowledgement announcing 3 numbers with only 20 bytes is not parsed.
    uint32_t nums[3] = {1, 2, 3};
    WriteAck(buf, 5, 0, 100, 4, 9, nums);
    EXPECT_FALSE(ReadSegment(std::span(buf, 20), s));
    ASSERT_EQ(ReadSegment(std::span(buf, 29), s), 29u);
    EXPECT_EQ(s.Number(2), 3u);
    // Command 7 with 16 bytes is a command-only segment keeping its command.
    WriteCmdOnly(buf, 5, 7, 1, 10, 11, 12);
    ASSERT_EQ(ReadSegment(std::span(buf, 16), s), 16u);
    EXPECT_EQ(s.cmd, 7);
    EXPECT_EQ(s.peerRTO, 12u);
    EXPECT_FALSE(ReadSegment(std::span(buf, 15), s));
    const uint8_t payload[3] = {1, 2, 3};
    EXPECT_EQ(WriteData(buf, {5, 0, 1, 2, 3}, payload), 21u);
    EXPECT_FALSE(ReadSegment(std::span(buf, 20), s));
    ASSERT_EQ(ReadSegment(std::span(buf, 21), s), 21u);
    EXPECT_EQ(s.payload.size(), 3u);
    EXPECT_EQ(s.ByteSize(), 21u);
}

TEST(MkcpConfig, DerivedWindowsAndRefusals) {
    Config c;
    EXPECT_EQ(c.SendingWindow(), 194u);
    EXPECT_EQ(c.ReceivingWindow(), 776u);
    EXPECT_EQ(c.WriterLimit(), 1553u);
    EXPECT_FALSE(c.Validate());
    EXPECT_TRUE(Config{.TTI = 1001}.Validate());
    EXPECT_TRUE(Config{.UplinkCapacity = 4096}.Validate());
}

// ---- sessions against a raw socket that plays the peer

struct RawPeer {
    net::PacketConnPtr sock;
    net::AddrPtr addr;
};

Task<std::vector<std::vector<uint8_t>>> ReadPackets(net::PacketConn& sock, size_t count) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> b(65536);
    while (out.size() < count) {
        net::ReadFromResult r = co_await sock.ReadFrom(b);
        if (r.err) break;
        out.emplace_back(b.begin(), b.begin() + long(r.n));
    }
    co_return out;
}

// The data segments of a packet stream, in order.
std::vector<std::pair<uint32_t, size_t>> DataSegments(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<std::pair<uint32_t, size_t>> out;
    PacketReader reader(NewSimpleAuthenticator(), 0);
    for (auto p : packets) {
        reader.Read(p, [&](const Segment& s) {
            if (s.cmd == CommandData) out.emplace_back(s.number, s.payload.size());
        });
    }
    return out;
}

TEST(MkcpSession, WriteCutsIntoMssSegmentsAndConvsFollowEachOther) {
    RunSync([]() -> Task<void> {
        auto peer = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(peer);
        const std::string to = (*peer)->LocalAddr()->String();
        auto u1 = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", to);
        auto u2 = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", to);
        Result<net::ConnPtr> a = Dial(nullptr, *u1, Config{});
        Result<net::ConnPtr> b = Dial(nullptr, *u2, Config{});
        EXPECT_TRUE(a && b);
        std::vector<uint8_t> data = Pattern(5000, 1);
        EXPECT_EQ((co_await (*a)->Write(data)).n, 5000u);
        auto packets = co_await ReadPackets(**peer, 4);
        auto segs = DataSegments(packets);
        EXPECT_EQ(segs.size(), 4u);
        const size_t sizes[] = {1326, 1326, 1326, 1022};
        for (uint32_t i = 0; i < 4 && i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].first, i);
            EXPECT_EQ(segs[i].second, sizes[i]);
        }
        (void)co_await (*b)->Write(std::span(data).first(1));
        auto more = co_await ReadPackets(**peer, 1);
        PacketReader reader(NewSimpleAuthenticator(), 0);
        uint16_t convA = 0, convB = 0;
        reader.Read(packets[0], [&](const Segment& s) { convA = s.conv; });
        reader.Read(more[0], [&](const Segment& s) { convB = s.conv; });
        EXPECT_EQ(uint16_t(convA + 1), convB);
        EXPECT_FALSE((*a)->Close());
        EXPECT_TRUE(errors::Is((*a)->Close(), net::ErrClosed));
        (void)(*b)->Close();
    });
}

// Sends one sealed packet of segments to addr.
Task<void> SendSegments(net::PacketConn& sock, const net::AddrPtr& addr, std::vector<uint8_t> segs) {
    std::vector<uint8_t> out(segs.size() + 6);
    NewSimpleAuthenticator()->Seal({}, segs, out.data());
    (void)co_await sock.WriteTo(out, addr);
}

// Close sends what is queued with the closing option, and once the peer has it, cmdTerminate.
TEST(MkcpSession, CloseDrainsThenTerminates) {
    RunSync([]() -> Task<void> {
        auto peer = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp",
                                                      (*peer)->LocalAddr()->String());
        Result<net::ConnPtr> c = Dial(nullptr, *udp, Config{});
        EXPECT_TRUE(c);
        EXPECT_FALSE((*c)->Close());
        // A closed session takes no more bytes.
        EXPECT_TRUE(errors::Is((co_await (*c)->Write(std::vector<uint8_t>(3, 1))).err, errors::ErrClosedPipe));
        // Nothing is queued, so the session goes straight to cmdTerminate.
        PacketReader reader(NewSimpleAuthenticator(), 0);
        net::AddrPtr from;
        bool terminated = false;
        uint16_t conv = 0;
        std::vector<uint8_t> b(2048);
        while (!terminated) {
            net::ReadFromResult r = co_await (*peer)->ReadFrom(b);
            if (r.err) break;
            from = r.addr;
            reader.Read(std::span(b).first(r.n), [&](const Segment& s) {
                terminated |= s.cmd == CommandTerminate;
                conv = s.conv;
            });
        }
        EXPECT_TRUE(terminated);
        // The peer's own cmdTerminate ends the session: reads see the end of the stream.
        uint8_t seg[16];
        WriteCmdOnly(seg, conv, CommandTerminate, 0, 0, 0, 0);
        co_await SendSegments(**peer, from, std::vector<uint8_t>(seg, seg + 16));
        std::vector<uint8_t> rd(16);
        EXPECT_TRUE(errors::Is((co_await (*c)->Read(rd)).err, errors::ErrEOF));
        EXPECT_TRUE(errors::Is((*c)->Close(), net::ErrClosed));
        (void)(*peer)->Close();
    });
}

TEST(MkcpSession, RoundTripEstimates) {
    RunSync([]() -> Task<void> {
        auto sock = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        auto mk = [&]() -> std::shared_ptr<detail::Conn> {
            auto w = std::make_unique<detail::PacketWriter>(NewSimpleAuthenticator(), NewPacketHeader(""),
                                                            kcp::DatagramSender::New(*sock, false), netip::AddrPort());
            return std::make_shared<detail::Conn>(Config{}, std::move(w), nullptr, nullptr, nullptr, 1);
        };
        auto c = mk();
        c->UpdateRTT(200);
        EXPECT_EQ(c->Srtt(), 200u);
        EXPECT_EQ(c->RttVariation(), 100u);
        EXPECT_EQ(c->Rto(), 750u);
        auto d = mk();
        d->UpdateRTT(8);
        EXPECT_EQ(d->Srtt(), 8u);
        EXPECT_EQ(d->RttVariation(), 4u);
        EXPECT_EQ(d->Rto(), 15u);
        EXPECT_EQ(d->Mss(), 1326u);
        (void)(*sock)->Close();
        co_return;
    });
}

TEST(MkcpListener, WindowEdgeAndTerminateOnlyPackets) {
    RunSync([]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        Result<net::ListenerPtr> l = Listen(nullptr, *pc, Config{});
        EXPECT_TRUE(l);
        net::AddrPtr server = (*l)->Addr();
        auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        uint8_t b[64];
        // A first packet of only cmdTerminate makes no session: conv 9 never shows up.
        WriteCmdOnly(b, 9, CommandTerminate, 0, 0, 0, 0);
        co_await SendSegments(**raw, server, std::vector<uint8_t>(b, b + 16));
        // Numbers 776 then 775 (recvNext 0): only 775 is inside the window.
        std::vector<uint8_t> p;
        uint8_t one = 'x';
        size_t n = WriteData(b, {7, 0, 0, 776, 0}, std::span(&one, 1));
        p.assign(b, b + n);
        co_await SendSegments(**raw, server, p);
        n = WriteData(b, {7, 0, 0, 775, 0}, std::span(&one, 1));
        p.assign(b, b + n);
        co_await SendSegments(**raw, server, p);
        Result<net::ConnPtr> c = co_await (*l)->Accept();
        EXPECT_TRUE(c);
        auto* conn = dynamic_cast<detail::Conn*>(c->get());
        EXPECT_EQ(conn->Conversation(), 7);
        bool sawAck = false;
        while (!sawAck) {
            auto packets = co_await ReadPackets(**raw, 1);
            if (packets.empty()) break;
            PacketReader reader(NewSimpleAuthenticator(), 0);
            reader.Read(packets[0], [&](const Segment& s) {
                if (s.cmd != CommandACK || s.count == 0) return;
                sawAck = true;
                EXPECT_EQ(s.count, 1);
                EXPECT_EQ(s.Number(0), 775u);
                EXPECT_EQ(s.receivingWindow, 776u);
            });
        }
        EXPECT_TRUE(sawAck);
        (void)(*l)->Close();
        EXPECT_TRUE(errors::Is((co_await (*l)->Accept()).Err(), net::ErrClosed));
        (void)(*raw)->Close();
    });
}

// ---- v2ray as the peer

Task<void> Echo(net::ConnPtr c) { return tests::support::EchoUntilEnd(std::move(c)); }

Task<void> ServeEcho(net::ListenerPtr l) {
    for (;;) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) break;
        runtime::Spawn(Echo(*c));
    }
}

Task<void> WriteAll(net::ConnPtr c, const std::vector<uint8_t>* data) { (void)co_await c->Write(*data); }

Task<bool> EchoesBack(net::ConnPtr c, const std::vector<uint8_t>& data) {
    runtime::Spawn(WriteAll(c, &data));
    std::vector<uint8_t> got(data.size());
    net::IoResult r = co_await net::ReadFull(*c, got);
    co_return !r.err && got == data;
}

// ---- time-outs and peers that misbehave

// The packets a raw peer reads until pred has seen what it waits for; a generous read deadline
// keeps a broken session from hanging the test (no result depends on it).
Task<bool> ReadUntil(net::PacketConn& sock, const std::function<bool(const Segment&, const net::AddrPtr&)>& pred) {
    (void)sock.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    PacketReader reader(NewSimpleAuthenticator(), 0);
    std::vector<uint8_t> b(2048);
    for (;;) {
        net::ReadFromResult r = co_await sock.ReadFrom(b);
        if (r.err) co_return false;
        bool done = false;
        reader.Read(std::span(b).first(r.n), [&](const Segment& s) { done = done || pred(s, r.addr); });
        if (done) co_return true;
    }
}

// A session dialled to a raw socket that plays the peer.
Task<std::pair<net::PacketConnPtr, Result<net::ConnPtr>>> DialRawPeer() {
    net::PacketConnPtr peer = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    auto udp =
        co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", peer->LocalAddr()->String());
    if (!udp) co_return std::pair{peer, Result<net::ConnPtr>(udp.Err())};
    co_return std::pair{peer, Dial(nullptr, *udp, Config{})};
}

// 30 s without a packet from the peer end the session: reads see the end of the stream and
// cmdTerminate goes out. The session clock is moved instead of waited for.
TEST(MkcpSession, SilenceEndsTheSession) {
    RunSync([]() -> Task<void> {
        auto [peer, c] = co_await DialRawPeer();
        EXPECT_TRUE(c);
        if (!c) co_return;
        dynamic_cast<detail::Conn*>(c->get())->AdvanceClockForTests(std::chrono::seconds(30));
        std::vector<uint8_t> rd(16);
        EXPECT_TRUE(errors::Is((co_await (*c)->Read(rd)).err, errors::ErrEOF));
        EXPECT_TRUE(co_await ReadUntil(*peer, [](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandTerminate;
        }));
        (void)(*c)->Close();
        (void)peer->Close();
    });
}

// The conversation and the session's address, once data segment 0 reaches the peer.
Task<std::pair<uint16_t, net::AddrPtr>> FirstSegment(net::PacketConn& peer) {
    std::pair<uint16_t, net::AddrPtr> out;
    EXPECT_TRUE(co_await ReadUntil(peer, [&](const Segment& s, const net::AddrPtr& a) {
        out = {s.conv, a};
        return s.cmd == CommandData && s.number == 0;
    }));
    co_return out;
}

// Sends the peer's acknowledgement of numbers, everything before receivingNext, to the session.
Task<void> SendAck(net::PacketConn& sock, const net::AddrPtr& to, uint16_t conv, uint32_t receivingNext,
                   std::vector<uint32_t> numbers) {
    std::vector<uint8_t> b(17 + 4 * numbers.size());
    size_t n = WriteAck(b.data(), conv, 0, receivingNext + 1000, receivingNext, 0, numbers);
    co_await SendSegments(sock, to, std::vector<uint8_t>(b.begin(), b.begin() + long(n)));
}

// The sender keeps to the peer's window: with nothing acknowledged, the 32 segments a new peer is
// taken to have room for go out, and the rest only once an acknowledgement opens the window.
TEST(MkcpSession, SendsNoMoreThanTheWindowHolds) {
    RunSync([]() -> Task<void> {
        auto [peer, c] = co_await DialRawPeer();
        EXPECT_TRUE(c);
        if (!c) co_return;
        const auto* conn = dynamic_cast<detail::Conn*>(c->get());
        constexpr uint32_t kSegments = 100;
        EXPECT_EQ((co_await (*c)->Write(Pattern(kSegments * conn->Mss(), 4))).n, kSegments * conn->Mss());
        uint16_t conv = 0;
        net::AddrPtr from;
        uint32_t highest = 0;
        int zeros = 0;
        // Until segment 0 goes out again, its time-out passed without an acknowledgement.
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr& a) {
            if (s.cmd != CommandData) return false;
            conv = s.conv;
            from = a;
            highest = std::max(highest, s.number);
            return s.number == 0 && ++zeros == 2;
        }));
        EXPECT_EQ(highest, 31u);
        const std::vector<uint32_t> none;
        co_await SendAck(*peer, from, conv, 32, none);
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandData && s.number == kSegments - 1;
        }));
        (void)(*c)->Close();
        (void)peer->Close();
    });
}

// A closed session owes its peer what it queued: while the peer acknowledges, the closing limit
// (15 s) counts from the last acknowledgement, not from the close, and the rest still goes out; a
// peer silent that long ends the session with cmdTerminate. The session clock is moved.
TEST(MkcpSession, ClosingGoesOnWhileThePeerAcknowledges) {
    RunSync([]() -> Task<void> {
        auto [peer, c] = co_await DialRawPeer();
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto* conn = dynamic_cast<detail::Conn*>(c->get());
        EXPECT_EQ((co_await (*c)->Write(Pattern(2 * conn->Mss(), 5))).n, 2 * conn->Mss());
        EXPECT_FALSE((*c)->Close());
        auto [conv, from] = co_await FirstSegment(*peer);
        // 10 s after the close segment 0 is acknowledged; segment 1 then tells that it was taken in.
        conn->AdvanceClockForTests(std::chrono::seconds(10));
        const std::vector<uint32_t> first = {0};
        co_await SendAck(*peer, from, conv, 1, first);
        EXPECT_TRUE(co_await ReadUntil(*peer, [](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandData && s.number == 1 && s.sendingNext == 1;
        }));
        // 20 s after the close (10 s after the acknowledgement) segment 1 still goes out.
        conn->AdvanceClockForTests(std::chrono::seconds(10));
        bool terminated = false;
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr&) {
            terminated = terminated || s.cmd == CommandTerminate;
            return terminated || (s.cmd == CommandData && s.number == 1 && s.timestamp >= 20000);
        }));
        EXPECT_FALSE(terminated);
        // Silent for more than 15 s since, the peer is taken to be gone.
        conn->AdvanceClockForTests(std::chrono::seconds(6));
        EXPECT_TRUE(co_await ReadUntil(*peer, [](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandTerminate;
        }));
        (void)peer->Close();
    });
}

// A peer that never answers cmdTerminate does not hold the session: the terminating state lasts
// 8 s and then the session ends by itself. The session clock is moved.
TEST(MkcpSession, TerminatingEndsWithoutThePeersAnswer) {
    RunSync([]() -> Task<void> {
        auto [peer, c] = co_await DialRawPeer();
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto* conn = dynamic_cast<detail::Conn*>(c->get());
        EXPECT_FALSE((*c)->Close());
        const auto terminate = [](const Segment& s, const net::AddrPtr&) { return s.cmd == CommandTerminate; };
        EXPECT_TRUE(co_await ReadUntil(*peer, terminate));
        conn->AdvanceClockForTests(std::chrono::seconds(7));
        EXPECT_TRUE(co_await ReadUntil(*peer, terminate));
        EXPECT_TRUE(co_await ReadUntil(*peer, terminate));
        EXPECT_EQ(conn->CurrentState(), detail::State::Terminating);
        conn->AdvanceClockForTests(std::chrono::seconds(2));
        // The flush that passes the limit ends the session before its last cmdTerminate is read.
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment&, const net::AddrPtr&) {
            return conn->CurrentState() == detail::State::Terminated;
        }));
        EXPECT_EQ(conn->CurrentState(), detail::State::Terminated);
        (void)peer->Close();
    });
}

// Acknowledgements that lie (a count past the segment's end, a receivingNext for data never sent)
// change nothing: the data goes out again until truly acknowledged. A duplicated data segment is
// delivered once.
TEST(MkcpSession, LyingAcknowledgementsAndDuplicates) {
    RunSync([]() -> Task<void> {
        auto [peer, c] = co_await DialRawPeer();
        EXPECT_TRUE(c);
        if (!c) co_return;
        EXPECT_EQ((co_await (*c)->Write(Pattern(10, 3))).n, 10u);
        auto [conv, from] = co_await FirstSegment(*peer);
        uint8_t b[64];
        const uint32_t zero = 0;
        // A count of 200 numbers with one behind it, then a receivingNext far past what was sent.
        size_t n = WriteAck(b, conv, 0, 1000, 0, 0, std::span(&zero, 1));
        b[16] = 200;
        co_await SendSegments(*peer, from, std::vector<uint8_t>(b, b + n));
        n = WriteAck(b, conv, 0, 1000, 1000, 0, {});
        co_await SendSegments(*peer, from, std::vector<uint8_t>(b, b + n));
        // The peer's own data, segment 0 twice and then segment 1: once read, the lies before it
        // have been taken in too.
        for (auto [number, text] : {std::pair{0u, "hello"}, std::pair{0u, "hello"}, std::pair{1u, "!"}}) {
            n = WriteData(b, {conv, 0, 0, number, 0},
                          std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text)));
            co_await SendSegments(*peer, from, std::vector<uint8_t>(b, b + n));
        }
        std::vector<uint8_t> got(6);
        EXPECT_FALSE((co_await net::ReadFull(**c, got)).err);
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello!");
        // Five seconds on, segment 0 is still unacknowledged and goes out again.
        dynamic_cast<detail::Conn*>(c->get())->AdvanceClockForTests(std::chrono::seconds(5));
        EXPECT_TRUE(co_await ReadUntil(*peer, [](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandData && s.number == 0 && s.timestamp >= 5000 && s.payload.size() == 10;
        }));
        (void)(*c)->Close();
        (void)peer->Close();
    });
}

// When the data segment numbered n left, as the peer reads it.
Task<uint32_t> SentAt(net::PacketConn& peer, uint32_t n) {
    uint32_t ts = 0;
    EXPECT_TRUE(co_await ReadUntil(peer, [&](const Segment& s, const net::AddrPtr&) {
        if (s.cmd == CommandData && s.number == n) ts = s.timestamp;
        return s.cmd == CommandData && s.number == n;
    }));
    co_return ts;
}

Task<void> SendAckAt(net::PacketConn& peer, const net::AddrPtr& to, uint16_t conv, uint32_t receivingNext,
                     uint32_t timestamp, std::vector<uint32_t> numbers) {
    std::vector<uint8_t> a(17 + 4 * numbers.size());
    WriteAck(a.data(), conv, 0, receivingNext + 1000, receivingNext, timestamp, numbers);
    co_await SendSegments(peer, to, a);
}

// A listener and its session opened by a ping from a bare socket, the test's peer.
struct BarePeerSession {
    net::ListenerPtr listener;
    net::AddrPtr server;
    net::PacketConnPtr peer;
    net::ConnPtr conn;
};

Task<std::optional<BarePeerSession>> AcceptBarePeer(uint16_t conv) {
    auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    Result<net::ListenerPtr> l = Listen(nullptr, *pc, Config{});
    EXPECT_TRUE(l);
    if (!l) co_return std::nullopt;
    BarePeerSession b{*l, (*l)->Addr(), *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0")), nullptr};
    std::vector<uint8_t> ping(16);
    WriteCmdOnly(ping.data(), conv, CommandPing, 0, 0, 0, 0);
    co_await SendSegments(*b.peer, b.server, ping);
    Result<net::ConnPtr> c = co_await b.listener->Accept();
    EXPECT_TRUE(c);
    if (!c) co_return std::nullopt;
    b.conn = *c;
    co_return b;
}

// A peer whose acknowledgement names a number newly received together with an older entry of its
// list still due: the packet's timestamp is the older one's. The listener's session must not take
// the seconds since then for its round trip: its time-out would grow to seconds (and the peer's,
// which follows ours), so that one lost segment stalls the session that long.
TEST(MkcpListener, StaleAcknowledgementTimestampIsNoRoundTrip) {
    RunSync([]() -> Task<void> {
        constexpr uint16_t kConv = 21;
        std::optional<BarePeerSession> b = co_await AcceptBarePeer(kConv);
        if (!b) co_return;
        auto& [l, server, peer, c] = *b;
        auto* conn = dynamic_cast<detail::Conn*>(c.get());
        const uint8_t one = 'x';
        const std::vector<uint32_t> first(1, 0), stale{0, 2}, last(1, 1);
        EXPECT_EQ((co_await c->Write(std::span(&one, 1))).n, 1u);
        const uint32_t t0 = co_await SentAt(*peer, 0);
        // A round trip of 200 ms, for a time-out well clear of zero.
        conn->AdvanceClockForTests(std::chrono::milliseconds(200));
        co_await SendAckAt(*peer, server, kConv, 1, t0, first);
        // Taken in before the clock moves (the window empty, a ping tells), or it would be 10 s.
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr&) {
            return s.cmd == CommandPing && s.sendingNext == 1;
        }));
        conn->AdvanceClockForTests(std::chrono::seconds(10));
        EXPECT_EQ((co_await c->Write(std::span(&one, 1))).n, 1u);
        EXPECT_EQ((co_await c->Write(std::span(&one, 1))).n, 1u);
        const uint32_t t2 = co_await SentAt(*peer, 2);
        EXPECT_GE(t2 - t0, 10000u);
        // Segment 1 lost on the way: 2 comes in beside the repeated entry for 0, with 0's time.
        co_await SendAckAt(*peer, server, kConv, 1, t0, stale);
        co_await SendAckAt(*peer, server, kConv, 3, t2, last);
        // The window empty, a ping tells the peer; it carries the session's time-out.
        uint32_t rto = 0;
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr&) {
            if (s.cmd == CommandPing && s.sendingNext == 3) rto = s.peerRTO;
            return s.cmd == CommandPing && s.sendingNext == 3;
        }));
        // Taken from 0's time, the 10 s would make it the most there is, 12.5 s. From the two
        // true samples it is about four times the first (200 ms and what the machine's delays add
        // to it), and the last one's own delay barely moves it.
        EXPECT_GT(rto, 0u);
        EXPECT_LT(rto, 10000u);
        (void)c->Close();
        (void)l->Close();
        (void)peer->Close();
    });
}

// A round trip longer than the time-out: the segment goes again before the acknowledgement of its
// first copy comes back, which echoes that copy's time. Refused as a sample, the time-out would stay
// below the round trip for good and every segment would go out again each time-out.
TEST(MkcpListener, AcknowledgedEarlierCopyIsRoundTrip) {
    RunSync([]() -> Task<void> {
        constexpr uint16_t kConv = 22;
        std::optional<BarePeerSession> b = co_await AcceptBarePeer(kConv);
        if (!b) co_return;
        auto& [l, server, peer, c] = *b;
        auto* conn = dynamic_cast<detail::Conn*>(c.get());
        const uint8_t one = 'x';
        EXPECT_EQ((co_await c->Write(std::span(&one, 1))).n, 1u);
        const uint32_t t0 = co_await SentAt(*peer, 0);
        conn->AdvanceClockForTests(std::chrono::milliseconds(600));
        const uint32_t t1 = co_await SentAt(*peer, 0);
        EXPECT_GE(t1 - t0, 600u);
        co_await SendAckAt(*peer, server, kConv, 1, t0, std::vector<uint32_t>(1, 0));
        uint32_t rto = 0;
        EXPECT_TRUE(co_await ReadUntil(*peer, [&](const Segment& s, const net::AddrPtr&) {
            if (s.cmd == CommandPing && s.sendingNext == 1) rto = s.peerRTO;
            return s.cmd == CommandPing && s.sendingNext == 1;
        }));
        EXPECT_GE(rto, 600u);
        (void)c->Close();
        (void)l->Close();
        (void)peer->Close();
    });
}

// A listener with one session accepted that echoes, and the dialling end of that session.
Task<std::pair<Result<net::ListenerPtr>, Result<net::ConnPtr>>> ListenWithEchoSession(const Config& cfg) {
    using Out = std::pair<Result<net::ListenerPtr>, Result<net::ConnPtr>>;
    auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    Result<net::ListenerPtr> l = Listen(nullptr, *pc, cfg);
    EXPECT_TRUE(l);
    if (!l) co_return Out{l, l.Err()};
    auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", (*l)->Addr()->String());
    Result<net::ConnPtr> c = Dial(nullptr, *udp, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return Out{l, c};
    const std::vector<uint8_t> first = Pattern(100, 1);
    runtime::Spawn(WriteAll(*c, &first));
    Result<net::ConnPtr> established = co_await (*l)->Accept();
    EXPECT_TRUE(established);
    if (!established) co_return Out{l, established};
    runtime::Spawn(Echo(*established));
    std::vector<uint8_t> back(first.size());
    EXPECT_FALSE((co_await net::ReadFull(**c, back)).err);
    co_return Out{l, c};
}

// A flood of newcomers (one address, many conversations) is held to what one address may open,
// and a session already accepted keeps flowing through it.
TEST(MkcpListener, FloodOfNewPairsStaysBounded) {
    RunSync([]() -> Task<void> {
        const Config cfg;
        auto [l, c] = co_await ListenWithEchoSession(cfg);
        if (!l || !c) co_return;

        auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.2:0"));
        auto other = net::ListenUDP(*netip::ParseAddrPort("127.0.0.3:0"));
        uint8_t b[64];
        const uint8_t one = 'x';
        constexpr uint16_t kFlood = 1500, kFirstFlooded = 20000, kMarker = 7;
        for (uint16_t i = 0; i < kFlood; ++i) {
            size_t n = WriteData(b, {uint16_t(kFirstFlooded + i), 0, 0, 0, 0}, std::span(&one, 1));
            co_await SendSegments(**raw, (*l)->Addr(), std::vector<uint8_t>(b, b + n));
            // Paced so that the listener reads them rather than the socket dropping them.
            if (i % 50 == 49) co_await runtime::Sleep(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(co_await EchoesBack(*c, Pattern(100000, 2)));
        // The marker comes from another address, which the flood has not used up.
        size_t n = WriteData(b, {kMarker, 0, 0, 0, 0}, std::span(&one, 1));
        co_await SendSegments(**other, (*l)->Addr(), std::vector<uint8_t>(b, b + n));
        size_t before = 0;
        for (;;) {
            Result<net::ConnPtr> a = co_await (*l)->Accept();
            EXPECT_TRUE(a);
            if (!a) break;
            const uint16_t conv = dynamic_cast<detail::Conn*>(a->get())->Conversation();
            (void)(*a)->Close();
            if (conv == kMarker) break;
            ++before;
        }
        EXPECT_LE(before, 256u);
        (void)(*c)->Close();
        (void)(*l)->Close();
        (void)(*raw)->Close();
        (void)(*other)->Close();
    });
}

// The server above holds every session it accepts while it waits for the peer to prove itself.
// One address opens more sessions than the listener's whole table holds and never proves
// anything; it gets a few, and a user from another address still opens sessions and is answered.
TEST(MkcpListener, UnansweredFloodFromOneAddressLeavesRoomForOthers) {
    RunSync([]() -> Task<void> {
        const Config cfg;
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        Result<net::ListenerPtr> l = Listen(nullptr, *pc, cfg);
        EXPECT_TRUE(l);
        if (!l) co_return;
        struct Held {
            std::vector<net::ConnPtr> flood;
        };
        auto held = std::make_shared<Held>();
        runtime::Spawn([](net::ListenerPtr l, std::shared_ptr<Held> held) -> Task<void> {
            for (;;) {
                Result<net::ConnPtr> a = co_await l->Accept();
                if (!a) co_return;
                if ((*a)->RemoteAddr()->AddrPort()->Address() == *netip::ParseAddr("127.0.0.2"))
                    held->flood.push_back(*a);
                else
                    runtime::Spawn(Echo(*a));
            }
        }(*l, held));
        auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.2:0"));
        uint8_t b[64];
        const uint8_t one = 'x';
        constexpr int kFlood = 17000;
        for (int i = 0; i < kFlood; ++i) {
            size_t n = WriteData(b, {uint16_t(1000 + i), 0, 0, 0, 0}, std::span(&one, 1));
            co_await SendSegments(**raw, (*l)->Addr(), std::vector<uint8_t>(b, b + n));
            if (i % 20 == 19) co_await runtime::Sleep(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < 3; ++i) {
            auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp",
                                                          (*l)->Addr()->String());
            Result<net::ConnPtr> c = Dial(nullptr, *udp, cfg);
            EXPECT_TRUE(c);
            if (!c) break;
            // A dropped session would wait for ever.
            (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
            EXPECT_TRUE(co_await EchoesBack(*c, Pattern(20000, uint8_t(i)))) << "session " << i;
            (void)(*c)->Close();
        }
        EXPECT_EQ(held->flood.size(), 256u);
        for (net::ConnPtr& c : held->flood) (void)c->Close();
        (void)(*l)->Close();
        (void)(*raw)->Close();
    });
}

// The first packet carrying data that a session dialled with c sends, and the session's conversation.
Task<std::pair<std::vector<uint8_t>, uint16_t>> CapturedPacket(const Config& c,
                                                               std::vector<net::ConnPtr>& keep) {
    auto cap = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp",
                                                  (*cap)->LocalAddr()->String());
    Result<net::ConnPtr> s = Dial(nullptr, *udp, c);
    EXPECT_TRUE(s);
    if (!s) co_return std::pair<std::vector<uint8_t>, uint16_t>{};
    keep.push_back(*s);
    (void)co_await (*s)->Write(Pattern(10, 3));
    PacketReader reader(*Security(c), NewPacketHeader(c.Header)->Size());
    std::vector<uint8_t> b(2048);
    for (;;) {
        net::ReadFromResult r = co_await (*cap)->ReadFrom(b);
        if (r.err) break;
        std::vector<uint8_t> packet(b.begin(), b.begin() + long(r.n)), copy = packet;
        bool data = false;
        reader.Read(copy, [&](const Segment& seg) { data = data || seg.cmd == CommandData; });
        if (data) co_return std::pair{packet, dynamic_cast<detail::Conn*>(s->get())->Conversation()};
    }
    co_return std::pair<std::vector<uint8_t>, uint16_t>{};
}

struct BadInput {
    std::string name;
    std::vector<std::vector<uint8_t>> datagrams;
};

// What is not a packet of the listener's own (noise, cut packets, another seed, another disguise)
// gets no reply and makes no session, and a session already accepted keeps flowing.
TEST(MkcpListener, DropsWhatItCannotOpen) {
    RunSync([]() -> Task<void> {
        const Config cfg{.Seed = "s", .Header = "wechat-video"};
        auto [l, c] = co_await ListenWithEchoSession(cfg);
        if (!l || !c) co_return;

        std::vector<net::ConnPtr> keep;
        const auto captured = co_await CapturedPacket(cfg, keep);
        const std::vector<uint8_t>& good = captured.first;
        const uint16_t goodConv = captured.second;
        EXPECT_FALSE(good.empty());
        const std::vector<uint8_t> noise = Pattern(1400, 9);
        const auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + long(n)); };
        std::vector<BadInput> rows;
        rows.push_back(BadInput{std::string("garbage"), {}});
        for (long n : {0, 1, 13, 20, 40, 100, 1400})
            rows.back().datagrams.emplace_back(noise.begin(), noise.begin() + n);
        rows.push_back(BadInput{std::string("truncated"),
                                {cut(13), cut(13 + 12), cut(13 + 12 + 16), cut(good.size() - 1)}});
        // A disguise is only its size on the way in: another of the same size (dtls) would be read.
        // Named: a temporary inside an awaited expression is destroyed twice by this compiler.
        const Config others[] = {{.Seed = "t", .Header = "wechat-video"},
                                 {.Header = "wechat-video"},
                                 {.Seed = "s", .Header = "srtp"},
                                 {.Seed = "s"}};
        const char* otherNames[] = {"wrong seed", "no seed", "wrong header", "no header"};
        for (size_t k = 0; k < std::size(others); ++k) {
            auto other = co_await CapturedPacket(others[k], keep);
            BadInput row;
            row.name = otherNames[k];
            row.datagrams.push_back(std::move(other.first));
            rows.push_back(std::move(row));
        }
        std::vector<uint8_t> b(2048);
        for (uint32_t i = 0; i < rows.size(); ++i) {
            auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
            for (const auto& d : rows[i].datagrams) (void)co_await (*raw)->WriteTo(d, (*l)->Addr());
            EXPECT_TRUE(co_await EchoesBack(*c, Pattern(30000, 10 + i))) << rows[i].name;
            // The echo went round after the datagrams were read: a reply would be here by now.
            (void)(*raw)->SetReadDeadline(std::chrono::steady_clock::now());
            EXPECT_TRUE(errors::Is((co_await (*raw)->ReadFrom(b)).err, net::ErrDeadlineExceeded))
                << rows[i].name;
            (void)(*raw)->Close();
        }
        // The whole packet does make a session, and it is the first one since.
        auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        (void)co_await (*raw)->WriteTo(good, (*l)->Addr());
        Result<net::ConnPtr> next = co_await (*l)->Accept();
        EXPECT_TRUE(next);
        if (next) EXPECT_EQ(dynamic_cast<detail::Conn*>(next->get())->Conversation(), goodConv);
        if (next) (void)(*next)->Close();
        for (auto& k : keep) (void)k->Close();
        (void)(*c)->Close();
        (void)(*l)->Close();
        (void)(*raw)->Close();
    });
}

// A peer that does not read holds at most its read buffer and receiving window, the writer at most
// its write buffer: the writer stalls, and once the peer reads, everything arrives whole.
TEST(MkcpSession, PeerThatNeverReadsIsBoundedByTheWindows) {
    RunSync([]() -> Task<void> {
        const Config serverCfg{.DownlinkCapacity = 1, .ReadBuffer = 64 * 1024};
        const Config clientCfg{.WriteBuffer = 64 * 1024};
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        Result<net::ListenerPtr> l = Listen(nullptr, *pc, serverCfg);
        EXPECT_TRUE(l);
        if (!l) co_return;
        auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", (*l)->Addr()->String());
        Result<net::ConnPtr> c = Dial(nullptr, *udp, clientCfg);
        EXPECT_TRUE(c);
        if (!c) co_return;
        const std::vector<uint8_t> data = Pattern(8 << 20, 4);
        EXPECT_EQ((co_await (*c)->Write(std::vector<uint8_t>(1))).n, 1u);
        Result<net::ConnPtr> s = co_await (*l)->Accept();
        EXPECT_TRUE(s);
        if (!s) co_return;
        // The deadline only ends the stalled write.
        (void)(*c)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        net::IoResult w = co_await (*c)->Write(data);
        EXPECT_TRUE(errors::Is(w.err, net::ErrDeadlineExceeded)) << w.n;
        const size_t mss = dynamic_cast<detail::Conn*>(c->get())->Mss();
        EXPECT_LE(w.n + 1, serverCfg.GetReadBuffer() +
                               (serverCfg.ReceivingWindow() + clientCfg.WriterLimit() + 2) * mss);
        // Reading it all opens the windows again, and what was held back follows.
        std::vector<uint8_t> got(w.n + 1);
        EXPECT_FALSE((co_await net::ReadFull(**s, got)).err);
        EXPECT_EQ(got[0], 0);
        EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), data.begin()));
        (void)(*c)->Close();
        (void)(*l)->Close();
    });
}

using tests::support::LossyPacketConn;

// Through 2 % loss each way, several sessions at once carry every byte, once and in order, on the
// default settings users run with (5 and 20 MiB/s at 50 ms ticks). Windows of 100 MiB/s at 20 ms
// ticks, resent whole on a starved core, would measure how much the listener's socket holds. Half
// a MiB each is some 400 segments each way, about 8 of them lost; 4 MiB each took over five minutes
// beside 23 other tests on three cores, and 1 MiB each up to five, where a starved session resends
// much of what it sends.
TEST(MkcpSession, LossyPathDeliversEverything) {
    RunSync([]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        const Config cfg{};
        Result<net::ListenerPtr> l = Listen(nullptr, std::make_shared<LossyPacketConn>(*pc, 0.02), cfg);
        EXPECT_TRUE(l);
        if (!l) co_return;
        runtime::Spawn(ServeEcho(*l));
        constexpr int kSessions = 4;
        auto done = std::make_shared<std::atomic<int>>(0);
        auto good = std::make_shared<std::atomic<int>>(0);
        auto finished = std::make_shared<runtime::Event>();
        for (int i = 0; i < kSessions; ++i) {
            auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp", (*l)->Addr()->String());
            Result<net::ConnPtr> c = Dial(nullptr, *udp, cfg);
            EXPECT_TRUE(c);
            if (!c) co_return;
            runtime::Spawn([](net::ConnPtr c, uint32_t seed, std::shared_ptr<std::atomic<int>> done,
                              std::shared_ptr<std::atomic<int>> good,
                              std::shared_ptr<runtime::Event> finished) -> Task<void> {
                if (co_await EchoesBack(c, Pattern(1 << 19, seed))) good->fetch_add(1);
                (void)c->Close();
                if (done->fetch_add(1) + 1 == kSessions) finished->Fire();
            }(*c, uint32_t(10 + i), done, good, finished));
        }
        (void)co_await finished->Wait();
        EXPECT_EQ(good->load(), kSessions);
        (void)(*l)->Close();
    });
}

struct PeerCase {
    const char* header;
    const char* seed;
};

class V2rayMkcp : public ::testing::TestWithParam<PeerCase> {};


// v2ray's dokodemo-door on kcp is a bare mKCP server: our session's bytes reach the echo server
// behind it and come back whole.
TEST_P(V2rayMkcp, OurDialToV2rayListener) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    const PeerCase c = GetParam();
    RunSync([&]() -> Task<void> {
        auto echo = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        runtime::Spawn(ServeEcho(*echo));
        const uint16_t echoPort = (*echo)->Addr()->AddrPort()->Port();
        const uint16_t kcpPort = tests::support::FreeUDPPort();
        const std::string config = fmt::format(
            R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
                 "settings": {{"address": "127.0.0.1", "port": {0}, "network": "tcp"}}}},
               {{"listen": "127.0.0.1", "port": {1}, "protocol": "dokodemo-door",
                 "settings": {{"address": "127.0.0.1", "port": {0}, "network": "tcp"}},
                 "streamSettings": {2}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
            echoPort, kcpPort, tests::support::V2rayKcpStream(c.header, c.seed));
        auto peer = co_await runtime::Blocking([&] { return tests::support::V2rayPeer::Start(config); });
        EXPECT_TRUE(peer) << peer.Err().Message();
        if (!peer) co_return;
        auto udp = co_await net::Dialer().DialContext(runtime::Context::Background(), "udp",
                                                      "127.0.0.1:" + std::to_string(kcpPort));
        EXPECT_TRUE(udp);
        Result<net::ConnPtr> s = Dial(nullptr, *udp, Config{.Seed = c.seed, .Header = c.header});
        EXPECT_TRUE(s);
        EXPECT_TRUE(co_await EchoesBack(*s, Pattern(300000, 2)));
        (void)(*s)->Close();
        (void)(*echo)->Close();
    });
}

// v2ray's freedom outbound over kcp dials our listener.
TEST_P(V2rayMkcp, V2rayDialToOurListener) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    const PeerCase c = GetParam();
    RunSync([&]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        Result<net::ListenerPtr> l = Listen(nullptr, *pc, Config{.Seed = c.seed, .Header = c.header});
        EXPECT_TRUE(l);
        runtime::Spawn(ServeEcho(*l));
        const uint16_t ourPort = (*l)->Addr()->AddrPort()->Port();
        const std::string config = fmt::format(
            R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
                 "settings": {{"address": "127.0.0.1", "port": {0}, "network": "tcp"}}}}],
  "outbounds": [{{"protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{0}"}},
                  "streamSettings": {1}}}]}})",
            ourPort, tests::support::V2rayKcpStream(c.header, c.seed));
        auto peer = co_await runtime::Blocking([&] { return tests::support::V2rayPeer::Start(config); });
        EXPECT_TRUE(peer) << peer.Err().Message();
        if (!peer) co_return;
        auto tcp = co_await net::Dialer().DialContext(runtime::Context::Background(), "tcp",
                                                      "127.0.0.1:" + std::to_string((*peer)->Port()));
        EXPECT_TRUE(tcp);
        EXPECT_TRUE(co_await EchoesBack(*tcp, Pattern(300000, 3)));
        (void)(*tcp)->Close();
        (void)(*l)->Close();
    });
}

INSTANTIATE_TEST_SUITE_P(Headers, V2rayMkcp,
                         ::testing::Values(PeerCase{"none", ""}, PeerCase{"none", "seed one"}, PeerCase{"srtp", ""},
                                           PeerCase{"srtp", "seed one"}, PeerCase{"utp", ""},
                                           PeerCase{"utp", "seed one"}, PeerCase{"wechat-video", ""},
                                           PeerCase{"wechat-video", "seed one"}, PeerCase{"dtls", ""},
                                           PeerCase{"dtls", "seed one"}, PeerCase{"wireguard", ""},
                                           PeerCase{"wireguard", "seed one"}),
                         [](const auto& info) {
                             std::string n = info.param.header;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n + (*info.param.seed ? "_seed" : "");
                         });

}  // namespace
}  // namespace core::mkcp
