#pragma once

// The Tailscale outbound: the core joins a tailnet as a node of its own (our node library in
// core/engine/transport/tailscale) and dials through the node's userspace stack from the node's
// tailnet addresses. The node starts on the first dial, UDP request or DNS question; its DNS
// answers this outbound's host names and the core's "tailscale://<name>" name servers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/event.h"

namespace core::tailscale {
class Node;
}
namespace core::dns {
class Resolver;
}

namespace core::adapter::outbound {

struct TailscaleOption : BasicOption {
    std::string Name;
    std::string Hostname;
    std::string AuthKey;
    std::string ControlURL;
    std::string StateDir;
    bool Ephemeral = false;
    bool UDP = false;
    std::optional<bool> AcceptRoutes;
    std::string ExitNode;
    std::optional<bool> ExitNodeAllowLanAccess;
};
// clang-format off
ZV_RECORD(TailscaleOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Hostname, "proxy:hostname,omitempty")
          ZV_FIELD(AuthKey, "proxy:auth-key,omitempty")
          ZV_FIELD(ControlURL, "proxy:control-url,omitempty")
          ZV_FIELD(StateDir, "proxy:state-dir,omitempty")
          ZV_FIELD(Ephemeral, "proxy:ephemeral,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(AcceptRoutes, "proxy:accept-routes,omitempty")
          ZV_FIELD(ExitNode, "proxy:exit-node,omitempty")
          ZV_FIELD(ExitNodeAllowLanAccess, "proxy:exit-node-allow-lan-access,omitempty"))
// clang-format on

// "<library version>-korvan-<core version>", the version every node reports.
std::string tailscaleClientVersion(std::string_view libraryVersion);
// Whether a named exit node can be set only from the node's status (after it runs).
bool tailscaleExitNodeNeedsStatus(const std::string& exitNode);

class Tailscale final : public Base {
  public:
    Tailscale(Base base, TailscaleOption option);
    ~Tailscale() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;

    const std::shared_ptr<tailscale::Node>& Server() const { return server_; }
    // The DNS question path of the "tailscale://" name server.
    Task<Result<dnsmsg::Msg>> exchange(ContextPtr ctx, const dnsmsg::Msg& m);

  private:
    friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);
    Task<Error> start();
    Task<Error> ensureStarted(ContextPtr ctx);
    Task<void> watchBackendState();
    void setBackendInitialized(Error err);
    Task<Error> waitBackendInitialized(ContextPtr ctx);
    Task<Error> applyPrefs(ContextPtr ctx);
    Task<Error> applyExitNodePrefs(ContextPtr ctx);

    std::shared_ptr<tailscale::Node> server_;
    std::shared_ptr<dns::Resolver> dnsResolver_;
    TailscaleOption option_;
    ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    runtime::AsyncMutex startMu_;
    std::mutex mu_;  // guards the fields below
    bool startDone_ = false;
    Error startErr_;
    bool backendInitDone_ = false;
    runtime::Event backendInitCh_;
    Error backendInitErr_;
    bool serverStarted_ = false;
    std::function<void()> unregisterDNSResolver_;
};

// Fails when `state-dir` lies outside the home directory and the safe paths.
Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

}  // namespace core::adapter::outbound
