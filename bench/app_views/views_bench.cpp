// The views' costs that the screens' issue bounds:
//   logs SECONDS | closed SECONDS   the logs page shown (or the window without it) while the ring
//                                   takes 2,000 core-like lines a second: CPU seconds, RSS at the
//                                   half and at the end, peak RSS
//   editor | textarea [MB]          a 5 MB YAML document: first paint after the text is set, then
//                                   60 keystrokes, each timed until its frame is shown
// One line of key=value results on standard output.
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/l10n/locale.h"
#include "app/views/common/views_qml.h"
#include "app/views/editor/code_editor.h"
#include "app/views/logs/logs_view.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

double RssMb() {
    QFile f("/proc/self/statm");
    if (!f.open(QFile::ReadOnly)) return 0;
    const auto parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toDouble() * 4096 / (1024.0 * 1024.0) : 0;
}

// A document the size of a large profile: proxies, groups and rules.
QString BigYaml(int bytes) {
    QString text = "mixed-port: 7890\nmode: rule\nproxies:\n";
    int i = 0;
    while (text.size() < bytes / 2) {
        text += QString(
                    "  - {name: \"node-%1\", type: ss, server: 10.%2.%3.1, port: %4, cipher: aes-128-gcm, "
                    "password: \"pw-%1\", udp: true}\n")
                    .arg(i)
                    .arg(i / 250 % 250)
                    .arg(i % 250)
                    .arg(8000 + i % 1000);
        ++i;
    }
    text += "rules:\n";
    while (text.size() < bytes) {
        text += QString("  - DOMAIN-SUFFIX,site-%1.example,PROXY\n").arg(i++);
    }
    return text;
}

const char* kLines[] = {
    "[TCP] 127.0.0.1:53122 --> example.test:443 match DomainSuffix(example.test) using Proxy[node-1]",
    "[DNS] resolve example.test A from udp://127.0.0.1:1053",
    "[UDP] 127.0.0.1:40000 --> 8.8.8.8:53 match IPCIDR(8.8.8.0/24) using DIRECT",
    "[TCP] dial node-2 (match RuleSet(geolocation)) 127.0.0.1:53130 --> slow.test:80 error: i/o timeout",
};

int RunLogs(QGuiApplication& app, QQuickView& view, app::views::logs::RingLogSource& ring, double seconds) {
    // 20 lines every 10 ms.
    int n = 0;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        for (int i = 0; i < 20; ++i, ++n) ring.append(i % 5 == 0 ? "debug" : "info", kLines[n % 4]);
    });
    feed.start(10);
    int frames = 0;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] { ++frames; });
    const double cpu0 = CpuSeconds();
    double half = 0;
    QTimer::singleShot(int(seconds * 500), [&] { half = RssMb(); });
    QTimer::singleShot(int(seconds * 1000), [&] { app.quit(); });
    app.exec();
    std::printf("lines=%d frames=%d cpu_s=%.3f rss_half_mb=%.1f rss_end_mb=%.1f maxrss_mb=%.1f\n", n, frames,
                CpuSeconds() - cpu0, half, RssMb(), PeakRssMb());
    return 0;
}

int RunEditor(QGuiApplication& app, QQuickView& view, QElapsedTimer& sinceText) {
    double firstPaint = -1;
    std::vector<double> keys;
    QElapsedTimer key;
    bool waiting = false;
    // One "x" into the focused editor; its time runs until the next frame is shown.
    auto press = [&] {
        key.start();
        waiting = true;
        QKeyEvent event(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
        QGuiApplication::sendEvent(&view, &event);
        view.update();
    };
    // Swapped on the render thread: handled on this one.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] {
        if (firstPaint < 0) {
            firstPaint = sinceText.nsecsElapsed() / 1e6;
            // The first layout and highlighting settle before typing.
            QTimer::singleShot(2000, press);
            return;
        }
        if (!waiting) return;
        waiting = false;
        keys.push_back(key.nsecsElapsed() / 1e6);
        if (keys.size() >= 60) {
            app.quit();
            return;
        }
        QTimer::singleShot(30, press);
    });
    app.exec();
    std::sort(keys.begin(), keys.end());
    double mean = 0;
    for (double k : keys) mean += k;
    mean = keys.empty() ? 0 : mean / keys.size();
    const double p95 = keys.empty() ? 0 : keys[std::min(keys.size() - 1, keys.size() * 95 / 100)];
    std::printf("first_paint_ms=%.1f key_mean_ms=%.2f key_p95_ms=%.2f maxrss_mb=%.1f\n", firstPaint, mean,
                p95, PeakRssMb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString scene = argc > 1 ? QString::fromLatin1(argv[1]) : "logs";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20;

    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::widgets::theme::ThemeObject theme;
    theme.setAnimationsDisabled(true);
    app::views::registerKitQml(&theme);
    app::views::logs::registerQmlTypes();
    app::views::editor::registerQmlTypes();

    app::views::logs::RingLogSource ring;
    QQuickView view;
    view.engine()->rootContext()->setContextProperty("benchScene", scene);
    view.engine()->rootContext()->setContextProperty("benchLogs", &ring);
    const bool editing = scene == "editor" || scene == "unhighlighted" || scene == "textarea";
    const QString text =
        editing ? BigYaml(int((argc > 2 ? std::atof(argv[2]) : 5) * 1024 * 1024)) : QString();
    QElapsedTimer sinceText;
    sinceText.start();
    view.engine()->rootContext()->setContextProperty("benchText", text);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl("qrc:/bench/Bench.qml"));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    view.resize(720, 800);
    view.show();
    return editing ? RunEditor(app, view, sinceText) : RunLogs(app, view, ring, seconds);
}
