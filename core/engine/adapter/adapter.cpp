/*
 * Couples one adapter with its health record and turns both into JSON. Dialling and listening go
 * straight to the adapter; record takes the outcome of a delay test and writes it twice, once for
 * the proxy overall and once for the tested URL. The getters read the same atomics, queues and map
 * with no lock around them all, so a reader may meet a result that is only half recorded.
 * MarshalJSON builds a document while AppendJSON writes text directly, and both have to give the
 * same keys, order and values: a change to one belongs in the other too.
 */
#include "core/engine/adapter/adapter.h"

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter {

std::atomic<bool> UnifiedDelaySwitch{false};

namespace {

// Set at start and read after every test; replaced whole.
std::atomic<std::shared_ptr<const DelayResultHookFunc>> delayResultHook;

// Removes at most one entry, which suffices because it follows each Put: ten kept plus one new
// make eleven, and the Pop brings back ten. Put and trim are two steps, so tests recording at the
// same time can push a queue above the limit for a moment.
void trim(queue::Queue<constant::DelayHistory>& q) {
    if (q.Len() > kDefaultHistoriesNum) q.Pop();
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// As to_json of a history writes it.
void appendHistory(std::string& out, const std::vector<constant::DelayHistory>& history) {
    // An empty history gives "[]", as the empty array in MarshalJSON does.
    out += '[';
    for (size_t i = 0; i < history.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"time\":";
        gofmt::AppendJSONString(out, gofmt::FormatRFC3339Nano(history[i].Time, gofmt::Zone::Local()));
        out += ",\"delay\":";
        gofmt::AppendJSONInt(out, history[i].Delay);
        out += '}';
    }
    out += ']';
}

// The keys Proxy writes itself, sorted; the adapter's keys of these names give way.
enum class OwnKey {
    // AppendJSON casts an index of kOwnKeys to this type, so each enumerator must stand at the
    // position of its key: index 1 is both dialerProxy and "dialer-proxy".
    alive,
    dialerProxy,
    extra,
    history,
    interface,
    mptcp,
    name,
    providerName,
    routingMark,
    smux,
    tfo,
    udp,
    uot,
    xudp
};
constexpr std::array<std::string_view, 14> kOwnKeys = {
    "alive",         "dialer-proxy", "extra", "history", "interface", "mptcp", "name",
    "provider-name", "routing-mark", "smux",  "tfo",     "udp",       "uot",   "xudp"};

// The binary search in ownKey and the merge in AppendJSON both need this order. The check covers
// the strings alone, so the enumerators have to be kept in step by hand.
static_assert(std::is_sorted(kOwnKeys.begin(), kOwnKeys.end()));

bool ownKey(std::string_view key) { return std::binary_search(kOwnKeys.begin(), kOwnKeys.end(), key); }

using Member = std::pair<std::string_view, const nlohmann::ordered_json*>;

}  // namespace

// An empty function is stored as a null pointer, which leaves record a single test to make. A
// record that is already running holds its own reference to the previous hook and can still call
// it after this returns.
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

// Only looks: a URL that was never tested gives null and gets no entry, so queries do not add to
// "extra".
std::shared_ptr<internalProxyState> Proxy::state(const std::string& url) const {
    auto [s, found] = extra_.Load(url);
    return found ? s : nullptr;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
    if (auto s = state(url)) return s->alive.load();
    // Without an entry the overall flag answers, so an untested URL counts as dead when the latest
    // test of some other URL failed.
    return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(const std::string& url) const {
    if (auto s = state(url)) return s->history.Copy();
    return {};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
    std::map<std::string, constant::ProxyState> out;
    extra_.Range([&](const std::string& url, const std::shared_ptr<internalProxyState>& s) {
        // The flag and the history are read one after the other, so a test finishing in between
        // can show in just one of them.
        out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
        return true;
    });
    return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
    // The largest 16-bit value, so that no measured delay compares as slower than an untested or
    // dead URL.
    constexpr uint16_t kUnknown = 0xffff;
    auto s = state(url);
    if (!s || !s->alive.load()) return kUnknown;
    uint16_t last = s->history.Last().Delay;
    // record sets the flag before it adds the history entry, so after a failure a reader can find
    // the URL alive with the old 0 still last; that must not pass for the fastest delay.
    return last == 0 ? kUnknown : last;
}

// A failed test arrives as delay 0 with alive false. An answer after 120 ms with an unexpected
// status puts 120 and alive into the overall state, but 0 and dead into the URL's own.
void Proxy::record(const std::string& url, uint16_t delay, bool alive, bool satisfied) {
    // Runs before the new state is stored, so a hook that queries this proxy sees the result of
    // the test before. It gets the measured delay even when the status was not an expected one.
    if (auto hook = delayResultHook.load()) (*hook)(url, Name(), delay);
    // Taken once, so that the entries of one test carry the same time in both histories.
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
        // Goes in first, so that the assignments below replace the adapter's values: an adapter's
        // own "name" gives way to Name().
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
    // ordered_json keeps insertion order, so filling it from the sorted map is what sorts the
    // keys.
    for (auto& [k, v] : keys) out[k] = std::move(v);
    return out;
}

Error Proxy::AppendJSON(std::string& out) const {
    // Has to live until the last key is written: the Member entries below are views and pointers
    // into it.
    auto own = adapter_->MarshalJSON();
    if (!own) return own.Err();
    // The adapter's remaining keys, sorted: on the stack for the few an adapter has.
    std::array<Member, 16> inline_;
    std::vector<Member> spilled;
    size_t n = 0;
    if (own->is_object()) {
        for (const auto& [k, v] : own->items()) {
            if (ownKey(k)) continue;
            if (n < inline_.size()) {
                inline_[n++] = {k, &v};
                continue;
            }
            // The 17th key moves the first 16 over, so spilled then holds all of them and inline_
            // is no longer used.
            if (spilled.empty()) spilled.assign(inline_.begin(), inline_.end());
            spilled.emplace_back(k, &v);
            ++n;
        }
    }
    // n limits the view to the slots that were filled; the rest hold null pointers.
    std::span<Member> adapterKeys =
        spilled.empty() ? std::span<Member>(inline_.data(), n) : std::span<Member>(spilled);
    std::sort(adapterKeys.begin(), adapterKeys.end(),
              [](const Member& a, const Member& b) { return a.first < b.first; });

    const constant::ProxyInfo info = ProxyInfo();
    auto writeOwn = [&](OwnKey key) {
        switch (key) {
            case OwnKey::alive:
                appendBool(out, alive_.load());
                break;
            case OwnKey::dialerProxy:
                gofmt::AppendJSONString(out, info.DialerProxy);
                break;
            case OwnKey::extra: {
                out += '{';
                bool first = true;
                for (const auto& [url, s] : ExtraDelayHistories()) {
                    if (!first) out += ',';
                    first = false;
                    gofmt::AppendJSONString(out, url);
                    out += ":{\"alive\":";
                    appendBool(out, s.Alive);
                    out += ",\"history\":";
                    appendHistory(out, s.History);
                    out += '}';
                }
                out += '}';
                break;
            }
            case OwnKey::history:
                appendHistory(out, DelayHistory());
                break;
            case OwnKey::interface:
                gofmt::AppendJSONString(out, info.Interface);
                break;
            case OwnKey::mptcp:
                appendBool(out, info.MPTCP);
                break;
            case OwnKey::name:
                gofmt::AppendJSONString(out, Name());
                break;
            case OwnKey::providerName:
                gofmt::AppendJSONString(out, info.ProviderName);
                break;
            case OwnKey::routingMark:
                gofmt::AppendJSONInt(out, info.RoutingMark);
                break;
            case OwnKey::smux:
                appendBool(out, info.SMUX);
                break;
            case OwnKey::tfo:
                appendBool(out, info.TFO);
                break;
            case OwnKey::udp:
                appendBool(out, SupportUDP());
                break;
            case OwnKey::uot:
                appendBool(out, SupportUOT());
                break;
            case OwnKey::xudp:
                appendBool(out, info.XUDP);
                break;
        }
    };

    out += '{';
    size_t a = 0, o = 0;
    while (a < adapterKeys.size() || o < kOwnKeys.size()) {
        // Each pass advances one of the two indexes, so both are 0 on the first pass only.
        if (a > 0 || o > 0) out += ',';
        // Merges two sorted lists. Equal keys cannot meet, since ownKey filtered them out above.
        // With adapter keys "id" and "type", "id" goes between "history" and "interface", and
        // "type" between "tfo" and "udp".
        if (o == kOwnKeys.size() || (a < adapterKeys.size() && adapterKeys[a].first < kOwnKeys[o])) {
            gofmt::AppendJSONString(out, adapterKeys[a].first);
            out += ':';
            Result<std::string> value = gofmt::MarshalJSON(*adapterKeys[a].second);
            if (!value) return value.Err();
            out += *value;
            ++a;
        } else {
            gofmt::AppendJSONString(out, kOwnKeys[o]);
            out += ':';
            writeOwn(static_cast<OwnKey>(o));
            ++o;
        }
    }
    out += '}';
    return {};
}

}  // namespace core::adapter
