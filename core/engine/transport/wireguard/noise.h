#pragma once

// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), its message layouts and the
// keyed MACs and cookies that guard it. BLAKE2s, HMAC and ChaCha20-Poly1305 come from libcrypto,
// XChaCha20-Poly1305 of cookie replies from libsodium; their headers stay in the .cpp files.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/netip/netip.h"

namespace core::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kMessageInitiation = 1, kMessageResponse = 2, kMessageCookieReply = 3,
                          kMessageTransport = 4;
inline constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
// Type, receiver index and counter in front of the sealed payload, the tag behind it.
inline constexpr size_t kTransportHeaderSize = 16, kTagSize = 16;
inline constexpr size_t kTransportOverhead = kTransportHeaderSize + kTagSize;

// Protocol times and counts.
inline constexpr std::chrono::seconds kRekeyAfterTime{120}, kRejectAfterTime{180}, kRekeyAttemptTime{90},
    kRekeyTimeout{5}, kKeepaliveTimeout{10}, kCookieRefreshTime{120};
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

uint32_t LoadLE32(const uint8_t* p);
void StoreLE32(uint8_t* p, uint32_t v);
uint64_t LoadLE64(const uint8_t* p);
void StoreLE64(uint8_t* p, uint64_t v);

// BLAKE2s-256 over the concatenation of the parts.
Key Hash(std::initializer_list<ByteView> parts);
// Keyed BLAKE2s-128 (key of 1 to 32 bytes).
Mac KeyedMac(ByteView key, std::initializer_list<ByteView> parts);
// The X25519 secret of a private and a public key; nullopt when X25519 refuses them or the peer's
// key is of low order (an all-zero secret).
std::optional<Key> Dh(const Key& priv, const Key& pub);
// The public key of a private key; nullopt for a key X25519 refuses.
std::optional<Key> PublicKey(const Key& priv);
Key GeneratePrivateKey();

// A ChaCha20-Poly1305 key of one direction of a session: the cipher context is made once.
class SessionCipher {
  public:
    explicit SessionCipher(const Key& key) : aead_(crypto::AeadKind::ChaCha20Poly1305, key) {}
    void Seal(uint64_t counter, ByteView in, uint8_t* out);
    bool Open(uint64_t counter, ByteView in, uint8_t* out);

  private:
    crypto::Aead aead_;
};

// Transport keys that a finished handshake derives.
struct SessionKeys {
    Key send{}, receive{};
    uint32_t localIndex = 0, remoteIndex = 0;
    bool initiator = false;
};

// The MAC fields of handshake messages. The sender side keeps the last cookie a peer sent and the
// last mac1 it wrote; the receiver side holds the secret that binds cookies to source addresses.
class CookieGenerator {
  public:
    void Init(const Key& peerPublic);
    // Fills mac1 and mac2 of message (its last 32 bytes).
    void AddMacs(std::span<uint8_t> message, std::chrono::steady_clock::time_point now);
    // Takes a cookie reply for the last message sent; false when it does not open.
    bool ConsumeReply(std::span<const uint8_t> reply, std::chrono::steady_clock::time_point now);

  private:
    Key mac1Key_{}, cookieKey_{};
    Mac lastMac1_{};
    bool haveLastMac1_ = false;
    Mac cookie_{};
    std::chrono::steady_clock::time_point cookieTime_{};
    bool haveCookie_ = false;
};

class CookieChecker {
  public:
    void Init(const Key& localPublic);
    bool CheckMac1(std::span<const uint8_t> message) const;
    bool CheckMac2(std::span<const uint8_t> message, const netip::AddrPort& source,
                   std::chrono::steady_clock::time_point now);
    // Writes the 64-byte cookie reply to message for source, addressed to receiverIndex.
    void CreateReply(std::span<const uint8_t> message, uint32_t receiverIndex, const netip::AddrPort& source,
                     std::chrono::steady_clock::time_point now, uint8_t* out);

  private:
    Mac CookieFor(const netip::AddrPort& source, std::chrono::steady_clock::time_point now);
    Key mac1Key_{}, cookieKey_{};
    Key secret_{};
    std::chrono::steady_clock::time_point secretTime_{};
    bool haveSecret_ = false;
};

// One side's state of one handshake with one peer.
class Handshake {
  public:
    void Init(const Key& localPrivate, const Key& localPublic, const Key& remotePublic, const Key& psk);
    void SetPresharedKey(const Key& psk) { psk_ = psk; }
    const Key& RemotePublic() const { return remotePublic_; }
    // Whether the static-static secret exists (a low-order peer key gives none).
    bool Usable() const { return usable_; }

    // Initiator: writes a 148-byte initiation without its MACs; false when the keys cannot agree.
    bool CreateInitiation(uint32_t localIndex, uint8_t* out);
    // Initiator: takes a response to the last initiation; the keys of the new session.
    std::optional<SessionKeys> ConsumeResponse(std::span<const uint8_t> msg);
    // Responder: writes a 92-byte response (without its MACs) to an initiation that
    // ConsumeInitiation accepted, and gives the new session's keys.
    std::optional<SessionKeys> CreateResponse(uint32_t localIndex, uint8_t* out);

    // Responder side, before the peer is known: opens the initiation's static key and timestamp.
    struct Initiation {
        Key remoteStatic{};
        std::array<uint8_t, 12> timestamp{};
        uint32_t senderIndex = 0;
        Key chain{}, hash{}, remoteEphemeral{};
    };
    static std::optional<Initiation> OpenInitiation(const Key& localPrivate, const Key& localPublic,
                                                    std::span<const uint8_t> msg);
    // Takes an opened initiation for this peer; false for a replayed or older timestamp.
    bool AcceptInitiation(const Initiation& init);

    uint32_t PendingIndex() const { return state_ == State::InitiationSent ? localIndex_ : 0; }
    void Clear();

  private:
    enum class State { Zeroed, InitiationSent, InitiationConsumed };
    State state_ = State::Zeroed;
    Key localPrivate_{}, localPublic_{}, remotePublic_{}, psk_{}, staticStatic_{};
    bool usable_ = false;
    Key chain_{}, hash_{}, ephemeralPrivate_{}, remoteEphemeral_{};
    uint32_t localIndex_ = 0, remoteIndex_ = 0;
    std::array<uint8_t, 12> lastTimestamp_{};
    std::chrono::steady_clock::time_point lastInitiationConsumed_{};
};

// TAI64N of now, as initiations carry it.
std::array<uint8_t, 12> Timestamp();

}  // namespace core::wireguard
