#pragma once

// The Restls client layer: its configuration with the core's trust store and synchronised clock,
// certificate pinning or a verification name other than the server name, and the client handshake
// over a stream with a browser hello (Chrome's unless one is named). The protocol's handshake
// itself sits behind HandshakeFunc; this build has none, so a dial fails with ErrUnavailable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/hello_layout.h"

namespace core::restls {

using runtime::Task;

// "restls: the Restls protocol is not available in this build".
extern const Error ErrUnavailable;

struct Config {
    std::string ServerName;
    std::string Password;
    std::string VersionHint;  // "tls12" or "tls13"
    std::string Script;       // empty: the protocol's default
    std::optional<tls::ClientHelloID> ClientHelloID;
    std::vector<std::string> NextProtos;
    bool ForceTLS12 = false;
    bool InsecureSkipVerify = false;
    stdtls::CertPoolPtr RootCAs;
    stdtls::ClockFunc Time;
    // Run after the handshake with the peer's certificates and the handshake's server name; its
    // error fails the handshake.
    std::function<Error(const std::vector<stdtls::Bytes>& certs, const std::string& serverName)> VerifyConnection;
};
using ConfigPtr = std::shared_ptr<const Config>;

// The version hint lower-cased must be "tls12" or "tls13" ("invalid version hint: should be either
// tls12 or tls13"); a fingerprint name that names no browser leaves the identity to Chrome.
Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                               std::string script, const std::string& clientFingerprint);
// Pins the server's certificate (the pin errors of the certificate store); checked for name, or the
// handshake's server name when it is empty. The configuration is unchanged on failure.
Error SetFingerprint(Config& config, const std::string& fingerprint, const std::string& name);
// Checks the server's chain for name against the configuration's roots instead of the server name.
void SetNameCertVerify(Config& config, const std::string& name);

// Runs the protocol's client handshake over conn with a configuration of the connection's own.
using HandshakeFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx, net::ConnPtr conn,
                                                                std::shared_ptr<const Config> config)>;
// Replaces the handshake (null restores the build's); for tests.
void SetHandshakeForTesting(HandshakeFunc handshake);

// The client connection: the protocol's connection over the transport one.
class Restls final : public net::Conn {
  public:
    Restls(net::ConnPtr client, net::ConnPtr transport) : client_(std::move(client)), transport_(std::move(transport)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override { return client_->Close(); }
    Error CloseWrite() override { return client_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return client_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return client_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return client_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return client_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return client_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return transport_; }

  private:
    net::ConnPtr client_, transport_;
};

// The client handshake over conn, on a copy of config (none: the defaults) whose identity is
// Chrome's when it names none. On failure conn is the caller's to close.
Task<Result<net::ConnPtr>> NewRestls(runtime::ContextPtr ctx, net::ConnPtr conn, ConfigPtr config);

}  // namespace core::restls
