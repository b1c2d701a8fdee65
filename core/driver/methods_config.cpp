// The core's configuration state behind the pipe: initialisation, reading and applying the app's
// document, patches, starting and stopping the listeners, shutdown, and the hooks through which
// lower layers report to the app.

#include <fstream>
#include <sstream>

#include "core/driver/internal.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/constant/path.h"
#include "core/engine/listener/listener.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::driver {

namespace {

// An HTTPS endpoint that answers 204 No Content.
constexpr const char* kBuiltinTestURL = "https://www.gstatic.com/generate_204";

struct coreState {
    std::mutex coreMu;  // the core lock: init, apply, patch, listeners, shutdown
    std::atomic<bool> initialised{false};
    std::atomic<bool> listenersStarted{false};
    std::atomic<bool> configApplied{false};  // guarded for writes by coreMu
    std::mutex urlMu;                        // guards the two texts below
    std::string defaultTestURL = kBuiltinTestURL;
    std::string lastSetupTestURL;
};
coreState& state() {
    static auto* s = new coreState();
    return *s;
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

const Error errNotAvailable = errors::Sentinel("not available yet: the configuration apply is not built");

}  // namespace

bool isInitialised() { return state().initialised.load(); }

std::string defaultTestURL() {
    std::lock_guard lock(state().urlMu);
    return state().defaultTestURL;
}
std::string lastSetupTestURL() {
    std::lock_guard lock(state().urlMu);
    return state().lastSetupTestURL;
}

void handleShutdown() {
    handleStopLog();
    {
        auto& s = state();
        std::lock_guard lock(s.coreMu);
        s.listenersStarted.store(false);
        listener::StopListener();
        updater::StopGeoUpdater();
        s.configApplied.store(false);
        s.initialised.store(false);
    }
    handleForceGC();
}

void installHooks() {
    adapter::SetDelayResultHook([](const std::string& url, const std::string& name, uint16_t delay) {
        sendMessage("delay", Delay{url, name, delay == 0 ? -1 : int32_t(delay)});
    });
    statistic::SetJoinHook([](const statistic::TrackerPtr& tracker) {
        if (tracker) sendMessage("request", tracker->Info());
    });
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
                           std::lock_guard lock(state().coreMu);
                           constant::SetHomeDir(p.HomeDir);
                           state().initialised.store(true);
                       }
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("shutdown", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       auto work1 = [] { handleShutdown(); };
                       co_await runtime::Blocking(std::move(work1));
                       resp.success(true);
                   }));
    registerMethod("validateConfig",
                   withArguments<std::string>([](std::string path, const MethodResponse& resp) -> Task<void> {
                       auto work2 = [path]() -> Error {
                           auto text = readWholeFile(path);
                           if (!text) return text.Err();
                           auto raw = config::UnmarshalRawConfig(*text);
                           return raw ? Error() : raw.Err();
                       };
                       auto err = co_await runtime::Blocking(std::move(work2));
                       resp.success(err ? err.Message() : std::string());
                   }));
    registerMethod("getConfig",
                   withArguments<std::string>([](std::string path, const MethodResponse& resp) -> Task<void> {
                       auto work3 = [path]() -> Result<json> {
                           auto text = readWholeFile(path);
                           if (!text) return text.Err();
                           auto raw = config::UnmarshalRawConfig(*text);
                           if (!raw) return raw.Err();
                           return json::parse(config::MarshalRawConfigJSON(*raw));
                       };
                       auto doc = co_await runtime::Blocking(std::move(work3));
                       if (!doc) {
                           resp.failure("core_error", doc.Err().Message());
                       } else {
                           resp.success(std::move(*doc));
                       }
                   }));
    registerMethod("setupConfig", withDefaults<SetupParams>(
                                      [] {
                                          SetupParams p;
                                          p.TestURL = kBuiltinTestURL;
                                          return p;
                                      },
                                      [](SetupParams, const MethodResponse& resp) -> Task<void> {
                                          if (!isInitialised()) {
                                              resp.success("not initialized");
                                              co_return;
                                          }
                                          resp.success(errNotAvailable.Message());
                                      }));
    registerMethod("updateConfig", [](const MethodCall& call, const MethodResponse& resp) -> Task<void> {
        auto args = parseArguments(call);
        updateParamsRecord p;
        Error err = args ? decodeUpdateParams(*args, p) : args.Err();
        if (err) {
            resp.failure("invalid_arguments",
                         gofmt::Sprintf("invalid arguments for %s: %v", call.method, err));
            co_return;
        }
        std::lock_guard lock(state().coreMu);
        if (!state().configApplied.load()) {
            resp.success("config is not applied");
            co_return;
        }
        resp.success(errNotAvailable.Message());
    });
    registerMethod("startListener", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       {
                           std::lock_guard lock(state().coreMu);
                           state().listenersStarted.store(true);
                       }
                       resolver::ResetConnection();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("stopListener", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       auto work4 = [] {
                           std::lock_guard lock(state().coreMu);
                           state().listenersStarted.store(false);
                           listener::StopListener();
                       };
                       co_await runtime::Blocking(std::move(work4));
                       resolver::ResetConnection();
                       resp.success(true);
                   }));
}

}  // namespace core::driver
