// The client: the TLS handshake with the site's name, run over a wrapper of the version, then the
// data connection.

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowtls/internal.h"

namespace core::shadowtls {

const Error ErrHMACMismatch = errors::Sentinel("shadow-tls v3: HMAC mismatch, possible data corruption");

namespace {

Error checkVersion(int version) {
    if (version < 1 || version > 3) return gofmt::Errorf("shadow-tls: unknown protocol version: %d", version);
    return Error();
}

// Version 2 handshake: every byte read is fed to the HMAC.
class hashReadConn final : public passConn {
  public:
    hashReadConn(net::ConnPtr conn, Hmac hmac) : passConn(std::move(conn)), hmac_(std::move(hmac)) {}
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        auto r = co_await conn_->Read(p);
        hmac_.Write(p.first(r.n));
        co_return r;
    }
    std::array<uint8_t, kV2TagLen> tag() const {
        auto sum = hmac_.Sum();
        std::array<uint8_t, kV2TagLen> t;
        std::memcpy(t.data(), sum.data(), kV2TagLen);
        return t;
    }

  private:
    Hmac hmac_;
};

// Version 3 handshake: checks and removes the server's marks on the site's encrypted records and
// hands the TLS client the records as the site sent them.
class streamWrapper final : public passConn {
  public:
    streamWrapper(net::ConnPtr conn, std::string password) : passConn(std::move(conn)), password_(std::move(password)) {}
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (pendingOff_ >= pending_.size()) {
            Result<Bytes> f = co_await readFrame(*conn_);
            if (!f) co_return net::IoResult{0, f.Err()};
            Bytes frame = std::move(*f);
            if (frame[0] == kHandshake && frame.size() > 42 && frame[5] == 2 && !readHMAC_) {
                serverRandom_.assign(frame.begin() + 11, frame.begin() + 43);
                readHMAC_.emplace(NewHmac(password_));
                readHMAC_->Write(serverRandom_);
                readHMACKey_ = kdf(password_, serverRandom_);
                isTLS13_ = isServerHelloSupportTLS13(frame);
                authorized_ = !isTLS13_;
            } else if (frame[0] == kApplicationData) {
                authorized_ = false;
                if (frame.size() > kHeaderLen + kTagLen && readHMAC_) {
                    readHMAC_->Write(std::span(frame).subspan(kHeaderLen + kTagLen));
                    auto sum = readHMAC_->Sum();
                    if (std::memcmp(sum.data(), frame.data() + kHeaderLen, kTagLen) != 0)
                        co_return net::IoResult{0, ErrHMACMismatch};
                    for (size_t i = kHeaderLen + kTagLen; i < frame.size(); ++i)
                        frame[i] ^= readHMACKey_[(i - kHeaderLen - kTagLen) % readHMACKey_.size()];
                    // The record as the site sent it: the tag out, the length 4 less.
                    frame.erase(frame.begin() + kHeaderLen, frame.begin() + kHeaderLen + kTagLen);
                    const size_t n = frame.size() - kHeaderLen;
                    frame[3] = static_cast<uint8_t>(n >> 8);
                    frame[4] = static_cast<uint8_t>(n);
                    authorized_ = true;
                }
            }
            pending_ = std::move(frame);
            pendingOff_ = 0;
        }
        size_t n = std::min(p.size(), pending_.size() - pendingOff_);
        std::memcpy(p.data(), pending_.data() + pendingOff_, n);
        pendingOff_ += n;
        co_return net::IoResult{n, Error()};
    }

    bool authorized() const { return authorized_; }
    const Bytes& serverRandom() const { return serverRandom_; }
    std::optional<Hmac> takeReadHMAC() { return std::move(readHMAC_); }

  private:
    std::string password_;
    Bytes pending_;
    size_t pendingOff_ = 0;
    Bytes serverRandom_;
    std::optional<Hmac> readHMAC_;
    std::array<uint8_t, 32> readHMACKey_{};
    bool isTLS13_ = false, authorized_ = false;
};

// The handshake through the project's TLS client, with a browser hello where one is named.
TLSHandshakeFunc uTLSHandshakeFunc(std::shared_ptr<stdtls::Config> config, int version,
                                   std::string clientFingerprint) {
    return [config, version, clientFingerprint](runtime::ContextPtr ctx, net::ConnPtr conn,
                                                SessionIDGenerator generator) -> Task<Error> {
        tls::Config u = tls::UConfig(*config);
        if (generator) u.SessionIDGenerator = generator;
        tls::TLSConnPtr c;
        if (version == 1) {
            u.MaxVersion = stdtls::VersionTLS12;
            c = tls::Client(std::move(conn), std::move(u));
        } else {
            auto [id, found] = tls::GetFingerprint(clientFingerprint);
            if (!found) {
                c = tls::Client(std::move(conn), std::move(u));
            } else {
                const bool websocket = u.NextProtos == std::vector<std::string>{"http/1.1"};
                c = tls::UClient(std::move(conn), std::move(u), id);
                if (websocket) {
                    if (Error err = tls::BuildWebsocketHandshakeState(*c)) co_return err;
                }
                if (version == 2) {
                    if (Error err = tls::BuildRemovedX25519MLKEM768HandshakeState(*c)) co_return err;
                }
            }
        }
        Error err = co_await c->Handshake(std::move(ctx));
        co_return err;
    };
}

}  // namespace

Result<Config> NewConfig(std::string password, int version) {
    if (version == 0) version = 2;
    if (Error err = checkVersion(version)) return err;
    return Config{std::move(password), version};
}

Error generateSessionID(const std::string& password, ByteView hello, std::span<uint8_t> sessionId) {
    if (hello.size() < 71 || sessionId.size() < kSessionIdLen)
        return errors::New("shadow-tls: unexpected ClientHello length");
    crypto::RandomBytes(sessionId.first(28));
    std::memset(sessionId.data() + 28, 0, 4);
    Hmac h = NewHmac(password);
    h.Write(hello.first(39));
    h.Write(sessionId.first(kSessionIdLen));
    h.Write(hello.subspan(71));
    auto sum = h.Sum();
    std::memcpy(sessionId.data() + 28, sum.data(), 4);
    return Error();
}

Result<Client> NewClient(int version, std::string password, TLSHandshakeFunc handshake) {
    if (Error err = checkVersion(version)) return err;
    Client c;
    c.version_ = version;
    c.password_ = std::move(password);
    c.tlsHandshake_ = std::move(handshake);
    return c;
}

Task<Result<net::ConnPtr>> Client::DialContextConn(runtime::ContextPtr ctx, net::ConnPtr conn) const {
    if (!conn || !tlsHandshake_) co_return errors::New("shadow-tls: connection and TLS handshake are required");
    switch (version_) {
        case 1: {
            Error err = co_await tlsHandshake_(std::move(ctx), conn, nullptr);
            if (err) co_return err;
            log::Debugln("[ShadowTLS] client handshake finished");
            co_return conn;
        }
        case 2: {
            auto hashConn = std::make_shared<hashReadConn>(conn, NewHmac(password_));
            Error err = co_await tlsHandshake_(std::move(ctx), hashConn, nullptr);
            if (err) co_return err;
            log::Debugln("[ShadowTLS] client handshake finished");
            co_return net::ConnPtr(std::make_shared<shadowConn>(conn, hashConn->tag()));
        }
        default: {
            auto wrapper = std::make_shared<streamWrapper>(conn, password_);
            const std::string password = password_;
            SessionIDGenerator gen = [password](ByteView hello, std::span<uint8_t> sid) {
                return generateSessionID(password, hello, sid);
            };
            Error err = co_await tlsHandshake_(std::move(ctx), wrapper, std::move(gen));
            if (err) co_return err;
            log::Debugln("[ShadowTLS] handshake success");
            if (!wrapper->authorized()) co_return errors::New("shadow-tls: traffic hijacked");
            const Bytes& random = wrapper->serverRandom();
            log::Debugln("[ShadowTLS] authorized, server random extracted: %s", utils::EncodeHex(random));
            Hmac add = NewHmac(password_), verify = NewHmac(password_);
            hmacReset(add, random, 'C');
            hmacReset(verify, random, 'S');
            co_return net::ConnPtr(
                std::make_shared<verifiedConn>(conn, std::move(add), std::move(verify), wrapper->takeReadHMAC()));
        }
    }
}

Task<Result<net::ConnPtr>> NewShadowTLS(runtime::ContextPtr ctx, net::ConnPtr conn, const ShadowTLSOption* option) {
    if (!option) co_return errors::New("shadow-tls: nil client option");
    if (Error err = checkVersion(option->Version)) co_return err;
    auto std = std::make_shared<stdtls::Config>();
    std->NextProtos = option->ALPN;
    std->MinVersion = stdtls::VersionTLS12;
    std->InsecureSkipVerify = option->SkipCertVerify;
    std->ServerName = option->Host;
    if (option->Version == 1) std->MaxVersion = stdtls::VersionTLS12;
    Result<std::shared_ptr<stdtls::Config>> full = ca::GetTLSConfig(ca::Option{.TLSConfig = std,
                                                                               .Fingerprint = option->Fingerprint,
                                                                               .NameCertVerify = option->NameCertVerify,
                                                                               .ZeroTrust = false,
                                                                               .Certificate = option->Certificate,
                                                                               .PrivateKey = option->PrivateKey});
    if (!full) co_return full.Err();
    Result<Client> client =
        NewClient(option->Version, option->Password, uTLSHandshakeFunc(*full, option->Version, option->ClientFingerprint));
    if (!client) co_return client.Err();
    auto r = co_await client->DialContextConn(std::move(ctx), std::move(conn));
    co_return r;
}

}  // namespace core::shadowtls
