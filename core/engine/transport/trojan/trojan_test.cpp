// The codec against its own other end over a loopback connection, and byte layouts checked by hand.

#include "core/engine/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::trojan {
namespace {

using runtime::RunSync;

std::string text(const KeyBytes& k) { return std::string(k.begin(), k.end()); }

TEST(TrojanKey, LowerHexSha224) {
    EXPECT_EQ(text(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
    EXPECT_EQ(text(Key("password")), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
}

TEST(TrojanCodec, HeaderAndDatagramsOnTheWire) {
    tests::ConnPair p = tests::ConnectPair();
    // Hashed here, not on a loop: libcrypto's first digest sets up process state that a loop
    // thread, never joined before exit, would leave for the leak checker to report.
    const KeyBytes key = Key("pw");
    RunSync([&]() -> runtime::Task<void> {
        socks5::Addr target = socks5::ParseAddr("example.com:443");
        EXPECT_FALSE(co_await WriteHeader(*p.client, key, CommandTCP, target.Bytes()));
        std::vector<uint8_t> got(KeyLength + 2 + 1 + target.Size() + 2);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
        std::string s(got.begin(), got.end());
        EXPECT_EQ(s.substr(0, KeyLength), text(key));
        EXPECT_EQ(s.substr(KeyLength, 3), "\r\n\x01");
        EXPECT_EQ(s.substr(KeyLength + 3, target.Size()),
                  std::string(target.Bytes().begin(), target.Bytes().end()));
        EXPECT_EQ(s.substr(s.size() - 2), "\r\n");

        // Every datagram goes out whole, with the address; one no frame holds is refused.
        auto client = NewPacketConn(p.client);
        auto server = NewPacketConn(p.server);
        net::AddrPtr to = net::UDPAddr(*netip::ParseAddrPort("[2001:db8::1]:53"));
        std::vector<uint8_t> big(65536);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        EXPECT_TRUE(errors::Is((co_await client->WriteTo(big, to)).err, ErrTooLarge));
        for (size_t want : {20000u, 65507u}) {
            net::IoResult w = co_await client->WriteTo(std::span(big).first(want), to);
            EXPECT_FALSE(w.err);
            EXPECT_EQ(w.n, want);
            net::WaitReadFromResult r = co_await server->WaitReadFrom();
            EXPECT_FALSE(r.err) << r.err.Message();
            EXPECT_EQ(r.addr->String(), "[2001:db8::1]:53");
            EXPECT_EQ(r.Data().size(), want);
            EXPECT_TRUE(std::equal(r.Data().begin(), r.Data().end(), big.begin()));
        }
        // A datagram larger than the reader's buffer comes in pieces with the same address; the
        // next read starts a new datagram.
        net::AddrPtr from = net::UDPAddr(*netip::ParseAddrPort("1.2.3.4:5353"));
        EXPECT_FALSE((co_await server->WriteTo(std::span(big).first(3000), from)).err);
        EXPECT_FALSE((co_await server->WriteTo({}, from)).err);
        EXPECT_FALSE((co_await server->WriteTo(std::span(big).first(5), from)).err);
        std::vector<uint8_t> small(1000);
        size_t total = 0;
        while (total < 3000) {
            net::ReadFromResult r = co_await client->ReadFrom(small);
            EXPECT_FALSE(r.err);
            if (r.err) co_return;
            EXPECT_EQ(r.addr->String(), "1.2.3.4:5353");
            EXPECT_TRUE(std::equal(small.begin(), small.begin() + r.n, big.begin() + total));
            total += r.n;
        }
        EXPECT_EQ(total, 3000u);
        net::ReadFromResult empty = co_await client->ReadFrom(small);
        EXPECT_EQ(empty.n, 0u);
        EXPECT_FALSE(empty.err);
        net::WaitReadFromResult five = co_await client->WaitReadFrom();
        EXPECT_EQ(five.Data().size(), 5u);
        EXPECT_EQ(five.addr->String(), "1.2.3.4:5353");
        // No address, no datagram.
        EXPECT_TRUE((co_await client->WriteTo(big, nullptr)).err);
    });
}

// Raw bytes a peer might send, and what each reader says about them.
TEST(TrojanCodec, BadDatagrams) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Error readPacket;  // with a 300-byte buffer
        Error wait;        // WaitReadFrom; null: the stream's own error
    };
    std::vector<uint8_t> name = {3, 4, 'a', '.', 'b', 'c', 0, 53, 0, 1, '\r', '\n', 'x'};
    std::vector<uint8_t> large = {1, 1, 2, 3, 4, 0, 53, 0x20, 0x01, '\r', '\n'};
    std::vector<uint8_t> badType = {9, 1, 2, 3, 4};
    std::vector<uint8_t> cut = {1, 1, 2, 3, 4, 0, 53, 0, 10, '\r', '\n', 'x'};
    Case cases[] = {
        {"domain name", name, ErrParseAddr, ErrParseAddr},
        // Any length the field holds is a datagram's: an 8193-byte one is read for its payload.
        {"8193 bytes cut short", large, ErrReadPacket, errors::ErrEOF},
        {"unknown type", badType, ErrReadAddr, socks5::ErrAddressNotSupported},
        {"payload cut short", cut, ErrReadPacket, errors::ErrUnexpectedEOF},
    };
    for (const Case& c : cases) {
        for (bool wait : {false, true}) {
            tests::ConnPair p = tests::ConnectPair();
            RunSync([&]() -> runtime::Task<void> {
                EXPECT_FALSE((co_await p.client->Write(c.bytes)).err);
                (void)p.client->CloseWrite();
                Error err;
                if (wait) {
                    err = (co_await NewPacketConn(p.server)->WaitReadFrom()).err;
                } else {
                    std::vector<uint8_t> b(300);
                    err = (co_await ReadPacket(*p.server, b)).err;
                }
                const Error& want = wait ? c.wait : c.readPacket;
                EXPECT_TRUE(errors::Is(err, want)) << c.name << (wait ? " wait: " : ": ") << err.Message();
            });
            (void)p.client->Close();
            (void)p.server->Close();
        }
    }
    // The reader's buffer must hold the longest address.
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> b(258);
        EXPECT_TRUE(errors::Is((co_await ReadPacket(*p.server, b)).err, ErrReadAddr));
    });
}

}  // namespace
}  // namespace core::trojan
