#include "core/engine/adapter/outboundgroup/groupbase.h"

#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/callback/callback.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/pcre/pcre.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/log/log.h"

namespace core::adapter::outboundgroup {

using constant::provider::VehicleType;

const Error ErrProxyNotExist = errors::Sentinel("proxy not exist");
const Error ErrUnsupportedStrategy = errors::Sentinel("unsupported strategy");
const Error ErrUnsupportedType = errors::Sentinel("unsupported type");
const Error ErrMissProxy = errors::Sentinel("`use` or `proxies` missing");
const Error ErrDuplicateProvider = errors::Sentinel("duplicate provider name");

namespace {

std::mutex defaultTestURLMu;  // guards defaultTestURL
std::string defaultTestURL = kBuiltinTestURL;

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Runs every job on its own task and waits for all of them.
struct WaitState {
    std::atomic<size_t> left;
    runtime::Event done;
    explicit WaitState(size_t n) : left(n) {}
};

Task<void> runJob(std::function<Task<void>()> job, std::shared_ptr<WaitState> state) {
    try {
        co_await job();
    } catch (const std::exception& e) {
        log::Errorln("ProxyGroup: task failed: %s", std::string(e.what()));
    }
    if (state->left.fetch_sub(1) == 1) state->done.Fire();
}

}  // namespace

Task<void> runAll(std::vector<std::function<Task<void>()>> jobs) {
    if (jobs.empty()) co_return;
    auto state = std::make_shared<WaitState>(jobs.size());
    for (auto& job : jobs) runtime::Spawn(runJob(std::move(job), state));
    Error ignored = co_await state->done.Wait();
    (void)ignored;
}

std::string DefaultTestURL() {
    std::lock_guard lock(defaultTestURLMu);
    return defaultTestURL;
}

void SetDefaultTestURL(std::string url) {
    std::lock_guard lock(defaultTestURLMu);
    defaultTestURL = std::move(url);
}

Result<std::vector<Pattern>> compilePatterns(const std::string& text) {
    std::vector<Pattern> out;
    if (text.empty()) return out;
    for (const std::string& piece : split(text, '`')) {
        auto re = pcre::Regexp::Compile(piece);
        if (!re.Ok()) return gofmt::Errorf("invalid pattern %q: %w", piece, re.Err());
        out.push_back(*re);
    }
    return out;
}

bool matches(const Pattern& pattern, const std::string& name) { return pattern->Find(name); }

ProxyPtr findByName(const std::vector<ProxyPtr>& members, const std::string& name) {
    for (const ProxyPtr& p : members) {
        if (p->Name() == name) return p;
    }
    return nullptr;
}

GroupBase::GroupBase(GroupBaseOption option)
    : name_(std::move(option.Name)),
      type_(option.Type),
      hidden_(option.Hidden),
      icon_(std::move(option.Icon)),
      providers_(std::move(option.Providers)),
      failedTestMux_(std::make_unique<runtime::AsyncMutex>()),
      testTimeout_(option.TestTimeout == 0 ? 5000 : option.TestTimeout),
      maxFailedTimes_(option.MaxFailedTimes == 0 ? 5 : option.MaxFailedTimes),
      emptyFallback_(std::move(option.EmptyFallback)) {}

GroupBase::~GroupBase() = default;

Error GroupBase::init(const GroupBaseOption& option) {
    if (!option.ExcludeType.empty()) {
        excludeTypeArray_ = split(option.ExcludeType, '|');
        hasExcludeType_ = true;
    }
    auto exclude = compilePatterns(option.ExcludeFilter);
    if (!exclude.Ok()) return exclude.Err();
    excludeFilterRegs_ = std::move(*exclude);
    auto filter = compilePatterns(option.Filter);
    if (!filter.Ok()) return filter.Err();
    filterRegs_ = std::move(*filter);
    return {};
}

void GroupBase::Touch() {
    for (const auto& p : providers_) p->Touch();
}

ProxyList GroupBase::GetProxies(bool touch) const {
    std::vector<uint32_t> versions;
    versions.reserve(providers_.size());
    for (const auto& p : providers_) {
        if (touch) p->Touch();
        versions.push_back(p->Version());
    }

    std::lock_guard lock(getProxiesMutex_);
    if (providerProxies_ && versions == providerVersions_) return providerProxies_;

    std::vector<ProxyPtr> candidates;
    if (filterRegs_.empty()) {
        for (const auto& p : providers_) {
            auto proxies = p->Proxies();
            candidates.insert(candidates.end(), proxies.begin(), proxies.end());
        }
    } else {
        for (const auto& p : providers_) {
            auto proxies = p->Proxies();
            if (p->VehicleType() == VehicleType::Compatible) {
                candidates.insert(candidates.end(), proxies.begin(), proxies.end());
                continue;
            }
            std::set<std::string> taken;
            for (const Pattern& re : filterRegs_) {
                for (const ProxyPtr& proxy : proxies) {
                    std::string name = proxy->Name();
                    if (matches(re, name) && taken.insert(name).second) candidates.push_back(proxy);
                }
            }
        }
    }

    if (providers_.size() > 1 && filterRegs_.size() > 1) {
        std::vector<ProxyPtr> ordered;
        std::set<std::string> taken;
        for (const Pattern& re : filterRegs_) {
            for (const ProxyPtr& proxy : candidates) {
                std::string name = proxy->Name();
                if (!taken.contains(name) && matches(re, name)) {
                    taken.insert(name);
                    ordered.push_back(proxy);
                }
            }
        }
        for (const ProxyPtr& proxy : candidates) {
            if (taken.insert(proxy->Name()).second) ordered.push_back(proxy);
        }
        candidates = std::move(ordered);
    }

    if (!excludeFilterRegs_.empty()) {
        std::erase_if(candidates, [&](const ProxyPtr& proxy) {
            std::string name = proxy->Name();
            for (const Pattern& re : excludeFilterRegs_) {
                if (matches(re, name)) return true;
            }
            return false;
        });
    }

    if (hasExcludeType_) {
        std::erase_if(candidates, [&](const ProxyPtr& proxy) {
            std::string_view type = constant::String(proxy->Type());
            for (const std::string& t : excludeTypeArray_) {
                if (textcase::EqualFold(type, t)) return true;
            }
            return false;
        });
    }

    if (!candidates.empty()) {
        providerVersions_ = std::move(versions);
        providerProxies_ = std::make_shared<const std::vector<ProxyPtr>>(std::move(candidates));
        return providerProxies_;
    }
    return std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{emptyFallback_});
}

namespace {

struct DelayResults {
    std::mutex mu;  // guards delays
    DelayMap delays;
};

Task<void> testMember(ProxyPtr proxy, ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected,
                      std::shared_ptr<DelayResults> results) {
    Result<uint16_t> delay = co_await proxy->URLTest(ctx, url, expected);
    if (!delay.Ok()) co_return;
    std::lock_guard lock(results->mu);
    results->delays[proxy->Name()] = *delay;
}

}  // namespace

Task<Result<DelayMap>> GroupBase::URLTest(ContextPtr ctx, std::string url,
                                          utils::IntRanges<uint16_t> expected) {
    ProxyList members = GetProxies(false);
    auto results = std::make_shared<DelayResults>();
    std::vector<std::function<Task<void>()>> jobs;
    jobs.reserve(members->size());
    for (const ProxyPtr& proxy : *members) {
        jobs.push_back([=] { return testMember(proxy, ctx, url, expected, results); });
    }
    co_await runAll(std::move(jobs));
    std::lock_guard lock(results->mu);
    if (results->delays.empty()) co_return errors::New("get delay: all proxies timeout");
    co_return std::move(results->delays);
}

void GroupBase::onDialFailed(AdapterType memberType, Error err, HealthCheckAction action) {
    switch (memberType) {
        case AdapterType::Direct:
        case AdapterType::Reject:
        case AdapterType::RejectDrop:
        case AdapterType::Compatible:
        case AdapterType::Pass:
            return;
        default:
            break;
    }
    if (errors::Is(err, outbound::ErrNoSupport)) return;
    // The task holds the group, so a configuration replaced meanwhile does not end it under it.
    runtime::Spawn(countFailure(shared_from_this(), std::move(err), std::move(action)));
}

Task<void> GroupBase::countFailure(std::shared_ptr<GroupBase> self, Error err, HealthCheckAction action) {
    co_await self->countFailure(std::move(err), std::move(action));
}

Task<void> GroupBase::countFailure(Error err, HealthCheckAction action) {
    if (err.Message().find("connection refused") != std::string::npos) {
        co_await action();
        co_return;
    }
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(*failedTestMux_);
    int64_t count = failedTimes_.fetch_add(1) + 1;
    auto now = std::chrono::steady_clock::now();
    if (count == 1) {
        log::Debugln("ProxyGroup: %s first failed", name_);
        failedTime_ = now;
        co_return;
    }
    if (now - failedTime_ > std::chrono::milliseconds(testTimeout_)) {
        failedTimes_.store(0);
        co_return;
    }
    log::Debugln("ProxyGroup: %s failed count: %d", name_, count);
    if (count >= maxFailedTimes_) {
        log::Warnln("because %s failed multiple times, activate health check", name_);
        co_await action();
    }
}

void GroupBase::onFirstWriteOk() {
    if (!failedTesting_.load()) failedTimes_.store(0);
}

constant::ConnPtr GroupBase::watchFirstWrite(constant::ConnPtr conn, AdapterType memberType,
                                             HealthCheckAction action) {
    if (!net::NeedHandshake(conn)) return conn;
    std::weak_ptr<GroupBase> weak = weak_from_this();
    return callback::NewFirstWriteCallBackConn(std::move(conn),
                                               [weak, memberType, action = std::move(action)](Error err) {
                                                   auto self = weak.lock();
                                                   if (!self) return;
                                                   if (err) {
                                                       self->onDialFailed(memberType, err, action);
                                                   } else {
                                                       self->onFirstWriteOk();
                                                   }
                                               });
}

Task<void> GroupBase::healthCheck() {
    if (failedTesting_.exchange(true)) co_return;
    std::vector<std::function<Task<void>()>> jobs;
    for (const auto& p : providers_) {
        jobs.push_back([p] { return p->HealthCheck(); });
    }
    co_await runAll(std::move(jobs));
    failedTesting_.store(false);
    failedTimes_.store(0);
}

namespace {
Task<void> checkProviders(std::weak_ptr<GroupBase> weak) {
    if (auto self = weak.lock()) co_await self->healthCheck();
}
}  // namespace

HealthCheckAction GroupBase::baseAction() {
    return [weak = weak_from_this()] { return checkProviders(weak); };
}

Task<Result<constant::ConnPtr>> GroupBase::dialMember(ProxyPtr member, ContextPtr ctx, MetadataPtr metadata,
                                                      HealthCheckAction action) {
    Result<constant::ConnPtr> conn = co_await member->DialContext(ctx, metadata);
    if (!conn.Ok()) {
        if (action) onDialFailed(member->Type(), conn.Err(), action);
        co_return conn;
    }
    (*conn)->AppendToChains(*this);
    if (!action) co_return conn;
    co_return watchFirstWrite(std::move(*conn), member->Type(), std::move(action));
}

Task<Result<constant::PacketConnPtr>> GroupBase::listenMember(ProxyPtr member, ContextPtr ctx,
                                                              MetadataPtr metadata,
                                                              HealthCheckAction action) {
    Result<constant::PacketConnPtr> pc = co_await member->ListenPacketContext(ctx, metadata);
    if (!pc.Ok()) {
        if (action) onDialFailed(member->Type(), pc.Err(), action);
        co_return pc;
    }
    (*pc)->AppendToChains(*this);
    co_return pc;
}

nlohmann::ordered_json GroupBase::marshalGroup(JSONFields fields) const {
    nlohmann::ordered_json out;
    out["type"] = std::string(constant::String(type_));
    if (fields.now) out["now"] = *fields.now;
    auto all = nlohmann::ordered_json::array();
    // Held here: the fallback list of a group without members has no other owner.
    ProxyList members = GetProxies(false);
    for (const ProxyPtr& p : *members) all.push_back(p->Name());
    out["all"] = std::move(all);
    out["testUrl"] = fields.testUrl;
    if (fields.expectedStatus) out["expectedStatus"] = *fields.expectedStatus;
    if (fields.fixed) out["fixed"] = *fields.fixed;
    out["hidden"] = hidden_;
    out["icon"] = icon_;
    out["emptyFallback"] = emptyFallback_->Name();
    return out;
}

}  // namespace core::adapter::outboundgroup
