// The key schedule, the record protection and the watermark's key stream.

#include <cstring>

#include <sodium.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace core::tlsmirror {

const Error ErrInvalidPrimaryKeySize = errors::Sentinel("tlsmirror: invalid primary key size");

namespace {

constexpr std::string_view kEncryptionLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption";
constexpr std::string_view kNonceMaskLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask";
constexpr std::string_view kWatermarkKeyLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption";
constexpr std::string_view kWatermarkNonceLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask";
constexpr std::string_view kSecondaryLabel = "v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary";

Bytes info(std::string_view protocol, std::string_view label) {
    Bytes out(protocol.begin(), protocol.end());
    out.insert(out.end(), label.begin(), label.end());
    return out;
}

Bytes trafficPRK(ByteView primaryKey, ByteView clientRandom, ByteView serverRandom) {
    Bytes prk(primaryKey.begin(), primaryKey.end());
    prk.insert(prk.end(), clientRandom.begin(), clientRandom.end());
    prk.insert(prk.end(), serverRandom.begin(), serverRandom.end());
    return prk;
}

template <size_t N>
std::array<uint8_t, N> expand(ByteView prk, std::string_view protocol, std::string_view label) {
    Bytes out = crypto::HkdfExpand(crypto::Hash::SHA256, prk, info(protocol, label), N);
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), out.data(), N);
    return a;
}

}  // namespace

Result<Bytes> DecodePrimaryKey(const std::string& text) {
    if (text.empty()) return errors::New("missing tlsmirror primary key");
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    if (d.err || d.bytes.size() != 32)
        return errors::New("tlsmirror primary key must be standard base64 and decode to 32 bytes");
    return Bytes(d.bytes.begin(), d.bytes.end());
}

Result<std::chrono::nanoseconds> TimeSpec::Duration() const {
    uint64_t ns = BaseNanoseconds;
    if (UniformRandomMultiplierNanoseconds != 0) {
        uint64_t r;
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
        // Rejection keeps the draw uniform.
        const uint64_t n = UniformRandomMultiplierNanoseconds, limit = ~uint64_t{0} - (~uint64_t{0} % n);
        while (r >= limit) crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
        ns += r % n;
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Result<trafficKey> deriveEncryptionKey(ByteView primaryKey, std::string_view label, ByteView clientRandom,
                                       ByteView serverRandom) {
    if (primaryKey.size() != 32) return ErrInvalidPrimaryKeySize;
    Bytes prk = trafficPRK(primaryKey, clientRandom, serverRandom);
    return trafficKey{expand<16>(prk, kEncryptionLabel, label), expand<12>(prk, kNonceMaskLabel, label)};
}

Result<std::array<uint8_t, 16>> deriveSecondaryKey(ByteView primaryKey, std::string_view label) {
    if (primaryKey.size() != 32) return ErrInvalidPrimaryKeySize;
    return expand<16>(primaryKey, kSecondaryLabel, label);
}

Result<watermarkKey> deriveSequenceWatermarkingKey(ByteView primaryKey, std::string_view label,
                                                   ByteView clientRandom, ByteView serverRandom) {
    if (primaryKey.size() != 32) return ErrInvalidPrimaryKeySize;
    Bytes prk = trafficPRK(primaryKey, clientRandom, serverRandom);
    return watermarkKey{expand<32>(prk, kWatermarkKeyLabel, label),
                        expand<24>(prk, kWatermarkNonceLabel, label)};
}

Result<xorNonceAEAD> xorNonceAEAD::New(ByteView key, ByteView mask) {
    if (mask.size() != 12) return errors::New("tlsmirror: invalid nonce mask size");
    xorNonceAEAD a;
    a.aead_ = std::make_shared<crypto::Aead>(crypto::AeadKind::AES128GCM, key);
    std::memcpy(a.mask_.data(), mask.data(), 12);
    return a;
}

std::array<uint8_t, 12> xorNonceAEAD::nonce(uint64_t counter) const {
    std::array<uint8_t, 12> n = mask_;
    for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<uint8_t>(counter >> (8 * i));
    return n;
}

void xorNonceAEAD::Seal(uint64_t counter, ByteView plain, uint8_t* out) {
    auto n = nonce(counter);
    aead_->Seal(n, {}, plain, out);
}

bool xorNonceAEAD::Open(uint64_t counter, ByteView sealed, uint8_t* out) {
    if (sealed.size() < kTagLen) return false;
    auto n = nonce(counter);
    return aead_->Open(n, {}, sealed, out);
}

void watermarkStream::XorLast16(std::span<uint8_t> fragment) {
    uint8_t* p = fragment.data() + fragment.size() - 16;
    for (size_t i = 0; i < 16; ++i) {
        if (used_ == 64) {
            block_.fill(0);
            crypto_stream_xchacha20_xor_ic(block_.data(), block_.data(), 64, key_.nonce.data(), blockIndex_++,
                                           key_.key.data());
            used_ = 0;
        }
        p[i] ^= block_[used_++];
    }
}

}  // namespace core::tlsmirror
