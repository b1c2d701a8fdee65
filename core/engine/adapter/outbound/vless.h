#pragma once

// The VLESS outbound: a connection to the server through the stream transports it shares with
// VMess, then the VLESS request. UDP goes as XUDP (the default), in the per-datagram address form,
// or as length-prefixed datagrams to one destination.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/transport/vless/vless.h"

namespace core::encryption {
class ClientInstance;
}

namespace core::adapter::outbound {

struct VlessOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UUID;
    std::string Flow;
    bool TLS = false;
    std::optional<std::vector<std::string>> ALPN;
    bool UDP = false;
    bool PacketAddr = false;
    bool XUDP = false;
    std::string PacketEncoding;
    std::string Encryption;
    std::string Network;
    core::outbound::ECHOptions ECHOpts;
    core::outbound::RealityOptions RealityOpts;
    VmessHTTPOptions HTTPOpts;
    VmessH2Options HTTP2Opts;
    GrpcOptions GrpcOpts;
    WSOptions WSOpts;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ServerName;
    std::string ClientFingerprint;
    core::outbound::ShadowTLSOptions ShadowTLSOpts;
    core::outbound::RestlsOptions RestlsOpts;
    core::outbound::JLSOptions JLSOpts;
};
// clang-format off
ZV_RECORD(VlessOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UUID, "proxy:uuid")
          ZV_FIELD(Flow, "proxy:flow,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(PacketAddr, "proxy:packet-addr,omitempty")
          ZV_FIELD(XUDP, "proxy:xudp,omitempty")
          ZV_FIELD(PacketEncoding, "proxy:packet-encoding,omitempty")
          ZV_FIELD(Encryption, "proxy:encryption,omitempty")
          ZV_FIELD(Network, "proxy:network,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(RealityOpts, "proxy:reality-opts,omitempty")
          ZV_FIELD(HTTPOpts, "proxy:http-opts,omitempty")
          ZV_FIELD(HTTP2Opts, "proxy:h2-opts,omitempty")
          ZV_FIELD(GrpcOpts, "proxy:grpc-opts,omitempty")
          ZV_FIELD(WSOpts, "proxy:ws-opts,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ServerName, "proxy:servername,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty")
          ZV_FIELD(ShadowTLSOpts, "proxy:shadow-tls-opts,omitempty")
          ZV_FIELD(RestlsOpts, "proxy:restls-opts,omitempty")
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty"))
// clang-format on

class Vless final : public Base {
  public:
    Vless(Base base, VlessOption option, vless::Client client, V2rayStream stream,
          std::shared_ptr<encryption::ClientInstance> encryption = nullptr);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // The transport layers, then the VLESS request, over a connection to the server; conn is the
    // caller's to close on failure.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    const VlessOption& Option() const { return option_; }
    const vless::Client& Client() const { return client_; }
    // Closes the gRPC client when there is one.
    Error Close() override;

  private:
    Task<Result<net::ConnPtr>> dial(ContextPtr ctx, MetadataPtr metadata);

    VlessOption option_;
    vless::Client client_;
    V2rayStream stream_;
    std::shared_ptr<encryption::ClientInstance> encryption_;  // null without the encryption layer
};

// The request's destination for metadata (Mux when UDP goes as XUDP).
vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool xudp);

// Fails with "unsupported xtls flow type: %s", the stream transports' errors, or, for the Vision
// flow or a transport this build lacks, an error saying it is not available.
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace core::adapter::outbound
