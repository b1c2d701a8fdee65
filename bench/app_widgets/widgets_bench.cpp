// Runs one scene for a number of seconds and prints its frame times, CPU time and peak memory:
//   app_widgets_bench SCENE SECONDS     SCENE: keyed, stock_list, cards, stock_cards, stock_filled_cards
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/widgets/quick_items.h"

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
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    std::vector<qint64> frames;
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) frames.push_back(now - last);
        last = now;
    }, Qt::DirectConnection);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    std::sort(frames.begin(), frames.end());
    const double mean = frames.empty() ? 0 : [&] {
        double s = 0;
        for (auto f : frames) s += f;
        return s / frames.size() / 1e6;
    }();
    const double p95 = frames.empty() ? 0 : frames[frames.size() * 95 / 100] / 1e6;
    // CPU per frame as well: a scene that animates draws more frames than one that only redraws.
    const double cpuS = cpu(after) - cpu(before);
    const double cpuPerFrame = frames.empty() ? 0 : cpuS * 1000 / frames.size();
    std::printf("%s frames=%zu mean_ms=%.2f p95_ms=%.2f cpu_s=%.2f cpu_ms_per_frame=%.2f maxrss_mb=%.1f\n", argv[1],
                frames.size(), mean, p95, cpuS, cpuPerFrame, after.ru_maxrss / 1024.0);
    return 0;
}
