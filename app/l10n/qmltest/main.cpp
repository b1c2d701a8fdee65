// Qt Quick Test runner for the catalogs' QML face: texts bound to AppLocalizations follow `load`.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app_localizations.h"

namespace {

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::l10n::registerQmlSingleton();
        engine->rootContext()->setContextProperty("l10nTest", this);
    }

  public:
    // Loads a locale by its stored text, as the language setting does.
    Q_INVOKABLE void load(const QString& locale) {
        app::l10n::AppLocalizations::load(*app::l10n::getLocaleForString(locale.toStdString()));
    }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_l10n_qml, Setup)

#include "main.moc"
