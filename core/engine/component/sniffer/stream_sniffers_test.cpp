#include <gtest/gtest.h>

#include <string>

#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/sniffer/testing.h"

namespace core::sniffer {
namespace {

using testing::Bytes;

std::span<const uint8_t> B(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "name:x" for a name, "need:n" for a need-more error, else the error's text.
std::string Outcome(const Result<std::string>& r) {
    if (r.Ok()) return "name:" + *r;
    if (size_t n = NeededLength(r.Err())) return "need:" + std::to_string(n);
    return r.Err().Message();
}

TEST(HTTPSniffer, RequestsAndHeads) {
    struct Case {
        std::string data, want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: ExAmple.COM.\r\n\r\n", "name:example.com"},
        {"get /index HTTP/1.1\r\nhost:a.b:8080\r\n\r\n", "name:a.b"},
        {"CONNECT example.org:443 HTTP/1.1\r\n", "name:example.org"},
        {"GET http://user@proxied.example:81/x?y HTTP/1.1\r\nHost: other.example\r\n\r\n",
         "name:proxied.example"},
        {"GET http://10.0.0.1/ HTTP/1.1\r\nHost: fallback.example\r\n\r\n", "name:fallback.example"},
        {"GE", "need:3"},
        {"", "need:1"},
        {"FOO / HTTP/1.1\r\n", "not an HTTP"},
        {"SSH-2.0-OpenSSH", "not an HTTP"},
        {"GET / HTTP/1.1", "need:15"},
        {"GET / HTTP1\r\nHost: a.com\r\n\r\n", "not enough information for making a decision"},
        {"GET / HTTP/1.1\r\nHost: a.com", "need:28"},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "not enough information for making a decision"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", "host is ip"},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "host is ip"},
        {"GET / HTTP/1.1\r\nHost: fe80::1%eth0\r\n\r\n", "host is ip"},
        {"GET / HTTP/1.1\r\nHost: \r\n\r\n", "not enough information for making a decision"},
        {"PRI * HTTP/2.0\r\n", "need:17"},
    };
    HTTPSniffer sniffer({});
    for (const Case& c : cases) EXPECT_EQ(Outcome(sniffer.SniffData(B(c.data))), c.want) << c.data;
}

// The HTTP/2 preface, an empty SETTINGS frame, and a HEADERS frame with the given block.
Bytes H2(std::span<const uint8_t> block, uint8_t flags = 0x4, Bytes prefix = {}) {
    Bytes b;
    testing::Append(b, std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    b.insert(b.end(), {0, 0, 0, 4, 0, 0, 0, 0, 0});
    const size_t length = prefix.size() + block.size();
    b.insert(b.end(), {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 1, flags, 0, 0, 0, 1});
    testing::Append(b, prefix);
    testing::Append(b, block);
    return b;
}

// HPACK literal without indexing, new name.
Bytes Literal(std::string_view name, std::string_view value) {
    Bytes b = {0x00, uint8_t(name.size())};
    testing::Append(b, name);
    b.push_back(uint8_t(value.size()));
    testing::Append(b, value);
    return b;
}

TEST(HTTPSniffer, Http2Connections) {
    HTTPSniffer sniffer({});
    // :method GET (static index 2), then both names: :authority wins.
    Bytes block = {0x82};
    testing::Append(block, Literal("host", "host.example"));
    testing::Append(block, Literal(":authority", "Auth.Example:443"));
    Bytes full = H2(block);
    EXPECT_EQ(Outcome(sniffer.SniffData(full)), "name:auth.example");
    // Cut inside the block: the name that is complete is taken...
    EXPECT_EQ(Outcome(sniffer.SniffData(std::span(full).first(full.size() - 3))), "name:host.example");
    // ...and with none yet, it waits for the rest, one byte at a time inside the fragment.
    Bytes only = {0x82};
    testing::Append(only, Literal(":authority", "auth.example"));
    Bytes onlyFull = H2(only);
    EXPECT_EQ(Outcome(sniffer.SniffData(std::span(onlyFull).first(onlyFull.size() - 3))),
              "need:" + std::to_string(onlyFull.size() - 2));
    EXPECT_EQ(Outcome(sniffer.SniffData(std::span(onlyFull).first(24 + 9 + 5))),
              "need:" + std::to_string(24 + 9 + 9));
    // Padded and with priority: the same name.
    Bytes padded = H2(block, 0x4 | 0x8 | 0x20, {3, 0, 0, 0, 0, 16});
    padded.insert(padded.end(), 3, 0);
    padded[24 + 9 + 2] += 3;  // the frame length counts the padding
    EXPECT_EQ(Outcome(sniffer.SniffData(padded)), "name:auth.example");

    Bytes noHost = H2(Bytes{0x82, 0x84});
    EXPECT_EQ(Outcome(sniffer.SniffData(noHost)), "not enough information for making a decision");
    Bytes preface10 = Bytes(full.begin(), full.begin() + 10);
    EXPECT_EQ(Outcome(sniffer.SniffData(preface10)), "need:11");
    Bytes notSettings = full;
    notSettings[24 + 3] = 1;  // HEADERS first
    EXPECT_EQ(Outcome(sniffer.SniffData(notSettings)), "not enough information for making a decision");
    Bytes ack = full;
    ack[24 + 4] = 1;
    EXPECT_EQ(Outcome(sniffer.SniffData(ack)), "not enough information for making a decision");
    Bytes garbage = H2(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(Outcome(sniffer.SniffData(garbage)), "not enough information for making a decision");
}

TEST(TLSSniffer, ClientHellos) {
    TLSSniffer sniffer({});
    Bytes hello = testing::ClientHello([&](auto& o) {
        o.serverName = "www.example.com";
        o.padding = 300;
    });
    Bytes one = testing::TLSRecords(hello);
    EXPECT_EQ(Outcome(sniffer.SniffData(one)), "name:www.example.com");
    // Split over records of 100 bytes: read from all of them.
    Bytes split = testing::TLSRecords(hello, 100);
    EXPECT_EQ(Outcome(sniffer.SniffData(split)), "name:www.example.com");
    // Partly present: never asks past the record that is short.
    for (size_t cut : {3ul, 5ul, 50ul, 104ul, 106ul, 300ul}) {
        auto r = sniffer.SniffData(std::span(split).first(cut));
        size_t n = NeededLength(r.Err());
        ASSERT_GT(n, cut) << cut;
        EXPECT_LE(n, (cut / 105 + 1) * 105) << cut;
    }

    struct Case {
        Bytes data;
        std::string want;
    } cases[] = {
        {testing::TLSRecords(testing::ClientHello([&](auto& o) { o.withServerName = false; })),
         "not TLS header"},
        {testing::TLSRecords(testing::ClientHello([&](auto& o) { o.noExtensions = true; })),
         "not client hello"},
        {testing::TLSRecords(testing::ClientHello([&](auto& o) { o.serverName = "dot.example."; })),
         "not client hello"},
        {testing::TLSRecords(testing::ClientHello([&](auto& o) { o.serverName = ""; })), "name:"},
        {{22, 3, 1, 0x40, 0x01}, "not TLS header"},
        {{22, 3, 1, 0, 0}, "not client hello"},
        {{23, 3, 3, 0, 5, 1}, "not TLS header"},
        {{22, 2, 0, 0, 5, 1}, "not TLS header"},
        {{22, 3, 1, 0, 5, 2, 0, 0, 1, 0}, "not client hello"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome(sniffer.SniffData(c.data)), c.want) << testing::ToHex(c.data);
}

TEST(ReadClientHello, AsksForExactlyWhatItNeeds) {
    Bytes hello = testing::ClientHello();
    EXPECT_EQ(Outcome(ReadClientHello(Bytes{1, 0, 2, 0})), "need:39");
    EXPECT_EQ(Outcome(ReadClientHello(Bytes{1, 0, 0, 34})), "not client hello");
    EXPECT_EQ(Outcome(ReadClientHello(Bytes{2, 0, 0, 50})), "not client hello");
    EXPECT_EQ(Outcome(ReadClientHello({})), "need:1");
    EXPECT_EQ(Outcome(ReadClientHello(hello)), "name:example.com");
    // Every prefix without the whole name asks for more than it holds, and never past the message.
    for (size_t cut = 0; cut < hello.size(); ++cut) {
        auto r = ReadClientHello(std::span(hello).first(cut));
        if (r.Ok()) {
            EXPECT_EQ(*r, "example.com");
            EXPECT_GE(cut, 101u);
            continue;
        }
        size_t n = NeededLength(r.Err());
        ASSERT_GT(n, cut) << cut;
        ASSERT_LE(n, hello.size()) << cut;
    }
    // A session id longer than 32, an odd cipher-suite length, extensions that miss the end.
    Bytes badSession = hello;
    badSession[38] = 33;
    EXPECT_EQ(Outcome(ReadClientHello(badSession)), "not client hello");
    Bytes oddSuites = hello;
    oddSuites[39 + 32 + 1] = 3;
    EXPECT_EQ(Outcome(ReadClientHello(oddSuites)), "not client hello");
    Bytes longer = hello;
    longer[3] += 1;
    longer.push_back(0);
    EXPECT_EQ(Outcome(ReadClientHello(longer)), "not client hello");
}

TEST(Sniffers, Kinds) {
    using constant::sniffer::Type;
    struct Case {
        Type kind;
        std::string protocol;
        constant::NetWork network;
        uint16_t port;
    } cases[] = {{Type::TLS, "tls", constant::NetWork::TCP, 443},
                 {Type::HTTP, "http", constant::NetWork::TCP, 80},
                 {Type::QUIC, "quic", constant::NetWork::UDP, 443}};
    for (const Case& c : cases) {
        auto s = NewSniffer(c.kind, false, {});
        ASSERT_TRUE(s.Ok());
        EXPECT_EQ((*s)->Protocol(), c.protocol);
        EXPECT_EQ((*s)->SupportNetwork(), c.network);
        EXPECT_TRUE((*s)->SupportPort(c.port));
        EXPECT_FALSE((*s)->SupportPort(c.port + 1));
        auto ranged = NewSniffer(c.kind, false, {{8000, 8080}, {9000, 9000}});
        EXPECT_TRUE((*ranged)->SupportPort(8000) && (*ranged)->SupportPort(8080) &&
                    (*ranged)->SupportPort(9000));
        EXPECT_FALSE((*ranged)->SupportPort(c.port) || (*ranged)->SupportPort(8081));
    }
    EXPECT_EQ(NewSniffer(static_cast<Type>(7), false, {}).Err(), ErrUnsupportedSniffer);
    EXPECT_EQ(BaseSniffer({}, constant::NetWork::All).SniffData({}).Err().Message(), "TODO");
    EXPECT_EQ(QUICSniffer({}).SniffData(B("x")).Err(), ErrUnsupportedSniffer);
    EXPECT_EQ(NeedAtLeast(7).Message(),
              "not enough information for making a decision, need at least length: 7");
    EXPECT_TRUE(errors::Is(NeedAtLeast(7), ErrNotEnoughInformation));
}

TEST(IsValidHostName, Names) {
    for (std::string_view ok : {"example.com", "a", "_srv.x-y.example.", "1.2.3.a", "x-1.com"})
        EXPECT_TRUE(IsValidHostName(ok)) << ok;
    std::string label64(64, 'a');
    for (std::string_view bad : std::initializer_list<std::string_view>{
             "", ".", "1.2.3.4", "-a.com", "a-.com", "a..b", ".a", "a b", "a.com..", label64, "a.-b"})
        EXPECT_FALSE(IsValidHostName(bad)) << bad;
    std::string long253;
    long253.append(63, 'a').append(1, '.').append(63, 'b').append(1, '.').append(63, 'c').append(1, '.');
    long253.append(61, 'd');
    EXPECT_TRUE(IsValidHostName(long253));
    std::string dotted = long253, longer = long253;
    dotted.push_back('.');
    longer.push_back('e');
    EXPECT_TRUE(IsValidHostName(dotted));
    EXPECT_FALSE(IsValidHostName(longer));
}

}  // namespace
}  // namespace core::sniffer
