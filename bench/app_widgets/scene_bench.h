#pragma once

// Runs the loaded scene's window for a number of seconds and prints its frame times, CPU time and
// peak memory on one line: "NAME frames=… mean_ms=… p95_ms=… cpu_s=… cpu_ms_per_frame=… maxrss_mb=…".

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

inline int runScene(QCoreApplication& app, QQmlApplicationEngine& engine, const char* name, int seconds) {
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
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
    double mean = 0;
    for (auto f : frames) mean += f;
    mean = frames.empty() ? 0 : mean / frames.size() / 1e6;
    const double p95 = frames.empty() ? 0 : frames[frames.size() * 95 / 100] / 1e6;
    // CPU per frame as well: a scene that animates draws more frames than one that only redraws.
    const double cpuS = cpu(after) - cpu(before);
    const double cpuPerFrame = frames.empty() ? 0 : cpuS * 1000 / frames.size();
    std::printf("%s frames=%zu mean_ms=%.2f p95_ms=%.2f cpu_s=%.2f cpu_ms_per_frame=%.2f maxrss_mb=%.1f\n", name,
                frames.size(), mean, p95, cpuS, cpuPerFrame, after.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace bench
