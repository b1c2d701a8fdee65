#pragma once

// The views' test harness: animations and the kit's timers move only when a test steps them, and
// drawn images are checked against golden PNGs.
//
// Golden images live in a directory the test names; ZV_UPDATE_GOLDEN=1 rewrites them.

#include <QAnimationDriver>
#include <QGuiApplication>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantAnimation>

#include "app/common/fake_clock.h"

class QQmlEngine;
class QQuickItem;

namespace app::widgets::harness {

// The process's application object on the offscreen platform (unless another one is asked for),
// with Qt Quick on the single-threaded render loop so that the stepped clock drives it.
QGuiApplication& GuiApp();
void PrepareEnvironment();

// Animations advance only through `advance`.
class SteppedAnimationDriver : public QAnimationDriver {
  public:
    qint64 elapsed() const override { return elapsed_; }
    void step(qint64 ms);

  protected:
    // Qt's animation timer counts a driver's time from its start.
    void start() override {
        elapsed_ = 0;
        QAnimationDriver::start();
    }

  private:
    qint64 elapsed_ = 0;
};

// One clock for a test: Qt's animations and the kit's timers, advanced together frame by frame.
class SteppedClock {
  public:
    SteppedClock();
    ~SteppedClock();
    // Moves time on by `ms` in frames of at most 16 ms; timers and animation ticks interleave.
    void advance(qint64 ms);
    common::FakeClock& timers() { return timers_; }
    qint64 now() const { return now_; }

  private:
    SteppedAnimationDriver driver_;
    // Keeps the driver running for the clock's life: a stopped driver lets Qt's animation timer
    // fall back to the wall clock, whose time would leak into the next animation.
    QVariantAnimation keepAlive_;
    common::FakeClock timers_;
    qint64 now_ = 0;
};

// Compares `image` with the golden PNG `name` under `dir`: equal when no channel of any pixel
// differs by more than `channelTolerance` on all but `pixelFraction` of the pixels. Empty when
// equal, else what differs. With ZV_UPDATE_GOLDEN=1 the file is written and the check passes.
QString CompareGolden(const QImage& image, const QString& dir, const QString& name, int channelTolerance = 24,
                      double pixelFraction = 0.01);

// The QML face of the harness, as the context property `harness`.
class QmlHarness : public QObject {
    Q_OBJECT
  public:
    explicit QmlHarness(QString goldenDir, QObject* parent = nullptr);
    Q_INVOKABLE void advance(int ms);
    Q_INVOKABLE qint64 now() const { return clock_.now(); }
    // Grabs the item's window and checks the item's part of it against `name`.
    Q_INVOKABLE QString compareGolden(QQuickItem* item, const QString& name);
    Q_INVOKABLE QColor pixel(QQuickItem* item, int x, int y);
    Q_INVOKABLE void setEnv(const QString& name, const QString& value);

  private:
    QImage grab(QQuickItem* item);
    SteppedClock clock_;
    QString goldenDir_;
};

// The set-up object of a Qt Quick Test main: registers the kit and the `harness` property.
//   QUICK_TEST_MAIN_WITH_SETUP(name, app::widgets::harness::QuickTestSetup)
// The golden directory comes from ZV_GOLDEN_DIR.
class QuickTestSetup : public QObject {
    Q_OBJECT
  public:
    QuickTestSetup();
  public slots:
    void qmlEngineAvailable(QQmlEngine* engine);
};

}  // namespace app::widgets::harness
