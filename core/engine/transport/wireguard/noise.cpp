#include "core/engine/transport/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace core::wireguard {
namespace {

// libsodium takes its fast code paths, and is safe from several threads, only once initialised.
[[maybe_unused]] const int kSodiumReady = sodium_init();

using Clock = std::chrono::steady_clock;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key Hmac(const Key& key, ByteView data) {
    Key out{};
    unsigned int n = 0;
    HMAC(EVP_blake2s256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// The HKDF of the protocol with one, two or three outputs.
void Kdf(const Key& key, ByteView input, Key* t1, Key* t2, Key* t3) {
    const Key t0 = Hmac(key, input);
    uint8_t one = 1;
    *t1 = Hmac(t0, {&one, 1});
    if (!t2) return;
    uint8_t buf[33];
    std::memcpy(buf, t1->data(), 32);
    buf[32] = 2;
    *t2 = Hmac(t0, buf);
    if (!t3) return;
    std::memcpy(buf, t2->data(), 32);
    buf[32] = 3;
    *t3 = Hmac(t0, buf);
}

void MixHash(Key& h, ByteView data) { h = Hash({h, data}); }

const uint8_t kZeroNonce[12] = {};

void SealZero(const Key& key, ByteView aad, ByteView in, uint8_t* out) {
    crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, key).Seal(kZeroNonce, aad, in, out);
}
bool OpenZero(const Key& key, ByteView aad, ByteView in, uint8_t* out) {
    return crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, key).Open(kZeroNonce, aad, in, out);
}

struct InitialState {
    Key chain, hash;
};
const InitialState& Initial() {
    static const InitialState s = [] {
        InitialState st;
        st.chain = Hash({View(kConstruction)});
        st.hash = Hash({st.chain, View(kIdentifier)});
        return st;
    }();
    return s;
}

void Wipe(Key& k) { sodium_memzero(k.data(), k.size()); }

}  // namespace

uint32_t LoadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void StoreLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
void StoreLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

Key Hash(std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
    for (ByteView p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Key out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

Mac KeyedMac(ByteView key, std::initializer_list<ByteView> parts) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    for (ByteView p : parts) EVP_MAC_update(ctx, p.data(), p.size());
    Mac out{};
    size_t n = 0;
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    return out;
}

std::optional<Key> Dh(const Key& priv, const Key& pub) {
    Result<crypto::EcdhKey> k = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, priv);
    if (!k) return std::nullopt;
    Result<crypto::Bytes> s = k->Ecdh(pub);
    if (!s || s->size() != 32) return std::nullopt;
    Key out{};
    std::memcpy(out.data(), s->data(), 32);
    // A low-order peer key gives all zeros: refused, as the protocol asks.
    if (sodium_is_zero(out.data(), out.size())) return std::nullopt;
    return out;
}

std::optional<Key> PublicKey(const Key& priv) {
    Result<crypto::EcdhKey> k = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, priv);
    if (!k || k->PublicKey().size() != 32) return std::nullopt;
    Key out{};
    std::memcpy(out.data(), k->PublicKey().data(), 32);
    return out;
}

Key GeneratePrivateKey() {
    Key k{};
    crypto::RandomBytes(k);
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}

void SessionCipher::Seal(uint64_t counter, ByteView in, uint8_t* out) {
    uint8_t nonce[12] = {};
    StoreLE64(nonce + 4, counter);
    aead_.Seal(nonce, {}, in, out);
}

bool SessionCipher::Open(uint64_t counter, ByteView in, uint8_t* out) {
    uint8_t nonce[12] = {};
    StoreLE64(nonce + 4, counter);
    return aead_.Open(nonce, {}, in, out);
}

std::array<uint8_t, 12> Timestamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    const uint64_t tai = uint64_t(0x400000000000000a) + uint64_t(secs.count());
    // Whole milliseconds only, so the value tells less about this host's clock.
    const uint32_t nanos = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count()) * 1000000u;
    std::array<uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(tai >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
    return out;
}

// ---- cookies -------------------------------------------------------------------------------

void CookieGenerator::Init(const Key& peerPublic) {
    mac1Key_ = Hash({View(kLabelMac1), peerPublic});
    cookieKey_ = Hash({View(kLabelCookie), peerPublic});
    haveCookie_ = haveLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, Clock::time_point now) {
    const size_t n = msg.size();
    const Mac mac1 = KeyedMac(mac1Key_, {msg.first(n - 32)});
    std::memcpy(msg.data() + n - 32, mac1.data(), 16);
    lastMac1_ = mac1;
    haveLastMac1_ = true;
    if (haveCookie_ && now - cookieTime_ < kCookieRefreshTime) {
        const Mac mac2 = KeyedMac(cookie_, {msg.first(n - 16)});
        std::memcpy(msg.data() + n - 16, mac2.data(), 16);
    } else {
        std::memset(msg.data() + n - 16, 0, 16);
    }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, Clock::time_point now) {
    if (reply.size() != kCookieReplySize || !haveLastMac1_) return false;
    Mac cookie{};
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &n, nullptr, reply.data() + 32, 32,
                                                   lastMac1_.data(), lastMac1_.size(), reply.data() + 8,
                                                   cookieKey_.data()) != 0) {
        return false;
    }
    cookie_ = cookie;
    cookieTime_ = now;
    haveCookie_ = true;
    return true;
}

void CookieChecker::Init(const Key& localPublic) {
    mac1Key_ = Hash({View(kLabelMac1), localPublic});
    cookieKey_ = Hash({View(kLabelCookie), localPublic});
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
    const size_t n = msg.size();
    const Mac mac1 = KeyedMac(mac1Key_, {msg.first(n - 32)});
    return crypto::ConstantTimeEqual(mac1, msg.subspan(n - 32, 16));
}

Mac CookieChecker::CookieFor(const netip::AddrPort& source, Clock::time_point now) {
    if (!haveSecret_ || now - secretTime_ >= kCookieRefreshTime) {
        crypto::RandomBytes(secret_);
        secretTime_ = now;
        haveSecret_ = true;
    }
    const auto ip = source.Address().Unmap().As16();
    const uint8_t port[2] = {uint8_t(source.Port() >> 8), uint8_t(source.Port())};
    return KeyedMac(secret_, {ip, port});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, const netip::AddrPort& source, Clock::time_point now) {
    const size_t n = msg.size();
    const Mac cookie = CookieFor(source, now);
    const Mac mac2 = KeyedMac(cookie, {msg.first(n - 16)});
    return crypto::ConstantTimeEqual(mac2, msg.subspan(n - 16, 16));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex, const netip::AddrPort& source,
                                Clock::time_point now, uint8_t* out) {
    const size_t n = msg.size();
    const Mac cookie = CookieFor(source, now);
    StoreLE32(out, kMessageCookieReply);
    StoreLE32(out + 4, receiverIndex);
    crypto::RandomBytes(std::span(out + 8, 24));
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + 32, &len, cookie.data(), cookie.size(), msg.data() + n - 32, 16,
                                               nullptr, out + 8, cookieKey_.data());
}

// ---- handshake -----------------------------------------------------------------------------

void Handshake::Init(const Key& localPrivate, const Key& localPublic, const Key& remotePublic, const Key& psk) {
    localPrivate_ = localPrivate;
    localPublic_ = localPublic;
    remotePublic_ = remotePublic;
    psk_ = psk;
    std::optional<Key> ss = Dh(localPrivate, remotePublic);
    usable_ = ss.has_value();
    staticStatic_ = ss.value_or(Key{});
    Clear();
}

void Handshake::Clear() {
    state_ = State::Zeroed;
    Wipe(chain_);
    Wipe(hash_);
    Wipe(ephemeralPrivate_);
    localIndex_ = remoteIndex_ = 0;
}

bool Handshake::CreateInitiation(uint32_t localIndex, uint8_t* out) {
    if (!usable_) return false;
    chain_ = Initial().chain;
    hash_ = Initial().hash;
    MixHash(hash_, remotePublic_);
    ephemeralPrivate_ = GeneratePrivateKey();
    std::optional<Key> ephPub = PublicKey(ephemeralPrivate_);
    if (!ephPub) return false;
    StoreLE32(out, kMessageInitiation);
    StoreLE32(out + 4, localIndex);
    std::memcpy(out + 8, ephPub->data(), 32);
    Kdf(chain_, *ephPub, &chain_, nullptr, nullptr);
    MixHash(hash_, *ephPub);
    std::optional<Key> es = Dh(ephemeralPrivate_, remotePublic_);
    if (!es) return false;
    Key key{};
    Kdf(chain_, *es, &chain_, &key, nullptr);
    SealZero(key, hash_, localPublic_, out + 40);
    MixHash(hash_, {out + 40, 48});
    Kdf(chain_, staticStatic_, &chain_, &key, nullptr);
    const std::array<uint8_t, 12> ts = Timestamp();
    SealZero(key, hash_, ts, out + 88);
    MixHash(hash_, {out + 88, 28});
    Wipe(key);
    localIndex_ = localIndex;
    state_ = State::InitiationSent;
    return true;
}

std::optional<Handshake::Initiation> Handshake::OpenInitiation(const Key& localPrivate, const Key& localPublic,
                                                               std::span<const uint8_t> msg) {
    if (msg.size() != kInitiationSize) return std::nullopt;
    Initiation init;
    init.senderIndex = LoadLE32(msg.data() + 4);
    init.chain = Initial().chain;
    init.hash = Initial().hash;
    MixHash(init.hash, localPublic);
    std::memcpy(init.remoteEphemeral.data(), msg.data() + 8, 32);
    Kdf(init.chain, init.remoteEphemeral, &init.chain, nullptr, nullptr);
    MixHash(init.hash, init.remoteEphemeral);
    std::optional<Key> es = Dh(localPrivate, init.remoteEphemeral);
    if (!es) return std::nullopt;
    Key key{};
    Kdf(init.chain, *es, &init.chain, &key, nullptr);
    if (!OpenZero(key, init.hash, msg.subspan(40, 48), init.remoteStatic.data())) return std::nullopt;
    MixHash(init.hash, msg.subspan(40, 48));
    std::optional<Key> ss = Dh(localPrivate, init.remoteStatic);
    if (!ss) return std::nullopt;
    Kdf(init.chain, *ss, &init.chain, &key, nullptr);
    if (!OpenZero(key, init.hash, msg.subspan(88, 28), init.timestamp.data())) return std::nullopt;
    MixHash(init.hash, msg.subspan(88, 28));
    Wipe(key);
    return init;
}

bool Handshake::AcceptInitiation(const Initiation& init) {
    if (!usable_ || init.remoteStatic != remotePublic_) return false;
    // A timestamp not newer than the last accepted one is a replay.
    if (std::memcmp(init.timestamp.data(), lastTimestamp_.data(), 12) <= 0) return false;
    // At most one initiation per 20 ms from one peer: floods cost no more than that.
    const auto now = Clock::now();
    if (lastInitiationConsumed_ != Clock::time_point{} && now - lastInitiationConsumed_ < std::chrono::milliseconds(20)) {
        return false;
    }
    lastTimestamp_ = init.timestamp;
    lastInitiationConsumed_ = now;
    chain_ = init.chain;
    hash_ = init.hash;
    remoteEphemeral_ = init.remoteEphemeral;
    remoteIndex_ = init.senderIndex;
    state_ = State::InitiationConsumed;
    return true;
}

std::optional<SessionKeys> Handshake::CreateResponse(uint32_t localIndex, uint8_t* out) {
    if (state_ != State::InitiationConsumed) return std::nullopt;
    ephemeralPrivate_ = GeneratePrivateKey();
    std::optional<Key> ephPub = PublicKey(ephemeralPrivate_);
    if (!ephPub) return std::nullopt;
    StoreLE32(out, kMessageResponse);
    StoreLE32(out + 4, localIndex);
    StoreLE32(out + 8, remoteIndex_);
    std::memcpy(out + 12, ephPub->data(), 32);
    Kdf(chain_, *ephPub, &chain_, nullptr, nullptr);
    MixHash(hash_, *ephPub);
    std::optional<Key> ee = Dh(ephemeralPrivate_, remoteEphemeral_);
    std::optional<Key> se = Dh(ephemeralPrivate_, remotePublic_);
    if (!ee || !se) return std::nullopt;
    Kdf(chain_, *ee, &chain_, nullptr, nullptr);
    Kdf(chain_, *se, &chain_, nullptr, nullptr);
    Key tau{}, key{};
    Kdf(chain_, psk_, &chain_, &tau, &key);
    MixHash(hash_, tau);
    SealZero(key, hash_, {}, out + 44);
    MixHash(hash_, {out + 44, 16});
    SessionKeys keys;
    Kdf(chain_, {}, &keys.receive, &keys.send, nullptr);
    keys.localIndex = localIndex;
    keys.remoteIndex = remoteIndex_;
    keys.initiator = false;
    Wipe(tau);
    Wipe(key);
    Clear();
    return keys;
}

std::optional<SessionKeys> Handshake::ConsumeResponse(std::span<const uint8_t> msg) {
    if (state_ != State::InitiationSent || msg.size() != kResponseSize || LoadLE32(msg.data() + 8) != localIndex_) {
        return std::nullopt;
    }
    // Worked on copies: a response that does not open leaves the handshake waiting as it was.
    Key chain = chain_, hash = hash_, e{};
    std::memcpy(e.data(), msg.data() + 12, 32);
    Kdf(chain, e, &chain, nullptr, nullptr);
    MixHash(hash, e);
    std::optional<Key> ee = Dh(ephemeralPrivate_, e);
    std::optional<Key> se = Dh(localPrivate_, e);
    if (!ee || !se) return std::nullopt;
    Kdf(chain, *ee, &chain, nullptr, nullptr);
    Kdf(chain, *se, &chain, nullptr, nullptr);
    Key tau{}, key{};
    Kdf(chain, psk_, &chain, &tau, &key);
    MixHash(hash, tau);
    uint8_t none[1];
    if (!OpenZero(key, hash, msg.subspan(44, 16), none)) return std::nullopt;
    SessionKeys keys;
    Kdf(chain, {}, &keys.send, &keys.receive, nullptr);
    keys.localIndex = localIndex_;
    keys.remoteIndex = LoadLE32(msg.data() + 4);
    keys.initiator = true;
    Wipe(chain);
    Wipe(tau);
    Wipe(key);
    Clear();
    return keys;
}

}  // namespace core::wireguard
