#include "app/views/profiles/view_models.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlEngine>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/models/core.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/system/picker.h"
#include "app/views/common/relative_time.h"
#include "app/views/config/view_models.h"
#include "app/views/profiles/edit_profile.h"
#include "app/views/profiles/nodes.h"
#include "app/views/profiles/custom.h"
#include "app/views/profiles/overwrite.h"
#include "app/views/profiles/rules.h"
#include "app/views/profiles/texts.h"
#include "app_localizations.h"

namespace app::views::profiles {

namespace p = providers;
namespace a = providers::actions;
namespace fs = std::filesystem;
using common::Deferred;
using models::Profile;

namespace {

QString IdText(std::int64_t id) { return QString::number(id); }

// 1971-01-01 in microseconds: earlier times are unknown.
constexpr std::int64_t kKnownSince = 31'536'000LL * 1'000'000;

std::string UpdateText(const Profile& profile) {
    if (!profile.lastUpdateDate) return {};
    if (profile.lastUpdateDate->micros < kKnownSince) return Msg().unknown();
    return RelativeTimeText(profile.lastUpdateDate->micros, models::DateTime::now().micros);
}

std::string Traffic(std::int64_t bytes) {
    return models::traffic(static_cast<double>(std::max<std::int64_t>(0, bytes))).show();
}

std::string ExpireText(std::int64_t expire) {
    if (expire <= 0) return Msg().infiniteTime();
    return QDateTime::fromSecsSinceEpoch(expire).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

QVariant Usage(const Profile& profile) {
    if (!ShowsUsage(profile)) return {};
    const auto& info = *profile.subscriptionInfo;
    const double used = static_cast<double>(std::max<std::int64_t>(0, info.upload)) +
                        static_cast<double>(std::max<std::int64_t>(0, info.download));
    return QVariantMap{{"used", Q(Traffic(info.upload + info.download))},
                       {"total", Q(Traffic(info.total))},
                       {"expire", Q(ExpireText(info.expire))},
                       {"fraction", std::clamp(used / static_cast<double>(info.total), 0.0, 1.0)}};
}

QVariantList MenuList(const std::vector<MenuEntry>& entries) {
    QVariantList out;
    for (const auto& e : entries) out.push_back(QVariantMap{{"name", Q(e.name)}, {"children", MenuList(e.children)}});
    return out;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::MessageException("Cannot read " + path.filename().string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Notice(const std::string& text, enums::MessageLevel level) { state::dialogs().showNotifier(text, level); }

}  // namespace

ProfilesModel::ProfilesModel(QObject* parent) : ProfilesModel(config::viewContainerOrDetached(), parent) {}

ProfilesModel::ProfilesModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    tick_.setInterval(60'000);
    connect(&tick_, &QTimer::timeout, this, [this] { emit changed(); });
    tick_.start();
    follow();
}

ProfilesModel::~ProfilesModel() { *alive_ = false; }

void ProfilesModel::setActive(bool active) {
    if (active == tick_.isActive()) return;
    if (active) {
        tick_.start();
        emit changed();  // the ages moved on while hidden
    } else {
        tick_.stop();
    }
    emit activeChanged();
}

void ProfilesModel::follow() {
    auto bump = [this] { scheduleChanged(); };
    for (const auto& key : {p::profilesProvider.key, p::currentProfileIdProvider.key, p::updatingKeysProvider.key,
                            p::nodeProfileIdProvider.key, p::loadingProvider(models::LoadingTag::profiles).key}) {
        subs_.push_back(container_->listenAny(key, bump));
    }
}

// After the current turn, once for a burst.
void ProfilesModel::scheduleChanged() {
    if (changePending_) return;
    changePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            changePending_ = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

std::optional<Profile> ProfilesModel::find(const QString& id) const {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return models::ProfilesExt::getProfile(container_->read(p::profilesProvider), n);
}

QVariantList ProfilesModel::profiles() const {
    const auto list = container_->read(p::profilesProvider);
    const auto current = container_->read(p::currentProfileIdProvider);
    const auto updating = container_->read(p::updatingKeysProvider);
    QVariantList out;
    for (const auto& profile : list) {
        out.push_back(QVariantMap{{"id", IdText(profile.id)},
                                  {"label", Q(profile.realLabel())},
                                  {"url", Q(profile.url)},
                                  {"subscription", !profile.url.empty()},
                                  {"selected", current == profile.id},
                                  {"updating", updating.contains(profile.updatingKey())},
                                  {"updateText", Q(UpdateText(profile))},
                                  {"usage", Usage(profile)}});
    }
    return out;
}

QString ProfilesModel::currentId() const {
    const auto current = container_->read(p::currentProfileIdProvider);
    return current ? IdText(*current) : QString();
}

bool ProfilesModel::loading() const {
    return loadingRuns_ > 0 || container_->read(p::loadingProvider(models::LoadingTag::profiles));
}

QVariantMap ProfilesModel::grid(double width, double textScale) const {
    const auto g = ProfileGrid(width, textScale);
    return {{"columns", g.columns}, {"spacing", g.spacing}};
}

void ProfilesModel::select(const QString& id) {
    const auto profile = find(id);
    if (!profile || container_->read(p::currentProfileIdProvider) == profile->id) return;
    container_->notifier<p::CurrentProfileId>(p::currentProfileIdProvider)->setState(profile->id);
}

void ProfilesModel::updateAll() {
    if (updatingAll_) return;
    updatingAll_ = true;
    emit changed();
    struct Run {
        int left = 0;
        QVariantList failures;
    };
    auto run = std::make_shared<Run>();
    auto action = container_->notifier<a::ProfilesAction>(a::profilesActionProvider);
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> all;
    auto finish = [this, run, alive, all]() mutable {
        if (--run->left > 0) return;
        if (!alive.expired()) {
            updatingAll_ = false;
            emit changed();
            if (!run->failures.isEmpty()) emit updatingMessages(run->failures);
        }
        all.complete();
    };
    std::vector<Profile> subscriptions;
    for (const auto& profile : container_->read(p::profilesProvider)) {
        if (!profile.url.empty()) subscriptions.push_back(profile);
    }
    run->left = static_cast<int>(subscriptions.size()) + 1;
    for (const auto& profile : subscriptions) {
        action->updateProfile(profile, true).onSettled([run, finish, label = profile.realLabel()](
                                                           std::exception_ptr e) mutable {
            if (e) {
                run->failures.push_back(
                    QVariantMap{{"label", Q(label)}, {"message", Q(state::userFacingErrorMessage(e))}});
            }
            finish();
        });
    }
    lastRun_ = all;
    finish();
}

QVariantList ProfilesModel::menu(const QString& id) const {
    const auto profile = find(id);
    if (!profile) return {};
    return MenuList(CardMenu(*profile, container_->read(p::nodeProfileIdProvider)));
}

Deferred<void> ProfilesModel::underLoading(Deferred<void> run) {
    ++loadingRuns_;
    emit changed();
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> out;
    run.onSettled([this, alive, out](std::exception_ptr e) mutable {
        if (!alive.expired()) {
            --loadingRuns_;
            emit changed();
        }
        if (e) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    lastRun_ = out;
    return out;
}

void ProfilesModel::sync(const QString& id) {
    const auto profile = find(id);
    if (!profile || profile->url.empty()) return;
    auto action = container_->notifier<a::ProfilesAction>(a::profilesActionProvider);
    std::function<Deferred<bool>()> task = [action, profile = *profile] {
        Deferred<bool> out;
        action->updateProfile(profile, true).onSettled([out](std::exception_ptr e) mutable {
            if (e) {
                out.fail(e);
            } else {
                out.complete(true);
            }
        });
        return out;
    };
    auto running = state::globalState().loadingRun<bool>(task, std::string("profiles"));
    Deferred<void> done;
    running.onDone([done]() mutable { done.complete(); });
    underLoading(done);
}

void ProfilesModel::deleteProfile(const QString& id) {
    const auto profile = find(id);
    if (!profile) return;
    auto* c = container_;
    const std::int64_t target = profile->id;
    Deferred<void> done;
    lastRun_ = done;
    auto asked = state::dialogs().showMessage(Msg().deleteTip(Msg().profile()), Msg().tip());
    asked.onDone([asked, c, target, done]() mutable {
        if (asked.error() || !asked.get()) {
            done.complete();
            return;
        }
        c->notifier<a::ProfilesAction>(a::profilesActionProvider)
            ->deleteProfile(target)
            .onSettled([done](std::exception_ptr e) mutable {
                if (e) state::globalState().reportFailure(e, state::SafeRunOptions{});
                done.complete();
            });
    });
}

void ProfilesModel::copyLink(const QString& id) {
    const auto profile = find(id);
    if (!profile || profile->url.empty()) return;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (auto* cb = QGuiApplication::clipboard()) cb->setText(Q(profile->url));
    Notice(Msg().copySuccess(), enums::MessageLevel::success);
}

void ProfilesModel::exportFile(const QString& id) {
    const auto profile = find(id);
    if (!profile) return;
    std::function<Deferred<bool>()> task = [profile = *profile]() -> Deferred<bool> {
        try {
            const fs::path file = common::appPath().getProfilePath(profile.id);
            if (!fs::exists(file)) common::safeWriteAsBytes(file, {});
            auto saving = system::picker().saveFile(ExportFileName(profile.realLabel()), ReadBytes(file));
            Deferred<bool> out;
            saving.onSettled([saving, out](std::exception_ptr e) mutable {
                if (e) {
                    out.fail(e);
                } else {
                    out.complete(saving.get().has_value());
                }
            });
            return out;
        } catch (...) {
            return Deferred<bool>::failed(std::current_exception());
        }
    };
    state::SafeRunOptions options;
    options.title = Msg().tip();
    auto running = state::globalState().safeRun<bool>(task, options);
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    lastRun_ = done;
    running.onDone([running, alive, done]() mutable {
        if (!running.error() && running.get().value_or(false) && !alive.expired()) {
            Notice(Msg().exportSuccess(), enums::MessageLevel::success);
        }
        done.complete();
    });
}

void ProfilesModel::preview(const QString& id) {
    const auto profile = find(id);
    if (!profile) return;
    std::weak_ptr<bool> alive = alive_;
    auto building = container_->notifier<a::SetupAction>(a::setupActionProvider)->getProfileWithId(profile->id);
    Deferred<void> done;
    lastRun_ = done;
    building.onDone([this, building, alive, id, done]() mutable {
        if (!alive.expired()) emit previewReady(id, building.error() ? QString() : Q(building.get()));
        done.complete();
    });
}

QVariantMap ProfilesModel::subscriptionDetail(const QString& id) const {
    const auto profile = find(id);
    if (!profile || !profile->subscriptionInfo) return {};
    const auto& info = *profile->subscriptionInfo;
    return {{"used", Q(Traffic(info.upload + info.download))},
            {"total", Q(Traffic(info.total))},
            {"expire", Q(ExpireText(info.expire))}};
}

QVariantList ProfilesModel::orderRows() const {
    QVariantList out;
    for (const auto& profile : container_->read(p::profilesProvider)) {
        out.push_back(QVariantMap{{"id", IdText(profile.id)}, {"label", Q(profile.realLabel())}});
    }
    return out;
}

QStringList ProfilesModel::moved(const QStringList& ids, int from, int to) const {
    std::vector<std::int64_t> numbers;
    for (const auto& id : ids) numbers.push_back(id.toLongLong());
    QStringList out;
    for (auto n : MovedOrder(numbers, from, to)) out.push_back(IdText(n));
    return out;
}

void ProfilesModel::saveOrder(const QStringList& ids) {
    std::vector<std::int64_t> numbers;
    for (const auto& id : ids) numbers.push_back(id.toLongLong());
    const auto list = container_->read(p::profilesProvider);
    auto ordered = OrderedProfiles(list.items(), numbers);
    if (ordered == list.items()) return;
    container_->notifier<p::Profiles>(p::profilesProvider)->reorder(models::List<Profile>(std::move(ordered)));
}

QString ProfilesModel::urlError(const QString& text) const { return Q(UrlInputError(text.toStdString())); }

QString ProfilesModel::shareLinksError(const QString& text) const {
    return Q(ShareLinksInputError(text.toStdString()));
}

void ProfilesModel::addFromUrl(const QString& text) {
    if (!UrlInputError(text.toStdString()).empty()) return;
    emit addPageClosed();
    underLoading(container_->notifier<a::ProfilesAction>(a::profilesActionProvider)->addProfileFormURL(text.toStdString()));
}

void ProfilesModel::addFromFile() {
    auto* c = container_;
    std::weak_ptr<bool> alive = alive_;
    std::function<Deferred<std::optional<system::PickedFile>>()> pick = [] { return system::picker().pickerFile(); };
    auto picking = state::globalState().safeRun<std::optional<system::PickedFile>>(pick);
    Deferred<void> done;
    lastRun_ = done;
    picking.onDone([this, picking, c, alive, done]() mutable {
        const auto picked = picking.error() ? std::nullopt : picking.get().value_or(std::nullopt);
        if (!picked || alive.expired()) {
            done.complete();
            return;
        }
        std::string bytes;
        try {
            bytes = ReadUpload(picked->path);
        } catch (...) {
            state::globalState().reportFailure(std::current_exception(), state::SafeRunOptions{});
            done.complete();
            return;
        }
        emit addPageClosed();
        c->notifier<p::CurrentPageLabel>(p::currentPageLabelProvider)->toProfiles();
        core::CoreController* core = c->read(a::coreHandlerProvider).controller;
        std::function<Deferred<Profile>()> task = [name = picked->name, bytes, core]() -> Deferred<Profile> {
            if (!core) return Deferred<Profile>::failed(std::make_exception_ptr(common::MessageException("No core")));
            return a::ProfilesAction::saveFile(Profile::normal(name), *core, bytes);
        };
        auto adding = state::globalState().loadingRun<Profile>(task, std::string("profiles"), false,
                                                               Msg().addProfile());
        Deferred<void> added;
        adding.onDone([adding, c, added]() mutable {
            if (!adding.error() && adding.get()) StoreProfile(*c, *adding.get());
            added.complete();
        });
        underLoading(added).onDone([done]() mutable { done.complete(); });
    });
}

void ProfilesModel::addFromQrCode() {
    std::weak_ptr<bool> alive = alive_;
    std::function<Deferred<std::optional<std::string>>()> pick = [] { return system::picker().pickerConfigQRCode(); };
    auto picking = state::globalState().safeRun<std::optional<std::string>>(pick);
    Deferred<void> done;
    lastRun_ = done;
    picking.onDone([this, picking, alive, done]() mutable {
        const auto text = picking.error() ? std::nullopt : picking.get().value_or(std::nullopt);
        if (text && !alive.expired()) {
            addFromUrl(Q(*text));
            lastRun_.onDone([done]() mutable { done.complete(); });
            return;
        }
        done.complete();
    });
}

void ProfilesModel::importShareLinks(const QString& text) {
    if (!ShareLinksInputError(text.toStdString()).empty()) return;
    emit addPageClosed();
    underLoading(
        container_->notifier<a::NodeProfileAction>(a::nodeProfileActionProvider)->importWithFeedback(text.toStdString()));
}

void registerQmlTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<ProfilesModel>("ZelkVarnel.Profiles", 1, 0, "ProfilesModel");
    qmlRegisterType<EditProfileModel>("ZelkVarnel.Profiles", 1, 0, "EditProfileModel");
    qmlRegisterType<NodesModel>("ZelkVarnel.Profiles", 1, 0, "NodesModel");
    qmlRegisterType<OverwriteModel>("ZelkVarnel.Profiles", 1, 0, "OverwriteModel");
    qmlRegisterType<ProfileRuleStore>("ZelkVarnel.Profiles", 1, 0, "ProfileRuleStore");
    qmlRegisterType<StandardOverwriteModel>("ZelkVarnel.Profiles", 1, 0, "StandardOverwriteModel");
    qmlRegisterType<CustomOverwriteModel>("ZelkVarnel.Profiles", 1, 0, "CustomOverwriteModel");
    qmlRegisterType<ProxyGroupsListModel>("ZelkVarnel.Profiles", 1, 0, "ProxyGroupsListModel");
    qmlRegisterType<CustomRulesModel>("ZelkVarnel.Profiles", 1, 0, "CustomRulesModel");
    qmlRegisterType<MemberNamesModel>("ZelkVarnel.Profiles", 1, 0, "MemberNamesModel");
    qmlRegisterType<IconEditModel>("ZelkVarnel.Profiles", 1, 0, "IconEditModel");
    qmlRegisterUncreatableType<ProxyGroupEditor>("ZelkVarnel.Profiles", 1, 0, "ProxyGroupEditor", "made by the groups list");
    qmlRegisterUncreatableType<CustomRuleEditor>("ZelkVarnel.Profiles", 1, 0, "CustomRuleEditor", "made by the rules list");
    features::overwrite::registerQmlTypes();
}

}  // namespace app::views::profiles
