/*
 * Turns a method name into a client method or a server service, and implements the "none", AEAD
 * and stream-cipher kinds itself while passing the 2022 names on. On the client, a connection
 * carries the target address in front of the first data, and a datagram carries it in front of its
 * payload. The service does the reverse: it decrypts, splits the address off and gives the rest to
 * the handler. A null AEAD cipher stands for "none" throughout, so both kinds share the same
 * classes. Stream ciphers exist only on the client side, where the encryption sits in a layer
 * below the address framing.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/shadowsocks/method/internal.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::ssmethod {

const Error ErrBadTimestamp = errors::Sentinel("bad timestamp");
const Error ErrBadHeaderType = errors::Sentinel("bad header type");
const Error ErrSaltNotUnique = errors::Sentinel("salt not unique");
const Error ErrBadRequestSalt = errors::Sentinel("bad request salt");
const Error ErrPacketReplayed = errors::Sentinel("packet id replayed");
const Error ErrInvalidHeader = errors::Sentinel("invalid header");
const Error ErrUserNotFound = errors::Sentinel("user not found");

// Gives null when the address is neither an IP address nor a well-formed name. A name is laid out
// as type 3, a length byte, the name and a big-endian port, so the total must be the length plus
// 4: "a.io" with port 443 is 03 04, four letters, 01 bb, which makes 8 bytes.
net::AddrPtr ToNetAddr(const socks5::Addr& a) {
    if (net::AddrPtr udp = a.UDPAddr()) return udp;
    std::span<const uint8_t> b = a.Bytes();
    if (b.size() < 4 || b[0] != 3 || b.size() != size_t(b[1]) + 4) return nullptr;
    return std::make_shared<net::SocksAddr>(std::string(reinterpret_cast<const char*>(b.data() + 2), b[1]),
                                            uint16_t(b[b.size() - 2] << 8 | b[b.size() - 1]));
}

namespace detail {

// A null address becomes an empty one, which BasicPacketConn::WriteTo tests for and refuses.
socks5::Addr ToSocksAddr(const net::AddrPtr& a) {
    return a ? socks5::ParseAddrToSocksAddr(a) : socks5::Addr();
}

int64_t Now(const Clock& clock) {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace detail

using detail::ToSocksAddr;

namespace {

// Set once as a deadline before the drain loop, so it bounds the whole drain and not each read: a
// peer that keeps sending small pieces cannot extend it.
constexpr auto kDrainTimeout = std::chrono::seconds(60);

// The AEAD methods the registry builds. The other AEADs of the method list (AEZ, Ascon, Rabbit)
// are not built and are refused as unknown.
constexpr std::string_view kAeadMethods[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
};

// The AEADs outside the classic registry's table, keyed from the password the same way.
struct ExtraAead {
    std::string_view name;
    // Length in bytes of the key derived for the factory. Factories shared by several rows, such
    // as LEAGCM with 16, 24 and 32, get only the key to tell the variants apart.
    size_t keySize;
    Result<shadowaead::CipherPtr> (*make)(std::span<const uint8_t>);
};

// A name added here must also be in kAeadMethods: CreateMethod and NewService ask IsAead first and
// reach this table only when it agrees.
const ExtraAead kExtraAeads[] = {
    {"aes-128-gcm-siv", 16, shadowaead::AESGCMSIV},  {"aes-256-gcm-siv", 32, shadowaead::AESGCMSIV},
    {"aegis-128l", 16, shadowaead::Aegis128L},       {"aegis-256", 32, shadowaead::Aegis256},
    {"deoxys-ii-256-128", 32, shadowaead::DeoxysII}, {"lea-128-gcm", 16, shadowaead::LEAGCM},
    {"lea-192-gcm", 24, shadowaead::LEAGCM},         {"lea-256-gcm", 32, shadowaead::LEAGCM},
};

// Consulted by CreateMethod only; NewService refuses these names as unknown.
constexpr std::string_view kStreamMethods[] = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20-ietf", "xchacha20",   "chacha20",
};

// The comparison is exact, so a name in upper case is not found here even though the cipher
// registry would accept it.
bool IsStream(std::string_view m) {
    for (std::string_view a : kStreamMethods) {
        if (a == m) return true;
    }
    return false;
}

bool IsAead(std::string_view m) {
    for (std::string_view a : kAeadMethods) {
        if (a == m) return true;
    }
    return false;
}

// Prepends bytes to the first write ("none": the target address in front of the first data).
class PrefixConn final : public shadowaead::WrapConn {
  public:
    // ext_ is built from inner_, the base's member, because the parameter has already been moved
    // into the base by then.
    PrefixConn(net::ConnPtr inner, std::vector<uint8_t> prefix)
        : WrapConn(std::move(inner)), ext_(net::NewExtendedConn(inner_)), prefix_(std::move(prefix)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& b) override { return ext_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override;
    Task<Error> WaitReadable() override { return inner_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return inner_->TryRead(p); }
    bool ReaderReplaceable() const override { return true; }
    // Until the prefix has gone out, writing around this object would lose the target address.
    // Reads pass through unchanged, so the reader can be replaced from the start.
    bool WriterReplaceable() const override { return prefix_.empty(); }

  private:
    net::ExtendedConnPtr ext_;
    std::vector<uint8_t> prefix_;
};

// Sends the prefix and the data as one write to the inner connection. An empty p still sends the
// prefix, which StreamMethod::DialConn relies on to send its request without data.
Task<net::IoResult> PrefixConn::Write(std::span<const uint8_t> p) {
    if (prefix_.empty()) co_return co_await inner_->Write(p);
    std::vector<uint8_t> out = std::move(prefix_);
    // A moved-from vector has no guaranteed content, and the empty() tests need it to be really
    // empty so that the prefix is not sent twice.
    prefix_.clear();
    size_t head = out.size();
    out.insert(out.end(), p.begin(), p.end());
    net::IoResult w = co_await inner_->Write(out);
    // The caller must see only its own bytes counted. With an 8-byte prefix and 100 bytes of data,
    // 108 written is reported as 100, and 5 written as 0.
    co_return net::IoResult{w.n > head ? w.n - head : 0, w.err};
}

Task<Error> PrefixConn::WriteBuffer(buf::Buffer& b) {
    if (prefix_.empty()) co_return co_await ext_->WriteBuffer(b);
    net::IoResult w = co_await Write(b.Bytes());
    co_return w.err;
}

std::vector<uint8_t> Bytes(const socks5::Addr& a) { return {a.Bytes().begin(), a.Bytes().end()}; }

// One datagram of the "none" and AEAD editions in b: [salt] address, payload, sealed when there is a
// cipher.
Result<std::span<const uint8_t>> PackBasic(pool::Bytes& b, const socks5::Addr& addr,
                                           std::span<const uint8_t> payload,
                                           const shadowaead::Cipher* cipher) {
    // The space for the salt is left free at the front, so the plaintext is assembled where it
    // will be sealed. With a 16-byte salt, a 7-byte IPv4 address and 100 bytes of payload, the
    // address starts at 16, the payload at 23, and n is 107.
    const size_t salt = cipher ? cipher->SaltSize() : 0;
    const size_t n = addr.Size() + payload.size();
    // b holds the largest datagram: what does not fit, UDP cannot carry either.
    if (salt + n + shadowaead::kTagSize > b.size()) return net::ErrDatagramTooLarge;
    std::copy_n(addr.Bytes().data(), addr.Size(), b.data() + salt);
    std::copy_n(payload.data(), payload.size(), b.data() + salt + addr.Size());
    // This span points into b, so callers may give b back to the pool only after the send has
    // finished.
    if (!cipher) return std::span<const uint8_t>(b.data(), n);
    Result<std::span<uint8_t>> sealed = shadowaead::Pack(b.span(), {b.data() + salt, n}, *cipher);
    if (!sealed) return sealed.Err();
    return std::span<const uint8_t>(*sealed);
}

// Opens an AEAD datagram where it lies: the buffer is left holding the plaintext.
Error UnpackBasic(buf::Buffer& b, const shadowaead::Cipher* cipher) {
    if (!cipher) return Error();
    const size_t salt = cipher->SaltSize();
    std::span<uint8_t> data = b.Bytes();
    // The plaintext is written over the ciphertext, just behind the salt. The size test is needed
    // because subspan with an offset past the end is undefined, and a datagram can be shorter than
    // the salt.
    Result<std::span<uint8_t>> plain =
        shadowaead::Unpack(data.size() > salt ? data.subspan(salt) : std::span<uint8_t>(), data, *cipher);
    if (!plain) return plain.Err();
    // The salt is dropped first, so that the truncation counts from the start of the plaintext and
    // cuts off only the tag. With a 16-byte salt and tag around 50 bytes, 82 bytes become 66 and
    // then 50.
    b.Advance(salt);
    b.Truncate(plain->size());
    return Error();
}

// Datagrams of the "none" and AEAD editions: [salt] target/source address, payload.
class BasicPacketConn final : public shadowaead::WrapPacketConn {
  public:
    BasicPacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server, shadowaead::CipherPtr cipher)
        : WrapPacketConn(std::move(pc)), server_(std::move(server)), cipher_(std::move(cipher)) {}

    // The address given here travels inside the datagram, while the datagram itself goes to the
    // server. An address without a SOCKS form is refused before a buffer is taken from the pool.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        socks5::Addr target = ToSocksAddr(addr);
        if (target.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        pool::Bytes b = pool::Get(pool::kMaxClass);
        Result<std::span<const uint8_t>> out = PackBasic(b, target, p, cipher_.get());
        if (!out) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, out.Err()};
        }
        net::IoResult w = co_await inner_->WriteTo(*out, server_);
        (void)pool::Put(std::move(b));
        // Reports the payload's size rather than the larger size sent, so the added address, salt
        // and tag do not show up in the caller's count.
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }

    Task<net::WaitReadFromResult> WaitReadFrom() override {
        for (;;) {
            net::WaitReadFromResult r = co_await inner_->WaitReadFrom();
            if (r.err) co_return r;
            net::AddrPtr from;
            // On failure the buffer is released and the error goes out with the address the
            // datagram really came from, as no source could be read from its content. On success
            // the caller gets the source named inside.
            if (Error err = Open(r.buffer, from)) {
                r.buffer.Release();
                co_return net::WaitReadFromResult{buf::Buffer(), r.addr, err};
            }
            co_return net::WaitReadFromResult{std::move(r.buffer), from, Error()};
        }
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return ReadFromWaited(p); }

  private:
    Error Open(buf::Buffer& b, net::AddrPtr& from) {
        if (Error err = UnpackBasic(b, cipher_.get())) return err;
        std::span<const uint8_t> a = socks5::SplitAddr(b.Bytes());
        if (a.empty()) return ErrInvalidHeader;
        // The source is taken before Advance removes its bytes from the buffer. It is null when
        // the address has no network form, and the datagram then counts as having an invalid
        // header.
        from = ToNetAddr(socks5::Addr(a));
        b.Advance(a.size());
        return from ? Error() : ErrInvalidHeader;
    }

    net::AddrPtr server_;
    shadowaead::CipherPtr cipher_;  // null for "none"
};

class BasicMethod final : public Method {
  public:
    explicit BasicMethod(shadowaead::CipherPtr cipher) : cipher_(std::move(cipher)) {}

    Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const override {
        // Without a cipher the address is simply the first bytes on the wire, and nothing is left
        // to do afterwards, so the caller gets its own connection back without a wrapper.
        if (!cipher_) {
            net::IoResult w = co_await conn->Write(destination.Bytes());
            if (w.err) co_return w.err;
            co_return conn;
        }
        auto c = shadowaead::NewConn(std::move(conn), cipher_);
        c->SetRequest(Bytes(destination));
        // SetRequest only stores the address; this sends it now, so that a failure is returned
        // from the dial and not from a later write.
        if (Error err = co_await c->WriteRequest()) co_return err;
        co_return net::ConnPtr(c);
    }

    net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const override {
        // Nothing is sent here: the address waits in the returned connection for the first write,
        // in PrefixConn for "none" and as the stored request for the AEADs.
        if (!cipher_) return std::make_shared<PrefixConn>(std::move(conn), Bytes(destination));
        auto c = shadowaead::NewConn(std::move(conn), cipher_);
        c->SetRequest(Bytes(destination));
        return c;
    }

    net::EnhancePacketConnPtr DialPacketConn(net::EnhancePacketConnPtr pc,
                                             net::AddrPtr server) const override {
        return std::make_shared<BasicPacketConn>(std::move(pc), std::move(server), cipher_);
    }

  private:
    shadowaead::CipherPtr cipher_;
};

// The stream ciphers: the target in front of the first data, inside the cipher.
class StreamMethod final : public Method {
  public:
    explicit StreamMethod(shadowsocks::CipherPtr cipher) : cipher_(std::move(cipher)) {}

    Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const override {
        net::ConnPtr c = DialEarlyConn(std::move(conn), std::move(destination));
        // The empty write pushes the waiting prefix out through the cipher, which turns the early
        // dial into an immediate one.
        net::IoResult w = co_await c->Write({});
        if (w.err) co_return w.err;
        co_return c;
    }
    net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const override {
        // The prefix goes on the outside of the cipher's connection, so the address passes through
        // the cipher as its first plaintext.
        return std::make_shared<PrefixConn>(cipher_->StreamConn(std::move(conn)), Bytes(destination));
    }
    net::EnhancePacketConnPtr DialPacketConn(net::EnhancePacketConnPtr pc,
                                             net::AddrPtr server) const override {
        // The cipher's own packet connection below does the encryption, so BasicPacketConn gets a
        // null cipher and only adds and removes the address.
        return std::make_shared<BasicPacketConn>(cipher_->PacketConn(std::move(pc)), std::move(server),
                                                 nullptr);
    }

  private:
    shadowsocks::CipherPtr cipher_;
};

class BasicReplier final : public PacketReplier {
  public:
    BasicReplier(net::PacketConnPtr socket, net::AddrPtr client, shadowaead::CipherPtr cipher)
        : socket_(std::move(socket)), client_(std::move(client)), cipher_(std::move(cipher)) {}
    // Packs the reply like a client's datagram, but the address in front names where the reply
    // came from. The pooled buffer is held across the send and returned on both paths.
    Task<net::IoResult> WriteBack(std::span<const uint8_t> payload, const socks5::Addr& from) override {
        pool::Bytes b = pool::Get(pool::kMaxClass);
        Result<std::span<const uint8_t>> out = PackBasic(b, from, payload, cipher_.get());
        if (!out) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, out.Err()};
        }
        net::IoResult w = co_await socket_->WriteTo(*out, client_);
        (void)pool::Put(std::move(b));
        co_return net::IoResult{w.err ? 0 : payload.size(), w.err};
    }

    net::AddrPtr InAddr() const override { return socket_ ? socket_->LocalAddr() : nullptr; }

  private:
    net::PacketConnPtr socket_;
    net::AddrPtr client_;
    shadowaead::CipherPtr cipher_;
};

class BasicService final : public Service {
  public:
    BasicService(shadowaead::CipherPtr cipher, ServiceHandlerPtr handler)
        : cipher_(std::move(cipher)), handler_(std::move(handler)) {}

    Task<Error> NewConnection(net::ConnPtr conn, net::AddrPtr source) override {
        net::ConnPtr c = conn;
        // conn is copied and not moved, because the refusal path below still needs the raw
        // connection.
        if (cipher_) c = shadowaead::NewConn(conn, cipher_);
        socks5::AddrResult target = co_await socks5::ReadAddr0(*c);
        if (target.err) {
            // Drains the raw connection, not the decrypting one, so bytes that do not decrypt are
            // still read and dropped. The error is returned only after the drain ends, which can
            // take the full timeout.
            co_await DrainAndClose(conn);
            co_return target.err;
        }
        // The handler is awaited, so this call lasts as long as its task. What happens to the
        // stream after the handover is not reported: the result is then no error.
        co_await handler_->NewConnection(std::move(c), std::move(target.addr), std::move(source), "");
        co_return Error();
    }

    Error NewPacket(net::PacketConnPtr socket, buf::Buffer packet, net::AddrPtr source) override {
        if (Error err = UnpackBasic(packet, cipher_.get())) return err;
        std::span<const uint8_t> a = socks5::SplitAddr(packet.Bytes());
        if (a.empty()) return ErrInvalidHeader;
        // a is a view into the packet, so the target is built before the packet moves past those
        // bytes.
        socks5::Addr target(a);
        packet.Advance(a.size());
        // source is copied into the replier here and moved into the handler on the next line;
        // moving it here would leave the handler with a null source.
        auto reply = std::make_shared<BasicReplier>(std::move(socket), source, cipher_);
        handler_->NewPacket(std::move(packet), std::move(target), std::move(source), "", std::move(reply));
        return Error();
    }

  private:
    shadowaead::CipherPtr cipher_;
    ServiceHandlerPtr handler_;
};

// The AEAD cipher of a method name with the classic key from the password.
Result<shadowaead::CipherPtr> AeadCipher(std::string_view method, std::string_view password) {
    // The extra table is searched first; any other name goes to the classic registry.
    for (const ExtraAead& e : kExtraAeads) {
        if (e.name != method) continue;
        std::vector<uint8_t> key = shadowsocks::Kdf(password, e.keySize);
        Result<shadowaead::CipherPtr> c = e.make(key);
        // The local key is overwritten only after the factory has returned, since the cipher is
        // built from it. A failed factory result passes through the same way.
        std::fill(key.begin(), key.end(), 0);
        return c;
    }
    Result<shadowsocks::CipherPtr> c = shadowsocks::PickCipher(method, {}, password);
    if (!c) return c.Err();
    // The registry also builds stream ciphers and the dummy, which have no AEAD to hand out. The
    // cast tells them apart, and they end as an unknown method.
    auto* aead = dynamic_cast<const shadowsocks::AeadCipher*>(c->get());
    if (!aead) return errors::New("unknown method: " + std::string(method));
    return aead->Aead();
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
    return method == "none" || IsAead(method) || detail::Is2022(method);
}

// Names are tried in the order "none", AEAD, 2022 and stream. The clock in options matters only to
// the 2022 branch, and "none" ignores the password as well.
Result<MethodPtr> CreateMethod(std::string_view method, MethodOptions options) {
    if (method == "none") return MethodPtr(std::make_shared<BasicMethod>(nullptr));
    if (IsAead(method)) {
        Result<shadowaead::CipherPtr> cipher = AeadCipher(method, options.Password);
        if (!cipher) return cipher.Err();
        return MethodPtr(std::make_shared<BasicMethod>(*cipher));
    }
    if (detail::Is2022(method)) return detail::New2022Method(method, std::move(options));
    if (IsStream(method)) {
        Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(method, {}, options.Password);
        if (!cipher) return cipher.Err();
        return MethodPtr(std::make_shared<StreamMethod>(*cipher));
    }
    return errors::New("unknown method: " + std::string(method));
}

// users and now reach only the 2022 service; the other branches drop them without an error.
Result<ServicePtr> NewService(std::string_view method, std::string password, std::vector<ServiceUser> users,
                              Clock now, ServiceHandlerPtr handler) {
    if (method == "none") return ServicePtr(std::make_shared<BasicService>(nullptr, std::move(handler)));
    if (IsAead(method)) {
        Result<shadowaead::CipherPtr> cipher = AeadCipher(method, password);
        if (!cipher) return cipher.Err();
        return ServicePtr(std::make_shared<BasicService>(*cipher, std::move(handler)));
    }
    if (detail::Is2022(method)) {
        return detail::New2022Service(method, std::move(password), std::move(users), std::move(now),
                                      std::move(handler));
    }
    return errors::New("unknown method: " + std::string(method));
}

Task<void> DrainAndClose(net::ConnPtr conn) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kDrainTimeout);
    uint8_t scratch[512];
    // Only a read error ends the loop, whether from the peer closing, the deadline or a failure,
    // so the connection is closed after each of them.
    for (;;) {
        net::IoResult r = co_await conn->Read(scratch);
        if (r.err) break;
    }
    (void)conn->Close();
}

}  // namespace core::ssmethod
