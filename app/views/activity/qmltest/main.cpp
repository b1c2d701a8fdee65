// Qt Quick Test runner for the activity page over a state container of the test's own.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

#include "app/l10n/locale.h"
#include "app/providers/config.h"
#include "app/views/activity/view_models.h"
#include "app/views/config/view_models.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace {

namespace p = app::providers;

class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    Q_INVOKABLE void setOpenLogs(bool on) {
        c_.notifier<p::AppSetting>(p::appSettingProvider)
            ->update([on](const app::models::AppSettingProps& s) { return s.copyWith({.openLogs = on}); });
        c_.flush();
    }

  private:
    p::Container& c_;
};

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::l10n::registerQmlSingleton();
        theme_.setAnimationsDisabled(true);
        app::widgets::theme::registerQmlTypes(&theme_);
        app::widgets::registerWidgetsQml();
        app::views::activity::registerQmlTypes();
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(app::models::Config::defaults()));
        keep_ = container_->listenAny(p::appSettingProvider.key, [] {});
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    app::widgets::theme::ThemeObject theme_;
    std::unique_ptr<p::Container> container_;
    p::Subscription keep_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_activity_qml, Setup)

#include "main.moc"
