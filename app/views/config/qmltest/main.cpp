// Qt Quick Test runner for the settings screens, on the views' shared set-up, with a state container of
// the test's own (the default settings, no core) behind every view-model the pages make.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"

namespace {

namespace p = app::providers;

// `testState.reset()` puts the default settings back between test functions.
class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    Q_INVOKABLE void reset() {
        const auto& d = app::models::Config::defaults();
        c_.notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)
            ->setState(d.patchVarnelConfig);
        c_.notifier<p::NetworkSetting>(p::networkSettingProvider)->setState(d.networkProps);
        c_.notifier<p::AppSetting>(p::appSettingProvider)->setState(d.appSettingProps);
        c_.notifier<p::OverrideDns>(p::overrideDnsProvider)->setState(d.overrideDns);
        c_.notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->setState(d.excludeSSIDs);
        c_.notifier<p::ThemeSetting>(p::themeSettingProvider)->setState(d.themeProps);
        c_.notifier<p::HotKeyActions>(p::hotKeyActionsProvider)->setState(d.hotKeyActions);
        c_.flush();
    }
    Q_INVOKABLE void flush() { c_.flush(); }

  private:
    p::Container& c_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::config::registerQmlTypes) {}

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(app::models::Config::defaults()));
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_config_qml, Setup)

#include "main.moc"
