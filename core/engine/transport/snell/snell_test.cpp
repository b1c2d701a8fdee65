// The codec against its own other end over loopback connections, with the wire bytes checked by
// hand: the version 4 frames are opened here with keys derived from the salt on the wire.

#include "core/engine/transport/snell/snell.h"

#include <gtest/gtest.h>

#include <thread>

#include <bit>
#include <string>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/snell/pool.h"
#include "tests/support/loopback/loopback.h"

namespace core::snell {
namespace {

using runtime::RunSync;
using Bytes = std::vector<uint8_t>;

const std::string kPsk = "secret-psk";
std::span<const uint8_t> Psk() { return {reinterpret_cast<const uint8_t*>(kPsk.data()), kPsk.size()}; }

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    return b;
}

// Opens raw version 4 frames with the sender's salt, as a reader that checks sizes.
struct V4Opener {
    shadowaead::Sealer s;
    Task<Error> Salt(net::Conn& c) {
        uint8_t salt[SaltSize];
        net::IoResult r = co_await net::ReadFull(c, salt);
        if (r.err) co_return r.err;
        Result<std::array<uint8_t, 32>> key = KDF(Psk(), salt);
        s.aead = shadowaead::NewAEAD(shadowaead::AeadKind::AES128GCM, std::span(*key).first(16));
        co_return Error();
    }
    struct Frame {
        size_t padding = 0;
        Bytes payload;
    };
    Task<Frame> Next(net::Conn& c) {
        uint8_t head[23];
        net::IoResult r = co_await net::ReadFull(c, head);
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(s.Open(head, 23, head));
        Frame f;
        f.padding = size_t(head[3]) << 8 | head[4];
        const size_t l = size_t(head[5]) << 8 | head[6];
        if (l == 0) co_return f;
        Bytes body(f.padding + l + 16);
        r = co_await net::ReadFull(c, body);
        EXPECT_FALSE(r.err);
        SwapV4Padding(std::span(body).first(f.padding), std::span(body).subspan(f.padding));
        EXPECT_TRUE(s.Open(body.data() + f.padding, l + 16, body.data() + f.padding));
        f.payload.assign(body.begin() + f.padding, body.begin() + f.padding + l);
        co_return f;
    }
};

// Writes on a task of its own (the reader is the test's event).
Task<void> WriteAll(ConnPtr c, const Bytes* data) { (void)co_await c->Write(*data); }
Task<void> WriteOn(V4Conn* c, const Bytes* data) { (void)co_await c->Write(*data); }

// A hand-made frame header sealed as a peer's first frame (salt in front).
Bytes RawV4Frame(size_t l, size_t p) {
    Bytes out(SaltSize, 0x11);
    Result<std::array<uint8_t, 32>> key = KDF(Psk(), std::span(out).first(SaltSize));
    shadowaead::Sealer s;
    s.aead = shadowaead::NewAEAD(shadowaead::AeadKind::AES128GCM, std::span(*key).first(16));
    uint8_t head[23] = {4, 0, 0, uint8_t(p >> 8), uint8_t(p), uint8_t(l >> 8), uint8_t(l)};
    s.Seal(head, 7, head);
    out.insert(out.end(), head, head + 23);
    return out;
}

TEST(SnellCodec, RequestHeaderBytes) {
    const std::string ab = std::string("\x01\x01\x00\x03", 4) + "a.b\x01\xbb";
    const std::string reuse = std::string("\x01\x05\x00\x03", 4) + "a.b\x01\xbb";
    struct Case {
        int version;
        bool reuse;
        std::string want;
    } cases[] = {{1, false, ab}, {3, false, ab}, {4, false, ab}, {4, true, reuse}, {2, false, reuse}};
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        for (const Case& c : cases) {
            EXPECT_FALSE(co_await WriteHeaderWithReuse(*p.client, "a.b", 443, c.version, c.reuse));
            Bytes got(c.want.size());
            EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
            EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.version << " " << c.reuse;
        }
        EXPECT_TRUE(errors::Is(co_await WriteHeaderWithReuse(*p.client, std::string(256, 'h'), 1, 1, false),
                               ErrHostTooLong));
        EXPECT_TRUE(errors::Is(co_await WriteUDPHeader(*p.client, 2), ErrUnsupportUDPVersion));
        EXPECT_FALSE(co_await WriteUDPHeader(*p.client, 3));
        Bytes udp(3);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, udp)).err);
        EXPECT_EQ(udp, (Bytes{1, 6, 0}));
    }());
}

TEST(SnellCodec, CiphersByVersion) {
    EXPECT_EQ(NewCipher(Psk(), 1)->KeySize(), 32u);
    for (int v : {2, 3}) EXPECT_EQ(NewCipher(Psk(), v)->KeySize(), 16u);
    for (int v : {1, 2, 3}) EXPECT_EQ(NewCipher(Psk(), v)->SaltSize(), 16u);
    // The same salt gives the same key; another salt another one.
    const Bytes a(16, 1), b(16, 2);
    EXPECT_EQ(*KDF(Psk(), a), *KDF(Psk(), a));
    EXPECT_NE(*KDF(Psk(), a), *KDF(Psk(), b));
}

// The server's reply in front of the data, for each version, and the request after the end marker
// on the same connection.
TEST(SnellCodec, ReplyAndReuseOverEachVersion) {
    struct Reply {
        Bytes raw;
        std::string err;  // empty: the tunnel is ready and "hi" follows
    } replies[] = {
        {{0, 'h', 'i'}, ""},
        {{2, 7, 3, 'b', 'a', 'd'}, "server reported code: 7, message: bad"},
        {{1}, "command not support"},
        {{9}, "command not support"},
    };
    for (int version : {1, 2, 3, 4}) {
        for (const Reply& rep : replies) {
            tests::ConnPair p = tests::ConnectPair();
            ConnPtr client = StreamConn(p.client, Psk(), version);
            ConnPtr server = ServerStreamConn(p.server, Psk(), version);
            RunSync([&]() -> Task<void> {
                EXPECT_FALSE(co_await WriteHeaderWithReuse(*client, "a.b", 443, version, true));
                uint8_t head[9];
                EXPECT_FALSE((co_await net::ReadFull(*server, head)).err);
                EXPECT_EQ(head[1], CommandConnectV2);
                EXPECT_FALSE((co_await server->Write(rep.raw)).err);
                uint8_t got[2];
                net::IoResult r = co_await net::ReadFull(*client, got);
                if (!rep.err.empty()) {
                    EXPECT_EQ(r.err.Message(), rep.err) << version;
                    co_return;
                }
                EXPECT_FALSE(r.err) << version << r.err.Message();
                EXPECT_EQ(std::string(got, got + 2), "hi");
                // Both ends mark the end of the request; the next request reads a new reply.
                EXPECT_FALSE(co_await client->HalfClose());
                net::IoResult end = co_await server->Read(got);
                EXPECT_TRUE(errors::Is(end.err, ErrZeroChunk)) << version << end.err.Message();
                EXPECT_FALSE(co_await server->HalfClose());
                end = co_await client->Read(got);
                EXPECT_TRUE(errors::Is(end.err, ErrZeroChunk)) << version << end.err.Message();
                EXPECT_FALSE(co_await WriteHeaderWithReuse(*client, "c.d", 80, version, true));
                net::IoResult next = co_await net::ReadFull(*server, head);
                EXPECT_FALSE(next.err) << version << next.err.Message();
                EXPECT_EQ(std::string(head + 4, head + 7), "c.d");
                const Bytes big = Pattern(100000);
                Bytes reply = {0};
                reply.insert(reply.end(), big.begin(), big.end());
                runtime::Spawn(WriteAll(server, &reply));
                Bytes back(big.size());
                EXPECT_FALSE((co_await net::ReadFull(*client, back)).err);
                EXPECT_EQ(back, big) << version;
            }());
        }
    }
}

TEST(SnellCodec, DatagramsOnTheWire) {
    for (int version : {3, 4}) {
        tests::ConnPair p = tests::ConnectPair();
        ConnPtr client = StreamConn(p.client, Psk(), version);
        ConnPtr server = ServerStreamConn(p.server, Psk(), version);
        RunSync([&]() -> Task<void> {
            const Bytes payload = Of("query");
            const uint8_t v4addr[] = {1, 1, 2, 3, 4, 0, 53};
            EXPECT_EQ((co_await WritePacket(*client, v4addr, payload)).n, payload.size());
            Bytes pkt(16384);
            net::IoResult r = co_await server->Read(pkt);
            EXPECT_FALSE(r.err);
            Bytes want = {1, 0, 4, 1, 2, 3, 4, 0, 0x35};
            want.insert(want.end(), payload.begin(), payload.end());
            EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + r.n), want);
            Result<UDPRequest> req = ParseUDPRequest(std::span(pkt).first(r.n));
            EXPECT_TRUE(req);
            EXPECT_EQ(req->ip->String(), "1.2.3.4");
            EXPECT_EQ(req->port, 53);
            EXPECT_EQ(Bytes(req->payload.begin(), req->payload.end()), payload);

            // A 255-byte name: length byte, name, port.
            Bytes domain = {3, 255};
            domain.insert(domain.end(), 255, 'n');
            domain.insert(domain.end(), {0, 53});
            EXPECT_FALSE((co_await WritePacket(*client, domain, payload)).err);
            r = co_await server->Read(pkt);
            EXPECT_EQ(r.n, 259 + payload.size());
            req = ParseUDPRequest(std::span(pkt).first(r.n));
            EXPECT_EQ(req->host, std::string(255, 'n'));

            // The largest payload that fits one chunk or frame, and one byte more.
            const Bytes most = Pattern(16374);
            EXPECT_EQ((co_await WritePacket(*client, v4addr, most)).n, most.size());
            r = co_await server->Read(pkt);
            EXPECT_EQ(r.n, 16383u);
            EXPECT_TRUE(errors::Is((co_await WritePacket(*client, v4addr, Pattern(16375))).err,
                                   ErrUDPPayloadTooLarge));
            // A response must fit one chunk or frame too: 7 bytes of address and 16376 of payload.
            const netip::AddrPort from = *netip::ParseAddrPort("1.2.3.4:53");
            EXPECT_TRUE(errors::Is((co_await WritePacketResponse(*server, from, Pattern(16377))).err,
                                   ErrUDPPayloadTooLarge));
            EXPECT_EQ((co_await WritePacketResponse(*server, from, Pattern(16376))).n, 16376u);
            const uint8_t shortAddr[] = {1, 1, 2};
            EXPECT_TRUE(
                errors::Is((co_await WritePacket(*client, shortAddr, payload)).err, ErrUDPAddrInvalid));
        }());
    }
}

TEST(SnellCodec, PacketConnReadsOnePacketPerRead) {
    for (int version : {3, 4}) {
        tests::ConnPair p = tests::ConnectPair();
        ConnPtr client = StreamConn(p.client, Psk(), version);
        ConnPtr server = ServerStreamConn(p.server, Psk(), version);
        RunSync([&]() -> Task<void> {
            const uint8_t ready[] = {ResponseTunnel};
            EXPECT_FALSE((co_await server->Write(ready)).err);
            const char* froms[] = {"1.2.3.4:53", "[2001:db8::1]:5353", "[::ffff:5.6.7.8]:1"};
            for (size_t i = 0; i < 3; ++i) {
                Bytes payload(10 + i, uint8_t('a' + i));
                EXPECT_FALSE(
                    (co_await WritePacketResponse(*server, *netip::ParseAddrPort(froms[i]), payload)).err);
            }
            PacketConn pc(client);
            const char* want[] = {"1.2.3.4:53", "[2001:db8::1]:5353", "5.6.7.8:1"};
            for (size_t i = 0; i < 3; ++i) {
                uint8_t buf[64];
                net::ReadFromResult r = co_await pc.ReadFrom(buf);
                EXPECT_FALSE(r.err) << version << r.err.Message();
                EXPECT_EQ(r.n, 10 + i);
                EXPECT_EQ(r.addr->String(), want[i]);
                EXPECT_EQ(buf[0], uint8_t('a' + i));
            }
            // A datagram to the client goes out through WriteTo with its SOCKS5 form.
            EXPECT_FALSE((co_await pc.WriteTo(Of("x"), net::UDPAddr(*netip::ParseAddrPort("[::1]:7")))).err);
            Bytes pkt(64);
            net::IoResult r = co_await server->Read(pkt);
            Result<UDPRequest> req = ParseUDPRequest(std::span(pkt).first(r.n));
            EXPECT_TRUE(req);
            EXPECT_EQ(req->ip->String(), "::1");
            EXPECT_EQ(req->port, 7);
        }());
    }
}

TEST(SnellCodec, ParseUDPRequestTable) {
    struct Case {
        Bytes pkt;
        Error err;
        std::string host, ip;
        size_t payload;
    } cases[] = {
        {{1, 5, 'a', 'b', 'c', 'd', 'e', 0, 53}, ErrInvalidUDPDomainRequest, "", "", 0},
        {{1, 5, 'a', 'b', 'c', 'd', 'e', 0, 53, 'x'}, Error(), "abcde", "", 1},
        {{1, 0, 4, 1, 2, 3, 4, 0, 53}, Error(), "", "1.2.3.4", 0},
        {{1, 0, 4, 1, 2, 3, 4, 0}, ErrInvalidUDPIPv4Request, "", "", 0},
        {{1, 0, 6, 1, 2, 3, 4, 0, 53}, ErrInvalidUDPIPv6Request, "", "", 0},
        {{1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 53, 'p', 'q'},
         Error(),
         "",
         "9.8.7.6",
         2},
        {{1, 0, 5, 1}, ErrInvalidUDPAddressType, "", "", 0},
        {{1, 0}, ErrInvalidUDPIPRequest, "", "", 0},
        {{2, 0, 4}, ErrInvalidUDPRequest, "", "", 0},
        {{1}, ErrInvalidUDPRequest, "", "", 0},
    };
    for (const Case& c : cases) {
        Result<UDPRequest> r = ParseUDPRequest(c.pkt);
        if (c.err) {
            EXPECT_TRUE(!r && errors::Is(r.Err(), c.err)) << c.err.Message();
            continue;
        }
        EXPECT_TRUE(r);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->ip ? r->ip->String() : "", c.ip);
        EXPECT_EQ(r->payload.size(), c.payload);
    }
}

TEST(SnellV4, FramesOfAFirstWrite) {
    tests::ConnPair p = tests::ConnectPair();
    V4Conn w(p.client, Psk(), 300);
    RunSync([&]() -> Task<void> {
        const Bytes data = Pattern(5000);
        runtime::Spawn(WriteOn(&w, &data));
        V4Opener o;
        EXPECT_FALSE(co_await o.Salt(*p.server));
        Bytes joined;
        struct Want {
            size_t padding, payload;
        } want[] = {{300, 1105}, {0, 2526}, {0, 1369}};
        for (const Want& x : want) {
            V4Opener::Frame f = co_await o.Next(*p.server);
            EXPECT_EQ(f.padding, x.padding);
            EXPECT_EQ(f.payload.size(), x.payload);
            joined.insert(joined.end(), f.payload.begin(), f.payload.end());
        }
        EXPECT_EQ(joined, data);
        // 16 + 23 + 300 + 1105 + 16 = 1460 for the first frame; after 31 s of silence the limit
        // starts again at 1421.
        w.AgeLastWriteForTest(std::chrono::seconds(31));
        runtime::Spawn(WriteOn(&w, &data));
        V4Opener::Frame f = co_await o.Next(*p.server);
        EXPECT_EQ(f.payload.size(), 1421u);
        EXPECT_EQ(f.padding, 0u);
        f = co_await o.Next(*p.server);
        EXPECT_EQ(f.payload.size(), 2842u);
        f = co_await o.Next(*p.server);
        EXPECT_EQ(f.payload.size(), 5000u - 1421 - 2842);
        EXPECT_TRUE(errors::Is((co_await w.WritePacketFrame(Bytes(16384))).err, ErrV4FrameTooLarge));
    }());
}

TEST(SnellV4, EndMarkerAndBadFrames) {
    // An empty first write is the salt and one sealed header; the peer reads "zero chunk".
    {
        tests::ConnPair p = tests::ConnectPair(), q = tests::ConnectPair(), z = tests::ConnectPair();
        V4Conn w(p.client, Psk());
        V4Conn r(p.server, Psk());
        RunSync([&]() -> Task<void> {
            EXPECT_EQ((co_await w.Write({})).n, 0u);
            EXPECT_FALSE((co_await w.Write(Of("after"))).err);
            // The peer sees the end marker, then the next data: 39 bytes came before it.
            uint8_t b[8];
            EXPECT_TRUE(errors::Is((co_await r.Read(b)).err, ErrZeroChunk));
            net::IoResult got = co_await r.Read(b);
            EXPECT_EQ(std::string(b, b + got.n), "after");
            V4Conn one(q.client, Psk());
            EXPECT_FALSE((co_await one.Write({})).err);
            Bytes raw(39);
            EXPECT_FALSE((co_await net::ReadFull(*q.server, raw)).err);
            V4Opener o;
            EXPECT_FALSE((co_await z.client->Write(raw)).err);
            EXPECT_FALSE(co_await o.Salt(*z.server));
            V4Opener::Frame f = co_await o.Next(*z.server);
            EXPECT_EQ(f.padding, 0u);
            EXPECT_TRUE(f.payload.empty());
        }());
    }
    struct Case {
        size_t l, p;
        Error err;
    } cases[] = {
        {0, 5, ErrV4ZeroChunkWithPadding}, {16384, 0, ErrV4FrameTooLarge}, {1, 16384, ErrV4FrameTooLarge}};
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        V4Conn r(p.server, Psk());
        RunSync([&]() -> Task<void> {
            EXPECT_FALSE((co_await p.client->Write(RawV4Frame(c.l, c.p))).err);
            uint8_t b[8];
            EXPECT_TRUE(errors::Is((co_await r.Read(b)).err, c.err)) << c.l << " " << c.p;
        }());
    }
}

// A read deadline that passes part way into a frame (the tunnel forces its early reader out so)
// ends that read only: the next read goes on with the same frame, and the stream stays in step.
TEST(SnellV4, ReadDeadlineInsideAFrameKeepsTheStream) {
    const Bytes payload = Of("GET /page.txt HTTP/1.1\r\n\r\n");
    // 16 salt + 23 sealed header + payload + 16 tag.
    const size_t header = SaltSize + 23;
    for (size_t cut : {size_t(8), header - 13, header, header + 5}) {
        SCOPED_TRACE(cut);
        tests::ConnPair wire = tests::ConnectPair(), p = tests::ConnectPair();
        V4Conn w(wire.client, Psk(), 0);
        V4Conn r(p.server, Psk());
        RunSync([&]() -> Task<void> {
            EXPECT_FALSE((co_await w.Write(payload)).err);
            Bytes raw(header + payload.size() + 16);
            EXPECT_FALSE((co_await net::ReadFull(*wire.server, raw)).err);
            EXPECT_FALSE((co_await p.client->Write(std::span(raw).first(cut))).err);
            (void)r.SetReadDeadline(runtime::Clock::now() + std::chrono::milliseconds(50));
            uint8_t b[64];
            EXPECT_TRUE(errors::Is((co_await r.Read(b)).err, net::ErrDeadlineExceeded));
            (void)r.SetReadDeadline({});
            EXPECT_FALSE((co_await p.client->Write(std::span(raw).subspan(cut))).err);
            net::IoResult got = co_await r.Read(b);
            EXPECT_FALSE(got.err) << got.err.Message();
            EXPECT_EQ(Bytes(b, b + got.n), payload);
            // The frame after it opens too.
            EXPECT_FALSE((co_await w.Write(Of("next"))).err);
            Bytes more(23 + 4 + 16);
            EXPECT_FALSE((co_await net::ReadFull(*wire.server, more)).err);
            EXPECT_FALSE((co_await p.client->Write(more)).err);
            got = co_await r.Read(b);
            EXPECT_EQ(std::string(b, b + got.n), "next");
        }());
    }
}

TEST(SnellV4, Padding) {
    // Bytes 0 and 2 trade places, 1 and 3 stay.
    Bytes pad = {1, 2, 3, 4}, sealed = Pattern(20), before = sealed;
    SwapV4Padding(pad, sealed);
    EXPECT_EQ(pad, (Bytes{before[0], 2, before[2], 4}));
    EXPECT_EQ(sealed[0], 1);
    EXPECT_EQ(sealed[2], 3);
    EXPECT_EQ(sealed[1], before[1]);
    EXPECT_EQ(sealed[3], before[3]);

    auto ones = [](const Bytes& b) {
        int64_t n = 0;
        for (uint8_t x : b) n += std::popcount(x);
        return n;
    };
    for (int64_t k : {0, 1, 17, 40}) EXPECT_EQ(ones(*MakeV4BitCountPadding(5, k)), k);
    EXPECT_TRUE(errors::Is(MakeV4BitCountPadding(5, 41).Err(), ErrV4InvalidPaddingBitCount));
    EXPECT_TRUE(errors::Is(MakeV4BitCountPadding(5, -1).Err(), ErrV4InvalidPaddingBitCount));

    // Ratio of ones to zeros of padding and payload together.
    auto ratio = [&](const Bytes& s, const Bytes& p) {
        double o = double(ones(s) + ones(p));
        return o / (8.0 * double(s.size() + p.size()) - o);
    };
    const Bytes even(400, 0x0f);   // as many ones as zeros
    const Bytes dense(400, 0x3f);  // ratio 3: random padding
    Bytes ratio12(400);            // ratio 1.13 (more ones): aims at 0.4..0.5
    for (size_t i = 0; i < ratio12.size(); ++i) ratio12[i] = i % 4 == 0 ? 0x1f : 0x0f;  // 5 and 4 ones
    const Bytes sparse(400, 0x01);  // ratio 1/7: random padding
    for (int round = 0; round < 3; ++round) {
        const double r1 = ratio(even, *MakeV4Padding(even, 400));
        EXPECT_GE(r1, 1.6 - 0.01);
        EXPECT_LE(r1, 1.7 + 0.01);
        const double r2 = ratio(ratio12, *MakeV4Padding(ratio12, 400));
        EXPECT_GE(r2, 0.4 - 0.01);
        EXPECT_LE(r2, 0.5 + 0.01);
    }
    EXPECT_EQ(MakeV4Padding(dense, 7)->size(), 7u);
    EXPECT_EQ(MakeV4Padding(sparse, 9)->size(), 9u);
}

// The pool over loopback pairs whose server ends the test plays: a connection goes back only when
// the request was marked reusable and both end markers passed; one end marker per request; at
// most 10 wait idle.
TEST(SnellPool, WhatGoesBackAndWhatCloses) {
    std::vector<ConnPtr> servers;  // the server end of every connection the factory made
    // Made here: ConnectPair blocks, so it does not run on the runtime's threads.
    std::vector<tests::ConnPair> pairs(16);
    for (tests::ConnPair& p : pairs) p = tests::ConnectPair();
    auto pool = std::make_shared<Pool>([&](runtime::ContextPtr) -> Task<Result<ConnPtr>> {
        tests::ConnPair p = pairs.at(servers.size());
        servers.push_back(ServerStreamConn(p.server, Psk(), 4));
        co_return StreamConn(p.client, Psk(), 4);
    });
    auto waitIdle = [&](size_t n) {
        // The end marker goes out on the connection's own task; the connection is back after it.
        while (pool->Idle() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // One request: the header, the server's reply and end marker, then Close.
    auto request = [&](bool reusable, bool serverEnds) -> Task<size_t> {
        Result<std::shared_ptr<PoolConn>> pc = co_await pool->GetContext(runtime::Context::Background());
        EXPECT_TRUE(pc);
        const size_t made = servers.size();
        EXPECT_FALSE(co_await WriteHeaderWithReuse((*pc)->Stream(), "a.b", 443, 4, true));
        if (reusable) (*pc)->MarkReusable();
        ConnPtr server = servers.back();
        uint8_t head[9];
        EXPECT_FALSE((co_await net::ReadFull(*server, head)).err);
        const uint8_t reply[] = {ResponseTunnel, 'x'};
        EXPECT_FALSE((co_await server->Write(reply)).err);
        uint8_t b[4];
        net::IoResult r = co_await (*pc)->Read(b);
        EXPECT_EQ(r.n, 1u);
        if (serverEnds) {
            EXPECT_FALSE(co_await server->HalfClose());
            r = co_await (*pc)->Read(b);
            EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
        }
        // CloseWrite then Close: one end marker.
        EXPECT_FALSE((*pc)->CloseWrite());
        EXPECT_FALSE((*pc)->Close());
        r = co_await server->Read(b);
        if (reusable) {
            EXPECT_TRUE(errors::Is(r.err, ErrZeroChunk)) << r.err.Message();
        } else {
            EXPECT_FALSE(errors::Is(r.err, ErrZeroChunk)) << r.err.Message();
        }
        co_return made;
    };
    // Not marked reusable (the header failed) and closed before the server's marker: closed.
    RunSync(request(false, true));
    EXPECT_EQ(pool->Idle(), 0u);
    RunSync(request(true, false));
    EXPECT_EQ(pool->Idle(), 0u);
    EXPECT_EQ(servers.size(), 2u);
    // Both markers: back in the pool, and the next request takes it. The server reads exactly one
    // marker before the next header.
    RunSync(request(true, true));
    waitIdle(1);
    EXPECT_EQ(RunSync(request(true, true)), 3u);
    waitIdle(1);
    // Eleven connections returned at once: ten wait, the eleventh is closed.
    std::vector<std::shared_ptr<PoolConn>> held;
    RunSync([&]() -> Task<void> {
        for (int i = 0; i < 11; ++i) held.push_back(*co_await pool->GetContext(runtime::Context::Background()));
    });
    EXPECT_EQ(pool->Idle(), 0u);
    EXPECT_EQ(servers.size(), 13u);
    RunSync([&]() -> Task<void> {
        for (size_t i = 0; i < held.size(); ++i) {
            const std::shared_ptr<PoolConn>& pc = held[i];
            EXPECT_FALSE(co_await WriteHeaderWithReuse(pc->Stream(), "a.b", 443, 4, true));
            pc->MarkReusable();
        }
        // The server ends of the held connections, in the order they were made (the first one is
        // the pooled connection of the earlier requests).
        std::vector<ConnPtr> ends = {servers[2]};
        ends.insert(ends.end(), servers.end() - 10, servers.end());
        for (size_t i = 0; i < held.size(); ++i) {
            uint8_t head[9];
            EXPECT_FALSE((co_await net::ReadFull(*ends[i], head)).err);
            const uint8_t ready[] = {ResponseTunnel};
            EXPECT_FALSE((co_await ends[i]->Write(ready)).err);
            EXPECT_FALSE(co_await ends[i]->HalfClose());
            uint8_t b[4];
            EXPECT_TRUE(errors::Is((co_await held[i]->Read(b)).err, errors::ErrEOF));
        }
    });
    for (const auto& pc : held) EXPECT_FALSE(pc->Close());
    waitIdle(10);
    held.clear();
    EXPECT_EQ(pool->Idle(), 10u);
    // Idle for 16 s: closed on the next take, which dials anew.
    pool->AgeIdleForTest(std::chrono::seconds(16));
    RunSync([&]() -> Task<void> { (void)co_await pool->GetContext(runtime::Context::Background()); });
    EXPECT_EQ(pool->Idle(), 0u);
    EXPECT_EQ(servers.size(), 14u);
}

}  // namespace
}  // namespace core::snell
