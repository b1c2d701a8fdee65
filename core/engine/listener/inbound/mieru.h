#pragma once

// The mieru inbound of the listeners section: its option record, the mieru library's server built
// from it, and the accept loop that hands each request to the mieru request handler.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/transport/mieru/mieru.h"

namespace core::listenerinbound {

struct MieruOption : BaseOption {
    std::string Transport;
    std::map<std::string, std::string> Users;
    std::string TrafficPattern;
    bool UserHintIsMandatory = false;
    friend bool operator==(const MieruOption&, const MieruOption&) = default;
};
// clang-format off
ZV_RECORD(MieruOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Transport, "inbound:transport")
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(TrafficPattern, "inbound:traffic-pattern,omitempty")
          ZV_FIELD(UserHintIsMandatory, "inbound:user-hint-is-mandatory,omitempty"))
// clang-format on

class Mieru final : public constant::InboundListener {
  public:
    std::string Address() const override { return base_.RawAddress(); }
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    const std::shared_ptr<mieru::Server>& Server() const { return server_; }

  private:
    friend Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);
    Base base_;
    std::shared_ptr<MieruOption> option_;
    std::shared_ptr<OptionConfig<MieruOption>> config_;
    std::shared_ptr<mieru::Server> server_;
    std::mutex mu_;  // serialises Listen and Close
};

Error validateMieruOption(const MieruOption& option);
Result<mieru::ServerConfig> buildMieruServerConfig(const MieruOption& option,
                                                   const utils::IntRanges<uint16_t>& ports);

// The base's error, "failed to build mieru server config: %w" or "failed to store mieru server
// config: %w".
Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace core::listenerinbound
