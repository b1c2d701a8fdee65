// Qt Quick Test runner for the kit's theme-level views: the app theme, the catalogs and the kit's
// QML from qrc:/widgets/theme, with the kit's components (qrc:/widgets) that the theme drives.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app/l10n/locale.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace {

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine*) {
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::l10n::registerQmlSingleton();
        // Tests start from the desktop default; the settings of this machine must not decide.
        theme_.setAnimationsDisabled(false);
        app::widgets::theme::registerQmlTypes(&theme_);
        app::widgets::registerWidgetsQml();
    }

  private:
    app::widgets::theme::ThemeObject theme_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_widgets_theme_qml, Setup)

#include "main.moc"
