/*
 * Prepares the QML types and themes that views need outside the running shell. Both the gallery
 * path and the test set-up load the English messages and adjust the theme before registerKitQml
 * hands that theme to the QML engine's type system. A gallery then loads its page and may grab a
 * still, while a test gets its own folder and engine hooks.
 */
#include "app/views/common/views_qml.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "app/l10n/locale.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::views {

void registerKitQml(widgets::theme::ThemeObject* theme) {
    l10n::registerQmlSingleton();
    widgets::theme::registerQmlTypes(theme);
    widgets::sheets::registerQmlTypes();
    widgets::registerWidgetsQml();
}

void registerGalleryQml(widgets::theme::ThemeObject* theme, bool dark, bool still) {
    l10n::AppLocalizations::load(l10n::Locale("en"));
    theme->setDark(dark);
    theme->setAnimationsDisabled(still);
    registerKitQml(theme);
}

bool loadGalleryPage(QQuickView& view, const QUrl& url) {
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(url);
    if (view.status() == QQuickView::Ready) return true;
    for (const auto& e : view.errors()) qWarning().noquote() << e.toString();
    return false;
}

// Both `view` and `status` are captured by address and used after this returns, so they must live
// until the application quits.
void grabAfterFirstFrame(QQuickView& view, const QString& file, int delayMs, int* status) {
    // The signal comes with each frame, so without the single-shot connection every frame would
    // start another timer and grab.
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [&view, file, delayMs, status] {
            QTimer::singleShot(delayMs, QCoreApplication::instance(), [&view, file, status] {
                *status = view.grabWindow().save(file) ? 0 : 1;
                QCoreApplication::quit();
            });
        },
        Qt::SingleShotConnection);
}

ViewsQuickTestSetup::ViewsQuickTestSetup(void (*extra)())
    : extra_(extra), theme_(new widgets::theme::ThemeObject), folder_(std::make_unique<QTemporaryDir>()) {
    // The app's home and settings live in the test's folder: a page that stores a profile must not
    // write into the user's data, nor another page's test read what it left there.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        const QString dir = folder_->path() + "/" + QString::fromLatin1(name).toLower();
        QDir().mkpath(dir);
        // Set in the constructor so that the paths are in place before the engine exists and a
        // page looks them up.
        qputenv(name, dir.toLocal8Bit());
    }
}

ViewsQuickTestSetup::~ViewsQuickTestSetup() { delete theme_; }

// Qt Quick Test invokes this slot by name before it loads the test's QML. The runner's own types
// and engine set-up come last, on top of the kit.
void ViewsQuickTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty("testFolder", folder_->path());
    l10n::AppLocalizations::load(l10n::Locale("en"));
    theme_->setAnimationsDisabled(true);
    registerKitQml(theme_);
    if (extra_) extra_();
    setUpEngine(engine);
}

}  // namespace app::views
