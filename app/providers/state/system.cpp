#include "app/providers/state/system.h"

#include <QMetaObject>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/common/tasks.h"

namespace app::providers {

using models::List;

bool isStart(Ref& ref) {
    return ref.watch(
        runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
}

bool suspend(Ref& ref) {
    const auto ssid = ref.watch(currentSSIDProvider);
    const auto excluded = ref.watch(excludeSSIDsProvider);
    if (!ssid) return false;
    return std::find(excluded.begin(), excluded.end(), *ssid) != excluded.end();
}

CheckIpState checkIp(Ref& ref) { return {ref.watch(checkIpNumProvider), ref.watch(initProvider)}; }

models::UpdateParams updateParams(Ref& ref) {
    const auto routeMode =
        ref.watch(networkSettingProvider.select([](const models::NetworkProps& n) { return n.routeMode; }));
    const auto authentication = ref.watch(
        networkSettingProvider.select([](const models::NetworkProps& n) { return n.authentication; }));
    return ref.watch(
        patchVarnelConfigProvider.select([routeMode, authentication](const models::PatchVarnelConfig& p) {
            return updateParamsOf(p, routeMode, authentication);
        }));
}

models::UpdateParams updateParamsOf(const models::PatchVarnelConfig& p, models::RouteMode routeMode,
                                    const models::AuthenticationProps& authentication) {
    return models::UpdateParams{
        .tun = p.tun.getRealTun(routeMode),
        .mixedPort = p.mixedPort,
        .allowLan = p.allowLan,
        .findProcessMode = p.findProcessMode,
        .mode = p.mode,
        .logLevel = p.logLevel,
        .ipv6 = p.ipv6,
        .tcpConcurrent = p.tcpConcurrent,
        .externalController = p.externalController,
        .unifiedDelay = p.unifiedDelay,
        .authentication = authentication.credentials(),
        .geoAutoUpdate = p.geoAutoUpdate,
        .geoUpdateInterval = p.geoUpdateInterval,
    };
}

models::TrayState trayState(Ref& ref) {
    const bool started = ref.watch(isStartProvider);
    const bool systemProxy =
        ref.watch(networkSettingProvider.select([](const models::NetworkProps& n) { return n.systemProxy; }));
    const auto patch = ref.watch(patchVarnelConfigProvider.select([](const models::PatchVarnelConfig& p) {
        return std::tuple<std::int64_t, models::Mode, bool>{p.mixedPort, p.mode, p.tun.enable};
    }));
    const auto app = ref.watch(appSettingProvider.select([](const models::AppSettingProps& a) {
        return std::pair<bool, bool>{a.autoLaunch, a.showTrayTitle};
    }));
    return models::TrayState{
        .mode = std::get<1>(patch),
        .port = std::get<0>(patch),
        .autoLaunch = app.first,
        .systemProxy = systemProxy,
        .tunEnable = std::get<2>(patch),
        .isStart = started,
        .groups = ref.watch(currentGroupsStateProvider).value,
        .selectedMap = ref.watch(selectedMapProvider),
        .showTrayTitle = app.second,
    };
}

// ---- The parsed configuration ----

namespace {
GetConfig& CurrentGetConfig() {
    static GetConfig fn;
    return fn;
}
}  // namespace

void setGetConfig(GetConfig getConfig) { CurrentGetConfig() = std::move(getConfig); }

models::VarnelConfig buildVarnelConfig(const common::Json& map) {
    models::VarnelConfig config = models::VarnelConfig::fromJson(map);
    std::vector<models::StrMap::Entry> types;
    auto set = [&types](const std::string& name, const std::string& type) {
        for (auto& [n, t] : types) {
            if (n == name) {
                t = type;
                return;
            }
        }
        types.emplace_back(name, type);
    };
    for (const auto& p : config.proxies) set(p.name, p.type);
    for (const auto& g : config.proxyGroups) set(g.name, std::string(g.type.value()));
    return config.copyWith({.proxyTypeMap = models::StrMap(std::move(types))});
}

common::Deferred<models::VarnelConfig> varnelConfigTask(common::Json map) {
    common::Deferred<models::VarnelConfig> out;
    QObject* home = common::detail::UiContext();
    QThreadPool::globalInstance()->start([out, home, map = std::move(map)]() mutable {
        std::optional<models::VarnelConfig> config;
        std::exception_ptr error;
        try {
            config = buildVarnelConfig(map);
        } catch (...) {
            error = std::current_exception();
        }
        // The answer goes back to the loop that asked.
        QMetaObject::invokeMethod(
            home,
            [out, config = std::move(config), error]() mutable {
                if (error) {
                    out.fail(error);
                } else {
                    out.complete(std::move(*config));
                }
            },
            Qt::QueuedConnection);
    });
    return out;
}

common::Deferred<models::VarnelConfig> varnelConfig(Ref&, std::int64_t profileId) {
    const GetConfig& getConfig = CurrentGetConfig();
    if (!getConfig) {
        return common::Deferred<models::VarnelConfig>::failed(
            std::make_exception_ptr(enums::StateError("no core controller to ask for the configuration")));
    }
    common::Deferred<models::VarnelConfig> out;
    common::Deferred<common::Json> map = getConfig(profileId);
    map.onSettled([map, out](std::exception_ptr e) mutable {
        if (e) {
            out.fail(e);
            return;
        }
        // The task's own handle stays with its continuation until it answers.
        auto task = varnelConfigTask(map.get());
        task.onSettled([task, out](std::exception_ptr e) mutable {
            if (e) {
                out.fail(e);
            } else {
                out.complete(task.get());
            }
        });
    });
    return out;
}

// ---- The setup state ----

std::int64_t EpochMillisFloor(const models::DateTime& t) {
    const std::int64_t m = t.micros / 1000;
    return (t.micros % 1000 != 0 && t.micros < 0) ? m - 1 : m;
}

common::Deferred<models::SetupState> setupState(Ref& ref, std::optional<std::int64_t> profileId) {
    const auto profile = ref.watch(profileProvider(profileId));
    const auto dns =
        ref.watch(patchVarnelConfigProvider.select([](const models::PatchVarnelConfig& p) { return p.dns; }));
    const bool overrideDns = ref.watch(overrideDnsProvider);
    const models::OverwriteType type =
        profile ? profile->overwriteType : models::OverwriteType(models::OverwriteType::standard);
    models::SetupState base{
        .profileId = profileId,
        .profileLastUpdateDate = profile && profile->lastUpdateDate
                                     ? std::optional(EpochMillisFloor(*profile->lastUpdateDate))
                                     : std::nullopt,
        .overwriteType = type,
        .overrideDns = overrideDns,
        .dns = dns,
        .matchTarget =
            profile && type == models::OverwriteType::standard ? profile->matchTarget : std::nullopt,
    };
    if (!profileId) return common::Deferred<models::SetupState>::ready(base);
    auto& db = appDatabase();
    const std::int64_t id = *profileId;
    const std::optional<std::int64_t> scriptId = profile ? profile->scriptId : std::nullopt;
    // One read on the worker gives all the rows of this override kind.
    auto rows = db.run([&db, id, type, scriptId, base](database::Executor& ex) {
        models::SetupState s = base;
        if (type == models::OverwriteType::standard) {
            s.addedRules = db.rulesDao().queryAddedRules(id).run(ex);
        } else if (type == models::OverwriteType::custom) {
            s.rules = db.rulesDao().queryProfileCustomRules(id).run(ex);
            s.proxyGroups = db.proxyGroupsDao().query(id).run(ex);
        } else if (scriptId) {
            const auto scripts = db.scriptsDao().get(*scriptId).run(ex);
            if (!scripts.empty()) s.script = scripts.front();
        }
        return s;
    });
    common::Deferred<models::SetupState> out;
    rows.then([out](models::SetupState s) mutable { out.complete(std::move(s)); },
              [out](std::exception_ptr e) mutable { out.fail(e); });
    return out;
}

// The bindings of the header's providers, declared there.
template ZV_BIND_FUNCTION(CheckIpState);
template ZV_BIND_FUNCTION(models::UpdateParams);
template ZV_BIND_FUNCTION(models::TrayState);
template ZV_BIND_FUNCTION_FAMILY(models::HotKeyAction);
template ZV_BIND_ASYNC_FAMILY(models::VarnelConfig);
template ZV_BIND_ASYNC_FAMILY(models::SetupState);
template ZV_BIND_FUNCTION_FAMILY(std::optional<Profile>);

models::HotKeyAction getHotKeyAction(Ref& ref, const Argument& a) {
    const auto action = a.as<models::HotAction>();
    return ref.watch(
        hotKeyActionsProvider.select([action](const models::List<models::HotKeyAction>& list) {
            for (const auto& h : list) {
                if (h.action == action) return h;
            }
            return models::HotKeyAction{.action = action};
        }));
}

common::Deferred<models::VarnelConfig> varnelConfigOf(Ref& ref, const Argument& a) { return varnelConfig(ref, a.as<std::int64_t>()); }

common::Deferred<models::SetupState> setupStateOf(Ref& ref, const Argument& a) { return setupState(ref, a.as<std::optional<std::int64_t>>()); }

std::optional<Profile> profile(Ref& ref, const Argument& a) {
    return models::ProfilesExt::getProfile(ref.watch(profilesProvider),
                                           a.as<std::optional<std::int64_t>>());
}

}  // namespace app::providers
