// The geodata and backup screens side by side over a state container of their own (no core, no
// server): in a window, or as a still (--grab FILE).
#include <QCommandLineParser>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>

#include <fstream>

#include "app/common/paths.h"
#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/tools/view_models.h"
#include "app/widgets/theme/theme_object.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption page("page", "resources, backup, unbound (the backup screen without an account), "
                                          "or narrow (the backup screen at 480 wide).", "name", "resources");
    const QCommandLineOption run("run", "A script run on the screen once it shows, e.g. to open a dialog.", "code");
    parser.addOptions({dark, grab, page, run});
    // Ends the process itself for --help or an unknown option, so nothing below runs in those
    // cases.
    parser.process(app);

    app::widgets::theme::ThemeObject theme;
    // The registrations come before the page is loaded, since its QML can only use types and
    // context that the engine already knows.
    app::views::registerGalleryQml(&theme, parser.isSet(dark), parser.isSet(grab));
    app::views::config::registerQmlTypes();
    app::views::tools::registerQmlTypes();

    // Two geodata files in the home directory, the others missing.
    const auto home = app::common::appPath().homeDirPath();
    // Sizes are given by shifts: 3 << 20 is 3 MiB, and 180 << 10 on the next line is 180 KiB, so
    // the rows show two different units.
    std::ofstream(home / "GEOIP.halvectdb", std::ios::binary) << std::string(3 << 20, 'g');
    std::ofstream(home / "ASN.mmdb", std::ios::binary) << std::string(180 << 10, 'a');

    auto config = app::models::Config::defaults();
    // Every page value but "unbound" gets an account; it matters only to the backup screen.
    if (parser.value(page) != "unbound")
        config.davProps = app::models::DAVProps{"http://127.0.0.1:9/dav/", "alice", "secret", "backup.zip"};
    // Declared before the view, so it is destroyed after it and outlives the pages that read from
    // it.
    app::providers::Container container(app::providers::buildConfigOverrides(config));
    app::views::config::setViewContainer(&container);

    QQuickView view;
    const QString first = parser.value(page);
    // Only "resources" selects the geodata screen; any other value opens the backup screen, with
    // "narrow" changing just the width.
    const QString file = first == "resources" ? "ResourcesView" : "BackupAndRestore";
    if (!app::views::loadGalleryPage(view, QUrl("qrc:/views/" + file + ".qml"))) return 1;
    view.resize(first == "narrow" ? 480 : 720, 800);
    view.show();
    if (parser.isSet(run)) {
        // The signal comes with every frame, hence the single-shot connection. Passing the view as
        // context runs the script in the view's own thread even where frames are swapped on a
        // render thread. The captured locals stay alive because main waits in exec().
        QObject::connect(
            &view, &QQuickWindow::frameSwapped, &view,
            [&] {
                QQmlExpression script(view.rootContext(), view.rootObject(), parser.value(run));
                script.evaluate();
                // A failing script is only logged; the window or the still goes ahead.
                if (script.hasError()) qWarning().noquote() << script.error().toString();
            },
            Qt::SingleShotConnection);
    }
    if (!parser.isSet(grab)) return app.exec();
    // Starts as a failure, so the process reports success only if the grab sets it. The value
    // exec() returns is not used in this mode.
    int status = 1;
    app::views::grabAfterFirstFrame(view, parser.value(grab), 600, &status);
    app.exec();
    return status;
}
