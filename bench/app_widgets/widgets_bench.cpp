// Runs one scene for a number of seconds and prints its frame times, CPU time and peak memory:
//   app_widgets_bench SCENE SECONDS     SCENE: keyed, stock_list, cards, stock_cards, stock_filled_cards
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include <algorithm>
#include <cstdio>

#include "app/widgets/quick_items.h"
#include "bench/app_widgets/scene_bench.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s keyed|stock_list|cards|stock_cards|stock_filled_cards SECONDS\n", argv[0]);
        return 2;
    }
    const QString scene = argv[1];
    const int seconds = std::max(1, atoi(argv[2]));
    if (scene.startsWith("stock")) QQuickStyle::setStyle("Material");
    app::widgets::registerWidgetsQml();
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(QStringLiteral(ZV_BENCH_QML "/%1.qml").arg(scene)));
    return bench::runScene(app, engine, argv[1], seconds);
}
