// Shared HTTP transports: many proxied connections over a few HTTP connections, within limits on
// how many share one, how often and how long one is reused.

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

// One shared transport. The counters are atomics so that a look at them needs no lock; every
// decision that changes them is taken under the manager's lock.
class reuseEntry {
  public:
    RoundTripperPtr transport;
    std::atomic<int32_t> openUsage{0};
    std::atomic<int32_t> leftRequests{0};
    std::atomic<int32_t> reuseCount{0};
    int32_t maxReuseTimes = 0;  // written before the entry is published
    std::optional<ReuseManager::Clock::time_point> unreusableAt;
    std::atomic<bool> closed{false};

    void close() {
        if (closed.exchange(true)) return;
        transport->CloseIdleConnections();
    }
    bool expired(ReuseManager::Clock::time_point now) const { return unreusableAt && now >= *unreusableAt; }
};

namespace {
constexpr int32_t kUnlimitedRequests = 0x3FFFFFFF;
}

Result<std::shared_ptr<ReuseManager>> NewReuseManager(const ReuseConfig* c, TransportMaker maker) {
    if (!c) return std::shared_ptr<ReuseManager>();
    Result<ManagerRanges> m = ResolveManagerConfig(c);
    if (!m) return m.Err();
    Result<EntryRanges> e = ResolveEntryConfig(c);
    if (!e) return e.Err();
    auto r = std::shared_ptr<ReuseManager>(new ReuseManager());
    r->maxConcurrency_ = m->MaxConcurrency.Rand();
    r->maxConnections_ = m->MaxConnections.Rand();
    r->ranges_ = *e;
    r->maker_ = std::move(maker);
    return r;
}

void ReuseManager::cleanup(Clock::time_point now) {
    std::vector<std::shared_ptr<reuseEntry>> keep;
    for (auto& e : entries_) {
        if (e->closed.load()) continue;
        const bool idle = e->openUsage.load() == 0;
        if (idle && (e->leftRequests.load() <= 0 || e->expired(now))) {
            e->close();
            continue;
        }
        keep.push_back(e);
    }
    entries_.swap(keep);
}

RoundTripperPtr ReuseManager::GetTransport() {
    std::shared_ptr<reuseEntry> picked;
    {
        std::lock_guard lock(mu_);
        const Clock::time_point now = now_();
        cleanup(now);
        if (!entries_.empty() && (maxConnections_ <= 0 || int64_t(entries_.size()) >= maxConnections_)) {
            for (auto& e : entries_) {
                if (e->closed.load() || e->leftRequests.load() <= 0) continue;
                if (e->maxReuseTimes >= 1 && e->reuseCount.load() >= e->maxReuseTimes) continue;
                if (maxConcurrency_ >= 1 && e->openUsage.load() >= maxConcurrency_) continue;
                if (!picked || e->openUsage.load() < picked->openUsage.load()) picked = e;
            }
        }
        if (picked) {
            picked->reuseCount.fetch_add(1);
        } else {
            picked = std::make_shared<reuseEntry>();
            picked->transport = maker_();
            picked->leftRequests = ranges_.HMaxRequestTimes.Max > 0 ? int32_t(ranges_.HMaxRequestTimes.Rand())
                                                                    : kUnlimitedRequests;
            if (ranges_.HMaxReusableSecs.Max > 0)
                picked->unreusableAt = now + std::chrono::seconds(ranges_.HMaxReusableSecs.Rand());
            if (ranges_.CMaxReuseTimes.Max > 0)
                picked->maxReuseTimes = int32_t(ranges_.CMaxReuseTimes.Rand());
            entries_.push_back(picked);
        }
        picked->openUsage.fetch_add(1);
        if (picked->leftRequests.load() > 0) picked->leftRequests.fetch_sub(1);
    }
    return std::make_shared<ReuseTransport>(shared_from_this(), std::move(picked));
}

// Under the lock, so that an entry closed here is never the one a dial is picking at this moment.
void ReuseManager::release(const std::shared_ptr<reuseEntry>& e) {
    std::lock_guard lock(mu_);
    if (e->openUsage.fetch_sub(1) - 1 < 0) e->openUsage.store(0);
    if (e->openUsage.load() > 0) return;
    if (e->leftRequests.load() <= 0 || (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) ||
        e->expired(now_()))
        e->close();
}

void ReuseManager::Close() {
    std::vector<std::shared_ptr<reuseEntry>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(entries_);
    }
    for (auto& e : all) e->close();
}

size_t ReuseManager::Entries() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

Task<Result<ExchangePtr>> ReuseTransport::Open(runtime::ContextPtr ctx, Request req) {
    co_return co_await entry_->transport->Open(std::move(ctx), std::move(req));
}

void ReuseTransport::Close() {
    if (removed_.exchange(true)) return;
    manager_->release(entry_);
}

}  // namespace core::xhttp
