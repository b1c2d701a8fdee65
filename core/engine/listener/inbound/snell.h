#pragma once

// The Snell inbound of the listeners section: its option record and the adapter that runs the
// Snell server on the inbound's addresses.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/snell/snell.h"

namespace core::listenerinbound {

// When given, both keys are required.
struct SnellObfsOption {
    std::string Mode;
    std::string Host;
    friend bool operator==(const SnellObfsOption&, const SnellObfsOption&) = default;
};
ZV_RECORD(SnellObfsOption, ZV_FIELD(Mode, "inbound:mode") ZV_FIELD(Host, "inbound:host"))

struct SnellOption : BaseOption {
    std::string Psk;
    int Version = 0;
    bool UDP = false;  // the parser's default is true
    std::optional<SnellObfsOption> ObfsOpts;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    friend bool operator==(const SnellOption&, const SnellOption&) = default;
};
// clang-format off
ZV_RECORD(SnellOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Psk, "inbound:psk")
          ZV_FIELD(Version, "inbound:version,omitempty")
          ZV_FIELD(UDP, "inbound:udp,omitempty")
          ZV_FIELD(ObfsOpts, "inbound:obfs-opts,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty"))
// clang-format on

class Snell final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const snelllistener::SnellServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);
    Base base_;
    std::shared_ptr<SnellOption> option_;
    std::shared_ptr<OptionConfig<SnellOption>> config_;
    snelllistener::SnellServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);

}  // namespace core::listenerinbound
