// Qt Quick Test runner of the logs page: the app theme, the catalogs, the kit and the page's types.
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

#include "app/l10n/locale.h"
#include "app/views/logs/logs_view.h"
#include "app/widgets/harness/harness.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace {

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        kit_.qmlEngineAvailable(engine);
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::l10n::registerQmlSingleton();
        theme_.setAnimationsDisabled(true);
        app::widgets::theme::registerQmlTypes(&theme_);
        app::widgets::sheets::registerQmlTypes();
        app::views::logs::registerQmlTypes();
    }

  private:
    app::widgets::harness::QuickTestSetup kit_;
    app::widgets::theme::ThemeObject theme_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_logs_qml, Setup)

#include "main.moc"
