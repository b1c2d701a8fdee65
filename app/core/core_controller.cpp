#include "app/core/core_controller.h"

#include <QCoreApplication>
#include <QFile>
#include <QFuture>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/profile/groups.h"

// Outside any namespace, as the resource's registration function is.
static void InitGeodataAssets() { Q_INIT_RESOURCE(geodata_assets); }

namespace app::core {

using common::commonPrint;
using enums::LogLevel;
namespace fs = std::filesystem;

const std::vector<std::string>& CoreController::geoSeedNames() {
    static const std::vector<std::string> names = {"GEOIP.halvectdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};
    return names;
}

std::string CoreController::readBundledAsset(const std::string& name) {
    // The resource lives in a static library: named here, it is linked and registered.
    static const bool registered = [] {
        InitGeodataAssets();
        return true;
    }();
    (void)registered;
    QFile file(QString::fromStdString(":/assets/data/" + name));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("asset not found: assets/data/" + name);
    return file.readAll().toStdString();
}

CoreController::CoreController(CoreService& service, common::AppPath& paths, AssetReader assets)
    : interface_(service), paths_(paths), assets_(std::move(assets)) {}

void CoreController::ensureHomeDir() { fs::create_directories(paths_.homeDirPath()); }

void CoreController::initGeo() {
    try {
        const fs::path home = paths_.homeDirPath();
        for (const auto& name : geoSeedNames()) {
            const fs::path file = home / name;
            if (fs::exists(file)) continue;
            const std::string bytes = assets_(name);
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            if (!out) throw std::runtime_error("cannot write " + file.string());
        }
    } catch (const std::exception& e) {
        commonPrint.log("Failed to initialize geo data: " + common::compactError(e), LogLevel::error);
        throw;
    }
}

Deferred<bool> CoreController::init(std::int64_t version) {
    try {
        ensureHomeDir();
        initGeo();
        return interface_.init(
            models::InitParams{.homeDir = paths_.homeDirPath().string(), .version = version});
    } catch (...) {
        return Deferred<bool>::failed(std::current_exception());
    }
}

Deferred<Json> CoreController::getConfig(std::int64_t profileId) {
    Deferred<Json> out;
    auto config = interface_.getConfig(paths_.getProfilePath(profileId).string());
    config.onDone([config, out]() mutable {
        if (auto e = config.error()) {
            out.fail(e);
            return;
        }
        Json copy = config.get();
        auto rule = copy.find("rule");
        Json rules = rule != copy.end() ? *rule : Json();
        copy.erase("rule");
        copy["rules"] = std::move(rules);
        out.complete(std::move(copy));
    });
    return out;
}

Deferred<std::string> CoreController::validateConfigWithData(const std::string& text) {
    fs::path file;
    try {
        file = paths_.tempFilePath();
        common::safeWriteAsString(file, text);
    } catch (...) {
        if (!file.empty()) common::safeDelete(file);
        return Deferred<std::string>::failed(std::current_exception());
    }
    // The file goes whatever the answer, also when the call fails: each validation leaves nothing.
    Deferred<std::string> out;
    auto validated = interface_.validateConfig(file.string());
    validated.onDone([validated, out, file]() mutable {
        try {
            common::safeDelete(file);
        } catch (const std::exception& e) {
            commonPrint.log("Unable to delete " + file.string() + ": " + e.what(), LogLevel::warning);
        }
        if (auto e = validated.error()) {
            out.fail(e);
        } else {
            out.complete(validated.get());
        }
    });
    return out;
}

Deferred<std::string> CoreController::setupConfig(const models::SetupParams& params,
                                                  std::optional<Deferred<void>> alongside) {
    auto setup = interface_.setupConfig(params);
    if (!alongside) return setup;
    Deferred<std::string> out;
    auto other = *alongside;
    auto finish = [setup, other, out]() mutable {
        if (!setup.done() || !other.done()) return;
        if (auto e = setup.error()) {
            out.fail(e);
        } else if (auto e2 = other.error()) {
            out.fail(e2);
        } else {
            out.complete(setup.get());
        }
    };
    setup.onDone(finish);
    other.onDone(finish);
    return out;
}

Deferred<models::List<models::Group>> CoreController::getProxiesGroups(const std::string& defaultTestUrl,
                                                                       const models::DelayMap& delayMap,
                                                                       const models::StrMap& selectedMap,
                                                                       models::ProxiesSortType sortType) {
    Deferred<models::List<models::Group>> out;
    auto proxies = interface_.getProxies();
    proxies.onDone([proxies, out, defaultTestUrl, delayMap, selectedMap, sortType]() mutable {
        if (auto e = proxies.error()) {
            out.fail(e);
            return;
        }
        models::ComputeGroupsState state{.proxiesData = proxies.get(),
                                         .sortType = sortType,
                                         .delayMap = delayMap,
                                         .selectedMap = selectedMap,
                                         .defaultTestUrl = defaultTestUrl};
        // Back on the app's loop, where the result is handed over.
        QObject* loop = QCoreApplication::instance();
        profile::toGroupsTask(std::move(state))
            .then(loop,
                  [out](models::List<models::Group> groups) mutable { out.complete(std::move(groups)); })
            .onFailed(loop, [out]() mutable { out.fail(std::current_exception()); });
    });
    return out;
}

Deferred<void> CoreController::requestGc() { return Ignored(interface_.forceGc()); }

Deferred<void> CoreController::Ignored(const Deferred<bool>& d) {
    Deferred<void> out;
    d.onDone([d, out]() mutable {
        if (auto e = d.error()) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

CoreController& coreController() {
    static CoreController* controller = new CoreController(coreService());
    return *controller;
}

}  // namespace app::core
