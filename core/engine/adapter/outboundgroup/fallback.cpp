#include <nlohmann/json.hpp>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"

namespace core::adapter::outboundgroup {

namespace {
constexpr auto kSetTestTimeout = std::chrono::seconds(5);
}

Fallback::Fallback(GroupBaseOption base, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<ProxyGroupPtr> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                  const GroupCommonOption& option) {
    GroupBaseOption base =
        baseOption(AdapterType::Fallback, std::move(emptyFallback), std::move(providers), option);
    auto group = std::make_shared<Fallback>(base, option);
    if (Error err = group->init(base)) return err;
    return ProxyGroupPtr(std::move(group));
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
    ProxyList list = GetProxies(touch);
    const std::vector<ProxyPtr>& members = *list;
    std::lock_guard lock(mu_);
    for (const ProxyPtr& p : members) {
        if (selected_.empty()) {
            if (p->AliveForTestUrl(testUrl_)) return p;
            continue;
        }
        if (p->Name() != selected_) continue;
        if (p->AliveForTestUrl(testUrl_)) return p;
        // The fix is dropped once its member is found dead; the scan goes on from here.
        selected_.clear();
    }
    return members.front();
}

HealthCheckAction Fallback::action() { return baseAction(); }

Task<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    return dialMember(findAliveProxy(true), std::move(ctx), std::move(metadata), action());
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    // Packet errors are not counted.
    return listenMember(findAliveProxy(true), std::move(ctx), std::move(metadata), nullptr);
}

bool Fallback::SupportUDP() const {
    if (disableUDP_) return false;
    return findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
    return findAliveProxy(false)->IsL3Protocol(metadata);
}

ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) { return findAliveProxy(touch); }

std::string Fallback::Now() { return findAliveProxy(false)->Name(); }

Result<nlohmann::ordered_json> Fallback::MarshalJSON() const {
    std::string fixed;
    {
        std::lock_guard lock(mu_);
        fixed = selected_;
    }
    return marshalGroup({.now = findAliveProxy(false)->Name(),
                         .testUrl = testUrl_,
                         .expectedStatus = expectedStatus_,
                         .fixed = std::move(fixed)});
}

void Fallback::ForceSet(std::string name) {
    std::lock_guard lock(mu_);
    selected_ = std::move(name);
}

namespace {

// One test of a member whose result the member records; the caller only waits for it.
Task<void> testOnce(ProxyPtr proxy, std::string url, std::string expectedStatus,
                    std::shared_ptr<runtime::Event> done) {
    auto parsed = utils::NewUnsignedRanges<uint16_t>(expectedStatus);
    utils::IntRanges<uint16_t> ranges;
    if (parsed.Ok()) ranges = *parsed;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kSetTestTimeout);
    Result<uint16_t> ignored = co_await proxy->URLTest(ctx, url, ranges);
    (void)ignored;
    cancel();
    if (done) done->Fire();
}

}  // namespace

Task<Error> Fallback::SetAsync(std::string name) {
    ProxyPtr proxy = findByName(*GetProxies(false), name);
    if (!proxy) co_return ErrProxyNotExist;
    ForceSet(name);
    if (!proxy->AliveForTestUrl(testUrl_)) co_await testOnce(proxy, testUrl_, expectedStatus_, nullptr);
    co_return Error{};
}

Error Fallback::Set(std::string name) {
    ProxyPtr proxy = findByName(*GetProxies(false), name);
    if (!proxy) return ErrProxyNotExist;
    ForceSet(name);
    if (proxy->AliveForTestUrl(testUrl_)) return {};
    auto done = std::make_shared<runtime::Event>();
    runtime::Spawn(testOnce(proxy, testUrl_, expectedStatus_, done));
    // A loop must not wait; there the test runs on and is recorded when it ends.
    if (!runtime::CurrentLoop()) done->WaitBlocking();
    return {};
}

}  // namespace core::adapter::outboundgroup
