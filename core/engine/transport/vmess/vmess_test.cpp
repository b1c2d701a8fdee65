// The VMess client against our server over loopback: every security (the legacy aes-128-cfb too)
// and option, stream and datagram requests, XUDP and the per-datagram address form, the legacy
// header; and what the server refuses: replays, stale or future time stamps, unknown users, broken
// chunks.

#include "core/engine/transport/vmess/vmess.h"

#include <gtest/gtest.h>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmess/vmess_internal.h"
#include "tests/support/loopback/loopback.h"

namespace core::vmess {
namespace {

using runtime::RunSync;
using runtime::Task;

// One id for nearly all clients and users here, so tests tell users apart by header form and not
// by id.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

UUIDBytes userBytes() { return utils::ParseUUID(kUser)->bytes; }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term shifts the letters every 251 bytes, so the text repeats after 3263 bytes
    // and not after 26. A lost or swapped piece is then far more likely to show. Index 251 gives
    // q, where the plain step would give p.
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The span borrows the string. A temporary, as in bytesOf(pattern(n)), lasts to the end of the
// full expression, the co_await included.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the first error, and the normal end counts as one. A broken stream therefore looks
// like a short one, and callers have to compare what they got.
Task<std::string> readAll(net::Conn& c) {
    std::string out;
    uint8_t b[4096];
    for (;;) {
        net::IoResult r = co_await c.Read(b);
        // Appended before the error is looked at, since one read may bring both last bytes and the
        // end.
        out.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) co_return out;
    }
}

TEST(VmessCodec, MaskStreamIsShake128) {
    uint8_t seed[16];
    // Seed bytes run 3, 20, 37 and so on; the last, 258, wraps to 2.
    for (int i = 0; i < 16; ++i) seed[i] = uint8_t(i * 17 + 3);
    // SHAKE128 yields 168 bytes per block, so 1000 bytes make the mask refill its state five
    // times. A fault in the refill or in the byte order would show from the first wrong word.
    std::vector<uint8_t> want(1000);
    crypto::Shake128({{seed, 16}}, want);
    detail::codec::ShakeMask m;
    m.Init(seed);
    for (size_t i = 0; i < want.size(); i += 2)
        ASSERT_EQ(m.Next(), uint16_t(want[i] << 8 | want[i + 1])) << i;
}

struct Served {
    // Empty on success. On a refusal it holds the message, and conn is null.
    std::string err;
    Request req;
    net::ConnPtr conn;
};

// raw is handed on as a copy, so the caller's pair still holds the connection and can close it
// after a refusal.
Task<Served> serveOne(ServicePtr service, net::ConnPtr raw) {
    Result<std::pair<Request, net::ConnPtr>> r = co_await service->ReadRequest(raw);
    if (!r) co_return Served{r.Err().Message(), {}, nullptr};
    co_return Served{"", r->first, r->second};
}

struct StreamCase {
    const char* security;
    bool padding, authLength;
    // Above 0 the client is expected to use the legacy header, which the server then credits to
    // bob.
    int alterId;
    bool early;
};

TEST(VmessCodec, StreamsByteForByteBothWays) {
    // The rows mix securities, options and header forms instead of trying every combination. Alter
    // ID counts stay within bob's four.
    const std::vector<StreamCase> cases = {
        {"aes-128-gcm", false, false, 0, false},
        {"aes-128-gcm", true, true, 0, true},
        {"chacha20-poly1305", true, false, 0, false},
        {"chacha20-poly1305", false, true, 0, true},
        {"none", true, false, 0, false},
        {"zero", false, false, 0, true},
        {"auto", true, false, 2, false},
        {"none", false, false, 1, true},
        {"aes-128-cfb", true, true, 3, false},
        {"aes-128-cfb", false, false, 0, true},
    };
    // Both users have the same id. An AEAD header matches alice, the first key tried; the legacy
    // table leaves her out because her alterId is 0, so a legacy header can only be bob's. The
    // service serves all the cases, so its record of seen requests carries over between them.
    ServicePtr service = *Service::New({{"alice", userBytes(), 0}, {"bob", userBytes(), 4}}, nullptr);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alterId));
        Result<ClientPtr> client =
            Client::New(kUser, c.security, c.alterId,
                        {.GlobalPadding = c.padding, .AuthenticatedLength = c.authLength, .Now = {}});
        ASSERT_TRUE(client.Ok()) << client.Err().Message();
        // Different lengths, so that data from one direction can't pass for the other's.
        const std::string up = pattern(200000), down = pattern(150001);
        std::vector<tests::ConnPair> pairs{tests::ConnectPair()};
        size_t next = 0;
        RunSync([&]() -> Task<void> {
            tests::ConnPair pair = pairs.at(next++);
            net::SocksAddr dest("example.com", 443);
            Result<net::ConnPtr> cc = co_await (*client)->DialConn(pair.client, dest, c.early);
            EXPECT_TRUE(cc.Ok());
            if (!cc) co_return;
            // The server reads while the client writes: the first write carries the header.
            auto writeUp = [](net::ConnPtr conn, std::string data) -> Task<void> {
                (void)co_await conn->Write(bytesOf(data));
                (void)conn->CloseWrite();
            };
            // Runs as a task of its own, because 200000 bytes may be more than the sockets buffer:
            // awaiting the write before the server reads could leave both waiting. The lambda
            // takes its arguments by value and captures nothing, so the task depends on no local
            // that could go away.
            auto upTask = writeUp(*cc, up);
            runtime::Spawn(std::move(upTask));
            Served s = co_await serveOne(service, pair.server);
            EXPECT_EQ(s.err, "");
            if (!s.conn) co_return;
            EXPECT_EQ(s.req.command, kCommandTCP);
            EXPECT_EQ(s.req.destination.String(), "example.com:443");
            EXPECT_EQ(s.req.user, c.alterId > 0 ? "bob" : "alice");
            // Returns only once the client has closed its writing side, so the sizes below also
            // check that the end is passed on.
            std::string got = co_await readAll(*s.conn);
            EXPECT_EQ(got.size(), up.size());
            EXPECT_TRUE(got == up);
            (void)co_await s.conn->Write(bytesOf(down));
            (void)s.conn->CloseWrite();
            // The client waits for the answer below its header without a buffer of its own.
            Error readable = co_await (*cc)->WaitReadable();
            EXPECT_FALSE(readable) << readable.Message();
            std::string back = co_await readAll(**cc);
            EXPECT_EQ(back.size(), down.size());
            // Compared as a bool, so a failure doesn't print 150001 characters.
            EXPECT_TRUE(back == down);
            (void)(*cc)->Close();
            (void)s.conn->Close();
        });
    }
}

// A read deadline that ends a read while a chunk is half there (an early reader forced out, a
// slow path) leaves the half in the buffer: the rest completes it.
TEST(VmessCodec, DeadlineInsideAChunkKeepsItsFirstPart) {
    const std::vector<StreamCase> cases = {
        {"aes-128-gcm", true, true, 0, true},
        {"chacha20-poly1305", false, false, 0, true},
        {"aes-128-cfb", false, false, 0, true},
    };
    ServicePtr service = *Service::New({{"alice", userBytes(), 0}}, nullptr);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.security);
        ClientPtr client =
            *Client::New(kUser, c.security, c.alterId,
                         {.GlobalPadding = c.padding, .AuthenticatedLength = c.authLength, .Now = {}});
        const std::string up = pattern(3000);
        // The client's bytes are captured from the first pair and fed to the server through the
        // second in two parts, which lets the test choose where the chunk is cut.
        tests::ConnPair sealedPair = tests::ConnectPair(), served = tests::ConnectPair();
        RunSync([&]() -> Task<void> {
            // What the client puts on the wire: its header, one chunk and the end marker.
            Result<net::ConnPtr> cc =
                co_await client->DialConn(sealedPair.client, net::SocksAddr("example.com", 443), c.early);
            EXPECT_TRUE(cc.Ok());
            if (!cc) co_return;
            (void)co_await (*cc)->Write(bytesOf(up));
            (void)(*cc)->CloseWrite();
            // Reading only after the client has finished works because one request with 3000 bytes
            // of data is small enough to wait in the socket buffers.
            const std::string wire = co_await readAll(*sealedPair.server);
            EXPECT_GT(wire.size(), up.size());
            if (wire.size() <= up.size()) co_return;
            const size_t cut = wire.size() - 1500;  // past the header, inside the chunk

            (void)co_await served.client->Write(bytesOf(wire.substr(0, cut)));
            Served s = co_await serveOne(service, served.server);
            EXPECT_EQ(s.err, "");
            if (!s.conn) co_return;
            // Nothing more is sent until the deadline has passed, so the read is sure to stop in
            // the middle of the chunk.
            EXPECT_FALSE(s.conn->SetReadDeadline(runtime::Clock::now() + std::chrono::milliseconds(20)));
            uint8_t b[4096];
            net::IoResult r = co_await s.conn->Read(b);
            // No part of the chunk may be handed out yet, as its tag or checksum can only be
            // checked once it is whole.
            EXPECT_EQ(r.n, 0u);
            EXPECT_TRUE(errors::Is(r.err, net::ErrDeadlineExceeded)) << r.err.Message();
            // An empty deadline lifts the old one; with that still in force the reads below would
            // fail at once.
            EXPECT_FALSE(s.conn->SetReadDeadline(net::Deadline{}));
            (void)co_await served.client->Write(bytesOf(wire.substr(cut)));
            (void)served.client->CloseWrite();
            const std::string got = co_await readAll(*s.conn);
            EXPECT_EQ(got.size(), up.size());
            // Holds only if the first part was kept and the cipher's position did not move during
            // the failed read.
            EXPECT_TRUE(got == up);
            (void)(*cc)->Close();
            (void)s.conn->Close();
        });
    }
}

TEST(VmessCodec, DatagramsXudpAndPacketAddresses) {
    ServicePtr service = *Service::New({{"alice", userBytes(), 0}}, nullptr);
    ClientPtr client = *Client::New(kUser, "chacha20-poly1305", 0, {.GlobalPadding = true, .Now = {}});
    // One pair per block below, since each form of datagram needs a request of its own.
    std::vector<tests::ConnPair> pairs{tests::ConnectPair(), tests::ConnectPair(), tests::ConnectPair()};
    size_t next = 0;
    RunSync([&]() -> Task<void> {
        // Plain UDP: one chunk per datagram, bounds kept.
        {
            tests::ConnPair pair = pairs.at(next++);
            net::SocksAddr dest(*netip::ParseAddr("127.0.0.53"), 53);
            Result<net::PacketConnPtr> pc = co_await client->DialPacketConn(pair.client, dest, true);
            EXPECT_TRUE(pc.Ok());
            if (!pc) co_return;
            // No address is given, as the request header already names the destination. All four
            // datagrams are written before the server reads, so they lie back to back in the
            // stream and only the chunk bounds keep them apart.
            for (size_t n : {1, 100, 1400, 9000}) (void)co_await (*pc)->WriteTo(bytesOf(pattern(n)), nullptr);
            Served s = co_await serveOne(service, pair.server);
            EXPECT_EQ(s.req.command, kCommandUDP);
            if (!s.conn) co_return;
            // A plain UDP request names its destination once, so the wrapper is given it and
            // reports it for each datagram.
            net::PacketConnPtr server = NewServerPacketConn(s.conn, s.req.destination);
            uint8_t buf[16384];
            for (size_t n : {1, 100, 1400, 9000}) {
                net::ReadFromResult r = co_await server->ReadFrom(buf);
                // Merged or split datagrams would give a different count here, and the next reads
                // would be off as well.
                EXPECT_EQ(r.n, n);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), pattern(n));
                EXPECT_EQ(r.addr->String(), "127.0.0.53:53");
                (void)co_await server->WriteTo({buf, r.n}, r.addr);
            }
            for (size_t n : {1, 100, 1400, 9000}) {
                // The echoes must keep their bounds on the way back too.
                net::ReadFromResult r = co_await (*pc)->ReadFrom(buf);
                EXPECT_EQ(r.n, n);
                EXPECT_EQ(r.addr->String(), "127.0.0.53:53");
            }
            (void)(*pc)->Close();
            (void)server->Close();
        }
        // XUDP: every datagram names its destination, every reply its source.
        {
            tests::ConnPair pair = pairs.at(next++);
            net::SocksAddr first(*netip::ParseAddr("10.0.0.1"), 1000);
            std::array<uint8_t, 8> gid = {1, 2, 3, 4, 5, 6, 7, 8};
            Result<net::PacketConnPtr> pc =
                co_await client->DialXUDPPacketConn(pair.client, first, gid, true);
            EXPECT_TRUE(pc.Ok());
            if (!pc) co_return;
            (void)co_await (*pc)->WriteTo(bytesOf("one"),
                                          net::UDPAddr(*netip::ParseAddrPort("10.0.0.1:1000")));
            (void)co_await (*pc)->WriteTo(bytesOf("two"),
                                          net::UDPAddr(*netip::ParseAddrPort("[2001:db8::2]:2000")));
            Served s = co_await serveOne(service, pair.server);
            EXPECT_EQ(s.req.command, kCommandMux);
            // Nothing on the wire says this host: ReadRequest fills it in for a mux command.
            EXPECT_EQ(s.req.destination.Fqdn(), kMuxCoolHost);
            if (!s.conn) co_return;
            // Has to look at the first datagram to learn the destination, yet that datagram must
            // still come out of the first ReadFrom below.
            Result<std::pair<net::SocksAddr, net::PacketConnPtr>> x = co_await AcceptXUDP(s.conn);
            EXPECT_TRUE(x.Ok());
            if (!x) co_return;
            EXPECT_EQ(x->first.String(), "10.0.0.1:1000");
            uint8_t buf[2048];
            net::ReadFromResult r1 = co_await x->second->ReadFrom(buf);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r1.n), "one");
            EXPECT_EQ(r1.addr->String(), "10.0.0.1:1000");
            net::ReadFromResult r2 = co_await x->second->ReadFrom(buf);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r2.n), "two");
            // A second destination of another address family on the same connection, so the
            // address has to come from each datagram and not from the request.
            EXPECT_EQ(r2.addr->String(), "[2001:db8::2]:2000");
            (void)co_await x->second->WriteTo(bytesOf("reply"), r2.addr);
            net::ReadFromResult back = co_await (*pc)->ReadFrom(buf);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back.n), "reply");
            EXPECT_EQ(back.addr->String(), "[2001:db8::2]:2000");
            (void)(*pc)->Close();
            (void)x->second->Close();
        }
        // Per-datagram addresses: the magic host, then type, address and port in front of each.
        {
            tests::ConnPair pair = pairs.at(next++);
            net::SocksAddr magic(std::string(kPacketAddrHost), 443);
            Result<net::PacketConnPtr> pc = co_await client->DialPacketConn(pair.client, magic, true);
            EXPECT_TRUE(pc.Ok());
            if (!pc) co_return;
            net::PacketConnPtr wrapped = NewPacketAddrConn(*pc);
            // This form carries IP addresses only, so a domain name is refused. The refusal must
            // leave nothing in the stream, or the server's first read below would not be the hi
            // datagram.
            net::IoResult fq =
                co_await wrapped->WriteTo(bytesOf("x"), std::make_shared<net::SocksAddr>("a.b", 1));
            EXPECT_TRUE(errors::Is(fq.err, ErrPacketAddrFqdn));
            (void)co_await wrapped->WriteTo(bytesOf("hi"),
                                            net::UDPAddr(*netip::ParseAddrPort("192.0.2.7:53")));
            Served s = co_await serveOne(service, pair.server);
            EXPECT_EQ(s.req.destination.String(), std::string(kPacketAddrHost) + ":443");
            if (!s.conn) co_return;
            uint8_t buf[64];
            net::IoResult r = co_await s.conn->Read(buf);
            // One byte of type, four of IPv4 address, two of port and the two of text: 1 + 4 + 2 +
            // 2 = 9, so the text starts at offset 7.
            EXPECT_EQ(r.n, 9u);
            EXPECT_EQ(buf[0], 1);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 7), 2), "hi");
            const uint8_t reply[] = {1, 198, 51, 100, 1, 0, 53, 'o', 'k'};
            (void)co_await s.conn->Write(reply);
            net::ReadFromResult back = co_await wrapped->ReadFrom(buf);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back.n), "ok");
            EXPECT_EQ(back.addr->String(), "198.51.100.1:53");
            (void)wrapped->Close();
            (void)s.conn->Close();
        }
    });
}

// What a client sends for one request, captured whole.
Task<std::vector<uint8_t>> capture(ClientPtr client, tests::ConnPair pair) {
    Result<net::ConnPtr> c = co_await client->DialConn(pair.client, net::SocksAddr("example.org", 80), true);
    (void)co_await (*c)->Write(bytesOf("GET /"));
    (void)(*c)->Close();
    // The buffer is meant to be larger than the request. ReadFull then stops at the end of the
    // stream, and r.n says how much there was, which is why its error is not looked at.
    std::vector<uint8_t> out(4096);
    net::IoResult r = co_await net::ReadFull(*pair.server, out);
    out.resize(r.n);
    (void)pair.server->Close();
    co_return out;
}

// Sends bytes as a client would and reports what the server made of them, and whether it answered.
Task<std::pair<std::string, size_t>> offer(ServicePtr service, std::vector<uint8_t> bytes,
                                           tests::ConnPair pair) {
    (void)co_await pair.client->Write(bytes);
    (void)pair.client->CloseWrite();
    // The client's side is closed by now, so a server that wants more bytes meets the end instead
    // of waiting for ever.
    Served s = co_await serveOne(service, pair.server);
    // Stays 0 for an accepted request, so the count says something only about refusals.
    size_t answered = 0;
    if (s.conn) {
        uint8_t b[64];
        (void)co_await s.conn->Read(b);
        (void)s.conn->Close();
    } else {
        (void)pair.server->Close();
        uint8_t b[64];
        // The server's end is closed before this read, so it returns either bytes sent earlier or
        // the end. Zero means that the server refused without a word.
        net::IoResult r = co_await pair.client->Read(b);
        answered = r.n;
    }
    (void)pair.client->Close();
    co_return std::pair<std::string, size_t>(s.err, answered);
}

TEST(VmessCodec, ReplaysStaleStampsAndStrangersAreRefusedSilently) {
    // Shifts only the client's clock; the service below runs on system time.
    auto clockAt = [](int64_t offset) -> Clock {
        return [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset); };
    };
    // carol's alter ID switches the legacy path on, so bytes that fail as an AEAD header are tried
    // as a legacy one too before they are refused.
    ServicePtr service = *Service::New({{"alice", userBytes(), 0}, {"carol", userBytes(), 1}}, nullptr);
    std::vector<tests::ConnPair> pairs;
    // The steps below use 21 of these, one for each capture and each offer. A new step must take
    // its own, and at() throws once they run out.
    for (int i = 0; i < 24; ++i) pairs.push_back(tests::ConnectPair());
    size_t next = 0;
    RunSync([&]() -> Task<void> {
        // A request is served once; the same bytes again are a replay.
        std::vector<uint8_t> req =
            co_await capture(*Client::New(kUser, "aes-128-gcm", 0, {}), pairs.at(next++));
        EXPECT_EQ((co_await offer(service, req, pairs.at(next++))).first, "");
        std::pair<std::string, size_t> again = co_await offer(service, req, pairs.at(next++));
        EXPECT_NE(again.first, "");
        EXPECT_EQ(again.second, 0u);
        std::vector<uint8_t> legacy =
            co_await capture(*Client::New(kUser, "aes-128-gcm", 1, {}), pairs.at(next++));
        EXPECT_EQ((co_await offer(service, legacy, pairs.at(next++))).first, "");
        // Caught by the request's key and IV in the seen map, since a legacy hash alone may
        // rightly appear more than once.
        EXPECT_NE((co_await offer(service, legacy, pairs.at(next++))).first, "");

        // The window is two minutes each way.
        for (auto [offset, ok] : {std::pair{-100, true}, {100, true}, {-200, false}, {200, false}}) {
            // The offsets stay 20 seconds or more away from the limit, so a slow run can't tip a
            // case over it.
            std::vector<uint8_t> r = co_await capture(
                *Client::New(kUser, "aes-128-gcm", 0, {.Now = clockAt(offset)}), pairs.at(next++));
            std::pair<std::string, size_t> got = co_await offer(service, r, pairs.at(next++));
            EXPECT_EQ(got.first.empty(), ok) << offset;
            EXPECT_EQ(got.second, 0u);
        }

        // Another user id, and bytes that are nothing at all.
        std::vector<uint8_t> other = co_await capture(
            *Client::New("00000000-0000-0000-0000-000000000001", "aes-128-gcm", 0, {}), pairs.at(next++));
        // A well-formed request, but no user's key decrypts its auth id to a fitting CRC.
        std::pair<std::string, size_t> stranger = co_await offer(service, other, pairs.at(next++));
        EXPECT_NE(stranger.first, "");
        EXPECT_EQ(stranger.second, 0u);
        // Enough bytes for the first 16-byte read to succeed, so it is the matching that refuses
        // them and not a short read.
        std::vector<uint8_t> junk(100, 0x42);
        EXPECT_NE((co_await offer(service, junk, pairs.at(next++))).first, "");

        // A flipped bit in the body fails that stream's read, nothing else; the legacy security's
        // checksum catches it as the AEAD tag does.
        for (const char* security : {"aes-128-gcm", "aes-128-cfb"}) {
            std::vector<uint8_t> body =
                co_await capture(*Client::New(kUser, security, 0, {}), pairs.at(next++));
            // The last byte lies behind the header, so the request itself is still accepted below
            // and the damage only shows in the body.
            body.back() ^= 1;
            tests::ConnPair pair = pairs.at(next++);
            (void)co_await pair.client->Write(body);
            Served s = co_await serveOne(service, pair.server);
            EXPECT_EQ(s.err, "") << security;
            if (s.conn) {
                uint8_t b[64];
                net::IoResult r = co_await s.conn->Read(b);
                EXPECT_TRUE(r.err) << security;
                // Not one byte of the damaged chunk may reach the reader.
                EXPECT_EQ(r.n, 0u) << security;
                (void)s.conn->Close();
            }
            (void)pair.client->Close();
        }
    });
}

TEST(VmessCodec, ClientSettings) {
    // The id need not have the form of a UUID.
    EXPECT_TRUE(Client::New("any text", "auto", 0, {}).Ok());
    Result<ClientPtr> bad = Client::New(kUser, "rc4", 0, {});
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Message(), "vmess: unsupported security type: rc4");
    // The message names the type that was asked for, while callers can still test for the
    // sentinel.
    EXPECT_TRUE(errors::Is(bad.Err(), ErrUnsupportedSecurity));
    // The client refuses a negative alterId, as Service::New does.
    EXPECT_FALSE(Client::New(kUser, "aes-128-gcm", -1, {}).Ok());
}

}  // namespace
}  // namespace core::vmess
