// Qt Quick Test runner for the profiles page over a state container and database of the test's
// own, with an object through which the tests seed profiles and read what was stored.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <memory>

#include "app/common/paths.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/providers/state/system.h"
#include "app/providers/test_support.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/editor/code_editor.h"
#include "app/views/rules/rules_view.h"
#include "app/views/profiles/view_models.h"

namespace {

namespace p = app::providers;
namespace m = app::models;

class TestState : public QObject {
    Q_OBJECT

  public:
    TestState(p::Container& c, p::testing::TestDatabase& db, std::vector<app::state::TestDialogs::Shown>& shown)
        : c_(c), db_(db), shown_(shown) {}
    // The core's parse of every profile: this document map.
    Q_INVOKABLE void fakeCore(const QString& json) {
        const auto map = app::common::Json::parse(json.toStdString());
        p::setGetConfig([map](std::int64_t) { return app::common::Deferred<app::common::Json>::ready(map); });
    }
    // Writes a profile's document file.
    Q_INVOKABLE void writeDocument(const QString& id, const QString& text) {
        app::common::safeWriteAsBytes(app::common::appPath().getProfilePath(id.toLongLong()), text.toStdString());
    }
    // How the dialogs of the C++ side answer from now on, and the texts they showed.
    Q_INVOKABLE void answerDialogs(bool yes) {
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(shown_, yes));
    }
    Q_INVOKABLE QStringList dialogTexts() const {
        QStringList out;
        for (const auto& s : shown_) out.push_back(QString::fromStdString(s.text));
        return out;
    }
    // Stores profiles with these labels (the first one ends up on top: each new one is put first,
    // so they go in from the last); ids as text, in the labels' order.
    Q_INVOKABLE QStringList seed(const QStringList& labels, bool subscriptions) {
        QStringList ids;
        for (auto label = labels.rbegin(); label != labels.rend(); ++label) {
            auto profile = m::Profile::normal(label->toStdString(),
                                              subscriptions ? "http://127.0.0.1:1/" + label->toStdString() : "");
            c_.notifier<p::Profiles>(p::profilesProvider)->put(profile);
            ids.push_front(QString::number(profile.id));
        }
        settle();
        return ids;
    }
    Q_INVOKABLE void clear() {
        auto profiles = c_.notifier<p::Profiles>(p::profilesProvider);
        std::vector<app::common::Deferred<void>> deleting;
        for (const auto& profile : c_.read(p::profilesProvider)) deleting.push_back(profiles->del(profile.id));
        c_.notifier<p::CurrentProfileId>(p::currentProfileIdProvider)->setState(std::nullopt);
        db_.until(c_, [&] {
            return std::all_of(deleting.begin(), deleting.end(), [](const auto& d) { return d.done(); });
        });
        settle();
    }
    Q_INVOKABLE QStringList stored() {
        settle();
        QStringList out;
        for (const auto& profile : c_.read(p::profilesProvider)) out.push_back(QString::number(profile.id));
        return out;
    }
    Q_INVOKABLE QString current() {
        settle();
        const auto id = c_.read(p::currentProfileIdProvider);
        return id ? QString::number(*id) : QString();
    }
    // Until what was sent to the database so far has run and the lists it delivered are shown: a
    // job sent now runs after those writes and the queries they started again.
    Q_INVOKABLE void settle() {
        auto reached = std::make_shared<bool>(false);
        db_.db().run([](auto&) {}).then([reached] { *reached = true; });
        db_.until(c_, [reached] { return *reached; });
        db_.drain(c_);
    }

  private:
    p::Container& c_;
    p::testing::TestDatabase& db_;
    std::vector<app::state::TestDialogs::Shown>& shown_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&RegisterTypes) {}
    static void RegisterTypes() {
        app::views::editor::registerQmlTypes();
        app::views::rules::registerQmlTypes();
        app::views::profiles::registerQmlTypes();
    }

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        db_ = std::make_unique<p::testing::TestDatabase>();
        auto overrides = p::buildAppStateOverrides(m::AppState{});
        for (auto& o : p::buildConfigOverrides(m::Config::defaults())) overrides.push_back(std::move(o));
        container_ = std::make_unique<p::Container>(std::move(overrides));
        app::views::config::setViewContainer(container_.get());
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(shown_, false));
        state_ = std::make_unique<TestState>(*container_, *db_, shown_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::vector<app::state::TestDialogs::Shown> shown_;
    std::unique_ptr<p::testing::TestDatabase> db_;
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_profiles_qml, Setup)

#include "main.moc"
