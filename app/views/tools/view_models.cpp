#include "app/views/tools/view_models.h"

#include <QQmlEngine>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/config.h"
#include "app/state/global_state.h"
#include "app/system/picker.h"
#include "app/views/config/view_models.h"
#include "app/views/tools/rules.h"
#include "app_localizations.h"

namespace app::views::tools {

namespace p = app::providers;
namespace a = app::providers::actions;
using common::Deferred;
using models::GeoResource;

namespace {

const l10n::AppLocalizations& L() { return l10n::currentAppLocalizations(); }
std::string Str(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Where a screen made before the app's state stands reads the defaults and writes to no one.
p::Container& containerOfViews() {
    if (auto* c = config::viewContainer()) return *c;
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

std::optional<GeoResource> ResourceNamed(const QString& name) {
    return enums::FromName<GeoResource>(Str(name));
}

// `f(d)` once the result is there.
template <class T, class F>
void WhenDone(Deferred<T> d, F f) {
    d.onDone([d, f]() mutable { f(d); });
}

// True once the step ends well; its failure otherwise.
Deferred<bool> AsTrue(const Deferred<void>& step) {
    Deferred<bool> out;
    step.onSettled([out](std::exception_ptr e) mutable {
        if (e) {
            out.fail(e);
        } else {
            out.complete(true);
        }
    });
    return out;
}

// The busy state the backup screen shares with every screen that watches the tag.
p::Provider<bool> BackupLoading() { return p::loadingProvider(models::LoadingTag::backup_restore); }

std::string UpdatingKey(GeoResource r) { return "geo_resource_" + std::string(enums::NameOf(r)); }

}  // namespace

// ---- Geodata ----

ResourcesModel::ResourcesModel(QObject* parent) : ResourcesModel(containerOfViews(), parent) {}

ResourcesModel::ResourcesModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    for (GeoResource r : enums::ValuesOf<GeoResource>()) read(r);
    follow();
}

ResourcesModel::~ResourcesModel() = default;

void ResourcesModel::bump() {
    ++revision_;
    emit changed();
}

void ResourcesModel::follow() {
    subs_.push_back(container_->listenAny(p::patchVarnelConfigProvider.key, [this] { bump(); }));
    for (GeoResource r : enums::ValuesOf<GeoResource>()) {
        // An update that ended changed the file.
        subs_.push_back(container_->listen<bool>(p::isUpdatingProvider(UpdatingKey(r)),
                                                 [this, r](const std::optional<bool>& before, const bool& now) {
                                                     if (before.value_or(false) && !now) read(r);
                                                     bump();
                                                 }));
    }
}

void ResourcesModel::read(GeoResource r) {
    info_[r] = models::FileInfoFileExt::getFileInfo(common::appPath().homeDirPath() / GeoFileName(r));
}

std::optional<models::FileInfo> ResourcesModel::fileInfo(GeoResource r) const {
    auto it = info_.find(r);
    return it == info_.end() ? std::nullopt : it->second;
}

bool ResourcesModel::autoUpdate() const { return container_->read(p::patchVarnelConfigProvider).geoAutoUpdate; }

QString ResourcesModel::interval() const {
    return QString::number(container_->read(p::patchVarnelConfigProvider).geoUpdateInterval);
}

QString ResourcesModel::intervalText() const {
    return Q(L().hoursCount(container_->read(p::patchVarnelConfigProvider).geoUpdateInterval));
}

QStringList ResourcesModel::resources() const {
    QStringList out;
    for (GeoResource r : enums::ValuesOf<GeoResource>()) out.push_back(Q(std::string(enums::NameOf(r))));
    return out;
}

void ResourcesModel::setAutoUpdate(bool on) {
    container_->notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)
        ->update([on](const models::PatchVarnelConfig& c) { return c.copyWith({.geoAutoUpdate = on}); });
}

QString ResourcesModel::validateInterval(const QString& text) const { return Q(ValidateGeoInterval(Str(text))); }

bool ResourcesModel::submitInterval(const QString& text) {
    const auto hours = GeoIntervalOf(Str(text));
    if (!hours) return false;
    container_->notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)
        ->update([h = *hours](const models::PatchVarnelConfig& c) { return c.copyWith({.geoUpdateInterval = h}); });
    return true;
}

QVariantMap ResourcesModel::resource(const QString& name) const {
    QVariantMap out;
    const auto r = ResourceNamed(name);
    if (!r) return out;
    const auto& urls = container_->read(p::patchVarnelConfigProvider).geoXUrl;
    const std::string* url = urls.find(*r);
    const std::string* reset = models::DefaultGeoXUrl().find(*r);
    out["name"] = name;
    out["url"] = url ? Q(*url) : QString();
    out["defaultUrl"] = reset ? Q(*reset) : QString();
    out["hasUrl"] = url != nullptr && !url->empty();
    out["updating"] = container_->read(p::isUpdatingProvider(UpdatingKey(*r)));
    const auto info = fileInfo(*r);
    out["exists"] = info.has_value();
    if (info) {
        out["size"] = Q(FileSizeText(info->size));
        out["age"] = Q(LastUpdateTimeDesc(info->lastModified, common::DateTime::now()));
    }
    return out;
}

QString ResourcesModel::validateUrl(const QString& text) const { return Q(ValidateGeoUrl(Str(text))); }

void ResourcesModel::submitUrl(const QString& name, const QString& text) {
    const auto r = ResourceNamed(name);
    if (!r) return;
    const std::string* current = container_->read(p::patchVarnelConfigProvider).geoXUrl.find(*r);
    if (current && *current == Str(text)) return;
    try {
        container_->notifier<a::GeoResourceAction>(a::geoResourceActionProvider)->updateGeoResourceUrl(*r, Str(text));
    } catch (...) {
        state::dialogs().showMessage(state::userFacingErrorMessage(std::current_exception()), Str(name));
    }
}

void ResourcesModel::sync(const QString& name) {
    const auto r = ResourceNamed(name);
    if (!r) return;
    auto action = container_->notifier<a::GeoResourceAction>(a::geoResourceActionProvider);
    std::function<Deferred<bool>()> task = [action, r = *r] { return AsTrue(action->updateGeoResource(r)); };
    state::globalState().safeRun<bool>(task, state::SafeRunOptions{.silence = false, .title = L().tip()});
}

void ResourcesModel::refresh(const QString& name) {
    if (const auto r = ResourceNamed(name)) {
        read(*r);
        bump();
    }
}

// ---- The WebDAV reachability ----

DavConnectionController::DavConnectionController(std::function<void()> onChange, Ping ping)
    : onChange_(std::move(onChange)), ping_(std::move(ping)) {
    if (!ping_) {
        ping_ = [](common::DAVClient& client) { return a::FromFuture(client.ping()); };
    }
}

DavConnectionController::~DavConnectionController() { dispose(); }

void DavConnectionController::dispose() {
    *disposed_ = true;
    ++generation_;
}

void DavConnectionController::update(const std::optional<models::DAVProps>& props) {
    // A new client every time: a new file name takes effect at once.
    client_.reset();
    if (props) {
        try {
            client_ = std::make_shared<common::DAVClient>(*props);
        } catch (...) {
            client_.reset();
        }
    }
    const bool check = NeedsDavCheck(updated_, last_, props);
    updated_ = true;
    last_ = props;
    if (!check) return;
    const std::uint64_t mine = ++generation_;
    state_ = State::checking;
    onChange_();
    auto settle = [this, mine, disposed = disposed_](bool ok) {
        if (*disposed || mine != generation_) return;
        state_ = ok ? State::reachable : State::unreachable;
        onChange_();
    };
    if (!client_) {
        settle(false);
        return;
    }
    // The client lives on in the check even when newer settings replace it meanwhile.
    auto client = client_;
    Deferred<bool> asking;
    try {
        asking = ping_(*client);
    } catch (...) {
        asking = Deferred<bool>::ready(false);
    }
    WhenDone(asking, [settle, client](const Deferred<bool>& d) { settle(!d.error() && d.get()); });
}

// ---- Backup and restore ----

BackupModel::BackupModel(QObject* parent) : BackupModel(containerOfViews(), parent) {}

BackupModel::BackupModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {
    connection_ = std::make_unique<DavConnectionController>([this] { emit connectionChanged(); });
    pickers_.save = [](std::string name, std::filesystem::path file) {
        Deferred<bool> out;
        WhenDone(system::picker().saveFileWithPath(name, file),
                 [out](const Deferred<std::optional<std::string>>& d) mutable {
                     if (d.error()) {
                         out.fail(d.error());
                     } else {
                         out.complete(d.get().has_value());
                     }
                 });
        return out;
    };
    pickers_.open = [] {
        Deferred<std::optional<std::filesystem::path>> out;
        WhenDone(system::picker().pickerFile(), [out](const Deferred<std::optional<system::PickedFile>>& d) mutable {
            if (d.error()) {
                out.fail(d.error());
            } else if (d.get()) {
                out.complete(std::filesystem::path(d.get()->path));
            } else {
                out.complete(std::nullopt);
            }
        });
        return out;
    };
    subs_.push_back(container_->listen<std::optional<models::DAVProps>>(
        p::davSettingProvider,
        [this](const std::optional<std::optional<models::DAVProps>>&, const std::optional<models::DAVProps>& now) {
            connection_->update(now);
            ++revision_;
            emit changed();
        },
        true));
    subs_.push_back(container_->listenAny(p::appSettingProvider.key, [this] {
        ++revision_;
        emit changed();
    }));
    subs_.push_back(container_->listen<bool>(BackupLoading(),
                                             [this](const std::optional<bool>&, const bool&) { emit busyChanged(); }));
}

BackupModel::~BackupModel() {
    *alive_ = false;
    connection_->dispose();
}

void BackupModel::setPing(DavConnectionController::Ping ping) {
    connection_ = std::make_unique<DavConnectionController>([this] { emit connectionChanged(); }, std::move(ping));
    connection_->update(container_->read(p::davSettingProvider));
}

bool BackupModel::busy() const { return container_->read(BackupLoading()); }

bool BackupModel::hasDav() const { return container_->read(p::davSettingProvider).has_value(); }

QVariantMap BackupModel::dav() const {
    QVariantMap out;
    const auto props = container_->read(p::davSettingProvider);
    if (!props) return out;
    out["uri"] = Q(props->uri);
    out["user"] = Q(props->user);
    out["password"] = Q(props->password);
    out["fileName"] = Q(props->fileName);
    return out;
}

QString BackupModel::connection() const {
    switch (connection_->state()) {
        case DavConnectionController::State::checking: return "checking";
        case DavConnectionController::State::reachable: return "reachable";
        case DavConnectionController::State::unreachable: return "unreachable";
    }
    return {};
}

QString BackupModel::strategy() const {
    return Q(std::string(enums::NameOf(container_->read(p::appSettingProvider).restoreStrategy)));
}

QString BackupModel::validateAddress(const QString& text) const { return Q(ValidateDavAddress(Str(text))); }
QString BackupModel::validateAccount(const QString& text) const { return Q(ValidateDavField(Str(text), L().account())); }
QString BackupModel::validatePassword(const QString& text) const {
    return Q(ValidateDavField(Str(text), L().password()));
}

bool BackupModel::submitDav(const QString& uri, const QString& user, const QString& password) {
    if (!validateAddress(uri).isEmpty() || !validateAccount(user).isEmpty() || !validatePassword(password).isEmpty())
        return false;
    const auto props = SubmitDav(container_->read(p::davSettingProvider), Str(uri), Str(user), Str(password));
    container_->notifier<p::DavSetting>(p::davSettingProvider)->setState(props);
    return true;
}

void BackupModel::deleteDav() { container_->notifier<p::DavSetting>(p::davSettingProvider)->setState(std::nullopt); }

void BackupModel::setFileName(const QString& text) {
    auto props = container_->read(p::davSettingProvider);
    if (!props) return;
    props->fileName = Str(text);
    container_->notifier<p::DavSetting>(p::davSettingProvider)->setState(props);
}

QVariantList BackupModel::strategies() const {
    QVariantList out;
    for (auto s : enums::ValuesOf<enums::RestoreStrategy>()) {
        QVariantMap m;
        m["value"] = Q(std::string(enums::NameOf(s)));
        m["label"] = Q(s == enums::RestoreStrategy::compatible ? L().restoreStrategyCompatible()
                                                               : L().restoreStrategyOverride());
        out.push_back(m);
    }
    return out;
}

void BackupModel::setStrategy(const QString& name) {
    const auto s = enums::FromName<enums::RestoreStrategy>(Str(name));
    if (!s) return;
    container_->notifier<p::AppSetting>(p::appSettingProvider)->update([s](const models::AppSettingProps& props) {
        return props.copyWith({.restoreStrategy = *s});
    });
}

void BackupModel::finish(const std::string& operation, const std::optional<bool>& result, const std::string& message) {
    if (!*alive_) return;
    const bool ok = result.value_or(false);
    if (ok) state::dialogs().showMessage(message, operation);
    emit done(Q(operation), ok);
}

void BackupModel::runBackup(std::function<Deferred<bool>(std::filesystem::path)> consumer) {
    auto action = container_->notifier<a::BackupAction>(a::backupActionProvider);
    std::function<Deferred<bool>()> task = [action, consumer] { return action->consumeBackup(consumer); };
    auto loading = container_->notifier<p::Loading>(BackupLoading());
    loading->start();
    const std::string title = L().backup();
    WhenDone(state::globalState().loadingRun<bool>(task, std::string("backup_restore"), false, title),
             [this, alive = alive_, title, loading](const Deferred<std::optional<bool>>& d) {
                 loading->stop();
                 if (*alive) finish(title, d.error() ? std::nullopt : d.get(), L().backupSuccess());
             });
}

void BackupModel::backupToDav() {
    auto client = connection_->sharedClient();
    if (!client) {
        finish(L().backup(), false, {});
        return;
    }
    runBackup([client](std::filesystem::path archive) { return a::FromFuture(client->backup(archive)); });
}

void BackupModel::backupToFile() {
    auto save = pickers_.save;
    runBackup([save](std::filesystem::path archive) { return save(common::getBackupFileName(), archive); });
}

void BackupModel::runRestore(std::function<Deferred<bool>()> fetch, const QString& option) {
    const auto chosen = enums::FromName<enums::RestoreOption>(Str(option));
    if (!chosen) return;
    auto action = container_->notifier<a::BackupAction>(a::backupActionProvider);
    std::function<Deferred<bool>()> task = [action, fetch, o = *chosen] {
        Deferred<bool> out;
        WhenDone(fetch(), [out, action, o](const Deferred<bool>& fetched) mutable {
            if (fetched.error()) {
                out.fail(fetched.error());
                return;
            }
            if (!fetched.get()) {
                out.complete(false);
                return;
            }
            AsTrue(action->restore(o)).forwardTo(out);
        });
        return out;
    };
    auto loading = container_->notifier<p::Loading>(BackupLoading());
    loading->start();
    const std::string title = L().restore();
    WhenDone(state::globalState().loadingRun<bool>(task, std::string("backup_restore"), false, title),
             [this, alive = alive_, title, loading](const Deferred<std::optional<bool>>& d) {
                 loading->stop();
                 if (*alive) finish(title, d.error() ? std::nullopt : d.get(), L().restoreSuccess());
             });
}

void BackupModel::restoreFromDav(const QString& option) {
    auto client = connection_->sharedClient();
    if (!client) {
        finish(L().restore(), false, {});
        return;
    }
    runRestore(
        [client] { return a::FromFuture(client->restore()); },
        option);
}

void BackupModel::restoreFromFile(const QString& option) {
    if (!enums::FromName<enums::RestoreOption>(Str(option))) return;
    auto open = pickers_.open;
    if (!open) return;
    WhenDone(open(), [this, alive = alive_, option](const Deferred<std::optional<std::filesystem::path>>& d) {
        if (!*alive || d.error() || !d.get()) return;
        const std::filesystem::path picked = *d.get();
        try {
            common::safeCopy(picked, common::appPath().backupFilePath());
        } catch (...) {
            state::dialogs().showMessage(state::userFacingErrorMessage(std::current_exception()), L().restore());
            return;
        }
        runRestore([] { return Deferred<bool>::ready(true); }, option);
    });
}

void registerQmlTypes() {
    qmlRegisterType<ResourcesModel>("ZelkVarnel.Tools", 1, 0, "ResourcesModel");
    qmlRegisterType<BackupModel>("ZelkVarnel.Tools", 1, 0, "BackupModel");
}

}  // namespace app::views::tools
