// One Shadowsocks chunk's AEAD work with ChaCha20-Poly1305: the sealed 2-byte length and a full
// payload, through the AEAD the stream uses and, beside it, through a libcrypto context alone (the
// four calls a message costs there), so that both are timed in one run.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace {

using namespace core::shadowaead;

constexpr size_t kSizes[] = {kLenSize, kPayloadSizeMask};

void BM_Seal(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> key(32, 7), buf(n + kTagSize, 1);
    uint8_t nonce[12] = {};
    AEADPtr aead = NewAEAD(AeadKind::ChaCha20Poly1305, key);
    for (auto _ : state) {
        aead->Seal(nonce, buf.data(), n, buf.data());
        Increment(nonce);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void BM_Open(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> key(32, 7), sealed(n + kTagSize), out(n);
    uint8_t nonce[12] = {};
    AEADPtr aead = NewAEAD(AeadKind::ChaCha20Poly1305, key);
    aead->Seal(nonce, out.data(), n, sealed.data());
    for (auto _ : state) {
        if (!aead->Open(nonce, sealed.data(), sealed.size(), out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

// The same seal through one libcrypto context set up once: nonce, update, final and the tag.
void BM_SealLibcrypto(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> key(32, 7), buf(n + kTagSize, 1);
    uint8_t nonce[12] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
    for (auto _ : state) {
        int len = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
        EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), int(n));
        EVP_CipherFinal_ex(ctx, buf.data() + n, &len);
        OSSL_PARAM p[2] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, buf.data() + n, kTagSize),
            OSSL_PARAM_construct_end()};
        EVP_CIPHER_CTX_get_params(ctx, p);
        Increment(nonce);
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (size_t n : kSizes) b->Arg(int64_t(n));
}

BENCHMARK(BM_Seal)->Apply(Sizes);
BENCHMARK(BM_SealLibcrypto)->Apply(Sizes);
BENCHMARK(BM_Open)->Apply(Sizes);

}  // namespace
