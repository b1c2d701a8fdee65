#pragma once

// The ShadowQuic inbound of the listeners section: its option record and the adapter that runs the
// ShadowQuic server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/listener/shadowquic/shadowquic.h"

namespace core::listenerinbound {

struct ShadowQuicUser {
    std::string Username;
    std::string Password;
    friend bool operator==(const ShadowQuicUser&, const ShadowQuicUser&) = default;
};
// clang-format off
ZV_RECORD(ShadowQuicUser,
          ZV_FIELD(Username, "inbound:username")
          ZV_FIELD(Password, "inbound:password"))
// clang-format on

struct ShadowQuicJLSUpstream {
    std::string Addr;
    std::string SNI;
    std::string Proxy;
    uint64_t RateLimit = 0;
    friend bool operator==(const ShadowQuicJLSUpstream&, const ShadowQuicJLSUpstream&) = default;
};
// clang-format off
ZV_RECORD(ShadowQuicJLSUpstream,
          ZV_FIELD(Addr, "inbound:addr")
          ZV_FIELD(SNI, "inbound:sni,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty")
          ZV_FIELD(RateLimit, "inbound:rate-limit,omitempty"))
// clang-format on

struct ShadowQuicOption : BaseOption {
    std::vector<ShadowQuicUser> Users;
    ShadowQuicJLSUpstream JLSUpstream;
    std::vector<std::string> ALPN{"h3"};
    std::vector<std::string> QUICVersions;
    bool ZeroRTT = true;
    std::string CongestionController = "bbr";
    std::string Up;
    std::string Down;
    bool IgnoreClientBandwidth = false;
    int64_t MaxIdleTime = 30000;
    int64_t MaxDatagramFrameSize = 1400;
    int64_t ReceiveWindowConn = 0;
    int64_t ReceiveWindow = 0;
    bool DisableMTUDiscovery = false;
    int64_t CWND = 0;
    std::string BBRProfile;
    MuxOption MuxOpt;
    friend bool operator==(const ShadowQuicOption&, const ShadowQuicOption&) = default;
};
// clang-format off
ZV_RECORD(ShadowQuicOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(JLSUpstream, "inbound:jls-upstream")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty")
          ZV_FIELD(QUICVersions, "inbound:quic-versions,omitempty")
          ZV_FIELD(ZeroRTT, "inbound:zero-rtt,omitempty")
          ZV_FIELD(CongestionController, "inbound:congestion-controller,omitempty")
          ZV_FIELD(Up, "inbound:up,omitempty")
          ZV_FIELD(Down, "inbound:down,omitempty")
          ZV_FIELD(IgnoreClientBandwidth, "inbound:ignore-client-bandwidth,omitempty")
          ZV_FIELD(MaxIdleTime, "inbound:max-idle-time,omitempty")
          ZV_FIELD(MaxDatagramFrameSize, "inbound:max-datagram-frame-size,omitempty")
          ZV_FIELD(ReceiveWindowConn, "inbound:recv-window-conn,omitempty")
          ZV_FIELD(ReceiveWindow, "inbound:recv-window,omitempty")
          ZV_FIELD(DisableMTUDiscovery, "inbound:disable-mtu-discovery,omitempty")
          ZV_FIELD(CWND, "inbound:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "inbound:bbr-profile,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

class ShadowQuic final : public ProxyServerInbound<ShadowQuicOption, listenerconfig::ShadowQuicServer> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);
};

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

}  // namespace core::listenerinbound
