// Qt Quick Test runner for the shell's pages: the kit, the pages' types and the English catalog,
// on the shared harness (stepped animations, fake timers). Each test gives the pages a fake
// zvShell of its own.
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app/l10n/locale.h"
#include "app/pages/views.h"
#include "app/widgets/harness/harness.h"
#include "app_localizations.h"

namespace {

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        harness_.qmlEngineAvailable(engine);
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::pages::registerPagesQml();
    }

  private:
    app::widgets::harness::QuickTestSetup harness_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_pages_qml, Setup)

#include "main.moc"
