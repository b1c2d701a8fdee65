/*
 * Connects the about and developer pages to the app's state: QML creates the models through their
 * parent-only constructors, which take the shared view container or fall back to a detached one.
 * Taps pass through the detector to a settings update and a notice. An update check runs as a
 * started task whose callback turns the release JSON into a map for QML, while the wipe and the
 * sweep go to the store action and only their failures are logged here. The release source is read
 * at each check, the clock when a model is constructed.
 */
#include "app/views/about/view_models.h"

#include <QQmlEngine>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/common/net/http.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app_localizations.h"

namespace app::views::about {

namespace p = app::providers;
using common::Json;

namespace {

std::optional<common::net::ReleaseSource> releaseSourceOverride;
common::Clock* aboutClock = nullptr;

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The fallback is built on first need, shared by later callers and never deleted, so a model may
// keep its pointer for the life of the process.
p::Container& ContainerOrDefault() {
    if (auto* c = config::viewContainer()) return *c;
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

// A missing key and a value of another type, such as a null body, both give an empty string
// instead of throwing.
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
// The pointer is borrowed: a clock set here must outlive the models built on it, because their
// detectors keep a reference. Models that already exist keep the clock they started with.
void setAboutClock(common::Clock* clock) { aboutClock = clock; }

// ---- About ----

AboutModel::AboutModel(QObject* parent) : AboutModel(ContainerOrDefault(), parent) {}

AboutModel::AboutModel(p::Container& container, QObject* parent)
    : QObject(parent),
      container_(&container),
      detector_(aboutClock ? *aboutClock : common::systemClock(), [this] { enableDeveloperMode(); }) {}

// Callbacks of a running check hold their own copy of this shared flag, so they can still read it
// once the model is gone.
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

// One check runs at a time; a call made while another is pending returns without a signal of its
// own, and the pending answer serves both.
void AboutModel::checkUpdate() {
    if (checking_) return;
    checking_ = true;
    emit checkingChanged();
    // Shared so that the callback below can hold the client until the check has finished, even if
    // the model is destroyed meanwhile.
    auto client =
        std::shared_ptr<common::net::HttpClient>(common::net::DorvaneHttpOverrides::createHttpClient());
    const std::string version = this->version().toStdString();
    auto done = common::Start(common::net::checkForUpdate(*client, releaseSource(), version));
    done.onDone([this, done, client, alive = alive_] {
        // Comes before any use of a member, since the page may have closed while the request was
        // running.
        if (!*alive) return;
        QVariantMap result{{"found", false}};
        try {
            // get() rethrows a failed check into the catch below, which leaves found at false. An
            // empty result, meaning no newer release, gives the same answer without a log line.
            if (const auto& release = done.get()) {
                result["found"] = true;
                result["tag"] = Q(StringAt(*release, "tag_name"));
                result["notes"] = Q(StringAt(*release, "body"));
                result["url"] = Q(StringAt(*release, "html_url"));
            }
        } catch (const std::exception& e) {
            common::commonPrint.log(std::string("Check for updates: ") + e.what(), enums::LogLevel::warning);
        }
        // Cleared before updateChecked goes out, so a handler of that signal can start another
        // check at once.
        checking_ = false;
        emit checkingChanged();
        emit updateChecked(result);
    });
}

// ---- Developer ----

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
    auto clearing = container_->notifier<p::actions::StoreAction>(p::actions::storeActionProvider)->handleClear();
    // The callback captures nothing from the model, so it can run after the page that asked has
    // gone.
    clearing.onSettled([](std::exception_ptr e) {
        if (e) common::commonPrint.log("clear data: " + common::compactError(e), enums::LogLevel::warning);
    });
}

void DeveloperModel::pruneCache() {
    auto pruning = container_->notifier<p::actions::StoreAction>(p::actions::storeActionProvider)->shakingStore();
    pruning.onSettled([](std::exception_ptr e) {
        if (e) common::commonPrint.log("prune cache: " + common::compactError(e), enums::LogLevel::warning);
    });
}

void registerQmlTypes() {
    qmlRegisterType<AboutModel>("ZelkVarnel.About", 1, 0, "AboutModel");
    qmlRegisterType<DeveloperModel>("ZelkVarnel.About", 1, 0, "DeveloperModel");
}

}  // namespace app::views::about
