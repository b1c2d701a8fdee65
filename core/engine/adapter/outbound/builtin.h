#pragma once

// The outbounds without a proxy protocol of their own: Direct (also COMPATIBLE), Reject (also
// REJECT-DROP, PASS and PASS-RULE), Rematch and Dns. The built-in instances are shared by every
// connection and hold no mutable state.

#include <optional>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/component/loopback/loopback.h"

namespace core::adapter::outbound {

struct DirectOption : BasicOption {
    std::string Name;
};
ZV_RECORD(DirectOption, ZV_EMBED(BasicOption) ZV_FIELD(Name, "proxy:name"))

struct RejectOption : BasicOption {
    std::string Name;
};
ZV_RECORD(RejectOption, ZV_EMBED(BasicOption) ZV_FIELD(Name, "proxy:name"))

struct DnsOption : BasicOption {
    std::string Name;
};
ZV_RECORD(DnsOption, ZV_EMBED(BasicOption) ZV_FIELD(Name, "proxy:name"))

struct RematchOption : BasicOption {
    std::string Name;
    std::optional<std::string> TargetRematchName;  // absent and empty differ
    std::optional<std::string> TargetSubRule;
};
// clang-format off
ZV_RECORD(RematchOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(TargetRematchName, "proxy:target-rematch-name,omitempty")
          ZV_FIELD(TargetSubRule, "proxy:target-sub-rule,omitempty"))
// clang-format on

// Connects straight to the destination, refusing connections that come from its own sockets (a
// loop through the core) unless the loopback detector is switched off.
class Direct final : public Base {
  public:
    Direct(Base base, loopback::Detector detector) : Base(std::move(base)), loopBack_(std::move(detector)) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // Resolves through the direct-host resolver, also over a set IP when that resolver is not the
    // default one.
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    // Callers resolve DNS servers themselves and dial them by IP.
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }

  private:
    loopback::Detector loopBack_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
// The dialer proxy of the option is not used: a direct outbound dials directly.
std::shared_ptr<Direct> NewDirectWithOption(DirectOption option);

// Answers every connection locally: REJECT ends streams at once, REJECT-DROP keeps buffered reads
// waiting 60 s first; datagrams are accepted and discarded.
class Reject final : public Base {
  public:
    Reject(Base base, bool drop) : Base(std::move(base)), drop_(drop) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // An unresolved destination becomes 0.0.0.0.
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

  private:
    bool drop_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
// PASS and PASS-RULE carry the all-zero identity; the tunnel skips the rules that name them.
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

// Writes a rematch name and a sub-rule set into the metadata so that the tunnel matches again.
class Rematch final : public Base {
  public:
    Rematch(Base base, std::optional<std::string> targetRematchName, std::optional<std::string> targetSubRule)
        : Base(std::move(base)),
          targetRematchName_(std::move(targetRematchName)),
          targetSubRule_(std::move(targetSubRule)) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  private:
    void update(constant::Metadata& metadata) const;
    std::optional<std::string> targetRematchName_;
    std::optional<std::string> targetSubRule_;
};

// Fails with "rematch %s requires at least one of target-rematch-name or target-sub-rule".
Result<std::shared_ptr<Rematch>> NewRematch(RematchOption option);

// Answers DNS queries through the core's own DNS service: streams carry length-prefixed queries,
// datagrams one query each (at most 2048 bytes).
class Dns final : public Base {
  public:
    explicit Dns(Base base) : Base(std::move(base)) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // An unresolved destination becomes 127.0.0.2.
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(DnsOption option);

}  // namespace core::adapter::outbound
