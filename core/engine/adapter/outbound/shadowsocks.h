#pragma once

// The Shadowsocks outbound: streams and datagrams through a Shadowsocks server, UDP natively or over
// a stream (versions 1 and 2), optionally behind simple-obfs or a WebSocket plugin (v2ray-plugin,
// gost-plugin). The plugin option records are shared with the Snell outbound; the plugins whose
// transports this build lacks are decoded and refused.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "core/engine/transport/gost/websocket.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/jls/jls.h"
#include "core/engine/transport/shadowtls/shadowtls.h"
#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"

namespace core::ssmethod {
class Method;
}

namespace core::adapter::outbound {

// "plugin not available yet": the plugin's transport is not part of this build.
extern const Error ErrPluginUnavailable;

// The host the disguises name when the options give none.
inline constexpr const char* kDefaultObfsHost = "www.microsoft.com";

struct simpleObfsOption {
    std::string Mode;
    std::string Host;
};
ZV_RECORD(simpleObfsOption, ZV_FIELD(Mode, "obfs:mode,omitempty") ZV_FIELD(Host, "obfs:host,omitempty"))

// The GOST WebSocket plugin's options; the v2ray-plugin's add the HTTP-upgrade switches.
struct gostObfsOption {
    std::string Mode;
    std::string Host;
    std::string Path;
    bool TLS = false;
    yaml::Value ECHOpts;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::map<std::string, std::string> Headers;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    bool Mux = true;
};
// clang-format off
ZV_RECORD(gostObfsOption,
          ZV_FIELD(Mode, "obfs:mode")
          ZV_FIELD(Host, "obfs:host,omitempty")
          ZV_FIELD(Path, "obfs:path,omitempty")
          ZV_FIELD(TLS, "obfs:tls,omitempty")
          ZV_FIELD(ECHOpts, "obfs:ech-opts,omitempty")
          ZV_FIELD(Fingerprint, "obfs:fingerprint,omitempty")
          ZV_FIELD(Certificate, "obfs:certificate,omitempty")
          ZV_FIELD(PrivateKey, "obfs:private-key,omitempty")
          ZV_FIELD(Headers, "obfs:headers,omitempty")
          ZV_FIELD(SkipCertVerify, "obfs:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "obfs:name-cert-verify,omitempty")
          ZV_FIELD(Mux, "obfs:mux,omitempty"))
// clang-format on

struct v2rayObfsOption : gostObfsOption {
    bool V2rayHttpUpgrade = false;
    bool V2rayHttpUpgradeFastOpen = false;
};
// clang-format off
ZV_RECORD(v2rayObfsOption,
          ZV_EMBED(gostObfsOption)
          ZV_FIELD(V2rayHttpUpgrade, "obfs:v2ray-http-upgrade,omitempty")
          ZV_FIELD(V2rayHttpUpgradeFastOpen, "obfs:v2ray-http-upgrade-fast-open,omitempty"))
// clang-format on

struct shadowTLSOption {
    std::string Password;
    std::string Host;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    int Version = 2;
    std::optional<std::vector<std::string>> ALPN;
};
// clang-format off
ZV_RECORD(shadowTLSOption,
          ZV_FIELD(Password, "obfs:password,omitempty")
          ZV_FIELD(Host, "obfs:host")
          ZV_FIELD(Fingerprint, "obfs:fingerprint,omitempty")
          ZV_FIELD(Certificate, "obfs:certificate,omitempty")
          ZV_FIELD(PrivateKey, "obfs:private-key,omitempty")
          ZV_FIELD(SkipCertVerify, "obfs:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "obfs:name-cert-verify,omitempty")
          ZV_FIELD(Version, "obfs:version,omitempty")
          ZV_FIELD(ALPN, "obfs:alpn,omitempty"))
// clang-format on

// The ShadowTLS client's settings from the plugin's options and the mapping's browser fingerprint;
// the ALPN list "h2", "http/1.1" when `alpn` is absent.
shadowtls::ShadowTLSOption shadowTLSClientOption(const shadowTLSOption& o, const std::string& clientFingerprint);

struct restlsOption {
    std::string Password;
    std::string Host;
    std::string VersionHint;
    std::string RestlsScript;
    std::string Fingerprint;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    bool ForceTLS12 = false;
};
// clang-format off
ZV_RECORD(restlsOption,
          ZV_FIELD(Password, "obfs:password")
          ZV_FIELD(Host, "obfs:host")
          ZV_FIELD(VersionHint, "obfs:version-hint")
          ZV_FIELD(RestlsScript, "obfs:restls-script,omitempty")
          ZV_FIELD(Fingerprint, "obfs:fingerprint,omitempty")
          ZV_FIELD(SkipCertVerify, "obfs:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "obfs:name-cert-verify,omitempty")
          ZV_FIELD(ForceTLS12, "obfs:force-tls12,omitempty"))
// clang-format on

// The Restls client's configuration from the plugin's options and the mapping's browser
// fingerprint: verification skipped, pinned or checked for another name as they ask.
Result<restls::Config> restlsClientConfig(const restlsOption& o, const std::string& clientFingerprint);

struct jlsOption {
    std::string Host;
    std::string Username;
    std::string Password;
    std::optional<std::vector<std::string>> ALPN;  // absent: the default list; empty: no ALPN
};
// clang-format off
ZV_RECORD(jlsOption,
          ZV_FIELD(Host, "obfs:host")
          ZV_FIELD(Username, "obfs:username")
          ZV_FIELD(Password, "obfs:password")
          ZV_FIELD(ALPN, "obfs:alpn,omitempty"))
// clang-format on

// The JLS client's configuration from the plugin's options and the mapping's browser fingerprint.
Result<jls::ClientConfig> jlsClientConfig(const jlsOption& o, const std::string& clientFingerprint);

struct kcpTunOption {
    std::string Key, Crypt, Mode;
    int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
        DataShard = 0, ParityShard = 0, DSCP = 0, NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0,
        SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
    bool NoComp = false, AckNodelay = false;
};
// clang-format off
ZV_RECORD(kcpTunOption,
          ZV_FIELD(Key, "obfs:key,omitempty")
          ZV_FIELD(Crypt, "obfs:crypt,omitempty")
          ZV_FIELD(Mode, "obfs:mode,omitempty")
          ZV_FIELD(Conn, "obfs:conn,omitempty")
          ZV_FIELD(AutoExpire, "obfs:autoexpire,omitempty")
          ZV_FIELD(ScavengeTTL, "obfs:scavengettl,omitempty")
          ZV_FIELD(MTU, "obfs:mtu,omitempty")
          ZV_FIELD(RateLimit, "obfs:ratelimit,omitempty")
          ZV_FIELD(SndWnd, "obfs:sndwnd,omitempty")
          ZV_FIELD(RcvWnd, "obfs:rcvwnd,omitempty")
          ZV_FIELD(DataShard, "obfs:datashard,omitempty")
          ZV_FIELD(ParityShard, "obfs:parityshard,omitempty")
          ZV_FIELD(DSCP, "obfs:dscp,omitempty")
          ZV_FIELD(NoDelay, "obfs:nodelay,omitempty")
          ZV_FIELD(Interval, "obfs:interval,omitempty")
          ZV_FIELD(Resend, "obfs:resend,omitempty")
          ZV_FIELD(NoCongestion, "obfs:nc,omitempty")
          ZV_FIELD(SockBuf, "obfs:sockbuf,omitempty")
          ZV_FIELD(SmuxVer, "obfs:smuxver,omitempty")
          ZV_FIELD(SmuxBuf, "obfs:smuxbuf,omitempty")
          ZV_FIELD(FrameSize, "obfs:framesize,omitempty")
          ZV_FIELD(StreamBuf, "obfs:streambuf,omitempty")
          ZV_FIELD(KeepAlive, "obfs:keepalive,omitempty")
          ZV_FIELD(NoComp, "obfs:nocomp,omitempty")
          ZV_FIELD(AckNodelay, "obfs:acknodelay,omitempty"))
// clang-format on

// The decoder of plugin options: tag "obfs", weak typing, keys matched without "_" folding.
const structure::Decoder& obfsDecoder();

struct ShadowSocksOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Password;
    std::string Cipher;
    bool UDP = false;
    std::string Plugin;
    yaml::Value PluginOpts;
    bool UDPOverTCP = false;
    int UDPOverTCPVersion = 0;
    std::string ClientFingerprint;
};
// clang-format off
ZV_RECORD(ShadowSocksOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Password, "proxy:password")
          ZV_FIELD(Cipher, "proxy:cipher")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(Plugin, "proxy:plugin,omitempty")
          ZV_FIELD(PluginOpts, "proxy:plugin-opts,omitempty")
          ZV_FIELD(UDPOverTCP, "proxy:udp-over-tcp,omitempty")
          ZV_FIELD(UDPOverTCPVersion, "proxy:udp-over-tcp-version,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty"))
// clang-format on

// The simple-obfs settings the adapter keeps.
struct simpleObfsSettings {
    std::string Mode;
    std::string Host;
};

// The WebSocket plugin's settings (mode "websocket"): one of the two is set.
struct websocketPluginSettings {
    std::optional<v2rayobfs::Option> V2ray;
    std::optional<gost::Option> Gost;
};

class ShadowSocks final : public Base {
  public:
    ShadowSocks(Base base, std::shared_ptr<const ssmethod::Method> method, ShadowSocksOption option,
                std::string obfsMode, simpleObfsSettings obfsOption, websocketPluginSettings websocket = {},
                kcptun::ClientPtr kcptunClient = nullptr,
                std::optional<shadowtls::ShadowTLSOption> shadowTLSOption = std::nullopt,
                restls::ConfigPtr restlsConfig = nullptr,
                std::optional<jls::ClientConfig> jlsConfig = std::nullopt);
    ~ShadowSocks() override;
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    // The plugin and Shadowsocks layers over a connection to the server; conn is the caller's to
    // close on failure.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUOT() const override { return option_.UDPOverTCP; }
    constant::ProxyInfo ProxyInfo() const override;
    const ShadowSocksOption& Option() const { return option_; }
    const std::string& ObfsMode() const { return obfsMode_; }

  private:
    std::shared_ptr<const ssmethod::Method> method_;
    ShadowSocksOption option_;
    std::string obfsMode_;  // "tls", "http", "websocket", "shadow-tls", "restls", "jls" or empty
    simpleObfsSettings obfsOption_;
    websocketPluginSettings websocket_;
    kcptun::ClientPtr kcptunClient_;  // the `kcptun` plugin's sessions; streams ride on them
    std::optional<shadowtls::ShadowTLSOption> shadowTLSOption_;
    restls::ConfigPtr restlsConfig_;
    std::optional<jls::ClientConfig> jlsConfig_;
};

// Fails with the messages "ss %s cipher: %s initialize error: %w", "ss %s initialize <plugin> error:
// %w", "ss %s obfs mode error: %s" and "ss %s unknown udp over tcp protocol version: %d".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace core::adapter::outbound
