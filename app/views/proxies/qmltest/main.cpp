// Qt Quick Test runner for the proxies screen over a state container of the test's own, with a
// profile in a database of the test's folder, and an object through which the tests set the
// groups, delays and providers the screen shows and read what it changed.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/database/database.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/proxies/view_models.h"

namespace {

namespace p = app::providers;
namespace a = app::providers::actions;
namespace m = app::models;

// `type` must be the exact name of a GroupType value, since the lookup's result is used straight
// away. The proxies share one fixed type, as the tests choose just their names.
m::Group GroupOf(const QString& name, const QString& type, const QStringList& proxies, const QString& now) {
    m::Group g;
    g.name = name.toStdString();
    g.type = *app::enums::FromName<m::GroupType>(type.toStdString());
    g.hidden = false;
    std::vector<m::Proxy> all;
    for (const auto& n : proxies) all.push_back(m::Proxy{.name = n.toStdString(), .type = "Shadowsocks"});
    g.all = m::List<m::Proxy>(std::move(all));
    // An empty `now` leaves the field unset, which is how a test describes a group with no
    // selected proxy.
    if (!now.isEmpty()) g.now = now.toStdString();
    return g;
}

// Setters write a provider and flush, so the change has been passed on before the call returns to
// QML. Getters read the providers, and so show what the screen stored, not what it draws.
class TestState : public QObject {
    Q_OBJECT

  public:
    // What the tests set is kept while no view watches it (the providers go when unwatched).
    explicit TestState(p::Container& c) : c_(c) {
        for (const auto& key : {p::currentProfileIdProvider.key, p::profilesProvider.key, p::groupsProvider.key,
                                p::delayDataSourceProvider.key, p::providersProvider.key,
                                p::proxiesStyleSettingProvider.key, a::currentProfileProvider.key}) {
            // The listener does nothing; the subscription itself keeps the provider alive, so it
            // is stored for as long as this object lives.
            subs_.push_back(c_.listenAny(key, [] {}));
        }
    }
    // [{name, type, proxies: [names], now}]
    Q_INVOKABLE void setGroups(const QVariantList& list) {
        std::vector<m::Group> groups;
        for (const auto& v : list) {
            const auto g = v.toMap();
            groups.push_back(GroupOf(g["name"].toString(), g["type"].toString(), g["proxies"].toStringList(),
                                     g["now"].toString()));
        }
        // setState replaces the whole list: a group left out of a later call is gone.
        c_.notifier<p::Groups>(p::groupsProvider)->setState(m::List<m::Group>(std::move(groups)));
        c_.flush();
    }
    // The id is fixed, so a second call writes the same profile again instead of adding one.
    Q_INVOKABLE void addProfile(const QString& currentGroup) {
        m::Profile profile;
        profile.id = 7;
        profile.label = "Test";
        // An empty argument leaves the name unset, so a test can start from a profile with no
        // stored group.
        if (!currentGroup.isEmpty()) profile.currentGroupName = currentGroup.toStdString();
        c_.notifier<p::CurrentProfileId>(p::currentProfileIdProvider)->setState(7);
        c_.flush();
        c_.notifier<p::Profiles>(p::profilesProvider)->put(profile);
        c_.flush();
    }
    Q_INVOKABLE void setDelay(const QString& proxy, int delay) {
        // The delay is filed under the test URL of the settings, so a test has to name just the
        // proxy. By DelayText, 120 reads "120 ms" and 0 or less reads as the timeout text.
        c_.notifier<p::DelayDataSource>(p::delayDataSourceProvider)
            ->setDelay(m::Delay{.name = proxy.toStdString(), .url = c_.read(p::appSettingProvider).testUrl,
                                .value = delay});
        c_.flush();
    }
    Q_INVOKABLE void setProviders(const QVariantList& list) {
        std::vector<m::ExternalProvider> out;
        for (const auto& v : list) {
            const auto e = v.toMap();
            // A key left out of the map reads as an empty string, or as a count of 0; fields not
            // set here keep their defaults.
            m::ExternalProvider pr;
            pr.name = e["name"].toString().toStdString();
            pr.type = e["type"].toString().toStdString();
            pr.count = e["count"].toInt();
            pr.vehicleType = e["vehicleType"].toString().toStdString();
            out.push_back(pr);
        }
        c_.notifier<p::Providers>(p::providersProvider)->setState(m::List<m::ExternalProvider>(std::move(out)));
        c_.flush();
    }
    Q_INVOKABLE QString currentGroupName() const {
        // An empty string covers both no current profile and a profile with no stored group.
        const auto profile = c_.read(a::currentProfileProvider);
        return profile && profile->currentGroupName ? QString::fromStdString(*profile->currentGroupName) : QString();
    }
    Q_INVOKABLE QStringList unfoldSet() const {
        QStringList out;
        if (const auto profile = c_.read(a::currentProfileProvider)) {
            for (const auto& n : profile->unfoldSet) out.append(QString::fromStdString(n));
        }
        return out;
    }
    Q_INVOKABLE QString stored(const QString& group) const {
        const auto v = c_.read(p::proxyNameProvider(group.toStdString()));
        return v ? QString::fromStdString(*v) : QString("<none>");
    }
    Q_INVOKABLE QString style(const QString& field) const {
        const auto s = c_.read(p::proxiesStyleSettingProvider);
        auto name = [](auto e) { return QString::fromLatin1(app::enums::NameOf(e).data()); };
        if (field == "type") return name(s.type);
        if (field == "iconStyle") return name(s.iconStyle);
        if (field == "layout") return name(s.layout);
        if (field == "cardType") return name(s.cardType);
        // A field name not tested above ends here, so a misspelt one answers with the sort type.
        return name(s.sortType);
    }
    // Nothing in this class clears `shown`, so a test should compare the count before and after an
    // action.
    Q_INVOKABLE int notices() const { return static_cast<int>(shown.size()); }
    Q_INVOKABLE QString lastNotice() const {
        return shown.empty() ? QString() : QString::fromStdString(shown.back().text);
    }
    Q_INVOKABLE void flush() { c_.flush(); }
    std::vector<app::state::TestDialogs::Shown> shown;

  private:
    // Not owned: the container has to outlive this object and the subscriptions below.
    p::Container& c_;
    std::vector<p::Subscription> subs_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&RegisterTypes) {}
    // The state goes first because its subscriptions are on the container, then the container. The
    // global database pointer is cleared while db_ is still alive, since members are destroyed
    // after this body; otherwise it would be left pointing at a destroyed database.
    ~Setup() override {
        state_.reset();
        container_.reset();
        p::setAppDatabase(nullptr);
    }
    static void RegisterTypes() { app::views::proxies::registerQmlTypes(); }

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        // testFolder has to be in the context by now; the database file is put in that folder.
        const std::string file = engine->rootContext()->contextProperty("testFolder").toString().toStdString() +
                                 "/database.sqlite";
        db_ = std::make_unique<app::database::Database>([file] { return std::filesystem::path(file); },
                                                        app::database::Database::applicationPost());
        // Set before the container is made, so that a provider finds the database on its first
        // read.
        p::setAppDatabase(db_.get());
        auto overrides = p::buildAppStateOverrides(m::AppState{});
        for (auto& o : p::buildConfigOverrides(m::Config::defaults())) overrides.push_back(std::move(o));
        container_ = std::make_unique<p::Container>(std::move(overrides));
        // The views get their container through this call; it has to be the same one that
        // testState writes to.
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        // Needs state_ first, as the dialogs are given its `shown` list to record in.
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(state_->shown, false));
        // The context does not take ownership: state_ stays the owner, and must live as long as
        // QML can call it.
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::unique_ptr<app::database::Database> db_;
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

// The macro supplies main, which creates a Setup, so that class needs a default constructor, and
// runs the QML tests with it.
QUICK_TEST_MAIN_WITH_SETUP(app_views_proxies_qml, Setup)

#include "main.moc"
