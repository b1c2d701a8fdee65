#pragma once

// The Snell outbound: a connection to the server, optionally behind simple-obfs, the Snell cipher
// of its version, then the request header; UDP goes as datagrams over such a stream (versions 3
// and 4).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/shadowsocks.h"

namespace core::snell {
class Conn;
class Pool;
}  // namespace core::snell

namespace core::adapter::outbound {

struct SnellOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Psk;
    bool UDP = false;
    int Version = 0;
    bool Reuse = false;
    yaml::Value ObfsOpts;
    std::string ClientFingerprint;
};
// clang-format off
ZV_RECORD(SnellOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Psk, "proxy:psk")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(Version, "proxy:version,omitempty")
          ZV_FIELD(Reuse, "proxy:reuse,omitempty")
          ZV_FIELD(ObfsOpts, "proxy:obfs-opts,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty"))
// clang-format on

class Snell final : public Base {
  public:
    Snell(Base base, SnellOption option, simpleObfsOption obfs, int version, bool reuse);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // The disguise, the cipher and the header over a connection to the server; conn is the
    // caller's to close on failure.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    int Version() const { return version_; }
    bool Reuse() const { return reuse_; }
    // The reuse pool; null unless reuse is in force.
    const std::shared_ptr<snell::Pool>& Pool() const { return pool_; }

  private:
    Task<Result<std::shared_ptr<snell::Conn>>> streamConn(ContextPtr ctx, net::ConnPtr conn) const;
    Task<Error> writeHeader(ContextPtr ctx, snell::Conn& conn, const constant::Metadata& metadata) const;

    SnellOption option_;
    std::vector<uint8_t> psk_;
    simpleObfsOption obfs_;
    std::optional<shadowtls::ShadowTLSOption> shadowTLS_;  // mode "shadow-tls"
    restls::ConfigPtr restls_;                              // mode "restls"
    std::optional<jls::ClientConfig> jls_;                  // mode "jls"
    int version_;
    bool reuse_;
    std::shared_ptr<snell::Pool> pool_;
    friend Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);
};

// Fails with "snell %s initialize obfs error: %w", "snell %s obfs mode error: %s", "snell version
// %d not support UDP", "snell version error: %d", "snell %s initialize shadow-tls-plugin error: %w" or
// "snell %s initialize restls-plugin error: %w" or "snell %s initialize jls-plugin error: %w".
Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);

}  // namespace core::adapter::outbound
