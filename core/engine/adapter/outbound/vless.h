#pragma once

// The VLESS outbound: a connection to the server through the stream transports it shares with
// VMess, then the VLESS request. UDP goes as XUDP (the default), in the per-datagram address form,
// or as length-prefixed datagrams to one destination.

#include <map>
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
namespace core::xhttp {
class Client;
}

namespace core::adapter::outbound {

struct XHTTPReuseSettings {
    std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
    int HKeepAlivePeriod = 0;  // seconds; 0: the transport's default, below 0: none
};
// clang-format off
ZV_RECORD(XHTTPReuseSettings,
          ZV_FIELD(MaxConcurrency, "proxy:max-concurrency,omitempty")
          ZV_FIELD(MaxConnections, "proxy:max-connections,omitempty")
          ZV_FIELD(CMaxReuseTimes, "proxy:c-max-reuse-times,omitempty")
          ZV_FIELD(HMaxRequestTimes, "proxy:h-max-request-times,omitempty")
          ZV_FIELD(HMaxReusableSecs, "proxy:h-max-reusable-secs,omitempty")
          ZV_FIELD(HKeepAlivePeriod, "proxy:h-keep-alive-period,omitempty"))
// clang-format on

// The download direction's own endpoint; every absent key takes the main one's value.
struct XHTTPDownloadSettings {
    std::optional<std::string> Path, Host;
    std::optional<std::map<std::string, std::string>> Headers;
    std::optional<XHTTPReuseSettings> ReuseSettings;
    std::optional<std::string> Server;
    std::optional<int> Port;
    std::optional<bool> TLS;
    std::optional<std::vector<std::string>> ALPN;
    std::optional<core::outbound::ECHOptions> ECHOpts;
    std::optional<core::outbound::ShadowTLSOptions> ShadowTLSOpts;
    std::optional<core::outbound::RestlsOptions> RestlsOpts;
    std::optional<core::outbound::JLSOptions> JLSOpts;
    std::optional<core::outbound::RealityOptions> RealityOpts;
    std::optional<bool> SkipCertVerify;
    std::optional<std::string> NameCertVerify, Fingerprint, Certificate, PrivateKey, ServerName,
        ClientFingerprint;
};
// clang-format off
ZV_RECORD(XHTTPDownloadSettings,
          ZV_FIELD(Path, "proxy:path,omitempty")
          ZV_FIELD(Host, "proxy:host,omitempty")
          ZV_FIELD(Headers, "proxy:headers,omitempty")
          ZV_FIELD(ReuseSettings, "proxy:reuse-settings,omitempty")
          ZV_FIELD(Server, "proxy:server,omitempty")
          ZV_FIELD(Port, "proxy:port,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(ShadowTLSOpts, "proxy:shadow-tls-opts,omitempty")
          ZV_FIELD(RestlsOpts, "proxy:restls-opts,omitempty")
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty")
          ZV_FIELD(RealityOpts, "proxy:reality-opts,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ServerName, "proxy:servername,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty"))
// clang-format on

struct XHTTPOptions {
    std::string Path, Host, Mode;
    std::map<std::string, std::string> Headers;
    bool NoGRPCHeader = false;
    std::string XPaddingBytes;
    bool XPaddingObfsMode = false;
    std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod,
        SessionPlacement, SessionKey, SessionTable, SessionLength, SeqPlacement, SeqKey, UplinkDataPlacement,
        UplinkDataKey, UplinkChunkSize, ScMaxEachPostBytes, ScMinPostsIntervalMs;
    std::optional<XHTTPReuseSettings> ReuseSettings;
    std::optional<XHTTPDownloadSettings> DownloadSettings;
};
// clang-format off
ZV_RECORD(XHTTPOptions,
          ZV_FIELD(Path, "proxy:path,omitempty")
          ZV_FIELD(Host, "proxy:host,omitempty")
          ZV_FIELD(Mode, "proxy:mode,omitempty")
          ZV_FIELD(Headers, "proxy:headers,omitempty")
          ZV_FIELD(NoGRPCHeader, "proxy:no-grpc-header,omitempty")
          ZV_FIELD(XPaddingBytes, "proxy:x-padding-bytes,omitempty")
          ZV_FIELD(XPaddingObfsMode, "proxy:x-padding-obfs-mode,omitempty")
          ZV_FIELD(XPaddingKey, "proxy:x-padding-key,omitempty")
          ZV_FIELD(XPaddingHeader, "proxy:x-padding-header,omitempty")
          ZV_FIELD(XPaddingPlacement, "proxy:x-padding-placement,omitempty")
          ZV_FIELD(XPaddingMethod, "proxy:x-padding-method,omitempty")
          ZV_FIELD(UplinkHTTPMethod, "proxy:uplink-http-method,omitempty")
          ZV_FIELD(SessionPlacement, "proxy:session-placement,omitempty")
          ZV_FIELD(SessionKey, "proxy:session-key,omitempty")
          ZV_FIELD(SessionTable, "proxy:session-table,omitempty")
          ZV_FIELD(SessionLength, "proxy:session-length,omitempty")
          ZV_FIELD(SeqPlacement, "proxy:seq-placement,omitempty")
          ZV_FIELD(SeqKey, "proxy:seq-key,omitempty")
          ZV_FIELD(UplinkDataPlacement, "proxy:uplink-data-placement,omitempty")
          ZV_FIELD(UplinkDataKey, "proxy:uplink-data-key,omitempty")
          ZV_FIELD(UplinkChunkSize, "proxy:uplink-chunk-size,omitempty")
          ZV_FIELD(ScMaxEachPostBytes, "proxy:sc-max-each-post-bytes,omitempty")
          ZV_FIELD(ScMinPostsIntervalMs, "proxy:sc-min-posts-interval-ms,omitempty")
          ZV_FIELD(ReuseSettings, "proxy:reuse-settings,omitempty")
          ZV_FIELD(DownloadSettings, "proxy:download-settings,omitempty"))
// clang-format on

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
    XHTTPOptions XHTTPOpts;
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
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty")
          ZV_FIELD(XHTTPOpts, "proxy:xhttp-opts,omitempty"))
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
    // Closes the gRPC and XHTTP clients when there are.
    Error Close() override;
    // With `network: xhttp`: makes the XHTTP client; its set-up errors.
    Error StartXHTTP();

  private:
    Task<Result<net::ConnPtr>> dial(ContextPtr ctx, MetadataPtr metadata);

    VlessOption option_;
    vless::Client client_;
    V2rayStream stream_;
    std::shared_ptr<encryption::ClientInstance> encryption_;  // null without the encryption layer
    std::shared_ptr<xhttp::Client> xhttpClient_;              // set by StartXHTTP with `network: xhttp`
};

// The request's destination for metadata (Mux when UDP goes as XUDP).
vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool xudp);

// Fails with "unsupported xtls flow type: %s", the stream transports' errors, or, for the Vision
// flow or a transport this build lacks, an error saying it is not available.
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace core::adapter::outbound
