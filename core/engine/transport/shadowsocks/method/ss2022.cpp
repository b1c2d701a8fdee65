/*
 * Runs the 2022 TCP handshake for both ends and builds the client methods and services around it.
 * The two factories at the end look up the name, decode the keys and fill one Config that the
 * connections share. A client writes salt, identity headers, a fixed chunk and a variable chunk;
 * the server checks them in that order and answers with a header that repeats the salt. That
 * answer needs the user key and salt from the request, so a ServerConn must read its header before
 * it writes one. Datagrams are handed on with the same Config.
 */
#include "core/engine/transport/shadowsocks/method/ss2022.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/blake3/blake3.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/method/internal.h"

namespace core::ssmethod::detail {

namespace {

// The two contexts keep session and identity keys apart although both come from a key and a salt.
// Both ends must use the same text, so changing a string breaks the exchange with existing peers.
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
// A request stamped kTimeWindow ahead stays acceptable until the clock is kTimeWindow past its
// stamp, twice that span in all, so its salt has to be remembered as long.
constexpr size_t kSaltWindow = 2 * kTimeWindow;

using shadowaead::AeadKind;
using shadowaead::kTagSize;

// Streams and datagrams may use different ciphers: the ChaCha methods take the extended-nonce
// variant for UDP. The aes flag decides whether identity headers and users are allowed.
struct MethodInfo {
    std::string_view name;
    AeadKind tcp, udp;
    size_t key;
    bool aes;
};

constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", AeadKind::AES128GCM, AeadKind::AES128GCM, 16, true},
    {"2022-blake3-aes-256-gcm", AeadKind::AES256GCM, AeadKind::AES256GCM, 32, true},
    {"2022-blake3-aes-128-ccm", AeadKind::AES128CCM, AeadKind::AES128CCM, 16, true},
    {"2022-blake3-aes-256-ccm", AeadKind::AES256CCM, AeadKind::AES256CCM, 32, true},
    {"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, AeadKind::XChaCha20Poly1305, 32, false},
    {"2022-blake3-chacha8-poly1305", AeadKind::ChaCha8Poly1305, AeadKind::XChaCha8Poly1305, 32, false},
};

const MethodInfo* Find(std::string_view name) {
    for (const MethodInfo& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

Result<Key> DecodeKey(std::string_view text, size_t size) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    if (d.err) return errors::Wrap("decode psk: " + d.err.Message(), d.err);
    // No password stretching happens here, so the size has to match exactly: a 32-byte key for an
    // AES-128 method gives "need 16 bytes, got 32".
    if (d.bytes.size() != size) {
        return errors::New("bad key length: need " + std::to_string(size) + " bytes, got " +
                           std::to_string(d.bytes.size()));
    }
    return Key(d.bytes.begin(), d.bytes.end());
}

// One libcrypto context per thread and key for the single AES blocks of the headers.
struct BlockCache {
    uint8_t key[32];
    size_t len = 0;
    EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};
    ~BlockCache() {
        EVP_CIPHER_CTX_free(ctx[0]);
        EVP_CIPHER_CTX_free(ctx[1]);
    }
};

void AesBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], int enc) {
    thread_local BlockCache cache;
    EVP_CIPHER_CTX*& ctx = cache.ctx[enc];
    // A new key makes both directions stale, so both contexts go, and each is built again when
    // first needed. Lengths are compared first, so memcmp sees keys of equal size.
    if (cache.len != key.size() || std::memcmp(cache.key, key.data(), key.size()) != 0) {
        EVP_CIPHER_CTX_free(cache.ctx[0]);
        EVP_CIPHER_CTX_free(cache.ctx[1]);
        cache.ctx[0] = cache.ctx[1] = nullptr;
        std::copy_n(key.data(), key.size(), cache.key);
        cache.len = key.size();
    }
    if (!ctx) {
        ctx = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
        if (!ctx || EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, enc) != 1)
            throw std::runtime_error("aes init failed");
        // Each call handles one whole block. With padding on, decryption would hold that block
        // back and write nothing to out.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, 16) != 1) throw std::runtime_error("aes failed");
}

}  // namespace

bool Is2022(std::string_view method) { return Find(method) != nullptr; }

// The hash is cut to 16 bytes to fill just one AES block, the size of an identity header.
void PskHash(std::span<const uint8_t> key, uint8_t out[16]) {
    uint8_t full[32];
    blake3::Hash(key, full);
    std::copy_n(full, 16, out);
}

// The key goes in before the salt, and both ends must keep that order. A fresh salt gives a fresh
// key, which is why the nonce can start at zero for each stream.
void SessionKey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
    blake3::Hasher h = blake3::Hasher::DeriveKey(kSessionContext);
    h.Update(key);
    h.Update(salt);
    h.Finalize(out);
}

void IdentityKey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
    blake3::Hasher h = blake3::Hasher::DeriveKey(kIdentityContext);
    h.Update(key);
    h.Update(salt);
    h.Finalize(out);
}

void AesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
    AesBlock(key, in, out, 1);
}
void AesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
    AesBlock(key, in, out, 0);
}

bool SaltPool::Check(std::span<const uint8_t> salt, int64_t now) {
    std::string s(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::lock_guard lock(mu_);
    // Entries are appended as they come, so the oldest is in front and the loop can stop at the
    // first one still inside the window.
    while (!order_.empty() && order_.front().first < now - int64_t(kSaltWindow)) {
        seen_.erase(order_.front().second);
        order_.pop_front();
    }
    // A repeated salt keeps its first time and is not queued twice. Test and insert share one
    // lock, so of two connections with the same salt just one gets true.
    if (!seen_.insert(s).second) return false;
    order_.emplace_back(now, std::move(s));
    return true;
}

bool ReplayWindow::Check(uint64_t id) {
    // The ring holds kSize bits in 64-bit words: id 130 is bit 2 of word 130 / 64 = 2, taken
    // modulo the word count.
    auto bit = [&](uint64_t n) -> uint64_t& { return bits_[(n / 64) % (kSize / 64)]; };
    if (!any_) {
        any_ = true;
        last_ = id;
        bit(id) |= uint64_t(1) << (id % 64);
        return true;
    }
    if (id > last_) {
        // Clear the words the window slides over.
        uint64_t from = last_ / 64 + 1, to = id / 64;
        // From 130 to 200 just word 3 is cleared, and from 130 to 140 none, as both lie in word 2
        // and its marks must stay. The second bound ends the loop after one turn of the ring when
        // the id jumps far ahead.
        for (uint64_t w = from; w <= to && w < from + kSize / 64; ++w) bits_[w % (kSize / 64)] = 0;
        last_ = id;
    } else if (last_ - id >= kSize) {
        return false;
    }
    uint64_t& word = bit(id);
    uint64_t mask = uint64_t(1) << (id % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
}

ClientConn::ClientConn(net::ConnPtr inner, ConfigPtr config, socks5::Addr destination)
    : AeadStream(std::move(inner), kMaxChunk, false),
      config_(std::move(config)),
      destination_(std::move(destination)) {}

// The most that a header without data can take. WriteHeader subtracts these parts from out.size()
// in unsigned arithmetic, so a smaller buffer could make it wrap around.
size_t ClientConn::HeaderRoom() const {
    return config_->keySize + 16 * config_->identityKeys.size() + 1 + 8 + 2 + kTagSize + socks5::MaxAddrLen +
           2 + kMaxPadding + kTagSize;
}

Result<size_t> ClientConn::WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                                       size_t* consumed) {
    const Config& c = *config_;
    const size_t ks = c.keySize;
    uint8_t* at = out.data();
    // Kept for the reply: ReadHeader compares the salt that the server sends back with it, and an
    // empty one means no request was written.
    requestSalt_.resize(ks);
    crypto::RandomBytes(requestSalt_);
    std::copy_n(requestSalt_.data(), ks, at);
    at += ks;
    // Identity headers: each key of the chain names the next one's hash, sealed for this salt.
    for (size_t i = 0; i < c.identityKeys.size(); ++i) {
        // With the password A:B:C the headers carry the hash of B sealed under A, then the hash of
        // C sealed under B; C is the psk that keys the session.
        const Key& next = i + 1 < c.identityKeys.size() ? c.identityKeys[i + 1] : c.psk;
        uint8_t subkey[32], hash[16];
        IdentityKey(c.identityKeys[i], requestSalt_, {subkey, ks});
        PskHash(next, hash);
        AesEncryptBlock({subkey, ks}, hash, at);
        at += 16;
    }
    uint8_t key[32];
    SessionKey(c.psk, requestSalt_, {key, ks});
    sealer_.aead = shadowaead::NewAEAD(c.tcpKind, {key, ks});
    std::memset(sealer_.nonce, 0, sizeof sealer_.nonce);

    // A request without data hides its size behind 1 to 900 bytes of padding.
    size_t padding = 0;
    if (data.empty()) {
        uint8_t r[2];
        crypto::RandomBytes(r);
        // The 16-bit number modulo 900 is 0 to 899, so adding 1 gives 1 to 900; bytes 3 and 132
        // make 900 and thus a padding of 1.
        padding = 1 + (size_t(r[0]) << 8 | r[1]) % kMaxPadding;
    }
    uint8_t* fixed = at;
    at += 1 + 8 + 2 + kTagSize;
    const size_t addr = destination_.Size();
    size_t room = out.size() - size_t(at - out.data()) - kTagSize;
    // Data is cut to what fits both the buffer and one chunk; the caller learns through consumed
    // how much was taken. This has to be settled first, as the fixed chunk carries varLen.
    size_t payload = std::min({data.size(), room - addr - 2 - padding, kMaxChunk - addr - 2 - padding});
    size_t varLen = addr + 2 + padding + payload;
    fixed[0] = kTypeClient;
    PutU64(fixed + 1, uint64_t(Now(c.now)));
    PutU16(fixed + 9, varLen);
    // Sealed before the variable chunk, because the server opens the two in this order.
    sealer_.Seal(fixed, 11, fixed);
    uint8_t* var = at;
    std::copy_n(destination_.Bytes().data(), addr, var);
    PutU16(var + addr, padding);
    if (padding) crypto::RandomBytes({var + addr + 2, padding});
    std::copy_n(data.data(), payload, var + addr + 2 + padding);
    sealer_.Seal(var, varLen, var);
    at += varLen + kTagSize;
    *consumed = payload;
    return size_t(at - out.data());
}

Result<size_t> ClientConn::ReadHeader(std::span<uint8_t> in) {
    const Config& c = *config_;
    const size_t ks = c.keySize;
    const size_t fixedLen = 1 + 8 + ks + 2;
    // Zero asks for more bytes. Nothing has been changed yet, so the call can be repeated with a
    // longer input.
    if (in.size() < ks + fixedLen + kTagSize) return size_t(0);
    if (requestSalt_.empty()) return ErrBadRequestSalt;
    uint8_t key[32];
    SessionKey(c.psk, in.first(ks), {key, ks});
    opener_.aead = shadowaead::NewAEAD(c.tcpKind, {key, ks});
    uint8_t* fixed = in.data() + ks;
    if (!opener_.Open(fixed, fixedLen + kTagSize, fixed)) return shadowaead::ErrOpen;
    if (fixed[0] != kTypeServer) return ErrBadHeaderType;
    if (!TimeOk(int64_t(GetU64(fixed + 1)), Now(c.now))) return ErrBadTimestamp;
    // Ties the answer to this request: a reply to another request under the same key carries
    // another salt.
    if (!crypto::ConstantTimeEqual({fixed + 9, ks}, requestSalt_)) return ErrBadRequestSalt;
    pendingLen_ = size_t(fixed[9 + ks]) << 8 | fixed[10 + ks];
    return ks + fixedLen + kTagSize;
}

ServerConn::ServerConn(net::ConnPtr inner, ConfigPtr config)
    : AeadStream(std::move(inner), kMaxChunk, false), config_(std::move(config)) {}

Result<size_t> ServerConn::ReadHeader(std::span<uint8_t> in) {
    const Config& c = *config_;
    const size_t ks = c.keySize;
    const size_t eih = c.users.empty() ? 0 : 16;
    const size_t fixedEnd = ks + eih + 11 + kTagSize;
    if (in.size() < fixedEnd) return size_t(0);
    std::span<const uint8_t> salt = in.first(ks);
    // A request can arrive in pieces. The first part is decrypted in place and its salt recorded,
    // so it must not be handled twice; if the variable chunk is incomplete, the next call skips to
    // it, with pendingLen_ holding its length.
    if (!opener_.Ready()) {
        const Key* userKey = &c.psk;
        if (eih) {
            uint8_t subkey[32], hash[16];
            IdentityKey(c.psk, salt, {subkey, ks});
            AesDecryptBlock({subkey, ks}, in.data() + ks, hash);
            userKey = nullptr;
            for (const User& u : c.users) {
                // If two users have the same key, the first in the list gives the name.
                if (crypto::ConstantTimeEqual({u.hash, 16}, {hash, 16})) {
                    userKey = &u.key;
                    user_ = u.name;
                    break;
                }
            }
            if (!userKey) return ErrUserNotFound;
        }
        userKey_ = *userKey;
        uint8_t key[32];
        SessionKey(userKey_, salt, {key, ks});
        opener_.aead = shadowaead::NewAEAD(c.tcpKind, {key, ks});
        uint8_t* fixed = in.data() + ks + eih;
        if (!opener_.Open(fixed, 11 + kTagSize, fixed)) return shadowaead::ErrOpen;
        if (fixed[0] != kTypeClient) return ErrBadHeaderType;
        int64_t now = Now(c.now);
        if (!TimeOk(int64_t(GetU64(fixed + 1)), now)) return ErrBadTimestamp;
        // Comes after the tag and the timestamp, so a salt enters the pool just for a request
        // sealed with the right key at an acceptable time.
        if (c.salts && !c.salts->Check(salt, now)) return ErrSaltNotUnique;
        pendingLen_ = size_t(fixed[9]) << 8 | fixed[10];
        requestSalt_.assign(salt.begin(), salt.end());
    }
    const size_t varLen = *pendingLen_;
    // Checked before asking for more bytes, so a length beyond pool::kMaxClass is refused at once
    // and not waited for.
    if (varLen == 0 || fixedEnd + varLen + kTagSize > pool::kMaxClass) return ErrInvalidHeader;
    if (in.size() < fixedEnd + varLen + kTagSize) return size_t(0);
    uint8_t* var = in.data() + fixedEnd;
    if (!opener_.Open(var, varLen + kTagSize, var)) return shadowaead::ErrOpen;
    pendingLen_.reset();
    std::span<const uint8_t> addr = socks5::SplitAddr({var, varLen});
    if (addr.empty() || addr.size() + 2 > varLen) return ErrInvalidHeader;
    size_t padding = size_t(var[addr.size()]) << 8 | var[addr.size() + 1];
    if (padding > kMaxPadding || addr.size() + 2 + padding > varLen) return ErrInvalidHeader;
    destination_ = socks5::Addr(addr);
    // The rest of the chunk is early data: with a 7-byte address, no padding and varLen 59 it
    // starts at 9 and has 50 bytes. It may be empty.
    size_t payloadAt = addr.size() + 2 + padding;
    SetPlain(fixedEnd + payloadAt, varLen - payloadAt);
    return fixedEnd + varLen + kTagSize;
}

Result<size_t> ServerConn::WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                                       size_t* consumed) {
    const Config& c = *config_;
    const size_t ks = c.keySize;
    uint8_t* at = out.data();
    crypto::RandomBytes({at, ks});
    uint8_t key[32];
    // The reply has its own salt and so its own key, derived from the user key that ReadHeader
    // stored.
    SessionKey(userKey_, {at, ks}, {key, ks});
    sealer_.aead = shadowaead::NewAEAD(c.tcpKind, {key, ks});
    std::memset(sealer_.nonce, 0, sizeof sealer_.nonce);
    at += ks;
    const size_t fixedLen = 1 + 8 + ks + 2;
    size_t room = out.size() - ks - fixedLen - 2 * kTagSize;
    size_t n = std::min({data.size(), kMaxChunk, room});
    at[0] = kTypeServer;
    PutU64(at + 1, uint64_t(Now(c.now)));
    std::copy_n(requestSalt_.data(), ks, at + 9);
    PutU16(at + 9 + ks, n);
    sealer_.Seal(at, fixedLen, at);
    at += fixedLen + kTagSize;
    // No length chunk precedes this data; its size n is in the fixed part, from which the client
    // sets pendingLen_.
    sealer_.Seal(data.data(), n, at);
    at += n + kTagSize;
    *consumed = n;
    return size_t(at - out.data());
}

namespace {

class Method2022 final : public Method {
  public:
    explicit Method2022(ConfigPtr config) : config_(std::move(config)) {}
    Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const override {
        auto c = std::make_shared<ClientConn>(std::move(conn), config_, std::move(destination));
        // Sends the request now, without data, so a failure is returned here and not at the first
        // Write.
        if (Error err = co_await c->WriteRequest()) co_return err;
        co_return net::ConnPtr(c);
    }
    net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const override {
        return std::make_shared<ClientConn>(std::move(conn), config_, std::move(destination));
    }
    net::EnhancePacketConnPtr DialPacketConn(net::EnhancePacketConnPtr pc,
                                             net::AddrPtr server) const override {
        return NewClientPacketConn(std::move(pc), std::move(server), config_);
    }

  private:
    ConfigPtr config_;
};

class Service2022 final : public Service {
  public:
    Service2022(ConfigPtr config, ServiceHandlerPtr handler)
        : config_(std::move(config)), handler_(std::move(handler)) {}
    Task<Error> NewConnection(net::ConnPtr conn, net::AddrPtr source) override {
        auto c = std::make_shared<ServerConn>(conn, config_);
        if (Error err = co_await c->ReadHandshake()) {
            // The raw connection was copied into c, not moved, so it can still be drained here
            // after a failed handshake.
            co_await DrainAndClose(conn);
            co_return err;
        }
        // Taken out before c is moved into the call, since the order in which arguments are
        // evaluated is not fixed.
        socks5::Addr dest = c->Destination();
        std::string user = c->UserName();
        co_await handler_->NewConnection(std::move(c), std::move(dest), std::move(source), std::move(user));
        co_return Error();
    }
    Error NewPacket(net::PacketConnPtr socket, buf::Buffer packet, net::AddrPtr source) override {
        return ServePacket(config_, sessions_, std::move(socket), std::move(packet), std::move(source),
                           handler_);
    }

  private:
    ConfigPtr config_;
    ServiceHandlerPtr handler_;
    UdpSessions sessions_;
};

Result<std::shared_ptr<Config>> BaseConfig(std::string_view method, Clock now) {
    const MethodInfo* m = Find(method);
    if (!m) return errors::New("unknown method: " + std::string(method));
    auto c = std::make_shared<Config>();
    c->method = std::string(method);
    c->tcpKind = m->tcp;
    c->udpKind = m->udp;
    c->keySize = m->key;
    c->aes = m->aes;
    c->now = std::move(now);
    return c;
}

}  // namespace

Result<MethodPtr> New2022Method(std::string_view method, MethodOptions options) {
    Result<std::shared_ptr<Config>> c = BaseConfig(method, std::move(options.Now));
    if (!c) return c.Err();
    std::vector<Key> keys;
    std::string_view rest = options.Password;
    for (;;) {
        size_t colon = rest.find(':');
        // At the last key colon is npos and substr takes the whole rest. An empty part, as in "A:"
        // or an empty password, fails on its length.
        Result<Key> k = DecodeKey(rest.substr(0, colon), (*c)->keySize);
        if (!k) return k.Err();
        keys.push_back(std::move(*k));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // Identity headers are single AES blocks keyed like the method, so a chain needs an AES
    // method. The last key becomes the psk, the ones before it the chain.
    if (keys.size() > 1 && !(*c)->aes)
        return errors::New("identity headers need an AES method: " + std::string(method));
    (*c)->psk = std::move(keys.back());
    keys.pop_back();
    (*c)->identityKeys = std::move(keys);
    return MethodPtr(std::make_shared<Method2022>(std::move(*c)));
}

Result<ServicePtr> New2022Service(std::string_view method, std::string password,
                                  std::vector<ServiceUser> users, Clock now, ServiceHandlerPtr handler) {
    Result<std::shared_ptr<Config>> c = BaseConfig(method, std::move(now));
    if (!c) return c.Err();
    Result<Key> k = DecodeKey(password, (*c)->keySize);
    if (!k) return k.Err();
    (*c)->psk = std::move(*k);
    if (!users.empty() && !(*c)->aes)
        return errors::New("multiple users need an AES method: " + std::string(method));
    for (ServiceUser& u : users) {
        Result<Key> uk = DecodeKey(u.Password, (*c)->keySize);
        if (!uk) return errors::Wrap("user " + u.Name + ": " + uk.Err().Message(), uk.Err());
        User user{u.Name, std::move(*uk), {}};
        // Computed once here, so a connection just compares it with the decrypted identity header.
        PskHash(user.key, user.hash);
        (*c)->users.push_back(std::move(user));
    }
    (*c)->salts = std::make_shared<SaltPool>();
    return ServicePtr(std::make_shared<Service2022>(std::move(*c), std::move(handler)));
}

}  // namespace core::ssmethod::detail
