/*
 * Pins the v4 codec to fixed bytes: a packet is written, compared with its wire form and read
 * back, and addresses, response codes and error texts are checked on small hand-made buffers. A
 * second test compares GenTKN with a known digest and, where the tool exists, with an external
 * program.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/engine/transport/tuic/v4/protocol.h"

namespace core::tuic_v4 {
namespace {

TEST(TuicV4Codec, WireVectorsAndCases) {
    Packet p;
    p.ASSOC_ID = 1;
    p.LEN = 3;
    p.ADDR = tuic_types::NewAddressAddrPort(netip::AddrPort(netip::Addr::From4({1, 2, 3, 4}), 80), true);
    p.DATA = {7, 8, 9};
    std::vector<uint8_t> out;
    p.WriteTo(out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x01, 0x01, 0x02,
                                         0x03, 0x04, 0x00, 0x50, 7, 8, 9}));
    ByteReader r(out);
    auto back = ReadPacket(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ASSOC_ID, 1u);
    EXPECT_EQ(back->DATA, p.DATA);
    // 8 bytes before the address, as in the vector above, plus 19 for an IPv6 one (type 1, host
    // 16, port 2).
    EXPECT_EQ(PacketOverHead, 27u);

    auto mapped = tuic_types::NewAddressAddrPort(
        netip::AddrPort(netip::Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), 53),
        true);
    EXPECT_EQ(mapped.TYPE, tuic_types::AtypIPv4);
    EXPECT_EQ(mapped.ADDR, (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(mapped.PORT, 53);

    struct RespCase {
        uint8_t rep;
        bool failed;
    };
    // 0x01 must not count as failed, so the check cannot be "anything but zero".
    for (auto c : {RespCase{0x00, false}, RespCase{0x01, false}, RespCase{0xff, true}}) {
        std::vector<uint8_t> b = {0x04, 0xff, c.rep};
        ByteReader rr(b);
        auto resp = ReadResponse(rr);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->IsFailed(), c.failed);
    }
    // A complete Connect handed to the Response reader: the error names the type that was found,
    // not the one wanted.
    std::vector<uint8_t> wrong = {0x04, 0x01, 0x01, 1, 2, 3, 4, 0, 80};
    ByteReader w(wrong);
    EXPECT_EQ(ReadResponse(w).Err().Message(), "error command type: Connect");
    EXPECT_EQ(CommandTypeString(7), "UnknowCommand: 0x7");
    EXPECT_EQ(CommandTypeString(0xff), "Response");
    // Address type 7 is unknown, yet the Connect parses: no host bytes are taken, 0x0035 is read
    // as port 53, and SocksAddr writes 0 for the type.
    std::vector<uint8_t> unknown = {0x04, 0x01, 0x07, 0x00, 0x35};
    ByteReader u(unknown);
    auto uc = ReadConnect(u);
    ASSERT_TRUE(uc);
    EXPECT_EQ(uc->ADDR.SocksAddr(), (std::vector<uint8_t>{0x00, 0x00, 0x35}));
}

TEST(TuicV4Codec, GenTKNIsTheBlake3OfTheToken) {
    // b3sum, when installed, is the reference; the empty input's digest is BLAKE3's published one.
    auto hex = [](const std::array<uint8_t, 32>& d) {
        std::string s;
        char b[3];
        for (uint8_t v : d) {
            std::snprintf(b, sizeof b, "%02x", v);
            s += b;
        }
        return s;
    };
    EXPECT_EQ(hex(GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
        // printf %s adds no newline, which would otherwise be hashed too and change the digest.
        FILE* f = popen("printf %s 'a token text' | b3sum --no-names", "r");
        ASSERT_NE(f, nullptr);
        char line[80] = {};
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        pclose(f);
        // 32 bytes make 64 hex digits; the newline that fgets keeps is left out of the comparison.
        EXPECT_EQ(hex(GenTKN("a token text")), std::string(line, 64));
    }
}

}  // namespace
}  // namespace core::tuic_v4
