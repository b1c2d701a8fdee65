#pragma once

// The ZeroTier outbound: the core becomes a member of one virtual network through our own node
// library (core/engine/transport/zerotier), whose IP link turns the network's Ethernet frames into
// IP packets for a userspace stack at the addresses the controller assigned. The node starts on
// the first dial and runs until Close. Everything of one outbound runs on one loop; calls from other
// loops hop there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/dns/client.h"
#include "core/engine/transport/zerotier/iplink.h"
#include "core/engine/transport/zerotier/node.h"

namespace core::runtime {
class Waker;
}

namespace core::adapter::outbound {

struct ZeroTierOrbitOption {
    std::string World;
    std::string Seed;
};
// clang-format off
ZV_RECORD(ZeroTierOrbitOption,
          ZV_FIELD(World, "proxy:world")
          ZV_FIELD(Seed, "proxy:seed"))
// clang-format on

struct ZeroTierOption : BasicOption {
    std::string Name;
    std::string Network;
    std::string StateDir;
    std::string Planet;
    int MTU = 0;
    std::optional<IPStackOption> IPStack;
    int PhysicalMTU = 0;
    bool UDP = false;
    bool RemoteDnsResolve = false;
    std::vector<std::string> Dns;
    bool LowBandwidth = false;
    bool EncryptedHello = false;
    int PrimaryPort = 0;
    int SecondaryPort = 0;
    std::string TCPFallbackMode;
    std::string TCPFallbackRelay;
    std::vector<ZeroTierOrbitOption> Orbit;
    std::string RemoteTraceTarget;
    uint32_t RemoteTraceLevel = 0;
};
// clang-format off
ZV_RECORD(ZeroTierOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Network, "proxy:network")
          ZV_FIELD(StateDir, "proxy:state-dir,omitempty")
          ZV_FIELD(Planet, "proxy:planet,omitempty")
          ZV_FIELD(MTU, "proxy:mtu,omitempty")
          ZV_FIELD(IPStack, "proxy:ip-stack,omitempty")
          ZV_FIELD(PhysicalMTU, "proxy:physical-mtu,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty")
          ZV_FIELD(Dns, "proxy:dns,omitempty")
          ZV_FIELD(LowBandwidth, "proxy:low-bandwidth,omitempty")
          ZV_FIELD(EncryptedHello, "proxy:encrypted-hello,omitempty")
          ZV_FIELD(PrimaryPort, "proxy:primary-port,omitempty")
          ZV_FIELD(SecondaryPort, "proxy:secondary-port,omitempty")
          ZV_FIELD(TCPFallbackMode, "proxy:tcp-fallback-mode,omitempty")
          ZV_FIELD(TCPFallbackRelay, "proxy:tcp-fallback-relay,omitempty")
          ZV_FIELD(Orbit, "proxy:orbit,omitempty")
          ZV_FIELD(RemoteTraceTarget, "proxy:remote-trace-target,omitempty")
          ZV_FIELD(RemoteTraceLevel, "proxy:remote-trace-level,omitempty"))
// clang-format on

extern const Error errZeroTierClosed;       // "ZeroTier outbound closed"
extern const Error errZeroTierStaleConfig;  // "stale ZeroTier network configuration"

// The network MTU for a controller's MTU and the `mtu` option.
uint32_t zeroTierEffectiveMTU(uint32_t controllerMTU, int optionMTU);

// The node's objects as files under the state directory: 0700 directories, files as asked.
class zeroTierStateFS final : public zerotier::StateFS {
  public:
    zeroTierStateFS(std::string directory, std::string outbound)
        : directory_(std::move(directory)), outbound_(std::move(outbound)) {}
    Result<zerotier::Bytes> Open(const std::string& name) override;
    Error WriteFile(const std::string& name, zerotier::ByteView data, unsigned perm) override;
    Error Remove(const std::string& name) override;

  private:
    std::string directory_, outbound_;
};

// Creates dir and its missing parents with the given mode.
Error zeroTierMkdirAll(const std::string& dir, unsigned mode);

struct zeroTierRuntime;
using zeroTierRuntimePtr = std::shared_ptr<zeroTierRuntime>;

class ZeroTier final : public Base {
  public:
    ZeroTier(Base base, ZeroTierOption option);
    ~ZeroTier() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;

    const ZeroTierOption& Option() const { return option_; }
    const std::string& StateDir() const { return option_.StateDir; }
    zerotier::NetworkID NetworkID() const { return networkID_; }
    // The node's address, 0 while none runs (tests).
    zerotier::Address NodeAddress();
    // Waits for the network (the first step of every dial).
    Task<Error> ensureStarted(ContextPtr ctx);
    // For tests: the current device.
    std::shared_ptr<platform::netstack::Tunnel> Device();

  private:
    friend Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);
    friend struct zeroTierRuntime;
    friend class zeroTierNetDialer;
    friend class zeroTierPacketConn;
    friend struct ZeroTierTestAccess;
    using TunnelPtr = std::shared_ptr<platform::netstack::Tunnel>;

    template <class T>
    Task<T> hop(Task<T> task);
    Task<Error> start();
    Task<Error> startLocked();
    void startFailed(const zeroTierRuntimePtr& rt);
    Task<void> recoverIdentityCollision(zeroTierRuntimePtr rt, zerotier::Address address);
    void signalStateLocked();

    // Network configuration and events.
    void enqueueNetworkConfig(const zeroTierRuntimePtr& rt, const zerotier::NetworkConfig& config);
    Task<void> runNetworkConfig();
    Task<Error> applyNetworkConfig(uint64_t generation, zerotier::NetworkConfig config);
    bool networkConfigCurrentLocked(const zeroTierRuntimePtr& rt, uint64_t generation,
                                    const zerotier::NetworkConfig& config) const;
    Result<resolver::ResolverPtr> resolverForNetworkConfig(const zerotier::NetworkConfig& config);
    bool recordConfigFailure(const zeroTierRuntimePtr& rt, uint64_t generation, const Error& err,
                             const zerotier::NetworkConfig& config);
    bool invalidateNetwork(const zeroTierRuntimePtr& rt, const Error& err, const std::string& url);
    bool invalidateDevice(const TunnelPtr& device, const Error& err);
    bool clearLoggedNetworkFailure(const zeroTierRuntimePtr& rt);
    Task<void> retryNetwork();
    void handleNodeEvent(const zeroTierRuntimePtr& rt, const zerotier::Event& e);
    bool acceptNodeEvent(const zeroTierRuntimePtr& rt, const zerotier::Event& e);

    // Packet paths.
    void onFrame(const zeroTierRuntimePtr& rt, zerotier::Frame& frame);
    Task<void> runInboundFrames();
    Task<void> runStackPackets(zeroTierRuntimePtr rt, TunnelPtr device);
    struct LinkAndDevice {
        zerotier::IPLinkPtr link;
        TunnelPtr device;
    };
    Task<Result<LinkAndDevice>> networkStackFor(netip::Addr ip);
    Task<Result<constant::ConnPtr>> dialOnLoop(ContextPtr ctx, MetadataPtr metadata);
    Task<Result<constant::PacketConnPtr>> listenOnLoop(ContextPtr ctx, MetadataPtr metadata);
    void closeDeviceLater(TunnelPtr device);

    ZeroTierOption option_;
    zerotier::NetworkID networkID_ = 0;
    std::optional<zerotier::World> planet_;
    struct Orbit {
        uint64_t world = 0;
        zerotier::Address seed = 0;
    };
    std::vector<Orbit> orbits_;
    zerotier::Address remoteTraceTarget_ = 0;
    zerotier::StateStorePtr stateStore_;
    std::vector<dns::NameServer> dns_;
    int fallbackMode_ = 0;
    runtime::Loop* loop_ = nullptr;

    ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    runtime::AsyncMutex operationMu_;
    std::atomic<bool> closed_{false};
    bool backgroundStarted_ = false;

    // The inbound frame queue: a ring of reused frames, drained by the inbound task.
    struct InboundFrame {
        uint64_t runtime = 0;
        zerotier::Frame frame;
    };
    std::vector<InboundFrame> frameRing_;
    size_t frameHead_ = 0, frameCount_ = 0;
    std::unique_ptr<runtime::Waker> frameWake_;
    std::unique_ptr<runtime::Waker> configWake_;

    mutable std::mutex stateMu_;  // guards every field below
    zeroTierRuntimePtr runtime_;
    std::optional<zerotier::NetworkConfig> config_;
    TunnelPtr tunDevice_;
    resolver::ResolverPtr resolver_;
    bool resolverIPv6_ = false;
    Error networkErr_;
    runtime::Signal stateCh_;
    std::optional<zerotier::NetworkConfig> latestConfig_;
    bool retryLatestConfig_ = false;
    bool networkRetrying_ = false;
    std::string authURL_;
    std::string loggedNetworkFailure_;
    uint64_t configGeneration_ = 0;
    uint64_t runtimeIds_ = 0;
};

// Fails with the first failing check of the options; opens no socket and writes no file.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

}  // namespace core::adapter::outbound
