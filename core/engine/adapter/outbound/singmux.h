#pragma once

// The multiplexing wrapper: streams (and, unless switched off, UDP associations) of one outbound
// travel as streams of a few multiplexed sessions, each session one connection that the wrapped
// outbound makes to its server.

#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/mux/mux.h"

namespace core::adapter::outbound {

struct BrutalOption {
    bool Enabled = false;
    std::string Up;  // bandwidth text; a bare number means Mbps
    std::string Down;
};
// clang-format off
ZV_RECORD(BrutalOption,
          ZV_FIELD(Enabled, "proxy:enabled,omitempty")
          ZV_FIELD(Up, "proxy:up,omitempty")
          ZV_FIELD(Down, "proxy:down,omitempty"))
// clang-format on

struct SingMuxOption {
    bool Enabled = false;
    std::string Protocol;  // "smux", "yamux" or "h2mux"; empty selects "h2mux"
    int MaxConnections = 0;
    int MinStreams = 0;
    int MaxStreams = 0;
    bool Padding = false;
    bool Statistic = false;  // count the sessions' own connections in the connection tracker
    bool OnlyTcp = false;
    BrutalOption BrutalOpts;
};
// clang-format off
ZV_RECORD(SingMuxOption,
          ZV_FIELD(Enabled, "proxy:enabled,omitempty")
          ZV_FIELD(Protocol, "proxy:protocol,omitempty")
          ZV_FIELD(MaxConnections, "proxy:max-connections,omitempty")
          ZV_FIELD(MinStreams, "proxy:min-streams,omitempty")
          ZV_FIELD(MaxStreams, "proxy:max-streams,omitempty")
          ZV_FIELD(Padding, "proxy:padding,omitempty")
          ZV_FIELD(Statistic, "proxy:statistic,omitempty")
          ZV_FIELD(OnlyTcp, "proxy:only-tcp,omitempty")
          ZV_FIELD(BrutalOpts, "proxy:brutal-opts,omitempty"))
// clang-format on

// What the multiplexing client is given for an option; the session dialer is left empty.
mux::ClientOptions singMuxClientOptions(const SingMuxOption& option);

class SingMux final : public ForwardingAdapter {
  public:
    SingMux(ProxyAdapterPtr adapter, mux::ClientPtr client, bool onlyTcp)
        : ForwardingAdapter(std::move(adapter)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override { return onlyTcp_ ? adapter_->SupportUDP() : true; }
    bool SupportUOT() const override { return onlyTcp_ ? adapter_->SupportUOT() : true; }
    // The wrapped adapter's, with SMUX set.
    constant::ProxyInfo ProxyInfo() const override;
    // Closes every session, then the wrapped adapter.
    Error Close() override;

    const mux::ClientPtr& Client() const { return client_; }

  private:
    mux::ClientPtr client_;
    bool onlyTcp_;
};

// Fails with the multiplexing library's error (an unknown protocol among them).
Result<ProxyAdapterPtr> NewSingMux(SingMuxOption option, ProxyAdapterPtr adapter);

}  // namespace core::adapter::outbound
