#include "app/core/core_handler.h"

#include <nlohmann/json.hpp>

#include "app/core/connections_reader.h"
#include "app/enum/errors.h"

namespace app::core {

using enums::FormatError;

namespace {

using Answer = std::optional<Json>;

// What `f` makes of the answer, or the call's error.
template <class T, class F>
Deferred<T> Then(Deferred<Answer> call, F f) {
    Deferred<T> out;
    call.onDone([call, out, f = std::move(f)]() mutable {
        if (auto e = call.error()) {
            out.fail(e);
            return;
        }
        try {
            out.complete(f(call.get()));
        } catch (...) {
            out.fail(std::current_exception());
        }
    });
    return out;
}

// A timed-out call and a null answer are both "none".
const Json* Present(const Answer& a) { return a && !a->is_null() ? &*a : nullptr; }

[[noreturn]] void WrongShape(CoreMethod method, const char* expected, const Json& got) {
    throw FormatError("Core answered " + std::string(enums::NameOf(method)) + " with " +
                      std::string(common::JsonKind(got)) + ", expected " + expected);
}

// Each object of a list answer, read by `read`; other entries skipped.
template <class R, class Read>
std::vector<R> Objects(const Json* list, Read read) {
    std::vector<R> out;
    if (!list || !list->is_array()) return out;
    for (const Json& entry : *list) {
        if (entry.is_object()) out.push_back(read(entry));
    }
    return out;
}

void Ignore(const Deferred<Answer>&) {}

}  // namespace

Deferred<ReadAnswer> CoreHandlerInterface::invokeReading(CoreMethod method, ResultReader, Json arguments,
                                                         std::optional<Duration> timeout) {
    Deferred<ReadAnswer> out;
    auto call = invokeMethod(method, std::move(arguments), timeout);
    call.onDone([call, out]() mutable {
        if (auto e = call.error()) {
            out.fail(e);
            return;
        }
        out.complete(ReadAnswer{{}, call.get()});
    });
    return out;
}

Deferred<Answer> CoreHandlerInterface::_invokeMethod(CoreMethod method, Json arguments,
                                                     std::optional<Duration> timeout) {
    return invokeMethod(method, std::move(arguments), timeout);
}

Deferred<std::string> CoreHandlerInterface::_invokeMessage(Json arguments, CoreMethod method) {
    return Then<std::string>(_invokeMethod(method, std::move(arguments)), [method](const Answer& a) {
        const Json* j = Present(a);
        if (!j) {
            throw CoreMethodException("no_response",
                                      "Core did not answer " + std::string(enums::NameOf(method)));
        }
        if (!j->is_string()) WrongShape(method, "a text", *j);
        return j->get<std::string>();
    });
}

Deferred<bool> CoreHandlerInterface::_flag(CoreMethod method, Json arguments) {
    return Then<bool>(_invokeMethod(method, std::move(arguments)), [method](const Answer& a) {
        const Json* j = Present(a);
        if (!j) return false;
        if (!j->is_boolean()) WrongShape(method, "a flag", *j);
        return j->get<bool>();
    });
}

Deferred<bool> CoreHandlerInterface::init(const models::InitParams& params) {
    return _flag(CoreMethod::initVarnel, params.toJson());
}
Deferred<bool> CoreHandlerInterface::isInit() { return _flag(CoreMethod::getIsInit); }
Deferred<bool> CoreHandlerInterface::forceGc() { return _flag(CoreMethod::forceGc); }

Deferred<std::string> CoreHandlerInterface::validateConfig(const std::string& path) {
    return _invokeMessage(path, CoreMethod::validateConfig);
}
Deferred<std::string> CoreHandlerInterface::updateConfig(const models::UpdateParams& params) {
    return _invokeMessage(params.toJson(), CoreMethod::updateConfig);
}
Deferred<std::string> CoreHandlerInterface::setupConfig(const models::SetupParams& params) {
    return _invokeMessage(params.toJson(), CoreMethod::setupConfig);
}

Deferred<Json> CoreHandlerInterface::getConfig(const std::string& path) {
    return Then<Json>(_invokeMethod(CoreMethod::getConfig, path), [](const Answer& a) {
        const Json* j = Present(a);
        if (!j) throw CoreMethodException("empty_result", "Core returned an empty config result");
        if (!j->is_object()) WrongShape(CoreMethod::getConfig, "a mapping", *j);
        return *j;
    });
}

Deferred<models::ProxiesData> CoreHandlerInterface::getProxies() {
    return Then<models::ProxiesData>(_invokeMethod(CoreMethod::getProxies), [](const Answer& a) {
        const Json* j = Present(a);
        if (!j) return models::ProxiesData::empty();
        return models::ProxiesData::fromJson(*j);
    });
}

Deferred<std::string> CoreHandlerInterface::changeProxy(const models::ChangeProxyParams& params) {
    return _invokeMessage(params.toJson(), CoreMethod::changeProxy);
}

Deferred<models::Traffic> CoreHandlerInterface::getTraffic(bool onlyStatisticsProxy) {
    return Then<models::Traffic>(_invokeMethod(CoreMethod::getTraffic, onlyStatisticsProxy),
                                 [](const Answer& a) {
                                     const Json* j = Present(a);
                                     return j ? models::Traffic::fromJson(*j) : models::Traffic::zero();
                                 });
}

Deferred<models::Traffic> CoreHandlerInterface::getTotalTraffic(bool onlyStatisticsProxy) {
    return Then<models::Traffic>(_invokeMethod(CoreMethod::getTotalTraffic, onlyStatisticsProxy),
                                 [](const Answer& a) {
                                     const Json* j = Present(a);
                                     return j ? models::Traffic::fromJson(*j) : models::Traffic::zero();
                                 });
}

void CoreHandlerInterface::resetTraffic() { Ignore(_invokeMethod(CoreMethod::resetTraffic)); }

Deferred<std::optional<models::Delay>> CoreHandlerInterface::asyncTestDelay(const std::string& testUrl,
                                                                            const std::string& proxyName) {
    Json arguments = Json::object();
    arguments["proxy-name"] = proxyName;
    arguments["timeout"] = kDelayTestMilliseconds;
    arguments["test-url"] = testUrl;
    return Then<std::optional<models::Delay>>(
        _invokeMethod(CoreMethod::asyncTestDelay, std::move(arguments), kDelayTimeout),
        [](const Answer& a) -> std::optional<models::Delay> {
            const Json* j = Present(a);
            if (!j) return std::nullopt;
            return models::Delay::fromJson(*j);
        });
}

Deferred<std::vector<models::TrackerInfo>> CoreHandlerInterface::getConnections() {
    using Records = std::vector<models::TrackerInfo>;
    Deferred<Records> out;
    auto call = invokeReading(CoreMethod::getConnections, &ReadConnectionsAnswer);
    call.onDone([call, out]() mutable {
        if (auto e = call.error()) {
            out.fail(e);
            return;
        }
        try {
            const ReadAnswer& a = call.get();
            if (a.read.has_value()) {
                // The reader's vector is this call's alone: moved on, not copied.
                out.complete(std::move(*std::any_cast<const std::shared_ptr<Records>&>(a.read)));
            } else {
                out.complete(ConnectionsFromJson(Present(a.result)));
            }
        } catch (...) {
            out.fail(std::current_exception());
        }
    });
    return out;
}

Deferred<bool> CoreHandlerInterface::closeConnections() { return _flag(CoreMethod::closeConnections); }
Deferred<bool> CoreHandlerInterface::resetConnections() { return _flag(CoreMethod::resetConnections); }
Deferred<bool> CoreHandlerInterface::closeConnection(const std::string& id) {
    return _flag(CoreMethod::closeConnection, id);
}

Deferred<std::vector<models::ExternalProvider>> CoreHandlerInterface::getExternalProviders() {
    return Then<std::vector<models::ExternalProvider>>(
        _invokeMethod(CoreMethod::getExternalProviders), [](const Answer& a) {
            return Objects<models::ExternalProvider>(
                Present(a), [](const Json& e) { return models::ExternalProvider::fromJson(e); });
        });
}

Deferred<std::optional<models::ExternalProvider>> CoreHandlerInterface::getExternalProvider(
    const std::string& name) {
    return Then<std::optional<models::ExternalProvider>>(
        _invokeMethod(CoreMethod::getExternalProvider, name),
        [](const Answer& a) -> std::optional<models::ExternalProvider> {
            const Json* j = Present(a);
            if (!j) return std::nullopt;
            return models::ExternalProvider::fromJson(*j);
        });
}

Deferred<std::string> CoreHandlerInterface::updateExternalProvider(const std::string& name) {
    return _invokeMessage(name, CoreMethod::updateExternalProvider);
}

Deferred<std::string> CoreHandlerInterface::sideLoadExternalProvider(const std::string& data,
                                                                     const std::string& providerName) {
    Json arguments = Json::object();
    arguments["providerName"] = providerName;
    arguments["data"] = data;
    return _invokeMessage(std::move(arguments), CoreMethod::sideLoadExternalProvider);
}

Deferred<std::string> CoreHandlerInterface::updateGeoData(const std::string& name) {
    return _invokeMessage(name, CoreMethod::updateGeoData);
}

void CoreHandlerInterface::startLog() { Ignore(_invokeMethod(CoreMethod::startLog)); }
void CoreHandlerInterface::stopLog() { Ignore(_invokeMethod(CoreMethod::stopLog)); }
Deferred<bool> CoreHandlerInterface::startListener() { return _flag(CoreMethod::startListener); }
Deferred<bool> CoreHandlerInterface::stopListener() { return _flag(CoreMethod::stopListener); }

Deferred<std::int64_t> CoreHandlerInterface::getMemory() {
    return Then<std::int64_t>(_invokeMethod(CoreMethod::getMemory), [](const Answer& a) -> std::int64_t {
        const Json* j = Present(a);
        if (!j) return 0;
        if (!j->is_number_integer()) WrongShape(CoreMethod::getMemory, "an integer", *j);
        return j->get<std::int64_t>();
    });
}

Deferred<std::string> CoreHandlerInterface::clearEffect(std::int64_t profileId) {
    return _invokeMessage(profileId, CoreMethod::clearEffect);
}

Deferred<std::vector<Json>> CoreHandlerInterface::convertShareLinks(const std::string& text) {
    return Then<std::vector<Json>>(invokeMethod(CoreMethod::convertShareLinks, text), [](const Answer& a) {
        std::vector<Json> out;
        const Json* j = Present(a);
        if (!j) return out;
        if (!j->is_array()) WrongShape(CoreMethod::convertShareLinks, "a list", *j);
        for (const Json& entry : *j) {
            if (!entry.is_object()) WrongShape(CoreMethod::convertShareLinks, "a list of mappings", entry);
            out.push_back(entry);
        }
        return out;
    });
}

Deferred<bool> CoreHandlerInterface::crash() { return _flag(CoreMethod::crash); }

}  // namespace app::core
