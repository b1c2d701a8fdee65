// Every stream cipher both ways over a real connection, the IV a first write sends, and datagrams.

#include "core/engine/transport/shadowsocks/shadowstream/shadowstream.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::shadowstream {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

struct Case {
    const char* name;
    std::function<Result<CipherPtr>(std::span<const uint8_t>)> make;
    size_t key, iv;
};

const Case kCases[] = {
    {"aes-128-ctr", AESCTR, 16, 16},
    {"aes-256-ctr", AESCTR, 32, 16},
    {"aes-192-cfb", AESCFB, 24, 16},
    {"chacha20", ChaCha20, 32, 8},
    {"chacha20-ietf", Chacha20IETF, 32, 12},
    {"xchacha20", Xchacha20, 32, 24},
    {"rc4-md5", RC4MD5, 16, 16},
};

TEST(ShadowStream, BothWaysAndTheFirstIV) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CipherPtr cipher = *c.make(Bytes(c.key, 3));
        EXPECT_EQ(cipher->IVSize(), c.iv);
        tests::ConnPair p = tests::ConnectPair();
        auto client = NewConn(p.client, cipher), server = NewConn(p.server, cipher);
        RunSync([&]() -> runtime::Task<void> {
            std::vector<uint8_t> iv = *client->ObtainWriteIV();
            EXPECT_EQ(*client->ObtainWriteIV(), iv);
            std::vector<uint8_t> msg = Bytes(5000), more = Bytes(70000, 9);
            EXPECT_FALSE((co_await client->Write(msg)).err);
            EXPECT_FALSE((co_await client->Write(more)).err);
            EXPECT_EQ(*co_await server->ObtainReadIV(), iv);
            std::vector<uint8_t> got(msg.size()), got2(more.size());
            EXPECT_FALSE((co_await net::ReadFull(*server, got)).err);
            EXPECT_FALSE((co_await net::ReadFull(*server, got2)).err);
            EXPECT_EQ(got, msg);
            EXPECT_EQ(got2, more);
            EXPECT_FALSE((co_await server->Write(msg)).err);
            EXPECT_FALSE((co_await net::ReadFull(*client, got)).err);
            EXPECT_EQ(got, msg);
        });
    }
}

TEST(ShadowStream, Datagrams) {
    CipherPtr cipher = *ChaCha20(Bytes(32));
    std::vector<uint8_t> dst(100), msg = Bytes(10);
    std::vector<uint8_t> a(Pack(dst, msg, *cipher)->begin(), Pack(dst, msg, *cipher)->end());
    std::vector<uint8_t> b(Pack(dst, msg, *cipher)->begin(), Pack(dst, msg, *cipher)->end());
    EXPECT_EQ(a.size(), 18u);
    EXPECT_NE(a, b);
    std::span<uint8_t> plain = *UnpackInplace(a, *cipher);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), msg);
    EXPECT_EQ(UnpackInplace(std::span(b).first(8), *cipher)->size(), 0u);
    EXPECT_TRUE(errors::Is(UnpackInplace(std::span(b).first(7), *cipher).Err(), ErrShortPacket));
    EXPECT_EQ(ChaCha20(Bytes(16)).Err().Message(), "key size error: need 32 bytes");
}

}  // namespace
}  // namespace core::shadowstream
