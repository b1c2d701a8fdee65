#pragma once

// The TUIC inbound of the listeners section: its option record and the adapter that runs the TUIC
// server on the inbound's addresses.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/listener/tuic/tuic.h"

namespace core::listenerinbound {

struct TuicOption : BaseOption {
    std::vector<std::string> Token;
    std::map<std::string, std::string> Users;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    // The listener parser's defaults, which a key in the entry replaces.
    std::string CongestionController = "bbr";
    int64_t MaxIdleTime = 15000;
    int64_t AuthenticationTimeout = 1000;
    std::vector<std::string> ALPN{"h3"};
    int64_t MaxUdpRelayPacketSize = 1500;
    int64_t CWND = 0;
    std::string BBRProfile;
    MuxOption MuxOpt;
    friend bool operator==(const TuicOption&, const TuicOption&) = default;
};
// clang-format off
ZV_RECORD(TuicOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Token, "inbound:token,omitempty")
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(CongestionController, "inbound:congestion-controller,omitempty")
          ZV_FIELD(MaxIdleTime, "inbound:max-idle-time,omitempty")
          ZV_FIELD(AuthenticationTimeout, "inbound:authentication-timeout,omitempty")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty")
          ZV_FIELD(MaxUdpRelayPacketSize, "inbound:max-udp-relay-packet-size,omitempty")
          ZV_FIELD(CWND, "inbound:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "inbound:bbr-profile,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

// The record and the running server as the VLESS, VMess and Trojan inbounds keep them; the TUIC
// keys are its own, so it fills the server's settings itself.
class Tuic final : public ProxyServerInbound<TuicOption, listenerconfig::TuicServer> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace core::listenerinbound
