#include "core/engine/adapter/adapter.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/await.h"

namespace core::adapter {

std::atomic<bool> UnifiedDelaySwitch{false};

namespace {

// Set at start and read after every test; replaced whole.
std::atomic<std::shared_ptr<const DelayResultHookFunc>> delayResultHook;

void trim(queue::Queue<constant::DelayHistory>& q) {
    if (q.Len() > kDefaultHistoriesNum) q.Pop();
}

}  // namespace

void SetDelayResultHook(DelayResultHookFunc hook) {
    delayResultHook.store(hook ? std::make_shared<const DelayResultHookFunc>(std::move(hook)) : nullptr);
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

Task<Result<constant::ConnPtr>> Proxy::DialContext(ContextPtr ctx, constant::MetadataPtr metadata) {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> Proxy::ListenPacketContext(ContextPtr ctx,
                                                                 constant::MetadataPtr metadata) {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
    return std::make_shared<Proxy>(std::move(adapter));
}

std::shared_ptr<internalProxyState> Proxy::state(const std::string& url) const {
    auto [s, found] = extra_.Load(url);
    return found ? s : nullptr;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
    if (auto s = state(url)) return s->alive.load();
    return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(const std::string& url) const {
    if (auto s = state(url)) return s->history.Copy();
    return {};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
    std::map<std::string, constant::ProxyState> out;
    extra_.Range([&](const std::string& url, const std::shared_ptr<internalProxyState>& s) {
        out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
        return true;
    });
    return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
    constexpr uint16_t kUnknown = 0xffff;
    auto s = state(url);
    if (!s || !s->alive.load()) return kUnknown;
    uint16_t last = s->history.Last().Delay;
    return last == 0 ? kUnknown : last;
}

void Proxy::record(const std::string& url, uint16_t delay, bool alive, bool satisfied) {
    if (auto hook = delayResultHook.load()) (*hook)(url, Name(), delay);
    const auto now = std::chrono::system_clock::now();
    alive_.store(alive);
    history_.Put(constant::DelayHistory{now, alive ? delay : uint16_t(0)});
    trim(history_);
    auto [s, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
    const bool good = alive && satisfied;
    s->alive.store(good);
    s->history.Put(constant::DelayHistory{now, good ? delay : uint16_t(0)});
    trim(s->history);
}

Result<nlohmann::ordered_json> Proxy::MarshalJSON() const {
    auto own = adapter_->MarshalJSON();
    if (!own) return own.Err();
    // Written as one object with sorted keys; the adapter's keys of the same names give way.
    std::map<std::string, nlohmann::ordered_json> keys;
    if (own->is_object()) {
        for (auto& [k, v] : own->items()) keys[k] = std::move(v);
    }
    auto history = nlohmann::ordered_json::array();
    for (const auto& h : DelayHistory()) history.push_back(h);
    keys["history"] = std::move(history);
    auto extra = nlohmann::ordered_json::object();
    for (const auto& [url, s] : ExtraDelayHistories()) extra[url] = s;
    keys["extra"] = std::move(extra);
    keys["alive"] = alive_.load();
    keys["name"] = Name();
    keys["udp"] = SupportUDP();
    keys["uot"] = SupportUOT();
    const constant::ProxyInfo info = ProxyInfo();
    keys["xudp"] = info.XUDP;
    keys["tfo"] = info.TFO;
    keys["mptcp"] = info.MPTCP;
    keys["smux"] = info.SMUX;
    keys["interface"] = info.Interface;
    keys["routing-mark"] = info.RoutingMark;
    keys["provider-name"] = info.ProviderName;
    keys["dialer-proxy"] = info.DialerProxy;
    auto out = nlohmann::ordered_json::object();
    for (auto& [k, v] : keys) out[k] = std::move(v);
    return out;
}

}  // namespace core::adapter
