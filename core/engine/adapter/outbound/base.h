#pragma once

// What every outbound adapter is built on: the Base record with its default behaviour, the option
// keys that every proxy mapping shares (BasicOption) and the dialer they make, the dial options of a
// base, and the resolution helpers that several adapters share.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/constant/tunnel.h"

namespace core::adapter::outbound {

using constant::AdapterType;
using constant::ContextPtr;
using constant::MetadataPtr;
using runtime::Task;

// "no support": the operation is not offered by this adapter.
extern const Error ErrNoSupport;

// The outbound contract of this package: the shared one plus the dial options and the UDP
// resolution. Adapters are made with make_shared, so that the connections they make can refer to
// them.
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
  public:
    // The socket-dialer options of the adapter's settings, in a fixed order; empty for defaults.
    virtual std::vector<dialer::Option> DialOptions() const = 0;
    // When the metadata has no destination IP, resolves its host and stores the address; fails as
    // "can't resolve ip: %w".
    virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The settings NewBase copies, in the order of the record.
struct BaseSettings {
    std::string Name{};
    std::string Addr{};
    AdapterType Type = AdapterType::Direct;
    std::string ProviderName{};
    bool UDP = false;
    bool XUDP = false;
    bool TFO = false;
    bool MPTCP = false;
    std::string Interface{};
    int64_t RoutingMark = 0;
    constant::DNSPrefer Prefer = constant::DNSPrefer::Dual;
};

// The common record and default behaviour of an adapter; immutable once its constructor is done.
// A Base made directly (not by NewBase) has the all-zero identity.
class Base : public ProxyAdapter {
  public:
    explicit Base(BaseSettings settings) : s_(std::move(settings)) {}

    std::string Name() const override { return s_.Name; }
    // The identity in canonical UUID text form.
    std::string Id() const { return id_.String(); }
    AdapterType Type() const override { return s_.Type; }
    std::string Addr() const override { return s_.Addr; }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override { return s_.UDP; }
    bool SupportUOT() const override { return false; }
    bool IsL3Protocol(const constant::Metadata&) const override { return false; }
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
    constant::ProxyInfo ProxyInfo() const override;
    // {"type": the kind's name, "id": Id()}.
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    std::vector<dialer::Option> DialOptions() const override;
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    Error Close() override { return {}; }

    const BaseSettings& Settings() const { return s_; }
    const constant::DialerPtr& BaseDialer() const { return dialer_; }

  protected:
    // Set by the adapter's constructor right after NewBase.
    void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }

  private:
    friend Base NewBase(BaseSettings settings);
    BaseSettings s_;
    constant::DialerPtr dialer_;
    utils::UUID id_{};
};

// A base with a fresh random identity and no dialer.
Base NewBase(BaseSettings settings);

// A wrapper around another adapter: every operation goes to it; wrappers override what they change.
class ForwardingAdapter : public ProxyAdapter {
  public:
    explicit ForwardingAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

    std::string Addr() const override { return adapter_->Addr(); }
    Error Close() override { return adapter_->Close(); }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    std::string Name() const override { return adapter_->Name(); }
    constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
    bool SupportUDP() const override { return adapter_->SupportUDP(); }
    bool SupportUOT() const override { return adapter_->SupportUOT(); }
    AdapterType Type() const override { return adapter_->Type(); }
    constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
        return adapter_->Unwrap(m, touch);
    }
    std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

    const ProxyAdapterPtr& Wrapped() const { return adapter_; }

  protected:
    ProxyAdapterPtr adapter_;
};

// The keys every proxy mapping shares; decoded under the tag "proxy", every key optional. The last
// three members are filled by the proxy mapping parser, never from the mapping.
struct BasicOption {
    bool TFO = false;
    bool MPTCP = false;
    std::string Interface;
    int64_t RoutingMark = 0;
    constant::DNSPrefer IPVersion = constant::DNSPrefer::Dual;
    std::string DialerProxy;
    constant::DialerPtr DialerForAPI;
    constant::TunnelPtr TunnelForAPI;
    std::string ProviderName;

    // DialerForAPI when given; else, with a dialer proxy, the dialer through the proxy of that name
    // in the tunnel's table (looked up at each dial; the dial options do not apply then); else a
    // socket dialer with the dial options.
    constant::DialerPtr NewDialer(std::vector<dialer::Option> options) const;
    constant::TunnelPtr NewTunnel() const { return TunnelForAPI; }
};
// clang-format off
ZV_RECORD(BasicOption,
          ZV_FIELD(TFO, "proxy:tfo,omitempty")
          ZV_FIELD(MPTCP, "proxy:mptcp,omitempty")
          ZV_FIELD(Interface, "proxy:interface-name,omitempty")
          ZV_FIELD(RoutingMark, "proxy:routing-mark,omitempty")
          ZV_FIELD(IPVersion, "proxy:ip-version,omitempty")
          ZV_FIELD(DialerProxy, "proxy:dialer-proxy,omitempty"))
// clang-format on

// The base settings of an adapter made from a mapping: its name and kind, UDP on, and the dial
// settings and provider name of its basic options.
BaseSettings basicSettings(std::string name, AdapterType type, const BasicOption& option);

// The destination in SOCKS5 address form: type 3 with a length byte when the metadata has a host
// or no IP (a host longer than 255 bytes is cut to 255), else type 1 or 4; then the port.
std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& metadata);

// One address of host by the preference: only IPv4 or IPv6, IPv6 preferred, or IPv4 preferred.
Task<Result<netip::Addr>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r);

// A UDP address for "host:port", the host resolved by the proxy-server resolver and passed through
// IP4P. The network is not used.
Task<Result<net::AddrPtr>> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address,
                                          constant::DNSPrefer prefer);

}  // namespace core::adapter::outbound
