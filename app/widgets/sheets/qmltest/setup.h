#pragma once

// The Qt Quick Test set-up of the kit's sheets, dialogs and rows: the app theme, the catalogs, the
// kit's QML from qrc:/widgets/theme and qrc:/widgets/sheets, a fresh folder for settings files, and
// with ZV_STEPPED_CLOCK set the harness's stepped clock as `harness`.

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <memory>

#include "app/l10n/locale.h"
#include "app/widgets/harness/harness.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::widgets::sheets::testing {

class Setup : public QObject {
    Q_OBJECT

  public:
    // Extra context properties for the engine, set before any test runs.
    QVariantMap contextProperties;

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // A fresh folder per run for the settings files the rows write.
        engine->rootContext()->setContextProperty("testDir", dir_.path());
        for (auto it = contextProperties.cbegin(); it != contextProperties.cend(); ++it)
            engine->rootContext()->setContextProperty(it.key(), it.value());
        app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
        app::l10n::registerQmlSingleton();
        // Tests start from the desktop default; the settings of this machine must not decide.
        theme_.setAnimationsDisabled(false);
        app::widgets::theme::registerQmlTypes(&theme_);
        app::widgets::sheets::registerQmlTypes();
        // A test whose timing is its subject steps its own clock: on a loaded machine real frames
        // come too seldom to catch a spring's peak.
        if (qEnvironmentVariableIsSet("ZV_STEPPED_CLOCK")) {
            harness_ = std::make_unique<app::widgets::harness::QmlHarness>(QString());
            engine->rootContext()->setContextProperty("harness", harness_.get());
        }
    }
    // The clock goes while the application still runs.
    void cleanupTestCase() { harness_.reset(); }

  private:
    app::widgets::theme::ThemeObject theme_;
    QTemporaryDir dir_;
    std::unique_ptr<app::widgets::harness::QmlHarness> harness_;
};

}  // namespace app::widgets::sheets::testing
