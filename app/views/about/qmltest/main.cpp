// Qt Quick Test runner for the about and developer screens: the kit, the catalogs, and a state
// container of the test's own (the default settings, no core) behind their view-models; clearing
// the data ends in a counter instead of the app's exit.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/state/test_dialogs.h"
#include "app/views/about/view_models.h"
#include "app/views/config/view_models.h"

namespace {

namespace p = app::providers;

class TestState : public QObject {
    Q_OBJECT
    Q_PROPERTY(int ended MEMBER ended_ NOTIFY changed)

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    Q_INVOKABLE void reset() {
        c_.notifier<p::AppSetting>(p::appSettingProvider)
            ->setState(app::models::Config::defaults().appSettingProps);
        shown_.clear();
        ended_ = 0;
        c_.flush();
    }
    Q_INVOKABLE bool developerMode() {
        c_.flush();
        return c_.read(p::appSettingProvider).developerMode;
    }
    // The notices shown, "level: text".
    Q_INVOKABLE QStringList notices() const {
        QStringList out;
        for (const auto& s : shown_) out.push_back(QString::fromStdString(s.detail + ": " + s.text));
        return out;
    }
    void ended() {
        ++ended_;
        emit changed();
    }
    std::vector<app::state::TestDialogs::Shown> shown_;

  signals:
    void changed();

  private:
    p::Container& c_;
    int ended_ = 0;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    // Clearing the data empties the home: a temporary one, never the user's.
    Setup() {
        char tmpl[] = "/tmp/zv-about-qml-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }

  public slots:
    void cleanupTestCase() {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        app::views::config::registerQmlTypes();
        app::views::about::registerQmlTypes();
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(app::models::Config::defaults()));
        keep_ = container_->listenAny(p::appSettingProvider.key, [] {});
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(state_->shown_));
        app::providers::actions::SystemAction::setExitHooks([s = state_.get()](int) { s->ended(); }, [] {});
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::string home_;
    std::unique_ptr<p::Container> container_;
    p::Subscription keep_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_about_qml, Setup)

#include "main.moc"
