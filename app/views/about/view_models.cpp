#include "app/views/about/view_models.h"

#include <QFutureWatcher>
#include <QQmlEngine>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/common/net/http.h"
#include "app/common/paths.h"
#include "app/common/tasks.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app_localizations.h"

namespace app::views::about {

namespace p = app::providers;
namespace fs = std::filesystem;
using common::Json;

namespace {

std::optional<common::net::ReleaseSource> releaseSourceOverride;
common::Clock* aboutClock = nullptr;
std::function<void()> clearDataExit;

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

p::Container& ContainerOrDefault() {
    if (auto* c = config::viewContainer()) return *c;
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

std::string StringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void setReleaseSource(std::optional<common::net::ReleaseSource> source) {
    releaseSourceOverride = std::move(source);
}
common::net::ReleaseSource releaseSource() {
    return releaseSourceOverride.value_or(common::net::ReleaseSource{});
}
void setAboutClock(common::Clock* clock) { aboutClock = clock; }

// ---- About ----

AboutModel::AboutModel(QObject* parent) : AboutModel(ContainerOrDefault(), parent) {}

AboutModel::AboutModel(p::Container& container, QObject* parent)
    : QObject(parent),
      container_(&container),
      detector_(aboutClock ? *aboutClock : common::systemClock(), [this] { enableDeveloperMode(); }) {}

AboutModel::~AboutModel() { *alive_ = false; }

QString AboutModel::version() const {
    auto& info = state::globalState().packageInfo;
    return info.isSet() ? Q(info.get().version) : QString();
}

void AboutModel::tap() { detector_.handleTap(); }

void AboutModel::enableDeveloperMode() {
    container_->notifier<p::AppSetting>(p::appSettingProvider)->update([](const models::AppSettingProps& s) {
        return s.copyWith({.developerMode = true});
    });
    state::dialogs().showNotifier(S().developerModeEnableTip(), enums::MessageLevel::success);
}

void AboutModel::checkUpdate() {
    if (checking_) return;
    checking_ = true;
    emit checkingChanged();
    auto client =
        std::shared_ptr<common::net::HttpClient>(common::net::DorvaneHttpOverrides::createHttpClient());
    const std::string version = this->version().toStdString();
    auto done = common::Start(common::net::checkForUpdate(*client, releaseSource(), version));
    done.onDone([this, done, client, alive = alive_] {
        if (!*alive) return;
        QVariantMap result{{"found", false}};
        try {
            if (const auto& release = done.get()) {
                result["found"] = true;
                result["tag"] = Q(StringAt(*release, "tag_name"));
                result["notes"] = Q(StringAt(*release, "body"));
                result["url"] = Q(StringAt(*release, "html_url"));
            }
        } catch (const std::exception& e) {
            common::commonPrint.log(std::string("Check for updates: ") + e.what(), enums::LogLevel::warning);
        }
        checking_ = false;
        emit checkingChanged();
        emit updateChecked(result);
    });
}

// ---- Developer ----

std::error_code ClearHome(const fs::path& home) {
    std::error_code first;
    std::error_code ec;
    const fs::path lock = home / common::appPath().lockFilePath().filename();
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() == lock) continue;
        std::error_code one;
        fs::remove_all(it->path(), one);
        if (one && !first) first = one;
    }
    if (ec && ec != std::errc::no_such_file_or_directory && !first) first = ec;
    return first;
}

void setClearDataExit(std::function<void()> exit) { clearDataExit = std::move(exit); }

DeveloperModel::DeveloperModel(QObject* parent) : DeveloperModel(ContainerOrDefault(), parent) {}
DeveloperModel::DeveloperModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {}

void DeveloperModel::messageTest() {
    const std::pair<const char*, enums::MessageLevel> levels[] = {{"info", enums::MessageLevel::info},
                                                                  {"success", enums::MessageLevel::success},
                                                                  {"warning", enums::MessageLevel::warning},
                                                                  {"error", enums::MessageLevel::error}};
    for (const auto& [name, level] : levels)
        state::dialogs().showNotifier(std::string(name) + ": " + S().messageTestTip(), level);
}

void DeveloperModel::logsTest() {
    auto logs = container_->notifier<p::Logs>(p::logsProvider);
    for (int i = 0; i < 1000; ++i) {
        models::Log line;
        line.logLevel = enums::LogLevel::info;
        line.payload = "[" + std::to_string(i) + "]" + common::generateRandomString();
        line.dateTime = common::DateTime::now().toIso8601();
        logs->add(std::move(line));
    }
}

void DeveloperModel::clearData() {
    // Nothing may write the settings back once the files are gone.
    container_->notifier<p::actions::StoreAction>(p::actions::storeActionProvider)->stopSaving();
    const fs::path home = common::appPath().homeDirPath();
    if (const auto ec = ClearHome(home))
        common::commonPrint.log("clear data: " + ec.message(), enums::LogLevel::warning);
    if (clearDataExit) {
        clearDataExit();
        return;
    }
    container_->notifier<p::actions::SystemAction>(p::actions::systemActionProvider)->handleExit(false);
}

void DeveloperModel::pruneCache() {
    std::vector<std::int64_t> profileIds, scriptIds;
    for (const auto& profile : container_->read(p::profilesProvider)) profileIds.push_back(profile.id);
    const auto scripts = container_->read(p::scriptsProvider);
    // Until the scripts are read every script file counts as listed.
    if (!scripts.hasValue()) return;
    for (const auto& script : *scripts.value) scriptIds.push_back(script.id);
    auto* watcher = new QFutureWatcher<std::vector<fs::path>>(this);
    connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher] {
        for (const auto& path : watcher->result()) common::safeDeletePath(path);
        watcher->deleteLater();
    });
    watcher->setFuture(common::shakingProfileTask(std::move(profileIds), std::move(scriptIds)));
}

void registerQmlTypes() {
    qmlRegisterType<AboutModel>("ZelkVarnel.About", 1, 0, "AboutModel");
    qmlRegisterType<DeveloperModel>("ZelkVarnel.About", 1, 0, "DeveloperModel");
}

}  // namespace app::views::about
