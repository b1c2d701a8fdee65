#pragma once

// The mieru outbound: the options checked and turned into the mieru library's client profile; the
// library client started at the first dial with the core's dialer and resolver, and stopped by
// Close.

#include <memory>
#include <mutex>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/mieru/mieru.h"

namespace core::adapter::outbound {

struct MieruOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string PortRange;
    std::string Transport;
    bool UDP = false;
    std::string UserName;
    std::string Password;
    std::string Multiplexing;
    std::string HandshakeMode;
    std::string TrafficPattern;
};
// clang-format off
ZV_RECORD(MieruOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port,omitempty")
          ZV_FIELD(PortRange, "proxy:port-range,omitempty")
          ZV_FIELD(Transport, "proxy:transport")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(UserName, "proxy:username")
          ZV_FIELD(Password, "proxy:password")
          ZV_FIELD(Multiplexing, "proxy:multiplexing,omitempty")
          ZV_FIELD(HandshakeMode, "proxy:handshake-mode,omitempty")
          ZV_FIELD(TrafficPattern, "proxy:traffic-pattern,omitempty"))
// clang-format on

class Mieru final : public Base {
  public:
    Mieru(Base base, MieruOption option, std::shared_ptr<mieru::Client> client);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;
    const std::shared_ptr<mieru::Client>& Client() const { return client_; }

  private:
    Error ensureClientIsRunning();

    MieruOption option_;
    std::shared_ptr<mieru::Client> client_;
    std::mutex mu_;  // serialises starting and stopping the client
};

Error validateMieruOption(const MieruOption& option);
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// "begin-end" read as two decimal numbers from the start of the text.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view portRange);
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& metadata);

// "failed to build mieru client config: %w" or "failed to store mieru client config: %w".
Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace core::adapter::outbound
