// The views' gallery: one page at a time (--page logs, editor, script, loading, scripts or rules) in a
// window, or drawn into a still (--grab FILE). --width and --height size the window.
#include <QCommandLineParser>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "app/l10n/locale.h"
#include "app/views/common/views_qml.h"
#include "app/views/editor/code_editor.h"
#include "app/views/logs/logs_view.h"
#include "app/views/rules/rules_view.h"
#include "app/views/scripts/scripts_view.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption page("page", "logs, editor, script, loading, scripts or rules.", "name", "logs");
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption width("width", "Window width.", "px", "720");
    const QCommandLineOption height("height", "Window height.", "px", "800");
    parser.addOptions({page, dark, grab, width, height});
    parser.process(app);

    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::widgets::theme::ThemeObject theme;
    theme.setDark(parser.isSet(dark));
    theme.setAnimationsDisabled(parser.isSet(grab));
    app::views::registerKitQml(&theme);
    app::views::logs::registerQmlTypes();
    app::views::editor::registerQmlTypes();
    app::views::scripts::registerQmlTypes();
    app::views::rules::registerQmlTypes();

    QQuickView view;
    view.engine()->rootContext()->setContextProperty("galleryPage", parser.value(page));
    // The scripts screen's files.
    QTemporaryDir folder;
    view.engine()->rootContext()->setContextProperty("galleryFolder", folder.path());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl("qrc:/views/gallery/Gallery.qml"));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) qWarning().noquote() << e.toString();
        return 1;
    }
    view.resize(parser.value(width).toInt(), parser.value(height).toInt());
    view.show();
    if (!parser.isSet(grab)) return app.exec();
    const QString file = parser.value(grab);
    int status = 1;
    // A few frames so that the lists and the highlighter have settled.
    QTimer::singleShot(500, &app, [&] {
        status = view.grabWindow().save(file) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return status;
}
