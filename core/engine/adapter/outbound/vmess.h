#pragma once

// The VMess outbound: a connection to the server over plain TCP, a WebSocket, an mKCP session
// over UDP or one over HTTP polling (Mekya), secured by the stream security wrapper when `tls` is set, then
// the VMess request. UDP goes as VMess datagrams to one destination, in the per-datagram address form, or as
// XUDP. TLSMirror is one more security mode; its enrolment connections go through the adapter itself.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/vmess.h"

namespace core::mekya {
class Client;
}
namespace core::stdtls {
struct Config;
}

namespace core::adapter::outbound {

struct VmessHTTPOptions {
    std::string Method;
    std::vector<std::string> Path;
    std::map<std::string, std::vector<std::string>> Headers;
};
// clang-format off
ZV_RECORD(VmessHTTPOptions,
          ZV_FIELD(Method, "proxy:method,omitempty")
          ZV_FIELD(Path, "proxy:path,omitempty")
          ZV_FIELD(Headers, "proxy:headers,omitempty"))
// clang-format on

struct VmessH2Options {
    std::vector<std::string> Host;
    std::string Path;
};
// clang-format off
ZV_RECORD(VmessH2Options,
          ZV_FIELD(Host, "proxy:host,omitempty")
          ZV_FIELD(Path, "proxy:path,omitempty"))
// clang-format on

// `mkcp-opts`: 0 or "" leaves the transport's default.
struct MKCPOptions {
    uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
    bool Congestion = false;
    uint32_t WriteBuffer = 0, ReadBuffer = 0;
    std::string Seed, Header;
};
// clang-format off
ZV_RECORD(MKCPOptions,
          ZV_FIELD(MTU, "proxy:mtu,omitempty")
          ZV_FIELD(TTI, "proxy:tti,omitempty")
          ZV_FIELD(UplinkCapacity, "proxy:uplink-capacity,omitempty")
          ZV_FIELD(DownlinkCapacity, "proxy:downlink-capacity,omitempty")
          ZV_FIELD(Congestion, "proxy:congestion,omitempty")
          ZV_FIELD(WriteBuffer, "proxy:write-buffer,omitempty")
          ZV_FIELD(ReadBuffer, "proxy:read-buffer,omitempty")
          ZV_FIELD(Seed, "proxy:seed,omitempty")
          ZV_FIELD(Header, "proxy:header,omitempty"))
// clang-format on

// `mekya-opts`: the Mekya transport's settings as they stand (it applies no defaults); an empty
// `url` is "https://" and the server address.
struct MekyaOptions {
    std::string URL;
    int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
        MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
    MKCPOptions KCP;
};
// clang-format off
ZV_RECORD(MekyaOptions,
          ZV_FIELD(URL, "proxy:url,omitempty")
          ZV_FIELD(H2PoolSize, "proxy:h2-pool-size,omitempty")
          ZV_FIELD(MaxWriteDelay, "proxy:max-write-delay,omitempty")
          ZV_FIELD(MaxRequestSize, "proxy:max-request-size,omitempty")
          ZV_FIELD(PollingIntervalInitial, "proxy:polling-interval-initial,omitempty")
          ZV_FIELD(MaxWriteSize, "proxy:max-write-size,omitempty")
          ZV_FIELD(MaxWriteDurationMs, "proxy:max-write-duration-ms,omitempty")
          ZV_FIELD(MaxSimultaneousWriteConnection, "proxy:max-simultaneous-write-connection,omitempty")
          ZV_FIELD(PacketWritingBuffer, "proxy:packet-writing-buffer,omitempty")
          ZV_FIELD(KCP, "proxy:kcp,omitempty"))
// clang-format on

// The stream transport keys that VMess and VLESS share, copied out of either option record.
struct V2rayStreamKeys {
    std::string Server;
    int Port = 0;
    std::string Network;
    bool TLS = false;
    std::optional<std::vector<std::string>> ALPN;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ServerName;
    std::string ClientFingerprint;
    core::outbound::ECHOptions ECHOpts;
    core::outbound::RealityOptions RealityOpts;
    WSOptions WSOpts;
    core::outbound::ShadowTLSOptions ShadowTLSOpts;
    core::outbound::RestlsOptions RestlsOpts;
    core::outbound::JLSOptions JLSOpts;
    core::outbound::TLSMirrorOptions TLSMirrorOpts;
    VmessHTTPOptions HTTPOpts;
    VmessH2Options HTTP2Opts;
    GrpcOptions GrpcOpts;
    MKCPOptions MKCPOpts;    // VMess only
    MekyaOptions MekyaOpts;  // VMess only
};

template <class O>
V2rayStreamKeys StreamKeysOf(const O& o) {
    V2rayStreamKeys k{o.Server,
                      o.Port,
                      o.Network,
                      o.TLS,
                      o.ALPN,
                      o.SkipCertVerify,
                      o.NameCertVerify,
                      o.Fingerprint,
                      o.Certificate,
                      o.PrivateKey,
                      o.ServerName,
                      o.ClientFingerprint,
                      o.ECHOpts,
                      o.RealityOpts,
                      o.WSOpts,
                      o.ShadowTLSOpts,
                      o.RestlsOpts,
                      o.JLSOpts,
                      {},
                      o.HTTPOpts,
                      o.HTTP2Opts,
                      o.GrpcOpts,
                      {},
                      {}};
    if constexpr (requires { o.TLSMirrorOpts; }) k.TLSMirrorOpts = o.TLSMirrorOpts;
    if constexpr (requires { o.MKCPOpts; }) k.MKCPOpts = o.MKCPOpts;
    if constexpr (requires { o.MekyaOpts; }) k.MekyaOpts = o.MekyaOpts;
    return k;
}

// The layers under a VMess or VLESS request: a WebSocket (with its own TLS), the HTTP/1.1
// camouflage or HTTP/2 over the stream security wrapper, a gRPC stream (its own TLS inside), or the
// stream security wrapper alone over the TCP connection when `tls` is set.
class V2rayStream {
  public:
    // The placeholder host of HTTP/2 requests when `h2-opts` names none.
    static constexpr const char* kH2DefaultHost = "www.example.com";

    // kind names the protocol in the refusal of a transport this build lacks. Fails with the block
    // parsers' messages, "security modes are mutually exclusive: ...", "%s requires TLS", or an error
    // wrapping ErrTransportUnavailable.
    static Result<V2rayStream> New(V2rayStreamKeys keys, std::string_view kind);
    // The layered stream over conn; conn is the caller's to close on failure.
    Task<Result<net::ConnPtr>> Layer(ContextPtr ctx, net::ConnPtr conn) const;
    const vmess::TLSConfig& TLSSettings() const { return tlsConfig_; }
    // With `grpc`: makes the gRPC client that dials the server through dialer.
    void StartGrpc(constant::DialerPtr dialer);
    // With `mekya`: makes the Mekya client, whose connections go through dialer and the TLS step.
    void StartMekya(constant::DialerPtr dialer);
    // The first connection of one dial: a stream of the gRPC client, a Mekya session, or TCP to
    // the server.
    Task<Result<net::ConnPtr>> Dial(ContextPtr ctx, const constant::DialerPtr& dialer) const;
    // Closes the gRPC and Mekya clients when there are.
    Error Close() const;
    // The security layer alone over conn (unchanged without `tls`); h2 offers only "h2" in ALPN.
    Task<Result<net::ConnPtr>> Secure(ContextPtr ctx, net::ConnPtr conn, bool h2) const;
    const V2rayStreamKeys& Keys() const { return keys_; }
    // The adapter the TLSMirror enrolment dialer goes through.
    void BindSelf(const std::shared_ptr<ProxyAdapter>& adapter) {
        if (mirrorSelf_) *mirrorSelf_ = adapter;
    }

  private:
    Task<Result<net::ConnPtr>> tlsStep(ContextPtr ctx, net::ConnPtr conn, bool h2) const;

    std::shared_ptr<gun::Client> gunClient_;      // null unless "grpc"
    std::shared_ptr<mekya::Client> mekyaClient_;  // null unless "mekya"
    V2rayStreamKeys keys_;
    vmess::TLSConfig tlsConfig_;
    std::shared_ptr<const stdtls::Config> wsTLSConfig_;  // the WebSocket's own TLS; null unless ws with tls
    bool randomWsHost_ = false;  // VLESS: a WebSocket without TLS or Host header looks like a browser's
    std::shared_ptr<std::weak_ptr<ProxyAdapter>> mirrorSelf_;  // shared by every copy of the dialer
};

struct VmessOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UUID;
    int AlterID = 0;
    std::string Cipher;
    bool UDP = false;
    std::string Network;
    bool TLS = false;
    std::optional<std::vector<std::string>> ALPN;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ServerName;
    core::outbound::ECHOptions ECHOpts;
    core::outbound::RealityOptions RealityOpts;
    VmessHTTPOptions HTTPOpts;
    VmessH2Options HTTP2Opts;
    GrpcOptions GrpcOpts;
    WSOptions WSOpts;
    bool PacketAddr = false;
    bool XUDP = false;
    std::string PacketEncoding;
    bool GlobalPadding = false;
    bool AuthenticatedLength = false;
    std::string ClientFingerprint;
    core::outbound::ShadowTLSOptions ShadowTLSOpts;
    core::outbound::RestlsOptions RestlsOpts;
    core::outbound::JLSOptions JLSOpts;
    core::outbound::TLSMirrorOptions TLSMirrorOpts;
    MKCPOptions MKCPOpts;
    MekyaOptions MekyaOpts;
};
// clang-format off
ZV_RECORD(VmessOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UUID, "proxy:uuid")
          ZV_FIELD(AlterID, "proxy:alterId")
          ZV_FIELD(Cipher, "proxy:cipher")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(Network, "proxy:network,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ServerName, "proxy:servername,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(RealityOpts, "proxy:reality-opts,omitempty")
          ZV_FIELD(HTTPOpts, "proxy:http-opts,omitempty")
          ZV_FIELD(HTTP2Opts, "proxy:h2-opts,omitempty")
          ZV_FIELD(GrpcOpts, "proxy:grpc-opts,omitempty")
          ZV_FIELD(WSOpts, "proxy:ws-opts,omitempty")
          ZV_FIELD(PacketAddr, "proxy:packet-addr,omitempty")
          ZV_FIELD(XUDP, "proxy:xudp,omitempty")
          ZV_FIELD(PacketEncoding, "proxy:packet-encoding,omitempty")
          ZV_FIELD(GlobalPadding, "proxy:global-padding,omitempty")
          ZV_FIELD(AuthenticatedLength, "proxy:authenticated-length,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty")
          ZV_FIELD(ShadowTLSOpts, "proxy:shadow-tls-opts,omitempty")
          ZV_FIELD(RestlsOpts, "proxy:restls-opts,omitempty")
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty")
          ZV_FIELD(TLSMirrorOpts, "proxy:tlsmirror-opts,omitempty")
          ZV_FIELD(MKCPOpts, "proxy:mkcp-opts,omitempty")
          ZV_FIELD(MekyaOpts, "proxy:mekya-opts,omitempty"))
// clang-format on

class Vmess final : public Base {
  public:
    Vmess(Base base, VmessOption option, vmess::ClientPtr client, V2rayStream stream);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // The transport layers, then the VMess request, over a connection to the server; conn is the
    // caller's to close on failure. A UDP request gives a stream whose packet form is PacketConn.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    const VmessOption& Option() const { return option_; }
    const vmess::TLSConfig& TLSSettings() const { return stream_.TLSSettings(); }
    // Closes the gRPC client when there is one.
    Error Close() override;

  private:
    friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
    Task<Result<net::PacketConnPtr>> packetStep(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);

    VmessOption option_;
    vmess::ClientPtr client_;
    V2rayStream stream_;
};

// Fails with the library's "vmess: unsupported security type: <cipher>", the block parsers'
// messages, "security modes are mutually exclusive: ...", "%s requires TLS", or, for a transport
// this build lacks, an error wrapping ErrTransportUnavailable.
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace core::adapter::outbound
