/*
 * Exercises the KCP stack from the bottom up: the segment header, the bare ARQ, Reed-Solomon and
 * the FEC groups, the ciphers, the datagram sender, and then whole sessions over loopback UDP. The
 * ARQ test runs on a simulated clock with in-memory inboxes, while the socket tests run as
 * coroutines under RunSync. In those, a writer is spawned beside the reader, an echo task returns
 * the bytes, and the result is compared with the data sent. The last suite puts an external client
 * in front of the listener, once per cipher setting.
 */
#include "core/engine/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/kcp/crypt.h"
#include "core/engine/transport/kcp/fec.h"
#include "core/engine/transport/kcp/sender.h"
#include "core/engine/transport/kcp/sess.h"
#include "core/engine/transport/mux/mux.h"
#include "tests/support/echo.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace core::kcp {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) { return tests::support::PatternBytes(n, seed); }

// Each field's bytes are distinct, so a swapped field or byte order shows up: conv 0x01020304 must
// land as 4, 3, 2, 1 and wnd 0x0506 as 6, 5.
TEST(KcpWire, SegmentHeaderIsLittleEndian) {
    SegmentHeader h{.conv = 0x01020304, .cmd = IKCP_CMD_PUSH, .frg = 7, .wnd = 0x0506,
                    .ts = 0x0708090a, .sn = 0x0b0c0d0e, .una = 0x0f101112, .len = 0x13141516};
    uint8_t b[IKCP_OVERHEAD];
    EncodeHeader(b, h);
    const uint8_t want[IKCP_OVERHEAD] = {4,  3,  2,  1,  81, 7,  6,  5,  10, 9,  8,  7,
                                         14, 13, 12, 11, 18, 17, 16, 15, 22, 21, 20, 19};
    EXPECT_EQ(0, std::memcmp(b, want, sizeof b));
    SegmentHeader back;
    ASSERT_TRUE(DecodeHeader(b, back));
    EXPECT_EQ(back.sn, h.sn);
    EXPECT_EQ(back.len, h.len);
    EXPECT_FALSE(DecodeHeader(std::span(b, IKCP_OVERHEAD - 1), back));
}

// Two ARQ ends joined by a channel that drops packets on a fixed pattern, on a simulated clock.
TEST(KcpArq, DeliversInOrderOnceThroughLoss) {
    // Packets wait in the inbox instead of going straight into the other end's Input, so neither
    // KCP is entered from inside the other's Flush.
    struct End {
        std::unique_ptr<KCP> kcp;
        std::deque<std::vector<uint8_t>> inbox;
    };
    End a, b;
    // One counter serves both directions, so acknowledgements are lost and duplicated as well as
    // data.
    uint64_t sent = 0;
    auto link = [&](End& to) {
        return [&to, &sent](std::span<uint8_t> p) {
            // Drop every fifth packet and duplicate every seventh.
            ++sent;
            // The drop is tested first, so packet 35, a multiple of both 5 and 7, is lost and not
            // duplicated.
            if (sent % 5 == 0) return;
            to.inbox.emplace_back(p.begin(), p.end());
            if (sent % 7 == 0) to.inbox.emplace_back(p.begin(), p.end());
        };
    };
    a.kcp = std::make_unique<KCP>(42, link(b));
    b.kcp = std::make_unique<KCP>(42, link(a));
    for (End* e : {&a, &b}) {
        e->kcp->SetStreamMode(true);
        // The interval of 10 ms equals the clock step below; the last two arguments set fast
        // resend at 2 and turn the congestion window off.
        e->kcp->NoDelay(1, 10, 2, 1);
        e->kcp->WndSize(128, 128);
    }
    const std::vector<uint8_t> data = Pattern(300000, 1);
    std::vector<uint8_t> got;
    size_t offered = 0;
    uint32_t now = 0;
    std::vector<uint8_t> rd(4096);
    // Runs until everything has arrived and is also acknowledged. The step limit, 2,000,000
    // simulated milliseconds, turns a stalled transfer into a failed size check instead of an
    // endless loop.
    for (int step = 0; step < 200000 && (got.size() < data.size() || a.kcp->WaitSnd() > 0); ++step) {
        // Send only queues, so the test holds back by itself: the 300 chunks of 1000 bytes are
        // offered while fewer than 256 segments are waiting or in flight.
        while (offered < data.size() && a.kcp->WaitSnd() < 256) {
            size_t n = std::min<size_t>(1000, data.size() - offered);
            ASSERT_EQ(0, a.kcp->Send(std::span(data).subspan(offered, n)));
            offered += n;
        }
        now += 10;
        a.kcp->Flush(false, now);
        b.kcp->Flush(false, now);
        for (End* e : {&a, &b}) {
            while (!e->inbox.empty()) {
                std::vector<uint8_t> p = std::move(e->inbox.front());
                e->inbox.pop_front();
                e->kcp->Input(p, true, false, now);
            }
        }
        while (size_t n = b.kcp->Recv(rd)) got.insert(got.end(), rd.begin(), rd.begin() + long(n));
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    // Zero here means that every segment was acknowledged in spite of lost acknowledgements, not
    // merely that the data arrived.
    EXPECT_EQ(a.kcp->WaitSnd(), 0u);
}

// Each step repairs the previous fault before adding the next, so each return code has a single
// cause. The buffer holds one header and 4 payload bytes, which makes a len of 5 one byte too
// long.
TEST(KcpArq, BadPacketsAreRefused) {
    KCP k(7, [](std::span<uint8_t>) {});
    uint8_t p[IKCP_OVERHEAD + 4] = {};
    SegmentHeader h{.conv = 8, .cmd = IKCP_CMD_PUSH, .len = 4};
    EncodeHeader(p, h);
    EXPECT_EQ(k.Input(p, true, false, 0), -1);  // another conversation
    h.conv = 7;
    h.len = 5;
    EncodeHeader(p, h);
    EXPECT_EQ(k.Input(p, true, false, 0), -2);  // length beyond the packet
    h.len = 4;
    h.cmd = 99;
    EncodeHeader(p, h);
    EXPECT_EQ(k.Input(p, true, false, 0), -3);
    EXPECT_EQ(k.Readable(), 0u);
}

// Losses stay within the parity count, the most that can be rebuilt: three of 10+3 may be all data
// shards, or one data and two parity. The 1+1 case has to restore its only data shard from parity
// alone.
TEST(ReedSolomon, RebuildsAnyLostDataShards) {
    struct Case {
        int data, parity;
        std::vector<int> lost;
    };
    for (const Case& c : {Case{10, 3, {0, 4, 9}}, Case{10, 3, {2, 11, 12}}, Case{1, 1, {0}}, Case{4, 2, {1, 3}}}) {
        auto rs = ReedSolomon::New(c.data, c.parity);
        ASSERT_TRUE(rs);
        const size_t size = 97;
        std::vector<std::vector<uint8_t>> store(size_t(c.data + c.parity));
        // Parity shards start as zeroed buffers of the same size as the data shards, because
        // Encode writes into the spans it is given.
        for (int i = 0; i < c.data + c.parity; ++i) store[i] = i < c.data ? Pattern(size, 10 + i) : std::vector<uint8_t>(size);
        std::vector<std::span<uint8_t>> shards(store.begin(), store.end());
        rs->Encode(shards);
        auto original = store;
        std::vector<bool> presentV(shards.size(), true);
        for (int l : c.lost) {
            // Overwriting the lost shard makes sure that the comparison below passes only if the
            // contents were really rebuilt.
            std::fill(store[l].begin(), store[l].end(), 0xee);
            presentV[l] = false;
        }
        // std::vector<bool> packs its elements into bits and cannot be viewed as a span of bool,
        // so the flags are copied into a plain array.
        std::unique_ptr<bool[]> present(new bool[shards.size()]);
        for (size_t i = 0; i < shards.size(); ++i) present[i] = presentV[i];
        ASSERT_TRUE(rs->ReconstructData(shards, std::span<const bool>(present.get(), shards.size())));
        // Only data shards are compared; a lost parity shard, such as 11 or 12 in the second case,
        // is not expected back.
        for (int i = 0; i < c.data; ++i) EXPECT_EQ(store[i], original[i]) << "shard " << i;
    }
    EXPECT_FALSE(ReedSolomon::New(0, 3));
    // 200 + 57 makes 257 shards, one more than a byte can number.
    EXPECT_FALSE(ReedSolomon::New(200, 57));
}

// The encoder's packets through the decoder with one group's data packets lost.
TEST(Fec, RecoversLostDataPackets) {
    auto enc = FecEncoder::New(10, 3, 0);
    auto dec = FecDecoder::New(10, 3);
    std::vector<std::vector<uint8_t>> wire, payloads;
    for (int i = 0; i < 10; ++i) {
        // Lengths run from 30 to 129 bytes, all different, so recovery has to restore each
        // packet's length as well as its contents.
        std::vector<uint8_t> kcp = Pattern(30 + 11 * i, 100 + i);
        payloads.push_back(kcp);
        // The encoder writes its header into this room in front of the payload, so pkt goes on the
        // wire only after Encode.
        std::vector<uint8_t> pkt(kFecHeaderSizePlus2);
        pkt.insert(pkt.end(), kcp.begin(), kcp.end());
        auto parity = enc->Encode(pkt);
        wire.push_back(pkt);
        // Parity comes out only when the tenth data packet completes the group.
        if (i < 9) {
            EXPECT_TRUE(parity.empty());
        } else {
            ASSERT_EQ(parity.size(), 3u);
            for (auto& p : parity) wire.push_back(p);
        }
    }
    EXPECT_EQ(wire[0][4], 0xf1);
    EXPECT_EQ(wire[12][4], 0xf2);
    EXPECT_EQ(wire[12][0], 12);  // sequence numbers run through data and parity
    std::vector<std::vector<uint8_t>> rebuilt;
    for (size_t i = 0; i < wire.size(); ++i) {
        // Three data packets are lost, exactly as many as there are parity packets, so all three
        // parity packets are needed.
        if (i == 1 || i == 5 || i == 7) continue;
        dec->Decode(wire[i], 0, [&](std::span<const uint8_t> r) {
            // A rebuilt shard begins with a little-endian size that counts its own two bytes:
            // payload 1 has 41 bytes, so sz is 43 and the payload is r[2] up to r[43]. Anything
            // beyond that is ignored.
            uint16_t sz = uint16_t(r[0] | r[1] << 8);
            rebuilt.emplace_back(r.begin() + 2, r.begin() + sz);
        });
    }
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0], payloads[1]);
    EXPECT_EQ(rebuilt[1], payloads[5]);
    EXPECT_EQ(rebuilt[2], payloads[7]);
    // A duplicate and garbage change nothing.
    dec->Decode(wire[0], 0, [&](std::span<const uint8_t>) { ADD_FAILURE(); });
    dec->Decode(std::vector<uint8_t>{1, 2}, 0, [&](std::span<const uint8_t>) { ADD_FAILURE(); });
}

TEST(Crypt, EveryCipherRoundTripsAndChangesTheBytes) {
    const std::vector<uint8_t> key = Pbkdf2Sha1(std::vector<uint8_t>{'k'}, std::vector<uint8_t>{'s'}, 16, 32);
    struct Case {
        Cipher c;
        size_t keyLen;
    };
    for (Case c : {Case{Cipher::kAES, 32}, Case{Cipher::kAES, 16}, Case{Cipher::kAES, 24}, Case{Cipher::kBlowfish, 32},
                   Case{Cipher::kTwofish, 32}, Case{Cipher::kCAST5, 16}, Case{Cipher::kTripleDES, 24},
                   Case{Cipher::kTEA, 16}, Case{Cipher::kXTEA, 16}, Case{Cipher::kSalsa20, 32}, Case{Cipher::kXOR, 32}}) {
        BlockCryptPtr b = NewBlockCrypt(c.c, std::span(key).first(c.keyLen));
        ASSERT_TRUE(b) << int(c.c);
        // 1379 is 3 more than a multiple of both 8 and 16, so the incomplete last block is covered
        // too.
        std::vector<uint8_t> plain = Pattern(1379, 5), p = plain;
        b->Encrypt(p);
        // The comparison starts at byte 8, so a cipher that leaves the first eight bytes as they
        // were still passes.
        EXPECT_NE(std::vector<uint8_t>(p.begin() + 8, p.end()), std::vector<uint8_t>(plain.begin() + 8, plain.end()));
        // Decrypting with a clone shows that it carries the key and needs nothing that Encrypt
        // left behind in b.
        BlockCryptPtr other = b->Clone();
        other->Decrypt(p);
        EXPECT_EQ(p, plain) << int(c.c);
    }
    EXPECT_FALSE(NewBlockCrypt(Cipher::kCAST5, std::span(key).first(32)));
}

// ---- sessions over real sockets

Task<void> Echo(net::ConnPtr c) { return tests::support::EchoUntilEnd(std::move(c)); }


// Coroutines take their inputs as parameters: a lambda's captures end with the lambda.
Task<void> WriteAll(net::ConnPtr c, const std::vector<uint8_t>* data) { (void)co_await c->Write(*data); }

// Echoes each stream in its own task so that a slow one does not hold up Accept; ends when Accept
// fails.
Task<void> ServeStreams(mux::SessionPtr m) {
    for (;;) {
        Result<net::ConnPtr> st = co_await m->Accept();
        if (!st) break;
        runtime::Spawn(Echo(*st));
    }
}

void Tune(UDPSession& s);

Task<void> ServeSmux(ListenerPtr l) {
    for (;;) {
        Result<UDPSessionPtr> s = co_await l->AcceptKCP();
        if (!s) break;
        Tune(**s);
        runtime::Spawn(ServeStreams(mux::NewSession(*s, mux::Protocol::kSmux, false)));
    }
}

void Tune(UDPSession& s) {
    s.SetStreamMode(true);
    s.SetWriteDelay(false);
    s.SetNoDelay(0, 20, 2, 1);
    s.SetWindowSize(256, 256);
}

// One datagram the system refuses (too big for UDP) loses only itself: the rest of its batch still
// reaches the peer, in order.
TEST(DatagramSender, RefusedDatagramLosesOnlyItself) {
    RunSync([]() -> Task<void> {
        auto sock = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        auto peer = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        const netip::AddrPort to = *(*peer)->LocalAddr()->AddrPort();
        DatagramSenderPtr sender = DatagramSender::New(*sock, true);
        // 70000 bytes exceed the 65507 that a UDP datagram over IPv4 can carry, so the system must
        // refuse it.
        const std::vector<uint8_t> big(70000, 2);
        for (uint8_t i = 0; i < 4; ++i) {
            const uint8_t small = i;
            sender->Push(std::span(&small, 1), to);
            // The queue becomes 0, 1, big, 2, 3. Nothing suspends before Kick, so the sender finds
            // all five together and meets the refusal in mid-batch.
            if (i == 1) sender->Push(big, to);
        }
        sender->Kick();
        std::vector<uint8_t> b(2048);
        // Generous: only a broken sender reaches it.
        (void)(*peer)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        for (uint8_t i = 0; i < 4; ++i) {
            net::ReadFromResult r = co_await (*peer)->ReadFrom(b);
            EXPECT_FALSE(r.err);
            EXPECT_EQ(r.n, 1u);
            EXPECT_EQ(b[0], i);
        }
        sender->Finish();
        // The sender was created with closeConn true, so it closes sock itself before Done fires;
        // only peer is left to close here.
        co_await sender->Done().Wait();
        (void)(*peer)->Close();
    });
}

TEST(KcpSession, EchoesThroughListenerWithCipherAndFec) {
    RunSync([]() -> Task<void> {
        auto serverSock = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(serverSock);
        auto clientSock = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        const std::vector<uint8_t> key = Pattern(32, 9);
        // Cipher, key and shard counts must equal those given to NewConn below, or the two ends
        // cannot read each other's packets.
        ListenerPtr l = ServeConn(NewBlockCrypt(Cipher::kAES, key), 10, 3, *serverSock);
        UDPSessionPtr c = NewConn(1234, 10, 3, NewBlockCrypt(Cipher::kAES, key), *clientSock, l->Addr());
        Tune(*c);
        const std::vector<uint8_t> data = Pattern(400000, 3);
        // The writer has to be running before AcceptKCP is awaited, since the client's packets are
        // what create the session. It holds a pointer to data, which lives in this coroutine's
        // frame.
        runtime::Spawn(WriteAll(c, &data));
        Result<UDPSessionPtr> s = co_await l->AcceptKCP();
        EXPECT_TRUE(s);
        // ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
        // followed by co_return.
        if (!s) co_return;
        Tune(**s);
        // Only the client was given 1234, so the listener must have taken it from the packets.
        EXPECT_EQ((*s)->GetConv(), 1234u);
        runtime::Spawn(Echo(*s));
        std::vector<uint8_t> got(data.size());
        net::IoResult r = co_await net::ReadFull(*c, got);
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(got == data);
        EXPECT_EQ(l->NumSessions(), 1u);
        (void)c->Close();
        (void)l->Close();
        net::IoResult after = co_await (*s)->Read(got);
        EXPECT_TRUE(after.err);
        co_await c->Wait();
        co_await l->Wait();
    });
}

}  // namespace
}  // namespace core::kcp

namespace core::kcp {
namespace {

// The key both ends derive from the shared secret.
std::vector<uint8_t> PeerKey(std::string_view secret) {
    // The client derives its own key from the secret passed with --key, so salt, round count and
    // length must match its derivation.
    const std::string salt = "kcp-go";
    return Pbkdf2Sha1(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
                      std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 4096, 32);
}

// crypt is the name given to the client and cipher our counterpart; keyLen is how much of the
// 32-byte derived key that cipher takes.
struct PeerCase {
    const char* crypt;
    Cipher cipher;
    size_t keyLen;
    int data, parity;
};

class KcptunPeer : public ::testing::TestWithParam<PeerCase> {};

// Debian's kcptun client carries a TCP stream over our listener: its KCP segments, FEC groups and
// packet ciphers must all agree with ours, or the echo never comes back whole.
TEST_P(KcptunPeer, ClientEchoesThroughOurListener) {
    if (tests::support::FindProgram("kcptun-client").empty()) GTEST_SKIP() << "kcptun-client is not installed";
    const PeerCase c = GetParam();
    RunSync([&]() -> Task<void> {
        auto sock = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(sock);
        if (!sock) co_return;
        const std::vector<uint8_t> key = PeerKey("peer secret");
        BlockCryptPtr block = NewBlockCrypt(c.cipher, std::span(key).first(c.keyLen));
        ListenerPtr l = ServeConn(std::move(block), c.data, c.parity, *sock);
        const uint16_t udpPort = l->Addr()->AddrPort()->Port();
        runtime::Spawn(ServeSmux(l));

        const uint16_t tcpPort = tests::support::FreePort();
        // The options mirror this end: ServeSmux runs the mux directly on the session, hence
        // --nocomp and smux version 1, and the shard counts are the listener's.
        auto peer = tests::support::Process::Start(
            {tests::support::FindProgram("kcptun-client"), "-l", "127.0.0.1:" + std::to_string(tcpPort), "-r",
             "127.0.0.1:" + std::to_string(udpPort), "--key", "peer secret", "--crypt", c.crypt, "--nocomp",
             "--mode", "fast", "--datashard", std::to_string(c.data), "--parityshard", std::to_string(c.parity),
             "--smuxver", "1", "--quiet"});
        EXPECT_TRUE(peer);
        if (!peer) co_return;
        // WaitListening blocks, so it goes through Blocking to leave the loop free to serve the
        // listener.
        const bool listening = co_await runtime::Blocking([&] { return peer->WaitListening(tcpPort); });
        EXPECT_TRUE(listening);
        if (!listening) co_return;

        Result<net::ConnPtr> tcp =
            co_await net::Dialer().DialContext(runtime::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(tcpPort));
        EXPECT_TRUE(tcp);
        if (!tcp) co_return;
        const std::vector<uint8_t> data = Pattern(200000, 11);
        runtime::Spawn(WriteAll(*tcp, &data));
        std::vector<uint8_t> got(data.size());
        net::IoResult r = co_await net::ReadFull(**tcp, got);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_TRUE(got == data);
        (void)(*tcp)->Close();
        (void)l->Close();
        co_await l->Wait();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, KcptunPeer,
    ::testing::Values(PeerCase{"aes", Cipher::kAES, 32, 10, 3}, PeerCase{"aes-128", Cipher::kAES, 16, 10, 3},
                      PeerCase{"aes-192", Cipher::kAES, 24, 0, 0}, PeerCase{"salsa20", Cipher::kSalsa20, 32, 10, 3},
                      PeerCase{"blowfish", Cipher::kBlowfish, 32, 10, 3},
                      PeerCase{"twofish", Cipher::kTwofish, 32, 0, 0}, PeerCase{"cast5", Cipher::kCAST5, 16, 10, 3},
                      PeerCase{"3des", Cipher::kTripleDES, 24, 10, 3}, PeerCase{"tea", Cipher::kTEA, 16, 10, 3},
                      PeerCase{"xtea", Cipher::kXTEA, 16, 0, 0}, PeerCase{"none", Cipher::kNone, 0, 10, 3}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores: "aes-128" with 10 data shards
        // becomes "caes_128_10".
        std::string n = info.param.crypt;
        for (char& ch : n) {
            if (ch == '-') ch = '_';
        }
        return "c" + n + "_" + std::to_string(info.param.data);
    });

}  // namespace
}  // namespace core::kcp
