// The server: relays the client's handshake to the handshake server, recognises a client that
// knows the password, and relays everyone else to that server for good.

#include <cstring>
#include <mutex>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowtls/internal.h"

namespace core::shadowtls {

const Error ErrRelayedToFallback = errors::Sentinel("shadow-tls: connection relayed to fallback");

namespace {

const Error errPermission = errors::Sentinel("permission denied");

// The result of a task started beside the handler; `any` fires when any of a group ends.
template <class T>
struct Outcome {
    std::optional<T> value;
    runtime::Signal done;
};

template <class T>
std::shared_ptr<Outcome<T>> start(Task<T> task, runtime::Signal any) {
    auto o = std::make_shared<Outcome<T>>();
    auto run = [](std::shared_ptr<Outcome<T>> o, Task<T> task, runtime::Signal any) -> Task<void> {
        T v = co_await std::move(task);
        o->value = std::move(v);
        o->done.Fire();
        any.Fire();
    };
    runtime::Spawn(run(o, std::move(task), std::move(any)));
    return o;
}

Task<Error> writeAll(net::Conn& c, ByteView b) {
    auto r = co_await c.Write(b);
    co_return r.err;
}

void expire(const net::ConnPtr& c) { (void)c->SetDeadline(std::chrono::steady_clock::now()); }

// The handshake's time limit ends where the client is served or relayed.
void release(const net::ConnPtr& c) { (void)c->SetDeadline(net::Deadline{}); }

// Version 1: frames both ways until a handshake frame follows a record of content type 20 (the
// switch to encrypted records), or a second record of that type comes.
Task<Error> copyUntilHandshakeFinished(net::ConnPtr to, net::ConnPtr from) {
    bool seenCCS = false;
    for (;;) {
        Result<Bytes> f = co_await readFrame(*from);
        if (!f) co_return f.Err();
        if (Error err = co_await writeAll(*to, *f)) co_return err;
        const uint8_t type = (*f)[0];
        if (type != kHandshake && type != kChangeCipherSpec)
            co_return gofmt::Errorf("shadow-tls: unexpected TLS record type: %d", int(type));
        if (type == kChangeCipherSpec) {
            if (seenCCS) co_return Error();
            seenCCS = true;
        } else if (seenCCS) {
            co_return Error();
        }
    }
}

Task<Error> relayHandshake(net::ConnPtr c, net::ConnPtr h) {
    runtime::Signal any;
    auto up = start(copyUntilHandshakeFinished(h, c), any);
    auto down = start(copyUntilHandshakeFinished(c, h), any);
    co_await any.Wait();
    auto& first = up->done.Fired() ? up : down;
    auto& second = up->done.Fired() ? down : up;
    if (*first->value) {
        expire(c);
        (void)h->Close();
    }
    co_await second->done.Wait();
    co_return *first->value ? *first->value : *second->value;
}

// Version 2: what goes to the client is hashed until the client has proved itself.
class hashWriteConn final : public passConn {
  public:
    hashWriteConn(net::ConnPtr conn, Hmac hmac) : passConn(std::move(conn)), hmac_(std::move(hmac)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        auto r = co_await conn_->Write(p);
        std::lock_guard lock(mu_);
        if (r.n > 0 && hmac_) {
            if (hasContent_) std::memcpy(lastSum_.data(), hmac_->Sum().data(), kV2TagLen);
            hmac_->Write(p.first(r.n));
            hasContent_ = true;
        }
        co_return r;
    }
    struct Sums {
        std::optional<std::array<uint8_t, kV2TagLen>> current;
        std::array<uint8_t, kV2TagLen> last;
        bool hasContent;
    };
    Sums sums() const {
        std::lock_guard lock(mu_);
        Sums s{std::nullopt, lastSum_, hasContent_};
        if (hmac_) {
            s.current.emplace();
            std::memcpy(s.current->data(), hmac_->Sum().data(), kV2TagLen);
        }
        return s;
    }
    void Fallback() {
        std::lock_guard lock(mu_);
        hmac_.reset();
    }
  private:
    mutable std::mutex mu_;
    std::optional<Hmac> hmac_;
    bool hasContent_ = false;
    std::array<uint8_t, kV2TagLen> lastSum_{};
};

Task<Error> copyStream(net::ConnPtr to, net::ConnPtr from) {
    net::CopyResult r = co_await net::Copy(std::move(to), std::move(from));
    co_return r.err;
}

// Reads the client's frames (the first already read) until an application-data frame carries the
// tag; passes the others on. The data after the tag, or errPermission after the third frame without.
Task<Result<Bytes>> copyUntilHandshakeFinishedV2(net::ConnPtr h, net::ConnPtr c, Bytes first,
                                                 std::shared_ptr<hashWriteConn> hw, int limit) {
    int count = 0;
    std::optional<Bytes> next = std::move(first);
    for (;;) {
        Bytes f;
        if (next) {
            f = std::move(*next);
            next.reset();
        } else {
            Result<Bytes> r = co_await readFrame(*c);
            if (!r) co_return r.Err();
            f = std::move(*r);
        }
        if (f[0] == kApplicationData) {
            auto s = hw->sums();
            if (s.hasContent && f.size() >= kHeaderLen + kV2TagLen) {
                const uint8_t* tag = f.data() + kHeaderLen;
                if (s.current && std::memcmp(tag, s.current->data(), kV2TagLen) == 0) {
                    log::Debugln("[ShadowTLS] match current hashcode");
                    co_return Bytes(f.begin() + kHeaderLen + kV2TagLen, f.end());
                }
                if (std::memcmp(tag, s.last.data(), kV2TagLen) == 0) {
                    log::Debugln("[ShadowTLS] match last hashcode");
                    co_return Bytes(f.begin() + kHeaderLen + kV2TagLen, f.end());
                }
                log::Debugln("[ShadowTLS] hashcode mismatch");
            }
            ++count;
        }
        if (Error err = co_await writeAll(*h, f)) co_return err;
        if (count > limit) co_return errPermission;
    }
}

Error closeWrite(const net::ConnPtr& c) {
    Error err = c->CloseWrite();
    if (errors::Is(err, net::ErrUnsupported)) return c->Close();
    return err;
}

void finishCopyDirection(const net::ConnPtr& dst, const net::ConnPtr& src, const Error& err) {
    if (err) {
        (void)dst->Close();
        (void)src->Close();
    } else {
        (void)closeWrite(dst);
    }
}

Error joinCopyErrors(std::vector<Error> errs) {
    std::vector<Error> kept;
    for (Error& e : errs) {
        if (!e || errors::Is(e, errors::ErrEOF) || errors::Is(e, net::ErrClosed) ||
            errors::Is(e, net::ErrDeadlineExceeded) ||
            e.Message().find("use of closed network connection") != std::string::npos)
            continue;
        kept.push_back(std::move(e));
    }
    return errors::Join(std::move(kept));
}

const HandshakeConfig& selectHandshake(const ServerConfig& cfg, const std::map<std::string, HandshakeConfig>& names,
                                       const HandshakeConfig& def, ByteView frame) {
    (void)cfg;
    Result<std::string> name = extractServerName(frame);
    if (name) {
        auto it = names.find(*name);
        if (it != names.end()) return it->second;
    }
    return def;
}

struct Served {
    net::ConnPtr conn;
    std::string user;
};

Task<Result<Served>> serverV1(runtime::ContextPtr ctx, net::ConnPtr c, const HandshakeConfig& def) {
    Result<net::ConnPtr> h = co_await def.dial(ctx);
    if (!h) co_return gofmt::Errorf("shadow-tls: dial handshake server: %w", h.Err());
    Error err = co_await relayHandshake(c, *h);
    (void)(*h)->Close();
    if (err) co_return gofmt::Errorf("shadow-tls: relay handshake: %w", err);
    log::Debugln("[ShadowTLS] handshake finished");
    co_return Served{c, ""};
}

Task<Result<Served>> serverV2(runtime::ContextPtr ctx, net::ConnPtr c, const ServerConfig& cfg,
                              const std::string& password, const std::map<std::string, HandshakeConfig>& names,
                              const HandshakeConfig& def) {
    Result<Bytes> first = co_await readFrame(*c);
    if (!first) co_return gofmt::Errorf("shadow-tls: read client handshake: %w", first.Err());
    const HandshakeConfig& hsc = selectHandshake(cfg, names, def, *first);
    Result<net::ConnPtr> hr = co_await hsc.dial(ctx);
    if (!hr) co_return gofmt::Errorf("shadow-tls: dial handshake server: %w", hr.Err());
    net::ConnPtr h = *hr;
    auto hw = std::make_shared<hashWriteConn>(c, NewHmac(password));
    runtime::Signal any;
    auto down = start(copyStream(hw, h), any);
    Result<Bytes> data = co_await copyUntilHandshakeFinishedV2(h, c, std::move(*first), hw, 2);
    if (data) {
        log::Debugln("[ShadowTLS] handshake finished");
        (void)h->Close();
        co_await down->done.Wait();
        co_return Served{std::make_shared<shadowConn>(c, std::nullopt, std::move(*data)), ""};
    }
    if (!errors::Is(data.Err(), errPermission)) {
        (void)h->Close();
        co_await down->done.Wait();
        co_return data.Err();
    }
    log::Warnln("[ShadowTLS] fallback connection");
    release(c);
    hw->Fallback();
    auto up = start(copyStream(h, c), any);
    co_await any.Wait();
    if (up->done.Fired()) {
        finishCopyDirection(h, c, *up->value);
        co_await down->done.Wait();
    } else {
        finishCopyDirection(c, h, *down->value);
        co_await up->done.Wait();
    }
    (void)h->Close();
    Error err = joinCopyErrors({*up->value, *down->value});
    co_return err ? err : ErrRelayedToFallback;
}

HandshakeConfig selectV3Handshake(const std::map<std::string, HandshakeConfig>& names, const HandshakeConfig& def,
                                  WildcardSNI mode, const std::string& serverName, bool authenticated) {
    auto it = names.find(serverName);
    if (it != names.end()) return it->second;
    if (mode == WildcardSNI::All || (mode == WildcardSNI::Authed && authenticated))
        return HandshakeConfig{netip::JoinHostPort(serverName, "443"), def.DialContext};
    return def;
}

Task<Error> relayBoth(runtime::ContextPtr ctx, net::ConnPtr c, net::ConnPtr h) {
    release(c);
    Error err = co_await net::RelayContext(std::move(ctx), std::move(c), std::move(h));
    co_return err ? err : ErrRelayedToFallback;
}

Task<Error> relayFallback(runtime::ContextPtr ctx, net::ConnPtr c, Bytes hello, HandshakeConfig hsc) {
    Result<net::ConnPtr> h = co_await hsc.dial(ctx);
    if (!h) co_return gofmt::Errorf("shadow-tls: dial fallback server: %w", h.Err());
    if (Error err = co_await writeAll(**h, hello)) {
        (void)(*h)->Close();
        co_return err;
    }
    co_return co_await relayBoth(std::move(ctx), std::move(c), *h);
}

// The handshake HMAC and the client data HMAC, shared by the two directions of the relay.
struct V3Relay {
    Bytes serverRandom;
    Hmac handshake;
    Hmac clientData;
};

Task<Result<Bytes>> copyByFrameUntilHMACMatches(net::ConnPtr h, net::ConnPtr c, std::shared_ptr<V3Relay> s) {
    for (;;) {
        Result<Bytes> f = co_await readFrame(*c);
        if (!f) co_return gofmt::Errorf("shadow-tls: read client record: %w", f.Err());
        const Bytes& frame = *f;
        if (frame[0] == kApplicationData && frame.size() > kHeaderLen + kTagLen) {
            const ByteView payload = ByteView(frame).subspan(kHeaderLen + kTagLen);
            hmacReset(s->clientData, s->serverRandom, 'C');
            s->clientData.Write(payload);
            auto sum = s->clientData.Sum();
            if (std::memcmp(sum.data(), frame.data() + kHeaderLen, kTagLen) == 0) {
                // The state a data connection goes on from: this payload and its tag.
                hmacReset(s->clientData, s->serverRandom, 'C');
                s->clientData.Write(payload);
                s->clientData.Write(ByteView(frame).subspan(kHeaderLen, kTagLen));
                co_return Bytes(payload.begin(), payload.end());
            }
        }
        if (Error err = co_await writeAll(*h, frame)) co_return gofmt::Errorf("shadow-tls: write client record: %w", err);
    }
}

Task<Error> copyByFrameWithModification(net::ConnPtr c, net::ConnPtr h, std::shared_ptr<V3Relay> s,
                                        std::string password) {
    const std::array<uint8_t, 32> k = kdf(password, s->serverRandom);
    for (;;) {
        Result<Bytes> f = co_await readFrame(*h);
        if (!f) co_return gofmt::Errorf("shadow-tls: read server record: %w", f.Err());
        Bytes& frame = *f;
        if (frame[0] != kApplicationData) {
            if (Error err = co_await writeAll(*c, frame)) co_return gofmt::Errorf("shadow-tls: write server record: %w", err);
            continue;
        }
        const size_t n = frame.size() - kHeaderLen;
        Bytes out(kHeaderLen + kTagLen + n);
        out[0] = kApplicationData;
        out[1] = frame[1];
        out[2] = frame[2];
        out[3] = static_cast<uint8_t>((n + kTagLen) >> 8);
        out[4] = static_cast<uint8_t>(n + kTagLen);
        uint8_t* payload = out.data() + kHeaderLen + kTagLen;
        for (size_t i = 0; i < n; ++i) payload[i] = frame[kHeaderLen + i] ^ k[i % k.size()];
        s->handshake.Write(ByteView(payload, n));
        auto sum = s->handshake.Sum();
        std::memcpy(out.data() + kHeaderLen, sum.data(), kTagLen);
        if (Error err = co_await writeAll(*c, out))
            co_return gofmt::Errorf("shadow-tls: write modified server record: %w", err);
    }
}

Task<Result<Bytes>> relayV3Handshake(net::ConnPtr c, net::ConnPtr h, std::shared_ptr<V3Relay> s,
                                     std::string password) {
    runtime::Signal any;
    auto up = start(copyByFrameUntilHMACMatches(h, c, s), any);
    auto down = start(copyByFrameWithModification(c, h, s, std::move(password)), any);
    co_await any.Wait();
    (void)h->Close();
    if (up->done.Fired() && *up->value) {
        co_await down->done.Wait();
        co_return std::move(*up->value);
    }
    expire(c);
    if (up->done.Fired()) {
        co_await down->done.Wait();
        co_return up->value->Err();
    }
    co_await up->done.Wait();
    Error first = *down->value;
    if (first) co_return first;
    co_return up->value->Err();
}

Task<Result<Served>> serverV3(runtime::ContextPtr ctx, net::ConnPtr c, const std::vector<User>& users,
                              const std::map<std::string, HandshakeConfig>& names, const HandshakeConfig& def,
                              WildcardSNI wildcard, bool strict) {
    Result<Bytes> hello = co_await readFrame(*c);
    if (!hello) co_return gofmt::Errorf("shadow-tls: read client handshake: %w", hello.Err());
    Result<std::string> name = extractServerName(*hello);
    if (!name) co_return gofmt::Errorf("shadow-tls: extract server name: %w", name.Err());
    Result<const User*> user = verifyClientHello(*hello, users);
    HandshakeConfig hsc = selectV3Handshake(names, def, wildcard, *name, bool(user));
    if (!user) {
        log::Warnln("[ShadowTLS] client hello verify failed: %v", user.Err());
        co_return co_await relayFallback(std::move(ctx), std::move(c), std::move(*hello), std::move(hsc));
    }
    log::Debugln("[ShadowTLS] client hello verify success");
    Result<net::ConnPtr> hr = co_await hsc.dial(ctx);
    if (!hr) co_return gofmt::Errorf("shadow-tls: dial handshake server: %w", hr.Err());
    net::ConnPtr h = *hr;
    struct CloseAtEnd {
        net::ConnPtr c;
        ~CloseAtEnd() { (void)c->Close(); }
    } closer{h};
    if (Error err = co_await writeAll(*h, *hello)) co_return gofmt::Errorf("shadow-tls: write client handshake: %w", err);
    Result<Bytes> sh = co_await readFrame(*h);
    if (!sh) co_return gofmt::Errorf("shadow-tls: read server handshake: %w", sh.Err());
    if (Error err = co_await writeAll(*c, *sh)) co_return gofmt::Errorf("shadow-tls: write server handshake: %w", err);
    const Bytes& f = *sh;
    if (!(f.size() > 42 && f[0] == kHandshake && f[5] == 2)) {
        log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
        co_return co_await relayBoth(std::move(ctx), std::move(c), h);
    }
    if (strict && !isServerHelloSupportTLS13(f)) {
        log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
        co_return co_await relayBoth(std::move(ctx), std::move(c), h);
    }
    const User& u = **user;
    auto s = std::make_shared<V3Relay>(
        V3Relay{Bytes(f.begin() + 11, f.begin() + 43), NewHmac(u.Password), NewHmac(u.Password)});
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: %s", utils::EncodeHex(s->serverRandom));
    s->handshake.Write(s->serverRandom);
    hmacReset(s->clientData, s->serverRandom, 'C');
    Hmac serverData = NewHmac(u.Password);
    hmacReset(serverData, s->serverRandom, 'S');
    Result<Bytes> data = co_await relayV3Handshake(c, h, s, u.Password);
    if (!data) co_return gofmt::Errorf("shadow-tls: relay handshake: %w", data.Err());
    log::Debugln("[ShadowTLS] handshake relay finished");
    auto conn = std::make_shared<verifiedConn>(c, std::move(serverData), std::move(s->clientData), std::nullopt,
                                               std::move(*data));
    co_return Served{std::move(conn), u.Name};
}

}  // namespace

Task<Result<net::ConnPtr>> HandshakeConfig::dial(runtime::ContextPtr ctx) const {
    if (Server.empty() || !DialContext) co_return errors::New("shadow-tls: missing handshake information");
    auto r = co_await DialContext(std::move(ctx), "tcp", Server);
    co_return r;
}

Result<ServerConfigPtr> NewServerConfig(int version, std::string password, std::vector<User> users,
                                        HandshakeConfig handshake,
                                        std::map<std::string, HandshakeConfig> handshakeForServerName,
                                        bool strictMode, int wildcardSNI) {
    if (version < 1 || version > 3) return gofmt::Errorf("shadow-tls: unknown protocol version: %d", version);
    if (version == 3 && users.empty()) return errors::New("shadow-tls: at least one user is required");
    if (wildcardSNI < 0 || wildcardSNI > 2) return errors::New("shadow-tls: invalid wildcard SNI mode");
    const bool hasDefault = !handshake.Server.empty() && handshake.DialContext;
    if (!hasDefault && (version < 3 || wildcardSNI == 0))
        return errors::New("shadow-tls: missing default handshake information");
    for (const auto& [name, h] : handshakeForServerName) {
        if (name.empty() || h.Server.empty() || !h.DialContext)
            return gofmt::Errorf("shadow-tls: invalid handshake for server name %q", name);
    }
    auto c = std::make_shared<ServerConfig>();
    c->version = version;
    c->password = std::move(password);
    c->users = std::move(users);
    c->handshake = std::move(handshake);
    c->handshakeForServerName = std::move(handshakeForServerName);
    c->strictMode = strictMode;
    c->wildcardSNI = static_cast<WildcardSNI>(wildcardSNI);
    return ServerConfigPtr(std::move(c));
}

Task<Result<net::ConnPtr>> Server(runtime::ContextPtr ctx, net::ConnPtr conn, ServerConfigPtr config) {
    if (!conn || !config) co_return errors::New("shadow-tls: nil connection or server config");
    const ServerConfig& c = *config;
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + c.handshakeTimeout);
    Result<Served> served = errors::ErrEmptyResult;
    switch (c.version) {
        case 1:
            served = co_await serverV1(ctx, conn, c.handshake);
            break;
        case 2:
            served = co_await serverV2(ctx, conn, c, c.password, c.handshakeForServerName, c.handshake);
            break;
        default:
            served = co_await serverV3(ctx, conn, c.users, c.handshakeForServerName, c.handshake,
                                       c.wildcardSNI, c.strictMode);
            break;
    }
    if (!served) co_return served.Err();
    release(conn);
    if (served->user.empty()) co_return std::move(served->conn);
    co_return net::ConnPtr(std::make_shared<authenticatedConn>(std::move(served->conn), std::move(served->user)));
}

std::pair<std::string, bool> UserFromConn(const net::ConnPtr& conn) {
    for (net::ConnPtr c = conn; c; c = c->Upstream()) {
        if (auto* a = dynamic_cast<const authenticatedConn*>(c.get())) return {a->user(), true};
    }
    return {"", false};
}

}  // namespace core::shadowtls
