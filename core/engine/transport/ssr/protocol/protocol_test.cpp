// The protocols' bytes: packet sizes and padding headers, user parameters, identifiers, the bad
// length fields that switch a reader to pass-through, and the stream wrapper's reads.

#include "core/engine/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/ssr/protocol/internal.h"
#include "tests/support/allocations.h"
#include "tests/support/loopback/loopback.h"

namespace core::ssr::protocol {
namespace {

// With no user in the protocol parameter this key also serves as the user key, so the tests can
// compute expected MACs straight from it.
const Bytes kKey(16, 0x42);

// Goes through the registry like a real caller, then casts down so that a test can reach the
// fields and helpers of the concrete class. A T that doesn't match the name yields a null pointer.
template <class T>
std::shared_ptr<T> pick(std::string_view name, std::string param = "", int overhead = 0) {
    Result<ProtocolPtr> p =
        PickProtocol(name, {.Key = kKey, .Overhead = overhead, .Param = std::move(param)});
    EXPECT_TRUE(p) << p.Err().Message();
    return std::dynamic_pointer_cast<T>(*p);
}

// The step of 7 is odd, so the bytes repeat only after 256 positions. The chunk sizes used here
// (8100, 2800) aren't multiples of 256, so a lost, repeated or swapped chunk changes the result.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + 3);
    return b;
}

// The payload size of each frame, by feeding the decoder one byte at a time.
template <class Decode>
std::vector<size_t> frameSizes(Decode decode, const Bytes& wire, Bytes* payload = nullptr) {
    // With one new byte per call at most one frame can become complete, so the growth of dst in a
    // call is that frame's payload size. A frame without payload leaves no entry. The decoder must
    // also accept every partial frame without an error.
    std::vector<size_t> sizes;
    Bytes dst, src;
    for (uint8_t b : wire) {
        src.push_back(b);
        const size_t before = dst.size();
        Error err = decode(dst, src);
        EXPECT_FALSE(err) << err.Message();
        if (dst.size() != before) sizes.push_back(dst.size() - before);
    }
    // Leftover bytes would mean that the wire didn't end on a frame boundary or that the decoder
    // left part of a frame behind.
    EXPECT_TRUE(src.empty());
    if (payload) *payload = dst;
    return sizes;
}

TEST(SSRProtocol, RegistryAndBase) {
    Result<ProtocolPtr> unknown = PickProtocol("auth_sha1", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.Err().Message(), "protocol auth_sha1 not supported");
    EXPECT_FALSE(PickProtocol("Origin", {}));
    // The chain's padding reads the base's overhead: the obfuscation's 5 plus its own 4.
    auto b = pick<authChainB>("auth_chain_b", "", 5);
    // Value makes the per-stream object from the proxy's instance, so this also checks that the
    // summed overhead is carried over into it.
    auto v = std::dynamic_pointer_cast<authChainB>(b->Value({}));
    EXPECT_EQ(v->GetBase().Overhead, 9);

    // The result can't exceed the data at hand, even where the address is cut off after its type
    // byte.
    EXPECT_EQ(getDataLength(Bytes{1}), 1u);
    Bytes domain(100, 'a');
    domain[0] = 3;
    // A domain address of 20 characters takes 1 type byte, 1 length byte, 20 characters and 2 port
    // bytes, which is 24. Up to 31 random bytes come on top, hence 55. The draw is random, so the
    // bounds are tried 200 times.
    domain[1] = 20;
    for (int i = 0; i < 200; i++) {
        const size_t n = getDataLength(domain);
        EXPECT_GE(n, 24u);
        EXPECT_LE(n, 55u);
    }

    authDataTemplate t;
    authData first = t.next();
    EXPECT_GE(first.connectionID, 1u);
    EXPECT_LE(first.connectionID, 0x1000000u);
    EXPECT_EQ(t.next().connectionID, first.connectionID + 1);
    authData at = first;
    // At exactly 0xFF000000 the counter may still go up once under the same client ID. The call
    // after that finds it above the limit and starts over with a new client ID and a low
    // connection ID.
    at.connectionID = 0xFF000000u;
    t.Set(at);
    authData kept = t.next();
    EXPECT_EQ(kept.connectionID, 0xFF000001u);
    EXPECT_EQ(std::memcmp(kept.clientID, first.clientID, 4), 0);
    authData renewed = t.next();
    EXPECT_LE(renewed.connectionID, 0x1000000u);
    EXPECT_NE(std::memcmp(renewed.clientID, first.clientID, 4), 0);
}

TEST(SSRProtocol, ProtocolParam) {
    struct Case {
        // A user needs a decimal number, a colon and a key. Other forms, a negative number among
        // them, aren't errors: the protocol falls back to the proxy's own key.
        std::string param;
        bool user;
    } cases[] = {{"1234:secret", true}, {"x12:secret", false}, {"1234", false}, {"", false}, {"-1:k", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        auto aes = pick<authAES128>("auth_aes128_md5", c.param);
        auto chain = pick<authChainA>("auth_chain_a", c.param);
        if (c.user) {
            // 1234 is 0x04D2, stored low byte first.
            const uint8_t id[4] = {0xD2, 0x04, 0x00, 0x00};
            EXPECT_EQ(std::memcmp(aes->User().userID, id, 4), 0);
            EXPECT_EQ(std::memcmp(chain->User().userID, id, 4), 0);
            const Bytes key = {'s', 'e', 'c', 'r', 'e', 't'};
            // The auth_aes128 pair hashes the user's key with the digest in its name, here MD5 and
            // further down SHA-1. The fallback key above stays unhashed.
            EXPECT_EQ(aes->User().userKey, tools::MD5Sum(key));
            EXPECT_EQ(chain->User().userKey, key);  // the chain takes the key as it is
        } else {
            EXPECT_EQ(aes->User().userKey, kKey);
            EXPECT_EQ(chain->User().userKey, kKey);
        }
    }
    EXPECT_EQ(pick<authAES128>("auth_aes128_sha1", "1:k")->User().userKey, tools::SHA1Sum(Bytes{'k'}));
}

TEST(SSRProtocol, AuthSHA1V4Packets) {
    Bytes padding;
    // The size field counts itself. 127 random bytes and a one-byte field make 128, or 0x80. With
    // 128 random bytes the wide form starts: 0xFF and two size bytes, so 3 + 128 = 131, or 0x83,
    // here with the high byte first.
    packRandData(padding, 127, true);
    EXPECT_EQ(padding.size(), 128u);
    EXPECT_EQ(padding[0], 0x80);
    padding.clear();
    packRandData(padding, 128, true);
    ASSERT_EQ(padding.size(), 131u);
    EXPECT_EQ(Bytes(padding.begin(), padding.begin() + 3), (Bytes{0xFF, 0x00, 0x83}));

    auto proto = pick<authSHA1V4>("auth_sha1_v4");
    auto v = proto->Value(Bytes(16, 1));
    // A 100-byte first write behind an IPv4 address: 7 to 38 bytes ride in the authentication packet.
    Bytes first = pattern(100);
    first[0] = 1;
    Bytes wire;
    ASSERT_FALSE(v->Encode(wire, first));
    // The authentication packet starts with its own total length, high byte first, so it also
    // tells where the first data packet begins.
    const size_t authLen = size_t(wire[0]) << 8 | wire[1];
    const size_t pad = wire[6] == 0xFF ? (size_t(wire[7]) << 8 | wire[8]) : wire[6];
    // Taking off the 6 bytes before the padding, the padding block with its size field, and the
    // fixed 12 and 10 bytes leaves the payload carried along. For IPv4 the address is 1 + 4 + 2 =
    // 7 bytes, plus up to 31 random ones.
    const size_t carried = authLen - 6 - pad - 12 - 10;
    EXPECT_GE(carried, 7u);
    EXPECT_LE(carried, 38u);
    Bytes rest(wire.begin() + ptrdiff_t(authLen), wire.end());
    // A second value plays the peer. Decode uses the receive side alone, so it needs neither the
    // writer's IV nor a sent header. At most 93 bytes remain, which fit one frame.
    auto reader = proto->Value({});
    Bytes payload;
    EXPECT_EQ(frameSizes([&](Bytes& d, Bytes& s) { return reader->Decode(d, s); }, rest, &payload),
              std::vector<size_t>{100 - carried});

    const Bytes big = pattern(20000);
    wire.clear();
    // The header went out with the first write, so this wire holds data packets alone: 20000 =
    // 8100 + 8100 + 3800.
    ASSERT_FALSE(v->Encode(wire, big));
    EXPECT_EQ(frameSizes([&](Bytes& d, Bytes& s) { return reader->Decode(d, s); }, wire, &payload),
              (std::vector<size_t>{8100, 8100, 3800}));
    EXPECT_EQ(payload, big);
    // Byte 4 follows the 2 length bytes and 2 CRC bytes. A value of 1 is a padding block made up
    // of its size byte alone.
    EXPECT_EQ(wire[4], 0x01);  // no padding above 1200 bytes
}

// A length outside the protocol's bounds reports the error once, then the reader passes bytes on.
TEST(SSRProtocol, BadLengthSwitchesToPassThrough) {
    auto sha = pick<authSHA1V4>("auth_sha1_v4")->Value({});
    // The CRC over these two bytes is correct, so it is the length check that refuses the packet.
    Bytes src = {0x20, 0x00};  // 8192
    tools::AppendLE16(src, uint16_t(tools::CRC32(src)));
    src.push_back(0);
    Bytes dst;
    EXPECT_EQ(sha->Decode(dst, src).Message(), "auth_sha1_v4 decode data wrong length");
    EXPECT_TRUE(src.empty());
    // Three bytes are less than a packet's head, yet they come out at once, because the reader no
    // longer looks for frames.
    src = {'r', 'a', 'w'};
    EXPECT_FALSE(sha->Decode(dst, src));
    EXPECT_EQ(dst, (Bytes{'r', 'a', 'w'}));

    // A wrong CRC empties what came but keeps decoding.
    auto crc = pick<authSHA1V4>("auth_sha1_v4")->Value({});
    // The length of 16 is acceptable, but the two zero bytes after it aren't its CRC.
    src = {0x00, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(crc->Decode(dst, src).Message(), "auth_sha1_v4 decode data wrong crc32");
    EXPECT_FALSE(crc->rawTrans);

    auto aesProto = pick<authAES128>("auth_aes128_md5");
    auto aes = aesProto->Value({});
    src = {0x00, 0x20};  // 8192, little-endian
    // The first packet of a direction has counter 1, and packetKey joins the user key and that
    // counter. A valid MAC over the two length bytes lets the decoder get as far as the length
    // check.
    Bytes mac = tools::HmacMD5(packetKey(aesProto->User().userKey, 1), src);
    src.insert(src.end(), mac.begin(), mac.begin() + 2);
    src.push_back(0);
    EXPECT_EQ(aes->Decode(dst, src).Message(), "auth_aes128 decode data wrong length");
    EXPECT_TRUE(aes->rawTrans);
    src = {0, 0, 0, 0, 0};
    auto aes2 = aesProto->Value({});
    EXPECT_EQ(aes2->Decode(dst, src).Message(), "auth_aes128 decode data wrong mac");
    EXPECT_FALSE(aes2->rawTrans);

    auto chain = pick<authChainA>("auth_chain_a")->Value({});
    // No authentication packet is sent in this test, so the receive cipher is put in by hand.
    chain->recv.rc4 = shadowstream::NewRC4(kKey);
    // n XOR the hash's bytes 14 and 15 (zero here) gives 4096: too long with any padding.
    src = {0x00, 0x10, 0, 0, 0};
    EXPECT_EQ(chain->Decode(dst, src).Message(), "auth_chain decode data wrong length");
    EXPECT_TRUE(chain->rawTrans);
}

TEST(SSRProtocol, AuthAES128Packets) {
    // Overhead 9: 40000 bytes in one write is at least 32768 - 9, so no padding at all.
    auto proto = pick<authAES128>("auth_aes128_sha1", "7:abc");
    auto w = proto->Value(Bytes(16, 2));
    // Marks the authentication packet as sent, so the wire holds data packets from its first byte
    // and the sizes below can be exact.
    w->hasSentHeader = true;
    auto r = proto->Value({});
    const Bytes big = pattern(40000);
    Bytes wire, payload;
    ASSERT_FALSE(w->Encode(wire, big));
    EXPECT_EQ(frameSizes([&](Bytes& d, Bytes& s) { return r->Decode(d, s); }, wire, &payload),
              (std::vector<size_t>{8100, 8100, 8100, 8100, 7600}));
    EXPECT_EQ(payload, big);
    // A packet without padding costs 9 bytes: 2 for the length, 2 for its MAC, 1 for the padding
    // size and 4 for the checksum. 40000 = 4 * 8100 + 7600 gives five packets.
    EXPECT_EQ(wire.size(), 40000u + 5 * 9);
    // The counter starts at 1 and moves on once per decoded packet. Both ends must count alike,
    // since it is part of each packet's MAC key.
    EXPECT_EQ(r->recvID, 6u);

    // The datagram to the server ends in the user id and its MAC; the reply's MAC is under the key.
    Bytes d;
    ASSERT_FALSE(proto->EncodePacket(d, Bytes{'h', 'i'}));
    // 2 bytes of payload, 4 of user ID and 4 of MAC. The ID 7 is stored low byte first.
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 6), (Bytes{7, 0, 0, 0}));
    Bytes reply = {'o', 'k'};
    // The reply is signed with the proxy's key, although this protocol value has a user with a key
    // of its own.
    Bytes m = tools::HmacSHA1(kKey, reply);
    reply.insert(reply.end(), m.begin(), m.begin() + 4);
    Result<std::span<uint8_t>> got = proto->DecodePacket(reply);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    reply[0] ^= 1;
    EXPECT_EQ(proto->DecodePacket(reply).Err().Message(), "auth_aes128 decode data wrong checksum");
    // Three bytes can't hold the 4-byte MAC, so the length is refused before any checksum is
    // computed.
    EXPECT_EQ(proto->DecodePacket(std::span(reply).first(3)).Err().Message(),
              "auth_aes128 decode data wrong length");
}

// A writer and its peer: the peer decodes what the writer's side sends.
std::pair<std::shared_ptr<authChainA>, std::shared_ptr<authChainA>> chainPair(std::string_view name,
                                                                              int overhead = 0) {
    // Both values come from one instance and so share key and user. Only w's send side and r's
    // receive side are joined; the opposite direction stays unset.
    auto proto = pick<authChainA>(name, "", overhead);
    auto w = proto->Value(Bytes(16, 3));
    auto r = proto->Value({});
    w->hasSentHeader = r->hasSentHeader = true;
    Bytes hash = tools::HmacMD5(kKey, Bytes{1});
    // This stands in for the state left by an authentication packet. Any hash would do as long as
    // both ends hold the same one: it masks the first length and seeds the first padding, so a
    // difference would break the very first packet.
    w->send.lastHash = r->recv.lastHash = hash;
    // Each end gets its own cipher object from the same key. A shared one would be advanced by
    // both encoding and decoding, and the keystreams would no longer line up.
    w->send.rc4 = shadowstream::NewRC4(w->rc4Key(hash));
    r->recv.rc4 = shadowstream::NewRC4(w->rc4Key(hash));
    return {w, r};
}

TEST(SSRProtocol, AuthChainPackets) {
    for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(name);
        auto [w, r] = chainPair(name);
        const Bytes data = pattern(6000);
        Bytes wire, payload;
        ASSERT_FALSE(w->Encode(wire, data));
        // decodeData is called directly with false because Decode would drop two bytes from the
        // first packet. 6000 = 2800 + 2800 + 400.
        EXPECT_EQ(frameSizes([&, r = r](Bytes& d, Bytes& s) { return r->decodeData(d, s, r->recv, false); },
                             wire, &payload),
                  (std::vector<size_t>{2800, 2800, 400}));
        EXPECT_EQ(payload, data);
        // An empty packet is padding only and still moves the chain on.
        const Bytes before = w->send.lastHash;
        Bytes empty;
        auto packed = [&] { w->packData(empty, {}, w->send); };
        packed();
        EXPECT_NE(w->send.lastHash, before);
        // The ID starts at 1; three data packets and the empty one bring it to 5. The receiver has
        // to see empty packets too, or its hash and counter would fall behind.
        EXPECT_EQ(w->send.id, 5u);
    }

    tools::XorShift128Plus g;
    const Bytes h(16, 9);
    // 1440 is the last size that gets padding in auth_chain_a. The function seeds the generator
    // from the hash and the size itself, so what g held before has no influence on the second
    // call.
    EXPECT_EQ(chainARandLength(1441, h, g), 0);
    tools::XorShift128Plus expect;
    expect.InitFromBinAndLength(h, 1440);
    EXPECT_EQ(chainARandLength(1440, h, g), int(expect.Next() % 31));

    auto b = std::dynamic_pointer_cast<authChainB>(pick<authChainB>("auth_chain_b")->Value({}));
    // A value from a separate pick with the same key must arrive at the same two lists. They are
    // never sent, so client and server agree on packet sizes only if the key alone decides them.
    auto b2 = std::dynamic_pointer_cast<authChainB>(pick<authChainB>("auth_chain_b")->Value({}));
    EXPECT_EQ(b->randDataLength(1441, h, g), 0);
    // Unlike auth_chain_a, this protocol already stops padding at 1440.
    EXPECT_EQ(b->randDataLength(1440, h, g), 0);
    EXPECT_EQ(b->dataSizeList, b2->dataSizeList);
    EXPECT_EQ(b->dataSizeList2, b2->dataSizeList2);
    // The list lengths are 4 plus a draw modulo 8, so 4 to 11, and 8 plus a draw modulo 16, so 8
    // to 23.
    EXPECT_GE(b->dataSizeList.size(), 4u);
    EXPECT_LE(b->dataSizeList.size(), 11u);
    EXPECT_GE(b->dataSizeList2.size(), 8u);
    EXPECT_LE(b->dataSizeList2.size(), 23u);
    for (int v : b->dataSizeList) EXPECT_LT(v, 1440);
    EXPECT_TRUE(std::is_sorted(b->dataSizeList.begin(), b->dataSizeList.end()));
}

// The first packet from the server loses its first two bytes; the datagrams go both ways.
TEST(SSRProtocol, AuthChainFirstPacketAndDatagrams) {
    auto [w, r] = chainPair("auth_chain_a");
    Bytes wire, dst;
    // Both packets land in one buffer and are decoded by one call. The two leading bytes vanish
    // from the first packet only, so the second keeps its single byte.
    ASSERT_FALSE(w->Encode(wire, Bytes{'x', 'y', 'h', 'i'}));
    ASSERT_FALSE(w->Encode(wire, Bytes{'!'}));
    ASSERT_FALSE(r->Decode(dst, wire));
    EXPECT_EQ(dst, (Bytes{'h', 'i', '!'}));

    auto proto = pick<authChainA>("auth_chain_a", "3:k");
    Bytes d;
    ASSERT_FALSE(proto->EncodePacket(d, Bytes{'u', 'p'}));
    // A server's datagram ends in seven key bytes and one check byte, so 8 bytes leave no room for
    // payload.
    EXPECT_EQ(proto->DecodePacket(std::span(d).first(8)).Err().Message(),
              "auth_chain decode data wrong length");
    d.back() ^= 0xFF;
    EXPECT_EQ(proto->DecodePacket(d).Err().Message(), "auth_chain decode data wrong checksum");
}

// The chain protocols' padding as their description gives it, seeding g on the way: by the payload's
// size for auth_chain_a; for auth_chain_b, a random step past the first of two sorted size lists
// (drawn from the key alone) that holds the packet with its overhead.
uint64_t chainModulus(size_t n) { return n > 1300 ? 31 : n > 900 ? 127 : n > 400 ? 521 : 1021; }
// A size of 1000 falls in the band with modulus 127 and gets 0 to 126 bytes. The generator is left
// one draw on, and the caller takes the next draw for the payload's position; both ends must draw
// in this order.
size_t chainAPadding(size_t n, const Bytes& hash, tools::XorShift128Plus& g) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(hash, int(n));
    return size_t(g.Next() % chainModulus(n));
}
size_t chainBPadding(const Bytes& key, size_t overhead, size_t n, const Bytes& hash, tools::XorShift128Plus& g) {
    tools::XorShift128Plus sizes;
    sizes.InitFromBin(key);
    // The count is drawn before the entries, and both lists use the same generator, so the order
    // of draws matters. An entry is reduced three times: a draw of 2100 stays 2100 modulo 2340,
    // becomes 60 modulo 2040 and stays 60 modulo 1440.
    auto list = [&sizes](uint64_t count) {
        std::vector<size_t> l;
        while (l.size() < count) l.push_back(size_t(sizes.Next() % 2340 % 2040 % 1440));
        std::sort(l.begin(), l.end());
        return l;
    };
    const std::vector<size_t> first = list(sizes.Next() % 8 + 4);
    const std::vector<size_t> second = list(sizes.Next() % 16 + 8);
    // Returns before g is seeded, which is harmless because a caller that gets zero padding draws
    // no position.
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, int(n));
    // List entries are sizes for payload and overhead together. With n = 7 and overhead 9, an
    // entry of 300 gives 300 - 16 = 284 bytes of padding.
    const size_t need = n + overhead;
    size_t from = 0, pick = 0;
    for (const std::vector<size_t>* l : {&first, &second}) {
        from = 0;
        while (from < l->size() && (*l)[from] < need) from++;
        // The step can run past the end. In a list of 4 with from = 1, a step of 2 picks entry 3,
        // while a step of 3 gives 4, so the second list is tried with a new draw. A picked entry
        // is at or after from in a sorted list, so the subtraction can't go below zero.
        pick = from + size_t(g.Next() % l->size());
        if (pick < l->size()) return (*l)[pick] - need;
    }
    // Here from and pick belong to the second list. Only the largest step gets past this line:
    // with 8 entries and from = 5, picks 8 to 11 mean no padding, and pick 12 goes on to a random
    // amount.
    if (pick + 1 < from + second.size()) return 0;
    return size_t(g.Next() % chainModulus(n));
}

// Each protocol's data packet taken apart and built by hand from its layout, so the codec is held to
// the layout and not only to itself: the client's packet read field by field, and a server's
// packet decoded by the client.
TEST(SSRProtocol, DataPacketsFollowTheirLayout) {
    const Bytes payload = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    // Gives the offset of the payload. The padding block starts at byte 4 and its size counts the
    // size field, so a block of 4 ends at 8. The wide form has its two size bytes after 0xFF, in
    // an order that depends on the protocol.
    auto paddingEnd = [](const Bytes& w, bool bigEndian) {
        if (w[4] != 0xFF) return 4 + size_t(w[4]);
        return 4 + (bigEndian ? size_t(w[5]) << 8 | w[6] : size_t(tools::LE16(&w[5])));
    };
    {
        SCOPED_TRACE("auth_sha1_v4");
        auto proto = pick<authSHA1V4>("auth_sha1_v4");
        auto w = proto->Value(Bytes(16, 1));
        w->hasSentHeader = true;
        Bytes wire;
        ASSERT_FALSE(w->Encode(wire, payload));
        const size_t L = size_t(wire[0]) << 8 | wire[1];
        ASSERT_EQ(L, wire.size());
        EXPECT_EQ(tools::LE16(&wire[2]), uint16_t(tools::CRC32(ByteView(wire).first(2))));
        EXPECT_EQ(Bytes(wire.begin() + ptrdiff_t(paddingEnd(wire, true)), wire.end() - 4), payload);
        EXPECT_EQ(tools::LE32(&wire[L - 4]), tools::Adler32(ByteView(wire).first(L - 4)));

        // 19 bytes: length, its CRC, a padding block of 3, the payload, the Adler-32.
        Bytes in = {0x00, 19};
        // The CRC covers just the two length bytes, so it has to be computed before anything else
        // is appended. The Adler-32 covers all that precedes it and comes last. 19 = 2 + 2 + 4 + 7
        // + 4.
        tools::AppendLE16(in, uint16_t(tools::CRC32(in)));
        in.insert(in.end(), {4, 0xEE, 0xEE, 0xEE});
        in.insert(in.end(), payload.begin(), payload.end());
        tools::AppendLE32(in, tools::Adler32(in));
        Bytes dst;
        ASSERT_FALSE(proto->Value({})->Decode(dst, in));
        EXPECT_EQ(dst, payload);
    }
    {
        SCOPED_TRACE("auth_aes128_md5");
        auto proto = pick<authAES128>("auth_aes128_md5", "5:user");
        const Bytes& userKey = proto->User().userKey;
        auto w = proto->Value(Bytes(16, 1));
        w->hasSentHeader = true;
        Bytes wire;
        ASSERT_FALSE(w->Encode(wire, payload));
        const size_t L = tools::LE16(&wire[0]);
        ASSERT_EQ(L, wire.size());
        // The MAC key is built by hand as the user key followed by the counter, low byte first.
        // The same key signs both the length and the whole packet.
        Bytes k = userKey;
        tools::AppendLE32(k, 1);
        const Bytes lengthMac = tools::HmacMD5(k, ByteView(wire).first(2));
        EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 4), Bytes(lengthMac.begin(), lengthMac.begin() + 2));
        EXPECT_EQ(Bytes(wire.begin() + ptrdiff_t(paddingEnd(wire, false)), wire.end() - 4), payload);
        const Bytes sum = tools::HmacMD5(k, ByteView(wire).first(L - 4));
        EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Bytes(sum.begin(), sum.begin() + 4));

        // Two server packets, keyed with the counters 1 and 2.
        Bytes in;
        for (uint32_t id : {1u, 2u}) {
            Bytes key = userKey;
            tools::AppendLE32(key, id);
            const size_t at = in.size();
            tools::AppendLE16(in, 19);
            // The MACs start at this packet's own offset. Covering the buffer from its beginning
            // would bring the first packet into the second one's MAC.
            Bytes mac = tools::HmacMD5(key, ByteView(in).subspan(at, 2));
            in.insert(in.end(), mac.begin(), mac.begin() + 2);
            in.insert(in.end(), {4, 0xEE, 0xEE, 0xEE});
            in.insert(in.end(), payload.begin(), payload.end());
            mac = tools::HmacMD5(key, ByteView(in).subspan(at));
            in.insert(in.end(), mac.begin(), mac.begin() + 4);
        }
        Bytes dst;
        ASSERT_FALSE(proto->Value({})->Decode(dst, in));
        Bytes twice = payload;
        twice.insert(twice.end(), payload.begin(), payload.end());
        EXPECT_EQ(dst, twice);
    }
    for (const bool b : {false, true}) {
        // Below the chain's own 4 bytes, a ticket disguise's 5: auth_chain_b sizes packets with both.
        SCOPED_TRACE(b ? "auth_chain_b" : "auth_chain_a");
        auto [w, r] = chainPair(b ? "auth_chain_b" : "auth_chain_a", 5);
        // Kept for the server's packet below: r has decoded nothing by then and still stands at
        // this hash, while w moves on.
        const Bytes start = w->send.lastHash;
        Bytes hash = start;
        // One cipher runs on through all the packets, as the writer's does. Starting it afresh for
        // a packet would put the keystream out of step.
        auto rc4 = shadowstream::NewRC4(w->rc4Key(hash));
        uint32_t id = 1;
        // The sizes reach each modulus band (7, 450, 1000, 1350) and both cutoffs: 1440 is padded
        // by auth_chain_a but not by auth_chain_b, and 1441 by neither.
        for (size_t n : {7, 450, 1000, 1350, 1439, 1440, 1441}) {
            SCOPED_TRACE(n);
            const Bytes data = pattern(n);
            Bytes wire;
            ASSERT_FALSE(w->Encode(wire, data));
            tools::XorShift128Plus g;
            const size_t pad = b ? chainBPadding(kKey, 9, n, hash, g) : chainAPadding(n, hash, g);
            // The payload lies somewhere inside the padding, at an offset from 0 to pad - 1.
            // Without padding no draw is made, which also avoids a modulo by zero.
            const size_t at = pad > 0 ? size_t(g.Next() % 8589934609ull % pad) : 0;
            ASSERT_EQ(wire.size(), 2 + n + pad + 2);
            EXPECT_EQ(size_t(tools::LE16(&wire[0]) ^ tools::LE16(&hash[14])), n);
            // Only the payload is encrypted; the padding around it uses up no keystream.
            Bytes plain(wire.begin() + 2 + ptrdiff_t(at), wire.begin() + 2 + ptrdiff_t(at + n));
            rc4->XORKeyStream(plain.data(), plain.data(), n);
            EXPECT_EQ(plain, data);
            Bytes k = w->User().userKey;
            tools::AppendLE32(k, id++);
            // The MAC covers the masked length, the padding and the encrypted payload. Two of its
            // bytes are sent, and the full hash becomes the state for the next packet.
            hash = tools::HmacMD5(k, ByteView(wire).first(2 + n + pad));
            EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), Bytes(hash.begin(), hash.begin() + 2));
            EXPECT_EQ(w->send.lastHash, hash);  // the next packet's hash
        }
        // The server packet below is laid out with auth_chain_a's padding rule, so it applies to
        // that protocol alone.
        if (b) continue;

        Bytes k = w->User().userKey;
        tools::AppendLE32(k, 1);
        auto layout = [&](size_t n) {
            tools::XorShift128Plus g;
            const size_t pad = chainAPadding(n, start, g);
            return std::pair{pad, pad > 0 ? size_t(g.Next() % 8589934609ull % pad) : 0};
        };
        // The server's first packet: two bytes the client drops, then the payload.
        Bytes data = {0xAA, 0xBB};
        data.insert(data.end(), payload.begin(), payload.end());
        // The two dropped bytes are encrypted like payload and count towards the length and the
        // padding seed: 2 + 7 = 9.
        shadowstream::NewRC4(w->rc4Key(start))->XORKeyStream(data.data(), data.data(), data.size());
        const auto [spad, sat] = layout(data.size());
        Bytes in;
        tools::AppendLE16(in, uint16_t(data.size() ^ tools::LE16(&start[14])));
        in.insert(in.end(), sat, 0xEE);
        in.insert(in.end(), data.begin(), data.end());
        in.insert(in.end(), spad - sat, 0xEE);
        const Bytes ssum = tools::HmacMD5(k, in);
        in.insert(in.end(), ssum.begin(), ssum.begin() + 2);
        Bytes dst;
        ASSERT_FALSE(r->Decode(dst, in));
        EXPECT_EQ(dst, payload);
    }
}

// Past a stream's first packets and a proxy's first datagram, each protocol frames and checks its
// packets without a heap allocation: keys, MACs, generators and datagram ciphers stay in place, and
// the buffers keep their room.
TEST(SSRProtocol, PacketsAllocateNothing) {
    const Bytes data = pattern(3000);
    Bytes wire, src, dst;
    // Room for more than a round's packets is set aside up front, so growth of the test's own
    // buffers can't be mistaken for an allocation by the codec.
    wire.reserve(1 << 16);
    src.reserve(1 << 16);
    dst.reserve(1 << 16);
    auto stream = [&](Protocol& w, auto decode) {
        size_t allocated = 0;
        for (int round = 0; round < 4; round++) {
            wire.clear();
            dst.clear();
            const size_t before = tests::Allocations();
            ASSERT_FALSE(w.Encode(wire, data));
            src.assign(wire.begin(), wire.end());
            ASSERT_FALSE(decode(dst, src));
            // Round 0 may allocate, as state built on first use and kept is allowed. Later rounds
            // have to reach zero.
            if (round > 0) allocated += tests::Allocations() - before;
            ASSERT_EQ(dst, data);
        }
        EXPECT_EQ(allocated, 0u);
    };
    {
        SCOPED_TRACE("auth_sha1_v4");
        auto proto = pick<authSHA1V4>("auth_sha1_v4");
        auto w = proto->Value(Bytes(16, 1)), r = proto->Value({});
        w->hasSentHeader = true;
        stream(*w, [&](Bytes& d, Bytes& s) { return r->Decode(d, s); });
    }
    for (const char* name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
        SCOPED_TRACE(name);
        auto proto = pick<authAES128>(name, "9:user");
        auto w = proto->Value(Bytes(16, 1)), r = proto->Value({});
        w->hasSentHeader = true;
        stream(*w, [&](Bytes& d, Bytes& s) { return r->Decode(d, s); });
    }
    for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(name);
        auto [w, r] = chainPair(name);
        stream(*w, [&, r = r](Bytes& d, Bytes& s) { return r->decodeData(d, s, r->recv, false); });
    }

    // Datagrams: one sent, one received, each round.
    auto datagrams = [&](const Protocol& p, const Bytes& reply) {
        size_t allocated = 0;
        for (int round = 0; round < 4; round++) {
            wire.clear();
            // Copied anew each round, because DecodePacket takes a writable span and returns a
            // view inside it, so the bytes may have changed.
            src.assign(reply.begin(), reply.end());
            const size_t before = tests::Allocations();
            ASSERT_FALSE(p.EncodePacket(wire, data));
            Result<std::span<uint8_t>> got = p.DecodePacket(src);
            if (round > 0) allocated += tests::Allocations() - before;
            ASSERT_TRUE(got) << got.Err().Message();
            ASSERT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
        }
        EXPECT_EQ(allocated, 0u);
    };
    {
        SCOPED_TRACE("auth_aes128_md5 datagrams");
        auto proto = pick<authAES128>("auth_aes128_md5", "9:user");
        Bytes reply = data;
        const tools::Mac m = tools::MacMD5(kKey, data);
        reply.insert(reply.end(), m.begin(), m.begin() + 4);
        datagrams(*proto, reply);
    }
    {
        SCOPED_TRACE("auth_chain_a datagrams");
        // The server's form: RC4 payload, padding, seven bytes that key it, one check byte.
        auto proto = pick<authChainA>("auth_chain_a");
        const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
        // The seven trailing bytes, signed with the proxy's key, give both the RC4 key and the
        // padding seed. A receiver can thus work out from the datagram's end how much padding to
        // cut off.
        const Bytes d = tools::HmacMD5(kKey, seven);
        tools::XorShift128Plus g;
        g.InitFromBin(d);
        Bytes reply = data;
        // Encryption comes before the padding is added, so the padding stays outside the cipher.
        // The check byte comes last and covers everything before it.
        shadowstream::NewRC4(proto->rc4Key(d))->XORKeyStream(reply.data(), reply.data(), reply.size());
        reply.resize(reply.size() + size_t(g.Next() % 127), 0xAB);
        reply.insert(reply.end(), seven.begin(), seven.end());
        reply.push_back(tools::HmacMD5(kKey, reply)[0]);
        datagrams(*proto, reply);
    }
}

// A stream's Read waits for a whole frame and hands out what two frames brought without reading again.
TEST(SSRProtocol, ConnReadsWholeFrames) {
    auto proto = pick<authSHA1V4>("auth_sha1_v4");
    auto peer = proto->Value({});
    // A data packet has the same layout in both directions, so a client value can play the server
    // once it skips its authentication packet.
    peer->hasSentHeader = true;
    Bytes frames;
    ASSERT_FALSE(peer->Encode(frames, Bytes{'o', 'n', 'e'}));
    ASSERT_FALSE(peer->Encode(frames, Bytes{'t', 'w', 'o'}));
    tests::ConnPair pair = tests::ConnectPair();
    net::ConnPtr c = proto->StreamConn(pair.client, {});
    runtime::RunSync([&]() -> runtime::Task<void> {
        // Three bytes are less than a packet's head, so the Read below can't finish with them and
        // has to wait for more.
        EXPECT_FALSE((co_await pair.server->Write(std::span(frames).first(3))).err);
        uint8_t buf[16];
        // The rest arrives while the read waits on the partial frame.
        runtime::Spawn([](net::ConnPtr server, Bytes rest) -> runtime::Task<void> {
            (void)co_await server->Write(rest);
        }(pair.server, Bytes(frames.begin() + 3, frames.end())));
        // The buffer takes 4 of the 6 decoded bytes: all of the first frame and one byte of the
        // second.
        net::IoResult r1 = co_await c->Read(std::span(buf, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r1.n), "onet");
        (void)pair.server->Close();
        // The last two bytes were already decoded and kept by the connection, so they arrive
        // although the server has closed.
        net::IoResult r2 = co_await c->Read(std::span(buf, 16));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r2.n), "wo");
        (void)c->Close();
    }());
}

}  // namespace
}  // namespace core::ssr::protocol
