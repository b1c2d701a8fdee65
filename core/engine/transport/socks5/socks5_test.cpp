/*
 * Checks the SOCKS5 wire format against literal bytes: first the address parsers and the UDP
 * header, then stream reads and handshakes over a connected pair. In the scripted stream tests one
 * end writes its whole script and closes its write side before the tested code runs, so a cut
 * script ends in an error and not in a wait. The handshake tests then close the tested side's
 * write half too, which lets ReadAll collect everything it sent. The last test runs client and
 * server against each other, with the server in a task of its own.
 */
#include "core/engine/transport/socks5/socks5.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::socks5 {
namespace {

using runtime::RunSync;
using tests::ConnectPair;
using Bytes = std::vector<uint8_t>;

// Takes ints so that the tables can mix numbers and characters without narrowing errors; each
// value is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The left operand is taken by value, so shared constants such as kConnect stay unchanged when a
// table row builds on them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Of(const Addr& a) { return Bytes(a.Bytes().begin(), a.Bytes().end()); }
Bytes Of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Collects bytes until the first error of whatever kind and does not report which it was. The peer
// must have closed its write side, or this keeps waiting.
Task<Bytes> ReadAll(net::Conn& c) {
    Bytes out;
    uint8_t buf[512];
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        // Appended before the error is looked at, so bytes that arrive together with an error are
        // kept.
        out.insert(out.end(), buf, buf + r.n);
        if (r.err) co_return out;
    }
}

// The single account matches the bytes in kAuthUser.
auth::AuthenticatorPtr UserPass() { return tests::StaticUsers({{"user", "pass"}}); }

TEST(Socks5Addr, ParseAddr) {
    // The length of a name travels in one byte, so 255 is the longest that fits and 256 must give
    // an empty address.
    const std::string name255(255, 'n'), name256(256, 'n');
    // Ports are big-endian: 443 is 1 * 256 + 187, hence the bytes 1, 187. A mapped IPv4 address in
    // text shrinks to type 1, while an address with a zone travels as a name, since the 16-byte
    // form has no place for the zone. Leading zeros in a port are accepted, signs are not, and an
    // IPv6 host without brackets does not split.
    struct Case {
        std::string text;
        Bytes want;  // empty: no address
    } cases[] = {
        {"192.0.2.1:80", B({1, 192, 0, 2, 1, 0, 80})},
        {"[::ffff:192.0.2.1]:80", B({1, 192, 0, 2, 1, 0, 80})},
        {"[::1]:443", B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})},
        {"example:65535", B({3, 7}) + S("example") + B({255, 255})},
        {"example:0080", B({3, 7}) + S("example") + B({0, 80})},
        {"[fe80::1%eth0]:80", B({3, 12}) + S("fe80::1%eth0") + B({0, 80})},
        {":80", B({3, 0, 0, 80})},
        {name255 + ":1", B({3, 255}) + S(name255) + B({0, 1})},
        {name256 + ":1", {}},
        {"example:65536", {}},
        {"example:http", {}},
        {"example:", {}},
        {"example:-1", {}},
        {"example:+1", {}},
        {"example", {}},
        {"::1:80", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Of(ParseAddr(c.text)), c.want) << c.text;
}

TEST(Socks5Addr, StringAndUDPAddr) {
    struct Case {
        Bytes bytes;
        std::string text;
        std::string udp;  // empty: no UDP address
    } cases[] = {
        {B({1, 192, 0, 2, 1, 0, 80}), "192.0.2.1:80", "192.0.2.1:80"},
        {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}), "[::1]:443", "[::1]:443"},
        {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 80}), "192.0.2.1:80",
         "[::ffff:192.0.2.1]:80"},
        {B({3, 7}) + S("example") + B({255, 255}), "example:65535", ""},
        {B({3, 3}) + S("a:b") + B({0, 80}), "[a:b]:80", ""},
        {B({3, 0, 0, 80}), ":80", ""},
        // Malformed bytes never read out of bounds.
        {B({9, 1, 2, 3, 4, 5, 6}), ":", ""},
        {B({1, 1, 2, 3}), ":", ""},
        {B({3, 9, 'a', 0, 80}), ":", ""},
        {B({4, 1}), ":", ""},
        {{}, ":", ""},
    };
    for (const auto& c : cases) {
        Addr a(c.bytes);
        EXPECT_EQ(a.String(), c.text);
        net::AddrPtr u = a.UDPAddr();
        // A null pointer is turned into the empty string, so that one column can also express that
        // no UDP address exists.
        EXPECT_EQ(u ? u->String() : "", c.udp) << c.text;
        if (u) {
            EXPECT_EQ(u->Network(), "udp");
        }
    }
}

TEST(Socks5Addr, SplitAddr) {
    // The wanted size is that of the first address alone, 0 when it is incomplete or of unknown
    // type. A name takes 1 + 1 + length + 2 bytes, so {3, 1, 'a', 0, 80, 99} gives 5 and leaves
    // the 99. An IPv6 address takes 1 + 16 + 2 = 19, so a type byte with 18 more just fits and
    // with 17 does not.
    struct Case {
        Bytes in;
        size_t want;
    } cases[] = {
        {{}, 0},
        {B({3}), 0},
        {B({3, 1, 'a', 0}), 0},
        {B({3, 1, 'a', 0, 80, 99}), 5},
        {B({3, 0, 0, 80}), 4},
        {B({1, 1, 2, 3, 4, 0, 80, 1, 2}), 7},
        {B({1, 1, 2, 3, 4, 0}), 0},
        {B({4}) + Bytes(18, 0), 19},
        {B({4}) + Bytes(17, 0), 0},
        {B({2, 1, 2, 3, 4, 0, 80}), 0},
    };
    for (const auto& c : cases) {
        auto got = SplitAddr(c.in);
        EXPECT_EQ(got.size(), c.want);
        if (!got.empty()) {
            // The same start pointer proves that the result is a view of the input and not a copy.
            EXPECT_EQ(got.data(), c.in.data());
        }
    }
}

TEST(Socks5Addr, FromAddrPortAndNetworkAddr) {
    // Dereferences the parse result unchecked, so pass it only literals that parse.
    auto ip = [](const char* s) { return *netip::ParseAddr(s); };
    EXPECT_EQ(Of(AddrFromStdAddrPort({ip("192.0.2.1"), 80})), B({1, 192, 0, 2, 1, 0, 80}));
    EXPECT_EQ(Of(AddrFromStdAddrPort({ip("::ffff:192.0.2.1"), 80})),
              B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 80}));
    // The zone is dropped, because the wire form has room for just the 16 address bytes and the
    // port.
    EXPECT_EQ(Of(AddrFromStdAddrPort({ip("fe80::1%eth0"), 1})),
              B({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    // An unset address and port still gives a full 19-byte address of type 4, all zero after the
    // type byte, and not an empty one.
    EXPECT_EQ(Of(AddrFromStdAddrPort({})), B({4}) + Bytes(18, 0));

    EXPECT_TRUE(ParseAddrToSocksAddr(nullptr).Empty());
    EXPECT_EQ(Of(ParseAddrToSocksAddr(net::TCPAddr({ip("::ffff:10.0.0.1"), 8080}))),
              B({1, 10, 0, 0, 1, 0x1f, 0x90}));
    EXPECT_EQ(ParseAddrToSocksAddr(net::UDPAddr({ip("2001:db8::1"), 53})).String(), "[2001:db8::1]:53");
    EXPECT_EQ(Of(ParseAddrToSocksAddr(std::make_shared<net::SocksAddr>("example.com", 443))),
              B({3, 11}) + S("example.com") + B({1, 187}));
    // A TCP address without an IP turns into a name of length 0 that keeps port 80, so the result
    // is not empty.
    EXPECT_EQ(Of(ParseAddrToSocksAddr(net::TCPAddr({{}, 80}))), B({3, 0, 0, 80}));
    EXPECT_TRUE(ParseAddrToSocksAddr(std::make_shared<net::UnixAddr>("/tmp/sock")).Empty());
}

TEST(Socks5Errors, ReplyCodesCompareByValue) {
    EXPECT_EQ(ErrAddressNotSupported.Message(), "SOCKS error: 8");
    EXPECT_EQ(ErrCommandNotSupported.Message(), "SOCKS error: 7");
    // Built separately from the sentinel, so the match below has to come from the code, not from
    // both being the same object.
    core::Error eight = errors::Make<Error>(8);
    EXPECT_TRUE(errors::Is(eight, ErrAddressNotSupported));
    EXPECT_FALSE(errors::Is(eight, ErrCommandNotSupported));
    // The typed node must still be reachable through the wrapping, so that callers can get at the
    // reply code.
    EXPECT_EQ(errors::As<Error>(errors::Wrap("x: SOCKS error: 8", eight))->Code(), 8);
}

TEST(Socks5UDP, DecodeRejectsBadHeaders) {
    // A bad address hands back all that follows the three fixed bytes: 9 bytes in give 6, 7 bytes
    // give 4. The earlier failures give nothing. The row with both a reserved byte and the
    // fragment byte set pins the order of the checks, reserved first. A name of length 0 is
    // accepted.
    struct Case {
        Bytes in;
        std::string err;
        size_t payload;  // the payload length handed back with the result
    } cases[] = {
        {B({0, 0, 0, 1}), "insufficient length of packet", 0},
        {B({0, 1, 1, 1, 1, 2, 3, 4, 0, 80}), "reserved fields should be zero", 0},
        {B({1, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "reserved fields should be zero", 0},
        {B({0, 0, 1, 1, 1, 2, 3, 4, 0, 80}), "discarding fragmented payload", 0},
        {B({0, 0, 0, 1, 1, 2, 3, 4, 0}), "failed to read UDP header", 6},
        {B({0, 0, 0, 7, 1, 2, 3, 4, 0, 80}), "failed to read UDP header", 7},
        {B({0, 0, 0, 3, 200, 'a', 'b'}), "failed to read UDP header", 4},
        {B({0, 0, 0, 3, 0, 0, 53}), "", 0},
        {B({0, 0, 0, 1, 1, 2, 3, 4, 0, 80, 'x'}), "", 1},
    };
    for (const auto& c : cases) {
        // The payload views c.in, which outlives this result.
        UDPPacket p = DecodeUDPPacket(c.in);
        EXPECT_EQ(p.err.Message(), c.err);
        EXPECT_EQ(p.payload.size(), c.payload) << c.err;
    }
}

TEST(Socks5UDP, EncodeDecodeRoundTrip) {
    // The explicit length, 8 + 1 + 9 = 18, carries the text past its embedded zero byte; without
    // it the view would stop after 8 bytes.
    const Bytes payload = S(std::string_view("datagram\0with zero", 18));
    for (const char* target : {"192.0.2.1:53", "[2001:db8::2]:5353", "dns.example:853"}) {
        Addr addr = ParseAddr(target);
        Result<Bytes> packet = EncodeUDPPacket(addr, payload);
        ASSERT_TRUE(packet.Ok());
        EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 3), B({0, 0, 0}));
        UDPPacket p = DecodeUDPPacket(*packet);
        EXPECT_TRUE(p.err.IsNil());
        EXPECT_EQ(p.addr, addr);
        EXPECT_EQ(Of(p.payload), payload);
        // The payload is a view of the datagram, not a copy.
        EXPECT_EQ(p.payload.data(), packet->data() + packet->size() - payload.size());
    }
    EXPECT_EQ(EncodeUDPPacket(Addr(), payload).Err().Message(), "address is invalid");
}

// Both readers on the same stream cases: the address read, the error, and what is left unread.
TEST(Socks5Addr, ReadAddrFromStream) {
    // The error tells where the stream stopped: EOF when nothing came or just the type byte,
    // unexpected EOF when part of the bytes after it arrived. In both cases the bytes read so far
    // are handed back. An unknown type gives back that one byte alone, as {5, 1, 2, 3} shows.
    struct Case {
        Bytes in;
        Bytes want;
        std::string err;
    } cases[] = {
        {B({1, 10, 0, 0, 1, 0, 80, 'r', 'e', 's', 't'}), B({1, 10, 0, 0, 1, 0, 80}), ""},
        {B({3, 3}) + S("abc") + B({1, 0}) + S("rest"), B({3, 3}) + S("abc") + B({1, 0}), ""},
        {B({3, 255}) + Bytes(255, 'x') + B({0, 1}), B({3, 255}) + Bytes(255, 'x') + B({0, 1}), ""},
        {B({3, 0, 0, 80}), B({3, 0, 0, 80}), ""},
        {B({4}) + Bytes(18, 1), B({4}) + Bytes(18, 1), ""},
        {B({5, 1, 2, 3}), B({5}), "SOCKS error: 8"},
        {B({0}), B({0}), "SOCKS error: 8"},
        {{}, {}, "EOF"},
        {B({3}), B({3}), "EOF"},
        {B({3, 200, 'a', 'b'}), B({3, 200, 'a', 'b'}), "unexpected EOF"},
        {B({1, 10, 0}), B({1, 10, 0}), "unexpected EOF"},
        {B({4, 1}), B({4, 1}), "unexpected EOF"},
    };
    // Runs every case through both readers: own selects ReadAddr0, which allocates its storage,
    // and otherwise ReadAddr fills the caller's buffer.
    for (bool own : {false, true}) {
        for (const auto& c : cases) {
            auto [client, server] = ConnectPair();
            RunSync([&, client = client, server = server]() -> Task<void> {
                net::IoResult w = co_await client->Write(c.in);
                EXPECT_TRUE(w.err.IsNil());
                // Without this the cut cases would wait for bytes that do not come, and so would
                // ReadAll further down.
                client->CloseWrite();
                Bytes got;
                core::Error err;
                if (own) {
                    AddrResult r = co_await ReadAddr0(*server);
                    got = Of(r.addr);
                    err = r.err;
                } else {
                    std::array<uint8_t, MaxAddrLen> buf{};
                    ReadAddrResult r = co_await ReadAddr(*server, buf);
                    // An empty result need not point into the buffer, so the pointer is compared
                    // only when something was read.
                    if (!r.addr.empty()) {
                        EXPECT_EQ(r.addr.data(), buf.data());
                    }
                    got = Of(r.addr);
                    err = r.err;
                }
                EXPECT_EQ(got, c.want) << (own ? "ReadAddr0 " : "ReadAddr ") << c.err;
                EXPECT_EQ(err.Message(), c.err);
                if (c.err.empty()) {
                    // Exactly the address was consumed.
                    Bytes rest = co_await ReadAll(*server);
                    // What remains must start right after the address: of 11 bytes with a 7-byte
                    // address, the 4 of "rest" are left.
                    EXPECT_EQ(rest, Bytes(c.in.begin() + static_cast<long>(c.want.size()), c.in.end()));
                }
            });
        }
    }
    auto [client, server] = ConnectPair();
    RunSync([server = server]() -> Task<void> {
        // One byte below the required size. Nothing is written to the stream, so the refusal must
        // come from the size check and not from a read.
        std::array<uint8_t, MaxAddrLen - 1> small{};
        ReadAddrResult r = co_await ReadAddr(*server, small);
        EXPECT_EQ(r.err.Message(), "short buffer");
    });
}

struct ServerCase {
    std::string name;
    Bytes in;
    bool withAuth = false;
    Bytes reply;         // what the client receives, before the bound address
    bool bound = false;  // the success reply's bound address follows
    std::string err;
    // Stays 0 when the exchange ends before the three bytes that open the request have been read,
    // but is set when the address after them is bad or cut.
    uint8_t command = 0;
    // Expected as soon as name and password have both been read, even if they are then refused; a
    // cut in either leaves it empty.
    std::string user;
    std::string target;  // String of the target address
};
// GoogleTest finds this by argument lookup and prints the case name in place of a dump of the
// struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerHandshakeCases : public ::testing::TestWithParam<ServerCase> {};

// The client's whole side is sent in advance, so the script cannot react to the server: after a
// refused login the connect request is still in the stream, and the expected values show that it
// was not acted on.
TEST_P(ServerHandshakeCases, RepliesAndResults) {
    const ServerCase& c = GetParam();
    auto [client, server] = ConnectPair();
    RunSync([&, client = client, server = server]() -> Task<void> {
        net::IoResult w = co_await client->Write(c.in);
        EXPECT_TRUE(w.err.IsNil());
        client->CloseWrite();
        // Arguments are named: g++ 12 may destroy temporaries of a co_await expression twice.
        auth::AuthenticatorPtr authenticator = c.withAuth ? UserPass() : nullptr;
        ServerHandshakeResult r = co_await ServerHandshake(*server, authenticator);
        // Ends the client's ReadAll; the server writes nothing after this.
        server->CloseWrite();
        Bytes reply = co_await ReadAll(*client);
        Bytes want = c.reply;
        // The bound address belongs to the connection made for this run, so it is computed here
        // and cannot stand in the table.
        if (c.bound) want = want + Of(ParseAddrToSocksAddr(server->LocalAddr()));
        EXPECT_EQ(reply, want);
        EXPECT_EQ(r.err.Message(), c.err);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.user, c.user);
        // An empty target means that the case does not check the address, not that the address
        // must be empty.
        if (!c.target.empty()) {
            EXPECT_EQ(r.addr.String(), c.target);
        }
    });
}

const Bytes kConnect = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
// The login message: version 1, then name and password, each after its length byte.
const Bytes kAuthUser = B({1, 4}) + S("user") + B({4}) + S("pass");

// Replies read in pairs: 5, 2 picks user name and password, 1, 0 accepts the login and 1, 1
// refuses it, and 5, 0, 0 opens the success reply that the bound address completes. With an
// authenticator the server picks method 2 even if the client offered only 0. Without one it still
// takes a login when that is all the client offers, and reports the name. BIND gets no reply after
// the method choice, yet its command and target are handed back with error 7.
INSTANTIATE_TEST_SUITE_P(
    Socks5, ServerHandshakeCases,
    ::testing::Values(
        ServerCase{"NoAuthConnect", B({5, 1, 0}) + kConnect, false, B({5, 0, 5, 0, 0}), true, "", 1, "",
                   "127.0.0.1:80"},
        ServerCase{"OffersNoneAndUserPass", B({5, 2, 0, 2}) + kConnect, false, B({5, 0, 5, 0, 0}), true, "",
                   1, "", ""},
        ServerCase{"VersionIsLeftToTheCaller", B({4, 1, 0}) + kConnect, false, B({5, 0, 5, 0, 0}), true, "",
                   1, "", ""},
        ServerCase{
            "OnlyUserPassWithoutAuthenticatorAcceptsAny",
            B({5, 1, 2, 1, 3}) + S("bob") + B({1}) + S("x") + B({5, 1, 0, 3, 4}) + S("host") + B({0, 80}),
            false, B({5, 2, 1, 0, 5, 0, 0}), true, "", 1, "bob", "host:80"},
        ServerCase{"AuthenticatorAlwaysChoosesUserPass", B({5, 1, 0}) + kAuthUser + kConnect, true,
                   B({5, 2, 1, 0, 5, 0, 0}), true, "", 1, "user", ""},
        ServerCase{"WrongPassword", B({5, 1, 2, 1, 4}) + S("user") + B({5}) + S("wrong") + kConnect, true,
                   B({5, 2, 1, 1}), false, "auth failed", 0, "user", ""},
        ServerCase{"EmptyUserName", B({5, 1, 2, 1, 0, 4}) + S("pass") + kConnect, true, B({5, 2, 1, 1}),
                   false, "auth failed", 0, "", ""},
        ServerCase{"EmptyPassword", B({5, 1, 2, 1, 4}) + S("user") + B({0}) + kConnect, true, B({5, 2, 1, 1}),
                   false, "auth failed", 0, "user", ""},
        ServerCase{"UDPAssociate", B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), false, B({5, 0, 5, 0, 0}),
                   true, "", 3, "", "0.0.0.0:0"},
        ServerCase{"BindGetsNoReply", B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), false, B({5, 0}), false,
                   "SOCKS error: 7", 2, "", "127.0.0.1:80"},
        ServerCase{"UnknownCommand", B({5, 1, 0, 5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), false, B({5, 0}), false,
                   "SOCKS error: 7", 9, "", ""},
        ServerCase{"BadAddressType", B({5, 1, 0, 5, 1, 0, 2, 127, 0, 0, 1, 0, 80}), false, B({5, 0}), false,
                   "SOCKS error: 8", 1, "", ""},
        ServerCase{"ZeroLengthDomainIsPassedOn", B({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), false,
                   B({5, 0, 5, 0, 0}), true, "", 1, "", ":80"},
        ServerCase{"LongestDomain", B({5, 1, 0, 5, 1, 0, 3, 255}) + Bytes(255, 'd') + B({1, 0}), false,
                   B({5, 0, 5, 0, 0}), true, "", 1, "", std::string(255, 'd') + ":256"},
        ServerCase{"EmptyStream", {}, false, {}, false, "EOF", 0, "", ""},
        ServerCase{"GreetingCut", B({5}), false, {}, false, "unexpected EOF", 0, "", ""},
        ServerCase{"MethodsCut", B({5, 255, 0, 1, 2}), false, {}, false, "unexpected EOF", 0, "", ""},
        ServerCase{"RequestCut", B({5, 1, 0, 5, 1}), false, B({5, 0}), false, "unexpected EOF", 0, "", ""},
        ServerCase{"AddressCut", B({5, 1, 0, 5, 1, 0, 1, 127, 0}), false, B({5, 0}), false, "unexpected EOF",
                   1, "", ""},
        ServerCase{"DomainLongerThanSent", B({5, 1, 0, 5, 1, 0, 3, 200}) + S("short"), false, B({5, 0}),
                   false, "unexpected EOF", 1, "", ""},
        ServerCase{"UserNameCut", B({5, 1, 2, 1, 10}) + S("abc"), true, B({5, 2}), false, "unexpected EOF", 0,
                   "", ""},
        ServerCase{"PasswordLengthMissing", B({5, 1, 2, 1, 4}) + S("user"), true, B({5, 2}), false, "EOF", 0,
                   "", ""},
        ServerCase{"PasswordCut", B({5, 1, 2, 1, 4}) + S("user") + B({255}) + S("pa"), true, B({5, 2}), false,
                   "unexpected EOF", 0, "", ""}),
    [](const auto& info) { return info.param.name; });

struct ClientCase {
    std::string name;
    std::optional<SocksUser> user;
    // Written in full before the client starts, so it holds the method choice, the login answer
    // and the reply back to back.
    Bytes script;  // what the server answers
    std::string err;
    std::string bound;
    // Shows how far the client got: a failure at the method choice leaves just the three greeting
    // bytes.
    Bytes sent;  // what the client must have sent
};
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientHandshakeCases : public ::testing::TestWithParam<ClientCase> {};

const Addr kTarget = ParseAddr("example.com:443");
// A connect request for a name: type 3, length 11, the name, and port 443 as 1, 187.
const Bytes kRequest = B({5, 1, 0}) + B({3, 11}) + S("example.com") + B({1, 187});
// The port bytes 0x1f, 0x90 are 31 * 256 + 144 = 8080.
const Bytes kBound = B({1, 10, 0, 0, 1, 0x1f, 0x90});

TEST_P(ClientHandshakeCases, SpeaksAndChecks) {
    const ClientCase& c = GetParam();
    auto [client, server] = ConnectPair();
    RunSync([&, client = client, server = server]() -> Task<void> {
        net::IoResult w = co_await server->Write(c.script);
        EXPECT_TRUE(w.err.IsNil());
        // Makes a short script end in EOF, so the client fails where it would otherwise wait for
        // an answer.
        server->CloseWrite();
        Result<Addr> r = co_await ClientHandshake(*client, kTarget, CmdConnect, c.user);
        // Lets ReadAll on the server finish, also when the handshake failed halfway.
        client->CloseWrite();
        Bytes sent = co_await ReadAll(*server);
        EXPECT_EQ(r.Err().Message(), c.err);
        if (r.Ok()) {
            EXPECT_EQ(r->String(), c.bound);
        }
        EXPECT_EQ(sent, c.sent);
    });
}

// The method answer decides the error: 2 without credentials gives "auth failed", 0xff gives
// "SOCKS need auth". A reply code of 5 comes back as "SOCKS error: 5". The cases with 256
// characters, one more than the length byte holds, expect nothing sent at all, so the lengths must
// be checked before the greeting goes out.
INSTANTIATE_TEST_SUITE_P(
    Socks5, ClientHandshakeCases,
    ::testing::Values(
        ClientCase{"NoAuth", std::nullopt, B({5, 0, 5, 0, 0}) + kBound, "", "10.0.0.1:8080",
                   B({5, 1, 0}) + kRequest},
        ClientCase{"UserPass", SocksUser{"user", "pass"}, B({5, 2, 1, 0, 5, 0, 0}) + kBound, "",
                   "10.0.0.1:8080", B({5, 1, 2}) + kAuthUser + kRequest},
        ClientCase{"RefusedByTheServer", std::nullopt, B({5, 0, 5, 5, 0}) + kBound, "SOCKS error: 5", "",
                   B({5, 1, 0}) + kRequest},
        ClientCase{"DomainBound", std::nullopt, B({5, 0, 5, 0, 0, 3, 2}) + S("bn") + B({0, 1}), "", "bn:1",
                   B({5, 1, 0}) + kRequest},
        ClientCase{"WrongVersion", std::nullopt, B({4, 0}), "SOCKS version error", "", B({5, 1, 0})},
        ClientCase{"UserPassChosenWithoutCredentials", std::nullopt, B({5, 2}), "auth failed", "",
                   B({5, 1, 0})},
        ClientCase{"NoAcceptableMethod", std::nullopt, B({5, 0xff}), "SOCKS need auth", "", B({5, 1, 0})},
        ClientCase{"Rejected", SocksUser{"user", "pass"}, B({5, 2, 1, 1}), "rejected username/password", "",
                   B({5, 1, 2}) + kAuthUser},
        ClientCase{"BadBoundType", std::nullopt, B({5, 0, 5, 0, 0, 6, 1, 2}), "SOCKS error: 8", "",
                   B({5, 1, 0}) + kRequest},
        ClientCase{"BoundCut", std::nullopt, B({5, 0, 5, 0, 0, 3, 10}) + S("a"), "unexpected EOF", "",
                   B({5, 1, 0}) + kRequest},
        ClientCase{"ReplyCut", std::nullopt, B({5, 0, 5}), "unexpected EOF", "", B({5, 1, 0}) + kRequest},
        ClientCase{"SilentServer", std::nullopt, {}, "EOF", "", B({5, 1, 0})},
        ClientCase{"NameTooLong",
                   SocksUser{std::string(256, 'u'), "p"},
                   B({5, 2, 1, 0}),
                   "SOCKS user name or password longer than 255 bytes",
                   "",
                   {}},
        ClientCase{"PasswordTooLong",
                   SocksUser{"u", std::string(256, 'p')},
                   B({5, 2, 1, 0}),
                   "SOCKS user name or password longer than 255 bytes",
                   "",
                   {}}),
    [](const auto& info) { return info.param.name; });

// The two sides against each other: UDP ASSOCIATE with credentials binds to the server's own end.
TEST(Socks5Handshake, ClientAgainstServer) {
    auto [client, server] = ConnectPair();
    ServerHandshakeResult got;
    // Shared with the server task: Fire may still run after WaitBlocking has returned.
    auto done = std::make_shared<runtime::Event>();
    // The lambda captures nothing and takes parameters instead, because a coroutine copies its
    // parameters into its frame, while captures would die with the temporary lambda. The result is
    // passed by reference and so must outlive the handshake.
    runtime::Spawn(
        [](net::ConnPtr s, ServerHandshakeResult& got, std::shared_ptr<runtime::Event> done) -> Task<void> {
            auth::AuthenticatorPtr authenticator = UserPass();
            got = co_await ServerHandshake(*s, authenticator);
            // Fired after the result is stored, so whoever wakes up on it sees the finished value.
            done->Fire();
        }(server, got, done));
    Result<Addr> bound = RunSync([client = client]() -> Task<Result<Addr>> {
        Addr target = ParseAddr("[2001:db8::5]:5353");
        std::optional<SocksUser> user = SocksUser{"user", "pass"};
        co_return co_await ClientHandshake(*client, target, CmdUDPAssociate, user);
    });
    // Has to come before the first assertion that can leave the test: the server task writes to
    // the local result, which must neither be read nor go out of scope before that is done.
    done->WaitBlocking();
    ASSERT_TRUE(bound.Ok()) << bound.Err().Message();
    // For UDP ASSOCIATE too, the address the client gets is the server's own end of this
    // connection.
    EXPECT_EQ(bound->String(), server->LocalAddr()->String());
    EXPECT_TRUE(got.err.IsNil());
    EXPECT_EQ(got.command, CmdUDPAssociate);
    EXPECT_EQ(got.user, "user");
    EXPECT_EQ(got.addr.String(), "[2001:db8::5]:5353");
}

}  // namespace
}  // namespace core::socks5
