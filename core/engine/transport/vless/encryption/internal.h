#pragma once

// What the client and server handshakes share with the record layer.

#include <cstddef>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/vless/encryption/encryption.h"

namespace core::encryption {

// "cipher: message authentication failed": a sealed message that does not open.
extern const Error ErrOpen;

// A pooled scratch buffer that goes back to the pool on every way out.
struct pooled {
    explicit pooled(size_t n) : bytes(pool::Get(int64_t(n))) {}
    ~pooled() { (void)pool::Put(std::move(bytes)); }
    pooled(const pooled&) = delete;
    pooled& operator=(const pooled&) = delete;
    pool::Bytes bytes;
};

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kTagSize = crypto::kAeadTagSize;
// The client's forward-secret public bytes: an ML-KEM-768 encapsulation key and an X25519 key.
inline constexpr size_t kClientPfsSize = mlkem::kEncapsulationKeySize + kX25519Size;  // 1216
// The server's answer to them: the ciphertext and its own X25519 key.
inline constexpr size_t kServerPfsSize = mlkem::kCiphertextSize + kX25519Size;  // 1120

// The explicit nonce of the server's key message.
inline constexpr uint8_t kMaxNonce[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Writes hello in the pieces the padding gives, pausing between them.
Task<Error> writePieces(net::Conn& conn, std::span<const uint8_t> hello, Padding padding, size_t extraFirst);

// The big-endian 2-byte length at p.
inline size_t getLength(const uint8_t* p) { return (size_t(p[0]) << 8) | p[1]; }
inline void putLength(uint8_t* p, size_t n) {
    p[0] = uint8_t(n >> 8);
    p[1] = uint8_t(n);
}

}  // namespace core::encryption
