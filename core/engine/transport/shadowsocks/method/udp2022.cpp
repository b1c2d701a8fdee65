// The 2022 datagrams. AES methods: a separate header (session id, packet id) encrypted as one AES
// block, identity headers for multi-user servers, then the body sealed with the session's key and
// the header's last 12 bytes as nonce. ChaCha methods: a random 24-byte nonce and everything
// sealed with the key itself.

#include <algorithm>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/method/internal.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"

namespace core::ssmethod::detail {

namespace {

using shadowaead::kTagSize;

constexpr int64_t kSessionTimeout = 300;

// An id is eight random bytes read as one number. Both ends use it to name a session, and in the
// AES methods it is also the salt of that session's key.
uint64_t RandomId() {
    uint8_t b[8];
    crypto::RandomBytes(b);
    return GetU64(b);
}

// The body's plaintext layout after the ids: type, time, [client session id], padding, address.
size_t BodyHead(bool server) { return 1 + 8 + (server ? 8 : 0) + 2; }

// Seals one datagram into out (at least 64 KiB): ids, header fields, address, payload.
// The ChaCha form's AEAD is made per datagram from the key; the AES form's comes from the sender.
Result<size_t> Seal(const Config& c, const Key& headerKey, const Key& userKey, shadowaead::AEAD* aead,
                    uint64_t session, uint64_t packet, std::optional<uint64_t> clientSession,
                    const socks5::Addr& addr, std::span<const uint8_t> payload, std::span<uint8_t> out,
                    const std::vector<Key>* identityKeys) {
    // The presence of the client's session id is what makes this a server's datagram; it decides
    // the type byte and the eight extra bytes in the body.
    const bool server = clientSession.has_value();
    const size_t eih = identityKeys ? 16 * identityKeys->size() : 0;
    // The ChaCha form counts its 16 bytes of ids in the head although they are sealed with the
    // body. With one identity key, a 7-byte IPv4 address and 100 bytes from a client, the body is
    // 11 + 7 + 100 = 118, so AES needs 32 + 118 + 16 = 166 bytes and ChaCha 40 + 118 + 16 = 174.
    const size_t head = c.aes ? 16 + eih : 24 + 16;
    const size_t body = BodyHead(server) + addr.Size() + payload.size();
    if (head + body + kTagSize > out.size()) return shadowaead::ErrShortBuffer;
    uint8_t* at = out.data();
    uint8_t ids[16];
    PutU64(ids, session);
    PutU64(ids + 8, packet);
    uint8_t* b = c.aes ? at + 16 + eih : at + 24;
    uint8_t* p = b;
    if (!c.aes) {
        std::copy_n(ids, 16, p);
        p += 16;
    }
    *p++ = server ? kTypeServer : kTypeClient;
    PutU64(p, uint64_t(Now(c.now)));
    p += 8;
    if (server) {
        PutU64(p, *clientSession);
        p += 8;
    }
    // No padding is sent, but its length field must be there because ParseBody reads it from every
    // body.
    PutU16(p, 0);
    p += 2;
    std::copy_n(addr.Bytes().data(), addr.Size(), p);
    p += addr.Size();
    std::memmove(p, payload.data(), payload.size());
    p += payload.size();
    const size_t plainLen = size_t(p - b);
    if (c.aes) {
        // The nonce is the low four bytes of the session id and the whole packet id, taken before
        // encryption. The key belongs to one session, so a packet id must not be used twice in it.
        // The body is sealed in place and the tag lands right after it.
        aead->Seal(ids + 4, b, plainLen, b);
        // Identity headers: each key of the chain, XORed with the ids, for the next one's hash.
        for (size_t i = 0; identityKeys && i < identityKeys->size(); ++i) {
            // With the chain A, B and user key U, the first block is B's hash under A and the
            // second is U's hash under B. The XOR with the ids makes the blocks differ from packet
            // to packet.
            const Key& next = i + 1 < identityKeys->size() ? (*identityKeys)[i + 1] : userKey;
            uint8_t hash[16];
            PskHash(next, hash);
            for (int j = 0; j < 16; ++j) hash[j] ^= ids[j];
            AesEncryptBlock((*identityKeys)[i], hash, at + 16 + 16 * i);
        }
        // The ids go out encrypted under the header key, while the array keeps the plain ones that
        // the nonce and the identity headers were made from.
        AesEncryptBlock(headerKey, ids, at);
        return size_t(b - at) + plainLen + kTagSize;
    }
    crypto::RandomBytes({at, 24});
    shadowaead::NewAEAD(c.udpKind, userKey)->Seal(at, b, plainLen, b);
    return 24 + plainLen + kTagSize;
}

// What opening a datagram yields. ParseBody counts payloadAt from the body's type byte, so a
// caller has to add the body's own offset before using it on the datagram.
struct Opened {
    uint64_t session = 0, packet = 0, clientSession = 0;
    socks5::Addr addr;
    size_t payloadAt = 0, payloadLen = 0;
};

// Opens a datagram of the ChaCha edition in place (a 24-byte nonce, then the session and packet ids
// sealed with the rest); body and bodyLen are what follows the ids.
Error OpenChaChaPacket(const Config& c, std::span<uint8_t> d, Opened& o, uint8_t*& body, size_t& bodyLen) {
    if (d.size() < 24 + 16 + kTagSize) return ErrInvalidHeader;
    body = d.data() + 24;
    // The length leaves out nonce and tag, yet Open below gets the tag too, since it expects it at
    // the end of its input. A 174-byte datagram gives 134 here and 118 once the ids are skipped.
    bodyLen = d.size() - 24 - kTagSize;
    if (!shadowaead::NewAEAD(c.udpKind, c.psk)->Open(d.data(), body, d.size() - 24, body))
        return shadowaead::ErrOpen;
    o.session = GetU64(body);
    o.packet = GetU64(body + 8);
    body += 16;
    bodyLen -= 16;
    return Error();
}

// Parses an opened body (from its type on).
Result<Opened> ParseBody(const Config& c, bool fromServer, uint8_t* p, size_t n, Opened o) {
    // The fixed fields take 11 bytes from a client and 19 from a server; checking them at once
    // lets the reads up to the padding length go unchecked.
    const size_t fixed = BodyHead(fromServer);
    if (n < fixed) return ErrInvalidHeader;
    if (p[0] != (fromServer ? kTypeServer : kTypeClient)) return ErrBadHeaderType;
    if (!TimeOk(int64_t(GetU64(p + 1)), Now(c.now))) return ErrBadTimestamp;
    size_t at = 9;
    if (fromServer) {
        o.clientSession = GetU64(p + at);
        at += 8;
    }
    size_t padding = size_t(p[at]) << 8 | p[at + 1];
    at += 2;
    // The bound is tested before the padding is skipped, so the address parser never gets a
    // negative length. For a client's 123-byte body with 5 bytes of padding and an IPv4 address,
    // the address starts at 16 and the payload at 23, leaving 100 bytes.
    if (padding > kMaxPadding || at + padding > n) return ErrInvalidHeader;
    at += padding;
    std::span<const uint8_t> addr = socks5::SplitAddr({p + at, n - at});
    if (addr.empty()) return ErrInvalidHeader;
    o.addr = socks5::Addr(addr);
    o.payloadAt = at + addr.size();
    o.payloadLen = n - o.payloadAt;
    return o;
}

}  // namespace

// One client session as the server sees it. The repliers share ownership, so a session that was
// swept or replaced in the map still serves the replies already under way.
struct UdpSessions::Session {
    std::mutex mu;  // guards the fields below; never held across I/O
    Key userKey;
    std::string user;
    shadowaead::AEADPtr opener, sealer;  // AES methods
    ReplayWindow window;
    uint64_t serverSession = RandomId();
    // Taken and raised under the lock for each reply; in the AES methods it is part of the nonce,
    // so two replies must never get the same value.
    uint64_t nextPacket = 0;
    // Moved forward only by a datagram that passed every check, so rejected traffic does not keep
    // a session alive.
    int64_t lastSeen = 0;
};

// Finds or makes the session for a client's id. Old sessions are swept here and nowhere else, so
// without new datagrams they stay in the map.
std::shared_ptr<UdpSessions::Session> UdpSessions::Get(uint64_t id, const Key& userKey,
                                                       const std::string& user, int64_t now,
                                                       const ConfigPtr& config) {
    std::lock_guard lock(mu_);
    // Sweeps are more than 30 s apart, which keeps the walk over the whole map off most datagrams.
    // A session last seen at 1000 survives a sweep at 1300, as 300 is not above the limit, and
    // goes at 1331 at the earliest.
    if (now - lastSweep_ > kSessionTimeout / 10) {
        lastSweep_ = now;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            it = now - it->second->lastSeen > kSessionTimeout ? sessions_.erase(it) : std::next(it);
        }
    }
    // The lookup inserts a null pointer for an unknown id, which the test below then fills.
    std::shared_ptr<Session>& s = sessions_[id];
    // A session id under another user's key is another session.
    if (!s || s->userKey != userKey) {
        s = std::make_shared<Session>();
        s->userKey = userKey;
        s->user = user;
        // Each direction has its own key: the opener's comes from the client's session id and the
        // sealer's from the server's. ChaCha sessions leave both null because their datagrams are
        // sealed with the configured key.
        if (config->aes) {
            uint8_t ids[8], key[32];
            PutU64(ids, id);
            SessionKey(userKey, ids, {key, config->keySize});
            s->opener = shadowaead::NewAEAD(config->udpKind, {key, config->keySize});
            PutU64(ids, s->serverSession);
            SessionKey(userKey, ids, {key, config->keySize});
            s->sealer = shadowaead::NewAEAD(config->udpKind, {key, config->keySize});
        }
    }
    return s;
}

namespace {

// Sends answers for one client session. It keeps the session, socket and client address itself, so
// it can outlive the ServePacket call that made it.
class Replier2022 final : public PacketReplier {
  public:
    Replier2022(ConfigPtr config, std::shared_ptr<UdpSessions::Session> session, uint64_t clientSession,
                net::PacketConnPtr socket, net::AddrPtr client)
        : config_(std::move(config)),
          session_(std::move(session)),
          clientSession_(clientSession),
          socket_(std::move(socket)),
          client_(std::move(client)) {}

    Task<net::IoResult> WriteBack(std::span<const uint8_t> payload, const socks5::Addr& from) override {
        pool::Bytes b = pool::Get(pool::kMaxClass);
        Result<size_t> n = ErrInvalidHeader;
        {
            // The lock covers the packet number and the sealer, which all repliers of the session
            // share, and is dropped before the send suspends. A failed Seal still uses up its
            // number.
            std::lock_guard lock(session_->mu);
            uint64_t packet = session_->nextPacket++;
            // A reply's header is encrypted with the user's key and has no identity headers, which
            // is what the client's Open expects.
            n = Seal(*config_, session_->userKey, session_->userKey, session_->sealer.get(),
                     session_->serverSession, packet, clientSession_, from, payload, b.span(), nullptr);
        }
        if (!n) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, n.Err()};
        }
        net::IoResult w = co_await socket_->WriteTo({b.data(), *n}, client_);
        (void)pool::Put(std::move(b));
        // Callers see the count of their own payload bytes, not the larger size of the sealed
        // datagram.
        co_return net::IoResult{w.err ? 0 : payload.size(), w.err};
    }

    net::AddrPtr InAddr() const override { return socket_ ? socket_->LocalAddr() : nullptr; }

  private:
    ConfigPtr config_;
    std::shared_ptr<UdpSessions::Session> session_;
    uint64_t clientSession_;
    net::PacketConnPtr socket_;
    net::AddrPtr client_;
};

// The client's end of one UDP session. Its random session id and sealer last as long as the
// object, while the opener follows whichever session id the server's replies carry.
class ClientPacketConn final : public shadowaead::WrapPacketConn {
  public:
    ClientPacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server, ConfigPtr config)
        : WrapPacketConn(std::move(pc)),
          server_(std::move(server)),
          config_(std::move(config)),
          session_(RandomId()) {
        const Config& c = *config_;
        if (c.aes) {
            uint8_t ids[8], key[32];
            PutU64(ids, session_);
            SessionKey(c.psk, ids, {key, c.keySize});
            sealer_ = shadowaead::NewAEAD(c.udpKind, {key, c.keySize});
        }
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        socks5::Addr target = ToSocksAddr(addr);
        if (target.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        const Config& c = *config_;
        pool::Bytes b = pool::Get(pool::kMaxClass);
        // With a chain, the first server can read the ids only with its own key, so the header
        // uses the front of the chain; the body's key still comes from the user key.
        const Key& headerKey = c.identityKeys.empty() ? c.psk : c.identityKeys.front();
        Result<size_t> n = Seal(c, headerKey, c.psk, sealer_.get(), session_, packet_++, std::nullopt, target,
                                p, b.span(), &c.identityKeys);
        if (!n) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, n.Err()};
        }
        // The datagram goes to the proxy server; the address the caller asked for travels inside
        // the sealed body.
        net::IoResult w = co_await inner_->WriteTo({b.data(), *n}, server_);
        (void)pool::Put(std::move(b));
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }

    Task<net::WaitReadFromResult> WaitReadFrom() override {
        for (;;) {
            net::WaitReadFromResult r = co_await inner_->WaitReadFrom();
            if (r.err) co_return r;
            Result<Opened> o = Open(r.buffer.Bytes());
            if (!o) {
                r.buffer.Release();
                co_return net::WaitReadFromResult{buf::Buffer(), r.addr, o.Err()};
            }
            // The front is cut first, since payloadLen counts from the payload's start; the
            // truncation then drops the tag.
            r.buffer.Advance(o->payloadAt);
            r.buffer.Truncate(o->payloadLen);
            // The reported sender is the address named in the body, not the server the datagram
            // came from.
            co_return net::WaitReadFromResult{std::move(r.buffer), ToNetAddr(o->addr), Error()};
        }
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return ReadFromWaited(p); }

  private:
    // payloadAt is relative to the datagram's start.
    Result<Opened> Open(std::span<uint8_t> d) {
        const Config& c = *config_;
        Opened o;
        uint8_t* body;
        size_t bodyLen;
        if (c.aes) {
            if (d.size() < 16 + kTagSize) return ErrInvalidHeader;
            uint8_t ids[16];
            AesDecryptBlock(c.psk, d.data(), ids);
            o.session = GetU64(ids);
            o.packet = GetU64(ids + 8);
            // The null test covers the first reply, whose session id could equal the initial zero.
            // Later replies of the same session reuse the opener and skip the key derivation.
            if (!opener_ || o.session != serverSession_) {
                uint8_t key[32];
                SessionKey(c.psk, {ids, 8}, {key, c.keySize});
                opener_ = shadowaead::NewAEAD(c.udpKind, {key, c.keySize});
                // A new server session has its own ids.
                if (o.session != serverSession_) window_ = ReplayWindow();
                serverSession_ = o.session;
            }
            body = d.data() + 16;
            bodyLen = d.size() - 16 - kTagSize;
            if (!opener_->Open(ids + 4, body, d.size() - 16, body)) return shadowaead::ErrOpen;
        } else {
            if (Error err = OpenChaChaPacket(c, d, o, body, bodyLen)) return err;
            // There is no key per session here, so a new server session only needs a fresh window
            // for its own packet numbers.
            if (o.session != serverSession_) {
                window_ = ReplayWindow();
                serverSession_ = o.session;
            }
        }
        Result<Opened> parsed = ParseBody(c, true, body, bodyLen, o);
        if (!parsed) return parsed.Err();
        // A reply must name this connection's session, or it answers some other client session
        // under the same key.
        if (parsed->clientSession != session_) return ErrBadRequestSalt;
        // The window comes last so that a reply refused for another reason does not mark its
        // packet id as seen.
        if (!window_.Check(parsed->packet)) return ErrPacketReplayed;
        // Adds the body's offset, 16 for AES and 40 for ChaCha, to make the position relative to
        // the datagram.
        parsed->payloadAt += size_t(body - d.data());
        return parsed;
    }

    net::AddrPtr server_;
    ConfigPtr config_;
    uint64_t session_;
    uint64_t packet_ = 0;
    shadowaead::AEADPtr sealer_, opener_;
    uint64_t serverSession_ = 0;
    ReplayWindow window_;
};

}  // namespace

net::EnhancePacketConnPtr NewClientPacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server,
                                              ConfigPtr config) {
    return std::make_shared<ClientPacketConn>(std::move(pc), std::move(server), std::move(config));
}

// Opens one client datagram, ties it to a session and hands the payload to the handler with a
// replier. Any failed check returns an error before the handler is called.
Error ServePacket(const ConfigPtr& config, UdpSessions& sessions, net::PacketConnPtr socket,
                  buf::Buffer packet, net::AddrPtr source, const ServiceHandlerPtr& handler) {
    const Config& c = *config;
    std::span<uint8_t> d = packet.Bytes();
    const int64_t now = Now(c.now);
    Opened o;
    std::shared_ptr<UdpSessions::Session> session;
    uint8_t* body;
    size_t bodyLen;
    if (c.aes) {
        // A server with users expects exactly one identity block; without users the body follows
        // the ids directly.
        const size_t eih = c.users.empty() ? 0 : 16;
        if (d.size() < 16 + eih + kTagSize) return ErrInvalidHeader;
        uint8_t ids[16];
        AesDecryptBlock(c.psk, d.data(), ids);
        o.session = GetU64(ids);
        o.packet = GetU64(ids + 8);
        const Key* userKey = &c.psk;
        std::string user;
        if (eih) {
            uint8_t hash[16];
            AesDecryptBlock(c.psk, d.data() + 16, hash);
            // Undoes the client's XOR with the ids, which leaves the plain key hash to compare
            // with each user's.
            for (int j = 0; j < 16; ++j) hash[j] ^= ids[j];
            userKey = nullptr;
            for (const User& u : c.users) {
                if (crypto::ConstantTimeEqual({u.hash, 16}, {hash, 16})) {
                    userKey = &u.key;
                    user = u.name;
                    break;
                }
            }
            if (!userKey) return ErrUserNotFound;
        }
        session = sessions.Get(o.session, *userKey, user, now, config);
        body = d.data() + 16 + eih;
        bodyLen = d.size() - 16 - eih - kTagSize;
        // Datagrams of one session share the opener, whose context changes with each message, so
        // opening has to happen under the lock.
        std::lock_guard lock(session->mu);
        if (!session->opener->Open(ids + 4, body, bodyLen + kTagSize, body)) return shadowaead::ErrOpen;
    } else {
        if (Error err = OpenChaChaPacket(c, d, o, body, bodyLen)) return err;
        session = sessions.Get(o.session, c.psk, "", now, config);
    }
    Result<Opened> parsed = ParseBody(c, false, body, bodyLen, o);
    if (!parsed) return parsed.Err();
    {
        // Parsing touches no session state and runs unlocked. The window is updated only for an
        // authentic datagram with a valid time stamp, so a refused one cannot use up a packet id.
        std::lock_guard lock(session->mu);
        if (!session->window.Check(parsed->packet)) return ErrPacketReplayed;
        session->lastSeen = now;
    }
    // In the 166-byte example the body starts at 32 and the payload 18 bytes further, so 50 bytes
    // are cut in front; truncating to 100 removes the 16-byte tag.
    packet.Advance(size_t(body - d.data()) + parsed->payloadAt);
    packet.Truncate(parsed->payloadLen);
    // The source is copied here because the handler call below still needs to move it.
    auto reply = std::make_shared<Replier2022>(config, session, parsed->session, std::move(socket), source);
    handler->NewPacket(std::move(packet), std::move(parsed->addr), std::move(source), session->user,
                       std::move(reply));
    return Error();
}

}  // namespace core::ssmethod::detail
