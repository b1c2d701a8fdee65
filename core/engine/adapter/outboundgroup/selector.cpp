#include <nlohmann/json.hpp>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter::outboundgroup {

GroupBaseOption baseOption(AdapterType type, ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                           const GroupCommonOption& option) {
    return GroupBaseOption{
        .Name = option.Name,
        .Type = type,
        .Hidden = option.Hidden,
        .Icon = option.Icon,
        .Filter = option.Filter,
        .ExcludeFilter = option.ExcludeFilter,
        .ExcludeType = option.ExcludeType,
        .TestTimeout = option.TestTimeout,
        .MaxFailedTimes = option.MaxFailedTimes,
        .EmptyFallback = std::move(emptyFallback),
        .Providers = std::move(providers),
    };
}

Selector::Selector(GroupBaseOption base, std::string selected, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      selected_(std::move(selected)) {}

Result<ProxyGroupPtr> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                  std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option) {
    GroupBaseOption base =
        baseOption(AdapterType::Selector, std::move(emptyFallback), std::move(providers), option);
    auto group = std::make_shared<Selector>(base, std::move(defaultSelected), option);
    if (Error err = group->init(base)) return err;
    return ProxyGroupPtr(std::move(group));
}

ProxyPtr Selector::selectedProxy(bool touch) const {
    ProxyList members = GetProxies(touch);
    std::lock_guard lock(mu_);
    // The pick is looked up once per member list, not on every connection.
    if (pick_ && members == pickList_) return pick_;
    ProxyPtr p = findByName(*members, selected_);
    if (!p) p = members->front();
    pickList_ = std::move(members);
    pick_ = p;
    return p;
}

Task<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    return dialMember(selectedProxy(true), std::move(ctx), std::move(metadata), nullptr);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    return listenMember(selectedProxy(true), std::move(ctx), std::move(metadata), nullptr);
}

bool Selector::SupportUDP() const {
    if (disableUDP_) return false;
    return selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
    return selectedProxy(false)->IsL3Protocol(metadata);
}

ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::Now() { return selectedProxy(false)->Name(); }

Result<nlohmann::ordered_json> Selector::MarshalJSON() const {
    return marshalGroup({.now = selectedProxy(false)->Name(),
                         .testUrl = testUrl_ == DefaultTestURL() ? std::string() : testUrl_});
}

Error Selector::Set(std::string name) {
    if (!findByName(*GetProxies(false), name)) return ErrProxyNotExist;
    ForceSet(std::move(name));
    return {};
}

void Selector::ForceSet(std::string name) {
    std::lock_guard lock(mu_);
    selected_ = std::move(name);
    pick_ = nullptr;
}

}  // namespace core::adapter::outboundgroup
