// Proxies, delay tests and connections: the compact proxy listing, member selection, the bounded
// pool of concurrent delay tests and closing tracked connections.

#include "core/driver/internal.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/config/proxies.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::driver {

namespace {

constexpr int kDelayTestSlots = 50;

// Serialises selection changes from changeProxy and patchSelectGroup, so a config's saved choices
// and a user's choice are not applied at the same time. Allocated once and never freed, so it
// stays usable during process exit.
std::mutex& selectionLock() {
    static auto* mu = new std::mutex();
    return *mu;
}

// The delay-test slots: at most 50 tests at once. Waiters poll the count on their own timers so
// that a wait ends at its limit without any wake-up bookkeeping.
std::atomic<int>& delaySlotsInUse() {
    static std::atomic<int> used{0};
    return used;
}
// Takes a slot without waiting, or returns false when all are in use. A true result must be paired
// with one releaseDelayTestSlot.
bool tryTakeDelaySlot() {
    auto& used = delaySlotsInUse();
    int n = used.load();
    while (n < kDelayTestSlots) {
        // A failed exchange reloads n, so the limit is checked again before each retry. If two
        // threads both read 49, one stores 50, and the other then sees 50 and leaves the loop. A
        // plain increment after the check could let both in.
        if (used.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}
void releaseDelayTestSlot() { delaySlotsInUse().fetch_sub(1); }

// Time of the last report in nanoseconds; 0 means nothing has been reported yet.
std::atomic<int64_t> lastMissingProxyReport{0};

// Logs at most about once a second, because testing a whole list against an outdated config would
// otherwise log a line per proxy. A report 0.4 s after the previous one is dropped.
void reportMissingDelayTestProxy(const std::string& name) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t last = lastMissingProxyReport.load();
    if (last != 0 && now - last < 1000000000) return;
    // When several tests get here together, only the one that stores its time writes the line.
    if (!lastMissingProxyReport.compare_exchange_strong(last, now)) return;
    logError("delay test: %q is not part of the applied config", name);
}

// Relies on the group types standing next to each other in the enum, from Relay to LoadBalance. A
// new group type must be placed inside that range to be treated as a group.
bool isGroupKind(constant::AdapterType t) {
    return t >= constant::AdapterType::Relay && t <= constant::AdapterType::LoadBalance;
}

// Filters names down to existing groups and keeps their order. GLOBAL keeps its place if names
// contains it and is put first otherwise: with names A and B, where only A is a group, the result
// is GLOBAL, A, provided the map holds GLOBAL as a group.
std::vector<std::string> proxyGroupNames(const std::vector<std::string>& names, const tunnel::ProxyMap& all) {
    std::vector<std::string> out;
    bool sawGlobal = false;
    for (const auto& n : names) {
        if (n == "GLOBAL") sawGlobal = true;
        auto it = all->find(n);
        if (it != all->end() && it->second && isGroupKind(it->second->Type())) out.push_back(n);
    }
    if (!sawGlobal) {
        auto it = all->find("GLOBAL");
        if (it != all->end() && it->second && isGroupKind(it->second->Type()))
            out.insert(out.begin(), "GLOBAL");
    }
    return out;
}

// Plain proxies need only a name and a type, which avoids the full marshalling. For groups the
// full JSON is built and just the listed fields are copied out of it.
Result<json> proxySnapshot(const constant::ProxyPtr& proxy) {
    std::string type(constant::String(proxy->Type()));
    if (!isGroupKind(proxy->Type())) return json{{"name", proxy->Name()}, {"type", type}};
    auto full = proxy->MarshalJSON();
    if (!full) return full.Err();
    json snap = json::object();
    snap["name"] = proxy->Name();
    snap["type"] = type;
    const json& g = *full;
    // The group's own type string, when it has one, replaces the name taken from the enum.
    if (auto it = g.find("type"); it != g.end() && it->is_string()) snap["type"] = *it;
    snap["all"] = g.contains("all") ? g["all"] : json(nullptr);
    // The key is left out when no member is selected, so an empty name is not sent as a selection.
    if (auto it = g.find("now"); it != g.end() && it->is_string() && !it->get<std::string>().empty()) {
        snap["now"] = *it;
    }
    snap["testUrl"] = g.value("testUrl", std::string());
    snap["hidden"] = g.value("hidden", false);
    snap["icon"] = g.value("icon", std::string());
    return snap;
}

// Finds a group whose member can be chosen. The result is a raw pointer into the group's adapter,
// so the caller must hold the proxy returned through keep for as long as it uses the pointer. On
// an error keep is left untouched.
Result<adapter::outboundgroup::SelectAble*> selectableGroup(const std::string& name,
                                                            constant::ProxyPtr* keep) {
    auto all = tunnel::AllProxies();
    auto it = all->find(name);
    if (it == all->end() || !it->second) return errors::New("Not found group");
    auto adapter = it->second->Adapter();
    if (!adapter) return errors::New("Group has invalid proxy type");
    auto* sel = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get());
    if (!sel) return errors::New("Group is not selectable");
    *keep = it->second;
    return sel;
}

// Runs one delay test within the slot limit. It returns nullopt when no slot came free in time,
// and a value of -1 when the proxy is missing or the test failed, so callers can tell a test that
// never ran for lack of a slot from a failed one.
Task<std::optional<Delay>> handleTestDelay(TestDelayParams p) {
    std::string url = p.TestURL;
    // The URL in the request wins, then the one from the last setup, then the built-in default.
    if (url.empty()) url = lastSetupTestURL();
    if (url.empty()) url = defaultTestURL();
    Delay result{url, p.ProxyName, -1};
    auto all = tunnel::AllProxies();
    auto it = all->find(p.ProxyName);
    if (it == all->end() || !it->second) {
        reportMissingDelayTestProxy(p.ProxyName);
        co_return result;
    }
    // A century: longer than any test, short of what the clock's nanoseconds can add.
    constexpr int64_t kLongestTimeout = int64_t(100) * 365 * 24 * 3600 * 1000;
    // Zero or negative means 5000 ms. The cap is 3,153,600,000,000 ms, about 3.15e18 ns, which
    // leaves room below the 64-bit limit of about 9.22e18 when the clock's current value is added.
    auto limit = std::chrono::milliseconds(p.Timeout > 0 ? std::min(p.Timeout, kLongestTimeout) : 5000);
    auto waitUntil = std::chrono::steady_clock::now() + limit;
    // A slot is tried before the deadline is looked at, so even a very short timeout gets one
    // attempt. Sleeping through the runtime suspends this task and leaves the thread free for
    // others.
    while (!tryTakeDelaySlot()) {
        if (std::chrono::steady_clock::now() >= waitUntil) co_return std::nullopt;
        co_await runtime::Sleep(std::chrono::milliseconds(5));
    }
    // Declared only once a slot is held, so the early returns above give nothing back. From here
    // every way out frees the slot, including an exception from the test.
    struct slotGuard {
        ~slotGuard() { releaseDelayTestSlot(); }
    } guard;
    // The test gets the full limit again, not what the wait left over: with 5000 ms, a request may
    // wait nearly 5 s and then test for up to 5 s.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), limit);
    utils::IntRanges<uint16_t> anyStatus;
    auto delay = co_await it->second->URLTest(ctx, url, anyStatus);
    cancel();
    // A measured delay of 0 is not accepted as a success and leaves the value at -1.
    if (delay && *delay > 0) result.Value = *delay;
    co_return result;
}

}  // namespace

void registerProxyMethods() {
    registerMethod("getProxies", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       auto all = tunnel::AllProxies();
                       auto names = config::GetProxyNameList();
                       json proxies = json::object();
                       for (const auto& [name, proxy] : *all) {
                           if (!proxy) continue;
                           auto snap = proxySnapshot(proxy);
                           if (!snap) {
                               logError("MethodResponse marshal error: id=%s err=%v", resp.id(), snap.Err());
                               co_return;
                           }
                           // The names are the map's keys, so each is new: appended without the
                           // ordered object's search, which is linear per insert.
                           proxies.get_ref<json::object_t&>().emplace_back(name, std::move(*snap));
                       }
                       json groups = json::array();
                       // Without a name list from the config, the group list can still hold
                       // GLOBAL.
                       for (auto& n : proxyGroupNames(names ? *names : std::vector<std::string>{}, all)) {
                           groups.push_back(n);
                       }
                       resp.success(json{{"proxies", std::move(proxies)}, {"all", std::move(groups)}});
                   }));
    // The answer is a string: empty on success, otherwise the error text, and both go through
    // success.
    registerMethod("changeProxy", withArguments<ChangeProxyParams>(
                                      [](ChangeProxyParams p, const MethodResponse& resp) -> Task<void> {
                                          safeGo(resp, [p, resp]() -> Task<void> {
                                              // Set on a fallback group may test the member first: off the
                                              // loops.
                                              auto work1 = [p]() -> std::string {
                                                  // Taken inside the blocking work, so waiting for
                                                  // another selection change does not hold up an event
                                                  // loop.
                                                  std::lock_guard lock(selectionLock());
                                                  constant::ProxyPtr keep;
                                                  auto sel = selectableGroup(p.GroupName, &keep);
                                                  if (!sel) return sel.Err().Message();
                                                  // An empty name skips the checked Set and calls
                                                  // ForceSet with an empty selection; no error can
                                                  // come back from this path.
                                                  if (p.ProxyName.empty()) {
                                                      (*sel)->ForceSet("");
                                                      return {};
                                                  }
                                                  Error err = (*sel)->Set(p.ProxyName);
                                                  return err ? err.Message() : std::string();
                                              };
                                              auto answer = co_await runtime::Blocking(std::move(work1));
                                              resp.success(answer);
                                          });
                                          co_return;
                                      }));
    registerMethod(
        "asyncTestDelay",
        withArguments<TestDelayParams>([](TestDelayParams p, const MethodResponse& resp) -> Task<void> {
            safeGo(resp, [p, resp]() -> Task<void> {
                auto d = co_await handleTestDelay(p);
                if (!d) {
                    // null tells the app that the test found no free slot within its timeout, as
                    // opposed to a value of -1.
                    resp.success(nullptr);
                } else {
                    resp.success(json{{"url", d->Url}, {"name", d->Name}, {"value", d->Value}});
                }
            });
            co_return;
        }));
    registerMethod("closeConnections", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       route::CloseAllConnections();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("closeConnection",
                   withArguments<std::string>([](std::string id, const MethodResponse& resp) -> Task<void> {
                       auto t = statistic::DefaultManager().Get(id);
                       if (t) (void)t->Close();
                       // Tells whether the id was being tracked. The result of Close is ignored,
                       // so true does not promise a clean close.
                       resp.success(t != nullptr);
                       co_return;
                   }));
}

// Used by setupConfig's selection patch.
void patchSelectGroup(const std::map<std::string, std::string>& selected) {
    std::lock_guard lock(selectionLock());
    auto all = tunnel::AllProxies();
    for (const auto& [name, proxy] : *all) {
        auto it = selected.find(name);
        // Groups without an entry in selected keep their current choice, and entries that name no
        // existing proxy have no effect.
        if (it == selected.end() || !proxy) continue;
        auto adapter = proxy->Adapter();
        // The cast gives null for a missing adapter and for anything that is not selectable, so
        // such entries are skipped. Unlike Set in changeProxy, ForceSet reports nothing back here.
        if (auto* sel = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get()))
            sel->ForceSet(it->second);
    }
}

}  // namespace core::driver
