#pragma once

// The local proxies of the listeners section (HTTP, SOCKS, mixed, redirect, TProxy) and its fixed
// tunnels: each a named inbound over the servers of listener/{http,socks,mixed,redir,tproxy,tunnel},
// one server per listen address, every connection tagged with the inbound's name, rules and proxy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"

namespace core::listenerinbound {

// The keys the HTTP, SOCKS and mixed inbounds share.
struct AuthServerOption : BaseOption {
    AuthUsers Users;
    std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
    std::optional<RealityConfig> Reality;
    friend bool operator==(const AuthServerOption&, const AuthServerOption&) = default;
};
// clang-format off
ZV_RECORD(AuthServerOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(Reality, "inbound:reality-config,omitempty"))

struct HTTPOption : AuthServerOption {
    friend bool operator==(const HTTPOption&, const HTTPOption&) = default;
};
ZV_RECORD(HTTPOption, ZV_EMBED(AuthServerOption))

struct SocksOption : AuthServerOption {
    bool UDP = false;  // the parser's default is true
    friend bool operator==(const SocksOption&, const SocksOption&) = default;
};
ZV_RECORD(SocksOption, ZV_EMBED(AuthServerOption) ZV_FIELD(UDP, "inbound:udp,omitempty"))

struct MixedOption : AuthServerOption {
    bool UDP = false;  // the parser's default is true
    friend bool operator==(const MixedOption&, const MixedOption&) = default;
};
ZV_RECORD(MixedOption, ZV_EMBED(AuthServerOption) ZV_FIELD(UDP, "inbound:udp,omitempty"))

struct RedirOption : BaseOption {
    friend bool operator==(const RedirOption&, const RedirOption&) = default;
};
ZV_RECORD(RedirOption, ZV_EMBED(BaseOption))

struct TProxyOption : BaseOption {
    bool UDP = false;  // the parser's default is true
    friend bool operator==(const TProxyOption&, const TProxyOption&) = default;
};
ZV_RECORD(TProxyOption, ZV_EMBED(BaseOption) ZV_FIELD(UDP, "inbound:udp,omitempty"))

struct TunnelOption : BaseOption {
    std::vector<std::string> Network;
    std::string Target;
    friend bool operator==(const TunnelOption&, const TunnelOption&) = default;
};
ZV_RECORD(TunnelOption, ZV_EMBED(BaseOption) ZV_FIELD(Network, "inbound:network") ZV_FIELD(Target, "inbound:target"))
// clang-format on

// One running server as the inbound keeps it.
struct RunningServer {
    std::function<std::string()> address;
    std::function<Error()> close;
};

// A named inbound over a list of TCP servers and a list of UDP servers.
class ServersInbound : public constant::InboundListener {
  public:
    // The bound addresses of the TCP servers; for tunnels "tcp://" and "udp://" entries of both.
    std::string Address() const override;
    // Closes every server; the errors joined, one per line.
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }

  protected:
    Base base_;
    constant::InboundConfigPtr config_;
    std::vector<RunningServer> tcp_, udp_;
    std::string tcpPrefix_, udpPrefix_;
    std::string tcpCloseWord_ = "tcp";
    bool listUdp_ = false;
};

enum class ClassicKind { HTTP, Socks, Mixed, Redir, TProxy };

class Classic final : public ServersInbound {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    template <class Option>
    friend Result<std::shared_ptr<Classic>> newClassic(ClassicKind kind, Option option);
    ClassicKind kind_ = ClassicKind::HTTP;
    bool serveUdp_ = false;
    std::shared_ptr<const BaseOption> base_option_;
    std::shared_ptr<const AuthServerOption> auth_option_;  // null for redirect and TProxy
};

Result<std::shared_ptr<Classic>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<Classic>> NewSocks(SocksOption option);
Result<std::shared_ptr<Classic>> NewMixed(MixedOption option);
Result<std::shared_ptr<Classic>> NewRedir(RedirOption option);
Result<std::shared_ptr<Classic>> NewTProxy(TProxyOption option);

class Tunnel final : public ServersInbound {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option);
    std::shared_ptr<const TunnelOption> option_;
};

Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option);

}  // namespace core::listenerinbound
