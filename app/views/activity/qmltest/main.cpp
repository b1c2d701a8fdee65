// Qt Quick Test runner for the activity page over a state container of the test's own.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/activity/view_models.h"
#include "app/views/config/view_models.h"

namespace {

namespace p = app::providers;

class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    // The flush applies the change before the call returns, so a QML test can look at the tabs in
    // its next statement.
    Q_INVOKABLE void setOpenLogs(bool on) {
        c_.notifier<p::AppSetting>(p::appSettingProvider)
            ->update([on](const app::models::AppSettingProps& s) { return s.copyWith({.openLogs = on}); });
        c_.flush();
    }

  private:
    p::Container& c_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::activity::registerQmlTypes) {}

  protected:
    // The container must be published before a page creates its models, since they look it up when
    // constructed.
    void setUpEngine(QQmlEngine* engine) override {
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(app::models::Config::defaults()));
        // The listener does nothing; holding its subscription keeps the settings notifier alive
        // between the tests' reads and updates.
        keep_ = container_->listenAny(p::appSettingProvider.key, [] {});
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    // Members are destroyed in reverse order, so the state object and the subscription go before
    // the container they depend on.
    std::unique_ptr<p::Container> container_;
    p::Subscription keep_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_activity_qml, Setup)

#include "main.moc"
