// The gallery of the kit's sheets, dialogs and rows: every component on one page, in a window or
// as a still (--grab FILE). Settings rows write to a preferences file in a temporary folder.
#include <QCommandLineParser>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "app/l10n/locale.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

// Strings, theme and QML types are set up in turn before the page loads. Locals are destroyed in
// reverse order, so the view goes first and the theme and folder outlast the page that uses them.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    parser.addOptions({dark, grab});
    parser.process(app);

    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::l10n::registerQmlSingleton();
    app::widgets::theme::ThemeObject theme;
    theme.setDark(parser.isSet(dark));
    theme.setAnimationsDisabled(parser.isSet(grab));
    app::widgets::theme::registerQmlTypes(&theme);
    app::widgets::sheets::registerQmlTypes();

    QTemporaryDir dir;
    QQuickView view;
    // Set before setSource, because the page's bindings are evaluated while it loads.
    view.engine()->rootContext()->setContextProperty("settingsFile", dir.filePath("shared_preferences.json"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl("qrc:/widgets/sheets/gallery/Gallery.qml"));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) qWarning().noquote() << e.toString();
        return 1;
    }
    view.resize(1340, 800);
    view.show();
    if (!parser.isSet(grab)) return app.exec();
    const QString file = parser.value(grab);
    // Stays 1 unless a still is saved, so closing the window early exits with a failure.
    int status = 1;
    // Waits for a first frame. With the view as context the slot runs on the GUI thread, and the
    // single-shot connection keeps later frames, including any the grab causes, from saving again.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
        QTimer::singleShot(0, &app, [&] {
            // save() takes the image format from the file's suffix and returns false when it can't
            // write, which becomes exit code 1.
            status = view.grabWindow().save(file) ? 0 : 1;
            app.quit();
        });
    }, Qt::SingleShotConnection);
    app.exec();
    return status;
}
