#pragma once

// What the four group kinds share: members from providers through the filters, the delay test of
// all members and the dial-failure counter that triggers a health check of the providers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/outboundgroup.h"

namespace core::pcre {
class Regexp;
}
namespace core::runtime {
class AsyncMutex;
}

namespace core::adapter::outboundgroup {

using constant::AdapterType;
using constant::MetadataPtr;
using Pattern = std::shared_ptr<const pcre::Regexp>;

// Splits text at every backtick and compiles each piece; an empty text gives no patterns.
Result<std::vector<Pattern>> compilePatterns(const std::string& text);
bool matches(const Pattern& pattern, const std::string& name);

struct GroupBaseOption {
    std::string Name;
    AdapterType Type = AdapterType::Selector;
    bool Hidden = false;
    std::string Icon;
    std::string Filter;
    std::string ExcludeFilter;
    std::string ExcludeType;
    int64_t TestTimeout = 0;     // milliseconds; 0 is 5000
    int64_t MaxFailedTimes = 0;  // 0 is 5
    ProxyPtr EmptyFallback;
    std::vector<ProxyProviderPtr> Providers;
};

// The action a counted dial failure may start: the group's health check.
using HealthCheckAction = std::function<Task<void>()>;

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
  public:
    ~GroupBase() override;

    // Answers of the group's own base record: no server, nothing to close, no dial facts.
    std::string Addr() const override { return {}; }
    Error Close() override { return {}; }
    std::string Name() const override { return name_; }
    constant::ProxyInfo ProxyInfo() const override { return {}; }
    bool SupportUOT() const override { return false; }
    AdapterType Type() const override { return type_; }

    bool Hidden() const override { return hidden_; }
    std::string Icon() const override { return icon_; }
    const std::vector<ProxyProviderPtr>& Providers() const override { return providers_; }
    ProxyList Proxies() const override { return GetProxies(false); }
    void Touch() override;
    Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                   utils::IntRanges<uint16_t> expected) override;

    // The filtered members, rebuilt only when a provider's version changed; never empty while
    // the group has a provider (the empty-fallback proxy stands in).
    ProxyList GetProxies(bool touch) const;
    const ProxyPtr& EmptyFallback() const { return emptyFallback_; }

    // For tests: the failure counter's state.
    int64_t FailedTimes() const { return failedTimes_.load(); }
    bool FailedTesting() const { return failedTesting_.load(); }

    // Health check of every provider at once; returns at once while one runs.
    Task<void> healthCheck();

    // Compiles the patterns; each kind's maker calls it right after construction.
    Error init(const GroupBaseOption& option);

  protected:
    explicit GroupBase(GroupBaseOption option);

    // Counts a failed dial (or first write) of a member of type memberType on a task of its own.
    void onDialFailed(AdapterType memberType, Error err, HealthCheckAction action);
    // A successful first write closes the failure window unless a check runs.
    void onFirstWriteOk();
    // Wraps a connection that still needs its handshake so that its first write reports to the
    // failure counter.
    constant::ConnPtr watchFirstWrite(constant::ConnPtr conn, AdapterType memberType,
                                      HealthCheckAction action);
    // healthCheck as the failure counter's action, holding the group only weakly.
    HealthCheckAction baseAction();

    // Dials through a member and adds the group to the connection's chains. With an action, a
    // failed dial and the first write of a connection that still needs its handshake go to the
    // failure counter.
    Task<Result<constant::ConnPtr>> dialMember(ProxyPtr member, ContextPtr ctx, MetadataPtr metadata,
                                               HealthCheckAction action);
    Task<Result<constant::PacketConnPtr>> listenMember(ProxyPtr member, ContextPtr ctx, MetadataPtr metadata,
                                                       HealthCheckAction action);

    // The kinds' JSON forms: type, now, all, testUrl, expectedStatus, fixed, hidden, icon and
    // emptyFallback, the absent ones left out.
    struct JSONFields {
        std::optional<std::string> now = std::nullopt;
        std::string testUrl = {};
        std::optional<std::string> expectedStatus = std::nullopt;
        std::optional<std::string> fixed = std::nullopt;
    };
    nlohmann::ordered_json marshalGroup(JSONFields fields) const;

  private:
    static Task<void> countFailure(std::shared_ptr<GroupBase> self, Error err, HealthCheckAction action);
    Task<void> countFailure(Error err, HealthCheckAction action);

    std::string name_;
    AdapterType type_;
    bool hidden_;
    std::string icon_;
    std::vector<Pattern> filterRegs_;
    std::vector<Pattern> excludeFilterRegs_;
    std::vector<std::string> excludeTypeArray_;
    bool hasExcludeType_ = false;
    std::vector<ProxyProviderPtr> providers_;

    std::unique_ptr<runtime::AsyncMutex> failedTestMux_;  // guards failedTime_; held while the action runs
    std::atomic<int64_t> failedTimes_{0};                 // also reset without the mutex, hence atomic
    std::chrono::steady_clock::time_point failedTime_;
    std::atomic<bool> failedTesting_{false};
    int64_t testTimeout_;
    int64_t maxFailedTimes_;
    ProxyPtr emptyFallback_;

    mutable std::mutex getProxiesMutex_;  // guards providerVersions_ and providerProxies_
    mutable std::vector<uint32_t> providerVersions_;
    mutable ProxyList providerProxies_;
};

// Runs every job on a task of its own and waits for all of them.
Task<void> runAll(std::vector<std::function<Task<void>()>> jobs);

// The first member whose name is name, or null.
ProxyPtr findByName(const std::vector<ProxyPtr>& members, const std::string& name);

}  // namespace core::adapter::outboundgroup
