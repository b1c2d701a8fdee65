/*
 * Routes traffic through a member of a proxy group with a low recorded delay, unless a live member
 * is pinned by name. Dials and queries get their member from fast(), which runs choose() inside
 * fastSingle_ so that simultaneous callers share one scan. mu_ guards the pin and the last pick; a
 * new pin or a health check resets fastSingle_ so that the next caller chooses afresh.
 */
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/singledo/singledo.h"

namespace core::adapter::outboundgroup {

namespace {
constexpr auto kFastReuse = std::chrono::seconds(10);
}

URLTestGroup::URLTestGroup(GroupBaseOption base, uint16_t tolerance, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      tolerance_(tolerance),
      disableUDP_(option.DisableUDP),
      fastSingle_(std::make_unique<singledo::Single<ProxyPtr>>(kFastReuse)) {}

URLTestGroup::~URLTestGroup() = default;

Result<ProxyGroupPtr> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                 std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option) {
    if (!emptyFallback) return errors::New("empty fallback proxy not exist");
    GroupBaseOption base =
        baseOption(AdapterType::URLTest, std::move(emptyFallback), std::move(providers), option);
    // init() needs the same base afterwards, so the constructor gets a copy here. Shared ownership
    // also backs the weak references action() hands out.
    auto group = std::make_shared<URLTestGroup>(base, tolerance, option);
    if (Error err = group->init(base)) return err;
    return ProxyGroupPtr(std::move(group));
}

std::string URLTestGroup::selected() const {
    std::lock_guard lock(mu_);
    return selected_;
}

ProxyPtr URLTestGroup::choose(bool touch) const {
    ProxyList list = GetProxies(touch);
    const std::vector<ProxyPtr>& members = *list;
    std::string fixed = selected();
    std::lock_guard lock(mu_);
    // A pinned member that is dead or gone is passed over, not unpinned, and wins again once
    // alive.
    if (!fixed.empty()) {
        for (const ProxyPtr& p : members) {
            if (p->AliveForTestUrl(testUrl_) && p->Name() == fixed) {
                fastNode_ = p;
                return p;
            }
        }
    }
    // Starting from the first member, alive or not, gives a result even when none is alive; the
    // list must not be empty.
    ProxyPtr candidate = members.front();
    uint32_t best = candidate->LastDelayForTestUrl(testUrl_);
    bool kept = false;
    std::string keptName = fastNode_ ? fastNode_->Name() : std::string();
    for (size_t i = 1; i < members.size(); ++i) {
        const ProxyPtr& p = members[i];
        if (fastNode_ && p->Name() == keptName) kept = true;
        if (!p->AliveForTestUrl(testUrl_)) continue;
        uint32_t delay = p->LastDelayForTestUrl(testUrl_);
        if (delay < best) {
            candidate = p;
            best = delay;
        }
    }
    // With tolerance 50 and a best delay of 80, a kept live node at 120 stays (120 > 130 is false)
    // and one at 140 is replaced.
    if (!fastNode_ || !kept || !fastNode_->AliveForTestUrl(testUrl_) ||
        uint32_t(fastNode_->LastDelayForTestUrl(testUrl_)) >
            uint32_t(candidate->LastDelayForTestUrl(testUrl_)) + tolerance_) {
        fastNode_ = candidate;
    }
    return fastNode_;
}

ProxyPtr URLTestGroup::fast(bool touch) const {
    // The choice reads recorded results only and never waits, so a caller that joins a running
    // one waits no longer than that scan.
    auto [proxy, err, shared] =
        fastSingle_->Do([this, touch]() -> Result<ProxyPtr> { return choose(touch); });
    // A shared result means this caller's lambda did not run, so its touch is made up here.
    if (shared && touch) const_cast<URLTestGroup*>(this)->Touch();
    return proxy;
}

namespace {
// The weak reference keeps a pending check from prolonging the group's life; once locked, self
// holds the group until the check ends.
Task<void> checkGroup(std::weak_ptr<GroupBase> weak) {
    auto self = std::static_pointer_cast<URLTestGroup>(weak.lock());
    if (self) co_await self->groupHealthCheck();
}
}  // namespace

HealthCheckAction URLTestGroup::action() {
    return [weak = weak_from_this()] { return checkGroup(weak); };
}

Task<void> URLTestGroup::groupHealthCheck() {
    // The first reset drops a pick made before the check, the second one made from half-updated
    // delays.
    fastSingle_->Reset();
    co_await healthCheck();
    fastSingle_->Reset();
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    return dialMember(fast(true), std::move(ctx), std::move(metadata), action());
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(ContextPtr ctx,
                                                                        MetadataPtr metadata) {
    return listenMember(fast(true), std::move(ctx), std::move(metadata), action());
}

bool URLTestGroup::SupportUDP() const {
    if (disableUDP_) return false;
    return fast(false)->SupportUDP();
}

bool URLTestGroup::IsL3Protocol(const constant::Metadata& metadata) const {
    return fast(false)->IsL3Protocol(metadata);
}

ProxyPtr URLTestGroup::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

std::string URLTestGroup::Now() { return fast(false)->Name(); }

// The caller's URL is ignored: delays are measured for testUrl_, the one choose() compares.
Task<Result<DelayMap>> URLTestGroup::URLTest(ContextPtr ctx, std::string,
                                             utils::IntRanges<uint16_t> expected) {
    return GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expected));
}

Result<nlohmann::ordered_json> URLTestGroup::MarshalJSON() const {
    return marshalGroup({.now = fast(false)->Name(),
                         .testUrl = testUrl_,
                         .expectedStatus = expectedStatus_,
                         .fixed = selected()});
}

// ForceSet skips the membership test; an empty name there ends pinning.
Error URLTestGroup::Set(std::string name) {
    if (!findByName(*GetProxies(false), name)) return ErrProxyNotExist;
    ForceSet(std::move(name));
    return {};
}

void URLTestGroup::ForceSet(std::string name) {
    {
        std::lock_guard lock(mu_);
        selected_ = std::move(name);
    }
    // The reset follows the store so that a new choice sees the name, and runs unlocked because
    // choose() takes mu_ inside fastSingle_.
    fastSingle_->Reset();
}

}  // namespace core::adapter::outboundgroup
