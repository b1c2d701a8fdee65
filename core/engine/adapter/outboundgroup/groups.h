#pragma once

// The four group kinds and the load-balance strategies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/groupbase.h"

namespace core::singledo {
template <class T>
class Single;
}

namespace core::adapter::outboundgroup {

// Carries every connection through the picked member (the first member while the pick names none).
class Selector final : public GroupBase, public SelectAble {
  public:
    Selector(GroupBaseOption base, std::string selected, const GroupCommonOption& option);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override;
    bool IsL3Protocol(const constant::Metadata& metadata) const override;
    ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
    std::string Now() override;
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    void ForceSet(std::string name) override;
    Error Set(std::string name) override;

  private:
    ProxyPtr selectedProxy(bool touch) const;

    bool disableUDP_;
    std::string testUrl_;
    mutable std::mutex mu_;  // guards selected_, pickList_ and pick_
    std::string selected_;
    mutable ProxyList pickList_;  // the member list pick_ was found in
    mutable ProxyPtr pick_;
};

// Carries connections through the fastest alive member for its URL, kept until another is faster
// by more than the tolerance; a fixed member wins while it is alive.
// (The description's URLTest; a C++ class cannot have a member of its own name.)
class URLTestGroup final : public GroupBase, public SelectAble {
  public:
    URLTestGroup(GroupBaseOption base, uint16_t tolerance, const GroupCommonOption& option);
    ~URLTestGroup() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override;
    bool IsL3Protocol(const constant::Metadata& metadata) const override;
    ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
    std::string Now() override;
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                   utils::IntRanges<uint16_t> expected) override;
    void ForceSet(std::string name) override;
    Error Set(std::string name) override;

    // Drops the stored choice, checks every provider and drops the choice again.
    Task<void> groupHealthCheck();

  private:
    ProxyPtr fast(bool touch) const;
    ProxyPtr choose(bool touch) const;
    std::string selected() const;
    HealthCheckAction action();

    std::string testUrl_;
    std::string expectedStatus_;
    uint16_t tolerance_;
    bool disableUDP_;
    mutable std::mutex mu_;  // guards selected_ and fastNode_
    std::string selected_;
    mutable ProxyPtr fastNode_;
    std::unique_ptr<singledo::Single<ProxyPtr>> fastSingle_;
};

// Carries connections through the first alive member; a fixed member is used while it is alive.
class Fallback final : public GroupBase, public SelectAble {
  public:
    Fallback(GroupBaseOption base, const GroupCommonOption& option);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override;
    bool IsL3Protocol(const constant::Metadata& metadata) const override;
    ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
    std::string Now() override;
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    void ForceSet(std::string name) override;
    // Blocks for up to 5 s testing a dead member; call it off the loops or accept the wait.
    Error Set(std::string name) override;
    // Set for tasks: the test of a dead member is awaited.
    Task<Error> SetAsync(std::string name);

  private:
    ProxyPtr findAliveProxy(bool touch) const;
    HealthCheckAction action();

    bool disableUDP_;
    std::string testUrl_;
    std::string expectedStatus_;
    mutable std::mutex mu_;  // guards selected_
    mutable std::string selected_;
};

// Chooses one member for a connection: members, metadata, touch.
using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata&, bool)>;

// Spreads connections over the alive members by one strategy; nothing can be fixed.
class LoadBalance final : public GroupBase {
  public:
    LoadBalance(GroupBaseOption base, StrategyFn strategy, const GroupCommonOption& option);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUDP() const override { return !disableUDP_; }
    bool IsL3Protocol(const constant::Metadata& metadata) const override;
    ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
    std::string Now() override { return {}; }
    Result<nlohmann::ordered_json> MarshalJSON() const override;

  private:
    HealthCheckAction action();

    bool disableUDP_;
    StrategyFn strategyFn_;
    std::string testUrl_;
    std::string expectedStatus_;
};

// Jump consistent hash: a bucket in [0, buckets) for key; 0 when buckets is 0 or less.
int32_t jumpHash(uint64_t key, int32_t buckets);
// The destination key: an IP-literal host itself, else the host's registrable domain, else the
// destination address; empty without either.
std::string getKey(const constant::Metadata* metadata);
// The source address's text followed by the destination key.
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);

StrategyFn strategyConsistentHashing(std::string testUrl);
StrategyFn strategyRoundRobin(std::string testUrl);
// unixNow (whole seconds, for the session cache's age) and nanoNow (the salt of fresh indexes)
// default to the wall clock.
StrategyFn strategyStickySessions(std::string testUrl, std::function<int64_t()> unixNow = {},
                                  std::function<uint64_t()> nanoNow = {});

// The group-base settings of a kind's options.
GroupBaseOption baseOption(AdapterType type, ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                           const GroupCommonOption& option);

}  // namespace core::adapter::outboundgroup
