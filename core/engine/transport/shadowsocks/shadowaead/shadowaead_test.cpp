// The AEADs, the chunk stream (wire layout, end marker, masked lengths, small and large reads,
// idle connections holding no buffer, passed read deadlines) and the datagrams.

#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::shadowaead {
namespace {

using runtime::RunSync;

// Repeatable test bytes in steps of 7 modulo 256: Bytes(3) is 1, 8, 15. As 7 is odd, a value
// recurs only after 256 bytes, so shifted or swapped data shows up in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

const AeadKind kKinds[] = {AeadKind::AES128GCM,        AeadKind::AES192GCM,         AeadKind::AES256GCM,
                           AeadKind::AES128CCM,        AeadKind::AES192CCM,         AeadKind::AES256CCM,
                           AeadKind::ChaCha20Poly1305, AeadKind::XChaCha20Poly1305, AeadKind::ChaCha8Poly1305,
                           AeadKind::XChaCha8Poly1305, AeadKind::AES128GCMSIV,      AeadKind::AES256GCMSIV,
                           AeadKind::Aegis128L,        AeadKind::Aegis256,          AeadKind::DeoxysII,
                           AeadKind::LEA128GCM,        AeadKind::LEA192GCM,         AeadKind::LEA256GCM};

// Runs every kind through sealing in place, opening into a separate buffer, and refusal of changed
// input. Two objects with the same key stand for the two ends, so nothing can pass by way of state
// kept in the sealing object.
TEST(Aead, SealOpenInPlaceAndTamper) {
    for (AeadKind kind : kKinds) {
        SCOPED_TRACE(int(kind));
        std::vector<uint8_t> key = Bytes(AeadKeySize(kind), 3), nonce = Bytes(AeadNonceSize(kind), 9);
        AEADPtr a = NewAEAD(kind, key), b = NewAEAD(kind, key);
        for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(1000)}) {
            std::vector<uint8_t> msg = Bytes(n), buf = msg, aad = Bytes(5);
            // Makes room for the tag, as Seal writes n + 16 bytes over the message.
            buf.resize(n + kTagSize);
            a->Seal(nonce.data(), buf.data(), n, buf.data(), aad);
            std::vector<uint8_t> out(n);
            ASSERT_TRUE(b->Open(nonce.data(), buf.data(), buf.size(), out.data(), aad));
            EXPECT_EQ(out, msg);
            // A second message with the same objects (the contexts are reused).
            ASSERT_TRUE(b->Open(nonce.data(), buf.data(), buf.size(), out.data(), aad));
            // Flips the first and the last byte. The last always belongs to the tag; the first is
            // ciphertext, except for n = 0, where the buffer is nothing but the 16-byte tag.
            for (size_t at : {size_t(0), buf.size() - 1}) {
                std::vector<uint8_t> bad = buf;
                bad[at] ^= 1;
                EXPECT_FALSE(b->Open(nonce.data(), bad.data(), bad.size(), out.data(), aad));
            }
            // Untouched bytes with the associated data left out must fail too, which shows that
            // the tag covers it.
            EXPECT_FALSE(b->Open(nonce.data(), buf.data(), buf.size(), out.data(), {}));
        }
    }
}

// The portable construction with 20 rounds is the libraries' ChaCha20-Poly1305 and XChaCha20-Poly1305,
// so the 8-round kinds differ from them only in the rounds. The sizes take ChaCha20-Poly1305 through
// both of its libraries (short messages and long ones), one object for all of them.
TEST(Aead, PortableConstructionMatchesLibraries) {
    std::vector<uint8_t> key = Bytes(32, 5);
    for (auto [kind, nonceSize] : {std::pair{AeadKind::ChaCha20Poly1305, size_t(12)},
                                   std::pair{AeadKind::XChaCha20Poly1305, size_t(24)}}) {
        AEADPtr lib = NewAEAD(kind, key), portable = NewChaChaPoly(20, key, nonceSize);
        for (size_t n : {size_t(2), size_t(256), size_t(257), size_t(300), size_t(16383)}) {
            SCOPED_TRACE(n);
            // The nonce's seed is n cut to 8 bits (2, 0, 1, 44, 255), so each size gets another
            // nonce under the one key.
            std::vector<uint8_t> nonce = Bytes(nonceSize, uint8_t(n)), msg = Bytes(n), aad = Bytes(17);
            std::vector<uint8_t> want(msg.size() + kTagSize), got(msg.size() + kTagSize);
            lib->Seal(nonce.data(), msg.data(), msg.size(), want.data(), aad);
            portable->Seal(nonce.data(), msg.data(), msg.size(), got.data(), aad);
            EXPECT_EQ(got, want);
            std::vector<uint8_t> out(n);
            // Opens the portable output with the library, so agreement is checked in both
            // directions.
            EXPECT_TRUE(lib->Open(nonce.data(), got.data(), got.size(), out.data(), aad));
            EXPECT_EQ(out, msg);
        }
    }
}

// The raw ends are the same connections the Conns wrap. A test can thus read what a Conn really
// sent, or write hand-made bytes for the other Conn to parse.
struct Pair {
    net::ConnPtr rawClient, rawServer;
    std::shared_ptr<Conn> client, server;
};

Pair MakePair(const std::string& password = "pw") {
    tests::ConnPair p = tests::ConnectPair();
    std::vector<uint8_t> key = Bytes(32, 11);
    // A 32-byte key selects AES-256-GCM, hence the 32-byte salt and 12-byte nonce that the tests
    // below count on.
    CipherPtr cipher = *AESGCM(key);
    return {p.client, p.server, NewConn(p.client, cipher), NewConn(p.server, cipher)};
}

// The plaintext of n bytes of one direction read raw, chunk by chunk, with the server's cipher.
struct RawChunks {
    std::vector<size_t> lengths;
    std::vector<uint8_t> data;
};

// An independent decoder of the wire format: it reads the salt, then sealed length and sealed
// payload in turn, until want plaintext bytes are in. It stops at that count, so anything sent
// after it stays unread.
RawChunks ReadRaw(net::Conn& raw, const Cipher& cipher, size_t want) {
    RawChunks out;
    // The lambda captures by reference and is a temporary; this holds because RunSync returns only
    // once the task has its result.
    return RunSync([&]() -> runtime::Task<RawChunks> {
        std::vector<uint8_t> salt(cipher.SaltSize());
        EXPECT_FALSE((co_await net::ReadFull(raw, salt)).err);
        AEADPtr aead = *cipher.Decrypter(salt);
        uint8_t nonce[12] = {};
        while (out.data.size() < want) {
            // Two length bytes and the 16-byte tag.
            uint8_t head[18];
            EXPECT_FALSE((co_await net::ReadFull(raw, head)).err);
            EXPECT_TRUE(aead->Open(nonce, head, 18, head));
            // The counter moves after each sealed piece, not each chunk: lengths use nonces 0, 2,
            // 4 and payloads 1, 3, 5. Skipping either step would make the next Open fail.
            Increment(nonce);
            // The length is big-endian, unlike the nonce counter: bytes 0x1C 0x42 give 7168 + 66 =
            // 7234.
            size_t len = (size_t(head[0]) << 8 | head[1]) & kPayloadSizeMask;
            out.lengths.push_back(len);
            std::vector<uint8_t> body(len + kTagSize);
            EXPECT_FALSE((co_await net::ReadFull(raw, body)).err);
            EXPECT_TRUE(aead->Open(nonce, body.data(), body.size(), body.data()));
            Increment(nonce);
            // Leaves out the tag, which still occupies the last 16 bytes of body.
            out.data.insert(out.data.end(), body.begin(), body.begin() + len);
        }
        co_return out;
    });
}

TEST(Stream, LargeWriteIsCutIntoFullChunks) {
    Pair p = MakePair();
    std::vector<uint8_t> msg = Bytes(40000);
    // The write gets its own thread because RunSync blocks its caller, and a message this large
    // may need the reader to drain the connection before it can finish.
    std::thread writer(
        [&] { RunSync([&]() -> runtime::Task<void> { (void)co_await p.client->Write(msg); }); });
    RawChunks got = ReadRaw(*p.rawServer, *p.client->GetCipher(), msg.size());
    // Joined before the checks, as the thread uses p and msg by reference.
    writer.join();
    // 40000 = 16383 + 16383 + 7234: full chunks first, the remainder last.
    EXPECT_EQ(got.lengths, (std::vector<size_t>{16383, 16383, 7234}));
    EXPECT_EQ(got.data, msg);
}

TEST(Stream, EndMarkerThenMoreChunksAndSmallReads) {
    Pair p = MakePair();
    RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> a = Bytes(300), b = Bytes(20000, 4);
        EXPECT_FALSE((co_await p.client->Write(a)).err);
        // An empty write sends the end marker, a chunk whose length is 0.
        EXPECT_FALSE((co_await p.client->Write({})).err);
        EXPECT_FALSE((co_await p.client->Write(b)).err);
        std::vector<uint8_t> got(100);
        // Takes 100 of the chunk's 300 bytes; the stream has to keep the other 200 for later
        // reads.
        net::IoResult r = co_await p.server->Read(got);
        EXPECT_EQ(r.n, 100u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));
        std::vector<uint8_t> rest(200);
        // Exactly the remaining 200 bytes, so the marker is left for the next Read to report.
        EXPECT_EQ((co_await net::ReadFull(*p.server, rest)).n, 200u);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), a.begin() + 100));
        // The marker arrives as an error in its place between the chunks, but it is not final: the
        // 20000 bytes behind it must still be readable.
        r = co_await p.server->Read(got);
        EXPECT_TRUE(errors::Is(r.err, ErrZeroChunk)) << r.err.Message();
        std::vector<uint8_t> big(b.size());
        EXPECT_FALSE((co_await net::ReadFull(*p.server, big)).err);
        EXPECT_EQ(big, b);
    });
}

TEST(Stream, BothWaysThroughBuffersWithHeadroom) {
    Pair p = MakePair();
    RunSync([&]() -> runtime::Task<void> {
        // The first write sets the direction up; later ones seal in the caller's buffer.
        for (size_t n : {size_t(10), size_t(16383), size_t(16384), size_t(70000)}) {
            std::vector<uint8_t> msg = Bytes(n, uint8_t(n));
            // The front room of 18 bytes takes the sealed length and the rear room of 16 the
            // payload's tag, so 10 bytes of data ask for 44.
            buf::Buffer b = buf::Buffer::NewSize(p.client->FrontHeadroom() + n + p.client->RearHeadroom());
            b.Reserve(p.client->FrontHeadroom());
            b.Write(msg);
            EXPECT_FALSE(co_await p.client->WriteBuffer(b));
            std::vector<uint8_t> got(n);
            EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
            EXPECT_EQ(got, msg);
        }
        std::vector<uint8_t> back = Bytes(5000);
        // The server's first write sets up the other direction, which has its own salt, subkey and
        // nonce counter.
        EXPECT_FALSE((co_await p.server->Write(back)).err);
        std::vector<uint8_t> got(5000);
        EXPECT_FALSE((co_await net::ReadFull(*p.client, got)).err);
        EXPECT_EQ(got, back);
    });
}

// Plays the client by hand, to send a length that the stream's own writer would not produce and
// then a chunk that cannot verify.
TEST(Stream, TopLengthBitsAreIgnoredAndTamperingFails) {
    Pair p = MakePair();
    const Cipher& cipher = *p.client->GetCipher();
    RunSync([&]() -> runtime::Task<void> {
        // A fixed salt will do: the server derives its subkey from whatever salt arrives first.
        std::vector<uint8_t> salt = Bytes(cipher.SaltSize(), 8);
        AEADPtr aead = *cipher.Encrypter(salt);
        uint8_t nonce[12] = {};
        std::vector<uint8_t> wire = salt;
        // 0xC003 has both top bits set; masked with 0x3FFF it is 3, the size of the body below.
        // Unmasked, the server would wait for 49155 bytes.
        uint8_t head[18] = {0xC0, 3};
        aead->Seal(nonce, head, 2, head);
        Increment(nonce);
        wire.insert(wire.end(), head, head + 18);
        uint8_t body[3 + 16] = {'a', 'b', 'c'};
        aead->Seal(nonce, body, 3, body);
        wire.insert(wire.end(), body, body + sizeof body);
        EXPECT_FALSE((co_await p.rawClient->Write(wire)).err);
        std::vector<uint8_t> got(3);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
        EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
        // A flipped byte in the next chunk.
        wire = std::vector<uint8_t>(18, 0x55);
        // These 18 bytes are exactly one sealed length, enough for the server to try it and fail;
        // with fewer it would go on waiting.
        EXPECT_FALSE((co_await p.rawClient->Write(wire)).err);
        net::IoResult r = co_await p.server->Read(got);
        EXPECT_TRUE(errors::Is(r.err, ErrOpen));
        // No new bytes were sent, so this checks that the failure sticks and is returned again.
        r = co_await p.server->Read(got);
        EXPECT_TRUE(errors::Is(r.err, ErrOpen));
    });
}

TEST(Stream, ForgedPayloadLeavesNothingInTheReadersBuffer) {
    // Chunks open straight into a large enough reader's buffer: a forged one must not leave its
    // unverified bytes there.
    Pair p = MakePair();
    const Cipher& cipher = *p.client->GetCipher();
    RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> salt = Bytes(cipher.SaltSize(), 4);
        AEADPtr aead = *cipher.Encrypter(salt);
        uint8_t nonce[12] = {};
        std::vector<uint8_t> wire = salt;
        // Two chunks under one running counter: "first" uses nonces 0 and 1, "second" 2 and 3.
        for (std::string text : {"first", "second"}) {
            uint8_t head[18] = {0, uint8_t(text.size())};
            aead->Seal(nonce, head, 2, head);
            Increment(nonce);
            std::vector<uint8_t> body(text.begin(), text.end());
            body.resize(text.size() + kTagSize);
            aead->Seal(nonce, body.data(), text.size(), body.data());
            Increment(nonce);
            wire.insert(wire.end(), head, head + 18);
            wire.insert(wire.end(), body.begin(), body.end());
        }
        // The flip lands in ciphertext, just before the 16 tag bytes, so the second length still
        // opens and only its payload fails.
        wire[wire.size() - kTagSize - 1] ^= 1;  // the last byte of "second"
        EXPECT_FALSE((co_await p.rawClient->Write(wire)).err);
        // The fill of 0xAA tells a cleared range from one that was never written.
        std::vector<uint8_t> got(100, 0xAA);
        size_t n = 0;
        for (;;) {
            net::IoResult r = co_await p.server->Read(std::span<uint8_t>(got).subspan(n));
            // Counts before looking at the error, so bytes delivered together with an error are
            // not lost.
            n += r.n;
            if (r.err) {
                EXPECT_TRUE(errors::Is(r.err, ErrOpen));
                break;
            }
        }
        EXPECT_EQ(std::string(got.begin(), got.begin() + n), "first");
        // The six bytes where "second" would have gone must read zero: neither the decrypted text
        // nor the 0xAA fill.
        EXPECT_EQ(std::string(got.begin() + n, got.begin() + n + 6), std::string(6, '\0'));
    });
}

TEST(Stream, IdleReaderWaitsWithoutBuffer) {
    Pair p = MakePair();
    RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> msg = Bytes(3000);
        EXPECT_FALSE((co_await p.client->Write(msg)).err);
        std::vector<uint8_t> got;
        while (got.size() < msg.size()) {
            EXPECT_FALSE(co_await p.server->WaitReadable());
            std::vector<uint8_t> room(1024);
            net::IoResult r = p.server->TryRead(room);
            // Readable means that the inner connection has bytes, not that a whole chunk is there;
            // with only the salt or part of a chunk in, TryRead has nothing to give and the loop
            // waits again.
            if (errors::Is(r.err, net::ErrWouldBlock)) continue;
            EXPECT_FALSE(r.err);
            // 3000 bytes through a 1024-byte room take at least three reads, so a partly delivered
            // chunk must survive from one TryRead to the next.
            got.insert(got.end(), room.begin(), room.begin() + r.n);
        }
        EXPECT_EQ(got, msg);
        std::vector<uint8_t> room(1024);
        // With everything consumed, TryRead must report that it would block, not an end or 0 bytes
        // without an error.
        EXPECT_TRUE(errors::Is(p.server->TryRead(room).err, net::ErrWouldBlock));
    });
}

// A read deadline that passes ends the read that met it, not the stream: cleared again, the same
// stream reads on, before its salt and between chunks, waiting or not (the tunnel forces its early
// reader out so before it relays).
TEST(Stream, PassedDeadlineEndsOneReadNotTheStream) {
    Pair p = MakePair();
    RunSync([&]() -> runtime::Task<void> {
        // The first round meets the deadline before any salt has arrived, the other two between
        // chunks; the middle one uses TryRead.
        for (bool waiting : {true, false, true}) {
            SCOPED_TRACE(waiting ? "Read" : "TryRead");
            (void)p.server->SetReadDeadline(std::chrono::steady_clock::now());
            std::vector<uint8_t> room(1024);
            net::IoResult r;
            if (waiting) {
                r = co_await p.server->Read(room);
            } else {
                r = p.server->TryRead(room);
            }
            EXPECT_EQ(r.n, 0u);
            // Either error is accepted, as a read that does not wait may find nothing there before
            // it notices the deadline.
            EXPECT_TRUE(errors::Is(r.err, net::ErrDeadlineExceeded) || errors::Is(r.err, net::ErrWouldBlock))
                << r.err.Message();
            (void)p.server->SetReadDeadline({});
            // The seed changes from round to round, so bytes left over from the previous message
            // would not match.
            std::vector<uint8_t> msg = Bytes(3000, waiting ? 3 : 5);
            EXPECT_FALSE((co_await p.client->Write(msg)).err);
            std::vector<uint8_t> got(msg.size());
            EXPECT_FALSE((co_await net::ReadFull(*p.server, got)).err);
            EXPECT_EQ(got, msg);
        }
    });
}

TEST(Packet, SizesAndShortPackets) {
    std::vector<uint8_t> key = Bytes(32);
    CipherPtr cipher = *AESGCM(key);
    std::vector<uint8_t> msg = Bytes(40), dst(200);
    Result<std::span<uint8_t>> a = Pack(dst, msg, *cipher);
    ASSERT_TRUE(a);
    // 32 salt + 40 payload + 16 tag = 88.
    EXPECT_EQ(a->size(), 88u);
    // Copied out, because the next Pack writes over dst, which the result only views.
    std::vector<uint8_t> first(a->begin(), a->end());
    Result<std::span<uint8_t>> b = Pack(dst, msg, *cipher);
    // The same message packed twice must differ, since each call draws a new salt.
    EXPECT_NE(std::vector<uint8_t>(b->begin(), b->end()), first);
    std::vector<uint8_t> out(100);
    Result<std::span<uint8_t>> plain = Unpack(out, first, *cipher);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::vector<uint8_t>(plain->begin(), plain->end()), msg);
    // 47 bytes hold the whole salt but one byte less than a tag, and 20 do not even hold the salt,
    // so the two lines reach the two separate length checks in Unpack.
    EXPECT_TRUE(errors::Is(Unpack(out, std::span(first).first(47), *cipher).Err(), ErrShortPacket));
    EXPECT_TRUE(errors::Is(Unpack(out, std::span(first).first(20), *cipher).Err(), ErrShortPacket));
    // Offset 50 is 18 bytes into the ciphertext, which starts at 32, so the salt and thus the
    // subkey stay right and only the tag check can fail.
    first[50] ^= 1;
    EXPECT_TRUE(errors::Is(Unpack(out, first, *cipher).Err(), ErrOpen));
    EXPECT_EQ(Chacha20Poly1305(Bytes(16)).Err().Message(), "key size error: need 32 bytes");
}

}  // namespace
}  // namespace core::shadowaead
