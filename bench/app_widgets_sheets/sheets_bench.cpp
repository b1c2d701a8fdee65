// Runs one scene for a number of seconds and prints its frame times, CPU time and peak memory:
//   app_widgets_sheets_bench SCENE SECONDS    SCENE: loading, stock_busy, list_page, stock_list
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include <algorithm>
#include <cstdio>

#include "app/l10n/locale.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"
#include "bench/app_widgets/scene_bench.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s loading|stock_busy|list_page|stock_list SECONDS\n", argv[0]);
        return 2;
    }
    const QString scene = argv[1];
    const int seconds = std::max(1, atoi(argv[2]));
    if (scene.startsWith("stock")) QQuickStyle::setStyle("Material");
    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::l10n::registerQmlSingleton();
    app::widgets::theme::ThemeObject theme;
    app::widgets::theme::registerQmlTypes(&theme);
    app::widgets::sheets::registerQmlTypes();
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(QStringLiteral(ZV_BENCH_QML "/%1.qml").arg(scene)));
    return bench::runScene(app, engine, argv[1], seconds);
}
