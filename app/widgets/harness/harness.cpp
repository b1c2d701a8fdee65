/*
 * Drives Qt Quick tests on stepped time and compares what they draw with stored PNGs. The
 * environment has to be set before the application object exists, so both ways in, GuiApp and the
 * QuickTestSetup constructor, call PrepareEnvironment first. QML then reaches a QmlHarness, whose
 * SteppedClock owns time for as long as the harness lives. Each step moves timers, animations,
 * posted events and layout in that order, so a grab taken afterwards shows a settled frame.
 */
#include "app/widgets/harness/harness.h"

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <cstdlib>

#include "app/widgets/quick_items.h"

namespace app::widgets::harness {

void PrepareEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The threaded render loop brings its own animation driver; the basic one leaves the stepped
    // clock in charge.
    qputenv("QSG_RENDER_LOOP", "basic");
}

QGuiApplication& GuiApp() {
    // The object is made on the first call and not deleted here. QGuiApplication keeps references
    // to argc and argv, so both are static and outlive the lambda.
    static QGuiApplication* app = [] {
        PrepareEnvironment();
        static int argc = 1;
        static char name[] = "widgets_test";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

void SteppedAnimationDriver::step(qint64 ms) {
    elapsed_ += ms;
    advance();
}

SteppedClock::SteppedClock() {
    // The driver goes in before the animation starts, so that Qt's animation timer starts on this
    // driver. The loop count of -1 keeps the animation running without end.
    driver_.install();
    keepAlive_.setStartValue(0.0);
    keepAlive_.setEndValue(1.0);
    keepAlive_.setDuration(1000);
    keepAlive_.setLoopCount(-1);
    keepAlive_.start();
    setWidgetsClock(&timers_);
}

SteppedClock::~SteppedClock() {
    keepAlive_.stop();
    setWidgetsClock(nullptr);
    driver_.uninstall();
}

// advance(40) runs frames of 16, 16 and 8 ms; zero or a negative value does nothing.
void SteppedClock::advance(qint64 ms) {
    while (ms > 0) {
        const qint64 frame = std::min<qint64>(ms, 16);
        ms -= frame;
        now_ += frame;
        // now_ has already moved when the timers fire, and an animation started by a timer is
        // there for the tick that follows.
        timers_.advance(std::chrono::milliseconds(frame));
        driver_.step(frame);
        QCoreApplication::processEvents();
        // Lay the views out as a rendered frame would, so tests read drawn positions.
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* qw = qobject_cast<QQuickWindow*>(w); qw && qw->isVisible() && QQuickTest::qIsPolishScheduled(qw))
                QQuickTest::qWaitForPolish(qw);
    }
}

QString CompareGolden(const QImage& actual, const QString& dir, const QString& name, int channelTolerance,
                      double pixelFraction) {
    const QString path = QDir(dir).filePath(name + ".png");
    // Both images are brought to 32 bits per pixel, since the loop below reads scan lines as QRgb.
    const QImage image = actual.convertToFormat(QImage::Format_ARGB32);
    if (qgetenv("ZV_UPDATE_GOLDEN") == "1") {
        QDir().mkpath(dir);
        if (!image.save(path)) return "cannot write " + path;
        return {};
    }
    QImage golden(path);
    if (golden.isNull()) return "no golden image " + path + " (run with ZV_UPDATE_GOLDEN=1)";
    golden = golden.convertToFormat(QImage::Format_ARGB32);
    // The loop indexes both images by the bounds of the first, so unequal sizes must end here.
    if (golden.size() != image.size())
        return QStringLiteral("size %1x%2, golden %3x%4")
            .arg(image.width())
            .arg(image.height())
            .arg(golden.width())
            .arg(golden.height());
    qint64 off = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The worst of the four channels decides: with a tolerance of 24, a difference of 24
            // passes and 25 counts the pixel as off.
            const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                    std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
            if (d > channelTolerance) ++off;
        }
    }
    // The cast rounds down: at 0.01 a 100x50 image may have 50 pixels off, while an 8x8 one (0.64)
    // may have none.
    const qint64 allowed = static_cast<qint64>(pixelFraction * image.width() * image.height());
    if (off > allowed) {
        image.save(QDir(dir).filePath(name + ".actual.png"));
        return QStringLiteral("%1 pixels differ from %2 (allowed %3)").arg(off).arg(path).arg(allowed);
    }
    return {};
}

QmlHarness::QmlHarness(QString goldenDir, QObject* parent) : QObject(parent), goldenDir_(std::move(goldenDir)) {}

void QmlHarness::advance(int ms) { clock_.advance(ms); }

QImage QmlHarness::grab(QQuickItem* item) {
    if (!item || !item->window()) return {};
    const QImage whole = item->window()->grabWindow();
    // Item geometry is in logical units and the grabbed image in device pixels. At a ratio of 2,
    // an item at (10, 5) of size 20x20 is copied from (20, 10) at 40x40.
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const qreal dpr = whole.devicePixelRatio();
    return whole.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toRect());
}

QString QmlHarness::compareGolden(QQuickItem* item, const QString& name) {
    const QImage image = grab(item);
    if (image.isNull()) return QStringLiteral("nothing to grab");
    return CompareGolden(image, goldenDir_, name);
}

QColor QmlHarness::pixel(QQuickItem* item, int x, int y) {
    const QImage image = grab(item);
    // Coordinates count pixels of the grabbed image; outside it the result is an invalid QColor.
    if (image.isNull() || !image.rect().contains(x, y)) return {};
    return image.pixelColor(x, y);
}

void QmlHarness::setEnv(const QString& name, const QString& value) { qputenv(name.toUtf8(), value.toUtf8()); }

QuickTestSetup::QuickTestSetup() { PrepareEnvironment(); }

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
    registerWidgetsQml();
    // The engine is the parent, so the harness and its installed clock end with the engine.
    engine->rootContext()->setContextProperty(
        "harness", new QmlHarness(qEnvironmentVariable("ZV_GOLDEN_DIR"), engine));
}

}  // namespace app::widgets::harness
