// The core's configuration state behind the pipe: initialisation, reading and applying the app's
// document, patches, starting and stopping the listeners, shutdown, and the hooks through which
// lower layers report to the app.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/driver/internal.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/config/config.h"
#include "core/engine/config/identities.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/config/users.h"
#include "core/engine/constant/path.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/hub.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/listener.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::driver {

namespace {

struct coreState {
    // The core lock: init, apply, patch, listeners, shutdown. Held across the apply's awaits.
    runtime::AsyncMutex coreMu;
    std::atomic<bool> initialised{false};
    std::atomic<bool> listenersStarted{false};
    // Whether a setupConfig applied a document since the start or the last shutdown. The document
    // in force is the executor's: the control API applies others, and a copy kept here held the
    // replaced proxies' transports open.
    bool applied = false;  // guarded by coreMu
    std::mutex urlMu;      // guards lastSetupTestURL
    std::string lastSetupTestURL;
};
coreState& state() {
    static auto* s = new coreState();
    return *s;
}

// The last profile `getConfig` read and its answer. Every apply asks for the same document again,
// and the answer depends on nothing but the bytes, the age identities that may decrypt them and
// the geodata mode (the one setting the defaults take from the running core).
struct profileAnswer {
    std::string bytes;
    std::vector<std::string> identities;
    bool geodataMode = false;
    std::string json;
    bool operator==(const profileAnswer& o) const {
        return geodataMode == o.geodataMode && identities == o.identities && bytes == o.bytes;
    }
};

std::mutex& profileAnswerMu() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::optional<profileAnswer>& lastProfileAnswer() {  // guarded by profileAnswerMu
    static auto* last = new std::optional<profileAnswer>();
    return *last;
}

// The document `validateConfig` last accepted, parsed, for the `getConfig` of the same bytes that
// follows it when a profile is added or updated. Taken by the next `getConfig` whatever it asks
// for, and dropped by an apply, so it never outlives the one answer it is kept for.
struct validatedDocument {
    profileAnswer key;
    config::RawConfig raw;
};
std::optional<validatedDocument>& lastValidated() {  // guarded by profileAnswerMu
    static auto* last = new std::optional<validatedDocument>();
    return *last;
}

void keepValidated(std::string bytes, config::RawConfig raw, std::vector<std::string> identities,
                   bool geodataMode) {
    // Kept only when nothing the parse depended on changed while it ran.
    if (identities != config::AgeIdentities() || geodataMode != geodata::GeodataMode()) return;
    std::lock_guard lock(profileAnswerMu());
    lastValidated() =
        validatedDocument{{std::move(bytes), std::move(identities), geodataMode, {}}, std::move(raw)};
}

std::optional<config::RawConfig> takeValidated(const profileAnswer& key) {
    std::optional<validatedDocument> taken;
    {
        std::lock_guard lock(profileAnswerMu());
        taken.swap(lastValidated());
    }
    if (!taken || !(taken->key == key)) return std::nullopt;
    return std::move(taken->raw);
}

void dropValidated() {
    std::optional<validatedDocument> dropped;
    std::lock_guard lock(profileAnswerMu());
    dropped.swap(lastValidated());
}

Result<std::string> profileJSON(std::string bytes) {
    profileAnswer key{std::move(bytes), config::AgeIdentities(), geodata::GeodataMode(), {}};
    std::optional<config::RawConfig> validated = takeValidated(key);
    {
        std::lock_guard lock(profileAnswerMu());
        if (auto& last = lastProfileAnswer(); last && *last == key) return last->json;
    }
    auto raw =
        validated ? Result<config::RawConfig>(std::move(*validated)) : config::UnmarshalRawConfig(key.bytes);
    if (!raw) return raw.Err();
    key.json = config::MarshalRawConfigJSON(*raw);
    // Kept only when nothing it depends on changed while it was read.
    if (key.identities == config::AgeIdentities() && key.geodataMode == geodata::GeodataMode()) {
        std::lock_guard lock(profileAnswerMu());
        lastProfileAnswer() = key;
    }
    return std::move(key.json);
}

Result<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::New(gofmt::Sprintf("open %s: %s", path, errors::FromErrno(errno).Message()));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return errors::New(gofmt::Sprintf("read %s: input/output error", path));
    return out.str();
}

// What updateConfig may patch; each key optional. Decoded fully before anything is patched.
struct updateParamsRecord {
    std::optional<bool> AllowLan, Ipv6, TcpConcurrent, UnifiedDelay, GeoAutoUpdate;
    std::optional<int64_t> MixedPort, GeoUpdateInterval;
    std::optional<std::string> FindProcessMode, Mode, LogLevel, ExternalController;
    std::optional<std::vector<std::string>> Authentication;
    std::optional<json> Tun;
};

template <class T>
Error decodeOptional(const json& obj, std::string_view key, std::optional<T>& out) {
    const json* v = fieldOf(obj, key);
    if (!v || v->is_null()) return {};
    T value{};
    if (Error e = decodeJSON(*v, value)) {
        return errors::New(gofmt::Sprintf("%s: %v", key, e));
    }
    out = std::move(value);
    return {};
}

Error decodeEnum(const std::optional<std::string>& v, std::initializer_list<std::string_view> words,
                 std::string_view key) {
    if (!v) return {};
    std::string lower;
    for (char c : *v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (auto w : words) {
        if (lower == w) return {};
    }
    return errors::New(gofmt::Sprintf("%s: invalid value %q", key, *v));
}

Error decodeUpdateParams(const json& v, updateParamsRecord& out) {
    if (v.is_null()) return {};
    if (!v.is_object())
        return errors::New("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                           " into Go value of type driver.UpdateParams");
    Error e;
    if ((e = decodeOptional(v, "allow-lan", out.AllowLan)) ||
        (e = decodeOptional(v, "mixed-port", out.MixedPort)) ||
        (e = decodeOptional(v, "find-process-mode", out.FindProcessMode)) ||
        (e = decodeOptional(v, "mode", out.Mode)) || (e = decodeOptional(v, "log-level", out.LogLevel)) ||
        (e = decodeOptional(v, "ipv6", out.Ipv6)) ||
        (e = decodeOptional(v, "tcp-concurrent", out.TcpConcurrent)) ||
        (e = decodeOptional(v, "external-controller", out.ExternalController)) ||
        (e = decodeOptional(v, "unified-delay", out.UnifiedDelay)) ||
        (e = decodeOptional(v, "geo-auto-update", out.GeoAutoUpdate)) ||
        (e = decodeOptional(v, "geo-update-interval", out.GeoUpdateInterval))) {
        return e;
    }
    if (const json* a = fieldOf(v, "authentication"); a && !a->is_null()) {
        if (!a->is_array()) return errors::New("authentication: expected a list of text");
        std::vector<std::string> users;
        for (const auto& item : *a) {
            if (!item.is_string()) return errors::New("authentication: expected a list of text");
            users.push_back(item.get<std::string>());
        }
        out.Authentication = std::move(users);
    }
    if (const json* t = fieldOf(v, "tun"); t && !t->is_null()) {
        if (!t->is_object()) return errors::New("tun: expected an object");
        out.Tun = *t;
    }
    if ((e = decodeEnum(out.FindProcessMode, {"strict", "always", "off"}, "find-process-mode")) ||
        (e = decodeEnum(out.Mode, {"global", "rule", "direct"}, "mode")) ||
        (e = decodeEnum(out.LogLevel, {"debug", "info", "warning", "error", "silent"}, "log-level"))) {
        return e;
    }
    return {};
}

// The listener update, with the core lock held.
// The document in force once a setupConfig has applied one; null before. Under coreMu.
executor::ConfigPtr currentConfig() { return state().applied ? executor::CurrentConfig() : nullptr; }

void updateListeners(const executor::ConfigPtr& cfg) {
    if (!cfg || !state().listenersStarted.load()) return;
    auto tunnel = tunnel::DefaultTunnel();
    listener::PatchInboundListeners(cfg->Listeners, tunnel, true);
    const auto& g = cfg->General;
    listener::SetAllowLan(g.AllowLan);
    inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes.value_or(std::vector<netip::Prefix>{}));
    inbound::SetAllowedIPs(g.LanAllowedIPs.value_or(std::vector<netip::Prefix>{}));
    inbound::SetDisAllowedIPs(g.LanDisAllowedIPs.value_or(std::vector<netip::Prefix>{}));
    listener::SetBindAddress(g.BindAddress);
    listener::ReCreateHTTP(int(g.Port), tunnel);
    listener::ReCreateSocks(int(g.SocksPort), tunnel);
    listener::ReCreateRedir(int(g.RedirPort), tunnel);
    listener::ReCreateTProxy(int(g.TProxyPort), tunnel);
    listener::ReCreateMixed(int(g.MixedPort), tunnel);
    listener::ReCreateShadowSocks(g.ShadowSocksConfig, tunnel);
    listener::ReCreateVmess(g.VmessConfig, tunnel);
    listener::ReCreateTuic(g.TuicServer, tunnel);
    listener::ReCreateTun(g.Tun, tunnel);
}

void reconcileGeoUpdater() {
    if (updater::GeoAutoUpdate()) {
        updater::RegisterGeoUpdaterWithCancel();
    } else {
        updater::StopGeoUpdater();
    }
}

void syncGeoUpdater(std::optional<bool> autoUpdate, std::optional<int64_t> interval) {
    bool changed = false;
    if (autoUpdate && *autoUpdate != updater::GeoAutoUpdate()) {
        updater::SetGeoAutoUpdate(*autoUpdate);
        changed = true;
    }
    if (interval && *interval != updater::GeoUpdateInterval()) {
        updater::SetGeoUpdateInterval(int(*interval));
        changed = true;
    }
    if (changed) reconcileGeoUpdater();
}

void applyAuthentication(config::Config& cfg, const std::vector<std::string>& list) {
    cfg.General.Authentication = list;
    cfg.Users = config::parseAuthentication(list);
    if (!cfg.Users.empty()) {
        listenerauth::Default()->SetAuthenticator(auth::NewAuthenticator(cfg.Users));
        // While authentication is on, no source address skips it.
        cfg.General.SkipAuthPrefixes = std::vector<netip::Prefix>{};
        inbound::SetSkipAuthPrefixes({});
    } else {
        listenerauth::Default()->SetAuthenticator(nullptr);
    }
}

Error patchTun(config::Tun& tun, const json& t) {
    bool enable = false;
    if (const json* v = fieldOf(t, "enable")) {
        if (Error e = decodeJSON(*v, enable)) return e;
    }
    tun.Enable = enable;
    if (const json* v = fieldOf(t, "auto-route"); v && !v->is_null()) {
        bool b = false;
        if (Error e = decodeJSON(*v, b)) return e;
        tun.AutoRoute = b;
    }
    if (const json* v = fieldOf(t, "device"); v && !v->is_null()) {
        if (Error e = decodeJSON(*v, tun.Device)) return e;
    }
    if (const json* v = fieldOf(t, "route-address"); v && !v->is_null()) {
        std::vector<netip::Prefix> prefixes;
        if (!v->is_array()) return errors::New("tun.route-address: expected a list");
        for (const auto& item : *v) {
            if (!item.is_string()) return errors::New("tun.route-address: expected a list of text");
            auto p = netip::ParsePrefix(item.get<std::string>());
            if (!p) return p.Err();
            prefixes.push_back(*p);
        }
        tun.RouteAddress = std::move(prefixes);
    }
    if (const json* v = fieldOf(t, "dns-hijack"); v && !v->is_null()) {
        std::vector<std::string> hijack;
        if (!v->is_array()) return errors::New("tun.dns-hijack: expected a list");
        for (const auto& item : *v) {
            if (!item.is_string()) return errors::New("tun.dns-hijack: expected a list of text");
            hijack.push_back(item.get<std::string>());
        }
        tun.DNSHijack = std::move(hijack);
    }
    if (const json* v = fieldOf(t, "stack"); v && !v->is_null()) {
        std::string text;
        if (Error e = decodeJSON(*v, text)) return e;
        if (Error e = constant::UnmarshalText(tun.Stack, text)) return e;
    }
    return {};
}

// Decodes the tun object against a copy, so that a bad key fails before anything is patched.
Error checkTun(const json& t) {
    config::Tun scratch;
    return patchTun(scratch, t);
}

Task<Error> applyConfig(SetupParams params) {
    dropValidated();
    handleForceGC();
    auto lock = co_await runtime::Acquire(state().coreMu);
    if (!params.TestURL.empty()) {
        adapter::outboundgroup::SetDefaultTestURL(params.TestURL);
        std::lock_guard l(state().urlMu);
        state().lastSetupTestURL = params.TestURL;
    }
    std::string path = (std::filesystem::path(constant::Path().HomeDir()) / "config.yaml").string();
    auto parsed = co_await executor::ParseWithPath(path);
    Error loadErr;
    executor::ConfigPtr cfg;
    if (parsed) {
        cfg = *parsed;
    } else {
        loadErr = parsed.Err();
        logError(
            "config apply failed, falling back to the built-in default - no proxies will be available: %v",
            loadErr);
        auto work = []() -> Result<config::Config> {
            auto raw = config::DefaultRawConfig();
            return config::ParseRawConfig(raw);
        };
        auto fallback = co_await runtime::Blocking(std::move(work));
        if (!fallback) co_return loadErr;
        cfg = std::make_shared<config::Config>(std::move(*fallback));
    }
    state().applied = true;
    co_await hub::ApplyConfig(cfg);
    patchSelectGroup(params.SelectedMap);
    updateListeners(cfg);
    reconcileGeoUpdater();
    co_return loadErr;
}

Task<void> shutdownCore() {
    handleStopLog();
    {
        auto lock = co_await runtime::Acquire(state().coreMu);
        state().listenersStarted.store(false);
        listener::StopListener();
        updater::StopGeoUpdater();
        executor::Shutdown();
        state().applied = false;
        state().initialised.store(false);
    }
    handleForceGC();
}

}  // namespace

bool isInitialised() { return state().initialised.load(); }

std::string defaultTestURL() { return adapter::outboundgroup::DefaultTestURL(); }
std::string lastSetupTestURL() {
    std::lock_guard lock(state().urlMu);
    return state().lastSetupTestURL;
}

void handleShutdown() { runtime::RunSync(shutdownCore()); }

void installHooks() {
    adapter::SetDelayResultHook([](const std::string& url, const std::string& name, uint16_t delay) {
        sendMessage("delay", Delay{url, name, delay == 0 ? -1 : int32_t(delay)});
    });
    statistic::SetJoinHook([](const statistic::TrackerPtr& tracker) {
        if (tracker) sendMessage("request", tracker->Info());
    });
    executor::SetProviderLoadedHook([](const std::string& name) { sendMessage("loaded", name); });
    updater::SetGeoUpdateHook([](const std::string& kind, bool updating, bool skipped, const Error& err) {
        if (updating) {
            claimGeoUpdateFromHook(kind);
        } else {
            releaseGeoUpdateFromHook(kind);
        }
        sendMessage("geoUpdate",
                    GeoUpdateStatus{kind, updating, skipped, err ? err.Message() : std::string()});
    });
}

void registerConfigMethods() {
    registerMethod("initVarnel",
                   withArguments<InitParams>([](InitParams p, const MethodResponse& resp) -> Task<void> {
                       {
                           auto lock = co_await runtime::Acquire(state().coreMu);
                           constant::SetHomeDir(p.HomeDir);
                           state().initialised.store(true);
                       }
                       resp.success(true);
                   }));
    registerMethod("shutdown", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       co_await shutdownCore();
                       resp.success(true);
                   }));
    registerMethod("validateConfig",
                   withArguments<std::string>([](std::string path, const MethodResponse& resp) -> Task<void> {
                       auto work2 = [path]() -> Error {
                           auto text = readWholeFile(path);
                           if (!text) return text.Err();
                           std::vector<std::string> identities = config::AgeIdentities();
                           const bool geodataMode = geodata::GeodataMode();
                           auto raw = config::UnmarshalRawConfig(*text);
                           if (!raw) return raw.Err();
                           keepValidated(std::move(*text), std::move(*raw), std::move(identities),
                                         geodataMode);
                           return Error();
                       };
                       auto err = co_await runtime::Blocking(std::move(work2));
                       resp.success(err ? err.Message() : std::string());
                   }));
    registerMethod("getConfig",
                   withArguments<std::string>([](std::string path, const MethodResponse& resp) -> Task<void> {
                       // The profile's JSON text goes out as written, not read back into a tree.
                       auto work3 = [path]() -> Result<std::string> {
                           auto text = readWholeFile(path);
                           if (!text) return text.Err();
                           return profileJSON(std::move(*text));
                       };
                       auto doc = co_await runtime::Blocking(std::move(work3));
                       if (!doc) {
                           resp.failure("core_error", doc.Err().Message());
                       } else {
                           resp.successJSON(std::move(*doc));
                       }
                   }));
    registerMethod("setupConfig", withDefaults<SetupParams>(
                                      [] {
                                          SetupParams p;
                                          p.TestURL = adapter::outboundgroup::kBuiltinTestURL;
                                          return p;
                                      },
                                      [](SetupParams p, const MethodResponse& resp) -> Task<void> {
                                          if (!isInitialised()) {
                                              resp.success("not initialized");
                                              co_return;
                                          }
                                          // The first checks wait for the answer, not only for the apply.
                                          adapter::provider::CheckHold hold = adapter::provider::HoldChecks();
                                          Error err = co_await applyConfig(std::move(p));
                                          settleMemoryPolicy();
                                          resp.success(err ? err.Message() : std::string());
                                      }));
    registerMethod("updateConfig", [](const MethodCall& call, const MethodResponse& resp) -> Task<void> {
        auto args = parseArguments(call);
        updateParamsRecord p;
        Error err = args ? decodeUpdateParams(*args, p) : args.Err();
        if (!err && p.Tun) err = checkTun(*p.Tun);
        if (err) {
            resp.failure("invalid_arguments",
                         gofmt::Sprintf("invalid arguments for %s: %v", call.method, err));
            co_return;
        }
        auto lock = co_await runtime::Acquire(state().coreMu);
        auto cfg = currentConfig();
        if (!cfg) {
            resp.success("config is not applied");
            co_return;
        }
        auto& g = cfg->General;
        if (p.MixedPort) g.MixedPort = *p.MixedPort;
        if (p.AllowLan) g.AllowLan = *p.AllowLan;
        if (p.FindProcessMode) {
            (void)config::UnmarshalText(g.FindProcessMode, *p.FindProcessMode);
            tunnel::SetFindProcessMode(g.FindProcessMode);
        }
        if (p.TcpConcurrent) {
            g.TCPConcurrent = *p.TcpConcurrent;
            dialer::SetTcpConcurrent(g.TCPConcurrent);
        }
        if (p.UnifiedDelay) {
            g.UnifiedDelay = *p.UnifiedDelay;
            adapter::UnifiedDelaySwitch.store(g.UnifiedDelay);
        }
        if (p.Mode) {
            (void)tunnel::UnmarshalText(g.Mode, *p.Mode);
            tunnel::SetMode(g.Mode);
        }
        if (p.LogLevel) {
            (void)log::UnmarshalText(g.LogLevel, *p.LogLevel);
            log::SetLevel(g.LogLevel);
        }
        if (p.Ipv6) {
            g.IPv6 = *p.Ipv6;
            resolver::SetDisableIPv6(!g.IPv6);
        }
        if (p.Tun) (void)patchTun(g.Tun, *p.Tun);
        if (p.ExternalController && *p.ExternalController != cfg->Controller.ExternalController) {
            cfg->Controller.ExternalController = *p.ExternalController;
            hub::ReCreateControlAPI(*cfg);
        }
        if (p.Authentication) applyAuthentication(*cfg, *p.Authentication);
        updateListeners(cfg);
        syncGeoUpdater(p.GeoAutoUpdate, p.GeoUpdateInterval);
        resp.success("");
    });
    registerMethod("startListener", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       {
                           auto lock = co_await runtime::Acquire(state().coreMu);
                           state().listenersStarted.store(true);
                           updateListeners(currentConfig());
                       }
                       resolver::ResetConnection();
                       resp.success(true);
                   }));
    registerMethod("stopListener", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       {
                           auto lock = co_await runtime::Acquire(state().coreMu);
                           state().listenersStarted.store(false);
                           listener::StopListener();
                       }
                       resolver::ResetConnection();
                       resp.success(true);
                   }));
}

}  // namespace core::driver
