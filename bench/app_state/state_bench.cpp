// The app's state container beside the same graphs built with Qt's property bindings, in one run:
// 10,000 delay results into the delay table while 5,000 delay members are watched, and one settings
// change (the mixed port) with every provider of this build alive. Both sides compute the same
// values with the same functions; time and allocations per iteration are reported for each.

#include <benchmark/benchmark.h>

#include <QProperty>

#include <memory>
#include <string>
#include <vector>

#include "app/common/fake_clock.h"
#include "app/common/strings.h"
#include "app/providers/app_state.h"
#include "app/providers/catalogue.h"
#include "app/providers/config.h"
#include "app/providers/state/navigation.h"
#include "app/providers/state/system.h"
#include "bench/runtime/allocations.h"

namespace {

using namespace app::providers;
using app::models::DelayMap;
using Delay = std::optional<std::int64_t>;

// Runs two workloads, each on the provider Container and on a graph of QProperty bindings. On the
// container side a write is followed by flush, which brings the change to the listeners; on the Qt
// side setValue itself runs the dependent bindings and notifiers. The delay workload sends results
// from Result to watched members and counts how many were heard; the settings workload raises the
// mixed port and then reads it back from the derived values. If those checks fail, the benchmark
// reports an error in place of a time. Listeners and notifiers are held in vectors for the whole
// run, because dropping them would end the watching.
constexpr int kMembers = 5000;
// Twice kMembers, so each member gets two results per iteration: k = 3 and k = 5003 both go to
// "proxy 3".
constexpr int kResults = 10000;

// Subscriptions and results must both take their names from here, or a result would match no
// watched member.
std::string Name(int i) { return "proxy " + std::to_string(i); }
const std::string& Url() {
    static const std::string url = app::models::AppSettingProps{}.testUrl;
    return url;
}
// Result k of round r: a new value for member k % kMembers.
app::models::Delay Result(int round, int k) {
    // Round and k together make a value that does not repeat within a run, so each result is a
    // real change: round 1, k = 3 gives 10003, and k = 5003 gives 15003 for the same member. Round
    // is widened before the multiplication.
    return {.name = Name(k % kMembers), .url = Url(), .value = std::int64_t{round} * kResults + k};
}

// The table is keyed by URL, then by name. An unknown URL, an unknown name and a stored empty
// delay all come back as nullopt.
Delay Lookup(const DelayMap& m, const std::string& url, const std::string& name) {
    const auto* inner = m.find(url);
    const auto* value = inner ? inner->find(name) : nullptr;
    return value ? *value : std::nullopt;
}

void DelayResultsContainer(benchmark::State& state) {
    app::common::FakeClock clock;
    // The container holds a pointer to the clock, so the clock is declared first and outlives it.
    // The subscriptions come later still and are released before the container.
    Container c({}, &clock);
    std::int64_t heard = 0;
    std::vector<Subscription> subs;
    std::vector<Key> members;
    for (int i = 0; i < kMembers; ++i) {
        const auto m = delayProvider(Name(i));
        members.push_back(m.key);
        subs.push_back(c.listen<Delay>(m, [&heard](auto&, auto&) { ++heard; }));
    }
    auto source = c.notifier<DelayDataSource>(delayDataSourceProvider);
    int round = 0;
    std::uint64_t builds = 0;
    bench::CountAllocations allocs(state);
    for (auto _ : state) {
        state.PauseTiming();
        std::uint64_t before = 0;
        // Build counts only grow, so the loop's share is the difference of two sums. Both sums
        // walk all 5,000 members and are taken with the timer paused.
        for (const auto& k : members) before += c.buildCount(k);
        // Reset in each iteration, so after the loop it holds the last round's count: 10,000, not
        // 30,000 for three rounds.
        heard = 0;
        state.ResumeTiming();
        for (int k = 0; k < kResults; ++k) {
            source->setDelay(Result(round, k));
            // Flushing after each result delivers them one at a time. With one flush at the end,
            // the two results for a member could merge into one notification, and the counts
            // checked below would fall short.
            c.flush();
        }
        state.PauseTiming();
        std::uint64_t after = 0;
        for (const auto& k : members) after += c.buildCount(k);
        builds = after - before;
        ++round;
        state.ResumeTiming();
    }
    // Each result changes one member: that member alone is rebuilt and heard.
    if (heard != kResults || builds != static_cast<std::uint64_t>(kResults))
        state.SkipWithError("a result reached other members than its own");
    state.counters["memberBuilds"] = static_cast<double>(builds);
}
BENCHMARK(DelayResultsContainer)->Unit(benchmark::kMillisecond)->Iterations(3);

void DelayResultsQProperty(benchmark::State& state) {
    QProperty<std::string> settingsUrl(Url());
    QProperty<std::string> realTestUrl;
    // A property of its own, so the URL is trimmed once and its stored result is read by all
    // member bindings.
    realTestUrl.setBinding([&] { return app::common::trim(settingsUrl.value()); });
    QProperty<DelayMap> table;
    std::int64_t heard = 0;
    // Bindings and observers refer to a QProperty by its address and it cannot be moved, so each
    // one lives on the heap while the vector grows.
    std::vector<std::unique_ptr<QProperty<Delay>>> members;
    std::vector<QPropertyNotifier> notifiers;
    for (int i = 0; i < kMembers; ++i) {
        auto m = std::make_unique<QProperty<Delay>>();
        // Each binding reads the whole table, so one setValue runs all 5,000 lookups, but only the
        // member whose value differs notifies. The name is captured by value because the loop's
        // temporary is gone when the binding runs again.
        m->setBinding([&table, &realTestUrl, name = Name(i)] { return Lookup(table.value(), realTestUrl.value(), name); });
        notifiers.push_back(m->addNotifier([&heard] { ++heard; }));
        members.push_back(std::move(m));
    }
    int round = 0;
    bench::CountAllocations allocs(state);
    for (auto _ : state) {
        state.PauseTiming();
        heard = 0;
        state.ResumeTiming();
        for (int k = 0; k < kResults; ++k) {
            // withDelay hands back a whole new table, or nothing, in which case no write takes
            // place.
            if (auto next = withDelay(table.value(), Result(round, k))) table.setValue(std::move(*next));
        }
        ++round;
    }
    if (heard != kResults) state.SkipWithError("a result reached other members than its own");
}
BENCHMARK(DelayResultsQProperty)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every single provider with a body in this build, and members of the families the screens read,
// kept alive by a listener each (the database-backed and scoped ones stay out: they need a
// database or an editor).
std::vector<Subscription> KeepEverythingAlive(Container& c) {
    std::vector<Subscription> subs;
    for (const auto& e : catalogue::all()) {
        // A provider with parameters has no key without arguments, so families are skipped here
        // and chosen members of them are added below.
        if (!e.def().make || !e.parameters.empty() || e.library == catalogue::Library::database) continue;
        if (e.global == "proxyGroupProvider" || e.global == "ruleProvider") continue;
        // The callback is empty: the subscription is wanted only for keeping the provider alive.
        // The caller must hold the returned vector for as long as that should last.
        subs.push_back(c.listenAny(Key{&e.def(), {}}, [] {}));
    }
    for (int i = 0; i < kMembers; ++i) subs.push_back(c.listen<Delay>(delayProvider(Name(i)), [](auto&, auto&) {}));
    subs.push_back(c.listen<ColorScheme>(genColorSchemeProvider(app::models::Brightness::dark), [](auto&, auto&) {}));
    return subs;
}

void SettingsChangeContainer(benchmark::State& state) {
    app::common::FakeClock clock;
    Container c({}, &clock);
    auto subs = KeepEverythingAlive(c);
    // Settles the work left from subscribing, so the loop starts with a graph that is up to date.
    c.flush();
    auto patch = c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider);
    std::int64_t port = 7890;
    bench::CountAllocations allocs(state);
    for (auto _ : state) {
        // A new port each time, 7891 first, makes every update a real change; writing an equal
        // value could leave nothing to propagate.
        ++port;
        patch->update([port](const app::models::PatchVarnelConfig& p) { return p.copyWith({.mixedPort = port}); });
        c.flush();
    }
    if (c.read(updateParamsProvider).mixedPort != port || c.read(trayStateProvider).port != port)
        state.SkipWithError("the change did not reach its readers");
}
BENCHMARK(SettingsChangeContainer)->Unit(benchmark::kMicrosecond);

void SettingsChangeQProperty(benchmark::State& state) {
    using namespace app::models;
    const Config defaults;
    // The fourteen settings and the run-time values the derived ones read.
    QProperty<AppSettingProps> app(defaults.appSettingProps);
    QProperty<WindowProps> window(defaults.windowProps);
    QProperty<VpnProps> vpn(defaults.vpnProps);
    QProperty<NetworkProps> network(defaults.networkProps);
    QProperty<ThemeProps> theme(defaults.themeProps);
    QProperty<decltype(defaults.currentProfileId)> currentProfileId(defaults.currentProfileId);
    QProperty<decltype(defaults.davProps)> dav(defaults.davProps);
    QProperty<bool> overrideDns(defaults.overrideDns);
    QProperty<decltype(defaults.hotKeyActions)> hotKeys(defaults.hotKeyActions);
    QProperty<ProxiesStyleProps> proxiesStyle(defaults.proxiesStyleProps);
    QProperty<PatchVarnelConfig> patch(defaults.patchVarnelConfig);
    QProperty<decltype(defaults.excludeSSIDs)> excludeSSIDs(defaults.excludeSSIDs);
    QProperty<ZelkFirewallProps> firewall(defaults.zelkFirewallProps);
    QProperty<decltype(defaults.nodeProfileId)> nodeProfileId(defaults.nodeProfileId);
    QProperty<std::optional<std::int64_t>> runTime;
    QProperty<List<Group>> groups;
    QProperty<StrMap> selectedMap;

    // Reads every setting, so a change to any one of them, such as the port, assembles the whole
    // Config again. The bindings capture by reference, so the properties they read must be
    // declared before them.
    QProperty<Config> config;
    config.setBinding([&] {
        Config c;
        c.currentProfileId = currentProfileId.value();
        c.overrideDns = overrideDns.value();
        c.hotKeyActions = hotKeys.value();
        c.appSettingProps = app.value();
        c.davProps = dav.value();
        c.networkProps = network.value();
        c.vpnProps = vpn.value();
        c.themeProps = theme.value();
        c.proxiesStyleProps = proxiesStyle.value();
        c.windowProps = window.value();
        c.patchVarnelConfig = patch.value();
        c.excludeSSIDs = excludeSSIDs.value();
        c.zelkFirewallProps = firewall.value();
        c.nodeProfileId = nodeProfileId.value();
        return c;
    });
    // The selections are properties of their own: a dependant re-runs only when one changes.
    QProperty<RouteMode> routeMode([&] { return network.value().routeMode; });
    QProperty<AuthenticationProps> authentication([&] { return network.value().authentication; });
    // Runs on each port change because it reads patch. The route mode and authentication come from
    // their stored values, since network is not touched.
    QProperty<UpdateParams> updateParams(
        [&] { return updateParamsOf(patch.value(), routeMode.value(), authentication.value()); });
    QProperty<bool> isStart([&] { return runTime.value().has_value(); });
    QProperty<bool> systemProxy([&] { return network.value().systemProxy; });
    // Runs on any change to patch, but passes it on only if one of these three values differs. The
    // port is among them, so here trayState follows every time.
    QProperty<std::tuple<std::int64_t, Mode, bool>> trayPatch([&] {
        const auto& p = patch.value();
        return std::tuple<std::int64_t, Mode, bool>{p.mixedPort, p.mode, p.tun.enable};
    });
    QProperty<std::pair<bool, bool>> trayApp(
        [&] { return std::pair<bool, bool>{app.value().autoLaunch, app.value().showTrayTitle}; });
    QProperty<TrayState> trayState([&] {
        const auto p = trayPatch.value();
        return TrayState{.mode = std::get<1>(p),
                         .port = std::get<0>(p),
                         .autoLaunch = trayApp.value().first,
                         .systemProxy = systemProxy.value(),
                         .tunEnable = std::get<2>(p),
                         .isStart = isStart.value(),
                         .groups = groups.value(),
                         .selectedMap = selectedMap.value(),
                         .showTrayTitle = trayApp.value().second};
    });
    // Also reads patch, so the string is made again for each new port. It comes out equal, and its
    // notifier stays silent.
    QProperty<std::string> dns([&] { return patch.value().dns.toString(); });
    std::vector<QPropertyNotifier> notifiers;
    // QUntypedBindable lets properties of different types share one list. The empty notifiers
    // stand in for the container's listeners.
    for (QUntypedBindable b : {QUntypedBindable(&config), QUntypedBindable(&updateParams),
                               QUntypedBindable(&trayState), QUntypedBindable(&dns)})
        notifiers.push_back(b.addNotifier([] {}));
    std::int64_t port = 7890;
    bench::CountAllocations allocs(state);
    for (auto _ : state) {
        ++port;
        patch.setValue(patch.value().copyWith({.mixedPort = port}));
    }
    // Reading two derived values at the end shows that the last port went through the bindings and
    // not just into patch.
    if (updateParams.value().mixedPort != port || trayState.value().port != port)
        state.SkipWithError("the change did not reach its readers");
}
// The iteration count is left to the library; each run of the function starts again from 7890 with
// a new graph.
BENCHMARK(SettingsChangeQProperty)->Unit(benchmark::kMicrosecond);

}  // namespace
