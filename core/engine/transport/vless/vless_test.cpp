// The codec against its own other end over a loopback connection, and the byte layouts checked by
// hand: the request header in each form, the response header, and the datagram framing.

#include "core/engine/transport/vless/vless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::vless {
namespace {

using runtime::RunSync;

const UUIDBytes kID = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

DstAddr domain(const std::string& name, uint16_t port) {
    DstAddr d;
    d.AddrType = kAddrDomain;
    d.Addr.push_back(uint8_t(name.size()));
    d.Addr.insert(d.Addr.end(), name.begin(), name.end());
    d.Port = port;
    return d;
}

TEST(VlessCodec, RequestHeaderLayouts) {
    const std::string id = str(kID);
    Addons vision{std::string(kFlowVision), ""};
    Addons other{"xtls-rprx-direct", ""};
    DstAddr mux;
    mux.Mux = true;
    DstAddr v4;
    v4.UDP = true;
    v4.AddrType = kAddrIPv4;
    v4.Addr = {10, 0, 0, 1};
    v4.Port = 53;
    struct Case {
        const char* name;
        const Addons* addons;
        DstAddr dst;
        std::string want;
    } cases[] = {
        {"domain, no flow", nullptr, domain("example.com", 443),
         std::string("\x00", 1) + id + std::string("\x00\x01\x01\xbb\x02\x0b", 6) + "example.com" + "hi"},
        {"vision addons", &vision, domain("a", 80),
         std::string("\x00", 1) + id + "\x12\x0a\x10" + "xtls-rprx-vision" + std::string("\x01\x00\x50\x02\x01", 5) +
             "a" + "hi"},
        {"other flow sent unchanged", &other, domain("a", 80),
         std::string("\x00", 1) + id + "\x12\x0a\x10" + "xtls-rprx-direct" + std::string("\x01\x00\x50\x02\x01", 5) +
             "a" + "hi"},
        {"mux: no port, no address", nullptr, mux, std::string("\x00", 1) + id + std::string("\x00\x03", 2) + "hi"},
        {"udp ipv4", nullptr, v4, std::string("\x00", 1) + id + std::string("\x00\x02\x00\x35\x01\x0a\x00\x00\x01", 9) + "hi"},
    };
    for (const Case& c : cases) {
        Result<std::vector<uint8_t>> got = EncodeRequest(kID, c.addons, c.dst, bytes("hi"));
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(str(*got), c.want) << c.name;
    }
    Addons huge{std::string(300, 'x'), ""};
    EXPECT_FALSE(EncodeRequest(kID, &huge, mux, {}).Ok());
}

TEST(VlessCodec, ClientStreamAgainstServerReader) {
    tests::ConnPair p = tests::ConnectPair();
    Client client(kID, nullptr);
    RunSync([&]() -> runtime::Task<void> {
        Result<net::ConnPtr> c = client.StreamConn(p.client, domain("example.com", 443));
        EXPECT_TRUE(c);
        if (!c) co_return;
        EXPECT_TRUE(net::NeedHandshake(*c));
        // An empty first write sends the header alone and reports 0.
        net::IoResult w = co_await (*c)->Write({});
        EXPECT_FALSE(w.err);
        EXPECT_EQ(w.n, 0u);
        EXPECT_FALSE(net::NeedHandshake(*c));
        EXPECT_TRUE((*c)->WriterReplaceable());
        EXPECT_FALSE((*c)->ReaderReplaceable());
        w = co_await (*c)->Write(bytes("payload"));
        EXPECT_EQ(w.n, 7u);

        Result<Request> req = co_await ReadRequest(*p.server);
        EXPECT_TRUE(req) << req.Err().Message();
        if (!req) co_return;
        EXPECT_EQ(req->uuid, kID);
        EXPECT_EQ(req->command, kCommandTCP);
        EXPECT_EQ(req->destination.String(), "example.com:443");
        uint8_t got[7];
        EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
        EXPECT_EQ(str(got), "payload");

        // The server's response rides its first write; later writes carry nothing more.
        net::ConnPtr s = NewServerConn(p.server);
        EXPECT_FALSE((co_await s->Write(bytes("one"))).err);
        EXPECT_FALSE((co_await s->Write(bytes("two"))).err);
        uint8_t back[6];
        EXPECT_FALSE((co_await net::ReadFull(**c, back)).err);
        EXPECT_EQ(str(back), "onetwo");
        EXPECT_TRUE((*c)->ReaderReplaceable());
    });
}

TEST(VlessCodec, ResponseHeaderForms) {
    struct Case {
        const char* name;
        std::string wire;
        std::string want;  // what the reader sees, or the error text
        bool fails;
    } cases[] = {
        {"add-ons skipped", std::string("\x00\x03", 2) + "abc" + "data", "data", false},
        {"plain", std::string("\x00\x00", 2) + "data", "data", false},
        {"bad version", std::string("\x01\x00", 2) + "data", "unexpected response version", true},
    };
    Client client(kID, nullptr);
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            net::ConnPtr conn = *client.StreamConn(p.client, domain("a", 1));
            (void)co_await p.server->Write(bytes(c.wire));
            uint8_t b[4];
            net::IoResult r = co_await net::ReadFull(*conn, b);
            if (c.fails) {
                EXPECT_TRUE(r.err) << c.name;
                if (r.err) {
                    EXPECT_EQ(r.err.Message(), c.want) << c.name;
                }
            } else {
                EXPECT_FALSE(r.err) << c.name;
                EXPECT_EQ(str(b), c.want) << c.name;
            }
        });
    }
}

TEST(VlessCodec, ServerRequestErrors) {
    const std::string id = str(kID);
    struct Case {
        const char* name;
        std::string wire;
        std::string want;
    } cases[] = {
        {"version 1", std::string("\x01", 1) + id, "unknown version: 1"},
        {"bad address type", std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x07", 5),
         "vless: bad address type 7"},
        {"truncated addons", std::string("\x00", 1) + id + "\x05\x0a\x09", "EOF"},
        {"malformed addons", std::string("\x00", 1) + id + "\x02\x0a\x09" + std::string("\x01\x00\x50\x01", 4),
         "vless: malformed addons"},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            (void)co_await p.client->Write(bytes(c.wire));
            (void)p.client->CloseWrite();
            Result<Request> r = co_await ReadRequest(*p.server);
            EXPECT_FALSE(r.Ok()) << c.name;
            if (!r) {
                EXPECT_NE(r.Err().Message().find(c.want), std::string::npos) << c.name << ": " << r.Err().Message();
            }
        });
    }
    // Version 1 is refused after one byte: the rest stays unread.
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(bytes("\x01rest"));
        Result<Request> r = co_await ReadRequest(*p.server);
        EXPECT_FALSE(r.Ok());
        uint8_t b[4];
        EXPECT_FALSE((co_await net::ReadFull(*p.server, b)).err);
        EXPECT_EQ(str(b), "rest");
    });
}

TEST(VlessCodec, Datagrams) {
    tests::ConnPair p = tests::ConnectPair();
    Client client(kID, nullptr);
    RunSync([&]() -> runtime::Task<void> {
        net::AddrPtr dns = net::UDPAddr(*netip::ParseAddrPort("10.0.0.1:53"));
        net::PacketConnPtr c = client.PacketConn(p.client, dns);
        net::PacketConnPtr s = NewServerPacketConn(NewServerConn(p.server), net::SocksAddr(*netip::ParseAddr("10.0.0.1"), 53));
        // An empty datagram is two zero bytes; a large one keeps its framing.
        EXPECT_FALSE((co_await c->WriteTo({}, nullptr)).err);
        std::vector<uint8_t> big(40000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
        EXPECT_EQ((co_await c->WriteTo(big, nullptr)).n, big.size());
        EXPECT_FALSE((co_await c->WriteTo(bytes("tail"), nullptr)).err);
        EXPECT_TRUE((co_await c->WriteTo(std::vector<uint8_t>(70000), nullptr)).err);

        auto* ws = dynamic_cast<net::EnhancePacketConn*>(s.get());
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        net::WaitReadFromResult e = co_await ws->WaitReadFrom();
        EXPECT_FALSE(e.err);
        EXPECT_EQ(e.Data().size(), 0u);
        EXPECT_EQ(e.addr->String(), "10.0.0.1:53");
        // Too big for the reader's space: refused, and the next datagram is still whole.
        std::vector<uint8_t> small(100);
        net::ReadFromResult r = co_await s->ReadFrom(small);
        EXPECT_TRUE(r.err);
        r = co_await s->ReadFrom(small);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(str({small.data(), r.n}), "tail");

        // Replies carry the response header before the first one.
        EXPECT_FALSE((co_await s->WriteTo(bytes("answer"), nullptr)).err);
        uint8_t wire[10];
        EXPECT_FALSE((co_await net::ReadFull(*p.client, wire)).err);
        EXPECT_EQ(str(wire), std::string("\x00\x00\x00\x06", 4) + "answer");
    });
}

}  // namespace
}  // namespace core::vless
