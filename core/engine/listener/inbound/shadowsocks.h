#pragma once

// The Shadowsocks inbound of the listeners section: its option record and the adapter that runs
// the Shadowsocks server on the inbound's addresses.

#include <memory>
#include <string>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"

namespace core::listenerinbound {

struct ShadowSocksOption : BaseOption {
    std::string Password;
    std::string Cipher;
    bool UDP = false;  // the parser's default is true
    MuxOption MuxOpt;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    KcpTun KcpTunOpt;
    SimpleObfs SimpleObfsOpt;
    friend bool operator==(const ShadowSocksOption&, const ShadowSocksOption&) = default;
};
// clang-format off
ZV_RECORD(ShadowSocksOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Password, "inbound:password")
          ZV_FIELD(Cipher, "inbound:cipher")
          ZV_FIELD(UDP, "inbound:udp,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty")
          ZV_FIELD(KcpTunOpt, "inbound:kcp-tun,omitempty")
          ZV_FIELD(SimpleObfsOpt, "inbound:simple-obfs,omitempty"))
// clang-format on

class ShadowSocks final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const sslistener::ShadowsocksServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);
    Base base_;
    std::shared_ptr<ShadowSocksOption> option_;
    std::shared_ptr<OptionConfig<ShadowSocksOption>> config_;
    sslistener::ShadowsocksServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace core::listenerinbound
